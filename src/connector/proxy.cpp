// TODO(stand-in): the proxy runtime (pairing instances with partner connectors) is a later
// connector module; until then an instance's proxy record holds its flags and nothing pairs.
#include <kyt/memory.h>
#include "connector/connectortype.h"

struct proxyinfo_s {
  int flags;
  int current; /* partner index; -1 none */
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

int cc_getproxyflags(connectorchild_t *cc) {
  return cc && cc->proxyinfo ? cc->proxyinfo->flags : 0;
}

}  // extern "C"
