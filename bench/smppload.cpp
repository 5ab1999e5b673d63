// The libsmpp34 load client of the SMPP benchmarks (see smppload.h).
#include "smppload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
// After the structures it names.
#include <smpp34_params.h>
}

namespace kyt::bench {

namespace {

using Clock = std::chrono::steady_clock;

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool write_all(int fd, const uint8_t *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One PDU from the stream into `pdu` (its bytes); false when the stream ends or breaks.
struct Reader {
  int fd;
  std::vector<uint8_t> in;
  size_t at = 0;
  bool next(const uint8_t **pdu, uint32_t *len) {
    for (;;) {
      if (in.size() - at >= 16) {
        const uint32_t length = be32(in.data() + at);
        if (length < 16 || length > 65536) return false;
        if (in.size() - at >= length) {
          *pdu = in.data() + at;
          *len = length;
          at += length;
          return true;
        }
      }
      if (at > 0) {
        in.erase(in.begin(), in.begin() + static_cast<long>(at));
        at = 0;
      }
      uint8_t buf[65536];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.insert(in.end(), buf, buf + n);
    }
  }
};

struct Session {
  int fd = -1;
  long share = 0;
  long answered = 0, refused = 0;
  bool failed = false;
  std::vector<double> latencies;  // milliseconds
};

bool bind(Session &s, const SmppLoadOptions &o, Reader &r) {
  bind_transmitter_t b;
  std::memset(&b, 0, sizeof b);
  b.command_id = BIND_TRANSMITTER;
  b.sequence_number = 1;
  std::snprintf(reinterpret_cast<char *>(b.system_id), sizeof b.system_id, "%s",
                o.system_id.c_str());
  std::snprintf(reinterpret_cast<char *>(b.password), sizeof b.password, "%s", o.password.c_str());
  b.interface_version = SMPP_VERSION;
  uint8_t buf[256];
  int len = 0;
  if (smpp34_pack(BIND_TRANSMITTER, buf, sizeof buf, &len, &b) != 0) return false;
  if (!write_all(s.fd, buf, static_cast<size_t>(len))) return false;
  const uint8_t *pdu = nullptr;
  uint32_t plen = 0;
  if (!r.next(&pdu, &plen)) return false;
  bind_transmitter_resp_t resp;
  std::memset(&resp, 0, sizeof resp);
  if (smpp34_unpack(BIND_TRANSMITTER_RESP, &resp, pdu, static_cast<int>(plen)) != 0) return false;
  destroy_tlv(resp.tlv);
  return resp.command_status == 0;
}

void run_session(Session &s, const SmppLoadOptions &o, Reader &r) {
  // Each submit_sm packed once by libsmpp34; only the sequence number changes between them.
  submit_sm_t sm;
  std::memset(&sm, 0, sizeof sm);
  sm.command_id = SUBMIT_SM;
  sm.source_addr_ton = 1;
  sm.source_addr_npi = 1;
  sm.dest_addr_ton = 1;
  sm.dest_addr_npi = 1;
  std::strcpy(reinterpret_cast<char *>(sm.source_addr), "4670000000");
  std::strcpy(reinterpret_cast<char *>(sm.destination_addr), "46701234567");
  const char text[] = "a benchmark message of some forty bytes";
  sm.sm_length = sizeof text - 1;
  std::memcpy(sm.short_message, text, sizeof text - 1);
  sm.sequence_number = 2;
  uint8_t tmpl[512];
  int tlen = 0;
  if (smpp34_pack(SUBMIT_SM, tmpl, sizeof tmpl, &tlen, &sm) != 0) {
    s.failed = true;
    return;
  }
  std::vector<Clock::time_point> sent(static_cast<size_t>(s.share));
  std::vector<uint8_t> out;
  long next = 0, done = 0;
  s.latencies.reserve(static_cast<size_t>(s.share));
  while (done < s.share) {
    out.clear();
    const auto now = Clock::now();
    while (next < s.share && next - done < o.window) {
      const uint32_t seq = static_cast<uint32_t>(next + 2);
      tmpl[12] = static_cast<uint8_t>(seq >> 24);
      tmpl[13] = static_cast<uint8_t>(seq >> 16);
      tmpl[14] = static_cast<uint8_t>(seq >> 8);
      tmpl[15] = static_cast<uint8_t>(seq);
      out.insert(out.end(), tmpl, tmpl + tlen);
      sent[static_cast<size_t>(next)] = now;
      next++;
    }
    if (!out.empty() && !write_all(s.fd, out.data(), out.size())) {
      s.failed = true;
      return;
    }
    const uint8_t *pdu = nullptr;
    uint32_t len = 0;
    if (!r.next(&pdu, &len)) {
      s.failed = true;
      return;
    }
    const uint32_t id = be32(pdu + 4);
    if (id != SUBMIT_SM_RESP) continue;  // enquire_link and the like are not expected here
    const long index = static_cast<long>(be32(pdu + 12)) - 2;
    if (index < 0 || index >= next) continue;
    s.latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sent[static_cast<size_t>(index)])
            .count());
    (be32(pdu + 8) == 0 ? s.answered : s.refused)++;
    done++;
  }
  unbind_t u;
  std::memset(&u, 0, sizeof u);
  u.command_id = UNBIND;
  u.sequence_number = static_cast<uint32_t>(s.share + 2);
  uint8_t buf[64];
  int len = 0;
  if (smpp34_pack(UNBIND, buf, sizeof buf, &len, &u) == 0) {
    write_all(s.fd, buf, static_cast<size_t>(len));
  }
}

}  // namespace

SmppLoadResult smpp_load_run(const SmppLoadOptions &o) {
  std::vector<Session> sessions(static_cast<size_t>(o.sessions));
  std::vector<Reader> readers;
  readers.reserve(sessions.size());
  SmppLoadResult result;
  for (size_t i = 0; i < sessions.size(); i++) {
    Session &s = sessions[i];
    s.share = o.messages / o.sessions + (static_cast<long>(i) < o.messages % o.sessions ? 1 : 0);
    s.fd = connect_to(o.port);
    readers.push_back(Reader{s.fd, {}, 0});
    if (s.fd < 0 || !bind(s, o, readers.back())) s.failed = true;
  }
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sessions.size(); i++) {
    if (sessions[i].failed) continue;
    threads.emplace_back([&, i] { run_session(sessions[i], o, readers[i]); });
  }
  for (auto &t : threads) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (Session &s : sessions) {
    result.answered += s.answered;
    result.refused += s.refused;
    result.errors += s.failed;
    all.insert(all.end(), s.latencies.begin(), s.latencies.end());
    if (s.fd >= 0) close(s.fd);
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    result.p50_ms = all[all.size() / 2];
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

}  // namespace kyt::bench
