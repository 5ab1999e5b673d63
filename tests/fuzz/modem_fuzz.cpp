// What a modem line says is outside input: the response reader over a stream of responses (as
// the line delivers them, up to its end) and over bytes the caller hands it, and the result
// parser over any text. Every result is a known code and the texts stay within their fields.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/modem.h"
#include "foundation/io.h"

namespace {

void check(const FaxData *fb) {
  const int m = fb->message;
  if (!((m >= -1 && m <= 9) || m == 17 || m == 18 || m == 19)) std::abort();
  if (strnlen(fb->msgtxt, sizeof fb->msgtxt) == sizeof fb->msgtxt) std::abort();
  if (strnlen(fb->remote_id, sizeof fb->remote_id) == sizeof fb->remote_id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;  // one pipe's worth, written before reading
  const std::string text(reinterpret_cast<const char *>(data), size);
  FaxData *fb = fd_create();
  msg_parse(fb, text.c_str());
  check(fb);

  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    if (write(p[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    close(p[1]);
    fd_fb_create(fb, p[0]);
    // Each response consumes at least one byte, so the stream ends within size + 1 reads.
    for (size_t i = 0; i <= size + 1 && mread_message(fb, nullptr) == 0; i++) check(fb);
    check(fb);
    fd_fb_release(fb);
  }
  // The caller's bytes alone: the handle has no line behind them.
  mread_message_buf(fb, text.data(), static_cast<int>(size), nullptr);
  check(fb);
  fd_free(fb);
  return 0;
}
