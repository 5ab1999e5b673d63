// The MMS protocols MM1, EAIF, MM7, PAP and CMGPAP as the connector core sees them: their rows.
// They take their connections as HTTP does and send through the MMS loop.
#include <cstddef>
#include <iterator>
#include <span>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "message/dorv.h"
#include "web/http.h"
#include "web/mms.h"
#include "web/web_driver.h"

namespace {

using kyt::connector::name_of;
using kyt::connector::set_text;

// Shared by the MM1, EAIF, PAP and CMGPAP rows; MM7 has its own function, which sets the same
// message type and a version as well.
int mms_defaults(creation_t *, connector_t *, connectorconf_t *cf) {
  cf->default_msgtype = DORV_MSGTYPE_MMS;
  return 0;
}

// What an MM7 connector's configuration holds of its own.
struct Mm7Conf {
  char *vasid;   // VASID, owned; NULL none
  char *vaspid;  // VASPID, owned; NULL none
};

// Zeroed memory makes both strings start as NULL, which stands for none.
void *mm7_conf_create() { return ovk_calloc(1, sizeof(Mm7Conf)); }

// The block owns its two strings, so they are freed before it. The pointer is dereferenced at once
// and must not be null.
void mm7_conf_free(void *p) {
  auto block = static_cast<Mm7Conf *>(p);
  ovk_free(block->vasid);
  ovk_free(block->vaspid);
  ovk_free(block);
}

// The offsets count from the start of Mm7Conf, so these keywords fit only a row whose conf_create
// makes that block; mm7_row sets both.
constexpr connector_keyword_t kMm7Keywords[] = {
    CONNECTOR_KEYWORD(VASID, CONNECTOR_OPTION_OUT, CONNECTOR_NEED_LISTED, KW_STR,
                      offsetof(Mm7Conf, vasid), 0, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(VASPID, CONNECTOR_OPTION_OUT, CONNECTOR_NEED_LISTED, KW_STR,
                      offsetof(Mm7Conf, vaspid), 0, KW_CHECK_NONE, nullptr),
};

// The subprotocol must be known by now, as it selects the version text: MM7-TMOBILE (3) gets
// "REL-5-MM7-1-3" and plain MM7 (0) gets "REL-5-MM7-1-2".
int mm7_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  cf->default_msgtype = DORV_MSGTYPE_MMS;
  set_text(cf->interfaceversion_str,
           c->subprotocol == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
  return 0;
}

// CMGPAP only logs in with XAUTH.
int cmgpap_logins(creation_t *, connector_t *c, connectorconf_t *, int step) {
  // Other login steps return 0 and leave the connector as it is; the outgoing step goes on to
  // disable it.
  if (step != CONNECTOR_LOGINS_OUT) return 0;
  C_LOG(c, XLOG_ERROR, "%s: Must use XAUTH for CMGPAP connector %s. Connector disabled.\n",
        "connector_checklogins", name_of(c));
  // Setting the instance count to 0 is what carries out the disabling that the log line announces.
  c->instances = 0;
  return 1;
}

constexpr connector_word_t kMm1Words[] = {{"MM1", 0, 0, 0, nullptr}};
constexpr connector_word_t kEaifWords[] = {{"EAIF", 0, 0, 0, nullptr}};
constexpr connector_word_t kMm7Words[] = {
    {"MM7", 0, 0, 0, nullptr},
    {"MM7-TMOBILE", SUBPROTOCOL_TMOBILE, 0, 0, nullptr},
};
// PAP-PPG shares the row of PAP and is told apart by its subprotocol, 5 instead of 0.
constexpr connector_word_t kPapWords[] = {
    {"PAP", 0, 0, 0, nullptr},
    {"PAP-PPG", SUBPROTOCOL_PPG, 0, 0, nullptr},
};
constexpr connector_word_t kCmgpapWords[] = {{"CMGPAP", 0, 0, 0, nullptr}};

// Keys that only some protocols may use, which these take.
constexpr conf_name_t kMm1Keys[] = {CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS};
constexpr conf_name_t kMm7Keys[] = {CONF_CONNECTOR_INTERFACEVERSION, CONF_CONNECTOR_MIMEBOUNDARY};
// Used by both the PAP and the CMGPAP row, so a key added here is taken by both.
constexpr conf_name_t kPapKeys[] = {CONF_CONNECTOR_MIMEBOUNDARY};

// What the five rows share; `caps` adds to the web's.
constexpr connector_driver_t mms_row(int32_t protocol, std::span<const connector_word_t> words,
                                     std::span<const conf_name_t> keys, uint32_t caps,
                                     decltype(connector_driver_t::defaults) defaults,
                                     decltype(connector_driver_t::logins) logins = nullptr) {
  // The row keeps the bare pointers of the spans, not copies, so the tables passed in must have
  // static storage. An empty span is allowed: EAIF passes no keys and gets nkeys 0. Members not
  // named here, such as the block hooks and the keywords, are zero or null.
  return {
      .protocol = protocol,
      .words = words.data(),
      .nwords = static_cast<int32_t>(words.size()),
      .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WEB |
              CONNECTOR_DRIVER_URL_LOGIN | caps,
      .encodings = DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1,
      .keys = keys.data(),
      .nkeys = static_cast<int32_t>(keys.size()),
      .defaults = defaults,
      .xauth = connector_driver_xauth_basic,
      .logins = logins,
      .serve_incoming = http_server,
      .serve = mms_serve,
  };
}

// MM7 has a block of its own.
constexpr connector_driver_t mm7_row() {
  // A mutable copy of the shared row, to which the private block is added. Its create and free
  // hooks and its keywords belong together, since the keywords write into what the hook allocates.
  connector_driver_t row =
      mms_row(PROTOCOL_MM7, kMm7Words, kMm7Keys,
              CONNECTOR_DRIVER_LISTED | CONNECTOR_DRIVER_VERSION_TEXT, mm7_defaults);
  row.conf_create = mm7_conf_create;
  row.conf_free = mm7_conf_free;
  row.keywords = kMm7Keywords;
  row.nkeywords = static_cast<int32_t>(std::size(kMm7Keywords));
  return row;
}

}  // namespace

extern "C" {

// With constinit the build fails if a row would need run-time initialisation, so the rows are
// complete before any code runs, static constructors included.
constinit const connector_driver_t mm1_driver =
    mms_row(PROTOCOL_MM1, kMm1Words, kMm1Keys, 0, mms_defaults);
constinit const connector_driver_t eaif_driver =
    mms_row(PROTOCOL_EAIF, kEaifWords, {}, 0, mms_defaults);
constinit const connector_driver_t mm7_driver = mm7_row();
constinit const connector_driver_t pap_driver =
    mms_row(PROTOCOL_PAP, kPapWords, kPapKeys, CONNECTOR_DRIVER_MMS_DESTINATION, mms_defaults);
// The one row here that passes a logins hook; in the others the pointer stays null.
constinit const connector_driver_t cmgpap_driver =
    mms_row(PROTOCOL_CMGPAP, kCmgpapWords, kPapKeys, 0, mms_defaults, cmgpap_logins);

}  // extern "C"
