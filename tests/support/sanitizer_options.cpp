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

// LevelDB reads its memory table while a write adds to it, which the library allows: it orders
// them with atomics of its own, which the runtime does not see in the distribution's
// uninstrumented library.
const char *__tsan_default_suppressions() { return "race:libleveldb.so\n"; }

}  // extern "C"
