/* Allocation wrappers: every module allocates and frees through these, and so may a plug-in for
 * memory it hands to the system. They never return NULL for a request of one byte or more: when
 * the system has no memory left they write one line ("<function>: out of memory allocating <n>
 * bytes") to standard error and the log and abort the process, so callers do not check. Memory
 * from them is released with ovk_free (or free). Every function may be called from any thread. */
#ifndef KYT_MEMORY_H
#define KYT_MEMORY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `size` uninitialised bytes. */
void *ovk_malloc(size_t size);
/* `count` objects of `size` bytes, zeroed; a product that overflows counts as out of memory. */
void *ovk_calloc(size_t count, size_t size);
/* Resizes `p` (NULL: allocates) to `size` bytes, keeping the content up to the smaller size; the
 * old pointer is invalid afterwards. */
void *ovk_realloc(void *p, size_t size);
/* The old size is accepted for callers that track it; it is not needed. */
void *xrealloc(void *p, size_t oldsize, size_t newsize);
/* Releases memory from these wrappers; NULL does nothing. */
void ovk_free(void *p);
/* Scope-exit clean-ups: free what *pp holds and set it to NULL. `pp` is the address of a pointer.
 */
void ovk_free_ptr(void *pp);
void free_char_ptr(char **pp);
/* A copy of the C string, or NULL for NULL. */
char *xstrdup(const char *s);
/* n + 1 bytes: the first n bytes of s (left unset when s is NULL) and a NUL. */
char *xstrndup(const char *s, size_t n);

#ifdef __cplusplus
}
#endif

#endif
