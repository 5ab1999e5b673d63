// SAT pools and the SCTS allocator on the hot path of translated messages.
//
//  - SatCreateRestore/threaded:T/persist:P: sat_create and sat_restore as the address rules call
//    them, on one pool of 1,000 addresses shared by every thread (an instance each); each
//    iteration translates a message and restores its reply, so items_per_second counts
//    message-and-reply pairs. Each thread sends from 10 senders to 100 destinations of its own.
//    Without THREADED every message after the first 1,000 pairs of a thread reuses and renews a
//    translation; with THREADED every message makes one, and once a destination's list holds
//    every address, the oldest translation is removed for it. P 1 is PERSISTFILES 1 on LevelDB
//    (each create and each reply writes the record, a reuse also deletes one), on the disk of the
//    temporary directory; P 0 keeps translations in memory only.
//  - SatMemory: bytes of heap per translation with 1,000,000 translations in one pool (1,000
//    senders to each of 1,000 destinations), PERSISTFILES 0; one iteration.
//  - SatFreeSearch: sat_find_free_number in a pool of 1,000,000 addresses of which 99 % are in use
//    for the destination (the free ones scattered at random), from a random start: the cost of
//    finding a free address when a list is nearly full.
//  - SctsFor: scts_db_for over 10,000 destinations, several calls per destination and second, with
//    a trim every 1,000 calls.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "allocs.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/scts-db.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"
#include "scratch.h"
#include "server/kytd.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

std::string scratch;
satpool_t *pool = nullptr;
connector_t *connector = nullptr;

// A registered pool of `n` addresses from 4670000000 on.
satpool_t *make_pool(int n, int flags) {
  satpool_t *p = satpool_create("bench");
  p->expire = 3600;
  p->flags = flags;
  for (int i = 0; i < n; i++) {
    pbuf_append(p->addresses, xstrdup(std::to_string(4670000000LL + i).c_str()));
  }
  satpool_register(p);
  return p;
}

void open_spool(bool persist) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-sat-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  spooldir = scratch.data();
  list_register_defaults();
  dorv_init_options();
  persistfiles = persist ? 1 : 0;
  sat_db_setbackend(BACKEND_LEVELDB);
  if (persist) sat_db_init();
}

void close_spool() {
  sat_db_shutdown();
  satpools_free();
  pool = nullptr;
  spooldir = nullptr;
  fs::remove_all(scratch);
  dorv_options_shutdown();
}

// An incoming connector that allocates from the pool and looks replies up in it.
void setup_create_restore(const benchmark::State &state) {
  open_spool(state.range(1) != 0);
  pool = make_pool(1000, state.range(0) ? SATPOOL_THREADED : 0);
  connector_init();
  connector = connector_create("in");
  connector->type = CONNECTOR_TYPE_INCOMING;
  connector_add(connector);
  connectorconf_t *cf = connector_conf_begin(connector);
  cf->satpool_create_in = pool;
  cf->satpool_lookup_in = pbuf_create(1, 0, PBUF_NOFREE);
  pbuf_append(cf->satpool_lookup_in, pool);
  connector_conf_publish(connector);
  connector_conf_unpin();
}

void teardown_create_restore(const benchmark::State &state) {
  connectors_clear();
  connector_conf_unpin();
  connector = nullptr;
  close_spool();
  (void)state;
}

void SatCreateRestore(benchmark::State &state) {
  const int t = state.thread_index();
  connectorchild_t *cc = nullptr;
  {
    // Instances are made one at a time.
    static std::mutex making;
    std::lock_guard<std::mutex> hold(making);
    cc = connector_createchild(connector);
  }
  std::vector<std::string> senders, dests;
  for (int i = 0; i < 10; i++) senders.push_back("4670" + std::to_string(t * 10 + i));
  for (int i = 0; i < 100; i++) dests.push_back("4680" + std::to_string(t * 100 + i));
  QE *message = qe_create();
  const std::string id = "1000000000" + std::to_string(t);
  qe_set_id_text(message, id.c_str(), static_cast<int>(id.size()));
  qe_option_add(message, DORV_KEY_USERNAME, "bench");
  qe_option_add(message, DORV_KEY_MESSAGE, "hello");
  QE *reply = qe_create();
  kyt::StackVbuf<64> source, dest;
  int64_t n = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    const std::string &d = dests[static_cast<size_t>(n % 100)];
    source.clear();
    source.append(senders[static_cast<size_t>((n / 100) % 10)]);
    dest.clear();
    dest.append(d);
    if (sat_create(cc, message, 1, source.get(), dest.get()) != 0) {
      state.SkipWithError("no address");
      break;
    }
    // The reply: from the destination to the pool address.
    std::swap(source, dest);
    if (sat_restore(cc, reply, 1, source.get(), dest.get()) != 0) {
      state.SkipWithError("reply not found");
      break;
    }
    n++;
  }
  qe_free(message);
  qe_free(reply);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SatCreateRestore)
    ->ArgNames({"threaded", "persist"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Threads(1)
    ->Threads(8)
    ->Setup(setup_create_restore)
    ->Teardown(teardown_create_restore)
    ->UseRealTime();

size_t heap_in_use() { return mallinfo2().uordblks; }

void SatMemory(benchmark::State &state) {
  constexpr int kSide = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    open_spool(false);
    pool = make_pool(kSide, 0);
    std::vector<std::string> dests;
    for (int i = 0; i < kSide; i++) dests.push_back("4680" + std::to_string(100000 + i));
    const size_t before = heap_in_use();
    state.ResumeTiming();
    kyt::StackVbuf<64> sender;
    for (int s = 0; s < kSide; s++) {
      for (const std::string &d : dests) {
        sender.clear();
        sender.append("4670" + std::to_string(100000 + s));
        if (sat_db_create(nullptr, nullptr, pool, sender.get(), d.c_str(), d.c_str(), nullptr) !=
            0) {
          state.SkipWithError("no address");
        }
      }
    }
    state.PauseTiming();
    const size_t after = heap_in_use();
    state.counters["translations"] = static_cast<double>(list_size(pool->list_expires));
    state.counters["bytes_per_translation"] =
        static_cast<double>(after - before) / list_size(pool->list_expires);
    close_spool();
    state.ResumeTiming();
  }
}
BENCHMARK(SatMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void SatFreeSearch(benchmark::State &state) {
  constexpr int kAddresses = 1000000;
  open_spool(false);
  pool = make_pool(kAddresses, 0);
  std::mt19937 rng(67);
  const char *key = "4680000001";
  for (int i = 0; i < kAddresses; i++) {
    if (rng() % 100 == 0) continue;  // 1 % stays free
    satentry_t *e = satentry_create();
    vbuf_append(&e->sourceaddr, std::to_string(i).c_str());
    vbuf_append(&e->sat_sourceaddr, static_cast<const char *>(pbuf_getat(pool->addresses, i)));
    e->expire = xgetsecs2("bench") + 3600;
    e->id = 1;  // nothing to write
    sat_db_add_if_new(pool, key, e);
  }
  state.counters["in_use"] = static_cast<double>(list_size(pool->list_expires)) / kAddresses;
  std::uniform_int_distribution<int> start(0, kAddresses - 1);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    int next = 0;
    kyt::MutexLock hold(pool->lock);
    benchmark::DoNotOptimize(
        sat_find_free_number(nullptr, pool, start(rng), &next, sat_tc_get, key));
  }
  state.SetItemsProcessed(state.iterations());
  close_spool();
}
BENCHMARK(SatFreeSearch);

void SctsFor(benchmark::State &state) {
  scts_db_init();
  std::vector<kyt::Vbuf> dests;
  for (int i = 0; i < 10000; i++) dests.emplace_back("4670" + std::to_string(i));
  time_t now = xgetsecs2("bench");
  int64_t n = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scts_db_for(dests[static_cast<size_t>(n % 10000)].get(), now));
    if (++n % 1000 == 0) {
      scts_db_trim();
      now = xgetsecs2("bench");
    }
  }
  state.SetItemsProcessed(state.iterations());
  scts_db_shutdown();
}
BENCHMARK(SctsFor);

}  // namespace
