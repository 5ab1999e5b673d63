// Address rules of connectors: the rule chain, the received and sent sequences with their codes,
// masquerading, and the order of the black and white lists with what they log.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectoraddress.h"
#include "connector/connectortype.h"
#include "connector/masquerade.h"
#include "connector/security.h"
#include "connector/sublist.h"
#include "foundation/dynconf3.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Empty text gives no parts at all, whereas an empty stretch between separators is kept: `a,,b`
// gives three parts, the middle one empty.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t from = 0;
  for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1) {
    out.push_back(text.substr(from, at - from));
  }
  // The text after the last separator, or the whole text when there is none.
  out.push_back(text.substr(from));
  return out;
}

// "old/new,old/new" as pairs.
Pairs pairs_of(const std::string &text) {
  Pairs out;
  for (const std::string &pair : split(text, ',')) {
    // A pair must contain a slash. `/+` gives an empty old prefix and the new prefix `+`. With no
    // slash, npos + 1 wraps to 0 and both halves would be the whole text.
    const size_t slash = pair.find('/');
    out.emplace_back(pair.substr(0, slash), pair.substr(slash + 1));
  }
  return out;
}

std::vector<std::string> words_of(const std::string &text) { return split(text, ' '); }

// A prefix replacement list as a configuration pass builds it: in the order given.
list_t *make_replacements(const Pairs &pairs) {
  // No pairs means no list, the same NULL that an unconfigured connector has, rather than an empty
  // list.
  if (pairs.empty()) return nullptr;
  list_t *l = list_create(LISTTYPE_LL, nullptr, nullptr);
  for (const auto &[from, to] : pairs) {
    replace_t *r = replace_create();
    vbuf_append(&r->oldstr, from.c_str());
    vbuf_append(&r->newstr, to.c_str());
    list_insertx(l, r);
  }
  return l;
}

// Clears the entries while the list still exists, then destroys the list. unique_ptr does not call
// the deleter for NULL, so the result of an empty pair list needs no special case.
struct ReplacementsFree {
  void operator()(list_t *l) const {
    connector_clear_replacements(l);
    list_destroy(l);
  }
};
using Replacements = std::unique_ptr<list_t, ReplacementsFree>;

// The list starts as NULL and is built through the pointer passed to sublist_append, so no
// commands give NULL. The caller releases the result with sublist_free.
sublist_t *make_substitutions(const std::vector<std::string> &commands) {
  sublist_t *l = nullptr;
  for (const std::string &cmd : commands) EXPECT_EQ(sublist_append(&l, cmd.c_str(), -1), 0) << cmd;
  return l;
}

// One line of an access list. usertype is S or D below and decides whether the entry speaks about
// source or destination addresses.
struct Entry {
  const char *address;
  acl_action_t action;
  int usertype;
};

// The finished list is handed over to a configuration or to security_setlists; the tests do not
// free it themselves.
acl_t *make_acl(const std::vector<Entry> &entries) {
  acl_t *acl = acl_create();
  for (const Entry &e : entries) acl_add(acl, e.address, e.action, e.usertype);
  return acl;
}

// The connector's compiled VALID_DESTADDR_IN: the values joined as alternatives.
void *compile_valid(const char *pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Anchoring makes an alternative count only at the start of the address, which the `0046` row of
  // ReceivedCodes depends on. A pattern that does not compile gives NULL.
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED,
                       &error, &offset, nullptr);
}

constexpr int S = ACL_USER_SOURCEADDR, D = ACL_USER_DESTADDR;

// Provides one incoming connector, smsc1, with one child, one queue entry and a user that a test
// may attach. A test publishes a configuration, runs an address call on the child, then looks at
// the entry's options, the log and the event lines.
class AddressRules : public kyt::test::ConnectorFixture {
 protected:
  // Runs before the first fixture object is built, and so before the member initializer of qe
  // creates an entry.
  static void SetUpTestSuite() { dorv_init_options(); }

  // The base class comes first because make() builds on it. user.user points into the fixture's
  // own array and must not be freed.
  void SetUp() override {
    ConnectorFixture::SetUp();
    periodic_init();
    c = make("smsc1", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(c);
    user.user = name;
    user.lock = mutex_create();
  }
  void TearDown() override {
    qe_free0(qe);
    // The child must let go of the user before the user's address, source list and lock are
    // released below.
    connector_set_au(cc, nullptr);
    ConnectorFixture::TearDown();
    security_shutdown();
    periodic_clear();
    ovk_free(user.forcesourceaddr);
    pbuf_free(user.valid_source_addresses);
    mutex_destroy(user.lock);
  }

  // A fresh configuration of the connector, filled by `fill`, published.
  void configure(const std::function<void(connectorconf_t *)> &fill) {
    // `fill` runs between begin and publish, so both the fields of cf and the options a test adds
    // through the connector are in place before the configuration takes effect.
    connectorconf_t *cf = connector_conf_begin(c);
    fill(cf);
    connector_conf_publish(c);
  }

  void set_remoteip(const char *ip) {
    // The old text is freed and the new one set under the same lock, so code that takes userlock
    // does not meet a freed pointer.
    kyt::MutexLock guard(cc->userlock);
    ovk_free(cc->remoteip);
    cc->remoteip = ip ? xstrdup(ip) : nullptr;
  }

  // A missing option reads as `(none)`, which keeps it apart from an option stored with empty
  // text.
  std::string option(int key) const {
    const char *text = qe_option_get(qe, key);
    return text ? text : "(none)";
  }

  // The lines add up over a test: ListLines finds two of them and, after one more refusal, three.
  std::vector<std::string> events() const { return log.lines("connector.smsc1"); }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  char name[6] = "alice";
  accessuser_t user{};
  QE *qe = qe_create();
};

// ---- The rule chain ----

TEST_F(AddressRules, RuleChain) {
  // One call of connector_formataddr per row: the inputs, the rules switched on, the expected
  // address and whether a Rewrote line is expected. connector_type has a default, so only the
  // e-mail connector row has to name it.
  struct Row {
    const char *forced, *dflt, *in;
    int msgtype;
    bool remove, require;       // REMOVEPREFIX "00", REQUIREPREFIX "+"
    const char *replacements;   // old/new pairs separated by ","
    const char *substitutions;  // commands separated by " "
    const char *out;
    bool rewrote;
    const char *why;
    int connector_type = DORV_MSGTYPE_NORMAL;
  } rows[] = {
      {nullptr, nullptr, "5678", 1, false, false, "", "", "5678", false, "no rule"},
      {"1234", nullptr, "5678", 1, false, false, "", "", "1234", false,
       "a forced value replaces the address, without a Rewrote line"},
      {nullptr, "999", "", 1, false, false, "", "", "999", false,
       "a default fills an empty address, without a Rewrote line"},
      {nullptr, "999", "5678", 1, false, false, "", "", "5678", false,
       "a default leaves an address alone"},
      {"", "999", "5678", 1, true, true, "/+", "", "", false,
       "an empty forced value empties the address, which ends the chain"},
      {nullptr, nullptr, "", 1, false, true, "/49", "", "", false,
       "an empty address ends the chain"},
      {"0046701", nullptr, "5678", 1, true, false, "", "", "46701", true,
       "the rules run on the forced value; the change is logged from it"},
      {nullptr, nullptr, "0171", 1, false, false, "0/49,49/0049", "", "0049171", true,
       "replacements apply in turn: 0171, 49171, 0049171"},
      {nullptr, nullptr, "0171", 1, false, false, "1/2,0/9", "", "9171", true,
       "an entry that does not match changes nothing; the next still runs"},
      {nullptr, nullptr, "0171", 1, false, false, "0/49,/+", "", "+49171", true,
       "an empty old prefix prefixes every address, also after a match"},
      {nullptr, nullptr, "0046701@mail.example", 6, true, false, "", "", "46701", true,
       "e-mail: cut at the first @, then the prefix rules"},
      {nullptr, nullptr, "ann@0046.example", 6, true, false, "", "", "ann", true,
       "e-mail: the prefix rules see the cut address only"},
      {nullptr, nullptr, "ann@x", 1, false, false, "", "", "ann@x", false,
       "a normal entry keeps its @"},
      {nullptr, nullptr, "ann@x", 6, false, false, "", "", "ann@x", false,
       "an e-mail connector keeps the @", DORV_MSGTYPE_EMAIL},
      {nullptr, nullptr, "0046701", 1, true, true, "", "", "+46701", true, "remove, then require"},
      {nullptr, nullptr, "+46701", 1, true, true, "", "", "+46701", false,
       "the required prefix is there already"},
      {nullptr, nullptr, "46701", 1, false, false, "", "s/^46/0/", "0701", true, "a substitution"},
      {nullptr, nullptr, "46701", 1, false, false, "46/0046", "s/^0046/+46/ s/7/-7/", "+46-701",
       true, "substitutions in order, after the replacements"},
      {nullptr, nullptr, "46701", 1, false, false, "", "s/^47/0/", "46701", false,
       "a substitution that does not match leaves the address"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // Both prefix options are configured for every row. Whether a rule applies is decided by the
    // call below, which passes the option's key or -1.
    configure([&](connectorconf_t *cf) {
      cf->default_msgtype = r.connector_type;
      connector_option_add(c, DORV_KEY_REMOVEPREFIX, "00");
      connector_option_add(c, DORV_KEY_REQUIREPREFIX, "+");
    });
    Replacements replacements(make_replacements(pairs_of(r.replacements)));
    sublist_t *substitutions = make_substitutions(words_of(r.substitutions));
    kyt::Vbuf address(r.in);
    // The log grows over the rows, so each row is judged by the difference.
    const size_t before = count("Rewrote");
    // Traced for the row with everything in play: 46701 becomes 0046701 by replacement, +46701 by
    // the first substitution and +46-701 by the second, which changes just the first 7.
    connector_formataddr(c, r.msgtype, r.forced, r.dflt, address.get(),
                         r.remove ? DORV_KEY_REMOVEPREFIX : -1, replacements.get(),
                         r.require ? DORV_KEY_REQUIREPREFIX : -1, substitutions);
    // Neither list is taken over by the call: this one is freed here, the replacements by their
    // unique_ptr at the end of the row.
    sublist_free(substitutions);
    EXPECT_EQ(address.str(), r.out);
    EXPECT_EQ(count("Rewrote") - before, r.rewrote ? 1u : 0u);
  }
  // Two replacements ran, yet one line covers the chain from its first value to its last; the step
  // through 49171 is not logged on its own.
  EXPECT_EQ(count("connector_formataddr: smsc1 Rewrote `0171' -> `0049171'"), 1u);
  // This line comes from the row with the forced value. The e-mail row also ends in 46701, but its
  // line starts from the address before the cut.
  EXPECT_EQ(count("Rewrote `0046701' -> `46701'"), 1u);
}

// ---- Received addresses ----

TEST_F(AddressRules, ReceivedCodes) {
  // Code 9 stands for a refused source and 8 for a refused destination, whether a list or
  // VALID_DESTADDR_IN refused it.
  configure([](connectorconf_t *cf) {
    cf->aclblack = make_acl({{"666", ACL_ACCESS_REJECT, S}, {"46999", ACL_ACCESS_REJECT, D}});
    cf->valid_destaddr_in = compile_valid("(46)|(47)");
  });
  struct {
    const char *source, *destination;
    int code;
    const char *why;
  } rows[] = {
      {"4670", "4670", 0, "accepted"},
      {"666", "4670", 9, "the source is on the black list"},
      {"4670", "46999", 8, "the destination is on the black list"},
      {"4670", "4770", 0, "the second VALID_DESTADDR_IN value"},
      {"4670", "4870", 8, "no VALID_DESTADDR_IN value matches"},
      {"4670", "0046", 8, "VALID_DESTADDR_IN is anchored at the start"},
      {"666", "4870", 9, "the source is refused first"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(connector_setaddresses(cc, qe, r.source, r.destination, nullptr), r.code) << r.why;
  }
  // Each refusal by a list is an event of the instance, with the refused address.
  size_t rejects = 0;
  // Five rows are refused but three events are expected: 4870 with an accepted source and 0046
  // fail VALID_DESTADDR_IN, which writes no such event.
  for (const std::string &line : events()) rejects += line.find(" REJECT ERR") != std::string::npos;
  EXPECT_EQ(rejects, 3u);
}

// A received query or delete may come without a destination. A received modify may not, although
// SentWithoutDestination lets a modify go out without one.
TEST_F(AddressRules, ReceivedWithoutDestination) {
  struct {
    int msgtype, code;
  } rows[] = {{DORV_MSGTYPE_NORMAL, 8},
              {DORV_MSGTYPE_QUERY, 0},
              {DORV_MSGTYPE_DELETE, 0},
              {DORV_MSGTYPE_MODIFY, 8},
              {DORV_MSGTYPE_EMAIL, 8}};
  for (const auto &r : rows) {
    // The type is taken from the entry, so the one entry can serve all rows by having this option
    // replaced.
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    EXPECT_EQ(connector_setaddresses(cc, qe, "4670", "", nullptr), r.code) << r.msgtype;
  }
}

TEST_F(AddressRules, ReceivedAddressesAreStored) {
  configure([](connectorconf_t *cf) {
    // Received destinations and sources have separate lists: 0046701 becomes +46701 as a
    // destination, and 0701 becomes 46701 as a source.
    cf->replacements_in = make_replacements({{"00", "+"}});
    cf->replacements_source_in = make_replacements({{"0", "46"}});
  });
  // Both options are set beforehand so that the checks can tell keeping from removing: the
  // original source survives an empty source, the stale working source does not.
  qe_option_add(qe, DORV_KEY_ORIGSOURCEADDR, "earlier");
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "stale");
  ASSERT_EQ(connector_setaddresses(cc, qe, "", "0046701", nullptr), 0);
  EXPECT_EQ(option(DORV_KEY_ORIGSOURCEADDR), "earlier") << "an empty source replaces nothing";
  EXPECT_EQ(option(DORV_KEY_ORIGDESTADDR), "0046701");
  EXPECT_EQ(option(DORV_KEY_SOURCEADDR), "(none)") << "an empty source is not stored";
  EXPECT_EQ(option(DORV_KEY_DESTADDR), "+46701");
  // With a source given, the earlier original is overwritten, and the unmodified text is what gets
  // stored there.
  ASSERT_EQ(connector_setaddresses(cc, qe, "0701", "0046702", nullptr), 0);
  EXPECT_EQ(option(DORV_KEY_ORIGSOURCEADDR), "0701");
  EXPECT_EQ(option(DORV_KEY_SOURCEADDR), "46701");
  // The logged pair is the one after the rules, not the one received.
  EXPECT_EQ(count("smsc1,0) saving source `46701' dest `+46702'"), 1u);
}

// Goes through the precedence of forced sources, then the check against the user's valid sources.
// The flag tells the caller that a non-empty forced value was used.
TEST_F(AddressRules, ForcedSources) {
  struct {
    const char *user_forced, *connector_forced;
    int flag_before;
    const char *source;
    int flag_after;
    const char *why;
  } rows[] = {
      {nullptr, nullptr, 0, "4670", 0, "nothing forced"},
      {nullptr, "INFO", 0, "INFO", 1, "the connector forces the source"},
      {"ALICE", "INFO", 0, "ALICE", 1, "the user's forced source comes first"},
      {"", "INFO", 0, "INFO", 1, "an empty user value is none"},
      {nullptr, "", 0, "", 0, "an empty forced value applies but does not count"},
      {nullptr, nullptr, 1, "4670", 1, "the flag is only ever set"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    configure([&](connectorconf_t *cf) {
      // The indexes, as these tests use them: 1 is a forced value and 0 a default; then 0 is the
      // source and 1 the destination; then 0 is a received address and 1 a sent one.
      if (r.connector_forced) cf->addressinfo[1][0][0].address = xstrdup(r.connector_forced);
    });
    ovk_free(user.forcesourceaddr);
    user.forcesourceaddr = r.user_forced ? xstrdup(r.user_forced) : nullptr;
    // Rows without a user value detach the user altogether, while the row with an empty value
    // keeps the user attached, to show that its emptiness falls through to the connector.
    connector_set_au(cc, r.user_forced ? &user : nullptr);
    // Starts from the row's value because the call may raise the flag but must not lower it: the
    // last row goes in with 1, has nothing forced and stays at 1.
    int flag = r.flag_before;
    ASSERT_EQ(connector_setaddresses(cc, qe, "4670", "4680", &flag), 0);
    EXPECT_EQ(flag, r.flag_after);
    // A forced empty source removes the option rather than storing empty text.
    EXPECT_EQ(option(DORV_KEY_SOURCEADDR), *r.source ? r.source : "(none)");
    EXPECT_EQ(connector_setaddresses(cc, qe, "4670", "4680", nullptr), 0) << "no flag to set";
  }

  // The user's valid sources, after the chain: a source not among them becomes the first.
  configure([](connectorconf_t *cf) { cf->addressinfo[0][0][0].address = xstrdup("333"); });
  user.valid_source_addresses = pbuf_create(2, 0, nullptr);
  pbuf_append(user.valid_source_addresses, xstrdup("111"));
  pbuf_append(user.valid_source_addresses, xstrdup("222"));
  connector_set_au(cc, &user);
  for (auto [in, out] : {std::pair{"222", "222"}, {"4670", "111"}, {"", "111"}}) {
    ASSERT_EQ(connector_setaddresses(cc, qe, in, "4680", nullptr), 0);
    EXPECT_EQ(option(DORV_KEY_SOURCEADDR), out) << in;
  }
}

// The first two digits are in clear, so 46 stays and the remaining 21 characters turn back into
// 7012345678.
TEST_F(AddressRules, ReceivedDestinationIsRestored) {
  configure([](connectorconf_t *cf) {
    cf->masqkey = xstrdup("kyt42");
    cf->prefixlength = 2;
  });
  ASSERT_EQ(connector_setaddresses(cc, qe, "4670", "46184289208710842282105", nullptr), 0);
  EXPECT_EQ(option(DORV_KEY_DESTADDR), "467012345678");
  // The original destination keeps the masqueraded form, as it was received.
  EXPECT_EQ(option(DORV_KEY_ORIGDESTADDR), "46184289208710842282105");
  // A destination that is no masqueraded form goes on as received.
  ASSERT_EQ(connector_setaddresses(cc, qe, "4670", "4670123", nullptr), 0);
  EXPECT_EQ(option(DORV_KEY_DESTADDR), "4670123");
  EXPECT_EQ(count("smsc1 Masquerade error -2 for address 4670123"), 1u);
}

// ---- Sent addresses ----

TEST_F(AddressRules, SentWithoutDestination) {
  struct {
    int msgtype, subtype, code;
    const char *why;
  } rows[] = {
      {DORV_MSGTYPE_NORMAL, 0, 8, "a normal message needs a destination"},
      {DORV_MSGTYPE_NORMAL, 131, 0, "...unless its MSGSUBTYPE is 131"},
      {DORV_MSGTYPE_NORMAL, 130, 8, "...and only 131"},
      {DORV_MSGTYPE_QUERY, 0, 0, "query"},
      {DORV_MSGTYPE_DELETE, 0, 0, "delete"},
      {DORV_MSGTYPE_MODIFY, 0, 0, "modify"},
      {DORV_MSGTYPE_LOGIN, 0, 0, "login"},
      {DORV_MSGTYPE_EMAIL, 131, 8, "the subtype frees normal messages only"},
  };
  kyt::Vbuf source, destination;
  for (const auto &r : rows) {
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    // Removed first, so that the subtype of one row does not carry over to the next, where 0 means
    // no subtype.
    qe_option_delete(qe, DORV_KEY_MSGSUBTYPE);
    if (r.subtype) qe_option_addint(qe, DORV_KEY_MSGSUBTYPE, r.subtype);
    EXPECT_EQ(connector_getaddresses(cc, qe, source.get(), destination.get()), r.code) << r.why;
  }
}

// Source and destination have separate options and lists here. Removal comes first, then the
// required prefix, then the replacements, and the results go to the caller's buffers.
TEST_F(AddressRules, SentAddresses) {
  configure([this](connectorconf_t *cf) {
    connector_option_add(c, DORV_KEY_REMOVEPREFIX, "00");
    connector_option_add(c, DORV_KEY_REQUIREPREFIX, "+");
    connector_option_add(c, DORV_KEY_REMOVEPREFIX_SOURCEADDR, "0046");
    connector_option_add(c, DORV_KEY_REQUIREPREFIX_SOURCEADDR, "0");
    cf->replacements = make_replacements({{"+49", "+4949"}});
    cf->replacements_source = make_replacements({{"07", "7"}});
    cf->addressinfo[0][0][1].address = xstrdup("0046123");  // DEFAULT_SOURCEADDR
  });
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "0046701");
  qe_option_add(qe, DORV_KEY_DESTADDR, "0049702");
  // The old contents show that the buffers are overwritten, not appended to.
  kyt::Vbuf source("old"), destination("old");
  ASSERT_EQ(connector_getaddresses(cc, qe, source.get(), destination.get()), 0);
  // From 0049702, removing 00 gives 49702, requiring + gives +49702, and replacing +49 by +4949
  // gives the result.
  EXPECT_EQ(destination.str(), "+4949702");
  EXPECT_EQ(source.str(), "701") << "remove 0046, require 0, replace 07 by 7";
  EXPECT_EQ(option(DORV_KEY_SOURCEADDR), "0046701") << "the entry is not changed";
  EXPECT_EQ(option(DORV_KEY_DESTADDR), "0049702");

  qe_option_delete(qe, DORV_KEY_SOURCEADDR);
  ASSERT_EQ(connector_getaddresses(cc, qe, source.get(), destination.get()), 0);
  // 0046123 loses 0046 and gains 0, giving 0123. The replacement of 07 does not match it.
  EXPECT_EQ(source.str(), "0123") << "the default source, then the rules";

  // Forced values.
  configure([](connectorconf_t *cf) {
    cf->addressinfo[1][0][1].address = xstrdup("INFO");
    cf->addressinfo[1][1][1].address = xstrdup("4799");
  });
  // The fresh configuration carries none of the prefix rules set above, so INFO comes out without
  // a leading 0.
  ASSERT_EQ(connector_getaddresses(cc, qe, source.get(), destination.get()), 0);
  EXPECT_EQ(source.str(), "INFO");
  EXPECT_EQ(destination.str(), "4799");
}

// Lists and masquerading are configured together to show how they work on one entry. Sending masks
// the source only; the destination goes out readable.
TEST_F(AddressRules, SentCodesAndMasquerading) {
  configure([](connectorconf_t *cf) {
    cf->aclblack = make_acl({{"666", ACL_ACCESS_REJECT, S}, {"999", ACL_ACCESS_REJECT, D}});
    cf->masqkey = xstrdup("kyt42");
    cf->prefixlength = 2;
  });
  kyt::Vbuf source, destination;
  struct {
    const char *source, *destination;
    bool with_source;
    int code;
    const char *sent_source;
    const char *why;
  } rows[] = {
      {"467012345678", "467012345678", true, 0, "46184289208710842282105",
       "the source is masqueraded, the destination not"},
      {"666", "4670", true, 9, "666", "a refused source"},
      {"4670", "999", true, 8, "", "a refused destination"},
      {"666", "4670", false, 0, "", "without a source buffer the source is not looked at"},
  };
  for (const auto &r : rows) {
    qe_option_replace(qe, DORV_KEY_SOURCEADDR, r.source);
    qe_option_replace(qe, DORV_KEY_DESTADDR, r.destination);
    // Clears what the previous row wrote, so that the source check below sees this row's output.
    source.clear();
    // Passing no source buffer skips the source entirely, its black list entry included: the last
    // row has the refused source 666 and still gets 0.
    EXPECT_EQ(
        connector_getaddresses(cc, qe, r.with_source ? source.get() : nullptr, destination.get()),
        r.code)
        << r.why;
    // After a refusal the destination buffer is not part of the expectation.
    if (r.code == 0) {
      EXPECT_EQ(destination.str(), r.destination) << r.why;
    }
    // The refused source is expected as 666, unmasked, so the lists are asked about the readable
    // address, before any masquerading.
    if (*r.sent_source) {
      EXPECT_EQ(source.str(), r.sent_source) << r.why;
    }
  }
}

// The same entry goes through a PAP connector and through smsc1, so the two choices of destination
// can be compared. No source buffer is passed, which leaves the source rules out of the picture.
TEST_F(AddressRules, PapSendsToTheMmsDestination) {
  connector_t *pap = make("pap1", CONNECTOR_TYPE_OUTGOING, PROTOCOL_PAP);
  connectorchild_t *pap_cc = connector_createchild(pap);
  qe_option_add(qe, DORV_KEY_DESTADDR, "4670");
  qe_option_add(qe, DORV_KEY_MMSDESTADDR, "4670/TYPE=PLMN@mms.example");
  kyt::Vbuf destination;
  ASSERT_EQ(connector_getaddresses(pap_cc, qe, nullptr, destination.get()), 0);
  EXPECT_EQ(destination.str(), "4670/TYPE=PLMN@mms.example");
  ASSERT_EQ(connector_getaddresses(cc, qe, nullptr, destination.get()), 0);
  EXPECT_EQ(destination.str(), "4670") << "other protocols send to DESTADDR";
  qe_option_delete(qe, DORV_KEY_MMSDESTADDR);
  ASSERT_EQ(connector_getaddresses(pap_cc, qe, nullptr, destination.get()), 0);
  EXPECT_EQ(destination.str(), "4670") << "PAP without an MMS destination";
}

// ---- Masquerading ----

std::string masq(const char *key, const std::string &in, int room = 256) {
  std::string out(static_cast<size_t>(room), '\0');
  // Serves both ways: the room available on entry and the number of characters written on return.
  // The output is cut to it, since no terminator is counted on.
  int n = room;
  const int rc = masquerade(key, in.data(), static_cast<int>(in.size()), out.data(), &n);
  return rc ? "error " + std::to_string(rc) : out.substr(0, static_cast<size_t>(n));
}

std::string unmasq(const char *key, const std::string &in, int room = 256) {
  std::string out(static_cast<size_t>(room), '\0');
  int n = room;
  const int rc = demasquerade(key, in.data(), static_cast<int>(in.size()), out.data(), &n);
  return rc ? "error " + std::to_string(rc) : out.substr(0, static_cast<size_t>(n));
}

// The digits are cut into blocks of nine, each written as ten, with one digit before the last
// block giving its length. So 7012345678 becomes 1842892087 for the first nine, 1 for the length
// of the rest, and 0842282105 for the 8.
TEST(Masquerade, GoldenVectors) {
  // Computed by an independent script from the transform's description.
  struct {
    const char *key, *clear, *masked;
  } rows[] = {
      {"kyt42", "7012345678", "184289208710842282105"},
      {"kyt42", "0000000001", "084229848910842300537"},
      {"Zz9!a", "46701234567890123456", "2236506449284379690922166438266"},
      {"\x7f\xe9"
       "abc",
       "12345", "52147477493"},  // a negative key byte fills the word's upper bits
  };
  for (const auto &r : rows) {
    EXPECT_EQ(masq(r.key, r.clear), r.masked) << r.clear;
    // The way back must also restore zeros: 0000000001 is a block of nine zeros and a block of one
    // digit, and both come back at full width.
    EXPECT_EQ(unmasq(r.key, r.masked), r.clear) << r.masked;
  }
  EXPECT_EQ(masq("kyt42", ""), "");
  // Five characters give the length digit 5, but only 12 is read as the value. The rest therefore
  // equals the masked form of 12 without its own length digit.
  EXPECT_EQ(masq("kyt42", "12a45"), "5" + masq("kyt42", "12").substr(1))
      << "a block is read by its leading digits; its length is its characters";
  // The first nine characters form a valid block; the second block starts with a sign, which is
  // not accepted.
  EXPECT_EQ(masq("kyt42", "467012345+12"), "error -2") << "the second block is no number";
}

// Works on the address in place through the connector's settings, where the plain masquerade
// function takes key and buffers directly.
TEST_F(AddressRules, MasqueradedAddressKeepsItsPrefix) {
  configure([](connectorconf_t *cf) {
    cf->masqkey = xstrdup("kyt42");
    cf->prefixlength = 2;
  });
  kyt::Vbuf address("467012345678");
  ASSERT_EQ(qe_masq(c, address.get()), 0);
  // 2 in clear, a full block of 9 as 10 digits, the last block's length 1, its 10 digits.
  ASSERT_EQ(address.len(), 23);
  EXPECT_EQ(address.str().substr(0, 2), "46");
  // Index 12 follows the 2 clear digits and the 10 digits of the full block.
  EXPECT_EQ(address.str()[12], '1');
  EXPECT_EQ(count("smsc1 Masqed 467012345678 -> 46184289208710842282105"), 1u);
  ASSERT_EQ(qe_unmasq(c, address.get()), 0);
  EXPECT_EQ(address.str(), "467012345678");
  // An address no longer than the prefix has nothing to mask: it is left alone and the call
  // succeeds.
  for (const char *shorter : {"46", "4", ""}) {
    kyt::Vbuf a(shorter);
    EXPECT_EQ(qe_masq(c, a.get()), 0);
    EXPECT_EQ(a.str(), shorter) << "nothing after the prefix";
  }
}

TEST_F(AddressRules, MasqueradeRoundTrip) {
  // The fixed seed gives the same 300 cases in every run, so a failure can be repeated.
  std::mt19937 rng(4670);
  for (int i = 0; i < 300; i++) {
    char key[MASQUERADE_KEY_LENGTH + 1] = {};
    // Bytes run from 1 to 255. A zero would end the key early and make it too short.
    for (int k = 0; k < MASQUERADE_KEY_LENGTH; k++) key[k] = static_cast<char>(1 + rng() % 255);
    const int prefix = static_cast<int>(rng() % 4);
    std::string digits(1 + rng() % 40, '0');
    // A quarter of the draws force a zero on top of the random ones, so blocks with leading zeros,
    // the ones easiest to shorten by mistake, turn up often.
    for (char &d : digits) d = static_cast<char>('0' + (rng() % 4 ? rng() % 10 : 0));
    configure([&](connectorconf_t *cf) {
      cf->masqkey = xstrdup(key);
      cf->prefixlength = prefix;
    });
    kyt::Vbuf address(digits);
    ASSERT_EQ(qe_masq(c, address.get()), 0) << digits;
    if (static_cast<int>(digits.size()) > prefix) {
      // Rounds up to whole blocks: 12 digits with a prefix of 2 give (10 + 8) / 9 = 2 blocks, and
      // so 2 + 20 + 1 = 23 characters.
      const size_t blocks = (digits.size() - prefix + 8) / 9;
      EXPECT_EQ(address.str().size(), prefix + 10 * blocks + 1) << digits;
    }
    ASSERT_EQ(qe_unmasq(c, address.get()), 0) << digits;
    EXPECT_EQ(address.str(), digits) << "leading zeros of every block kept";
  }
}

TEST(Masquerade, KeysAndRoom) {
  // The key must have exactly five characters, so six, four and none are refused in both
  // directions. The cast gives the null the type of the literals, without which the loop's list
  // has no common type.
  for (const char *key : {"kyt421", "kyt4", "", static_cast<const char *>(nullptr)}) {
    EXPECT_EQ(masq(key, "4670"), "error -1") << (key ? key : "NULL");
    EXPECT_EQ(unmasq(key, "41842300537"), "error -1") << (key ? key : "NULL");
  }
  // 12 digits take 21 characters: exactly that room is enough, one less is not.
  EXPECT_EQ(masq("kyt42", "467012345678", 21).size(), 21u);
  EXPECT_EQ(masq("kyt42", "467012345678", 20), "error -3");
  // Four digits take eleven characters: the block's ten and the length digit.
  EXPECT_EQ(masq("kyt42", "4670", 10), "error -3") << "the length digit needs its room too";
  const std::string masked = masq("kyt42", "467012345678");
  EXPECT_EQ(unmasq("kyt42", masked, 12), "467012345678");
  // Too little room on the way back is reported as -2, not as the -3 that masquerade gives.
  EXPECT_EQ(unmasq("kyt42", masked, 11), "error -2");
}

// Each row damages a valid form in one way. Restoring must refuse it with -2 instead of returning
// a wrong address, since such text can arrive from outside.
TEST_F(AddressRules, ReceivedFormsThatAreNotMasqueraded) {
  const std::string good = masq("kyt42", "4670123");  // "7" and ten digits
  ASSERT_EQ(good.size(), 11u);
  std::string long_value = masq("kyt42", "123456789");
  // Eleven characters with a length of 1 look well formed; the mismatch shows only once the value
  // has been restored and proves longer than one digit.
  long_value[0] = '1';  // claims one digit for a nine-digit value
  struct {
    std::string in;
    const char *why;
  } rows[] = {
      {good.substr(0, 10), "the last block's digits cut short"},
      {"0" + good.substr(1), "length digit 0"},
      {":" + good.substr(1), "a length that is no digit"},
      {std::string("\xff") + good.substr(1), "a high byte as the length"},
      {"7abcdefghij", "a block that is no number"},
      {"79999999999", "a block above 32 bits"},
      {long_value, "a restored value longer than its block"},
      {good + "1", "twelve characters: a full block, then one left over"},
  };
  // The row of nines after the length digit fails because 9999999999 is above 4294967295, the
  // largest 32-bit value.
  for (const auto &r : rows) EXPECT_EQ(unmasq("kyt42", r.in), "error -2") << r.why;

  // An address in such a form stays as received, with a warning.
  configure([](connectorconf_t *cf) { cf->masqkey = xstrdup("kyt42"); });
  // No prefix length is configured here, so the whole text is treated as the masqueraded part.
  kyt::Vbuf address(long_value);
  EXPECT_EQ(qe_unmasq(c, address.get()), -2);
  EXPECT_EQ(address.str(), long_value);
  EXPECT_EQ(count("smsc1 Masquerade error -2 for address " + long_value), 1u);
}

// ---- Black and white lists ----

TEST_F(AddressRules, ListOrder) {
  using Entries = std::vector<Entry>;
  // An empty list is not the same as a NULL pointer: an empty white list refuses everybody, while
  // one that is not configured is passed over.
  const Entries none;
  constexpr acl_action_t OK = ACL_ACCESS_OK, LOG = ACL_ACCESS_LOG, REJ = ACL_ACCESS_REJECT;
  // The lists stand in the order in which they are asked: the connector's black list, the general
  // one, then the two white lists likewise. Result 1 lets the address pass and 3 refuses it.
  struct Row {
    const Entries *conn_black, *gen_black, *conn_white, *gen_white;  // NULL: not configured
    const char *address;
    int kind, result;
    const char *logger, *rejector, *why;
  };
  const Entries white4790{{"4790", OK, S}}, log4790{{"4790", LOG, S}}, reject4790{{"4790", REJ, S}},
      reject47{{"47*", REJ, S}}, white4780{{"4780", OK, S}}, dest4790{{"4790", OK, D}},
      logdest{{"4790", LOG, D}};
  const Row rows[] = {
      {nullptr, nullptr, nullptr, nullptr, "4790", S, 1, nullptr, nullptr, "no lists"},
      {nullptr, nullptr, nullptr, &white4790, "4790", S, 1, nullptr, nullptr,
       "on the general white list"},
      {nullptr, nullptr, nullptr, &white4790, "4791", S, 3, nullptr, "General Whitelist",
       "not on the general white list"},
      {&log4790, nullptr, nullptr, &white4780, "4790", S, 3, "Connector Blacklist",
       "General Whitelist", "logged by one list, rejected by a later one"},
      {nullptr, nullptr, &dest4790, nullptr, "1234", S, 1, nullptr, nullptr,
       "a white list of destinations only passes every source"},
      {nullptr, nullptr, &dest4790, nullptr, "1234", D, 3, nullptr, "Connector Whitelist",
       "...but not an unlisted destination"},
      {&reject4790, nullptr, nullptr, &white4790, "4790", S, 3, nullptr, "Connector Blacklist",
       "the connector's black list first"},
      {nullptr, &reject47, &white4790, nullptr, "4790", S, 3, nullptr, "General Blacklist",
       "the general black list before the white lists"},
      {&log4790, &log4790, nullptr, nullptr, "4790", S, 1, "General Blacklist", nullptr,
       "a later logger replaces an earlier one"},
      {nullptr, nullptr, &log4790, &white4780, "4790", S, 3, "Connector Whitelist",
       "General Whitelist", "a white list's LOG passes to the next list"},
      {nullptr, nullptr, &white4780, &white4790, "4790", S, 3, nullptr, "Connector Whitelist",
       "the first rejection ends the search"},
      {nullptr, nullptr, nullptr, &logdest, "4790", D, 1, "General Whitelist", nullptr,
       "the general white list's LOG"},
      {nullptr, nullptr, &none, nullptr, "4790", S, 3, nullptr, "Connector Whitelist",
       "an empty white list (a missing file) refuses every address"},
      {&none, &none, nullptr, nullptr, "4790", S, 1, nullptr, nullptr,
       "an empty black list refuses none"},
  };
  auto build = [](const Entries *e) { return e ? make_acl(*e) : nullptr; };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // The general lists must be set before configure, because a configuration keeps those that
    // were current when it was made. The other way round, each row would be tested with the lists
    // of the row before.
    security_setlists(build(r.gen_black), build(r.gen_white));
    configure([&](connectorconf_t *cf) {
      cf->aclblack = build(r.conn_black);
      cf->aclwhite = build(r.conn_white);
    });
    // The starting text proves that the call writes both names, setting them to NULL when no list
    // logged or rejected the address.
    const char *logger = "unset", *rejector = "unset";
    // Traced for the row with two names: the connector's black list holds 4790 with LOG, so it is
    // noted as the logger and the search goes on. The general white list holds only 4780 and so
    // becomes the rejector.
    EXPECT_EQ(security_findaddress(cc, r.address, r.kind, &logger, &rejector), r.result);
    EXPECT_STREQ(logger, r.logger);
    EXPECT_STREQ(rejector, r.rejector);
  }
}

TEST_F(AddressRules, ListLines) {
  // Only 4780 may pass, in either role. The black list merely logs its two sources, so their
  // refusal comes from the white list and one address yields two lines.
  security_setlists(nullptr, make_acl({{"4780", ACL_ACCESS_OK, S}, {"4780", ACL_ACCESS_OK, D}}));
  configure([](connectorconf_t *cf) {
    cf->aclblack = make_acl({{"4790", ACL_ACCESS_LOG, S}, {"47\n91", ACL_ACCESS_LOG, S}});
  });
  set_remoteip("10.1.1.1");
  EXPECT_EQ(security_docheck(cc, "4780", S), 1);
  EXPECT_EQ(security_docheck(cc, "4790", S), 3);
  EXPECT_EQ(count("Sender 4790 from IP 10.1.1.1 acccessing connector smsc1 logged by the "
                  "Connector Blacklist"),
            1u);
  EXPECT_EQ(count("Sender 4790 from IP 10.1.1.1 acccessing connector smsc1 rejected by the "
                  "General Whitelist"),
            1u);
  // Without a remote address the line leaves out the IP part, and a destination is called Receiver
  // instead of Sender.
  set_remoteip(nullptr);
  EXPECT_EQ(security_docheck(cc, "4791", D), 3);
  EXPECT_EQ(count("Receiver 4791 acccessing connector smsc1 rejected by the General Whitelist"),
            1u);

  // Addresses from peers cannot break a line.
  set_remoteip("10.1.1.1");
  // connector_check_address reports a refusal as -1 and a pass as 0, where security_docheck gives
  // 3 and 1.
  EXPECT_EQ(connector_check_address(cc, "47\n91", S), -1);
  EXPECT_EQ(count("Sender 47\\x0a91 from IP 10.1.1.1 acccessing connector smsc1 logged by the "
                  "Connector Blacklist"),
            1u);
  // A backslash in the address is doubled, so text that merely looks like `\x1b` cannot be
  // mistaken for a real escape byte.
  EXPECT_EQ(connector_check_address(cc, "4\\7\x1b", D), -1);
  const std::vector<std::string> lines = events();
  // Two events, although four addresses were refused: security_docheck writes log lines but no
  // event.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" REJECT ERR (info=\"3 47\\x0a91 10.1.1.1\")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("info=\"3 4\\\\7\\x1b 10.1.1.1\""), std::string::npos) << lines[1];

  // Empty addresses pass without a list being asked.
  const size_t asked = count("returned");
  EXPECT_EQ(security_docheck(cc, "", D), 1);
  EXPECT_EQ(security_docheck(cc, nullptr, S), 1);
  EXPECT_EQ(connector_check_address(cc, "", D), 0);
  EXPECT_EQ(count("returned"), asked);
  // The four are 4790, 4791 and the two addresses with special characters, none of them on the
  // white list.
  EXPECT_EQ(count("security_findaddress: global->white returned 0"), 4u);

  // The entry form writes its own event.
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4780");
  qe_option_add(qe, DORV_KEY_DESTADDR, "4781");
  // The source 4780 is listed and the destination 4781 is not. A kind that is neither source nor
  // destination passes.
  EXPECT_EQ(security_check(cc, qe, S), 1);
  EXPECT_EQ(security_check(cc, qe, D), 3);
  EXPECT_EQ(security_check(cc, qe, 7), 1);
  ASSERT_EQ(events().size(), 3u);
  // The event of the entry form names the list check, not the address.
  EXPECT_NE(events()[2].find(" REJECT ERR (info=\"3 acl\")"), std::string::npos);
}

// The general lists come from the files that the general keys name, relative to the installation
// directory.
TEST_F(AddressRules, GeneralListsFromTheConfiguration) {
  kyt::test::TempDir dir;
  // Set before the store is initialised, because the list names in the configuration are relative
  // to this directory. It is unset at the end so that later tests in the process do not inherit
  // it.
  setenv("KYTDIR", dir.path().c_str(), 1);
  dynconf3_init();
  kyt::test::write_file(dir.file("white.lst"), "4790\n");
  // A tab separates the address from its action; the white list line above has no action and
  // simply admits its address.
  kyt::test::write_file(dir.file("black.lst"), "4790\tLOG\n");
  struct {
    const char *server_cfg;
    int result_4790, result_4791;
  } rows[] = {
      {"WHITELIST=white.lst\nBLACKLIST=black.lst\n", 1, 3},
      {"BLACKLIST=black.lst\n", 1, 1},
      {"", 1, 1},
  };
  for (const auto &r : rows) {
    kyt::test::write_file(dir.file("server.cfg"), r.server_cfg);
    dynconf3_t *store = dynconf3_new();
    // Even an empty server.cfg must give a store, since the last row stands for a server without
    // general lists.
    ASSERT_NE(store, nullptr) << r.server_cfg;
    // The lists are taken out of the store here and stay in use after it is discarded. The
    // configure call that follows is what makes the connector pick them up.
    security_refresh(store);
    dynconf3_discard(store);
    configure([](connectorconf_t *) {});
    EXPECT_EQ(security_docheck(cc, "4790", S), r.result_4790) << r.server_cfg;
    // 4791 is refused only in the first row, the one with a white list; a black list that merely
    // logs 4790 does not hold it back.
    EXPECT_EQ(security_docheck(cc, "4791", S), r.result_4791) << r.server_cfg;
  }
  EXPECT_EQ(count("acccessing connector smsc1 logged by the General Blacklist"), 1u);
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

// A configuration keeps the general lists it was made with; threads that check addresses while
// the lists and configurations are replaced see one whole set or the other.
TEST_F(AddressRules, GeneralListsSwapWithTheConfiguration) {
  // First shows step by step, in one thread, that new general lists take effect with the next
  // configuration and not before; then repeats the swap under load.
  security_setlists(make_acl({{"4790", ACL_ACCESS_REJECT, S}}), nullptr);
  configure([](connectorconf_t *) {});
  security_setlists(make_acl({{"4791", ACL_ACCESS_REJECT, S}}), nullptr);
  // NULL may be passed for the logger and rejector names when the caller needs just the result.
  EXPECT_EQ(security_findaddress(cc, "4790", S, nullptr, nullptr), 3)
      << "the lists it was made with";
  EXPECT_EQ(security_findaddress(cc, "4791", S, nullptr, nullptr), 1);
  configure([](connectorconf_t *) {});
  EXPECT_EQ(security_findaddress(cc, "4790", S, nullptr, nullptr), 1);
  EXPECT_EQ(security_findaddress(cc, "4791", S, nullptr, nullptr), 3) << "the new configuration";

  // The flag and the counter are shared between threads without a lock, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Exactly one of the two numbers is refused, whichever lists the thread sees.
        const int a = security_findaddress(cc, "4790", S, nullptr, nullptr);
        const int b = security_findaddress(cc, "4791", S, nullptr, nullptr);
        // A refusal is 3 and a pass is 1, so one consistent set gives 4. A mix of two sets would
        // give 2 or 6.
        if (a + b != 4) wrong++;
        // Comes after both lookups, so that they use the same configuration; letting go between
        // them could make the pair come from two different ones.
        connector_conf_unpin();
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    // Alternates the refused number. The first round refuses 4791, as the configuration already in
    // place does, so the sum of 4 holds for the readers from the start.
    const char *refused = i % 2 ? "4790" : "4791";
    // Between this call and configure the readers still work with the previous configuration and
    // its lists, so the pair of calls need not be atomic.
    security_setlists(make_acl({{refused, ACL_ACCESS_REJECT, S}}), nullptr);
    configure([](connectorconf_t *) {});
  }
  stop = true;
  // Joining before the counter is read makes sure that no reader can still add to it.
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
