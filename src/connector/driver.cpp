// The registry of protocol rows, and what the core shares with the rows.
#include "connector/driver.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/protocol.h"
#include "foundation/vbuf.h"

namespace {

// Protocol numbers the registry can hold: the numbers of protocols.def with room to grow.
constexpr int kMaxProtocol = 64;

// Rows are only added: a reader sees a row once the count that shows it, and never a half.
struct Registry {
  // Serialises writers. Look-ups take no lock and rely on the atomics below.
  std::mutex lock;  // registering only
  // Indexed by protocol number. Slot 0 stays null because registration refuses numbers below 1.
  std::array<std::atomic<const connector_driver_t *>, kMaxProtocol> by_protocol{};
  // Slots 0 to count - 1 are filled. Each row takes its own protocol number from 1 to 63, so the
  // 64 slots cannot run out.
  std::array<std::atomic<const connector_driver_t *>, kMaxProtocol> order{};
  std::atomic<int> count{0};
};

// Made on first use: rows register from static initialisers of the test programs as well.
Registry &registry() {
  // A function-local static is built on the first call, even from another file's static
  // initialiser, and C++ lets one thread build it while others wait.
  static Registry r;
  return r;
}

// A null on either side matches nothing, so two missing words never count as a clash.
bool same_word(const connector_word_t &w, const char *word) {
  return w.word && word && std::strcmp(w.word, word) == 0;
}

}  // namespace

namespace kyt::connector {

std::string driver_names(const std::function<bool(const connector_driver_t *)> &pick,
                         const char *sep, const char *last, bool sorted) {
  std::vector<std::string> names;
  for (int i = 0; i < connector_driver_count(); i++) {
    const connector_driver_t *d = connector_driver_at(i);
    if (pick(d)) names.push_back(connector_driver_name(d));
  }
  if (sorted) std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    // The last gap gets `last` and the others get `sep`. With ", " and " and ", three names give
    // "A, B and C", two give "A and B", and one gets no separator.
    if (i > 0) out += i + 1 == names.size() ? last : sep;
    out += names[i];
  }
  return out;
}

}  // namespace kyt::connector

extern "C" {

// Every check comes before the first store, so a refused row leaves the registry as it was. The
// pointer itself is kept, so the row must stay alive and in place as long as the registry is used.
int connector_driver_register(const connector_driver_t *driver) {
  if (!driver) return -1;
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (driver->protocol <= 0 || driver->protocol >= kMaxProtocol) {
    xlog(XLOG_ERROR, "%s: no protocol numbered %d\n", __func__, driver->protocol);
    return -1;
  }
  const connector_driver_t *had = r.by_protocol[driver->protocol].load();
  // This must come before the word check, where a row registered twice would clash with its own
  // words.
  if (had == driver) return 0;
  if (had) {
    xlog(XLOG_ERROR, "%s: protocol %s has a row already\n", __func__,
         protocol_name(driver->protocol));
    return -1;
  }
  // Stable for the rest of the call, since the count changes only under the lock held here.
  const int n = r.count.load();
  for (int i = 0; i < driver->nwords; i++) {
    for (int k = 0; k < n; k++) {
      const connector_driver_t *other = r.order[k].load();
      for (int j = 0; j < other->nwords; j++) {
        if (!same_word(other->words[j], driver->words[i].word)) continue;
        xlog(XLOG_ERROR, "%s: the word %s names protocol %s already\n", __func__,
             driver->words[i].word, protocol_name(other->protocol));
        return -1;
      }
    }
  }
  // The count goes last: a reader that sees n + 1 then finds slot n filled. Raising it earlier
  // would let connector_driver_at return null for an index within the count, and the loops here
  // dereference that result unchecked.
  r.order[n].store(driver);
  r.by_protocol[driver->protocol].store(driver);
  r.count.store(n + 1);
  return 0;
}

const connector_driver_t *connector_driver_by_protocol(int protocol) {
  if (protocol <= 0 || protocol >= kMaxProtocol) return nullptr;
  return registry().by_protocol[protocol].load();
}

const connector_driver_t *connector_driver_by_word(const char *word,
                                                   const connector_word_t **found) {
  // Cleared first, so a miss never leaves the caller with an old word.
  if (found) *found = nullptr;
  for (int i = 0; i < connector_driver_count(); i++) {
    const connector_driver_t *d = connector_driver_at(i);
    for (int j = 0; j < d->nwords; j++) {
      if (!same_word(d->words[j], word)) continue;
      if (found) *found = &d->words[j];
      return d;
    }
  }
  return nullptr;
}

int connector_driver_count(void) { return registry().count.load(); }

const connector_driver_t *connector_driver_at(int index) {
  Registry &r = registry();
  if (index < 0 || index >= r.count.load()) return nullptr;
  return r.order[index].load();
}

const char *connector_driver_name(const connector_driver_t *driver) {
  return driver ? protocol_name(driver->protocol) : "";
}

const connector_word_t *connector_dialect(const connector_t *c) {
  const connector_driver_t *d = c ? c->driver : nullptr;
  if (!d) return nullptr;
  for (int i = 0; i < d->nwords; i++) {
    // Several words may share a dialect. The earliest in the row wins, so the order of the row's
    // words decides whose flags and encodings are returned.
    if (d->words[i].subprotocol == c->subprotocol) return &d->words[i];
  }
  return nullptr;
}

int connector_driver_accepts(const connector_driver_t *driver, conf_name_t key) {
  if (!driver) return 0;
  for (int i = 0; i < driver->nkeys; i++) {
    if (driver->keys[i] == key) return 1;
  }
  // A key with its own keyword row is accepted without being repeated in `keys`.
  for (int i = 0; i < driver->nkeywords; i++) {
    if (driver->keywords[i].key == key) return 1;
  }
  return 0;
}

// Rows are searched in registration order. Registration compares numbers and words but not keys,
// so for a key held by two rows the earlier row would answer.
const connector_keyword_t *connector_driver_keyword(conf_name_t key,
                                                    const connector_driver_t **owner) {
  if (owner) *owner = nullptr;
  for (int i = 0; i < connector_driver_count(); i++) {
    const connector_driver_t *d = connector_driver_at(i);
    for (int j = 0; j < d->nkeywords; j++) {
      if (d->keywords[j].key != key) continue;
      if (owner) *owner = d;
      return &d->keywords[j];
    }
  }
  return nullptr;
}

void *connectorconf_driverconf(const connectorconf_t *cf, const connector_driver_t *driver) {
  // The block is an untyped pointer. Matching the row that made it is what lets a driver cast the
  // result to its own type.
  return cf && driver && cf->driver == driver ? cf->driverconf : nullptr;
}

int connector_driver_no_reports(const connector_t *) { return 0; }

int connector_driver_reports_outgoing(const connector_t *c) {
  return c && c->type == CONNECTOR_TYPE_OUTGOING ? 1 : 0;
}

int connector_driver_reader_thread(const connector_t *c) {
  return c && !(c->flags3 & CONNECTOR_FLAG3_CSM) ? 1 : 0;
}

// An empty method becomes BASIC and then passes the comparison, which ignores case, so "basic" is
// accepted and kept as written. A null `cr` counts as not verifying.
int connector_driver_xauth_basic(creation_t *cr, connector_t *c, vbuf_t *method) {
  if (method->len == 0) vbuf_append(method, "BASIC");
  if (strcasecmp(vbuf_notnull(method), "BASIC") == 0) return 0;
  C_LOG(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing BASIC\n",
        "connector_setxauth", vbuf_notnull(method), kyt::connector::name_of(c));
  // In verification mode the method is left unchanged.
  if (cr && cr->test) return -1;
  // Cutting the full length empties the buffer, so the append replaces the refused method instead
  // of extending it.
  vbuf_truncatehead(method, vbuf_length(method));
  vbuf_append(method, "BASIC");
  return 0;
}

}  // extern "C"
