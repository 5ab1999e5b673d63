// The message-handling keyword table: its invariants, every keyword read back from its target on
// each protocol it allows, the direction and protocol restrictions, the checks that refuse in
// verification mode, and the rules where one keyword decides over another.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "connector/connectorkeywords.h"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "connector/connectortype.h"
#include "connector/mapping.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"

namespace {

// The protocols a CONNECTOR section can name.
const std::vector<protocol_t> kProtocols = {
    PROTOCOL_DORV, PROTOCOL_HTTP, PROTOCOL_SMTP, PROTOCOL_UCP,    PROTOCOL_CIMD2,
    PROTOCOL_SMPP, PROTOCOL_OIS,  PROTOCOL_GSM,  PROTOCOL_FESK,   PROTOCOL_MM1,
    PROTOCOL_EAIF, PROTOCOL_MM7,  PROTOCOL_PAP,  PROTOCOL_CMGPAP, PROTOCOL_DLL};

bool allows(const connector_keyword_t &kw, protocol_t p) {
  return kw.protomask == 0 || (kw.protomask & PROTOMASK(p));
}

int32_t word(const connector_t *c, int w) {
  return w == 0 ? c->flags : w == 1 ? c->flags2 : c->flags3;
}

int32_t int_at(const connectorconf_t *cf, int offset) {
  return *reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(cf) + offset);
}
const char *text_at(const connectorconf_t *cf, int offset) {
  return *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(cf) + offset);
}
const addressinfo_t &cell(const connectorconf_t *cf, int index) {
  return cf->addressinfo[(index >> 2) & 1][(index >> 1) & 1][index & 1];
}
std::string str(const char *s) { return s ? s : "<none>"; }
std::string str(const vbuf_t *b) { return b ? vbuf_notnull(b) : "<none>"; }

TEST(KeywordTable, Invariants) {
  dorv_init_options();
  std::set<conf_name_t> seen;
  for (int i = 0; i < connector_keywords_count; i++) {
    const connector_keyword_t &kw = connector_keywords[i];
    SCOPED_TRACE(kw.name);
    EXPECT_TRUE(seen.insert(kw.key).second) << "keyword twice";
    EXPECT_EQ(connector_keyword_find(kw.key), &kw);

    const conf_key_t *reg = nullptr;
    for (int k = 0; k < conf_keys_count; k++) {
      if (conf_keys[k].key == kw.key && std::strcmp(conf_keys[k].name, kw.name) == 0) {
        reg = &conf_keys[k];
      }
    }
    ASSERT_NE(reg, nullptr) << "not a registered key of that name";
    EXPECT_EQ(reg->section_no, CONF_SECTION_CONNECTOR);
    EXPECT_NE(reg->importance, CONF_REPLACED);

    switch (kw.kind) {
      case KW_DOPT:
      case KW_DOPT_INT:
      case KW_DOPT_POS:
      case KW_FOPT:
      case KW_FOPT_INT:
        EXPECT_NE(dorv_getkwhfromkey(kw.target), nullptr) << "option " << kw.target;
        break;
      case KW_INT:
      case KW_INT_OR:
      case KW_CHARCODE:
      case KW_STR:
      case KW_NAME:
      case KW_VBUF:
        EXPECT_GE(kw.target, 0);
        EXPECT_LE(kw.target + 4, static_cast<int>(sizeof(connectorconf_t)));
        break;
      case KW_FLAG:
      case KW_FLAG_CLEAR:
        EXPECT_TRUE(kw.target >= 0 && kw.target <= 2);
        EXPECT_NE(kw.bit, 0);
        break;
      case KW_ADDR:
      case KW_ADDR_TON:
      case KW_ADDR_NPI:
        EXPECT_TRUE(kw.target >= 0 && kw.target < 8);
        break;
      case KW_TONNPI:
        EXPECT_TRUE(kw.target >= 0 && kw.target < 6);
        break;
      case KW_WITH: {
        const connector_keyword_t *lead =
            connector_keyword_find(static_cast<conf_name_t>(kw.target));
        ASSERT_NE(lead, nullptr);
        EXPECT_EQ(lead->kind, KW_SPECIAL) << "applied by a row with a rule of its own";
        break;
      }
      case KW_VALUE:
        break;
      case KW_SPECIAL:
        EXPECT_NE(kw.special, nullptr);
        break;
    }
    if (kw.kind == KW_INT_OR) {
      const connector_keyword_t *from = connector_keyword_find(static_cast<conf_name_t>(kw.bit));
      ASSERT_NE(from, nullptr);
      EXPECT_EQ(from->kind, KW_VALUE);
      EXPECT_EQ(from->dflt, kw.dflt) << "the stand-in key's default is this one's";
    }
    EXPECT_EQ(kw.special != nullptr, kw.kind == KW_SPECIAL);
  }
}

// Keys the store accepts and drops: a row for them can never see a value.
bool dropped_by_store(conf_name_t key);

TEST(KeywordTable, RowsOfUnusedKeys) {
  std::vector<std::string> unused;
  for (int i = 0; i < connector_keywords_count; i++) {
    if (dropped_by_store(connector_keywords[i].key)) unused.push_back(connector_keywords[i].name);
  }
  // UCS2MAPPING, the positive twin of NOUCS2MAPPING, waits for the key table to read it.
  EXPECT_EQ(unused, std::vector<std::string>{"UCS2MAPPING"});
}

class Keywords : public kyt::test::ConnectorFixture {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }

  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    creation_init(&cr);
  }
  void TearDown() override {
    creation_clear(&cr);
    if (store) dynconf3_discard(store);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  bool load(const std::string &text) {
    kyt::test::write_file(dir.file("server.cfg"), text);
    if (store) dynconf3_discard(store);
    store = dynconf3_new();
    cr.dc3 = store;
    return store != nullptr;
  }
  conf_section_t *section(const std::string &name) {
    return store ? dynconf3_find_section(store, CONF_SECTION_CONNECTOR, name.c_str()) : nullptr;
  }

  connector_t *connector(protocol_t p, int type, int subprotocol = 0) {
    const std::string name = std::string(protocol_name(p)) +
                             (type == CONNECTOR_TYPE_INCOMING ? "-in" : "-out") +
                             std::to_string(subprotocol);
    connector_t *c = connector_getbyname2(name.c_str(), 1);
    if (!c) {
      c = make(name.c_str(), type, p);
      c->subprotocol = subprotocol;
    }
    return c;
  }

  // One pass as the configuration pass makes it: a fresh configuration (which `before` may
  // prepare as the pass's earlier steps would), the flag words reset, the keys applied under the
  // flag lock in the order given, the configuration published. The first refusal ends it.
  int pass(connector_t *c, const std::string &name, const std::vector<conf_name_t> &keys,
           const std::function<void(connectorconf_t *)> &before = {}) {
    cr.connector = c;
    cr.rc = 0;
    connectorconf_t *cf = connector_conf_begin(c);
    connector_resetflags(c);
    if (before) before(cf);
    int rc = 0;
    {
      kyt::MutexLock guard(c->flaglock);
      for (conf_name_t key : keys) {
        rc = connector_keyword_apply(section(name), &cr, key);
        if (rc != 0) break;
      }
      // Whatever a row lets go of, it holds again before it returns.
      EXPECT_NE(pthread_mutex_trylock(&c->flaglock->mutex), 0) << "flag lock released";
    }
    connector_conf_publish(c);
    connector_conf_unpin();
    return rc;
  }

  const connectorconf_t *conf(connector_t *c) {
    connector_conf_unpin();
    return connector_conf(c);
  }

  kyt::test::TempDir dir;
  dynconf3_t *store = nullptr;
  creation_t cr;
};

// What a keyword with its own rule is set to in the read-back test, and how to see it.
struct Sample {
  std::string value;
  std::function<bool(connector_t *, const connectorconf_t *)> applied;
  bool observable = true;  // false while the module that keeps the value is a stand-in
};

std::map<conf_name_t, Sample> special_samples(const kyt::test::TempDir &dir) {
  const std::string mapping = dir.file("mapping.txt");
  kyt::test::write_file(mapping, "IN <\n41 5A\n>\n");
  const std::string plain = dir.file("plain.txt");
  kyt::test::write_file(plain, "1 2\n");
  auto always = [](connector_t *, const connectorconf_t *) { return true; };
  return {
      {CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT,
       {"LATIN1",
        [](connector_t *c, const connectorconf_t *cf) {
          return cf->default_charcode_text_in == 3 && cf->default_charcode_text_in_soft == 3 &&
                 cf->default_charcode_text_out == 3 &&
                 (c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);
        }}},
      {CONF_CONNECTOR_MAPPING,
       {mapping, [](connector_t *, const connectorconf_t *cf) { return cf->mapping != nullptr; }}},
      {CONF_CONNECTOR_FORCE_VP,
       {"120abc", [](connector_t *, const connectorconf_t *cf) { return cf->force_vp == 120; }}},
      {CONF_CONNECTOR_SMPPTZ,
       {"+0100",
        [](connector_t *c, const connectorconf_t *cf) {
          return c->protocol == PROTOCOL_SMPP ? str(cf->tz) == "+0100" : cf->tz == nullptr;
        }}},
      {CONF_CONNECTOR_DLR_TEXT_FORMAT,
       {"5", [](connector_t *, const connectorconf_t *cf) { return cf->dlr_text_format == 5; }}},
      {CONF_CONNECTOR_DLR_SUPPORT,
       {"1",
        [](connector_t *c, const connectorconf_t *) {
          return (c->flags2 & CONNECTOR_FLAG2_DLR_SUPPORT) != 0;
        }}},
      {CONF_CONNECTOR_ROUTING, {plain, always, false}},
      {CONF_CONNECTOR_REDIRECT_ROUTING, {plain, always, false}},
      {CONF_CONNECTOR_FAILOVER_ALL_TO_SELF,
       {"1",
        [](connector_t *c, const connectorconf_t *) {
          return (c->flags2 & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF) != 0;
        }}},
      {CONF_CONNECTOR_DEFAULT_MSGTYPE,
       {"fax", [](connector_t *,
                  const connectorconf_t *cf) { return cf->default_msgtype == DORV_MSGTYPE_FAX; }}},
      {CONF_CONNECTOR_NOTIFY, {"x", always, false}},
      {CONF_CONNECTOR_FLOOD, {"10:5", always, false}},
      {CONF_CONNECTOR_CHARGES, {plain, always, false}},
      {CONF_CONNECTOR_WHITELIST,
       {plain, [](connector_t *, const connectorconf_t *cf) { return cf->aclwhite != nullptr; }}},
      {CONF_CONNECTOR_BLACKLIST,
       {plain, [](connector_t *, const connectorconf_t *cf) { return cf->aclblack != nullptr; }}},
      {CONF_CONNECTOR_AUTOWAPPUSH_IN,
       {"1",
        [](connector_t *, const connectorconf_t *cf) {
          return cf->wap_regexp_in && cf->wap_regexp_in_utf8;
        }}},
      {CONF_CONNECTOR_INTERFACEVERSION,
       {"33",
        [](connector_t *c, const connectorconf_t *cf) {
          if (c->protocol == PROTOCOL_MM7) return str(cf->interfaceversion_str) == "33";
          return cf->interfaceversion == 33 && (c->flags & CONNECTOR_FLAG_HEXID) &&
                 (c->flags2 & CONNECTOR_FLAG2_HEXID_DECIDED) &&
                 (c->flags2 & CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN);
        }}},
      {CONF_CONNECTOR_HEXID,
       {"1",
        [](connector_t *c, const connectorconf_t *) {
          return (c->flags & CONNECTOR_FLAG_HEXID) && (c->flags2 & CONNECTOR_FLAG2_HEXID_DECIDED);
        }}},
      {CONF_CONNECTOR_USSD_SERVICE_OP,
       {"200",
        [](connector_t *, const connectorconf_t *cf) { return cf->smpp_ussd_service_op == 200; }}},
      {CONF_CONNECTOR_BILLING_PREFIX,
       {"5", [](connector_t *, const connectorconf_t *cf) { return cf->billing_prefix == 5; }}},
      {CONF_CONNECTOR_UCP_TO_SMPP_MAP,
       {plain,
        [](connector_t *, const connectorconf_t *cf) { return cf->ucp_to_smpp_map != nullptr; }}},
      {CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, {plain, always, false}},
      {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, {plain, always, false}},
      {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, {plain, always, false}},
      {CONF_CONNECTOR_ERRORCODE_MAP,
       {plain,
        [](connector_t *, const connectorconf_t *cf) { return cf->errorcode_map != nullptr; }}},
      {CONF_CONNECTOR_PROMPT,
       {"login:",
        [](connector_t *, const connectorconf_t *cf) { return str(cf->prompt) == "login:\n"; }}},
      {CONF_CONNECTOR_QUOTEDSUBJECT,
       {"[]",
        [](connector_t *, const connectorconf_t *cf) { return str(cf->quotedsubject) == "[]"; }}},
      {CONF_CONNECTOR_ENABLE_MESSAGEBODY,
       {"0",
        [](connector_t *c, const connectorconf_t *) {
          return !(c->flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY);
        }}},
      {CONF_CONNECTOR_ENABLE_MESSAGEOPTION,
       {"0",
        [](connector_t *c, const connectorconf_t *) {
          return !(c->flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
        }}},
  };
}

bool is_text(connector_kw_kind_t k) {
  return k == KW_DOPT || k == KW_FOPT || k == KW_STR || k == KW_NAME || k == KW_VBUF ||
         k == KW_ADDR;
}

// The value a row is set to: its sample, a text, a character code, or 7.
std::string value_for(const connector_keyword_t &kw, const std::map<conf_name_t, Sample> &specials,
                      bool flag_second = false) {
  if (kw.kind == KW_SPECIAL) return specials.at(kw.key).value;
  if (is_text(kw.kind)) return std::string("v_") + kw.name;
  if (kw.kind == KW_CHARCODE) return "UCS2";
  if (kw.kind == KW_FLAG) return (kw.dflt != 0) == flag_second ? "1" : "0";
  if (kw.kind == KW_FLAG_CLEAR) return "1";
  return "7";
}

// Whether the row's value arrived where the row says.
bool applied(const connector_keyword_t &kw, connector_t *c, const connectorconf_t *cf,
             const std::map<conf_name_t, Sample> &specials, bool flag_second = false) {
  const std::string text = std::string("v_") + kw.name;
  switch (kw.kind) {
    case KW_DOPT:
      return str(connector_option_get(c, kw.target)) == text;
    case KW_FOPT:
      return str(connector_foption_get(c, kw.target)) == text;
    case KW_DOPT_INT:
    case KW_DOPT_POS:
      return connector_option_getint(c, kw.target, -99) == 7;
    case KW_FOPT_INT:
      return connector_foption_getint(c, kw.target, -99) == 7;
    case KW_INT:
    case KW_INT_OR:
      return int_at(cf, kw.target) == 7;
    case KW_CHARCODE:
      return int_at(cf, kw.target) == 4;
    case KW_STR:
    case KW_NAME:
      return str(text_at(cf, kw.target)) == text;
    case KW_VBUF:
      return str(*reinterpret_cast<vbuf_t *const *>(reinterpret_cast<const char *>(cf) +
                                                    kw.target)) == text;
    case KW_ADDR:
      return str(cell(cf, kw.target).address) == text;
    case KW_ADDR_TON:
      return cell(cf, kw.target).ton == 7;
    case KW_ADDR_NPI:
      return cell(cf, kw.target).npi == 7;
    case KW_TONNPI:
      return cf->tonnpi_values[kw.target] == 7;
    case KW_FLAG:
      return ((word(c, kw.target) & kw.bit) == kw.bit) == ((kw.dflt != 0) == flag_second);
    case KW_FLAG_CLEAR:
      return (word(c, kw.target) & kw.bit) == 0;
    case KW_SPECIAL:
      return specials.at(kw.key).applied(c, cf);
    case KW_WITH:
    case KW_VALUE:
      return true;
  }
  return false;
}

bool dropped_by_store(conf_name_t key) {
  for (int k = 0; k < conf_keys_count; k++) {
    if (conf_keys[k].key == key && conf_keys[k].importance == CONF_UNUSED) return true;
  }
  return false;
}

bool observable(const connector_keyword_t &kw, const std::map<conf_name_t, Sample> &specials) {
  if (kw.kind == KW_WITH || kw.kind == KW_VALUE || dropped_by_store(kw.key)) return false;
  return kw.kind != KW_SPECIAL || specials.at(kw.key).observable;
}

// One section per row ("a_KEY"), and a second one for flags with the other value ("b_KEY").
std::string sections_for(const std::map<conf_name_t, Sample> &specials) {
  std::string cfg;
  for (int i = 0; i < connector_keywords_count; i++) {
    const connector_keyword_t &kw = connector_keywords[i];
    if (kw.kind == KW_WITH || kw.kind == KW_VALUE) continue;
    cfg += std::string("CONNECTOR a_") + kw.name + " <\n" + kw.name + "=" +
           value_for(kw, specials) + "\n>\n";
    if (kw.kind == KW_FLAG) {
      cfg += std::string("CONNECTOR b_") + kw.name + " <\n" + kw.name + "=" +
             value_for(kw, specials, true) + "\n>\n";
    }
  }
  return cfg;
}

TEST_F(Keywords, EveryKeywordReadsBackOnEachProtocolItAllows) {
  const auto specials = special_samples(dir);
  ASSERT_TRUE(load(sections_for(specials)));
  for (int i = 0; i < connector_keywords_count; i++) {
    const connector_keyword_t &kw = connector_keywords[i];
    if (!observable(kw, specials)) continue;
    SCOPED_TRACE(kw.name);
    const int type =
        kw.inout == CONNECTOR_OPTION_IN ? CONNECTOR_TYPE_INCOMING : CONNECTOR_TYPE_OUTGOING;
    for (protocol_t p : kProtocols) {
      if (!allows(kw, p)) continue;
      SCOPED_TRACE(protocol_name(p));
      connector_t *c = connector(p, type);
      ASSERT_EQ(pass(c, std::string("a_") + kw.name, {kw.key}), 0);
      EXPECT_TRUE(applied(kw, c, conf(c), specials));
      if (kw.kind == KW_FLAG) {
        ASSERT_EQ(pass(c, std::string("b_") + kw.name, {kw.key}), 0);
        EXPECT_TRUE(applied(kw, c, conf(c), specials, true));
      }
    }
  }
  EXPECT_EQ(cr.rc, 0);
}

// An absent key leaves the default its row names: the fresh configuration and the flag reset
// agree with the table.
TEST_F(Keywords, AbsentKeysLeaveTheirDefaults) {
  ASSERT_TRUE(load("CONNECTOR empty <\nNOTE=\n>\n"));
  connector_t *c = connector(PROTOCOL_SMPP, CONNECTOR_TYPE_OUTGOING);
  std::vector<conf_name_t> all;
  for (int i = 0; i < connector_keywords_count; i++) all.push_back(connector_keywords[i].key);
  ASSERT_EQ(pass(c, "empty", all), 0);
  const connectorconf_t *cf = conf(c);
  for (int i = 0; i < connector_keywords_count; i++) {
    const connector_keyword_t &kw = connector_keywords[i];
    SCOPED_TRACE(kw.name);
    switch (kw.kind) {
      case KW_INT:
      case KW_INT_OR:
      case KW_CHARCODE:
        EXPECT_EQ(int_at(cf, kw.target), kw.dflt);
        break;
      case KW_FLAG:
      case KW_FLAG_CLEAR:
        EXPECT_EQ((word(c, kw.target) & kw.bit) != 0, kw.dflt != 0);
        break;
      case KW_TONNPI:
        EXPECT_EQ(cf->tonnpi_values[kw.target], kw.dflt);
        break;
      case KW_ADDR_TON:
        EXPECT_EQ(cell(cf, kw.target).ton, kw.dflt);
        break;
      case KW_ADDR_NPI:
        EXPECT_EQ(cell(cf, kw.target).npi, kw.dflt);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(cf->default_charcode_text_out, INT32_MIN);
  EXPECT_EQ(cf->force_vp, INT32_MIN);
  EXPECT_EQ(cf->smpp_ussd_service_op, -1);
  EXPECT_EQ(static_cast<uint8_t>(cf->billing_prefix), 0x80);
  EXPECT_EQ(cf->default_msgtype, DORV_MSGTYPE_NORMAL);
  EXPECT_NE(cf->ucp_to_smpp_map, nullptr) << "SMPP gets the built-in error map on every pass";
}

// A keyword on a connector of the wrong direction or protocol is logged and ignored; in
// verification mode it also fails the pass.
TEST_F(Keywords, RestrictedKeywordsElsewhereAreIgnoredWithTheirMessage) {
  const auto specials = special_samples(dir);
  ASSERT_TRUE(load(sections_for(specials)));
  int restricted = 0;
  for (int i = 0; i < connector_keywords_count; i++) {
    const connector_keyword_t &kw = connector_keywords[i];
    if (kw.kind == KW_WITH || kw.kind == KW_VALUE) continue;
    if (kw.inout == CONNECTOR_OPTION_BOTH && kw.protomask == 0) continue;
    SCOPED_TRACE(kw.name);
    restricted++;
    protocol_t right = PROTOCOL_SMPP;
    for (protocol_t p : kProtocols) {
      if (allows(kw, p)) {
        right = p;
        break;
      }
    }
    struct Case {
      connector_t *c;
      std::string message;
    };
    std::vector<Case> cases;
    if (kw.inout == CONNECTOR_OPTION_OUT) {
      cases.push_back({connector(right, CONNECTOR_TYPE_INCOMING),
                       "which can only be used with outgoing connectors"});
    } else if (kw.inout == CONNECTOR_OPTION_IN) {
      cases.push_back({connector(right, CONNECTOR_TYPE_OUTGOING),
                       "which can only be used with incoming connectors"});
    }
    if (kw.protomask != 0) {
      for (protocol_t p : kProtocols) {
        if (allows(kw, p)) continue;
        cases.push_back({connector(p, kw.inout == CONNECTOR_OPTION_IN ? CONNECTOR_TYPE_INCOMING
                                                                      : CONNECTOR_TYPE_OUTGOING),
                         "which can only be used with the protocols"});
        break;
      }
    }
    for (int test = 0; test <= 1; test++) {
      for (const Case &k : cases) {
        SCOPED_TRACE(k.c->name);
        cr.test = test;
        const std::string line = std::string("has option `") + kw.name + "', " + k.message;
        const size_t before = count(line);
        EXPECT_EQ(pass(k.c, std::string("a_") + kw.name, {kw.key}), 0) << "ignored, not refused";
        EXPECT_EQ(count(line), before + 1);
        EXPECT_EQ(cr.rc, test ? -1 : 0);
        if (observable(kw, specials)) {
          EXPECT_FALSE(applied(kw, k.c, conf(k.c), specials));
        }
      }
    }
  }
  cr.test = 0;
  EXPECT_GT(restricted, 40);
}

// The marked checks: logged outside verification mode, refusals in it; refusals always refuse.
TEST_F(Keywords, ChecksRefuseInVerificationModeOrAlways) {
  const std::string bad_map = dir.file("bad.txt");
  kyt::test::write_file(bad_map, "no-number-here\n");
  ASSERT_TRUE(
      load("CONNECTOR charset <\nDEFAULT_CHARCODE_TEXT=UCS2\n>\n"
           "CONNECTOR mapping <\nMAPPING=" +
           bad_map +
           "\n>\n"
           "CONNECTOR textformat <\nDLR_TEXT_FORMAT=9\n>\n"
           "CONNECTOR toself <\nFAILOVER_ALL=other\nFAILOVER_ALL_TO_SELF=1\n>\n"
           "CONNECTOR msgtype <\nDEFAULT_MSGTYPE=PIGEON\n>\n"
           "CONNECTOR flood <\nFLOOD=often\n>\n"
           "CONNECTOR version <\nINTERFACEVERSION=3.4\n>\n"
           "CONNECTOR ussd <\nUSSD_SERVICE_OP=300\n>\n"
           "CONNECTOR codes <\nERRORCODE_MAP=" +
           bad_map +
           "\n>\n"
           "CONNECTOR quoted <\nQUOTEDSUBJECT=[\n>\n"));
  const struct {
    const char *section;
    std::vector<conf_name_t> keys;
    protocol_t protocol;
    const char *message;
    std::function<bool(const connectorconf_t *)> after;  // what stands outside verification
  } rows[] = {
      {"charset",
       {CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT},
       PROTOCOL_UCP,
       "has invalid value 4 for DEFAULT_CHARCODE_TEXT/_IN",
       [](const connectorconf_t *cf) { return cf->default_charcode_text_in == INT32_MIN; }},
      {"mapping",
       {CONF_CONNECTOR_MAPPING},
       PROTOCOL_UCP,
       "Can't load MAPPING file",
       [](const connectorconf_t *cf) { return cf->mapping == nullptr; }},
      {"textformat",
       {CONF_CONNECTOR_DLR_TEXT_FORMAT},
       PROTOCOL_SMPP,
       "Value 9 for DLR_TEXT_FORMAT is invalid",
       [](const connectorconf_t *cf) { return cf->dlr_text_format == 0; }},
      {"toself",
       {CONF_CONNECTOR_FAILOVER_ALL, CONF_CONNECTOR_FAILOVER_ALL_TO_SELF},
       PROTOCOL_SMPP,
       "are mutually exclusive, and can't both be set. FAILOVER_ALL ignored.",
       [](const connectorconf_t *cf) { return cf->failover_all == nullptr; }},
      {"msgtype",
       {CONF_CONNECTOR_DEFAULT_MSGTYPE},
       PROTOCOL_SMPP,
       "Unrecognized DEFAULT_MSGTYPE `PIGEON'",
       [](const connectorconf_t *cf) { return cf->default_msgtype == DORV_MSGTYPE_NORMAL; }},
      {"flood",
       {CONF_CONNECTOR_FLOOD},
       PROTOCOL_SMPP,
       "FLOOD value `often' is not in the form",
       nullptr},
      {"version",
       {CONF_CONNECTOR_INTERFACEVERSION},
       PROTOCOL_SMPP,
       "INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)",
       nullptr},
      {"ussd",
       {CONF_CONNECTOR_USSD_SERVICE_OP},
       PROTOCOL_SMPP,
       "Value 300 for USSD_SERVICE_OP is invalid, must be between 0 and 255.",
       [](const connectorconf_t *cf) { return cf->smpp_ussd_service_op == -1; }},
      {"codes",
       {CONF_CONNECTOR_ERRORCODE_MAP},
       PROTOCOL_SMPP,
       "Can't read ERRORCODE_MAP file",
       [](const connectorconf_t *cf) { return cf->errorcode_map == nullptr; }},
      {"quoted",
       {CONF_CONNECTOR_QUOTEDSUBJECT},
       PROTOCOL_SMTP,
       "Invalid value for QUOTEDSUBJECT, must be a string with 2 characters",
       nullptr},
  };
  std::set<conf_name_t> covered;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.section);
    const connector_keyword_t *kw = connector_keyword_find(r.keys.back());
    ASSERT_NE(kw, nullptr);
    covered.insert(kw->key);
    const bool always = kw->check == KW_CHECK_REFUSE;
    connector_t *c = connector(r.protocol, CONNECTOR_TYPE_OUTGOING);
    for (int test = 0; test <= 1; test++) {
      cr.test = test;
      const size_t before = count(r.message);
      EXPECT_EQ(pass(c, r.section, r.keys), always || test ? -1 : 0) << "verification " << test;
      EXPECT_GE(count(r.message), before + 1);
      if (!test && r.after) {
        EXPECT_TRUE(r.after(conf(c)));
      }
    }
  }
  cr.test = 0;
  // Every row marked with a check has its case here; AUTOWAPPUSH_IN compiles a fixed pattern
  // and cannot fail on its value.
  for (int i = 0; i < connector_keywords_count; i++) {
    const connector_keyword_t &kw = connector_keywords[i];
    if (kw.check == KW_CHECK_NONE || kw.kind == KW_WITH) continue;
    if (kw.key == CONF_CONNECTOR_AUTOWAPPUSH_IN) continue;
    EXPECT_TRUE(covered.count(kw.key)) << kw.name;
  }
}

}  // namespace
