// Hooks for the tests and the fuzz target, compiled in only by builds
// with UNJBIG_TEST_HOOKS (unjbig-test, the fuzz target). In the tool
// itself every hook gives its neutral answer and costs nothing. In those
// builds the environment sets them:
//   UNJBIG_TEST_FULL_DECODER_ONLY=1   every input goes the full decoder's way
//   UNJBIG_TEST_PATH_LOG=FILE         each path that runs appends a line:
//                                     its name, and " gave back" when it did
//   UNJBIG_TEST_PROC_ROOT=DIR         the memory room reads DIR/proc, DIR/sys
//   UNJBIG_TEST_LEDGER_OFF=1          every charge fits: only the net is left
//   UNJBIG_TEST_STACK_REPORT=FILE     the conversion's deepest use of the main
//                                     thread's stack below its caller, and of
//                                     any worker's stack, written to FILE
//   UNJBIG_TEST_CRASH=NAME            a batch's worker dies by SIGSEGV while
//                                     it reads the input named NAME
// The program reads them and hands them to the library as settings of
// its run; the library itself reads no environment.
#ifndef UNJBIG_TEST_HOOKS_H
#define UNJBIG_TEST_HOOKS_H

#include <cstddef>

#ifdef UNJBIG_TEST_HOOKS
bool test_hook_full_decoder_only();
void test_hook_log_path(void* context, const char* line);
const char* test_hook_proc_root();
bool test_hook_ledger_off();
constexpr bool test_hook_logs_paths = true;
// Around the conversion: the stack below the caller painted, then how
// deep the paint was overwritten reported, with the deepest any of the
// library's threads went (a ledger's worker_ended).
bool test_hook_stack_measured();
void test_hook_paint_stack();
void test_hook_worker_ended(void* context, const unsigned char* stack, std::size_t bytes);
void test_hook_report_stack();
bool test_hook_crashes(const char* input_name);
void test_hook_crash(void* context, std::size_t bytes);
#else
inline bool test_hook_full_decoder_only() { return false; }
inline void test_hook_log_path(void*, const char*) {}
inline const char* test_hook_proc_root() { return ""; }
inline bool test_hook_ledger_off() { return false; }
constexpr bool test_hook_logs_paths = false;
inline bool test_hook_stack_measured() { return false; }
inline void test_hook_paint_stack() {}
inline void test_hook_worker_ended(void*, const unsigned char*, std::size_t) {}
inline void test_hook_report_stack() {}
inline bool test_hook_crashes(const char*) { return false; }
inline void test_hook_crash(void*, std::size_t) {}
#endif

#endif
