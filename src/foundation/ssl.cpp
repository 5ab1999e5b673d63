#include "foundation/ssl.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The kernel's generator is as unpredictable as the library's; it stands in when the library
// cannot deliver, so no caller ever gets a guessable value.
void kernel_random(unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no source of randomness left: refuse to hand out predictable numbers
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

}  // namespace

extern "C" {

void ssl_random_bytes(void *buf, int size) {
  if (!buf || size <= 0) return;
  auto p = static_cast<unsigned char *>(buf);
  if (RAND_bytes(p, size) != 1) kernel_random(p, static_cast<size_t>(size));
}

int ssl_version_by_name(const char *name) {
  if (!name) return 0;
  struct Version {
    const char *name;
    int value;
  };
  static constexpr Version versions[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301},
                                         {"TLS1_1", 0x302}, {"TLS1_2", 0x303}, {"TLS1_3", 0x304}};
  for (const Version &v : versions) {
    if (std::strcmp(name, v.name) == 0) return v.value;
  }
  return 0;
}

uint64_t ssl_random(void) {
  uint64_t v = 0;
  ssl_random_bytes(&v, sizeof v);
  return v;
}

}  // extern "C"
