// Waiting in tests: bounded polling for a condition another thread brings about, and the time a
// step took (to tell a wake-up from a time-out, never to measure performance).
#pragma once

#include <chrono>
#include <thread>

namespace kyt::test {

using Clock = std::chrono::steady_clock;

inline long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Polls every 5 ms for up to 2 seconds; the predicate's last answer.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400 && !pred(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

}  // namespace kyt::test
