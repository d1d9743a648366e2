/* SPDX-License-Identifier: MIT */
#include "checks.h"

#include <stdarg.h>
#include <stdio.h>

/* Counts failed checks in one plain global, writes each failure to stderr as it happens, and turns
   the count into an exit status of 0 or 1. */
int failed_checks = 0;

void check_at(int ok, const char *file, int line, const char *format, ...)
{
    va_list args;
    if (ok)
        return;
    ++failed_checks;
    fprintf(stderr, "%s:%d: ", file, line);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

int checks_status(void)
{
    if (failed_checks != 0)
        fprintf(stderr, "%d checks failed\n", failed_checks);
    return failed_checks == 0 ? 0 : 1;
}
