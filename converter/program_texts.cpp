// What unjbig prints for --help and --version. The support layer prints
// them, since it is the one that takes those arguments.
#include "jbig_kit.h"
#include "raster.h"

// Adjacent literals join into one string at compile time, so each printed line needs its own \n. A
// const pointer at namespace scope is local to its file unless an extern declaration is already
// visible, so the includes matter for linking. The -x and -y limits are not absolute: when no
// higher layer fits, limited_size falls back to the lowest one, which may still exceed them.
const char* const program_help_text =
    "Usage: unjbig [options] [input.jbg|- [output]]\n"
    "Converts one JBIG image (BIE) to PBM, or to PGM when it has several bit\n"
    "planes. Reads standard input and writes standard output when no file is\n"
    "named; standard input must be a file or a pipe, not a terminal. A run of\n"
    "over a second shows its progress when standard error is a terminal.\n"
    "\n"
    "  -b          read the planes as plain binary digits, not as a Gray code\n"
    "  -d          print the header of the input file named after it instead\n"
    "              of converting\n"
    "  -p PLANE    write only bit plane PLANE (0 is the most significant), as PBM\n"
    "  -x WIDTH    stop at the largest resolution layer at most WIDTH pixels wide\n"
    "  -y HEIGHT   stop at the largest resolution layer at most HEIGHT pixels high\n"
    "  --          take every later argument as a file name\n"
    "  -           as the input: standard input\n"
    "  --plain     write plain PBM/PGM (P1/P2) instead of binary (P4/P5)\n"
    "  --quiet     print no informational notes and no progress\n"
    "  --help      print this summary and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Option letters combine (-bd) and ignore case. --plain, --quiet, --help and\n"
    "--version count only ahead of any other argument that starts with \"--\".\n"
    "See unjbig(1) for the details.\n";

// Both version macros must expand to string literals, or this concatenation does not compile.
// JBG_VERSION is therefore fixed by the header used for the build, not by a library loaded at run
// time.
const char* const program_version_text =
    "unjbig " UNJBIG_VERSION "\n"
    "built with JBIG-KIT " JBG_VERSION "\n";
