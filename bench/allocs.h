// Allocations per operation, for every benchmark of a hot path: each program links allocs.cpp,
// which counts every malloc, calloc and realloc the process makes (not in sanitizer builds, whose
// runtimes own malloc: there the count stays 0).
//
//   void BM_Something(benchmark::State &state) {
//     ...set-up, not counted...
//     kyt::bench::CountAllocations count(state);
//     for (auto _ : state) { ... }
//   }
//
// reports the counter "allocs_per_iter": the allocations made while the loop ran, per iteration.
// In a benchmark run by several threads, thread 0 reports what all of them allocated, averaged
// over every thread's iterations.
#pragma once

#include <benchmark/benchmark.h>

namespace kyt::bench {

// Allocations since the program started.
long allocations();

class CountAllocations {
 public:
  explicit CountAllocations(benchmark::State &state) : state_(state), before_(allocations()) {}
  ~CountAllocations() {
    const long made = state_.thread_index() == 0 ? allocations() - before_ : 0;
    state_.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  }
  CountAllocations(const CountAllocations &) = delete;
  CountAllocations &operator=(const CountAllocations &) = delete;

 private:
  benchmark::State &state_;
  long before_;
};

}  // namespace kyt::bench
