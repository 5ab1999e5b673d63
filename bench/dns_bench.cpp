// Finding a mail domain in the DNS cache, as the connector queue does before each delivery: one
// iteration is dns_getlockeddomain of a cached domain and dns_domainunlock. The cache holds 1 000
// or 50 000 domains (created on demand, as recipients' domains are), each asked for once before
// the loop; the loop asks for them in a fixed scrambled order, from 1 or 4 threads. No name server
// is involved: finding an entry never resolves anything. The allocs_per_iter counter counts every
// malloc the process makes while the loop runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/dns.h"

namespace {
std::atomic<long> allocations{0};
}

// Sanitizer builds compile the benchmarks only to keep them building; their runtimes own malloc.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);

extern "C" void *malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *realloc(void *p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void *calloc(size_t c, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(c, n);
}
#endif

namespace {

std::vector<std::string> names;
long before = 0;

void fill(const benchmark::State &state) {
  dns_init(nullptr);
  names.clear();
  for (int i = 0; i < state.range(0); i++) {
    names.push_back("recipient-domain-" + std::to_string(i) + ".example");
    dns_domainunlock(dns_getlockeddomain(names.back().c_str(), nullptr));
  }
  before = allocations.load();
}

void empty(const benchmark::State &) { dns_destroy(); }

void BM_GetLockedDomain(benchmark::State &state) {
  // Each thread walks the names from its own start with a step coprime to the count.
  const size_t count = names.size();
  const size_t step = 7919;
  size_t at = static_cast<size_t>(state.thread_index()) * count / 4;
  for (auto _ : state) {
    dns_domainunlock(dns_getlockeddomain(names[at].c_str(), nullptr));
    at = (at + step) % count;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["allocs_per_iter"] = benchmark::Counter(
        static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
  }
}

BENCHMARK(BM_GetLockedDomain)
    ->Arg(1000)
    ->Arg(50000)
    ->Threads(1)
    ->Threads(4)
    ->Setup(fill)
    ->Teardown(empty)
    ->UseRealTime();

}  // namespace
