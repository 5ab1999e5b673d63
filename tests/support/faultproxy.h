// A TCP relay on 127.0.0.1 that a test can break, standing between a client under test and a real
// server: sever() drops every relayed connection and refuses new ones (closing each at once, as a
// server that crashed on every connection would look) until heal().
#pragma once

#include <atomic>
#include <thread>

namespace kyt::test {

class FaultProxy {
 public:
  explicit FaultProxy(int target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy &) = delete;
  FaultProxy &operator=(const FaultProxy &) = delete;

  // 0 when the proxy could not listen.
  int port() const { return port_; }
  void sever();
  void heal();

 private:
  void run();
  void wake();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> severed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kyt::test
