#include "allocs.h"

#include <atomic>
#include <cstddef>

namespace {
std::atomic<long> count{0};
}

#ifdef KYT_COUNT_LOCKS
#include "foundation/mutex.h"
#endif

// Sanitizer builds compile the benchmarks only to keep them building; their runtimes own malloc.
// The counting build's lock layer counts allocations itself: the count is read from it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(KYT_COUNT_LOCKS)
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

long kyt::bench::allocations() {
#ifdef KYT_COUNT_LOCKS
  long sum = 0;
  for (const mutex_count_slot_t &s : mutex_counts()->slot)
    sum += static_cast<long>(__atomic_load_n(&s.allocs, __ATOMIC_RELAXED));
  return sum;
#else
  return count.load(std::memory_order_relaxed);
#endif
}
