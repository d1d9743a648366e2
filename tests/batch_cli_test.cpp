// Many images in one run (--output-dir), against the built binary: output
// names, failures in the middle of a list, collisions, outputs that
// exist, usage errors, empty lists, a worker that crashes, signals in
// the middle of a batch, the number of jobs and a list from a pipe. Every
// output is compared byte for byte with what a single run writes for the
// same input and options.
#include "fixtures.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The first four kinds convert: gray to .pgm, the others to .pbm. The last two fail, each with a
// message of its own: cut ends too early, damaged is no JBIG data at all.
enum class image { page, other_page, gray, big_page, cut, damaged };

const std::string& bytes_of(image kind)
{
    // Built at the first call and not changed afterwards, so the references handed out stay valid
    // for the whole test program.
    static const std::map<image, std::string> images = [] {
        std::map<image, std::string> m;
        m[image::page] = encode(to_pbm(test_bitmap(45, 17, 1)));
        m[image::other_page] = encode(to_pbm(test_bitmap(30, 20, 2)));
        m[image::gray] = encode(to_pgm(test_graymap(20, 10, 255, 3)));
        m[image::big_page] = encode(to_pbm(test_bitmap(2400, 2400, 4)));
        // Needs the page entry filled in above: operator[] on a missing key would insert an empty
        // string, and cut would then be empty instead of half an image.
        m[image::cut] = m[image::page].substr(0, m[image::page].size() / 2);
        m[image::damaged] = "not a JBIG image, just text";
        return m;
    }();
    // at() throws for a kind without an entry, so a new enumerator needs its bytes added above.
    return images.at(kind);
}

using file_list = std::vector<std::pair<std::string, image>>;

// A scratch folder holding the files, in folders of their own where the
// names say.
std::string folder_with(const file_list& files)
{
    std::string dir = scratch_directory();
    for (const auto& [name, kind] : files) {
        // Makes the parents from left to right, as mkdir makes one level at a time: "a/b/deep.jbg"
        // gives "a", then "a/b". The result is not looked at, because a folder may be there
        // already from an earlier file. A name without a slash skips the loop.
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1))
            mkdir((dir + "/" + name.substr(0, slash)).c_str(), 0755);
        write_file(dir + "/" + name, bytes_of(kind));
    }
    return dir;
}

// What a single run writes for the input in dir with the options (to a
// file without an extension: the options choose the format).
std::string single_output(const std::string& dir, const std::string& input,
                          const std::vector<std::string>& options)
{
    // Lies in a scratch folder of its own, so the reference adds nothing to dir. The path has to
    // hold from anywhere: the tool runs inside dir, while the file is read back from the test's
    // own working directory.
    std::string reference = scratch_directory() + "/reference";
    std::vector<std::string> arguments = options;
    // The "--" goes after the options and ahead of the input, so that a name such as "-scan.jbg"
    // is taken as a file and not as letters.
    arguments.insert(arguments.end(), {"--quiet", "--", input, reference});
    run_options run;
    run.directory = dir;
    run_result result = run_unjbig(arguments, run);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns a string. After a failure the comparison in the caller goes on with whatever
    // the file holds.
    EXPECT_EQ(result.status, 0) << input << ": " << result.err;
    return read_file(reference);
}

// Puts the options ahead of the file arguments, because rest may begin with "--", after which an
// option would be read as a file name.
std::vector<std::string> batch_arguments(const std::vector<std::string>& options,
                                         const std::vector<std::string>& rest)
{
    std::vector<std::string> arguments {"--output-dir=out"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return arguments;
}

// A batch in dir with the options and file arguments, and --files-from=list
// holding list when it is not empty.
run_result run_batch_in(const std::string& dir, std::vector<std::string> options,
                        const std::vector<std::string>& arguments, const std::string& list)
{
    // An empty list means no --files-from at all, so a list file that is empty cannot be tried
    // through this helper; the BatchEmptyLists cases write theirs themselves. The file is named
    // "list" inside dir, a name the inputs of a case must not use.
    if (!list.empty()) {
        write_file(dir + "/list", list);
        // options is the function's own copy, so the caller's vector, often a member of a constant
        // test case, stays as it was.
        options.insert(options.begin(), "--files-from=list");
    }
    run_options run;
    run.directory = dir;
    return run_unjbig(batch_arguments(options, arguments), run);
}

// The last line a batch writes on stderr. summary(3, 7, 4) gives "unjbig: 3 of 7 images converted,
// 4 failed"; with no failures the part from the comma on is left out. The numbers are taken as
// given, so the caller makes them add up.
std::string summary(int converted, int total, int failed = 0)
{
    std::string text = "unjbig: " + std::to_string(converted) + " of " + std::to_string(total) +
                       " images converted";
    if (failed != 0)
        text += ", " + std::to_string(failed) + " failed";
    return text + "\n";
}

// Every output in out/ is what a single run writes for its input.
void expect_outputs(const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& outputs,
                    const std::vector<std::string>& options)
{
    // Each pair is an output name and its input. The options go to single runs, so they must not
    // hold those that need --output-dir, such as --jobs or --force, which a single run refuses.
    std::vector<std::string> expected;
    for (const auto& [output, input] : outputs) {
        expected.push_back(output);
        EXPECT_EQ(read_file(dir + "/out/" + output), single_output(dir, input, options))
            << output << " from " << input;
    }
    std::sort(expected.begin(), expected.end());
    // Compares the whole folder, not just the expected names: a leftover temporary file or an
    // output of a failed image breaks the test too. The names are sorted first, so a case may list
    // its outputs in any order.
    EXPECT_EQ(names_in(dir + "/out"), expected);
}

// ---------------------------------------------------------------------------
// Output names: each input's file name without its folders and its JBIG
// extension, plus the format's.

struct name_case {
    // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
    // underscores; it must also be unique within the table.
    const char* name;
    file_list files;
    std::vector<std::string> options;   // before the file arguments, and for the single runs
    std::vector<std::string> arguments; // the file arguments
    std::string list;                   // --files-from=list holds this, when not empty
    std::vector<std::pair<std::string, std::string>> outputs; // output, input
};

// GoogleTest finds this by the type of its argument, which is why it stands in the same namespace
// as the struct. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const name_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchNames : public testing::TestWithParam<name_case> {};

TEST_P(BatchNames, EachOutputAsASingleRunWritesIt)
{
    const name_case& c = GetParam();
    std::string dir = folder_with(c.files);
    run_result result = run_batch_in(dir, c.options, c.arguments, c.list);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "");
    int count = static_cast<int>(c.outputs.size());
    // These cases have one output for each input and no failure, so the count serves as both
    // numbers, and stderr must hold the summary alone.
    EXPECT_EQ(result.err, summary(count, count));
    std::vector<std::string> single_options;
    // Drops the options that are usage errors without --output-dir, as the NullWithoutFolder and
    // JobsWithoutFolder cases show; the rest shape the image and must reach the single run. rfind
    // with position 0 asks whether the option begins with the text, so "--jobs=8" matches
    // "--jobs".
    for (const std::string& option : c.options)
        if (option.rfind("--null", 0) != 0 && option.rfind("--jobs", 0) != 0)
            single_options.push_back(option);
    expect_outputs(dir, c.outputs, single_options);
}

// The two pages differ in size, 45x17 and 30x20, so outputs written under each other's names would
// not pass.
const file_list pages = {{"a.jbg", image::page}, {"b.jbg", image::other_page}};

// Just one extension is taken off: "v2.jbg.jbg" becomes "v2.jbg.pbm", while "scan.jbg.bak" loses
// nothing as its last part is not a JBIG extension. In a list, blank lines are skipped, the last
// line needs no newline and a leading dash needs no "--". The list with NULs is built with its
// length, 15 bytes for the first name and 13 for the second, 28 in all, since a plain literal
// would end at the first NUL.
INSTANTIATE_TEST_SUITE_P(Table, BatchNames, testing::Values(
    name_case{"TwoPages", pages, {}, {"a.jbg", "b.jbg"}, "", {{"a.pbm", "a.jbg"}, {"b.pbm", "b.jbg"}}},
    name_case{"SpacesInNames", {{"scan one.jbg", image::page}}, {}, {"scan one.jbg"}, "", {{"scan one.pbm", "scan one.jbg"}}},
    name_case{"FoldersLeftOut", {{"a/b/deep.jbg", image::page}}, {}, {"a/b/deep.jbg"}, "", {{"deep.pbm", "a/b/deep.jbg"}}},
    name_case{"ExtensionsInAnyCase", {{"x.JBG", image::page}, {"y.Jbig", image::page}, {"z.BIE", image::other_page}}, {},
              {"x.JBG", "y.Jbig", "z.BIE"}, "", {{"x.pbm", "x.JBG"}, {"y.pbm", "y.Jbig"}, {"z.pbm", "z.BIE"}}},
    name_case{"NoExtension", {{"plain", image::page}}, {}, {"plain"}, "", {{"plain.pbm", "plain"}}},
    name_case{"OtherExtensionsKept", {{"scan.jbg.bak", image::page}, {"page.pbm", image::page}, {"v2.jbg.jbg", image::page}}, {},
              {"scan.jbg.bak", "page.pbm", "v2.jbg.jbg"}, "",
              {{"scan.jbg.bak.pbm", "scan.jbg.bak"}, {"page.pbm.pbm", "page.pbm"}, {"v2.jbg.pbm", "v2.jbg.jbg"}}},
    name_case{"LeadingDashAfterDoubleDash", {{"-scan.jbg", image::page}, {"--x.jbg", image::other_page}}, {},
              {"--", "-scan.jbg", "--x.jbg"}, "", {{"-scan.pbm", "-scan.jbg"}, {"--x.pbm", "--x.jbg"}}},
    name_case{"GrayIsPgm", {{"g.jbg", image::gray}, {"a.jbg", image::page}}, {}, {"g.jbg", "a.jbg"}, "",
              {{"g.pgm", "g.jbg"}, {"a.pbm", "a.jbg"}}},
    name_case{"GrayAsBinaryDigits", {{"g.jbg", image::gray}}, {"-b"}, {"g.jbg"}, "", {{"g.pgm", "g.jbg"}}},
    name_case{"PlaneOfGrayIsPbm", {{"g.jbg", image::gray}}, {"-p", "0"}, {"g.jbg"}, "", {{"g.pbm", "g.jbg"}}},
    name_case{"PlainForms", {{"g.jbg", image::gray}, {"a.jbg", image::page}}, {"--plain"}, {"g.jbg", "a.jbg"}, "",
              {{"g.pgm", "g.jbg"}, {"a.pbm", "a.jbg"}}},
    name_case{"Png", {{"g.jbg", image::gray}, {"a.jbg", image::page}}, {"--format=png"}, {"g.jbg", "a.jbg"}, "",
              {{"g.png", "g.jbg"}, {"a.png", "a.jbg"}}},
    name_case{"Tiff", {{"g.jbg", image::gray}, {"a.jbg", image::page}}, {"--format=tiff"}, {"g.jbg", "a.jbg"}, "",
              {{"g.tif", "g.jbg"}, {"a.tif", "a.jbg"}}},
    name_case{"ListOfLines", pages, {}, {}, "a.jbg\n\nb.jbg", {{"a.pbm", "a.jbg"}, {"b.pbm", "b.jbg"}}},
    name_case{"ListAfterArguments", pages, {}, {"a.jbg"}, "b.jbg\n", {{"a.pbm", "a.jbg"}, {"b.pbm", "b.jbg"}}},
    name_case{"ListWithLeadingDashes", {{"-a.jbg", image::page}, {"--b.jbg", image::page}}, {}, {}, "-a.jbg\n--b.jbg\n",
              {{"-a.pbm", "-a.jbg"}, {"--b.pbm", "--b.jbg"}}},
    name_case{"NulListWithNewlinesInNames", {{"line\nbreak.jbg", image::page}, {"tab\there.jbg", image::other_page}},
              {"--null"}, {}, std::string("line\nbreak.jbg\0tab\there.jbg\0", 28),
              {{"line\nbreak.pbm", "line\nbreak.jbg"}, {"tab\there.pbm", "tab\there.jbg"}}},
    name_case{"OneJob", pages, {"--jobs=1"}, {"a.jbg", "b.jbg"}, "", {{"a.pbm", "a.jbg"}, {"b.pbm", "b.jbg"}}},
    name_case{"MoreJobsThanImages", pages, {"--jobs=8"}, {"a.jbg", "b.jbg"}, "", {{"a.pbm", "a.jbg"}, {"b.pbm", "b.jbg"}}}
), [](const testing::TestParamInfo<name_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failing images in the middle of a list: each said as a single run says
// it, naming the input, and the rest converted. One job, so that the
// messages come in the list's order.

struct failure_case {
    const char* name;
    file_list files;
    // Also given to the single runs that make the references, so --jobs=1 is not listed here; the
    // test adds it for the batch alone.
    std::vector<std::string> options;
    std::vector<std::string> arguments;
    // Holds only the images that convert. A failing input has no pair, so anything left under its
    // name shows up as an unexpected file.
    std::vector<std::pair<std::string, std::string>> outputs;
    // The whole of stderr: the failures in the order of the arguments, then the summary.
    std::string err;
};

void PrintTo(const failure_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchFailures : public testing::TestWithParam<failure_case> {};

TEST_P(BatchFailures, SaidAndTheRestConverted)
{
    const failure_case& c = GetParam();
    std::string dir = folder_with(c.files);
    // Made for every case, so that a case can name a directory where an image is expected.
    mkdir((dir + "/folder").c_str(), 0755);
    std::vector<std::string> options = c.options;
    // Goes into the copy and not into c.options, which is passed on to the single runs below.
    options.insert(options.begin(), "--jobs=1");
    run_result result = run_batch_in(dir, options, c.arguments, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.err, c.err);
    expect_outputs(dir, c.outputs, c.options);
}

// Good and bad inputs take turns, so each failure has a conversion after it that must still
// succeed.
const file_list mixed = {{"1.jbg", image::page},  {"cut.jbg", image::cut},
                         {"2.jbg", image::other_page}, {"damaged.jbg", image::damaged},
                         {"3.jbg", image::gray}};

// The first case names seven inputs; missing.jbg, cut.jbg, folder and damaged.jbg fail, which
// leaves 3 of 7. With -p 1 the one-plane page has no such plane, but the gray image has. Under
// --max-pixels=500 the page fails with 45 x 17 = 765 pixels and the gray image passes with 20 x 10
// = 200. A name of 5000 characters is longer than Linux accepts in a path, so opening it fails
// before any lookup.
INSTANTIATE_TEST_SUITE_P(Table, BatchFailures, testing::Values(
    failure_case{"UnreadableAndCutInTheMiddle", mixed, {},
                 {"1.jbg", "missing.jbg", "cut.jbg", "2.jbg", "folder", "damaged.jbg", "3.jbg"},
                 {{"1.pbm", "1.jbg"}, {"2.pbm", "2.jbg"}, {"3.pgm", "3.jbg"}},
                 "Can't open input file 'missing.jbg': No such file or directory\n"
                 "unjbig: Problem with input file 'cut.jbg': Unexpected end of input data stream\n"
                 "Can't open input file 'folder': Is a directory\n"
                 "unjbig: Problem with input file 'damaged.jbg': Input data stream contains invalid data\n" +
                     summary(3, 7, 4)},
    failure_case{"PlaneTheImageLacks", mixed, {"-p", "1"}, {"1.jbg", "3.jbg"}, {{"3.pbm", "3.jbg"}},
                 "unjbig: '1.jbg': Image has only 1 planes!\n" + summary(1, 2, 1)},
    failure_case{"PixelLimit", mixed, {"--max-pixels=500"}, {"1.jbg", "3.jbg"}, {{"3.pgm", "3.jbg"}},
                 "unjbig: Problem with input file '1.jbg': image has more than 500 pixels "
                 "(--max-pixels=N sets the limit, 0 lifts it)\n" + summary(1, 2, 1)},
    failure_case{"NameTooLong", mixed, {}, {std::string(5000, 'n'), "1.jbg"}, {{"1.pbm", "1.jbg"}},
                 "Can't open input file '" + std::string(5000, 'n') + "': File name too long\n" +
                     summary(1, 2, 1)}
), [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Two inputs that would write the same output: refused before anything
// is converted, both named; the output folder is not even made.

struct collision_case {
    const char* name;
    file_list files;
    // Matters to the message as well: with --format=png the extension is fixed, so a single output
    // name is expected instead of two.
    std::vector<std::string> options;
    std::vector<std::string> arguments;
    // Written to a list file and read after the arguments when it is not empty.
    std::string list;
    std::string err;
};

void PrintTo(const collision_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchCollisions : public testing::TestWithParam<collision_case> {};

TEST_P(BatchCollisions, RefusedBeforeAnything)
{
    const collision_case& c = GetParam();
    std::string dir = folder_with(c.files);
    run_result result = run_batch_in(dir, c.options, c.arguments, c.list);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(file_exists(dir + "/out"));
}

// The message for two inputs with the same stem when the format is left open. Whether the output
// becomes .pbm or .pgm depends on the image, and no image has been read at this point, so both
// names are given. a is the first input with that stem, b a later one.
std::string both(const std::string& a, const std::string& b, const std::string& stem)
{
    return "unjbig: '" + a + "' and '" + b + "' would both write 'out/" + stem +
           ".pbm' or 'out/" + stem + ".pgm'\n";
}

// Counts the inputs that come after the first with the same stem, not the first itself: three
// inputs named x give "2 of 3".
std::string nothing_converted(int collisions, int total)
{
    return "unjbig: " + std::to_string(collisions) + " of " + std::to_string(total) +
           " inputs would write the output of another; nothing converted\n";
}

// The check goes by names alone, so inputs that do not exist collide like others, and c.jbg and
// y.jbg, which are not there, still count in the total. In ThreeWays each later input is paired
// with the first, not with the one before it, which gives two lines: a/x.jbg with b/x.bie, and
// a/x.jbg with c/x.
INSTANTIATE_TEST_SUITE_P(Table, BatchCollisions, testing::Values(
    collision_case{"SameNameInTwoFolders", {{"a/x.jbg", image::page}, {"b/x.jbg", image::other_page}}, {},
                   {"a/x.jbg", "b/x.jbg"}, "", both("a/x.jbg", "b/x.jbg", "x") + nothing_converted(1, 2)},
    collision_case{"ExtensionsDiffer", {{"x.jbg", image::page}, {"x.JBIG", image::gray}}, {},
                   {"x.jbg", "c.jbg", "x.JBIG"}, "", both("x.jbg", "x.JBIG", "x") + nothing_converted(1, 3)},
    collision_case{"NoExtensionAndJbg", {{"x", image::page}, {"x.jbg", image::page}}, {},
                   {"x", "x.jbg"}, "", both("x", "x.jbg", "x") + nothing_converted(1, 2)},
    collision_case{"SameInputTwice", {{"x.jbg", image::page}}, {}, {"x.jbg", "x.jbg"}, "",
                   both("x.jbg", "x.jbg", "x") + nothing_converted(1, 2)},
    collision_case{"ThreeWays", {{"a/x.jbg", image::page}, {"b/x.bie", image::page}, {"c/x", image::page}}, {},
                   {"a/x.jbg", "b/x.bie", "c/x"}, "",
                   both("a/x.jbg", "b/x.bie", "x") + both("a/x.jbg", "c/x", "x") + nothing_converted(2, 3)},
    collision_case{"PngNamesTheOutput", {{"a/x.jbg", image::page}, {"b/x.jbg", image::page}}, {"--format=png"},
                   {"a/x.jbg", "b/x.jbg"}, "",
                   "unjbig: 'a/x.jbg' and 'b/x.jbg' would both write 'out/x.png'\n" + nothing_converted(1, 2)},
    collision_case{"ArgumentAndList", {{"x.jbg", image::page}, {"sub/x.jbg", image::page}}, {},
                   {"x.jbg"}, "y.jbg\nsub/x.jbg\n", both("x.jbg", "sub/x.jbg", "x") + nothing_converted(1, 3)},
    collision_case{"MissingInputsCollideToo", {}, {}, {"gone/x.jbg", "x.jbg"}, "",
                   both("gone/x.jbg", "x.jbg", "x") + nothing_converted(1, 2)}
), [](const testing::TestParamInfo<collision_case>& info) { return std::string(info.param.name); });

// A folder that exists keeps every file when the batch is refused.
TEST(BatchCollisionsTouchNothing, ExistingFolderUnchanged)
{
    // y.jbg collides with nothing and comes first in the arguments. With --force it would replace
    // out/y.pbm at once if images were converted before the whole list had been checked, so the
    // old bytes prove the order.
    std::string dir = folder_with({{"a/x.jbg", image::page}, {"b/x.jbg", image::page}, {"y.jbg", image::page}});
    mkdir((dir + "/out").c_str(), 0755);
    write_file(dir + "/out/y.pbm", "old");
    run_options run;
    run.directory = dir;
    run_result result = run_unjbig({"--output-dir=out", "--force", "y.jbg", "a/x.jbg", "b/x.jbg"}, run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string> {"y.pbm"});
    EXPECT_EQ(read_file(dir + "/out/y.pbm"), "old");
}

// ---------------------------------------------------------------------------
// Outputs that exist: left alone and the image failed, unless --force.

struct existing_case {
    const char* name;
    std::vector<std::string> options;
    // The text "folder" makes a directory of that name instead; other text is the content of a
    // plain file.
    std::vector<std::pair<std::string, std::string>> before; // out/ name, bytes ("link:T" a symbolic link to T)
    int status;
    std::vector<std::pair<std::string, std::string>> converted; // output, input
    // Written in the same forms as before. Together with converted it must name everything in out/
    // after the run.
    std::vector<std::pair<std::string, std::string>> kept;      // out/ name, bytes still there
    // The whole of stderr; the test runs with one job, so the lines come in a fixed order.
    std::string err;
};

void PrintTo(const existing_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchExistingOutputs : public testing::TestWithParam<existing_case> {};

TEST_P(BatchExistingOutputs, KeptUnlessForced)
{
    const existing_case& c = GetParam();
    // The pair covers both extensions of the default format: a.jbg gives a.pbm and g.jbg gives
    // g.pgm.
    std::string dir = folder_with({{"a.jbg", image::page}, {"g.jbg", image::gray}});
    mkdir((dir + "/out").c_str(), 0755);
    for (const auto& [name, bytes] : c.before) {
        // The prefix "link:" is five characters, so substr(5) is the target. A relative target
        // counts from out/, where the link lies: "link:nowhere" points to out/nowhere, which is
        // not made, and so the link dangles.
        if (bytes.rfind("link:", 0) == 0)
            ASSERT_EQ(symlink(bytes.substr(5).c_str(), (dir + "/out/" + name).c_str()), 0);
        else if (bytes == "folder")
            mkdir((dir + "/out/" + name).c_str(), 0755);
        else
            write_file(dir + "/out/" + name, bytes);
    }
    std::vector<std::string> options = c.options;
    options.insert(options.begin(), "--jobs=1");
    run_options run;
    run.directory = dir;
    run_result result = run_unjbig(batch_arguments(options, {"a.jbg", "g.jbg"}), run);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> expected;
    for (const auto& [output, input] : c.converted) {
        expected.push_back(output);
        // No options for the single run: the only one these cases use is --force, which is a usage
        // error without --output-dir and does not change the image.
        EXPECT_EQ(read_file(dir + "/out/" + output), single_output(dir, input, {})) << output;
    }
    for (const auto& [name, bytes] : c.kept) {
        expected.push_back(name);
        struct stat info {};
        // lstat looks at the link itself. stat would follow it and fail on a dangling one,
        // although the link is still there.
        ASSERT_EQ(lstat((dir + "/out/" + name).c_str(), &info), 0) << name;
        if (bytes.rfind("link:", 0) == 0)
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << name;
        else if (bytes == "folder")
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
        else
            EXPECT_EQ(read_file(dir + "/out/" + name), bytes) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir + "/out"), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BatchExistingOutputs, testing::Values(
    existing_case{"KeptWithoutForce", {}, {{"a.pbm", "keep"}}, 1, {{"g.pgm", "g.jbg"}}, {{"a.pbm", "keep"}},
                  "unjbig: 'a.jbg': output file 'out/a.pbm' exists; --force replaces it\n" + summary(1, 2, 1)},
    existing_case{"GrayKeptWithoutForce", {}, {{"g.pgm", "keep"}}, 1, {{"a.pbm", "a.jbg"}}, {{"g.pgm", "keep"}},
                  "unjbig: 'g.jbg': output file 'out/g.pgm' exists; --force replaces it\n" + summary(1, 2, 1)},
    existing_case{"ReplacedWithForce", {"--force"}, {{"a.pbm", "old"}, {"g.pgm", "old"}}, 0,
                  {{"a.pbm", "a.jbg"}, {"g.pgm", "g.jbg"}}, {}, summary(2, 2)},
    existing_case{"OtherExtensionIsNoOutput", {}, {{"a.pgm", "other"}, {"g.pbm", "other"}}, 0,
                  {{"a.pbm", "a.jbg"}, {"g.pgm", "g.jbg"}}, {{"a.pgm", "other"}, {"g.pbm", "other"}}, summary(2, 2)},
    existing_case{"DanglingLinkKept", {}, {{"a.pbm", "link:nowhere"}}, 1, {{"g.pgm", "g.jbg"}},
                  {{"a.pbm", "link:nowhere"}},
                  "unjbig: 'a.jbg': output file 'out/a.pbm' exists; --force replaces it\n" + summary(1, 2, 1)},
    existing_case{"FolderNotReplacedEvenForced", {"--force"}, {{"a.pbm", "folder"}}, 1, {{"g.pgm", "g.jbg"}},
                  {{"a.pbm", "folder"}},
                  "unjbig: 'a.jbg': error writing output: Is a directory\n" + summary(1, 2, 1)}
), [](const testing::TestParamInfo<existing_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// With --force, an output that exists and is one of the inputs -- by the
// same name, a hard link or a symbolic link -- would be replaced before
// that input is read: refused before anything is written, each named.

struct input_replaced_case {
    const char* name;
    // T is taken from the scratch folder in both forms. A symbolic link stores its target as
    // written, relative to the link's own place, so it works for links that lie directly in that
    // folder.
    std::vector<std::pair<std::string, std::string>> links; // made: name, "hard:T" or "soft:T"
    // Carries its own --output-dir, since the cases differ in the folder; the test adds only
    // --force and --jobs=1.
    std::vector<std::string> arguments;
    std::string err;
};

void PrintTo(const input_replaced_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchForceKeepsInputs : public testing::TestWithParam<input_replaced_case> {};

TEST_P(BatchForceKeepsInputs, RefusedBeforeAnything)
{
    const input_replaced_case& c = GetParam();
    std::string dir = folder_with({{"a.jbg", image::page}, {"in/b.jbg", image::other_page}});
    // Not a JBIG image, and it need not be one: the run must stop before it reads any input, and
    // the text is there to show that the file was not replaced.
    write_file(dir + "/a.pbm", "an input, not an output");
    mkdir((dir + "/out").c_str(), 0755);
    write_file(dir + "/out/b.pbm", "an input too");
    for (const auto& [name, how] : c.links) {
        // "hard:" and "soft:" are both five characters long, so one substr serves the two forms.
        const std::string target = how.substr(5);
        if (how.rfind("hard:", 0) == 0)
            ASSERT_EQ(link((dir + "/" + target).c_str(), (dir + "/" + name).c_str()), 0);
        else
            ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
    }
    // Used by the ThroughAList case but written for all, ahead of the listing below, so that it
    // belongs to the expected contents of the folder.
    write_file(dir + "/list", "a.pbm\n");
    // Taken after the links and the list are made and before the run, so that any file the tool
    // adds to the folder, a temporary one included, shows as a difference.
    std::vector<std::string> before = names_in(dir);
    run_options run;
    run.directory = dir;
    std::vector<std::string> arguments {"--force", "--jobs=1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    run_result result = run_unjbig(arguments, run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir + "/a.pbm"), "an input, not an output");
    EXPECT_EQ(read_file(dir + "/out/b.pbm"), "an input too");
    EXPECT_EQ(names_in(dir), before);
    EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string> {"b.pbm"});
}

// output is the path as the tool puts it together, the folder as given, a slash and the name:
// "--output-dir=." gives "./a.pbm", although the input was given as "a.pbm". input is the one
// whose conversion would do the damage, not the one that would be lost.
std::string replaces(const std::string& input, const std::string& output)
{
    return "unjbig: '" + input + "' would replace '" + output + "', which is one of the inputs\n";
}

// Counts the inputs whose output falls on another input, so a pair with one such clash gives "1 of
// 2".
std::string none_converted(int replacing, int total)
{
    return "unjbig: " + std::to_string(replacing) + " of " + std::to_string(total) +
           " inputs would replace one of the inputs; nothing converted\n";
}

// Comparing names would miss most of these. "a.pbm" and "./a.pbm" are spelled differently, and
// c.pbm shares no name with out/b.pbm at all, being a hard link to the same file or a symbolic
// link to it. The message names the output's path in each case, not the link. The symbolic link is
// given ahead of the input that threatens it, the hard link after it, so the order of the
// arguments must not matter.
INSTANTIATE_TEST_SUITE_P(Table, BatchForceKeepsInputs, testing::Values(
    input_replaced_case{"SameNameInItsOwnFolder", {}, {"--output-dir=.", "a.jbg", "a.pbm"},
                        replaces("a.jbg", "./a.pbm") + none_converted(1, 2)},
    input_replaced_case{"InputInTheOutputFolder", {}, {"--output-dir=out", "in/b.jbg", "out/b.pbm"},
                        replaces("in/b.jbg", "out/b.pbm") + none_converted(1, 2)},
    input_replaced_case{"HardLink", {{"c.pbm", "hard:out/b.pbm"}}, {"--output-dir=out", "in/b.jbg", "c.pbm"},
                        replaces("in/b.jbg", "out/b.pbm") + none_converted(1, 2)},
    input_replaced_case{"SymbolicLinkToTheOutput", {{"c.pbm", "soft:out/b.pbm"}},
                        {"--output-dir=out", "c.pbm", "in/b.jbg"},
                        replaces("in/b.jbg", "out/b.pbm") + none_converted(1, 2)},
    input_replaced_case{"ThroughAList", {}, {"--output-dir=.", "--files-from=list", "a.jbg"},
                        replaces("a.jbg", "./a.pbm") + none_converted(1, 2)}
), [](const testing::TestParamInfo<input_replaced_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Usage errors: the usage message, and no file touched, no folder made.

struct usage_case {
    const char* name;
    std::vector<std::string> arguments;
    // The usual message, so that most rows give only a name and arguments. It ends without a
    // newline, and the comparison is exact.
    std::string err = "unjbig:  See man page for details.";
};

void PrintTo(const usage_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchUsageErrors : public testing::TestWithParam<usage_case> {};

TEST_P(BatchUsageErrors, NothingTouched)
{
    std::string dir = folder_with({{"a.jbg", image::page}});
    run_options run;
    run.directory = dir;
    // A usable list waits on standard input, so a run that wrongly accepted "--files-from=-" would
    // find an image to convert and leave a trace.
    run.input = "a.jbg\n";
    run_result result = run_unjbig(GetParam().arguments, run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, GetParam().err);
    // Besides the input nothing may appear, neither the out folder nor b.pbm, which some cases
    // name as a second file.
    EXPECT_EQ(names_in(dir), std::vector<std::string> {"a.jbg"});
}

// A --jobs out of its range says the range, on a line ahead of the usage
// line.
const std::string jobs_range =
    "unjbig: --jobs takes a number from 1 to 1024\nunjbig:  See man page for details.";

// The job numbers 0 and 1025 lie just outside the range on either side. "+2" is refused although
// the C number functions would read it as 2. A report letter is found within a group and after a
// file argument, as in "-bD", and a lone "-" is refused even after "--". Options that only make
// sense for a batch are errors without --output-dir.
INSTANTIATE_TEST_SUITE_P(Table, BatchUsageErrors, testing::Values(
    usage_case{"HeaderReport", {"--output-dir=out", "-d", "a.jbg"}},
    usage_case{"HeaderReportAmongLetters", {"--output-dir=out", "a.jbg", "-bD"}},
    usage_case{"StandardInputAsFile", {"--output-dir=out", "a.jbg", "-"}},
    usage_case{"StandardInputAfterDoubleDash", {"--output-dir=out", "--", "a.jbg", "-"}},
    usage_case{"NoJobs", {"--output-dir=out", "--jobs=0", "a.jbg"}, jobs_range},
    usage_case{"JobsNotANumber", {"--output-dir=out", "--jobs=two", "a.jbg"}, jobs_range},
    usage_case{"TooManyJobs", {"--output-dir=out", "--jobs=1025", "a.jbg"}, jobs_range},
    usage_case{"NegativeJobs", {"--output-dir=out", "--jobs=-1", "a.jbg"}, jobs_range},
    usage_case{"EmptyJobs", {"--output-dir=out", "--jobs=", "a.jbg"}, jobs_range},
    usage_case{"SignedJobs", {"--output-dir=out", "--jobs=+2", "a.jbg"}, jobs_range},
    usage_case{"LettersJobs", {"--output-dir=out", "--jobs=abc", "a.jbg"}, jobs_range},
    usage_case{"EmptyFolderName", {"--output-dir=", "a.jbg"}},
    usage_case{"EmptyListName", {"--output-dir=out", "--files-from=", "a.jbg"}},
    usage_case{"ListWithoutFolder", {"--files-from=-", "a.jbg"}},
    usage_case{"ForceWithoutFolder", {"--force", "a.jbg", "b.pbm"}},
    usage_case{"NullWithoutFolder", {"--null", "a.jbg", "b.pbm"}},
    usage_case{"JobsWithoutFolder", {"--jobs=2", "a.jbg", "b.pbm"}},
    usage_case{"PlainWithPng", {"--output-dir=out", "--plain", "--format=png", "a.jbg"}},
    usage_case{"UnknownLetter", {"--output-dir=out", "a.jbg", "-h"}}
), [](const testing::TestParamInfo<usage_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// An empty list converts nothing and says so; status 0.

struct empty_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input; // standard input
    std::string list;  // the file "list"
    // The whole of stderr; no summary line follows when there was nothing to convert.
    std::string err;
};

void PrintTo(const empty_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchEmptyLists : public testing::TestWithParam<empty_case> {};

TEST_P(BatchEmptyLists, NothingToConvert)
{
    const empty_case& c = GetParam();
    std::string dir = scratch_directory();
    // Written for each case, though only those with --files-from=list read it; for the others it
    // is an unused file beside the output folder.
    write_file(dir + "/list", c.list);
    run_options run;
    run.directory = dir;
    run.input = c.input;
    run_result result = run_unjbig(c.arguments, run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(names_in(dir + "/out"), std::vector<std::string> {});
}

const std::string nothing = "unjbig: no images to convert\n";

// Three NULs are three empty names, which are skipped just as the empty lines of a plain list are.
// --quiet drops the note too, since it is information and not a failure.
INSTANTIATE_TEST_SUITE_P(Table, BatchEmptyLists, testing::Values(
    empty_case{"NoFiles", {"--output-dir=out"}, "", "", nothing},
    empty_case{"EmptyListFile", {"--output-dir=out", "--files-from=list"}, "", "", nothing},
    empty_case{"EmptyLinesOnly", {"--output-dir=out", "--files-from=list"}, "", "\n\n\n", nothing},
    empty_case{"EmptyStandardInput", {"--output-dir=out", "--files-from=-"}, "", "", nothing},
    empty_case{"NulsOnly", {"--output-dir=out", "--null", "--files-from=-"}, std::string(3, '\0'), "", nothing},
    empty_case{"Quiet", {"--output-dir=out", "--quiet", "--files-from=list"}, "", "", ""}
), [](const testing::TestParamInfo<empty_case>& info) { return std::string(info.param.name); });

// A list that cannot be opened fails the batch before anything.
TEST(BatchList, MissingListRefused)
{
    // a.jbg is a good input given beside the bad list. That out does not exist afterwards shows
    // that the list is opened before the folder is made and before any image is converted.
    std::string dir = folder_with({{"a.jbg", image::page}});
    run_options run;
    run.directory = dir;
    run_result result = run_unjbig({"--output-dir=out", "--files-from=nolist", "a.jbg"}, run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Can't open list file 'nolist': No such file or directory\n");
    EXPECT_FALSE(file_exists(dir + "/out"));
}

// The folder's parent must exist; a file where the folder should be is
// no folder.
TEST(BatchFolder, ParentMustExistAndFolderBeOne)
{
    std::string dir = folder_with({{"a.jbg", image::page}});
    write_file(dir + "/file", "x");
    run_options run;
    run.directory = dir;
    // Only the last part of the path is made: for "no/out" the folder "no" would have to be there
    // already.
    run_result result = run_unjbig({"--output-dir=no/out", "a.jbg"}, run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unjbig: Can't make output folder 'no/out': No such file or directory\n");
    // The path exists but is a plain file, so this fails at opening, with another message than
    // above, and the file must keep its content.
    result = run_unjbig({"--output-dir=file", "a.jbg"}, run);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "unjbig: Can't open output folder 'file': Not a directory\n");
    EXPECT_EQ(read_file(dir + "/file"), "x");
}

// ---------------------------------------------------------------------------
// Isolation: an image whose worker crashes is reported by its signal; the
// others are converted, and nothing of it is left.

TEST(BatchIsolation, CrashingImageAlone)
{
    file_list files;
    std::vector<std::string> arguments {"--output-dir=out", "--jobs=2"};
    std::vector<std::pair<std::string, std::string>> outputs;
    for (int i = 1; i <= 6; ++i) {
        std::string name = "p" + std::to_string(i) + ".jbg";
        // Odd numbers are pages and even ones gray images, and the output extension below follows
        // the same rule. The one that crashes, p3, is a page.
        files.push_back({name, i % 2 != 0 ? image::page : image::gray});
        arguments.push_back(name);
        // p3 gets no expected output, so the listing in expect_outputs fails if a part of it or a
        // temporary file stays behind.
        if (i != 3)
            outputs.push_back({"p" + std::to_string(i) + (i % 2 != 0 ? ".pbm" : ".pgm"), name});
    }
    std::string dir = folder_with(files);
    run_options run;
    run.directory = dir;
    run.environment.push_back("UNJBIG_TEST_CRASH=p3.jbg");
    run_result result = run_hooked(arguments, run, false);
    EXPECT_EQ(result.status, 1);
    // Two jobs finish in no fixed order, but with one failing image there is a single message
    // ahead of the summary, so the text can be compared as it is.
    EXPECT_EQ(result.err, "unjbig: 'p3.jbg': killed by signal 11 (Segmentation fault)\n" +
                              summary(5, 6, 1));
    expect_outputs(dir, outputs, {});
}

// ---------------------------------------------------------------------------
// A batch ended by a signal: finished images stay, whole; the images in
// flight leave nothing, not even a temporary file; the batch dies by the
// same signal, its workers with it -- after SIGKILL too, which the
// supervisor cannot catch: its workers see it gone.

class BatchSignals : public testing::TestWithParam<int> {};

TEST_P(BatchSignals, OnlyCompleteImagesRemain)
{
    file_list files;
    std::vector<std::string> arguments {"--output-dir=out", "--jobs=2"};
    // Far more than convert before the signal: it lands mid-batch.
    for (int i = 0; i < 150; ++i) {
        std::string name = "big" + std::to_string(i) + ".jbg";
        files.push_back({name, image::big_page});
        arguments.push_back(name);
    }
    std::string dir = folder_with(files);
    // One reference serves for all the outputs, since the inputs hold the same bytes. It is made
    // before the batch, so its time does not count against the delay of the signal.
    const std::string expected = single_output(dir, "big0.jbg", {});
    run_options run;
    run.directory = dir;
    run.send_signal = GetParam();
    run.signal_after_ms = 500;
    run_result result = run_unjbig(arguments, run);
    // The run must end by the signal itself, not by an exit with a status, so that a shell or a
    // calling program sees what ended it.
    EXPECT_EQ(result.signal, GetParam()) << result.err;
    // The workers of a batch killed by SIGKILL end by themselves.
    usleep(300 * 1000);
    std::vector<std::string> left = names_in(dir + "/out");
    // With all 150 outputs there the signal would have come after the work was done, and the
    // checks below would show nothing about a batch cut short.
    EXPECT_LT(left.size(), files.size());
    for (const std::string& name : left) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        // A plain truth test, so that a failure does not print two images: 2400 x 2400 pixels are
        // 720000 bytes of packed rows.
        EXPECT_TRUE(read_file(dir + "/out/" + name) == expected) << name << " is not whole";
    }
    // No worker goes on writing after the batch is gone.
    usleep(300 * 1000);
    // A second look after another pause. A worker that had outlived the batch would have added a
    // name by then.
    EXPECT_EQ(names_in(dir + "/out"), left);
}

INSTANTIATE_TEST_SUITE_P(Table, BatchSignals, testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& info) {
                             // Gives the test a readable ending, such as TERM or KILL in place of
                             // a number. The function is a GNU extension that returns the signal's
                             // name without "SIG".
                             return std::string(sigabbrev_np(info.param));
                         });

// ---------------------------------------------------------------------------
// Too few descriptors for every job's worker (ulimit -n): the batch goes
// on with the workers that started, said once; when none can start, each
// image is named as failed. The summary adds up either way.

struct descriptor_case {
    const char* name;
    // Covers the three standard streams too, so the supervisor has at most limit - 3 descriptors
    // left for its workers.
    unsigned long limit;
    int jobs;
    int images;
    // Also says what to expect of the images: 0 means that all are converted, anything else that
    // none is.
    int status;
    std::string err;
};

void PrintTo(const descriptor_case& c, std::ostream* os)
{
    *os << c.name;
}

class BatchDescriptors : public testing::TestWithParam<descriptor_case> {};

TEST_P(BatchDescriptors, EveryImageConvertedOrNamed)
{
    const descriptor_case& c = GetParam();
    file_list files;
    std::vector<std::string> arguments {"--output-dir=out", "--jobs=" + std::to_string(c.jobs)};
    std::vector<std::pair<std::string, std::string>> outputs;
    for (int i = 0; i < c.images; ++i) {
        std::string name = "p" + std::to_string(i) + ".jbg";
        files.push_back({name, image::page});
        arguments.push_back(name);
        // When no worker can start there are no outputs, and the empty list then checks that the
        // folder holds nothing.
        if (c.status == 0)
            outputs.push_back({"p" + std::to_string(i) + ".pbm", name});
    }
    std::string dir = folder_with(files);
    run_options run;
    run.directory = dir;
    run.descriptor_limit = c.limit;
    run_result result = run_unjbig(arguments, run);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    expect_outputs(dir, outputs, {});
}

// Said once for the whole batch, however many workers could not start. The same reason appears
// again in the lines for single images when there is no worker at all.
const std::string cannot_start = "unjbig: cannot start a worker process: Too many open files\n";

// For none_started(3) this is the general line, one line each for p0.jbg, p1.jbg and p2.jbg, and
// "0 of 3 images converted, 3 failed".
std::string none_started(int images)
{
    std::string text = cannot_start;
    for (int i = 0; i < images; ++i)
        text += "unjbig: 'p" + std::to_string(i) +
                ".jbg': cannot start a worker process: Too many open files\n";
    return text + summary(0, images, images);
}

// With a limit of 5 at most two descriptors are free, fewer than the four a start takes, so no
// worker runs. With 8 at most five are free: the first worker starts and keeps two, and the three
// left are too few for a second. With 16 at most 13 are free, enough for no more than five of the
// eight. As long as one worker runs, all 28 images must be converted and the status is 0.
INSTANTIATE_TEST_SUITE_P(Table, BatchDescriptors, testing::Values(
    // Each worker holds two pipes' ends in the supervisor, and takes four
    // while it starts.
    descriptor_case{"SomeOfEightJobs", 16, 8, 28, 0, cannot_start + summary(28, 28)},
    descriptor_case{"OneOfTwoJobs", 8, 2, 28, 0, cannot_start + summary(28, 28)},
    descriptor_case{"NoJob", 5, 2, 3, 1, none_started(3)}
), [](const testing::TestParamInfo<descriptor_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The bytes of every output are the same for any number of jobs.

TEST(BatchJobs, OneJobAndTwoWriteTheSameBytes)
{
    file_list files;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        std::string name = "i" + std::to_string(i) + ".jbg";
        image kinds[] = {image::page, image::other_page, image::gray, image::cut};
        // The kinds repeat every four files, so the twelve hold three of each: nine that convert
        // and three cut ones that fail.
        files.push_back({name, kinds[i % 4]});
        names.push_back(name);
    }
    std::string dir = folder_with(files);
    for (const char* format : {"--format=pnm", "--format=png"}) {
        // Output name to bytes, at index 0 for one job and at index 1 for two.
        std::map<std::string, std::string> by_jobs[2];
        for (int jobs : {1, 2}) {
            // A folder for each pair of format and job count, such as "out1--format=pnm". In a
            // shared one the second run would find the outputs of the first and, without --force,
            // fail on them.
            std::string out = "out" + std::to_string(jobs) + format;
            std::vector<std::string> arguments {"--output-dir=" + out, format,
                                                "--jobs=" + std::to_string(jobs)};
            arguments.insert(arguments.end(), names.begin(), names.end());
            run_options run;
            run.directory = dir;
            run_result result = run_unjbig(arguments, run);
            // The cut images fail in each run, so the status is 1 even when all else went well.
            EXPECT_EQ(result.status, 1);
            for (const std::string& name : names_in(dir + "/" + out))
                by_jobs[jobs - 1][name] = read_file(dir + "/" + out + "/" + name);
        }
        // Makes sure that there is something to compare: two empty maps would be equal as well.
        EXPECT_EQ(by_jobs[0].size(), 9u);
        EXPECT_TRUE(by_jobs[0] == by_jobs[1]) << format;
    }
}

// ---------------------------------------------------------------------------
// The list through a pipe, from find -print0.

TEST(BatchList, FromFindThroughAPipe)
{
    std::string dir = folder_with({{"in/a.jbg", image::page}, {"in/sub/b c.jbg", image::gray},
                                   {"in/sub/new\nline.jbg", image::other_page}});
    run_options run;
    run.directory = dir;
    // The first argument after the script becomes $0, so the tool's path reaches the shell as a
    // value and needs no quoting inside the script. The status of a pipeline is that of its last
    // command, here the tool's and not find's. The NULs carry the names with a space and a newline
    // through unharmed.
    run_result result = run_program(
        "/bin/sh",
        {"sh", "-c",
         "find in -name '*.jbg' -print0 | \"$0\" --null --files-from=- --output-dir=out",
         UNJBIG_PATH},
        run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, summary(3, 3));
    // find gives the names in the order of the directory, which is not fixed, so the outputs are
    // checked by name.
    expect_outputs(dir, {{"a.pbm", "in/a.jbg"}, {"b c.pgm", "in/sub/b c.jbg"},
                         {"new\nline.pbm", "in/sub/new\nline.jbg"}},
                   {});
}

}

namespace {

// ---------------------------------------------------------------------------
// Memory: the images in flight share one account. Under a limit where one
// image fits but two do not, an image refused beside another is converted
// again alone, and every image comes out; under a limit where it does not
// fit alone, each is refused with the single run's message. The machine's
// memory is a made-up control group's limit (UNJBIG_TEST_PROC_ROOT).

struct memory_root {
    // Set before the constructor's body runs, which builds the folders under it.
    std::string path = scratch_directory();
    // Lays out the few files of a Linux system that tell a process its memory limit, below a
    // scratch folder instead of the root. The folders are made parents first, as mkdir makes one
    // level.
    memory_root()
    {
        mkdir((path + "/proc").c_str(), 0755);
        mkdir((path + "/proc/self").c_str(), 0755);
        for (const char* dir : {"/sys", "/sys/fs", "/sys/fs/cgroup"})
            mkdir((path + dir).c_str(), 0755);
        // The form of control groups version 2, with the process in the top group, so that the
        // limit is the memory.max file directly under /sys/fs/cgroup.
        write_file(path + "/proc/self/cgroup", "0::/\n");
    }
    // Returns options for a run under a limit of that many bytes. The limit lives in one file that
    // each call overwrites, so options from an earlier call see the newest limit as well: start
    // the run before calling this again.
    run_options limited(const std::string& dir, std::size_t bytes) const
    {
        write_file(path + "/sys/fs/cgroup/memory.max", std::to_string(bytes) + "\n");
        run_options run;
        run.directory = dir;
        run.environment.push_back("UNJBIG_TEST_PROC_ROOT=" + path);
        return run;
    }
};

TEST(BatchMemory, RefusedBesideOthersConvertedAlone)
{
    std::string dir = scratch_directory();
    write_file(dir + "/g.jbg", encode(to_pgm(test_graymap(1200, 1200, 255, 5))));
    memory_root root;
    // The least limit, in steps of 256 KiB, under which a single run
    // converts the image.
    constexpr std::size_t step = 256 << 10;
    // Both count steps, so the search covers 256 KiB to 16 MiB. The least limit that works stays
    // between low and high, and 64 itself is never tried: ending there means that nothing below it
    // was enough.
    std::size_t low = 1, high = 64;
    // Halves the range until one value is left. The first try is (1 + 64) / 2 = 32 steps, or 8
    // MiB; success makes 32 the new upper end, failure makes 33 the lower one. Six runs settle it.
    // This relies on an image that converts under one limit also converting under a larger one.
    while (low < high) {
        std::size_t middle = (low + high) / 2;
        run_result single = run_hooked({"--quiet", "g.jbg", "single.pgm"},
                                       root.limited(dir, middle * step), false);
        if (single.status == 0)
            high = middle;
        else
            low = middle + 1;
    }
    ASSERT_LT(low, 64u) << "the image does not convert under 16 MiB";
    const std::string expected = read_file(dir + "/single.pgm");
    // One step less must fail even with the memory to itself; otherwise the last part of the test
    // would not show a refusal of images that do not fit alone.
    run_result refused_alone = run_hooked({"--quiet", "g.jbg", "single.pgm"},
                                          root.limited(dir, (low - 1) * step), false);
    ASSERT_EQ(refused_alone.status, 1);

    std::vector<std::string> arguments {"--output-dir=out", "--jobs=2"};
    for (int i = 0; i < 6; ++i) {
        std::string name = "g" + std::to_string(i) + ".jbg";
        // Copies under different names, as the same input given six times would be refused for
        // colliding outputs.
        write_file(dir + "/" + name, read_file(dir + "/g.jbg"));
        arguments.push_back(name);
    }
    run_result fits = run_hooked(arguments, root.limited(dir, low * step), false);
    EXPECT_EQ(fits.status, 0);
    // Nothing but the summary: an image put back because another was in the way is not reported,
    // since it converts in the end.
    EXPECT_EQ(fits.err, summary(6, 6));
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(read_file(dir + "/out/g" + std::to_string(i) + ".pgm") == expected) << i;

    // A fresh folder, because out holds the results of the run before, and without --force the
    // images would fail on those instead of on memory.
    arguments[0] = "--output-dir=none";
    run_result too_little = run_hooked(arguments, root.limited(dir, (low - 1) * step), false);
    EXPECT_EQ(too_little.status, 1);
    std::string messages;
    for (int i = 0; i < 6; ++i)
        messages += "unjbig: Problem with input file 'g" + std::to_string(i) +
                    ".jbg': Not enough memory available\n";
    // Two jobs: the messages may come in either order of a pair.
    std::vector<std::string> lines, wanted;
    // Cuts both texts into lines with the same loop and picks the target by the address of the
    // text. A last piece without a newline would be dropped, but both texts end in one.
    for (std::string* text : {&too_little.err, &messages}) {
        std::vector<std::string>& into = text == &messages ? wanted : lines;
        for (std::size_t start = 0, end; (end = text->find('\n', start)) != std::string::npos;
             start = end + 1)
            into.push_back(text->substr(start, end - start));
    }
    // Added by hand after the split, because messages holds only the lines for the images; the
    // lines in the vectors have no newline.
    wanted.push_back("unjbig: 0 of 6 images converted, 6 failed");
    std::sort(lines.begin(), lines.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(lines, wanted);
    EXPECT_EQ(names_in(dir + "/none"), std::vector<std::string> {});
}

}

namespace {

// ---------------------------------------------------------------------------
// Progress on a terminal: images done of all, failed so far and the time
// left, drawn over itself, erased before the summary; nothing with --quiet.

TEST(BatchProgress, OnATerminal)
{
    std::string dir = scratch_directory();
    std::vector<std::string> arguments {"--output-dir=out", "--jobs=2"};
    for (int i = 0; i < 120; ++i) {
        std::string name = "big" + std::to_string(i) + ".jbg";
        // One image of 120 is cut short, which gives the 119 converted and 1 failed below. The
        // others are big so that the run lasts beyond its first second, before which no progress
        // line is drawn.
        write_file(dir + "/" + name, bytes_of(i == 7 ? image::cut : image::big_page));
        arguments.push_back(name);
    }
    run_options run;
    run.directory = dir;
    // What the tool writes to stderr then arrives in result.terminal, control sequences included.
    run.stderr_on_terminal = true;
    run_result result = run_unjbig(arguments, run);
    EXPECT_EQ(result.status, 1);
    std::smatch parts;
    // The whole text must match, so stray output fails the test. It is a run of two kinds of
    // pieces: a progress line, which starts with a carriage return and ends by clearing the rest
    // of the line, and the message for big7.jbg, with an erased line before it if one was shown.
    // The failed count and the time left, such as "about 0:07 left", may be absent. At the end the
    // line is erased and the summary follows.
    ASSERT_TRUE(std::regex_match(
        result.terminal, parts,
        std::regex("(\runjbig: [0-9]+ of 120 images(, 1 failed)?(, about [0-9]+:[0-9][0-9] left)?"
                   "\033\\[K|(\r\033\\[K)?"
                   "unjbig: Problem with input file 'big7.jbg': Unexpected end of input data stream\n)+"
                   "\r\033\\[Kunjbig: 119 of 120 images converted, 1 failed\n")))
        << testing::PrintToString(result.terminal);
    // The pattern above would also accept a run that drew no progress at all. Only a progress line
    // has the program's name right after the carriage return; in front of a message or the summary
    // the clearing sequence stands between them.
    EXPECT_NE(result.terminal.find("\runjbig: "), std::string::npos) << "no progress line";

    // Must come before the insertion below, which moves the folder argument to index 1. The new
    // folder keeps the second run from failing on the outputs of the first.
    arguments[0] = "--output-dir=quiet";
    arguments.insert(arguments.begin(), "--quiet");
    result = run_unjbig(arguments, run);
    EXPECT_EQ(result.status, 1);
    // The failure is still reported, but the summary goes along with the progress line, and no
    // erasing sequence is sent, as there is no line to erase.
    EXPECT_EQ(result.terminal,
              "unjbig: Problem with input file 'big7.jbg': Unexpected end of input data stream\n");
}

}
