// What a GSM modem says is outside input: the TPDU decoder over any text of the given length (with
// and without the service-centre field), the septet unpackers over any input with any counts and
// fill, and the reading of a listing: its lines from a stream, and each listing line's numbers.
// Every input sits in a block of its exact size; results stay within their bounds.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/io.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/gsm.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Init {
  connectorchild_t *cc[2] = {nullptr, nullptr};
  Init() {
    dorv_init_options();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    const char *names[2] = {"gsm", "gsmnosca"};
    for (int i = 0; i < 2; i++) {
      connector_t *c = connector_create(names[i]);
      c->type = CONNECTOR_TYPE_OUTGOING;
      connector_set_protocol(c, PROTOCOL_GSM, 0);
      connector_add(c);
      if (i == 0) connector_clearflags(c, 2, CONNECTOR_FLAG3_GSMNOSCA_IN);
      if (i == 1) connector_setflags(c, 2, CONNECTOR_FLAG3_GSMNOSCA_IN);
      cc[i] = connector_createchild(c);
    }
  }
} init;

std::unique_ptr<char[]> exact(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> p(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(p.get(), data, size);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  data++;
  size--;
  const int len = static_cast<int>(size);
  const std::unique_ptr<char[]> in = exact(data, size);

  // The decoder: hexadecimal digits mostly (mode bit 0 makes every byte one), else anything.
  std::unique_ptr<char[]> hex = exact(data, size);
  if (mode & 1) {
    for (int i = 0; i < len; i++) hex[i] = "0123456789ABCDEF"[static_cast<uint8_t>(hex[i]) & 15];
  }
  QE *qe = gsm_unpack_tpdu(init.cc[(mode >> 1) & 1], hex.get(), len);
  if (qe) {
    int mlen = 0;
    qe_option_get2(qe, DORV_KEY_MESSAGE, &mlen);
    check(mlen <= 255 * 4);  // at most 255 characters, UTF-8 at most 4 bytes each
    qe_free0(qe);
  }

  // The septet unpackers with any count and fill.
  const int chars = (mode >> 2) * 4 + 1;
  const int align = mode % 7;
  std::unique_ptr<char[]> text(new char[chars + 1]);
  const int n = gsm_decode(in.get(), len, text.get(), chars, align);
  check(n >= 0 && n <= chars && n <= (len / 2 * 8) / 7);
  for (int i = 0; i < n; i++) check((text[i] & 0x80) == 0);
  const int m =
      gsm_decode2(reinterpret_cast<const unsigned char *>(in.get()), len, text.get(), chars, align);
  check(m >= 0 && m <= chars && m <= (len * 8) / 7);

  // A listing line's numbers.
  const std::string line(in.get(), size);
  int index = -1, stat = -1;
  if (gsm_parse_cmgl(line.c_str(), &index, &stat) == 0) check(index >= 0 && stat >= 0);

  // The lines of a listing as the modem sends them.
  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    check(write(p[1], data, size) == static_cast<ssize_t>(size));
    close(p[1]);
    FaxData *fb = fd_create();
    fd_fb_create(fb, p[0]);
    char buf[64];
    int total = 0;
    for (int k, i = 0;
         i <= len && (k = gsm_read_logged_line(nullptr, fb, buf, sizeof buf, 1000)) > 0; i++) {
      check(std::strlen(buf) < sizeof buf);
      total += k;
    }
    check(total <= len);
    fd_fb_release(fb);
    fd_free(fb);
  }
  return 0;
}
