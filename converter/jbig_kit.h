// The JBIG-KIT decoder's C header, with C linkage for C++.
#ifndef UNJBIG_JBIG_KIT_H
#define UNJBIG_JBIG_KIT_H

extern "C" {
#include <jbig.h>
}

#endif
