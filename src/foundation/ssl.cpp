#include "foundation/ssl.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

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

uint64_t ssl_random(void) {
  uint64_t v = 0;
  ssl_random_bytes(&v, sizeof v);
  return v;
}

}  // extern "C"
