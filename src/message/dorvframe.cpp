// DORV frames over an I/O handle: encoding, writing, reading with deadlines, and the small client
// functions of the operator tools.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include <kyt/vbuftype.h>
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr int kLinePiece = 1024;

std::atomic<int> read_tenths{DORV_READ_TENTHS};

// Keywords whose values travel as hexadecimal text: binary is safe under them only.
bool travels_in_hex(int key) {
  return key == DORV_KEY_UDH || key == DORV_KEY_MESSAGE || key == DORV_KEY_ORIGINAL_UDH;
}

// A frame has no escaping: the stream reader ends a line at LF or NUL and the frame at ETX.
bool breaks_frame(std::string_view text) {
  return text.find_first_of(std::string_view("\n\x03\0", 3)) != std::string_view::npos;
}

// The part of an option that goes into the frame as it stands: a custom option's name (its value
// is form-encoded), else the whole text.
std::string_view raw_part(const dorv_option_t *o) {
  const char *name = nullptr;
  int namelen = 0;
  if (o->key == DORV_CUSTOM_OPTION &&
      dorv_option_custom_get(o, &name, &namelen, nullptr, nullptr) == 0) {
    return {name, static_cast<size_t>(namelen)};
  }
  return kyt::view(o->vbuf);
}

// The rest of an option line after its first byte, read in pieces into `line` (which holds what
// came before). -3 when the line would pass `limit` bytes; the bytes beyond are not kept.
int read_rest_of_line(FaxData *fb, vbuf_t *line, int limit, const deadline_t *deadline) {
  char piece[kLinePiece + 1];
  for (;;) {
    const int room = limit - static_cast<int>(line->len);
    const int want = std::min(kLinePiece, room + 1);
    const int r = nread_linet(fb, piece, want, deadline);
    if (r < 0) return r;
    if (r > room) return -3;
    // Doubling keeps a long line (a multimedia body in hexadecimal) linear to read.
    if (line->size - line->len <= static_cast<uint32_t>(r)) {
      vbuf_ensure(line, std::max(static_cast<int>(line->len), r));
    }
    vbuf_append2(line, piece, r);
    if (r < want) return static_cast<int>(line->len);
  }
}

// One option line; `caller` names the function in the log.
int parse_line(const char *caller, std::string_view text, dorv_oh_t *oh) {
  size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r'))) p++;
  if (p < text.size() && text[p] == '+') p++;
  const size_t digits_start = p;
  long key = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9' && key <= 0x7fffffff) {
    key = key * 10 + (text[p++] - '0');
  }
  // The line may come from a peer that never logged on: escaped like every text from outside.
  // Passwords and login codes keep their key in the log and lose their value.
  if (key == DORV_KEY_PASSWORD || key == DORV_KEY_NEWPASSWORD || key == DORV_KEY_AUTHCODE) {
    xlog(XLOG_DEBUG2, "%s: %s:***\n", caller, kyt::LogText(text.substr(0, p)).c_str());
  } else if (log_get_xloglevel() >= XLOG_DEBUG2) {
    xlog(XLOG_DEBUG2, "%s: %s\n", caller, kyt::LogText(text).c_str());
  }
  if (p == digits_start || key > 0x7fffffff) {
    xlog(XLOG_WARNING, "%s: read unparsable data: %s\n", caller,
         kyt::LogText(text.substr(0, 256)).c_str());
    return -1;
  }
  const size_t colon = text.find(':', p);
  if (colon == std::string_view::npos) return 0;
  const std::string_view value = text.substr(colon + 1);
  dorv_option_add2(oh, static_cast<int>(key), value.data(), static_cast<int>(value.size()));
  return 0;
}

}  // namespace

extern "C" {

int dorv_encode(int op, const dorv_oh_t *oh, vbuf_t *buf) {
  if (!buf) return 0;
  if (op < 0 || op > 999) {
    xlog(XLOG_WARNING, "%s: operation %d does not fit a frame\n", __func__, op);
    return -1;
  }
  const uint32_t start = buf->len;
  vbuf_appendbyte(buf, kStx);
  vbuf_appendint0(buf, op, 3);
  vbuf_appendbyte(buf, '\n');
  for (int i = 0; oh && oh->options && i < oh->noptions; i++) {
    const dorv_option_t *o = oh->options[i];
    if (o->key <= 0 || dorv_option_isdeleted(o)) continue;
    const bool hex = travels_in_hex(o->key);
    if (!hex && breaks_frame(raw_part(o))) {
      char name[DORV_KEYWORD_BUFSIZE];
      xlog(XLOG_WARNING,
           "%s: option %d (%s) holds a line feed, ETX or NUL byte; left out of operation %d\n",
           __func__, o->key, dorv_getkeyword2(o->key, name), op);
      continue;
    }
    vbuf_appendint0(buf, o->key, 3);
    vbuf_appendbyte(buf, ':');
    dorv_option_print(o, buf, hex ? DORV_FLAG_HEX : DORV_FLAG_CUSTOM_OPTION);
    vbuf_appendbyte(buf, '\n');
  }
  vbuf_appendbyte(buf, kEtx);
  return static_cast<int>(buf->len - start);
}

int dorv_send_operation(FaxData *fb, int op, const dorv_oh_t *oh) {
  kyt::StackVbuf<4096> frame;
  if (dorv_encode(op, oh, frame.get()) < 0) return -1;
  const int r = xbwrite(fb, frame.data(), frame.len());
  if (r != frame.len()) {
    xlog(XLOG_DEBUG2, "%s: xbwrite returned %d expected %d\n", __func__, r, frame.len());
    return -1;
  }
  return 0;
}

int dorv_read_header(FaxData *fb, int *op, const deadline_t *deadline) {
  xlog(XLOG_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", __func__,
       static_cast<void *>(fb), fb ? fb->fd : -1);
  char c = 0;
  int r = xbreadt(fb, &c, 1, deadline);
  if (r < 0) {
    xlog(XLOG_DEBUG, "%s: xbreadt returned %d, returning that\n", __func__, r);
    return r;
  }
  if (r == 0) return -1;
  if (c != kStx) {
    xlog(XLOG_WARNING, "%s: first byte is 0x%02x, expected 0x%02x\n", __func__,
         static_cast<unsigned char>(c), kStx);
    return -2;
  }
  // Three digits and LF. A deadline passing after some of them is a failed read, never a
  // shorter operation number.
  char head[4];
  r = xbreadt(fb, head, 4, deadline);
  if (r != 4) return r < 0 ? r : -1;
  int number = 0;
  for (int i = 0; i < 3; i++) {
    if (head[i] < '0' || head[i] > '9') break;
    number = number * 10 + (head[i] - '0');
  }
  if (op) *op = number;
  xlog(XLOG_DEBUG, "%s: got operation %d (%s)\n", __func__, number, dorv_opname(number));
  return 0;
}

int dorv_read_data(FaxData *fb, dorv_oh_t *oh, const deadline_t *deadline) {
  return dorv_read_data2(fb, oh, deadline, DORV_MAX_FRAME);
}

int dorv_read_data2(FaxData *fb, dorv_oh_t *oh, const deadline_t *deadline, long max_bytes) {
  if (max_bytes > DORV_MAX_FRAME) max_bytes = DORV_MAX_FRAME;
  kyt::Vbuf line;
  long frame_bytes = 0;
  int lines = 0;
  for (;;) {
    char c = 0;
    if (xbreadt(fb, &c, 1, deadline) != 1) return -1;
    if (c == kEtx) return 0;
    if (++lines > DORV_MAX_FRAME_OPTIONS) {
      xlog(XLOG_WARNING, "%s: frame holds more than %d option lines; giving up\n", "dorv_read_data",
           DORV_MAX_FRAME_OPTIONS);
      return -2;
    }
    line.clear();
    int r = 0;
    if (c != '\n' && c != '\0') {  // else an empty line
      if (c != '\r') vbuf_appendbyte(line.get(), c);
      r = read_rest_of_line(fb, line.get(), static_cast<int>(max_bytes - frame_bytes), deadline);
    }
    if (r == -3) {
      xlog(XLOG_WARNING, "%s: frame longer than %ld bytes; giving up\n", "dorv_read_data",
           max_bytes);
      return -2;
    }
    if (r < 0) return -1;
    frame_bytes += line.len() + 1;
    if (dorv_parse_line(line.get(), oh) < 0) return -2;
  }
}

int dorv_read_operation_with_deadline(FaxData *fb, dorv_oh_t *oh, const deadline_t *deadline) {
  int op = 0;
  int r = dorv_read_header(fb, &op, deadline);
  if (r < 0) return r;
  r = dorv_read_data(fb, oh, deadline);
  return r < 0 ? r : op;
}

int dorv_read_operation(FaxData *fb, dorv_oh_t *oh) {
  deadline_t d;
  deadline_init(read_tenths.load(std::memory_order_relaxed), &d);
  return dorv_read_operation_with_deadline(fb, oh, &d);
}

void dorv_set_read_tenths(int tenths) {
  read_tenths.store(tenths > 0 ? tenths : DORV_READ_TENTHS, std::memory_order_relaxed);
}

int dorv_parse_line(const vbuf_t *line, dorv_oh_t *oh) {
  return parse_line(__func__, kyt::view(line), oh);
}

int dorv_process_chunk(const vbuf_t *chunk, dorv_oh_t *oh) {
  const std::string_view text = kyt::view(chunk);
  if (text.size() < 4) return -1;
  // Any ETX ends the frame held in memory, even inside a line.
  const size_t end = text.find('\x03', 4);
  size_t p = 4;
  for (;;) {
    const size_t lf = text.find('\n', p);
    if (lf == std::string_view::npos || lf > end) return end == std::string_view::npos ? -1 : 0;
    if (parse_line("dorv_parse_line", text.substr(p, lf - p), oh) < 0) return -1;
    p = lf + 1;
  }
}

FaxData *dorv_connect(const char *host, const char *port) {
  if (!host || !port) return nullptr;
  kyt::StackVbuf<16> portbuf(port);
  const int fd = tcp_make_connection(host, portbuf.get());
  if (fd < 0) return nullptr;
  FaxData *fb = fd_create();
  fd_fb_create(fb, fd);
  return fb;
}

void dorv_close(FaxData *fb) {
  if (!fb) return;
  xbclose(fb);
  fb_destroy(fb);
}

int dorv_logon(FaxData *fb, const char *username, const char *password) {
  dorv_oh_t oh;
  dorv_oh_init(&oh, 2);
  dorv_option_add(&oh, DORV_KEY_USERNAME, username ? username : "");
  dorv_option_add(&oh, DORV_KEY_PASSWORD, password ? password : "");
  const int r = dorv_send_operation(fb, DORV_OP_LOGON, &oh);
  dorv_oh_destroy(&oh);
  return r;
}

int dorv_logoff(FaxData *fb) { return dorv_send_operation(fb, DORV_OP_LOGOFF, nullptr); }

int dorv_read_response(FaxData *fb) {
  dorv_oh_t oh;
  dorv_oh_init(&oh, 8);
  const int op = dorv_read_operation(fb, &oh);
  const int code = op < 0 ? -1 : dorv_oh_getint(&oh, DORV_KEY_RETCODE, -1);
  dorv_oh_destroy(&oh);
  return code;
}

}  // extern "C"
