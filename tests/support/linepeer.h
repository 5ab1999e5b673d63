// The scriptable loopback peer of the test line protocol (support/lineproto.h): the other side of a
// connector that runs the test line driver. As the centre it listens on 127.0.0.1 for an outgoing
// connector to dial (any number of connections, one after the other or at once); as the client it
// connects to an incoming connector's port.
//
// It answers every request it may receive (RESP <trn> <status> [<id>]) by the rule of its kind:
// after a delay, with a scripted status (a refused login), with message ids for submits, or never;
// it can write byte by byte, close a connection after N lines, send an UNBIND on receiving a kind
// (so it arrives while answers are pending), send requests on demand (DELIVER, SUBMIT, LOGIN,
// ALIVE, POLL, LOGOUT, UNBIND or raw bytes) and hold deliveries until the client polls. As a
// scripted message centre it can also misbehave on its first connections only, so a session that
// comes after finds it well again: drop a connection in the middle of a window (close after N
// lines), stop reading one (its bytes pile up in the kernel, nothing is answered), or answer the
// next N requests of a kind by a rule of their own (late, say). A request
// its side may not receive, or a line that does not parse, gets "RESP <trn> 99" when a trn can be
// read. Every line received is recorded for assertions.
//
// Besides sockets it serves any descriptor handed to it (adopt): the master side of a
// pseudo-terminal once a modem call is up, say.
//
// One thread serves every connection; the public functions may be called from any thread (one
// lock guards the script and the records). stop() (or the destructor) ends the thread and closes
// every socket.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/lineproto.h"
#include "support/timing.h"

namespace kyt::test {

// How the peer answers requests of one kind.
struct LinePeerRule {
  int status = 0;             // the answer's status
  int delay_ms = 0;           // the answer waits this long (later requests may be answered first)
  bool silent = false;        // never answer
  std::string id;             // SUBMIT answered with status 0: this id; empty: "m<n>", n counting
  bool id_from_text = false;  // SUBMIT answered with status 0: its text is the id (load programs
                              // name their messages that way)
  bool unbind = false;        // send an UNBIND at once on receiving the request (before its answer)
  bool close = false;  // close the connection once the answer is written (or at once if silent)
};

// One line as the peer received it.
struct LinePeerLine {
  int connection = 0;  // 0 for the first connection accepted or made, counting up
  std::string raw;     // without the "\n"
  bool parsed = false;
  lineproto::Line line;  // when parsed
};

class LinePeer {
 public:
  enum class Role { kCentre, kClient };

  // The centre listens at once (port() tells where); the client connects to 127.0.0.1:`port`
  // at once (connected() tells whether it worked). kNoSocket: neither; lines come only through
  // adopt().
  static constexpr int kNoSocket = -1;
  explicit LinePeer(Role role, int port = 0);
  ~LinePeer();
  LinePeer(const LinePeer &) = delete;
  LinePeer &operator=(const LinePeer &) = delete;

  int port() const { return port_; }
  bool connected() const;
  // Connections accepted (centre) or made (client) so far, and those still open.
  int connections() const;
  int open_connections() const;

  // The script. Changes apply to the next request received.
  void set_rule(lineproto::Kind kind, LinePeerRule rule);
  // Each line the peer writes goes out one byte at a time, `gap_ms` apart (0: whole lines).
  void set_byte_by_byte(int gap_ms);
  // The next `times` requests of that kind are answered by `rule`, then the standing rule applies
  // again.
  void set_rule_for(lineproto::Kind kind, LinePeerRule rule, int times);
  // Every connection is closed by the peer once it has received `lines` lines (-1: never); with
  // `first` 0 or more, only connections numbered below `first` (the first ones made).
  void set_close_after(int lines, int first = -1);
  // A connection numbered below `first` stops reading once it has received `lines` lines: what
  // its other side writes stays unread and unanswered until the peer stops. -1: never.
  void set_stop_reading(int lines, int first);
  // Only counts what it receives (received()); lines() stays empty. For load programs that send
  // more lines than are worth keeping.
  void set_counting_only(bool on);
  // Lines received so far (also while only counting), and requests of a kind received.
  long long received() const;
  long long received(lineproto::Kind kind) const;
  // Centre: a DELIVER written to the client when it next sends POLL (after the answer).
  void hold_delivery(std::string to, std::string from, std::string text);

  // Requests written on the newest open connection; each returns its trn, -1 when no connection
  // is open (or the line cannot be encoded).
  int send_login(const std::string &user, const std::string &password);
  int send_submit(const std::string &to, const std::string &from, const std::string &text);
  int send_deliver(const std::string &to, const std::string &from, const std::string &text);
  // Centre: the delivery report of message `id` (sent from `from` to `to`) with a DORV status, on
  // the open connection numbered `connection` (-1: the newest).
  int send_receipt(const std::string &to, const std::string &from, const std::string &id,
                   int status, int connection = -1);
  int send_request(lineproto::Kind kind);  // ALIVE, POLL, LOGOUT, UNBIND
  // Bytes written as they are (protocol errors, batches): false when no connection is open.
  bool send_raw(const std::string &bytes);
  // Closes the newest open connection now.
  void hang_up();
  // Serves `fd` (a connected socket or any other descriptor that reads and writes, made
  // non-blocking here) as the newest connection and owns it from now on: it is closed with its
  // connection. The connection's number, -1 (fd closed) once stopped.
  int adopt(int fd);

  // Every line received so far, in order.
  std::vector<LinePeerLine> lines() const;
  // The first parsed line of that kind (and trn, unless -1) received within `timeout_ms`,
  // counting lines already received.
  std::optional<lineproto::Line> wait_for(lineproto::Kind kind, int trn = -1,
                                          int timeout_ms = kDeadlineMs) const;
  // The answer to our request `trn`: wait_for(kResp, trn). The deadline only bounds a failing
  // wait; answers behind a partner login under load can take seconds.
  std::optional<lineproto::Line> wait_answer(int trn, int timeout_ms = kDeadlineMs) const;
  // Waits until `n` lines of that kind were received; false when the time ran out.
  bool wait_count(lineproto::Kind kind, int n, int timeout_ms = kDeadlineMs) const;
  // Waits until no connection is open (the other side closed or the peer did) after at least one
  // was made.
  bool wait_closed(int timeout_ms = kDeadlineMs) const;
  // Waits until `n` connections were accepted (centre) or made (client) in all.
  bool wait_connections(int n, int timeout_ms = kDeadlineMs) const;

  // Ends the thread and closes every socket; idempotent.
  void stop();

 private:
  struct Out;
  struct Conn;
  void run();
  void accept_new();
  bool read_from(Conn &conn);
  void handle_line(Conn &conn, const std::string &raw);
  void answer(Conn &conn, const lineproto::Line &req);
  void queue(Conn &conn, std::string bytes, int delay_ms, bool close_after = false);
  bool write_due(Conn &conn, long long now_ms);
  int send_line(lineproto::Line line, int connection = -1);
  Conn *newest();
  void wake();
  int next_trn();
  template <class Pred>
  bool wait_until(int timeout_ms, Pred pred) const;

  const Role role_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  bool connect_failed_ = false;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::array<LinePeerRule, lineproto::kKinds> rules_{};
  int byte_gap_ms_ = 0;
  int close_after_ = -1;
  int close_first_ = -1;
  int stop_reading_after_ = -1;
  int stop_reading_first_ = 0;
  bool counting_only_ = false;
  long long received_ = 0;
  std::array<long long, lineproto::kKinds> received_kind_{};
  std::array<std::deque<std::pair<LinePeerRule, int>>, lineproto::kKinds> once_rules_{};
  int trn_ = 0;
  int ids_ = 0;
  int made_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<LinePeerLine> lines_;
  std::deque<lineproto::Line> held_;
  std::thread thread_;
};

}  // namespace kyt::test
