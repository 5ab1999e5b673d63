// Delivery-report wait records: creation and release.
#include <atomic>
#include <cstring>
#include <initializer_list>

#include <kyt/memory.h>
#include "policy/dlrtype.h"

namespace {

typed_address_t *typed_address_create() {
  auto a = static_cast<typed_address_t *>(ovk_calloc(1, sizeof(typed_address_t)));
  vbuf_init0(&a->address);
  return a;
}

void typed_address_free(typed_address_t *a) {
  if (!a) return;
  vbuf_freeptr(&a->address);
  ovk_free(a);
}

}  // namespace

extern "C" {

dlr_t *dlr_create(void) {
  auto d = static_cast<dlr_t *>(ovk_calloc(1, sizeof(dlr_t)));
  d->sourceaddrin = typed_address_create();
  d->destaddrin = typed_address_create();
  d->delay.tv_sec = 1;
  dorv_oh_init(&d->options, 0);
  return d;
}

void dlr_free(dlr_t *d) {
  if (!d) return;
  for (char *text :
       {d->id, d->sourceaddr, d->destaddr, d->keyword, d->keywordin, d->connectorname, d->route,
        d->xusername, d->dlraddress, d->dlrpid, d->pluginarg, d->filename, d->remoteip}) {
    ovk_free(text);
  }
  typed_address_free(d->sourceaddrin);
  typed_address_free(d->destaddrin);
  pbuf_free(d->parts);
  dorv_oh_destroy(&d->options);
  ovk_free(d);
}

void dlr_addpart(dlr_t *d, const char *part, int len) {
  if (!d || !part || len < 0) return;
  if (!d->parts) d->parts = pbuf_create(2, 0, nullptr);
  auto text = static_cast<char *>(ovk_malloc(static_cast<size_t>(len) + 1));
  std::memcpy(text, part, static_cast<size_t>(len));
  text[len] = '\0';
  pbuf_append(d->parts, text);
}

void dlr_set_keyword_without_0(dlr_t *d) {
  if (!d) return;
  const char *k = d->keyword;
  if (k) {
    while (*k == '0') k++;
  }
  d->keyword_without_0 = k;
}

}  // extern "C"

// TODO(stand-in): delivery-report handling around sent entries does nothing yet (see dlrtype.h).
namespace {

std::atomic<int (*)(void)> allow_new_script{nullptr};

}  // namespace

extern "C" {

void dlr_set_allow_new_script(int (*script)(void)) { allow_new_script.store(script); }
int dlr_allow_new(void) {
  int (*s)(void) = allow_new_script.load();
  return s ? s() : 1;
}
int dlr_setsubmitted_or_fake(struct connectorchild_s *, QE *, const char *, const char *) {
  return 0;
}
void dlr_update(struct connectorchild_s *, QE *, const char *) {}
void dlr_send(struct connectorchild_s *, QE *, int, int, const char *) {}
void dlr_clear_unmatched(struct connectorchild_s *) {}

}  // extern "C"
