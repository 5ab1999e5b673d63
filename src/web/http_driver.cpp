// The HTTP protocol and its dialects as the connector core sees them: the row.
#include <climits>
#include <iterator>

#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "message/dorv.h"
#include "web/http.h"
#include "web/web_driver.h"

namespace {

using kyt::connector::set_text;

// The type and subprotocol of the connector must be set before this runs, because they pick the
// defaults. An outgoing HTTP-MOBILEWAY connector gets SEND3, idle timeout 30, XAUTH "basic" and
// the largest message length; an incoming plain HTTP one gets just the idle timeout from the
// assignments here.
int http_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  const bool outgoing = c->type == CONNECTOR_TYPE_OUTGOING;
  if (outgoing) cf->smscop = DORV_SMSCOP_SEND3;
  http_func_setup(c);
  cf->idletimeout = 30;
  if (c->subprotocol == SUBPROTOCOL_MOBILEWAY) set_text(cf->xauth, "basic");
  if (outgoing) cf->messagelength = INT32_MAX;
  // Number look-ups answer at once: there is no report to wait for.
  if (c->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR || c->subprotocol == SUBPROTOCOL_TYNTEC_HLR) {
    // The flag is OR-ed in, so flags already set on the connector survive.
    c->flags |= CONNECTOR_FLAG_NODLR;
  }
  return 0;
}

// Neither of these is among the encodings of the row itself; they come in through the HTTP-JSON
// word.
constexpr uint32_t kJsonEncodings = DORV_ENCODING_UTF8_JSON | DORV_ENCODING_HEX;

// The second column is the subprotocol that http_defaults tests; HTTP and HTTPS both have 0 and
// differ in their TLS flags. HTTP-JSON alone lists encodings. HTTP-WS is marked retired and
// carries the setting "PROTOCOL=DLL" as its text.
constexpr connector_word_t kWords[] = {
    {"HTTP", 0, CONNECTOR_WORD_CSM, 0, nullptr},
    {"HTTPS", 0, CONNECTOR_WORD_TLS | CONNECTOR_WORD_TLS_ALWAYS | CONNECTOR_WORD_CSM, 0, nullptr},
    {"HTTP-SWAPCOM", SUBPROTOCOL_SWAPCOM, 0, 0, nullptr},
    {"HTTP-MOBILEWAY", SUBPROTOCOL_MOBILEWAY, 0, 0, nullptr},
    {"HTTP-DYNAMIC", SUBPROTOCOL_DYNAMIC, CONNECTOR_WORD_CSM | CONNECTOR_WORD_UTF8_OUT, 0, nullptr},
    {"HTTP-SYNIVERSEHLR", SUBPROTOCOL_SYNIVERSE_HLR, 0, 0, nullptr},
    {"HTTP-TYNTECHLR", SUBPROTOCOL_TYNTEC_HLR, 0, 0, nullptr},
    {"HTTP-JSON", SUBPROTOCOL_JSON, CONNECTOR_WORD_OWN_TEXT, kJsonEncodings, nullptr},
    {"HTTP-WS", 0, CONNECTOR_WORD_RETIRED, 0, "PROTOCOL=DLL"},
};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_ARCOR_MOD,       CONF_CONNECTOR_MESSAGES_PER_REQUEST,
    CONF_CONNECTOR_UDHVIAOPTIONAL,  CONF_CONNECTOR_FORCECLOSE,
    CONF_CONNECTOR_PRE_SPLIT,       CONF_CONNECTOR_ALLOW_INJECT_DLR,
    CONF_CONNECTOR_ALLOW_QPRIORITY,
};

}  // namespace

extern "C" {

// One row covers plain HTTP and all its dialects, so whatever differs between them has to come
// from the word table or from http_defaults.
const connector_driver_t http_driver = {
    .protocol = PROTOCOL_HTTP,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WEB |
            CONNECTOR_DRIVER_URL_LOGIN | CONNECTOR_DRIVER_MX | CONNECTOR_DRIVER_LISTED |
            CONNECTOR_DRIVER_TEXT_UTF8 | CONNECTOR_DRIVER_URL_HANDLERS,
    .encodings = DORV_ENCODING_UTF8 | DORV_ENCODING_LATIN1,
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .defaults = http_defaults,
    .xauth = connector_driver_xauth_basic,
    .dlr_support = connector_driver_no_reports,
    .serve_incoming = http_server,
    .serve = http_serve,
};

}  // extern "C"
