// The names a batch writes in its output folder: each image's output
// name, made from its input's name, and the temporary names images are
// written under until they are complete.
#ifndef UNJBIG_OUTPUT_NAMES_H
#define UNJBIG_OUTPUT_NAMES_H

#include "conversion/conversion.h"

#include <cstdint>
#include <string>
#include <string_view>

// The input's file name without its folders (slashes at the end left
// out), and a final .jbg, .jbig or .bie in any letter case removed:
// "scans/0001.JBG" gives "0001". Two inputs of the same stem would write
// the same output.
std::string_view output_stem(std::string_view input);

// The output's extension: ".png" or ".tif" for those formats, else ".pgm"
// for an image written as a graymap and ".pbm" for a bitmap.
const char* output_extension(image_format format, bool graymap);

// The folder's name joined with a name in it, for messages.
std::string path_in(const char* folder, std::string_view name);

// The output in the folder that the stem names, quoted for a message
// before the image is known: "'out/0001.png'", or for PBM/PGM
// "'out/0001.pbm' or 'out/0001.pgm'".
std::string quoted_outputs(const char* folder, std::string_view stem, image_format format);

// The temporary name of a batch's job: ".unjbig-<batch>-<job>.tmp". It
// ends in ".tmp" and so is never an output's name; batch (the supervising
// process's id and a random word) keeps batches in one folder apart.
// Written into text (at least temporary_name_size bytes), without
// allocating: signal handlers remove these files.
constexpr std::size_t temporary_name_size = 64;
void temporary_name(char* text, std::uint64_t batch, std::uint64_t job);

#endif
