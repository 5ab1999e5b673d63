#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace kyt::test {

namespace {

std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

// Bind-mounts a private copy of `content` over `target`. The copy is unlinked at once: the mount
// keeps it alive for as long as the namespace lives.
std::string mount_text(const std::string &target, const std::string &content) {
  char tmpl[] = "/tmp/kyt-ns-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return failure("mkstemp");
  const bool written =
      write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  std::string error;
  auto bind_mount = [&] { return mount(tmpl, target.c_str(), nullptr, MS_BIND, nullptr) == 0; };
  if (!written) {
    error = failure("write " + std::string(tmpl));
  } else if (!bind_mount() &&
             // A namespace entered before by this thread left its own copy there, whose file is
             // gone: mount over what lies beneath it instead.
             (errno != ENOENT || umount2(target.c_str(), MNT_DETACH) < 0 || !bind_mount())) {
    error = failure("bind-mount over " + target);
  }
  unlink(tmpl);
  return error;
}

sockaddr_in loopback4(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int port_of(const sockaddr_storage &ss) {
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
}

// A socket listening on the family's loopback address at `port` (0: one the kernel chooses,
// stored in *port), or -1.
int listen_loopback(int family, int backlog, int *port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = address_length(family);
  sockaddr_storage a = loopback_address(family, *port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) < 0 || listen(fd, backlog) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = port_of(a);
  return fd;
}

int listen_loopback(int backlog, int *port) {
  *port = 0;
  return listen_loopback(AF_INET, backlog, port);
}

int bound_port(int family, int port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = address_length(family);
  sockaddr_storage ss = loopback_address(family, port);
  int result = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
    result = port_of(ss);
  }
  close(fd);
  return result;
}

}  // namespace

sockaddr_storage loopback_address(int family, int port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    *reinterpret_cast<sockaddr_in *>(&ss) = loopback4(port);
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return ss;
}

socklen_t address_length(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool running_in_ci() {
  const char *ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

std::string enter_loopback_namespace(const std::string &hosts, const std::string &resolv_conf) {
  const bool mounts = !hosts.empty() || !resolv_conf.empty();
  // Only the calling thread changes namespaces: threads started before stay where they were.
  if (unshare(CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0)) < 0) return failure("unshare");
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failure("socket");
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  const bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  const std::string lo_error = up ? "" : failure("bring lo up");
  close(s);
  if (!up) return lo_error;
  if (!mounts) return "";
  // Private propagation first, or the bind mounts below would show in the machine's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    return failure("make / private");
  }
  std::string error;
  if (!hosts.empty()) {
    error = mount_text("/etc/hosts", hosts);
    if (error.empty()) error = mount_text("/etc/nsswitch.conf", "hosts: files\n");
  }
  if (error.empty() && !resolv_conf.empty()) error = mount_text("/etc/resolv.conf", resolv_conf);
  return error;
}

int free_tcp_port() {
  // The port is bound by a server started later. One the kernel would pick for a connection could
  // be taken meanwhile by any outgoing connection on the machine (a parallel run makes thousands),
  // and a port found free by one test process by another one as well: it is picked below the
  // ephemeral range, and claimed across processes by a lock on its byte of a shared file, held
  // until this process ends.
  static std::mutex mutex;
  static int claims = -1;
  static std::set<int> mine;
  std::lock_guard<std::mutex> guard(mutex);
  int lo = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo;
  constexpr int kFirst = 10000;
  if (claims < 0) claims = open("/tmp/kyt-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (claims >= 0 && lo - kFirst >= 1000) {
    const int span = lo - kFirst;
    const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
    for (int i = 0; i < span; i++) {
      const int port = kFirst + (start + i) % span;
      if (mine.count(port)) continue;
      struct flock claim {};
      claim.l_type = F_WRLCK;
      claim.l_whence = SEEK_SET;
      claim.l_start = port;
      claim.l_len = 1;
      if (fcntl(claims, F_OFD_SETLK, &claim) != 0) continue;
      mine.insert(port);
      if (bound_port(AF_INET6, port) == port && bound_port(AF_INET, port) == port) return port;
    }
  }
  for (int attempt = 0; attempt < 20; attempt++) {
    const int port = bound_port(AF_INET6, 0);
    if (port > 0 && bound_port(AF_INET, port) == port) return port;
  }
  return 0;
}

FullListener::FullListener(int family, int port) {
  port_ = port;
  listen_fd_ = listen_loopback(family, 0, &port_);
  if (listen_fd_ < 0) {
    port_ = 0;
    return;
  }
  const socklen_t len = address_length(family);
  const sockaddr_storage a = loopback_address(family, port_);
  // Connect until one attempt stays pending: from then on the queue drops every new request.
  for (int i = 0; i < 16; i++) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    fillers_.push_back(fd);
    connect(fd, reinterpret_cast<const sockaddr *>(&a), len);
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) return;
  }
}

LoopbackListener::LoopbackListener() { fd_ = listen_loopback(16, &port_); }

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) close(fd_);
}

int LoopbackListener::accept_one() const {
  pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback4(port);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void ConnectedPair::hang_up() {
  if (peer >= 0) close(peer);
  peer = -1;
}

ConnectedPair connect_pair(Transport how) {
  ConnectedPair c;
  if (how == Transport::kSocketPair) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      c.ours = sv[0];
      c.peer = sv[1];
    }
    return c;
  }
  int port = 0;
  const int l = listen_loopback(1, &port);
  if (l < 0) return c;
  c.peer = connect_loopback(port);
  if (c.peer >= 0) c.ours = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  return c;
}

void send_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t w = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

std::string receive(int fd, size_t want, bool slowly) {
  std::string got;
  char buf[1024];
  while (got.size() < want) {
    const ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
    if (slowly) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return got;
}

FullListener::~FullListener() {
  for (int fd : fillers_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

Pty::Pty() {
  // Not close-on-exec: a peer program started by the test may speak on the master side.
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return;
  char name[64];
  if (ptsname_r(master, name, sizeof name) != 0) return;
  slave_path = name;
  slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Pty::~Pty() {
  if (slave >= 0) close(slave);
  if (master >= 0) close(master);
}

}  // namespace kyt::test
