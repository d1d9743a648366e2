// The tool's own texts: help, version, usage, and the message for each
// way a run can fail.
#ifndef UNJBIG_TEXTS_H
#define UNJBIG_TEXTS_H

#include "conversion/conversion.h"

extern const char* const program_help_text;
extern const char* const program_version_text;

// "<program_name>:  See man page for details." on stderr, no newline;
// with a reason, "<program_name>: <reason>" on a line of its own ahead.
void print_usage_error(const char* program_name, const char* reason = nullptr);

// The message for a refused run, on stderr, through the support layer.
void print_failure(const outcome& result, const char* input_name);

// The same for one image of a batch: every message names the input, those
// a single run prints without it with "'<input>': " ahead.
void print_image_failure(const outcome& result, const char* input_name);

// When the library that images of the format need cannot be loaded: says
// so ("cannot write PNG images: ...") and returns true.
bool codec_missing(image_format format);

// The same for a failed allocation: the text the allocation net writes
// from its signal handler, made ahead into text (size bytes).
void format_memory_refusal(char* text, unsigned long size, const char* input_name);

// Writes a text made ahead to standard error as it is, with write(2)
// alone: from a signal handler, or with next to no stack left.
void write_text(const char* text);

#endif
