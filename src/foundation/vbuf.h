// kyt::Vbuf: the one owning vbuf_t for C++ code; kyt::view and kyt::append, the crossings between
// any vbuf_t and a std::string_view (no std::string in between).
//
// A Vbuf frees its storage when it goes out of scope; it is move-only (copies are deleted, so two
// owners can never free one heap block). StackVbuf<N> lends N bytes of its own storage to the
// buffer first, so short contents allocate nothing; it grows onto the heap like any vbuf_t.
// get() hands the vbuf_t to the C interface (vbuftype.h), which stays the only set of operations:
// this type adds ownership, not a second API. No lock: whatever holds it guards it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <kyt/vbuftype.h>

namespace kyt {

// The content of `b` as a view (empty for NULL); valid until the buffer next changes.
inline std::string_view view(const vbuf_t *b) {
  return b && b->ptr ? std::string_view(b->ptr, b->len) : std::string_view();
}
inline std::string_view view(const vbuf_t &b) { return view(&b); }

// Appends the bytes of `s` to `b` (vbuf_append2 of a view); the new length.
inline int append(vbuf_t *b, std::string_view s) {
  return vbuf_append2(b, s.data(), static_cast<int>(s.size()));
}

// Whether `b` holds heap storage of its own: what vbuf_freeptr would free.
inline bool owns_heap(const vbuf_t *b) {
  return b->ptr != nullptr && b->ptr != b->abuf && (b->flags & VBUF_FLAG_LENT) == 0;
}

// vbuf_init0 in line, for the records that set up dozens of buffers per operation (`b` must
// hold no storage of its own).
inline void init_empty(vbuf_t *b) {
  *b = vbuf_t{};
  b->chunksize = VBUF_MIN_CHUNK;
  b->ptr = b->abuf;
  b->size = VBUF_INLINE_SIZE;
}

template <std::size_t N>
class BasicVbuf {
 public:
  BasicVbuf() { init(); }
  explicit BasicVbuf(std::string_view s) : BasicVbuf() { append(s); }
  ~BasicVbuf() { vbuf_freeptr(&b_); }
  BasicVbuf(const BasicVbuf &) = delete;
  BasicVbuf &operator=(const BasicVbuf &) = delete;
  BasicVbuf(BasicVbuf &&other) noexcept : BasicVbuf() { take(other); }
  BasicVbuf &operator=(BasicVbuf &&other) noexcept {
    if (this != &other) {
      vbuf_freeptr(&b_);
      init();
      take(other);
    }
    return *this;
  }

  vbuf_t *get() { return &b_; }
  const vbuf_t *get() const { return &b_; }
  std::string_view view() const { return kyt::view(&b_); }
  std::string str() const { return std::string(view()); }
  // Always NUL-terminated; content holding NUL bytes reads short as a C string.
  const char *c_str() const { return b_.ptr; }
  const char *data() const { return b_.ptr; }
  int len() const { return static_cast<int>(b_.len); }
  bool empty() const { return b_.len == 0; }
  // Empties the content and keeps the storage.
  void clear() { vbuf_init(&b_); }
  int append(std::string_view s) { return kyt::append(&b_, s); }

 private:
  void init() {
    if constexpr (N > 0) {
      vbuf_initbuf(&b_, storage_, static_cast<int>(N));
    } else {
      vbuf_init0(&b_);
    }
  }
  // Owned heap storage changes hands; inline or lent content is copied, since it lives inside
  // `other`. `other` is left empty and usable.
  void take(BasicVbuf &other) {
    const bool heap = other.b_.ptr != other.b_.abuf && !(other.b_.flags & VBUF_FLAG_LENT);
    if (heap) {
      std::swap(b_, other.b_);
      other.init();  // it holds this side's fresh state, whose pointer names this side's storage
      return;
    }
    b_.maxlen = other.b_.maxlen;
    b_.chunksize = other.b_.chunksize;
    vbuf_append2(&b_, other.b_.ptr, static_cast<int>(other.b_.len));
    vbuf_init(&other.b_);
  }

  vbuf_t b_;
  char storage_[N > 0 ? N : 1];
};

using Vbuf = BasicVbuf<0>;
template <std::size_t N>
using StackVbuf = BasicVbuf<N>;

}  // namespace kyt
