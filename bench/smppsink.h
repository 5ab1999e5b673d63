// A sink message centre for the SMPP benchmarks, built on Debian's libsmpp34 (an independent PDU
// codec): listens on 127.0.0.1 (port 0), accepts any bind, answers every submit_sm at once with a
// decimal message id of its own counter, answers enquire_link and unbind, and, on request, sends
// a DELIVRD receipt (deliver_sm with esm_class 0x04) after each submit_sm that asks for one
// (registered_delivery bit 0). One thread per connection; the counters may be read at any time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kyt::bench {

class SmppSink {
 public:
  explicit SmppSink(bool receipts = false);
  ~SmppSink();
  SmppSink(const SmppSink &) = delete;
  SmppSink &operator=(const SmppSink &) = delete;

  int port() const { return port_; }
  long submits() const { return submits_.load(std::memory_order_acquire); }
  long receipts_answered() const { return receipts_answered_.load(std::memory_order_acquire); }
  // PDUs libsmpp34 could not unpack, and connections accepted.
  long errors() const { return errors_.load(); }
  long connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(int fd);

  bool receipts_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> submits_{0};
  std::atomic<long> receipts_answered_{0};
  std::atomic<long> errors_{0};
  std::atomic<long> connections_{0};
  std::atomic<long> next_id_{1};
  std::thread acceptor_;
  std::mutex lock_;  // guards workers_ and fds_
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

}  // namespace kyt::bench
