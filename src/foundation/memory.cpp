#include <kyt/memory.h>

#include <cstdlib>
#include <cstring>

extern "C" {

void *ovk_malloc(size_t size) { return std::malloc(size); }

void *ovk_calloc(size_t count, size_t size) { return std::calloc(count, size); }

void *ovk_realloc(void *p, size_t size) { return std::realloc(p, size); }

void *xrealloc(void *p, size_t /*oldsize*/, size_t newsize) { return std::realloc(p, newsize); }

void ovk_free(void *p) { std::free(p); }

void ovk_free_ptr(void *pp) {
  if (pp == nullptr) return;
  void **slot = static_cast<void **>(pp);
  std::free(*slot);
  *slot = nullptr;
}

void free_char_ptr(char **pp) { ovk_free_ptr(pp); }

char *xstrdup(const char *s) { return s ? strdup(s) : nullptr; }

char *xstrndup(const char *s, size_t n) {
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (s) std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

}  // extern "C"
