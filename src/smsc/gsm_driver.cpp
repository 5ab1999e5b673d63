// The GSM modem protocol as the connector core sees it: its row.
#include <cstddef>
#include <iterator>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "message/dorv.h"
#include "smsc/gsm.h"
#include "smsc/smsc_driver.h"

namespace {

constexpr prototime_format_t kTimeFormat = {PROTOTIME_SEMI_OCTETS, "GSM"};

void *conf_create() { return ovk_calloc(1, sizeof(gsm_conf_t)); }

void conf_free(void *p) {
  auto block = static_cast<gsm_conf_t *>(p);
  ovk_free(block->store);
  ovk_free(block);
}

constexpr connector_keyword_t kKeywords[] = {
    CONNECTOR_KEYWORD(GSMSTORE, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_STR,
                      offsetof(gsm_conf_t, store), 0, KW_CHECK_NONE, nullptr),
};

// A modem's destinations start without TON and NPI, and GSMNOSCA_IN starts off.
int gsm_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  addressinfo_t &dest_out = cf->addressinfo[0][1][1];
  dest_out.ton = dest_out.npi = 0;
  c->flags3 &= ~CONNECTOR_FLAG3_GSMNOSCA_IN;
  return 0;
}

constexpr connector_word_t kWords[] = {{"GSM", 0, 0, 0, nullptr}};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_SCAADDR,   CONF_CONNECTOR_SCAADDRTON, CONF_CONNECTOR_SCAADDRNPI,
    CONF_CONNECTOR_GSMSTORE,  CONF_CONNECTOR_GSMNOSCA,   CONF_CONNECTOR_GSMNOSCA_IN,
    CONF_CONNECTOR_MODEM_BPS,
};

}  // namespace

extern "C" {

const connector_driver_t gsm_driver = {
    .protocol = PROTOCOL_GSM,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_NO_ADDRESS | CONNECTOR_DRIVER_LISTED,
    .encodings = DORV_ENCODING_GSM_PACKED | DORV_ENCODING_UTF16,
    .time_format = &kTimeFormat,
    .conf_create = conf_create,
    .conf_free = conf_free,
    .keywords = kKeywords,
    .nkeywords = std::size(kKeywords),
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = gsm_func_setup,
    .defaults = gsm_defaults,
    .dlr_support = connector_driver_no_reports,
    .serve = gsm_serve,
};

}  // extern "C"
