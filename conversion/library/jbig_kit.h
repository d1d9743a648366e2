// The JBIG-KIT headers, with C linkage for C++: the full decoder the tool
// runs, and the line coder (jbig85.h) whose encoder the tests and the
// benchmark use to make single-layer streams.
#ifndef UNJBIG_JBIG_KIT_H
#define UNJBIG_JBIG_KIT_H

extern "C" {
#include <jbig.h>
#include <jbig85.h>
}

#endif
