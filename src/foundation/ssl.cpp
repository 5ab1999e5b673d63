#include "foundation/ssl.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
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

// TODO(stand-in): sessions are not started yet, so every connection stays plain. The calls below
// already serve a session made elsewhere, with the I/O handle's conventions: nothing available yet
// is -1 with errno EAGAIN, a closed peer 0, any other failure -1 with another errno.
SSL *ssl_new(sslinfo_t *, int, int, const char *, vbuf_t *, kyt_func_stop_t, void *) {
  return nullptr;
}

// TODO(stand-in): see ssl_new.
int ssl_read(SSL *ssl, void *buf, int size) {
  ERR_clear_error();
  const int r = SSL_read(ssl, buf, size);
  if (r > 0) return r;
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      errno = EIO;
      return -1;
  }
}

// TODO(stand-in): see ssl_new.
int ssl_write(SSL *ssl, const void *buf, int size) {
  ERR_clear_error();
  const int r = SSL_write(ssl, buf, size);
  if (r > 0) return r;
  const int e = SSL_get_error(ssl, r);
  errno = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? EAGAIN : EIO;
  return -1;
}

// TODO(stand-in): see ssl_new.
int ssl_pending(SSL *ssl) { return ssl ? SSL_pending(ssl) : 0; }

// TODO(stand-in): see ssl_new.
void ssl_destroy(SSL *ssl) { SSL_free(ssl); }

uint64_t ssl_random(void) {
  uint64_t v = 0;
  ssl_random_bytes(&v, sizeof v);
  return v;
}

}  // extern "C"
