// unjbig: converts one JBIG bi-level image entity to PBM or PGM.
//
// The run: read the command line, choose a path, decode, write, close.
// Single-layer bi-level images go line by line, holding a few rows; the
// planes of a gray image go side by side, one decoder for each; every
// other image, and any those paths give back, goes through the full
// decoder, which holds the whole image.
#include "converter.h"
#include "raster.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A build for tests (unjbig-reference) leaves the line path and the split
// of the planes out, so that each can be compared with the full decoder's
// run on the same input.
#ifdef UNJBIG_REFERENCE_ONLY
constexpr bool line_path_built = false;
constexpr bool plane_path_built = false;
#else
constexpr bool line_path_built = true;
constexpr bool plane_path_built = true;
#endif

// A plane other than the first of a single-plane image is an error the
// full decoder's run reports.
bool line_path_may_take(const run_settings& settings)
{
    return line_path_built && settings.selected_plane <= 0;
}

}

int main(int argc, char** argv)
{
    guard_standard_descriptors();
    raster_init(&argc, argv);
    auto* read_block = static_cast<unsigned char*>(std::malloc(read_block_size));
    if (read_block == nullptr) {
        std::printf("Sorry, not enough memory available!\n");
        return 1;
    }
    program_name = argv[0];
    run_settings settings = read_arguments(argc, argv);

    input_replay replay;
    bool converted = line_path_may_take(settings) &&
                     convert_line_by_line(settings, read_block, replay);
    if (!converted && plane_path_built)
        converted = convert_planes_from_input(settings, read_block, replay);
    if (!converted)
        convert_with_full_decoder(settings, read_block, replay);
    std::free(read_block);
    return 0;
}
