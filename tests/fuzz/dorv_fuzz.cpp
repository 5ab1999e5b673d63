// DORV frames as clients send them before logging on: one option line (dorv_parse_line), a frame
// held in memory (dorv_process_chunk), and a byte stream read from a connection
// (dorv_read_operation_with_deadline). The first byte picks the reader. What was read must
// encode again.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "foundation/io.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"

namespace {

void encode_again(const dorv_oh_t *oh) {
  kyt::Vbuf frame;
  dorv_encode(102, oh, frame.get());
  dorv_oh_t back;
  dorv_oh_init(&back, 8);
  kyt::Vbuf chunk(frame.view().substr(1));
  dorv_process_chunk(chunk.get(), &back);
  dorv_oh_destroy(&back);
}

void read_stream(const uint8_t *data, size_t size, dorv_oh_t *oh) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  // Small inputs fit the socket buffer: written whole, then the end of the stream.
  if (size > 0) (void)!write(sv[1], data, size);
  close(sv[1]);
  FaxData *fb = fd_create();
  fd_fb_create(fb, sv[0]);
  deadline_t d;
  deadline_init(10, &d);
  while (dorv_read_operation_with_deadline(fb, oh, &d) >= 0) {
  }
  xbclose(fb);
  fb_destroy(fb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool initialised = [] {
    dorv_init_options();
    return true;
  }();
  (void)initialised;
  if (size == 0) return 0;
  dorv_oh_t oh;
  dorv_oh_init(&oh, 8);
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      kyt::Vbuf line(text);
      dorv_parse_line(line.get(), &oh);
      break;
    }
    case 1: {
      kyt::Vbuf chunk(text);
      dorv_process_chunk(chunk.get(), &oh);
      break;
    }
    case 2:
      if (size - 1 <= 65536) read_stream(data + 1, size - 1, &oh);
      break;
  }
  encode_again(&oh);
  kyt::Vbuf log;
  dorv_print(&oh, log.get(), nullptr, nullptr);
  dorv_oh_destroy(&oh);
  return 0;
}
