// TODO(stand-in): the connector records, registry and the connector-core services the queue-entry
// services call, in their smallest form (see connectortype.h).
#include <kyt/memory.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"

pbuf_t *connectors = nullptr;

namespace {

void free_connector(void *item) {
  auto c = static_cast<connector_t *>(item);
  if (!c) return;
  connectorchild_destroy(c->dummychild);
  list_destroy(c->unrouted);
  tree_free(c->queues);
  vbuf_destroy(c->default_protocolid);
  vbuf_destroy(c->force_protocolid);
  mutex_destroy(c->flaglock);
  mutex_destroy(c->queuelock);
  ovk_free(c->name);
  ovk_free(c);
}

// The number a protocol id text holds, or -1 when it holds none.
int protocolid_of(const vbuf_t *text) {
  if (!text || text->len == 0) return -1;
  return vbuf_atoi(text, -1);
}

}  // namespace

extern "C" {

connector_t *connector_create(const char *name) {
  auto c = static_cast<connector_t *>(ovk_calloc(1, sizeof(connector_t)));
  c->name = xstrdup(name ? name : "");
  c->force_dcs = c->force_dlr_out = c->force_dcs_text = c->max_vp = -1;
  c->dcs_for_ia5 = 1;
  c->dcs_for_latin1 = 3;
  c->flaglock = mutex_create();
  c->queuelock = mutex_create();
  c->queues = tree_create(PBUF_NOFREE);
  c->dummychild = connectorchild_create(c, -1);
  return c;
}

void connector_add(connector_t *c) {
  if (!c) return;
  if (!connectors) connectors = pbuf_create(8, 0, free_connector);
  pbuf_append(connectors, c);
}

connector_t *connector_getbyname(const char *name) {
  if (!name) return nullptr;
  std::string_view n(name);
  while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (!c || n != c->name) continue;
    kyt::MutexLock guard(c->flaglock);
    if (!(c->flags2 & CONNECTOR_FLAG2_REMOVED)) return c;
  }
  return nullptr;
}

void connectors_clear(void) { pbuf_free_ptr(&connectors); }

connectorchild_t *connectorchild_create(connector_t *c, int number) {
  auto cc = static_cast<connectorchild_t *>(ovk_calloc(1, sizeof(connectorchild_t)));
  cc->instance = number;
  cc->connector = c;
  kyt::Vbuf name;
  name.append("(");
  name.append(c ? c->name : "<unknown>");
  name.append(",");
  vbuf_appendint(name.get(), number);
  name.append(")");
  cc->nameno = vbuf_steal(name.get());
  return cc;
}

void connectorchild_destroy(connectorchild_t *cc) {
  if (!cc) return;
  ovk_free(cc->nameno);
  ovk_free(cc);
}

connectorthread_t *connectorthread_create(connectorchild_t *cc, int role) {
  auto ct = static_cast<connectorthread_t *>(ovk_calloc(1, sizeof(connectorthread_t)));
  ct->flags = role;
  ct->cc = cc;
  if (cc && cc->connector) {
    connector_t *c = cc->connector;
    kyt::MutexLock guard(c->flaglock);
    ct->connector_flags[0] = c->flags;
    ct->connector_flags[1] = c->flags2;
    ct->connector_flags[2] = c->flags3;
  }
  return ct;
}

void connectorthread_free(connectorthread_t *ct) { ovk_free(ct); }

char *connector_getkeyword(const connector_t *, const QE *qe, int *len) {
  int n = 0;
  const char *k = qe_option_get2(qe, DORV_KEY_KEYWORD, &n);
  if (len) *len = k ? n : 0;
  if (!k) return nullptr;
  char *copy = static_cast<char *>(ovk_malloc(static_cast<size_t>(n) + 1));
  std::memcpy(copy, k, static_cast<size_t>(n));
  copy[n] = '\0';
  return copy;
}

int connector_getaddrton(const connector_t *, const QE *qe, int which, int, const char *) {
  return qe_option_getint(qe, which ? DORV_KEY_DESTADDRTON : DORV_KEY_SOURCEADDRTON, -1);
}

int connector_getaddrnpi(const connector_t *, const QE *qe, int which, int, const char *) {
  return qe_option_getint(qe, which ? DORV_KEY_DESTADDRNPI : DORV_KEY_SOURCEADDRNPI, -1);
}

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *, const char *) {
  const connector_t *c = cc ? cc->connector : nullptr;
  if (c && c->force_dlr_out >= 0) return c->force_dlr_out;
  return qe_option_getint(qe, DORV_KEY_DLR, c ? c->default_dlr_out : 0);
}

int connector_getprotocolid(const connector_t *c, const QE *qe, int def) {
  if (c && protocolid_of(c->force_protocolid) >= 0) return protocolid_of(c->force_protocolid);
  const int own = qe_option_getint(qe, DORV_KEY_PROTOCOLID, -1);
  if (own >= 0) return own;
  if (c && protocolid_of(c->default_protocolid) >= 0) return protocolid_of(c->default_protocolid);
  return def;
}

int connector_get_vp(const connector_t *c, const QE *qe) {
  const int vp = qe_option_getint(qe, DORV_KEY_VP, INT_MIN);
  if (vp == INT_MIN) return INT_MIN;
  return c && c->max_vp >= 0 && vp > c->max_vp ? c->max_vp : vp;
}

void connector_formatmessage_out(connectorchild_t *, QE *qe, int charcode, int *produced,
                                 vbuf_t *out) {
  vbuf_init(out);
  int len = 0;
  const char *text = qe_get_message(qe, &len, nullptr);
  if (text) vbuf_append2(out, text, len);
  if (produced) *produced = charcode;
}

void proxyentryinfo_free(void *entryinfo) { ovk_free(entryinfo); }

}  // extern "C"
