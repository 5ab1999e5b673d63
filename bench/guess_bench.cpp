// Load of password guessing beside good logins on one connector.
//
//  GoodLogins/<guessers>/<pause>/threads:8: 8 benchmark threads log in as a SHA-512-crypt user with
//  its right password, each from an address of its own, and out again; items_per_second counts
//  these good logins. With the argument 8, 8 more threads (started before the run, stopped after
//  it) keep guessing that user's password from one address, each without pause (0) or waiting
//  <pause> microseconds before each guess, as a client that waits for its answer over a network
//  would. The guessing delay of that (user, address) pair refuses most guesses unchecked, so they
//  cost no hash: compare the good rate with and without guessers (the target is within 10 %).
//  checked_guesses_per_second counts the guesses that were hashed (a guess taking at least half of
//  crypt_r's CPU time, measured at start, in its thread's CPU time), guesses_per_second all of
//  them.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectortype.h"
#include "logins.h"

namespace {

using kyt::bench::LoginConnector;
constexpr int kGood = 8;
constexpr int kGuessers = 8;

std::unique_ptr<LoginConnector> connector;
std::vector<std::thread> guessers;
std::atomic<bool> stopping{false};
std::atomic<long> guesses{0}, checked{0};
std::chrono::nanoseconds hash_time{0};

// CPU time of the calling thread: a guess that waited for a core is not taken for a hashed one.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void guess(connectorchild_t *cc, int pause_us) {
  while (!stopping.load(std::memory_order_relaxed)) {
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    const auto t0 = thread_cpu();
    accessuser_login(cc, "u2", "wrong guess");
    const auto spent = thread_cpu() - t0;
    guesses++;
    if (spent >= hash_time / 2) checked++;
  }
}

void start(const benchmark::State &state) {
  connector = std::make_unique<LoginConnector>(kGood + kGuessers);
  const std::string stored = kyt::bench::crypt_hash("$6$", kyt::bench::kPassword);
  auto data = std::make_unique<crypt_data>();
  const auto t0 = thread_cpu();
  for (int i = 0; i < 20; i++) crypt_r(kyt::bench::kPassword, stored.c_str(), data.get());
  hash_time = (thread_cpu() - t0) / 20;
  stopping = false;
  guesses = checked = 0;
  for (int i = 0; i < state.range(0); i++) {
    guessers.emplace_back(guess, connector->kid(kGood + i, "10.0.0.66"),
                          static_cast<int>(state.range(1)));
  }
}

void stop(const benchmark::State &) {
  stopping = true;
  for (std::thread &t : guessers) t.join();
  guessers.clear();
  connector.reset();
}

void BM_GoodLogins(benchmark::State &state) {
  const std::string ip = "10.0.1." + std::to_string(state.thread_index() + 1);
  connectorchild_t *cc = connector->kid(state.thread_index(), ip.c_str());
  const long guesses0 = guesses.load(), checked0 = checked.load();
  for (auto _ : state) {
    if (accessuser_login(cc, "u2", kyt::bench::kPassword) != 0) {
      state.SkipWithError("good login refused");
      break;
    }
    connector_logout(cc);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["guesses_per_second"] = benchmark::Counter(
        static_cast<double>(guesses.load() - guesses0), benchmark::Counter::kIsRate);
    state.counters["checked_guesses_per_second"] = benchmark::Counter(
        static_cast<double>(checked.load() - checked0), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_GoodLogins)
    ->Args({0, 0})
    ->Args({kGuessers, 0})
    ->Args({kGuessers, 100})
    ->Threads(kGood)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Setup(start)
    ->Teardown(stop);

}  // namespace
