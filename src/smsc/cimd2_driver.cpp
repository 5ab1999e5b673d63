// The CIMD2 protocol and its SMSCI dialect as the connector core sees them: the row.
#include <cstdint>
#include <cstring>
#include <iterator>

#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "smsc/cimd2type.h"
#include "smsc/smsc_driver.h"

namespace {

using kyt::connector::name_of;
using kyt::connector::set_text;

constexpr prototime_format_t kTimeFormat = {PROTOTIME_YEAR_FIRST, "CIMD2"};

// SMSCI talks to a prompt: an outgoing connector waits for it, an incoming one shows it.
int cimd2_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  if (c->subprotocol == SUBPROTOCOL_SMSCI) {
    if (c->type == CONNECTOR_TYPE_OUTGOING) {
      set_text(cf->waitfor, ">");
    } else if (c->type == CONNECTOR_TYPE_INCOMING) {
      cf->prompt = vbuf_createbuf(">\n");
    }
  }
  smsc_line_defaults(cf);
  c->flags2 |= CONNECTOR_FLAG2_RELATIVE_VP;
  return 0;
}

// Fields of a CIMD2 frame end with a tab.
int cimd2_credential(connector_t *c, int option, const char *text) {
  if (option != DORV_KEY_USERNAME || !std::strchr(text, '\t')) return 0;
  C_LOG(c, XLOG_ERROR, "%s: %s CIMD2 usernames can't contain tab characters\n",
        "connector_setcredentials", name_of(c));
  return -1;
}

// CIMD2 numbers its operations with odd or even numbers below 256 by the side that sends them;
// SMSCI keeps the parity beyond 255.
int32_t cimd2_trn_next(const connector_t *c, int32_t trn) {
  if (c->subprotocol == SUBPROTOCOL_SMSCI) {
    return trn > INT32_MAX - 2 ? trn % 2 : trn + 2;  // never overflows
  }
  return (trn + 2) % 256;
}

constexpr connector_word_t kWords[] = {
    {"CIMD2", 0, CONNECTOR_WORD_CSM, 0, nullptr},
    {"CIMD2S", 0, CONNECTOR_WORD_TLS | CONNECTOR_WORD_CSM, 0, nullptr},
    {"SMSCI", SUBPROTOCOL_SMSCI, CONNECTOR_WORD_CSM, 0, nullptr},
    {"SMSCIS", SUBPROTOCOL_SMSCI, CONNECTOR_WORD_TLS | CONNECTOR_WORD_CSM, 0, nullptr},
};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_RELATIVE_VP,
    CONF_CONNECTOR_RELATIVE_DELTIME,
    CONF_CONNECTOR_SOURCEADDR_IN_DLR,
};

}  // namespace

extern "C" {

const connector_driver_t cimd2_driver = {
    .protocol = PROTOCOL_CIMD2,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WINDOW |
            CONNECTOR_DRIVER_SESSIONS | CONNECTOR_DRIVER_MX | CONNECTOR_DRIVER_LISTED |
            CONNECTOR_DRIVER_DCS_START | CONNECTOR_DRIVER_UNDERSCORE_ESCAPES |
            CONNECTOR_DRIVER_RECIPIENT_KEYS,
    .encodings = DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1,
    .time_format = &kTimeFormat,
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = cimd2_func_setup,
    .defaults = cimd2_defaults,
    .credential = cimd2_credential,
    .dlr_support = connector_driver_reports_outgoing,
    .trn_next = cimd2_trn_next,
    .threads = connector_driver_reader_thread,
};

}  // extern "C"
