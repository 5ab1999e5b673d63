// The sanitizer settings of every test program, compiled into each of them, so a test behaves the
// same whether scripts/test or a bare ctest runs it. Any report ends the process with an error.
// Variables of the environment (ASAN_OPTIONS ...) still override these. An allocation that cannot
// be had comes back NULL, as from the C library, so the allocation wrappers' own handling runs.
extern "C" {

const char *__asan_default_options() {
  // detect_stack_use_after_return also keeps the runtime's stack bookkeeping sound through the
  // forced unwind of a cancelled thread.
  return "halt_on_error=1:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:"
         "allocator_may_return_null=1";
}

const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char *__tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1";
}

// LevelDB's memtable is read without locks, ordered by atomics inside the library, which is not
// built for ThreadSanitizer: only the copies and compares it makes are seen (the C library's and
// inlined string code), without their ordering. A race reported with the library on its stack is
// such a copy; races between our own threads stay visible everywhere else.
const char *__tsan_default_suppressions() { return "race:libleveldb.so\n"; }

// nng (1.5) frees a closed socket's listeners and pipes on its own reaper thread after nng_close
// has returned: a test program that ends right after its test can exit before that thread ran,
// and the leak check counts what it was about to free. Memory the library allocated is left to
// it; our own leaks stay visible everywhere else.
const char *__lsan_default_suppressions() { return "leak:libnng.so\n"; }

}  // extern "C"
