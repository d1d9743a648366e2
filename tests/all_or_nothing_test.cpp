// All or nothing on the output: whatever ends a run early -- a decoder
// fault after rows were written, a write past the file-size limit, a
// signal while rows stream into a file, an output that refuses writes --
// leaves no part of an image behind, and ends with the tool's own message
// and status, or by the signal that ended it.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Images for each decoding path: a single-layer page (the line path), a
// gray image (the planes path) and a progressive page (the full decoder).
struct path_image {
    const char* name;
    std::string bie;
    const char* note;
};

const std::vector<path_image>& images()
{
    static const std::vector<path_image> all = {
        {"line", encode(to_pbm(test_bitmap(640, 300, 4))), "unjbig: WRITING PBM FILE\n"},
        {"planes", encode(to_pgm(test_graymap(200, 150, 255, 4))), "unjbig: WRITING PGM FILE\n"},
        {"full decoder", encode(to_pbm(test_bitmap(640, 300, 4)), {"-d", "2"}),
         "unjbig: WRITING PBM FILE\n"},
    };
    return all;
}

// Past the file-size limit a write fails like any other: the message,
// status 1, the file emptied; not the signal that would kill the run.
TEST(FileSizeLimit, FailsTheWriteAndLeavesTheFileEmpty)
{
    for (const path_image& image : images()) {
        for (bool named : {true, false}) {
            std::string dir = scratch_directory();
            write_file(dir + "/in.jbg", image.bie);
            run_options options;
            options.directory = dir;
            options.file_size_limit = 4096;
            std::vector<std::string> arguments {"in.jbg"};
            if (named)
                arguments.push_back("out.pnm");
            else
                options.stdout_path = dir + "/out.pnm";
            run_result result = run_unjbig(arguments, options);
            std::string what = std::string(image.name) + (named ? ", named" : ", stdout");
            EXPECT_EQ(result.signal, 0) << what;
            EXPECT_EQ(result.status, 1) << what;
            EXPECT_EQ(result.err, image.note + std::string("unjbig: error writing output: File too large\n"))
                << what;
            EXPECT_EQ(read_file(dir + "/out.pnm"), "") << what;
        }
    }
}

// A page the line path streams, with one byte after its end: the full
// decoder fails it, and the rows written meanwhile are taken back.
TEST(FileSizeLimit, RowsOfAFailingImageNeverStay)
{
    std::string dir = scratch_directory();
    write_file(dir + "/in.jbg", images()[0].bie + "\n");
    run_options options;
    options.directory = dir;
    options.file_size_limit = 4096;
    run_result result = run_unjbig({"in.jbg", "out.pbm"}, options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unjbig: Problem with input file 'in.jbg': Unexpected end of input data stream\n");
    EXPECT_EQ(read_file(dir + "/out.pbm"), "");
}

// A signal that ends the run while rows stream into a file: the file is
// emptied, and the run ends by that signal as it would have.
TEST(Signals, EndTheRunWithTheOutputTakenBack)
{
    // Half the input, then a pause: the rows of the first half are in the
    // file when the signal comes.
    const std::string bie = encode(to_pbm(test_bitmap(4000, 2000, 9)), {"-s", "64"});
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        std::string dir = scratch_directory();
        run_options options;
        options.directory = dir;
        options.input = bie;
        options.input_pause_at = bie.size() / 2;
        options.input_pause_ms = 3000;
        options.send_signal = signal_number;
        options.signal_after_ms = 1500;
        run_result result = run_unjbig({"-", "out.pbm"}, options);
        EXPECT_EQ(result.signal, signal_number);
        EXPECT_EQ(read_file(dir + "/out.pbm"), "") << "signal " << signal_number;
    }
}

// Random pixels, which take the encoders long enough to be caught in the
// middle of writing: about half a second to PBM and more to PNG and TIFF.
const std::string& noisy_page()
{
    static const std::string bie = [] {
        bitmap_image image {8000, 6000, std::vector<unsigned char>(8000ul * 6000)};
        std::uint64_t state = 7;
        for (unsigned char& pixel : image.pixels) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            pixel = static_cast<unsigned char>(state >> 63);
        }
        return encode(to_pbm(image), {"-s", "64"});
    }();
    return bie;
}

// Every signal whose default action ends the process, sent at moments
// spread over the run, to a run writing PBM, PNG or TIFF into a named
// file or into standard output on an empty file: what is left is nothing,
// or the whole image when the signal came after it was complete. PNG and
// TIFF are written by a worker thread beside the decoder; a handler that
// only emptied the file let that thread's write land after the emptying.
TEST(Signals, NoPartOfAnImageStaysUnderItsName)
{
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE};
    int caught_writing = 0;
    int run_number = 0;
    for (const char* extension : {".pbm", ".png", ".tif"}) {
        std::string dir = scratch_directory();
        write_file(dir + "/in.jbg", noisy_page());
        run_options plain;
        plain.directory = dir;
        const std::string out = std::string("out") + extension;
        ASSERT_EQ(run_unjbig({"--quiet", "in.jbg", out}, plain).status, 0);
        const std::string whole = read_file(dir + "/" + out);
        for (int signal_number : signals) {
            for (bool named : {true, false}) {
                run_options options = plain;
                options.send_signal = signal_number;
                // From the first rows to the last bytes.
                options.signal_after_ms = 40 + 90 * (run_number++ % 6);
                std::vector<std::string> arguments {"--quiet", "in.jbg"};
                const std::string format = std::string("--format=") +
                                           (extension[1] == 'p' && extension[2] == 'b' ? "pnm"
                                            : extension[1] == 'p'                     ? "png"
                                                                                      : "tiff");
                if (named) {
                    arguments.push_back(out);
                } else {
                    arguments.insert(arguments.begin(), format);
                    options.stdout_path = dir + "/" + out;
                }
                run_result result = run_unjbig(arguments, options);
                const std::string left = read_file(dir + "/" + out);
                std::string what = out + (named ? ", named" : ", standard output") + ", signal " +
                                   std::to_string(signal_number) + " after " +
                                   std::to_string(options.signal_after_ms) + " ms";
                EXPECT_TRUE(left.empty() || left == whole)
                    << what << ": " << left.size() << " of " << whole.size() << " bytes left";
                if (result.signal == signal_number && left.empty())
                    ++caught_writing;
                else
                    EXPECT_TRUE(result.status == 0 || result.signal == signal_number) << what;
            }
        }
    }
    // Most runs must have been caught in the middle, or nothing was shown.
    EXPECT_GT(caught_writing, 24);
}

// Standard output a file open for reading only: the image cannot be
// written, and the run says so as the full decoder's run does, after its
// note, whichever path decoded it.
TEST(ReadOnlyOutput, FailsAsTheFullDecodersRunFails)
{
    for (const path_image& image : images()) {
        std::string dir = scratch_directory();
        write_file(dir + "/in.jbg", image.bie);
        write_file(dir + "/out.pnm", "");
        run_options options;
        options.directory = dir;
        options.stdout_path = dir + "/out.pnm";
        options.stdout_flags = O_RDONLY;
        run_result free = run_hooked({"in.jbg"}, options, false);
        run_result reference = run_hooked({"in.jbg"}, options, true);
        EXPECT_EQ(free.status, 1) << image.name;
        EXPECT_EQ(free.err, image.note + std::string("unjbig: error writing output: Bad file descriptor\n"))
            << image.name;
        EXPECT_EQ(free.err, reference.err) << image.name;
    }
}

}
