// The configuration pass: every CONNECTOR section read from a real server.cfg through the store,
// applied by connector_createall at start and again at refreshes; refusals, clamps, what a
// refresh keeps and what it resets, and readers of the configuration racing the passes.
#include "connector/connectorcreate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorcheck.h"
#include "connector/connectorkeywords.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/tcdriver.h"
#include "smsc/cimd2type.h"
#include "smsc/smpp_driver.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"

namespace {

// The first registration of every key of the CONNECTOR section type.
std::vector<const conf_key_t *> connector_keys() {
  std::vector<const conf_key_t *> out;
  std::set<conf_name_t> seen;
  for (int i = 0; i < conf_keys_count; i++) {
    const conf_key_t &k = conf_keys[i];
    if (k.section_no == CONF_SECTION_CONNECTOR && seen.insert(k.key).second) out.push_back(&k);
  }
  return out;
}

TEST(PassKeys, EveryConnectorKeyIsReadByAStepOrRegisteredUnused) {
  int n = 0;
  const conf_name_t *read = connector_pass_keys(CONNECTOR_PASS_KEYS_ALL, &n);
  const std::set<conf_name_t> pass(read, read + n);
  EXPECT_EQ(pass.size(), static_cast<size_t>(n)) << "each key once";
  std::set<conf_name_t> registered;
  for (const conf_key_t *k : connector_keys()) {
    registered.insert(k->key);
    if (k->importance == CONF_UNUSED) {
      EXPECT_EQ(pass.count(k->key), 0u) << k->name << " is registered unused but read";
    } else {
      EXPECT_EQ(pass.count(k->key), 1u) << k->name << " is never read by the pass";
    }
  }
  for (conf_name_t k : pass) {
    EXPECT_EQ(registered.count(k), 1u) << "key " << k << " is no CONNECTOR key";
  }
  // Both have an effect elsewhere (the per-session operation limit, the mapping switch), so the
  // pass reads them.
  EXPECT_EQ(pass.count(CONF_CONNECTOR_OPS_MAXPERSESSION), 1u);
  EXPECT_EQ(pass.count(CONF_CONNECTOR_UCS2MAPPING), 1u);
}

// A key handed to the keyword table without a row there, or read by the pass beside its row, is
// a keyword applied never or twice.
TEST(PassKeys, TheKeywordTableHasARowForEachKeyHandedToIt) {
  int n = 0;
  const conf_name_t *table = connector_pass_keys(CONNECTOR_PASS_KEYS_TABLE, &n);
  for (int i = 0; i < n; i++) {
    EXPECT_NE(connector_keyword_find(table[i]), nullptr) << dynconf3_get_keyname(table[i]);
  }
  int rows = connector_keywords_count;
  for (int d = 0; d < connector_driver_count(); d++) rows += connector_driver_at(d)->nkeywords;
  EXPECT_EQ(n, rows) << "every row, the table's and the protocols' own, is applied";
  const conf_name_t *own = connector_pass_keys(CONNECTOR_PASS_KEYS_OWN, &n);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(connector_keyword_find(own[i]), nullptr) << dynconf3_get_keyname(own[i]);
  }
}

class Pass : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
  }
  void TearDown() override {
    connectors_clear();
    if (store) dynconf3_discard(store);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Writes server.cfg and runs a pass over it (the first one a start, later ones refreshes): the
  // pass's result, or -9 when the store refuses the file.
  int run(const std::string &text, int test = 0) {
    kyt::test::write_file(dir.file("server.cfg"), text);
    if (store) dynconf3_discard(store);
    store = dynconf3_new();
    if (!store) return -9;
    const int rc = connector_createall(store, passes++ > 0, test);
    connector_conf_unpin();
    return rc;
  }

  static connector_t *get(const char *name) { return connector_getbyname2(name, 1); }
  static const connectorconf_t *conf(const char *name) {
    connector_conf_unpin();
    return connector_conf(get(name));
  }
  static int32_t flags(const char *name, int word) { return connector_getflags(get(name), word); }

  kyt::test::TempDir dir;
  dynconf3_t *store = nullptr;
  int passes = 0;
};

std::string smpp_out(const char *name, const std::string &extra = "") {
  return std::string("CONNECTOR ") + name +
         " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n" + extra + ">\n";
}

TEST_F(Pass, RefusedSectionsLoseOnlyTheirConnector) {
  const std::string notalib = dir.file("notalib.so");
  kyt::test::write_file(notalib, "not a library\n");
  const struct {
    std::string section;
    const char *message;
    const char *why;
  } rows[] = {
      {"TYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:1\n", "PROTOCOL is missing", "no protocol"},
      {"PROTOCOL=HTTP-WS\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n",
       "uses protocol HTTP-WS, which is no longer supported", "the retired web-socket word"},
      {"PROTOCOL=smpp\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n", "Invalid protocol smpp",
       "protocol words are case-sensitive"},
      {"PROTOCOL=SMPP\nINSTANCES=2\nADDRESS=127.0.0.1:1\n", "TYPE is missing",
       "instances without a direction"},
      {"PROTOCOL=SMPP\nTYPE=BOTH\nADDRESS=127.0.0.1:1\n", "unknown TYPE BOTH", "no such direction"},
      {"PROTOCOL=DORV\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n", "Protocol DORV cannot be OUTGOING",
       "the internal protocol only receives"},
      {"PROTOCOL=GSM\nTYPE=INCOMING\n", "Protocol GSM cannot be INCOMING", "modems only send"},
      {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nMODE=BOTH\n",
       "Unrecognized MODE setting `BOTH'", "bind mode"},
      {"PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nLONGMODE=SPLIT\n",
       "Unrecognized LONGMODE setting `SPLIT'", "long-message mode"},
      {"PROTOCOL=DLL\nTYPE=OUTGOING\n", "No LIBRARY specified for DLL connector",
       "a library connector needs its library"},
      {"PROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=" + notalib + "\n", "Can't open library",
       "a library that does not open"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    const std::string text = "CONNECTOR bad <\n" + row.section + ">\n" + smpp_out("good");
    EXPECT_EQ(run(text), 0) << "outside verification the pass goes on";
    EXPECT_EQ(get("bad"), nullptr) << "a refused new connector is destroyed";
    ASSERT_NE(get("good"), nullptr) << "the other sections are applied";
    EXPECT_GE(count(row.message), 1u);
    EXPECT_GE(count("removing incorrect connector `bad'"), 1u);
    connectors_clear();
    passes = 0;
  }
}

TEST_F(Pass, WithoutAStoreNothingChanges) {
  ASSERT_EQ(run(smpp_out("c")), 0);
  EXPECT_EQ(connector_createall(nullptr, 1, 0), 1);
  EXPECT_FALSE(flags("c", 1) & CONNECTOR_FLAG2_REMOVED);
  EXPECT_EQ(connector_get_instances(get("c")), 1);
}

TEST_F(Pass, NoTypeWithoutInstancesIsKeptWithoutDirection) {
  ASSERT_EQ(run("CONNECTOR idle <\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:1\n>\n"), 0);
  connector_t *c = get("idle");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, 0);
  EXPECT_EQ(connector_get_instances(c), 0);
  EXPECT_EQ(count("removing incorrect connector"), 0u);
}

TEST_F(Pass, TimersWindowsAndLimits) {
  const struct {
    std::string section;
    int32_t connectorconf_t::*field;
    int32_t expected;
    const char *message;  // logged, or nullptr
    const char *why;
  } rows[] = {
      {smpp_out("c", "KEEPALIVE=30\nIDLETIMEOUT=30\n"), &connectorconf_t::idletimeout, 40,
       "must be higher than the KEEPALIVE value (30), idletimeout will be changed to 40",
       "an idle timeout not above the keep-alive is raised"},
      {smpp_out("c", "KEEPALIVE=30\nIDLETIMEOUT=0\n"), &connectorconf_t::idletimeout, 0, nullptr,
       "no idle timeout stays none"},
      {smpp_out("c"), &connectorconf_t::idletimeout, 10, nullptr, "outgoing default"},
      {"CONNECTOR c <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nWINDOWSIZE=150\n>\n",
       &connectorconf_t::opsmaxpending, 99, "WINDOWSIZE can be at most 99 for a UCP connector",
       "UCP windows end at 99"},
      {smpp_out("c", "WINDOWSIZE=150\n"), &connectorconf_t::opsmaxoutstanding, 150, nullptr,
       "SMPP takes a wide window"},
      {smpp_out("c", "WINDOWSIZE=12abc\n"), &connectorconf_t::opsmaxpending, 12, nullptr,
       "leading digits count"},
      {smpp_out("c", "WINDOWSIZE=abc\n"), &connectorconf_t::opsmaxpending, 1,
       "non-numeric parameter `WINDOWSIZE': `abc'", "no digits at all"},
      {smpp_out("c", "OPS_MAXPENDING=7\n"), &connectorconf_t::opsmaxoutstanding, 7,
       "OPS_MAXPENDING is obsolete", "the old window key sets both sides"},
      {smpp_out("c", "LONGMESSAGE=0\n"), &connectorconf_t::longmessage, 1, nullptr,
       "at least one part"},
      {smpp_out("c", "LONGMESSAGE=300\n"), &connectorconf_t::longmessage, 255,
       "Value 300 for LONGMESSAGE on connector c too large, set to 255", "at most 255 parts"},
      {smpp_out("c", "MSGDELAY=7\n"), &connectorconf_t::msgdelay, 700, nullptr,
       "tenths of a second kept as milliseconds"},
      {smpp_out("c", "ERROR_LIMIT=5m:10\n"), &connectorconf_t::error_limit_interval, 300, nullptr,
       "an interval with its unit"},
      {smpp_out("c", "ERROR_LIMIT=5m\n"), &connectorconf_t::error_limit_maxcount, 0,
       "is not in the form `interval:maxcount'", "a count is required"},
      {smpp_out("c", "OPS_MAXPERSESSION=100\n"), &connectorconf_t::opsmaxpersession, 100, nullptr,
       "the per-session limit is read"},
      {"CONNECTOR c <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/x\n>\n",
       &connectorconf_t::maxmessagelength, INT32_MAX, nullptr,
       "four parts of 2147483647 characters do not overflow"},
      {"CONNECTOR c <\nPROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2525\n>\n",
       &connectorconf_t::maxmessagelength, 30000, nullptr, "mail keeps its own limit"},
      {"CONNECTOR c <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\n>\n",
       &connectorconf_t::idletimeout, 30, nullptr, "web default after the incoming one"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_EQ(run(row.section), 0);
    ASSERT_NE(get("c"), nullptr);
    EXPECT_EQ(conf("c")->*row.field, row.expected);
    if (row.message) {
      EXPECT_GE(count(row.message), 1u);
    }
    connectors_clear();
    passes = 0;
  }
}

TEST_F(Pass, WindowAutoAndModemInstances) {
  ASSERT_EQ(run(smpp_out("smpp", "WINDOWSIZE=auto\n") +
                "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\n"
                "WINDOWSIZE=auto\n>\n"
                "CONNECTOR modem <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=4\nMODEM=/dev/null\n"
                "MODEM_BPS=12345\n>\n"),
            0);
  EXPECT_TRUE(flags("smpp", 1) & CONNECTOR_FLAG2_WINDOWSIZE_AUTO);
  EXPECT_FALSE(flags("mail", 1) & CONNECTOR_FLAG2_WINDOWSIZE_AUTO);
  EXPECT_GE(count("mail WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP"), 1u);
  EXPECT_EQ(connector_get_instances(get("modem")), 1);
  EXPECT_EQ(conf("modem")->persistent_instances, 1);
  EXPECT_EQ(conf("modem")->conntype, CONNECTOR_CONNTYPE_MODEM);
  EXPECT_EQ(conf("modem")->modem_bps, 9600);
  EXPECT_GE(count("has invalid MODEM_BPS value 12345, using the default 9600"), 1u);
}

TEST_F(Pass, VerifyModeRefusesMarkedChecksAndFailsThePass) {
  const std::string text =
      "CONNECTOR ucp <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\nWINDOWSIZE=150\n>\n" +
      smpp_out("good", "INITSTRING=ATZ\n");
  EXPECT_EQ(run(text, 1), 1);
  EXPECT_EQ(get("ucp"), nullptr);
  EXPECT_EQ(get("good"), nullptr) << "INITSTRING without MODEM is refused too";
  EXPECT_EQ(count_general("Could not create one or more connectors."), 1u);
  EXPECT_EQ(count_general("Server not started."), 1u);
  EXPECT_EQ(count_general("kytd: Not able to create connectors."), 1u);
  // Outside verification both only log.
  connectors_clear();
  passes = 0;
  EXPECT_EQ(run(text, 0), 0);
  EXPECT_EQ(conf("ucp")->opsmaxpending, 99);
  EXPECT_NE(get("good"), nullptr);
  // A reference check that fails is found at the end of the pass.
  connectors_clear();
  passes = 0;
  EXPECT_EQ(run("CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n"
                "PROXY=in2\n>\n"
                "CONNECTOR in2 <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\n>\n",
                1),
            1);
  EXPECT_GE(count("in PROXY target in2 must have TYPE=OUTGOING"), 1u);
}

TEST_F(Pass, LoggingKeysAndGeneralDefaults) {
  ASSERT_EQ(run("LOGPDU=1\nCONNECTORLOGDB=1\nCONNECTORLOG_NAMES=1\nROUTEDLR=dlrs\n" +
                smpp_out("plain") + smpp_out("events", "LOGDB_EVENTS=CONNECT, LOGINS\nLOGPDU=0\n") +
                smpp_out("unknown", "LOGDB_EVENTS=NOTHING\nROTATELOGS=1d\nLOGMESSAGE=16\n")),
            0);
  EXPECT_EQ(conf("plain")->logdb_mask, CONNECTOR_LOGDB_ALL);
  EXPECT_TRUE(flags("plain", 0) & CONNECTOR_FLAG_LOGPDU);
  EXPECT_TRUE(flags("plain", 2) & CONNECTOR_FLAG3_LOG_NAMES);
  EXPECT_EQ(conf("events")->logdb_mask, CONNECTOR_LOGDB_CONNECT | CONNECTOR_LOGDB_LOGIN);
  EXPECT_FALSE(flags("events", 0) & CONNECTOR_FLAG_LOGPDU);
  EXPECT_EQ(conf("unknown")->logdb_mask, CONNECTOR_LOGDB_ALL);
  EXPECT_GE(count("unknown has unknown LOGDB_EVENTS NOTHING, default to ALL"), 1u);
  EXPECT_EQ(get("unknown")->rotate_params->secs, 86400);
  EXPECT_EQ(conf("unknown")->logmessage, 16);
  char *routedlr = connector_general_routedlr();
  EXPECT_STREQ(routedlr, "dlrs");
  free(routedlr);
  EXPECT_EQ(connector_general_logdb(), 1);
  ASSERT_EQ(run(smpp_out("plain")), 0);
  EXPECT_EQ(connector_general_routedlr(), nullptr) << "a refresh without it drops it";
}

// A production-like file: a parent that is only a template, inheriting sections, a group; then
// refreshes that change, remove and bring back sections.
TEST_F(Pass, RefreshesOfARealisticServerConfig) {
  const std::string base =
      "CONNECTOR smsc-base <\nVIRTUAL=1\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n"
      "WINDOWSIZE=10\nLOGMESSAGE=8\n>\n"
      "CONNECTOR smsc-a <\nINHERIT=smsc-base\nADDRESS=127.0.0.1:2775\nCSM=1\n>\n"
      "CONNECTOR smsc-b <\nINHERIT=smsc-base\nADDRESS=127.0.0.1:2776\nWINDOWSIZE=20\n>\n"
      "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:8080\n"
      "FAILOVER=smsc\n>\n"
      "CONNECTORGROUP smsc <\nTYPE=LB\nCONNECTOR=smsc-a\nCONNECTOR=smsc-b\n>\n";
  ASSERT_EQ(run(base, 1), 0) << "it passes verification: references, group and all";
  EXPECT_EQ(get("smsc-base"), nullptr) << "a template is no connector";
  ASSERT_NE(get("smsc-a"), nullptr);
  EXPECT_EQ(get("smsc-a")->protocol, PROTOCOL_SMPP);
  EXPECT_EQ(connector_get_instances(get("smsc-a")), 2);
  EXPECT_EQ(conf("smsc-a")->opsmaxpending, 10);
  EXPECT_EQ(conf("smsc-b")->opsmaxpending, 20);
  EXPECT_EQ(conf("smsc-b")->logmessage, 8);
  EXPECT_TRUE(flags("smsc-a", 2) & CONNECTOR_FLAG3_CSM);
  EXPECT_EQ(get("web")->type, CONNECTOR_TYPE_INCOMING);

  // State that is not the configuration's survives a refresh.
  connector_setflags(get("smsc-a"), 0, CONNECTOR_FLAG_HOLD);
  connector_setflags(get("smsc-b"), 1, CONNECTOR_FLAG2_FORCED_CLOSE);
  const connectorconf_t *before = conf("smsc-a");
  QE *queued = qe_create();
  qe_set_id(queued, 1, "1");  // as every queued entry: routing again keeps its id
  qe_option_add(queued, DORV_KEY_CONNECTOR, "web");
  ASSERT_EQ(connector_add_to_user(get("smsc-b"), queued, 0, 1), 0);
  const int orphans = orphans_size();

  // Refresh 1: smsc-a tries to change its protocol and direction and to drop CSM; smsc-b's
  // section goes; the web connector tries to move its listening address.
  ASSERT_EQ(run("CONNECTOR smsc-base <\nVIRTUAL=1\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n>\n"
                "CONNECTOR smsc-a <\nINHERIT=smsc-base\nPROTOCOL=UCP\nTYPE=INCOMING\n"
                "ADDRESS=127.0.0.1:2775\nCSM=0\nINSTANCES=3\n>\n"
                "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\n"
                "ADDRESS=127.0.0.1:9090\n>\n"),
            0);
  connector_t *a = get("smsc-a");
  EXPECT_EQ(a->protocol, PROTOCOL_SMPP) << "fixed at creation";
  EXPECT_EQ(a->type, CONNECTOR_TYPE_OUTGOING) << "fixed at creation";
  EXPECT_EQ(connector_get_instances(a), 3);
  EXPECT_TRUE(flags("smsc-a", 0) & CONNECTOR_FLAG_HOLD) << "hold survives";
  EXPECT_TRUE(flags("smsc-a", 2) & CONNECTOR_FLAG3_CSM) << "CSM stays as created";
  EXPECT_GE(count("smsc-a CSM cannot be changed at runtime, so it will stay enabled"), 1u);
  EXPECT_EQ(conf("smsc-a")->opsmaxpending, 1) << "a dropped key falls back to its default";
  EXPECT_NE(conf("smsc-a"), before) << "a new configuration was published";
  EXPECT_STREQ(conf("web")->address, "127.0.0.1:8080") << "listening address kept";

  connector_t *b = get("smsc-b");
  ASSERT_NE(b, nullptr) << "a removed connector stays known";
  EXPECT_EQ(connector_get_instances(b), 0);
  EXPECT_TRUE(flags("smsc-b", 1) & CONNECTOR_FLAG2_REMOVED);
  EXPECT_EQ(connector_getbyname("smsc-b"), nullptr) << "lookups skip it";
  EXPECT_GE(count("smsc-b connector removed from config"), 1u);
  EXPECT_EQ(orphans_size(), orphans + 1) << "its queued entry was routed again (nowhere to go)";
  orphans_flush(0);

  // Refresh 2: smsc-b comes back; smsc-a becomes a template, which is not supported.
  ASSERT_EQ(run("CONNECTOR smsc-a <\nVIRTUAL=1\nPROTOCOL=SMPP\n>\n" +
                smpp_out("smsc-b", "WINDOWSIZE=5\n") +
                "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\n"
                "ADDRESS=127.0.0.1:8080\n>\n"),
            0);
  EXPECT_FALSE(flags("smsc-b", 1) & CONNECTOR_FLAG2_REMOVED) << "revived";
  EXPECT_TRUE(flags("smsc-b", 1) & CONNECTOR_FLAG2_FORCED_CLOSE) << "forced close survives";
  EXPECT_EQ(connector_get_instances(get("smsc-b")), 1);
  EXPECT_EQ(conf("smsc-b")->opsmaxpending, 5);
  EXPECT_GE(count("added keyword VIRTUAL to existing connector smsc-a is not supported"), 1u);
  EXPECT_TRUE(flags("smsc-a", 1) & CONNECTOR_FLAG2_REMOVED);
  EXPECT_EQ(connector_get_instances(get("smsc-a")), 0);
}

TEST_F(Pass, RefusedExistingConnectorKeepsWhatWasSetUpToTheFailingKey) {
  ASSERT_EQ(run(smpp_out("c", "LOGMESSAGE=4\nWINDOWSIZE=9\n")), 0);
  // LOGMESSAGE, WINDOWSIZE and LONGMODE come before MODE in the section's order.
  ASSERT_EQ(run(smpp_out("c", "LOGMESSAGE=6\nWINDOWSIZE=11\nMODE=XX\nLONGMODE=REJECT\n")), 0);
  connector_t *c = get("c");
  ASSERT_NE(c, nullptr) << "an existing connector is never destroyed";
  EXPECT_FALSE(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED);
  EXPECT_EQ(conf("c")->logmessage, 6);
  EXPECT_EQ(conf("c")->opsmaxpending, 11);
  EXPECT_EQ(conf("c")->longmode, DORV_LONGMODE_REJECT) << "read before MODE";
}

// Every pass gives SMPP the built-in UCP error pairs, and the map file's pairs over them: a pair
// of the file overrides its built-in one for as long as the file is named, and no longer.
TEST_F(Pass, SmppKeepsItsBuiltInErrorMapAcrossRefreshes) {
  kyt::test::write_file(dir.file("ucp2smpp.map"), "1 99\n");
  const std::string with_file = smpp_out("c", "UCP_TO_SMPP_MAP=" + dir.file("ucp2smpp.map") + "\n");
  const struct {
    std::string text;
    int one;  // what UCP error 1 maps to
    const char *why;
  } passes[] = {
      {with_file, 99, "the file's pair"},
      {with_file, 99, "again on a refresh with the file"},
      {smpp_out("c"), 8, "the built-in pair once the file is no longer named"},
      {with_file, 99, "the file's pair with the file named again"},
  };
  for (const auto &p : passes) {
    SCOPED_TRACE(p.why);
    ASSERT_EQ(run(p.text), 0);
    const map_t *map = smpp_conf(conf("c"))->ucp_to_smpp_map;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map_get(map, 24, -1), 194) << "a built-in pair";
    EXPECT_EQ(map_get(map, 1, -1), p.one);
  }
}

// The lines that refuse a key name the protocols that may use it, as they always have, though the
// names now come from the protocol rows: keyword refusals name the listed rows in name order, the
// window lines the rows with a window, ADDRESS=MX the rows that take it in the list's order.
TEST_F(Pass, RefusalLinesNameTheProtocolsTheRowsServe) {
  const struct {
    const char *protocol;
    const char *type;
    const char *keys;
    const char *line;
    const char *why;
  } rows[] = {
      {"FESK", "OUTGOING", "ADDRESS=/bin/true\nTCPSOURCEPORT=5\n",
       "has option `TCPSOURCEPORT', which can only be used with the protocols CIMD2 and DLL and "
       "GSM "
       "and HTTP and MM7 and SMPP and SMTP and UCP",
       "every listed protocol that has a socket"},
      {"HTTP", "OUTGOING", "ADDRESS=http://h:1/\nOPS_MAXPENDING=5\n",
       "has option `OPS_MAXPENDING', which can only be used with the protocols CIMD2 and SMPP and "
       "UCP",
       "the window protocols that refusals list (not OIS)"},
      {"UCP", "OUTGOING", "ADDRESS=127.0.0.1:1\nMIMEBOUNDARY=x\n",
       "has option `MIMEBOUNDARY', which can only be used with the protocols MM7 and SMTP",
       "the generic keys a row lists, of the rows refusals list (not PAP or CMGPAP)"},
      {"SMPP", "OUTGOING", "ADDRESS=127.0.0.1:1\nALLOW_INJECT_DLR=1\n",
       "has option `ALLOW_INJECT_DLR', which can only be used with the protocols DLL and HTTP",
       "not DORV"},
      {"HTTP", "INCOMING", "ADDRESS=127.0.0.1:8080\nPROXY=other\n",
       "has option `PROXY', which can only be used with the protocols SMPP and UCP",
       "a key of the pass's own steps"},
      {"UCP", "OUTGOING", "ADDRESS=127.0.0.1:1\nSMPP_KEY_FOR_MNC=5\n",
       "has option `SMPP_KEY_FOR_MNC', which can only be used with the protocols SMPP",
       "a keyword of SMPP's own rows"},
      {"SMPP", "OUTGOING", "ADDRESS=127.0.0.1:1\nGSMSTORE=SM\n",
       "has option `GSMSTORE', which can only be used with the protocols GSM",
       "a keyword of GSM's own rows"},
      {"HTTP", "OUTGOING", "ADDRESS=http://h:1/\nWINDOWSIZE=5\n",
       "WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP", "the window protocols"},
      {"UCP", "OUTGOING", "ADDRESS=127.0.0.1:1\nWINDOWSIZE=150\n",
       "WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.", "UCP's limit"},
      {"FESK", "OUTGOING", "ADDRESS=MX\n",
       "ADDRESS=MX can only be used with SMTP, HTTP, CIMD2, UCP, SMPP and OIS",
       "the mail-exchanger protocols in the list's order"},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    const size_t before = count(r.line);
    run("CONNECTOR c" + std::to_string(n++) + " <\nPROTOCOL=" + r.protocol + "\nTYPE=" + r.type +
        "\n" + r.keys + ">\n");
    EXPECT_EQ(count(r.line), before + 1);
  }
}

TEST_F(Pass, EncodingsAndProtocolDefaults) {
  ASSERT_EQ(
      run(smpp_out("smpp") +
          "CONNECTOR json <\nPROTOCOL=HTTP-JSON\nTYPE=OUTGOING\nADDRESS=http://h:1/\nCSM=1\n>\n"
          "CONNECTOR hlr <\nPROTOCOL=HTTP-SYNIVERSEHLR\nTYPE=OUTGOING\nADDRESS=http://h:1/\n>\n"
          "CONNECTOR mms <\nPROTOCOL=MM7-TMOBILE\nTYPE=OUTGOING\nADDRESS=http://h:1/\n>\n"
          "CONNECTOR cimd <\nPROTOCOL=SMSCI\nTYPE=INCOMING\nADDRESS=127.0.0.1:9971\n>\n"),
      0);
  EXPECT_EQ(conf("smpp")->supported_output_encodings, 49u);
  EXPECT_EQ(conf("smpp")->interfaceversion, 34);
  EXPECT_EQ(conf("smpp")->default_charcode_text_out, CHARSET_GSM);
  EXPECT_EQ(conf("smpp")->addressinfo[0][1][1].ton, 1);
  EXPECT_TRUE(flags("smpp", 1) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN);
  EXPECT_EQ(conf("json")->supported_output_encodings, 320u);
  EXPECT_FALSE(flags("json", 2) & CONNECTOR_FLAG3_CSM) << "JSON cannot run under CSM";
  EXPECT_EQ(conf("json")->smscop, DORV_SMSCOP_SEND3);
  EXPECT_EQ(conf("json")->messagelength, INT32_MAX);
  EXPECT_TRUE(flags("hlr", 0) & CONNECTOR_FLAG_NODLR);
  EXPECT_STREQ(conf("mms")->interfaceversion_str, "REL-5-MM7-1-3");
  EXPECT_EQ(conf("mms")->default_msgtype, DORV_MSGTYPE_MMS);
  EXPECT_EQ(get("cimd")->subprotocol, SUBPROTOCOL_SMSCI);
  ASSERT_NE(conf("cimd")->prompt, nullptr);
  EXPECT_STREQ(vbuf_notnull(conf("cimd")->prompt), ">\n");
  EXPECT_TRUE(flags("cimd", 1) & CONNECTOR_FLAG2_RELATIVE_VP);
}

// Keys that decide over others only do so when the pass reads them in its order.
TEST_F(Pass, KeysReadInTheirOrder) {
  const std::string http_out =
      "CONNECTOR c <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://127.0.0.1:1/\n";
  const std::string smtp_out =
      "CONNECTOR c <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:25\n";
  const struct {
    std::string text;
    int word;
    int32_t bits;
    bool on;
    const char *why;
  } rows[] = {
      {smpp_out("c", "UDHVIAOPTIONAL=1\nCDMA=0\n"), 0,
       CONNECTOR_FLAG_UDHVIAOPTIONAL | CONNECTOR_FLAG_CDMA, false, "CDMA after UDHVIAOPTIONAL"},
      {smpp_out("c", "SAVE_SMSCIDS_OUT=1\nSAVE_SMSCIDS=0\n"), 1, CONNECTOR_FLAG2_SAVE_SMSCIDS,
       false, "SAVE_SMSCIDS after SAVE_SMSCIDS_OUT"},
      {smpp_out("c", "INTERFACEVERSION=33\nHEXID=0\n"), 0, CONNECTOR_FLAG_HEXID, false,
       "HEXID after INTERFACEVERSION"},
      {smpp_out("c", "INTERFACEVERSION=33\nHEXID=0\n"), 1, CONNECTOR_FLAG2_HEXID_DECIDED, true,
       "either way HEXID was decided"},
      {smtp_out + "CHARCODE_CONVERT=0\n>\n", 1, CONNECTOR_FLAG2_CHARCODE_CONVERT, false,
       "CHARCODE_CONVERT after the direction's conversion"},
      {smtp_out + "DSN=1\n>\n", 1, CONNECTOR_FLAG2_DLR_SUPPORT, true,
       "delivery-report support follows DSN, read before it"},
      {smtp_out + ">\n", 1, CONNECTOR_FLAG2_DLR_SUPPORT, false, "no DSN, no support"},
      {http_out + "MESSAGES_PER_REQUEST=2\nCSM=1\n>\n", 2, CONNECTOR_FLAG3_CSM, false,
       "batched requests cannot run under CSM"},
      {http_out + "CSM=1\n>\n", 2, CONNECTOR_FLAG3_CSM, true, "one request each can"},
      {smpp_out("c", "FAILOVER_ALL=d\nFAILOVER_ALL_TO_SELF=1\n") + smpp_out("d"), 1,
       CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF, true, "to itself wins"},
      {smpp_out("c", "STATIC=1\n"), 0, CONNECTOR_FLAG_STATIC, true, "kept connected"},
      {smpp_out("c", "UCS2MAPPING=1\n"), 0, CONNECTOR_FLAG_NOUCS2MAPPING, false,
       "the store keeps UCS2MAPPING now, and it clears the default"},
      {smpp_out("c"), 0, CONNECTOR_FLAG_NOUCS2MAPPING, true, "on by default"},
      {"CONNECTOR c <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\nSTATIC=1\n>\n", 0,
       CONNECTOR_FLAG_STATIC, false, "an incoming connector has nothing to keep connected"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_EQ(run(row.text), 0);
    ASSERT_NE(get("c"), nullptr);
    EXPECT_EQ((flags("c", row.word) & row.bits) != 0, row.on);
    connectors_clear();
    passes = 0;
  }
  ASSERT_EQ(run(smpp_out("c", "FAILOVER_ALL=d\nFAILOVER_ALL_TO_SELF=1\n") + smpp_out("d")), 0);
  EXPECT_EQ(conf("c")->failover_all, nullptr);
}

TEST_F(Pass, DeliveryReportsToTheSameAddressNeedCsm) {
  const std::string smpp = smpp_out("smpp", "DLR_TO_SAME_IP=1\n");
  const std::string json =
      "CONNECTOR json <\nPROTOCOL=HTTP-JSON\nTYPE=OUTGOING\nADDRESS=http://h:1/\n"
      "DLR_TO_SAME_IP=1\n>\n";
  ASSERT_EQ(run(smpp + json), 0);
  EXPECT_GE(count("smpp can not use DLR_TO_SAME_IP, as that requires CSM which is not set"), 1u);
  EXPECT_GE(count("json can not use DLR_TO_SAME_IP, as that requires CSM which is not supported "
                  "for HTTP"),
            1u);
  ASSERT_NE(get("json"), nullptr);
  connectors_clear();
  passes = 0;
  EXPECT_EQ(run(smpp + json, 1), 1);
  EXPECT_EQ(get("smpp"), nullptr);
  EXPECT_EQ(get("json"), nullptr);
  connectors_clear();
  passes = 0;
  EXPECT_EQ(run(smpp_out("csm", "CSM=1\nDLR_TO_SAME_IP=1\n"), 1), 0) << "with CSM it is fine";
}

// TON and NPI values stay across passes where the protocol's defaults do not set them again.
TEST_F(Pass, AddressTonAndNpiOutliveARefreshUnlessTheProtocolResetsThem) {
  const std::string text =
      smpp_out("smpp") + "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://h:1/\n>\n";
  ASSERT_EQ(run(text), 0);
  for (const char *name : {"smpp", "web"}) {
    // As a key of an earlier pass would have left them.
    reconfigure(get(name), [](connectorconf_t *cf) {
      cf->addressinfo[0][0][1].ton = 5;
      cf->addressinfo[0][0][1].npi = 9;
      cf->addressinfo[1][1][0].ton = 2;
    });
  }
  ASSERT_EQ(run(text), 0);
  EXPECT_EQ(conf("web")->addressinfo[0][0][1].ton, 5);
  EXPECT_EQ(conf("web")->addressinfo[0][0][1].npi, 9);
  EXPECT_EQ(conf("smpp")->addressinfo[0][0][1].ton, 0) << "SMPP's default source TON again";
  EXPECT_EQ(conf("smpp")->addressinfo[0][0][1].npi, 0);
  EXPECT_EQ(conf("smpp")->addressinfo[1][1][0].ton, 2) << "a forced cell is never reset";
  EXPECT_EQ(conf("web")->tonnpi_values[0], 3) << "automatic short-code TON reset";
}

// Instances log (their event lines and their diagnostic lines go by the connector's rotation)
// while refreshes change ROTATELOGS back and forth: the log manager reads the record the pass
// writes (ThreadSanitizer watches this test).
TEST_F(Pass, LinesRaceRotatelogsChanges) {
  ASSERT_EQ(run(smpp_out("c", "ROTATELOGS=1h\n")), 0);
  connector_t *c = get("c");
  connectorchild_t *cc = connector_createchild(c);
  std::atomic<bool> stop{false};
  std::atomic<long> lines{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; t++) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create1(LOGDATA_OK, 0));
        connector_logpdu_line(cc, "%s Read op:1\n", cc->nameno);
        lines++;
        connector_conf_unpin();
      }
    });
  }
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(run(smpp_out("c", i % 2 ? "ROTATELOGS=1h\n" : "ROTATELOGS=10M:3\n")), 0);
  }
  stop = true;
  for (std::thread &t : loggers) t.join();
  EXPECT_GT(lines.load(), 0);
  const rotate_params_t now = log_load_rotate_params(c->rotate_params);
  EXPECT_EQ(now.secs, 3600) << "the last pass's value";
  EXPECT_EQ(now.size, 0);
}

// Threads that read configurations (as route workers and sessions do, letting go at their safe
// points) while passes publish new ones: each reader sees a whole configuration, never a freed
// one.
TEST_F(Pass, ReadersRaceThePasses) {
  ASSERT_EQ(run(smpp_out("c", "LOGMESSAGE=1\nWINDOWSIZE=1\n")), 0);
  connector_t *c = get("c");
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const connectorconf_t *cf = connector_conf(c);
        // Each pass writes the same number to both: a torn view would differ.
        EXPECT_EQ(cf->logmessage, cf->opsmaxpending);
        reads++;
        connector_conf_unpin();
      }
    });
  }
  for (int i = 2; i < 30; i++) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(run(smpp_out("c", "LOGMESSAGE=" + n + "\nWINDOWSIZE=" + n + "\n")), 0);
  }
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(conf("c")->logmessage, 29);
}

// The flag words and INSTANCES are read without the flag lock while passes rewrite them (each
// pass first resets the words to their defaults, then sets what the section says): a reader sees
// the words as a whole pass left them, never the reset in between.
TEST_F(Pass, FlagReadersNeverSeeAPassHalfDone) {
  const std::string section = smpp_out("c", "LOGPDU=1\nLOG_NAMES=1\nSTATIC=1\n");
  ASSERT_EQ(run(section), 0);
  connector_t *c = get("c");
  const int32_t want[3] = {CONNECTOR_FLAG_LOGPDU | CONNECTOR_FLAG_STATIC, 0,
                           CONNECTOR_FLAG3_LOG_NAMES};
  ASSERT_EQ(flags("c", 0) & want[0], want[0]);
  ASSERT_EQ(flags("c", 2) & want[2], want[2]);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        int32_t words[3];
        if (t == 0) {
          connector_get_all_flags(c, words);
        } else {
          words[0] = connector_getflags(c, 0);
          words[2] = connector_getflags(c, 2);
        }
        if ((words[0] & want[0]) != want[0] || (words[2] & want[2]) != want[2] ||
            connector_get_instances(c) != 1) {
          torn++;
        }
        reads++;
      }
    });
  }
  for (int i = 0; i < 40; i++) ASSERT_EQ(run(section), 0);
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
