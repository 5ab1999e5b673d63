// Finding a mail domain in the DNS cache, as the connector queue does before each delivery: one
// iteration is dns_getlockeddomain of a cached domain and dns_domainunlock. The cache holds 1 000
// or 50 000 domains (created on demand, as recipients' domains are), each asked for once before
// the loop; the loop asks for them in a fixed scrambled order, from 1 or 4 threads. No name server
// is involved: finding an entry never resolves anything. allocs_per_iter counts the allocations of
// the loop per look-up (allocs.h).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "allocs.h"
#include "foundation/dns.h"

namespace {

std::vector<std::string> names;

void fill(const benchmark::State &state) {
  dns_init(nullptr);
  names.clear();
  for (int i = 0; i < state.range(0); i++) {
    names.push_back("recipient-domain-" + std::to_string(i) + ".example");
    dns_domainunlock(dns_getlockeddomain(names.back().c_str(), nullptr));
  }
}

void empty(const benchmark::State &) { dns_destroy(); }

void BM_GetLockedDomain(benchmark::State &state) {
  // Each thread walks the names from its own start with a step coprime to the count.
  const size_t count = names.size();
  const size_t step = 7919;
  size_t at = static_cast<size_t>(state.thread_index()) * count / 4;
  kyt::bench::CountAllocations allocs(state);
  for (auto _ : state) {
    dns_domainunlock(dns_getlockeddomain(names[at].c_str(), nullptr));
    at = (at + step) % count;
  }
  state.SetItemsProcessed(state.iterations());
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
