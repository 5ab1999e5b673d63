// The DORV protocol as the connector core sees it: its row. DORV only serves incoming sessions.
#include "dorv/dorv_driver.h"

#include <iterator>

#include "connector/connectortype.h"
#include "dorv/dorvserver.h"
#include "foundation/protocol.h"
#include "message/dorv.h"

namespace {

// Clients of the gateway may name the route of what they submit.
int dorv_defaults(creation_t *, connector_t *c, connectorconf_t *) {
  c->flags |= CONNECTOR_FLAG_ALLOWROUTE;
  return 0;
}

constexpr connector_word_t kWords[] = {{"DORV", 0, 0, 0, nullptr}};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_ALLOW_INJECT_DLR,
};

}  // namespace

extern "C" {

const connector_driver_t dorv_driver = {
    .protocol = PROTOCOL_DORV,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING,
    .encodings =
        DORV_ENCODING_UTF8 | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1 | DORV_ENCODING_HEX,
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .defaults = dorv_defaults,
    .dlr_support = connector_driver_no_reports,
    .serve_incoming = dorv_server,
};

}  // extern "C"
