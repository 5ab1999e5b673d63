// The steps of the SAT test tables (messages, replies and clock steps in the order a case takes
// them) and the traffic of the SAT thread tests.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kyt::test::sat {

// A message (`from` sends to `to`; `want` the pool address it goes out with, or the refusal), a
// reply (`from` answers the pool address `to`; `want` what comes of it), or a clock step of
// `seconds` followed by an expiry sweep. What `want` spells is the table's own.
struct Step {
  enum Kind { kMessage, kReply, kLater } kind;
  std::string from, to, want;
  int seconds = 0;
};

inline Step msg(std::string from, std::string to, std::string want) {
  return {Step::kMessage, std::move(from), std::move(to), std::move(want)};
}
inline Step rep(std::string from, std::string to, std::string want) {
  return {Step::kReply, std::move(from), std::move(to), std::move(want)};
}
inline Step later(int seconds) { return {Step::kLater, "", "", "", seconds}; }

// Eight threads each send 300 messages from 20 senders of their own to 3 destinations of their
// own and answer each at once: roundtrip(thread, i, sender, destination) translates the message,
// restores its reply and says where the reply went ("rc N" when refused). A reply finds its
// sender, or (expired meanwhile) is refused with 8 or 9; `wrong` counts the others.
struct Tally {
  int found = 0, wrong = 0;
};
template <class Roundtrip>
Tally eight_threads(Roundtrip roundtrip) {
  std::atomic<int> found{0}, wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        const std::string sender = "s" + std::to_string(t) + "-" + std::to_string(i % 20);
        const std::string dest = "d" + std::to_string(t) + "-" + std::to_string(i % 3);
        const std::string back = roundtrip(t, i, sender, dest);
        if (back == sender) {
          found++;
        } else if (back != "rc 8" && back != "rc 9") {
          wrong++;
        }
      }
    });
  }
  for (std::thread &w : workers) w.join();
  return {found.load(), wrong.load()};
}

}  // namespace kyt::test::sat
