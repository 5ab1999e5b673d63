// TODO(stand-in): users and access control in their most neutral form (see accesstype.h).
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "policy/accesstype.h"

extern "C" {

int accessuser_load(struct connector_s *, const char *) { return 0; }
void connector_set_userdb(struct connector_s *, const char *) {}
void accessuser_verify(accessuserholder_t *) {}
void accessuserholder_free(accessuserholder_t *) {}
accessuser_t *accessuser_getau(struct connectorchild_s *, const char *) { return nullptr; }
void accessuser_release(struct connectorchild_s *, accessuser_t *) {}
void access_autologin(struct connectorchild_s *, int) {}
int access_getpermission(struct connectorchild_s *) { return 0; }
int access_checkcredit_for_pdus(struct connectorchild_s *, int, const char *) { return 0; }
void access_charge(struct connectorchild_s *) {}
void access_chargemore(struct connectorchild_s *, QE *) {}
void ipaccess_parse_vbufs(const pbuf_t *, pbuf_t **) {}
int ipaccess_add(pbuf_t *, const char *, int) { return 0; }
int ipaccess_isok(const pbuf_t *, const struct sockaddr *) { return 1; }
int ipaccess_globally_denied(const struct sockaddr *) { return 0; }
int ipaccess_globally_allowed(const struct sockaddr *, int *count) {
  if (count) *count = 0;
  return 0;
}

void au_validate_source(accessuser_t *au, vbuf_t *source) {
  if (!au || !source) return;
  kyt::MutexLock guard(au->lock);
  const pbuf_t *valid = au->valid_source_addresses;
  if (pbuf_size(valid) == 0) return;
  for (int i = 0; i < valid->used; i++) {
    auto text = static_cast<const char *>(valid->ptr[i]);
    if (text && kyt::view(source) == text) return;
  }
  vbuf_init(source);
  vbuf_append(source, static_cast<const char *>(pbuf_getat(valid, 0)));
}

}  // extern "C"
