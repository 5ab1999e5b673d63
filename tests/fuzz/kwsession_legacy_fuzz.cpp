// The legacy keyword-session files an old installation leaves: kwsessions.dat (records of eleven
// lines and their outs up to an empty line) and the spool file of one session ("name: value"
// lines, numbers in any base, repeated outs and `set` options). The first byte chooses ('d' the
// dat file, anything else a spool file); the rest is the file. Every session taken from a dat file
// is whole: its source is text of the file, it expires no earlier than now and routes somewhere.
// Every option of a spool file has a keyword of the table and a value of at most half the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "policy/kwsessionpriv.h"

namespace {

struct Init {
  Init() {
    dorv_init_options();
    list_register_defaults();
    connector_add(connector_create("smsc1"));
  }
} init;

constexpr time_t kNow = 1000;

void dat_file(FILE *fp, const std::string &text) {
  pbuf_t *taken = pbuf_create(4, 0, PBUF_NOFREE);
  kyt::kwsession::read_datfile(fp, "kwsessions.dat", kNow, taken);
  for (int i = 0; i < pbuf_size(taken); i++) {
    auto s = static_cast<kwsession_t *>(pbuf_getat(taken, i));
    if (s->expires < kNow || !kyt::kwsession::has_outs(s->target)) std::abort();
    if (text.find(kyt::view(&s->sourceaddr)) == std::string::npos) std::abort();
    kwsession_destroy(s);
  }
  pbuf_free(taken);
}

void spool_file(FILE *fp, const std::string &text) {
  kwsession_t *s = kyt::kwsession::read_spoolfile(fp, "kwsession-fuzz.dat", kNow);
  if (!s || !s->target) std::abort();
  for (int i = 0; i < pbuf_size(s->target->options); i++) {
    auto o = static_cast<const dorv_option_t *>(pbuf_getat(s->target->options, i));
    if (!dorv_getkwhfromkey(o->key) ||
        static_cast<size_t>(vbuf_length(&o->vbuf)) * 2 > text.size()) {
      std::abort();
    }
  }
  kwsession_destroy(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (!fp) return 0;
  if (data[0] == 'd') {
    dat_file(fp, text);
  } else {
    spool_file(fp, text);
  }
  std::fclose(fp);
  return 0;
}
