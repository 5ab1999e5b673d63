// Taking the next entry, retries, the end of a session and the expiry sweep, on real connector
// queues with the clocks under the test's control; named throttles scripted, and real THROTTLE
// sections.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/sessionuser.h"
#include "foundation/cond.h"
#include "foundation/dns.h"
#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "policy/throttling.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/dnsserver.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace {

using kyt::test::FakeClocks;

constexpr time_t kStart = 1709640000;

// A message with a numeric id of its own.
QE *entry(int id, const char *user = nullptr) {
  QE *qe = qe_create();
  qe_set_id(qe, id, std::to_string(id).c_str());
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
  if (user) qe_option_add(qe, DORV_KEY_XUSERNAME, user);
  return qe;
}

int id_of(const QE *qe) { return qe ? static_cast<int>(qe_id_i(qe)) : 0; }

// The entries queued on the connector, in queue order per list; and their ids.
std::vector<QE *> queued(connector_t *c) {
  std::vector<QE *> out;
  kyt::MutexLock guard(c->queuelock);
  tree_foreach(
      c->queues,
      [](void *list, void *arg) {
        list_foreach(
            static_cast<list_t *>(list),
            [](void *item, void *a) {
              static_cast<std::vector<QE *> *>(a)->push_back(static_cast<QE *>(item));
              return 0;
            },
            arg);
      },
      &out);
  return out;
}

std::vector<int> queued_ids(connector_t *c) {
  std::vector<int> out;
  for (QE *qe : queued(c)) out.push_back(id_of(qe));
  return out;
}

// Frees every queued entry of the connector.
void drain(connector_t *c) {
  kyt::MutexLock guard(c->queuelock);
  tree_foreach(
      c->queues,
      [](void *list, void *) {
        pbuf_t *all = list_extractall(
            static_cast<list_t *>(list), [](void *, void *) { return 1; }, nullptr);
        for (int i = 0; i < pbuf_size(all); i++) qe_free(static_cast<QE *>(pbuf_getat(all, i)));
        pbuf_free(all);
      },
      nullptr);
}

QE *take(connectorchild_t *cc, int flags = 0, struct timeval *next = nullptr) {
  return connector_getqeorwait(cc, flags, nullptr, nullptr, nullptr, next);
}

class Next : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    persistfiles = 0;
    connector_set_idle_wait(20);
    out = make("out");
    for (int i = 0; i < 4; i++) kids.push_back(connector_createchild(out));
  }
  void TearDown() override {
    throttling_set_script(nullptr);
    throttling_set_notify_script(nullptr);
    for (connector_t *c : {out, in}) {
      if (!c) continue;
      for (int i = 0; c->children && i < pbuf_size(c->children); i++) {
        auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
        if (!cc) continue;
        kyt::MutexLock guard(cc->userlock);
        cc->au = nullptr;
      }
    }
    ConnectorFixture::TearDown();
    connector_set_idle_wait(0);
    persistfiles = 1;
  }

  FakeClocks clocks{kStart};
  connector_t *out = nullptr;
  connector_t *in = nullptr;
  std::vector<connectorchild_t *> kids;
  accessuser_t alice{};
};

// Which entry an instance may take, one case per row.
TEST_F(Next, Eligibility) {
  in = make("in", CONNECTOR_TYPE_INCOMING);
  connectorchild_t *in0 = connector_createchild(in);
  connectorchild_t *in1 = connector_createchild(in);
  char name[] = "alice";
  alice.user = name;
  for (auto [cc, ip] : {std::pair{in0, "10.0.0.1"}, std::pair{in1, "10.0.0.2"}}) {
    connector_set_username(cc, "alice");
    {
      kyt::MutexLock guard(cc->userlock);
      cc->remoteip = xstrdup(ip);
      cc->au = &alice;
      kyt::connector::session_user_changed_locked(cc);
    }
    cc_add_session(cc);
  }
  struct Row {
    const char *why;
    connector_t *c;
    std::function<QE *()> make;    // the one queued entry
    std::function<void()> before;  // state of the connector or instance
    std::function<connectorchild_t *()> taker;
    int flags;
    bool taken;
  };
  auto later = [](int id, int secs) {
    QE *qe = entry(id);
    qe->holduntil.tv_sec = kStart + secs;
    return qe;
  };
  auto bound = [](int id, int instance, const char *user = nullptr) {
    QE *qe = entry(id, user);
    qe_option_addint(qe, DORV_KEY_INSTANCE, instance);
    return qe;
  };
  auto for_ip = [](int id, const char *ip) {
    QE *qe = entry(id, "alice");
    qe_option_add(qe, DORV_KEY_REMOTEIP_OUT, ip);
    return qe;
  };
  auto deferred = [](int id) {
    QE *qe = entry(id);
    qe_option_addint(qe, DORV_KEY_DELTIME, static_cast<int>(kStart + 60));
    return qe;
  };
  auto nothing = [] {};
  auto k = [this](int i) { return [this, i] { return kids[i]; }; };
  Row rows[] = {
      {"due", out, [] { return entry(1); }, nothing, k(0), 0, true},
      {"held until later", out, [&] { return later(2, 5); }, nothing, k(0), 0, false},
      {"held, but a clearing take ignores it", out, [&] { return later(3, 5); }, nothing, k(0),
       CONNECTOR_TAKE_CLEARING, true},
      {"deferred with USEDELTIME", out, [&] { return deferred(4); },
       [this] { connector_setflags(out, 0, CONNECTOR_FLAG_USEDELTIME); }, k(0), 0, false},
      {"deferred without USEDELTIME", out, [&] { return deferred(5); },
       [this] { connector_clearflags(out, 0, CONNECTOR_FLAG_USEDELTIME); }, k(0), 0, true},
      {"bound to instance 3, taken by 1", out, [&] { return bound(6, 3); }, nothing, k(1), 0,
       false},
      {"bound to instance 3, taken by 3", out, [&] { return bound(7, 3); }, nothing, k(3), 0, true},
      {"unbound, taker in a proxy state", out, [] { return entry(8); },
       [this] {
         kyt::MutexLock guard(kids[2]->threadlock);
         kids[2]->proxy_state = PROXY_CONNECTED;
       },
       k(2), 0, false},
      {"connector held", out, [] { return entry(9); },
       [this] { connector_setflags(out, 0, CONNECTOR_FLAG_HOLD); }, k(0), 0, false},
      {"connector held, clearing take", out, [] { return entry(10); }, nothing, k(0),
       CONNECTOR_TAKE_CLEARING, true},
      {"force-closed", out, [] { return entry(11); },
       [this] {
         connector_clearflags(out, 0, CONNECTOR_FLAG_HOLD);
         connector_setflags(out, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
       },
       k(0), 0, false},
      {"REMOTEIP_OUT of this connection", in, [&] { return for_ip(12, "10.0.0.1"); }, nothing,
       [in0] { return in0; }, 0, true},
      {"REMOTEIP_OUT of the user's other live session", in, [&] { return for_ip(13, "10.0.0.2"); },
       nothing, [in0] { return in0; }, 0, false},
      {"REMOTEIP_OUT of no live session", in, [&] { return for_ip(14, "10.9.9.9"); }, nothing,
       [in0] { return in0; }, 0, true},
      {"RX user", in, [] { return entry(15, "alice"); },
       [this] {
         alice.flags = ACCESSUSER_FLAG_RX;
         kyt::connector::session_users_settings_changed();
       },
       [in0] { return in0; }, 0, false},
      {"RX user asked to send one", in, [] { return entry(16, "alice"); },
       [in0] { cc_setflags(in0, CC_FLAG_SENDONE); }, [in0] { return in0; }, 0, true},
      {"incoming without a user", in, [] { return entry(17); },
       [in0, this] {
         alice.flags = 0;
         kyt::connector::session_users_settings_changed();
         kyt::MutexLock guard(in0->userlock);
         in0->au = nullptr;
         kyt::connector::session_user_changed_locked(in0);
       },
       [in0] { return in0; }, 0, false},
  };
  for (const Row &r : rows) {
    r.before();
    QE *qe = r.make();
    const int id = id_of(qe);
    ASSERT_EQ(connector_add_to_user(r.c, qe, 0, 0), 0) << r.why;
    QE *got = take(r.taker(), r.flags);
    EXPECT_EQ(got != nullptr, r.taken) << r.why;
    if (got) {
      EXPECT_EQ(id_of(got), id) << r.why;
      qe_free(got);
    } else {
      drain(r.c);  // out of the way of the next row
    }
  }
  EXPECT_EQ(cc_getflags(in0) & CC_FLAG_SENDONE, 0) << "a take clears the send-one request";
}

// A held entry lowers the walk's next time; the idle wait follows it, clamped to 1 ms .. the idle
// wait, and a stale slot is reset by the next pass.
TEST_F(Next, NextTimeAndIdleWait) {
  QE *a = entry(1);
  a->holduntil = {kStart + 3, 0};
  QE *b = entry(2);
  b->holduntil = {kStart, 400000};
  connector_add_to_user(out, a, 0, 0);
  connector_add_to_user(out, b, 0, 0);
  struct timeval next {
    kStart - 100, 0
  };  // stale: must not survive the pass
  EXPECT_EQ(take(kids[0], 0, &next), nullptr);
  EXPECT_EQ(next.tv_sec, kStart);
  EXPECT_EQ(next.tv_usec, 400000);
  const struct timeval now { kStart, 0 };
  EXPECT_EQ(connector_waitms(&now, &next), 20) << "401 ms ahead, clamped to the idle wait";
  connector_set_idle_wait(1000);
  EXPECT_EQ(connector_waitms(&now, &next), 401);
  const struct timeval past { kStart - 5, 0 };
  EXPECT_EQ(connector_waitms(&now, &past), 1) << "a time already passed waits 1 ms, not forever";
  EXPECT_EQ(connector_waitms(&now, nullptr), 1000);
  const struct timeval far { kStart + 5, 0 };
  EXPECT_EQ(connector_waitms(&now, &far), 1000);
}

// The walk rules out the rest of a priority at its first held entry: what lies behind, in later
// priorities, is still found, the next time is still the earliest over every priority, and held
// entries come out in queue order once due.
TEST_F(Next, HeldEntriesDoNotHideLaterPriorities) {
  auto queue = [this](int id, int qpriority, int held_secs, int instance = -1) {
    QE *qe = entry(id);
    qe_option_addint(qe, DORV_KEY_QPRIORITY, qpriority);
    qe->holduntil = {kStart + held_secs, 0};
    if (instance >= 0) qe_option_addint(qe, DORV_KEY_INSTANCE, instance);
    ASSERT_EQ(connector_add_to_user(out, qe, 0, 0), 0);
  };
  for (int i = 0; i < 50; i++) queue(100 + i, 1, 10 + i);  // a held backlog ahead of the rest
  queue(1, 1, 5);
  queue(2, 3, 0, 2);  // due, but for instance 2
  queue(3, 3, 0);
  queue(4, 3, 7);
  queue(5, 5, 2);
  struct timeval next {};
  QE *three = take(kids[0], 0, &next);
  EXPECT_EQ(id_of(three), 3) << "a due entry behind a held priority";
  qe_free(three);
  EXPECT_EQ(next.tv_sec, kStart + 5) << "the earliest of priority 1, the one held part seen";
  EXPECT_EQ(take(kids[0], 0, &next), nullptr) << "only entry 2 is due, and not for instance 0";
  EXPECT_EQ(next.tv_sec, kStart + 2) << "priority 5's entry, behind two held priorities";
  QE *two = take(kids[2]);
  EXPECT_EQ(id_of(two), 2);
  qe_free(two);

  clocks.advance(10);
  std::vector<int> order;
  while (QE *qe = take(kids[0], 0, &next)) {
    order.push_back(id_of(qe));
    qe_free(qe);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 100, 4, 5})) << "due ones in queue order";
  EXPECT_EQ(next.tv_sec, kStart + 11);
  EXPECT_EQ(queued(out).size(), 49u);
}

// A batch take gives what single takes in a row give, in their order (priorities, entries held
// until later, entries bound to another instance), at most as many as asked for, and leaves the
// rest where the next takes find them; a send-one request takes one.
TEST_F(Next, ABatchTakeGivesWhatSingleTakesInARowGive) {
  auto fill = [this] {
    int id = 1;
    for (int qpriority : {5, 1, 3}) {
      for (int i = 0; i < 4; i++, id++) {
        QE *qe = entry(id);
        qe_option_addint(qe, DORV_KEY_QPRIORITY, qpriority);
        if (i == 1) qe->holduntil = {kStart + 5, 0};
        if (i == 2) qe_option_addint(qe, DORV_KEY_INSTANCE, 2);
        ASSERT_EQ(connector_add_to_user(out, qe, 0, 0), 0);
      }
    }
  };
  auto take_rest = [this] {
    std::vector<int> ids;
    while (QE *qe = take(kids[0])) {
      ids.push_back(id_of(qe));
      qe_free(qe);
    }
    return ids;
  };
  fill();
  const std::vector<int> single = take_rest();
  ASSERT_EQ(single.size(), 6u) << "two due entries of each priority for instance 0";
  drain(out);
  struct Row {
    const char *why;
    int max;
    int flags;  // the instance's
    int got;
  };
  const Row rows[] = {
      {"room for more than is due", 100, 0, 6},
      {"room for fewer than are due", 4, 0, 4},
      {"room for one", 1, 0, 1},
      {"a send-one request", 100, CC_FLAG_SENDONE, 1},
  };
  for (const Row &r : rows) {
    fill();
    if (r.flags) cc_setflags(kids[0], r.flags);
    std::vector<QE *> batch(static_cast<size_t>(r.max));
    const int n = connector_getqe_many(kids[0], 0, nullptr, batch.data(), r.max);
    ASSERT_EQ(n, r.got) << r.why;
    std::vector<int> ids;
    for (int i = 0; i < n; i++) {
      ids.push_back(id_of(batch[i]));
      qe_free(batch[i]);
    }
    EXPECT_EQ(ids, std::vector<int>(single.begin(), single.begin() + n)) << r.why;
    EXPECT_EQ(cc_getflags(kids[0]) & r.flags, 0) << r.why << ": the request was served";
    EXPECT_EQ(take_rest(), std::vector<int>(single.begin() + n, single.end())) << r.why;
    drain(out);
  }
}

// A wake-up that came while the instance's thread was busy (a reply pushed by the reader after
// the thread last wrote its replies, before it waits) ends the next idle wait at once instead of
// leaving the reply unwritten for the whole wait; the wait after that waits again.
TEST_F(Next, AWakeUpBeforeTheWaitIsNotLost) {
  connectorchild_t *cc = kids[0];
  const auto waited = [&] {
    const auto start = std::chrono::steady_clock::now();
    {
      kyt::CondLock guard(cc->cond);
      connector_waitfornext(cc, nullptr, nullptr);
    }
    return std::chrono::steady_clock::now() - start;
  };
  connector_set_idle_wait(3000);
  cc_wakeup(cc, 0);
  EXPECT_LT(waited(), std::chrono::milliseconds(1500)) << "the earlier wake-up ends it";
  connector_set_idle_wait(100);
  EXPECT_GE(waited(), std::chrono::milliseconds(90)) << "taken: the next wait waits";

  // A wake-up while the thread sleeps ends the wait, and the look that follows answers it: the
  // wait after that waits again.
  connector_set_idle_wait(3000);
  std::thread waker([&] {
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&cc->sleeping, __ATOMIC_SEQ_CST) != 0; }));
    cc_wakeup(cc, 0);
  });
  EXPECT_LT(waited(), std::chrono::milliseconds(1500)) << "the wake-up during the wait ends it";
  waker.join();
  connector_set_idle_wait(100);
  EXPECT_GE(waited(), std::chrono::milliseconds(90)) << "answered: the next wait waits";
}

// Verdicts of the outgoing named throttles as the take applies them.
struct Verdict {
  int verdict;
  const char *reroute_to;
  int delay;
  const char *status;
};
Verdict scripted;
std::vector<std::string> notified;
std::mutex notified_lock;

int script(const char *name, QE *, int, time_t, throttling_result_t *r) {
  if (name) return THROTTLING_PASS;  // only the general list is scripted
  if (scripted.reroute_to) vbuf_append(&r->reroute_to, scripted.reroute_to);
  if (scripted.status) vbuf_append(&r->status_info_text, scripted.status);
  r->delay = scripted.delay;
  return scripted.verdict;
}

void notify(connectorchild_t *, const char *text) {
  std::lock_guard<std::mutex> g(notified_lock);
  notified.push_back(text);
}

TEST_F(Next, ThrottleVerdicts) {
  connector_t *other = make("other");
  throttling_set_script(script);
  throttling_set_notify_script(notify);
  notified.clear();

  scripted = {THROTTLING_REROUTE, "out", 0, nullptr};
  connector_add_to_user(out, entry(1), 0, 0);
  QE *qe = take(kids[0]);
  EXPECT_EQ(id_of(qe), 1) << "a reroute to the same connector sends at once";
  qe_free(qe);

  scripted = {THROTTLING_REROUTE, "other", 0, nullptr};
  connector_add_to_user(out, entry(2), 0, 0);
  EXPECT_EQ(take(kids[0]), nullptr);
  EXPECT_EQ(queued_ids(other), std::vector<int>{2});

  scripted = {THROTTLING_REROUTE, "nowhere", 0, nullptr};
  connector_add_to_user(out, entry(3), 0, 0);
  EXPECT_EQ(take(kids[0]), nullptr);
  EXPECT_TRUE(queued_ids(out).empty());
  EXPECT_EQ(events("out", "SEND ERR (info=\"0 throttled\")"), 1u);

  scripted = {THROTTLING_REJECT, nullptr, 0, "REJECT by perdest"};
  connector_add_to_user(out, entry(4), 0, 0);
  EXPECT_EQ(take(kids[0]), nullptr);
  EXPECT_EQ(events("out", "REJECT by perdest"), 1u);
  EXPECT_EQ(notified, (std::vector<std::string>{"throttled", "REJECT by perdest"}));

  scripted = {THROTTLING_PASS, nullptr, 7, nullptr};
  connector_add_to_user(out, entry(5), 0, 0);
  EXPECT_EQ(take(kids[0]), nullptr);
  scripted = {THROTTLING_PASS, nullptr, 0, nullptr};
  const std::vector<QE *> held = queued(out);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]->holduntil.tv_sec, kStart + 7) << "delayed: hold-until is now + delay";
}

// Real THROTTLE sections on the take: the general list and the connector's own; a reject and a
// drop end the entry with the status text (a REASON, else the verdict and the name), a reroute
// moves it to the target's queue, a delay holds it in the queue. Every refusal is notified.
TEST_F(Next, RealThrottlesOnTheTake) {
  kyt::test::TempDir dir;
  setenv("KYTDIR", dir.path().c_str(), 1);
  spooldir = xstrdup(dir.path().c_str());
  dynconf3_init();
  connector_t *other = make("other");
  throttling_set_notify_script(notify);
  notified.clear();
  const auto apply = [&](const std::string &text) {
    kyt::test::write_file(dir.file("server.cfg"), text);
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(nullptr, conf);
    throttling_init(conf);
    dynconf3_discard(conf);
  };
  // KEYS=16: the message text, so that each step counts on a key of its own.
  apply(
      "THROTTLE_OUT=rej\n"
      "THROTTLE rej <\nKEYS=16\nTIMESPAN=1m\nLIMIT=1\nMODE=REJECT\n>\n"
      "THROTTLE drop <\nKEYS=16\nTIMESPAN=1m\nLIMIT=1\nMODE=DROP\nREASON=quota\n>\n"
      "THROTTLE move <\nKEYS=16\nTIMESPAN=1m\nLIMIT=1\nMODE=REROUTE:other\n>\n"
      "THROTTLE wait <\nKEYS=16\nTIMESPAN=1m\nLIMIT=1\n>\n");
  reconfigure(out, [](connectorconf_t *cf) {
    cf->throttle_out = pbuf_create(3, 0, ovk_free);
    for (const char *n : {"drop", "move", "wait"}) pbuf_append(cf->throttle_out, xstrdup(n));
  });
  const auto send = [&](int id, const char *text) {
    QE *qe = entry(id);
    qe_option_replace(qe, DORV_KEY_MESSAGE, text);
    connector_add_to_user(out, qe, 0, 0);
    return take(kids[0]);
  };
  QE *first = send(1, "a");
  EXPECT_EQ(1, id_of(first)) << "the first passes every throttle";
  qe_free(first);
  EXPECT_EQ(nullptr, send(2, "a")) << "the general throttle refuses the second";
  EXPECT_EQ(1u, events("out", "REJECT by rej"));

  apply(
      "THROTTLE rej <\nKEYS=16\nTIMESPAN=1m\nLIMIT=100\nMODE=REJECT\n>\n"
      "THROTTLE drop <\nKEYS=16\nTIMESPAN=1m\nLIMIT=1\nMODE=DROP\nREASON=quota\n>\n");
  EXPECT_EQ(nullptr, send(3, "a")) << "the connector's drop ends it";
  EXPECT_EQ(1u, events("out", "quota"));
  EXPECT_EQ(notified, (std::vector<std::string>{"REJECT by rej", "quota"}));

  apply("THROTTLE drop <\nKEYS=16\nTIMESPAN=1m\nLIMIT=100\nMODE=DROP\nREASON=quota\n>\n");
  qe_free(send(4, "b"));
  EXPECT_EQ(nullptr, send(5, "b")) << "rerouted";
  EXPECT_EQ(queued_ids(other), std::vector<int>{5});
  drain(other);

  apply(
      "THROTTLE move <\nKEYS=16\nTIMESPAN=1m\nLIMIT=100\nMODE=REROUTE:other\n>\n"
      "THROTTLE wait <\nKEYS=16\nTIMESPAN=1m\nLIMIT=1\n>\n");
  qe_free(send(6, "c"));
  EXPECT_EQ(nullptr, send(7, "c")) << "held back";
  const std::vector<QE *> held = queued(out);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]->holduntil.tv_sec, kStart + 61) << "until the slot leaves the window";
  EXPECT_EQ(2u, notified.size()) << "a delay is no refusal";
  drain(out);
  throttling_cleanup();
  dynconf3_destroy();
  ovk_free(spooldir);
  spooldir = nullptr;
  unsetenv("KYTDIR");
}

// Whether thread `tid` of this process waits on the futex at `addr` (a mutex it has not got).
bool waits_on(long tid, const void *addr) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string at;
  f >> number >> at;
  return number == SYS_futex &&
         std::strtoull(at.c_str(), nullptr, 16) == reinterpret_cast<unsigned long long>(addr);
}

// Whether the refusal was made while the refusing instance held its condition lock.
pthread_mutex_t *refusing_lock = nullptr;
std::atomic<bool> refused_under_lock{false};
void notify_locked(connectorchild_t *cc, const char *text) {
  notify(cc, text);
  if (pthread_mutex_trylock(refusing_lock) != 0) {
    refused_under_lock = true;
    return;
  }
  pthread_mutex_unlock(refusing_lock);
}

// The second look of a take that waits runs under the instance's condition lock. An entry that an
// outgoing throttle refuses there is finished only once the lock is released: its delivery report
// may wake this very instance, whose wake-up under the state machine takes that lock. The first
// look finds nothing (the test holds the lock until the take waits for it, then slips the entry in
// without a wake-up).
TEST_F(Next, AnEntryRefusedInTheSecondLookIsFinishedOutsideTheLock) {
  connectorchild_t *cc = kids[0];
  throttling_set_script(script);
  throttling_set_notify_script(notify_locked);
  scripted = {THROTTLING_REJECT, nullptr, 0, "REJECT by perdest"};
  notified.clear();
  refusing_lock = &cc->cond->mutex;
  refused_under_lock = false;
  std::atomic<long> tid{0};
  std::atomic<bool> taken{false};
  ovkcond_lock(cc->cond);
  std::thread taker([&] {
    tid = syscall(SYS_gettid);
    EXPECT_EQ(take(cc, CONNECTOR_TAKE_WAIT), nullptr);
    taken = true;
  });
  const bool waiting = eventually([&] { return tid != 0 && waits_on(tid, &cc->cond->mutex); });
  connector_add_to_list(cc, entry(1), nullptr, 0, 0);
  ovkcond_unlock(cc->cond);
  ASSERT_TRUE(waiting) << "the take never waited for the lock";
  EXPECT_TRUE(eventually([&] { return taken.load(); }));
  taker.join();
  EXPECT_EQ(events("out", "REJECT by perdest"), 1u) << "refused and finished";
  EXPECT_EQ(notified, std::vector<std::string>{"REJECT by perdest"});
  EXPECT_FALSE(refused_under_lock) << "finished under the instance's condition lock";
  EXPECT_TRUE(queued(out).empty());
}

// An entry moved away by a failover goes back to the first usable connector it prefers.
TEST_F(Next, PreferredRoutes) {
  connector_t *closed = make("closed");
  connector_createchild(closed);
  connector_setflags(closed, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
  connector_t *dead = make("dead");  // no instance: its state is dead
  connector_t *home = make("home");
  connector_createchild(home);
  auto preferring = [](int id, std::vector<connector_t *> routes) {
    QE *qe = entry(id);
    qe->preferredroute = pbuf_create(4, 0, PBUF_NOFREE);
    for (connector_t *c : routes) pbuf_append(qe->preferredroute, c);
    return qe;
  };
  connector_add_to_user(out, preferring(1, {closed, dead, home, out}), 0, 0);
  EXPECT_EQ(take(kids[0], CONNECTOR_TAKE_WAIT), nullptr);
  EXPECT_EQ(queued_ids(home), std::vector<int>{1}) << "the first usable one";
  EXPECT_EQ(count("QE 1 moved back to home"), 1u);

  connector_add_to_user(out, preferring(2, {closed, out, home}), 0, 0);
  QE *qe = take(kids[0]);
  EXPECT_EQ(id_of(qe), 2) << "this connector is the first usable one: sent here";
  qe_free(qe);
}

// Retries: the try limit, failover through a redirect, a new route on failure, merged entries and
// the order of offsets.
TEST_F(Next, Retry) {
  connector_t *b = make("b");
  connector_t *c = make("c");
  connector_t *d = make("d");
  reconfigure(out, [](connectorconf_t *cf) { cf->qemaxtries = 3; });
  connector_add_to_user(out, entry(1), 0, 0);
  int tries = 0;
  while (QE *qe = take(kids[0])) {
    tries++;
    connector_retryqe(kids[0], qe);
    ASSERT_LE(tries, 5);
  }
  EXPECT_EQ(tries, 3) << "MAXTRIES 3: the third failed try finishes it";
  EXPECT_EQ(events("out", "maxtries reached"), 1u);

  reconfigure(out, [](connectorconf_t *cf) {
    cf->qemaxtries = 0;
    cf->failover = xstrdup("b");
  });
  reconfigure(b, [](connectorconf_t *cf) { cf->redirect = xstrdup("c"); });
  connector_add_to_user(out, entry(2), 0, 0);
  connector_retryqe(kids[0], take(kids[0]));
  EXPECT_EQ(queued_ids(c), std::vector<int>{2}) << "FAILOVER b, whose REDIRECT is c";

  connector_setflags(c, 1, CONNECTOR_FLAG2_REROUTE_ON_FAIL);
  connectorchild_t *c0 = connector_createchild(c);
  QE *qe = take(c0);
  ASSERT_NE(qe, nullptr);
  qe_option_add(qe, DORV_KEY_ROUTE, "d");
  connector_retryqe(c0, qe);
  EXPECT_EQ(queued_ids(d), std::vector<int>{2}) << "REROUTE_ON_FAIL routes it again";
  EXPECT_TRUE(queued_ids(c).empty());

  // Offsets strictly increase, and order entries of equal priority and hold time.
  reconfigure(out, [](connectorconf_t *cf) { ovk_free(cf->failover), cf->failover = nullptr; });
  for (int id = 10; id < 13; id++) connector_add_to_user(out, entry(id), 0, 0);
  std::vector<int64_t> offsets;
  for (int i = 0; i < 3; i++) {
    QE *x = take(kids[0]);
    x->holduntil = {kStart, 0};
    connector_retryqe(kids[0], x);
  }
  for (int i = 0; i < 3; i++) {
    QE *x = take(kids[0]);
    ASSERT_NE(x, nullptr);
    offsets.push_back(x->retry_offset);
    EXPECT_EQ(qe_gettries(x), 1);
    qe_free(x);
  }
  EXPECT_TRUE(offsets[0] < offsets[1] && offsets[1] < offsets[2]);

  // A merged entry is not retried itself: each part is.
  QE *merged = entry(20);
  merged->parts = pbuf_create(2, 0, [](void *p) { qe_free(static_cast<QE *>(p)); });
  pbuf_append(merged->parts, entry(21));
  pbuf_append(merged->parts, entry(22));
  connector_retryqe(kids[0], merged);
  EXPECT_EQ(queued_ids(out), (std::vector<int>{21, 22}));
}

// A retry whose save fails keeps the entry: queued again, in memory and in the record it already
// had (an ERROR line says the save failed), and it goes out at its next turn; freed instead, it
// would have taken its record with it.
TEST_F(Next, ARetryWhoseSaveFailsKeepsTheEntry) {
  kyt::test::QeStore store;
  ASSERT_TRUE(store.opened());
  persistfiles = 1;
  ASSERT_EQ(connector_addqe(out, entry(7)), 0);
  ASSERT_EQ(store.ids(), std::set<std::string>{"7"});
  QE *qe = take(kids[0]);
  ASSERT_NE(qe, nullptr);
  qe_db_fail_save(1);
  connector_retryqe(kids[0], qe);
  qe_db_fail_save(0);
  EXPECT_EQ(queued_ids(out), std::vector<int>{7});
  EXPECT_EQ(store.ids(), std::set<std::string>{"7"}) << "its record is where it was";
  EXPECT_EQ(count("connector_addqe: out qe 7 could not be saved, kept queued as it was"), 1u);
  QE *again = take(kids[0]);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(id_of(again), 7);
  EXPECT_EQ(qe_gettries(again), 1);
  qe_free(again);
  EXPECT_TRUE(store.ids().empty());
}

// The end of a session: unsent and sent operations, failed and busy entries, proxy cases.
TEST_F(Next, CcopsFlush) {
  connectorchild_t *cc = kids[0];
  reconfigure(out, [](connectorconf_t *cf) { cf->retrytime = 30; });
  auto pending = [cc](QE *qe) {
    oppending_t *op = oppending_create();
    op->qepdu = qepdu_create();
    op->qepdu->qe = qe;
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::messages);
    pbuf_append(cc->pending_messages, op);
  };
  auto sent = [cc](QE *qe) {
    auto os = static_cast<opsent_t *>(ovk_calloc(1, sizeof(opsent_t)));
    os->qepdu = qepdu_create();
    os->qepdu->qe = qe;
    qe_ref(qe);  // a sent operation holds its entry
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    pbuf_append(cc->opssent, os);
  };
  QE *refused = entry(1);  // a part refused: failed, retried
  refused->npdusnaked = 1;
  QE *busy = entry(2);     // two units, none answered: put back as it was
  QE *waiting = entry(3);  // sent, no response: failed
  pending(refused);
  pending(busy);
  pending(busy);
  sent(waiting);
  cc_swap_qe(cc, busy);
  connector_ccops_flush(cc);
  EXPECT_EQ(cc_swap_qe(cc, nullptr), nullptr) << "the current entry slot is cleared";
  EXPECT_EQ(pbuf_size(cc->pending_messages), 0);
  EXPECT_EQ(pbuf_size(cc->opssent), 0);
  EXPECT_EQ(cc->holddelay.tv_sec, 30) << "a sent operation without answer holds RETRYTIME";
  std::map<int, int> tries;
  while (QE *qe = take(kids[1], CONNECTOR_TAKE_CLEARING)) {
    tries[id_of(qe)] = qe_gettries(qe);
    qe_free(qe);
  }
  EXPECT_EQ(tries, (std::map<int, int>{{1, 1}, {2, 0}, {3, 1}}));

  // In a proxy state every entry goes, and the instance's queue is emptied.
  {
    kyt::MutexLock guard(cc->threadlock);
    cc->proxy_state = PROXY_SLAVE;
  }
  QE *bound = entry(4);
  qe_option_addint(bound, DORV_KEY_INSTANCE, 0);
  connector_add_to_user(out, bound, 0, 0);
  pending(entry(5));
  QE *proxied = entry(6);  // sent for a proxy partner: finished, never retried
  proxied->flags |= QE_FLAG_PROXY;
  sent(proxied);
  connector_ccops_flush(cc);
  EXPECT_TRUE(queued_ids(out).empty());
  EXPECT_EQ(events("out", "maxtries reached"), 1u);
}

// The expiry sweep: expired entries finish as expired on the pseudo instance, a connector without
// validities is skipped after one sweep, and entries of a vanished instance fail.
TEST_F(Next, ExpirySweep) {
  connector_add_to_user(out, entry(1), 0, 0);
  connector_checkexpire();
  EXPECT_EQ(out->expire_at, 0x7fffffff) << "nothing expires: swept once";
  // An expired entry slipped in behind expire_at's back is not seen: the connector is skipped.
  QE *sneaky = entry(2);
  qe_option_addint(sneaky, DORV_KEY_VP, 10);
  qe_option_addint(sneaky, DORV_KEY_STARTSECS, static_cast<int>(kStart - 100));
  list_insert(connector_getqueue(out->dummychild, sneaky, 1, nullptr, nullptr), sneaky);
  connector_checkexpire();
  EXPECT_EQ(queued_ids(out).size(), 2u);
  // A queued validity lowers expire_at: the next sweep takes both expired ones.
  QE *valid = entry(3);
  qe_option_addint(valid, DORV_KEY_VP, 10);
  qe_option_addint(valid, DORV_KEY_STARTSECS, static_cast<int>(kStart - 50));
  connector_add_to_user(out, valid, 0, 0);
  QE *alive = entry(4);
  qe_option_addint(alive, DORV_KEY_VP, 100);
  qe_option_addint(alive, DORV_KEY_STARTSECS, static_cast<int>(kStart));
  connector_add_to_user(out, alive, 0, 0);
  connector_checkexpire();
  EXPECT_EQ(queued_ids(out), (std::vector<int>{1, 4}));
  EXPECT_EQ(events("out", "(-1) EXPIRE OK"), 2u);
  EXPECT_EQ(out->expire_at, kStart + 100) << "the next expiry among those left";

  // An entry bound to an instance that retired meanwhile fails at the next sweep.
  QE *bound = entry(5);
  qe_option_addint(bound, DORV_KEY_INSTANCE, 2);
  qe_option_addint(bound, DORV_KEY_VP, 1000);
  qe_option_addint(bound, DORV_KEY_STARTSECS, static_cast<int>(kStart));
  connector_add_to_user(out, bound, 0, 0);
  connector_retirechild(kids[2]);
  FakeClocks::advance(101);
  connector_checkexpire();
  EXPECT_EQ(queued_ids(out), std::vector<int>{1});
  EXPECT_EQ(events("out", "instance gone"), 1u);
}

// Entries without a validity give the sweep no next expiry, so it skips the connector after one
// sweep; an entry among them bound to an instance that ends later must fail all the same, at the
// next sweep, or it would wait for an instance that never comes back.
TEST_F(Next, AnEntryWithoutValidityFailsOnceItsInstanceIsGone) {
  QE *bound = entry(5);
  qe_option_addint(bound, DORV_KEY_INSTANCE, 2);
  connector_add_to_user(out, bound, 0, 0);
  connector_add_to_user(out, entry(6), 0, 0);
  connector_checkexpire();
  EXPECT_EQ(out->expire_at, 0x7fffffff) << "nothing expires: skipped from now on";
  EXPECT_EQ(queued_ids(out), (std::vector<int>{5, 6}));
  connector_retirechild(kids[2]);
  connector_checkexpire();
  EXPECT_EQ(queued_ids(out), std::vector<int>{6});
  EXPECT_EQ(events("out", "instance gone"), 1u);
}

// Adds racing with sweeps, each add lowering expire_at: afterwards no queued entry's expiry lies
// before expire_at (the sweep keeps the lowest of its candidate and what adds wrote meanwhile).
// First pinned down: the sweep has walked the lists and waits for the held parts (the test holds
// `mergelock`) when an add lowers expire_at with an entry the walk did not see; then under load,
// which feeds ThreadSanitizer.
TEST_F(Next, SweepKeepsExpiriesAddedMeanwhile) {
  connector_t *pinned = make("pinned");
  QE *marker = entry(1);  // expired: the walk takes it out
  qe_option_addint(marker, DORV_KEY_VP, 10);
  qe_option_addint(marker, DORV_KEY_STARTSECS, static_cast<int>(kStart - 100));
  connector_add_to_user(pinned, marker, 0, 0);
  mutex_lock(pinned->mergelock);
  std::thread pinned_sweep([] { connector_checkexpire(); });
  const bool walked = eventually([&] { return queued_ids(pinned).empty(); });
  if (walked) {
    QE *late = entry(2);
    qe_option_addint(late, DORV_KEY_VP, 50);
    qe_option_addint(late, DORV_KEY_STARTSECS, static_cast<int>(kStart));
    connector_add_to_user(pinned, late, 0, 0);
  }
  mutex_unlock(pinned->mergelock);
  pinned_sweep.join();
  ASSERT_TRUE(walked);
  EXPECT_EQ(queued_ids(pinned), std::vector<int>{2});
  {
    kyt::MutexLock guard(pinned->expire_at_lock);
    EXPECT_EQ(pinned->expire_at, kStart + 50) << "the add's expiry outlives the sweep's store";
  }
  EXPECT_EQ(events("pinned", "(-1) EXPIRE OK"), 1u);

  constexpr int kAdds = 3000;
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) connector_checkexpire();
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kAdds; i++) {
        QE *qe = entry(p * kAdds + i + 1);
        qe_option_addint(qe, DORV_KEY_VP, 100000 - i * 10 - p);  // each one ends earlier
        qe_option_addint(qe, DORV_KEY_STARTSECS, static_cast<int>(kStart));
        connector_add_to_user(out, qe, 0, 0);
      }
    });
  }
  for (auto &t : producers) t.join();
  done = true;
  sweeper.join();
  time_t earliest = 0x7fffffff;
  for (QE *qe : queued(out)) earliest = std::min(earliest, qe_expire_at(qe));
  EXPECT_EQ(queued(out).size(), 2u * kAdds);
  kyt::MutexLock guard(out->expire_at_lock);
  EXPECT_LE(out->expire_at, earliest);
}

// Four producers, four taking instances, the sweep and retries on one connector: every entry is
// taken exactly once.
TEST_F(Next, ThreadsTakeEachEntryOnce) {
  constexpr int kPerProducer = 500;
  std::atomic<int> produced{0};
  std::atomic<bool> done{false};
  std::mutex seen_lock;
  std::multiset<int> seen;
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        connector_add_to_user(out, entry(p * kPerProducer + i + 1), 0, 0);
        produced++;
      }
    });
  }
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      connectorchild_t *cc = kids[t];
      while (true) {
        QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_WAIT, nullptr, nullptr, nullptr, nullptr);
        if (!qe) {
          if (done) break;
          continue;
        }
        // Every third entry fails once and comes back.
        if (qe_gettries(qe) == 0 && qe_id_i(qe) % 3 == 0) {
          connector_retryqe(cc, qe);
          continue;
        }
        {
          std::lock_guard<std::mutex> g(seen_lock);
          seen.insert(id_of(qe));
        }
        qe_free(qe);
      }
    });
  }
  threads.emplace_back([&] {
    while (!done) {
      connector_checkexpire();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  kyt::test::eventually([&] {
    std::lock_guard<std::mutex> g(seen_lock);
    return seen.size() == 4u * kPerProducer;
  });
  done = true;
  for (connectorchild_t *cc : kids) cc_wakeup(cc, 0);
  for (auto &t : threads) t.join();
  EXPECT_EQ(seen.size(), 4u * kPerProducer);
  std::set<int> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), seen.size()) << "no entry taken twice";
}

// Instance threads as the send loop runs them, on the fixture's outgoing connector: each takes an
// entry (waiting when there is none), keeps it in flight until the answerer lets it go (a window of
// one: meanwhile it waits for the answer, not for entries), and counts its returns from the take.
// The idle wait is ten minutes: a wake-up that is lost shows as an entry that is never taken.
class Instances {
 public:
  Instances(const std::vector<connectorchild_t *> &kids, std::function<bool(QE *)> retry_once)
      : kids_(kids), retry_once_(std::move(retry_once)), slots_(kids.size()) {
    connector_set_idle_wait(600000);
    for (size_t t = 0; t < kids_.size(); t++) threads_.emplace_back([this, t] { run(t); });
    threads_.emplace_back([this] { answer(); });
  }
  ~Instances() {
    done_ = true;
    for (connectorchild_t *cc : kids_) cc_wakeup(cc, 0);
    for (auto &t : threads_) t.join();
    for (Slot &s : slots_) qe_free(s.in_flight.exchange(nullptr));
    connector_set_idle_wait(20);
  }
  bool all_idle() const {
    for (connectorchild_t *cc : kids_) {
      if (__atomic_load_n(&cc->idle, __ATOMIC_RELAXED) != CC_IDLE_BOUND) return false;
    }
    return true;
  }
  // The instances that came back from a take at least once.
  int returned() const {
    int n = 0;
    for (const Slot &s : slots_) n += s.returns > 0 ? 1 : 0;
    return n;
  }
  std::multiset<int> sent() {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }

 private:
  struct Slot {
    std::atomic<QE *> in_flight{nullptr};
    std::atomic<int> returns{0};
  };
  void run(size_t t) {
    connectorchild_t *cc = kids_[t];
    Slot &slot = slots_[t];
    while (!done_) {
      QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_WAIT, nullptr, nullptr, nullptr, nullptr);
      slot.returns++;
      if (!qe) continue;
      if (retry_once_ && qe_gettries(qe) == 0 && retry_once_(qe)) {
        connector_retryqe(cc, qe);
        continue;
      }
      slot.in_flight = qe;
      while (slot.in_flight && !done_) {
        connector_getqeorwait(cc, CONNECTOR_TAKE_WAIT | CONNECTOR_TAKE_IDLE_ONLY, nullptr, nullptr,
                              nullptr, nullptr);
      }
    }
  }
  // The centre's side: answers whatever is in flight, and wakes its instance as a response does.
  void answer() {
    while (!done_) {
      bool any = false;
      for (size_t t = 0; t < kids_.size(); t++) {
        QE *qe = slots_[t].in_flight.exchange(nullptr);
        if (!qe) continue;
        any = true;
        {
          std::lock_guard<std::mutex> g(lock_);
          sent_.insert(id_of(qe));
        }
        qe_free(qe);
        cc_wakeup(kids_[t], CSM_EVENT_GOT_MSG_RESPONSE);
      }
      if (!any) std::this_thread::yield();
    }
  }

  std::vector<connectorchild_t *> kids_;
  std::function<bool(QE *)> retry_once_;
  std::vector<Slot> slots_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::multiset<int> sent_;
  std::vector<std::thread> threads_;
};

// An entry queued on an outgoing connector wakes one of its idle instances, not every one; with
// none idle it wakes nobody (no signal, no mark), and the next look takes it.
TEST_F(Next, AnEntryWakesOneIdleInstance) {
  ASSERT_EQ(connector_add_to_user(out, entry(1), 0, 0), 0);
  for (connectorchild_t *cc : kids) {
    EXPECT_EQ(__atomic_load_n(&cc->woken, __ATOMIC_RELAXED), 0) << "nobody was waiting";
  }
  QE *one = take(kids[3]);
  EXPECT_EQ(id_of(one), 1);
  qe_free(one);

  Instances instances(kids, nullptr);
  ASSERT_TRUE(kyt::test::eventually([&] { return instances.all_idle(); }));
  ASSERT_EQ(connector_add_to_user(out, entry(2), 0, 0), 0);
  ASSERT_TRUE(kyt::test::eventually([&] { return instances.sent().size() == 1; }));
  ASSERT_TRUE(kyt::test::eventually([&] { return instances.all_idle(); }));
  EXPECT_EQ(instances.returned(), 1) << "the other three slept on";
}

// On an incoming connector an instance takes only its own client's entries: an entry for bob wakes
// every idle instance, so bob's finds it although alice's instance sleeps ahead of it.
TEST_F(Next, AnEntryForOneClientReachesItsInstance) {
  in = make("in", CONNECTOR_TYPE_INCOMING);
  connectorchild_t *in0 = connector_createchild(in);
  connectorchild_t *in1 = connector_createchild(in);
  char alice_name[] = "alice", bob_name[] = "bob";
  alice.user = alice_name;
  accessuser_t bob{};
  bob.user = bob_name;
  for (auto [cc, au] : {std::pair{in0, &alice}, std::pair{in1, &bob}}) {
    connector_set_username(cc, au->user);
    {
      kyt::MutexLock guard(cc->userlock);
      cc->au = au;
      kyt::connector::session_user_changed_locked(cc);
    }
    cc_add_session(cc);
  }
  Instances instances({in0, in1}, nullptr);
  ASSERT_TRUE(kyt::test::eventually([&] { return instances.all_idle(); }));
  ASSERT_EQ(connector_add_to_user(in, entry(1, "bob"), 0, 0), 0);
  ASSERT_TRUE(kyt::test::eventually([&] { return instances.sent().size() == 1; }));
  EXPECT_TRUE(queued(in).empty());
}

// Windows of one, entries arriving while every instance is sending, some retried once, some held a
// moment: each is sent exactly once, none waits for the idle wait to find it. In lock step each
// entry is the last one queued, the case a wake-up lost between an instance's last look and its
// wait would strand.
TEST_F(Next, EntriesQueuedWhileEveryInstanceIsBusyStillGoOut) {
  struct Row {
    const char *why;
    int instances;
    int producers;
    int per_producer;
    bool lock_step;  // the next entry only once the last one was sent
  } rows[] = {
      {"one instance, each entry queued as it goes idle", 1, 1, 300, true},
      {"four instances, two producers queueing while all send", 4, 2, 1000, false},
  };
  constexpr int kHeld = 20;
  int id = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    const std::vector<connectorchild_t *> takers(kids.begin(), kids.begin() + row.instances);
    Instances instances(takers, [](QE *qe) { return qe_id_i(qe) % 7 == 0; });
    const size_t before = instances.sent().size();
    std::vector<std::thread> producers;
    std::atomic<int> next_id{id};
    for (int p = 0; p < row.producers; p++) {
      producers.emplace_back([&] {
        for (int i = 0; i < row.per_producer; i++) {
          connector_add_to_user(out, entry(++next_id), 0, 0);
          if (row.lock_step) {
            const size_t want = before + i + 1;
            ASSERT_TRUE(kyt::test::eventually([&] { return instances.sent().size() == want; }));
          }
        }
      });
    }
    for (auto &t : producers) t.join();
    const size_t total = static_cast<size_t>(row.producers) * row.per_producer;
    ASSERT_TRUE(kyt::test::eventually([&] { return instances.sent().size() == total; }))
        << instances.sent().size();
    // Held half a second ahead: taken once the clock gets there, by instances that sleep on.
    for (int i = 0; i < kHeld; i++) {
      QE *qe = entry(++next_id);
      qe->holduntil = {FakeClocks::now(), 500000};
      connector_add_to_user(out, qe, 0, 0);
    }
    ASSERT_TRUE(kyt::test::eventually([&] { return instances.all_idle(); }));
    EXPECT_EQ(instances.sent().size(), total) << "not due yet";
    clocks.advance(1);
    ASSERT_TRUE(kyt::test::eventually([&] { return instances.sent().size() == total + kHeld; }));
    const std::multiset<int> sent = instances.sent();
    EXPECT_EQ(std::set<int>(sent.begin(), sent.end()).size(), sent.size()) << "none sent twice";
    id = next_id;
  }
}

}  // namespace

namespace {

// Mail-domain sessions through the real DNS cache, names served by dnsmasq on a private loopback
// network: a session keeps its domain while the domain's limits allow, a free session of another
// domain is handed out with its record, a paused or full domain gives nothing.
TEST_F(Next, MailDomains) {
  KYT_ENTER_DNS_NAMESPACE();
  kyt::test::TempDir dir;
  kyt::test::DnsServer server(
      dir.path(), {"--mx-host=a.test,mx.a.test,10", "--host-record=mx.a.test,127.0.0.11"});
  ASSERT_TRUE(server.ready());
  setenv("KYTDIR", dir.path().c_str(), 1);
  kyt::test::write_file(dir.file("server.cfg"),
                        "DOMAIN * <\nSESSIONS=1\n>\nDOMAIN a.test <\nMAILSPERSESSION=2\n>\n"
                        "DOMAIN m.test <\nMAILSPERMINUTE=1\n>\n");
  dynconf3_init();
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  dns_init(conf);
  connector_t *mail = make("mail", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP);
  connector_setflags(mail, 0, CONNECTOR_FLAG_MX);
  connectorchild_t *m0 = connector_createchild(mail);
  connectorchild_t *m1 = connector_createchild(mail);
  auto to = [](int id, const char *address) {
    QE *qe = entry(id);
    qe_option_replace(qe, DORV_KEY_DESTADDR, address);
    return qe;
  };
  connector_add_to_user(mail, to(1, "x@a.test"), 0, 0);
  connector_add_to_user(mail, to(2, "y@a.test"), 0, 0);
  connector_add_to_user(mail, to(3, "z@a.test"), 0, 0);
  connector_add_to_user(mail, to(4, "n@127.0.0.9"), 0, 0);
  connector_add_to_user(mail, to(5, "p@paused.test"), 0, 0);
  domaininfo_t *paused = dns_getlockeddomain("paused.test", nullptr);
  dns_domainunlock(paused);
  dns_pause(paused);

  domaininfo_t *session = nullptr;
  QE *qe = connector_getqeorwait(m0, 0, &session, nullptr, nullptr, nullptr);
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(id_of(qe), 1) << "a free session of a.test comes with the entry";
  ASSERT_NE(session, nullptr);
  EXPECT_STREQ(session->domainname, "a.test");
  EXPECT_EQ(session->sessions, 1);
  m0->domaininfo = session;
  dns_mailsent(session, FakeClocks::monotonic_secs());
  qe_free(qe);

  domaininfo_t *other = nullptr;
  qe = connector_getqeorwait(m0, 0, &other, nullptr, nullptr, nullptr);
  EXPECT_EQ(id_of(qe), 2) << "the session keeps its domain while its limit allows";
  EXPECT_EQ(other, nullptr);
  dns_mailsent(session, FakeClocks::monotonic_secs());
  qe_free(qe);

  qe = connector_getqeorwait(m0, 0, &other, nullptr, nullptr, nullptr);
  EXPECT_EQ(id_of(qe), 4) << "a.test's session is used up: another domain with a free session";
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other->domainname, "127.0.0.9");
  kyt_ipaddr_t a{};
  EXPECT_EQ(domain_get_first(other, &a), 1);
  EXPECT_EQ(server.queries("MX", "127.0.0.9"), 0) << "a numeric domain is never looked up";
  EXPECT_EQ(domain_get_first(session, &a), 1);
  EXPECT_STREQ(vbuf_notnull(&a.name), "mx.a.test") << "the record is the DNS cache's own";
  vbuf_freeptr(&a.name);
  qe_free(qe);
  EXPECT_EQ(connector_getqeorwait(m1, 0, &other, nullptr, nullptr, nullptr), nullptr)
      << "a.test has no free session, paused.test is paused";
  dns_domainrelease(other);

  // Mails per minute, stepped on the monotonic clock the cache reads.
  connectorchild_t *m2 = connector_createchild(mail);
  connector_add_to_user(mail, to(6, "a@m.test"), 0, 0);
  connector_add_to_user(mail, to(7, "b@m.test"), 0, 0);
  domaininfo_t *minute = nullptr;
  qe = connector_getqeorwait(m2, 0, &minute, nullptr, nullptr, nullptr);
  EXPECT_EQ(id_of(qe), 6);
  ASSERT_NE(minute, nullptr);
  m2->domaininfo = minute;
  dns_mailsent(minute, FakeClocks::monotonic_secs());
  qe_free(qe);
  EXPECT_EQ(connector_getqeorwait(m2, 0, nullptr, nullptr, nullptr, nullptr), nullptr)
      << "one mail a minute";
  FakeClocks::advance_monotonic(61 * FakeClocks::kSecond);
  qe = connector_getqeorwait(m2, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(id_of(qe), 7) << "a minute later";
  qe_free(qe);
  m2->domaininfo = nullptr;
  dns_domainrelease(minute);

  m0->domaininfo = nullptr;
  dns_domainrelease(session);
  drain(mail);
  dns_destroy();
  dynconf3_discard(conf);
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

}  // namespace
