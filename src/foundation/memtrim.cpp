/*
 * Decides from two clock readings per call whether the process has stayed idle long enough to
 * return freed heap pages. memtrim_idle takes the readings, passes them to memtrim_step with the
 * single process_state record, and calls malloc_trim when that returns 1. The dirty flag then
 * blocks further trims until a busy interval sets it again.
 */
#include "foundation/memtrim.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "foundation/log.h"
#include "foundation/xtime.h"

namespace {

memtrim_t process_state;

int64_t micros(const struct timeval &tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The process's processor time, user and system, all threads.
bool process_cpu_us(int64_t *out) {
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return false;
  *out = micros(ru.ru_utime) + micros(ru.ru_stime);
  return true;
}

}  // namespace

extern "C" {

int memtrim_step(memtrim_t *m, int64_t cpu_us, int64_t mono_us) {
  if (!m) return 0;
  if (m->mono_us == 0) {
    *m = memtrim_t{cpu_us, mono_us, 0, 1};
    return 0;
  }
  const int64_t wall = mono_us - m->mono_us;
  const int64_t used = cpu_us - m->cpu_us;
  m->cpu_us = cpu_us;
  m->mono_us = mono_us;
  if (wall <= 0) return 0;
  // Cross-multiplied to stay in integers: over an interval of 1,000,000 us, 20,000 us of processor
  // time already counts as busy.
  if (used * 1000 >= wall * MEMTRIM_QUIET_PERMILLE) {
    m->quiet_us = 0;
    m->dirty = 1;
    return 0;
  }
  m->quiet_us += wall;
  if (!m->dirty || m->quiet_us < int64_t{MEMTRIM_QUIET_SECS} * 1000000) return 0;
  m->dirty = 0;
  return 1;
}

int memtrim_idle(void) {
  int64_t cpu_us = 0;
  if (!process_cpu_us(&cpu_us)) return 0;
  struct timeval now;
  get_timing_tv(&now);
  if (!memtrim_step(&process_state, cpu_us, micros(now))) return 0;
  const int released = malloc_trim(0);
  // The trim's own work is no sign of a new busy spell.
  if (process_cpu_us(&cpu_us)) process_state.cpu_us = cpu_us;
  xlog(XLOG_DEBUG, "%s: quiet, freed memory handed back: %s\n", __func__,
       released ? "some" : "none");
  return 1;
}

void memtrim_setup(void) {
  constexpr int kTrimThreshold = 256 << 20;
  constexpr int kTopPad = 64 << 20;
  // Setting this explicitly also stops glibc from adjusting the threshold by itself.
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, kTopPad);
}

}  // extern "C"
