// Fixtures for codec tests: a vbuf_t that frees itself and the lower-case hexadecimal form of bytes
// (the form Python's bytes.hex and bytes.fromhex speak).
#pragma once

#include <kyt/vbuftype.h>

#include <string>

namespace kyt::test {

class Buf {
 public:
  Buf() { vbuf_init0(&b_); }
  ~Buf() { vbuf_freeptr(&b_); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;

  vbuf_t *get() { return &b_; }
  std::string str() const { return std::string(b_.ptr, b_.len); }

 private:
  vbuf_t b_;
};

inline std::string hex_lower(const std::string &bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  return hex;
}

}  // namespace kyt::test
