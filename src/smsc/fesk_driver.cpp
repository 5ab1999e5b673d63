// The FESK protocol as the connector core sees it: its row. A FESK connector runs a local program
// instead of talking to a peer.
#include <iterator>

#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "message/dorv.h"
#include "smsc/fesk.h"
#include "smsc/smsc_driver.h"

namespace {

int fesk_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  cf->idletimeout = 30;
  c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
  return 0;
}

constexpr connector_word_t kWords[] = {{"FESK", 0, 0, 0, nullptr}};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_SYSTEM_OPTIONS,
};

}  // namespace

extern "C" {

const connector_driver_t fesk_driver = {
    .protocol = PROTOCOL_FESK,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_PROGRAM | CONNECTOR_DRIVER_LISTED |
            CONNECTOR_DRIVER_TEXT_UTF8 | CONNECTOR_DRIVER_TEXT_UCS2,
    .encodings =
        DORV_ENCODING_UTF8 | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1 | DORV_ENCODING_HEX,
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = fesk_func_setup,
    .defaults = fesk_defaults,
    .dlr_support = connector_driver_no_reports,
    .serve = fesk_serve,
};

}  // extern "C"
