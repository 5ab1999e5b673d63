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
#include "connector/driver.h"
#include "connector/mapping.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/smpp_driver.h"
#include "support/logfixture.h"
#include "support/sectionfixture.h"
#include "support/tempdir.h"

namespace {

// The protocols a CONNECTOR section can name.
const std::vector<protocol_t> kProtocols = {
    PROTOCOL_DORV, PROTOCOL_HTTP, PROTOCOL_SMTP, PROTOCOL_UCP,    PROTOCOL_CIMD2,
    PROTOCOL_SMPP, PROTOCOL_OIS,  PROTOCOL_GSM,  PROTOCOL_FESK,   PROTOCOL_MM1,
    PROTOCOL_EAIF, PROTOCOL_MM7,  PROTOCOL_PAP,  PROTOCOL_CMGPAP, PROTOCOL_DLL};

// Dialects of HTTP with character-set rules of their own.
constexpr int kSubDynamic = 6;
constexpr int kSubJson = 9;

// The key goes to the driver along with the need, so the answer is for this keyword on this
// protocol. Tests use it both to pick protocols where a keyword must work and to find one where it
// must be ignored.
bool allows(const connector_keyword_t &kw, protocol_t p) {
  return connector_need_met(connector_driver_by_protocol(p), kw.key, kw.need) != 0;
}

// Maps a flag row's target to its word: 0 is flags, 1 is flags2, and anything else falls through
// to flags3. The Invariants test holds targets to 0..2, so only 2 should reach the last case.
int32_t word(const connector_t *c, int w) {
  return w == 0 ? c->flags : w == 1 ? c->flags2 : c->flags3;
}

// Every keyword row: the table's, and the protocol rows' own, whose targets are in their block.
struct Row {
  // Points into the static tables and is not a copy, so a test can compare it by address with what
  // connector_keyword_find returns.
  const connector_keyword_t *kw;
  const connector_driver_t *owner;  // NULL: the table's
};
// Lists the shared table first and then each driver's own rows, in driver order. Tests that loop
// over this list cover a newly added row without being changed, as long as its kind is handled in
// value_for() and applied().
std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (int i = 0; i < connector_keywords_count; i++)
    rows.push_back({&connector_keywords[i], nullptr});
  for (int d = 0; d < connector_driver_count(); d++) {
    const connector_driver_t *driver = connector_driver_at(d);
    for (int i = 0; i < driver->nkeywords; i++) rows.push_back({&driver->keywords[i], driver});
  }
  return rows;
}
// The record a row's offsets are into: the configuration or the owner's block (NULL: none).
const void *record(const connector_driver_t *owner, const connectorconf_t *cf) {
  return owner ? connectorconf_driverconf(cf, owner) : cf;
}

// Reads the field at a byte offset with no check of type or bounds. Call it only for rows whose
// kind stores a 32-bit integer, and only with a record that is not NULL.
int32_t int_at(const void *record, int offset) {
  return *reinterpret_cast<const int32_t *>(static_cast<const char *>(record) + offset);
}
// The record holds a pointer to the text, not the characters, so the offset is read as a char
// pointer and that pointer is returned. It is NULL when the field was never set.
const char *text_at(const void *record, int offset) {
  return *reinterpret_cast<char *const *>(static_cast<const char *>(record) + offset);
}
// Splits an index of 0..7 into three one-bit subscripts, highest bit first. Index 5 is binary 101
// and gives [1][0][1], the cell where a later test finds FORCE_SOURCEADDR; index 6 is 110 and
// gives [1][1][0], where FORCE_DESTADDRNPI_IN ends up.
const addressinfo_t &cell(const connectorconf_t *cf, int index) {
  return cf->addressinfo[(index >> 2) & 1][(index >> 1) & 1][index & 1];
}
// A NULL text becomes a visible marker, so comparisons never touch a null pointer and an unset
// field stays distinct from an empty one.
std::string str(const char *s) { return s ? s : "<none>"; }
std::string str(const vbuf_t *b) { return b ? vbuf_notnull(b) : "<none>"; }

// Checks the shape of the rows without applying any of them. The other tests cast offsets and
// index arrays straight from kw.target, so a row that breaks a rule here can make them read the
// wrong memory.
TEST(KeywordTable, Invariants) {
  dorv_init_options();
  std::set<conf_name_t> seen;
  for (const Row &row : all_rows()) {
    const connector_keyword_t &kw = *row.kw;
    SCOPED_TRACE(kw.name);
    // The set spans the shared table and all driver rows together, so a driver may not repeat a
    // key that the table or another driver already has.
    EXPECT_TRUE(seen.insert(kw.key).second) << "keyword twice";
    // Compares addresses, so a lookup that finds a different row with the same contents fails too.
    EXPECT_EQ(connector_keyword_find(kw.key), &kw);

    const conf_key_t *reg = nullptr;
    for (int k = 0; k < conf_keys_count; k++) {
      // Both the number and the name have to match one registered entry; a row that pairs a valid
      // key with another key's name leaves reg NULL.
      if (conf_keys[k].key == kw.key && std::strcmp(conf_keys[k].name, kw.name) == 0) {
        reg = &conf_keys[k];
      }
    }
    // This has to be an ASSERT because reg is dereferenced right after it.
    ASSERT_NE(reg, nullptr) << "not a registered key of that name";
    EXPECT_EQ(reg->section_no, CONF_SECTION_CONNECTOR);
    EXPECT_NE(reg->importance, CONF_REPLACED);

    switch (kw.kind) {
      case KW_DOPT:
      case KW_DOPT_INT:
      case KW_DOPT_POS:
      case KW_FOPT:
      case KW_FOPT_INT:
        // For the option kinds the target is a message option number and not an offset, so it is
        // checked against the option registry.
        EXPECT_NE(dorv_getkwhfromkey(kw.target), nullptr) << "option " << kw.target;
        break;
      case KW_INT:
      case KW_INT_OR:
      case KW_CHARCODE:
      case KW_STR:
      case KW_NAME:
      case KW_VBUF:
        EXPECT_GE(kw.target, 0);
        // A driver row's offset is into that driver's own block, whose size is not available here,
        // so the upper bound applies to the shared table's rows only.
        if (!row.owner) {
          EXPECT_LE(kw.target + 4, static_cast<int>(sizeof(connectorconf_t)));
        }
        break;
      case KW_FLAG:
      case KW_FLAG_CLEAR:
        EXPECT_TRUE(kw.target >= 0 && kw.target <= 2);
        // With a zero mask the read-back in applied() would hold whatever the flag word contains,
        // so such a row would pass without being tested.
        EXPECT_NE(kw.bit, 0);
        break;
      case KW_ADDR:
      case KW_ADDR_TON:
      case KW_ADDR_NPI:
        // The index addresses the 2 x 2 x 2 address cells, see cell().
        EXPECT_TRUE(kw.target >= 0 && kw.target < 8);
        break;
      case KW_TONNPI:
        EXPECT_TRUE(kw.target >= 0 && kw.target < 6);
        break;
      case KW_WITH: {
        // For this kind the target is the key of another row, the one whose rule also handles this
        // keyword. That lead row must exist and have a function of its own, or nothing would ever
        // apply this key.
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
      // In a KW_INT_OR row the bit field is not a mask but the key that stands in when the row's
      // own key is absent. DEFAULT_DLR does this for the incoming and outgoing default: with
      // DEFAULT_DLR=3 and DEFAULT_DLR_OUT=1 the sides become 3 and 1.
      const connector_keyword_t *from = connector_keyword_find(static_cast<conf_name_t>(kw.bit));
      ASSERT_NE(from, nullptr);
      EXPECT_EQ(from->kind, KW_VALUE);
      // When neither key is given, the result must not depend on which of the two rows supplied
      // the default.
      EXPECT_EQ(from->dflt, kw.dflt) << "the stand-in key's default is this one's";
    }
    // Holds in both directions: a special row needs its function, and a row of another kind must
    // not carry one.
    EXPECT_EQ(kw.special != nullptr, kw.kind == KW_SPECIAL);
  }
}

// Keys the store accepts and drops: a row for them can never see a value.
bool dropped_by_store(conf_name_t key);

TEST(KeywordTable, RowsOfUnusedKeys) {
  // Names are collected and compared once at the end, so a failure prints all the offending
  // keywords together.
  std::vector<std::string> unused;
  for (const Row &row : all_rows()) {
    if (dropped_by_store(row.kw->key)) unused.push_back(row.kw->name);
  }
  EXPECT_EQ(unused, std::vector<std::string>{});
}

// Drives connector_keyword_apply the way a configuration pass does. A test loads a configuration
// text, gets a connector from connector(), runs chosen keys through pass(), and then looks at
// conf(c), the connector's flag words and the log. The cr context is shared by all passes of a
// test.
class Keywords : public kyt::test::SectionFixture {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }

  connector_t *connector(protocol_t p, int type, int subprotocol = 0) {
    // Protocol, direction and subprotocol are all part of the name, as in SMPP-out0, so the same
    // arguments find the same connector again. Its state therefore carries over from one pass to
    // the next within a test, and some expected log lines contain this name.
    const std::string name = std::string(protocol_name(p)) +
                             (type == CONNECTOR_TYPE_INCOMING ? "-in" : "-out") +
                             std::to_string(subprotocol);
    connector_t *c = connector_getbyname2(name.c_str(), 1);
    if (!c) {
      c = make(name.c_str(), type, p);
      // Set only on creation, which is enough because a different subprotocol leads to a different
      // name.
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
    // Only the connector and the result are reset here. cr.test and cr.disable_messagebody keep
    // what the test last set, so a test that changes them and goes on must put them back itself.
    cr.rc = 0;
    connectorconf_t *cf = connector_conf_begin(c);
    connector_resetflags(c);
    // Runs after the flag reset and before the first key, so a keyword can override whatever it
    // writes, and it is called without the flag lock held.
    if (before) before(cf);
    int rc = 0;
    {
      kyt::MutexLock guard(c->flaglock);
      for (conf_name_t key : keys) {
        rc = connector_keyword_apply(section(name), &cr, key);
        // The keys after a refusal are not applied, but the configuration is still published
        // below. That lets tests inspect what a refused or partly applied pass left behind.
        if (rc != 0) break;
      }
      // Whatever a row lets go of, it holds again before it returns.
      EXPECT_NE(pthread_mutex_trylock(&c->flaglock->mutex), 0) << "flag lock released";
    }
    connector_conf_publish(c);
    connector_conf_unpin();
    return rc;
  }
};

// What a keyword with its own rule is set to in the read-back test, and how to see it.
struct Sample {
  // The text written after KEY= in the generated section; for file-based keywords it is the path
  // of a file in the test's temporary directory.
  std::string value;
  // Gets the connector as well as the configuration, because many of these rules set flag bits on
  // the connector and not a configuration field.
  std::function<bool(connector_t *, const connectorconf_t *)> applied;
  bool observable = true;  // false while the module that keeps the value is a stand-in
};

std::map<conf_name_t, Sample> special_samples(const kyt::test::TempDir &dir) {
  // The map needs an entry for each row of kind KW_SPECIAL: value_for(), applied() and
  // observable() look it up with at(), which throws when a new special row has no sample. The
  // files are written here and read later during the passes, so dir has to outlive them.
  const std::string mapping = dir.file("mapping.txt");
  kyt::test::write_file(mapping, "IN <\n41 5A\n>\n");
  const std::string plain = dir.file("plain.txt");
  // One pair of numbers is acceptable input for the error maps as well as for the routing, charges
  // and access lists, so they all share this file.
  kyt::test::write_file(plain, "1 2\n");
  // Used only by samples marked as not observable. The tests ask observable() before they rely on
  // applied(), so this answer never counts as proof that a keyword works.
  auto always = [](connector_t *, const connectorconf_t *) { return true; };
  return {
      {CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT,
       {"LATIN1",
        [](connector_t *c, const connectorconf_t *cf) {
          // LATIN1 is code 3. The key without a suffix has to reach both the incoming and the
          // outgoing side, set the soft incoming code too, and turn conversion on.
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
          // The keyword is also accepted on protocols other than SMPP, where it must leave no time
          // zone; smpp_conf() therefore has to give a readable block for those connectors too.
          const char *tz = smpp_conf(cf)->tz;
          return c->protocol == PROTOCOL_SMPP ? str(tz) == "+0100" : tz == nullptr;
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
          // The pattern is kept in two compiled forms, and both must be there for the keyword to
          // count as applied.
          return cf->wap_regexp_in && cf->wap_regexp_in_utf8;
        }}},
      {CONF_CONNECTOR_INTERFACEVERSION,
       {"33",
        [](connector_t *c, const connectorconf_t *cf) {
          // MM7 keeps the version as text, while the other protocols store a number. Version 33
          // also implies hexadecimal ids, so there the value must show up in three flag bits as
          // well as in the field.
          if (c->protocol == PROTOCOL_MM7) return str(cf->interfaceversion_str) == "33";
          return cf->interfaceversion == 33 && (c->flags & CONNECTOR_FLAG_HEXID) &&
                 (c->flags2 & CONNECTOR_FLAG2_HEXID_DECIDED) &&
                 (c->flags2 & CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN);
        }}},
      {CONF_CONNECTOR_HEXID,
       {"1",
        [](connector_t *c, const connectorconf_t *) {
          // One bit holds the answer and the other records that the question was settled, so that
          // HEXID=0 can be told from HEXID not given.
          return (c->flags & CONNECTOR_FLAG_HEXID) && (c->flags2 & CONNECTOR_FLAG2_HEXID_DECIDED);
        }}},
      {CONF_CONNECTOR_USSD_SERVICE_OP,
       {"200", [](connector_t *,
                  const connectorconf_t *cf) { return smpp_conf(cf)->ussd_service_op == 200; }}},
      {CONF_CONNECTOR_BILLING_PREFIX,
       {"5", [](connector_t *,
                const connectorconf_t *cf) { return smpp_conf(cf)->billing_prefix == 5; }}},
      {CONF_CONNECTOR_UCP_TO_SMPP_MAP,
       {plain,
        [](connector_t *, const connectorconf_t *cf) {
          return smpp_conf(cf)->ucp_to_smpp_map != nullptr;
        }}},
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
        [](connector_t *c, const connectorconf_t *cf) {
          // SMTP keeps it in its block, where the row's target says.
          const void *block = connectorconf_driverconf(cf, c->driver);
          // The row is special, yet its target is still an offset, here into the block of the
          // connector's own driver. A protocol without such a block gives NULL, which counts as
          // not applied.
          const connector_keyword_t *kw = connector_keyword_find(CONF_CONNECTOR_QUOTEDSUBJECT);
          return block && str(text_at(block, kw->target)) == "[]";
        }}},
      {CONF_CONNECTOR_ENABLE_MESSAGEBODY,
       {"0",
        [](connector_t *c, const connectorconf_t *) {
          // This flag is on when the key is absent, so the sample has to be 0 for the keyword to
          // make a visible difference. The same goes for ENABLE_MESSAGEOPTION below.
          return !(c->flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEBODY);
        }}},
      {CONF_CONNECTOR_ENABLE_MESSAGEOPTION,
       {"0",
        [](connector_t *c, const connectorconf_t *) {
          return !(c->flags3 & CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
        }}},
  };
}

// Kinds whose value is stored as given, so that any text can be used as a sample. KW_CHARCODE is
// left out because its text is translated to a number.
bool is_text(connector_kw_kind_t k) {
  return k == KW_DOPT || k == KW_FOPT || k == KW_STR || k == KW_NAME || k == KW_VBUF ||
         k == KW_ADDR;
}

// The value a row is set to: its sample, a text, a character code, or 7.
std::string value_for(const connector_keyword_t &kw, const std::map<conf_name_t, Sample> &specials,
                      bool flag_second = false) {
  // Has to agree with applied(), which expects exactly what is chosen here: the text v_ plus the
  // keyword name, code 4 for UCS2, or the number 7.
  if (kw.kind == KW_SPECIAL) return specials.at(kw.key).value;
  // The keyword's name is part of the value, so a text that lands in another row's field is
  // noticed.
  if (is_text(kw.kind)) return std::string("v_") + kw.name;
  if (kw.kind == KW_CHARCODE) return "UCS2";
  // The first value is the opposite of the default and the second is the default itself. With dflt
  // 0 the first section says 1 and the second 0; with dflt 1 it is 0 and then 1. A flag that
  // ignored its key would fail on the first value.
  if (kw.kind == KW_FLAG) return (kw.dflt != 0) == flag_second ? "1" : "0";
  if (kw.kind == KW_FLAG_CLEAR) return "1";
  return "7";
}

// Whether the row's value arrived where the row says.
bool applied(const Row &row, connector_t *c, const connectorconf_t *cf,
             const std::map<conf_name_t, Sample> &specials, bool flag_second = false) {
  const connector_keyword_t &kw = *row.kw;
  // Special rows are decided before the record is looked up, because their samples find the place
  // themselves and their target need not be an offset.
  if (kw.kind == KW_SPECIAL) return specials.at(kw.key).applied(c, cf);
  const void *target = record(row.owner, cf);
  if (!target) return false;  // a protocol's keyword on another protocol's connector
  const std::string text = std::string("v_") + kw.name;
  switch (kw.kind) {
    case KW_DOPT:
      return str(connector_option_get(c, kw.target)) == text;
    case KW_FOPT:
      return str(connector_foption_get(c, kw.target)) == text;
    case KW_DOPT_INT:
    case KW_DOPT_POS:
      // The fallback -99 differs from 7, so an option that was never stored cannot pass as the
      // expected number.
      return connector_option_getint(c, kw.target, -99) == 7;
    case KW_FOPT_INT:
      return connector_foption_getint(c, kw.target, -99) == 7;
    case KW_INT:
    case KW_INT_OR:
      return int_at(target, kw.target) == 7;
    case KW_CHARCODE:
      // value_for() wrote UCS2, whose code is 4.
      return int_at(target, kw.target) == 4;
    case KW_STR:
    case KW_NAME:
      return str(text_at(target, kw.target)) == text;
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
      // The right-hand side is true exactly when value_for() wrote 1. A row's mask may have
      // several bits, as CDMA's rule does, and the flag counts as set only when all of them are.
      return ((word(c, kw.target) & kw.bit) == kw.bit) == ((kw.dflt != 0) == flag_second);
    case KW_FLAG_CLEAR:
      // For this kind the keyword's 1 switches the bit off.
      return (word(c, kw.target) & kw.bit) == 0;
    case KW_SPECIAL:
      return specials.at(kw.key).applied(c, cf);
    // These rows store nothing of their own: a KW_WITH key is used by its lead row, and a KW_VALUE
    // key is only read on behalf of another key.
    case KW_WITH:
    case KW_VALUE:
      return true;
  }
  return false;
}

bool dropped_by_store(conf_name_t key) {
  // Goes by the key number alone and searches the whole registry, so one entry marked unused is
  // enough, whatever name it has.
  for (int k = 0; k < conf_keys_count; k++) {
    if (conf_keys[k].key == key && conf_keys[k].importance == CONF_UNUSED) return true;
  }
  return false;
}

bool observable(const connector_keyword_t &kw, const std::map<conf_name_t, Sample> &specials) {
  // Keywords excluded here either have no target to look at or never receive a value from the
  // store.
  if (kw.kind == KW_WITH || kw.kind == KW_VALUE || dropped_by_store(kw.key)) return false;
  return kw.kind != KW_SPECIAL || specials.at(kw.key).observable;
}

// One section per row ("a_KEY"), and a second one for flags with the other value ("b_KEY").
std::string sections_for(const std::map<conf_name_t, Sample> &specials) {
  // Builds one configuration text for all rows. HEXID, for example, gives "CONNECTOR a_HEXID <",
  // "HEXID=1" and ">". With a section to itself, a keyword is tested without influence from the
  // others.
  std::string cfg;
  for (const Row &row : all_rows()) {
    const connector_keyword_t &kw = *row.kw;
    // No section is written for these two kinds, so tests that look up sections by keyword name
    // must skip them as well.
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
  // The samples must exist before load(), because the generated sections contain the paths of
  // their files.
  const auto specials = special_samples(dir);
  ASSERT_TRUE(load(sections_for(specials)));
  for (const Row &row : all_rows()) {
    const connector_keyword_t &kw = *row.kw;
    if (!observable(kw, specials)) continue;
    SCOPED_TRACE(kw.name);
    // A keyword allowed in both directions is tried on an outgoing connector only; just the
    // incoming-only ones need the other type.
    const int type =
        kw.inout == CONNECTOR_OPTION_IN ? CONNECTOR_TYPE_INCOMING : CONNECTOR_TYPE_OUTGOING;
    for (protocol_t p : kProtocols) {
      if (!allows(kw, p)) continue;
      SCOPED_TRACE(protocol_name(p));
      connector_t *c = connector(p, type);
      // The connector is reused for each keyword of the same protocol and direction. pass() starts
      // with a fresh configuration and reset flag words, so a value seen afterwards comes from
      // this key.
      ASSERT_EQ(pass(c, std::string("a_") + kw.name, {kw.key}), 0);
      EXPECT_TRUE(applied(row, c, conf(c), specials));
      if (kw.kind == KW_FLAG) {
        // The second section writes the flag's default explicitly, which must give the same state
        // as leaving the key out and not be taken as "given, therefore on".
        ASSERT_EQ(pass(c, std::string("b_") + kw.name, {kw.key}), 0);
        EXPECT_TRUE(applied(row, c, conf(c), specials, true));
      }
    }
  }
  EXPECT_EQ(cr.rc, 0);
}

// An absent key leaves the default its row names: the fresh configuration and the flag reset
// agree with the table.
TEST_F(Keywords, AbsentKeysLeaveTheirDefaults) {
  // The section has to exist but hold none of the tested keywords; NOTE is there only to fill it.
  ASSERT_TRUE(load("CONNECTOR empty <\nNOTE=\n>\n"));
  connector_t *c = connector(PROTOCOL_SMPP, CONNECTOR_TYPE_OUTGOING);
  // All keys go through a single pass, so a row that disturbs another row's default while its own
  // key is absent shows up too.
  std::vector<conf_name_t> all;
  for (const Row &row : all_rows()) all.push_back(row.kw->key);
  ASSERT_EQ(pass(c, "empty", all), 0);
  const connectorconf_t *cf = conf(c);
  for (const Row &row : all_rows()) {
    const connector_keyword_t &kw = *row.kw;
    const void *target = record(row.owner, cf);
    if (!target) continue;  // another protocol's own keyword
    SCOPED_TRACE(kw.name);
    switch (kw.kind) {
      case KW_INT:
      case KW_INT_OR:
      case KW_CHARCODE:
        EXPECT_EQ(int_at(target, kw.target), kw.dflt);
        break;
      case KW_FLAG:
      case KW_FLAG_CLEAR:
        // For a mask with several bits, one set bit is enough to count as on here, so a default of
        // 0 requires all of them to be clear.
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
      // The other kinds have no number in the row to compare with. The important defaults among
      // them are spelled out after the loop.
      default:
        break;
    }
  }
  // INT32_MIN means "not set" for these numbers, because 0 and small negative numbers are real
  // values: 0 is a valid character code and FORCE_VP can become -2.
  EXPECT_EQ(cf->default_charcode_text_out, INT32_MIN);
  EXPECT_EQ(cf->force_vp, INT32_MIN);
  EXPECT_EQ(smpp_conf(cf)->ussd_service_op, -1);
  // The cast makes the comparison independent of the sign of the byte type: a signed byte holding
  // 0x80 would otherwise compare as -128.
  EXPECT_EQ(static_cast<uint8_t>(smpp_conf(cf)->billing_prefix), 0x80);
  EXPECT_EQ(cf->default_msgtype, DORV_MSGTYPE_NORMAL);
  EXPECT_NE(smpp_conf(cf)->ucp_to_smpp_map, nullptr)
      << "SMPP gets the built-in error map on every pass";
}

// A keyword on a connector of the wrong direction or protocol is logged and ignored; in
// verification mode it also fails the pass.
TEST_F(Keywords, RestrictedKeywordsElsewhereAreIgnoredWithTheirMessage) {
  const auto specials = special_samples(dir);
  ASSERT_TRUE(load(sections_for(specials)));
  // Counts the rows that really had a restriction, for the check at the end of the test.
  int restricted = 0;
  for (const Row &row : all_rows()) {
    const connector_keyword_t &kw = *row.kw;
    if (kw.kind == KW_WITH || kw.kind == KW_VALUE) continue;
    if (kw.inout == CONNECTOR_OPTION_BOTH && kw.need == CONNECTOR_NEED_ANY) continue;
    SCOPED_TRACE(kw.name);
    restricted++;
    // The first protocol that accepts the keyword. The wrong-direction case uses it so that
    // direction is the only thing wrong; SMPP remains if no listed protocol accepts the keyword.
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
    // At most one direction case is possible, and a keyword limited both by direction and by
    // protocol gets two cases, each with its own message.
    if (kw.inout == CONNECTOR_OPTION_OUT) {
      cases.push_back({connector(right, CONNECTOR_TYPE_INCOMING),
                       "which can only be used with outgoing connectors"});
    } else if (kw.inout == CONNECTOR_OPTION_IN) {
      cases.push_back({connector(right, CONNECTOR_TYPE_OUTGOING),
                       "which can only be used with incoming connectors"});
    }
    if (kw.need != CONNECTOR_NEED_ANY) {
      for (protocol_t p : kProtocols) {
        if (allows(kw, p)) continue;
        // The direction is chosen to be an allowed one, so the message must be about the protocol.
        cases.push_back({connector(p, kw.inout == CONNECTOR_OPTION_IN ? CONNECTOR_TYPE_INCOMING
                                                                      : CONNECTOR_TYPE_OUTGOING),
                         "which can only be used with the protocols"});
        // One protocol that does not allow the keyword is enough; the remaining ones are not
        // tried.
        break;
      }
    }
    for (int test = 0; test <= 1; test++) {
      for (const Case &k : cases) {
        SCOPED_TRACE(k.c->name);
        cr.test = test;
        const std::string line = std::string("has option `") + kw.name + "', " + k.message;
        // The log keeps growing during the test and the same line is expected again on the second
        // round, so only the increase is checked.
        const size_t before = count(line);
        EXPECT_EQ(pass(k.c, std::string("a_") + kw.name, {kw.key}), 0) << "ignored, not refused";
        EXPECT_EQ(count(line), before + 1);
        // Two results are involved. The return value says whether the pass goes on, and stays 0
        // here, while cr.rc collects the verdict of a verification run.
        EXPECT_EQ(cr.rc, test ? -1 : 0);
        if (observable(kw, specials)) {
          // The a_ section sets a flag to the opposite of its default, so "not applied" means that
          // the flag still has its default.
          EXPECT_FALSE(applied(row, k.c, conf(k.c), specials));
        }
      }
    }
  }
  cr.test = 0;
  // Without a lower bound the test would also pass if the tables lost their restrictions and the
  // loop skipped each row.
  EXPECT_GT(restricted, 40);
}

// The marked checks: logged outside verification mode, refusals in it; refusals always refuse.
TEST_F(Keywords, ChecksRefuseInVerificationModeOrAlways) {
  // A line without numbers, which neither the MAPPING nor the ERRORCODE_MAP reader accepts.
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
    // Applied in this order, and the last one is the keyword whose check is being tested. The
    // toself case needs FAILOVER_ALL stored first, so that the second key has something to
    // discard.
    std::vector<conf_name_t> keys;
    protocol_t protocol;
    const char *message;
    // Empty where the case makes no claim about the configuration left behind.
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
       [](const connectorconf_t *cf) { return smpp_conf(cf)->ussd_service_op == -1; }},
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
    // The expectation comes from the row's own check mark, so changing that mark in the table
    // changes what this test demands.
    const connector_keyword_t *kw = connector_keyword_find(r.keys.back());
    ASSERT_NE(kw, nullptr);
    covered.insert(kw->key);
    // Rows with this mark refuse in both rounds; the others refuse only when cr.test is set.
    const bool always = kw->check == KW_CHECK_REFUSE;
    connector_t *c = connector(r.protocol, CONNECTOR_TYPE_OUTGOING);
    for (int test = 0; test <= 1; test++) {
      cr.test = test;
      const size_t before = count(r.message);
      // Parsed as (always || test) ? -1 : 0.
      EXPECT_EQ(pass(c, r.section, r.keys), always || test ? -1 : 0) << "verification " << test;
      // At least one new line is required, since the exact number per pass is not the subject
      // here.
      EXPECT_GE(count(r.message), before + 1);
      if (!test && r.after) {
        EXPECT_TRUE(r.after(conf(c)));
      }
    }
  }
  cr.test = 0;
  // Every row marked with a check has its case here; AUTOWAPPUSH_IN compiles a fixed pattern
  // and cannot fail on its value.
  for (const Row &row : all_rows()) {
    const connector_keyword_t &kw = *row.kw;
    // A KW_WITH row's value is handled by the rule of its lead row, so it needs no case of its
    // own.
    if (kw.check == KW_CHECK_NONE || kw.kind == KW_WITH) continue;
    if (kw.key == CONF_CONNECTOR_AUTOWAPPUSH_IN) continue;
    // Fails when a row gets a check mark but no entry in the list above, so both have to be added
    // together.
    EXPECT_TRUE(covered.count(kw.key)) << kw.name;
  }
}

// The character codes and what they do to the output encodings, per protocol and dialect.
TEST_F(Keywords, CharacterSetsNarrowTheEncodingsAndWarn) {
  ASSERT_TRUE(
      load("CONNECTOR out-ucs2 <\nDEFAULT_CHARCODE_TEXT_OUT=UCS2\n>\n"
           "CONNECTOR utf8 <\nDEFAULT_CHARCODE_TEXT=UTF8\n>\n"
           "CONNECTOR out-latin1 <\nDEFAULT_CHARCODE_TEXT_OUT=LATIN1\n>\n"
           "CONNECTOR none <\nNOTE=x\n>\n"
           "CONNECTOR in-over <\nDEFAULT_CHARCODE_TEXT=GSM7\n"
           "DEFAULT_CHARCODE_TEXT_IN=LATIN1\n>\n"
           "CONNECTOR in-utf8 <\nDEFAULT_CHARCODE_TEXT_IN=UTF8\n>\n"
           "CONNECTOR latin-any-case <\nDEFAULT_CHARCODE_TEXT=latin-1\n>\n"
           "CONNECTOR koi8 <\nDEFAULT_CHARCODE_TEXT=KOI8\n>\n"));
  constexpr int kUnset = INT32_MIN;
  const struct {
    protocol_t protocol;
    int subprotocol;
    const char *section;
    // A set of bits that the codes cut down. 49 is 32+16+1: UCS2 leaves 16 of it, GSM7 leaves 17
    // and LATIN1 leaves 48. UTF8 leaves only 8, so 40 (32+8) becomes 8 on HTTP, while 17 (16+1) on
    // UCP has nothing left and becomes 0.
    uint32_t encodings;  // as the protocol gives them before the keys
    // Character codes as connector_parse_charcode numbers them: 1 is GSM7, 3 LATIN1, 4 UCS2 and 32
    // UTF8.
    int in, in_soft, out;
    uint32_t encodings_after;
    bool convert;
    // How many new warnings the pass logs for the incoming and for the outgoing side.
    size_t warn_in, warn_out;
    const char *why;
  } rows[] = {
      {PROTOCOL_SMPP, 0, "out-ucs2", 49, kUnset, 1, 1, 16, false, 0, 1,
       "UCS2 narrows SMPP to UTF16 but is no outgoing code there: GSM7 stays"},
      {PROTOCOL_UCP, 0, "utf8", 17, kUnset, 1, 1, 0, false, 1, 1, "UTF8 is neither side's on UCP"},
      {PROTOCOL_HTTP, 0, "utf8", 40, 32, kUnset, 32, 8, true, 0, 0,
       "HTTP takes UTF8 both ways; the soft incoming code stays"},
      {PROTOCOL_DLL, 0, "out-ucs2", 40, kUnset, kUnset, 4, 0, true, 0, 0, "DLL sends UCS2"},
      {PROTOCOL_HTTP, kSubJson, "out-latin1", 320, kUnset, kUnset, kUnset, 320, true, 0, 0,
       "HTTP-JSON ignores the outgoing code and always converts"},
      {PROTOCOL_HTTP, kSubDynamic, "none", 40, kUnset, kUnset, 32, 40, true, 0, 0,
       "HTTP-DYNAMIC without an outgoing code gets UTF8"},
      {PROTOCOL_SMPP, 0, "in-over", 49, 3, 3, 1, 17, true, 0, 0,
       "the _IN key overrides the shared one on its side only"},
      {PROTOCOL_FESK, 0, "in-utf8", 312, 32, kUnset, kUnset, 312, true, 0, 0, "FESK receives UTF8"},
      {PROTOCOL_CIMD2, 0, "latin-any-case", 49, 3, 3, 3, 48, true, 0, 0,
       "LATIN1 replaces the GSM encodings"},
      {PROTOCOL_SMPP, 0, "koi8", 49, kUnset, 1, 1, 49, false, 1, 1,
       "an unknown name is an invalid value on both sides"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    // The subprotocol is part of the connector's identity, so the JSON and dynamic HTTP cases get
    // connectors separate from the plain HTTP one.
    connector_t *c = connector(r.protocol, CONNECTOR_TYPE_OUTGOING, r.subprotocol);
    const size_t in_before = count("for DEFAULT_CHARCODE_TEXT/_IN");
    const size_t out_before = count("for DEFAULT_CHARCODE_TEXT/_OUT");
    // Only the key without a suffix is applied. Its rule reads the _IN and _OUT keys too, which is
    // why sections that contain just one of those still have an effect.
    ASSERT_EQ(pass(c, r.section, {CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT},
                   [&](connectorconf_t *cf) {
                     // Plays the part of the earlier steps of a pass. SMPP and UCP start with GSM7
                     // as soft incoming and as outgoing code, and these are the values left
                     // standing when the keyword's value is rejected.
                     cf->supported_output_encodings = r.encodings;
                     if (r.protocol == PROTOCOL_SMPP || r.protocol == PROTOCOL_UCP) {
                       cf->default_charcode_text_in_soft = cf->default_charcode_text_out = 1;
                     }
                   }),
              0);
    const connectorconf_t *cf = conf(c);
    EXPECT_EQ(cf->default_charcode_text_in, r.in);
    EXPECT_EQ(cf->default_charcode_text_in_soft, r.in_soft);
    EXPECT_EQ(cf->default_charcode_text_out, r.out);
    EXPECT_EQ(cf->supported_output_encodings, r.encodings_after);
    EXPECT_EQ((c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT) != 0, r.convert);
    EXPECT_EQ(count("for DEFAULT_CHARCODE_TEXT/_IN") - in_before, r.warn_in);
    EXPECT_EQ(count("for DEFAULT_CHARCODE_TEXT/_OUT") - out_before, r.warn_out);
  }
  // Two lines because UTF8 is rejected on UCP once for each side. The SMPP message after it
  // appears once, since UCS2 was given there for the outgoing side only.
  EXPECT_EQ(count("The only valid values for protocol UCP are GSM7 and LATIN1."), 2u);
  EXPECT_EQ(count("Connector SMPP-out0 has invalid value 4 for DEFAULT_CHARCODE_TEXT/_OUT. The "
                  "only valid values for protocol SMPP are GSM7 and LATIN1."),
            1u);
  // The name is translated separately for each side, so one bad value is reported twice.
  EXPECT_EQ(count("has unknown value for DEFAULT_CHARCODE_TEXT: `KOI8'"), 2u);

  // A positive general DEFAULT_CHARCODE_TEXT turns conversion on for every connector.
  ASSERT_TRUE(load("DEFAULT_CHARCODE_TEXT=GSM7\nCONNECTOR none <\nNOTE=x\n>\n"));
  // The section itself has no character set key, so the flag can only come from the general
  // setting.
  connector_t *ucp = connector(PROTOCOL_UCP, CONNECTOR_TYPE_OUTGOING);
  ASSERT_EQ(pass(ucp, "none", {CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT}), 0);
  EXPECT_NE(ucp->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT, 0);
  // Accepts either spelling of the protocol name, but only one such line in total.
  EXPECT_EQ(count("ucp-out0 convert? yes") + count("UCP-out0 convert? yes"), 1u);
}

// Rules where one keyword, or the lack of one, decides what another leaves.
TEST_F(Keywords, OneKeyDecidesAnother) {
  ASSERT_TRUE(
      load("SMPPTZ=+0200\n"  // the general zone, for connectors without their own
           "CONNECTOR cdma-off <\nUDHVIAOPTIONAL=1\nCDMA=0\n>\n"
           "CONNECTOR cdma-on <\nCDMA=1\n>\n"
           "CONNECTOR smscids-last <\nSAVE_SMSCIDS_OUT=1\nSAVE_SMSCIDS=0\n>\n"
           "CONNECTOR hexid-off <\nHEXID=0\n>\n"
           "CONNECTOR v33-hexid-off <\nINTERFACEVERSION=33\nHEXID=0\n>\n"
           "CONNECTOR v50 <\nINTERFACEVERSION=50\n>\n"
           "CONNECTOR vp-empty <\nFORCE_VP=\n>\n"
           "CONNECTOR vp-abc <\nFORCE_VP=abc\n>\n"
           "CONNECTOR dlr <\nDEFAULT_DLR=3\nDEFAULT_DLR_OUT=1\nFORCE_DLR=2\n>\n"
           "CONNECTOR auto-tonnpi <\nDEFAULT_SOURCEADDRTON=2\nDEFAULT_SOURCEADDRNPI=9\n"
           "AUTOMATICTONNPI_DEFAULT_NPI=4\n>\n"
           "CONNECTOR sca <\nSCAADDRTON=0\nSCAADDRNPI=3\n>\n"
           "CONNECTOR parse-email <\nPARSEMESSAGE=model\nDEFAULT_MSGTYPE=EMAIL\n>\n"
           "CONNECTOR failover-all <\nFAILOVER_ALL=other\nFAILOVER_ALL_TO_SELF=0\n>\n"
           "CONNECTOR pid <\nDEFAULT_PROTOCOLID=0x41\n>\n"
           "CONNECTOR none <\nNOTE=x\n>\n"
           "CONNECTOR parent <\nDEFAULT_DLR=3\nFORCE_SOURCEADDR=4670\n>\n"
           "CONNECTOR child <\nINHERIT=parent\nFORCE_SOURCEADDR=4671\n>\n"));
  using Check = std::function<bool(connector_t *, const connectorconf_t *)>;
  const struct {
    protocol_t protocol;
    int type;
    const char *section;
    // The order matters: several rules below depend on which key is applied last.
    std::vector<conf_name_t> keys;
    Check check;
    const char *why;
  } rows[] = {
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "cdma-off",
       {CONF_CONNECTOR_UDHVIAOPTIONAL, CONF_CONNECTOR_CDMA},
       [](connector_t *c, const connectorconf_t *) {
         // UDHVIAOPTIONAL=1 is applied first and sets its bit, then CDMA=0 clears both. In the
         // opposite order the bit would survive.
         return !(c->flags & (CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_UDHVIAOPTIONAL));
       },
       "CDMA=0 also clears UDHVIAOPTIONAL"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "cdma-on",
       {CONF_CONNECTOR_CDMA},
       [](connector_t *c, const connectorconf_t *) {
         return (c->flags & (CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_UDHVIAOPTIONAL)) ==
                (CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_UDHVIAOPTIONAL);
       },
       "CDMA sets both bits"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "smscids-last",
       {CONF_CONNECTOR_SAVE_SMSCIDS_OUT, CONF_CONNECTOR_SAVE_SMSCIDS},
       [](connector_t *c, const connectorconf_t *) {
         return !(c->flags2 & CONNECTOR_FLAG2_SAVE_SMSCIDS);
       },
       "SAVE_SMSCIDS is read last and wins"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "hexid-off",
       {CONF_CONNECTOR_HEXID},
       [](connector_t *c, const connectorconf_t *) {
         return !(c->flags & CONNECTOR_FLAG_HEXID) && (c->flags2 & CONNECTOR_FLAG2_HEXID_DECIDED);
       },
       "HEXID=0 still decides the question"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "v33-hexid-off",
       {CONF_CONNECTOR_INTERFACEVERSION, CONF_CONNECTOR_HEXID},
       [](connector_t *c, const connectorconf_t *cf) {
         return cf->interfaceversion == 33 && !(c->flags & CONNECTOR_FLAG_HEXID);
       },
       "HEXID, read after INTERFACEVERSION, overrides what 3.3 implies"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "v50",
       {CONF_CONNECTOR_INTERFACEVERSION},
       [](connector_t *c, const connectorconf_t *cf) {
         return cf->interfaceversion == 50 && !(c->flags & CONNECTOR_FLAG_HEXID) &&
                !(c->flags2 & CONNECTOR_FLAG2_HEXID_DECIDED) &&
                (c->flags2 & CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN);
       },
       "a version above 3.3 implies no hexadecimal ids"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "vp-empty",
       {CONF_CONNECTOR_FORCE_VP},
       [](connector_t *c, const connectorconf_t *cf) {
         // The value has to be in the configuration field and also among the forced options; the
         // fallback 0 shows that the option is really there.
         return cf->force_vp == -2 && connector_foption_getint(c, DORV_KEY_VP, 0) == -2;
       },
       "FORCE_VP given empty is -2"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "vp-abc",
       {CONF_CONNECTOR_FORCE_VP},
       [](connector_t *, const connectorconf_t *cf) { return cf->force_vp == INT32_MIN; },
       "FORCE_VP without digits leaves it unset"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "dlr",
       {CONF_CONNECTOR_DEFAULT_DLR_IN, CONF_CONNECTOR_DEFAULT_DLR_OUT, CONF_CONNECTOR_FORCE_DLR_IN,
        CONF_CONNECTOR_FORCE_DLR_OUT},
       [](connector_t *, const connectorconf_t *cf) {
         // The incoming default has no key of its own and takes 3 from DEFAULT_DLR, the outgoing
         // one has its own 1, and both forced values take the 2 of FORCE_DLR.
         return cf->default_dlr_in == 3 && cf->default_dlr_out == 1 && cf->force_dlr_in == 2 &&
                cf->force_dlr_out == 2;
       },
       "DEFAULT_DLR and FORCE_DLR stand in for the sides not given"},
      {PROTOCOL_HTTP,
       CONNECTOR_TYPE_OUTGOING,
       "auto-tonnpi",
       {CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI,
        CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON, CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON,
        CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI},
       [](connector_t *, const connectorconf_t *cf) {
         // Entry 0 keeps the 3 prepared before the keys, since the section has no short code TON.
         // Entry 4 gets the 2 of DEFAULT_SOURCEADDRTON, so that key must be applied earlier. Entry
         // 5 gets its own 4 and not the source NPI 9.
         return cf->tonnpi_values[0] == 3 && cf->tonnpi_values[4] == 2 && cf->tonnpi_values[5] == 4;
       },
       "the automatic default TON is the default source TON as the keys left it"},
      {PROTOCOL_GSM,
       CONNECTOR_TYPE_OUTGOING,
       "sca",
       {CONF_CONNECTOR_SCAADDRTON, CONF_CONNECTOR_SCAADDRNPI},
       [](connector_t *c, const connectorconf_t *) {
         // The TON of 0 must not be stored at all, which is why the option is tested for NULL and
         // not for the number 0.
         return connector_option_get(c, DORV_KEY_SCAADDRTON) == nullptr &&
                connector_option_getint(c, DORV_KEY_SCAADDRNPI, -1) == 3;
       },
       "the service centre TON and NPI only when positive"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "parse-email",
       {CONF_CONNECTOR_PARSEMESSAGE, CONF_CONNECTOR_DEFAULT_MSGTYPE},
       [](connector_t *c, const connectorconf_t *cf) {
         // The connector starts with 5 instances, so 0 can only be the work of the conflict
         // between the two keys. The message type itself is still stored.
         return cf->default_msgtype == DORV_MSGTYPE_EMAIL && c->instances == 0;
       },
       "PARSEMESSAGE with a mail type leaves the connector without instances"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "failover-all",
       {CONF_CONNECTOR_FAILOVER_ALL, CONF_CONNECTOR_FAILOVER_ALL_TO_SELF},
       [](connector_t *, const connectorconf_t *cf) { return str(cf->failover_all) == "other"; },
       "FAILOVER_ALL_TO_SELF=0 leaves FAILOVER_ALL"},
      {PROTOCOL_UCP,
       CONNECTOR_TYPE_OUTGOING,
       "pid",
       {CONF_CONNECTOR_DEFAULT_PROTOCOLID},
       [](connector_t *c, const connectorconf_t *) {
         // The section gives the number in hexadecimal notation, so the text has to be understood
         // as 65 when it is read as a number.
         return connector_option_getint(c, DORV_KEY_PROTOCOLID, 0) == 0x41;
       },
       "DEFAULT_PROTOCOLID answers for keyword 43"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "none",
       {CONF_CONNECTOR_SMPPTZ},
       [](connector_t *, const connectorconf_t *cf) { return str(smpp_conf(cf)->tz) == "+0200"; },
       "SMPP takes the general SMPPTZ"},
      {PROTOCOL_UCP,
       CONNECTOR_TYPE_OUTGOING,
       "none",
       {CONF_CONNECTOR_SMPPTZ},
       [](connector_t *, const connectorconf_t *cf) { return smpp_conf(cf)->tz == nullptr; },
       "other protocols have no time zone"},
      {PROTOCOL_SMPP,
       CONNECTOR_TYPE_OUTGOING,
       "child",
       {CONF_CONNECTOR_DEFAULT_DLR_IN, CONF_CONNECTOR_FORCE_SOURCEADDR},
       [](connector_t *, const connectorconf_t *cf) {
         return cf->default_dlr_in == 3 && str(cf->addressinfo[1][0][1].address) == "4671";
       },
       "keys come through INHERIT; the section's own value wins"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    connector_t *c = connector(r.protocol, r.type);
    // A non-zero start value, set anew for each case, makes it visible when a rule takes the
    // instances away.
    c->instances = 5;
    ASSERT_EQ(pass(c, r.section, r.keys,
                   [](connectorconf_t *cf) {
                     // Sets the first four entries to 3, 0, 5 and 0 as an earlier step of the pass
                     // would; entries 4 and 5 are left for the keys.
                     for (int i = 0; i < 4; i++) cf->tonnpi_values[i] = i == 0 ? 3 : i == 2 ? 5 : 0;
                   }),
              0);
    EXPECT_TRUE(r.check(c, conf(c)));
  }
  // Exactly one case combines the two keywords, so a second line would mean that another case
  // triggered the rule too.
  EXPECT_EQ(count("Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=EMAIL"), 1u);
}

// Neither section contains DLR_SUPPORT, so the first table shows only what the rule picks by
// protocol, direction and DSN. The second half does the same for the two logging flags, which are
// on unless something switches them off.
TEST_F(Keywords, DeliveryReportSupportAndDatabaseLoggingDefaults) {
  ASSERT_TRUE(load("CONNECTOR dsn <\nDSN=1\n>\nCONNECTOR none <\nNOTE=x\n>\n"));
  const struct {
    protocol_t protocol;
    int type;
    const char *section;
    bool support;
  } rows[] = {
      {PROTOCOL_HTTP, CONNECTOR_TYPE_OUTGOING, "none", false},
      {PROTOCOL_DORV, CONNECTOR_TYPE_INCOMING, "none", false},
      {PROTOCOL_SMTP, CONNECTOR_TYPE_OUTGOING, "none", false},
      {PROTOCOL_SMTP, CONNECTOR_TYPE_OUTGOING, "dsn", true},
      {PROTOCOL_UCP, CONNECTOR_TYPE_OUTGOING, "none", true},
      {PROTOCOL_CIMD2, CONNECTOR_TYPE_INCOMING, "none", false},
      {PROTOCOL_SMPP, CONNECTOR_TYPE_INCOMING, "none", true},
      {PROTOCOL_MM7, CONNECTOR_TYPE_OUTGOING, "none", true},
  };
  for (const auto &r : rows) {
    connector_t *c = connector(r.protocol, r.type);
    SCOPED_TRACE(c->name + std::string(" ") + r.section);
    // DSN is applied first because the default for SMTP depends on it: the same connector has
    // support with the dsn section and none without it.
    ASSERT_EQ(pass(c, r.section, {CONF_CONNECTOR_DSN, CONF_CONNECTOR_DLR_SUPPORT}), 0);
    EXPECT_EQ((c->flags2 & CONNECTOR_FLAG2_DLR_SUPPORT) != 0, r.support);
    // The query function must agree with the flag bit, since other code may ask either of them.
    EXPECT_EQ(connector_dlrsupport(c), r.support ? 1 : 0);
  }

  connector_t *c = connector(PROTOCOL_SMPP, CONNECTOR_TYPE_OUTGOING);
  const std::vector<conf_name_t> dblog = {CONF_CONNECTOR_ENABLE_MESSAGEBODY,
                                          CONF_CONNECTOR_ENABLE_MESSAGEOPTION};
  ASSERT_EQ(pass(c, "none", dblog), 0);
  EXPECT_EQ(c->flags3 & (CONNECTOR_FLAG3_ENABLE_MESSAGEBODY | CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION),
            CONNECTOR_FLAG3_ENABLE_MESSAGEBODY | CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
  // pass() does not reset this setting, so it holds for the next pass. It takes away the message
  // body flag only and leaves the message option flag on.
  cr.disable_messagebody = 1;
  ASSERT_EQ(pass(c, "none", dblog), 0);
  EXPECT_EQ(c->flags3 & (CONNECTOR_FLAG3_ENABLE_MESSAGEBODY | CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION),
            CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION);
}

// TON and NPI are not reset by a pass: a removed key leaves the running value, unless the pass's
// protocol defaults set one; address texts go with their keys.
TEST_F(Keywords, RemovedTonAndNpiKeepTheirValueUnlessThePassSetsOne) {
  const std::vector<conf_name_t> keys = {
      CONF_CONNECTOR_DEFAULT_SOURCEADDR, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON,
      CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, CONF_CONNECTOR_FAILOVER};
  // The two protocols run the same steps and differ only in whether the defaults write the TON,
  // which is what decides between 5 and 0 at the end.
  for (protocol_t p : {PROTOCOL_HTTP, PROTOCOL_SMPP}) {
    SCOPED_TRACE(protocol_name(p));
    connector_t *c = connector(p, CONNECTOR_TYPE_OUTGOING);
    // The SMPP protocol defaults set the outgoing default source TON on every pass.
    auto defaults = [p](connectorconf_t *cf) {
      // Runs before the keys, so in the first pass the section's 5 still replaces this 0.
      if (p == PROTOCOL_SMPP) cf->addressinfo[0][0][1].ton = 0;
    };
    ASSERT_TRUE(
        load("CONNECTOR x <\nDEFAULT_SOURCEADDR=4670\nDEFAULT_SOURCEADDRTON=5\n"
             "FORCE_DESTADDRNPI_IN=9\nFAILOVER=other\n>\n"));
    ASSERT_EQ(pass(c, "x", keys, defaults), 0);
    EXPECT_EQ(conf(c)->addressinfo[0][0][1].ton, 5);
    // Loads the same section without its keys while the connector stays, like a refresh after an
    // administrator removed them.
    ASSERT_TRUE(load("CONNECTOR x <\nNOTE=refreshed\n>\n"));
    ASSERT_EQ(pass(c, "x", keys, defaults), 0);
    const connectorconf_t *cf = conf(c);
    // With HTTP nothing writes the cell in the second pass and the old 5 is carried over; with
    // SMPP the defaults put 0 there and no key follows.
    EXPECT_EQ(cf->addressinfo[0][0][1].ton, p == PROTOCOL_HTTP ? 5 : 0);
    EXPECT_EQ(cf->addressinfo[1][1][0].npi, 9) << "no protocol resets the forced incoming NPI";
    EXPECT_EQ(cf->addressinfo[0][0][1].address, nullptr);
    EXPECT_EQ(cf->failover, nullptr);
  }
}

TEST(KeywordCharcodes, NamesAndNumbers) {
  kyt::test::LogFixture log;
  // Unknown names are reported at debug level only, so the level has to be raised before the
  // messages can be checked.
  log.apply_loglevel(XLOG_DEBUG2);
  const struct {
    // Letter case and hyphens make no difference, and a plain number is taken as the code itself.
    // The whole text must be valid, so "3x" is refused, and so is "-1", as a negative result means
    // failure.
    const char *text;
    int code;
  } rows[] = {{"GSM7", 1},    {"ia5", 1},        {"Gsm-7", 1}, {"8bit", 2},  {"LATIN1", 3},
              {"latin-1", 3}, {"ISO-8859-1", 3}, {"ucs2", 4},  {"UCS-2", 4}, {"utf8", 32},
              {"UTF-8", 32},  {"32", 32},        {"0", 0},     {"koi8", -1}, {"", -1},
              {"3x", -1},     {"-1", -1}};
  for (const auto &r : rows)
    EXPECT_EQ(connector_parse_charcode(nullptr, "KEY", r.text), r.code) << r.text;
  // A missing value is handled like an unknown one: it returns -1 and is logged as an empty text,
  // which the last check looks for under this key name.
  EXPECT_EQ(connector_parse_charcode(nullptr, "FORCE_CHARCODE", nullptr), -1);
  const std::string debug = log.content("debug");
  EXPECT_NE(debug.find("connector_parse_charcode: unknown value for KEY: `koi8'"),
            std::string::npos);
  EXPECT_NE(debug.find("unknown value for FORCE_CHARCODE: `'"), std::string::npos);
}

// The request passed to the next hop for an entry being sent.
TEST_F(Keywords, DeliveryReportRequestOfASentEntry) {
  // The table shows the order of decisions. Reports and entries with ORIGINAL_ID get 0 even when a
  // value is forced. Next comes the forced value, then 0 if the connector has neither DLR_SUPPORT
  // nor NODLR, and only then the entry's own value or, without one, the default.
  connector_t *c = connector(PROTOCOL_SMPP, CONNECTOR_TYPE_OUTGOING);
  connectorchild_t *cc = connector_getdummychild(c);
  constexpr int kNone = INT32_MIN;
  const struct {
    // A force_out of -1 means that nothing is forced.
    int force_out, default_out;
    int entry_dlr;  // kNone: the entry has none
    bool original_id;
    int msgtype;
    int32_t flags, flags2;
    int expected;
    const char *why;
  } rows[] = {
      {1, 0, 3, false, 0, 0, 0, 1, "a forced value is sent without DLR_SUPPORT"},
      {-1, 0, 3, false, 0, 0, CONNECTOR_FLAG2_DLR_SUPPORT, 3, "the entry's own"},
      {-1, 2, kNone, false, 0, 0, CONNECTOR_FLAG2_DLR_SUPPORT, 2, "the default"},
      {-1, 0, 3, false, 0, 0, 0, 0, "no DLR_SUPPORT: the next hop is not asked"},
      {-1, 0, 3, false, 0, CONNECTOR_FLAG_NODLR, 0, 3, "NODLR passes the request on"},
      {1, 0, 3, true, 0, 0, CONNECTOR_FLAG2_DLR_SUPPORT, 0, "an entry with ORIGINAL_ID"},
      {1, 0, 3, false, DORV_MSGTYPE_DLR, 0, CONNECTOR_FLAG2_DLR_SUPPORT, 0, "a report itself"},
      {-1, 0, 5, false, 0, 0, CONNECTOR_FLAG2_DLR_SUPPORT | CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR, 0,
       "a made-up report with SUPPRESS_FAKE_DLR"},
      {-1, 0, 5, false, 0, 0, CONNECTOR_FLAG2_DLR_SUPPORT, 5, "a made-up report"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->force_dlr_out = r.force_out;
      cf->default_dlr_out = r.default_out;
    });
    // Assigned as whole words after the configuration is set, so no flag from an earlier case or
    // from setting up the connector remains.
    c->flags = r.flags;
    c->flags2 = r.flags2;
    QE *qe = qe_create();
    // The option is left out altogether for kNone, because an entry without a request takes the
    // default while a stored 0 would be a request of its own.
    if (r.entry_dlr != kNone) qe_option_addint(qe, DORV_KEY_DLR, r.entry_dlr);
    if (r.original_id) qe_option_add(qe, DORV_KEY_ORIGINAL_ID, "abc");
    if (r.msgtype) qe_option_addint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    EXPECT_EQ(connector_dlrvalue(cc, qe, "4670", "4671"), r.expected);
    qe_free(qe);
    // Done once per round after the configuration's last use, as pass() does after publishing.
    connector_conf_unpin();
  }
  EXPECT_GE(count("force dlr 1"), 1u);
  EXPECT_GE(count("ignore fake dlr value 5"), 1u);
}

}  // namespace
