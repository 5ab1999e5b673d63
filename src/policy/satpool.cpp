// SAT pools: the SATPOOL sections with their address ranges and settings, and the registry of
// pools.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/storesettings.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"

// Builds pools from SATPOOL sections and keeps them in a registry that owns them. A name seen for
// the first time passes through satpool_create, satpool_setaddresses and satpool_register before
// its settings are applied; a name already registered gets new settings and keeps its addresses.
// Addresses must be complete before registration, because registering sorts them and builds the
// index that satpool_has_address reads without a lock. The registry pointer is guarded by
// registry_lock, while each pool's settings and address order are changed under that pool's own
// lock.
int satpool_maxexpire = 0;

namespace {

constexpr long kDefaultExpireMinutes = 4320;
// A varying part is read as a decimal number: more digits than this do not fit.
constexpr int kMaxWidth = 18;
// From this width on a range is cut to a million addresses.
constexpr int kLargeWidth = 7;
// The difference between the ends, not the count: both ends belong to the range, so 999999 stands
// for 1000000 addresses.
constexpr long long kLargeSpan = 999999;
// "@" files whose lines name further files: deeper than this is a loop.
constexpr int kMaxFileDepth = 8;

// The pools in the order first configured; NULL until the first satpool_createall (or
// satpool_register). The configuration pass appends while other threads may look pools up.
mutex_t registry_lock = {PTHREAD_MUTEX_INITIALIZER};
pbuf_t *satpools = nullptr;

// A snapshot of the pointers, so that callers can loop and take pool locks without holding the
// registry's lock. The pointers stay good until satpools_free, which is what takes registered
// pools away.
std::vector<satpool_t *> registered() {
  kyt::MutexLock hold(&registry_lock);
  std::vector<satpool_t *> out;
  for (int i = 0; i < pbuf_size(satpools); i++) {
    if (auto p = static_cast<satpool_t *>(pbuf_getat(satpools, i))) out.push_back(p);
  }
  return out;
}

const char *name_of(const satpool_t *p) { return p->name.ptr ? p->name.ptr : ""; }

// Sort and search hand over pointers to the array slots, hence the extra dereference. pbuf_sort
// and bsearch must use this same order, or lookups in `sorted` would miss addresses.
int compare_address(const void *a, const void *b) {
  return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Stores a copy that the pool's list owns. The length is passed along because a view need not end
// in a NUL byte.
void add_address(satpool_t *p, std::string_view address) {
  pbuf_append(p->addresses, xstrndup(address.data(), address.size()));
  periodic_log("satpool_setaddresses: added address to satpool ", name_of(p));
}

// low-high, both ends given as written.
int add_range(satpool_t *p, const std::string &low, const std::string &high) {
  const char *fn = "satpool_setaddresses";
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: Range from `%s' to `%s'\n", fn, low.c_str(), high.c_str());
  // Equal lengths let both ends share one prefix and one digit width; the prefix scan below also
  // relies on them.
  if (low.size() != high.size()) {
    xlog(XLOG_SAT | XLOG_ERROR, "%s: Range limits %s and %s has different lengths, ignored!\n", fn,
         low.c_str(), high.c_str());
    return 0;
  }
  // A lone "-" arrives here with two empty ends.
  if (low.empty()) return 0;
  // Equal ends must leave here: the prefix scan below stops at the first difference and would find
  // none.
  if (low == high) {
    xlog(XLOG_SAT | XLOG_DEBUG, "%s: satpool %s has a singleton range (%s)\n", fn, name_of(p),
         low.c_str());
    add_address(p, low);
    return 1;
  }
  // Splits off the common prefix. For 4670001-4670250 it is "4670", leaving width 3 and the parts
  // "001" and "250", so numbers 1 to 250 are generated and 250 is returned. The prefix itself may
  // hold characters other than digits.
  size_t common = 0;
  while (low[common] == high[common]) common++;
  const int prefix = static_cast<int>(common);
  const int width = static_cast<int>(low.size() - common);
  const std::string_view lowpart = std::string_view(low).substr(common);
  const std::string_view highpart = std::string_view(high).substr(common);
  if (width > kMaxWidth || !all_digits(lowpart) || !all_digits(highpart)) {
    xlog(XLOG_SAT | XLOG_ERROR,
         "%s: satpool %s range %s - %s does not vary in at most %d decimal digits, ignored!\n", fn,
         name_of(p), low.c_str(), high.c_str(), kMaxWidth);
    return 0;
  }
  // Base 10 is given so that leading zeros do not turn the part into an octal number.
  const long long from = std::strtoll(std::string(lowpart).c_str(), nullptr, 10);
  long long to = std::strtoll(std::string(highpart).c_str(), nullptr, 10);
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: satpool %s range %.*s/%.*lld - %.*s/%.*lld\n", fn, name_of(p),
       prefix, low.c_str(), width, from, prefix, high.c_str(), width, to);
  // For 0000000-4999999 the width is 7 and the difference 4999999, so the top becomes 0999999.
  // Narrower parts cannot exceed the limit, as six digits end at 999999.
  if (width >= kLargeWidth && to - from > kLargeSpan) {
    to = from + kLargeSpan;
    xlog(XLOG_SAT | XLOG_WARNING,
         "%s: satpool %s has a very large address range (%s - %s), top set to %.*s%0*lld\n", fn,
         name_of(p), low.c_str(), high.c_str(), prefix, low.c_str(), width, to);
  }
  // A descending range such as 20-10 adds nothing.
  if (from > to) return 0;
  // The difference is at most 999999 by now, so the count fits an int.
  pbuf_ensure(p->addresses, static_cast<int>(to - from + 1));
  std::string address = low.substr(0, common);
  char digits[kMaxWidth + 1];
  for (long long n = from; n <= to; n++) {
    // Padding with zeros keeps the generated address as long as the ends: 7 in width 3 becomes
    // "007".
    std::snprintf(digits, sizeof digits, "%0*lld", width, n);
    address.resize(common);
    address += digits;
    add_address(p, address);
  }
  return static_cast<int>(to - from + 1);
}

// Declared ahead because it and add_file call each other; `depth` is the number of files already
// open around this text.
int set_addresses(satpool_t *p, std::string_view text, int depth);

// An "@" file: every line, cut at "#" and stripped of trailing blanks, is a range text.
int add_file(satpool_t *p, const char *name, int depth) {
  // The first file is read at depth 0, so eight files can be nested and a file that names itself
  // is stopped at the ninth.
  if (depth >= kMaxFileDepth) {
    xlog(XLOG_SAT | XLOG_ERROR, "%s: satpool %s: address files nested too deep at %s\n",
         "satpool_setaddresses", name_of(p), name);
    return 0;
  }
  char *path = kytdir_path(name);
  kyt::Vbuf content;
  const int read = vbuf_readfile(content.get(), path);
  ovk_free(path);
  if (read < 0) return 0;
  int added = 0;
  std::string_view rest = content.view();
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    // A last line without a newline leaves nothing to read. In the cut that follows, a marker not
    // found counts as npos, the largest value, so the nearer of "#" and NUL wins and a line with
    // neither stays whole.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // A text line ends at a NUL byte as well.
    line = line.substr(0, std::min(line.find('#'), line.find('\0')));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    added += set_addresses(p, line, depth + 1);
  }
  return added;
}

// Returns how many addresses were added. "100-102, 200" gives three from the range and one single
// address, so 4.
int set_addresses(satpool_t *p, std::string_view text, int depth) {
  // Tested on the very first character; all that follows, blanks included, is the file name.
  if (!text.empty() && text.front() == '@') {
    return add_file(p, std::string(text.substr(1)).c_str(), depth);
  }
  int added = 0;
  size_t pos = 0;
  auto skip_separators = [&] {
    while (pos < text.size() && is_separator(text[pos])) pos++;
  };
  while (true) {
    skip_separators();
    if (pos >= text.size()) break;
    const size_t start = pos;
    while (pos < text.size() && !is_separator(text[pos]) && text[pos] != '-') pos++;
    const std::string low(text.substr(start, pos - start));
    if (pos < text.size() && text[pos] == '-') {
      pos++;
      // Blanks after the dash are skipped, so "100- 102" is a range. A blank before it ends the
      // item: "100 -102" adds 100, then meets a range with an empty low end, which is ignored.
      skip_separators();
      // The high end does not stop at a further dash, so "10-20-30" has the ends "10" and "20-30"
      // and fails the length check.
      const size_t hstart = pos;
      while (pos < text.size() && !is_separator(text[pos])) pos++;
      added += add_range(p, low, std::string(text.substr(hstart, pos - hstart)));
    } else {
      xlog(XLOG_SAT | XLOG_DEBUG2, "%s: satpool %s uses address %s\n", "satpool_setaddresses",
           name_of(p), low.c_str());
      add_address(p, low);
      added++;
    }
  }
  return added;
}

// The pool's addresses in a new random order, swapped in under its lock: allocations walk the
// list meanwhile.
void shuffle(satpool_t *p) {
  // The copy borrows the texts, which still belong to the pool, so it must not free them.
  pbuf_t *copy = pbuf_create(pbuf_size(p->addresses), 0, PBUF_NOFREE);
  {
    kyt::MutexLock hold(p->lock);
    pbuf_appendall(copy, p->addresses);
  }
  // Done on the private copy without the lock, so allocations do not wait for the shuffling.
  pbuf_randomize(copy);
  {
    kyt::MutexLock hold(p->lock);
    // Exchanging the arrays and their capacities is enough, since both lists hold the same number
    // of texts. The old array then goes with `copy`, while the texts live on in the pool.
    std::swap(copy->ptr, p->addresses->ptr);
    std::swap(copy->allocated, p->addresses->allocated);
  }
  pbuf_free(copy);
}

// EXPIRE in seconds: minutes from 1 on, as long as the seconds fit.
int expire_seconds(satpool_t *p, conf_section_t *section) {
  const long minutes =
      dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, kDefaultExpireMinutes);
  // The upper bound is checked before multiplying, so the product cannot overflow: INT_MAX / 60 is
  // 35791394 minutes. The default of 4320 minutes gives 259200 seconds.
  if (minutes >= 1 && minutes <= INT_MAX / 60) return static_cast<int>(minutes * 60);
  xlog(XLOG_SAT | XLOG_WARNING, "%s: SATPOOL %s has invalid EXPIRE %ld, using %ld minutes\n",
       "satpool_createone", name_of(p), minutes, kDefaultExpireMinutes);
  return static_cast<int>(kDefaultExpireMinutes * 60);
}

void apply_settings(satpool_t *p, conf_section_t *section) {
  static constexpr struct {
    conf_name_t key;
    int flag;
  } kFlags[] = {{CONF_SAT_THREADED, SATPOOL_THREADED},
                {CONF_SAT_QUOTEDREPLY, SATPOOL_QUOTEDREPLY},
                {CONF_SAT_IGNORE_DESTADDR, SATPOOL_IGNORE_DESTADDR},
                {CONF_SAT_RANDOM, SATPOOL_RANDOM},
                {CONF_SAT_SOFTFAIL, SATPOOL_SOFTFAIL}};
  // Built from zero on every pass, so a setting dropped from the section is switched off by a
  // refresh.
  int flags = 0;
  for (const auto &f : kFlags) {
    if (dynconf3_section_get_long_value(section, f.key, 0) > 0) flags |= f.flag;
  }
  const int expire = expire_seconds(p, section);
  {
    kyt::MutexLock hold(p->lock);
    // Atomic because other code reads the settings without holding the lock.
    __atomic_store_n(&p->flags, flags, __ATOMIC_RELAXED);
    __atomic_store_n(&p->expire, expire, __ATOMIC_RELAXED);
  }
  // Only raised here; satpool_createall puts it back to 0 before it reads the sections.
  if (expire > satpool_maxexpire) satpool_maxexpire = expire;
  // Must follow the block above, because shuffle takes the same pool lock itself.
  if (flags & SATPOOL_RANDOM) shuffle(p);
}

}  // namespace

extern "C" {

// The zeroed memory supplies flags 0 and NULL for `sorted` and for the first and last address,
// which satpool_register fills in.
satpool_t *satpool_create(const char *name) {
  auto p = static_cast<satpool_t *>(ovk_calloc(1, sizeof(satpool_t)));
  vbuf_init0(&p->name);
  if (name) vbuf_append(&p->name, name);
  p->addresses = pbuf_create(16, 0, nullptr);
  p->lock = mutex_create();
  sat_db_pool_init(p);
  return p;
}

void satpool_free(satpool_t *p) {
  if (!p) return;
  // Translations go first, while the pool's lock and addresses still exist.
  sat_db_pool_clear(p);
  pbuf_free(p->sorted);
  pbuf_free(p->addresses);
  ovk_free(p->first_address);
  ovk_free(p->last_address);
  vbuf_freeptr(&p->name);
  mutex_destroy(p->lock);
  ovk_free(p);
}

// Compares names one by one under the registry's lock. The pool is returned without a lock held,
// which works because pools stay registered until satpools_free.
satpool_t *satpool_find(const char *name) {
  if (name) {
    kyt::MutexLock hold(&registry_lock);
    for (int i = 0; i < pbuf_size(satpools); i++) {
      auto p = static_cast<satpool_t *>(pbuf_getat(satpools, i));
      if (p && vbuf_strcmp(&p->name, name) == 0) return p;
    }
  }
  xlog(XLOG_DEBUG2, "%s: did not find SAT pool `%s'\n", __func__, name ? name : "");
  return nullptr;
}

int satpool_size(const satpool_t *p) { return p ? pbuf_size(p->addresses) : 0; }

// Searches `sorted` and not `addresses`, whose order is random in RANDOM pools. Before
// registration there is no index and the answer is 0. The key is passed as the address of the
// pointer, the form compare_address expects.
int satpool_has_address(const satpool_t *p, const char *address) {
  if (!p || !p->sorted || !address) return 0;
  const int n = pbuf_size(p->sorted);
  return n > 0 && std::bsearch(&address, p->sorted->ptr, static_cast<size_t>(n), sizeof(void *),
                               compare_address) != nullptr;
}

// Walks a snapshot, so a pool registered during the walk is not visited.
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg) {
  if (!func) return;
  for (satpool_t *p : registered()) func(p, arg);
}

void satpools_free(void) {
  pbuf_t *all;
  {
    kyt::MutexLock hold(&registry_lock);
    // The list is detached under the lock and freed outside it; its free function calls
    // satpool_free for each pool.
    all = satpools;
    satpools = nullptr;
  }
  xlog(XLOG_DEBUG, "%s: clear %d SAT pools\n", __func__, pbuf_size(all));
  pbuf_free(all);
  satpool_maxexpire = 0;
}

void satpool_register(satpool_t *p) {
  if (!p) return;
  // Byte order equals numeric order only for numbers of equal length: "10" sorts before "9".
  pbuf_sort(p->addresses, compare_address);
  pbuf_free(p->sorted);
  p->sorted = pbuf_create(pbuf_size(p->addresses), 0, PBUF_NOFREE);
  pbuf_appendall(p->sorted, p->addresses);
  const int n = pbuf_size(p->addresses);
  if (n > 0) {
    ovk_free(p->first_address);
    ovk_free(p->last_address);
    p->first_address = xstrdup(static_cast<const char *>(pbuf_getat(p->addresses, 0)));
    p->last_address = xstrdup(static_cast<const char *>(pbuf_getat(p->addresses, n - 1)));
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: got first `%s' last `%s'\n", "satpool_createone",
         p->first_address, p->last_address);
  }
  if (p->expire > satpool_maxexpire) satpool_maxexpire = p->expire;
  // Taken last, so that other threads can find the pool only after its index and end addresses are
  // in place.
  kyt::MutexLock hold(&registry_lock);
  if (!satpools) {
    satpools = pbuf_create(4, 0, [](void *pool) { satpool_free(static_cast<satpool_t *>(pool)); });
  }
  pbuf_append(satpools, p);
}

int satpool_setaddresses(satpool_t *p, const char *text) {
  if (!p || !text) return 0;
  return set_addresses(p, text, 0);
}

int satpool_createone(const char *name, conf_section_t *section) {
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: creating SAT pool %s\n", __func__, name ? name : "");
  if (!name || !section) return -1;
  satpool_t *p = satpool_find(name);
  if (!p) {
    p = satpool_create(name);
    vbuf_t *range = nullptr;
    dynconf3_section_get_string_value(section, CONF_SAT_ADDRESSRANGE, &range);
    const char *text = vbuf_notnull(range);
    // No usable address means refusal. The pool is not registered yet, so it can be freed
    // directly.
    if (satpool_setaddresses(p, text) == 0) {
      xlog(XLOG_SAT | XLOG_ERROR, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", __func__, name,
           text);
      vbuf_destroy(range);
      satpool_free(p);
      return -1;
    }
    vbuf_destroy(range);
    satpool_register(p);
  }
  // Comes after registration so that a RANDOM shuffle leaves the byte-ordered index and the end
  // addresses as they were taken.
  apply_settings(p, section);
  return 0;
}

int satpool_createall(struct dynconf3_s *conf, int init_db) {
  bool first;
  {
    kyt::MutexLock hold(&registry_lock);
    first = satpools == nullptr;
    if (first) {
      xlog(XLOG_SAT | XLOG_DEBUG, "%s: creating SAT pool list\n", __func__);
      satpools =
          pbuf_create(4, 0, [](void *pool) { satpool_free(static_cast<satpool_t *>(pool)); });
    }
  }
  if (first && init_db) {
    const int r = sat_db_init();
    if (r != 0) return r;
  }
  satpool_maxexpire = 0;
  // Sections are gathered first and the pools made after the walk, so no pool is created from
  // within the configuration callback.
  std::vector<std::pair<std::string, conf_section_t *>> sections;
  dynconf3_foreach_section(
      conf, CONF_SECTION_SATPOOL,
      [](const char *name, conf_section_t *section, void *arg) {
        static_cast<decltype(sections) *>(arg)->emplace_back(name, section);
      },
      &sections);
  int result = 0;
  for (auto &[name, section] : sections) {
    // A refused section sets the result but does not keep the later ones from being read.
    if (satpool_createone(name.c_str(), section) != 0) result = -1;
  }
  xlog(XLOG_SAT | XLOG_DEBUG, "%s: returning %d\n", __func__, result);
  return result;
}

void satpools_expire(void) {
  {
    kyt::MutexLock hold(&registry_lock);
    // The registry's lock ends with this block, since sat_db_expire goes on to work with the pools
    // themselves.
    if (pbuf_size(satpools) == 0) return;
  }
  sat_db_expire(xgetsecs2(__func__));
}

void satpools_shutdown(void) {
  xlog(XLOG_SAT | XLOG_DEBUG, "%s: saving %d SAT pools\n", __func__,
       static_cast<int>(registered().size()));
  // Has to come before sat_db_shutdown, which closes the store the translations are saved to.
  if (!persistfiles) satpools_persistall();
  sat_db_shutdown();
}

void sat_export(FILE *fp) {
  xlog(XLOG_SAT | XLOG_DEBUG, "%s: enter, %d pools\n", __func__,
       static_cast<int>(registered().size()));
  if (!fp) return;
  satarg_t arg{};
  // Format 1 selects XML records written to `fp`; format 0 would save to the store.
  arg.format = 1;
  arg.fp = fp;
  sat_db_persist(&arg);
}

}  // extern "C"
