// Instance control with real threads: loops that stand for instance threads, readers and route
// workers call the safe points where the session loops call them.
#include "connector/connectorcontrol.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/connectorfixture.h"
#include "support/timing.h"

namespace {

using kyt::test::ConnectorFixture;
using kyt::test::eventually;

// A registered thread running `body`; joined by the owner.
class Worker {
 public:
  explicit Worker(std::function<void(ovkthread_t *)> body) : body_(std::move(body)) {
    EXPECT_EQ(ovkthread_create(run, this), 0);
    eventually([&] { return self_ != nullptr; });
  }
  ~Worker() { join(); }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;
  void join() {
    if (ovkthread_t *t = self_.exchange(nullptr)) ovkthread_join(t);
  }
  bool done() const { return done_; }

 private:
  static int run(void *arg, ovkthread_t *self) {
    auto w = static_cast<Worker *>(arg);
    w->self_ = self;
    w->body_(self);
    w->done_ = true;
    return 0;
  }
  std::function<void(ovkthread_t *)> body_;
  std::atomic<ovkthread_t *> self_{nullptr};
  std::atomic<bool> done_{false};
};

// An instance thread: counts its passes, pauses at its safe point, waits for work on its
// condition and ends when told to, leaving its record for deathrow.
struct InstanceLoop {
  connectorchild_t *cc;
  std::atomic<int> passes{0};
  std::atomic<bool> obey{true};  // false: ignores the terminate request until told otherwise
  std::atomic<int> *order = nullptr;
  int ended_as = -1;
  Worker thread;

  explicit InstanceLoop(connectorchild_t *instance, std::atomic<int> *end_order = nullptr)
      : cc(instance), order(end_order), thread([this](ovkthread_t *self) { body(self); }) {}
  ~InstanceLoop() {
    if (thread.done()) return;
    obey = true;
    cc_setflags(cc, CC_FLAG_TERMINATE);
  }

  void body(ovkthread_t *self) {
    connectorchild_setthread(cc, self);
    while (!(obey && connector_shouldterminate(cc))) {
      connector_checkrefresh(cc, 0);
      passes++;
      kyt::CondLock guard(cc->cond);
      ovkcond_wait(cc->cond, 5);
    }
    if (order) ended_as = (*order)++;
    cc_setstate(cc, OVKTHREADSTATE_DEAD);
    connector_retirechild(cc);
  }
  // Whether the loop makes another pass (a paused instance makes none).
  bool advances() {
    const int before = passes;
    return eventually([&] { return passes > before; });
  }
};

// A reader: records itself, pauses at its safe point (unless it never does), ends on abort or
// when stopped; forgetting its thread record is its last touch of the instance.
struct ReaderLoop {
  connectorchild_t *cc;
  bool pauses;
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  Worker thread;

  ReaderLoop(connectorchild_t *instance, bool pauses_at_safe_point)
      : cc(instance), pauses(pauses_at_safe_point), thread([this](ovkthread_t *self) {
          {
            kyt::MutexLock guard(cc->readerlock);
            cc->readerthread = self;
          }
          cc_setreaderstate(cc, OVKTHREADSTATE_CONNECTED);
          started = true;
          while (!stop && !(cc_getflags(cc) & CC_FLAG_ABORT)) {
            if (pauses) connector_checkrefresh(cc, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          cc_setreaderstate(cc, OVKTHREADSTATE_DEAD);
          kyt::MutexLock guard(cc->readerlock);
          cc->readerthread = nullptr;
        }) {
    eventually([&] { return started.load(); });
  }
  ~ReaderLoop() { stop = true; }
};

class Control : public ConnectorFixture {};

TEST_F(Control, PauseHoldsEveryInstanceButTheInitiator) {
  connector_t *out = make("out");
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  std::vector<std::unique_ptr<InstanceLoop>> loops;
  for (int i = 0; i < 3; i++)
    loops.push_back(std::make_unique<InstanceLoop>(connector_createchild(out)));
  loops.push_back(std::make_unique<InstanceLoop>(connector_createchild(in)));
  InstanceLoop &initiator = *loops[0];
  connector_set_timing(&kPatient);

  pbuf_t *array = nullptr;
  EXPECT_EQ(connector_lockall(initiator.cc, &array), 1);
  EXPECT_EQ(pbuf_size(array), 4);  // the initiator is listed too
  for (auto &l : loops) {
    const int flags = cc_getflags(l->cc);
    if (l.get() == &initiator) {
      EXPECT_EQ(flags & (CC_FLAG_REFRESH_HOLD | CC_FLAG_WRITER_PAUSED), 0);
      EXPECT_TRUE(l->advances());
    } else {
      EXPECT_EQ(flags & (CC_FLAG_REFRESH_HOLD | CC_FLAG_WRITER_PAUSED),
                CC_FLAG_REFRESH_HOLD | CC_FLAG_WRITER_PAUSED);
      EXPECT_TRUE(cc_is_paused(l->cc));
      // A refresh's hold is no reason to give up a connect or a throttle sleep.
      EXPECT_EQ(connector_shouldterminate(l->cc), 0);
      // While the initiator, on the same loop, makes passes, a paused one makes none.
      const int held = l->passes;
      EXPECT_TRUE(initiator.advances() && initiator.advances() && initiator.advances());
      EXPECT_EQ(l->passes, held);
    }
  }
  connector_unlockall(initiator.cc, array);
  pbuf_free(array);
  for (auto &l : loops) {
    EXPECT_TRUE(l->advances());
    EXPECT_EQ(
        cc_getflags(l->cc) & (CC_FLAG_REFRESH_HOLD | CC_FLAG_WRITER_PAUSE | CC_FLAG_WRITER_PAUSED),
        0);
  }
  EXPECT_EQ(count("enter, pausing 2 connectors"), 1u);
  EXPECT_EQ(count("done, returning `yes'"), 1u);
  // Refreshes back to back: a thread let go by one release is not caught by the next pause's
  // closed gate, it pauses anew.
  for (int i = 0; i < 3; i++) {
    array = nullptr;
    EXPECT_EQ(connector_lockall(initiator.cc, &array), 1);
    connector_unlockall(initiator.cc, array);
    pbuf_free(array);
  }
  EXPECT_EQ(count("(out,1) flags 0x820 -> bit 0x800 was set (writer), hanging on the refreshlock"),
            4u);
  EXPECT_EQ(count("(out,0) set refresh bit"), 0u);
  EXPECT_EQ(count("enter, releasing 4 connector instances"), 4u);
}

// An incoming instance blocked in the poll for a client does not fail a refresh; its request
// stays, and it pauses at its next check. An outgoing one that does not pause fails it.
TEST_F(Control, UnpausedIncomingInstancesAreTolerated) {
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connectorchild_t *listener = connector_createchild(in);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> polled{false};
  std::atomic<int> paused_after_poll{-1};
  Worker blocked([&](ovkthread_t *self) {
    connectorchild_setthread(listener, self);
    pollfd p = {sv[0], POLLIN, 0};
    polled = true;
    poll(&p, 1, kyt::test::kDeadlineMs);  // a client connects
    paused_after_poll = connector_checkrefresh(listener, 0);
    cc_setstate(listener, OVKTHREADSTATE_DEAD);
    connector_retirechild(listener);
  });
  EXPECT_TRUE(eventually([&] { return polled.load(); }));
  pbuf_t *array = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &array), 1);
  std::vector<std::string> lines = lines_with("(in,0) still locked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO"), std::string::npos);
  EXPECT_EQ(count("only incoming connectors remain, that's ok"), 1u);
  EXPECT_EQ(count("waited 9 secs: waiting for 1 connector threads (1 + 0) to pause"), 1u);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_TRUE(eventually([&] { return cc_is_paused(listener); }));
  connector_unlockall(nullptr, array);
  pbuf_free(array);
  blocked.join();
  EXPECT_EQ(paused_after_poll, 1);

  connector_t *out = make("out");
  connectorchild_t *stuck = connector_createchild(out);
  array = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &array), 0);
  lines = lines_with("(out,0) still locked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARNING"), std::string::npos);
  EXPECT_EQ(count("done, returning `no'"), 1u);
  connector_unlockall(nullptr, array);
  pbuf_free(array);
  EXPECT_EQ(cc_getflags(stuck) & (CC_FLAG_REFRESH_HOLD | CC_FLAG_WRITER_PAUSE), 0);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Control, ReaderThatNeverPausesCostsTheWholeWait) {
  connector_t *out = make("out");
  connectorchild_t *cc = connector_createchild(out);
  InstanceLoop session(cc);
  ReaderLoop reader(cc, false);
  pbuf_t *array = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &array), 1);
  EXPECT_EQ(count("(out,0) reader has state 0x01, pausing it"), 1u);
  EXPECT_EQ(count("waited 9 secs: waiting for 1 connector threads (0 + 1) to pause"), 1u);
  EXPECT_EQ(count("0 threads and 1 reader still running"), 1u);
  EXPECT_EQ(count_general("(out,0) reader still locked"), 1u);
  connector_unlockall(nullptr, array);
  pbuf_free(array);

  // A reader that pauses is waited for and released like its session thread.
  connector_set_timing(&kPatient);
  reader.stop = true;
  reader.thread.join();
  ReaderLoop pausing(cc, true);
  array = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &array), 1);
  EXPECT_EQ(cc_getflags(cc) & CC_FLAG_READER_PAUSED, CC_FLAG_READER_PAUSED);
  EXPECT_EQ(count("1 thread and 0 readers still running"), 0u);
  EXPECT_EQ(count("0 threads and 0 readers still running"), 1u);
  connector_unlockall(nullptr, array);
  pbuf_free(array);
  EXPECT_EQ(cc_getflags(cc) & (CC_FLAG_READER_PAUSE | CC_FLAG_READER_PAUSED), 0);
}

// The pause makes no operation expire: one sent a second before a 40-second pause gets until the
// pause's end plus OPSENTEXPIRES plus 10 seconds.
TEST_F(Control, PauseMovesTheExpiryOfSentOperations) {
  constexpr long long kSecond = kyt::test::FakeClocks::kSecond;
  log.set_monotonic(1000 * kSecond);
  connector_t *out = make("out");
  connector_conf_begin(out)->opsentexpires = 30;
  connector_conf_publish(out);
  connectorchild_t *cc = connector_createchild(out);
  opsent_t sent{}, late{};
  sent.trn = 7;
  sent.created = 1000;
  sent.expires = 1000 + 30;
  late.trn = 8;
  late.expires = 2000;  // already beyond the new limit: left as it is
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    pbuf_append(cc->opssent, &sent);
    pbuf_append(cc->opssent, &late);
  }
  log.advance_monotonic(kSecond);
  InstanceLoop session(cc);
  connector_set_timing(&kPatient);
  pbuf_t *array = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &array), 1);
  log.advance_monotonic(40 * kSecond);
  connector_unlockall(nullptr, array);
  pbuf_free(array);
  EXPECT_TRUE(session.advances());
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    EXPECT_EQ(sent.expires, 1041 + 30 + 10);
    EXPECT_EQ(late.expires, 2000);
    pbuf_clear(cc->opssent);
  }
  EXPECT_EQ(count("(out,0) moving trn 7 to expire at 1081"), 1u);
  EXPECT_EQ(count("moving trn 8"), 0u);
}

TEST_F(Control, RouteWorkersPauseToo) {
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connector_t *out = make("out");
  std::atomic<bool> stop{false};
  std::atomic<int> work{0}, idle_rounds{0};
  std::atomic<int> entered{0};
  // Works on `c` until told to stop, pausing at its safe point; an idle one waits for work.
  auto worker = [&](connector_t *c, bool idle, bool checks) {
    return [&, c, idle, checks](ovkthread_t *) {
      connector_routeworker_enter(c);
      if (idle) connector_routeworker_setidle(c, 1);
      entered++;
      while (!stop && !connector_routeworker_shouldstop(c)) {
        if (checks) connector_routeworker_checkrefresh(c);
        if (idle) idle_rounds++;
        if (!idle) work++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (idle) connector_routeworker_setidle(c, 0);
      connector_routeworker_exit(c);
    };
  };
  {
    Worker busy(worker(in, false, true));
    Worker waiting(worker(out, true, false));
    EXPECT_TRUE(eventually([&] { return entered >= 2; }));
    connector_set_timing(&kPatient);
    pbuf_t *array = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &array), 1);
    const int before = work;
    // While the idle one (not held by the pause) goes round a few times, the busy one is paused.
    const int rounds = idle_rounds;
    EXPECT_TRUE(eventually([&] { return idle_rounds > rounds + 3; }));
    EXPECT_EQ(work, before);
    connector_unlockall(nullptr, array);
    pbuf_free(array);
    EXPECT_TRUE(eventually([&] { return work > before; }));
    stop = true;
  }
  // A worker of an outgoing connector that never reaches its safe point fails the pause.
  stop = false;
  {
    Worker stubborn(worker(out, false, false));
    EXPECT_TRUE(eventually([&] { return entered >= 3; }));
    connector_set_timing(&kFast);
    pbuf_t *array = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &array), 0);
    EXPECT_EQ(count("out 1 route worker still running"), 1u);
    connector_unlockall(nullptr, array);
    pbuf_free(array);
    stop = true;
  }
}

TEST_F(Control, FlagsHandTheirEventsToTheStateMachine) {
  connector_t *out = make("out");
  connectorchild_t *cc = connector_createchild(out);
  connectorchild_attach_csm(cc);
  struct {
    int bits;
    int event;
    const char *why;
  } rows[] = {
      {CC_FLAG_TERMINATE, CSM_EVENT_TERMINATE, "terminate"},
      {CC_FLAG_BOUNCE, CSM_EVENT_UNBIND, "bounce"},
      {CC_FLAG_CLOSE_AFTER_REPLIES, CSM_EVENT_UNBIND, "close after replies"},
      {CC_FLAG_TERMINATE | CC_FLAG_BOUNCE, CSM_EVENT_TERMINATE, "terminate wins"},
      {CC_FLAG_SENDONE, CSM_EVENT_NONE, "no event"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    const size_t before = csm_events(cc->csm).size();
    cc_setflags(cc, r.bits);
    const std::vector<int> events = csm_events(cc->csm);
    if (r.event == CSM_EVENT_NONE) {
      EXPECT_EQ(events.size(), before);
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), r.event);
    }
    EXPECT_EQ(cc_clearflags(cc, r.bits) & r.bits, r.bits);
  }
  EXPECT_EQ(count("(out,0) 0x00 | 0x400 => 0x400"), 1u);
  EXPECT_EQ(count("(out,0) 0x400 & ~0x400 => 0x00"), 1u);

  // Under the state machine a terminate request bounces the session too.
  cc_signalone(cc);
  EXPECT_EQ(cc_getflags(cc), CC_FLAG_TERMINATE | CC_FLAG_BOUNCE);
  EXPECT_EQ(count("(out,0) Please terminate yourself, state 0x02 readerstate 0x04"), 1u);
  cc_clearflags(cc, -1);
  cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
  EXPECT_EQ(csm_events(cc->csm).back(), CSM_EVENT_ENTRY_IN_QUEUE);

  // An outgoing instance paired with a proxy partner ends with its partner, not here.
  connectorchild_t *paired = connector_createchild(out);
  {
    kyt::MutexLock guard(paired->threadlock);
    paired->proxy_state = PROXY_SLAVE;
  }
  cc_signalone(paired);
  EXPECT_EQ(cc_getflags(paired), 0);
  EXPECT_EQ(count("(out,1) not closing outgoing proxy"), 1u);

  // Without a state machine the wake-up ends the wait of the loop waiting for work (an idle wait
  // longer than the test's deadline: only the wake-up ends it in time).
  // A reader's run of answers wakes it once, at the run's end; what other threads ask is not held.
  connectorchild_t *plain = connector_createchild(out);
  connector_set_idle_wait(2 * kyt::test::kDeadlineMs);
  const auto woken = [&] { return __atomic_load_n(&plain->woken, __ATOMIC_SEQ_CST) != 0; };
  std::atomic<bool> returned{false};
  const struct {
    const char *why;
    std::function<void()> wake;
  } ways[] = {
      {"a wake-up", [&] { cc_wakeup(plain, CSM_EVENT_ENTRY_IN_QUEUE); }},
      {"a run of answers",
       [&] {
         connector_hold_wakeups(plain);
         cc_wakeup_for_response(plain);
         cc_wakeup_for_response(plain);
         EXPECT_FALSE(woken()) << "held until the run ends";
         connector_release_wakeups();
       }},
      {"an answer on another thread during a run",
       [&] {
         connector_hold_wakeups(plain);
         std::thread([&] { cc_wakeup_for_response(plain); }).join();
         EXPECT_TRUE(eventually([&] { return returned.load(); }));
         connector_release_wakeups();
       }},
  };
  for (const auto &way : ways) {
    SCOPED_TRACE(way.why);
    returned = false;
    std::thread sleeper([&] {
      kyt::CondLock guard(plain->cond);
      connector_waitfornext(plain, nullptr, nullptr);
      returned = true;
    });
    EXPECT_TRUE(
        eventually([&] { return __atomic_load_n(&plain->sleeping, __ATOMIC_SEQ_CST) != 0; }));
    way.wake();
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    sleeper.join();
  }
  connector_set_idle_wait(0);
}

TEST_F(Control, ShouldTerminate) {
  connector_t *out = make("out");
  connectorchild_t *cc = connector_createchild(out);
  struct {
    int instance_bits;
    int removed;
    int expected;
    const char *why;
  } rows[] = {
      {0, 0, 0, "nothing asked"},
      {CC_FLAG_ABORT, 0, 1, "abort"},
      {CC_FLAG_TERMINATE, 0, 1, "terminate"},
      {0, 1, 1, "the connector left the configuration"},
      {CC_FLAG_REFRESH_HOLD, 0, 0, "a refresh holds it: nothing to give up"},
      {CC_FLAG_WRITER_PAUSE | CC_FLAG_BOUNCE, 0, 0, "pause request, bounce"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    cc_clearflags(cc, -1);
    cc_setflags(cc, r.instance_bits);
    if (r.removed) {
      connector_setflags(out, 1, CONNECTOR_FLAG2_REMOVED);
    } else {
      connector_clearflags(out, 1, CONNECTOR_FLAG2_REMOVED);
    }
    EXPECT_EQ(connector_shouldterminate(cc), r.expected);
    EXPECT_EQ(connector_shouldterminate_cb(cc), r.expected);
  }
  EXPECT_EQ(connector_shouldterminate(nullptr), 0);
}

TEST_F(Control, HoldLogsOnceAndReleaseWakes) {
  connector_t *out = make("out");
  connectorchild_t *cc = connector_createchild(out);
  connectorchild_attach_csm(cc);
  connectorchild_t *requester = connector_createchild(make("dorv", CONNECTOR_TYPE_INCOMING));
  connector_hold(requester, out, 0);  // not on hold: nothing
  connector_hold(requester, out, 1);
  connector_hold(requester, out, 1);
  EXPECT_TRUE(connector_getflags(out, 0) & CONNECTOR_FLAG_HOLD);
  EXPECT_EQ(connector_getstate(out) & CONNECTOR_STATE_HOLD, CONNECTOR_STATE_HOLD);
  EXPECT_TRUE(csm_events(cc->csm).empty());
  connector_hold(requester, out, 0);
  connector_hold(requester, out, 0);
  EXPECT_EQ(connector_getflags(out, 0) & CONNECTOR_FLAG_HOLD, 0);
  EXPECT_EQ(csm_events(cc->csm), std::vector<int>{CSM_EVENT_ENTRY_IN_QUEUE})
      << "one release, one wake-up";
  EXPECT_EQ(count("(dorv,0) now on hold: out"), 1u);
  EXPECT_EQ(count("(dorv,0) no longer on hold: out"), 1u);
  connector_hold(nullptr, nullptr, 1);  // neither a connector nor a requester: nothing
  connector_hold(cc, nullptr, 1);       // the requester's own connector
  EXPECT_TRUE(connector_getflags(out, 0) & CONNECTOR_FLAG_HOLD);
}

// Proxy sessions end first, then the outgoing instances they lean on, then the other listeners;
// an instance that does not end is logged and left running.
// A queued entry wakes and claims idle instances (one each on an outgoing connector) and tells
// every state machine. A connector with none idle skips the look at its instances: its count of
// idle ones must follow every way into and out of idleness, or an instance would sleep through
// its entry.
TEST_F(Control, QueuedEntriesWakeIdleInstancesAndStateMachines) {
  connector_t *out = make("out");
  connectorchild_t *a = connector_createchild(out);
  connectorchild_t *b = connector_createchild(out);
  const auto idle = [&] { return __atomic_load_n(&out->idle_instances, __ATOMIC_SEQ_CST); };
  const auto claimed = [](connectorchild_t *cc) {
    return __atomic_exchange_n(&cc->woken, 0, __ATOMIC_SEQ_CST) != 0;
  };
  connector_wakeup_idle(out, 1);
  EXPECT_FALSE(claimed(a) || claimed(b)) << "nobody idle";
  connector_idle_begin(a, CC_IDLE_CONNECT);
  connector_idle_begin(a, CC_IDLE_CONNECT);  // marked again: counted once
  connector_idle_begin(b, CC_IDLE_BOUND);
  EXPECT_EQ(idle(), 2);
  connector_wakeup_idle(out, 1);
  EXPECT_TRUE(claimed(b)) << "an instance with a session first";
  EXPECT_FALSE(claimed(a));
  EXPECT_EQ(idle(), 1);
  connector_idle_end(b, 0);  // claimed already: not counted again
  connector_idle_end(a, 0);
  EXPECT_EQ(idle(), 0);
  connector_idle_begin(a, CC_IDLE_BOUND);
  connector_wakeup_idle(out, 2);
  EXPECT_TRUE(claimed(a));
  EXPECT_EQ(idle(), 0);

  connectorchild_t *m = connector_createchild(out);
  connectorchild_attach_csm(m);
  for (int i = 1; i <= 2; i++) {
    connector_wakeup_idle(out, 1);
    EXPECT_EQ(csm_events(m->csm).size(), static_cast<size_t>(i)) << "every entry, idle or not";
  }
  EXPECT_FALSE(claimed(a) || claimed(b));

  // A reader's run gives its idle wake-ups after the run, summed per connector.
  connector_idle_begin(a, CC_IDLE_BOUND);
  connector_idle_begin(b, CC_IDLE_BOUND);
  connector_hold_wakeups(nullptr);
  connector_wakeup_idle(out, 1);
  connector_wakeup_idle(out, 1);
  EXPECT_FALSE(claimed(a) || claimed(b)) << "held until the run ends";
  EXPECT_EQ(csm_events(m->csm).size(), 2u);
  connector_release_wakeups();
  EXPECT_TRUE(claimed(a) && claimed(b)) << "one per entry queued in the run";
  EXPECT_EQ(csm_events(m->csm).size(), 3u) << "one event for the run";
  connector_wakeup_idle(out, 1);  // after the release nothing is held
  EXPECT_EQ(csm_events(m->csm).size(), 4u);
}

// A waiting session thread is woken by a response only when it can use what the response frees:
// a full window once a quarter of it is open, a thread idle for work never, any other wait always.
TEST_F(Control, ResponsesWakeAWaitingThreadOnlyWhenItCanUseThem) {
  connectorchild_t *cc = connector_createchild(make("out"));
  const struct {
    int window, full, may_send, in_flight;
    bool held;
    bool woken;
    const char *why;
  } rows[] = {
      {100, 1, 0, 99, false, false, "a full window: one answer is not enough"},
      {100, 1, 0, 76, false, false, "a full window: still less than a quarter open"},
      {100, 1, 0, 75, false, true, "a full window: a quarter open"},
      {100, 1, 0, 75, true, true, "the same at the end of a reader's run"},
      {100, 1, 0, 80, true, false, "a run that opened too little"},
      {10, 1, 0, 9, false, false, "a window of 10 waits for 2"},
      {10, 1, 0, 8, false, true, "a window of 10 waits for 2"},
      {1, 1, 0, 0, false, true, "a window of 1 at its one answer"},
      {100, 0, 1, 0, false, false, "idle for work: room is of no use"},
      {100, 0, 0, 50, false, true, "waiting for something else"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    __atomic_store_n(&cc->woken, 0, __ATOMIC_SEQ_CST);
    cc->nopssent.store(r.in_flight);
    connector_set_response_wake(cc, r.window, r.full, r.may_send);
    if (r.held) connector_hold_wakeups(cc);
    cc_wakeup_for_response(cc);
    if (r.held) connector_release_wakeups();
    EXPECT_EQ(__atomic_load_n(&cc->woken, __ATOMIC_SEQ_CST) != 0, r.woken);
    connector_clear_response_wake(cc);
  }
  // Requests pending behind a full window (the units of a long message) wait for the same room:
  // however many there are, a quarter of the window answered wakes the thread to send them.
  __atomic_store_n(&cc->woken, 0, __ATOMIC_SEQ_CST);
  cc->npending_messages.store(150);
  cc->nopssent.store(76);
  connector_set_response_wake(cc, 100, 1, 0);
  cc_wakeup_for_response(cc);
  EXPECT_EQ(__atomic_load_n(&cc->woken, __ATOMIC_SEQ_CST), 0);
  cc->nopssent.store(75);
  cc_wakeup_for_response(cc);
  EXPECT_NE(__atomic_load_n(&cc->woken, __ATOMIC_SEQ_CST), 0);
  // Once the wait is over every response wakes again.
  __atomic_store_n(&cc->woken, 0, __ATOMIC_SEQ_CST);
  connector_clear_response_wake(cc);
  cc->nopssent.store(99);
  cc_wakeup_for_response(cc);
  EXPECT_NE(__atomic_load_n(&cc->woken, __ATOMIC_SEQ_CST), 0);
  cc->nopssent.store(0);
  cc->npending_messages.store(0);
}

TEST_F(Control, ShutdownOrder) {
  connector_t *plain_in = make("plain_in", CONNECTOR_TYPE_INCOMING);
  connector_t *out = make("out");
  connector_t *proxy_in = make("proxy_in", CONNECTOR_TYPE_INCOMING);
  connectorconf_t *cf = connector_conf_begin(proxy_in);
  cf->proxies = static_cast<proxyconfig_t *>(ovk_calloc(1, sizeof(proxyconfig_t)));
  cf->proxies->lock = mutex_create();
  connector_conf_publish(proxy_in);
  std::atomic<int> order{0};
  InstanceLoop a(connector_createchild(plain_in), &order);
  InstanceLoop b(connector_createchild(out), &order);
  InstanceLoop c(connector_createchild(proxy_in), &order);
  InstanceLoop stubborn(connector_createchild(plain_in), &order);
  stubborn.obey = false;
  // Long enough for the obedient ones, short for the one that stays.
  constexpr connector_timing_t kRounds = {10, 20, 50, 20, 10};
  connector_set_timing(&kRounds);
  connector_shutdown();
  a.thread.join();
  b.thread.join();
  c.thread.join();
  EXPECT_EQ(c.ended_as, 0);
  EXPECT_EQ(b.ended_as, 1);
  EXPECT_EQ(a.ended_as, 2);
  EXPECT_EQ(count("Shutting down 3 connectors"), 1u);
  EXPECT_EQ(count("plain_in wantproxy 1 proxies at (nil), skipping"), 1u);
  EXPECT_EQ(count("pausing before closing outgoing..."), 1u);
  EXPECT_EQ(count("pausing before closing incoming..."), 1u);
  EXPECT_EQ(count_general("Connector plain_in has 1 threads still active"), 1u);
  EXPECT_EQ(count_general("Leftover threads: 1 or more"), 1u);
  EXPECT_EQ(count("(plain_in,1) is in state 0x0002 -> alive"),
            static_cast<size_t>(kRounds.shutdown_rounds));
  stubborn.obey = true;
  stubborn.thread.join();
  EXPECT_EQ(stubborn.ended_as, 3);
}

TEST_F(Control, NoConnectorsToShutDown) {
  connector_shutdown();
  EXPECT_EQ(count("No connectors defined."), 1u);
}

// cc_setflags with the abort bit makes a reader blocked in a 30-second read return at once.
TEST_F(Control, AbortWakesABlockedRead) {
  connector_t *out = make("out");
  connectorchild_t *cc = connector_createchild(out);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  cc_new_connection(cc, sv[0]);
  std::atomic<int> result{0};
  std::atomic<pid_t> reading{0};
  std::thread reader([&] {
    FaxData *fb = fd_fb_get(cc->FD);
    char buf[16];
    deadline_t d;
    deadline_init(300, &d);
    reading = kyt::test::thread_id();
    result = xbreadt(fb, buf, sizeof buf, &d);
    fd_fb_release(fb);
  });
  EXPECT_TRUE(eventually([&] { return reading && kyt::test::thread_sleeps(reading); }));
  cc_setflags(cc, CC_FLAG_ABORT);
  reader.join();
  EXPECT_EQ(result, -2) << "ended by the abort, not by its deadline (-1)";
  fd_fb_release(cc->FD);  // the session's reference
  close(sv[1]);
}

// Clearing at exit stops and joins instance threads, readers and route workers before freeing
// their records; a connector with a thread that does not end is not freed under it.
TEST_F(Control, ClearingStopsAndJoinsFirst) {
  connector_t *out = make("out");
  connectorchild_t *cc = connector_createchild(out);
  auto session = std::make_unique<InstanceLoop>(cc);
  auto reader = std::make_unique<ReaderLoop>(cc, true);
  Worker router([out](ovkthread_t *) {
    connector_routeworker_enter(out);
    while (!connector_routeworker_shouldstop(out)) {
      connector_routeworker_checkrefresh(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    connector_routeworker_exit(out);
  });
  connector_set_timing(&kPatient);
  connectors_clear();
  EXPECT_EQ(connectors, nullptr);
  EXPECT_TRUE(eventually([&] { return session->thread.done() && reader->thread.done(); }));
  EXPECT_TRUE(eventually([&] { return router.done(); }));
  session.reset();
  reader.reset();

  connector_set_timing(&kFast);
  connector_t *stuck = make("stuck");
  connector_init();
  auto loop = std::make_unique<InstanceLoop>(connector_createchild(stuck));
  loop->obey = false;
  connectors_clear();
  EXPECT_FALSE(loop->thread.done());
  EXPECT_EQ(count_general("stuck 1 thread did not end: the connector is not freed"), 1u);
  loop->obey = true;
  loop->thread.join();
  loop.reset();
  connector_free(stuck);
  stuck = nullptr;
  connector_init();
}

TEST_F(Control, RerouteOfRemovedConnectors) {
  connector_t *gone = make("gone");
  connector_t *closed = make("closed");
  connector_setflags(gone, 1, CONNECTOR_FLAG2_REMOVED);
  connector_setflags(closed, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
  for (const char *name : {"gone", "closed"}) {
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_CONNECTOR, name);
    qe_option_add(qe, DORV_KEY_ROUTE, name);
    connector_t *c = connector_getbyname2(name, 1);
    kyt::MutexLock guard(c->queuelock);
    kyt::StackVbuf<8> key(" ");
    auto queue = list_create(LISTTYPE_AVL_VOREL, queuecompare,
                             [](void *item) { qe_free0(static_cast<QE *>(item)); });
    list_insert(queue, qe);
    tree_setvalue(c->queues, key.get(), queue);
  }
  const int orphans = orphans_size();
  connector_reroute_if_needed();
  EXPECT_EQ(count_general("gone connector removed from config"), 1u);
  EXPECT_EQ(count_general("closed connector removed from config"), 1u);
  EXPECT_EQ(orphans_size(), orphans + 1);  // the removed connector's entry found no place
  EXPECT_GT(gone->last_reroute, 0);
  connector_verifyall();
  orphans_flush(0);
  for (connector_t *c : {gone, closed}) {
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(
        c->queues, [](void *q, void *) { list_destroy(static_cast<list_t *>(q)); }, nullptr);
    tree_clear(c->queues);
  }
}

}  // namespace
