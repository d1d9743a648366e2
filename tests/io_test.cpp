// The one input and the one output on their own. The input keeps what it
// read for a replay and tells of a failed read only to a reader that
// reaches it; the output holds what it cannot take back, patches it, and
// takes back what a file received, telling its caller what a signal
// handler may empty and each write to it.
#include "conversion/io/input.h"
#include "conversion/io/output.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// A stream that gives bytes and then fails to read: a pseudo-terminal's
// master once its slave, which wrote them, is closed.
std::FILE* bytes_then_failure(const std::string& bytes)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return nullptr;
    termios raw {};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    if (write(slave, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return nullptr;
    close(slave);
    return fdopen(master, "rb");
}

// A failed read after the input's first bytes is seen by a reader that
// gets there, in the first pass and in a replay, and not by one that stops
// earlier in the replay; the kept bytes are charged, and go when the
// replay is done.
TEST(Input, AFailureIsSeenWhereItHappened)
{
    const std::string bytes(3000, 'j');
    std::FILE* stream = bytes_then_failure(bytes);
    ASSERT_NE(stream, nullptr);
    memory_ledger ledger;
    input_source input;
    input_open(input, fileno(stream), "pty", nullptr);
    ASSERT_FALSE(input.seekable);
    ASSERT_TRUE(input_keep(input, ledger, 0));
    unsigned char block[read_block_size];
    EXPECT_EQ(input_read(input, ledger, block), bytes.size());
    EXPECT_FALSE(input.failed);
    EXPECT_EQ(input_read(input, ledger, block), 0u);
    EXPECT_TRUE(input.failed);
    EXPECT_GE(ledger.charged, bytes.size());

    // The full decoder's run reads it again: the bytes, then the failure.
    ASSERT_TRUE(input_rewind(input));
    EXPECT_FALSE(input.failed);
    EXPECT_EQ(input_read(input, ledger, block), bytes.size());
    EXPECT_EQ(std::string(block, block + bytes.size()), bytes);
    EXPECT_FALSE(input.failed); // a reader that stops here never sees it
    EXPECT_EQ(ledger.charged, 0u);
    EXPECT_EQ(input_read(input, ledger, block), 0u);
    EXPECT_TRUE(input.failed);
    std::fclose(stream);
}

// Output that cannot be taken back (a pipe) is held, patched in memory and
// written whole when committed; a regular file the run emptied gets the
// bytes at once, patched in place, and is emptied again when taken back.
TEST(Output, HoldsWhatItCannotTakeBackAndTakesBackAFile)
{
    const std::string dir = scratch_directory();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    memory_ledger ledger;
    output_target held;
    output_open(held, ends[1], false, output_form {}, nullptr, ledger);
    ASSERT_TRUE(output_begin(held, true, true));
    EXPECT_TRUE(held.holding);
    ASSERT_TRUE(output_write(held, "header-rows", 11));
    ASSERT_TRUE(output_patch(held, 0, "HEADER", 6));
    EXPECT_GT(ledger.charged, 0u);
    EXPECT_EQ(output_commit(held), 0);
    char got[32] = {};
    EXPECT_EQ(read(ends[0], got, sizeof got), 11);
    EXPECT_EQ(std::string(got), "HEADER-rows");
    close(ends[0]);
    close(ends[1]);

    const std::string path = dir + "/out";
    output_target file;
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    output_open(file, fileno(stream), true, output_form {}, nullptr, ledger);
    ASSERT_TRUE(output_begin(file, true, true));
    EXPECT_FALSE(file.holding);
    std::string rows(200000, 'r');
    ASSERT_TRUE(output_write(file, rows.data(), rows.size()));
    ASSERT_TRUE(output_patch(file, 1, "PATCH", 5));
    EXPECT_EQ(read_file(path).substr(0, 6), "rPATCH");
    EXPECT_GT(ledger.charged, 0u);
    ASSERT_TRUE(output_take_back(file));
    EXPECT_EQ(read_file(path), "");
    // Nothing stays charged: the full decoder's run after a give-back
    // counts an output buffer of its own, and near a memory limit must
    // find the room it would find in a run of its own.
    EXPECT_EQ(ledger.charged, 0u);
    // Taken back, the same output takes the image again from its start.
    ASSERT_TRUE(output_begin(file, false, false));
    ASSERT_TRUE(output_write(file, "again", 5));
    EXPECT_EQ(output_commit(file), 0);
    EXPECT_EQ(read_file(path), "again");
    std::fclose(stream);
}

// What the output tells a caller whose signal handlers take it back: the
// file that may be emptied from its first byte until it is committed or
// taken back, and every write to it, told before it starts and after it
// ends (here with the file's size then), so that no byte lands outside
// what a handler waits for.
struct told {
    int descriptor = -1;
    std::string events;
};

void tell(told& t, const std::string& event)
{
    struct stat info {};
    std::string size;
    if (fstat(t.descriptor, &info) == 0 && S_ISREG(info.st_mode))
        size = std::to_string(info.st_size).insert(0, 1, ' ');
    t.events += t.events.empty() ? "" : ", ";
    t.events += event;
    t.events += size;
}

conversion_callbacks telling(told& t)
{
    conversion_callbacks callbacks;
    callbacks.context = &t;
    callbacks.output_armed = [](void* context, int descriptor) {
        told& t = *static_cast<told*>(context);
        t.events += t.events.empty() ? "" : ", ";
        t.events += descriptor == t.descriptor ? "armed" : descriptor < 0 ? "disarmed" : "armed elsewhere";
    };
    callbacks.write_starts = [](void* context) { tell(*static_cast<told*>(context), "start"); };
    callbacks.write_ends = [](void* context) { tell(*static_cast<told*>(context), "end"); };
    return callbacks;
}

struct telling_case {
    const char* name;
    bool file;                         // a file that can be taken back, or a pipe
    bool provisional;
    void (*image)(output_target& out); // written after output_begin
    const char* events;
};

TEST(Output, TellsWhatMayBeEmptiedAndEveryWrite)
{
    const std::vector<telling_case> cases = {
        {"a file: armed from its first byte, disarmed when committed", true, true,
         [](output_target& out) {
             EXPECT_TRUE(output_write(out, "header-rows", 11));
             EXPECT_EQ(output_commit(out), 0);
         },
         "armed, start 0, end 11, disarmed"},
        {"a file: a write past the buffer and a patch; taken back", true, true,
         [](output_target& out) {
             std::string rows(200000, 'r');
             EXPECT_TRUE(output_write(out, rows.data(), rows.size()));
             EXPECT_TRUE(output_patch(out, 1, "PATCH", 5));
             EXPECT_TRUE(output_take_back(out));
         },
         "armed, start 0, end 200000, start 200000, end 200000, disarmed"},
        {"a pipe, held: nothing that may be emptied", false, true,
         [](output_target& out) {
             EXPECT_TRUE(output_write(out, "header-rows", 11));
             EXPECT_EQ(output_commit(out), 0);
         },
         "disarmed"},
        {"a pipe, an image known good: its writes", false, false,
         [](output_target& out) {
             EXPECT_TRUE(output_write(out, "header-rows", 11));
             EXPECT_EQ(output_commit(out), 0);
         },
         "start, end, disarmed"},
    };
    const std::string dir = scratch_directory();
    for (const telling_case& c : cases) {
        int ends[2] = {-1, -1};
        int descriptor;
        if (c.file) {
            descriptor = open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        } else {
            ASSERT_EQ(pipe(ends), 0);
            fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
            descriptor = ends[1];
        }
        ASSERT_GE(descriptor, 0);
        told t;
        t.descriptor = descriptor;
        const conversion_callbacks callbacks = telling(t);
        memory_ledger ledger;
        output_target out;
        output_open(out, descriptor, true, output_form {}, &callbacks, ledger);
        ASSERT_TRUE(output_begin(out, c.provisional, false));
        c.image(out);
        EXPECT_EQ(t.events, c.events) << c.name;
        close(descriptor);
        if (ends[0] >= 0)
            close(ends[0]);
    }
}

}
