// Files in memory (memfd), for tests and the fuzz target that hand the
// conversion descriptors of their own.
#ifndef UNJBIG_MEMORY_FILES_H
#define UNJBIG_MEMORY_FILES_H

#include <string>

// A file in memory holding bytes, its offset at 0; -1 when it could not
// be made.
int memory_file(const std::string& bytes);

// Everything a file holds, read from its start.
std::string file_contents(int fd);

#endif
