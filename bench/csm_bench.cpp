// The connection state machine's event intake, the part every other thread touches.
//
//  - Events: four threads feed one machine that is ACTIVE (ENTRY_IN_QUEUE and GOT_MSG_RESPONSE,
//    which both wake it), with a socket attached (wake-ups through the self-pipe, which a fifth
//    thread drains as the event loop would) or without one (wake-ups signal the condition, on
//    which a fifth thread waits as the pass does). The rate is events per second over the four
//    feeders; allocs_per_iter counts allocations per event (none are expected).
//  - WakeLatency: one event fed to a sleeping machine, timed until the thread that sleeps as the
//    pass does (in poll on the self-pipe, or on the condition) is running again; p50_us and p99_us
//    over the iterations.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "allocs.h"
#include "connector/csm.h"
#include "foundation/cond.h"

namespace {

struct Shared {
  ovkcond_t *cond = nullptr;
  csm_t *csm = nullptr;
  std::atomic<bool> stop{false};
  std::thread sleeper;
};
Shared shared;

void start(bool loop) {
  shared.cond = ovkcond_create();
  shared.csm = csm_create(shared.cond);
  csm_poke(shared.csm, CSM_STATE_ACTIVE, loop ? CSM_FLAG_RUN_EVENT_LOOP : 0);
  shared.stop = false;
  shared.sleeper = std::thread([loop] {
    while (!shared.stop) {
      if (loop) {
        csm_wait_wakeup(shared.csm, 10);
      } else {
        kyt::CondLock guard(shared.cond);
        ovkcond_wait(shared.cond, 10);
      }
    }
  });
}

void stop() {
  shared.stop = true;
  shared.sleeper.join();
  csm_free(shared.csm);
  ovkcond_free(shared.cond);
}

void BM_Events(benchmark::State &state) {
  kyt::bench::CountAllocations count(state);
  int i = state.thread_index();
  for (auto _ : state) {
    csm_handle_event(shared.csm, (i++ & 1) ? CSM_EVENT_ENTRY_IN_QUEUE : CSM_EVENT_GOT_MSG_RESPONSE,
                     nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Events)
    ->Name("Events/loop")
    ->Setup([](const benchmark::State &) { start(true); })
    ->Teardown([](const benchmark::State &) { stop(); })
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_Events)
    ->Name("Events/condition")
    ->Setup([](const benchmark::State &) { start(false); })
    ->Teardown([](const benchmark::State &) { stop(); })
    ->Threads(4)
    ->UseRealTime();

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void BM_WakeLatency(benchmark::State &state) {
  const bool loop = state.range(0) != 0;
  ovkcond_t *cond = ovkcond_create();
  csm_t *csm = csm_create(cond);
  csm_poke(csm, CSM_STATE_IDLE, loop ? CSM_FLAG_RUN_EVENT_LOOP : 0);
  std::atomic<long long> fed{0};
  std::atomic<int> woken{0};
  std::atomic<bool> asleep{false}, stop{false};
  std::vector<double> samples;
  std::thread sleeper([&] {
    while (!stop) {
      int got = 0;
      if (loop) {
        asleep = true;
        got = csm_wait_wakeup(csm, 50);
      } else {
        kyt::CondLock guard(cond);
        asleep = true;
        got = ovkcond_wait(cond, 50) == 0;
      }
      const long long t = now_ns();
      if (got > 0 && fed.load() > 0) {
        samples.push_back(static_cast<double>(t - fed.load()) / 1000.0);
        fed = 0;
        woken++;
      }
    }
  });
  for (auto _ : state) {
    const int want = woken.load() + 1;
    while (!asleep) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // well inside its wait
    asleep = false;
    fed = now_ns();
    csm_handle_event(csm, CSM_EVENT_ENTRY_IN_QUEUE, nullptr);
    while (woken.load() < want) std::this_thread::yield();
  }
  stop = true;
  sleeper.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  csm_free(csm);
  ovkcond_free(cond);
}
BENCHMARK(BM_WakeLatency)->Name("WakeLatency")->ArgName("loop")->Arg(1)->Arg(0)->Iterations(2000);

}  // namespace
