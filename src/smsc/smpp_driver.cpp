// The SMPP protocol as the connector core sees it: its row, its configuration block and its own
// keywords.
#include "smsc/smpp_driver.h"

#include <cstddef>
#include <iterator>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/tcdriver.h"
#include "smsc/smpp.h"
#include "smsc/smsc_driver.h"

namespace {

using kyt::connector::editable;
using kyt::connector::name_of;
using kyt::connector::set_text;

// Describes SMPP to the connector core through one constant row, smpp_driver, which gathers the
// connector words, keys, keywords and callbacks defined above it. Each configuration block starts
// as a copy of these defaults; smpp_defaults adds the built-in error pairs, and the keyword
// handlers write to the block through building. Readers go through smpp_conf, which falls back to
// this same object when a configuration has no SMPP block. The values are therefore both the
// starting state of a block and a shared answer that must stay constant.
constexpr smpp_conf_t kDefaults = {
    .key_for_mnc = 0,
    .key_for_mcc = 0,
    .key_for_mncmcc = 0,
    .key_for_msc = 0,
    .key_for_imsi = 0,
    .ussd_service_op = -1,
    .esmclass_clearmask = 0,
    .replace_if_present = -1,
    .billing_prefix = static_cast<int8_t>(0x80),
    .addressrange = nullptr,
    .tz = nullptr,
    .ucp_to_smpp_map = nullptr,
};

// The assignment copies null pointers for the two strings and the map, so a fresh block shares no
// memory with kDefaults or with another block.
void *conf_create() {
  auto block = static_cast<smpp_conf_t *>(ovk_calloc(1, sizeof(smpp_conf_t)));
  *block = kDefaults;
  return block;
}

// The members are reached through the block, so they go first and the block last. An owned pointer
// added to smpp_conf_t needs its release here too; the map has its own cleanup, which takes the
// address of the pointer.
void conf_free(void *p) {
  auto block = static_cast<smpp_conf_t *>(p);
  ovk_free(block->addressrange);
  ovk_free(block->tz);
  smpp_cleanup_connector(&block->ucp_to_smpp_map);
  ovk_free(block);
}

// The block of the configuration the pass builds for the rule's connector.
smpp_conf_t *building(creation_t *cr) { return smpp_conf_edit(editable(cr->connector)); }

// A check marked verify failed (already logged): a refusal only in verification mode.
int verify(const creation_t *cr) { return cr->test ? -1 : 0; }

// The general line defaults run first, so the SMPP values assigned after them win wherever both
// set the same field.
int smpp_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  smsc_line_defaults(cf);
  cf->interfaceversion = 34;
  addressinfo_t &dest_out = cf->addressinfo[0][1][1];
  dest_out.ton = dest_out.npi = 1;
  // Or-ing keeps the bits the connector already has. build_submission and smpp_add_optionals test
  // these two flags, one for each direction, in the thread's connector_flags[1].
  c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
  // The built-in pairs are part of every configuration: the map file only adds to them.
  if (smpp_conf_t *block = smpp_conf_edit(cf)) populate_ucp_to_smpp_map(&block->ucp_to_smpp_map);
  return 0;
}

// A UCP partner's error as an SMPP command status.
int smpp_partner_status(const connectorchild_t *cc, const connector_driver_t *partner, int code,
                        int def, vbuf_t *) {
  // The map is keyed by UCP error codes. A code from another protocol could match a key by chance
  // and give an unrelated status, so such partners get the caller's default.
  if (!partner || partner->protocol != PROTOCOL_UCP) return def;
  return map_get(smpp_conf(connector_conf(cc->connector))->ucp_to_smpp_map, code, def);
}

/* ---- Keywords ---- */

// SMPPTZ, else the general one; an empty zone is the local one.
int kw_smpptz(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  kyt::Vbuf tz;
  // A lookup that succeeds ends the search even when its text is empty, so an empty SMPPTZ selects
  // the local zone instead of falling back to the general setting.
  if (!connector_keyword_value(section, cr, kw, nullptr, tz.get())) {
    connector_pass_general_text(cr, CONF_SMPPTZ, tz.get());
  }
  smpp_conf_t *block = building(cr);
  // SMPPTZ is open to any connector, so this can run for one without an SMPP block; building then
  // gives null and the value is dropped.
  if (block) set_text(block->tz, tz.view().empty() ? nullptr : tz.c_str());
  return 0;
}

// An absent keyword returns before the block is touched, which leaves the -1 that means none. Zero
// is a real value and is stored.
int kw_ussd_service_op(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  long n = 0;
  if (!connector_keyword_value(section, cr, kw, &n, nullptr)) return 0;
  connector_t *c = cr->connector;
  if (n >= 0 && n <= 255) {
    if (smpp_conf_t *block = building(cr)) block->ussd_service_op = static_cast<int32_t>(n);
    return 0;
  }
  // The message prints an int, so a long is clamped first: where long has 64 bits, 5000000000 is
  // shown as 2147483647 and not as a wrapped number.
  const int shown = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int>(n);
  C_LOG(c, XLOG_ERROR,
        "%s: %s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n", __func__,
        name_of(c), shown);
  // The block keeps its earlier value here. A normal pass goes on after the log line, while a
  // verification pass gets -1.
  return verify(cr);
}

// Only the low octet is kept, in a signed field: 0x80 is stored as -128, and smpp_add_billingid
// casts it back to 0x80 when it builds the TLV. A value of 300 (0x12C) is stored as 0x2C.
int kw_billing_prefix(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  long n = 0;
  smpp_conf_t *block = building(cr);
  if (connector_keyword_value(section, cr, kw, &n, nullptr) && block) {
    block->billing_prefix = static_cast<int8_t>(n & 0xff);
  }
  return 0;
}

// The built-in pairs are made again on every pass (a new configuration starts without them),
// then the file's pairs add to or override them.
int kw_ucp_to_smpp_map(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  connector_t *c = cr->connector;
  kyt::Vbuf file;
  const bool found = connector_keyword_value(section, cr, kw, nullptr, file.get());
  smpp_conf_t *block = building(cr);
  if (!block) return 0;
  if (!found || file.view().empty()) {
    populate_ucp_to_smpp_map(&block->ucp_to_smpp_map);
  } else if (smpp_read_ucp_to_smpp_map(&block->ucp_to_smpp_map, file.c_str()) != 0) {
    C_LOG(c, XLOG_ERROR, "%s: %s Can't read UCP_TO_SMPP_MAP file `%s'\n", __func__, name_of(c),
          file.c_str());
  }
  // An unreadable map file is reported in the log only. Unlike kw_ussd_service_op, this handler
  // does not refuse the pass even in verification mode, in line with its KW_CHECK_NONE row.
  return 0;
}

// Gives a field's byte offset in the block, so the compiler cannot check the field's type against
// the row: KW_INT rows must name an int32_t and KW_STR rows a char pointer. KW_SPECIAL rows pass 0
// and leave the storing to their handler.
#define F(field) offsetof(smpp_conf_t, field)
// The number after the offset agrees with kDefaults, for example -1 for USSD_SERVICE_OP and 0x80
// for BILLING_PREFIX. Change both together, because smpp_conf answers from kDefaults when there is
// no block.
constexpr connector_keyword_t kKeywords[] = {
    CONNECTOR_KEYWORD(SMPP_KEY_FOR_MNC, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_INT,
                      F(key_for_mnc), 0, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(SMPP_KEY_FOR_MCC, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_INT,
                      F(key_for_mcc), 0, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(SMPP_KEY_FOR_MNCMCC, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_INT,
                      F(key_for_mncmcc), 0, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(SMPP_KEY_FOR_MSC, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_INT,
                      F(key_for_msc), 0, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(SMPP_KEY_FOR_IMSI, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_INT,
                      F(key_for_imsi), 0, KW_CHECK_NONE, nullptr),
    // Any connector may name a zone; only SMPP writes times with one.
    CONNECTOR_KEYWORD(SMPPTZ, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_ANY, KW_SPECIAL, 0, 0,
                      KW_CHECK_NONE, kw_smpptz),
    CONNECTOR_KEYWORD(ADDRESSRANGE, CONNECTOR_OPTION_OUT, CONNECTOR_NEED_LISTED, KW_STR,
                      F(addressrange), 0, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(USSD_SERVICE_OP, CONNECTOR_OPTION_OUT, CONNECTOR_NEED_LISTED, KW_SPECIAL, 0,
                      -1, KW_CHECK_VERIFY, kw_ussd_service_op),
    CONNECTOR_KEYWORD(ESMCLASS_CLEARMASK, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_INT,
                      F(esmclass_clearmask), 0, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(BILLING_PREFIX, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_SPECIAL, 0,
                      0x80, KW_CHECK_NONE, kw_billing_prefix),
    CONNECTOR_KEYWORD(FORCE_REPLACEIFPRESENT, CONNECTOR_OPTION_OUT, CONNECTOR_NEED_LISTED, KW_INT,
                      F(replace_if_present), -1, KW_CHECK_NONE, nullptr),
    CONNECTOR_KEYWORD(UCP_TO_SMPP_MAP, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_SPECIAL, 0,
                      0, KW_CHECK_NONE, kw_ucp_to_smpp_map),
};
#undef F

// Keys of the generic table that only some protocols may use, which SMPP takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_SERVICETYPE,
    CONF_CONNECTOR_RELATIVE_VP,
    CONF_CONNECTOR_RELATIVE_DELTIME,
    CONF_CONNECTOR_DLR_TEXT_FORMAT,
    CONF_CONNECTOR_INTERFACEVERSION,
    CONF_CONNECTOR_HEXID,
    CONF_CONNECTOR_DLR_ERR_HEX,
    CONF_CONNECTOR_UDHVIAOPTIONAL,
    CONF_CONNECTOR_CDMA,
    CONF_CONNECTOR_NOUSERMESSAGEREFERENCE,
    CONF_CONNECTOR_USESUBUNIT,
    CONF_CONNECTOR_SOURCEADDR_GSM,
    CONF_CONNECTOR_CDMA_NO_PORTS,
    CONF_CONNECTOR_SYSTEM_ID,
    CONF_CONNECTOR_AUTHNPI,
    CONF_CONNECTOR_AUTHTON,
    CONF_CONNECTOR_PROXY,
    CONF_CONNECTOR_PROXYRAW,
};

// Both words lead to the same row and differ only in the TLS flag.
constexpr connector_word_t kWords[] = {
    {"SMPP", 0, CONNECTOR_WORD_CSM, 0, nullptr},
    {"SMPPS", 0, CONNECTOR_WORD_TLS | CONNECTOR_WORD_CSM, 0, nullptr},
};

}  // namespace

extern "C" {

// Also used by smpp_build_dlr_text, so a change here alters the dates in receipt texts as well.
const prototime_format_t smpp_time_format = {PROTOTIME_ZONED, "SMPP"};

// The address of this row is also the key by which smpp_conf and smpp_conf_edit ask a
// configuration for its SMPP block, so there must be a single instance.
const connector_driver_t smpp_driver = {
    .protocol = PROTOCOL_SMPP,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WINDOW |
            CONNECTOR_DRIVER_SESSIONS | CONNECTOR_DRIVER_MX | CONNECTOR_DRIVER_LISTED |
            CONNECTOR_DRIVER_DCS_START,
    .encodings = DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1,
    // A bind's password field is 9 octets with its terminating NUL.
    .password_max = 8,
    .time_format = &smpp_time_format,
    .conf_create = conf_create,
    .conf_free = conf_free,
    .keywords = kKeywords,
    .nkeywords = std::size(kKeywords),
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = smpp_func_setup,
    .defaults = smpp_defaults,
    .partner_status = smpp_partner_status,
    .threads = connector_driver_reader_thread,
};

// The fallback is static storage shared by all callers, hence the const result, which nobody may
// free.
const smpp_conf_t *smpp_conf(const connectorconf_t *cf) {
  const void *block = connectorconf_driverconf(cf, &smpp_driver);
  return block ? static_cast<const smpp_conf_t *>(block) : &kDefaults;
}

// There is no fallback to kDefaults here, since writing to a constant object is undefined; callers
// test for null instead.
smpp_conf_t *smpp_conf_edit(connectorconf_t *cf) {
  return static_cast<smpp_conf_t *>(connectorconf_driverconf(cf, &smpp_driver));
}

}  // extern "C"
