// The flood filter of an incoming connector: per destination a ring of the last `count` arrival
// seconds, in a map and on a usage list whose least recently used end the trim and the memory
// budget take entries from.
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/logrotate.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/notifier.h"
#include "policy/throttling.h"

// One destination; `times` holds the filter's `count` slots, allocated with the entry.
struct flood_entry_s {
  int next_ix;
  time_t *times;
  struct flood_entry_s *prev;
  struct flood_entry_s *next;
  vbuf_t key;
};

namespace {

// The most flood slots per destination a FLOOD value may ask for.
constexpr long kMaxCount = 100000;
// Bytes a map node costs beside the entry: the node, its key view and the bucket.
constexpr size_t kNodeBytes = 64;
// The most idle entries one arrival trims: a million idle destinations would otherwise hold the
// filter's lock, and every check of the connector with it, for about half a second. What is left
// goes with the next arrivals.
constexpr long kTrimSlice = 1024;

std::atomic<flood_script_t> flood_script{nullptr};
std::atomic<size_t> memory_budget{256u << 20};

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct flood_s {
  long count = 0;
  time_t interval = 0;
  time_t last_trim = 0;
  mutex_t *lock = mutex_create();
  // Keys view the entries' own `key`.
  std::unordered_map<std::string_view, flood_entry_t *, Hash, std::equal_to<>> map;
  flood_entry_t list{};  // the sentinel: `next` the least, `prev` the most recently used
  size_t bytes = 0;      // what the entries and their map nodes cost
};

namespace {

size_t entry_bytes(const flood_t *f, size_t keylen) {
  return sizeof(flood_entry_t) + static_cast<size_t>(f->count) * sizeof(time_t) + keylen + 1 +
         kNodeBytes;
}

void unlink(flood_entry_t *e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
}

void link_newest(flood_t *f, flood_entry_t *e) {
  e->prev = f->list.prev;
  e->next = &f->list;
  f->list.prev->next = e;
  f->list.prev = e;
}

// Takes `e` off the list and out of the map, and frees it. REQUIRES: the filter's lock.
void drop(flood_t *f, flood_entry_t *e) {
  unlink(e);
  f->map.erase(std::string_view(vbuf_notnull(&e->key), vbuf_length(&e->key)));
  f->bytes -= entry_bytes(f, vbuf_length(&e->key));
  vbuf_freeptr(&e->key);
  ovk_free(e);
}

time_t newest_arrival(const flood_t *f, const flood_entry_t *e) {
  return e->times[(e->next_ix + f->count - 1) % f->count];
}

// Drops entries idle for more than the window and a second, oldest first, once a second; at most
// kTrimSlice of them per call, the next arrivals going on until none is left.
// REQUIRES: the filter's lock.
void flood_trim(flood_t *f, time_t now) {
  if (now == f->last_trim) return;
  const size_t before = f->map.size();
  xlog(XLOG_DEBUG, "examing flood filter with %ld entries\n", static_cast<long>(before));
  profiling_t prof;
  profiling_init(&prof);
  if (profiling_enabled()) profiling_start(&prof);
  long removed = 0;
  bool done = true;
  while (f->list.next != &f->list) {
    flood_entry_t *e = f->list.next;
    const time_t newest = newest_arrival(f, e);
    if (newest == 0 || now - newest <= f->interval + 1) break;
    if (removed == kTrimSlice) {
      done = false;
      break;
    }
    drop(f, e);
    removed++;
  }
  if (done) f->last_trim = now;
  if (profiling_enabled()) {
    const kyt::Vbuf text("trimming flood filter, removed " + std::to_string(removed) + " of " +
                         std::to_string(before) + " entries");
    profiling_complete(&prof, text.get());
  }
  profiling_release(&prof);
}

// Over the memory budget, the least recently used entries go (never `keep`, the one just used).
// REQUIRES: the filter's lock.
void enforce_budget(flood_t *f, const flood_entry_t *keep) {
  const size_t budget = memory_budget.load(std::memory_order_relaxed);
  long evicted = 0;
  while (f->bytes > budget && f->list.next != &f->list && f->list.next != keep) {
    drop(f, f->list.next);
    evicted++;
  }
  if (evicted) {
    xlog(XLOG_DEBUG, "flood filter over its memory budget of %zu bytes: dropped %ld entries\n",
         budget, evicted);
  }
}

// Stores the arrival `now` for `dest`: the arrival count - 1 messages before it (0: none).
// REQUIRES: the filter's lock.
time_t arrive(flood_t *f, std::string_view dest, time_t now) {
  flood_entry_t *e = nullptr;
  if (auto it = f->map.find(dest); it != f->map.end()) {
    e = it->second;
    unlink(e);
  } else {
    const size_t size = sizeof(flood_entry_t) + static_cast<size_t>(f->count) * sizeof(time_t);
    e = static_cast<flood_entry_t *>(ovk_calloc(1, size));
    e->times = reinterpret_cast<time_t *>(e + 1);
    vbuf_init0(&e->key);
    vbuf_append2(&e->key, dest.data(), static_cast<int>(dest.size()));
    f->map.emplace(std::string_view(vbuf_notnull(&e->key), dest.size()), e);
    f->bytes += entry_bytes(f, dest.size());
  }
  e->times[e->next_ix] = now;
  e->next_ix = static_cast<int>((e->next_ix + 1) % f->count);
  const time_t older = e->times[e->next_ix];
  link_newest(f, e);
  enforce_budget(f, e);
  flood_trim(f, now);
  return older;
}

// Counts the entries walking the usage list one way; stops at an entry pointing to itself.
int walk(const flood_t *f, bool forward) {
  int n = 0;
  for (const flood_entry_t *e = forward ? f->list.next : f->list.prev; e != &f->list;
       e = forward ? e->next : e->prev) {
    n++;
    if ((forward ? e->next : e->prev) == e) {
      xlog(XLOG_ERROR, "%s\n",
           forward ? "pointing forward to myself!" : "pointing back to myself!");
      break;
    }
  }
  return n;
}

}  // namespace

extern "C" {

void flood_set_script(flood_script_t script) { flood_script.store(script); }

void flood_set_memory_budget(size_t bytes) {
  memory_budget.store(bytes ? bytes : 256u << 20, std::memory_order_relaxed);
}

flood_t *flood_from_string(const char *text) {
  if (!text) return nullptr;
  xlog(XLOG_DEBUG2, "parse `%s'\n", text);
  long values[2] = {0, 0};
  int parts = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values("FLOOD", text, values, &parts, &unit) != 0 || parts != 2) {
    return nullptr;
  }
  const long seconds = dynconf_time_unit(unit);
  // A count sizes a ring per destination: beyond the bound one value would cost gigabytes.
  if (values[1] > kMaxCount || values[0] < 0 || values[0] > INT_MAX / seconds) {
    const char *colon = std::strchr(text, ':');
    const int at = values[1] > kMaxCount && colon ? static_cast<int>(colon + 1 - text) : 0;
    xlog(XLOG_WARNING, "Syntax error in %s: %.*s***%s\n", "FLOOD", at, text, text + at);
    return nullptr;
  }
  auto f = new flood_t;
  f->interval = static_cast<time_t>(values[0] * seconds);
  f->count = values[1] + 1;
  f->list.next = f->list.prev = &f->list;
  vbuf_init0(&f->list.key);
  vbuf_append(&f->list.key, "head");
  xlog(XLOG_DEBUG, "will allow max %ld messages per %d seconds\n", values[1],
       static_cast<int>(f->interval));
  return f;
}

int flood_isok(struct connectorchild_s *cc, QE *qe, time_t now) {
  // For tests of the core that script the filter's answer.
  if (flood_script_t s = flood_script.load()) return s(cc, qe, now);
  if (!cc || !cc->connector) return 0;
  auto f = static_cast<flood_t *>(connector_conf(cc->connector)->flood_filter);
  if (!f) return 0;
  int len = 0;
  const char *dest = qe_option_get2(qe, DORV_KEY_DESTADDR, &len);
  if (!dest) return 8;
  CC_LOG(cc, XLOG_DEBUG2, "%s ok to send qe `%s' to `%s'?\n", kyt::connector::name_of(cc),
         qe_id_s(qe), dest);
  time_t older = 0;
  {
    kyt::MutexLock guard(f->lock);
    older = arrive(f, std::string_view(dest, static_cast<size_t>(len)), now);
  }
  if (older == 0 || now - older >= f->interval) return 0;
  notify_flood(cc, dest);
  cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
  access_lock_user(cc, 30);
  return 8;
}

void flood_free(flood_t *f) {
  if (!f) return;
  while (f->list.next != &f->list) drop(f, f->list.next);
  vbuf_freeptr(&f->list.key);
  mutex_destroy(f->lock);
  delete f;
}

void flood_get_count(flood_t *f, int *mapcount, int *nextcount, int *prevcount) {
  int counts[3] = {0, 0, 0};
  if (f) {
    kyt::MutexLock guard(f->lock);
    counts[0] = static_cast<int>(f->map.size());
    counts[1] = walk(f, true);
    counts[2] = walk(f, false);
  }
  if (mapcount) *mapcount = counts[0];
  if (nextcount) *nextcount = counts[1];
  if (prevcount) *prevcount = counts[2];
}

}  // extern "C"
