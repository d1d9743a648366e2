/*
 * Turns the command line's file arguments and the names of a list into one repeatable sequence,
 * and runs two checks over it before anything is converted. open_batch_inputs must come first: it
 * fills the batch_inputs that the other functions read. Both checks drive for_each_input several
 * times with small visitor functions, which share a check structure through the context pointer.
 * The first walks set bits in a fixed table by hash, a later walk compares exactly the few inputs
 * whose bit was met. A bit can give a false alarm but cannot miss a match, so the exact comparison
 * decides. A failed read of the list ends a check and comes back as its errno.
 */
#include "cli/batch_inputs.h"

#include "cli/exactly.h"
#include "cli/files.h"
#include "cli/output_names.h"
#include "raster/raster.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// An unnamed file for a copy of the list: gone with the process.
int unnamed_file()
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || *folder == '\0')
        folder = "/tmp";
    // O_TMPFILE never gives the file a name, but not every file system supports it; any failure
    // here falls through to a named file.
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string name = std::string(folder) + "/unjbig-list-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    // Unlinked at once, while the descriptor keeps the contents reachable until it is closed.
    if (fd >= 0)
        unlink(name.c_str());
    return fd;
}

// Copies what is left of from into a new unnamed file, which no other
// process can change; -1 with errno set when reading or writing fails.
// read_failed says which.
int copy_list(int from, bool& read_failed)
{
    int copy = unnamed_file();
    read_failed = false;
    if (copy < 0)
        return -1;
    std::vector<char> block(64 * 1024);
    for (;;) {
        ssize_t n = read(from, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            read_failed = true;
            break;
        }
        if (n == 0) {
            if (lseek(copy, 0, SEEK_SET) == 0)
                return copy;
            break;
        }
        // read_failed stays false here, so the caller puts the failure down to the copy and not to
        // the list.
        if (!write_exactly(copy, block.data(), static_cast<std::size_t>(n)))
            break;
    }
    // close() may change errno, and the caller reports the value left by the failed call.
    int error = errno;
    close(copy);
    errno = error;
    return -1;
}

// Adapts the argument walk, whose callback gets a name alone, to an input_visitor, which also
// wants too_long.
struct argument_walk {
    input_visitor take;
    void* context;
};

void take_argument(void* context, const char* name)
{
    auto& walk = *static_cast<argument_walk*>(context);
    // A name of exactly PATH_MAX bytes still passes, the same limit as for names from the list.
    walk.take(walk.context, name, std::strlen(name) > PATH_MAX);
}

}

// Without a list, inputs.list keeps its -1, which for_each_input takes to mean that the arguments
// are all there is.
bool open_batch_inputs(const command_line& line, int argc, char** argv, batch_inputs& inputs)
{
    inputs.argc = argc;
    inputs.argv = argv;
    inputs.separator = line.null_separated ? '\0' : '\n';
    if (line.files_from == nullptr)
        return true;
    const bool standard_input = std::strcmp(line.files_from, "-") == 0;
    inputs.list_name = standard_input ? "<stdin>" : line.files_from;
    int fd = standard_input ? STDIN_FILENO : open(line.files_from, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A directory opens for reading without complaint and fails only at the first read. Caught
    // here, it is reported as a list that cannot be opened; errno is set after close(), which
    // could overwrite it.
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        fd = -1;
        errno = EISDIR;
    }
    if (fd < 0) {
        report_open_failure("list", line.files_from);
        return false;
    }
    bool read_failed = false;
    inputs.list = copy_list(fd, read_failed);
    if (inputs.list < 0) {
        int error = errno;
        if (read_failed)
            report_list_error(inputs, error);
        else
            raster_error("cannot keep a copy of the list '%s': %s", inputs.list_name,
                         std::strerror(error));
        return false;
    }
    if (!standard_input)
        close(fd);
    return true;
}

// Every walk rewinds and reads the same descriptor, so a visitor must not start another walk of
// the same inputs. A name from the list lives in a buffer that the next one overwrites: a visitor
// that keeps it must copy it.
int for_each_input(const batch_inputs& inputs, input_visitor take, void* context)
{
    argument_walk walk {take, context};
    for_each_file_argument(inputs.argc, inputs.argv, take_argument, &walk);
    if (inputs.list < 0)
        return 0;
    if (lseek(inputs.list, 0, SEEK_SET) != 0)
        return errno;
    std::vector<char> block(64 * 1024);
    char name[PATH_MAX + 1];
    std::size_t length = 0;
    bool too_long = false;
    // Ends the name gathered so far and resets for the next. With "a", an empty line and "b", the
    // visitor gets a and b. The state lives outside the read loop, so a name may straddle two
    // blocks.
    auto finish = [&] {
        if (length > 0) {
            name[length] = '\0';
            take(context, name, too_long);
        }
        length = 0;
        too_long = false;
    };
    for (;;) {
        ssize_t n = read(inputs.list, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = block[static_cast<std::size_t>(i)];
            if (c == inputs.separator) {
                finish();
            } else if (length < PATH_MAX) {
                // Stops at PATH_MAX bytes, which leaves the last place of the buffer for the
                // terminating NUL.
                name[length++] = c;
            } else {
                // The rest of the name is dropped up to its separator, so that its tail is not
                // taken for another input.
                too_long = true;
            }
        }
    }
    // The last name may lack a separator; if the list ended with one, length is 0 and nothing is
    // passed on.
    finish();
    return 0;
}

void report_list_error(const batch_inputs& inputs, int error)
{
    raster_error("Problem while reading list file '%s': %s", inputs.list_name,
                 std::strerror(error));
}

namespace {

// The cast to unsigned char keeps bytes above 127 from being sign-extended over the high bits
// where char is signed. Equal stems give equal hashes, on which both the rounds and the table
// rest.
std::uint64_t stem_hash(std::string_view stem)
{
    std::uint64_t hash = 14695981039346656037ULL;
    for (char c : stem)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return hash;
}

// The table of bits: 8 Mi bits in 1 MiB, every page written whatever the
// count, so that the batch's size does not show in its memory. A round
// takes at most stems_per_round stems, which leave the table sparse
// enough that few stems are compared by name.
constexpr std::size_t table_bits = std::size_t {1} << 23;
// 65536 stems in 8388608 bits set about one bit in 128 at most, so a new stem seldom meets a bit
// set by another.
constexpr std::uint64_t stems_per_round = 1u << 16;

struct bit_table {
    std::vector<std::uint64_t> words = std::vector<std::uint64_t>(table_bits / 64);
};

void clear(bit_table& table)
{
    std::fill(table.words.begin(), table.words.end(), 0);
}

// Sets the bit of hash; whether it was set already.
bool test_and_set(bit_table& table, std::uint64_t hash)
{
    // The mask keeps the low 23 bits, which works because table_bits is a power of two. Bit 130,
    // for example, is bit 2 of word 2.
    const std::size_t bit = hash & (table_bits - 1);
    std::uint64_t& word = table.words[bit / 64];
    const std::uint64_t mask = std::uint64_t {1} << (bit % 64);
    const bool was = (word & mask) != 0;
    word |= mask;
    return was;
}

// Must pick the bit exactly as test_and_set does. False is certain, true means only that some hash
// with the same low bits was marked.
bool is_set(const bit_table& table, std::uint64_t hash)
{
    const std::size_t bit = hash & (table_bits - 1);
    return (table.words[bit / 64] & (std::uint64_t {1} << (bit % 64))) != 0;
}

struct collision_check {
    const char* folder = nullptr;
    image_format format = image_format::pnm;
    std::uint64_t rounds = 1;
    std::uint64_t round = 0;
    bit_table table;
    // A stem met three times is pushed twice; the duplicate does no harm to the binary search.
    std::vector<std::uint64_t> suspects;                  // sorted hashes
    std::unordered_map<std::string, std::string> seen;    // stem -> first input
    std::uint64_t count = 0;
    std::uint64_t collisions = 0;
};

bool in_round(const collision_check& check, std::uint64_t hash)
{
    // Uses bits from 40 up, apart from the low 23 that index the table, so that a round's stems
    // still spread over the whole table. Equal stems share a hash and so a round: no pair is split
    // between two rounds.
    return (hash >> 40) % check.rounds == check.round;
}

// Names that are too long count as well, though the later walks pass over them.
void count_input(void* context, const char*, bool)
{
    ++static_cast<collision_check*>(context)->count;
}

// Only the later of two stems on one bit is pushed. If they are equal, the hash stands for both,
// and compare_stem finds the first one by it; if not, the suspect turns out to be alone.
void mark_stem(void* context, const char* name, bool too_long)
{
    auto& check = *static_cast<collision_check*>(context);
    if (too_long)
        return;
    const std::uint64_t hash = stem_hash(output_stem(name));
    if (in_round(check, hash) && test_and_set(check.table, hash))
        check.suspects.push_back(hash);
}

void compare_stem(void* context, const char* name, bool too_long)
{
    auto& check = *static_cast<collision_check*>(context);
    if (too_long)
        return;
    const std::string_view stem = output_stem(name);
    const std::uint64_t hash = stem_hash(stem);
    if (!in_round(check, hash) ||
        !std::binary_search(check.suspects.begin(), check.suspects.end(), hash))
        return;
    // try_emplace leaves an existing entry alone, so each repeat is reported against the first
    // input: three inputs with one stem give two messages and two collisions.
    auto [first, fresh] = check.seen.try_emplace(std::string(stem), name);
    if (fresh)
        return;
    ++check.collisions;
    raster_error("'%s' and '%s' would both write %s", first->second.c_str(), name,
                 quoted_outputs(check.folder, stem, check.format).c_str());
}

}

int check_batch_inputs(const batch_inputs& inputs, const char* folder, image_format format,
                       std::uint64_t& count, std::uint64_t& collisions)
{
    collision_check check;
    check.folder = folder;
    check.format = format;
    if (int error = for_each_input(inputs, count_input, &check))
        return error;
    count = check.count;
    // Rounds up: 65536 inputs take one round, 65537 take two, and no inputs still count as one.
    check.rounds = std::max<std::uint64_t>(1, (check.count + stems_per_round - 1) / stems_per_round);
    for (check.round = 0; check.round < check.rounds; ++check.round) {
        clear(check.table);
        check.suspects.clear();
        if (int error = for_each_input(inputs, mark_stem, &check))
            return error;
        // Without a repeated bit there is no repeated stem in this round, and the second walk of
        // the inputs is saved.
        if (check.suspects.empty())
            continue;
        // compare_stem searches by halves and needs the order. Stems seen in an earlier round
        // cannot recur in this one, so dropping them loses nothing and bounds the memory.
        std::sort(check.suspects.begin(), check.suspects.end());
        check.seen.clear();
        if (int error = for_each_input(inputs, compare_stem, &check))
            return error;
    }
    collisions = check.collisions;
    return 0;
}

namespace {

// A file, by device and inode.
struct file_id {
    dev_t device = 0;
    ino_t inode = 0;
    // Gives the order, device first and then inode, that sorting and searching the suspects need.
    auto operator<=>(const file_id&) const = default;
};

std::uint64_t file_hash(const file_id& id)
{
    std::uint64_t hash = static_cast<std::uint64_t>(id.inode) * 0x9E3779B97F4A7C15ULL ^
                         static_cast<std::uint64_t>(id.device) * 0xC2B2AE3D27D4EB4FULL;
    // The table looks at the low bits alone; the shift, which binds tighter than the exclusive or,
    // folds higher bits into them.
    return hash ^ hash >> 29;
}

// Carried through three walks: mark_outputs fills the table, find_suspects reads it and gathers
// suspects, compare_outputs searches them once sorted.
struct replacement_check {
    const char* folder_name = nullptr;
    int folder = -1;
    image_format format = image_format::pnm;
    bit_table outputs;                // the files of the outputs that exist
    bool any_output = false;
    std::vector<file_id> suspects;    // inputs whose file may be an output's, sorted
    std::uint64_t replaced = 0;
};

// Calls take(check, input, output name, its file) for each output of the
// input that exists: the names of the format's extensions in the folder.
template <typename action>
void for_each_existing_output(replacement_check& check, const char* input, action take)
{
    const std::string stem(output_stem(input));
    const bool pnm = check.format == image_format::pnm;
    // Whether a pnm image becomes a bitmap or a graymap is not known yet, so both names are tried;
    // other formats have one name.
    for (bool graymap : {false, true}) {
        if (graymap && !pnm)
            break;
        const std::string name = stem + output_extension(check.format, graymap);
        struct stat info {};
        // Symbolic links are followed, here and in find_suspects, so an output name that links to
        // an input counts as that input's file.
        if (fstatat(check.folder, name.c_str(), &info, 0) == 0)
            take(name, file_id {info.st_dev, info.st_ino});
    }
}

void mark_outputs(void* context, const char* input, bool too_long)
{
    auto& check = *static_cast<replacement_check*>(context);
    if (too_long)
        return;
    for_each_existing_output(check, input, [&](const std::string&, const file_id& id) {
        test_and_set(check.outputs, file_hash(id));
        check.any_output = true;
    });
}

void find_suspects(void* context, const char* input, bool too_long)
{
    auto& check = *static_cast<replacement_check*>(context);
    struct stat info {};
    // An input that cannot be looked up has no file to compare and is left out.
    if (too_long || stat(input, &info) != 0)
        return;
    const file_id id {info.st_dev, info.st_ino};
    if (is_set(check.outputs, file_hash(id)))
        check.suspects.push_back(id);
}

void compare_outputs(void* context, const char* input, bool too_long)
{
    auto& check = *static_cast<replacement_check*>(context);
    if (too_long)
        return;
    bool replaces = false;
    for_each_existing_output(check, input, [&](const std::string& name, const file_id& id) {
        // One input counts once, even when both of its possible outputs are inputs. An input that
        // is its own output counts too.
        if (replaces || !std::binary_search(check.suspects.begin(), check.suspects.end(), id))
            return;
        replaces = true;
        raster_error("'%s' would replace '%s', which is one of the inputs", input,
                     path_in(check.folder_name, name).c_str());
    });
    check.replaced += replaces ? 1 : 0;
}

}

int check_no_input_replaced(const batch_inputs& inputs, const char* folder, image_format format,
                            std::uint64_t& replaced)
{
    replaced = 0;
    replacement_check check;
    check.folder_name = folder;
    check.format = format;
    // A folder that does not exist yet holds no input.
    check.folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (check.folder < 0)
        return 0;
    // All outputs are marked before any input is looked up, because an input may be the output of
    // one that comes later in the list.
    int error = for_each_input(inputs, mark_outputs, &check);
    if (error == 0 && check.any_output)
        error = for_each_input(inputs, find_suspects, &check);
    if (error == 0 && !check.suspects.empty()) {
        std::sort(check.suspects.begin(), check.suspects.end());
        error = for_each_input(inputs, compare_outputs, &check);
    }
    close(check.folder);
    replaced = check.replaced;
    return error;
}
