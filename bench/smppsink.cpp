// The libsmpp34 sink centre of the SMPP benchmarks (see smppsink.h).
#include "smppsink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
// After the structures it names.
#include <smpp34_params.h>
}

#include "smpp34lock.h"

namespace kyt::bench {

namespace {

// Each byte is widened before its shift, as a plain uint8_t would become a signed int that 24 bits
// can overflow. The bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Packs `pdu` (a libsmpp34 record of `type`) onto `out`; false when the library refuses it.
template <typename T>
bool pack(uint32_t type, T *pdu, std::string &out) {
  uint8_t buf[2048];
  int len = 0;
  if (smpp34_pack_locked(type, buf, sizeof buf, &len, pdu) != 0) return false;
  out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
  return true;
}

template <typename T>
void header(T *pdu, uint32_t id, uint32_t seq) {
  pdu->command_length = 0;
  pdu->command_id = id;
  pdu->command_status = 0;
  pdu->sequence_number = seq;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the peer into a false return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The receipt for submit_sm `s`, answered with id `n_id`: addresses swapped, the id and `stat` in
// the text and the id again in receipted_message_id, with message_state.
void append_receipt(const submit_sm_t &s, long n_id, uint32_t seq, const std::string &stat,
                    std::string &out) {
  deliver_sm_t d;
  // Zeroed first because build_tlv hangs the options on d.tlv, which has to start as an empty
  // list.
  std::memset(&d, 0, sizeof d);
  header(&d, DELIVER_SM, seq);
  d.source_addr_ton = s.dest_addr_ton;
  d.source_addr_npi = s.dest_addr_npi;
  std::strcpy(reinterpret_cast<char *>(d.source_addr),
              reinterpret_cast<const char *>(s.destination_addr));
  d.dest_addr_ton = s.source_addr_ton;
  d.dest_addr_npi = s.source_addr_npi;
  std::strcpy(reinterpret_cast<char *>(d.destination_addr),
              reinterpret_cast<const char *>(s.source_addr));
  d.esm_class = 0x04;
  char stamp[48];
  const time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // Ten digits, YYMMDDhhmm: tm_year counts from 1900 (125 gives 25) and tm_mon from 0.
  snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min);
  const int len = snprintf(reinterpret_cast<char *>(d.short_message), sizeof d.short_message,
                           "id:%ld sub:001 dlvrd:%s submit date:%s done date:%s "
                           "stat:%.7s err:000 text:",
                           n_id, stat == "DELIVRD" ? "001" : "000", stamp, stamp, stat.c_str());
  // Even a 19-digit id makes a text of only 111 characters, so the length fits its one byte.
  d.sm_length = static_cast<uint8_t>(len);
  tlv_t t;
  std::memset(&t, 0, sizeof t);
  t.tag = TLVID_receipted_message_id;
  const int idlen =
      snprintf(reinterpret_cast<char *>(t.value.octet), sizeof t.value.octet, "%ld", n_id);
  // The terminating NUL counts as part of the value: id 42 has length 3.
  t.length = static_cast<uint16_t>(idlen + 1);
  build_tlv(&d.tlv, &t);
  std::memset(&t, 0, sizeof t);
  t.tag = TLVID_message_state;
  t.length = 1;
  t.value.val08 = stat == "DELIVRD" ? 2 : stat == "UNDELIV" ? 5 : 8;
  build_tlv(&d.tlv, &t);
  pack(DELIVER_SM, &d, out);
  destroy_tlv(d.tlv);
}

}  // namespace

SmppSink::SmppSink(bool receipts) : SmppSink(SmppSinkOptions{.receipts = receipts}) {}

// Port 0 lets the kernel choose, and getsockname reads the choice back. On failure no thread
// starts and port() stays 0, which is how a caller can tell. The acceptor starts last, once the
// listener it polls is ready.
SmppSink::SmppSink(SmppSinkOptions options) : options_(std::move(options)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. With the acceptor joined, fds_ and workers_ can no longer grow; the shutdowns
// then wake workers blocked on their sockets. Descriptors are closed only after the joins, so no
// worker can touch a number the system has handed out again.
SmppSink::~SmppSink() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto &w : workers_) w.join();
  for (int fd : fds_) close(fd);
  if (listener_ >= 0) close(listener_);
}

void SmppSink::accept_loop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit bounds how long the destructor waits for this loop to notice stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connections_++;
    std::lock_guard<std::mutex> guard(lock_);
    // Neither list shrinks before the destructor: a connection that has ended keeps its descriptor
    // and its joinable thread until then.
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

std::map<std::string, int> SmppSink::texts() const {
  std::lock_guard<std::mutex> guard(texts_lock_);
  std::map<std::string, int> reads;
  // texts_ is walked in key order, so the end is always the right hint and no insertion has to
  // search.
  for (const auto &[text, t] : texts_) reads.emplace_hint(reads.end(), text, t.reads);
  return reads;
}

std::map<std::string, SmppSinkText> SmppSink::text_records() const {
  std::lock_guard<std::mutex> guard(texts_lock_);
  return texts_;
}

long SmppSink::texts_twice() const {
  std::lock_guard<std::mutex> guard(texts_lock_);
  long twice = 0;
  // Texts read once and three times add 0 and 2. An entry is created by its first reading, so
  // reads is at least 1.
  for (const auto &[text, t] : texts_) twice += t.reads - 1;
  return twice;
}

// Runs one connection on its own thread: read what has come, handle each whole PDU, move the
// answers now due to `out`, write. Submit answers go through `pending`; bind and enquire_link
// responses go straight to `out` and so skip the delay.
void SmppSink::serve(int fd) {
  using Clock = std::chrono::steady_clock;
  // A response (and its receipt) waiting for its time.
  struct Pending {
    // The delay is the same for all, so the queue is in order of `due` and only its front needs
    // checking.
    Clock::time_point due;
    std::string bytes;
    bool receipt;
    uint32_t receipt_seq = 0;
    std::string text;  // track_texts
  };
  std::deque<Pending> pending;
  // track_texts: the texts of the receipts written and not yet answered, by sequence number.
  std::unordered_map<uint32_t, std::string> open_receipts;
  const auto track = [&](const std::string &text, int SmppSinkText::*field) {
    std::lock_guard<std::mutex> guard(texts_lock_);
    texts_[text].*field += 1;
  };
  const auto delay = std::chrono::milliseconds(options_.answer_delay_ms);
  std::string in;
  std::string out;
  char buf[65536];
  // Numbers this connection's receipts, apart from the peer's own sequence numbers; a
  // deliver_sm_resp is matched by it.
  uint32_t own_seq = 1;
  bool open = true;
  bool dropped = false;
  // Moves every answer due by `now` to `out`. The counters rise before write_all sends the bytes,
  // so a peer that holds an answer finds it counted.
  const auto release = [&](Clock::time_point now) {
    while (!pending.empty() && pending.front().due <= now) {
      Pending &p = pending.front();
      out += p.bytes;
      submits_.fetch_add(1, std::memory_order_release);
      if (p.receipt) {
        receipts_sent_.fetch_add(1, std::memory_order_release);
        if (options_.track_texts) {
          track(p.text, &SmppSinkText::receipts_sent);
          open_receipts[p.receipt_seq] = std::move(p.text);
        }
      }
      pending.pop_front();
    }
  };
  while (open && !stop_) {
    int wait_ms = 50;
    if (!pending.empty()) {
      // Rounded up, since 0.3 ms cut to 0 would make poll return at once, over and over. The clamp
      // turns an overdue answer into 0 and a long wait into 50, so that stop_ is still seen.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long>(left.count(), 0, 50));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    out.clear();
    if (ready > 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t at = 0;
    while (!dropped && in.size() - at >= 16) {
      const auto *pdu = reinterpret_cast<const uint8_t *>(in.data() + at);
      const uint32_t length = be32(pdu);
      // A bad length loses the PDU boundaries for good, so the connection ends; a length of 0
      // would also keep `at` from ever advancing.
      if (length < 16 || length > 65536) {
        errors_++;
        open = false;
        break;
      }
      // The rest has yet to arrive. With 40 bytes held, a PDU of 16 and then one of 30, the first
      // is handled and 24 bytes stay in `in`.
      if (in.size() - at < length) break;
      const uint32_t id = be32(pdu + 4);
      const uint32_t seq = be32(pdu + 12);
      switch (id) {
        case BIND_TRANSMITTER:
        case BIND_RECEIVER:
        case BIND_TRANSCEIVER: {
          bind_transceiver_resp_t r{};
          // The top bit makes a request's id that of its response: 0x00000002 becomes 0x80000002.
          // One structure serves all three binds.
          header(&r, id | 0x80000000u, seq);
          std::strcpy(reinterpret_cast<char *>(r.system_id), "sink");
          pack(id | 0x80000000u, &r, out);
          break;
        }
        case SUBMIT_SM: {
          submit_sm_t s;
          std::memset(&s, 0, sizeof s);
          if (smpp34_unpack_locked(SUBMIT_SM, &s, pdu, static_cast<int>(length)) != 0) {
            errors_++;
            break;
          }
          // The optional parameters are not used; what follows, append_receipt included, reads
          // only the fixed fields of `s`.
          destroy_tlv(s.tlv);
          std::string text;
          if (options_.track_texts) {
            text.assign(reinterpret_cast<const char *>(s.short_message), s.sm_length);
            track(text, &SmppSinkText::reads);
          }
          // Counted over all connections. With drop_after 3 and drops 2, submissions coming one
          // after another are dropped at the 3rd and 6th, and the 9th is answered.
          const long nth = ++read_submits_;
          if (options_.drop_after > 0 && nth % options_.drop_after == 0 &&
              (options_.drops == 0 || drops_made_.load() < options_.drops)) {
            // In mid-window: this one and whatever still waits go unanswered.
            drops_made_++;
            dropped_.fetch_add(1 + static_cast<long>(pending.size()));
            pending.clear();
            dropped = true;
            open = false;
            break;
          }
          const long n_id = next_id_++;
          Pending answer{Clock::now() + delay, {}, false, 0, {}};
          submit_sm_resp_t r{};
          header(&r, SUBMIT_SM_RESP, seq);
          snprintf(reinterpret_cast<char *>(r.message_id), sizeof r.message_id, "%ld", n_id);
          // Response and receipt share one byte string, response first, so they fall due together
          // and the receipt cannot overtake it.
          pack(SUBMIT_SM_RESP, &r, answer.bytes);
          if (options_.receipts && (s.registered_delivery & 1)) {
            answer.receipt = true;
            answer.receipt_seq = own_seq++;
            answer.text = std::move(text);
            append_receipt(s, n_id, answer.receipt_seq, options_.stat, answer.bytes);
          }
          pending.push_back(std::move(answer));
          break;
        }
        case DELIVER_SM_RESP: {
          receipts_answered_.fetch_add(1, std::memory_order_release);
          const auto it = open_receipts.find(seq);
          if (it != open_receipts.end()) {
            // Must come before the erase, which destroys the text `it` refers to.
            track(it->second, &SmppSinkText::receipts_answered);
            open_receipts.erase(it);
          }
          break;
        }
        case ENQUIRE_LINK: {
          enquire_link_resp_t r{};
          header(&r, ENQUIRE_LINK_RESP, seq);
          pack(ENQUIRE_LINK_RESP, &r, out);
          break;
        }
        case UNBIND: {
          // Everything still waiting goes out ahead of its time, so that the unbind response
          // follows the answers queued before it.
          release(Clock::time_point::max());
          unbind_resp_t r{};
          header(&r, UNBIND_RESP, seq);
          pack(UNBIND_RESP, &r, out);
          open = false;
          break;
        }
        default:
          break;
      }
      // Reached for ignored and refused PDUs too, as a break above leaves only the switch.
      at += length;
    }
    in.erase(0, at);
    // Leaves before the write, so responses gathered in `out` during this round are discarded as
    // well.
    if (dropped) break;
    release(Clock::now());
    if (!out.empty() && !write_all(fd, out)) break;
  }
  // Only shut down here, so the peer sees the end; the descriptor belongs to fds_ and the
  // destructor closes it.
  shutdown(fd, SHUT_RDWR);
  // Receipts this connection took unanswered are gone: the sink never sends one again.
  for (const auto &[seq, text] : open_receipts) track(text, &SmppSinkText::receipts_lost);
}

}  // namespace kyt::bench
