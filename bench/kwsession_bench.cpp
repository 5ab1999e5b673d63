// Keyword sessions on the routing path and in the housekeeping sweep.
//
//  - KwsessionFindUpdate/sessions:N/persist:P: what a routing call does with a session it
//    follows: kwsession_find, a hold on its target, the target given back, kwsession_update; one
//    iteration per message. N sessions of distinct pairs, each thread walking them with its own
//    stride. P 1 is PERSISTFILES 1 on LevelDB (every renewal writes the record, under the table's
//    lock), on the disk of the temporary directory; P 0 keeps the sessions in memory.
//  - KwsessionAdd: kwsession_add of a new pair (a copy of a two-connector target with one
//    option), PERSISTFILES 0, one thread: the table grows by one session per iteration.
//  - KwsessionMemory: bytes of heap per session with 1,000,000 sessions, PERSISTFILES 0.
//  - KwsessionExpire: one kwsessions_expire pass over 1,000,000 sessions of which 1 % are due,
//    PERSISTFILES 0. A probe thread finds a live session throughout; max_find_us is the longest
//    of its finds while the pass ran (the longest the table's lock kept routing waiting).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "allocs.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "message/dorv.h"
#include "message/storesettings.h"
#include "policy/kwsession-db.h"
#include "policy/kwsession.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

std::string scratch;
std::vector<std::string> sources, dests;

std::string source_of(int i) { return "4670" + std::to_string(1000000 + i); }
std::string dest_of(int i) { return "4680" + std::to_string(2000000 + i); }

routetarget_t *bench_target() {
  routetarget_t *t = routetarget_create();
  rle_addout(t, "smsc1", nullptr);
  rle_addout(t, "smsc2", nullptr);
  routetarget_addoption0(t, dorv_option_create_string(18, "600", -1));
  return t;
}

// A spool directory, the two connectors and an open store (LevelDB) with `n` sessions of
// lifetime `lifetime`; PERSISTFILES as `persist` afterwards.
void open_sessions(int n, bool persist, int lifetime = 3600) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-kwsession-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  spooldir = scratch.data();
  list_register_defaults();
  dorv_init_options();
  connector_init();
  connector_add(connector_create("smsc1"));
  connector_add(connector_create("smsc2"));
  persistfiles = 0;
  kwsession_db_setbackend(BACKEND_LEVELDB);
  kwsessions_init();
  sources.clear();
  dests.clear();
  routetarget_t *t = bench_target();
  for (int i = 0; i < n; i++) {
    sources.push_back(source_of(i));
    dests.push_back(dest_of(i));
    kwsession_add(sources.back().c_str(), dests.back().c_str(), t, lifetime);
  }
  routetarget_free(t);
  if (persist) kwsessions_save_all();
  persistfiles = persist ? 1 : 0;
}

void close_sessions() {
  persistfiles = 1;
  kwsessions_clear();
  kwsession_db_shutdown();
  connectors_clear();
  connector_conf_unpin();
  spooldir = nullptr;
  fs::remove_all(scratch);
  dorv_options_shutdown();
}

void setup_find_update(const benchmark::State &state) {
  open_sessions(static_cast<int>(state.range(0)), state.range(1) != 0);
}
void teardown(const benchmark::State &) { close_sessions(); }

void KwsessionFindUpdate(benchmark::State &state) {
  const int n = static_cast<int>(sources.size());
  const int stride = 7919 + 2 * state.thread_index();
  int64_t i = state.thread_index();
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    const size_t at = static_cast<size_t>(i % n);
    kwsession_t *s = kwsession_find(sources[at].c_str(), dests[at].c_str());
    if (!s) {
      state.SkipWithError("no session");
      break;
    }
    routetarget_t *t = kwsession_target_hold(s);
    benchmark::DoNotOptimize(pbuf_size(t->outs));
    kwsession_target_release(s, t);
    kwsession_update(s);
    i += stride;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KwsessionFindUpdate)
    ->ArgNames({"sessions", "persist"})
    ->ArgsProduct({{1000, 1000000}, {0, 1}})
    ->Threads(1)
    ->Threads(8)
    ->Setup(setup_find_update)
    ->Teardown(teardown)
    ->UseRealTime();

void KwsessionAdd(benchmark::State &state) {
  open_sessions(0, false);
  routetarget_t *t = bench_target();
  int i = 0;
  std::vector<std::string> s, d;
  for (int k = 0; k < 1000000; k++) {
    s.push_back(source_of(k));
    d.push_back(dest_of(k));
  }
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    const size_t at = static_cast<size_t>(i++ % 1000000);
    kwsession_add(s[at].c_str(), d[at].c_str(), t, 3600);
  }
  state.SetItemsProcessed(state.iterations());
  routetarget_free(t);
  close_sessions();
}
BENCHMARK(KwsessionAdd)->Iterations(1000000);

size_t heap_in_use() { return mallinfo2().uordblks; }

void KwsessionMemory(benchmark::State &state) {
  constexpr int kSessions = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    open_sessions(0, false);
    std::vector<std::string> s, d;
    for (int k = 0; k < kSessions; k++) {
      s.push_back(source_of(k));
      d.push_back(dest_of(k));
    }
    routetarget_t *t = bench_target();
    const size_t before = heap_in_use();
    state.ResumeTiming();
    for (int k = 0; k < kSessions; k++) kwsession_add(s[k].c_str(), d[k].c_str(), t, 3600);
    state.PauseTiming();
    state.counters["sessions"] = kwsessions_count();
    state.counters["bytes_per_session"] =
        static_cast<double>(heap_in_use() - before) / kwsessions_count();
    routetarget_free(t);
    close_sessions();
    state.ResumeTiming();
  }
}
BENCHMARK(KwsessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void KwsessionExpire(benchmark::State &state) {
  constexpr int kSessions = 1000000, kDue = kSessions / 100;
  open_sessions(kSessions - kDue, false);
  routetarget_t *t = bench_target();
  double max_find_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Already dead: their expiry lies a second in the past.
    for (int k = 0; k < kDue; k++) {
      const std::string s = "4690" + std::to_string(k), d = dest_of(k);
      kwsession_add(s.c_str(), d.c_str(), t, -1);
    }
    std::atomic<bool> sweeping{true};
    std::atomic<double> longest{0};
    std::thread probe([&] {
      while (sweeping.load()) {
        const auto from = std::chrono::steady_clock::now();
        kwsession_release(kwsession_find(sources[5].c_str(), dests[5].c_str()));
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from)
                .count();
        if (us > longest.load()) longest.store(us);
      }
    });
    state.ResumeTiming();
    kwsessions_expire();
    state.PauseTiming();
    sweeping = false;
    probe.join();
    if (kwsessions_count() != kSessions - kDue) state.SkipWithError("the sweep missed sessions");
    max_find_us = std::max(max_find_us, longest.load());
    state.ResumeTiming();
  }
  state.counters["max_find_us"] = max_find_us;
  routetarget_free(t);
  close_sessions();
}
BENCHMARK(KwsessionExpire)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
