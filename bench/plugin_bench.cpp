// Plug-in calls through a shared-library plug-in's job list and worker threads, to an entry
// point that returns 0 at once (the plug-in's functions are this program's: plugin_add_local).
//
//  - Call/callers:C/workers:W: C threads each make plugin_call after plugin_call (a request
//    created, queued, taken by one of W workers, answered, handed back). items_per_second counts
//    calls of all callers together; p50_us and p99_us are the latencies of single calls;
//    allocs_per_call counts the whole process's allocations per call. The target is 100 000 calls/s
//    with 8 callers and 4 workers.
//  - Chain/callers:C/workers:W: the same with a chain of two plug-ins per operation, as the
//    connector core runs one (the request copied for each, the second after the first answered).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "allocs.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "plugin/plugin.h"

namespace {

constexpr int kCallsPerCaller = 20000;

int pass(void *, pluginrequest_t *, pluginresponse_t *) { return 0; }

void setup(int workers) {
  static bool once = [] {
    list_register_defaults();
    ovkthread_init();
    return true;
  }();
  (void)once;
  plugin_add_local("p1", uint64_t{1} << PLUGIN_BEFORE_SEND, pass, nullptr, workers);
  plugin_add_local("p2", uint64_t{1} << PLUGIN_BEFORE_SEND, pass, nullptr, workers);
}

void teardown() {
  plugin_remove_local();
  ovkthread_joinzombies();
}

int one_call(http_pluginconfig_t *p, const pluginrequest_t *tmpl) {
  return plugin_call(p, pluginrequest_dup(tmpl), nullptr);
}

void run(benchmark::State &state, int chain) {
  const int callers = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  setup(workers);
  http_pluginconfig_t *p1 = plugin_find("p1");
  http_pluginconfig_t *p2 = plugin_find("p2");
  pluginrequest_t *tmpl = pluginrequest_create();
  tmpl->function = PLUGIN_BEFORE_SEND;
  std::vector<double> latencies;
  long calls = 0;
  const long allocs_before = kyt::bench::allocations();
  {
    for (auto _ : state) {
      std::vector<std::vector<double>> per(callers);
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < callers; c++) {
        threads.emplace_back([&, c] {
          per[c].reserve(kCallsPerCaller);
          for (int i = 0; i < kCallsPerCaller; i++) {
            const auto t0 = std::chrono::steady_clock::now();
            int rc = one_call(p1, tmpl);
            if (chain == 2 && rc == 0) rc = one_call(p2, tmpl);
            benchmark::DoNotOptimize(rc);
            per[c].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count());
          }
        });
      }
      for (auto &t : threads) t.join();
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      for (auto &v : per) latencies.insert(latencies.end(), v.begin(), v.end());
      calls += static_cast<long>(callers) * kCallsPerCaller;
    }
  }
  const long allocs = kyt::bench::allocations() - allocs_before;
  pluginrequest_free(tmpl);
  teardown();
  state.SetItemsProcessed(calls * chain);
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  // The latency vectors grow outside the calls; reserve() keeps them to one allocation per caller
  // and iteration, a rounding error against the calls.
  state.counters["allocs_per_call"] = calls ? static_cast<double>(allocs) / calls : 0.0;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

void BM_Call(benchmark::State &state) { run(state, 1); }
void BM_Chain(benchmark::State &state) { run(state, 2); }

}  // namespace

BENCHMARK(BM_Call)
    ->ArgNames({"callers", "workers"})
    ->ArgsProduct({{1, 8}, {1, 4}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chain)
    ->ArgNames({"callers", "workers"})
    ->ArgsProduct({{1, 8}, {1, 4}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
