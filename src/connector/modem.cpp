#include "connector/modem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/serial.h"

namespace {

using kyt::connector::name_of;

constexpr modem_deadlines_t kDefaults = {3000, 1000, 60000, 30000, 2000, 1000};
std::atomic<int> result_ms{kDefaults.result_ms};
std::atomic<int> extra_ms{kDefaults.extra_ms};
std::atomic<int> dial_ms{kDefaults.dial_ms};
std::atomic<int> answer_ms{kDefaults.answer_ms};
std::atomic<int> hangup_ms{kDefaults.hangup_ms};
std::atomic<int> stop_ms{kDefaults.stop_ms};

constexpr const char *kDefaultInit = "AT&F&C1&D2Q0E0";
// AT&F leaves auto-answer off (S0=0), and nothing here answers a call by command: a line that
// waits for calls has its modem answer at the first ring.
constexpr const char *kDefaultInitIncoming = "AT&F&C1&D2Q0E0S0=1";
constexpr unsigned char kDle = 16;
constexpr unsigned char kXon = 17;
constexpr unsigned char kXoff = 19;
// The longest text response kept while reading; the rest of a longer line is read and dropped.
constexpr size_t kMaxText = 2047;

deadline_t after_ms(int ms) {
  deadline_t d;
  deadline_init_usecs(ms / 1000, static_cast<long>(ms % 1000) * 1000L, &d);
  return d;
}

bool earlier(const deadline_t &a, const deadline_t &b) {
  return a.ts.tv_sec < b.ts.tv_sec || (a.ts.tv_sec == b.ts.tv_sec && a.ts.tv_nsec < b.ts.tv_nsec);
}

// A response text as a log line shows it: control bytes escaped, so a modem cannot forge lines.
std::string shown(std::string_view text) {
  std::string out;
  kyt::connector::append_escaped(out, text);
  return out;
}

// Bytes of one response: first those the caller hands over, then the line's.
class Source {
 public:
  Source(FaxData *fb, const char *bytes, int count, const deadline_t *deadline)
      : fb_(fb), bytes_(bytes), count_(bytes ? std::max(count, 0) : 0), deadline_(deadline) {}
  bool next(unsigned char *c) {
    if (pos_ < count_) {
      *c = static_cast<unsigned char>(bytes_[pos_++]);
      return true;
    }
    return xbreadt(fb_, c, 1, deadline_) == 1;
  }

 private:
  FaxData *fb_;
  const char *bytes_;
  int count_;
  int pos_ = 0;
  const deadline_t *deadline_;
};

bool is_line_end(unsigned char c) { return c == '\r' || c == '\n'; }
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

int read_failed(FaxData *fb, const char *func) {
  xlog(XLOG_DEBUG, "%s: read timeout\n", func);
  fb->message = MODEM_MSG_NONE;
  return -1;
}

// The instance must stop waiting: its thread is told to end, or its connector was removed.
bool stop_requested(connectorchild_t *cc) {
  if (cc_getflags(cc) & CC_FLAG_TERMINATE) return true;
  return (connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_REMOVED) != 0;
}

enum class Wait { kReady, kStopped, kFailed };

// Waits until the line has a byte for the reader, looking for a stop request at least every
// stop_ms. A passed deadline or a failed wait is kFailed and, as a failed read, leaves no result.
Wait wait_for_response(connectorchild_t *cc, FaxData *fb, const deadline_t &deadline) {
  for (;;) {
    if (stop_requested(cc)) return Wait::kStopped;
    if (fb->rinx < fb->n) return Wait::kReady;
    deadline_t slice = after_ms(stop_ms.load());
    if (earlier(deadline, slice)) slice = deadline;
    const int r = iopoll(fb, &slice);
    if (r == 0) return Wait::kReady;
    if (r != -1 || deadline_remains(&deadline, nullptr) < 0) {
      fb->message = MODEM_MSG_NONE;
      return Wait::kFailed;
    }
  }
}

bool dial_character(char c) {
  return (c >= '0' && c <= '9') || std::strchr("+*#,TPW!@tpw", c) != nullptr;
}

// The number's dial command ("ATDT" and the number), or empty when there is none to dial or it
// holds anything but dial characters: the bytes go to the modem as they are, so a number can
// bring neither a second command nor a pause of its own.
std::string dial_command(connectorchild_t *cc, const char *number) {
  std::string from_address;
  if (!number) {
    const char *address = cc->connector ? connector_conf(cc->connector)->address : nullptr;
    if (address) {
      const std::string_view a(address);
      from_address = a.substr(0, std::min(a.rfind(':'), a.size()));
    }
    number = from_address.c_str();
  }
  const std::string_view n(number);
  if (n.empty()) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s has no number to dial\n", "modem_connect", name_of(cc));
    return {};
  }
  if (n.size() > MODEM_DIAL_MAX - 4 || !std::all_of(n.begin(), n.end(), dial_character)) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s refuses to dial `%s'\n", "modem_connect", name_of(cc),
           shown(n.substr(0, MODEM_DIAL_MAX)).c_str());
    return {};
  }
  return "ATDT" + std::string(n);
}

// A kept line that the last call's session aborted (its reader stops that way) becomes a fresh
// connection of the handle for the next call. The device stays open throughout, held by a copy of
// its descriptor, so neither the modem nor the lock notice, and what was read ahead stays. Left
// as it is while anyone but the line's owner holds a reference.
void renew_line(connectorchild_t *cc, FaxData *FD) {
  {
    kyt::MutexLock guard(FD->lock);
    if (!(FD->flags & FAXDATA_ABORTED) || __atomic_load_n(&FD->refcount, __ATOMIC_ACQUIRE) != 1 ||
        FD->fd < 0) {
      return;
    }
  }
  const int copy = fcntl(FD->fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s can't keep %s errno=%d\n", "modem_disconnect", name_of(cc),
           FD->line ? FD->line : "", errno);
    return;
  }
  // What the modem said after the hang-up (the next call's RING, even its CONNECT) is still to
  // be read.
  const std::string ahead(FD->rbuf + FD->rinx, static_cast<size_t>(FD->n - FD->rinx));
  fd_fb_release(FD);
  if (fd_fb_create(FD, copy) != 0) {
    close(copy);
    return;
  }
  std::memcpy(FD->rbuf, ahead.data(), ahead.size());
  FD->n = static_cast<int>(ahead.size());
}

// Gives up a line that modem_open could not finish: closes it and removes our lock.
int open_failed(FaxData *FD, const char *line) {
  fd_fb_release(FD);
  remove_lock(line);
  return -1;
}

}  // namespace

extern "C" {

void modem_set_deadlines(const modem_deadlines_t *d) {
  const modem_deadlines_t &v = d ? *d : kDefaults;
  result_ms = v.result_ms;
  extra_ms = v.extra_ms;
  dial_ms = v.dial_ms;
  answer_ms = v.answer_ms;
  hangup_ms = v.hangup_ms;
  stop_ms = std::max(v.stop_ms, 1);
}

int msg_parse(FaxData *fb, const char *text) {
  if (!fb) return MODEM_MSG_NONE;
  const std::string_view t = text ? text : "";
  xlog(XLOG_DEBUG, "msg_parse: <%s> len=%d\n", shown(t).c_str(), static_cast<int>(t.size()));
  struct Code {
    std::string_view text;
    bool prefix;
    int code;
  };
  static constexpr Code kCodes[] = {
      {"OK", false, MODEM_MSG_OK},
      {"CONNECT", true, MODEM_MSG_CONNECT},
      {"VCON", false, MODEM_MSG_CONNECT},
      {"+FCO", true, MODEM_MSG_CONNECT},
      {"RING", false, MODEM_MSG_RING},
      {"NO CARRIER", false, MODEM_MSG_NOCARRIER},
      {"ERROR", false, MODEM_MSG_ERROR},
      {"NO DIAL TONE", false, MODEM_MSG_NODIALTONE},
      {"NO DIALTONE", false, MODEM_MSG_NODIALTONE},
      {"BUSY", false, MODEM_MSG_BUSY},
      {"NO ANSWER", false, MODEM_MSG_NOANSWER},
      {"CED", false, MODEM_MSG_CED},
      {"\x11", false, MODEM_MSG_XON},
      {"\x13", false, MODEM_MSG_XOFF},
  };
  int code = MODEM_MSG_NONE;
  for (const Code &c : kCodes) {
    if (c.prefix ? t.starts_with(c.text) : t == c.text) {
      code = c.code;
      break;
    }
  }
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') code = t[0] - '0';
  if (t.starts_with("+FTI:") || t.starts_with("+FTSI:")) {
    const size_t open = t.find('"');
    const size_t close = open == std::string_view::npos ? open : t.find('"', open + 1);
    if (close != std::string_view::npos) {
      std::string_view id = t.substr(open + 1, close - open - 1);
      // An identity of blanks alone is empty (a view into the text all the same).
      id.remove_prefix(std::min(id.find_first_not_of(" \t"), id.size()));
      id = id.substr(0, id.find_last_not_of(" \t") + 1);
      id = id.substr(0, sizeof fb->remote_id - 1);
      std::memcpy(fb->remote_id, id.data(), id.size());
      fb->remote_id[id.size()] = '\0';
    }
  }
  fb->message = code;
  return code;
}

int mread_message_buf(FaxData *fb, const char *bytes, int count, const deadline_t *deadline) {
  if (!fb) return -1;
  fb->message = MODEM_MSG_NONE;
  fb->msgtxt[0] = '\0';
  Source in(fb, bytes, count, deadline);
  unsigned char c;
  do {
    if (!in.next(&c)) return read_failed(fb, __func__);
  } while (is_line_end(c));
  if (c == kXon) {
    xlog(XLOG_DEBUG, "Got XON\n");
    fb->message = MODEM_MSG_XON;
    return 0;
  }
  if (c >= '0' && c <= '9') {
    fb->message = c - '0';
    xlog(XLOG_DEBUG, "%s: Numeric message=%d\n", __func__, fb->message);
    unsigned char rest;
    do {
      if (!in.next(&rest)) return read_failed(fb, __func__);
    } while (!is_line_end(rest));
    return 0;
  }
  if (c == kDle) {
    unsigned char ignored;
    in.next(&ignored);
    xlog(XLOG_DEBUG, "%s: This should never happen!\n", __func__);
    return -1;
  }
  std::string text(1, static_cast<char>(c));
  for (;;) {
    if (!in.next(&c)) return read_failed(fb, __func__);
    if (!is_printable(c)) break;
    if (text.size() < kMaxText) text.push_back(static_cast<char>(c));
  }
  // The line feed of CR LF; after a lone line end it is the next response's first byte.
  unsigned char ignored;
  in.next(&ignored);
  const size_t kept = std::min(text.size(), sizeof fb->msgtxt - 1);
  std::memcpy(fb->msgtxt, text.data(), kept);
  fb->msgtxt[kept] = '\0';
  xlog(XLOG_DEBUG, "parse: <%s> len=%d\n", shown(text).c_str(), static_cast<int>(text.size()));
  msg_parse(fb, text.c_str());
  return 0;
}

int mread_message(FaxData *fb, const deadline_t *deadline) {
  return mread_message_buf(fb, nullptr, 0, deadline);
}

int mwait_for_message(FaxData *fb, const char *text, const deadline_t *deadline) {
  if (!fb) return -1;
  const std::string_view want = text ? text : "";
  size_t matched = 0;
  while (matched < want.size()) {
    unsigned char c;
    if (xbreadt(fb, &c, 1, deadline) != 1) {
      xlog(XLOG_DEBUG, "%s: read timeout\n", __func__);
      return -1;
    }
    matched = static_cast<char>(c) == want[matched] ? matched + 1 : 0;
  }
  xlog(XLOG_DEBUG, "%s: Got `%s'\n", __func__, shown(want).c_str());
  return 0;
}

int modem_open(connectorchild_t *cc) {
  if (!cc || !cc->FD || !cc->connector) return -1;
  FaxData *FD = cc->FD;
  const std::string line = FD->line ? FD->line : "";
  CC_LOG(cc, XLOG_DEBUG, "%s: %s line=%s\n", __func__, name_of(cc), line.c_str());
  if (is_locked(line.c_str()) == 1) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s device %s already locked\n", __func__, name_of(cc),
           line.c_str());
    return -1;
  }
  if (create_lock(line.c_str()) != 0) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s could not lock %s\n", __func__, name_of(cc), line.c_str());
    return -1;
  }
  // Never the daemon's controlling terminal, never inherited by the programs it starts.
  const int fd = open(line.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s can't open %s errno=%d\n", __func__, name_of(cc), line.c_str(),
           errno);
    remove_lock(line.c_str());
    return -1;
  }
  if (fd_fb_create(FD, fd) != 0) {
    close(fd);
    remove_lock(line.c_str());
    return -1;
  }
  const int bps = connector_conf(cc->connector)->modem_bps;
  FD->baud = bps > 0 ? bps : 9600;
  FD->databits = 8;
  FD->parity = 'N';
  FD->message = MODEM_MSG_NONE;
  if (set_termio(fd, FD) != 0 || set_flow(fd, 3) != 0) {
    CC_LOG(cc, XLOG_ERROR, "%s: %s can't set line %s to %d bps errno=%d\n", __func__, name_of(cc),
           line.c_str(), FD->baud, errno);
    return open_failed(FD, line.c_str());
  }
  FaxData *fb = fd_fb_get(FD);
  if (!fb) return open_failed(FD, line.c_str());
  send_line(fb, "AT");
  deadline_t d = after_ms(result_ms.load());
  mread_message(fb, &d);
  if (fb->message != MODEM_MSG_OK) {
    d = after_ms(extra_ms.load());
    mread_message(fb, &d);
  }
  const char *init = connector_conf(cc->connector)->initstring;
  const bool incoming = cc->connector->type == CONNECTOR_TYPE_INCOMING;
  send_line(fb, init && *init ? init : incoming ? kDefaultInitIncoming : kDefaultInit);
  d = after_ms(result_ms.load());
  mread_message(fb, &d);
  int rc = 0;
  if (fb->message == MODEM_MSG_ERROR) {
    // The line stays open and locked: the hang-up of the failed connection releases it.
    CC_LOG(cc, XLOG_ERROR, "%s: %s Modem init failed\n", __func__, name_of(cc));
    rc = -1;
  } else if (fb->message != MODEM_MSG_OK) {
    d = after_ms(extra_ms.load());
    mread_message(fb, &d);
  }
  fd_fb_release(fb);
  return rc;
}

int modem_connect(connectorchild_t *cc, const char *number) {
  CC_LOG(cc, XLOG_DEBUG, "%s: enter\n", __func__);
  if (!cc || !cc->FD) return MODEM_MSG_NONE;
  FaxData *FD = cc->FD;
  // A result left from the previous call must not pass for this one's connect.
  FD->message = MODEM_MSG_NONE;
  std::string command = dial_command(cc, number);
  if (command.empty()) return FD->message;
  if (modem_open(cc) != 0) return FD->message == MODEM_MSG_CONNECT ? MODEM_MSG_NONE : FD->message;
  FaxData *fb = fd_fb_get(FD);
  if (!fb) return FD->message = MODEM_MSG_NONE;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s <%s>\n", __func__, name_of(cc), command.c_str());
  command.push_back('\r');
  const deadline_t deadline = after_ms(dial_ms.load());
  if (xbwritet(fb, command.data(), static_cast<int>(command.size()), &deadline) !=
      static_cast<int>(command.size())) {
    fb->message = MODEM_MSG_NONE;
  } else {
    fb->message = MODEM_MSG_OK;
    while (wait_for_response(cc, fb, deadline) == Wait::kReady &&
           mread_message(fb, &deadline) == 0) {
      CC_LOG(cc, XLOG_DEBUG, "modem_connect: message=%d\n", fb->message);
      const int m = fb->message;
      if (m == MODEM_MSG_CONNECT || m == MODEM_MSG_NOCARRIER || m == MODEM_MSG_BUSY ||
          m == MODEM_MSG_NOANSWER) {
        break;
      }
    }
  }
  const int rc = fb->message;
  CC_LOG(cc, XLOG_DEBUG, "modem_connect: return %d\n", rc);
  fd_fb_release(fb);
  return rc;
}

int modem_answer(connectorchild_t *cc) {
  CC_LOG(cc, XLOG_DEBUG, "modem_answer:\n");
  if (!cc || !cc->FD) return -1;
  if (fb_isvalid(cc->FD)) renew_line(cc, cc->FD);
  FaxData *fb = fb_isvalid(cc->FD) ? fd_fb_get(cc->FD) : nullptr;
  if (!fb) {
    CC_LOG(cc, XLOG_DEBUG, "modem_answer: Failed %d\n", MODEM_MSG_NONE);
    return -1;
  }
  fb->message = MODEM_MSG_NONE;
  const deadline_t deadline = after_ms(answer_ms.load());
  while (fb->message == MODEM_MSG_NONE && wait_for_response(cc, fb, deadline) == Wait::kReady &&
         mread_message(fb, &deadline) == 0) {
    if (fb->message == MODEM_MSG_RING) fb->message = MODEM_MSG_NONE;
  }
  const int message = fb->message;
  fd_fb_release(fb);
  if (message != MODEM_MSG_CONNECT) {
    CC_LOG(cc, XLOG_DEBUG, "modem_answer: Failed %d\n", message);
    return -1;
  }
  CC_LOG(cc, XLOG_DEBUG, "modem_answer: Got CONNECT\n");
  return 0;
}

void modem_disconnect(connectorchild_t *cc, int keep_open) {
  CC_LOG(cc, XLOG_DEBUG, "modem_disconnect: keepopen %d\n", keep_open);
  if (!cc || !cc->FD || !fb_isvalid(cc->FD)) return;
  FaxData *FD = cc->FD;
  // Even an aborted line must hang up.
  FaxData *fb = fd_fb_get_for_close(FD);
  toggle_dtr(fb->fd);
  if (keep_open) {
    // The session that ends may have woken the handle to stop its reader: the modem's answer is
    // read on the line made fresh for the next call.
    fd_fb_release(fb);
    renew_line(cc, FD);
    fb = fd_fb_get_for_close(FD);
    const deadline_t d = after_ms(hangup_ms.load());
    mread_message(fb, &d);
    fd_fb_release(fb);
    return;
  }
  const std::string line = FD->line ? FD->line : "";
  fd_fb_release(fb);
  fd_fb_release(FD);  // the session's reference: the device closes with the last one
  remove_lock(line.c_str());
}

}  // extern "C"
