/*
 * Splits a peer's output into records of three leading words and key=value fields, and reads
 * single fields back as text, number or bytes.
 */
#include "support/pduline.h"

#include <cstdlib>
#include <sstream>

namespace kyt::test {

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PduLine::get(const std::string &key) const {
  auto it = fields.find(key);
  return it == fields.end() ? "" : it->second;
}

long PduLine::num(const std::string &key) const {
  auto it = fields.find(key);
  return it == fields.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
}

// "4869" gives "Hi" (0x48, 0x69). An odd last digit is ignored, and one pair that is not
// hexadecimal makes the whole field come back undecoded.
std::string PduLine::text(const std::string &key) const {
  const std::string hex = get(key);
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
    if (hi < 0 || lo < 0) return hex;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::vector<PduLine> parse_pdu_lines(const std::string &output) {
  std::vector<PduLine> out;
  std::istringstream in(output);
  for (std::string l; std::getline(in, l);) {
    // A line being written is not whole yet.
    if (in.eof()) break;
    std::istringstream words(l);
    PduLine p;
    words >> p.kind >> p.conn >> p.command;
    for (std::string w; words >> w;) {
      const size_t eq = w.find('=');
      // The first '=' splits the word, so a value may hold more of them; a repeated key keeps its
      // last value.
      if (eq != std::string::npos) p.fields[w.substr(0, eq)] = w.substr(eq + 1);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kyt::test
