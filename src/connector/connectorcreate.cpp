// TODO(stand-in): the pass state of the configuration pass (see connectorcreate.h).
#include "connector/connectorcreate.h"

#include <cstring>
#include <string>

#include "connector/connectorpriv.h"
#include "foundation/vbuf.h"

extern "C" {

void creation_init(creation_t *cr) {
  if (!cr) return;
  std::memset(cr, 0, sizeof *cr);
  for (vbuf_t *v : {&cr->smpptz, &cr->logdb_events, &cr->ucp_merr_to_mers_map, &cr->ssl_keyfile,
                    &cr->ssl_password, &cr->perl_server, &cr->vbuf}) {
    vbuf_init0(v);
  }
}

void creation_clear(creation_t *cr) {
  if (!cr) return;
  for (vbuf_t *v : {&cr->smpptz, &cr->logdb_events, &cr->ucp_merr_to_mers_map, &cr->ssl_keyfile,
                    &cr->ssl_password, &cr->perl_server, &cr->vbuf}) {
    vbuf_freeptr(v);
  }
}

}  // extern "C"

extern "C" int connector_valid_option(creation_t *cr, const char *key, int inout,
                                      unsigned protomask) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return 0;
  const char *name = kyt::connector::name_of(c);
  if (inout == CONNECTOR_OPTION_OUT && c->type == CONNECTOR_TYPE_INCOMING) {
    C_LOG(c, XLOG_ERROR,
          "%s: connector `%s' has option `%s', which can only be used with outgoing connectors\n",
          __func__, name, key);
  } else if (inout == CONNECTOR_OPTION_IN && c->type == CONNECTOR_TYPE_OUTGOING) {
    C_LOG(c, XLOG_ERROR,
          "%s: connector `%s' has option `%s', which can only be used with incoming connectors\n",
          __func__, name, key);
  } else if (protomask != 0 && !(protomask & PROTOMASK(c->protocol))) {
    std::string names;
    for (protocol_t p : {PROTOCOL_CIMD2, PROTOCOL_DLL, PROTOCOL_FESK, PROTOCOL_GSM, PROTOCOL_HTTP,
                         PROTOCOL_MM7, PROTOCOL_SMPP, PROTOCOL_SMTP, PROTOCOL_UCP}) {
      if (!(protomask & PROTOMASK(p))) continue;
      if (!names.empty()) names += " and ";
      names += protocol_name(p);
    }
    C_LOG(c, XLOG_ERROR,
          "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n",
          __func__, name, key, names.c_str());
  } else {
    return 1;
  }
  if (cr->test) cr->rc = -1;
  return 0;
}
