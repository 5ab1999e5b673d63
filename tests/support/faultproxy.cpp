/*
 * Relays bytes between accepted loopback clients and the target port on one background thread,
 * which alone touches the list of socket pairs, so the list needs no lock. Callers of sever, heal
 * and the destructor just set an atomic flag and write to a pipe that the thread polls beside the
 * sockets, so sever may return before the links are closed.
 */
#include "support/faultproxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "support/loopback.h"

namespace kyt::test {

FaultProxy::FaultProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // port_ stays 0 and no thread starts; the destructor closes whatever was opened.
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  // Closed after the join, since run polls these descriptors until it ends.
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void FaultProxy::wake() {
  if (wake_[1] >= 0) {
    const char c = 0;
    (void)!write(wake_[1], &c, 1);
  }
}

void FaultProxy::sever() {
  severed_ = true;
  wake();
}

void FaultProxy::heal() {
  severed_ = false;
  wake();
}

void FaultProxy::run() {
  std::vector<std::pair<int, int>> links;  // client, server
  auto drop_all = [&] {
    for (auto [c, s] : links) {
      close(c);
      close(s);
    }
    links.clear();
  };
  while (!stop_) {
    if (severed_) drop_all();
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto [c, s] : links) {
      fds.push_back({c, POLLIN, 0});
      fds.push_back({s, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    // Counted before the accept below: a link added in this round has no entries in fds. Link i
    // owns fds[2 + 2i] and the next, so link 1's server side is fds[5].
    const size_t polled = links.size();
    if (fds[1].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int s = c >= 0 && !severed_ ? connect_loopback(target_port_) : -1;
      if (s >= 0) {
        links.emplace_back(c, s);
      } else if (c >= 0) {
        close(c);
      }
    }
    std::vector<size_t> dead;
    for (size_t i = 0; i < polled; i++) {
      for (int side = 0; side < 2; side++) {
        const pollfd &p = fds[2 + 2 * i + side];
        if (!p.revents) continue;
        char buf[16384];
        const ssize_t n = read(p.fd, buf, sizeof buf);
        const int to = side == 0 ? links[i].second : links[i].first;
        if (n <= 0 || send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          dead.push_back(i);
          break;
        }
      }
    }
    // Indices ascend in dead, so erasing from the back keeps the rest valid: with {0, 2}, 2 goes
    // first and 0 still names its link.
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      close(links[*it].first);
      close(links[*it].second);
      links.erase(links.begin() + static_cast<long>(*it));
    }
  }
  drop_all();
}

}  // namespace kyt::test
