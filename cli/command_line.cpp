// The command line's rules. Option letters after a single "-" combine and
// ignore case; p, x and y take the whole next argument; "--" (the letter
// "-") ends the options; the first file argument is the input ("-" for
// standard input), the second the output, a third a usage error.
#include "cli/command_line.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// --max-pixels=N: N in decimal digits alone.
bool read_count(const char* text, std::uint64_t& value)
{
    if (*text == '\0')
        return false;
    value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' ||
            __builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(*text - '0'), &value))
            return false;
    }
    return true;
}

// The value of -p, -x or -y, read as atoi and atol read it -- blanks and a
// sign ahead, the digits up to the first other character, 0 when there
// are none -- but false for a number outside lowest..highest, which they
// would wrap into another plane or limit without a word.
bool read_value(const char* text, long lowest, long highest, long& value)
{
    errno = 0;
    value = std::strtol(text, nullptr, 10);
    return errno != ERANGE && value >= lowest && value <= highest;
}

// Acts on one of the whole-word options; false when the argument is not one.
bool read_format(const char* name, image_format& format)
{
    static const struct {
        const char* name;
        image_format format;
    } formats[] = {{"pnm", image_format::pnm}, {"png", image_format::png},
                   {"tiff", image_format::tiff}};
    for (const auto& known : formats) {
        if (std::strcmp(name, known.name) == 0) {
            format = known.format;
            return true;
        }
    }
    return false;
}

// The text after prefix when argument starts with it, else null.
const char* value_of(const char* argument, const char* prefix)
{
    const std::size_t length = std::strlen(prefix);
    return std::strncmp(argument, prefix, length) == 0 ? argument + length : nullptr;
}

// The batch's whole-word options; false when the argument is none of them.
bool take_batch_option(command_line& line, const char* argument)
{
    std::uint64_t jobs = 0;
    if (const char* dir = value_of(argument, "--output-dir=")) {
        line.output_dir = dir;
        if (*dir == '\0')
            line.early_usage_error = true;
    } else if (const char* list = value_of(argument, "--files-from=")) {
        line.files_from = list;
        if (*list == '\0')
            line.early_usage_error = true;
    } else if (const char* count = value_of(argument, "--jobs=")) {
        if (!read_count(count, jobs) || jobs == 0 || jobs > most_jobs) {
            line.early_usage_error = true;
            line.usage_reason = jobs_range_text;
        } else
            line.jobs = static_cast<unsigned>(jobs);
    } else if (std::strcmp(argument, "--null") == 0) {
        line.null_separated = true;
    } else if (std::strcmp(argument, "--force") == 0) {
        line.force = true;
    } else {
        return false;
    }
    return true;
}

bool take_long_option(command_line& line, const char* argument)
{
    constexpr const char max_pixels[] = "--max-pixels=";
    constexpr const char format[] = "--format=";
    if (take_batch_option(line, argument))
        return true;
    if (std::strcmp(argument, "--help") == 0)
        line.help = line.help || !line.version;
    else if (std::strcmp(argument, "--version") == 0)
        line.version = line.version || !line.help;
    else if (std::strcmp(argument, "--plain") == 0)
        line.plain = true;
    else if (std::strcmp(argument, "--quiet") == 0)
        line.quiet = true;
    else if (std::strncmp(argument, max_pixels, sizeof max_pixels - 1) == 0) {
        line.settings.max_pixels_given = true;
        if (!read_count(argument + sizeof max_pixels - 1, line.settings.max_pixels))
            line.early_usage_error = true;
    } else if (std::strncmp(argument, format, sizeof format - 1) == 0) {
        line.format_given = true;
        if (!read_format(argument + sizeof format - 1, line.format))
            line.early_usage_error = true;
    } else
        return false;
    return true;
}

void usage_error(command_line& line, int at)
{
    if (line.usage_error_at == 0)
        line.usage_error_at = at;
}

// Reads the command line; each file argument also goes to take, when
// given.
command_line read_command_line(int argc, char** argv,
                               void (*take)(void* context, const char* name), void* context)
{
    command_line line;
    if (argc > 0 && argv[0] != nullptr)
        line.program_name = argv[0];
    // The whole-word options come out first, as if never given, up to the
    // first other argument that starts with "--": from there on the
    // letters' rules decide, so that "--" still ends the options and a
    // file named "--help" can be given after it. (The arguments left are
    // walked in place: nothing is allocated, so that a run short of
    // memory still reads its command line.)
    int long_options_end = argc;
    for (int i = 1; i < argc; ++i) {
        if (take_long_option(line, argv[i]))
            continue;
        if (std::strncmp(argv[i], "--", 2) == 0) {
            long_options_end = i;
            break;
        }
    }
    auto kept = [&](int i) {
        command_line scratch;
        return i >= long_options_end || !take_long_option(scratch, argv[i]);
    };
    // The kept arguments from index i on, by the next one's index.
    auto next_kept = [&](int i) {
        while (i < argc && !kept(i))
            ++i;
        return i;
    };

    // The batch's options count wherever the whole-word options do, so
    // the letters below already know whether this is a batch.
    const bool batch = line.output_dir != nullptr;
    if (!batch && (line.files_from != nullptr || line.null_separated || line.jobs != 0 || line.force))
        line.early_usage_error = true;

    bool options_ended = false;
    bool report_asked = false;
    int positions = 0;
    int at = 0; // the kept argument's place, from 1 (0 stays "nowhere")
    for (int i = next_kept(1); i < argc; i = next_kept(i + 1)) {
        const char* argument = argv[i];
        ++at;
        if (batch && (options_ended || argument[0] != '-' || argument[1] == '\0')) {
            // Every file argument is an input; standard input cannot be
            // one, as it may carry the list.
            if (std::strcmp(argument, "-") == 0)
                usage_error(line, at);
            else if (take != nullptr)
                take(context, argument);
            continue;
        }
        if (options_ended || argument[0] != '-') {
            int position = positions++;
            if (position == 0) {
                // "-" here, possible only after "--", is standard input,
                // and -d still asks for its report.
                line.input_taken = true;
                line.input_at = at;
                line.input_name = std::strcmp(argument, "-") != 0 ? argument : nullptr;
                line.report_header = report_asked;
            } else if (position == 1) {
                line.output_name = argument;
            } else {
                usage_error(line, at);
            }
            continue;
        }
        if (argument[1] == '\0') {
            // A bare "-" takes the input position for standard input, with
            // no header report, and is ignored once that position is taken.
            if (positions == 0) {
                positions = 1;
                line.input_at = at;
            }
            continue;
        }
        for (const char* letter = argument + 1; *letter != '\0'; ++letter) {
            int option = std::tolower(static_cast<unsigned char>(*letter));
            if (option == 'b') {
                line.settings.use_gray_code = 0;
            } else if (option == 'd') {
                // A batch converts: it has no header report.
                if (batch) {
                    usage_error(line, at);
                    break;
                }
                report_asked = true;
            } else if (option == '-') {
                options_ended = true;
            } else if (option == 'p' || option == 'x' || option == 'y') {
                // A value letter takes the whole next argument and ends
                // this one: later letters in it are ignored.
                const int value_at = next_kept(i + 1);
                if (value_at >= argc) {
                    usage_error(line, at);
                    break;
                }
                i = value_at;
                // The plane is an int, the limits are longs; a negative
                // limit wraps to a large unsigned one, as no limit.
                const bool plane = option == 'p';
                long value = 0;
                if (!read_value(argv[value_at], plane ? INT32_MIN : LONG_MIN,
                                plane ? INT32_MAX : LONG_MAX, value))
                    usage_error(line, at);
                else if (plane)
                    line.settings.selected_plane = static_cast<std::int32_t>(value);
                else if (option == 'x')
                    line.settings.max_width = static_cast<unsigned long>(value);
                else
                    line.settings.max_height = static_cast<unsigned long>(value);
                ++at; // the value's place
                break;
            } else {
                usage_error(line, at);
                break;
            }
        }
    }
    if (!line.format_given && line.output_name != nullptr)
        line.format = format_for_name(line.output_name);
    // The plain forms are PBM's and PGM's alone.
    if (line.plain && line.format != image_format::pnm)
        line.early_usage_error = true;
    return line;
}

}

command_line parse_command_line(int argc, char** argv)
{
    return read_command_line(argc, argv, nullptr, nullptr);
}

void for_each_file_argument(int argc, char** argv, void (*take)(void* context, const char* name),
                            void* context)
{
    read_command_line(argc, argv, take, context);
}
