#include "support/allocs.h"

#include <cstddef>

namespace {

thread_local bool counting = false;
thread_local int made = 0;

void count_one() {
  if (counting) made++;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes own malloc; they call these hooks on each allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));

namespace {

void on_malloc(const volatile void *, size_t) { count_one(); }
void on_free(const volatile void *) {}

void install() {
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  (void)hooked;
}

}  // namespace
#else
// A plain build: this program's allocation functions stand in front of the C library's. Only test
// programs that use ThreadAllocations link this file.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);

extern "C" void *malloc(size_t n) {
  count_one();
  return __libc_malloc(n);
}
extern "C" void *realloc(void *p, size_t n) {
  count_one();
  return __libc_realloc(p, n);
}
extern "C" void *calloc(size_t c, size_t n) {
  count_one();
  return __libc_calloc(c, n);
}

namespace {
void install() {}
}  // namespace
#endif

namespace kyt::test {

ThreadAllocations::ThreadAllocations() {
  install();
  made = 0;
  counting = true;
}

ThreadAllocations::~ThreadAllocations() { counting = false; }

int ThreadAllocations::count() const { return made; }

}  // namespace kyt::test
