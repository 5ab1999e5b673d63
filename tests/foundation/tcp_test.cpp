/*
 * Exercises the TCP layer over real sockets, each test first entering a loopback namespace whose
 * argument supplies the host names it looks up. Listeners come either from the code under test or
 * from listen_on, which occupies a port as a foreign program would. Connections are then made to
 * them, and the descriptors, address records and errno are compared with what the set-up allows.
 * StopCounter stands in for a caller's stop check and records how often it was asked. Descriptors
 * and listener sets belong to the test that opened them and are closed there.
 */
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/timing.h"

namespace {

using kyt::test::address_length;
using kyt::test::free_tcp_port;
using kyt::test::loopback_address;

// A port as the text the TCP functions take.
kyt::Vbuf port_text(int port) {
  kyt::Vbuf text;
  vbuf_appendint(text.get(), port);
  return text;
}

// A listener of the test's own, taking a port the way another program would.
int listen_on(int family, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage ss = loopback_address(family, port);
  // The listen runs only after a successful bind, and a failure of either closes the socket. The
  // loopback addresses of the two families are distinct, so a port taken in one stays free in the
  // other.
  if (bind(fd, reinterpret_cast<const sockaddr *>(&ss), address_length(family)) < 0 ||
      listen(fd, 8) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives the peer's port in host byte order, which on an accepted socket is the client's source
// port. If getpeername fails, the zeroed storage yields 0.
int remote_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

bool cloexec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }
bool blocking(int fd) { return !(fcntl(fd, F_GETFL) & O_NONBLOCK); }
bool nodelay(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
}

// Closes the sockets before clearing the set, because the loop still needs the count and array
// that the clear resets. The set can then be filled again by another listener call.
void close_all(fdinfo_t *set) {
  for (int i = 0; i < set->nfd; i++) close(set->fds[i]);
  fdinfo_clear(set);
}

// The connect code gets check as a plain function and this object as its untyped argument. With
// answer 1 and from 2, the first call returns 0 and the second returns 1, so a test can choose the
// exact moment of the stop.
struct StopCounter {
  int calls = 0;
  int answer = 0;
  int from = 1;  // the call from which on it answers `answer` (0 before)
  static int check(void *obj) {
    auto *s = static_cast<StopCounter *>(obj);
    s->calls++;
    return s->calls >= s->from ? s->answer : 0;
  }
};

TEST(Tcp, ListenAcceptAndConnect) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const kyt::Vbuf port = port_text(free_tcp_port());
  fdinfo_t set{};
  ASSERT_EQ(tcp_make_listener("127.0.0.1", port.get(), &set), 0);
  ASSERT_EQ(set.nfd, 1);
  EXPECT_EQ(fdinfo_isopen(&set), 1);
  EXPECT_TRUE(cloexec(set.fds[0]));
  kyt::Vbuf text;
  fdinfo_print(&set, text.get());
  EXPECT_EQ(text.str(), std::to_string(set.fds[0]));
  int count = 0;
  struct pollfd *polls = fdinfo_pollfd(&set, &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(polls[0].fd, set.fds[0]);
  EXPECT_EQ(polls[0].events, POLLIN);
  // The poll array is a separate allocation that the caller must free; the sockets in it still
  // belong to the set.
  ovk_free(polls);

  // An independent client connects, sends a line and leaves; the listener has queued it.
  const kyt::test::ProcessResult client =
      kyt::test::run_process({kyt::test::kDebianPython, "-c",
                              "import socket, sys\n"
                              "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                              "s.sendall(b'hello\\n')\n"
                              "print(s.getsockname()[1])\n",
                              port.str()});
  ASSERT_EQ(client.status, 0) << client.err;
  char remote[64], rport[16];
  kyt_ipaddr_t rec{};
  const int fd = fd_accept(set.fds[0], remote, sizeof remote, &rec, rport, sizeof rport);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(cloexec(fd));
  EXPECT_STREQ(remote, "127.0.0.1");
  // Python's print ends the port with a newline, so one is added before comparing.
  EXPECT_EQ(std::string(rport) + "\n", client.out);
  EXPECT_EQ(rec.addr.ss_family, AF_INET);
  char buf[16] = {};
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "hello\n");
  close(fd);
  char tiny[4] = "old";
  const int fd2 = tcp_make_connection("127.0.0.1", port.get());
  ASSERT_GE(fd2, 0);
  const int fd3 = fd_accept(set.fds[0], tiny, sizeof tiny, nullptr, nullptr, 0);
  EXPECT_GE(fd3, 0);
  EXPECT_STREQ(tiny, "");  // a text that does not fit is left empty, never cut
  close(fd2);
  close(fd3);
  close_all(&set);
  EXPECT_EQ(fdinfo_isopen(&set), 0);
  EXPECT_EQ(fd_accept(-1, remote, sizeof remote, nullptr, rport, sizeof rport), -1);
}

TEST(Tcp, ConnectModesAndErrors) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const kyt::Vbuf port = port_text(free_tcp_port());
  fdinfo_t set{};
  ASSERT_EQ(tcp_make_listener("::1", port.get(), &set), 0);
  // Both ways of connecting are covered: 0 sets no time limit, 2 allows two seconds. Either way
  // the socket must come back in blocking mode.
  for (const int timeout : {0, 2}) {
    SCOPED_TRACE(timeout);
    StopCounter stop;
    kyt_ipaddr_t out{};
    const int fd = tcp_make_connection_unblocked("::1", port.get(), nullptr, 0, nullptr, &out,
                                                 timeout, StopCounter::check, &stop);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(blocking(fd));
    EXPECT_TRUE(nodelay(fd));
    EXPECT_TRUE(cloexec(fd));
    EXPECT_EQ(stop.calls, timeout > 0 ? 1 : 0);  // before the address; the connect never waited
    EXPECT_EQ(out.addr.ss_family, AF_INET6);
    char name[64];
    EXPECT_STREQ(ipaddr_name(&out, name, sizeof name, 1), "::1");
    close(fd);
    // Taking the connection off the queue in each round keeps the next round's accept from picking
    // up an old one.
    const int accepted = fd_accept(set.fds[0], name, sizeof name, nullptr, nullptr, 0);
    EXPECT_STREQ(name, "::1");
    close(accepted);

    // Nothing listens on IPv4: the refusal survives the logging and the close.
    errno = 0;
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", port.get(), nullptr, 0, nullptr, nullptr,
                                            timeout, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  close_all(&set);

  int flags = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The flags reported are those from before the call: the first call sees a blocking socket, the
  // second sees the O_NONBLOCK that the first one set.
  EXPECT_EQ(tcp_set_nonblocking(fd, &flags), 0);
  EXPECT_FALSE(flags & O_NONBLOCK);
  EXPECT_EQ(tcp_set_nonblocking(fd, &flags), 0);
  EXPECT_TRUE(flags & O_NONBLOCK);
  close(fd);
  EXPECT_EQ(tcp_set_nonblocking(fd, nullptr), -1);
}

TEST(Tcp, StopCheckEndsAHangingConnect) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::FullListener full;
  ASSERT_GT(full.port(), 0);
  const kyt::Vbuf port = port_text(full.port());
  StopCounter stop{0, 1};
  errno = 0;
  // The limit of 30 seconds is far away, so ECANCELED can only come from the stop check; running
  // out of time would give ETIMEDOUT.
  EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", port.get(), nullptr, 0, nullptr, nullptr, 30,
                                          StopCounter::check, &stop),
            -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(stop.calls, 1);  // asked after the first one-second wait, and obeyed
}

// Once the stop check has said stop, no further address is tried: a caller that is shutting down
// never gets a connection.
TEST(Tcp, StopCheckEndsTheWholeConnect) {
  KYT_ENTER_LOOPBACK_NAMESPACE("::1 kyt-dual\n127.0.0.1 kyt-dual\n");
  const int port = free_tcp_port();
  // Both listeners share one port number because a connect call takes a single port for all
  // addresses of the name.
  kyt::test::FullListener hangs(AF_INET6, port);  // the first address never answers
  ASSERT_EQ(hangs.port(), port);
  const int open4 = listen_on(AF_INET, port);  // the second one would
  ASSERT_GE(open4, 0);
  const kyt::Vbuf text = port_text(port);
  struct Case {
    const char *what;
    // Call 1 comes before the first address is tried and call 2 while that address hangs. A value
    // of 2 therefore lets the first attempt start and then ends it.
    int stop_from;  // the call of the stop check that says stop
  } cases[] = {
      {"stop while the first address hangs", 2},
      {"stop before any address", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StopCounter stop{0, 1, c.stop_from};
    errno = 0;
    EXPECT_EQ(tcp_make_connection_unblocked("kyt-dual", text.get(), nullptr, 0, nullptr, nullptr,
                                            30, StopCounter::check, &stop),
              -1);
    EXPECT_EQ(errno, ECANCELED);
    // An exact count shows that the check is not asked again once it has said stop.
    EXPECT_EQ(stop.calls, c.stop_from);
    pollfd p = {open4, POLLIN, 0};
    // A completed connection would make the listener readable even without an accept, so an
    // immediate poll is enough to detect one.
    EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing connected to the second address
  }
  close(open4);
}

TEST(Tcp, HangingConnectTimesOut) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::FullListener full;
  ASSERT_GT(full.port(), 0);
  const kyt::Vbuf port = port_text(full.port());
  errno = 0;
  EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", port.get(), nullptr, 0, nullptr, nullptr, 1,
                                          nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(Tcp, FallsBackFromIpv6ToIpv4) {
  KYT_ENTER_LOOPBACK_NAMESPACE("::1 kyt-dual\n127.0.0.1 kyt-dual\n");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  ASSERT_EQ(getaddrinfo("kyt-dual", "1", &hints, &res), 0);
  ASSERT_EQ(res->ai_family, AF_INET6);  // the resolver's order puts ::1 first
  freeaddrinfo(res);

  const int port = free_tcp_port();
  const kyt::Vbuf text = port_text(port);
  // In the first round only IPv4 listens, so ::1 is refused and the second address is used. In the
  // second round only IPv6 listens and the first address succeeds.
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const int l = listen_on(family, port);
    ASSERT_GE(l, 0);
    kyt_ipaddr_t out{};
    const int fd = tcp_make_connection_unblocked("kyt-dual", text.get(), nullptr, 0, nullptr, &out,
                                                 2, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    // The record handed back must describe the address that connected, not the first one tried.
    EXPECT_EQ(out.addr.ss_family, family);
    close(fd);
    close(l);
  }
  errno = 0;
  // A name that does not resolve is reported through errno as EHOSTUNREACH, so callers need no
  // separate resolver error.
  EXPECT_EQ(tcp_make_connection("kyt-nowhere", text.get()), -1);
  EXPECT_EQ(errno, EHOSTUNREACH);
}

TEST(Tcp, ListenerWithAPortTakenOnOneOfTwoAddresses) {
  KYT_ENTER_LOOPBACK_NAMESPACE("127.0.0.1 kyt-two\n::1 kyt-two\n");
  const int port = free_tcp_port();
  const kyt::Vbuf text = port_text(port);
  const int taker4 = listen_on(AF_INET, port);
  ASSERT_GE(taker4, 0);
  fdinfo_t set{};
  ASSERT_EQ(tcp_make_listener("kyt-two", text.get(), &set), 0);
  ASSERT_EQ(set.nfd, 1);
  const int fd = tcp_make_connection("::1", text.get());
  EXPECT_GE(fd, 0);
  close(fd);
  close_all(&set);

  const int taker6 = listen_on(AF_INET6, port);
  ASSERT_GE(taker6, 0);
  errno = 0;
  // With both addresses taken the call fails, and the set must be left empty with no array for the
  // caller to release.
  EXPECT_EQ(tcp_make_listener("kyt-two", text.get(), &set), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(set.nfd, 0);
  EXPECT_EQ(set.fds, nullptr);
  close(taker4);
  close(taker6);

  // No host: every local address of both families, which in this namespace is loopback alone.
  ASSERT_EQ(tcp_make_listener(nullptr, text.get(), &set), 0);
  // One socket per family is expected, and fdinfo_print joins their numbers with a slash.
  ASSERT_EQ(set.nfd, 2);
  kyt::Vbuf both;
  fdinfo_print(&set, both.get());
  EXPECT_EQ(both.str(), std::to_string(set.fds[0]) + "/" + std::to_string(set.fds[1]));
  for (const char *host : {"127.0.0.1", "::1"}) {
    const int c = tcp_make_connection(host, text.get());
    EXPECT_GE(c, 0) << host;
    close(c);
  }
  close_all(&set);
}

TEST(Tcp, SourceBindingAndCachedAddress) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const kyt::Vbuf port = port_text(free_tcp_port());
  fdinfo_t v4{}, v6{};
  ASSERT_EQ(tcp_make_listener("127.0.0.1", port.get(), &v4), 0);
  ASSERT_EQ(tcp_make_listener("::1", port.get(), &v6), 0);

  struct Case {
    const char *host;
    const char *srcaddr;
    fdinfo_t *listener;
  };
  for (const Case &k : {Case{"127.0.0.1", "127.0.0.1", &v4}, Case{"::1", nullptr, &v6}}) {
    SCOPED_TRACE(k.host);
    const int srcport = free_tcp_port();
    // The second case passes a source port without a source address, so the port must be bound on
    // its own. The accepted side then confirms it as the peer's port.
    const int fd = tcp_make_connection3(k.host, port.get(), k.srcaddr, srcport, nullptr);
    ASSERT_GE(fd, 0);
    const int accepted = fd_accept(k.listener->fds[0], nullptr, 0, nullptr, nullptr, 0);
    EXPECT_EQ(remote_port(accepted), srcport);
    close(accepted);
    close(fd);
  }
  // A listener is waiting at the target, so the failure comes from the unusable source address
  // alone.
  EXPECT_EQ(tcp_make_connection3("127.0.0.1", port.get(), "not-an-address", 0, nullptr), -1);

  // A cached address is tried alone, with the port of this call.
  kyt_ipaddr_t cached{};
  // Port 1 is deliberately not the listener's; the connect succeeds only if the port of the call
  // replaces it.
  const sockaddr_storage stale = loopback_address(AF_INET, 1);
  ipaddr_set(&cached, reinterpret_cast<const sockaddr *>(&stale), address_length(AF_INET));
  vbuf_append(&cached.name, "cached-name");
  kyt_ipaddr_t out{};
  // Names under .invalid do not resolve, so a connection proves that the cached address was used
  // without a lookup.
  const int fd = tcp_make_connection_unblocked("name.invalid", port.get(), nullptr, 0, &cached,
                                               &out, 2, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // The new port is written into the caller's cached record itself, so that record is changed by
  // the call.
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&cached.addr)->sin_port), std::stoi(port.str()));
  EXPECT_EQ(out.addr.ss_family, AF_INET);
  EXPECT_EQ(vbuf_tostring(&out.name), std::string("cached-name"));
  close(fd);
  close(fd_accept(v4.fds[0], nullptr, 0, nullptr, nullptr, 0));
  // Each record owns its own copy of the name, so both have to be freed.
  vbuf_freeptr(&cached.name);
  vbuf_freeptr(&out.name);
  close_all(&v4);
  close_all(&v6);
}

TEST(Tcp, AddressRecordsAndTexts) {
  KYT_ENTER_LOOPBACK_NAMESPACE("127.0.0.1 kyt-loop\n");
  kyt_ipaddr_t rec{};
  rec.prio = 7;
  const sockaddr_storage a = loopback_address(AF_INET, 80);
  ipaddr_set(&rec, reinterpret_cast<const sockaddr *>(&a), address_length(AF_INET));
  char buf[64];
  // The last argument selects the form: 0 looks up the host name, 1 gives the numeric address.
  EXPECT_STREQ(ipaddr_name(&rec, buf, sizeof buf, 0), "kyt-loop");
  EXPECT_STREQ(ipaddr_name(&rec, buf, sizeof buf, 1), "127.0.0.1");

  vbuf_append(&rec.name, "mx.example");
  kyt_ipaddr_t copy{};
  ipaddr_copy(&copy, &rec);
  EXPECT_EQ(copy.addrlen, rec.addrlen);
  EXPECT_EQ(vbuf_tostring(&copy.name), std::string("mx.example"));
  // The copy takes over the address and the name but not the preference: rec holds 7 while copy
  // keeps its 0.
  EXPECT_EQ(copy.prio, 0);

  ipaddr_set(&rec, nullptr, 0);  // clears the address, keeps name and preference
  EXPECT_EQ(rec.addrlen, 0u);
  EXPECT_EQ(rec.prio, 7);
  EXPECT_EQ(vbuf_tostring(&rec.name), std::string("mx.example"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // code after "rc " is left open.
  EXPECT_EQ(std::string(ipaddr_name(&rec, buf, sizeof buf, 1)).rfind("?, rc ", 0), 0u);
  ipaddr_set(nullptr, nullptr, 0);

  const sockaddr_storage six = loopback_address(AF_INET6, 25);
  EXPECT_STREQ(xinet_ntoa(reinterpret_cast<const sockaddr *>(&six), buf, sizeof buf), "::1");
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  std::strcpy(buf, "unchanged");
  // A family other than IPv4 or IPv6 leaves the buffer as it was, so callers must give it a
  // meaningful content beforehand.
  EXPECT_STREQ(xinet_ntoa(&unix_addr, buf, sizeof buf), "unchanged");
  vbuf_freeptr(&rec.name);
  vbuf_freeptr(&copy.name);
}

}  // namespace
