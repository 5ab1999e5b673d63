// SAT translations: creation and release.
#include <initializer_list>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "policy/satpriv.h"

extern "C" {

satentry_t *satentry_create(void) {
  auto e = static_cast<satentry_t *>(ovk_calloc(1, sizeof(satentry_t)));
  for (vbuf_t *b : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username, &e->messageid,
                    &e->destaddr}) {
    vbuf_init0(b);
  }
  return e;
}

void satentry_free(satentry_t *e) {
  if (!e) return;
  for (vbuf_t *b : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username, &e->messageid,
                    &e->destaddr}) {
    vbuf_freeptr(b);
  }
  for (vbuf_t *b :
       {e->route, e->references, e->origmessage, e->sourcefullname, e->destfullname, e->subject}) {
    vbuf_destroy(b);
  }
  ovk_free(e->filename);
  ovk_free(e);
}

// TODO(stand-in): no SAT pool is configured yet (see satpriv.h).
satpool_t *satpool_find(const char *name) {
  xlog(XLOG_DEBUG2, "%s: did not find SAT pool `%s'\n", __func__, name ? name : "");
  return nullptr;
}

// TODO(stand-in): no SAT pool is configured yet (see satpriv.h).
int sat_create(struct connectorchild_s *, struct qe_s *, int, vbuf_t *, vbuf_t *) { return 0; }
int sat_restore(struct connectorchild_s *, struct qe_s *, int, vbuf_t *, vbuf_t *) { return 0; }

}  // extern "C"
