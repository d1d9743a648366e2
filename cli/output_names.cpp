/*
 * Builds names by string work alone, without touching the file system. The stem is a view into the
 * caller's text, which must outlive it, while the names for messages are strings of their own.
 */
#include "cli/output_names.h"

#include <cctype>
#include <cstdio>

namespace {

// Only text is lowered, so tail must already be in lower case.
bool ends_with_any_case(std::string_view text, std::string_view tail)
{
    if (text.size() < tail.size())
        return false;
    text.remove_prefix(text.size() - tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != tail[i])
            return false;
    return true;
}

}

std::string_view output_stem(std::string_view input)
{
    // Stops at one character, so "/" stays "/"; "a/b/" becomes "a/b" here and "b" below.
    while (input.size() > 1 && input.back() == '/')
        input.remove_suffix(1);
    std::size_t slash = input.rfind('/');
    if (slash != std::string_view::npos && input.size() > 1)
        input.remove_prefix(slash + 1);
    for (std::string_view extension : {".jbg", ".jbig", ".bie"}) {
        if (ends_with_any_case(input, extension)) {
            input.remove_suffix(extension.size());
            // One extension at most goes: "a.bie.jbg" gives "a.bie", where going on would strip
            // that too.
            break;
        }
    }
    return input;
}

const char* output_extension(image_format format, bool graymap)
{
    switch (format) {
    case image_format::png:
        return ".png";
    case image_format::tiff:
        return ".tif";
    case image_format::pnm:
        break;
    }
    return graymap ? ".pgm" : ".pbm";
}

std::string path_in(const char* folder, std::string_view name)
{
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path.append(name);
}

std::string quoted_outputs(const char* folder, std::string_view stem, image_format format)
{
    std::string text;
    for (bool graymap : {false, true}) {
        // Only PNM has a second candidate.
        if (graymap && format != image_format::pnm)
            break;
        text.append(graymap ? " or '" : "'");
        text.append(path_in(folder, stem)).append(output_extension(format, graymap));
        text.push_back('\'');
    }
    return text;
}

void temporary_name(char* text, std::uint64_t batch, std::uint64_t job)
{
    // At its longest 8 + 16 + 1 + 20 + 4 = 49 characters and the terminator, within the 64.
    std::snprintf(text, temporary_name_size, ".unjbig-%016llx-%llu.tmp",
                  static_cast<unsigned long long>(batch), static_cast<unsigned long long>(job));
}
