// The cluster credit link: what one pass costs and what the link carries.
//
//  - EncodeFrame: one pass of node 1 for an active, encrypting peer that has confirmed nothing: a
//    frame of 100 counters with 8 nodes' totals each, built, encrypted, MAC'd and handed to NNG
//    (the system clock moves one second per iteration, so every entry is due again).
//  - DecodeFrame: the same frame's contents from that peer handed to the receive: MAC checked,
//    decrypted, parsed and merged (equal totals: each record confirms).
//  - Merge: one received value merged into an entry (zq_pn_entry_merge_values).
//  - EntryMemory: heap bytes per counter entry, with the flag records of two peers.
//  - Traffic: three nodes on loopback with keys and 10 000 users, at the real one-second pass:
//    bytes per second while every node changes every user's total each second (busy), and once
//    everything is confirmed (idle: no credit fields).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <malloc.h>
#include <netinet/in.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "allocs.h"
#include "foundation/xtime.h"
#include "policy/quorix-int.h"

namespace {

std::atomic<long> fake_secs{1709640000};
void fake_system(struct timespec *now) {
  now->tv_sec = fake_secs.load();
  now->tv_nsec = 0;
}

int free_port() {
  nng_socket s;
  nng_listener l;
  nng_pull0_open(&s);
  nng_listen(s, "tcp://127.0.0.1:0", &l, 0);
  int port = 0;
  nng_listener_get_int(l, NNG_OPT_TCP_BOUND_PORT, &port);
  nng_close(s);
  return port;
}

const uint8_t kIn[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kOut[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

std::string key_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/quorix-bench-XXXXXX";
    std::string d = mkdtemp(tmpl);
    for (int i = 0; i < 3; i++) {
      const std::string k = d + "/k" + std::to_string(i);
      const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                              k + ".pem 2>/dev/null && openssl pkey -in " + k +
                              ".pem -pubout -out " + k + ".pub";
      if (system(cmd.c_str()) != 0) abort();
    }
    return d;
  }();
  return dir;
}

// A frame from the peer at `url` under the fixed key: `me`, then the fields, encrypted and MAC'd.
std::string from_peer(const std::string &url, const std::string &inner) {
  std::string me_data = url + std::string(1, '\0');
  zq_put_u32(me_data, 2);
  std::string plain;
  zq_put_field(plain, ZQ_FIELD_ME, me_data);
  plain += inner;
  const uint32_t p = static_cast<uint32_t>(plain.size());
  std::string block((plain.size() + 20) / 16 * 16, '\0');
  memcpy(block.data(), &p, 4);
  memcpy(block.data() + 4, plain.data(), plain.size());
  uint8_t iv[16] = {}, digest[32], mac[32];
  std::string cipher;
  zq_aes_cbc(1, kIn, iv, block, &cipher);
  zq_sha256(kIn, 16, digest);
  std::string f(1, '\3');
  zq_put_field(f, ZQ_FIELD_ME, me_data);
  zq_put_field(f, ZQ_FIELD_SENDER_AES_DIGEST,
               std::string_view(reinterpret_cast<char *>(digest), 32));
  zq_put_field(f, ZQ_FIELD_AES_INIT_VECTOR, std::string_view(reinterpret_cast<char *>(iv), 16));
  zq_put_field(f, ZQ_FIELD_ENCRYPTED_DATA, cipher);
  zq_mac(kIn, f, mac);
  zq_put_field(f, ZQ_FIELD_MAC, std::string_view(reinterpret_cast<char *>(mac), 32));
  return f;
}

std::string name_of(int i) { return "user" + std::to_string(i) + "/charge_balance"; }

// Node 1 with one active, encrypting peer (node 2) whose port has a sink; 100 counters x 8 nodes.
struct OnePeer {
  quorix_t *zq = nullptr;
  nng_socket sink;
  std::string url;
  OnePeer() {
    xtime_set_clocks(fake_system, nullptr);
    const int port = free_port();
    url = "tcp://127.0.0.1:" + std::to_string(port);
    nng_pull0_open(&sink);
    nng_listen(sink, url.c_str(), nullptr, 0);
    zq_set_timing(1000, INT_MAX, INT_MAX, INT_MAX);  // passes follow the fake clock
    const std::string me =
        "127.0.0.1:" + std::to_string(free_port()) + ",rsa=" + key_dir() + "/k0.pem";
    zq = zq_init(me.c_str(), 1, nullptr);
    zq_contact(zq, ("127.0.0.1:" + std::to_string(port) + ",rsa=" + key_dir() + "/k1.pub").c_str());
    zq_test_set_keys(zq, url.c_str(), kIn, kOut);
    const std::string hello = from_peer(url, "");
    zq_handle_message(zq, reinterpret_cast<const uint8_t *>(hello.data()), hello.size(), nullptr);
    for (int i = 0; i < 1000 && zq_test_peer(zq, url.c_str(), nullptr, nullptr) != 3; i++) {
      fake_secs++;
      zq_test_pass(zq);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int c = 0; c < 100; c++)
      for (uint32_t node = 1; node <= 8; node++) {
        const std::string n = name_of(c);
        const zq_counter_value_t v = {n.c_str(), node, 0, 100.0 + c, 10.0 + node};
        zq_set_counter(zq, &v);
      }
  }
  ~OnePeer() {
    zq_shutdown(&zq);
    nng_close(sink);
    xtime_set_clocks(nullptr, nullptr);
  }
};

void BM_EncodeFrame(benchmark::State &state) {
  OnePeer one;
  if (zq_test_peer(one.zq, one.url.c_str(), nullptr, nullptr) != 3) {
    state.SkipWithError("peer not active");
    return;
  }
  const zq_stats_t before = zq_test_stats(one.zq);
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      fake_secs++;
      zq_test_pass(one.zq);
    }
  }
  const zq_stats_t after = zq_test_stats(one.zq);
  state.counters["credit_fields_per_frame"] =
      static_cast<double>(after.credit_fields_sent - before.credit_fields_sent) /
      static_cast<double>(state.iterations());
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMicrosecond);

void BM_DecodeFrame(benchmark::State &state) {
  OnePeer one;
  std::string inner;
  for (int c = 0; c < 100; c++) {
    std::string d = name_of(c) + std::string(1, '\0');
    for (uint32_t node = 1; node <= 8; node++) {
      const double p = 100.0 + c, n = 10.0 + node;
      zq_put_u32(d, node);
      zq_put_u32(d, 0);
      d.append(reinterpret_cast<const char *>(&p), 8);
      d.append(reinterpret_cast<const char *>(&n), 8);
    }
    zq_put_field(inner, ZQ_FIELD_CREDIT, d);
  }
  const std::string frame = from_peer(one.url, inner);
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state)
      zq_handle_message(one.zq, reinterpret_cast<const uint8_t *>(frame.data()), frame.size(),
                        nullptr);
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMicrosecond);

void BM_Merge(benchmark::State &state) {
  zq_pn_entry_t e = {3, {}, 0, 0};
  zq_counter_value_t v = {"u/charge_balance", 3, 0, 0, 0};
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    v.p += 0.001;
    v.n += 0.0001;
    benchmark::DoNotOptimize(zq_pn_entry_merge_values(&e, &v));
  }
}
BENCHMARK(BM_Merge);

void BM_EntryMemory(benchmark::State &state) {
  for (auto _ : state) {
    OnePeer one;
    const size_t before = mallinfo2().uordblks;
    for (int c = 100; c < 10100; c++)
      for (uint32_t node = 1; node <= 8; node++) {
        const std::string n = name_of(c);
        const zq_counter_value_t v = {n.c_str(), node, 0, 1.0, 0.0};
        zq_set_counter(one.zq, &v);
      }
    fake_secs++;
    zq_test_pass(one.zq);  // makes each entry's flag record for the peer
    state.counters["bytes_per_entry"] =
        static_cast<double>(mallinfo2().uordblks - before) / (10000.0 * 8);
  }
}
BENCHMARK(BM_EntryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Traffic(benchmark::State &state) {
  const bool busy = state.range(0) != 0;
  zq_set_timing(1000, 5000, 5000, 60000);
  int ports[3];
  quorix_t *zq[3];
  for (int &p : ports) p = free_port();
  for (int i = 0; i < 3; i++) {
    const std::string me = "127.0.0.1:" + std::to_string(ports[i]) + ",rsa=" + key_dir() + "/k" +
                           std::to_string(i) + ".pem";
    zq[i] = zq_init(me.c_str(), static_cast<uint32_t>(i + 1), nullptr);
    for (int j = 0; j < 3; j++)
      if (j != i)
        zq_contact(zq[i], ("127.0.0.1:" + std::to_string(ports[j]) + ",rsa=" + key_dir() + "/k" +
                           std::to_string(j) + ".pub")
                              .c_str());
  }
  auto publish = [&](double p) {
    for (int i = 0; i < 3; i++)
      for (int u = 0; u < 10000; u++) {
        const std::string n = name_of(u);
        const zq_counter_value_t v = {n.c_str(), static_cast<uint32_t>(i + 1), 0, p, 0};
        zq_set_counter(zq[i], &v);
      }
  };
  auto total = [&] {
    zq_stats_t t = {};
    for (quorix_t *z : zq) {
      const zq_stats_t s = zq_test_stats(z);
      t.bytes_sent += s.bytes_sent;
      t.credit_fields_sent += s.credit_fields_sent;
    }
    return t;
  };
  while (zq_cluster_size(zq[0]) < 3 || zq_cluster_size(zq[1]) < 3 || zq_cluster_size(zq[2]) < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  publish(1);
  std::this_thread::sleep_for(std::chrono::seconds(busy ? 1 : 8));  // idle: let it settle
  for (auto _ : state) {
    const zq_stats_t a = total();
    for (int s = 1; s <= 3; s++) {
      if (busy) publish(1 + s);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const zq_stats_t b = total();
    state.counters["bytes_per_s"] = static_cast<double>(b.bytes_sent - a.bytes_sent) / 3;
    state.counters["credit_fields_per_s"] =
        static_cast<double>(b.credit_fields_sent - a.credit_fields_sent) / 3;
  }
  for (quorix_t *&z : zq) zq_shutdown(&z);
}
BENCHMARK(BM_Traffic)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
