/* Allocation wrappers: every module allocates and frees through these. They add no policy of their
 * own and pass the system allocator's result through unchecked. */
#ifndef KYT_MEMORY_H
#define KYT_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *ovk_malloc(size_t size);
void *ovk_calloc(size_t count, size_t size);
void *ovk_realloc(void *p, size_t size);
/* The old size is accepted for callers that track it; it is not needed. */
void *xrealloc(void *p, size_t oldsize, size_t newsize);
void ovk_free(void *p);
/* Scope-exit clean-ups: free what *pp holds and set it to NULL. `pp` is the address of a pointer.
 */
void ovk_free_ptr(void *pp);
void free_char_ptr(char **pp);
char *xstrdup(const char *s);
/* n + 1 bytes: the first n bytes of s (left unset when s is NULL) and a NUL. */
char *xstrndup(const char *s, size_t n);

#ifdef __cplusplus
}
#endif

#endif
