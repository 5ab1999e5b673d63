// The SAT store on both back-ends: translations given out, reused, renewed and looked up by
// replies (a table of cases, each ending in a restart that must bring the same translations
// back), records as tchmgr and plyvel read them, pools no longer configured, the migration from an
// old sat.hdb, threads sharing one pool; and the SCTS allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/scts-db.h"
#include "policy/sat-db.h"
#include "policy/satsteps.h"
#include "support/clocks.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExpire = 600;

satpool_t *make_pool(const char *name, int flags, std::vector<std::string> addresses,
                     int expire = kExpire) {
  satpool_t *p = satpool_create(name);
  p->flags = flags;
  p->expire = expire;
  for (const std::string &a : addresses) pbuf_append(p->addresses, xstrdup(a.c_str()));
  satpool_register(p);
  return p;
}

const char *key_for(const satpool_t *pool, const std::string &dest) {
  return pool->flags & SATPOOL_IGNORE_DESTADDR ? "x" : dest.c_str();
}

// A message from `sender` to `dest`: the pool address it goes out with, or "17".
std::string create(satpool_t *pool, const std::string &sender, const std::string &dest) {
  kyt::Vbuf source(sender);
  QE *qe = qe_create();
  qe_set_id_text(qe, "1", 1);  // a threaded pool keeps it
  const int rc =
      sat_db_create(nullptr, qe, pool, source.get(), key_for(pool, dest), dest.c_str(), nullptr);
  std::string out = rc == 0 ? source.str() : std::to_string(rc);
  if (rc == 0) {
    EXPECT_STREQ(qe_option_get(qe, DORV_KEY_ORIGSOURCEADDR), sender.c_str())
        << "the real sender is kept on the message";
  } else {
    EXPECT_EQ(source.str(), sender) << "a refused message keeps its sender";
  }
  qe_free(qe);
  return out;
}

// A reply from `from` to the pool address `to`: the address it goes on to, or "rc N" when the
// look-up refuses it.
std::string reply(satpool_t *pool, const std::string &from, const std::string &to) {
  kyt::Vbuf source(from), dest(to);
  QE *qe = qe_create();
  satinfo_t info{nullptr, qe, source.get(), dest.get(), 0};
  sat_db_restore(nullptr, pool, &info, key_for(pool, from));
  qe_free(qe);
  return info.rc == 0 ? dest.str() : "rc " + std::to_string(info.rc);
}

// Every translation of every pool: pool, key, sender, pool address, expiry and marks.
std::set<std::string> translations(bool with_marks = false) {
  std::set<std::string> out;
  std::pair<std::set<std::string> *, bool> state(&out, with_marks);
  sat_for_all_pools(
      [](satpool_t *pool, void *arg) {
        auto state = static_cast<std::pair<std::set<std::string> *, bool> *>(arg);
        kyt::MutexLock hold(pool->lock);
        struct Walk {
          std::set<std::string> *out;
          bool marks;
          const satpool_t *pool;
        } walk{state->first, state->second, pool};
        list_foreach(
            pool->list_expires,
            [](void *item, void *a) {
              auto w = static_cast<Walk *>(a);
              auto e = static_cast<satentry_t *>(item);
              std::string t = std::string(w->pool->name.ptr) + " " + e->list->destaddr + " " +
                              e->sourceaddr.ptr + " => " + e->sat_sourceaddr.ptr + " until " +
                              std::to_string(e->expire);
              if (w->marks) t += " marks " + std::to_string(e->flags);
              w->out->insert(t);
              return 0;
            },
            &walk);
      },
      &state);
  return out;
}

class SatStore : public kyt::test::SpoolTest, public ::testing::WithParamInterface<backend_t> {
 protected:
  static void SetUpTestSuite() {
    list_register_defaults();
    dorv_init_options();
  }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void SetUp() override {
    kyt::test::SpoolTest::SetUp();
    persistfiles = 1;
  }
  void TearDown() override {
    sat_db_shutdown();
    satpools_free();
    sat_db_setbackend(BACKEND_TC);
    kyt::test::SpoolTest::TearDown();
  }
  backend_t backend() const { return GetParam(); }
  int mark() const { return backend() == BACKEND_TC ? SATENTRY_FLAG_TC : SATENTRY_FLAG_LEVELDB; }
  void open() {
    sat_db_setbackend(backend());
    ASSERT_EQ(sat_db_init(), 0);
  }
  kyt::test::Records stored() {
    return backend() == BACKEND_TC ? kyt::test::tc_records(path("sat.hdb"))
                                   : kyt::test::ldb_records(ldb_dir("sat"));
  }
  // The records while the store is in use: LevelDB lets one process at a time open a database.
  kyt::test::Records stored_meanwhile() {
    sat_db_shutdown();
    kyt::test::Records r = stored();
    EXPECT_EQ(sat_db_init(), 0);
    return r;
  }
};

// Messages want the pool address they go out with, or "17"; replies where they go, or "rc N".
using namespace kyt::test::sat;

struct Case {
  const char *why;
  int flags;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"three senders to one destination get three addresses; a fourth takes the address of the "
     "translation that expires first, which is gone",
     0,
     {msg("A", "B", "100"), later(1), msg("C", "B", "101"), later(1), msg("D", "B", "102"),
      later(1), msg("E", "B", "100"), rep("B", "100", "E"), rep("B", "101", "C"),
      rep("B", "102", "D")}},
    {"the same sender and destination keep their address, and each use renews the translation",
     0,
     {msg("A", "B", "100"), later(kExpire - 100), msg("A", "B", "100"), later(200),
      rep("B", "100", "A"), later(kExpire - 100), rep("B", "100", "A"), later(kExpire),
      rep("B", "100", "rc 9")}},
    {"a threaded pool gives the same sender a translation per message while addresses are free, "
     "then reuses the oldest",
     SATPOOL_THREADED,
     {msg("A", "B", "100"), later(1), msg("A", "B", "101"), later(1), msg("C", "B", "102"),
      later(1), msg("A", "B", "100"), rep("B", "101", "A"), rep("B", "102", "C")}},
    {"a reply from an address that received nothing is refused with 9, one to an unused pool "
     "address with 8",
     0,
     {msg("A", "B", "100"), rep("Z", "100", "rc 9"), rep("B", "101", "rc 8"),
      rep("B", "100", "A")}},
    {"with SOFTFAIL both pass unchanged",
     SATPOOL_SOFTFAIL,
     {msg("A", "B", "100"), rep("Z", "100", "100"), rep("B", "101", "101"), rep("B", "100", "A")}},
    {"one list for all destinations: any replier reaches the sender of that address",
     SATPOOL_IGNORE_DESTADDR,
     {msg("A", "B", "100"), msg("C", "D", "101"), rep("Q", "100", "A"), rep("B", "101", "C")}},
    {"senders and destinations holding '/' stay apart (\"A/B\" to \"C\", \"A\" to \"B/C\")",
     0,
     {msg("A/B", "C", "100"), msg("A", "B/C", "100"), msg("A", "B/C", "100"),
      rep("C", "100", "A/B"), rep("B/C", "100", "A")}},
    {"translations expire: the sweep drops them and their empty lists",
     0,
     {msg("A", "B", "100"), msg("C", "D", "100"), later(kExpire / 2), msg("E", "D", "101"),
      later(kExpire / 2), rep("B", "100", "rc 9"), rep("D", "100", "rc 8"), rep("D", "101", "E")}},
};

TEST_P(SatStore, CasesAndRestart) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.why);
    open();
    satpool_t *pool = make_pool("pool", c.flags, {"102", "100", "101"});
    for (const Step &s : c.steps) {
      switch (s.kind) {
        case Step::kMessage:
          EXPECT_EQ(create(pool, s.from, s.to), s.want) << s.from << " to " << s.to;
          break;
        case Step::kReply:
          EXPECT_EQ(reply(pool, s.from, s.to), s.want) << s.from << " to " << s.to;
          break;
        case Step::kLater:
          log.advance(s.seconds);
          sat_db_expire(xgetsecs2("test"));
          break;
      }
    }
    // Exactly the live translations are stored, and a restart brings them back with the mark of
    // the store.
    const std::set<std::string> before = translations();
    sat_db_shutdown();
    EXPECT_EQ(stored().size(), before.size());
    satpools_free();
    pool = make_pool("pool", c.flags, {"100", "101", "102"});
    ASSERT_EQ(sat_db_init(), 0);
    ASSERT_EQ(sat_db_loadall(), 0);
    EXPECT_EQ(translations(), before);
    for (const std::string &t : translations(true)) {
      EXPECT_NE(t.find(" marks " + std::to_string(mark())), std::string::npos) << t;
    }
    // The reloaded translations answer replies as before.
    for (const Step &s : c.steps) {
      if (s.kind == Step::kReply && s.want.rfind("rc", 0) != 0 && s.want != s.to) {
        const std::string now = reply(pool, s.from, s.to);
        EXPECT_TRUE(now == s.want || now.rfind("rc", 0) == 0) << s.from << " to " << s.to;
      }
    }
    sat_db_shutdown();
    satpools_free();
    fs::remove_all(path("sat.hdb"));
    fs::remove_all(path("leveldb"));
  }
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

// Stored records as the independent tools read them: keyed by 16-byte uuids, holding the pool and
// key; a translation removed by reuse or expiry takes its record along.
TEST_P(SatStore, RecordsFollowTranslations) {
  open();
  satpool_t *pool = make_pool("pool", 0, {"100", "101"});
  ASSERT_EQ(create(pool, "A", "B"), "100");
  ASSERT_EQ(create(pool, "C", "B"), "101");
  kyt::test::Records r = stored_meanwhile();
  ASSERT_EQ(r.size(), 2u);
  for (const auto &[key, value] : r) {
    EXPECT_EQ(key.size(), 16u);
    EXPECT_NE(value.find("pool"), std::string::npos);
  }
  log.advance(1);
  ASSERT_EQ(create(pool, "D", "B"), "100");  // A's translation goes
  EXPECT_EQ(stored_meanwhile().size(), 2u);
  log.advance(kExpire + 1);
  sat_db_expire(xgetsecs2("test"));
  EXPECT_TRUE(stored_meanwhile().empty());
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

// Translations of a pool no longer configured: sat.hdb is rewritten without them; LevelDB keeps
// their records for a pool that may come back. Expired records go on both.
TEST_P(SatStore, PoolNoLongerConfiguredAndExpiredRecords) {
  open();
  satpool_t *kept = make_pool("kept", 0, {"100", "101"});
  satpool_t *gone = make_pool("gone", 0, {"200"});
  ASSERT_EQ(create(kept, "A", "B"), "100");
  log.advance(kExpire / 2);
  ASSERT_EQ(create(gone, "A", "B"), "200");
  ASSERT_EQ(create(kept, "C", "B"), "101");
  sat_db_shutdown();
  ASSERT_EQ(stored().size(), 3u);
  satpools_free();
  make_pool("kept", 0, {"100", "101"});
  log.advance(kExpire / 2 + 1);  // the first has expired, the others have not
  ASSERT_EQ(sat_db_init(), 0);
  ASSERT_EQ(sat_db_loadall(), 0);
  EXPECT_EQ(translations().size(), 1u);
  sat_db_shutdown();
  const kyt::test::Records r = stored();
  if (backend() == BACKEND_TC) {
    EXPECT_EQ(r.size(), 1u) << "sat.hdb holds exactly the live translations";
  } else {
    EXPECT_EQ(r.size(), 2u) << "the unconfigured pool's record stays, the expired one goes";
  }
}

INSTANTIATE_TEST_SUITE_P(Both, SatStore, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

// With LevelDB selected, an old sat.hdb is loaded with its mark; its translations are written to
// LevelDB at once, and the old file goes when its last translation is removed.
class SatMigration : public SatStore {};

TEST_P(SatMigration, FromOldFile) {
  sat_db_setbackend(BACKEND_TC);
  ASSERT_EQ(sat_db_init(), 0);
  satpool_t *pool = make_pool("pool", 0, {"100", "101"});
  ASSERT_EQ(create(pool, "A", "B"), "100");
  log.advance(10);
  ASSERT_EQ(create(pool, "C", "B"), "101");
  sat_db_shutdown();
  satpools_free();
  pool = make_pool("pool", 0, {"100", "101"});

  open();
  ASSERT_EQ(sat_db_loadall(), 0);
  for (const std::string &t : translations(true)) {
    EXPECT_NE(t.find(" marks " + std::to_string(SATENTRY_FLAG_TC | SATENTRY_FLAG_LEVELDB)),
              std::string::npos)
        << t;
  }
  EXPECT_EQ(stored_meanwhile().size(), 2u);
  EXPECT_TRUE(fs::exists(path("sat.hdb")));
  log.advance(kExpire - 5);
  sat_db_expire(xgetsecs2("test"));  // A's goes
  EXPECT_TRUE(fs::exists(path("sat.hdb")));
  log.advance(10);
  sat_db_expire(xgetsecs2("test"));  // C's goes, and the file with it
  EXPECT_FALSE(fs::exists(path("sat.hdb")));
  sat_db_shutdown();
  EXPECT_TRUE(kyt::test::ldb_records(ldb_dir("sat")).empty());
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(LevelDB, SatMigration, ::testing::Values(BACKEND_LEVELDB));

// Eight threads share one pool of 16 addresses while a sweeper moves the clock on, expires what
// has run out and persists the rest. Each thread sends from its own senders to its own
// destinations and answers at once: the reply finds the translation just made, or (expired
// meanwhile) gets 8 or 9.
class SatThreads : public kyt::test::SpoolTest {
 protected:
  static void SetUpTestSuite() {
    list_register_defaults();
    dorv_init_options();
  }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
};

TEST_F(SatThreads, EightThreadsOnOnePool) {
  persistfiles = 1;
  sat_db_setbackend(BACKEND_TC);
  ASSERT_EQ(sat_db_init(), 0);
  std::vector<std::string> addresses;
  for (int i = 0; i < 16; i++) addresses.push_back(std::to_string(1000 + i));
  satpool_t *pool = make_pool("shared", 0, addresses, 2);
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) {
      log.advance(1);
      sat_db_expire(xgetsecs2("test"));
      satarg_t arg{};
      sat_db_persist(&arg);
      std::this_thread::yield();
    }
  });
  const Tally tally =
      eight_threads([&](int, int, const std::string &sender, const std::string &dest) {
        return reply(pool, dest, create(pool, sender, dest));
      });
  stop = true;
  sweeper.join();
  EXPECT_EQ(tally.wrong, 0);
  EXPECT_GT(tally.found, 0);
  sat_db_shutdown();
  // What is stored is what lives.
  EXPECT_EQ(kyt::test::tc_records(path("sat.hdb")).size(), translations().size());
  satpools_free();
}

// SCTS: consecutive stamps within one second, the clock's second once it has passed them; the trim
// at T forgets stamps up to T - 2, after which the destination gets its clock's second again.
TEST(Scts, StampsAndTrim) {
  kyt::test::FakeClocks clocks(2000);
  list_register_defaults();
  ASSERT_EQ(scts_db_init(), 0);
  kyt::Vbuf a("4670000001"), b("4670000002");
  const struct {
    vbuf_t *dest;
    time_t now, want;
  } steps[] = {{a.get(), 1000, 1000}, {a.get(), 1000, 1001}, {a.get(), 1000, 1002},
               {a.get(), 1005, 1005}, {b.get(), 1003, 1003}, {b.get(), 1003, 1004},
               {a.get(), 1001, 1006}};
  for (const auto &s : steps) EXPECT_EQ(scts_db_for(s.dest, s.now), s.want);
  clocks.set_time(1006);
  scts_db_trim();  // forgets b (1004), keeps a (1006)
  EXPECT_EQ(scts_db_for(b.get(), 1003), 1003);
  EXPECT_EQ(scts_db_for(a.get(), 1003), 1007);
  clocks.set_time(1010);
  scts_db_trim();
  EXPECT_EQ(scts_db_for(a.get(), 1003), 1003);
  scts_db_setbackend(BACKEND_SERVICE);  // logged, and the allocator stays
  EXPECT_EQ(scts_db_for(a.get(), 1003), 1004);
  EXPECT_EQ(scts_db_shutdown(), 0);
  EXPECT_EQ(scts_db_for(a.get(), 1003), 1003) << "no table: the clock's second";
}

}  // namespace
