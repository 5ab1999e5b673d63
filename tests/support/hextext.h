// The lower-case hexadecimal form of bytes, the form Python's bytes.hex and bytes.fromhex speak:
// how codec tests hand binary data to independent decoders.
#pragma once

#include <string>

namespace kyt::test {

inline std::string hex_lower(const std::string &bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  return hex;
}

// The upper-case form, as the logs write binary values.
inline std::string hex_upper(const std::string &bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += "0123456789ABCDEF"[c >> 4];
    hex += "0123456789ABCDEF"[c & 15];
  }
  return hex;
}

// The form of the debug dump of wire bytes (xpdudump): upper-case pairs, each followed by a blank.
inline std::string hex_dump(const std::string &bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += "0123456789ABCDEF"[c >> 4];
    hex += "0123456789ABCDEF"[c & 15];
    hex += ' ';
  }
  return hex;
}

}  // namespace kyt::test
