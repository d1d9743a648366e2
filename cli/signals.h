// The program's signal handling. Every catchable signal whose default
// action ends the process -- SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM,
// SIGUSR1, a crash -- first takes the output back, so that no part of an
// image is left under the output's name, then ends the process by the
// same signal. A signal the caller ignores stays ignored; SIGXFSZ is
// ignored, so that a write past the file-size limit is an ordinary
// failed write.
#ifndef UNJBIG_SIGNALS_H
#define UNJBIG_SIGNALS_H

#include "conversion/conversion.h"

// Installs the handlers. Runs before the conversion starts.
void signals_install();

// Gives the conversion the callbacks that keep the handlers told of its
// output: which file may be emptied, and the writes to it under way.
// Called on the thread that then calls convert_image, whose own writes a
// handler on that thread leaves out.
void signals_watch_output(conversion_callbacks& callbacks);

// Adds work to every take-back, run after the output is taken back
// (async-signal-safe): also(signal_number) from the handler of an ending
// signal, also(0) from signals_take_back_output. A batch removes its
// temporary files there. Null: nothing more.
void signals_also(void (*also)(int signal_number));

// For a handler of the program's own (async-signal-safe): empties the
// file the image is being written into, if any, and erases the progress
// line.
void signals_take_back_output();

#endif
