// Keyword-store entries: creation and release.
#include "policy/kwstore.h"

#include <initializer_list>

#include <kyt/memory.h>

extern "C" {

kwentry_t *kwentry_create_with_key(const vbuf_t *key) {
  auto e = static_cast<kwentry_t *>(ovk_calloc(1, sizeof(kwentry_t)));
  e->dlr = -1;
  vbuf_init0(&e->key);
  vbuf_init0(&e->qeid_s);
  if (key) vbuf_appendbuf(&e->key, key);
  return e;
}

void kwentry_free(kwentry_t *e) {
  if (!e) return;
  vbuf_freeptr(&e->key);
  vbuf_freeptr(&e->qeid_s);
  for (char *text : {e->source_in, e->dest_in, e->source_out, e->dest_out, e->kw, e->kw_out}) {
    ovk_free(text);
  }
  ovk_free(e);
}

void kwentry_free_item(void *e) { kwentry_free(static_cast<kwentry_t *>(e)); }

// TODO(stand-in): nothing is stored yet (see kwstore.h).
int kwstore_add(struct connectorchild_s *, struct qe_s *, const char *, const char *,
                const char *) {
  return 0;
}

}  // extern "C"
