/*
 * Turns the numbers of connection states, events and flags into text, and keeps machine objects
 * that record the events handed to them. An event goes through csm_handle_event into a list inside
 * the machine, and csm_standin_events copies it out again; taking an event changes neither state
 * nor flags, which csm_poke sets and csm_peek reads. The functions here that read or change a
 * machine accept NULL and answer with a neutral value.
 */
#include "smsc/csm.h"

#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/vbuf.h"

namespace {

// Which state a pass works on, and what a machine is. Every field is guarded by cond's mutex.
struct Machine {
  // Bit i is named by kFlagNames[i].
  int flags = 0;
  int state = CSM_STATE_IDLE;
  int threadstate = 0;
  int64_t disconnect_after = 0;  // monotonic seconds; 0 not armed
  ovkcond_t *cond = nullptr;
  void *qe = nullptr;
  event_base *base = nullptr;
  event *read_event = nullptr;
  event *selfpipe_event = nullptr;
  // -1 marks an end that is not open, since 0 is a valid descriptor.
  int selfpipe[2] = {-1, -1};
  bool pipe_armed = false;  // a byte is in the pipe: the thread has not drained it yet
  // Backs the text that csm_flag_name returns, so it has to live as long as the machine.
  vbuf_t flagbuf{};
  // Guards only the recorded list, so events can be added and read from different threads.
  std::mutex recorded_lock;
  std::vector<int> recorded;  // TODO(stand-in): the recording machine's events
};

// The machine whose pass the calling thread runs under its mutex: events it feeds itself then
// apply without taking the mutex again.
[[maybe_unused]] thread_local const void *held_by_this_thread = nullptr;

// Indexed by bit position: a new name goes at the end, and the loop bound in csm_flag_name must
// grow with it.
constexpr const char *kFlagNames[] = {"TERMINATE",          "PROXY",
                                      "PROXY_CAN_BIND",     "BIND_RESPONSE_SENT",
                                      "ALL_PROXIES_GONE",   "RUN_EVENT_LOOP",
                                      "UNBIND",             "ADD_SESSION",
                                      "SESSION_OK"};

// Indexed by event number, so the order is fixed: 1 is ENTRY_IN_QUEUE, 20 is TERMINATE.
constexpr const char *kEventNames[] = {
    "NONE",           "ENTRY_IN_QUEUE",       "CONNECTED",          "GOT_BIND_REQUEST",
    "GOT_BIND_RESPONSE", "BIND_RESPONSE_SENT", "GOT_MSG_RESPONSE",  "TIMEOUT_ETC",
    "GOT_UNBIND_REQUEST", "GOT_UNBIND_RESPONSE", "READ_FATAL",      "GOT_FAILED_RESPONSE",
    "BIND",           "UNBIND",               "UNBIND_SENT",        "OK_TO_CONNECT",
    "SLAVE_IS_BOUND", "ALL_PROXIES_GONE",     "DATA_TO_SEND",       "WINDOW_IS_FULL",
    "TERMINATE",      "CAN_RECEIVE"};

}  // namespace

// Defined outside the unnamed namespace because the header's csm_t names this global type.
struct csm_s : Machine {};

extern "C" {

int csm_libevent_initialized = 0;

const char *csm_state_name(int state) {
  switch (state) {
    case CSM_STATE_IDLE: return "IDLE";
    case CSM_STATE_LISTENING: return "LISTENING";
    case CSM_STATE_FAILED: return "FAILED";
    case CSM_STATE_ERROR: return "ERROR";
    case CSM_STATE_CONNECTING: return "CONNECTING";
    case CSM_STATE_CONNECTED_OUT: return "CONNECTED_OUT";
    case CSM_STATE_BIND_OUT: return "BIND_OUT";
    case CSM_STATE_BIND_SENT: return "BIND_SENT";
    case CSM_STATE_SET_BOUND: return "SET_BOUND";
    case CSM_STATE_CONNECTED_IN: return "CONNECTED_IN";
    case CSM_STATE_BOUND: return "BOUND";
    case CSM_STATE_BOUND_SEND_REPLY: return "BOUND_SEND_REPLY";
    case CSM_STATE_ACTIVE: return "ACTIVE";
    case CSM_STATE_SEND_PDUS: return "SEND_PDUS";
    case CSM_STATE_WINDOW_FULL: return "WINDOW_FULL";
    case CSM_STATE_CLOSING_OUT: return "CLOSING_OUT";
    case CSM_STATE_UNBIND_SENT: return "UNBIND_SENT";
    case CSM_STATE_DISCONNECTED: return "DISCONNECTED";
    case CSM_STATE_GET_PROXY_IN: return "GET_PROXY_IN";
    case CSM_STATE_PROXY_SLAVE_BIND: return "PROXY_SLAVE_BIND";
    case CSM_STATE_PROXY_SLAVE_BINDING: return "PROXY_SLAVE_BINDING";
    case CSM_STATE_PROXY_BEFORE_BIND: return "PROXY_BEFORE_BIND";
    case CSM_STATE_PROXY_BIND_OUT: return "PROXY_BIND_OUT";
    case CSM_STATE_PROXY_BIND_SENT: return "PROXY_BIND_SENT";
    case CSM_STATE_PROXY_SLAVE_BOUND: return "PROXY_SLAVE_BOUND";
    case CSM_STATE_STOP_PROXY: return "STOP_PROXY";
    case CSM_STATE_TERMINATED: return "TERMINATED";
    default: return "unknown";
  }
}

const char *csm_event_name(int event) {
  if (event < 0 || event >= static_cast<int>(sizeof kEventNames / sizeof kEventNames[0])) {
    return "unknown";
  }
  return kEventNames[event];
}

// Joins the names of the set bits, lowest first: flags 5 (bits 0 and 2) gives "TERMINATE |
// PROXY_CAN_BIND". Bits above 8 are ignored, and with no named bit set the result is "-". Other
// results point into the machine's own buffer, so they last only until the next call for the same
// machine or csm_free.
const char *csm_flag_name(csm_t *csm) {
  if (!csm) return "-";
  std::string text;
  for (int i = 0; i < 9; i++) {
    if (!(csm->flags & (1 << i))) continue;
    if (!text.empty()) text += " | ";
    text += kFlagNames[i];
  }
  if (text.empty()) return "-";
  vbuf_t *b = &csm->flagbuf;
  // Drops the text of the previous call, which the append would otherwise extend.
  vbuf_truncatehead(b, vbuf_length(b));
  vbuf_append2(b, text.data(), static_cast<int>(text.size()));
  return vbuf_notnull(b);
}

csm_t *csm_create(ovkcond_t *) { return nullptr; }

void csm_free(csm_t *csm) {
  if (!csm) return;
  vbuf_freeptr(&csm->flagbuf);
  delete csm;
}

int csm_handle_event(csm_t *csm, int event, void *) {
  if (!csm) return 0;
  std::lock_guard<std::mutex> g(csm->recorded_lock);
  csm->recorded.push_back(event);
  return 1;
}

int csm_run(csm_t *, struct connectorthread_s *) { return 0; }

void csm_peek(csm_t *csm, int *state, int *flags) {
  if (state) *state = csm ? csm->state : -1;
  if (flags) *flags = csm ? csm->flags : 0;
}

// Replaces both values outright; flags are not merged with the old ones.
void csm_poke(csm_t *csm, int state, int flags) {
  if (!csm) return;
  csm->state = state;
  csm->flags = flags;
}

int csm_drain_wakeups(csm_t *) { return -1; }

csm_t *csm_standin_create(void) { return new csm_s; }

// Returns the full count even when `max` cuts the copy short: with 5 events and `max` 3 it writes
// 3 and returns 5. The list is kept, so a second call sees the same events.
int csm_standin_events(csm_t *csm, int *out, int max) {
  if (!csm) return 0;
  std::lock_guard<std::mutex> g(csm->recorded_lock);
  const int n = static_cast<int>(csm->recorded.size());
  for (int i = 0; i < n && i < max; i++) out[i] = csm->recorded[i];
  return n;
}

}  // extern "C"
