// The -d report: the fields of the 20-byte header.
#include "converter.h"

void print_header_report(std::FILE*)
{
    std::printf("header report is not built yet\n");
}
