/*
 * Copies, trims, splits and compares NUL-terminated text, with case and white-space tests that
 * cover ASCII only. The functions keep no state between calls; both case conversions run through
 * one mapping copy, and the white-space trimming and skipping share one test. Pointers returned by
 * the skipping and splitting functions lead into the caller's text and live no longer than it
 * does.
 */
#include "foundation/strutil.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Each byte is read before its place is written, so `out` may be `text` itself. The loop ends on a
// mapped NUL, so `map` must give 0 for 0 and for nothing else.
template <typename Map>
void copy_mapped(const char *text, char *out, Map map) {
  if (!out) return;
  if (!text) text = "";
  while ((*out++ = static_cast<char>(map(static_cast<unsigned char>(*text++)))) != '\0') {
  }
}

}  // namespace

extern "C" {

void xtolower(const char *text, char *out) {
  copy_mapped(text, out, [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
}

void xtoupper(const char *text, char *out) {
  copy_mapped(text, out, [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
}

void xtrim(const char *text, char *out) {
  if (!out) return;
  if (!text) {
    out[0] = '\0';
    return;
  }
  while (is_space(*text)) text++;
  size_t n = std::strlen(text);
  while (n > 0 && is_space(text[n - 1])) n--;
  std::memmove(out, text, n);
  out[n] = '\0';
}

void left_justify(char *text) {
  if (!text) return;
  const char *start = text;
  while (*start == ' ') start++;
  size_t n = std::strlen(start);
  while (n > 0 && start[n - 1] == ' ') n--;
  std::memmove(text, start, n);
  text[n] = '\0';
}

char *skip_space(const char *text) {
  if (!text) return nullptr;
  while (is_space(*text)) text++;
  return const_cast<char *>(text);
}

char *xsgetword(const char *text, int separator, char *out) {
  if (!text || !out) return nullptr;
  const char *end = std::strchr(text, separator);
  // strchr finds the terminating NUL when asked for '\0', so that separator is tested apart; the
  // result would otherwise point past the text. A separator at the end differs from none: "a|"
  // split at '|' gives "a" and a pointer to "", not NULL.
  if (separator == '\0' || !end) {
    std::memmove(out, text, std::strlen(text) + 1);
    return nullptr;
  }
  const size_t n = static_cast<size_t>(end - text);
  std::memmove(out, text, n);
  out[n] = '\0';
  return const_cast<char *>(end + 1);
}

// Reads only bytes inside the range, so the text needs no NUL. A range of white space alone ends
// as start == stop.
void xstrclean(const char *text, int start, int stop, int *outstart, int *outstop) {
  if (text) {
    while (start < stop && is_space(text[start])) start++;
    while (stop > start && is_space(text[stop - 1])) stop--;
  }
  if (outstart) *outstart = start;
  if (outstop) *outstop = stop;
}

// "10-20" gives 10 and 20, "-5" gives 0 and 5, "5-" gives 5 and 0, and "0x10" gives 16 twice.
void xparse_range(const char *text, long *low, long *high) {
  long a = 0, b = 0;
  if (text) {
    const char *dash = std::strchr(text, '-');
    if (dash) {
      // Split first, so that a leading "-" is the separator and not a sign.
      a = std::strtol(std::string(text, dash).c_str(), nullptr, 0);
      b = std::strtol(dash + 1, nullptr, 0);
    } else {
      a = b = std::strtol(text, nullptr, 0);
    }
  }
  if (low) *low = a;
  if (high) *high = b;
}

const char *xgetnotnull(const char *text) { return text ? text : ""; }

int xstr_iswildcardchar(int c) { return c == '*' || c == '?' || c == '[' || c == ']'; }

int xstr_containswildcard(const char *text) {
  return text && std::strpbrk(text, "*?[]") != nullptr ? 1 : 0;
}

int string_ends_with(const char *text, const char *suffix) {
  if (!text || !suffix) return 0;
  const size_t n = std::strlen(text);
  const size_t k = std::strlen(suffix);
  return k < n && std::memcmp(text + n - k, suffix, k) == 0 ? 1 : 0;
}

int string_equals(const char *text, const char *other, int length) {
  if (!text || !other || length < 0) return 0;
  const auto n = static_cast<size_t>(length);
  // strncmp stops at a NUL in `text`, so a text shorter than `length` gives 0 without being read
  // past its end.
  return std::strlen(other) == n && std::strncmp(text, other, n) == 0 ? 1 : 0;
}

int string_compare(void *text, const void *other) {
  if (!text || !other) return 0;
  return std::strcmp(static_cast<const char *>(text), static_cast<const char *>(other)) == 0 ? 1
                                                                                             : 0;
}

void xstrcopy(char *out, size_t size, const char *text) {
  if (!out || size == 0) return;
  // "ABCDE" into 4 bytes gives n = 3 and "ABC".
  const size_t n = text ? strnlen(text, size - 1) : 0;
  if (n > 0) std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // extern "C"
