// TODO(stand-in): WAP push builds nothing yet (see wap.h).
#include "message/wap.h"

#include <atomic>

#include <kyt/memory.h>

namespace {

std::atomic<wap_build_script_t> build_script{nullptr};

}  // namespace

extern "C" {

wapdata_t *wapdata_create2(int charcode) {
  // Zeroed memory leaves the transaction id and push type at 0 and si_desc NULL.
  auto w = static_cast<wapdata_t *>(ovk_calloc(1, sizeof(wapdata_t)));
  w->action = -1;
  w->charset = charcode == 32 ? 106 : 4;
  vbuf_init0(&w->href);
  return w;
}

void wapdata_free(wapdata_t *w) {
  if (!w) return;
  ovk_free(w->si_desc);
  // href lies inside the record, so its text has to go before the record does.
  vbuf_freeptr(&w->href);
  ovk_free(w);
}

void wsp_buildheader_push(vbuf_t *, int, int, const char *, int, const char *, int, const char *) {}

void wap_builddata_push(vbuf_t *out, int wbxml_version, int public_id, const wapdata_t *w) {
  // One load serves both the test and the call, so a script cleared in between cannot become a
  // call through NULL.
  if (auto s = build_script.load()) s(out, wbxml_version, public_id, w);
}

void wap_set_build_script(wap_build_script_t script) { build_script.store(script); }

void wsp_init(void) {}
void wsp_shutdown(void) {}

}  // extern "C"
