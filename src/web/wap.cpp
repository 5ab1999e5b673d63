// TODO(stand-in): WAP push builds nothing yet (see wap.h).
#include "web/wap.h"

struct wapdata_s {
  int charset;
};

extern "C" {

wapdata_t *wapdata_create2(int charset) { return new wapdata_s{charset}; }
void wapdata_free(wapdata_t *w) { delete w; }
void wsp_buildheader_push(vbuf_t *, int, const char *, const char *, int, const char *const *, int,
                          const char *const *) {}
void wap_builddata_push(vbuf_t *, int, int, const wapdata_t *) {}

}  // extern "C"
