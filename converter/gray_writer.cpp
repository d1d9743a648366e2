// Writes all planes of a multi-plane image as one PGM.
#include "converter.h"
#include "raster.h"

void write_gray(const jbg_dec_state*, int, unsigned long, unsigned long,
                unsigned long, int, const char*, std::FILE*)
{
    raster_fatal("gray output is not built yet");
}
