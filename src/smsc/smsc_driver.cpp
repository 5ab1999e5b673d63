// What the rows of the SMSC line protocols share, and the rows of the protocols without a driver.
#include "smsc/smsc_driver.h"

#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/protocol.h"
#include "message/dorv.h"

extern "C" {

void smsc_line_defaults(connectorconf_t *cf) {
  cf->default_charcode_text_in_soft = CHARSET_GSM;
  cf->default_charcode_text_out = CHARSET_GSM;
  addressinfo_t(&info)[2][2][2] = cf->addressinfo;  // [default, forced][source, dest][in, out]
  info[0][0][1].ton = info[0][0][1].npi = 0;
  info[0][1][1].ton = info[0][1][1].npi = 0;
}

// No PROTOCOL word names these yet: their rows keep what the core did for them, the defaults of
// any protocol, and the thread count of the line protocols for CIMD.
constexpr uint32_t kAnyEncoding =
    DORV_ENCODING_UTF8 | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1 | DORV_ENCODING_HEX;

const connector_driver_t cimd_driver = {
    .protocol = PROTOCOL_CIMD,
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING,
    .encodings = kAnyEncoding,
    .threads = connector_driver_reader_thread,
};

const connector_driver_t tap_driver = {
    .protocol = PROTOCOL_TAP,
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING,
    .encodings = kAnyEncoding,
};

const connector_driver_t fax_driver = {
    .protocol = PROTOCOL_FAX,
    .caps = CONNECTOR_DRIVER_OUTGOING,
    .encodings = kAnyEncoding,
    .dlr_support = connector_driver_no_reports,
};

}  // extern "C"
