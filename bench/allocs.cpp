#include "allocs.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<long> count{0};
}

// Sanitizer builds compile the benchmarks only to keep them building; their runtimes own malloc.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);

extern "C" void *malloc(size_t n) {
  count.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *realloc(void *p, size_t n) {
  count.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void *calloc(size_t c, size_t n) {
  count.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(c, n);
}
#endif

long kyt::bench::allocations() { return count.load(std::memory_order_relaxed); }
