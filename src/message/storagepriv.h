// What the two halves of the record codec (storage.cpp, storage2.cpp) share: the writer of a
// record's pieces, the option reader, and the bounds test every reader makes. Inside the codec
// only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <kyt/dorvtype.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

namespace kyt::storage {

// True when n bytes from `pos` lie within the value.
inline bool fits(const char *pos, const char *end, size_t n) {
  return pos && end && pos <= end && static_cast<size_t>(end - pos) >= n;
}

// Appends the pieces of a record straight into the buffer's storage: one capacity test per
// piece, the buffer grown (vbuf_ensure) only when a piece does not fit.
class Writer {
 public:
  explicit Writer(vbuf_t *buf) : b_(buf) {}

  void key(int key) { commit(put_key(room(5), key)); }
  void byte(int v) {
    *room(1) = static_cast<char>(v);
    commit(1);
  }
  void le32(uint32_t v) { commit(put_le32(room(4), v)); }
  void le64(uint64_t v) { commit(put_le64(room(8), v)); }
  void bytes(std::string_view b) {
    if (b.empty()) return;
    std::memcpy(room(b.size()), b.data(), b.size());
    commit(b.size());
  }
  void int_field(int key, int value) {
    this->key(key);
    le32(static_cast<uint32_t>(value));
  }
  void time_field(int key, int64_t value) {
    this->key(key);
    le64(static_cast<uint64_t>(value));
  }
  // Written only for a non-empty value.
  void buffer_field(int key, std::string_view value) {
    if (value.empty()) return;
    this->key(key);
    le32(static_cast<uint32_t>(value.size()));
    bytes(value);
  }
  // Written only for a non-empty text. A text longer than a short field carries is cut there
  // with a WARNING naming the field (`field`, else the key number) and the record (`record`, may
  // be empty), so the record stays readable.
  void short_text(int key, std::string_view text, const char *func, const char *field = nullptr,
                  std::string_view record = {});
  // Nothing for NULL or an option without a value.
  void option(const dorv_option_t *o);
  // An option from its parts: the number of an INT, TIME or INT64 value, the bytes of a STRING
  // one; nothing for any other type.
  void value(int key, int type, int64_t number, std::string_view text);

 private:
  char *room(size_t n) {
    if (b_->size - b_->len <= n) vbuf_ensure(b_, static_cast<int>(n));
    return b_->ptr + b_->len;
  }
  void commit(size_t n) {
    b_->len += static_cast<uint32_t>(n);
    b_->ptr[b_->len] = '\0';
  }
  // Each writes at p and returns the bytes written.
  static size_t put_key(char *p, int key) {
    const auto k = static_cast<uint32_t>(key);
    if (k <= 254) {
      *p = static_cast<char>(k);
      return 1;
    }
    p[0] = '\xff';
    for (int i = 0; i < 4; i++) p[1 + i] = static_cast<char>(k >> (24 - 8 * i));
    return 5;
  }
  static size_t put_le32(char *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &v, 4);
    } else {
      for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
    }
    return 4;
  }
  static size_t put_le64(char *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &v, 8);
    } else {
      for (int i = 0; i < 8; i++) p[i] = static_cast<char>(v >> (8 * i));
    }
    return 8;
  }

  vbuf_t *b_;
};
// Appends the attributes of an entry as storage_pack_qe writes them (record order, ID left out),
// read from where the entry keeps them without an option object each.
void pack_qe_fields(QE *qe, Writer *w);

// One option as the value holds it: the number of an INT, TIME or INT64 option, the bytes of a
// STRING one (a view into the value).
struct RawOption {
  int key = 0;
  int type = 0;
  int64_t number = 0;
  std::string_view text;
};
// Reads one option; NULL when it does not fit, or for an unknown type byte (logged at INFO as
// `func`'s).
const char *read_option(const char *pos, const char *end, RawOption *o, const char *func);
// A new NEW option holding it.
dorv_option_t *make_option(const RawOption &o);

// The packed generic set of an entry being loaded (qe.cpp): the bytes an option read from a record
// takes there, 0 for one that lives elsewhere, -1 for one the packed set cannot hold (the
// entry's loader then adds every option one by one); room for `bytes` in an entry whose set is
// empty (false otherwise); an option appended in record order.
long packed_size(const RawOption &o);
bool packed_begin(QE *qe, size_t bytes);
void packed_add(QE *qe, const RawOption &o);
// Little-endian numbers at p (4 and 8 bytes that the caller has checked).
uint32_t le32(const char *p);
uint64_t le64(const char *p);

// A view of a NUL-terminated text; empty for NULL.
inline std::string_view text_view(const char *s) {
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace kyt::storage
