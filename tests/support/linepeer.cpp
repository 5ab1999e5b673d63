/*
 * Plays one end of the test line protocol over loopback TCP or an adopted descriptor, so a test
 * can script how the far side behaves. One thread, run(), polls the connections, records each line
 * read, answers it by the rule for its kind and writes queued output as it falls due. Test threads
 * change rules, queue lines and wait for results through the public methods. lock_ guards the
 * state both sides share, changed_ wakes waiting tests, and the wake_ pipe interrupts the poll
 * when there is new output. A connection's index is its order of creation and keeps its meaning
 * after the connection closes.
 */
#include "support/linepeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "support/loopback.h"

namespace kyt::test {

using lineproto::Kind;
using lineproto::Line;

namespace {

// Steady clock, so due times and byte gaps are not disturbed when the system time is set.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The present flags are read first and kept, since F_SETFL replaces the whole set.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The longest a poll of the peer's thread waits, so that a stop is seen even if a wake-up is lost.
constexpr int kMaxPollMs = 100;

}  // namespace

// One piece of output waiting on a connection, normally a whole line. off counts the bytes already
// written, so a short write resumes where it ended.
struct LinePeer::Out {
  long long due_ms = 0;
  std::string bytes;
  size_t off = 0;
  int gap_ms = 0;  // byte by byte, this far apart; 0 whole
  bool close_after = false;
};

// One connection and its buffers. The object stays in conns_ after closing, with fd at -1, so
// indexes hold and the pointers run() keeps across its unlocked poll stay valid.
struct LinePeer::Conn {
  int fd = -1;
  bool socket = true;  // else plain read and write (a pty master)
  int index = 0;
  int lines = 0;
  std::string inbuf;
  bool discarding = false;  // the rest of an overlong line
  bool stopped = false;     // reads no more (set_stop_reading)
  bool want_write = false;  // the socket was full: wait until it is writable
  bool active = false;      // outq.front() is being written (byte by byte)
  std::vector<Out> outq;    // in order of due time; equal times in order of queueing

  // May be called again on a closed connection. Output still queued is dropped, so whatever must
  // reach the peer has to be written first.
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    outq.clear();
    active = false;
  }
};

// The thread starts last, so everything before it can set members without the lock. A failed bind,
// listen or connect does not throw: the thread runs anyway and connected() tells the test.
LinePeer::LinePeer(Role role, int port) : role_(role) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  if (port == kNoSocket) {
    // Connections come only through adopt().
  } else if (role_ == Role::kCentre) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // Lets a fixed port be bound again while old connections to it are still in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    } else {
      // With port 0 the kernel picks a free port, so the real number is read back through
      // getsockname.
      port_ = ntohs(sa.sin_port);
    }
  } else {
    port_ = port;
    const int fd = connect_loopback(port);
    if (fd < 0) {
      connect_failed_ = true;
    } else {
      set_nonblocking(fd);
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->index = made_++;
      conns_.push_back(std::move(conn));
    }
  }
  thread_ = std::thread([this] { run(); });
}

LinePeer::~LinePeer() { stop(); }

// May be called again, as the destructor does: the thread is then no longer joinable and the
// descriptors are -1. Recorded lines and counters stay readable afterwards.
void LinePeer::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  wake();
  // Joined without lock_, which run() needs to see stopping_, and before any descriptor is closed,
  // so the thread cannot poll a number that has been closed and reused.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(lock_);
  for (auto &c : conns_) c->close_now();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int &fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  changed_.notify_all();
}

// Called after the change is made under the lock, so the round it triggers sees it. Without it,
// new output could wait up to kMaxPollMs, because a running poll chose its timeout earlier.
void LinePeer::wake() {
  if (wake_[1] >= 0) {
    const char b = 'w';
    [[maybe_unused]] const ssize_t n = write(wake_[1], &b, 1);  // a full pipe wakes anyway
  }
}

// For a centre this means that it is listening; for a client, that a connection was made at some
// time, even if it has closed since.
bool LinePeer::connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return !connect_failed_ && (role_ == Role::kCentre ? listen_fd_ >= 0 : made_ > 0);
}

int LinePeer::connections() const {
  std::lock_guard<std::mutex> g(lock_);
  return made_;
}

int LinePeer::open_connections() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto &c) { return c->fd >= 0; }));
}

void LinePeer::set_rule(Kind kind, LinePeerRule rule) {
  std::lock_guard<std::mutex> g(lock_);
  rules_[lineproto::index(kind)] = std::move(rule);
}

// Applies to output queued from now on: queue() copies the gap into each entry, so lines already
// waiting keep theirs.
void LinePeer::set_byte_by_byte(int gap_ms) {
  std::lock_guard<std::mutex> g(lock_);
  byte_gap_ms_ = std::max(0, gap_ms);
}

// These rules are used up in the order they were added, ahead of the standing rule. With one added
// for 2 times and then another for 1, requests one and two get the first, request three the
// second, and request four the rule of set_rule.
void LinePeer::set_rule_for(Kind kind, LinePeerRule rule, int times) {
  if (times <= 0) return;
  std::lock_guard<std::mutex> g(lock_);
  once_rules_[lineproto::index(kind)].emplace_back(std::move(rule), times);
}

void LinePeer::set_close_after(int lines, int first) {
  std::lock_guard<std::mutex> g(lock_);
  close_after_ = lines;
  close_first_ = first;
}

// Unlike set_close_after, a negative `first` matches no connection here, as indexes start at 0.
void LinePeer::set_stop_reading(int lines, int first) {
  std::lock_guard<std::mutex> g(lock_);
  stop_reading_after_ = lines;
  stop_reading_first_ = first;
}

// While on, lines are counted but not stored, so wait_for and wait_count do not see them;
// received() still does.
void LinePeer::set_counting_only(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  counting_only_ = on;
}

// Counts lines that did not parse as well; the overload by kind counts parsed ones. Overlong lines
// are dropped before either count.
long long LinePeer::received() const {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

long long LinePeer::received(Kind kind) const {
  std::lock_guard<std::mutex> g(lock_);
  return received_kind_[lineproto::index(kind)];
}

// The delivery waits for the next POLL a centre answers, on whichever connection it comes. Its
// number 0 is a placeholder that answer() replaces.
void LinePeer::hold_delivery(std::string to, std::string from, std::string text) {
  std::lock_guard<std::mutex> g(lock_);
  held_.push_back(lineproto::deliver(0, std::move(to), std::move(from), std::move(text)));
}

// REQUIRES: lock_ held. Numbers run from 0 to kMaxTrn and wrap: after kMaxTrn the remainder is 0.
int LinePeer::next_trn() {
  trn_ = (trn_ + 1) % (lineproto::kMaxTrn + 1);
  return trn_;
}

// REQUIRES: lock_ held. The open connection made last, or null if none is open.
LinePeer::Conn *LinePeer::newest() {
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if ((*it)->fd >= 0) return it->get();
  }
  return nullptr;
}

// Returns the number given to the line, for use with wait_answer, or -1 if there is no such open
// connection or the line cannot be encoded. A negative `connection` means the newest open one.
// Success means queued, not yet written.
int LinePeer::send_line(Line line, int connection) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> g(lock_);
    Conn *conn = connection < 0 ? newest() : nullptr;
    for (auto &c : conns_) {
      if (connection >= 0 && c->index == connection && c->fd >= 0) conn = c.get();
    }
    if (!conn) return -1;
    // Numbered and queued under one lock, so lines sent from several threads are queued in the
    // order of their numbers.
    line.trn = next_trn();
    if (!lineproto::encode(line, &bytes)) return -1;
    queue(*conn, std::move(bytes), 0);
  }
  wake();
  return line.trn;
}

int LinePeer::send_login(const std::string &user, const std::string &password) {
  return send_line(lineproto::login(0, user, password));
}
int LinePeer::send_submit(const std::string &to, const std::string &from, const std::string &text) {
  return send_line(lineproto::submit(0, to, from, text));
}
int LinePeer::send_deliver(const std::string &to, const std::string &from,
                           const std::string &text) {
  return send_line(lineproto::deliver(0, to, from, text));
}
int LinePeer::send_receipt(const std::string &to, const std::string &from, const std::string &id,
                           int status, int connection) {
  return send_line(lineproto::receipt(0, to, from, id, status), connection);
}
int LinePeer::send_request(Kind kind) { return send_line(lineproto::request(kind, 0)); }

// The bytes go out as given: no number, line end or check is added, so the caller can send broken
// or partial lines.
bool LinePeer::send_raw(const std::string &bytes) {
  {
    std::lock_guard<std::mutex> g(lock_);
    Conn *conn = newest();
    if (!conn) return false;
    queue(*conn, bytes, 0);
  }
  wake();
  return true;
}

void LinePeer::hang_up() {
  std::lock_guard<std::mutex> g(lock_);
  if (Conn *conn = newest()) conn->close_now();
  changed_.notify_all();
}

// Takes ownership of fd, closing it if the peer has already stopped. Returns the connection's
// index, or -1 in that case.
int LinePeer::adopt(int fd) {
  set_nonblocking(fd);
  int type = 0;
  socklen_t len = sizeof type;
  // SO_TYPE can be read from sockets alone, so a failure marks a pty or the like, for which recv
  // and send would fail and read and write are used.
  const bool socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  int index;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) {
      ::close(fd);
      return -1;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->socket = socket;
    conn->index = index = made_++;
    conns_.push_back(std::move(conn));
    changed_.notify_all();
  }
  wake();
  return index;
}

// REQUIRES: lock_ held.
void LinePeer::queue(Conn &conn, std::string bytes, int delay_ms, bool close_after) {
  Out out;
  out.due_ms = now_ms() + delay_ms;
  out.bytes = std::move(bytes);
  out.gap_ms = byte_gap_ms_;
  out.close_after = close_after;
  // After everything due no later, and never ahead of a line being written.
  auto at = std::upper_bound(conn.outq.begin(), conn.outq.end(), out.due_ms,
                             [](long long due, const Out &o) { return due < o.due_ms; });
  // A line sent byte by byte has its due time moved ahead after each byte, so a new line due now
  // would sort before it and split it. Stepping past the front keeps the started line whole.
  if (conn.active && at == conn.outq.begin()) ++at;
  conn.outq.insert(at, std::move(out));
}

std::vector<LinePeerLine> LinePeer::lines() const {
  std::lock_guard<std::mutex> g(lock_);
  return lines_;
}

// The predicate runs with lock_ held and so must not call a method that locks. It is tested before
// waiting, so lines recorded before the call count too.
template <class Pred>
bool LinePeer::wait_until(int timeout_ms, Pred pred) const {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), pred);
}

// Gives the earliest recorded match, not the next to arrive; a negative trn matches any number.
// Empty after the timeout.
std::optional<Line> LinePeer::wait_for(Kind kind, int trn, int timeout_ms) const {
  std::optional<Line> found;
  wait_until(timeout_ms, [&] {
    for (const LinePeerLine &l : lines_) {
      if (l.parsed && l.line.kind == kind && (trn < 0 || l.line.trn == trn)) {
        found = l.line;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Line> LinePeer::wait_answer(int trn, int timeout_ms) const {
  return wait_for(Kind::kResp, trn, timeout_ms);
}

bool LinePeer::wait_count(Kind kind, int n, int timeout_ms) const {
  return wait_until(timeout_ms, [&] {
    return std::count_if(lines_.begin(), lines_.end(), [&](const LinePeerLine &l) {
             return l.parsed && l.line.kind == kind;
           }) >= n;
  });
}

bool LinePeer::wait_closed(int timeout_ms) const {
  return wait_until(timeout_ms, [&] {
    // Without this test, a peer that has had no connection yet would count as closed.
    return made_ > 0 &&
           std::none_of(conns_.begin(), conns_.end(), [](const auto &c) { return c->fd >= 0; });
  });
}

bool LinePeer::wait_connections(int n, int timeout_ms) const {
  return wait_until(timeout_ms, [&] { return made_ >= n; });
}

// Each round builds the poll set under the lock, polls without it so tests can queue lines
// meanwhile, then reads before it writes, so answers without delay leave in the same round.
void LinePeer::run() {
  std::vector<pollfd> fds;
  std::vector<Conn *> polled;
  for (;;) {
    int timeout = kMaxPollMs;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stopping_) return;
      fds.clear();
      polled.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
      const long long now = now_ms();
      for (auto &c : conns_) {
        if (c->fd < 0) continue;
        // A connection that stopped reading still writes what it owes, and still notices an
        // error or a hang-up (poll reports those unasked).
        const short in = c->stopped ? 0 : POLLIN;
        fds.push_back({c->fd, static_cast<short>(in | (c->want_write ? POLLOUT : 0)), 0});
        polled.push_back(c.get());
        if (!c->want_write && !c->outq.empty()) {
          // The upper bound is the timeout so far, so the earliest due time wins: from 100, output
          // due in 40 ms gives 40, another due in 70 leaves 40, and overdue output gives 0.
          timeout =
              static_cast<int>(std::clamp<long long>(c->outq.front().due_ms - now, 0, timeout));
        }
      }
    }
    poll(fds.data(), fds.size(), timeout);
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    // Walks fds in the order it was filled: wake pipe, listener if there is one, then the polled
    // connections. listen_fd_ does not change while the thread runs, so the positions match.
    size_t next = 1;
    if (listen_fd_ >= 0) {
      if (fds[next].revents & POLLIN) accept_new();
      next++;
    }
    for (Conn *c : polled) {
      const short ev = fds[next++].revents;
      if (ev & POLLOUT) c->want_write = false;
      if (c->stopped) {
        if (ev & (POLLHUP | POLLERR)) c->close_now();
      } else if ((ev & (POLLIN | POLLHUP | POLLERR)) && c->fd >= 0) {
        // A hang-up is also handled by reading, so that lines which arrived before it are still
        // taken; the end of input then closes the connection.
        read_from(*c);
      }
    }
    const long long now = now_ms();
    for (auto &c : conns_) {
      if (c->fd >= 0) write_due(*c, now);
    }
    changed_.notify_all();
  }
}

// REQUIRES: lock_ held.
void LinePeer::accept_new() {
  // One poll event can stand for several waiting clients, so accept until the non-blocking
  // listener has no more.
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->index = made_++;
    conns_.push_back(std::move(conn));
  }
}

// REQUIRES: lock_ held. False when the connection is gone.
bool LinePeer::read_from(Conn &conn) {
  char buf[4096];
  for (;;) {
    const ssize_t n =
        conn.socket ? recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT) : read(conn.fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      conn.close_now();
      return false;
    }
    if (n < 0) return true;
    conn.inbuf.append(buf, static_cast<size_t>(n));
    size_t lf;
    while (conn.fd >= 0 && !conn.stopped && (lf = conn.inbuf.find('\n')) != std::string::npos) {
      std::string raw = conn.inbuf.substr(0, lf);
      conn.inbuf.erase(0, lf + 1);
      if (conn.discarding) {
        // This line feed ends the overlong line; its tail is dropped and the next line is read
        // normally.
        conn.discarding = false;
      } else if (raw.size() + 1 <= lineproto::kMaxLine) {
        handle_line(conn, raw);
      }
    }
    if (conn.fd < 0) return false;
    if (conn.stopped) return true;  // the rest stays unread
    // kMaxLine counts the line feed. This many bytes without one mean a line of at least kMaxLine
    // + 1, so it is dropped and its remainder skipped, which also bounds the buffer.
    if (conn.inbuf.size() >= lineproto::kMaxLine) {
      conn.inbuf.clear();
      conn.discarding = true;
    }
  }
}

// REQUIRES: lock_ held.
void LinePeer::handle_line(Conn &conn, const std::string &raw) {
  LinePeerLine rec;
  rec.connection = conn.index;
  rec.raw = raw;
  if (!rec.raw.empty() && rec.raw.back() == '\r') rec.raw.pop_back();
  const lineproto::Parse p = lineproto::parse(raw, &rec.line);
  rec.parsed = p == lineproto::Parse::kOk;
  received_++;
  if (rec.parsed) received_kind_[lineproto::index(rec.line.kind)]++;
  if (!counting_only_) lines_.push_back(rec);
  conn.lines++;
  if (stop_reading_after_ >= 0 && conn.index < stop_reading_first_ &&
      conn.lines >= stop_reading_after_) {
    conn.stopped = true;  // this line is still answered
  }
  if (close_after_ >= 0 && (close_first_ < 0 || conn.index < close_first_) &&
      conn.lines >= close_after_) {
    write_due(conn, now_ms());  // answers to earlier lines that are due go out first
    conn.close_now();
    return;
  }
  const lineproto::Side other =
      role_ == Role::kCentre ? lineproto::Side::kClient : lineproto::Side::kCentre;
  if (p == lineproto::Parse::kBadWithTrn ||
      (rec.parsed && !lineproto::may_send(other, rec.line.kind))) {
    // The error answer goes out whatever rules are set, and uses up none of the limited ones.
    queue(conn, lineproto::encoded(lineproto::resp(rec.line.trn, lineproto::kStatusProtocolError)),
          0);
    return;
  }
  if (rec.parsed && rec.line.kind != Kind::kResp) answer(conn, rec.line);
}

// REQUIRES: lock_ held.
void LinePeer::answer(Conn &conn, const Line &req) {
  auto &once = once_rules_[lineproto::index(req.kind)];
  // Copied, because taking the last use of a limited rule removes it from the queue.
  LinePeerRule rule = rules_[lineproto::index(req.kind)];
  if (!once.empty()) {
    rule = once.front().first;
    if (--once.front().second == 0) once.pop_front();
  }
  if (rule.unbind)
    queue(conn, lineproto::encoded(lineproto::request(Kind::kUnbind, next_trn())), 0);
  if (rule.silent) {
    // Closing here is immediate and drops earlier answers still queued; with an answer, the close
    // waits until that answer is written.
    if (rule.close) conn.close_now();
    return;
  }
  std::string id;
  if (req.kind == Kind::kSubmit && rule.status == 0) {
    // Only an accepted SUBMIT gets an id: its own text if the rule asks for that, else the rule's
    // fixed id, else a counted one such as "m7" when ids_ was 6.
    id = rule.id_from_text ? req.text : rule.id.empty() ? "m" + std::to_string(++ids_) : rule.id;
  }
  queue(conn, lineproto::encoded(lineproto::resp(req.trn, rule.status, id)), rule.delay_ms,
        rule.close);
  if (req.kind == Kind::kPoll && role_ == Role::kCentre) {
    for (Line &held : held_) {
      held.trn = next_trn();
      // Queued after the answer with the same delay, so the POLL's answer goes out before the
      // deliveries.
      queue(conn, lineproto::encoded(held), rule.delay_ms);
    }
    held_.clear();
  }
}

// REQUIRES: lock_ held. False when the connection is gone.
bool LinePeer::write_due(Conn &conn, long long now) {
  while (!conn.outq.empty() && !conn.want_write) {
    Out &out = conn.outq.front();
    if (out.due_ms > now) return true;
    conn.active = true;
    // Whole lines due together go out in one write (a centre under load answers in batches).
    while (out.gap_ms == 0 && !out.close_after && conn.outq.size() > 1 &&
           conn.outq[1].due_ms <= now && conn.outq[1].gap_ms == 0 && conn.outq[1].off == 0 &&
           out.bytes.size() < 65536) {
      // Erasing the second entry leaves the reference to the front valid. The size is tested
      // before appending, so a batch may pass 65536 by one line. Taking over close_after ends the
      // batch at a closing line.
      out.bytes += conn.outq[1].bytes;
      out.close_after = conn.outq[1].close_after;
      conn.outq.erase(conn.outq.begin() + 1);
    }
    const size_t want = out.gap_ms > 0 ? 1 : out.bytes.size() - out.off;
    const char *at = out.bytes.data() + out.off;
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the test program.
    const ssize_t n = conn.socket ? send(conn.fd, at, want, MSG_DONTWAIT | MSG_NOSIGNAL)
                                  : write(conn.fd, at, want);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        conn.want_write = true;
        return true;
      }
      conn.close_now();
      return false;
    }
    out.off += static_cast<size_t>(n);
    if (out.off < out.bytes.size()) {
      if (out.gap_ms > 0) {
        // Counted from this round's time, so the gap is a minimum: a 10-byte line at 20 ms takes
        // at least 180 ms from first byte to last.
        out.due_ms = now + out.gap_ms;
        return true;
      }
      continue;
    }
    const bool close_after = out.close_after;
    conn.outq.erase(conn.outq.begin());
    conn.active = false;
    if (close_after) {
      conn.close_now();
      return false;
    }
  }
  return true;
}

}  // namespace kyt::test
