// The libsmpp34 load client of the SMPP benchmarks and end-to-end tests (see smppload.h).
#include "smppload.h"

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
#include <mutex>
#include <thread>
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

using Clock = std::chrono::steady_clock;

// Assembles the value from network byte order; the casts to uint32_t come before the shifts, so a
// top byte of 0x80 or more is not shifted into the sign of an int. The bytes 00 00 00 10 give 16.
uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Fixed-width decimal digits of `value` into `p`.
void put_digits(uint8_t *p, size_t width, long value) {
  // A negative value is raised to 0, since its remainders would give characters below '0'. Digits
  // beyond the width are dropped from the front: 12345 in a width of 4 gives 2345.
  value = std::max(0L, value);
  for (size_t i = width; i-- > 0;) {
    p[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

// One send may take only a part, so the loop goes on from what was taken. MSG_NOSIGNAL turns a
// connection closed by the peer into a false return instead of a SIGPIPE that would end the
// process.
bool write_all(int fd, const uint8_t *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The caller owns the descriptor returned; on -1 nothing is left open.
int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back small writes until earlier ones are acknowledged,
  // which would show up in the measured latencies.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The PDUs of one connection: bytes read are kept until whole PDUs can be taken.
struct Reader {
  int fd = -1;
  std::vector<uint8_t> in;
  // Offset in `in` of the first byte not yet taken. It never passes in.size(), so the unsigned
  // subtractions in take() cannot wrap.
  size_t at = 0;

  // Bytes left from an earlier connection must go: half a PDU at the front would make the new
  // stream be cut at the wrong places.
  void reset(int new_fd) {
    fd = new_fd;
    in.clear();
    at = 0;
  }
  // One whole PDU from what was read; false when none is complete yet. `bad` is set for a length
  // no PDU can have.
  bool take(const uint8_t **pdu, uint32_t *len, bool *bad) {
    // 16 bytes are the SMPP header: length, command id, status and sequence number, four bytes
    // each. The length counts the header too, so a smaller one is as impossible as one over the
    // limit.
    if (in.size() - at < 16) return false;
    const uint32_t length = be32(in.data() + at);
    if (length < 16 || length > 65536) {
      *bad = true;
      return false;
    }
    if (in.size() - at < length) return false;
    *pdu = in.data() + at;
    *len = length;
    // Only the offset moves. The pointer handed out looks into `in` and holds until the next
    // fill() or reset(), which may move or drop the bytes.
    at += length;
    return true;
  }
  // Waits up to `wait` for bytes and reads what is there: 1 read, 0 nothing yet, -1 the stream
  // ended or broke.
  int fill(std::chrono::nanoseconds wait) {
    // Taken bytes are dropped here and not in take(), so a batch of PDUs costs one move at most.
    // With everything taken the buffer is just emptied; otherwise the rest is moved only after
    // more than 32768 taken bytes: at 40000 of 40100, 100 bytes go to the front.
    if (at > 0 && at == in.size()) {
      in.clear();
      at = 0;
    } else if (at > 32768) {
      in.erase(in.begin(), in.begin() + static_cast<long>(at));
      at = 0;
    }
    pollfd p{fd, POLLIN, 0};
    // A negative wait becomes 0, a look without waiting. ppoll takes nanoseconds, so a paced
    // session can wake closer to its due time than whole milliseconds would allow; 1.5 s becomes 1
    // s and 500000000 ns.
    const auto ns = std::max<long long>(0, wait.count());
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    const size_t old = in.size();
    // Room for a full read is added after the bytes kept, then cut back to what came. On an error
    // n is -1 and is taken as 0, so the kept bytes stay as they were.
    in.resize(old + 65536);
    const ssize_t n = read(fd, in.data() + old, 65536);
    in.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n > 0 ? 1 : -1;
  }
};

// Per message id, over all sessions: whether a response gave it, and how many receipts named it.
struct IdState {
  bool answered = false;
  bool delivered = false;  // the first receipt said DELIVRD
  int receipts = 0;
};

// What the sessions share: the receipt table (sharded, each shard under its own lock) and the
// counts that end the run.
struct Shared {
  static constexpr size_t kShards = 64;
  struct Shard {
    std::mutex lock;
    std::unordered_map<std::string, IdState> ids;  // guarded by lock
  };
  // An id hashes to the same shard on every call, so one lock covers all changes to its IdState
  // while sessions working on other shards go on undisturbed.
  Shard shards[kShards];
  std::atomic<long> answered_ids{0};  // ids answered 0 while receipts are wished
  std::atomic<long> matched{0};       // of those, ids with a receipt
  std::atomic<int> sending{0};        // sessions still sending or awaiting responses
  std::atomic<int64_t> all_sent_ns{0};
  std::atomic<int64_t> last_receipt_ns{0};
  Clock::time_point begin;

  Shard &shard(const std::string &id) { return shards[std::hash<std::string>{}(id) % kShards]; }

  // A receipt can overtake the response, as they may arrive on different sessions. Whichever comes
  // second raises `matched`: here when receipts are already counted, in receipt() when the id is
  // already answered. So each id is matched once at most, and `matched` equal to `answered_ids`
  // means no receipt is missing.
  void answered(const std::string &id) {
    Shard &s = shard(id);
    std::lock_guard<std::mutex> guard(s.lock);
    IdState &st = s.ids[id];
    if (st.answered) return;  // a centre-side id given twice: counted once
    st.answered = true;
    answered_ids.fetch_add(1);
    if (st.receipts > 0) matched.fetch_add(1);
  }

  void receipt(const std::string &id, bool delivered) {
    {
      Shard &s = shard(id);
      std::lock_guard<std::mutex> guard(s.lock);
      IdState &st = s.ids[id];
      // Only the first receipt sets the delivery state and can make a match. An id not answered
      // yet gets its entry here, and if no response ever gives it, smpp_load_run counts its
      // receipts as unknown.
      if (st.receipts++ == 0) {
        st.delivered = delivered;
        if (st.answered) matched.fetch_add(1);
      }
    }
    const int64_t t = (Clock::now() - begin).count();
    // Keeps the latest time over all threads. A failed exchange loads the current value into
    // `seen`, so the loop ends as soon as this thread has stored its time or another has stored a
    // later one.
    int64_t seen = last_receipt_ns.load();
    while (t > seen && !last_receipt_ns.compare_exchange_weak(seen, t)) {
    }
  }
};

// State of one message of a session: unsent, then outstanding, then either answered or lost. The
// last two are final, as nothing is resent.
enum : uint8_t { kUnsent, kOutstanding, kAnswered, kLost };

// Written by the session's own thread while it runs and read by smpp_load_run after the join,
// hence no lock. When the loop of run_session has ended, answered, refused and unanswered add up
// to `share`.
struct Session {
  int index = 0;
  int fd = -1;
  long share = 0;
  long answered = 0, refused = 0, unanswered = 0, twice = 0, reconnects = 0;
  bool failed = false;
  std::vector<double> latencies;  // milliseconds
  std::vector<std::string> texts;
  Clock::time_point last_answer;
};

// Sends the bind and waits up to five seconds for its response. The descriptor stays the caller's
// to close, also on false. Bytes that followed the response remain in `r`, so the session must go
// on with the same Reader.
bool bind(int fd, const SmppLoadOptions &o, Reader &r) {
  // The three bind PDUs share one layout; libsmpp34 packs each under its own id.
  bind_transceiver_t b;
  std::memset(&b, 0, sizeof b);
  const uint32_t id = o.transceiver ? BIND_TRANSCEIVER : BIND_TRANSMITTER;
  b.command_id = id;
  b.sequence_number = 1;
  std::snprintf(reinterpret_cast<char *>(b.system_id), sizeof b.system_id, "%s",
                o.system_id.c_str());
  std::snprintf(reinterpret_cast<char *>(b.password), sizeof b.password, "%s", o.password.c_str());
  b.interface_version = SMPP_VERSION;
  uint8_t buf[256];
  int len = 0;
  if (smpp34_pack_locked(id, buf, sizeof buf, &len, &b) != 0) return false;
  if (!write_all(fd, buf, static_cast<size_t>(len))) return false;
  r.reset(fd);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const uint8_t *pdu = nullptr;
    uint32_t plen = 0;
    bool bad = false;
    if (r.take(&pdu, &plen, &bad)) {
      // A response carries the id of its request with the top bit set, 0x00000002 becoming
      // 0x80000002. Other PDUs arriving before it are passed over.
      if (be32(pdu + 4) != (id | 0x80000000u)) continue;
      bind_transceiver_resp_t resp;
      std::memset(&resp, 0, sizeof resp);
      if (smpp34_unpack_locked(id | 0x80000000u, &resp, pdu, static_cast<int>(plen)) != 0)
        return false;
      destroy_tlv(resp.tlv);
      return resp.command_status == 0;
    }
    if (bad || Clock::now() > deadline) return false;
    if (r.fill(std::chrono::milliseconds(50)) < 0) return false;
  }
}

// Connects and binds until it works or `ms` have passed; -1 when it never did.
int rebind(const SmppLoadOptions &o, Reader &r, int ms) {
  // The deadline is looked at after a try, so even with `ms` at 0 one connection is attempted. A
  // descriptor whose bind failed is closed before the next try.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int fd = connect_to(o.port);
    if (fd >= 0 && bind(fd, o, r)) return fd;
    if (fd >= 0) close(fd);
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The id a receipt names: its receipted_message_id, else the text's "id:" field.
std::string receipt_id(const deliver_sm_t &d, bool *delivered) {
  const std::string_view text(reinterpret_cast<const char *>(d.short_message), d.sm_length);
  const size_t stat = text.find("stat:");
  *delivered = stat != std::string_view::npos && text.substr(stat + 5, 7) == "DELIVRD";
  for (const tlv_t *t = d.tlv; t; t = t->next) {
    if (t->tag == TLVID_receipted_message_id && t->length > 0) {
      const auto *v = reinterpret_cast<const char *>(t->value.octet);
      // The value may or may not end in a zero byte; strnlen leaves the terminator out of the id
      // and never reads past the TLV's length.
      return std::string(v, strnlen(v, t->length));
    }
  }
  // Takes the text up to the next space, or to the end when there is none: "id:abc123 sub:001"
  // gives "abc123". Without the field the id is empty.
  const size_t at = text.find("id:");
  if (at == std::string_view::npos) return {};
  const std::string_view rest = text.substr(at + 3);
  return std::string(rest.substr(0, rest.find(' ')));
}

// When packing fails, `out` is left unchanged, so no partial PDU gets into the stream.
template <typename T>
void append_packed(uint32_t type, T *pdu, std::vector<uint8_t> &out) {
  uint8_t buf[256];
  int len = 0;
  if (smpp34_pack_locked(type, buf, sizeof buf, &len, pdu) == 0)
    out.insert(out.end(), buf, buf + len);
}

// A response of `type` (a libsmpp34 record T with the header alone) to `seq`, onto `out`.
template <typename T>
void append_answer(uint32_t type, uint32_t seq, std::vector<uint8_t> &out) {
  T resp;
  std::memset(&resp, 0, sizeof resp);
  resp.command_id = type;
  resp.sequence_number = seq;
  append_packed(type, &resp, out);
}

// Each round queues what window and rate allow, checks whether the run is over, writes, waits for
// bytes and handles the whole PDUs that came. Answers to the server's own requests are gathered in
// `out` and written after the batch. A break marks the outstanding messages lost and then
// reconnects or fails the session. The descriptor in `s.fd` is replaced on a reconnect and set to
// -1 on failure; otherwise smpp_load_run closes it.
void run_session(Session &s, const SmppLoadOptions &o, Reader &r, Shared &shared) {
  const bool want_receipts = o.transceiver && (o.registered_delivery & 1) != 0;
  // Each submit_sm packed once by libsmpp34; the sequence number and the text's number change.
  submit_sm_t sm;
  std::memset(&sm, 0, sizeof sm);
  sm.command_id = SUBMIT_SM;
  sm.source_addr_ton = 1;
  sm.source_addr_npi = 1;
  sm.dest_addr_ton = 1;
  sm.dest_addr_npi = 1;
  sm.registered_delivery = static_cast<uint8_t>(o.registered_delivery);
  std::strcpy(reinterpret_cast<char *>(sm.source_addr), "4670000000");
  std::strcpy(reinterpret_cast<char *>(sm.destination_addr), "46701234567");
  const std::string first = smpp_load_text(s.index, 0);
  sm.sm_length = static_cast<uint8_t>(first.size());
  std::memcpy(sm.short_message, first.data(), first.size());
  sm.sequence_number = 2;
  uint8_t tmpl[512];
  int tlen = 0;
  if (smpp34_pack_locked(SUBMIT_SM, tmpl, sizeof tmpl, &tlen, &sm) != 0) {
    s.failed = true;
    return;
  }
  // The text closes the PDU: its number is the last ten bytes.
  uint8_t *number = tmpl + tlen - 10;

  // `sent` and `state` are indexed by the message's number k in this session. Its sequence number
  // is k + 2, as the bind used 1, so a response leads straight back to its entry.
  const auto share = static_cast<size_t>(s.share);
  std::vector<Clock::time_point> sent(share);
  std::vector<uint8_t> state(share, kUnsent);
  std::vector<uint8_t> out;
  long next = 0, outstanding = 0;
  s.latencies.reserve(share);
  const auto begin = shared.begin;
  // Message k of this session is number k * sessions + index of the whole run, which interleaves
  // the sessions evenly. With 4 sessions at 1000 per second, message 2 of session 1 is number 9
  // and due 9 ms after the start.
  const auto due = [&](long k) {
    const double at = (static_cast<double>(k) * o.sessions + s.index) / o.rate;
    return begin + std::chrono::nanoseconds(static_cast<int64_t>(at * 1e9));
  };
  bool sending = true;
  // Time of the last bytes received, of whatever kind; the wait for outstanding responses is
  // measured from it and starts anew after a reconnect.
  auto quiet_since = Clock::now();
  // fetch_sub returns the count before the subtraction, so the session that sees 1 is the last
  // one. `sending` goes false here so that a session leaves the count only once.
  const auto finish_sending = [&] {
    sending = false;
    if (shared.sending.fetch_sub(1) == 1) {
      shared.all_sent_ns = (Clock::now() - begin).count();
      if (o.watch) o.watch->all_sent = true;
    }
  };
  const auto lose_outstanding = [&] {
    for (long k = 0; k < next; k++) {
      if (state[static_cast<size_t>(k)] == kOutstanding) {
        state[static_cast<size_t>(k)] = kLost;
        s.unanswered++;
      }
    }
    outstanding = 0;
  };

  for (;;) {
    auto now = Clock::now();
    out.clear();
    // When paced, everything already overdue goes out in one batch, up to the window. The template
    // is patched in place and copied, so many submits share one write and none is packed again.
    while (sending && next < s.share && outstanding < o.window &&
           (o.rate <= 0 || due(next) <= now)) {
      put32(tmpl + 12, static_cast<uint32_t>(next + 2));
      put_digits(number, 10, next);
      out.insert(out.end(), tmpl, tmpl + tlen);
      // The due time and not the time of writing, so a message held back by a full window has that
      // delay in its latency.
      sent[static_cast<size_t>(next)] = o.rate > 0 ? due(next) : now;
      state[static_cast<size_t>(next)] = kOutstanding;
      next++;
      outstanding++;
    }
    // Responses are given up only when the whole share is sent and the connection has been quiet
    // long enough. The check below then sees nothing outstanding and ends the sending in the same
    // round; a share of 0 ends there in its first round.
    if (sending && next == s.share && outstanding > 0 &&
        now - quiet_since > std::chrono::milliseconds(o.response_wait_ms)) {
      lose_outstanding();
    }
    if (sending && next == s.share && outstanding == 0) finish_sending();
    // A session that is done sending stays connected until all are, since receipts for any
    // session's messages may arrive on it. After that it waits for receipts until none is missing,
    // the test stops the wait or the time is up.
    if (!sending && shared.sending.load() == 0) {
      const bool receipts_done =
          !want_receipts || o.receipt_wait_ms <= 0 || (o.watch && o.watch->stop_waiting) ||
          shared.matched.load() >= shared.answered_ids.load() ||
          (now - begin) - std::chrono::nanoseconds(shared.all_sent_ns.load()) >
              std::chrono::milliseconds(o.receipt_wait_ms);
      if (receipts_done) break;
    }
    // At most 50 ms, because other threads and the clock can end the run without a byte arriving
    // here. A paced session with room in its window wakes earlier, for its next due time.
    std::chrono::nanoseconds wait = std::chrono::milliseconds(50);
    if (sending && o.rate > 0 && next < s.share && outstanding < o.window) {
      wait = std::min<std::chrono::nanoseconds>(wait, due(next) - now);
    }
    bool broken = !out.empty() && !write_all(s.fd, out.data(), out.size());
    const int got = broken ? -1 : r.fill(wait);
    if (got < 0) broken = true;
    if (got > 0) quiet_since = Clock::now();
    out.clear();
    now = Clock::now();
    const uint8_t *pdu = nullptr;
    uint32_t len = 0;
    bool bad = false;
    while (!broken && r.take(&pdu, &len, &bad)) {
      const uint32_t id = be32(pdu + 4);
      const uint32_t status = be32(pdu + 8);
      const uint32_t seq = be32(pdu + 12);
      switch (id) {
        case SUBMIT_SM_RESP:
        case GENERIC_NACK: {
          const long k = static_cast<long>(seq) - 2;
          // Drops responses to numbers not submitted by this session: sequence number 1 gives k =
          // -1, and k >= next has not been sent yet. The break leaves the switch only, so the next
          // PDU is still read.
          if (k < 0 || k >= next) break;
          uint8_t &st = state[static_cast<size_t>(k)];
          if (st == kAnswered) {
            s.twice++;
            break;
          }
          // A late response to a message already counted as lost is ignored; otherwise it would be
          // counted twice and `outstanding` would be lowered once too often.
          if (st != kOutstanding) break;
          st = kAnswered;
          outstanding--;
          s.latencies.push_back(
              std::chrono::duration<double, std::milli>(now - sent[static_cast<size_t>(k)])
                  .count());
          s.last_answer = now;
          if (id != SUBMIT_SM_RESP || status != 0) {
            s.refused++;
            break;
          }
          s.answered++;
          if (o.answered_now) o.answered_now->fetch_add(1);
          if (o.keep_texts) s.texts.push_back(smpp_load_text(s.index, k));
          if (want_receipts) {
            // The message id is unpacked only when receipts are wished, as it serves only to match
            // them; the counts need no more than the header.
            submit_sm_resp_t resp;
            std::memset(&resp, 0, sizeof resp);
            if (smpp34_unpack_locked(SUBMIT_SM_RESP, &resp, pdu, static_cast<int>(len)) == 0) {
              const auto *message_id = reinterpret_cast<const char *>(resp.message_id);
              shared.answered(message_id);
              if (o.watch) {
                std::lock_guard<std::mutex> guard(o.watch->lock);
                o.watch->answered[smpp_load_text(s.index, k)] = message_id;
              }
            }
          }
          break;
        }
        case DELIVER_SM: {
          deliver_sm_t d;
          std::memset(&d, 0, sizeof d);
          if (smpp34_unpack_locked(DELIVER_SM, &d, pdu, static_cast<int>(len)) != 0) {
            broken = true;
            break;
          }
          // Bit 0x04 of esm_class marks a delivery receipt. Other deliver_sm are answered as well
          // but not counted.
          if (d.esm_class & 0x04) {
            bool delivered = false;
            const std::string rid = receipt_id(d, &delivered);
            shared.receipt(rid, delivered);
            if (o.watch) {
              std::lock_guard<std::mutex> guard(o.watch->lock);
              o.watch->receipted.insert(rid);
            }
          }
          destroy_tlv(d.tlv);
          append_answer<deliver_sm_resp_t>(DELIVER_SM_RESP, seq, out);
          break;
        }
        case ENQUIRE_LINK: {
          append_answer<enquire_link_resp_t>(ENQUIRE_LINK_RESP, seq, out);
          break;
        }
        // The break is only noted here: the unbind_resp is still written after the loop, before
        // the connection is closed.
        case UNBIND: {
          append_answer<unbind_resp_t>(UNBIND_RESP, seq, out);
          broken = true;
          break;
        }
        default:
          break;
      }
    }
    if (!out.empty() && !write_all(s.fd, out.data(), out.size())) broken = true;
    // After an impossible length the start of the next PDU cannot be found, so the connection is
    // given up.
    if (bad) broken = true;
    if (!broken) continue;
    // The connection is gone: what it had outstanding stays unanswered.
    lose_outstanding();
    close(s.fd);
    s.fd = -1;
    if (o.reconnect_ms > 0) s.fd = rebind(o, r, o.reconnect_ms);
    if (s.fd < 0) {
      s.failed = true;
      s.unanswered += s.share - next;  // never sent
      // Without this the shared count would never reach 0 and the other sessions would go on
      // waiting for this one.
      if (sending) finish_sending();
      return;
    }
    s.reconnects++;
    quiet_since = Clock::now();
  }
  unbind_t u;
  std::memset(&u, 0, sizeof u);
  u.command_id = UNBIND;
  // The first number not used by a submit: three messages take 2, 3 and 4, and the unbind gets 5.
  u.sequence_number = static_cast<uint32_t>(s.share + 2);
  out.clear();
  append_packed(UNBIND, &u, out);
  if (!write_all(s.fd, out.data(), out.size())) return;
  // The unbind_resp, briefly, so the server sees an orderly end.
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  // Other PDUs that arrive now are passed over; the wait ends with the response, the deadline or
  // the end of the stream.
  while (Clock::now() < deadline) {
    const uint8_t *pdu = nullptr;
    uint32_t len = 0;
    bool bad = false;
    while (r.take(&pdu, &len, &bad)) {
      if (be32(pdu + 4) == UNBIND_RESP) return;
    }
    if (bad || r.fill(std::chrono::milliseconds(20)) < 0) return;
  }
}

}  // namespace

// The digits start at offsets 9 and 14, and session 3 with number 42 gives "kyt load 0003
// 0000000042". run_session patches the last ten bytes of its packed template, so the number must
// stay ten digits wide and at the end.
std::string smpp_load_text(int session, long number) {
  std::string text = "kyt load SSSS NNNNNNNNNN";
  put_digits(reinterpret_cast<uint8_t *>(text.data()) + 9, 4, session);
  put_digits(reinterpret_cast<uint8_t *>(text.data()) + 14, 10, number);
  return text;
}

SmppLoadResult smpp_load_run(const SmppLoadOptions &o) {
  std::vector<Session> sessions(static_cast<size_t>(o.sessions));
  std::vector<Reader> readers(sessions.size());
  auto shared = std::make_unique<Shared>();
  SmppLoadResult result;
  for (size_t i = 0; i < sessions.size(); i++) {
    Session &s = sessions[i];
    s.index = static_cast<int>(i);
    // The remainder goes to the first sessions, one message each: 10 messages over 4 sessions are
    // shared as 3, 3, 2 and 2.
    s.share = o.messages / o.sessions + (static_cast<long>(i) < o.messages % o.sessions ? 1 : 0);
    s.fd = connect_to(o.port);
    if (s.fd < 0 || !bind(s.fd, o, readers[i])) s.failed = true;
  }
  if (o.bound) o.bound();
  // Set before the first thread starts and not changed afterwards, so the sessions read it without
  // a lock.
  shared->begin = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sessions.size(); i++) {
    if (sessions[i].failed) {
      // A session that did not connect or bind gets no thread; its whole share counts as
      // unanswered.
      sessions[i].unanswered = sessions[i].share;
      continue;
    }
    shared->sending++;
    threads.emplace_back([&, i] { run_session(sessions[i], o, readers[i], *shared); });
  }
  for (auto &t : threads) t.join();
  // Starts at the beginning of the run, so a run without any answer gives 0 seconds; the unset
  // `last_answer` of a session without answers is earlier and changes nothing.
  auto last_answer = shared->begin;
  std::vector<double> all;
  for (Session &s : sessions) {
    result.answered += s.answered;
    result.refused += s.refused;
    result.unanswered += s.unanswered;
    result.twice += s.twice;
    result.reconnects += s.reconnects;
    result.errors += s.failed;
    last_answer = std::max(last_answer, s.last_answer);
    all.insert(all.end(), s.latencies.begin(), s.latencies.end());
    if (o.keep_texts) {
      result.texts.insert(result.texts.end(), std::make_move_iterator(s.texts.begin()),
                          std::make_move_iterator(s.texts.end()));
    }
    if (s.fd >= 0) close(s.fd);
  }
  result.seconds = std::chrono::duration<double>(last_answer - shared->begin).count();
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    // Positions in the sorted latencies of all sessions together: of 200 samples, p50 is the one
    // at index 100 and p99 the one at index 198.
    result.p50_ms = all[all.size() / 2];
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  // The threads are joined, so the shards are read without their locks. An answered id with three
  // receipts adds 1 to `receipts` and 2 to `receipt_twice`.
  for (Shared::Shard &shard : shared->shards) {
    for (const auto &[id, st] : shard.ids) {
      if (!st.answered) {
        result.receipt_unknown += st.receipts;
        continue;
      }
      if (st.receipts == 0) {
        result.receipts_missing += (o.transceiver && (o.registered_delivery & 1)) ? 1 : 0;
        continue;
      }
      result.receipts++;
      result.receipts_delivered += st.delivered;
      result.receipt_twice += st.receipts - 1;
    }
  }
  result.last_receipt_s = static_cast<double>(shared->last_receipt_ns.load()) / 1e9;
  return result;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The sockaddr argument makes the compiler find the system's bind, though the bind of this
  // namespace hides it from ordinary lookup. The port in `addr` is 0, which lets the kernel choose
  // one, and getsockname reads the choice back.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace kyt::bench
