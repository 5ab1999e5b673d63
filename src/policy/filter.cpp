// TODO(stand-in): filter lists only register their names (see filter.h).
#include "policy/filter.h"

#include <map>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/mutex.h"

struct filterlist_s {
  std::string filename;
};

namespace {

mutex_t filterlists_lock = {PTHREAD_MUTEX_INITIALIZER};
// Name as configured -> its list; guarded by filterlists_lock.
std::map<std::string, std::unique_ptr<filterlist_t>> *filterlists = nullptr;

}  // namespace

extern "C" {

pbuf_t *conditions_parse(const char *line) {
  xlog(XLOG_ERROR, "%s: conditions `%s' not understood\n", __func__, line ? line : "");
  return nullptr;
}

int conditions_match(const pbuf_t *conditions, QE *qe, void *) {
  for (int i = 0; i < pbuf_size(conditions); i++) {
    if (!condition_match(static_cast<const condition_t *>(pbuf_getat(conditions, i)), qe)) return 0;
  }
  return 1;
}

int condition_match(const condition_t *, QE *) { return 0; }

void filterlists_init(void) {
  kyt::MutexLock guard(&filterlists_lock);
  if (!filterlists) filterlists = new std::map<std::string, std::unique_ptr<filterlist_t>>;
}

void filterlists_cleanup(void) {
  kyt::MutexLock guard(&filterlists_lock);
  delete filterlists;
  filterlists = nullptr;
}

filterlist_t *filterlist_findbyname(const char *name) {
  if (!name) return nullptr;
  xlog(XLOG_DEBUG, "%s: Finding/adding filterlist %s\n", __func__, name);
  kyt::MutexLock guard(&filterlists_lock);
  if (!filterlists) filterlists = new std::map<std::string, std::unique_ptr<filterlist_t>>;
  std::unique_ptr<filterlist_t> &slot = (*filterlists)[name];
  if (!slot) {
    slot = std::make_unique<filterlist_t>();
    slot->filename = name;
  }
  return slot.get();
}

int filterlist_match(filterlist_t *, QE *, vbuf_t *) { return 0; }
void filterlists_refresh(void) {}

}  // extern "C"
