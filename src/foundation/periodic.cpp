#include "foundation/periodic.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/deadline.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

// State of one repeated text.
struct periodic_entry_t {
  int count;     // repeats not yet reported
  int delta;     // current summary interval, 5 to 86400 seconds
  int facility;  // facility bits of the text's first log call
  time_t after;  // monotonic second from which the next summary is due
};

constexpr int kMinDelta = 5;
constexpr int kMaxDelta = 86400;

enum Occurrence { kFlush = 0, kOccurrence = 1, kFinal = 2 };

// The table's lock lives as long as the process, so a late periodic_entry racing shutdown finds
// the table gone instead of a freed lock.
std::mutex lock;
std::unique_ptr<std::unordered_map<std::string, periodic_entry_t>> entries;
std::atomic<periodic_instance_log_t> instance_log{nullptr};

// Progress counter of the loading loops.
std::mutex progress_lock;
std::optional<std::string> current;
int counter = 0;
time_t last = 0;

std::atomic<double> threshold{-1};
std::atomic<bool> enabled{false};

// One summary step for one text; under the table's lock.
void periodic_entry_locked(struct connectorchild_s *instance, int level, const std::string &text,
                           Occurrence occurrence) {
  auto it = entries->find(text);
  if (it == entries->end()) {
    const int facility = level & 0xF0;
    periodic_instance_log_t log = instance_log.load();
    if (instance && facility == XLOG_GENERAL && log) {
      log(instance, facility | XLOG_DEBUG, text.c_str());
    } else {
      xlog(facility | XLOG_DEBUG, "%s\n", text.c_str());
    }
    it = entries->emplace(text, periodic_entry_t{0, kMinDelta, facility, 0}).first;
  }
  periodic_entry_t &e = it->second;
  if (occurrence == kOccurrence) e.count++;
  const time_t now = get_timing_secs(nullptr);
  if (occurrence != kFinal && now < e.after) return;
  if (e.count == 0) {
    // A quiet text drifts back towards the shortest interval, one step per flush.
    e.delta = e.delta * 3 / 4;
    if (e.delta < kMinDelta) e.delta = kMinDelta;
    return;
  }
  if (e.count > 1) {
    const bool minutes = e.delta > 120;
    xlog(e.facility | XLOG_INFO, "%s, %d more time%s during the past %d %s\n", text.c_str(),
         e.count, "s", minutes ? e.delta / 60 : e.delta, minutes ? "minutes" : "seconds");
  }
  e.count = 0;
  if (occurrence == kOccurrence) e.delta = e.delta * 2 > kMaxDelta ? kMaxDelta : e.delta * 2;
  e.after = now + e.delta;
}

}  // namespace

extern "C" {

void periodic_init(void) {
  std::lock_guard guard(lock);
  if (!entries) entries = std::make_unique<std::unordered_map<std::string, periodic_entry_t>>();
}

void periodic_entry(struct connectorchild_s *instance, int level, const vbuf_t *text) {
  if (!text) return;
  const kyt::ErrnoKeeper keep;  // a log call, on error paths
  std::lock_guard guard(lock);
  if (!entries) return;
  periodic_entry_locked(instance, level, std::string(kyt::view(text)), kOccurrence);
}

void periodic_flush(void) {
  std::lock_guard guard(lock);
  if (!entries) return;
  for (auto &[text, e] : *entries) periodic_entry_locked(nullptr, e.facility, text, kFlush);
}

void periodic_clear(void) {
  std::lock_guard guard(lock);
  if (!entries) return;
  for (auto &[text, e] : *entries) periodic_entry_locked(nullptr, e.facility, text, kFinal);
  entries.reset();
}

void periodic_log(const char *title, const char *suffix) {
  const kyt::ErrnoKeeper keep;
  std::lock_guard guard(progress_lock);
  const time_t now = get_timing_secs(nullptr);
  if (!current && title) current = title;
  const bool change = !title || *current != title;
  counter++;
  if (!change && now - last <= 4) return;
  if (current) {
    if (suffix) {
      xlog(XLOG_INFO, "%s%s, counter %d\n", current->c_str(), suffix, counter);
    } else {
      xlog(XLOG_INFO, "%s, counter %d\n", current->c_str(), counter);
    }
  }
  // Also without a title: the start of the run step begins the 5-second clock this way.
  last = now;
  if (change) {
    current = title ? std::optional<std::string>(title) : std::nullopt;
    counter = 0;
  }
}

void periodic_set_instance_log(periodic_instance_log_t log) { instance_log.store(log); }

void profiling_init(profiling_t *) {}

void profiling_release(profiling_t *) {}

void profiling_start(profiling_t *p) {
  if (p) get_timing_secs(&p->start);
}

void profiling_complete(profiling_t *p, const vbuf_t *operation) {
  if (!p || !enabled.load(std::memory_order_relaxed)) return;
  if (p->start.tv_sec == 0 && p->start.tv_nsec == 0) return;
  struct timespec now, elapsed;
  get_timing_secs(&now);
  timespec_diff(&p->start, &now, &elapsed);
  const long usecs = elapsed.tv_nsec / 1000;
  if (static_cast<double>(elapsed.tv_sec) + static_cast<double>(usecs) / 1000000 <
      threshold.load(std::memory_order_relaxed)) {
    return;
  }
  xlog(XLOG_PROFILING | XLOG_DEBUG, "spent %ld.%06lds on: %s\n", static_cast<long>(elapsed.tv_sec),
       usecs, vbuf_notnull(operation));
}

void profiling_configure_from(const foundation_settings_t *s) {
  double t = s ? s->profiling_threshold : NAN;
  if (std::isnan(t)) t = log_get_xloglevel() >= XLOG_DEBUG ? 0 : -1;
  profiling_set_threshold(t);
}

void profiling_set_threshold(double seconds) {
  threshold.store(seconds);
  enabled.store(seconds >= 0);
}

double profiling_threshold(void) { return threshold.load(); }

int profiling_enabled(void) { return enabled.load(std::memory_order_relaxed) ? 1 : 0; }

}  // extern "C"
