// Keyword sessions: their lives on a clock the test moves (renewal, the last live second, holds
// against the sweep and against a finder that meets them dead, renewals while routing holds the
// target), routing through lists with KEYWORDSESSION, restarts on both stores with the records
// read by independent tools, the legacy kwsessions.dat and spool files, the XML export read by
// xmllint and imported again, and routing threads racing renewals and the sweep.
#include "policy/kwsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dirinfo.h"
#include "message/storesettings.h"
#include "policy/kwsession-db.h"
#include "server/spooltree.h"
#include "support/clocks.h"
#include "support/hextext.h"
#include "support/lineroad.h"
#include "support/routelistfixture.h"
#include "support/storefiles.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using kyt::test::FakeClocks;
using kyt::test::Records;

namespace {

constexpr time_t kT = 1709640000;  // the clock's start

std::string joined(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A target's routing part in one line: "out=smsc1,smsc2 user=alice set=18:3630,22:626f62", or
// "group=grp1" for a group.
std::string describe(const routetarget_t *t) {
  if (!t) return "no target";
  std::vector<std::string> outs, sets;
  for (int i = 0; i < pbuf_size(t->outs); i++) {
    outs.push_back(static_cast<connector_t *>(pbuf_getat(t->outs, i))->name);
  }
  for (int i = 0; i < pbuf_size(t->options); i++) {
    auto o = static_cast<const dorv_option_t *>(pbuf_getat(t->options, i));
    sets.push_back(std::to_string(o->key) + ":" +
                   kyt::test::hex_lower(std::string(kyt::view(&o->vbuf))));
  }
  std::string out = "out=" + joined(outs);
  if (t->group) out = "group=" + std::string(t->group->name);
  if (vbuf_length(&t->username)) out += " user=" + std::string(kyt::view(&t->username));
  if (!sets.empty()) out += " set=" + joined(sets);
  return out;
}

// A session in one line: "A>B lifetime=600 expires=+600 out=... user=... set=...", the expiry
// relative to kT.
std::string describe(const kwsession_t *s) {
  return std::string(kyt::view(&s->sourceaddr)) + ">" + std::string(kyt::view(&s->destaddr)) +
         " lifetime=" + std::to_string(s->lifetime) +
         " expires=" + std::to_string(static_cast<long long>(s->expires - kT)) + " " +
         describe(s->target);
}

std::set<std::string> table() {
  std::set<std::string> out;
  kwsessions_foreach(
      [](kwsession_t *s, void *arg) {
        static_cast<std::set<std::string> *>(arg)->insert(describe(s));
      },
      &out);
  return out;
}

int holds() {
  int n = 0;
  kwsessions_foreach([](kwsession_t *s, void *arg) { *static_cast<int *>(arg) += s->busy; }, &n);
  return n;
}

// A reader of stored session records written from the record layout alone (not from our codec):
// hexadecimal values on the command line, one line per record in describe()'s form.
constexpr char kLayout4Reader[] = R"(
import struct, sys
def field_key(v, pos):
    k = v[pos]; pos += 1
    if k == 0xff:
        k = int.from_bytes(v[pos:pos + 4], 'big'); pos += 4
    return k, pos
def session(v):
    expires, lifetime, lb = struct.unpack_from('<qii', v, 0)
    pos, f, outs, sets = 16, {}, [], []
    while pos < len(v):
        key, pos = field_key(v, pos)
        if key > 4:
            break
        if key == 1:
            okey, pos = field_key(v, pos)
            kind = v[pos]; pos += 1
            assert kind == 1, kind
            n = struct.unpack_from('<I', v, pos)[0]; pos += 4
            sets.append('%d:%s' % (okey, v[pos:pos + n].hex())); pos += n
            continue
        n = struct.unpack_from('<I', v, pos)[0]; pos += 4
        text = v[pos:pos + n].decode(); pos += n
        if key == 3:
            outs.append(text)
        else:
            f[key] = text
    line = '%s>%s lifetime=%d expires=%d out=%s' % (f.get(2, ''), f.get(0, ''), lifetime,
                                                  expires - %T%, ','.join(outs))
    if 4 in f:
        line += ' user=' + f[4]
    if sets:
        line += ' set=' + ','.join(sets)
    return line
)";

std::string reader_script() {
  std::string s = kLayout4Reader;
  s.replace(s.find("%T%"), 3, std::to_string(kT));
  return s;
}

// The stored records decoded by the reader above: LevelDB through plyvel, Tokyo Cabinet through
// tchmgr's list of keys and `get` of each.
std::set<std::string> decoded_store(backend_t backend, const std::string &spool) {
  std::string script = reader_script();
  std::vector<std::string> argv = {kyt::test::kDebianPython, "-c"};
  if (backend == BACKEND_LEVELDB) {
    script +=
        "import plyvel\n"
        "db = plyvel.DB(sys.argv[1])\n"
        "for k, v in db:\n    print(session(v))\n"
        "db.close()\n";
    argv.push_back(script);
    argv.push_back(spool + "/leveldb/kwsession");
  } else {
    script += "for h in sys.argv[1:]:\n    print(session(bytes.fromhex(h)))\n";
    argv.push_back(script);
    const std::string file = spool + "/kwsession.hdb";
    for (const std::string &key :
         kyt::test::lines_of(kyt::test::tool_output({"tchmgr", "list", "-nl", "-px", file}))) {
      std::string value = kyt::test::tool_output({"tchmgr", "get", "-nl", "-sx", "-px", file,
                                                  kyt::test::hex_lower(kyt::test::from_hex(key))});
      while (!value.empty() && value.back() == '\n') value.pop_back();
      argv.push_back(value);
    }
  }
  std::set<std::string> out;
  for (const std::string &l : kyt::test::lines_of(kyt::test::tool_output(argv))) out.insert(l);
  return out;
}

class KeywordSessions : public kyt::test::RoutingList {
 protected:
  void SetUp() override {
    RoutingList::SetUp();
    spooldir = xstrdup(spool.path().c_str());
    persistfiles = 0;
  }
  void TearDown() override {
    kwsessions_shutdown();
    kwsession_db_setbackend(BACKEND_TC);
    persistfiles = 1;
    ovk_free(spooldir);
    spooldir = nullptr;
    RoutingList::TearDown();
  }

  // A target of the named connectors (or a group), the user name and options.
  static routetarget_t *target(const std::vector<const char *> &outs, const char *user = nullptr,
                               const std::vector<std::pair<int, std::string>> &sets = {}) {
    routetarget_t *t = routetarget_create();
    for (const char *o : outs) rle_addout(t, o, nullptr);
    if (user) vbuf_append(&t->username, user);
    for (const auto &[key, value] : sets) {
      routetarget_addoption0(
          t, dorv_option_create_string(key, value.data(), static_cast<int>(value.size())));
    }
    return t;
  }
  static void add(const char *source, const char *dest, const std::vector<const char *> &outs,
                  int lifetime) {
    routetarget_t *t = target(outs);
    kwsession_add(source, dest, t, lifetime);
    routetarget_free(t);
  }

  FakeClocks clocks{kT};
  kyt::test::TempDir spool;
};

// ---- Lives on the clock ----

// Each row a script on one pair, a step per second the clock shows: the hold count and the
// expiry where they tell.
TEST_F(KeywordSessions, LivesOnTheClock) {
  enum Op { kAdd, kFind, kUpdate, kRelease, kSweep };
  struct Step {
    time_t at;
    Op op;
    int want;  // find: 1 found; sweep: sessions left; add, update, release: holds afterwards
  };
  struct Row {
    const char *why;
    std::vector<Step> steps;
    time_t want_expires;  // after the last step, relative to kT; -1: no session
  } rows[] = {
      {"renewed at t and t+50 with lifetime 60 it lives to t+110",
       {{0, kAdd, 0},
        {50, kFind, 1},
        {50, kUpdate, 0},
        {110, kFind, 1},
        {110, kRelease, 0},
        {111, kFind, 0}},
       -1},
      {"alive at its expiry, dead one second later",
       {{0, kAdd, 0}, {60, kFind, 1}, {60, kRelease, 0}, {61, kFind, 0}},
       -1},
      {"a held session survives the sweep until released",
       {{0, kAdd, 0}, {0, kFind, 1}, {100, kSweep, 1}, {100, kRelease, 0}, {100, kSweep, 0}},
       -1},
      {"the sweep leaves the living", {{0, kAdd, 0}, {60, kSweep, 1}}, 60},
      {"an add for the pair renews it and keeps the hold count",
       {{0, kAdd, 0}, {0, kFind, 1}, {30, kAdd, 1}, {30, kUpdate, 0}},
       90},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    kwsessions_clear();
    kwsession_t *held = nullptr;
    for (const Step &s : r.steps) {
      SCOPED_TRACE(s.at);
      FakeClocks::set_time(kT + s.at);
      switch (s.op) {
        case kAdd:
          add("A", "B", {"smsc1"}, 60);
          break;
        case kFind: {
          kwsession_t *found = kwsession_find("A", "B");
          EXPECT_EQ(found != nullptr, s.want == 1);
          if (found) held = found;
          break;
        }
        case kUpdate:
          kwsession_update(held);
          break;
        case kRelease:
          kwsession_release(held);
          break;
        case kSweep:
          kwsessions_expire();
          EXPECT_EQ(kwsessions_count(), s.want);
          break;
      }
      if (s.op != kFind && s.op != kSweep) {
        EXPECT_EQ(holds(), s.want);
      }
    }
    if (r.want_expires < 0) {
      EXPECT_EQ(kwsessions_count(), 0);
    } else {
      EXPECT_EQ(table(), (std::set<std::string>{"A>B lifetime=60 expires=" +
                                                std::to_string(r.want_expires) + " out=smsc1"}));
    }
  }
  EXPECT_EQ(count("kwsessions_expire: 1 expired"), 1u);
  EXPECT_GE(count("kwsession_find: expired source=A"), 2u);
  EXPECT_EQ(kwsession_find(nullptr, "B"), nullptr);
  kwsession_add("A", nullptr, nullptr, 60);
  EXPECT_EQ(kwsessions_count(), 1) << "no session without both addresses";
}

// A finder that meets a session dead takes it out of the table and the store at once, while a
// routing call still holds it and reads its target; the holder's renewal writes nothing back.
// A renewal of the pair replaces the target a holder reads: the holder keeps the one it was given.
TEST_F(KeywordSessions, HoldersKeepWhatTheyWereGiven) {
  persistfiles = 1;
  kwsession_db_setbackend(BACKEND_TC);
  ASSERT_EQ(kwsessions_init(), 0);
  add("A", "B", {"smsc1"}, 60);
  EXPECT_EQ(kyt::test::tc_records(spool.file("kwsession.hdb")).size(), 1u);
  kwsession_t *first = kwsession_find("A", "B");
  ASSERT_NE(first, nullptr);
  routetarget_t *given = kwsession_target_hold(first);
  add("A", "B", {"smsc2"}, 60);
  EXPECT_EQ(describe(given), "out=smsc1") << "the replaced target lives on for its holder";
  routetarget_t *now = kwsession_target_hold(first);
  EXPECT_EQ(describe(now), "out=smsc2");
  kwsession_target_release(first, now);
  kwsession_target_release(first, given);

  FakeClocks::set_time(kT + 61);
  EXPECT_EQ(kwsession_find("A", "B"), nullptr);
  EXPECT_EQ(kwsessions_count(), 0);
  EXPECT_EQ(kyt::test::tc_records(spool.file("kwsession.hdb")).size(), 0u)
      << "the store forgets it at once";
  routetarget_t *late = kwsession_target_hold(first);
  EXPECT_EQ(describe(late), "out=smsc2") << "the holder still reads it";
  kwsession_target_release(first, late);
  kwsession_update(first);  // the last hold: freed
  EXPECT_EQ(kyt::test::tc_records(spool.file("kwsession.hdb")).size(), 0u)
      << "a session out of the table is never stored again";
}

// ---- Routing ----

// A keyword line with KEYWORDSESSION=60 starts a session on the connector its load balancing
// chose; later messages of the pair follow that connector (renewing the session) past a connector
// line, a stronger line still wins, and after its lifetime without use the pair falls back to the
// lines.
TEST_F(KeywordSessions, RoutingFollowsTheSession) {
  routelist_t *list = read(
      "%4 smsc2,smsc3 LB KEYWORD=*:START KEYWORDSESSION=60\n"
      "%4 smsc1 KEYWORD=*:STOP\n"
      "smppin smsc1\n");
  EXPECT_EQ(route(list, {.source = "4670000009", .keyword = "START"}).first, "smsc2")
      << "another pair takes the first turn";
  EXPECT_EQ(route(list, {.keyword = "START"}).first, "smsc3");
  ASSERT_EQ(kwsessions_count(), 2);
  for (int i = 1; i <= 3; i++) {
    FakeClocks::set_time(kT + 50 * i);
    EXPECT_EQ(route(list, {.keyword = "other"}).first, "smsc3") << "follows the session, " << i;
  }
  EXPECT_EQ(route(list, {.keyword = "STOP"}).first, "smsc1") << "a keyword line is stronger";
  state("smsc3", OVKTHREADSTATE_DEAD);
  EXPECT_EQ(route(list, {.keyword = "other"}).first, "smsc2") << "the session's failover";
  state("smsc3", OVKTHREADSTATE_IDLE);
  FakeClocks::set_time(kT + 150 + 61);
  EXPECT_EQ(route(list, {.keyword = "other"}).first, "smsc1") << "dead: the connector line";
  EXPECT_EQ(kwsessions_count(), 1) << "the other pair's is swept later";
  EXPECT_EQ(holds(), 0);

  // A line of a group: the session follows the group.
  list = read("%4 grp1 KEYWORD=*:START KEYWORDSESSION=60\nsmppin smsc1\n", "group.txt");
  EXPECT_EQ(route(list, {.keyword = "START"}).first, "smsc3");
  EXPECT_EQ(route(list, {.keyword = "other"}).first, "smsc3");
}

// The same over the wire: a line-protocol client sends from one sender to one recipient through
// an incoming connector whose list has KEYWORDSESSION on a balanced line; each outgoing connector
// has a centre of its own, and what each centre received shows the route of every message.
class KeywordSessionRoad : public kyt::test::LineRoad {
 protected:
  void TearDown() override {
    LineRoad::TearDown();
    kwsessions_clear();
  }
};

TEST_F(KeywordSessionRoad, APairFollowsWhereItsSessionBegan) {
  for (const char *name : {"smsc1", "smsc2", "smsc3"}) outgoing(name);
  incoming(
      "%4 smsc2,smsc3 LB KEYWORD=*:START KEYWORDSESSION=60\n"
      "%4 smsc1 KEYWORD=*:STOP\n"
      "in smsc1\n",
      [](connectorconf_t *cf) { cf->parsemessage = xstrdup("KEYWORD MESSAGE"); });
  submit("4670123", "START a1", "4671");  // another pair takes the balancing's first turn: smsc2
  submit("4670123", "START b1");          // the session's first message: smsc3
  submit("4670123", "hello b2");          // follows the session
  submit("4670123", "STOP b3");           // a keyword line is stronger: smsc1
  submit("4670123", "again b4");          // the session again
  submit("4670999", "hello c1");          // no session for this pair: the connector line
  EXPECT_EQ(kwsessions_count(), 2);
  EXPECT_EQ(received("smsc3", 3, "4670000000"),
            (std::vector<std::string>{"START b1", "hello b2", "again b4"}));
  EXPECT_EQ(received("smsc1", 2, "4670000000"), (std::vector<std::string>{"STOP b3", "hello c1"}));
  EXPECT_EQ(received("smsc2", 1, "4670000000"), std::vector<std::string>{"START a1 from 4671"});
}

// ---- Restarts ----

class SessionRestart : public KeywordSessions,
                       public ::testing::WithParamInterface<std::tuple<backend_t, int>> {
 protected:
  backend_t backend() const { return std::get<0>(GetParam()); }
  int persisting() const { return std::get<1>(GetParam()); }
  void open() {
    kwsession_db_setbackend(backend());
    ASSERT_EQ(kwsessions_init(), 0);
  }
};

// Sessions with their targets and options come back after a restart; the records, read by
// plyvel or tchmgr and decoded apart from our codec, hold them; a session removed by a finder,
// and one that died while held, stay removed.
TEST_P(SessionRestart, SessionsTargetsAndOptionsComeBack) {
  persistfiles = persisting();
  open();
  routetarget_t *t =
      target({"smsc1", "smsc2"}, "alice", {{18, "60"}, {22, std::string("b\0b", 3)}});
  kwsession_add("A1", "B1", t, 600);
  kwsession_add("A2", "B2", t, 60);
  kwsession_add("A3", "B3", t, 10);
  routetarget_free(t);
  add("A4", "B4", {"smsc3"}, 600);
  add("A5", "B5", {"grp1"}, 600);
  kwsession_t *held = kwsession_find("A2", "B2");
  ASSERT_NE(held, nullptr);
  FakeClocks::set_time(kT + 61);
  EXPECT_EQ(kwsession_find("A3", "B3"), nullptr);
  EXPECT_EQ(kwsession_find("A2", "B2"), nullptr);
  kwsession_update(held);
  kwsession_t *used = kwsession_find("A4", "B4");
  kwsession_update(used);
  kwsessions_shutdown();

  const std::set<std::string> want = {
      "A1>B1 lifetime=600 expires=600 out=smsc1,smsc2 user=alice set=18:3630,22:620062",
      "A4>B4 lifetime=600 expires=661 out=smsc3", "A5>B5 lifetime=600 expires=600 group=grp1"};
  // The record names a group as it names a connector.
  std::set<std::string> want_stored;
  for (std::string w : want) {
    if (const size_t at = w.find("group="); at != std::string::npos) w.replace(at, 6, "out=");
    want_stored.insert(w);
  }
  EXPECT_EQ(decoded_store(backend(), spool.path()), want_stored);
  open();
  ASSERT_EQ(kwsessions_load(), 0);
  EXPECT_EQ(table(), want);
  EXPECT_EQ(count("kwsessions_load: loaded 3 records"), 1u);
  EXPECT_EQ(count(persisting() ? "Flushing" : "kwsessions_shutdown: Flushing 3 sessions."),
            persisting() ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionRestart,
                         ::testing::Combine(::testing::Values(BACKEND_LEVELDB, BACKEND_TC),
                                            ::testing::Values(1, 0)),
                         [](const auto &info) {
                           return kyt::test::backend_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_Persisting" : "_AtShutdown");
                         });

// ---- Legacy files ----

// One record of kwsessions.dat: 11 lines and the outs up to an empty line.
std::string dat_record(const char *source, const char *dest, time_t expires,
                       const std::vector<const char *> &outs, bool ended = true) {
  std::string r = std::string(source) + "\n" + dest + "\n" + std::to_string(expires) +
                  "\nx\n1\n0\nx\nx\nx\nalice\n120\n";
  for (const char *o : outs) r += std::string(o) + "\n";
  return ended ? r + "\n" : r;
}

// kwsessions.dat is read once, its sessions stored before the file goes (with PERSISTFILES 0
// nothing else would store them before shutdown).
TEST_F(KeywordSessions, LegacyDatFile) {
  struct Row {
    const char *why;
    std::string text;
    std::set<std::string> want;
    const char *want_log;  // in the debug file; NULL: nothing
    bool warned;           // the no-connector warning
  } rows[] = {
      {"outs",
       dat_record("A", "B", kT + 100, {"smsc1", "smsc2"}),
       {"A>B lifetime=120 expires=100 out=smsc1,smsc2 user=alice"},
       nullptr,
       false},
      {"no outs",
       dat_record("A", "B", kT + 100, {}),
       {},
       "No connectors found, session discarded, sourceaddr=A, destaddr=B",
       true},
      {"unknown outs are no outs", dat_record("A", "B", kT + 100, {"gone"}), {}, nullptr, true},
      {"expired with outs: skipped, read to its end",
       dat_record("A", "B", kT - 1, {"smsc1"}) + dat_record("C", "D", kT, {"smsc3"}),
       {"C>D lifetime=120 expires=0 out=smsc3 user=alice"},
       "expired A -> B, skipping",
       false},
      {"expired without outs: no warning",
       dat_record("A", "B", kT - 1, {}),
       {},
       "expired A -> B, skipping",
       false},
      {"cut short in its lines",
       dat_record("A", "B", kT + 100, {"smsc1"}) + "C\nD\n",
       {"A>B lifetime=120 expires=100 out=smsc1 user=alice"},
       "record C -> D cut short",
       false},
      {"cut short in its outs",
       dat_record("A", "B", kT + 100, {"smsc1"}, false),
       {},
       "record A -> B cut short",
       false},
      {"a group",
       dat_record("A", "B", kT + 100, {"grp1"}),
       {"A>B lifetime=120 expires=100 group=grp1 user=alice"},
       nullptr,
       false},
  };
  persistfiles = 0;
  kwsession_db_setbackend(BACKEND_LEVELDB);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    ASSERT_EQ(kwsessions_init(), 0);
    const size_t from = mark();
    kyt::test::write_file(kytdir.file("kwsessions.dat"), r.text);
    ASSERT_EQ(kwsessions_load(), 0);
    EXPECT_EQ(table(), r.want);
    EXPECT_FALSE(fs::exists(kytdir.file("kwsessions.dat")));
    if (r.want_log) {
      EXPECT_EQ(count_since(from, r.want_log), 1u);
    }
    EXPECT_EQ(count_since(from, "No connectors found"), r.warned ? 1u : 0u);
    kwsessions_clear();
    kwsession_db_shutdown();
    if (r.want.empty() || std::string(r.why) == "a group") {
      fs::remove_all(spool.file("leveldb"));
      continue;
    }
    // Stored before the file went, though PERSISTFILES is 0.
    ASSERT_EQ(kwsessions_init(), 0);
    ASSERT_EQ(kwsessions_load(), 0);
    EXPECT_EQ(table(), r.want);
    kwsessions_clear();
    kwsession_db_shutdown();
    fs::remove_all(spool.file("leveldb"));
  }
}

// A legacy spool file of one session: names and values, numbers in any base, repeatable outs and
// options; bad option lines are skipped with a warning naming the file. The file goes once the
// session is stored.
TEST_F(KeywordSessions, LegacySpoolFile) {
  struct Row {
    const char *why;
    std::string text;
    const char *want;   // the session; NULL: none
    const char *warns;  // NULL: no warning
  } rows[] = {
      {"defaults: an hour from now", "sourceaddr: A\ndestaddr: B\nout: smsc1\n",
       "A>B lifetime=3600 expires=3600 out=smsc1", nullptr},
      {"every name, repeated outs and options",
       "sourceaddr: A\ndestaddr: B\nexpires: " + std::to_string(kT + 500) +
           "\nlifetime: 500\nlb: 1\nusername: bob\nout: smsc1\nout: smsc3\nset: 18=3630\n"
           "set: 22:00ff\n",
       "A>B lifetime=500 expires=500 out=smsc1,smsc3 user=bob set=18:3630,22:00ff", nullptr},
      {"hexadecimal numbers; an unknown name is ignored",
       "sourceaddr: A\ndestaddr: B\nlifetime: 0x20\nexpires: 0x65e70950\ncolour: blue\n"
       "out: smsc2\n",
       "A>B lifetime=32 expires=16 out=smsc2", nullptr},
      {"octal", "sourceaddr: A\ndestaddr: B\nlifetime: 010\nout: smsc2\n",
       "A>B lifetime=8 expires=3600 out=smsc2", nullptr},
      {"an odd number of hex digits", "sourceaddr: A\ndestaddr: B\nout: smsc1\nset: 18=363\n",
       "A>B lifetime=3600 expires=3600 out=smsc1", "value is not whole hexadecimal bytes"},
      {"no hex digits", "sourceaddr: A\ndestaddr: B\nout: smsc1\nset: 18=zz\n",
       "A>B lifetime=3600 expires=3600 out=smsc1", "value is not whole hexadecimal bytes"},
      {"an unknown keyword", "sourceaddr: A\ndestaddr: B\nout: smsc1\nset: 7=3630\n",
       "A>B lifetime=3600 expires=3600 out=smsc1", "unknown keyword"},
      {"no outs", "sourceaddr: A\ndestaddr: B\n", nullptr,
       "No connectors found, session A -> B discarded"},
  };
  kwsession_db_setbackend(BACKEND_TC);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    ASSERT_EQ(kwsessions_init(), 0);
    const std::string file = spool.file("kwsession-1.dat");
    kyt::test::write_file(file, r.text);
    const size_t from = mark();
    dirinfo_t dir{};
    dir.count = 1;
    kwsession_load(file.c_str(), &dir);
    EXPECT_EQ(table(), r.want ? std::set<std::string>{r.want} : std::set<std::string>{});
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(dir.count, 0);
    if (r.warns) {
      EXPECT_EQ(count_since(from, r.warns), 1u);
    }
    if (r.warns && std::string(r.warns).find("discarded") == std::string::npos) {
      EXPECT_EQ(count_since(from, "' in " + file + ": " + r.warns), 1u) << "names the file";
    }
    kwsessions_clear();
    kwsession_db_shutdown();
    // Stored before the file went.
    EXPECT_EQ(decoded_store(BACKEND_TC, spool.path()),
              r.want ? std::set<std::string>{r.want} : std::set<std::string>{});
    fs::remove(spool.file("kwsession.hdb"));
  }
}

// ---- Export ----

// The export is XML by xmllint's judgement, writes an option per `set` in target order and none
// for a target without options, and the importer makes the same sessions of it.
TEST_F(KeywordSessions, ExportImportsAgain) {
  kwsession_db_setbackend(BACKEND_TC);
  ASSERT_EQ(kwsessions_init(), 0);
  routetarget_t *t = target({"smsc1", "smsc2"}, "al<ice", {{18, "60"}, {22, ""}});
  kwsession_add("A&1", "B1", t, 600);
  routetarget_free(t);
  add("A2", "B2", {"smsc3"}, 60);
  add("A3", "B3", {"grp2"}, 60);
  const std::set<std::string> before = table();
  const std::string file = spool.file("kyt.xml");
  FILE *fp = std::fopen(file.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs("<kyt>\n", fp);
  kwsession_export(fp);
  std::fputs("</kyt>\n", fp);
  std::fclose(fp);
  const std::string xml = kyt::test::read_file(file);
  const std::string first = xml.substr(0, xml.find("</keywordsession>"));
  const std::string second = xml.substr(xml.find("</keywordsession>"));
  EXPECT_EQ(second.find("<set>"), std::string::npos) << "no set without options";
  EXPECT_NE(first.find(" <set>\n <key>18</key>\n <value encoding='hex'>3630</value>\n </set>\n"
                       " <set>\n <key>22</key>\n <value encoding='hex'></value>\n </set>\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(
      kyt::test::tool_output({"xmllint", "--xpath", "count(//keywordsession)", "--nonet", file}),
      "3\n");
  EXPECT_EQ(kyt::test::tool_output(
                {"xmllint", "--xpath", "string(//keywordsession[1]/sourceaddr)", "--nonet", file}),
            "A&1\n");

  kwsessions_clear();
  kwsession_db_shutdown();
  fs::remove(spool.file("kwsession.hdb"));
  ASSERT_EQ(kwsessions_init(), 0);
  ASSERT_EQ(persist_importxml_file(file.c_str()), 0);
  kwsession_db_shutdown();
  ASSERT_EQ(kwsessions_init(), 0);
  ASSERT_EQ(kwsessions_load(), 0);
  EXPECT_EQ(table(), before);
}

// ---- Threads ----

// Eight routing threads find, use, renew and release sessions of 100 pairs while another thread
// gives the pairs new targets and the sweep runs every millisecond, the clock moving a second
// now and then with lifetimes of one second: nothing is used after it is freed, and every hold
// comes back.
TEST_F(KeywordSessions, RoutingRacesRenewalsAndTheSweep) {
  ASSERT_EQ(kwsessions_init(), 0);
  constexpr int kPairs = 100, kRouters = 8, kRounds = 3000;
  auto pair = [](int i) {
    return std::make_pair("S" + std::to_string(i), "D" + std::to_string(i));
  };
  routetarget_t *targets[2] = {target({"smsc1"}), target({"smsc2", "smsc3"})};
  std::atomic<int> routing{kRouters};
  std::atomic<long> used{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kRouters; r++) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; i++) {
        const auto [s, d] = pair((i * 7 + r) % kPairs);
        kwsession_t *k = kwsession_find(s.c_str(), d.c_str());
        if (!k) continue;
        routetarget_t *t = kwsession_target_hold(k);
        used += pbuf_size(t->outs) + vbuf_length(&t->username);
        kwsession_target_release(k, t);
        if (i % 2) {
          kwsession_update(k);
        } else {
          kwsession_release(k);
        }
      }
      routing--;
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; routing.load() > 0; n++) {
      const auto [s, d] = pair(n % kPairs);
      kwsession_add(s.c_str(), d.c_str(), targets[n % 2], 1);
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; routing.load() > 0; n++) {
      kwsessions_expire();
      if (n % 50 == 0) FakeClocks::advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::thread &t : threads) t.join();
  EXPECT_GT(used.load(), 0);
  EXPECT_EQ(holds(), 0);
  FakeClocks::advance(5);
  kwsessions_expire();
  EXPECT_EQ(kwsessions_count(), 0) << "nothing held back from the sweep";
  for (routetarget_t *t : targets) routetarget_free(t);
}

}  // namespace
