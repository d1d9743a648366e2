// The -d report: the fields of the 20-byte header, printed as found.
#ifndef UNJBIG_HEADER_REPORT_H
#define UNJBIG_HEADER_REPORT_H

#include <cstdio>

// Reads up to 20 bytes of input and prints the report on standard output.
void print_header_report(std::FILE* input);

#endif
