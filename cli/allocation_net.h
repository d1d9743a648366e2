// The net under the library model. JBIG-KIT's decoder ends the process
// with abort() when one of its allocations fails; the model and the ledger
// are meant to keep every such allocation from being tried, and where they
// miss a case this net turns the abort into the ordinary memory refusal:
// the output taken back, the message, status 1. An abort() on a thread
// whose last allocation did not fail is some other fault and stays what
// it is, and so does a SIGABRT sent from outside: the process ends by
// SIGABRT.
//
// The net replaces the process's malloc, calloc and realloc with ones that
// pass straight to the C library's and note, per thread, whether the last
// one failed. That needs glibc's own entry points; where the C library
// has none (UNJBIG_HAVE_LIBC_MALLOC unset) there is no net and the model
// alone keeps the decoder's allocations from failing.
#ifndef UNJBIG_ALLOCATION_NET_H
#define UNJBIG_ALLOCATION_NET_H

#include <cstddef>

// Spreads the net: from now on an abort() right after a failed allocation
// on the same thread runs before_exit (which must be async-signal-safe: it
// takes the output back), writes message as it is to standard error and
// ends the process with status 1. Every other SIGABRT goes to the action
// installed before (the program's handler of ending signals, which takes
// the output back and ends the process by the signal). message must live
// as long as the process.
void allocation_net_install(const char* message, void (*before_exit)());

// Whether the net can be spread here.
bool allocation_net_available();

// Allocation functions the net does not note: the ledger's, whose failures
// our own code answers with a refusal.
void* allocate_unwatched(std::size_t size);
void release_unwatched(void* block);

#endif
