// Logins per second on one connector, for each stored password form, beside crypt_r alone.
//
//  - Login/<form>/threads:N: each thread logs in on an instance of its own with the right password
//    and logs out again; items_per_second counts logins. Forms: 0 plain, 1 MD5 digest, 2
//    SHA-512 crypt, 3 yescrypt (both at the library's default cost). The hash runs outside the
//    holder's lock, so with a slow hash 8 threads should come near 8 times one (the machine's
//    cores allowing); plain and MD5 logins measure the lookup, the checks and the event line.
//  - CryptR/<form>/threads:N: crypt_r of the same password and stored value alone, the bound of
//    the crypt forms.
#include <benchmark/benchmark.h>

#include <memory>

#include "allocs.h"
#include "connector/connectortype.h"
#include "logins.h"

namespace {

using kyt::bench::LoginConnector;

std::unique_ptr<LoginConnector> connector;
const char *const kUsers[] = {"u0", "u1", "u2", "u3"};

void start(const benchmark::State &) { connector = std::make_unique<LoginConnector>(8); }
void stop(const benchmark::State &) { connector.reset(); }

void BM_Login(benchmark::State &state) {
  const int form = static_cast<int>(state.range(0));
  connectorchild_t *cc = connector->kid(state.thread_index());
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (accessuser_login(cc, kUsers[form], kyt::bench::kPassword) != 0) {
        state.SkipWithError("login refused");
        break;
      }
      connector_logout(cc);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kyt::bench::kFormNames[form]);
}
BENCHMARK(BM_Login)
    ->DenseRange(0, 3)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(start)
    ->Teardown(stop);

void BM_CryptR(benchmark::State &state) {
  const int form = static_cast<int>(state.range(0));
  const std::string stored = kyt::bench::crypt_hash(
      form == kyt::bench::kSha512Crypt ? "$6$" : "$y$", kyt::bench::kPassword);
  auto data = std::make_unique<crypt_data>();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypt_r(kyt::bench::kPassword, stored.c_str(), data.get()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(kyt::bench::kFormNames[form]);
}
BENCHMARK(BM_CryptR)->DenseRange(2, 3)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
