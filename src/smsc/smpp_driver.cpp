// The SMPP protocol as the connector core sees it: its row.
#include <iterator>

#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/tcdriver.h"
#include "smsc/smpp.h"
#include "smsc/smsc_driver.h"

namespace {

int smpp_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  smsc_line_defaults(cf);
  cf->interfaceversion = 34;
  addressinfo_t &dest_out = cf->addressinfo[0][1][1];
  dest_out.ton = dest_out.npi = 1;
  c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
  // The built-in pairs are part of every configuration: the map file only adds to them.
  auto map = static_cast<struct map_s *>(cf->ucp_to_smpp_map);
  populate_ucp_to_smpp_map(&map);
  cf->ucp_to_smpp_map = map;
  return 0;
}

// A UCP partner's error as an SMPP command status.
int smpp_partner_status(const connectorchild_t *cc, const connector_driver_t *partner, int code,
                        int def, vbuf_t *) {
  if (!partner || partner->protocol != PROTOCOL_UCP) return def;
  const connectorconf_t *cf = connector_conf(cc->connector);
  return map_get(static_cast<const map_t *>(cf->ucp_to_smpp_map), code, def);
}

constexpr connector_word_t kWords[] = {
    {"SMPP", 0, CONNECTOR_WORD_CSM, 0, nullptr},
    {"SMPPS", 0, CONNECTOR_WORD_TLS | CONNECTOR_WORD_CSM, 0, nullptr},
};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_SERVICETYPE,
    CONF_CONNECTOR_SMPP_KEY_FOR_MNC,
    CONF_CONNECTOR_SMPP_KEY_FOR_MCC,
    CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC,
    CONF_CONNECTOR_SMPP_KEY_FOR_MSC,
    CONF_CONNECTOR_SMPP_KEY_FOR_IMSI,
    CONF_CONNECTOR_RELATIVE_VP,
    CONF_CONNECTOR_RELATIVE_DELTIME,
    CONF_CONNECTOR_DLR_TEXT_FORMAT,
    CONF_CONNECTOR_INTERFACEVERSION,
    CONF_CONNECTOR_HEXID,
    CONF_CONNECTOR_DLR_ERR_HEX,
    CONF_CONNECTOR_ADDRESSRANGE,
    CONF_CONNECTOR_USSD_SERVICE_OP,
    CONF_CONNECTOR_ESMCLASS_CLEARMASK,
    CONF_CONNECTOR_BILLING_PREFIX,
    CONF_CONNECTOR_FORCE_REPLACEIFPRESENT,
    CONF_CONNECTOR_UCP_TO_SMPP_MAP,
    CONF_CONNECTOR_UDHVIAOPTIONAL,
    CONF_CONNECTOR_CDMA,
    CONF_CONNECTOR_NOUSERMESSAGEREFERENCE,
    CONF_CONNECTOR_USESUBUNIT,
    CONF_CONNECTOR_SOURCEADDR_GSM,
    CONF_CONNECTOR_CDMA_NO_PORTS,
    CONF_CONNECTOR_SMPPTZ,
    CONF_CONNECTOR_SYSTEM_ID,
    CONF_CONNECTOR_AUTHNPI,
    CONF_CONNECTOR_AUTHTON,
    CONF_CONNECTOR_PROXY,
    CONF_CONNECTOR_PROXYRAW,
};

}  // namespace

extern "C" {

const prototime_format_t smpp_time_format = {PROTOTIME_ZONED, "SMPP"};

const connector_driver_t smpp_driver = {
    .protocol = PROTOCOL_SMPP,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WINDOW |
            CONNECTOR_DRIVER_SESSIONS | CONNECTOR_DRIVER_MX | CONNECTOR_DRIVER_LISTED |
            CONNECTOR_DRIVER_DCS_START,
    .encodings = DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1,
    .time_format = &smpp_time_format,
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = smpp_func_setup,
    .defaults = smpp_defaults,
    .partner_status = smpp_partner_status,
    .threads = connector_driver_reader_thread,
};

}  // extern "C"
