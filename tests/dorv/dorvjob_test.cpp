// DORV send jobs: option sets as a DORV client sends them become entries handed to the connector
// core, each keyword taken over as its row says, each refusal with its code and nothing handed
// over (the sanitizer build reports an entry that is not freed), and delivery reports injected by
// clients matched only by the next hop's id with both addresses. The before_receive plug-in is the
// C11 test library of tests/support, loaded by this program, which exports the server's C
// interface as kytd does.
#include "dorv/dorvjob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "plugin/plugin.h"
#include "policy/accesstype.h"
#include "policy/credit.h"
#include "policy/dlrtype.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/installation.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

using kyt::test::hex_upper;

// The text of an attribute, "<none>" when it is unset or empty.
std::string text(const QE *qe, int key) {
  kyt::Vbuf out;
  qe_option_to_vbuf(qe, key, out.get());
  return out.empty() ? "<none>" : out.str();
}

// Every value of a key in the entry's generic set, in order.
std::vector<std::string> all(QE *qe, int key) {
  std::vector<std::string> out;
  qe_foreach_keyed_option(
      qe, key,
      [](dorv_option_t *o, void *arg) {
        int len = 0;
        const char *t = dorv_option_get2(o, &len);
        static_cast<std::vector<std::string> *>(arg)->emplace_back(t ? t : "",
                                                                   static_cast<size_t>(len));
      },
      &out);
  return out;
}

// The custom options of an entry as name=value.
std::vector<std::string> customs(QE *qe) {
  std::vector<std::string> out;
  qe_foreach_keyed_option(
      qe, DORV_CUSTOM_OPTION,
      [](dorv_option_t *o, void *arg) {
        const char *name = nullptr, *value = nullptr;
        int nl = 0, vl = 0;
        if (dorv_option_custom_get(o, &name, &nl, &value, &vl) == 0) {
          static_cast<std::vector<std::string> *>(arg)->push_back(
              std::string(name, static_cast<size_t>(nl)) + "=" +
              std::string(value, static_cast<size_t>(vl)));
        }
      },
      &out);
  return out;
}

using Options = std::vector<std::pair<int, std::string>>;

// What the stand-ins and the hand-over answered and saw; reset per row.
struct Seen {
  std::vector<QE *> handed;  // entries the hand-over took
  int handover_code = 0;
  int credit_answer = 0;
  std::atomic<int> credit_checks{0};
};
Seen *seen = nullptr;

int capture(connectorchild_t *, QE *qe, qeid_t *id, vbuf_t *) {
  seen->handed.push_back(qe);
  if (id) snprintf(id->s, sizeof id->s, "captured");
  return seen->handover_code;
}

int credit(connectorchild_t *, accessuser_t *, int, const char *) {
  seen->credit_checks++;
  return seen->credit_answer;
}

const std::string kPluginLib = std::string(KYT_TEST_PLUGIN_DIR) + "/testplugin.so";

class DorvJob : public kyt::test::ConnectorFixture {
 public:  // the rows' set-up functions reach in
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, "IDWINDOW=10000\n"), nullptr);
    ASSERT_NO_FATAL_FAILURE(kyt::test::open_queue_state(conf, store));
    persistfiles = 0;
    persistdlrs = 0;
    dlr_set_match_wait(50);
    plugin_set_timing(20, 5, 1, 3000, 300);
    seen = &answers;
    access_set_credit_script(credit);
    job_set_handover(capture);
    job_set_inject_retry_ms(0);
    origin = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    dorv = make("dorv", CONNECTOR_TYPE_INCOMING, PROTOCOL_DORV);
    cc = connector_createchild(dorv);
    sender = connector_createchild(origin);
    reconfigure(dorv, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("out"); });
    reconfigure(origin, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("out"); });
    login(cc, &user, "alice");
  }

  void TearDown() override {
    for (QE *qe : answers.handed) qe_free0(qe);
    answers.handed.clear();
    for (connectorchild_t *i : {cc, sender}) {
      kyt::MutexLock guard(i->userlock);
      i->au = nullptr;
    }
    job_set_handover(nullptr);
    job_set_inject_retry_ms(-1);
    access_set_credit_script(nullptr);
    ConnectorFixture::TearDown();
    plugin_stop_all();
    plugin_shutdown();
    plugin_set_timing(1000, 100, 10, 45000, 300);
    ovkthread_joinzombies();
    dlr_set_match_wait(500);
    dlr_cache_clear();
    persistdlrs = 1;
    for (dynconf3_t *s : more) dynconf3_discard(s);
    kyt::test::close_queue_state(conf, store);
  }

  // A further configuration read from a server.cfg holding `server_cfg`.
  dynconf3_t *configure(const std::string &server_cfg) {
    kyt::test::write_file(kytdir.file("server.cfg"), server_cfg);
    dynconf3_t *c = dynconf3_new();
    EXPECT_NE(c, nullptr) << server_cfg;
    if (c) more.push_back(c);
    return c;
  }

  static void login(connectorchild_t *i, accessuser_t *au, const char *name) {
    kyt::MutexLock guard(i->userlock);
    i->au = au;
    connector_set_username_locked(i, name);
  }

  // The option set of a request: options in order, as the frame parser adds them.
  static std::unique_ptr<dorv_oh_t, void (*)(dorv_oh_t *)> request(const Options &options) {
    std::unique_ptr<dorv_oh_t, void (*)(dorv_oh_t *)> oh(dorv_options_alloc(8), dorv_options_free);
    for (const auto &[key, value] : options) {
      dorv_option_add2(oh.get(), key, value.data(), static_cast<int>(value.size()));
    }
    return oh;
  }

  // One submission as SENDMESSAGE makes it (hexadecimal flag set), to a destination unless the
  // options name one; the entry handed over, or NULL, in *handed.
  int submit(const Options &options, QE **handed = nullptr, qeid_t *id = nullptr, int hex = 1) {
    const size_t before = answers.handed.size();
    Options all = options;
    bool dest = false;
    for (const auto &o : options) dest = dest || o.first == DORV_KEY_DESTADDR;
    if (!dest) all.insert(all.begin(), {DORV_KEY_DESTADDR, "46701234567"});
    auto oh = request(all);
    const int rc = job_to_queue(cc, oh.get(), id, hex, nullptr);
    if (handed) *handed = answers.handed.size() > before ? answers.handed.back() : nullptr;
    return rc;
  }

  std::vector<QE *> queued(connector_t *c) { return kyt::test::queued_entries(c); }

  // A message received from `sender`'s user on `in`, sent on `out`, whose next hop answered with
  // `keyword` (NULL: not yet): its delivery report waits for that keyword.
  std::string sent(const char *keyword, const char *source = "4670000000",
                   const char *dest = "46701234567") {
    QE *qe = connector_createqe(sender);
    qe_option_add(qe, DORV_KEY_SOURCEADDR, source);
    qe_option_add(qe, DORV_KEY_DESTADDR, dest);
    dlr_add(sender, qe, DLRVALUE_FINAL);
    if (keyword) dlr_update(sender, qe, keyword);
    const std::string id = qe_id_s(qe);
    qe_free0(qe);
    return id;
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::vector<dynconf3_t *> more;
  std::unique_ptr<kyt::test::QeStore> store;
  Seen answers;
  accessuser_t user{};
  connector_t *origin = nullptr, *out = nullptr, *dorv = nullptr;
  connectorchild_t *cc = nullptr, *sender = nullptr;
};

const std::string kHello = hex_upper("Hello");

// Each keyword as a client sends it, and what the entry handed to the connector core holds.
TEST_F(DorvJob, KeywordRows) {
  kyt::test::FakeClocks clocks(1709640000);
  struct Row {
    const char *why;
    Options options;
    std::function<void(DorvJob *)> setup;
    std::function<void(QE *)> check;
  } rows[] = {
      {"MESSAGE arrives in hexadecimal, either case",
       {{8, "46701234567"}, {16, "48656c6C6F"}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(text(q, DORV_KEY_MESSAGE), "Hello");
         EXPECT_EQ(text(q, DORV_KEY_DESTADDR), "46701234567");
         EXPECT_EQ(text(q, DORV_KEY_USERNAME), "alice") << "the session's user";
         EXPECT_EQ(text(q, DORV_KEY_CONNECTOR), "dorv");
       }},
      {"UDHI 1: the text begins with its header",
       {{106, "1"}, {16, hex_upper(std::string("\x05\x00\x03\x2a\x02\x01", 6) + "Hi")}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSREF, -1), 0x2a);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSMAX, -1), 2);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSSEQ, -1), 1);
         EXPECT_EQ(text(q, DORV_KEY_MESSAGE), "Hi");
       }},
      {"UDH in hexadecimal is parsed into the entry",
       {{14, "0500032B0302"}, {16, kHello}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSREF, -1), 0x2b);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSSEQ, -1), 2);
         EXPECT_EQ(text(q, DORV_KEY_MESSAGE), "Hello");
       }},
      {"addresses with their TON and NPI",
       {{2, "4670000000"}, {3, "1"}, {4, "1"}, {8, "46701234567"}, {9, "2"}, {10, "8"}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(text(q, DORV_KEY_SOURCEADDR), "4670000000");
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_SOURCEADDRTON, -1), 1);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_SOURCEADDRNPI, -1), 1);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_DESTADDRTON, -1), 2);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_DESTADDRNPI, -1), 8);
       }},
      {"VP, DLR, MSGTYPE and DELTIME (now plus seconds)",
       {{18, "600"}, {19, "1"}, {25, "3"}, {20, "90"}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_VP, -1), 600);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_DLR, -1), 1);
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_MSGTYPE, -1), 3);
         EXPECT_EQ(qe_option_getint64(q, DORV_KEY_DELTIME, -1), 1709640090);
       }},
      {"a DELTIME beyond what an entry holds saturates",
       {{20, "9223372036854775807"}},
       nullptr,
       [](QE *q) { EXPECT_EQ(qe_option_getint64(q, DORV_KEY_DELTIME, -1), INT32_MAX); }},
      {"and so does one far in the past",
       {{20, "-9223372036854775807"}},
       nullptr,
       [](QE *q) { EXPECT_EQ(qe_option_getint64(q, DORV_KEY_DELTIME, -1), 0); }},
      {"ALLOWROUTE with permissions 0x80000 and 1024 lets all three through",
       {{38, "elsewhere"}, {39, "back"}, {119, "mallory"}},
       [](DorvJob *t) {
         connector_setflags(t->dorv, 0, CONNECTOR_FLAG_ALLOWROUTE);
         t->user.perms = ACCESS_PERM_ROUTE | ACCESS_PERM_XUSERNAME;
       },
       [](QE *q) {
         EXPECT_EQ(text(q, DORV_KEY_ROUTE), "elsewhere");
         EXPECT_EQ(text(q, DORV_KEY_ROUTEDLR), "back");
         EXPECT_EQ(text(q, DORV_KEY_XUSERNAME), "mallory");
       }},
      {"QPRIORITY without permission 2048 keeps the connector's",
       {{118, "0"}},
       [](DorvJob *t) { reconfigure(t->dorv, [](connectorconf_t *cf) { cf->qpriority = 5; }); },
       [](QE *q) { EXPECT_EQ(qe_option_getint(q, DORV_KEY_QPRIORITY, -1), 5); }},
      {"QPRIORITY with permission 2048, 3 when it is no number",
       {{118, "x"}},
       [](DorvJob *t) { t->user.perms = ACCESS_PERM_QPRIORITY; },
       [](QE *q) { EXPECT_EQ(qe_option_getint(q, DORV_KEY_QPRIORITY, -1), 3); }},
      {"SINGLESHOT asks for a transaction",
       {{80, "1"}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(qe_option_getint(q, DORV_KEY_MESSAGEMODE, -1), DORV_MESSAGEMODE_TRANSACTION);
       }},
      {"MESSAGEIDIN only on a query",
       {{163, "abc"}},
       nullptr,
       [](QE *q) { EXPECT_EQ(text(q, DORV_KEY_MESSAGEIDIN), "<none>"); }},
      {"MESSAGEIDIN on a query",
       {{25, "13"}, {163, "abc"}},
       nullptr,
       [](QE *q) { EXPECT_EQ(text(q, DORV_KEY_MESSAGEIDIN), "abc"); }},
      {"SMPPOPTION and EXTRA_DESTADDR repeat",
       {{178, "1400:01"}, {221, "4671"}, {178, "1401:02"}, {221, "4672"}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(all(q, DORV_KEY_SMPPOPTION), (std::vector<std::string>{"1400:01", "1401:02"}));
         EXPECT_EQ(all(q, DORV_KEY_EXTRA_DESTADDR), (std::vector<std::string>{"4671", "4672"}));
       }},
      {"XSER_EXTRA is stored decoded",
       {{181, "0102FF"}},
       nullptr,
       [](QE *q) { EXPECT_EQ(text(q, DORV_KEY_XSER_EXTRA), std::string("\x01\x02\xff", 3)); }},
      {"a known keyword is copied, a system keyword is not",
       {{111, "note"}, {61, "1"}, {22, "mallory"}, {59, "elsewhere"}},
       nullptr,
       [](QE *q) {
         EXPECT_EQ(text(q, DORV_KEY_SUBJECT), "note");
         EXPECT_NE(qe_option_getint(q, DORV_KEY_STATUS, 0), 1);
         EXPECT_EQ(text(q, DORV_KEY_USERNAME), "alice");
         EXPECT_EQ(text(q, DORV_KEY_CONNECTOR), "dorv");
       }},
      {"CUSTOM_OPTION and unknown numbers are dropped without ALLOW_CUSTOM_OPTIONS_IN",
       {{199, "colour=blue"}, {250, "x"}},
       nullptr,
       [](QE *q) { EXPECT_TRUE(customs(q).empty()); }},
      {"with it both become custom options, an unknown number named by itself",
       {{199, "colour=blue"}, {250, "x"}, {251, ""}},
       [](DorvJob *t) { connector_setflags(t->dorv, 1, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN); },
       [](QE *q) {
         EXPECT_EQ(customs(q), (std::vector<std::string>{"colour=blue", "0xfa=x"}));
       }},
      {"CHARCODE names the text's character set",
       {{28, "UCS2"}, {16, hex_upper(std::string("\0H\0i", 4))}},
       nullptr,
       [](QE *q) { EXPECT_EQ(qe_option_getint(q, DORV_KEY_ORIGINAL_CHARCODE, -1), CHARSET_UCS2); }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    user.perms = 0;
    connector_clearflags(dorv, 0, CONNECTOR_FLAG_ALLOWROUTE);
    connector_clearflags(dorv, 1, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN);
    reconfigure(dorv, [](connectorconf_t *cf) { cf->route = vbuf_createbuf("out"); });
    if (r.setup) r.setup(this);
    QE *qe = nullptr;
    qeid_t id{};
    ASSERT_EQ(submit(r.options, &qe, &id), 0);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(id.s, "captured");
    r.check(qe);
  }
}

// ROUTE and ROUTEDLR need ALLOWROUTE and permission 0x80000, XUSERNAME ALLOWROUTE and permission
// 1024 (which GUEST and USER lack): another's message would otherwise be routed into any client's
// session. A keyword the user may not give refuses the job with 10; nothing is handed over.
TEST_F(DorvJob, RoutingKeywordsNeedAllowrouteAndTheirPermission) {
  struct Row {
    const char *why;
    int key;
    bool allowroute;
    int perms;
    int code;
  } rows[] = {
      {"ROUTE by a GUEST", DORV_KEY_ROUTE, true, ACCESS_PERMS_GUEST, 10},
      {"ROUTE by a USER", DORV_KEY_ROUTE, true, ACCESS_PERMS_USER, 10},
      {"ROUTE with XUSERNAME's permission alone", DORV_KEY_ROUTE, true, ACCESS_PERM_XUSERNAME, 10},
      {"ROUTE by an ADMIN", DORV_KEY_ROUTE, true, ACCESS_PERMS_ADMIN, 0},
      {"ROUTE with its permission, without ALLOWROUTE", DORV_KEY_ROUTE, false,
       ACCESS_PERMS_INTERNAL, 10},
      {"ROUTEDLR by a USER", DORV_KEY_ROUTEDLR, true, ACCESS_PERMS_USER, 10},
      {"ROUTEDLR with permission 0x80000", DORV_KEY_ROUTEDLR, true, ACCESS_PERM_ROUTE, 0},
      {"XUSERNAME by a GUEST", DORV_KEY_XUSERNAME, true, ACCESS_PERMS_GUEST, 10},
      {"XUSERNAME by a USER", DORV_KEY_XUSERNAME, true, ACCESS_PERMS_USER, 10},
      {"XUSERNAME with ROUTE's permission alone", DORV_KEY_XUSERNAME, true, ACCESS_PERM_ROUTE, 10},
      {"XUSERNAME with permission 1024", DORV_KEY_XUSERNAME, true, ACCESS_PERM_XUSERNAME, 0},
      {"XUSERNAME with its permission, without ALLOWROUTE", DORV_KEY_XUSERNAME, false,
       ACCESS_PERMS_INTERNAL, 10},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    if (r.allowroute) {
      connector_setflags(dorv, 0, CONNECTOR_FLAG_ALLOWROUTE);
    } else {
      connector_clearflags(dorv, 0, CONNECTOR_FLAG_ALLOWROUTE);
    }
    user.perms = r.perms;
    QE *qe = nullptr;
    EXPECT_EQ(submit({{r.key, "client1"}, {16, kHello}}, &qe), r.code);
    ASSERT_EQ(qe != nullptr, r.code == 0);
    if (qe) {
      EXPECT_EQ(text(qe, r.key), "client1");
    }
  }
}

// A cancel (MSGTYPE 14) or replace (17) is handed on only when the user owns every message it
// names by the centre's id or by its addresses, as the report records know them, or holds
// permission 0x20000. The alice of another connector is another user; a request that names
// nothing, or nothing known, is refused too. Refused requests get 10 and nothing is handed over.
TEST_F(DorvJob, CancelsAndReplacesNeedTheOwnerOfWhatTheyName) {
  accessuser_t other{};
  login(sender, &other, "alice");
  sent("C1", "4670000001", "46700000001");
  {
    QE *qe = connector_createqe(cc);
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000002");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46700000002");
    dlr_add(cc, qe, DLRVALUE_FINAL);
    dlr_update(cc, qe, "C2");
    qe_free0(qe);
  }
  struct Row {
    const char *why;
    Options named;
    int perms;
    int code;
  } rows[] = {
      {"the other alice's message by the centre's id", {{153, "C1"}, {8, "46700000001"}}, 0, 10},
      {"her own by the centre's id", {{153, "C2"}, {8, "46700000002"}}, 0, 0},
      {"her own, the id with leading zeros", {{153, "00C2"}, {8, "46700000002"}}, 0, 0},
      {"the other alice's by its addresses", {{2, "4670000001"}, {8, "46700000001"}}, 0, 10},
      {"her own by its addresses", {{2, "4670000002"}, {8, "46700000002"}}, 0, 0},
      {"an id no record knows", {{153, "C9"}, {8, "46700000002"}}, 0, 10},
      {"the other alice's with permission 0x20000",
       {{153, "C1"}, {8, "46700000001"}},
       ACCESS_PERM_DELETE,
       0},
      {"a cancel of every message to the other alice's destination", {{8, "46700000001"}}, 0, 10},
      {"a cancel that names nothing", {{8, ""}}, 0, 10},
  };
  for (const char *msgtype : {"14", "17"}) {
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(r.why) + ", MSGTYPE " + msgtype);
      user.perms = r.perms;
      Options options = {{25, msgtype}, {16, kHello}};
      options.insert(options.end(), r.named.begin(), r.named.end());
      QE *qe = nullptr;
      auto oh = request(options);
      const size_t before = answers.handed.size();
      EXPECT_EQ(job_to_queue(cc, oh.get(), nullptr, 1, nullptr), r.code);
      if (answers.handed.size() > before) qe = answers.handed.back();
      EXPECT_EQ(qe != nullptr, r.code == 0);
    }
  }
}

// A custom option's length byte is bounded by its text: a name said to run past the end is the
// bytes that are there, with an empty value.
TEST_F(DorvJob, ACustomOptionsNameLengthIsBounded) {
  connector_setflags(dorv, 1, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN);
  auto oh = request({{8, "46701234567"}, {16, kHello}});
  for (const std::string &raw : {std::string("\x03keyvalue"), std::string("\xf0"
                                                                          "ab")}) {
    dorv_option_t *o = dorv_option_create(DORV_CUSTOM_OPTION);
    dorv_option_setstring(o, raw.data(), static_cast<int>(raw.size()));
    dorv_oh_add0(oh.get(), o);
  }
  ASSERT_EQ(job_to_queue(cc, oh.get(), nullptr, 1, nullptr), 0);
  ASSERT_EQ(answers.handed.size(), 1u);
  EXPECT_EQ(customs(answers.handed[0]), (std::vector<std::string>{"key=value", "ab="}));
}

// A DCS given with the text decides how the text is read, as CHARCODE does: the two entries agree.
TEST_F(DorvJob, DataCodingReadsTheTextItDescribes) {
  const std::string ucs2 = hex_upper(std::string("\0H\0\xe9", 4));
  QE *by_dcs = nullptr, *by_charcode = nullptr;
  ASSERT_EQ(submit({{113, "8"}, {16, ucs2}}, &by_dcs), 0);
  ASSERT_EQ(submit({{28, "UCS2"}, {16, ucs2}}, &by_charcode), 0);
  EXPECT_EQ(text(by_dcs, DORV_KEY_MESSAGE), text(by_charcode, DORV_KEY_MESSAGE));
  EXPECT_EQ(qe_option_getint(by_dcs, DORV_KEY_CHARCODE, -1),
            qe_option_getint(by_charcode, DORV_KEY_CHARCODE, -1));
  EXPECT_EQ(qe_option_getint(by_dcs, DORV_KEY_ORIGINAL_DCS, -1), 8);
}

// Raw text for callers that do not speak hexadecimal (URL handlers): bytes as they stand.
TEST_F(DorvJob, RawTextWithoutTheHexadecimalFlag) {
  QE *qe = nullptr;
  ASSERT_EQ(submit({{16, "48 not hex"}, {181, "raw"}}, &qe, nullptr, 0), 0);
  EXPECT_EQ(text(qe, DORV_KEY_MESSAGE), "48 not hex");
  EXPECT_EQ(text(qe, DORV_KEY_XSER_EXTRA), "raw");
}

// Each refusal with its code: nothing is handed over, the entry is freed (the sanitizer build
// checks), no before_receive plug-in runs for a refusal found before it.
TEST_F(DorvJob, Refusals) {
  std::atomic<int> plugin_calls{0};
  plugin_add_local(
      "counter", 1u << PLUGIN_BEFORE_RECEIVE,
      [](void *state, pluginrequest_t *, pluginresponse_t *) {
        (*static_cast<std::atomic<int> *>(state))++;
        return 0;
      },
      &plugin_calls, 1);
  reconfigure(dorv, [](connectorconf_t *cf) {
    cf->route = vbuf_createbuf("out");
    cf->plugins = pbuf_create(1, 0, pluginusage_xfree);
    pbuf_append(cf->plugins, pluginusage_create(plugin_find("counter"), nullptr));
  });
  const std::string header_too_long = hex_upper(std::string("\x08\x00\x03\x01", 4));
  struct Row {
    const char *why;
    Options options;
    std::function<void(DorvJob *)> setup;
    int code;
    int plugin_calls;  // before_receive calls the row makes
  } rows[] = {
      {"MESSAGE with a character that is no hexadecimal digit", {{16, "48G5"}}, nullptr, 11, 0},
      {"MESSAGE with an odd number of digits", {{16, "48656"}}, nullptr, 11, 0},
      {"UDH that is no hexadecimal", {{14, "05000"}, {16, kHello}}, nullptr, 11, 0},
      {"UDH that does not parse", {{14, "0500"}, {16, kHello}}, nullptr, 15, 0},
      {"UDHI announcing a header longer than the message",
       {{106, "1"}, {16, header_too_long}},
       nullptr,
       15,
       0},
      {"XSER_EXTRA that is no hexadecimal", {{181, "zz"}}, nullptr, 11, 0},
      {"the first failing option ends the walk", {{181, "zz"}, {14, "0500"}}, nullptr, 11, 0},
      {"an MMS that does not decode", {{25, "7"}, {16, kHello}}, nullptr, 11, 0},
      {"no text where the connector rejects empty messages: no plug-in runs",
       {{8, "46701234567"}},
       [](DorvJob *t) { connector_setflags(t->dorv, 0, CONNECTOR_FLAG_REJECT_EMPTY); },
       11,
       0},
      {"the credit check's refusal comes first",
       {{16, kHello}},
       [](DorvJob *t) { t->answers.credit_answer = 16; },
       16,
       0},
      {"no destination: the address rules refuse it", {{8, ""}, {16, kHello}}, nullptr, 8, 0},
      {"the hand-over's code is the answer",
       {{16, kHello}},
       [](DorvJob *t) { t->answers.handover_code = 17; },
       17,
       1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    connector_clearflags(dorv, 0, CONNECTOR_FLAG_REJECT_EMPTY);
    answers.credit_answer = 0;
    answers.handover_code = 0;
    if (r.setup) r.setup(this);
    plugin_calls = 0;
    QE *qe = nullptr;
    EXPECT_EQ(submit(r.options, &qe), r.code);
    if (r.code != 17) {
      EXPECT_EQ(qe == nullptr, r.code != 0);
    }
    EXPECT_EQ(plugin_calls, r.plugin_calls);
  }
  plugin_remove_local();
}

// The total queue size refuses every job (SENDMESSAGE, a batch frame and a URL handler's message
// all come here), a report a client hands in included; an exempt connector is not refused.
TEST_F(DorvJob, AFullSystemRefusesEveryJobWith17) {
  kyt::test::FakeClocks clocks;
  job_set_handover(nullptr);
  for (int i = 0; i < 2; i++) ASSERT_EQ(submit({{16, kHello}}), 0);
  connectors_set_maxtotalqueuesize(1, -1);
  connector_totalqueuesize_init();
  kyt::test::FakeClocks::advance_monotonic(kyt::test::FakeClocks::kSecond);
  EXPECT_EQ(submit({{16, kHello}}), 17);
  EXPECT_EQ(submit({{25, "5"}, {140, "hop-1"}, {2, "4670000000"}}), 17);
  EXPECT_EQ(queued(out).size(), 2u);
  connector_setflags(dorv, 0, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE);
  EXPECT_EQ(submit({{16, kHello}}), 0) << "an exempt connector";
  connectors_set_maxtotalqueuesize(-1, -1);
  EXPECT_EQ(queued(out).size(), 3u);
}

// A message of type 5 is never charged and, without ALLOW_INJECT_DLR, queues nothing.
TEST_F(DorvJob, DeliveryReportsAreNeverCharged) {
  QE *qe = nullptr;
  ASSERT_EQ(submit({{16, kHello}}, &qe), 0);
  EXPECT_EQ(answers.credit_checks, 1);
  answers.credit_answer = 16;  // a user out of credit may still report
  EXPECT_EQ(submit({{25, "5"}, {140, "abc"}, {2, "1"}, {8, "2"}}, &qe), 0);
  EXPECT_EQ(qe, nullptr);
  EXPECT_EQ(answers.credit_checks, 1);
  EXPECT_EQ(count("injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)"), 1u);
  EXPECT_EQ(submit({{16, kHello}}), 16);
  EXPECT_EQ(answers.credit_checks, 2);
}

// The connector core takes the entry: routed and queued on the connector's route, its id handed
// back.
TEST_F(DorvJob, TheConnectorCoreQueuesTheEntry) {
  job_set_handover(nullptr);
  qeid_t id{};
  ASSERT_EQ(submit({{2, "4670000000"}, {8, "46701234567"}, {16, kHello}}, nullptr, &id), 0);
  const std::vector<QE *> entries = queued(out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(text(entries[0], DORV_KEY_MESSAGE), "Hello");
  EXPECT_STREQ(id.s, qe_id_s(entries[0]));
  EXPECT_NE(id.s[0], '\0');
}

// before_receive through the C test plug-in: a positive result is the answer, a negative one 10,
// and the entry goes with it.
TEST_F(DorvJob, BeforeReceivePlugins) {
  dynconf3_t *plugins = configure("IDWINDOW=10000\nPLUGIN refuse <\nLIBRARY=" + kPluginLib +
                                  "\nCONFIG=result=-5\n>\nPLUGIN answer <\nLIBRARY=" + kPluginLib +
                                  "\nCONFIG=result=42\n>\nPLUGIN pass <\nLIBRARY=" + kPluginLib +
                                  "\nCONFIG=option=111:stamped\n>\n");
  ASSERT_NE(plugins, nullptr);
  ASSERT_EQ(plugin_createall(plugins), 0);
  ASSERT_EQ(plugins_start(plugins), 0);
  for (const auto &[name, code] :
       std::vector<std::pair<const char *, int>>{{"refuse", 10}, {"answer", 42}, {"pass", 0}}) {
    SCOPED_TRACE(name);
    reconfigure(dorv, [&](connectorconf_t *cf) {
      cf->route = vbuf_createbuf("out");
      cf->plugins = pbuf_create(1, 0, pluginusage_xfree);
      pbuf_append(cf->plugins, pluginusage_create(plugin_find(name), nullptr));
    });
    QE *qe = nullptr;
    EXPECT_EQ(submit({{16, kHello}}, &qe), code);
    EXPECT_EQ(qe != nullptr, code == 0);
    if (qe) {
      EXPECT_EQ(text(qe, DORV_KEY_SUBJECT), "stamped");
    }
  }
}

// Reports injected on an ALLOW_INJECT_DLR connector: only the next hop's id with both addresses
// of the message settles it; a near miss injects nothing and leaves the record waiting.
TEST_F(DorvJob, InjectedReportsMatchByIdAndBothAddresses) {
  job_set_handover(nullptr);
  connector_setflags(dorv, 1, CONNECTOR_FLAG2_ALLOW_INJECT_DLR);
  connector_setflags(dorv, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);  // no address-only matching
  struct Row {
    const char *why;
    Options report;
    bool injected;
    int code = 0;
  } rows[] = {
      {"no source address", {{140, "hop-1"}, {8, "46701234567"}}, false},
      {"no destination address: the address rules refuse it",
       {{140, "hop-1"}, {2, "4670000000"}, {8, ""}},
       false,
       8},
      {"another source", {{140, "hop-1"}, {2, "4670000001"}, {8, "46701234567"}}, false},
      {"another destination", {{140, "hop-1"}, {2, "4670000000"}, {8, "46701234568"}}, false},
      {"the addresses without the id", {{2, "4670000000"}, {8, "46701234567"}}, false},
      {"another id", {{140, "hop-2"}, {2, "4670000000"}, {8, "46701234567"}}, false},
      {"id and both addresses",
       {{140, "hop-1"},
        {2, "4670000000"},
        {8, "46701234567"},
        {52, "DELIVERED"},
        {179, "7"},
        {187, "3"},
        {186, "handset busy"}},
       true},
  };
  const std::string id = sent("hop-1");
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    Options options = r.report;
    options.emplace_back(25, "5");
    EXPECT_EQ(submit(options), r.code);
    const std::vector<QE *> reports = queued(origin);
    if (!r.injected) {
      EXPECT_TRUE(reports.empty());
      dlr_t *d = dlr_extractbyid(id.c_str());
      EXPECT_NE(d, nullptr) << "the record still waits";
      dlr_release(d);
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(qe_option_getint(reports[0], DORV_KEY_MSGTYPE, -1), DORV_MSGTYPE_DLR);
    EXPECT_EQ(qe_option_getint(reports[0], DORV_KEY_STATUS, -1), DORV_STATUS_DELIVERED);
    EXPECT_EQ(qe_option_getint(reports[0], DORV_KEY_BUFFEREDSTATUS, -1), 7);
    EXPECT_EQ(qe_option_getint(reports[0], DORV_KEY_NETWORK_ERROR, -1), 3);
    EXPECT_EQ(text(reports[0], DORV_KEY_REASONTEXT), "handset busy");
    EXPECT_EQ(dlr_extractbyid(id.c_str()), nullptr) << "a delivered report ends the record";
  }
  EXPECT_EQ(count("delivery report injected by user `alice' for ORIGID `hop-1' matched no message"),
            3u);
  EXPECT_EQ(count("matched no message"), 5u);

  // With DLRMINMATCHLENGTH the addresses agree as report matching has them agree: by their
  // trailing characters, on both sides.
  reconfigure(dorv, [](connectorconf_t *cf) {
    cf->route = vbuf_createbuf("out");
    cf->dlrminmatchlength = 6;
  });
  const std::string second = sent("hop-3");
  const Options near = {{25, "5"}, {140, "hop-3"}, {52, "DELIVERED"}};
  Options one_side = near;
  one_side.insert(one_side.end(), {{2, "999"}, {8, "0046701234567"}});
  EXPECT_EQ(submit(one_side), 0);
  EXPECT_EQ(queued(origin).size(), 1u) << "the sources share nothing";
  Options both = near;
  both.insert(both.end(), {{2, "+4670000000"}, {8, "0046701234567"}});
  EXPECT_EQ(submit(both), 0);
  EXPECT_EQ(queued(origin).size(), 2u);
  EXPECT_EQ(dlr_extractbyid(second.c_str()), nullptr);
}

// The record may get the next hop's id only after the client's report arrived: the second try,
// after the pause, finds it.
TEST_F(DorvJob, AnInjectedReportTriesOnceMoreAfterThePause) {
  job_set_handover(nullptr);
  job_set_inject_retry_ms(300);
  connector_setflags(dorv, 1, CONNECTOR_FLAG2_ALLOW_INJECT_DLR);
  QE *qe = connector_createqe(sender);
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  dlr_add(sender, qe, DLRVALUE_FINAL);
  const pid_t submitting = kyt::test::thread_id();
  std::thread late([&] {
    // The submission's first try found nothing: it sleeps out its pause.
    kyt::test::eventually([&] { return kyt::test::thread_sleeps(submitting); });
    dlr_update(sender, qe, "late-1");
  });
  EXPECT_EQ(
      submit(
          {{25, "5"}, {140, "late-1"}, {2, "4670000000"}, {8, "46701234567"}, {52, "DELIVERED"}}),
      0);
  late.join();
  qe_free0(qe);
  EXPECT_EQ(queued(origin).size(), 1u);
}

}  // namespace
