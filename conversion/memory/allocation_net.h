// The net under the library model. The decoder ends the process with
// abort() when one of its allocations fails; the model and the ledger are
// meant to keep every such allocation from being tried, and where they
// miss a case this net turns the abort into the ordinary memory refusal:
// the output taken back, the message, status 1. An abort() with no failed
// allocation before it is some other fault and stays what it is.
#ifndef UNJBIG_ALLOCATION_NET_H
#define UNJBIG_ALLOCATION_NET_H

// Spreads the net: from now on an abort() after a failed allocation runs
// before_exit (which must be async-signal-safe: it takes the output back),
// writes message as it is to standard error, and ends the process with
// status 1. message must live as long as the process.
void allocation_net_install(const char* message, void (*before_exit)());

// Our own code answers a failed allocation of its own with a refusal: it
// then forgets the failure, so that a later abort of another kind is not
// taken for one of memory.
void allocation_failure_answered();

// Whether any allocation of the process has failed. Always false in the
// sanitizer builds, whose runtime owns malloc.
bool allocation_failed();

#endif
