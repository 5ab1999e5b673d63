// A load client for the SMPP benchmarks and the end-to-end tests, built on Debian's libsmpp34 (an
// independent PDU codec): each session connects to 127.0.0.1, binds (transmitter or transceiver),
// submits its share of the messages with at most `window` submit_sm outstanding, and unbinds. One
// thread per session.
//
// Two ways of sending: closed loop (rate 0: the window refills as responses come, latency counted
// from the write) and paced open loop (rate > 0: message k of the run is due at k / rate seconds
// after the start, whatever came back; latency counted from that due time, so queueing in front
// of a full window shows in it).
//
// Each message's text names it ("kyt load SSSS NNNNNNNNNN", session and number, fixed width), so
// a centre can tell a message sent twice from two messages. Responses are counted per sequence
// number (a second response for one is counted, never taken as an answer). Receipts (deliver_sm
// with esm_class 0x04) are answered and counted per message id over all sessions: each id's first
// receipt counts, later ones are duplicates; ids no response gave are counted apart.
//
// Not linked with GoogleTest: the tests link it as the kyt_smpp_peers library.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kyt::bench {

// A run seen while it goes on, for a test that waits on what a server still has to deliver: the
// run fills it, the test reads it under `lock` and may end the wait for receipts.
struct SmppLoadWatch {
  std::mutex lock;
  // text -> message id of the responses with status 0 (when receipts are wished).
  std::map<std::string, std::string> answered;
  std::set<std::string> receipted;  // ids with at least one receipt
  // Raised once every session has sent its share and has every response (or gave up on them).
  std::atomic<bool> all_sent{false};
  // Raised by the test: the wait for receipts ends at once.
  std::atomic<bool> stop_waiting{false};
};

struct SmppLoadOptions {
  int port = 0;
  int sessions = 4;
  int window = 100;
  long messages = 100000;  // over all sessions
  std::string system_id = "load";
  std::string password = "secret";
  // bind_transceiver instead of bind_transmitter: receipts come back on the sessions.
  bool transceiver = false;
  // registered_delivery of every submit_sm (1: a receipt is wished).
  int registered_delivery = 0;
  // Messages per second over all sessions; 0 sends as fast as the window allows.
  double rate = 0;
  // After the last response, how long to wait for the receipts still missing (ids answered 0
  // without a receipt yet); 0 does not wait.
  int receipt_wait_ms = 0;
  // A session whose connection breaks connects and binds again for up to this long, then goes on
  // with its next message; what was outstanding at the break is counted as unanswered, never
  // resent. 0: a broken session fails.
  int reconnect_ms = 0;
  // How long a session waits for the responses still outstanding once its share is sent, with
  // the connection quiet, before it counts them unanswered and ends.
  int response_wait_ms = 10000;
  // Kept in the result: the texts of the messages answered 0 (for comparison with a centre).
  bool keep_texts = false;
  // When set, raised by one for each response with status 0, as it comes (progress for a test
  // that acts in the middle of a run). Not owned.
  std::atomic<long> *answered_now = nullptr;
  // When set, filled as the run goes (see SmppLoadWatch). Not owned.
  SmppLoadWatch *watch = nullptr;
  // When set, called once every session is connected and bound, just before the clock starts (a
  // program starts its counters of the server there), on the calling thread.
  std::function<void()> bound;
};

struct SmppLoadResult {
  long answered = 0;    // submit_sm_resp with status 0
  long refused = 0;     // submit_sm_resp with another status, and generic_nack
  long unanswered = 0;  // submit_sm whose response never came (a break, the end of the wait)
  long twice = 0;       // a further response for a sequence number already answered
  long errors = 0;      // sessions that failed (connect, bind, a broken stream without reconnect)
  long reconnects = 0;  // binds again after a break
  double seconds = 0;   // from the first submit_sm to the last answer
  double p50_ms = 0;    // submit-to-response latency (from the due time when paced)
  double p99_ms = 0;
  long receipts = 0;               // ids answered 0 that got their first receipt
  long receipts_delivered = 0;     // of those, with stat:DELIVRD
  long receipt_twice = 0;          // further receipts for an id already receipted
  long receipt_unknown = 0;        // receipts for an id no response of this run gave
  long receipts_missing = 0;       // ids answered 0 that got no receipt by the end of the wait
  double last_receipt_s = 0;       // from the first submit_sm to the last receipt
  std::vector<std::string> texts;  // keep_texts: the texts of the messages answered 0
};

// The text of message `number` of `session` ("kyt load SSSS NNNNNNNNNN").
std::string smpp_load_text(int session, long number);

// Runs the load to the end; the sessions are bound before the clock starts.
SmppLoadResult smpp_load_run(const SmppLoadOptions &options);

// A port nothing listens on now on 127.0.0.1 (the kernel's choice of an ephemeral one); 0 when
// none was given.
int free_port();

}  // namespace kyt::bench
