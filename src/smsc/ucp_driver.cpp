// The UCP/EMI protocol as the connector core sees it: its row, its configuration block and its own
// keywords.
#include <cstddef>
#include <cstring>
#include <iterator>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/tcdriver.h"
#include "smsc/smsc_driver.h"
#include "smsc/ucptype.h"

namespace {

using kyt::connector::editable;
using kyt::connector::name_of;

constexpr prototime_format_t kTimeFormat = {PROTOTIME_DAY_FIRST, "UCP"};

// The block ucp_conf returns for a configuration without one. Value-initialised, it has default_nt
// 0 and null map pointers, and it is const because such configurations share it.
constexpr ucp_conf_t kDefaults = {};

// Zeroed memory gives a new block the same starting state as kDefaults: default_nt 0 and no maps.
void *conf_create() { return ovk_calloc(1, sizeof(ucp_conf_t)); }

void conf_free(void *block) {
  // The maps must go first, since the pointers to them live in the block that the next line frees.
  ucp_cleanup_connector(static_cast<ucp_conf_t *>(block));
  ovk_free(block);
}

// The error maps come from the files of the section's keys and the general UCP_MERR_TO_MERS_MAP.
int ucp_defaults(creation_t *cr, connector_t *c, connectorconf_t *cf) {
  smsc_line_defaults(cf);
  kyt::Vbuf general;
  // The general file name is optional. When the pass gives none, ucp_load_maps gets a null
  // pointer, not an empty name.
  const bool named = connector_pass_general_text(cr, CONF_UCP_MERR_TO_MERS_MAP, general.get());
  if (ucp_load_maps(ucp_conf_edit(cf), named ? general.c_str() : nullptr) == 0) return 0;
  C_LOG(c, XLOG_ERROR, "%s: %s could not load the UCP error-code maps\n", "set_direction_defaults",
        name_of(c));
  // With cr->test set the failure reaches the caller as -1. Otherwise the log line is its only
  // trace and the defaults count as done.
  return cr->test ? -1 : 0;
}

// UCP user names are fields of a frame whose separator is '/'.
int ucp_credential(connector_t *c, int option, const char *text) {
  // The option is tested first, so the text is read only for a user name, where it must not be
  // null. The name "ab/cd" gives -1, while the same text under another option gives 0.
  if (option != DORV_KEY_USERNAME || !std::strchr(text, '/')) return 0;
  C_LOG(c, XLOG_ERROR, "%s: %s UCP usernames can't contain '/' characters\n",
        "connector_setcredentials", name_of(c));
  return -1;
}

// An SMPP partner's command status as a UCP error code and text.
int ucp_partner_status(const connectorchild_t *cc, const connector_driver_t *partner, int code,
                       int def, vbuf_t *text) {
  // Without a partner, or with one that speaks another protocol, the code has no meaning in the
  // SMPP map: the caller gets its own default back and `text` stays untouched.
  if (!partner || partner->protocol != PROTOCOL_SMPP) return def;
  kyt::Vbuf scratch;
  // A caller that wants only the code may pass no `text`; the lookup then writes into the scratch
  // buffer, which is dropped on return.
  return map_get_int_string(ucp_conf(connector_conf(cc->connector))->smpp_to_ucp_ec_map, code, def,
                            text ? text : scratch.get());
}

/* ---- Keywords ---- */

// The three map files of a section; one that cannot be read is logged and leaves its map.
int kw_ucp_map(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  kyt::Vbuf file;
  // An absent or empty value is not an error: the map keeps what it has, including anything
  // ucp_defaults loaded into it earlier.
  if (!connector_keyword_value(section, cr, kw, nullptr, file.get()) || file.view().empty()) {
    return 0;
  }
  connector_t *c = cr->connector;
  ucp_conf_t *block = ucp_conf_edit(editable(c));
  int rc;
  // One handler serves three keywords and tells them apart by key. The last branch takes whatever
  // is not named above it, so a fourth map keyword needs a branch of its own.
  if (kw->key == CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP) {
    rc = ucp_read_esme_to_ec_map(block, file.c_str());
  } else if (kw->key == CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP) {
    rc = ucp_read_smpp_nec_to_ucp_map(block, file.c_str());
  } else {
    rc = ucp_read_merr_to_mers_map(block, file.c_str());
  }
  if (rc != 0) {
    C_LOG(c, XLOG_ERROR, "%s: %s Can't read %s file `%s'\n", __func__, name_of(c), kw->name,
          file.c_str());
  }
  // The result is 0 even after a failed read, so the caller does not learn of a bad map file from
  // it.
  return 0;
}

// The map keywords name files that must be read, so they go through kw_ucp_map and carry offset 0.
// DEFAULT_NT needs no handler: it is described by its type and its offset in ucp_conf_t, so KW_INT
// must keep matching the type of that field.
constexpr connector_keyword_t kKeywords[] = {
    CONNECTOR_KEYWORD(SMPP_ESME_TO_UCP_EC_MAP, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED,
                      KW_SPECIAL, 0, 0, KW_CHECK_NONE, kw_ucp_map),
    CONNECTOR_KEYWORD(SMPP_NEC_TO_UCP_MAP, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_SPECIAL,
                      0, 0, KW_CHECK_NONE, kw_ucp_map),
    CONNECTOR_KEYWORD(UCP_MERR_TO_MERS_MAP, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED,
                      KW_SPECIAL, 0, 0, KW_CHECK_NONE, kw_ucp_map),
    CONNECTOR_KEYWORD(DEFAULT_NT, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED, KW_INT,
                      offsetof(ucp_conf_t, default_nt), 0, KW_CHECK_NONE, nullptr),
};

// Keys of the generic table that only some protocols may use, which UCP takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_MTBILLING, CONF_CONNECTOR_ACISIONMODE, CONF_CONNECTOR_AUTHNPI,
    CONF_CONNECTOR_AUTHTON,   CONF_CONNECTOR_AUTHCODE,    CONF_CONNECTOR_PROXY,
    CONF_CONNECTOR_PROXYRAW,
};

// Both words lead to the same protocol with subprotocol 0; UCPS differs only by its TLS flag.
constexpr connector_word_t kWords[] = {
    {"UCP", 0, CONNECTOR_WORD_CSM, 0, nullptr},
    {"UCPS", 0, CONNECTOR_WORD_TLS | CONNECTOR_WORD_CSM, 0, nullptr},
};

}  // namespace

extern "C" {

// The address of this row is also what ucp_conf and ucp_conf_edit pass to find the block in a
// configuration. The create and free hooks, the defaults and the keywords all work on that one
// ucp_conf_t, so they have to change together.
const connector_driver_t ucp_driver = {
    .protocol = PROTOCOL_UCP,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_WINDOW |
            CONNECTOR_DRIVER_SESSIONS | CONNECTOR_DRIVER_MX | CONNECTOR_DRIVER_LISTED,
    .encodings = DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16,
    .window_limit = 99,
    .time_format = &kTimeFormat,
    .conf_create = conf_create,
    .conf_free = conf_free,
    .keywords = kKeywords,
    .nkeywords = std::size(kKeywords),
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

// The fallback to kDefaults lets readers such as ucp_partner_status use the result without a null
// test.
const ucp_conf_t *ucp_conf(const connectorconf_t *cf) {
  const void *block = connectorconf_driverconf(cf, &ucp_driver);
  return block ? static_cast<const ucp_conf_t *>(block) : &kDefaults;
}

// Unlike ucp_conf this passes NULL on instead of falling back, so a writer can never be handed the
// shared constant defaults.
ucp_conf_t *ucp_conf_edit(connectorconf_t *cf) {
  return static_cast<ucp_conf_t *>(connectorconf_driverconf(cf, &ucp_driver));
}

}  // extern "C"
