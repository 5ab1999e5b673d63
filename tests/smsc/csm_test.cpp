// The connection state machine. First its event tables over machines without a thread: every
// (state, event) pair, the state it leads to and whether it wakes the thread, seen on the
// self-pipe while a socket is attached and on the condition otherwise. Then whole sessions with
// the instance threads looping on the machine, the test line driver as the protocol and its
// scriptable peer on loopback.
#include "smsc/csm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/cond.h"
#include "foundation/log.h"
#include "foundation/xtime.h"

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
      result = ovkcond_wait(m.cond(), r.wakes ? 5000 : 300);
    });
    while (!waiting) std::this_thread::yield();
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
  EXPECT_STREQ(csm_state_name(4), "unknown");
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

}  // namespace
