// The connection state machine. First its event tables over machines without a thread: every
// (state, event) pair, the state it leads to and whether it wakes the thread, seen on the
// self-pipe while a socket is attached and on the condition otherwise. Then whole sessions with
// the instance threads looping on the machine, the test line driver as the protocol and its
// scriptable peer on loopback.
#include "connector/csm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorcontrol.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/cond.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "foundation/url.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "support/connectorfixture.h"
#include "support/csmpasses.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"

namespace {

constexpr int kAllStates[] = {
    CSM_STATE_IDLE,
    CSM_STATE_LISTENING,
    CSM_STATE_FAILED,
    CSM_STATE_ERROR,
    CSM_STATE_CONNECTING,
    CSM_STATE_CONNECTED_OUT,
    CSM_STATE_BIND_OUT,
    CSM_STATE_BIND_SENT,
    CSM_STATE_SET_BOUND,
    CSM_STATE_CONNECTED_IN,
    CSM_STATE_BOUND,
    CSM_STATE_BOUND_SEND_REPLY,
    CSM_STATE_ACTIVE,
    CSM_STATE_SEND_PDUS,
    CSM_STATE_WINDOW_FULL,
    CSM_STATE_CLOSING_OUT,
    CSM_STATE_UNBIND_SENT,
    CSM_STATE_DISCONNECTED,
    CSM_STATE_GET_PROXY_IN,
    CSM_STATE_PROXY_SLAVE_BIND,
    CSM_STATE_PROXY_SLAVE_BINDING,
    CSM_STATE_PROXY_BEFORE_BIND,
    CSM_STATE_PROXY_BIND_OUT,
    CSM_STATE_PROXY_BIND_SENT,
    CSM_STATE_PROXY_SLAVE_BOUND,
    CSM_STATE_STOP_PROXY,
    CSM_STATE_TERMINATED,
};
constexpr int kEvents = 22;
constexpr int kAny = -1;   // a row for every state
constexpr int kSame = -1;  // the state stays

// One rule of the tables: the first row that matches a (state, event, proxy) triple decides.
struct Rule {
  int state;  // kAny: every state
  int event;
  int proxy;  // -1 either, 0 without PROXY, 1 with it
  int to;     // kSame: unchanged
  int flags;  // added to the machine's flags
  bool wake;
  const char *why;
};

// The events decided by the event alone come first; then those decided by the state.
const Rule kRules[] = {
    {kAny, CSM_EVENT_TERMINATE, -1, kSame, CSM_FLAG_TERMINATE, true, "terminate asked"},
    {kAny, CSM_EVENT_BIND_RESPONSE_SENT, -1, kSame, CSM_FLAG_BIND_RESPONSE_SENT, true,
     "the server wrote its bind answer"},
    {kAny, CSM_EVENT_GOT_UNBIND_REQUEST, -1, CSM_STATE_DISCONNECTED, 0, true,
     "the peer unbinds in any state"},
    {CSM_STATE_CONNECTING, CSM_EVENT_READ_FATAL, -1, CSM_STATE_FAILED, 0, true, "a failed connect"},
    {CSM_STATE_BIND_OUT, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, 0, true,
     "lost before the bind"},
    {CSM_STATE_BIND_SENT, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, 0, true,
     "lost while binding, even on a proxy"},
    {CSM_STATE_SET_BOUND, CSM_EVENT_READ_FATAL, -1, CSM_STATE_DISCONNECTED, 0, true,
     "lost just bound"},
    {CSM_STATE_DISCONNECTED, CSM_EVENT_READ_FATAL, -1, kSame, 0, true, "already going"},
    {kAny, CSM_EVENT_READ_FATAL, 1, CSM_STATE_STOP_PROXY, 0, true, "a proxy session stops"},
    {kAny, CSM_EVENT_READ_FATAL, 0, CSM_STATE_DISCONNECTED, 0, true, "lost"},
    {kAny, CSM_EVENT_BIND, -1, kSame, CSM_FLAG_PROXY_CAN_BIND, true, "the slave may bind"},
    {kAny, CSM_EVENT_UNBIND, -1, kSame, CSM_FLAG_UNBIND, true, "a gentle close asked"},
    {CSM_STATE_IDLE, CSM_EVENT_ALL_PROXIES_GONE, -1, kSame, 0, false, "nothing to lose idle"},
    {CSM_STATE_LISTENING, CSM_EVENT_ALL_PROXIES_GONE, -1, kSame, 0, false,
     "nothing to lose listening"},
    {kAny, CSM_EVENT_ALL_PROXIES_GONE, -1, kSame, CSM_FLAG_ALL_PROXIES_GONE, false,
     "noted, never wakes"},
    {CSM_STATE_IDLE, CSM_EVENT_DATA_TO_SEND, -1, kSame, 0, true, "idle: the wake alone"},
    {CSM_STATE_ACTIVE, CSM_EVENT_DATA_TO_SEND, -1, CSM_STATE_SEND_PDUS, 0, true, "send now"},
    {kAny, CSM_EVENT_DATA_TO_SEND, -1, kSame, 0, false, "busy otherwise: ignored"},
    {CSM_STATE_ACTIVE, CSM_EVENT_WINDOW_IS_FULL, -1, CSM_STATE_WINDOW_FULL, 0, false,
     "window full, no wake"},
    {CSM_STATE_SEND_PDUS, CSM_EVENT_WINDOW_IS_FULL, -1, CSM_STATE_WINDOW_FULL, 0, false,
     "window full while sending, no wake"},
    {kAny, CSM_EVENT_WINDOW_IS_FULL, -1, kSame, 0, false, "ignored elsewhere"},

    {CSM_STATE_IDLE, CSM_EVENT_ENTRY_IN_QUEUE, -1, kSame, 0, true, "work for an idle instance"},
    {CSM_STATE_IDLE, CSM_EVENT_OK_TO_CONNECT, -1, CSM_STATE_CONNECTING, 0, true,
     "a forced close ended or a master claimed this slave"},
    {CSM_STATE_CONNECTING, CSM_EVENT_CONNECTED, -1, CSM_STATE_CONNECTED_OUT, 0, false,
     "connected, no wake: the thread fed it"},
    {CSM_STATE_BIND_SENT, CSM_EVENT_GOT_BIND_RESPONSE, -1, CSM_STATE_SET_BOUND, 0, true,
     "bound without a status"},
    {CSM_STATE_CONNECTED_IN, CSM_EVENT_GOT_BIND_RESPONSE, -1, CSM_STATE_DISCONNECTED, 0, true,
     "a bind answer on the server side"},
    {CSM_STATE_CONNECTED_IN, CSM_EVENT_CAN_RECEIVE, -1, kSame, CSM_FLAG_ADD_SESSION, false,
     "the client may receive"},
    {CSM_STATE_CONNECTED_IN, CSM_EVENT_GOT_BIND_REQUEST, 1, CSM_STATE_PROXY_SLAVE_BIND, 0, true,
     "a proxy master forwards the bind"},
    {CSM_STATE_CONNECTED_IN, CSM_EVENT_GOT_BIND_REQUEST, 0, CSM_STATE_BOUND, 0, true,
     "a client binds"},
    {CSM_STATE_BOUND, CSM_EVENT_ENTRY_IN_QUEUE, -1, kSame, 0, true, "work while bound"},
    {CSM_STATE_ACTIVE, CSM_EVENT_ENTRY_IN_QUEUE, -1, kSame, 0, true, "work while active"},
    {CSM_STATE_ACTIVE, CSM_EVENT_GOT_MSG_RESPONSE, -1, kSame, 0, true, "a response"},
    {CSM_STATE_SEND_PDUS, CSM_EVENT_GOT_MSG_RESPONSE, -1, kSame, 0, true,
     "a response while sending"},
    {CSM_STATE_WINDOW_FULL, CSM_EVENT_GOT_MSG_RESPONSE, -1, CSM_STATE_SEND_PDUS, 0, true,
     "room in the window"},
    {CSM_STATE_CLOSING_OUT, CSM_EVENT_GOT_UNBIND_RESPONSE, -1, CSM_STATE_DISCONNECTED, 0, false,
     "answered at once, no wake"},
    {CSM_STATE_CLOSING_OUT, CSM_EVENT_UNBIND_SENT, -1, CSM_STATE_UNBIND_SENT, 0, false,
     "the logout went, no wake"},
    {CSM_STATE_UNBIND_SENT, CSM_EVENT_GOT_UNBIND_RESPONSE, -1, CSM_STATE_DISCONNECTED, 0, true,
     "the logout answered"},
    {CSM_STATE_GET_PROXY_IN, CSM_EVENT_CONNECTED, -1, CSM_STATE_CONNECTED_IN, 0, false,
     "a slave reserved, no wake"},
    {CSM_STATE_PROXY_SLAVE_BIND, CSM_EVENT_SLAVE_IS_BOUND, -1, CSM_STATE_BOUND, 0, true,
     "the slave bound"},
    {CSM_STATE_PROXY_SLAVE_BINDING, CSM_EVENT_SLAVE_IS_BOUND, -1, CSM_STATE_BOUND, 0, true,
     "the slave bound while we waited"},
    {CSM_STATE_PROXY_BIND_SENT, CSM_EVENT_GOT_BIND_RESPONSE, -1, CSM_STATE_PROXY_SLAVE_BOUND, 0,
     true, "the slave's SMSC answered"},
};

const Rule *rule_for(int state, int event, bool proxy) {
  for (const Rule &r : kRules) {
    if ((r.state == kAny || r.state == state) && r.event == event &&
        (r.proxy < 0 || r.proxy == (proxy ? 1 : 0))) {
      return &r;
    }
  }
  return nullptr;
}

// A machine without a thread, on its own condition.
class Machine {
 public:
  Machine() : cond_(ovkcond_create()), csm_(csm_create(cond_)) {}
  ~Machine() {
    csm_free(csm_);
    ovkcond_free(cond_);
  }
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  csm_t *get() const { return csm_; }
  ovkcond_t *cond() const { return cond_; }
  int state() const {
    int s = -1;
    csm_peek(csm_, &s, nullptr);
    return s;
  }
  int flags() const {
    int f = 0;
    csm_peek(csm_, nullptr, &f);
    return f;
  }

 private:
  ovkcond_t *cond_;
  csm_t *csm_;
};

TEST(CsmTables, EveryStateAndEventAsTheTablesSay) {
  ASSERT_EQ(std::size(kAllStates), 27u);
  for (const bool proxy : {false, true}) {
    for (const int state : kAllStates) {
      for (int event = 0; event < kEvents; event++) {
        SCOPED_TRACE(std::string(csm_state_name(state)) + " + " + csm_event_name(event) +
                     (proxy ? " (proxy)" : ""));
        Machine m;
        ASSERT_NE(m.get(), nullptr);
        // A socket is attached: a wake-up is a byte in the self-pipe.
        const int base = CSM_FLAG_RUN_EVENT_LOOP | (proxy ? CSM_FLAG_PROXY : 0);
        csm_poke(m.get(), state, base);
        EXPECT_EQ(csm_handle_event(m.get(), event, nullptr), 1);
        const Rule *r = rule_for(state, event, proxy);
        const int to = r && r->to != kSame ? r->to : state;
        EXPECT_EQ(m.state(), to) << (r ? r->why : "ignored");
        EXPECT_EQ(m.flags(), base | (r ? r->flags : 0)) << (r ? r->why : "ignored");
        EXPECT_EQ(csm_drain_wakeups(m.get()), r && r->wake ? 1 : 0) << (r ? r->why : "ignored");
      }
    }
  }
}

TEST(CsmTables, BindResponseStatusDecides) {
  const int zero = 0, refused = 14;
  const struct {
    int state;
    const int *status;
    int to;
    const char *why;
  } rows[] = {
      {CSM_STATE_BIND_SENT, nullptr, CSM_STATE_SET_BOUND, "no status binds"},
      {CSM_STATE_BIND_SENT, &zero, CSM_STATE_SET_BOUND, "status 0 binds"},
      {CSM_STATE_BIND_SENT, &refused, CSM_STATE_DISCONNECTED, "a refusal disconnects"},
      {CSM_STATE_PROXY_BIND_SENT, &refused, CSM_STATE_PROXY_SLAVE_BOUND,
       "a proxy slave hands any answer to its master"},
  };
  for (const auto &r : rows) {
    Machine m;
    csm_poke(m.get(), r.state, 0);
    csm_handle_event(m.get(), CSM_EVENT_GOT_BIND_RESPONSE, const_cast<int *>(r.status));
    EXPECT_EQ(m.state(), r.to) << r.why;
  }
}

// Without a socket the thread sleeps on the condition: a wake-up signals it and the pipe stays
// empty; an event that does not wake leaves the sleeper to its time-out.
TEST(CsmTables, WithoutASocketTheConditionIsSignalled) {
  const struct {
    int state;
    int event;
    bool wakes;
  } rows[] = {
      {CSM_STATE_IDLE, CSM_EVENT_ENTRY_IN_QUEUE, true},
      {CSM_STATE_IDLE, CSM_EVENT_TERMINATE, true},
      {CSM_STATE_ACTIVE, CSM_EVENT_WINDOW_IS_FULL, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(csm_state_name(r.state)) + " + " + csm_event_name(r.event));
    Machine m;
    csm_poke(m.get(), r.state, 0);
    std::atomic<int> result{-1};
    std::atomic<bool> waiting{false};
    std::thread sleeper([&] {
      kyt::CondLock guard(m.cond());
      waiting = true;
      // Spurious wake-ups aside, only the signal ends this wait early.
      result = ovkcond_wait(m.cond(), r.wakes ? kyt::test::kDeadlineMs : 300);
    });
    EXPECT_TRUE(kyt::test::eventually([&] { return waiting.load(); }));
    csm_handle_event(m.get(), r.event, nullptr);  // takes the mutex: the sleeper waits by then
    sleeper.join();
    EXPECT_EQ(result, r.wakes ? 0 : ETIMEDOUT);
    EXPECT_EQ(csm_drain_wakeups(m.get()), 0) << "no byte without a socket";
  }
}

// However many events come while the thread is away from its loop, one byte waits in the pipe:
// a feeder never waits for room in it.
TEST(CsmTables, OneByteInThePipeUntilItIsDrained) {
  Machine m;
  csm_poke(m.get(), CSM_STATE_ACTIVE, CSM_FLAG_RUN_EVENT_LOOP);
  for (int i = 0; i < 100000; i++) csm_handle_event(m.get(), CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
  EXPECT_EQ(csm_drain_wakeups(m.get()), 1);
  csm_handle_event(m.get(), CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
  EXPECT_EQ(csm_drain_wakeups(m.get()), 1) << "drained: the next wake-up writes again";
}

TEST(CsmTables, NamesAndAMissingMachine) {
  EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_TERMINATE, nullptr), 0);
  EXPECT_STREQ(csm_state_name(CSM_STATE_PROXY_SLAVE_BOUND), "PROXY_SLAVE_BOUND");
  // Every state has a name of its own (the pass lines are read by it); values between the states
  // and beyond both ends have none.
  std::set<std::string> names;
  for (const int state : kAllStates) {
    const std::string name = csm_state_name(state);
    EXPECT_NE(name, "unknown") << state;
    EXPECT_TRUE(names.insert(name).second) << name << " names two states";
  }
  for (const int value : {-1, 4, 98, 100, 1000}) {
    EXPECT_STREQ(csm_state_name(value), "unknown") << value;
  }
  EXPECT_STREQ(csm_event_name(CSM_EVENT_CAN_RECEIVE), "CAN_RECEIVE");
  EXPECT_STREQ(csm_event_name(kEvents), "unknown");
  EXPECT_STREQ(csm_event_name(-1), "unknown");
  Machine m;
  EXPECT_STREQ(csm_flag_name(m.get()), "-");
  csm_poke(m.get(), CSM_STATE_IDLE, CSM_FLAG_RUN_EVENT_LOOP | CSM_FLAG_PROXY);
  EXPECT_STREQ(csm_flag_name(m.get()), "PROXY | RUN_EVENT_LOOP");
  csm_poke(m.get(), CSM_STATE_IDLE, CSM_FLAG_SESSION_OK | CSM_FLAG_TERMINATE);
  EXPECT_STREQ(csm_flag_name(m.get()), "TERMINATE | SESSION_OK");
  EXPECT_EQ(csm_libevent_initialized, 1);
}

// ---- Sessions ----

using kyt::test::LinePeer;
using kyt::test::LinePeerRule;
namespace lp = kyt::test::lineproto;
using lp::Kind;

// The monotonic clock runs on with the real one, `shift` seconds ahead: a test moves it on while
// read deadlines and waits keep real time.
std::atomic<long> shift{0};
void shifted_monotonic(struct timespec *ts) {
  clock_gettime(CLOCK_MONOTONIC, ts);
  ts->tv_sec += shift.load();
}

class CsmSessions : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    shift = 0;
    xtime_set_clocks(nullptr, shifted_monotonic);
    connector_set_timing(&kPatient);
    persistfiles = 0;
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    ovkthread_joinzombies();
    persistfiles = 1;
    xtime_set_clocks(nullptr, nullptr);
  }

  // An outgoing connector under the state machine to 127.0.0.1:port, logging in as user/secret,
  // with a window of ten; `change` adjusts its configuration.
  template <class Change>
  connector_t *outgoing(const char *name, int port, int instances, Change change,
                        kyt::test::LineDriverOptions options = {}) {
    connector_t *c = make(name);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      cf->opsmaxoutstanding = cf->opsmaxpending = 10;
      cf->opsentexpires = 30;
      connector_option_add(c, DORV_KEY_USERNAME, "user");
      connector_option_add(c, DORV_KEY_PASSWORD, "secret");
      change(cf);
    });
    connector_set_instances(c, instances);
    connector_setflags(c, 2, CONNECTOR_FLAG3_CSM);
    kyt::test::linedriver_install(c, std::move(options));
    return c;
  }
  connector_t *outgoing(const char *name, int port, int instances) {
    return outgoing(name, port, instances, [](connectorconf_t *) {});
  }

  // An incoming connector under the state machine listening on a free port (in_port).
  template <class Change>
  connector_t *incoming(const char *name, int instances, Change change,
                        kyt::test::LineDriverOptions options = {}) {
    in_port = kyt::test::free_tcp_port();
    connector_t *c = make(name, CONNECTOR_TYPE_INCOMING);
    const std::string url = "127.0.0.1:" + std::to_string(in_port);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      change(cf);
    });
    connector_set_instances(c, instances);
    connector_setflags(c, 2, CONNECTOR_FLAG3_CSM);
    kyt::test::linedriver_install(c, std::move(options));
    return c;
  }

  static QE *entry(int n) {
    QE *qe = qe_create();
    const std::string id = std::to_string(n);
    qe_set_id(qe, n, id.c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, ("m" + id).c_str());
    return qe;
  }

  static bool begins_with(const std::vector<std::string> &seen,
                          const std::vector<std::string> &start) {
    return seen.size() >= start.size() && std::equal(start.begin(), start.end(), seen.begin());
  }
  static bool contains_in_order(const std::vector<std::string> &seen,
                                const std::vector<std::string> &wanted) {
    return kyt::test::in_order(seen, wanted);
  }
  static std::string joined(const std::vector<std::string> &v) { return kyt::test::joined(v); }

  int in_port = 0;
};

// An entry waiting before the thread starts takes the instance from IDLE to ACTIVE; a thousand go
// out within a window of ten; the idle time-out unbinds and the machine is IDLE again.
TEST_F(CsmSessions, OutgoingSendsTheQueueThenUnbindsToIdle) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer centre(LinePeer::Role::kCentre);
  LinePeerRule slow;
  slow.delay_ms = 1;  // answers come a little later: the window fills
  centre.set_rule(Kind::kSubmit, slow);
  centre.set_counting_only(false);
  connector_t *c =
      outgoing("out", centre.port(), 1, [](connectorconf_t *cf) { cf->idletimeout = 2; });
  constexpr int kMessages = 1000;
  for (int i = 1; i <= kMessages; i++) ASSERT_EQ(connector_addqe(c, entry(i)), 0);
  connector_start_threads();
  ASSERT_TRUE(centre.wait_count(Kind::kSubmit, kMessages, 30000));
  ASSERT_TRUE(centre.wait_for(Kind::kLogout)) << "the idle time-out unbinds";
  ASSERT_TRUE(centre.wait_closed());
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_IDLE; }));
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_IDLE);
  EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
  EXPECT_EQ(centre.received(Kind::kLogin), 1);
  EXPECT_EQ(centre.connections(), 1);
  std::vector<std::string> texts;
  for (const auto &l : centre.lines()) {
    if (l.parsed && l.line.kind == Kind::kSubmit) texts.push_back(l.line.text);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()) - texts.begin(), kMessages)
      << "each message once";
  const std::vector<std::string> seen = csm_folded_states("(out,0)");
  EXPECT_TRUE(begins_with(seen, {"IDLE", "CONNECTING", "CONNECTED_OUT", "BIND_OUT", "BIND_SENT",
                                 "SET_BOUND", "ACTIVE"}))
      << joined(seen);
  EXPECT_TRUE(contains_in_order(seen, {"ACTIVE", "WINDOW_FULL", "SEND_PDUS", "ACTIVE",
                                       "CLOSING_OUT", "UNBIND_SENT", "DISCONNECTED", "IDLE"}))
      << joined(seen);
  EXPECT_EQ(events("out", "DISCONNECT"), 1u);
}

// A STATIC instance below PERSISTENT_INSTANCES connects with nothing to send; the other sleeps.
TEST_F(CsmSessions, StaticPersistentInstanceConnectsWithAnEmptyQueue) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer centre(LinePeer::Role::kCentre);
  connector_t *c =
      outgoing("out", centre.port(), 2, [](connectorconf_t *cf) { cf->persistent_instances = 1; });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  connector_start_threads();
  ASSERT_TRUE(centre.wait_count(Kind::kLogin, 1));
  connectorchild_t *first = connector_getchild(c, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(first) == CSM_STATE_ACTIVE; }));
  xpause(1500);  // the second instance has looked for work more than once
  EXPECT_EQ(centre.connections(), 1);
  EXPECT_EQ(csm_state_of(connector_getchild(c, 1)), CSM_STATE_IDLE);
  EXPECT_EQ(csm_state_of(first), CSM_STATE_ACTIVE);
}

// A refused connect goes through FAILED back to IDLE; the entry is given back to the queue and
// tried again.
TEST_F(CsmSessions, RefusedConnectFailsAndTheEntryIsRetried) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  const int port = kyt::test::free_tcp_port();  // nothing listens there
  connector_t *c = outgoing("out", port, 1, [](connectorconf_t *cf) { cf->retrytime = 1; });
  ASSERT_EQ(connector_addqe(c, entry(7)), 0);
  connector_start_threads();
  // The second attempt has failed once the pass after it began in FAILED.
  ASSERT_TRUE(eventually([&] {
    const auto seen = csm_folded_states("(out,0)");
    return count("(CONNECTING) flags 0x00 (-) cc_flags 0x0000 qe 7") >= 2 &&
           std::count(seen.begin(), seen.end(), "FAILED") >= 2;
  })) << joined(csm_folded_states("(out,0)"));
  EXPECT_TRUE(begins_with(csm_folded_states("(out,0)"),
                          {"IDLE", "CONNECTING", "FAILED", "IDLE", "CONNECTING", "FAILED"}))
      << joined(csm_folded_states("(out,0)"));
}

// A logout the centre never answers ends the session at the first pass after the monotonic
// second of sending plus 5, though the centre keeps the connection.
TEST_F(CsmSessions, UnansweredLogoutEndsFiveSecondsAfterSending) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer centre(LinePeer::Role::kCentre);
  LinePeerRule silent;
  silent.silent = true;
  centre.set_rule(Kind::kLogout, silent);
  connector_t *c = outgoing("out", centre.port(), 1, [](connectorconf_t *cf) {
    cf->persistent_instances = 1;
    cf->idletimeout = 1;
  });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  connector_start_threads();
  ASSERT_TRUE(centre.wait_for(Kind::kLogout));
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_UNBIND_SENT; }));
  shift = 3;
  xpause(1000);  // at most the second of sending plus 5: not yet
  EXPECT_EQ(csm_state_of(cc), CSM_STATE_UNBIND_SENT);
  EXPECT_EQ(centre.open_connections(), 1);
  shift = 6;
  EXPECT_TRUE(eventually([&] {
    return contains_in_order(csm_folded_states("(out,0)"), {"UNBIND_SENT", "DISCONNECTED"});
  })) << joined(csm_folded_states("(out,0)"));
  EXPECT_TRUE(eventually([&] { return count("(out,0) close fd") >= 1; }));
}

// The centre drops the connection with a window of submits outstanding: the session goes down,
// those entries come back, and the next session sends every entry.
TEST_F(CsmSessions, ConnectionLostMidWindowSendsEverythingOnTheNextSession) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer centre(LinePeer::Role::kCentre);
  LinePeerRule slow;
  slow.delay_ms = 200;
  centre.set_rule(Kind::kSubmit, slow);
  // The first connection ends with the login and a full window of five submits unanswered.
  centre.set_close_after(6, 1);
  connector_t *c = outgoing("out", centre.port(), 1, [](connectorconf_t *cf) {
    cf->retrytime = 1;
    cf->opsmaxoutstanding = cf->opsmaxpending = 5;
  });
  constexpr int kMessages = 20;
  for (int i = 1; i <= kMessages; i++) ASSERT_EQ(connector_addqe(c, entry(i)), 0);
  connector_start_threads();
  auto delivered = [&] {
    std::vector<std::string> texts;
    for (const auto &l : centre.lines()) {
      if (l.parsed && l.line.kind == Kind::kSubmit && l.connection > 0) {
        texts.push_back(l.line.text);
      }
    }
    std::sort(texts.begin(), texts.end());
    return std::unique(texts.begin(), texts.end()) - texts.begin();
  };
  const bool ok = eventually([&] { return delivered() == kMessages; });
  EXPECT_TRUE(ok) << delivered();
  EXPECT_GE(centre.connections(), 2);
  EXPECT_TRUE(
      contains_in_order(csm_folded_states("(out,0)"), {"DISCONNECTED", "IDLE", "CONNECTING"}))
      << joined(csm_folded_states("(out,0)"));
}

// Clients bind, submit and unbind; a session that may receive is counted while bound, one that may
// not never is, and every disconnect leaves the counts exact. A client that never binds is dropped
// by the idle time-out and the instance listens again.
TEST_F(CsmSessions, IncomingSessionsAreCountedExactly) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  std::atomic<int> logins{0};
  kyt::test::LineDriverOptions options;
  options.may_receive = [&](const std::string &) { return logins++ == 0; };
  connector_t *c = incoming(
      "in", 2, [](connectorconf_t *) {}, options);
  connector_start_threads();
  auto sessions = [&] { return connector_sessions_count(c, "u", "127.0.0.1"); };

  LinePeer a(LinePeer::Role::kClient, in_port);
  ASSERT_TRUE(a.connected());
  const auto login_a = a.wait_answer(a.send_login("u", "pw"));
  ASSERT_TRUE(login_a);
  EXPECT_EQ(login_a->status, 0);
  ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
  constexpr int kMessages = 1000;
  for (int i = 0; i < kMessages; i++) a.send_submit("123", "456", "s" + std::to_string(i));
  ASSERT_TRUE(a.wait_count(Kind::kResp, kMessages + 1, 20000));
  EXPECT_EQ(kyt::test::linedriver_received(c).size(), static_cast<size_t>(kMessages));

  LinePeer b(LinePeer::Role::kClient, in_port);
  const auto login_b = b.wait_answer(b.send_login("u", "pw"));
  ASSERT_TRUE(login_b);
  EXPECT_EQ(login_b->status, 0);
  xpause(300);
  EXPECT_EQ(sessions(), 1) << "bound, but may not receive: not counted";
  ASSERT_TRUE(b.wait_answer(b.send_request(Kind::kUnbind)));
  ASSERT_TRUE(b.wait_closed());
  xpause(300);
  EXPECT_EQ(sessions(), 1) << "the uncounted session takes nothing off the count";
  ASSERT_TRUE(a.wait_answer(a.send_request(Kind::kUnbind)));
  ASSERT_TRUE(a.wait_closed());
  EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(contains_in_order(
      csm_folded_states("(in,0)"),
      {"IDLE", "LISTENING", "CONNECTED_IN", "BOUND", "SET_BOUND", "ACTIVE", "DISCONNECTED"}))
      << joined(csm_folded_states("(in,0)"));
}

// A client whose login is refused gets the refusal, then the connection ends; one that never
// logs in is dropped by the idle time-out; either way the instance serves the next client.
TEST_F(CsmSessions, ClientsThatNeverBindAreDropped) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  kyt::test::LineDriverOptions options;
  options.logins = {{"u", "pw"}};
  connector_t *c = incoming(
      "in", 1, [](connectorconf_t *cf) { cf->idletimeout = 1; }, options);
  connector_start_threads();
  connectorchild_t *cc = connector_getchild(c, 0);

  LinePeer refused(LinePeer::Role::kClient, in_port);
  const auto answer = refused.wait_answer(refused.send_login("u", "wrong"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, lp::kStatusLoginRefused);
  EXPECT_TRUE(refused.wait_closed(1500)) << "at once, not after the idle time-out";
  EXPECT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_LISTENING; }));

  LinePeer mute(LinePeer::Role::kClient, in_port);
  ASSERT_TRUE(mute.connected());
  EXPECT_TRUE(mute.wait_closed(5000));
  EXPECT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_LISTENING; }));

  LinePeer next(LinePeer::Role::kClient, in_port);
  const auto login = next.wait_answer(next.send_login("u", "pw"));
  ASSERT_TRUE(login) << "the instance serves the next client";
  EXPECT_EQ(login->status, 0);
  EXPECT_TRUE(eventually([&] { return connector_sessions_count(c, "u", "127.0.0.1") == 1; }));
}

// A terminate request walks a bound session down (logout, disconnect) and ends the thread; an
// idle instance ends at once.
TEST_F(CsmSessions, TerminateWalksEverySessionDownAndEndsTheThread) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  LinePeer centre(LinePeer::Role::kCentre);
  connector_t *c =
      outgoing("out", centre.port(), 2, [](connectorconf_t *cf) { cf->persistent_instances = 1; });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  connector_t *in = incoming("in", 1, [](connectorconf_t *) {});
  connector_start_threads();
  connectorchild_t *active = connector_getchild(c, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(active) == CSM_STATE_ACTIVE; }));
  LinePeer client(LinePeer::Role::kClient, in_port);
  connectorchild_t *listener = connector_getchild(in, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(listener) == CSM_STATE_CONNECTED_IN; }));

  cc_signalone(active);
  cc_signalone(connector_getchild(c, 1));
  cc_signalone(listener);
  EXPECT_TRUE(centre.wait_for(Kind::kLogout)) << "the bound session logs out";
  EXPECT_TRUE(centre.wait_closed());
  EXPECT_TRUE(client.wait_closed()) << "the unbound one is closed";
  EXPECT_TRUE(eventually([&] {
    return !connector_getchild(c, 0) && !connector_getchild(c, 1) && !connector_getchild(in, 0);
  })) << "every thread left its slot";
  EXPECT_TRUE(contains_in_order(csm_folded_states("(out,0)"),
                                {"ACTIVE", "CLOSING_OUT", "UNBIND_SENT", "DISCONNECTED", "IDLE"}))
      << joined(csm_folded_states("(out,0)"));
  EXPECT_TRUE(
      contains_in_order(csm_folded_states("(in,0)"), {"CONNECTED_IN", "DISCONNECTED", "IDLE"}))
      << joined(csm_folded_states("(in,0)"));
}

// Threads that feed a running machine at full speed: no race, no lock-order inversion (under
// ThreadSanitizer), and the session still sends everything it is given.
TEST_F(CsmSessions, FeedersAtFullSpeedWhileTheThreadRuns) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  log.apply_loglevel(XLOG_INFO);  // millions of DEBUG lines would measure the log, not the machine
  LinePeer centre(LinePeer::Role::kCentre);
  connector_t *c =
      outgoing("out", centre.port(), 1, [](connectorconf_t *cf) { cf->persistent_instances = 1; });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  connector_start_threads();
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_ACTIVE; }));
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  const int kinds[] = {CSM_EVENT_ENTRY_IN_QUEUE, CSM_EVENT_GOT_MSG_RESPONSE,
                       CSM_EVENT_DATA_TO_SEND,   CSM_EVENT_WINDOW_IS_FULL,
                       CSM_EVENT_NONE,           CSM_EVENT_TIMEOUT_ETC};
  for (int t = 0; t < 8; t++) {
    feeders.emplace_back([&, t] {
      for (int i = t; !stop; i++) csm_handle_event(cc->csm, kinds[i % std::size(kinds)], nullptr);
    });
  }
  constexpr int kMessages = 100;
  for (int i = 1; i <= kMessages; i++) ASSERT_EQ(connector_addqe(c, entry(i)), 0);
  const bool sent = centre.wait_count(Kind::kSubmit, kMessages, 20000);
  stop = true;
  for (auto &f : feeders) f.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_ACTIVE; }))
      << "back to ACTIVE once the events stop";
}

// The machine's thread held in a slow write: feeders never wait for it, and once it is free it is
// woken exactly once for all they fed.
std::mutex slow_lock;
std::condition_variable slow_changed;
bool slow_entered = false, slow_released = false;
int slow_keepalive(connectorthread_t *) {
  std::unique_lock<std::mutex> guard(slow_lock);
  if (slow_entered) return 0;
  slow_entered = true;
  slow_changed.notify_all();
  slow_changed.wait(guard, [] { return slow_released; });
  return 0;
}

TEST_F(CsmSessions, ThreadInASlowWriteBlocksNoFeederAndWakesOnce) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  slow_entered = slow_released = false;
  LinePeer centre(LinePeer::Role::kCentre);
  connector_t *c = outgoing("out", centre.port(), 1, [](connectorconf_t *cf) {
    cf->persistent_instances = 1;
    cf->keepalive = 1;
  });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  c->func_keepalive = slow_keepalive;
  connector_start_threads();
  {
    std::unique_lock<std::mutex> guard(slow_lock);
    ASSERT_TRUE(slow_changed.wait_for(guard, std::chrono::seconds(8), [] { return slow_entered; }));
  }
  connectorchild_t *cc = connector_getchild(c, 0);
  log.apply_loglevel(XLOG_INFO);
  std::atomic<int> done{0};
  std::vector<std::thread> feeders;
  for (int t = 0; t < 8; t++) {
    feeders.emplace_back([&] {
      for (int i = 0; i < 25000; i++) csm_handle_event(cc->csm, CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
      done++;
    });
  }
  const bool all_done = eventually([&] { return done == 8; });
  EXPECT_TRUE(all_done) << "a feeder waits for the held thread";
  {
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = s.connector_loglevel = XLOG_DEBUG2;
    log.apply(s);
  }
  char tag[80];
  snprintf(tag, sizeof tag, "breaking the loop with csm at %p", static_cast<void *>(cc->csm));
  const size_t before = count(tag);
  {
    std::lock_guard<std::mutex> guard(slow_lock);
    slow_released = true;
    slow_changed.notify_all();
  }
  for (auto &f : feeders) f.join();
  xpause(1500);  // the thread's next loop, and one more that nothing breaks
  EXPECT_EQ(count(tag) - before, 1u);
  EXPECT_EQ(csm_state_of(cc), CSM_STATE_ACTIVE);
}

}  // namespace
