// Validity periods of received and sent entries, automatic address types, the TON and NPI
// precedence, the name tables and the credit check.
#include "connector/connectorvalidity.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "connector/connectorlog.h"
#include "connector/connectortype.h"
#include "foundation/mutex.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "support/connectorfixture.h"

namespace {

// Checks how a connector settles validity periods, address types, TON/NPI values, printable names,
// the credit result and a receive log line. Each test gets a fresh incoming connector with one
// child, one user and one queue entry. Settings are written between connector_conf_begin and
// connector_conf_publish, and only then are the functions under test called. Most tests walk a
// table of inputs and expected results, reusing the fixture's connector, so rows first undo what
// an earlier row left behind.
class Validity : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    c = make("smsc1", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(c);
    user.user = name;
    user.lock = mutex_create();
  }
  void TearDown() override {
    // The user's lock goes last, because the child may still point to the user while the base
    // class tears the connector down.
    qe_free0(qe);
    ConnectorFixture::TearDown();
    mutex_destroy(user.lock);
  }

  // Sets the forced and default VP, MAX_VP and the user's limits (0: none; no user at all when
  // both are 0).
  void configure(int forced, int dflt, int max_vp, int user_min, int user_max) {
    connectorconf_t *cf = connector_conf_begin(c);
    // INT_MIN leaves the key out of the new configuration. The tables rely on an omitted value not
    // surviving from the row before: the row expecting 60 from the user's minimum would otherwise
    // still see the previous row's default of 100.
    if (forced != INT_MIN) connector_foption_addint(c, DORV_KEY_VP, forced);
    if (dflt != INT_MIN) connector_option_addint(c, DORV_KEY_VP, dflt);
    cf->max_vp = max_vp;
    connector_conf_publish(c);
    user.min_vp = user_min;
    user.max_vp = user_max;
    connector_set_au(cc, user_min || user_max ? &user : nullptr);
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  char name[6] = "alice";
  accessuser_t user{};
  QE *qe = qe_create();
};

// Must lie outside the values under test; -1, -2 and -5 all occur as real inputs.
constexpr int NONE = INT_MIN;

TEST_F(Validity, ReceivedValidity) {
  struct Row {
    int forced, dflt, user_min, user_max;
    int entry_vp;    // the entry's VP before (NONE: none)
    int message_vp;  // the PDU's
    int vp;          // the entry's VP after (NONE: none)
    const char *source;
    const char *why;
  } rows[] = {
      {-2, 100, 60, 0, 500, 300, NONE, nullptr, "a forced -2 clears the VP"},
      {30, 100, 60, 0, NONE, 300, 30, "forced", "a forced value stands, user limits or not"},
      {-1, NONE, 0, 0, NONE, 300, 300, "message", "the PDU's validity"},
      {-1, 100, 0, 0, NONE, NONE, 100, "default", "the connector's default without one"},
      {-1, NONE, 60, 0, NONE, NONE, 60, "user min", "the user's minimum without any validity"},
      {-1, 100, 200, 0, NONE, 150, 200, "user min", "a smaller value is raised"},
      {-1, 100, 0, 1440, NONE, 2880, 1440, "user max", "a larger value is lowered"},
      {-1, NONE, 0, 0, 500, NONE, 500, nullptr, "nothing gives one: the entry keeps its own"},
      {-1, NONE, 0, 0, NONE, -5, NONE, "message", "a negative result is not stored"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    configure(r.forced, r.dflt, -1, r.user_min, r.user_max);
    // The entry is shared by all rows. Without this, the last row, which expects no VP, would find
    // the 500 kept by the row before it.
    qe_option_delete(qe, DORV_KEY_VP);
    if (r.entry_vp != NONE) qe_option_addint(qe, DORV_KEY_VP, r.entry_vp);
    connector_checkvp(cc, qe, r.message_vp);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_VP, NONE), r.vp);
    // Goes in holding the forced value. Only the returned source name is checked afterwards; the
    // resulting number is checked through the entry above.
    int vp = r.forced;
    const char *source = cc_get_inbound_vp(cc, r.message_vp, &vp);
    // In the row forced to -2 this compares null with null, so that row is judged by the cleared
    // VP alone.
    EXPECT_STREQ(r.forced == -2 ? nullptr : source, r.source);
  }
  EXPECT_EQ(count("(smsc1,0) Clearing the VP"), 1u);
  // Both calls of a row together leave one such line. The other row raised to a minimum has 200 in
  // it, so it does not count here.
  EXPECT_EQ(count("(smsc1,0) Using user min vp = 60"), 1u);
}

TEST_F(Validity, SentValidityIsCapped) {
  struct {
    // A max_vp of -1 means no cap, while 0 is a real cap that turns 5 into 0. An entry without a
    // VP gets none from the cap: the caller sees INT_MIN.
    int max_vp, vp, sent;
  } rows[] = {
      {1440, 2880, 1440}, {1440, 100, 100}, {-1, 2880, 2880}, {0, 5, 0}, {1440, NONE, NONE}};
  for (const auto &r : rows) {
    configure(NONE, NONE, r.max_vp, 0, 0);
    qe_option_delete(qe, DORV_KEY_VP);
    if (r.vp != NONE) qe_option_addint(qe, DORV_KEY_VP, r.vp);
    EXPECT_EQ(connector_get_vp(c, qe), r.sent) << r.max_vp << " " << r.vp;
  }
}

TEST_F(Validity, AutomaticTypes) {
  struct {
    const char *address;
    int type;
  } rows[] = {
      {"INFO", CONNECTOR_ADDRTYPE_ALPHANUMERIC},  {"12345", CONNECTOR_ADDRTYPE_SHORTCODE},
      {"+1234567890", CONNECTOR_ADDRTYPE_OTHER},  {"123456", CONNECTOR_ADDRTYPE_OTHER},
      {"12 34", CONNECTOR_ADDRTYPE_ALPHANUMERIC}, {"", CONNECTOR_ADDRTYPE_SHORTCODE},
  };
  // A length of -1 takes the whole string. Five digits are still a short code, six are not, and a
  // space among digits makes the address alphanumeric.
  for (const auto &r : rows) EXPECT_EQ(connector_automatictype(r.address, -1), r.type) << r.address;
  // With an explicit length only the first five characters count, so the letters after 12345 do
  // not matter.
  EXPECT_EQ(connector_automatictype("12345abc", 5), CONNECTOR_ADDRTYPE_SHORTCODE);
}

TEST_F(Validity, TonNpiPrecedence) {
  connectorconf_t *cf = connector_conf_begin(c);
  // Source, outgoing: forced TON 1; default NPI 9. Destination, incoming: default TON 2.
  cf->addressinfo[1][0][1].ton = 1;
  // The indexes are forced (1) or default (0), then source (0) or destination (1), then incoming
  // (0) or outgoing (1).
  cf->addressinfo[0][0][1].npi = 9;
  cf->addressinfo[0][1][0].ton = 2;
  // Automatic pairs: short code 3/0, alphanumeric 5/0, other 1/1.
  const int pairs[6] = {3, 0, 5, 0, 1, 1};
  std::copy(pairs, pairs + 6, cf->tonnpi_values);
  connector_conf_publish(c);
  const int S = CONNECTOR_ADDR_SOURCE, D = CONNECTOR_ADDR_DEST, I = CONNECTOR_DIR_IN,
            O = CONNECTOR_DIR_OUT;
  struct Row {
    bool automatic;
    int which, direction;
    const char *address;
    int entry_ton, entry_npi;  // -1: none on the entry
    int ton, npi;
    const char *why;
  } rows[] = {
      {false, S, O, "4670", 4, 4, 1, 4, "forced TON over the entry's; the entry's NPI"},
      {false, S, O, "4670", -1, -1, 1, 9, "forced TON, default NPI"},
      {false, D, I, "4670", -1, -1, 2, -1, "the default; none set"},
      {false, D, I, "4670", 6, 6, 6, 6, "the entry's over the default"},
      {false, S, I, "INFO", -1, -1, -1, -1, "no automatic typing without the flag"},
      {true, S, I, "INFO", -1, -1, 5, 0, "automatic: four letters"},
      {true, S, I, "12345", -1, -1, 3, 0, "automatic: five digits"},
      {true, S, I, "+1234567890", -1, -1, 1, 1, "automatic: a plus and ten digits"},
      {true, S, I, "INFO", 4, 4, 4, 4, "the entry's over automatic"},
      {true, S, O, "INFO", -1, -1, 1, 0, "forced over automatic"},
      {true, D, I, "INFO", -1, -1, 2, -1, "destinations are never typed automatically"},
      {true, S, I, nullptr, -1, -1, -1, -1, "no address: the default"},
  };
  // The order is forced, the entry's own, automatic, default, settled separately for TON and NPI.
  // For INFO sent with the flag on, the forced TON 1 beats the automatic 5, while the NPI, having
  // no forced value, takes the automatic 0 ahead of the default 9.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // The flag lives on the shared connector, so it is reset for each row to keep the rows
    // independent of their order.
    connector_clearflags(c, 0, CONNECTOR_FLAG_AUTOMATICTONNPI);
    if (r.automatic) connector_setflags(c, 0, CONNECTOR_FLAG_AUTOMATICTONNPI);
    QE *e = qe_create();
    const int ton_key = r.which ? DORV_KEY_DESTADDRTON : DORV_KEY_SOURCEADDRTON;
    const int npi_key = r.which ? DORV_KEY_DESTADDRNPI : DORV_KEY_SOURCEADDRNPI;
    if (r.entry_ton >= 0) qe_option_addint(e, ton_key, r.entry_ton);
    if (r.entry_npi >= 0) qe_option_addint(e, npi_key, r.entry_npi);
    EXPECT_EQ(connector_getaddrton(c, e, r.which, r.direction, r.address), r.ton);
    EXPECT_EQ(connector_getaddrnpi(c, e, r.which, r.direction, r.address), r.npi);
    qe_free0(e);
  }
  // An address selector other than source or destination gives -1, even though a forced outgoing
  // source TON is configured.
  EXPECT_EQ(connector_getaddrton(c, qe, 2, O, "1"), -1);
}

TEST_F(Validity, StoringTonAndNpi) {
  connectorconf_t *cf = connector_conf_begin(c);
  cf->addressinfo[1][0][1].ton = 1;  // forced source TON, outgoing
  cf->addressinfo[0][0][1].npi = 9;  // default source NPI, outgoing
  connector_conf_publish(c);
  const int S = CONNECTOR_ADDR_SOURCE, D = CONNECTOR_ADDR_DEST, I = CONNECTOR_DIR_IN,
            O = CONNECTOR_DIR_OUT;
  connector_setaddrton(c, qe, S, O, 5);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_SOURCEADDRTON, -1), 1) << "forced over given";
  connector_setaddrnpi(c, qe, S, O, 4);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_SOURCEADDRNPI, -1), 4) << "given over default";
  // Here -1 means no value given. The 4 stored by the previous call is not picked up again; the
  // default 9 replaces it.
  connector_setaddrnpi(c, qe, S, O, -1);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_SOURCEADDRNPI, -1), 9) << "default without one";
  // Nothing set anywhere: nothing stored.
  connector_setaddrton(c, qe, D, I, -1);
  connector_setaddrnpi(c, qe, D, I, -1);
  // Reading with -7 as the fallback tells a missing option from a stored -1.
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DESTADDRTON, -7), -7);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DESTADDRNPI, -7), -7);
  connector_setaddrton(c, qe, D, I, 2);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DESTADDRTON, -1), 2);
  EXPECT_EQ(count("smsc1 source out force=1 default=-1 val=5 -> newval=1"), 1u);
  // The decision is logged even when it comes to nothing and the entry stays untouched.
  EXPECT_EQ(count("smsc1 destination in force=-1 default=-1 val=-1 -> newval=-1"), 1u);
}

TEST_F(Validity, Names) {
  const char *states[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND", ""};
  for (int s = 0; s < 10; s++) EXPECT_STREQ(connector_getstatestr(s), states[s]) << s;
  const char *protocols[] = {"NONE", "DORV", "HTTP", "SMTP", "UCP",  "CIMD", "CIMD2",
                             "TAP",  "SMPP", "OIS",  "GSM",  "FESK", "cdr",  "FAX",
                             "MM1",  "EAIF", "MM7",  "PAP",  "CMG",  "DLL",  "ROUTE"};
  // The position in the table is the protocol number, and the comparison is case-sensitive, so cdr
  // must stay in lower case.
  for (int p = 0; p <= 20; p++) EXPECT_STREQ(connector_getprotocolstr(p), protocols[p]) << p;
  EXPECT_STREQ(connector_getprotocolstr(21), "");
  EXPECT_STREQ(connector_gettypestr(1), "IN");
  EXPECT_STREQ(connector_gettypestr(2), "OUT");
  EXPECT_STREQ(connector_gettypestr(0), "UNK");
  EXPECT_STREQ(connector_gettypestr(3), "UNK");
}

TEST_F(Validity, CreditCheckAndTheReceiveLine) {
  connector_set_au(cc, &user);
  EXPECT_EQ(cc_check_credits(cc), 0);
  // A null child is accepted and gives the same result as a child with a user.
  EXPECT_EQ(cc_check_credits(nullptr), 0);
  // The line a refusal writes.
  connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create2(0, 17, "alice"));
  // The log must be flushed before it is read back, or the line might not be there yet.
  logserver_flush();
  const std::vector<std::string> lines = log.lines("connector.smsc1");
  // Stops the test here if the count differs, since the next check reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" (0) RECEIVE ERR (info=\"17 alice\")"), std::string::npos) << lines[0];
  // Below the connector's level nothing is written.
  connector_set_loglevels(c, XLOG_WARNING, XLOG_WARNING);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create1(LOGDATA_OK, 0));
  // Flushed again so that a line wrongly written would show up; the count of 1 is the earlier
  // refusal.
  logserver_flush();
  EXPECT_EQ(log.lines("connector.smsc1").size(), 1u);
}

}  // namespace
