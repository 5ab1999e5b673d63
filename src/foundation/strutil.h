/* Small text functions used when parsing configuration values and protocol fields. White space is
 * blank, TAB, LF, VT, FF and CR unless a function says otherwise. Outputs are the caller's storage
 * and must hold the input's length plus a NUL. */
#ifndef KYT_FOUNDATION_STRUTIL_H
#define KYT_FOUNDATION_STRUTIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the text lower- or upper-cased with its NUL; a missing text gives an empty output, a
 * missing output does nothing. */
void xtolower(const char *text, char *out);
void xtoupper(const char *text, char *out);
/* Copies the text without leading and trailing white space. */
void xtrim(const char *text, char *out);
/* Removes leading and trailing blanks (the blank only) in place. */
void left_justify(char *text);
/* The first character that is not white space (the terminating NUL when there is none). */
char *skip_space(const char *text);
/* Copies the characters before the first `separator` into `out` and returns the text after the
 * separator; without a separator the whole text is copied and the result is NULL. */
char *xsgetword(const char *text, int separator, char *out);
/* Narrows [start, stop) of the text by the white space at both ends into [*outstart, *outstop). */
void xstrclean(const char *text, int start, int stop, int *outstart, int *outstop);
/* "n" gives low = high = n; "a-b" (split at the first "-") gives a and b; numbers as strtol with
 * base 0 reads them; a missing text gives 0 and 0. Either out pointer may be missing. */
void xparse_range(const char *text, long *low, long *high);
/* The text, or "" for a missing one. */
const char *xgetnotnull(const char *text);
/* 1 for "*", "?", "[" and "]". */
int xstr_iswildcardchar(int c);
/* 1 when the text holds a wildcard character. */
int xstr_containswildcard(const char *text);
/* 1 when the suffix is strictly shorter than the text and ends it. */
int string_ends_with(const char *text, const char *suffix);
/* 1 when `other` is exactly `length` characters long and equals the text's first `length`. */
int string_equals(const char *text, const char *other, int length);
/* 1 when both texts are equal: a predicate for pointer-array searches. */
int string_compare(void *text, const void *other);
/* Copies as much of the text as fits in `size` bytes with its NUL into `out`, as snprintf with
 * "%s" would, without parsing a format (ids are copied so on every message); a missing text gives
 * an empty output, a size of 0 writes nothing. */
void xstrcopy(char *out, size_t size, const char *text);

#ifdef __cplusplus
}
#endif

#endif
