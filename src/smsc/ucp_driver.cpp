// The UCP/EMI protocol as the connector core sees it: its row.
#include <cstring>
#include <iterator>

#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/tcdriver.h"
#include "smsc/smsc_driver.h"
#include "smsc/ucptype.h"

namespace {

using kyt::connector::name_of;

constexpr prototime_format_t kTimeFormat = {PROTOTIME_DAY_FIRST, "UCP"};

// The error maps come from the files of the section's keys and the general UCP_MERR_TO_MERS_MAP.
int ucp_defaults(creation_t *cr, connector_t *c, connectorconf_t *cf) {
  smsc_line_defaults(cf);
  const char *general =
      cr->ucp_merr_to_mers_map.len ? vbuf_notnull(&cr->ucp_merr_to_mers_map) : nullptr;
  if (ucp_load_maps(cf, general) == 0) return 0;
  C_LOG(c, XLOG_ERROR, "%s: %s could not load the UCP error-code maps\n", "set_direction_defaults",
        name_of(c));
  return cr->test ? -1 : 0;
}

// UCP user names are fields of a frame whose separator is '/'.
int ucp_credential(connector_t *c, int option, const char *text) {
  if (option != DORV_KEY_USERNAME || !std::strchr(text, '/')) return 0;
  C_LOG(c, XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n",
        "connector_setcredentials", name_of(c));
  return -1;
}

// An SMPP partner's command status as a UCP error code and text.
int ucp_partner_status(const connectorchild_t *cc, const connector_driver_t *partner, int code,
                       int def, vbuf_t *text) {
  if (!partner || partner->protocol != PROTOCOL_SMPP) return def;
  const connectorconf_t *cf = connector_conf(cc->connector);
  kyt::Vbuf scratch;
  return map_get_int_string(static_cast<const map_t *>(cf->smpp_to_ucp_ec_map), code, def,
                            text ? text : scratch.get());
}

constexpr connector_word_t kWords[] = {
    {"UCP", 0, CONNECTOR_WORD_CSM, 0, nullptr},
    {"UCPS", 0, CONNECTOR_WORD_TLS | CONNECTOR_WORD_CSM, 0, nullptr},
};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP,
    CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP,
    CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP,
    CONF_CONNECTOR_DEFAULT_NT,
    CONF_CONNECTOR_MTBILLING,
    CONF_CONNECTOR_ACISIONMODE,
    CONF_CONNECTOR_AUTHNPI,
    CONF_CONNECTOR_AUTHTON,
    CONF_CONNECTOR_AUTHCODE,
    CONF_CONNECTOR_PROXY,
    CONF_CONNECTOR_PROXYRAW,
};

}  // namespace

extern "C" {

const connector_driver_t ucp_driver = {
    .protocol = PROTOCOL_UCP,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WINDOW |
            CONNECTOR_DRIVER_SESSIONS | CONNECTOR_DRIVER_MX | CONNECTOR_DRIVER_LISTED,
    .encodings = DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16,
    .window_limit = 99,
    .time_format = &kTimeFormat,
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = ucp_func_setup,
    .defaults = ucp_defaults,
    .credential = ucp_credential,
    .dlr_support = connector_driver_reports_outgoing,
    .partner_status = ucp_partner_status,
    .threads = connector_driver_reader_thread,
    .after_pass = ucp_populate_network_tree,
};

}  // extern "C"
