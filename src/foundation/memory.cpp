#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kyt/memory.h>
#include "foundation/log.h"

namespace {

// Out of memory: nothing sensible can follow. The line goes to standard error first (it needs no
// memory), then to the log unless that is what failed to allocate.
[[noreturn]] void out_of_memory(const char *caller, size_t size) {
  thread_local bool reporting = false;
  char line[128];
  const int n =
      std::snprintf(line, sizeof line, "%s: out of memory allocating %zu bytes\n", caller, size);
  if (n > 0) {
    const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : 0;
    if (write(STDERR_FILENO, line, len) < 0) {
      // Nowhere else to say it.
    }
  }
  if (!reporting) {
    reporting = true;
    xlog(XLOG_FATAL, "%s", line);
  }
  std::abort();
}

// ovk_calloc's blocks up to this size come from malloc and are cleared here.
constexpr size_t kClearedByHand = 4096;

// A zero-byte request may come back NULL without anything being wrong.
void *checked(void *p, const char *caller, size_t size) {
  if (!p && size > 0) out_of_memory(caller, size);
  return p;
}

}  // namespace

extern "C" {

void *ovk_malloc(size_t size) { return checked(std::malloc(size), "ovk_malloc", size); }

void *ovk_calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
  // glibc's calloc passes by the thread's cache of freed chunks and takes the arena's lock every
  // time; a small block from malloc comes from that cache and is cleared for less. A large one
  // keeps calloc, which need not clear pages fresh from the system.
  if (total <= kClearedByHand) {
    void *p = checked(std::malloc(total), "ovk_calloc", total);
    // The compiler would fold the malloc and the clearing back into a calloc call.
    __asm__ volatile("" : "+r"(p));
    if (p) std::memset(p, 0, total);
    return p;
  }
  return checked(std::calloc(count, size), "ovk_calloc", total);
}

void *ovk_realloc(void *p, size_t size) {
  return checked(std::realloc(p, size), "ovk_realloc", size);
}

void *xrealloc(void *p, size_t /*oldsize*/, size_t newsize) {
  return checked(std::realloc(p, newsize), "xrealloc", newsize);
}

void ovk_free(void *p) { std::free(p); }

void ovk_free_ptr(void *pp) {
  if (pp == nullptr) return;
  void **slot = static_cast<void **>(pp);
  std::free(*slot);
  *slot = nullptr;
}

void free_char_ptr(char **pp) { ovk_free_ptr(pp); }

char *xstrdup(const char *s) {
  if (!s) return nullptr;
  const size_t n = std::strlen(s);
  auto p = static_cast<char *>(checked(std::malloc(n + 1), "xstrdup", n + 1));
  std::memcpy(p, s, n + 1);
  return p;
}

char *xstrndup(const char *s, size_t n) {
  if (n == SIZE_MAX) out_of_memory("xstrndup", n);
  auto p = static_cast<char *>(checked(std::malloc(n + 1), "xstrndup", n + 1));
  if (s) std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

}  // extern "C"
