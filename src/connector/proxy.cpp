// TODO(stand-in): the proxy runtime (pairing instances with partner connectors) is a later
// connector module; until then an instance's proxy record holds its flags and nothing pairs.
#include <kyt/memory.h>
#include "connector/connectortype.h"

struct proxyinfo_s {
  int flags;
  int current; /* partner index; -1 none */
  /* Stand-in seam (proxy_standin_set_partner): the one partner instance. */
  connector_t *partner;
  int partner_instance;
};

extern "C" {

void proxyentryinfo_free(void *entryinfo) { ovk_free(entryinfo); }

struct proxyinfo_s *proxyinfo_create(void) {
  auto info = static_cast<proxyinfo_s *>(ovk_calloc(1, sizeof(proxyinfo_s)));
  info->current = -1;
  return info;
}

void proxyinfo_free(struct proxyinfo_s *info) { ovk_free(info); }

void proxyinfo_setflags(struct proxyinfo_s *info, int flags) {
  if (info) info->flags |= flags;
}

void proxy_unlink(connectorchild_t *) {}

connector_t *proxy_nextroutingtarget(connectorchild_t *cc, int *instance) {
  if (instance) *instance = -1;
  if (!cc || !cc->proxyinfo || !cc->proxyinfo->partner) return nullptr;
  if (instance) *instance = cc->proxyinfo->partner_instance;
  return cc->proxyinfo->partner;
}

int proxyinfo_firstpartner(struct proxyinfo_s *info, connector_t **partner, int *instance,
                           int *count) {
  if (count) *count = info && info->partner ? 1 : 0;
  if (!info || !info->partner) return -1;
  if (partner) *partner = info->partner;
  if (instance) *instance = info->partner_instance;
  return 0;
}

void proxy_standin_set_partner(connectorchild_t *cc, connector_t *partner, int instance) {
  if (!cc) return;
  if (!cc->proxyinfo) cc->proxyinfo = proxyinfo_create();
  cc->proxyinfo->partner = partner;
  cc->proxyinfo->partner_instance = instance;
}

int cc_getproxyflags(connectorchild_t *cc) {
  return cc && cc->proxyinfo ? cc->proxyinfo->flags : 0;
}

}  // extern "C"
