/*
 * Plays a modem on the master side of a terminal. A thread gathers bytes up to a carriage return,
 * records the command, and writes back what the script answers; an answer containing CONNECT hands
 * the line to the LinePeer until hang_up. call() plays an incoming call, which is answered only if
 * an earlier command set register S0. lock_ guards the mode, the register and the commands heard,
 * and changed_ wakes those who wait for them.
 */
#include "support/ptypeer.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "support/linepeer.h"

namespace kyt::test {

namespace {

// The longest the thread waits for the line, so that a stop or a mode change is seen soon.
constexpr int kPollMs = 10;

}  // namespace

ModemPeer::Script ModemPeer::hayes(const std::string &dial, const std::string &other) {
  // The answers are captured by value, as the script outlives the arguments. "ATDT" matches as a
  // prefix, with any number after it, "AT" only as the whole command.
  return [dial, other](const std::string &command) -> std::string {
    if (command.rfind("ATDT", 0) == 0) return dial;
    if (command == "AT") return "\r\nOK\r\n";
    return other;
  };
}

ModemPeer::ModemPeer(int master, Script script, LinePeer *online)
    : master_(master), script_(std::move(script)), online_peer_(online) {
  thread_ = std::thread([this] { run(); });
}

ModemPeer::~ModemPeer() {
  stop_ = true;
  thread_.join();
}

void ModemPeer::write_all(const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      // The line is full or the call was interrupted: wait briefly for room and try again.
      pollfd p = {master_, POLLOUT, 0};
      poll(&p, 1, kPollMs);
    }
  }
}

void ModemPeer::send(const std::string &bytes) { write_all(bytes); }

// The caller holds lock_. The LinePeer gets a duplicate, so closing that one leaves master_ open.
// Without a LinePeer the modem stays in command mode.
void ModemPeer::go_online() {
  partial_.clear();
  if (!online_peer_) return;
  const int fd = dup(master_);
  if (fd < 0) return;
  online_ = true;
  online_peer_->adopt(fd);
  changed_.notify_all();
}

bool ModemPeer::call(int rings) {
  std::lock_guard<std::mutex> g(lock_);
  std::string bytes;
  for (int ring = 1; ring <= rings; ring++) {
    bytes += "\r\nRING\r\n";
    // With S0 = 2 and three rings, two RINGs and the CONNECT go out; with S0 = 0 all three ring
    // unanswered.
    if (s0_ > 0 && ring >= s0_) {
      write_all(bytes + "\r\nCONNECT 9600\r\n");
      go_online();
      return true;
    }
  }
  write_all(bytes);
  return false;
}

void ModemPeer::note_registers(const std::string &command) {
  if (command.size() < 2 || toupper(command[0]) != 'A' || toupper(command[1]) != 'T') return;
  for (size_t i = 2; i < command.size(); i++) {
    const char c = static_cast<char>(toupper(command[i]));
    if (c == 'Z' || (c == '&' && i + 1 < command.size() && toupper(command[i + 1]) == 'F')) {
      s0_ = 0;
    } else if (c == 'S' && command.compare(i + 1, 2, "0=") == 0) {
      // In "ATS0=2" the S is at index 2, so the number starts at index 5.
      s0_ = atoi(command.c_str() + i + 3);
    }
  }
}

void ModemPeer::hang_up(const std::string &say) {
  // Held to the end, so the thread reads commands again only after the peer was told to hang up
  // and `say` was written.
  std::lock_guard<std::mutex> g(lock_);
  if (!online_) return;
  online_peer_->hang_up();
  online_ = false;
  write_all(say);
  changed_.notify_all();
}

bool ModemPeer::online() const {
  std::lock_guard<std::mutex> g(lock_);
  return online_;
}

std::vector<std::string> ModemPeer::heard() const {
  std::lock_guard<std::mutex> g(lock_);
  return heard_;
}

bool ModemPeer::wait_heard(size_t n, int timeout_ms) const {
  // `n` counts all commands since the start, not those after this call.
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                           [&] { return heard_.size() >= n; });
}

void ModemPeer::run() {
  while (!stop_) {
    std::unique_lock<std::mutex> g(lock_);
    if (online_) {
      // The line is the LinePeer's until the call ends.
      g.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0 || !(p.revents & POLLIN)) continue;
    char buf[256];
    const ssize_t n = read(master_, buf, sizeof buf);
    for (ssize_t i = 0; i < n && !online_; i++) {
      if (buf[i] != '\r') {
        partial_.push_back(buf[i]);
        continue;
      }
      heard_.push_back(partial_);
      note_registers(partial_);
      changed_.notify_all();
      // The script runs with lock_ held, so it must not call members that take it, such as heard()
      // or online().
      const std::string reply = script_(partial_);
      partial_.clear();
      write_all(reply);
      // Our side waits for the CONNECT before it speaks: nothing after the command is lost.
      if (reply.find("CONNECT") != std::string::npos) go_online();
    }
  }
}

}  // namespace kyt::test
