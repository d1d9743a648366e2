/* SPDX-License-Identifier: MIT */
/* Checks that say where they failed, and the program's status from them.
 * Only the main thread checks. */
#ifndef UNJBIG_CHECKS_H
#define UNJBIG_CHECKS_H

/* The failed checks so far; check() counts one more when ok is 0 and says
 * where. */
extern int failed_checks;
void check_at(int ok, const char *file, int line, const char *format, ...);
#define check(ok, ...) check_at((ok) != 0, __FILE__, __LINE__, __VA_ARGS__)
/* The program's exit status. */
int checks_status(void);

#endif
