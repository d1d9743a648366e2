// The run's entry routine without the line path and the split of the
// planes, renamed so that the fuzz driver can compare the runs on one input.
#define UNJBIG_REFERENCE_ONLY
#define main unjbig_reference_main
#include "main.cpp"
