/*
 * Drives the trim decision with made-up processor and monotonic clocks, so no real time passes. A
 * zeroed state takes its first reading, and later steps judge the use between two readings; ten
 * quiet seconds in a row bring one trim until a busy second re-arms it.
 */
#include "foundation/memtrim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One step a second; each second's processor use in thousandths of one processor. The trims are
// the seconds (counted from the first reading) at which the step said to trim.
TEST(MemTrim, TrimsOnceAfterTenQuietSecondsPerBusySpell) {
  const std::vector<int> quiet(30, 0);
  std::vector<int> burst(5, 0);
  // Busy in seconds 6 to 8, so the ten quiet seconds are 9 to 18 and the trim comes at 18.
  burst.insert(burst.end(), 3, 900);
  burst.insert(burst.end(), 15, 5);
  std::vector<int> two_spells(12, 0);
  // Second 13 is busy, after the trim at 10; seconds 14 to 23 earn the next.
  two_spells.push_back(400);
  two_spells.insert(two_spells.end(), 12, 0);
  const struct {
    std::vector<int> load;
    std::vector<int> trims;
    const char *why;
  } rows[] = {
      {quiet, {10}, "what the start allocated goes once, then nothing is left to give back"},
      {burst, {18}, "a busy second starts the count again; low use below the line is quiet"},
      {two_spells, {10, 23}, "each busy spell gets its own trim"},
      {std::vector<int>(30, MEMTRIM_QUIET_PERMILLE), {}, "use at the line is busy"},
      {std::vector<int>(30, MEMTRIM_QUIET_PERMILLE - 1), {10}, "use just under it is quiet"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    memtrim_t m{};
    int64_t cpu = 0, mono = 5000000;
    EXPECT_EQ(memtrim_step(&m, cpu, mono), 0) << "the first step only reads the clocks";
    std::vector<int> trims;
    for (size_t s = 0; s < r.load.size(); s++) {
      mono += 1000000;
      // The processor clock is a running total in microseconds: 900 thousandths of a second add
      // 900000.
      cpu += r.load[s] * 1000;
      if (memtrim_step(&m, cpu, mono)) trims.push_back(static_cast<int>(s) + 1);
    }
    EXPECT_EQ(trims, r.trims);
  }
}

TEST(MemTrim, AStepWithoutTimePassingDecidesNothing) {
  memtrim_t m{};
  memtrim_step(&m, 0, 1000000);
  for (int i = 0; i < 20; i++) EXPECT_EQ(memtrim_step(&m, 0, 1000000), 0);
  EXPECT_EQ(m.quiet_us, 0);
  EXPECT_EQ(memtrim_step(nullptr, 0, 1000000), 0);
}

}  // namespace
