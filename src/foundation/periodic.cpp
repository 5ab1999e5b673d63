#include "foundation/periodic.h"

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/deadline.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

constexpr int kMinDelta = 5;
constexpr int kMaxDelta = 86400;
// How often at most the texts dropped by a full table are reported.
constexpr time_t kDropReportSecs = 60;

enum Occurrence { kFlush = 0, kOccurrence = 1, kFinal = 2 };

// Texts are looked up by a view of the caller's text: only a new text is copied.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

struct periodic_entry_t;
using Item = std::pair<const std::string, periodic_entry_t>;
// The texts by the time their next summary is due, so that a flush visits only those. Items are
// held by address: the table's nodes stay where they are when it grows.
using DueIndex = std::multimap<time_t, Item *>;

// State of one repeated text.
struct periodic_entry_t {
  int count;     // repeats not yet reported
  int delta;     // current summary interval, 5 to 86400 seconds
  int facility;  // facility bits of the text's first log call
  time_t after;  // monotonic second from which the next summary is due
  DueIndex::iterator due;
};

using Table = std::unordered_map<std::string, periodic_entry_t, TextHash, std::equal_to<>>;

struct Summaries {
  Table entries;
  DueIndex due;
  size_t limit = PERIODIC_DEFAULT_LIMIT;
  unsigned long dropped = 0;     // texts refused by a full table, in all
  unsigned long unreported = 0;  // of those, not reported yet
  time_t reported_at = 0;        // monotonic second of the last report of dropped texts
  bool reported = false;
};

// The table's lock lives as long as the process, so a late periodic_entry racing shutdown finds
// the table gone instead of a freed lock.
std::mutex lock;
std::unique_ptr<Summaries> table;
std::atomic<periodic_instance_log_t> instance_log{nullptr};
std::atomic<size_t> limit{PERIODIC_DEFAULT_LIMIT};

// Progress counter of the loading loops.
std::mutex progress_lock;
std::optional<std::string> current;
int counter = 0;
time_t last = 0;

std::atomic<double> threshold{-1};
std::atomic<bool> enabled{false};

void write_first(struct connectorchild_s *instance, int facility, const char *text) {
  periodic_instance_log_t log = instance_log.load();
  if (instance && facility == XLOG_GENERAL && log) {
    log(instance, facility | XLOG_DEBUG, text);
  } else {
    xlog(facility | XLOG_DEBUG, "%s\n", text);
  }
}

void forget(Summaries *t, Item *it) {
  t->due.erase(it->second.due);
  t->entries.erase(t->entries.find(it->first));
}

void set_due(Summaries *t, Item *it, time_t after) {
  periodic_entry_t &e = it->second;
  e.after = after;
  auto node = t->due.extract(e.due);  // moved, not reallocated
  node.key() = after;
  e.due = t->due.insert(std::move(node));
}

// One summary step for one text; under the table's lock. Returns false when the text was
// forgotten.
bool summary_step(Summaries *t, Item *it, Occurrence occurrence, time_t now) {
  periodic_entry_t &e = it->second;
  if (occurrence == kOccurrence) e.count++;
  if (occurrence != kFinal && now < e.after) return true;
  if (e.count == 0) {
    // A quiet text drifts back towards the shortest interval, one step per flush; one that
    // stays quiet through that too is forgotten, so that the table holds what recurs.
    if (e.delta <= kMinDelta && occurrence == kFlush) {
      forget(t, it);
      return false;
    }
    e.delta = e.delta * 3 / 4;
    if (e.delta < kMinDelta) e.delta = kMinDelta;
    return true;
  }
  if (e.count > 1) {
    const bool minutes = e.delta > 120;
    xlog(e.facility | XLOG_INFO, "%s, %d more time%s during the past %d %s\n", it->first.c_str(),
         e.count, "s", minutes ? e.delta / 60 : e.delta, minutes ? "minutes" : "seconds");
  }
  e.count = 0;
  if (occurrence == kOccurrence) e.delta = e.delta * 2 > kMaxDelta ? kMaxDelta : e.delta * 2;
  set_due(t, it, now + e.delta);
  return true;
}

// Records an occurrence; under the table's lock.
void record_locked(Summaries *t, struct connectorchild_s *instance, int level,
                   std::string_view text) {
  const time_t now = get_timing_secs(nullptr);
  auto found = t->entries.find(text);
  Item *it = found == t->entries.end() ? nullptr : &*found;
  if (!it) {
    if (t->entries.size() >= limit.load(std::memory_order_relaxed)) {
      // Full: the text is neither written nor kept; a flush reports how many went so.
      t->dropped++;
      t->unreported++;
      return;
    }
    const int facility = level & 0xF0;
    it = &*t->entries.emplace(std::string(text), periodic_entry_t{0, kMinDelta, facility, 0, {}})
               .first;
    it->second.due = t->due.emplace(0, it);
    write_first(instance, facility, it->first.c_str());
  }
  summary_step(t, it, kOccurrence, now);
}

void report_dropped(Summaries *t, time_t now) {
  if (t->unreported == 0 || (t->reported && now - t->reported_at < kDropReportSecs)) return;
  xlog(XLOG_WARNING,
       "%s: %lu new texts dropped: the table of repeated messages holds at most %zu\n",
       "periodic_flush", t->unreported, limit.load(std::memory_order_relaxed));
  t->unreported = 0;
  t->reported = true;
  t->reported_at = now;
}

}  // namespace

extern "C" {

void periodic_init(void) {
  std::lock_guard guard(lock);
  if (!table) table = std::make_unique<Summaries>();
}

void periodic_entry(struct connectorchild_s *instance, int level, const vbuf_t *text) {
  if (!text) return;
  const kyt::ErrnoKeeper keep;  // a log call, on error paths
  std::lock_guard guard(lock);
  if (!table) return;
  record_locked(table.get(), instance, level, kyt::view(text));
}

void periodic_flush(void) {
  std::lock_guard guard(lock);
  if (!table) return;
  Summaries *t = table.get();
  const time_t now = get_timing_secs(nullptr);
  // Only what is due: a step moves a text past now, forgets it, or (shrinking) leaves it due.
  for (auto d = t->due.begin(); d != t->due.end() && d->first <= now;) {
    const auto it = d->second;
    ++d;
    summary_step(t, it, kFlush, now);
  }
  report_dropped(t, now);
}

void periodic_clear(void) {
  std::lock_guard guard(lock);
  if (!table) return;
  Summaries *t = table.get();
  const time_t now = get_timing_secs(nullptr);
  for (Item &item : t->entries) summary_step(t, &item, kFinal, now);
  t->reported = false;
  report_dropped(t, now);
  table.reset();
}

void periodic_set_limit(int texts) {
  limit.store(texts > 0 ? static_cast<size_t>(texts) : PERIODIC_DEFAULT_LIMIT);
}

int periodic_count(void) {
  std::lock_guard guard(lock);
  return table ? static_cast<int>(table->entries.size()) : 0;
}

unsigned long periodic_dropped(void) {
  std::lock_guard guard(lock);
  return table ? table->dropped : 0;
}

void periodic_atfork_prepare(void) { lock.lock(); }

void periodic_atfork_release(void) { lock.unlock(); }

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
