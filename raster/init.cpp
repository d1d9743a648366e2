// Start-up of the support layer.
#include "layer.h"
#include "raster.h"

#include <cstring>

raster_settings raster_layer;

void raster_init(int* argc, char** argv)
{
    if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        raster_layer.program = slash != nullptr ? slash + 1 : argv[0];
    }
}
