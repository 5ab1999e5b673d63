// Received destinations restored from their masqueraded form (demasquerade): the text comes from
// peers. The first byte picks the output room and whether the rest is read as it is or with each
// byte made a digit (to reach the paths of well-formed blocks); the next five bytes are the key.
// demasquerade may fail but never reads or writes outside its buffers, writes only digits, and
// restores whatever masquerade made of a digit string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "connector/masquerade.h"

namespace {

// Output room in exactly `room` heap bytes, so that a write past it is a sanitizer report.
std::string run(int (*transform)(const char *, const char *, int, char *, int *), const char *key,
                const std::string &in, int room, int *rc) {
  std::unique_ptr<char[]> out(new char[static_cast<size_t>(room > 0 ? room : 1)]);
  int n = room;
  *rc = transform(key, in.data(), static_cast<int>(in.size()), out.get(), &n);
  if (*rc != 0) return "";
  if (n < 0 || n > room) std::abort();
  return std::string(out.get(), static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 + MASQUERADE_KEY_LENGTH) return 0;
  const uint8_t mode = data[0];
  std::string key(reinterpret_cast<const char *>(data + 1), MASQUERADE_KEY_LENGTH);
  for (char &k : key) k = k ? k : '0';  // a NUL would shorten the key
  std::string in(reinterpret_cast<const char *>(data + 1 + MASQUERADE_KEY_LENGTH),
                 size - 1 - MASQUERADE_KEY_LENGTH);
  if (mode & 1) {
    for (char &c : in) c = static_cast<char>('0' + static_cast<uint8_t>(c) % 10);
  }
  const int len = static_cast<int>(in.size());
  // The room the connector gives, or a smaller one.
  const int full = (len - 2) / 10 * 9 + 20;
  const int room = mode & 2 ? full : (mode >> 2) % (full + 1);

  int rc = 0;
  const std::string clear = run(demasquerade, key.c_str(), in, room, &rc);
  if (rc != 0 && rc != MASQUERADE_BAD_INPUT) std::abort();
  for (const char c : clear) {
    if (c < '0' || c > '9') std::abort();
  }

  if (mode & 1 && len > 0) {
    const std::string masked = run(masquerade, key.c_str(), in, (len - 1) / 9 * 10 + 12, &rc);
    if (rc != 0) std::abort();
    const std::string back = run(demasquerade, key.c_str(), masked, len, &rc);
    if (rc != 0 || back != in) std::abort();
  }
  return 0;
}
