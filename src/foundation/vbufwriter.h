// VbufWriter: collects bytes that an encoder produces one or a few at a time on the stack and
// appends them to a vbuf_t in batches, so the encoders honour maxlen through vbuf_append2 without
// a call per byte. with_stable_source: the one rule for appends whose source may lie in the
// buffer itself. Inside modules only; the C interface of vbuf_t stays the one in vbuftype.h.
#pragma once

#include <cstddef>

#include <kyt/vbuftype.h>
#include "foundation/vbuf.h"

namespace kyt {

// Whether p points into b's storage (content, NUL or spare room).
inline bool inside_storage(const vbuf_t *b, const void *p) {
  auto c = static_cast<const char *>(p);
  return b && b->ptr != nullptr && c >= b->ptr && c < b->ptr + b->size;
}

// Every append that may grow or empty `b` reads its n source bytes through this rule: bytes
// inside b's own storage would be moved or freed by the growth (or overwritten by the emptying),
// so the source is then redirected to a copy that lives as long as this object; any other source
// is left as it is. Encoders write `StableSource stable(out, bytes, len);` first thing.
class StableSource {
 public:
  StableSource(const vbuf_t *b, const void *&bytes, int n) { redirect(b, bytes, n); }
  StableSource(const vbuf_t *b, const char *&text, int n) {
    const void *bytes = text;
    redirect(b, bytes, n);
    text = static_cast<const char *>(bytes);
  }
  StableSource(const StableSource &) = delete;
  StableSource &operator=(const StableSource &) = delete;

 private:
  void redirect(const vbuf_t *b, const void *&bytes, int n) {
    if (n > 0 && inside_storage(b, bytes)) {
      vbuf_append2(copy_.get(), bytes, n);
      bytes = copy_.data();
    }
  }
  StackVbuf<256> copy_;
};

// The same rule for a function of the (possibly redirected) source; returns fn's result.
template <typename Fn>
int with_stable_source(const vbuf_t *b, const void *bytes, int n, Fn fn) {
  StableSource stable(b, bytes, n);
  return fn(static_cast<const char *>(bytes));
}

class VbufWriter {
 public:
  explicit VbufWriter(vbuf_t *b) : b_(b) {}
  ~VbufWriter() { flush(); }
  VbufWriter(const VbufWriter &) = delete;
  VbufWriter &operator=(const VbufWriter &) = delete;

  void put(char c) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = c;
  }
  void put(const char *s, size_t k) {
    if (n_ + k > sizeof buf_) flush();
    if (k > sizeof buf_) {
      vbuf_append2(b_, s, static_cast<int>(k));
      return;
    }
    // Pieces are short (a character, an entity): a loop beats the call to memcpy.
    for (size_t i = 0; i < k; i++) buf_[n_ + i] = s[i];
    n_ += k;
  }
  // Two uppercase hexadecimal digits.
  void put_hex(unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const char pair[2] = {digits[c >> 4], digits[c & 15]};
    put(pair, 2);
  }
  // One big-endian UTF-16 unit.
  void put_unit(int u) {
    const char pair[2] = {static_cast<char>(u >> 8 & 0xFF), static_cast<char>(u & 0xFF)};
    put(pair, 2);
  }
  void flush() {
    if (n_ > 0) vbuf_append2(b_, buf_, static_cast<int>(n_));
    n_ = 0;
  }

 private:
  vbuf_t *b_;
  size_t n_ = 0;
  char buf_[256];
};

}  // namespace kyt
