// The message-handling keywords of CONNECTOR sections: the table (connectorkeywords.def) and the
// rules of its rows.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "connector/connectorkeywords.h"

#include <pcre2.h>
#include <strings.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/mapping.h"
#include "connector/proxy.h"
#include "foundation/charset.h"
#include "foundation/logrotate.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/tcdriver.h"
#include "policy/acl.h"
#include "policy/dlrtype.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"

namespace {

using kyt::connector::editable;
using kyt::connector::name_of;
using kyt::connector::section_text;
using kyt::connector::section_values;
using kyt::connector::set_text;

// The request bit of a report the gateway makes up itself rather than asking the next hop for.
constexpr int kDlrFake = 4;

// The pattern that turns a received text with a link into WAP push.
constexpr char kWapPushPattern[] = "(\\s|^)(https?://[\\S]+)";

std::atomic<int32_t> &word_of(connector_t *c, int word) {
  // Unlike its namesake in connectorflags.cpp this has no null result: a number other than 0 or 1
  // means `flags3`, so a row must carry a word from 0 to 2.
  return word == 0 ? c->flags : word == 1 ? c->flags2 : c->flags3;
}
// Takes no lock itself. The rows run with `flaglock` held by the pass, as kw_routing shows by
// letting it go around its loader.
void set_bits(connector_t *c, int word, int32_t bits, bool on) {
  if (on) {
    word_of(c, word) |= bits;
  } else {
    word_of(c, word) &= ~bits;
  }
}

// A field at `offset` of a row's target record: the configuration, or a protocol's block.
template <class T>
T &field(void *record, int offset) {
  // T must be the type of the member at that offset, as nothing checks it. The row's kind settles
  // the type: int32_t for KW_INT, char * for KW_STR, vbuf_t * for KW_VBUF.
  return *reinterpret_cast<T *>(static_cast<char *>(record) + offset);
}

// Address cells are numbered kind * 4 + which * 2 + direction, as the table's CELL writes them.
constexpr int kDefaultSourceOut = 1;

addressinfo_t &cell(connectorconf_t *cf, int index) {
  // Index 5 is kind 1, which 0, direction 1, that is addressinfo[1][0][1].
  return cf->addressinfo[(index >> 2) & 1][(index >> 1) & 1][index & 1];
}
const addressinfo_t &cell(const connectorconf_t *cf, int index) {
  return cf->addressinfo[(index >> 2) & 1][(index >> 1) & 1][index & 1];
}

// A key as the row sees it: present in the section (or a parent) and allowed on this connector.
struct Value {
  // False both for a key that is absent and for one refused on this connector, so rows treat the
  // two alike.
  bool found = false;
  long number = 0;
  std::string text;
};

Value read(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  Value v;
  // A null row reads as absent, so the result of connector_keyword_find can be passed in untested.
  if (!kw) return v;
  int found = 0;
  v.number = dynconf3_section_get_long_value_or_empty(section, kw->key, 0, &found);
  if (!found) return v;
  section_text(section, kw->key, &v.text);
  // The option check runs only for keys that are present. A refused key leaves `number` and `text`
  // filled, so callers must look at `found` first.
  v.found = connector_valid_option(cr, kw->key, kw->name, kw->inout, kw->need) != 0;
  return v;
}

// Clamps instead of cutting off high bits: with a 64-bit long, 5000000000 becomes 2147483647.
int32_t as_int(long n) {
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

// A check marked verify failed (already logged): a refusal only in verification mode.
int verify(const creation_t *cr) { return cr->test ? -1 : 0; }

// The configuration published before this pass (what threads read now), held while in scope.
class Published {
 public:
  explicit Published(const connector_t *c) {
    void *object = nullptr;
    // The reference keeps the published configuration alive until the destructor releases it, so a
    // pointer from get() must not outlive this object.
    ref_ = c ? refcounter_get(c->conf, &object) : nullptr;
    cf_ = ref_ ? static_cast<const connectorconf_t *>(object) : nullptr;
  }
  ~Published() { refobj_release(ref_); }
  Published(const Published &) = delete;
  Published &operator=(const Published &) = delete;
  const connectorconf_t *get() const { return cf_; }

 private:
  refobj_t *ref_;
  const connectorconf_t *cf_;
};

// A general option of the configuration being applied, read without the store's lock: the pass
// runs inside the store's section iteration, which holds it.
long general_long(const creation_t *cr, conf_name_t key, long def) {
  if (!cr->dc3) return def;
  // A section made by hand with just the store, its number and its values is enough for a look-up
  // that does not go on to parents.
  conf_section_t general{};
  general.conf = cr->dc3;
  general.section_no = CONF_SECTION_GENERAL;
  general.values = cr->dc3->values;
  return dynconf3_section_get_long_value_without_inheritance(&general, key, def);
}

/* ---- Rows with their own rule ---- */

// The incoming and outgoing text character codes, the output encodings they narrow and the
// conversion bit.
int kw_charsets(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  const char *pname = protocol_name(c->protocol);
  // One row settles three keys: the common one stands in for _IN or _OUT, whichever is absent or
  // refused.
  const Value both = read(section, cr, kw);
  const connector_keyword_t *in_kw =
      connector_keyword_find(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN);
  const connector_keyword_t *out_kw =
      connector_keyword_find(CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT);
  const Value in = read(section, cr, in_kw);
  const Value out = read(section, cr, out_kw);
  bool failed = false;
  const uint32_t caps = connector_caps(c);
  const bool utf8 = caps & CONNECTOR_DRIVER_TEXT_UTF8;
  const bool ucs2 = caps & CONNECTOR_DRIVER_TEXT_UCS2;
  const connector_word_t *dialect = connector_dialect(c);
  const uint32_t dialect_flags = dialect ? dialect->flags : 0;
  const bool own_text = dialect_flags & CONNECTOR_WORD_OWN_TEXT;

  if (in.found || both.found) {
    const Value &v = in.found ? in : both;
    const int code = connector_parse_charcode(c, (in.found ? in_kw : kw)->name, v.text.c_str());
    // These two codes also set the soft default. UTF8 sets only the main one, and only when the
    // driver can carry it.
    if (code == CHARSET_GSM || code == CHARSET_LATIN1) {
      cf->default_charcode_text_in = cf->default_charcode_text_in_soft = code;
      c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    } else if (code == CHARSET_UTF8 && utf8) {
      cf->default_charcode_text_in = code;
      c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    } else {
      C_LOG(c, XLOG_WARNING,
            "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_IN. The only valid "
            "values for protocol %s are %s.\n",
            __func__, name_of(c), code, pname, utf8 ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
      // The failure is remembered rather than returned, so that the outgoing key is still applied.
      failed = true;
    }
  }

  // A dialect that handles its own text does not look at the outgoing key at all.
  if ((out.found || both.found) && !own_text) {
    const Value &v = out.found ? out : both;
    const int code = connector_parse_charcode(c, (out.found ? out_kw : kw)->name, v.text.c_str());
    uint32_t &enc = cf->supported_output_encodings;
    bool taken = false;
    switch (code) {
      case CHARSET_GSM:
        enc &= ~DORV_ENCODING_LATIN1;
        taken = true;
        break;
      case CHARSET_LATIN1:
        // The only case that adds an encoding: LATIN1 is switched on even if the connector did not
        // list it before. The other cases only take encodings away.
        enc = (enc & ~(DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_GSM_CIMD2)) | DORV_ENCODING_LATIN1;
        taken = true;
        break;
      case CHARSET_UCS2:
        enc &= ~(DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_GSM_PACKED | DORV_ENCODING_GSM_CIMD2 |
                 DORV_ENCODING_UTF8 | DORV_ENCODING_LATIN1);
        taken = ucs2;
        break;
      case CHARSET_UTF8:
        enc &= ~(DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1);
        taken = utf8;
        break;
      default:
        break;
    }
    if (taken) {
      cf->default_charcode_text_out = code;
      c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
    } else {
      const char *valid = utf8 && ucs2 ? "GSM7, LATIN1, UTF8 and UCS2"
                          : utf8       ? "GSM7, LATIN1 and UTF8"
                          : ucs2       ? "GSM7, LATIN1 and UCS2"
                                       : "GSM7 and LATIN1";
      C_LOG(c, XLOG_WARNING,
            "%s: Connector %s has invalid value %d for DEFAULT_CHARCODE_TEXT/_OUT. The only valid "
            "values for protocol %s are %s.\n",
            __func__, name_of(c), code, pname, valid);
      failed = true;
    }
  }

  // Placed after the keys so that an outgoing code given in the section wins; INT32_MIN means that
  // none has been set.
  if ((dialect_flags & CONNECTOR_WORD_UTF8_OUT) && cf->default_charcode_text_out == INT32_MIN) {
    cf->default_charcode_text_out = CHARSET_UTF8;
    c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
  }
  if (own_text) c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
  // A general default code above 0 turns conversion on even when this section names no code.
  if (general_long(cr, CONF_DEFAULT_CHARCODE_TEXT, 0) > 0) {
    c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
  }
  C_LOG(c, XLOG_DEBUG2, "%s: %s convert? %s default_out %d force_charcode %d in_soft %d\n",
        __func__, name_of(c), (c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT) ? "yes" : "no",
        cf->default_charcode_text_out, cf->force_charcode, cf->default_charcode_text_in_soft);
  return failed ? verify(cr) : 0;
}

int kw_mapping(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found || v.text.empty()) return 0;
  connectorconf_t *cf = editable(cr->connector);
  // The old mapping goes before the new one is loaded, so a file that can't be read leaves the
  // connector without a mapping. An absent or empty value keeps the present one.
  mapping_free(cf->mapping);
  cf->mapping = mapping_load(v.text.c_str());
  if (cf->mapping) return 0;
  C_LOG(cr->connector, XLOG_ERROR, "%s: %s Can't load MAPPING file `%s'\n", __func__,
        name_of(cr->connector), v.text.c_str());
  return verify(cr);
}

int kw_force_vp(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found) return 0;
  connectorconf_t *cf = editable(cr->connector);
  if (v.text.empty()) {
    // An empty value is not the same as an absent key: -2 counts as set, and
    // connector_foption_getint returns it, whereas INT32_MIN would read as missing.
    cf->force_vp = -2;
    return 0;
  }
  const char *s = v.text.c_str();
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(s, &end, 10);
  // Text that does not start with a number leaves the field as it was, without a log line.
  // Trailing text is ignored, so "60x" gives 60.
  if (end != s && errno != ERANGE && n >= INT32_MIN && n <= INT32_MAX) {
    cf->force_vp = static_cast<int32_t>(n);
  }
  return 0;
}

int kw_dlr_text_format(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found) return 0;
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  if (v.number >= 0 && v.number <= 7) {
    cf->dlr_text_format = static_cast<int32_t>(v.number);
    return 0;
  }
  C_LOG(c, XLOG_ERROR,
        "%s: %s Value %ld for DLR_TEXT_FORMAT is invalid, must be between 0 and 7.\n", __func__,
        name_of(c), v.number);
  // A value such as 8 falls back to 0 in normal running and refuses the section only in
  // verification mode.
  cf->dlr_text_format = 0;
  return verify(cr);
}

// What the protocol itself offers. REQUIRES: `flaglock` held (a row may read the flag words).
bool dlr_support_of(const connector_t *c) {
  // A connector without a driver, or a driver without this callback, counts as supporting reports.
  return !c->driver || !c->driver->dlr_support || c->driver->dlr_support(c) != 0;
}

int kw_dlr_support(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  connector_t *c = cr->connector;
  const Value v = read(section, cr, kw);
  // Without the key the protocol's own answer sets or clears the bit. dlr_support_of is used
  // because connector_dlrsupport takes `flaglock` itself.
  set_bits(c, kw->target, kw->bit, v.found ? v.number > 0 : dlr_support_of(c));
  return 0;
}

// ROUTING and REDIRECT_ROUTING: the list loaders take other locks, so the flag lock is let go.
int kw_routing(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found || v.text.empty()) return 0;
  connector_t *c = cr->connector;
  // The section's text is read before the lock is dropped and the configuration pointer is fetched
  // only after it is taken again, so nothing read under the lock is relied on across the gap.
  mutex_unlock(c->flaglock);
  routelist_s *list = routelist_load(nullptr, v.text.c_str());
  mutex_lock(c->flaglock);
  connectorconf_t *cf = editable(c);
  (kw->key == CONF_CONNECTOR_ROUTING ? cf->routelist : cf->redirect_routelist) = list;
  return 0;
}

int kw_failover_all_to_self(conf_section_t *section, creation_t *cr,
                            const connector_keyword_t *kw) {
  connector_t *c = cr->connector;
  const Value v = read(section, cr, kw);
  if (v.found) set_bits(c, kw->target, kw->bit, v.number > 0);
  connectorconf_t *cf = editable(c);
  // Tests the flag word rather than the value just read, so a bit set earlier counts as well.
  // `failover_all` is seen only if its own row has been applied before this one.
  if (!(word_of(c, kw->target) & kw->bit) || !cf->failover_all) return 0;
  C_LOG(c, XLOG_ERROR,
        "%s: %s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and can't "
        "both be set. FAILOVER_ALL ignored.\n",
        __func__, name_of(c));
  // FAILOVER_ALL_TO_SELF wins: the other option is removed, and verification mode also reports the
  // conflict as a failure.
  set_text(cf->failover_all, nullptr);
  return verify(cr);
}

int kw_default_msgtype(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found) return 0;
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  static constexpr struct {
    const char *word;
    int type;
  } kTypes[] = {{"NORMAL", DORV_MSGTYPE_NORMAL},
                {"SMS", DORV_MSGTYPE_NORMAL},
                {"EMAIL", DORV_MSGTYPE_EMAIL},
                {"MMS", DORV_MSGTYPE_MMS},
                {"FAX", DORV_MSGTYPE_FAX}};
  int rc = 0;
  int type = -1;
  for (const auto &t : kTypes) {
    if (strcasecmp(v.text.c_str(), t.word) == 0) type = t.type;
  }
  // An unknown word is stored as NORMAL, and the refusal is kept in `rc` so that the checks below
  // still run.
  if (type < 0) {
    C_LOG(c, XLOG_ERROR, "%s: %s Unrecognized DEFAULT_MSGTYPE `%s'\n", __func__, name_of(c),
          v.text.c_str());
    rc = verify(cr);
    type = DORV_MSGTYPE_NORMAL;
  }
  cf->default_msgtype = type;
  // Needs `parsemessage` to have been applied already. The clash sets the instances to 0 but does
  // not turn the result into an error.
  if (cf->parsemessage && type != DORV_MSGTYPE_NORMAL && type != DORV_MSGTYPE_MMS) {
    C_LOG(c, XLOG_WARNING, "%s: Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s\n", __func__,
          v.text.c_str());
    c->instances = 0;
  }
  if ((connector_caps(c) & CONNECTOR_DRIVER_MAIL) && c->type == CONNECTOR_TYPE_INCOMING &&
      type == DORV_MSGTYPE_EMAIL && !connector_option_get(c, DORV_KEY_DOMAIN)) {
    C_LOG(c, XLOG_WARNING, "%s: Missing domain name for incoming %s connector %s\n", __func__,
          protocol_name(c->protocol), name_of(c));
  }
  return rc;
}

int kw_notify(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  int found = 0;
  dynconf3_section_get_long_value_or_empty(section, kw->key, 0, &found);
  if (!found || !connector_valid_option(cr, kw->key, kw->name, kw->inout, kw->need)) return 0;
  // The key may hold several values, and read() yields only one text, so presence and permission
  // are checked by hand above and the whole list is fetched here.
  pbuf_t *values = section_values(section, kw->key);
  connectorconf_t *cf = editable(cr->connector);
  pbuf_free_ptr(&cf->notifiers);
  cf->notifiers = notifier_create_from_list(values);
  pbuf_free(values);
  return 0;
}

// An interval and a count written as ERROR_LIMIT is; anything else refuses the section.
int kw_flood(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found) return 0;
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  // The old filter is freed first, so after a malformed value the field is null. The -1 below
  // holds outside verification mode as well, since it does not go through verify().
  flood_free(static_cast<flood_t *>(cf->flood_filter));
  cf->flood_filter = flood_from_string(v.text.c_str());
  if (!cf->flood_filter) {
    C_LOG(c, XLOG_ERROR, "%s: %s FLOOD value `%s' is not in the form `interval:count'\n", __func__,
          name_of(c), v.text.c_str());
    return -1;
  }
  return 0;
}

// A section that drops CHARGES keeps the list named before.
int kw_charges(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  const Value v = read(section, cr, kw);
  if (v.found) {
    // An empty value takes the list away, which is different from leaving the key out.
    cf->charges = v.text.empty() ? nullptr : filterlist_findbyname(v.text.c_str());
  } else {
    const Published before(c);
    // When the editable configuration is the published one itself there is nothing to carry over.
    if (before.get() && before.get() != cf) cf->charges = before.get()->charges;
  }
  return 0;
}

int kw_acl(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found || v.text.empty()) return 0;
  // One function serves several rows: `target` is the offset of the list in the configuration, and
  // `bit` is no flag here but the second argument of acl_load.
  acl_s *&list = field<acl_s *>(editable(cr->connector), kw->target);
  acl_destroy(list);
  list = acl_load(v.text.c_str(), kw->bit);
  return 0;
}

int kw_autowappush_in(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found || v.number <= 0) return 0;
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  // The same pattern is compiled twice, once for plain bytes and once with PCRE2_UTF, each into a
  // slot of its own.
  for (auto [slot, options] : {std::pair{&cf->wap_regexp_in, 0u},
                               std::pair{&cf->wap_regexp_in_utf8, uint32_t{PCRE2_UTF}}}) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kWapPushPattern),
                                   PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
    if (!re) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      C_LOG(c, XLOG_ERROR, "%s: AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.\n",
            __func__, reinterpret_cast<const char *>(message), static_cast<long>(offset));
      return -1;
    }
    // The old expression is freed only after the new one has compiled, so an error leaves this
    // slot as it was.
    pcre2_code_free(static_cast<pcre2_code *>(*slot));
    *slot = re;
  }
  return 0;
}

int kw_interfaceversion(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found) return 0;
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  // Drivers with this capability keep the version as free text; the others need a number and go on
  // below.
  if (connector_caps(c) & CONNECTOR_DRIVER_VERSION_TEXT) {
    set_text(cf->interfaceversion_str, v.text.c_str());
    return 0;
  }
  const char *s = v.text.c_str();
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(s, &end, 10);
  // The whole text must be a number here: "34x" is refused because `end` does not reach the end of
  // the text.
  if (end == s || *end || errno == ERANGE || n < 0 || n > INT32_MAX) {
    C_LOG(c, XLOG_ERROR,
          "%s: %s INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n",
          __func__, name_of(c));
    return -1;
  }
  cf->interfaceversion = static_cast<int32_t>(n);
  c->flags2 |= CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN;
  // A value of 33 or less turns HEXID on without looking at whether it was decided before. An
  // explicit HEXID=0 therefore prevails only if its row is applied after this one.
  if (n <= 33) {
    c->flags |= CONNECTOR_FLAG_HEXID;
    c->flags2 |= CONNECTOR_FLAG2_HEXID_DECIDED;
  }
  return 0;
}

// HEXID given with either value decides the question: interface version 3.3 no longer implies it.
int kw_hexid(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found) return 0;
  connector_t *c = cr->connector;
  // Both outcomes are written, so a value of 0 also takes away a bit that the interface version
  // had set.
  set_bits(c, 0, kw->bit, v.number > 0);
  c->flags2 |= CONNECTOR_FLAG2_HEXID_DECIDED;
  return 0;
}

int kw_errorcode_map(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found || v.text.empty()) return 0;
  connector_t *c = cr->connector;
  connectorconf_t *cf = editable(c);
  // Freed before the file is read: a failed load does not bring the earlier map back, and the
  // error path has to null the field so that it does not point at freed memory.
  map_free(static_cast<map_t *>(cf->errorcode_map));
  map_t *map = map_create(MAP_INT);
  if (map_read(map, v.text.c_str()) == 0) {
    cf->errorcode_map = map;
    return 0;
  }
  map_free(map);
  cf->errorcode_map = nullptr;
  C_LOG(c, XLOG_ERROR, "%s: %s Can't read ERRORCODE_MAP file `%s'\n", __func__, name_of(c),
        v.text.c_str());
  return verify(cr);
}

int kw_prompt(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  if (!v.found) return 0;
  connectorconf_t *cf = editable(cr->connector);
  vbuf_destroy(cf->prompt);
  // The newline is part of the stored prompt, so an empty value gives a prompt of one newline
  // rather than none.
  cf->prompt = vbuf_createbuf((v.text + "\n").c_str());
  return 0;
}

// ENABLE_MESSAGEBODY and ENABLE_MESSAGEOPTION: on unless the general DISABLE_ key says otherwise.
int kw_enable_dblog(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  const Value v = read(section, cr, kw);
  bool on;
  if (v.found) {
    on = v.number > 0;
  } else {
    // The general switches arrive through `cr` and count only when the section is silent; a value
    // of 1 in the section turns the bit on even if the general key disabled it.
    on = !(kw->key == CONF_CONNECTOR_ENABLE_MESSAGEBODY ? cr->disable_messagebody
                                                        : cr->disable_messageoption);
  }
  set_bits(cr->connector, kw->target, kw->bit, on);
  return 0;
}

/* ---- The table ---- */

constexpr connector_kw_func_t kw_NONE = nullptr;

// These short names exist only while the table is expanded and are undefined right after it, so
// that they can't clash with other code.
#define BOTH CONNECTOR_OPTION_BOTH
#define OUT CONNECTOR_OPTION_OUT
#define IN CONNECTOR_OPTION_IN
#define ANY CONNECTOR_NEED_ANY
#define LISTED CONNECTOR_NEED_LISTED
#define WITHOUT(capability) (CONNECTOR_NEED_WITHOUT | CONNECTOR_DRIVER_##capability)
#define F(name) static_cast<int>(offsetof(connectorconf_t, name))
#define CELL(kind, which, direction) ((kind)*4 + (which)*2 + (direction))
// One row name builds several things: FLOOD becomes CONF_CONNECTOR_FLOOD and the text "FLOOD". The
// last argument picks the rule, so `flood` gives kw_flood and NONE gives the null pointer kw_NONE.
#define KW(key, direction, need, kind, target, bit, dflt, check, func)        \
  {CONF_CONNECTOR_##key,      #key, direction,        need,     kind, target, \
   static_cast<int32_t>(bit), dflt, KW_CHECK_##check, kw_##func},
const connector_keyword_t kTable[] = {
#include "connector/connectorkeywords.def"
};
#undef KW
#undef CELL
#undef F
#undef WITHOUT
#undef LISTED
#undef ANY
#undef IN
#undef OUT
#undef BOTH

/* ---- Rows without their own rule ---- */

// Applies a row of the table, or (`owner`) a row of the connector's protocol row, whose offsets
// are into its block.
int apply_row(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw,
              const connector_driver_t *owner) {
  connector_t *c = cr->connector;
  if (kw->kind == KW_SPECIAL) return kw->special(section, cr, kw);
  // These kinds store nothing when applied. Leaving before read() also means that the option check
  // is not made for them here.
  if (kw->kind == KW_WITH || kw->kind == KW_VALUE) return 0;
  connectorconf_t *cf = editable(c);
  // A protocol row's offset counts from the protocol's block, a table row's from the
  // configuration; mixing them up would write into an unrelated field. Without a block the row is
  // skipped.
  void *target = owner ? connectorconf_driverconf(cf, owner) : cf;
  if (!target) return 0;
  Value v = read(section, cr, kw);
  // For this kind `bit` holds the key of a substitute row, not a flag. The substitute passes its
  // own checks, and its value lands in this row's target.
  if (!v.found && kw->kind == KW_INT_OR) {
    v = read(section, cr, connector_keyword_find(static_cast<conf_name_t>(kw->bit)));
  }
  if (!v.found) {
    if (kw->kind == KW_ADDR_TON || kw->kind == KW_ADDR_NPI) {
      // Not reset by a pass: a removed key leaves the number the running configuration has,
      // unless this pass's protocol defaults set one already.
      int32_t &mine = kw->kind == KW_ADDR_TON ? cell(cf, kw->target).ton : cell(cf, kw->target).npi;
      const Published before(c);
      // -1 marks a number that nothing has set in this pass; only then is the running value
      // carried over.
      if (mine == -1 && before.get() && before.get() != cf) {
        const addressinfo_t &old = cell(before.get(), kw->target);
        mine = kw->kind == KW_ADDR_TON ? old.ton : old.npi;
      }
    } else if (kw->kind == KW_TONNPI) {
      int32_t &slot = cf->tonnpi_values[kw->target];
      // Slots from 4 on follow the default outgoing source address, 4 its ton and the next its
      // npi, so those cells must be settled first. Lower slots take the row's default only while
      // they are still -1.
      if (kw->target >= 4) {
        const addressinfo_t &source = cell(cf, kDefaultSourceOut);
        slot = kw->target == 4 ? source.ton : source.npi;
      } else if (slot == -1) {
        slot = kw->dflt;
      }
    }
    return 0;
  }
  const char *text = v.text.c_str();
  switch (kw->kind) {
    case KW_DOPT:
      connector_option_add(c, kw->target, text);
      break;
    case KW_DOPT_INT:
      connector_option_addint(c, kw->target, as_int(v.number));
      break;
    case KW_DOPT_POS:
      // Zero and negative values are dropped and leave the option as it was, while KW_DOPT_INT
      // stores them.
      if (v.number > 0) connector_option_addint(c, kw->target, as_int(v.number));
      break;
    case KW_FOPT:
      connector_foption_add(c, kw->target, text);
      break;
    case KW_FOPT_INT:
      connector_foption_addint(c, kw->target, as_int(v.number));
      break;
    case KW_INT:
    case KW_INT_OR:
      field<int32_t>(target, kw->target) = as_int(v.number);
      break;
    case KW_CHARCODE: {
      const int code = connector_parse_charcode(c, kw->name, text);
      // An unknown code comes back as -1, already logged, and the field keeps its value.
      if (code >= 0) field<int32_t>(target, kw->target) = code;
      break;
    }
    case KW_STR:
      set_text(field<char *>(target, kw->target), text);
      break;
    case KW_NAME:
      // An empty value becomes null here, while KW_STR above stores it as an empty string.
      set_text(field<char *>(target, kw->target), *text ? text : nullptr);
      break;
    case KW_VBUF: {
      vbuf_t *&buf = field<vbuf_t *>(target, kw->target);
      vbuf_destroy(buf);
      buf = *text ? vbuf_createbuf(text) : nullptr;
      break;
    }
    case KW_FLAG:
      set_bits(c, kw->target, kw->bit, v.number > 0);
      break;
    case KW_FLAG_CLEAR:
      // Works one way only: a positive value clears the bit, but 0 does not set it. KW_FLAG writes
      // the bit in both cases.
      if (v.number > 0) set_bits(c, kw->target, kw->bit, false);
      break;
    case KW_ADDR:
      set_text(cell(cf, kw->target).address, *text ? text : nullptr);
      break;
    case KW_ADDR_TON:
      cell(cf, kw->target).ton = as_int(v.number);
      break;
    case KW_ADDR_NPI:
      cell(cf, kw->target).npi = as_int(v.number);
      break;
    case KW_TONNPI:
      cf->tonnpi_values[kw->target] = as_int(v.number);
      break;
    case KW_VALUE:
    case KW_WITH:
    case KW_SPECIAL:
      break;
  }
  return 0;
}

}  // namespace

extern "C" {

int connector_dlrsupport(connector_t *c) {
  if (!c) return 0;
  // The driver's answer must be asked for under this lock, because it may read the flag words.
  kyt::MutexLock guard(c->flaglock);
  return dlr_support_of(c) ? 1 : 0;
}

int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced) {
  if (forced) *forced = 0;
  // Comes before the forced value, so an entry with an original id gives 0 even on a connector
  // that forces reports.
  if (qe_option_get(qe, DORV_KEY_ORIGINAL_ID)) return 0;
  const connectorconf_t *cf = connector_conf(cc ? cc->connector : nullptr);
  // A negative value means nothing is forced, while 0 is a forced "no report" and also sets
  // *forced. After it come the entry's own value and then the connector's default.
  if (cf && cf->force_dlr_out >= 0) {
    if (forced) *forced = 1;
    CC_LOG(cc, XLOG_DLR | XLOG_DEBUG2, "%s: %s force dlr %d\n", __func__, name_of(cc),
           cf->force_dlr_out);
    return cf->force_dlr_out;
  }
  const int own = qe_option_getint(qe, DORV_KEY_DLR, INT32_MIN);
  if (own != INT32_MIN) {
    CC_LOG(cc, XLOG_DLR | XLOG_DEBUG2, "%s: %s using QE->dlr %d\n", __func__, name_of(cc), own);
    return own;
  }
  const int dflt = cf ? cf->default_dlr_out : 0;
  CC_LOG(cc, XLOG_DLR | XLOG_DEBUG2, "%s: %s using default dlr %d\n", __func__, name_of(cc), dflt);
  return dflt;
}

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *source, const char *destination) {
  if (cc_getproxyflags(cc) & PROXYCONFIG_RAW) return 0;
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NOT_SET);
  // Reports and deletions do not ask for a report themselves, so they leave before anything is
  // recorded.
  if (type == DORV_MSGTYPE_DLR || type == DORV_MSGTYPE_DELETE || type == DORV_MSGTYPE_DELETE_RESP) {
    return 0;
  }
  int forced = 0;
  const int dlr = connector_getdlrvalue(cc, qe, &forced);
  if (dlr == 0) return 0;
  connector_t *c = cc ? cc->connector : nullptr;
  // Zeroed because connector_get_all_flags fills only the first element when there is no
  // connector.
  int32_t flags[3] = {0, 0, 0};
  connector_get_all_flags(c, flags);
  // The whole value is dropped, not just the fake bit: with the suppress flag set, 5 (4 + 1) gives
  // 0 and not 1.
  if ((dlr & kDlrFake) && (flags[1] & CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR)) {
    CC_LOG(cc, XLOG_DLR | XLOG_DEBUG2, "%s: %s ignore fake dlr value %d\n", __func__, name_of(cc),
           dlr);
    return 0;
  }
  // Called before the final decision, so it also happens when this function goes on to return 0.
  dlr_setsubmitted_or_fake(cc, qe, source, destination);
  // The value is passed on when it was forced or when either flag is set; otherwise the caller
  // gets 0 although the entry asked for a report.
  if (forced || (flags[1] & CONNECTOR_FLAG2_DLR_SUPPORT) || (flags[0] & CONNECTOR_FLAG_NODLR)) {
    return dlr;
  }
  return 0;
}

const connector_keyword_t *const connector_keywords = kTable;
// Taken from the table's size, so it follows the rows of connectorkeywords.def by itself.
const int connector_keywords_count = static_cast<int>(sizeof kTable / sizeof kTable[0]);

const connector_keyword_t *connector_keyword_find(conf_name_t key) {
  // The pass looks a row up for every key of every section: index the table by key once.
  static const std::array<const connector_keyword_t *, CONF_NAME_COUNT> by_key = [] {
    std::array<const connector_keyword_t *, CONF_NAME_COUNT> index{};
    // If two rows had the same key, the later one would win. Keys without a row stay null.
    for (const connector_keyword_t &kw : kTable) index[kw.key] = &kw;
    return index;
  }();
  // The range is tested before the array is touched. A key with no row in the table is then looked
  // up among the keywords of the protocols.
  if (key > CONF_NO_NAME && key < CONF_NAME_COUNT && by_key[key]) return by_key[key];
  return connector_driver_keyword(key, nullptr);
}

int connector_keyword_apply(conf_section_t *section, creation_t *cr, conf_name_t key) {
  if (!cr || !cr->connector) return 0;
  const connector_keyword_t *kw = connector_keyword_find(key);
  if (!kw) return 0;
  const connector_driver_t *owner = nullptr;
  // The owner counts only if the row found is the protocol's own. For a row of the common table it
  // is reset, so that the offset is applied to the configuration.
  if (connector_driver_keyword(key, &owner) != kw) owner = nullptr;
  if (owner && owner != cr->connector->driver) {
    // Another protocol's keyword: ignored here, with the refusal line unless anyone may give it.
    if (kw->need != CONNECTOR_NEED_ANY) read(section, cr, kw);
    return 0;
  }
  return apply_row(section, cr, kw, owner);
}

int connector_keyword_value(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw,
                            long *number, vbuf_t *text) {
  const Value v = read(section, cr, kw);
  if (number) *number = v.found ? v.number : 0;
  if (text) {
    // Emptied whether or not the key is found, so a buffer used again does not keep the text of an
    // earlier call.
    vbuf_truncatehead(text, vbuf_length(text));
    if (v.found) vbuf_append2(text, v.text.data(), static_cast<int>(v.text.size()));
  }
  return v.found ? 1 : 0;
}

int connector_parse_charcode(connector_t *c, const char *key, const char *text) {
  static constexpr struct {
    const char *name;
    int code;
  } kNames[] = {
      {"GSM7", CHARSET_GSM},          {"IA5", CHARSET_GSM},       {"GSM-7", CHARSET_GSM},
      {"8BIT", CHARSET_8BIT},         {"LATIN1", CHARSET_LATIN1}, {"LATIN-1", CHARSET_LATIN1},
      {"ISO-8859-1", CHARSET_LATIN1}, {"UCS2", CHARSET_UCS2},     {"UCS-2", CHARSET_UCS2},
      {"UTF8", CHARSET_UTF8},         {"UTF-8", CHARSET_UTF8}};
  if (!key) key = "";
  if (text && *text) {
    // Names are tried first, in any letter case, and several spellings share a code; a decimal
    // number is the second choice.
    for (const auto &n : kNames) {
      if (strcasecmp(text, n.name) == 0) return n.code;
    }
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    // The whole text must be digits, so "8x" is unknown. Any number from 0 to INT_MAX is returned,
    // known code or not, and the caller decides which ones it accepts.
    if (!*end && errno != ERANGE && n >= 0 && n <= INT_MAX) return static_cast<int>(n);
  }
  if (c) {
    C_LOG(c, XLOG_WARNING, "%s: %s has unknown value for %s: `%s'\n", __func__, name_of(c), key,
          text ? text : "");
  } else {
    xlog(XLOG_WARNING, "%s: unknown value for %s: `%s'\n", __func__, key, text ? text : "");
  }
  // Outside the range of valid codes, so callers can tell it apart: apply_row keeps the old value,
  // and kw_charsets takes its failure branch.
  return -1;
}

}  // extern "C"
