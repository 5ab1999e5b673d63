// Waiting in tests: bounded polling for a condition another thread (or process) brings about.
//
// Every wait of a test is a poll on its condition against the one deadline below. It is generous:
// a loaded machine (a parallel build beside the suite, sanitizers, two cores) never runs it out,
// only a fault does, and a passing test waits only as long as its condition takes. No test asserts
// on how long something took.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace kyt::test {

using Clock = std::chrono::steady_clock;

// The deadline of every wait for a condition, in milliseconds.
constexpr int kDeadlineMs = 60000;

inline long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Polls every 5 ms until the predicate holds or the deadline has passed; the predicate's last
// answer.
template <typename Pred>
bool eventually(Pred pred) {
  const Clock::time_point start = Clock::now();
  while (!pred()) {
    if (elapsed_ms(start) >= kDeadlineMs) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The kernel's id of the calling thread.
inline pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in the kernel (waits in poll, read, a futex ...)
// rather than runs: how a test sees that another thread reached its wait. Allocates nothing.
inline bool thread_sleeps(pid_t tid) {
  char path[64], stat[256] = "";
  snprintf(path, sizeof path, "/proc/self/task/%ld/stat", static_cast<long>(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "tid (name) S ...": the state follows the name's closing parenthesis.
  const char *end = nullptr;
  for (const char *p = stat; *p; p++) {
    if (*p == ')') end = p;
  }
  return end && end[1] == ' ' && end[2] == 'S';
}

// The times the calling thread has slept in the kernel so far (its voluntary context switches):
// a call that leaves it unchanged returned without waiting.
inline long voluntary_switches() {
  struct rusage u {};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

}  // namespace kyt::test
