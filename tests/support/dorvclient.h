// A DORV client for tests, with a frame codec of its own written from the wire layout (STX, three
// operation digits, LF, "kkk:value" lines each ended by LF, ETX), independent of the server's
// codec: what it sends and what it reads back checks the server byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/timing.h"

namespace kyt::test {

// One operation with its options in frame order; values are the texts on the wire.
struct DorvFrame {
  int op = 0;
  std::vector<std::pair<int, std::string>> options;

  DorvFrame &add(int key, std::string value) {
    options.emplace_back(key, std::move(value));
    return *this;
  }
  DorvFrame &add(int key, long long value) { return add(key, std::to_string(value)); }
  bool has(int key) const;
  // The first value of the key, "" when none.
  std::string get(int key) const;
  std::vector<std::string> all(int key) const;
  // RETCODE (40) as a number, -1000 when the frame has none.
  int retcode() const;
  // The keys in frame order.
  std::vector<int> keys() const;
};

// The frame's bytes. Keys and the operation are written with three digits.
std::string dorv_frame_bytes(const DorvFrame &frame);
// Decodes one frame from the start of `bytes`: the bytes it took (through ETX), 0 when the frame
// is not complete yet, -1 when the bytes are not a frame (no STX first, a bad digit or line).
long dorv_frame_parse(std::string_view bytes, DorvFrame *out);

// Upper-case hexadecimal of bytes, as MESSAGE and UDH travel.
std::string dorv_hex(std::string_view bytes);

// A blocking TCP connection to 127.0.0.1:port. Reads wait at most the given milliseconds.
class DorvClient {
 public:
  explicit DorvClient(int port);
  ~DorvClient();
  DorvClient(const DorvClient &) = delete;
  DorvClient &operator=(const DorvClient &) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes bytes as they are: false when not all went.
  bool send_bytes(std::string_view bytes);
  bool send(const DorvFrame &frame) { return send_bytes(dorv_frame_bytes(frame)); }
  // The next frame, or nothing when none came within `ms` (or the peer closed).
  std::optional<DorvFrame> read(int ms = kDeadlineMs);
  // send, then read.
  std::optional<DorvFrame> call(const DorvFrame &frame, int ms = kDeadlineMs);
  // LOGON; the answer.
  std::optional<DorvFrame> logon(const std::string &user, const std::string &password);
  // True when the server closed the connection within `ms` (bytes arriving meanwhile are kept).
  bool closed_by_peer(int ms = kDeadlineMs);
  void close();

 private:
  // Reads more bytes into buf_ until `ms` pass: false on time-out or close.
  bool fill(int ms);
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace kyt::test
