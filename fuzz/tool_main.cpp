// The run's entry routine, renamed so that the fuzz driver can call it.
#define main unjbig_main
#include "cli/main.cpp"
