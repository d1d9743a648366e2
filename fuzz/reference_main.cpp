// The run's entry routine without the line path, renamed so that the fuzz
// driver can compare both paths on one input.
#define UNJBIG_REFERENCE_ONLY
#define main unjbig_reference_main
#include "main.cpp"
