// SAT translations through the entry points the address rules call, on connector instances and
// pools made from real SATPOOL sections: a table of cases over the pool settings on fake clocks
// (which address a message gets, where a reply goes and what it inherits), the user's pool and
// reply route and a delivery report; restarts on both stores with the records read by tchmgr and
// plyvel; legacy spool files; the export read by xmllint and imported again; eight threads on one
// pool while the sweep and a refresh run; and the road on loopback through real connectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"
#include "policy/satsteps.h"
#include "server/spooltree.h"
#include "support/connectorfixture.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/storefiles.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

using kyt::test::write_file;
using Options = std::map<int, std::string>;

// The options a reply may inherit, with their texts ("" when absent).
constexpr int kInherited[] = {DORV_KEY_XUSERNAME,    DORV_KEY_ORIGID,         DORV_KEY_INREPLYTO,
                              DORV_KEY_REFERENCES,   DORV_KEY_ROUTE,          DORV_KEY_QUOTEDREPLY,
                              DORV_KEY_DESTFULLNAME, DORV_KEY_SOURCEFULLNAME, DORV_KEY_SUBJECT};

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "";
}

Options inherited_by(const QE *qe) {
  Options out;
  for (int key : kInherited) {
    if (!text(qe, key).empty()) out[key] = text(qe, key);
  }
  return out;
}

// Message number n: its id and the texts a reply to it may inherit.
std::string id_of(int n) { return "30000000000000" + std::to_string(n); }

QE *message_qe(int n) {
  QE *qe = qe_create();
  const std::string id = id_of(n), k = std::to_string(n);
  qe_set_id_text(qe, id.c_str(), static_cast<int>(id.size()));
  qe_option_add(qe, DORV_KEY_USERNAME, "alice");
  qe_option_add(qe, DORV_KEY_MESSAGEID, ("<m" + k + "@x>").c_str());
  qe_option_add(qe, DORV_KEY_REFERENCES, ("<r" + k + "@x>").c_str());
  qe_option_add(qe, DORV_KEY_SOURCEFULLNAME, ("Alice " + k).c_str());
  qe_option_add(qe, DORV_KEY_DESTFULLNAME, ("Bob " + k).c_str());
  qe_option_add(qe, DORV_KEY_SUBJECT, ("Hi " + k).c_str());
  qe_option_add(qe, DORV_KEY_MESSAGE, ("caf\xe9 " + k).c_str());
  qe_option_addint(qe, DORV_KEY_CHARCODE, 3);  // Latin-1
  return qe;
}

// What a reply inherits from message n in a pool with these flags.
Options inherited_from(int n, int flags) {
  const std::string k = std::to_string(n);
  Options o{{DORV_KEY_XUSERNAME, "alice"},
            {DORV_KEY_DESTFULLNAME, "Alice " + k},
            {DORV_KEY_SOURCEFULLNAME, "Bob " + k},
            {DORV_KEY_SUBJECT, "Re: Hi " + k}};
  if (flags & SATPOOL_THREADED) {
    o[DORV_KEY_ORIGID] = id_of(n);
    o[DORV_KEY_INREPLYTO] = "<m" + k + "@x>";
    o[DORV_KEY_REFERENCES] = "<r" + k + "@x>";
    if (flags & SATPOOL_QUOTEDREPLY) o[DORV_KEY_QUOTEDREPLY] = "caf\xc3\xa9 " + k;
  }
  return o;
}

class Sat : public kyt::test::ConnectorFixture {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }
  static void TearDownTestSuite() { dorv_options_shutdown(); }

  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
    spooldir = xstrdup(spool.path().c_str());
    persistfiles = 0;
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out", CONNECTOR_TYPE_OUTGOING);
    cc_in = connector_createchild(in);
    cc_out = connector_createchild(out);
    user.user = name;
    user.lock = mutex_create();
  }
  void TearDown() override {
    connector_set_au(cc_in, nullptr);
    ConnectorFixture::TearDown();
    sat_db_shutdown();
    satpools_free();
    sat_db_setbackend(BACKEND_TC);
    if (conf) dynconf3_discard(conf);
    conf = nullptr;
    dynconf3_destroy();
    ovk_free(spooldir);
    spooldir = nullptr;
    unsetenv("KYTDIR");
    persistfiles = 1;
    ovk_free(user.routesat);
    mutex_destroy(user.lock);
  }

  // The configuration pass over server.cfg holding `text`: satpool_createall's result.
  int configure(const std::string &text, int init_db = 0) {
    write_file(kytdir.file("server.cfg"), text);
    if (conf) dynconf3_discard(conf);
    conf = dynconf3_new();
    return conf ? satpool_createall(conf, init_db) : 99;
  }

  // The pools of a connector: the one it allocates from (SATPOOL_CREATE_IN on "in",
  // SATPOOL_CREATE on "out") and the ones replies are looked up in (SATPOOL_LOOKUP_IN, _LOOKUP).
  static void use_pools(connector_t *c, const char *create,
                        const std::vector<const char *> &lookup) {
    reconfigure(c, [&](connectorconf_t *cf) {
      const bool incoming = c->type == CONNECTOR_TYPE_INCOMING;
      (incoming ? cf->satpool_create_in : cf->satpool_create) =
          create ? satpool_find(create) : nullptr;
      pbuf_t *pools = pbuf_create(2, 0, PBUF_NOFREE);
      for (const char *name : lookup) pbuf_append(pools, satpool_find(name));
      pbuf_free_ptr(incoming ? &cf->satpool_lookup_in : &cf->satpool_lookup);
      (incoming ? cf->satpool_lookup_in : cf->satpool_lookup) = pools;
    });
  }

  // Message n from `from` to `to` through the instance (received on "in", sent on "out"): the
  // source it goes on with, or "rc N".
  std::string send(connectorchild_t *cc, int n, const std::string &from, const std::string &to) {
    QE *qe = message_qe(n);
    kyt::Vbuf source(from), dest(to);
    const int rc = sat_create(cc, qe, cc->connector->type == CONNECTOR_TYPE_INCOMING, source.get(),
                              dest.get());
    if (rc == 0 && source.str() != from) {
      EXPECT_EQ(text(qe, DORV_KEY_ORIGSOURCEADDR), from) << "the real sender stays on the message";
    }
    EXPECT_EQ(dest.str(), to);
    qe_free(qe);
    return rc == 0 ? source.str() : "rc " + std::to_string(rc);
  }

  struct Reply {
    int rc = 0;
    std::string source, dest;
    Options options;
  };
  // A reply (or with `msgtype` a report) from `from` to `to` through the instance, carrying
  // `given` options.
  static Reply answer(connectorchild_t *cc, const std::string &from, const std::string &to,
                      int msgtype = DORV_MSGTYPE_NORMAL, const Options &given = {}) {
    QE *qe = qe_create();
    qe_option_addint(qe, DORV_KEY_MSGTYPE, msgtype);
    for (const auto &[key, value] : given) qe_option_add(qe, key, value.c_str());
    kyt::Vbuf source(from), dest(to);
    Reply r;
    r.rc = sat_restore(cc, qe, cc->connector->type == CONNECTOR_TYPE_INCOMING, source.get(),
                       dest.get());
    r.source = source.str();
    r.dest = dest.str();
    r.options = inherited_by(qe);
    qe_free(qe);
    return r;
  }

  // Every translation of every pool: "pool key sender => address".
  static std::set<std::string> translations() {
    std::set<std::string> out;
    sat_for_all_pools(
        [](satpool_t *pool, void *arg) {
          kyt::MutexLock hold(pool->lock);
          struct Walk {
            std::set<std::string> *out;
            const satpool_t *pool;
          } walk{static_cast<std::set<std::string> *>(arg), pool};
          list_foreach(
              pool->list_expires,
              [](void *item, void *a) {
                auto w = static_cast<Walk *>(a);
                auto e = static_cast<satentry_t *>(item);
                w->out->insert(std::string(w->pool->name.ptr) + " " + e->list->destaddr + " " +
                               e->sourceaddr.ptr + " => " + e->sat_sourceaddr.ptr);
                return 0;
              },
              &walk);
        },
        &out);
    return out;
  }

  kyt::test::TempDir kytdir, spool;
  dynconf3_t *conf = nullptr;
  connector_t *in = nullptr, *out = nullptr;
  connectorchild_t *cc_in = nullptr, *cc_out = nullptr;
  char name[6] = "alice";
  accessuser_t user{};
};

// ---------------------------------------------------------------------------------------------
// The cases

// Messages want the address they go out with, or "rc N"; replies want their destination
// afterwards, "S>D" when the source changes too, "=" unchanged, or "rc N".
using namespace kyt::test::sat;

struct Case {
  const char *why;
  const char *settings;  // lines of the SATPOOL section beside ADDRESSRANGE=100-102 and EXPIRE=10
  int flags;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"one translation per sender and destination, reused by the next message; a stranger's reply "
     "is refused with 9, one to an address never handed out with 8",
     "",
     0,
     {msg("A", "B", "100"), msg("A", "B", "100"), msg("C", "B", "101"), msg("A", "D", "100"),
      rep("B", "100", "A"), rep("B", "101", "C"), rep("D", "100", "A"), rep("Z", "100", "rc 9"),
      rep("B", "102", "rc 8")}},
    {"threaded: every message its own address until all are used; then the oldest translation's "
     "address goes to the new sender, and so do the late replies to it",
     "THREADED\n",
     SATPOOL_THREADED,
     {msg("A", "B", "100"), later(1), msg("A", "B", "101"), later(1), msg("C", "B", "102"),
      later(1), msg("D", "B", "100"), rep("B", "100", "D"), rep("B", "101", "A"),
      rep("B", "102", "C")}},
    {"threaded with quoted replies: the text comes back in UTF-8",
     "THREADED\nQUOTEDREPLY\n",
     SATPOOL_THREADED | SATPOOL_QUOTEDREPLY,
     {msg("A", "B", "100"), msg("A", "B", "101"), rep("B", "101", "A"), rep("B", "100", "A")}},
    {"one list for every destination: any replier reaches the sender of the address",
     "IGNORE_DESTADDR\n",
     SATPOOL_IGNORE_DESTADDR,
     {msg("A", "B", "100"), msg("C", "D", "101"), msg("A", "D", "100"), rep("Q", "100", "A"),
      rep("B", "101", "C"), rep("B", "102", "rc 8")}},
    {"threaded with one list: the reply comes from the destination its message went to",
     "THREADED\nIGNORE_DESTADDR\n",
     SATPOOL_THREADED | SATPOOL_IGNORE_DESTADDR,
     {msg("A", "B", "100"), msg("C", "D", "101"), rep("Q", "101", "D>C"), rep("Q", "100", "B>A")}},
    {"softfail: the refused replies pass unchanged",
     "SOFTFAIL\n",
     SATPOOL_SOFTFAIL,
     {msg("A", "B", "100"), rep("Z", "100", "="), rep("B", "102", "="), rep("B", "100", "A")}},
    {"translations expire after EXPIRE; every reply renews them; the sweep drops them",
     "",
     0,
     {msg("A", "B", "100"), later(500), rep("B", "100", "A"), later(500), rep("B", "100", "A"),
      later(599), rep("B", "100", "A"), later(601), rep("B", "100", "rc 9"), msg("C", "B", "100")}},
    {"a reply to a number between the first and the last address that is none of the pool's "
     "passes unchanged, as does one outside",
     "",
     0,
     {msg("A", "B", "100"), rep("B", "1000", "="), rep("B", "1019", "="), rep("B", "555", "=")}},
};

TEST_F(Sat, Cases) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(configure(std::string("SATPOOL p <\nADDRESSRANGE=100-102\nEXPIRE=10\n") + c.settings +
                        ">\n"),
              0);
    ASSERT_EQ(satpool_find("p")->flags, c.flags);
    use_pools(in, "p", {"p"});
    // Which message last made the translation of (key, address).
    std::map<std::pair<std::string, std::string>, int> made_by;
    const auto key = [&](const std::string &dest) {
      return c.flags & SATPOOL_IGNORE_DESTADDR ? std::string("x") : dest;
    };
    int n = 0;
    for (const Step &s : c.steps) {
      switch (s.kind) {
        case Step::kMessage: {
          const std::string got = send(cc_in, ++n, s.from, s.to);
          EXPECT_EQ(got, s.want) << "message " << n << " from " << s.from << " to " << s.to;
          made_by[{key(s.to), got}] = n;
          break;
        }
        case Step::kReply: {
          const Reply r = answer(cc_in, s.from, s.to);
          SCOPED_TRACE("reply from " + s.from + " to " + s.to);
          if (s.want.rfind("rc ", 0) == 0) {
            EXPECT_EQ("rc " + std::to_string(r.rc), s.want);
          } else if (s.want == "=") {
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.source + ">" + r.dest, s.from + ">" + s.to);
            EXPECT_EQ(r.options, Options{});
          } else {
            const size_t gt = s.want.find('>');
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.dest, gt == std::string::npos ? s.want : s.want.substr(gt + 1));
            EXPECT_EQ(r.source, gt == std::string::npos ? s.from : s.want.substr(0, gt));
            const int by = made_by[{key(s.from), s.to}];
            EXPECT_EQ(r.options, inherited_from(by, c.flags)) << "inherited from message " << by;
          }
          break;
        }
        case Step::kLater:
          log.advance(s.seconds);
          satpools_expire();
          break;
      }
    }
    satpools_free();
  }
}

// A RANDOM pool's lists start anywhere, yet each hands out every address once before reusing.
TEST_F(Sat, RandomPoolsStartAnywhere) {
  ASSERT_EQ(configure("SATPOOL r <\nADDRESSRANGE=100-119\nRANDOM\n>\n"), 0);
  use_pools(in, "r", {"r"});
  std::set<std::string> firsts;
  for (int d = 0; d < 10; d++) {
    const std::string dest = "D" + std::to_string(d);
    std::set<std::string> given;
    for (int s = 0; s < 20; s++) {
      const std::string address = send(cc_in, s, "S" + std::to_string(s), dest);
      EXPECT_TRUE(satpool_has_address(satpool_find("r"), address.c_str())) << address;
      given.insert(address);
      if (s == 0) firsts.insert(address);
    }
    EXPECT_EQ(given.size(), 20u) << dest;
  }
  EXPECT_GT(firsts.size(), 1u) << "ten lists starting at one address";
}

// The logged-in user's pool wins over the connector's for received messages, and its ROUTESAT
// routes the replies unless the message names its own; a reply that has a route keeps it. A
// delivery report is looked up with its addresses exchanged and inherits no ORIGID.
TEST_F(Sat, UserPoolReplyRoutesAndReports) {
  ASSERT_EQ(configure("SATPOOL p <\nADDRESSRANGE=100-102\n>\n"
                      "SATPOOL u <\nADDRESSRANGE=500-501\nTHREADED\n>\n"),
            0);
  use_pools(in, "p", {"p", "u"});
  use_pools(out, nullptr, {"u"});
  user.satpool_create = satpool_find("u");
  user.routesat = xstrdup("back");
  connector_set_au(cc_in, &user);

  EXPECT_EQ(send(cc_in, 1, "A", "B"), "500");
  Reply r = answer(cc_in, "B", "500");
  EXPECT_EQ(r.dest, "A");
  EXPECT_EQ(r.options[DORV_KEY_ROUTE], "back") << "the user's ROUTESAT";
  r = answer(cc_in, "B", "500", DORV_MSGTYPE_NORMAL, {{DORV_KEY_ROUTE, "own"}});
  EXPECT_EQ(r.options[DORV_KEY_ROUTE], "own") << "a route of the reply's own stays";

  QE *qe = message_qe(2);
  qe_option_add(qe, DORV_KEY_ROUTESAT, "mine");
  kyt::Vbuf source("C"), dest("B");
  ASSERT_EQ(sat_create(cc_in, qe, 1, source.get(), dest.get()), 0);
  qe_free(qe);
  EXPECT_EQ(source.str(), "501");
  EXPECT_EQ(answer(cc_in, "B", "501").options[DORV_KEY_ROUTE], "mine")
      << "the message's ROUTESAT wins";

  connector_set_au(cc_in, nullptr);
  EXPECT_EQ(send(cc_in, 3, "A", "B"), "100") << "no user: the connector's pool";
  EXPECT_EQ(answer(cc_in, "B", "100").options.count(DORV_KEY_ROUTE), 0u);

  // The report of the message to B that went out from 500, on its way to the sender's side.
  r = answer(cc_out, "500", "B", DORV_MSGTYPE_DLR);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.source + ">" + r.dest, "B>A");
  EXPECT_EQ(r.options.count(DORV_KEY_ORIGID), 0u) << "a report keeps its own ORIGID";
  EXPECT_EQ(r.options[DORV_KEY_XUSERNAME], "alice");
  EXPECT_EQ(answer(cc_out, "501", "Q", DORV_MSGTYPE_DLR).rc, 9);
  r = answer(cc_out, "700", "B", DORV_MSGTYPE_DLR);
  EXPECT_EQ(r.source + ">" + r.dest, "700>B") << "outside every pool: unchanged";
}

// ---------------------------------------------------------------------------------------------
// Restarts

struct Restart {
  backend_t backend;
  int persist;  // PERSISTFILES: 1 every change is written, 0 everything at shutdown
};

class SatRestart : public Sat, public ::testing::WithParamInterface<Restart> {
 protected:
  std::string hdb() const { return spool.file("sat.hdb"); }
  std::string ldb() const { return spool.file("leveldb/sat"); }
  // Every stored record by its key; each read again by key with the independent tool.
  kyt::test::Records stored() const {
    if (GetParam().backend == BACKEND_LEVELDB) return kyt::test::ldb_records(ldb());
    kyt::test::Records all = kyt::test::tc_records(hdb());
    for (auto &[key, value] : all) {
      const std::string got =
          kyt::test::tool_output({"tchmgr", "get", "-sx", "-px", hdb(), kyt::test::hex_lower(key)});
      EXPECT_EQ(kyt::test::from_hex(got), value);
    }
    return all;
  }
};

TEST_P(SatRestart, TranslationsComeBack) {
  sat_db_setbackend(GetParam().backend);
  persistfiles = GetParam().persist;
  const std::string pool = "SATPOOL p <\nADDRESSRANGE=100-103\nTHREADED\n>\n";
  ASSERT_EQ(configure(pool, 1), 0);
  use_pools(in, "p", {"p"});
  EXPECT_EQ(send(cc_in, 1, "A", "B"), "100");
  EXPECT_EQ(send(cc_in, 2, "C", "B"), "101");
  EXPECT_EQ(send(cc_in, 3, "D", "E"), "100");
  EXPECT_EQ(send(cc_in, 4, "F", "B"), "102");
  EXPECT_EQ(send(cc_in, 5, "G", "B"), "103");
  const std::set<std::string> before = translations();
  satpools_shutdown();

  const kyt::test::Records records = stored();
  EXPECT_EQ(records.size(), 5u);
  for (const auto &[key, value] : records) {
    EXPECT_EQ(key.size(), 16u);
    EXPECT_NE(value.find("p"), std::string::npos);
  }
  for (const char *sender : {"A", "C", "D", "F", "G"}) {
    bool found = false;
    for (const auto &[key, value] : records)
      found = found || value.find(sender) != std::string::npos;
    EXPECT_TRUE(found) << sender;
  }

  // After the restart 103 is no longer one of the pool's addresses.
  satpools_free();
  ASSERT_EQ(configure("SATPOOL p <\nADDRESSRANGE=100-102\nTHREADED\n>\n", 1), 0);
  ASSERT_EQ(sat_db_loadall(), 0);
  use_pools(in, "p", {"p"});
  std::set<std::string> want = before;
  want.erase("p B G => 103");
  EXPECT_EQ(translations(), want);
  EXPECT_EQ(count("ignoring old SAT record with address 103"), 1u);
  EXPECT_EQ(answer(cc_in, "B", "100").options, inherited_from(1, SATPOOL_THREADED));
  EXPECT_EQ(answer(cc_in, "E", "100").dest, "D");
  EXPECT_EQ(answer(cc_in, "B", "103").rc, 0) << "103 belongs to no pool any more";
  satpools_shutdown();
  EXPECT_EQ(stored().size(), GetParam().backend == BACKEND_TC ? 4u : 5u)
      << "sat.hdb is written afresh; LevelDB keeps a record it could not take";
}

INSTANTIATE_TEST_SUITE_P(Stores, SatRestart,
                         ::testing::Values(Restart{BACKEND_TC, 1}, Restart{BACKEND_TC, 0},
                                           Restart{BACKEND_LEVELDB, 1},
                                           Restart{BACKEND_LEVELDB, 0}),
                         [](const auto &info) {
                           return kyt::test::backend_name(info.param.backend) + "Persist" +
                                  std::to_string(info.param.persist);
                         });

// ---------------------------------------------------------------------------------------------
// Legacy spool files

TEST_F(Sat, LegacyFiles) {
  persistfiles = 1;
  ASSERT_EQ(
      configure(
          "SATPOOL p <\nADDRESSRANGE=100-102\nEXPIRE=10\n>\nSATPOOL q <\nADDRESSRANGE=200\n>\n", 1),
      0);
  use_pools(in, nullptr, {"p", "q"});
  const time_t now = xgetsecs2("test");
  const std::string future = std::to_string(now + 600), past = std::to_string(now - 1);
  fs::create_directories(spool.file("sat/p"));
  struct Row {
    const char *why;
    std::string content;  // nullptr-like "": no file at all
    bool symlink;         // the path names nothing that opens
    bool stays;           // the file is still there afterwards
    std::string reply;    // a reply from B to the address: where it goes ("rc N" refused)
    std::string address;
  } rows[] = {
      {"its own pool: taken, stored, the file goes",
       "poolname: p\ndestaddr: B\nsourceaddr: A\nsat: 100\nusername: alice\nsubject: Re: Hi\n"
       "expire: " +
           future + "\n",
       false, false, "A", "100"},
      {"another pool named in the file",
       "poolname: q\ndestaddr: B\nsourceaddr: C\nsat: 200\nexpire: " + future + "\n", false, false,
       "C", "200"},
      {"a pool no longer configured: the file goes",
       "poolname: gone\ndestaddr: B\nsourceaddr: D\nsat: 101\nexpire: " + future + "\n", false,
       false, "rc 8", "101"},
      {"bad hexadecimal: the translation without its quoted text",
       "poolname: p\ndestaddr: B\nsourceaddr: E\nsat: 101\norigmessage: 4G6\norigmessage_charset: "
       "32\nexpire: " +
           future + "\n",
       false, false, "E", "101"},
      {"expired: the file goes", "destaddr: B\nsourceaddr: F\nsat: 102\nexpire: " + past + "\n",
       false, false, "rc 8", "102"},
      {"a file that cannot be opened stays where it is", "", true, true, "rc 8", "102"},
  };
  int i = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string path = spool.file("sat/p/sat-" + std::to_string(i++));
    if (r.symlink) {
      ASSERT_EQ(symlink(spool.file("nowhere").c_str(), path.c_str()), 0);
    } else {
      write_file(path, r.content);
    }
    satentry_load(satpool_find("p"), path.c_str(), now);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), r.stays);
    const Reply got = answer(cc_in, "B", r.address);
    EXPECT_EQ(got.rc ? "rc " + std::to_string(got.rc) : got.dest, r.reply);
    EXPECT_EQ(got.options.count(DORV_KEY_QUOTEDREPLY), 0u);
  }
  EXPECT_EQ(answer(cc_in, "B", "100").options[DORV_KEY_SUBJECT], "Re: Hi");
  sat_db_shutdown();
  EXPECT_EQ(kyt::test::tc_records(spool.file("sat.hdb")).size(), 3u);
  EXPECT_EQ(count_general("ERROR"), 0u);

  // A translation whose record cannot be written keeps its file until it is gone itself.
  const std::string path = spool.file("sat/p/unstored");
  write_file(path, "destaddr: Q\nsourceaddr: G\nsat: 102\nexpire: " + future + "\n");
  satentry_load(satpool_find("p"), path.c_str(), now);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(count("SAT entry of " + path + " not stored, keeping the file"), 1u);
  EXPECT_EQ(answer(cc_in, "Q", "102").dest, "G");
  log.advance(601);
  satpools_expire();
  EXPECT_FALSE(fs::exists(path));
}

// ---------------------------------------------------------------------------------------------
// Export

// After 2038: an `expire` that needs more than 32 bits comes back whole through the importer.
TEST_F(Sat, ExportReadByXmllintAndImportedAgain) {
  log.set_time(2200000000);
  const std::string cfg =
      "SATPOOL p <\nADDRESSRANGE=100-102\nTHREADED\nQUOTEDREPLY\nIGNORE_DESTADDR\n>\n"
      "SATPOOL q <\nADDRESSRANGE=200-201\n>\n";
  ASSERT_EQ(configure(cfg), 0);
  use_pools(in, "p", {"p", "q"});
  // A second apart: the export walks each pool in expiry order.
  EXPECT_EQ(send(cc_in, 1, "A", "B"), "100");
  log.advance(1);
  EXPECT_EQ(send(cc_in, 2, "C", "D"), "101");
  use_pools(in, "q", {"p", "q"});
  EXPECT_EQ(send(cc_in, 3, "E", "F"), "200");
  const auto exported = [&] {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    std::fputs("<kyt>\n", fp);
    sat_export(fp);
    std::fputs("</kyt>\n", fp);
    std::fclose(fp);
    std::string xml(buf, len);
    std::free(buf);
    return xml;
  };
  const std::string xml = exported();
  write_file(kytdir.file("kyt.xml"), xml);
  const auto lint = kyt::test::run_process({"xmllint", "--noout", kytdir.file("kyt.xml")});
  EXPECT_EQ(lint.status, 0) << lint.err << xml;
  const auto expire = kyt::test::run_process(
      {"xmllint", "--xpath", "string(//sat[sourceaddr='A']/expire)", kytdir.file("kyt.xml")});
  EXPECT_EQ(expire.out, std::to_string(2200000000 + 4320 * 60) + "\n");
  const auto names = kyt::test::run_process(
      {"xmllint", "--xpath", "//sat[sourceaddr='A']/*", kytdir.file("kyt.xml")});
  std::string order;
  for (size_t at = 0; (at = names.out.find('<', at)) != std::string::npos; at++) {
    if (names.out[at + 1] == '/') continue;
    order += names.out.substr(at + 1, names.out.find_first_of(" >", at) - at - 1) + " ";
  }
  EXPECT_EQ(order,
            "pool destaddr origmessage_charset expire sourceaddr sat_sourceaddr reference username "
            "messageid references origmessage sourcefullname destfullname subject origdestaddr ");
  EXPECT_NE(xml.find("<origmessage encoding='hex'>636166C3A92031</origmessage>"), std::string::npos)
      << xml;

  const std::set<std::string> before = translations();
  satpools_free();
  ASSERT_EQ(configure(cfg), 0);
  ASSERT_EQ(persist_importxml_file(kytdir.file("kyt.xml").c_str()), 0);
  EXPECT_EQ(translations(), before);
  // Field for field, but for the charset, which the importer does not read.
  std::string without;
  for (const std::string &line : kyt::test::lines_of(xml)) {
    if (line.find("<origmessage_charset>") == std::string::npos) without += line + "\n";
  }
  EXPECT_EQ(exported(), without);
}

// ---------------------------------------------------------------------------------------------
// Threads

// Eight instances allocate and restore on one RANDOM pool of 16 addresses while the sweep runs
// every millisecond (the clock a second further each time) and refreshes reshuffle the pool. Each
// thread sends from its own senders to its own destinations and answers at once: the reply finds
// the sender, or (expired meanwhile) is refused with 8 or 9; never another sender.
TEST_F(Sat, EightThreadsWhileSweepsAndRefreshesRun) {
  const std::string cfg = "SATPOOL shared <\nADDRESSRANGE=1000-1015\nRANDOM\nEXPIRE=1\n>\n";
  ASSERT_EQ(configure(cfg), 0);
  use_pools(in, "shared", {"shared"});
  std::vector<connectorchild_t *> instances;
  for (int t = 0; t < 8; t++) instances.push_back(connector_createchild(in));
  std::atomic<bool> stop{false};
  std::atomic<int> sweeps{0}, refreshes{0};
  std::thread sweeper([&] {
    while (!stop) {
      log.advance(1);
      satpools_expire();
      sweeps++;
      xpause(1);
    }
  });
  std::thread refresher([&] {
    while (!stop) {
      EXPECT_EQ(satpool_createall(conf, 0), 0);
      refreshes++;
      xpause(2);
    }
  });
  const Tally tally =
      eight_threads([&](int t, int i, const std::string &sender, const std::string &dest) {
        const Reply back = answer(instances[t], dest, send(instances[t], i, sender, dest));
        return back.rc == 0 ? back.dest : "rc " + std::to_string(back.rc);
      });
  stop = true;
  sweeper.join();
  refresher.join();
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GT(tally.found, 0);
  EXPECT_GT(sweeps, 0);
  EXPECT_GT(refreshes, 0);
}

// ---------------------------------------------------------------------------------------------
// The road on loopback

// A client of "in" sends through a pool to the next hop behind "out", which sees the pool
// address; the next hop's reply comes in on "replies" (SATPOOL_LOOKUP_IN), is restored and routed
// to the sender's queue on "in", and reaches the client once it logs in
// again. Translations made on the way in (SATPOOL_CREATE_IN) are made before the message's text
// is in the entry; those made on the way out (SATPOOL_CREATE) keep it for the quoted reply.
struct Road {
  const char *in_extra, *out_extra;
  bool quoted;  // the reply carries the message's text
};

class SatRoad : public kyt::test::ConnectorFixture, public ::testing::WithParamInterface<Road> {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);  // read deadlines must pass: the real clocks
    connector_set_timing(&kPatient);
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    persistfiles = 0;
  }
  void TearDown() override {
    for (auto *peer : {&alice, &nexthop, &centre}) peer->reset();
    connectors_clear();
    for (int i = 0; i < 500 && ovkthread_running() > 0; i++) xpause(10);
    ovkthread_joinzombies();
    for (connector_t *c : {in, out, replies}) kyt::test::linedriver_uninstall(c);
    connector_init();
    routelog_destroy();
    qe_seqno_shutdown();
    satpools_free();
    store.reset();
    if (conf) dynconf3_discard(conf);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    persistfiles = 1;
    ConnectorFixture::TearDown();
  }

  std::unique_ptr<kyt::test::LinePeer> login(int port, const std::string &user) {
    auto peer = std::make_unique<kyt::test::LinePeer>(kyt::test::LinePeer::Role::kClient, port);
    EXPECT_TRUE(peer->connected());
    const auto answer = peer->wait_answer(peer->send_login(user, "pw"));
    EXPECT_TRUE(answer && answer->status == 0) << user;
    return peer;
  }

  // Copies of the entries queued for `user` on `c`.
  static std::vector<std::unique_ptr<QE, void (*)(QE *)>> queued(connector_t *c, const char *user) {
    std::vector<std::unique_ptr<QE, void (*)(QE *)>> out;
    if (list_t *l = connector_getqueue_for(c, nullptr, 0, user, nullptr)) {
      list_foreach(
          l,
          [](void *item, void *arg) {
            static_cast<decltype(out) *>(arg)->emplace_back(qe_duplicate(static_cast<QE *>(item)),
                                                            [](QE *q) { qe_free0(q); });
            return 0;
          },
          &out);
    }
    return out;
  }

  kyt::test::TempDir kytdir;
  std::unique_ptr<kyt::test::QeStore> store;
  dynconf3_t *conf = nullptr;
  connector_t *in = nullptr, *out = nullptr, *replies = nullptr;
  std::unique_ptr<kyt::test::LinePeer> centre, alice, nexthop;
};

TEST_P(SatRoad, AReplyFindsTheRealSender) {
  namespace lp = kyt::test::lineproto;
  centre = std::make_unique<kyt::test::LinePeer>(kyt::test::LinePeer::Role::kCentre);
  const int in_port = kyt::test::free_tcp_port(), replies_port = kyt::test::free_tcp_port();
  write_file(kytdir.file("users"), "alice pw ROUTESAT=in\n");
  write_file(kytdir.file("nexthop"), "nexthop pw\n");
  write_file(kytdir.file("server.cfg"),
             "SATPOOL p <\nADDRESSRANGE=4670000100-4670000109\nTHREADED\nQUOTEDREPLY\n>\n"
             "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                 std::to_string(in_port) + "\nROUTE=out\nUSERS=" + kytdir.file("users") + "\n" +
                 GetParam().in_extra +
                 ">\n"
                 "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                 std::to_string(centre->port()) +
                 "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\nDLR_SUPPORT=0\n" +
                 GetParam().out_extra +
                 ">\n"
                 "CONNECTOR replies <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\n"
                 "ADDRESS=127.0.0.1:" +
                 std::to_string(replies_port) + "\nUSERS=" + kytdir.file("nexthop") +
                 "\nSATPOOL_LOOKUP_IN=p\nROUTE=in\n>\n");
  conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
  ASSERT_EQ(routelog_init(conf), 0);
  ASSERT_EQ(satpool_createall(conf, 0), 0);
  ASSERT_EQ(connector_createall(conf, 0, 0), 0);
  connector_conf_unpin();
  in = connector_getbyname("in");
  out = connector_getbyname("out");
  replies = connector_getbyname("replies");
  kyt::test::LineDriverOptions receiving;
  receiving.receive = true;
  kyt::test::linedriver_install(in, receiving);
  kyt::test::linedriver_install(out);
  kyt::test::linedriver_install(replies, receiving);
  connector_start_threads();

  alice = login(in_port, "alice");
  const auto sent = alice->wait_answer(alice->send_submit("4680000001", "4670999999", "hello"));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 0);
  const auto at_next_hop = centre->wait_for(lp::Kind::kSubmit, -1, 5000);
  ASSERT_TRUE(at_next_hop);
  EXPECT_EQ(at_next_hop->from, "4670000100") << "the next hop sees the pool address";
  EXPECT_EQ(at_next_hop->to, "4680000001");
  EXPECT_EQ(at_next_hop->text, "hello");
  // Away, so that the reply waits in the queue where its options can be read.
  alice->wait_answer(alice->send_request(lp::Kind::kLogout));
  ASSERT_TRUE(alice->wait_closed());

  nexthop = login(replies_port, "nexthop");
  const auto reply =
      nexthop->wait_answer(nexthop->send_submit("4670000100", "4680000001", "thanks"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  std::vector<std::unique_ptr<QE, void (*)(QE *)>> waiting;
  ASSERT_TRUE(eventually([&] {
    waiting = queued(in, "alice");
    return !waiting.empty();
  }));
  QE *r = waiting[0].get();
  EXPECT_EQ(text(r, DORV_KEY_DESTADDR), "4670999999") << "the real sender";
  EXPECT_EQ(text(r, DORV_KEY_SOURCEADDR), "4680000001");
  EXPECT_EQ(text(r, DORV_KEY_ORIGID), sent->id) << "the message replied to";
  EXPECT_EQ(text(r, DORV_KEY_XUSERNAME), "alice");
  EXPECT_EQ(text(r, DORV_KEY_ROUTE), "in") << "alice's ROUTESAT";
  EXPECT_EQ(text(r, DORV_KEY_QUOTEDREPLY), GetParam().quoted ? "hello" : "");

  alice = login(in_port, "alice");
  const auto delivered = alice->wait_for(lp::Kind::kDeliver, -1, 5000);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->to, "4670999999");
  EXPECT_EQ(delivered->from, "4680000001");
  EXPECT_EQ(delivered->text,
            GetParam().quoted ? "thanks\n\n--- Original message below ---\nhello" : "thanks");
}

INSTANTIATE_TEST_SUITE_P(Pools, SatRoad,
                         ::testing::Values(Road{"SATPOOL_CREATE_IN=p\n", "", false},
                                           Road{"", "SATPOOL_CREATE=p\n", true}),
                         [](const auto &info) {
                           return std::string(info.param.in_extra[0] ? "CreateIn" : "CreateOut");
                         });

}  // namespace
