// The main thread's stack. A conversion runs in it below the frame that
// starts it, as deep as measured here (the tests hold every kind of run
// to it, under a stack limit just above it); a stack limit that leaves
// less is refused with the memory refusal before the conversion starts,
// rather than ended by SIGSEGV in the middle of it. The library's own
// threads get stacks of the sizes it charges (conversion/workers/).
#ifndef UNJBIG_STACK_H
#define UNJBIG_STACK_H

#include "conversion/memory/sanitizers.h"

#include <cstddef>

// What a conversion may take of the stack below the frame that checks:
// its setting up (the files, the handlers), the conversion and its
// message. The deepest run measured takes about 14 KiB (a progressive
// image through a pipe); this leaves room for what a measure can miss.
// The sanitizers' frames are several times larger.
constexpr std::size_t conversion_stack_bytes = sanitized_build ? 256u << 10 : 24u << 10;

// What a batch takes of the stack below the frame that checks, a
// conversion aside: the supervisor's deepest frames (reading the list,
// its messages) and a worker's, forked from them, down to its own check
// for a conversion. Measured: about 17 KiB, a worker's refusal of its
// image included; this leaves room for what a measure can miss.
constexpr std::size_t batch_stack_bytes = sanitized_build ? 256u << 10 : 24u << 10;

// How far the stack may still grow below the caller's frame before the
// stack limit ends the process; SIZE_MAX when there is no limit.
std::size_t stack_room();

#endif
