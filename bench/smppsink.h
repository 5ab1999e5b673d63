// A sink message centre for the SMPP benchmarks and end-to-end tests, built on Debian's libsmpp34
// (an independent PDU codec): listens on 127.0.0.1 (port 0), accepts any bind, answers every
// submit_sm with a decimal message id of its own counter, answers enquire_link and unbind, and, on
// request, sends a receipt (deliver_sm with esm_class 0x04, the id in the text and in
// receipted_message_id, message_state) after each submit_sm that asks for one (registered_delivery
// bit 0). One thread per connection; the counters may be read at any time.
//
// Knobs: each response (and its receipt) may wait a fixed delay after its submit_sm was read,
// without holding up the reading of others; the centre may close a connection on every N-th
// submit_sm, leaving that one and every response still waiting unanswered (a drop in mid-window);
// each distinct short_message text may be counted, to tell a message sent twice, with what became
// of its receipts.
//
// Not linked with GoogleTest: the tests link it as the kyt_smpp_peers library.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyt::bench {

struct SmppSinkOptions {
  // A receipt after each submit_sm with registered_delivery bit 0.
  bool receipts = false;
  // The receipt's stat (DELIVRD: message_state 2, UNDELIV 5, others 8).
  std::string stat = "DELIVRD";
  // How long each response and its receipt wait after the submit_sm was read.
  int answer_delay_ms = 0;
  // Close the connection on every `drop_after`-th submit_sm over all connections (0 never), at
  // most `drops` times (0: no limit).
  long drop_after = 0;
  int drops = 0;
  // Count each distinct short_message and the fate of its receipts (texts(), text_records()).
  bool track_texts = false;
};

// What became of one text (track_texts): how often a submit_sm brought it, and its receipts:
// written, answered with deliver_sm_resp, and lost (their connection ended before the answer).
// Receipts neither answered nor lost are still open on a live connection.
struct SmppSinkText {
  int reads = 0;
  int receipts_sent = 0;
  int receipts_answered = 0;
  int receipts_lost = 0;
};

class SmppSink {
 public:
  explicit SmppSink(bool receipts = false);
  explicit SmppSink(SmppSinkOptions options);
  ~SmppSink();
  SmppSink(const SmppSink &) = delete;
  SmppSink &operator=(const SmppSink &) = delete;

  int port() const { return port_; }
  // submit_sm answered (the response written).
  long submits() const { return submits_.load(std::memory_order_acquire); }
  // Receipts sent, and deliver_sm_resp read for them.
  long receipts_sent() const { return receipts_sent_.load(std::memory_order_acquire); }
  long receipts_answered() const { return receipts_answered_.load(std::memory_order_acquire); }
  // submit_sm read but left unanswered by a drop, and the drops made.
  long unanswered_at_drops() const { return dropped_.load(std::memory_order_acquire); }
  int drops_made() const { return drops_made_.load(std::memory_order_acquire); }
  // PDUs libsmpp34 could not unpack, and connections accepted.
  long errors() const { return errors_.load(); }
  long connections() const { return connections_.load(); }
  // track_texts: each distinct text read in a submit_sm (answered or dropped) and how often. Takes
  // the texts' lock; a copy.
  std::map<std::string, int> texts() const;
  // track_texts: each distinct text with its receipts. Takes the texts' lock; a copy.
  std::map<std::string, SmppSinkText> text_records() const;
  // track_texts: texts read more than once, counted once per extra reading.
  long texts_twice() const;

 private:
  void accept_loop();
  void serve(int fd);

  SmppSinkOptions options_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> submits_{0};
  std::atomic<long> receipts_sent_{0};
  std::atomic<long> receipts_answered_{0};
  std::atomic<long> dropped_{0};
  std::atomic<int> drops_made_{0};
  std::atomic<long> read_submits_{0};
  std::atomic<long> errors_{0};
  std::atomic<long> connections_{0};
  std::atomic<long> next_id_{1};
  std::thread acceptor_;
  std::mutex lock_;  // guards workers_ and fds_
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  mutable std::mutex texts_lock_;
  std::map<std::string, SmppSinkText> texts_;  // guarded by texts_lock_
};

}  // namespace kyt::bench
