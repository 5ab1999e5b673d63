/*
 * Builds and decodes DORV frames and exchanges them over one loopback socket. Outgoing frames
 * become bytes through dorv_frame_bytes() and send_bytes(); incoming bytes are gathered in buf_ by
 * fill(), and read() cuts frames off its front with dorv_frame_parse(). Bytes beyond a frame stay
 * in buf_ for the next read, and eof_, once set, stops further receiving but not the decoding of
 * what is buffered.
 */
#include "support/dorvclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "support/loopback.h"

namespace kyt::test {

namespace {

// Pads only: 7 gives "007", while 1234 keeps four digits, which the parser refuses as an
// operation.
std::string three_digits(int n) {
  std::string s = std::to_string(n);
  while (s.size() < 3) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

bool DorvFrame::has(int key) const {
  for (const auto &[k, v] : options) {
    if (k == key) return true;
  }
  return false;
}

std::string DorvFrame::get(int key) const {
  for (const auto &[k, v] : options) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> DorvFrame::all(int key) const {
  std::vector<std::string> out;
  for (const auto &[k, v] : options) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// The -1000 tells a missing code from 0, which atoi also gives for text that is no number.
int DorvFrame::retcode() const { return has(40) ? std::atoi(get(40).c_str()) : -1000; }

std::vector<int> DorvFrame::keys() const {
  std::vector<int> out;
  for (const auto &[k, v] : options) out.push_back(k);
  return out;
}

std::string dorv_frame_bytes(const DorvFrame &frame) {
  std::string out = "\x02" + three_digits(frame.op) + "\n";
  for (const auto &[k, v] : frame.options) out += three_digits(k) + ":" + v + "\n";
  out += '\x03';
  return out;
}

// Takes STX, "001", LF (5 bytes), "022:ab" with its LF (7) and ETX (1) as 13 bytes.
long dorv_frame_parse(std::string_view bytes, DorvFrame *out) {
  if (bytes.empty()) return 0;
  if (bytes[0] != '\x02') return -1;
  if (bytes.size() < 5) return 0;
  DorvFrame f;
  for (int i = 1; i <= 3; i++) {
    if (bytes[i] < '0' || bytes[i] > '9') return -1;
    f.op = f.op * 10 + (bytes[i] - '0');
  }
  if (bytes[4] != '\n') return -1;
  size_t p = 5;
  for (;;) {
    if (p >= bytes.size()) return 0;
    // ETX ends the frame only at the start of a line; inside a value it is data.
    if (bytes[p] == '\x03') break;
    const size_t lf = bytes.find('\n', p);
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = bytes.substr(p, lf - p);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return -1;
    int key = 0;
    for (size_t i = 0; i < colon; i++) {
      if (line[i] < '0' || line[i] > '9') return -1;
      key = key * 10 + (line[i] - '0');
    }
    // The split is at the first colon, so a value may hold more of them.
    f.options.emplace_back(key, std::string(line.substr(colon + 1)));
    p = lf + 1;
  }
  // `out` is written only for a whole frame, and may be null.
  if (out) *out = std::move(f);
  return static_cast<long>(p + 1);
}

std::string dorv_hex(std::string_view bytes) {
  std::string hex;
  // Unsigned, since a negative char would index before the digits.
  for (unsigned char c : bytes) {
    hex += "0123456789ABCDEF"[c >> 4];
    hex += "0123456789ABCDEF"[c & 15];
  }
  return hex;
}

DorvClient::DorvClient(int port) : fd_(connect_loopback(port)) {}

DorvClient::~DorvClient() { close(); }

void DorvClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool DorvClient::send_bytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that ends the test
    // program. A short write loops for the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool DorvClient::fill(int ms) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    // A receive error counts as the end of the connection too.
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<DorvFrame> DorvClient::read(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    DorvFrame f;
    const long used = dorv_frame_parse(buf_, &f);
    // The bad bytes stay in buf_, so later reads fail as well.
    if (used < 0) return std::nullopt;
    if (used > 0) {
      buf_.erase(0, static_cast<size_t>(used));
      return f;
    }
    // The time left is worked out anew each round, so bytes trickling in can't stretch the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !fill(static_cast<int>(left))) return std::nullopt;
  }
}

std::optional<DorvFrame> DorvClient::call(const DorvFrame &frame, int ms) {
  if (!send(frame)) return std::nullopt;
  // This is the next frame in order: one left unread from before comes back first.
  return read(ms);
}

std::optional<DorvFrame> DorvClient::logon(const std::string &user, const std::string &password) {
  DorvFrame f{1, {}};
  f.add(22, user).add(23, password);
  return call(f);
}

bool DorvClient::closed_by_peer(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    // The result is ignored because false may mean a time-out; eof_ decides.
    fill(static_cast<int>(left));
  }
  return true;
}

}  // namespace kyt::test
