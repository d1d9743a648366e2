// The JBIG-KIT headers, with C linkage for C++: the full decoder and the
// line decoder for single-layer bi-level images.
#ifndef UNJBIG_JBIG_KIT_H
#define UNJBIG_JBIG_KIT_H

extern "C" {
#include <jbig.h>
#include <jbig85.h>
}

#endif
