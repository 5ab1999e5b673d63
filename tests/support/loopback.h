// Private loopback networks and pseudo-terminals for tests of sockets and serial lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace kyt::test {

// Moves the calling thread (and every thread or process it starts afterwards) into a private
// network namespace whose only interface is loopback, 127.0.0.1 and ::1, so a test may listen on
// any port or on wildcard addresses, and nothing it does can reach another address. With a
// non-empty `hosts`, a private mount namespace also gets that text as /etc/hosts and
// "hosts: files" as the only source of host names, so name resolution never asks a DNS server;
// with a non-empty `resolv_conf` that text becomes /etc/resolv.conf of the namespace (for the
// resolver calls that ask DNS servers directly). Returns "" on success, else why it could not be
// done (namespaces need root).
std::string enter_loopback_namespace(const std::string &hosts = "",
                                     const std::string &resolv_conf = "");

// Skips the test when the namespace cannot be had, and fails it under CI=true. Takes the
// arguments of enter_loopback_namespace.
#define KYT_ENTER_LOOPBACK_NAMESPACE(...)                                              \
  do {                                                                                 \
    const std::string kyt_ns_error = kyt::test::enter_loopback_namespace(__VA_ARGS__); \
    if (!kyt_ns_error.empty()) {                                                       \
      if (kyt::test::running_in_ci()) FAIL() << kyt_ns_error;                          \
      GTEST_SKIP() << kyt_ns_error;                                                    \
    }                                                                                  \
  } while (0)

bool running_in_ci();

// The loopback address of the family (127.0.0.1 for AF_INET, else ::1) at `port`, and the length
// of a socket address of the family.
sockaddr_storage loopback_address(int family, int port);
socklen_t address_length(int family);

// A TCP port free on both 127.0.0.1 and ::1 for a server to bind later: below the kernel's range
// for outgoing connections, and never given twice to the test processes running at one time;
// 0 when none was found.
int free_tcp_port();

// A listening TCP socket on 127.0.0.1 at a port the kernel chose (no namespace needed).
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener &) = delete;
  LoopbackListener &operator=(const LoopbackListener &) = delete;
  int port() const { return port_; }
  // "127.0.0.1:<port>", as peer programs take it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection (close-on-exec), or -1 when none came within 2 seconds.
  int accept_one() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A blocking TCP connection to 127.0.0.1:port (close-on-exec), or -1.
int connect_loopback(int port);

// Two connected stream sockets: `ours` goes to the code under test, which closes it; the test
// speaks on `peer`, closed with the object or earlier by hang_up. Both -1 when they could not be
// made.
enum class Transport { kSocketPair, kTcp };
struct ConnectedPair {
  int ours = -1;
  int peer = -1;
  ConnectedPair() = default;
  ConnectedPair(ConnectedPair &&o) noexcept : ours(o.ours), peer(o.peer) { o.ours = o.peer = -1; }
  ConnectedPair &operator=(ConnectedPair &&) = delete;
  ~ConnectedPair() { hang_up(); }
  void hang_up();
};
ConnectedPair connect_pair(Transport how);

// Sends all of `s` (never raising SIGPIPE), stopping at the first failure.
void send_all(int fd, const std::string &s);
// What arrives on `fd` until `want` bytes came or the sender closed. `slowly` pauses after each
// read, so that a writer on the other end meets a full socket.
std::string receive(int fd, size_t want, bool slowly = false);

// A listening socket on 127.0.0.1 (or ::1 for AF_INET6) whose accept queue is full: connects to
// `port` hang until their time-out, as they do against a host that drops connection requests.
// `port` 0 lets the kernel choose; port() is 0 when the socket could not be made.
class FullListener {
 public:
  explicit FullListener(int family = AF_INET, int port = 0);
  ~FullListener();
  FullListener(const FullListener &) = delete;
  FullListener &operator=(const FullListener &) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A pseudo-terminal pair: the test drives `slave` as the serial line, a peer speaks on `master`.
struct Pty {
  Pty();
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  int master = -1;
  int slave = -1;
  std::string slave_path;
};

}  // namespace kyt::test
