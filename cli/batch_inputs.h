// A batch's inputs: the file arguments, then the names --files-from
// lists. They are read more than once (counted, checked for outputs that
// would collide, converted) and never all held: the arguments are walked
// again, and the list is read once, into a private copy in an unnamed
// temporary file, which is read again: a list changed while the batch
// runs changes nothing, the names checked are the names converted.
#ifndef UNJBIG_BATCH_INPUTS_H
#define UNJBIG_BATCH_INPUTS_H

#include "cli/command_line.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct batch_inputs {
    int argc = 0;
    char** argv = nullptr;
    const char* list_name = nullptr; // --files-from's name, for messages
    int list = -1;                   // the copy of the list to read, or -1
    char separator = '\n';           // NUL with --null
};

// Opens and copies the list, if any; false, after a message, when it
// cannot be opened or copied.
bool open_batch_inputs(const command_line& line, int argc, char** argv, batch_inputs& inputs);

// Calls take(context, name, too_long) with each input in order. Empty
// lines of the list are skipped; a name longer than the system takes
// (PATH_MAX) comes cut to that length with too_long set. 0, or the errno
// of a failed read of the list.
using input_visitor = void (*)(void* context, const char* name, bool too_long);
int for_each_input(const batch_inputs& inputs, input_visitor take, void* context);

// "Problem while reading list file '<name>': <reason>" on stderr.
void report_list_error(const batch_inputs& inputs, int error);

// Counts the inputs and refuses two that would write the same output:
// the same stem (cli/output_names.h), which covers name.pbm and name.pgm
// alike whatever the images turn out to be. Each such pair is said,
// naming both inputs. Memory stays the same for any number of inputs: a
// fixed table of bits finds the stems that may repeat, and only those are
// compared by name, in rounds over parts of the list when it is long.
// 0, or the errno of a failed read of the list.
int check_batch_inputs(const batch_inputs& inputs, const char* folder, image_format format,
                       std::uint64_t& count, std::uint64_t& collisions);

// With --force, an output that exists and is one of the inputs -- the
// same file, by device and inode, whatever the names -- would be replaced
// before that input is read. Counts the inputs whose output would be one,
// each said naming the input and the output. Memory stays the same for
// any number of inputs: a fixed table of bits of the outputs' files finds
// the inputs that may be one, and only those are compared. 0, or the
// errno of a failed read of the list.
int check_no_input_replaced(const batch_inputs& inputs, const char* folder, image_format format,
                            std::uint64_t& replaced);

#endif
