// PCRE2's own test driver as an independent judge of patterns: the escapes it prints for bytes
// that are not printable.
#pragma once

#include <string>

namespace kyt::test {

// Decodes pcre2test's escapes of non-printing bytes (\xhh and \x{hh}).
inline std::string pcre2test_unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s.compare(i, 2, "\\x") != 0) {
      out += s[i];
      continue;
    }
    const size_t from = i + 2;
    if (s[from] == '{') {
      const size_t to = s.find('}', from);
      out += static_cast<char>(std::stoi(s.substr(from + 1, to - from - 1), nullptr, 16));
      i = to;
    } else {
      out += static_cast<char>(std::stoi(s.substr(from, 2), nullptr, 16));
      i = from + 1;
    }
  }
  return out;
}

// A subject line for pcre2test holding `bytes` exactly: every byte as \xhh, so none is read as
// one of its modifiers or escapes.
inline std::string pcre2test_subject(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out += "\\x";
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

}  // namespace kyt::test
