// Delivery-report wait records: the record, registration at queueing and sending time, the next
// hop's id, and the matching of incoming reports.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectoraddress.h"
#include "connector/connectorplugin.h"
#include "connector/connectorreceive.h"
#include "connector/connectorresponse.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "connector/sessionuser.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/storesettings.h"
#include "message/tcdriver.h"
#include "plugin/plugin.h"
#include "policy/accesstype.h"
#include "policy/dlr-db.h"
#include "policy/dlrcache.h"
#include "policy/dlrtype.h"
#include "policy/kwstore.h"

namespace {

// A record, its two typed addresses and nothing else in one allocation.
struct Block {
  dlr_t record;
  typed_address_t source;
  typed_address_t dest;
};

typed_address_t *typed_address_init(typed_address_t *a) {
  vbuf_init0(&a->address);
  return a;
}

void typed_address_free(const dlr_t *d, typed_address_t *a) {
  if (!a) return;
  vbuf_freeptr(&a->address);
  const auto b = reinterpret_cast<const Block *>(d);
  if (a != &b->source && a != &b->dest) ovk_free(a);
}

// The text fields, in the order they are gathered.
constexpr char *dlr_t::*kTextFields[] = {&dlr_t::id,       &dlr_t::keywordin, &dlr_t::sourceaddr,
                                         &dlr_t::destaddr, &dlr_t::keyword,   &dlr_t::connectorname,
                                         &dlr_t::route,    &dlr_t::xusername, &dlr_t::dlraddress,
                                         &dlr_t::dlrpid,   &dlr_t::pluginarg, &dlr_t::filename,
                                         &dlr_t::remoteip};
constexpr size_t kTextCount = sizeof kTextFields / sizeof kTextFields[0];

bool in_texts(const dlr_t *d, const char *p) {
  return p && d->texts && p >= d->texts && p < d->texts + d->textsize;
}

}  // namespace

namespace kyt::dlr {

void free_text(const dlr_t *d, char *p) {
  if (!in_texts(d, p)) ovk_free(p);
}

}  // namespace kyt::dlr

using kyt::dlr::free_text;

extern "C" {

dlr_t *dlr_create(void) {
  auto b = static_cast<Block *>(ovk_calloc(1, sizeof(Block)));
  dlr_t *d = &b->record;
  d->sourceaddrin = typed_address_init(&b->source);
  d->destaddrin = typed_address_init(&b->dest);
  dlr_settings_t s;
  dlr_settings(&s);
  d->delay = s.delay;
  return d;
}

void dlr_free(dlr_t *d) {
  if (!d) return;
  for (char *dlr_t::*field : kTextFields) free_text(d, d->*field);
  ovk_free(d->texts);
  typed_address_free(d, d->sourceaddrin);
  typed_address_free(d, d->destaddrin);
  pbuf_free(d->parts);
  dorv_oh_destroy(&d->options);
  ovk_free(d);
}

void dlr_replace_text(dlr_t *d, char **field, const char *text) {
  if (!d || !field) return;
  char *old = *field;
  *field = text ? xstrdup(text) : nullptr;
  free_text(d, old);
}

}  // extern "C"

namespace {

// The record's texts gathered into one new block (dlr_compact): built without busy_lock, put in
// place by install() (under it where others read the record), the texts it replaced freed last.
// With `borrowed` the text fields point to texts the record does not own (a new record built
// from an entry), which are copied, not freed. With `keyword` the record's keyword becomes a copy
// of that text (the caller's; nullptr: none).
class TextBlock {
 public:
  TextBlock(const dlr_t *d, bool borrowed, std::optional<const char *> keyword = std::nullopt)
      : borrowed_(borrowed), keyword_(keyword) {
    // Equal texts (an id the sender was given that is the record's own, a route named after the
    // connector) are kept once.
    size_t same[kTextCount];
    size_t size = 0;
    for (size_t i = 0; i < kTextCount; i++) {
      from_[i] = d->*kTextFields[i];
      if (keyword_ && kTextFields[i] == &dlr_t::keyword) {
        old_keyword_ = from_[i];
        from_[i] = *keyword_;
        needed_ = true;
      }
      same[i] = i;
      if (!from_[i]) continue;
      if (!in_texts(d, from_[i])) needed_ = true;
      for (size_t j = 0; j < i; j++) {
        if (from_[j] && same[j] == j && std::strcmp(from_[i], from_[j]) == 0) {
          same[i] = j;
          break;
        }
      }
      if (same[i] == i) size += std::strlen(from_[i]) + 1;
    }
    if (!needed_ && !borrowed) return;
    needed_ = true;
    texts_ = static_cast<char *>(ovk_malloc(size));
    size_ = size;
    char *at = texts_;
    for (size_t i = 0; i < kTextCount; i++) {
      to_[i] = nullptr;
      if (!from_[i]) continue;
      if (same[i] != i) {
        to_[i] = to_[same[i]];
        continue;
      }
      const size_t n = std::strlen(from_[i]) + 1;
      std::memcpy(at, from_[i], n);
      to_[i] = at;
      at += n;
    }
  }
  TextBlock(const TextBlock &) = delete;
  TextBlock &operator=(const TextBlock &) = delete;

  // False when the texts stand in one block already (and nothing is borrowed or replaced).
  bool needed() const { return needed_; }

  // Points the record's text fields into the block. The indexes read the id, keyword and
  // addresses of every indexed record under busy_lock: there the caller holds it.
  void install(dlr_t *d) {
    if (!needed_) return;
    for (size_t i = 0; i < kTextCount; i++) d->*kTextFields[i] = to_[i];
    dlr_set_keyword_without_0(d);
    old_texts_ = d->texts;
    old_size_ = d->textsize;
    d->texts = texts_;
    d->textsize = static_cast<uint32_t>(size_);
    installed_ = true;
  }

  ~TextBlock() {
    if (!installed_) {
      ovk_free(texts_);
      return;
    }
    auto owned_loose = [&](const char *p) {
      return p && !(old_texts_ && p >= old_texts_ && p < old_texts_ + old_size_);
    };
    for (size_t i = 0; i < kTextCount && !borrowed_; i++) {
      const char *p = from_[i];
      // The new keyword is the caller's; the one it replaced was the record's.
      if (keyword_ && kTextFields[i] == &dlr_t::keyword) p = old_keyword_;
      if (!owned_loose(p)) continue;
      bool freed = false;
      for (size_t j = 0; j < i && !freed; j++) freed = from_[j] == p;
      if (!freed) ovk_free(const_cast<char *>(p));
    }
    ovk_free(old_texts_);
  }

 private:
  const bool borrowed_;
  const std::optional<const char *> keyword_;
  const char *old_keyword_ = nullptr;
  const char *from_[kTextCount];
  char *to_[kTextCount];
  bool needed_ = false;
  bool installed_ = false;
  char *texts_ = nullptr;
  size_t size_ = 0;
  char *old_texts_ = nullptr;
  uint32_t old_size_ = 0;
};

void gather_texts(dlr_t *d, bool borrowed) {
  TextBlock block(d, borrowed);
  if (!block.needed()) return;
  // A record built from an entry is seen by no other thread yet. Any other may be indexed, and
  // whether it is can change under busy_lock meanwhile (an expiry takes it off a list): the lock
  // is taken without a look.
  if (borrowed) {
    block.install(d);
    return;
  }
  kyt::MutexLock hold(kyt::dlr::lock());
  block.install(d);
}

}  // namespace

extern "C" {

void dlr_compact(dlr_t *d) {
  if (d) gather_texts(d, false);
}

void dlr_addpart(dlr_t *d, const char *part, int len) {
  if (!d || !part || len < 0) return;
  if (!d->parts) d->parts = pbuf_create(2, 0, nullptr);
  auto text = static_cast<char *>(ovk_malloc(static_cast<size_t>(len) + 1));
  std::memcpy(text, part, static_cast<size_t>(len));
  text[len] = '\0';
  pbuf_append(d->parts, text);
}

void dlr_set_keyword_without_0(dlr_t *d) {
  if (!d) return;
  const char *k = d->keyword;
  if (k) {
    while (*k == '0') k++;
  }
  d->keyword_without_0 = k;
}

}  // extern "C"

namespace {

char *copy_or_null(const char *text) { return text ? xstrdup(text) : nullptr; }

const char *name_of(const connectorchild_t *cc) { return cc && cc->nameno ? cc->nameno : "(none)"; }

// The logged-in user of the instance ("" none). May take `userlock`: before any lock of this
// module.
std::string session_user(connectorchild_t *cc) {
  return cc ? kyt::connector::session_user(cc).username : std::string();
}

// Where the record's message went: the sending instance's connector and user.
void note_next_hop(connectorchild_t *cc, dlr_t *d, const std::string &user) {
  if (!cc || !cc->connector) return;
  dorv_option_replace(&d->options, DORV_KEY_OUTCONNECTOR,
                      cc->connector->name ? cc->connector->name : "");
  if (user.empty()) {
    dorv_option_delete(&d->options, DORV_KEY_USERNAME);
  } else {
    dorv_option_replace(&d->options, DORV_KEY_USERNAME, user.c_str());
  }
}

const connectorconf_t *conf_of(const connectorchild_t *cc) {
  return cc && cc->connector ? connector_conf(cc->connector) : nullptr;
}

// Flag changes the module makes on a held record are made under busy_lock, where other threads
// read them.
void change_flags(dlr_t *d, int set, int clear) {
  kyt::MutexLock hold(kyt::dlr::lock());
  d->flags = (d->flags & ~clear) | set;
}

const char *text_or_null(const vbuf_t &b) {
  return vbuf_length(&b) > 0 ? vbuf_notnull(&b) : nullptr;
}

// The decimal value of a text of digits only, 0 when it is not one or does not fit.
int64_t decimal_value(std::string_view text) {
  if (text.empty()) return 0;
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return v;
}

// Characters equal from the last one backwards.
int common_ending(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) n++;
  return static_cast<int>(n);
}

// The candidate tests. Each notes a perfect candidate (and returns 1, ending the search) or a best
// one; a record in use that may qualify is only counted, so that the match may wait for it.

// A client of an INCOMING connector may report only on what was sent to it: the record's next
// hop must be its connector and its user. REQUIRES: the record available to the caller.
bool from_next_hop(const dlrfindarg_t *f, const dlr_t *d) {
  if (!f->incoming_connector) return true;
  const char *connector = dorv_oh_get(&d->options, DORV_KEY_OUTCONNECTOR);
  const char *user = dorv_oh_get(&d->options, DORV_KEY_USERNAME);
  return connector && std::strcmp(connector, f->incoming_connector) == 0 &&
         std::strcmp(user ? user : "", f->incoming_user ? f->incoming_user : "") == 0;
}

// Whether the record's keyword is the report's: equal texts, or equal numbers.
bool keyword_qualifies(const dlrfindarg_t *f, const dlr_t *d) {
  if (!d->keyword || !d->keyword_without_0) return false;
  if (std::strcmp(d->keyword_without_0, f->keyword ? f->keyword : "") == 0) return true;
  if (f->keywordint == 0) return false;
  const int64_t v = decimal_value(d->keyword_without_0);
  return v != 0 && v == f->keywordint;
}

// A record in use is only counted as a candidate by its keyword (guarded by busy_lock): its other
// fields belong to its holder.
int keyword_test(dlrfindarg_t *f, dlr_t *d) {
  if (f->perfect) return 1;
  if (!keyword_qualifies(f, d)) return 0;
  if (!dlr_available_locked(d)) {
    f->held++;
    return 0;
  }
  if (!from_next_hop(f, d)) return 0;
  if (f->minmatchlengthdest < 0 && f->minmatchlengthsource < 0) {
    f->perfect = d;
    return 1;
  }
  if (!d->destaddr || !f->destaddr) return 0;
  if (std::strcmp(d->destaddr, f->destaddr) == 0) {
    f->perfect = d;
    return 1;
  }
  const int n = common_ending(d->destaddr, f->destaddr);
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %d chars matched, minmatch is %d\n", "dlr_extract", n,
       f->minmatchlengthdest);
  if (n > f->minmatchlengthdest) {
    f->best = d;
    f->minmatchlengthdest = n;
  }
  return 0;
}

// Records in use are skipped without a look at their addresses (their holder's): a match by
// addresses alone never waits.
int address_test(dlrfindarg_t *f, dlr_t *d) {
  if (f->perfect) return 1;
  if (!dlr_available_locked(d) || !from_next_hop(f, d)) return 0;
  if (!d->sourceaddr || !d->destaddr || !f->sourceaddr || !f->destaddr) return 0;
  if (std::strcmp(d->sourceaddr, f->sourceaddr) == 0 &&
      std::strcmp(d->destaddr, f->destaddr) == 0) {
    f->perfect = d;
    return 1;
  }
  const int s = common_ending(d->sourceaddr, f->sourceaddr);
  const int n = common_ending(d->destaddr, f->destaddr);
  if ((s > f->minmatchlengthsource && n >= f->minmatchlengthdest) ||
      (s >= f->minmatchlengthsource && n > f->minmatchlengthdest)) {
    f->best = d;
    f->minmatchlengthsource = s;
    f->minmatchlengthdest = n;
  }
  return 0;
}

// A report a client injects names the next hop's id and both addresses of the message: a record
// qualifies only by its keyword and both its addresses, which agree as the address test has them
// agree; without DLRMINMATCHLENGTH (both minimums negative) they must be equal.
int injected_test(dlrfindarg_t *f, dlr_t *d) {
  if (f->perfect) return 1;
  if (!keyword_qualifies(f, d)) return 0;
  if (!dlr_available_locked(d)) {
    f->held++;
    return 0;
  }
  if (f->minmatchlengthdest >= 0 || f->minmatchlengthsource >= 0) return address_test(f, d);
  if (!d->sourceaddr || !d->destaddr || !f->sourceaddr || !f->destaddr) return 0;
  if (std::strcmp(d->sourceaddr, f->sourceaddr) == 0 &&
      std::strcmp(d->destaddr, f->destaddr) == 0) {
    f->perfect = d;
    return 1;
  }
  return 0;
}

bool visit_candidate(dlr_t *d, void *arg) {
  auto f = static_cast<dlrfindarg_t *>(arg);
  if (!d->id && !f->id0) f->id0 = d;
  return f->func(f, d) != 0;
}

// A match by addresses alone over the address index. The records come with the count of trailing
// destination characters they share with the report's, most first, and the address test keeps
// a later candidate only when it is at least as good on both addresses and better on one: once a
// best candidate is known, none sharing fewer destination characters can replace it, and none can
// beat one whose source shares every character of the report's. So the walk ends there, and
// below the minimum match length, instead of going on through every record.
struct AddressWalk {
  dlrfindarg_t *f;
  int floor;             // the destination characters a candidate needs at least
  int best_shared = -1;  // those the best candidate shares
};

bool visit_by_address(dlr_t *d, int shared, void *arg) {
  auto w = static_cast<AddressWalk *>(arg);
  dlrfindarg_t *f = w->f;
  if (f->best && shared < w->best_shared) return true;
  // Below the minimum only addresses equal to the report's can win (they come first).
  if (shared < w->floor && (std::strcmp(d->destaddr, f->destaddr) != 0 ||
                            std::strcmp(d->sourceaddr, f->sourceaddr) != 0)) {
    return true;
  }
  const dlr_t *before = f->best;
  if (visit_candidate(d, f)) return true;
  if (f->best != before) w->best_shared = shared;
  return f->best && static_cast<size_t>(f->minmatchlengthsource) >= std::strlen(f->sourceaddr);
}

// What a caller does to the record it found in the same look under busy_lock.
using Then = std::function<void(dlr_t *)>;

// What a search does with its winner in its look under busy_lock, after `then`: keeps it held for
// the caller, or lets it go there with the change of `release` (the caller then must not touch
// it: the result only tells that there was one).
struct Winner {
  const Then *then = nullptr;
  const kyt::dlr::Release *release = nullptr;
};

// Searches again while the only candidates are held by others, up to the match wait; the winner
// comes back held, `then` (when given) run on it first. `search` runs under busy_lock.
template <typename Search>
dlr_t *search_waiting(dlrfindarg_t *f, Search search, bool wait, const Winner &winner = {}) {
  const int initial_dest = f->minmatchlengthdest;
  const int initial_source = f->minmatchlengthsource;
  struct timespec until {};
  bool deadline_set = false;
  mutex_t *lock = kyt::dlr::lock();
  // Ends the look: busy_lock is released on every way out.
  auto done = [&](dlr_t *d) {
    if (!d) {
      mutex_unlock(lock);
      return d;
    }
    dlr_hold_locked(d);
    if (winner.then) (*winner.then)(d);
    if (winner.release) {
      kyt::dlr::release_in_look(d, *winner.release);
    } else {
      mutex_unlock(lock);
    }
    return d;
  };
  std::optional<kyt::dlr::ReleaseWait> registered;
  mutex_lock(lock);
  for (;;) {
    f->perfect = f->best = f->id0 = nullptr;
    f->held = 0;
    f->minmatchlengthdest = initial_dest;
    f->minmatchlengthsource = initial_source;
    dlr_t *d = search();
    if (d) return done(d);
    const int ms = kyt::dlr::match_wait();
    if (!wait || f->held == 0 || ms <= 0) return done(nullptr);
    if (!deadline_set) {
      xtime_wait_until(&until, ms);
      deadline_set = true;
    }
    if (!registered) {
      // A holder may have let go since the search without the lock: now that releases see this
      // wait, one more search before it.
      registered.emplace();
      continue;
    }
    if (kyt::dlr::wait_for_release(&until) == ETIMEDOUT) {
      // One last look: the release that ended the wait may have come with the time-out.
      f->perfect = f->best = nullptr;
      f->held = 0;
      f->minmatchlengthdest = initial_dest;
      f->minmatchlengthsource = initial_source;
      return done(search());
    }
  }
}

// The record of a message id, held; waits like a keyword match while another holds it (a walk, a
// report being handed on), so that neither an incoming report's part id nor the registration
// steps of a message miss its record.
dlr_t *extract_waiting(const char *id, const Winner &winner = {}) {
  if (!id || !*id) return nullptr;
  dlrfindarg_t f{};
  return search_waiting(
      &f,
      [&]() -> dlr_t * {
        dlr_t *d = kyt::dlr::find_id_locked(id);
        if (!d) return nullptr;
        if (dlr_available_locked(d)) return d;
        f.held++;
        return nullptr;
      },
      true, winner);
}

// A delete request for the next hop's id of a message: MSGTYPE 14 with the item's id and
// addresses, the caller's.
QE *forward_delete_entry(connectorchild_t *cc, const dlr_messageinfo_t *m, int ton, int npi) {
  kwentry_t *e = kwentry_create2(nullptr, nullptr, m->sourceaddr, m->destaddr, nullptr, m->keyword);
  QE *qe = connector_build_forward_delete_qe(cc, e, ton, npi);
  kwentry_free(e);
  return qe;
}

// The record of an entry (dlr_extractbyqe), waiting for it while it is held.
dlr_t *extract_entry_waiting(const QE *qe, const Winner &winner = {}) {
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (!qe || type == DORV_MSGTYPE_DLR || type == DORV_MSGTYPE_QUERY_RESP ||
      type == DORV_MSGTYPE_MODIFY) {
    return nullptr;
  }
  return extract_waiting(qe_id_s(qe), winner);
}

}  // namespace

namespace kyt::dlr {

dlr_t *search_locked(dlrfindarg_t *f, std::string_view keyword) {
  if (!keyword.empty()) {
    walk_bucket_locked(keyword, visit_candidate, f);
  } else if (f->func == address_test) {
    AddressWalk walk{f, f->minmatchlengthdest};
    walk_addresses_locked(f->destaddr, f->sourceaddr, visit_by_address, &walk);
  }
  return f->perfect ? f->perfect : f->best;
}

}  // namespace kyt::dlr

extern "C" {

const char *dlr_logtext(vbuf_t *out, const char *text) {
  if (!out) return "";
  for (const char *p = text; p && *p; p++) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      vbuf_append(out, esc);
    } else {
      vbuf_append2(out, p, 1);
    }
  }
  return vbuf_notnull(out);
}

}  // extern "C"

namespace {

// dlr_add0 without its indexing: the new record, held once by the caller and seen by no other
// thread yet.
dlr_t *build_record(struct connectorchild_s *cc, QE *qe, int value) {
  const char *dest = qe_option_get(qe, DORV_KEY_DESTADDR);
  if (!qe || !dest) return nullptr;
  // The texts point to the entry's (and the instance's) until they are gathered into the
  // record's block below: one allocation for all of them.
  dlr_t *d = dlr_create();
  auto borrow = [](const char *text) { return const_cast<char *>(text); };
  d->id = borrow(qe_id_s(qe));
  d->numid = qe->id_private > 0 ? qe->id_private : decimal_value(qe_id_s(qe));
  d->status = value & ~DLRVALUE_FAKE;
  d->created = xgetsecs2(__func__);
  d->destaddr = borrow(dest);
  const char *orig = qe_option_get(qe, DORV_KEY_ORIGDESTADDR);
  vbuf_append(&d->destaddrin->address, orig ? orig : dest);
  d->destaddrin->ton = qe_option_getint(qe, DORV_KEY_DESTADDRTON, 0);
  d->destaddrin->npi = qe_option_getint(qe, DORV_KEY_DESTADDRNPI, 0);
  const char *source = qe_option_get(qe, DORV_KEY_SOURCEADDR);
  d->sourceaddr = borrow(source);
  if (source) vbuf_append(&d->sourceaddrin->address, source);
  d->sourceaddrin->ton = qe_option_getint(qe, DORV_KEY_SOURCEADDRTON, 0);
  d->sourceaddrin->npi = qe_option_getint(qe, DORV_KEY_SOURCEADDRNPI, 0);
  d->xusername = borrow(qe_option_get(qe, DORV_KEY_USERNAME));
  d->pluginarg = borrow(qe_option_get(qe, DORV_KEY_PLUGINARG));
  d->keywordin = borrow(dlr_get_kyt_id(qe));

  // The generic options: network details, and the part ids a merged message reports through.
  struct Walk {
    dlr_t *d;
    bool drop_keywordin = false;
  } walk{d};
  qe_foreach_oh_option(
      qe,
      [](dorv_option_t *o, void *arg) {
        auto w = static_cast<Walk *>(arg);
        switch (o->key) {
          case DORV_KEY_IMSI:
          case DORV_KEY_MCC:
          case DORV_KEY_MNC:
          case DORV_KEY_MSC:
            dorv_oh_add0(&w->d->options, dorv_option_dup(o));
            break;
          case DORV_KEY_PART_ID: {
            const std::string_view part = kyt::view(o->vbuf);
            dlr_addpart(w->d, part.data(), static_cast<int>(part.size()));
            if (w->d->keywordin && part == w->d->keywordin) w->drop_keywordin = true;
            break;
          }
          default:
            break;
        }
      },
      &walk);
  if (walk.drop_keywordin) d->keywordin = nullptr;

  // Copies: the user's facts may change once the copy is taken, the record borrows them until
  // gather_texts below.
  std::string user_route, remoteip;
  if (cc) {
    const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
    if (u.logged_in) {
      user_route = u.routedlr;
      if (u.dlr_delay.tv_sec >= 0) {
        d->delay = u.dlr_delay;
        xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s user delay %ld.%06ld for %s\n", __func__, name_of(cc),
             static_cast<long>(d->delay.tv_sec), static_cast<long>(d->delay.tv_usec), d->id);
      }
    }
    if (connector_getflags(cc->connector, 2) & CONNECTOR_FLAG3_DLR_TO_SAME_IP) {
      if (u.has_remoteip) remoteip = u.remoteip;
    }
  }
  d->route = user_route.empty() ? borrow(qe_option_get(qe, DORV_KEY_ROUTEDLR))
                                : borrow(user_route.c_str());
  if (!remoteip.empty()) d->remoteip = borrow(remoteip.c_str());

  const connectorconf_t *cf = conf_of(cc);
  if (cc && cc->connector) d->connectorname = borrow(cc->connector->name);
  const int lifetime = cf ? dorv_oh_getint(&cf->oh_default, DORV_KEY_DLREXPIRES, 262800) : 262800;
  d->expires = d->created + lifetime;
  const char *address = qe_option_get(qe, DORV_KEY_DLRADDRESS);
  if (!address && cf) address = dorv_oh_get(&cf->oh_default, DORV_KEY_DLRADDRESS);
  d->dlraddress = borrow(address);
  d->dlrpid = borrow(qe_option_get(qe, DORV_KEY_DLRPID));
  gather_texts(d, true);

  int flags = ((cf ? cf->dlr_expires_status : 0) & 0xf) << 4;
  if (value & DLRVALUE_FAKE) flags |= DLR_FLAG_FAKE;
  flags |= DLR_FLAG_SAVE;
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_HLR_LOOKUP) {
    flags |= DLR_FLAG_HLR;
  }
  d->flags = flags;
  d->busy = 1;
  return d;
}

}  // namespace

extern "C" {

dlr_t *dlr_add0(struct connectorchild_s *cc, QE *qe, int value) {
  dlr_t *d = build_record(cc, qe, value);
  dlr_cache(d);
  return d;
}

void dlr_add(struct connectorchild_s *cc, QE *qe, int value) {
  // Mostly the message's id has no record yet: the new one is looked for, indexed and let go
  // (written first) in one look under busy_lock. Otherwise the known record is taken over.
  dlr_t *fresh = build_record(cc, qe, value);
  if (kyt::dlr::file_if_new(fresh)) return;
  dlr_t *d = extract_entry_waiting(qe);
  if (!d) {
    if (fresh) kyt::dlr::release_with(fresh, {.file = true});
    return;
  }
  dlr_free(fresh);
  d->status = value & ~DLRVALUE_FAKE;
  change_flags(d, DLR_FLAG_SAVE, DLR_FLAG_FREEIT);
  if (const char *dest = qe_option_get(qe, DORV_KEY_DESTADDR)) {
    dlr_set_address(d, DLR_ADDRESS_DEST, dest);
  }
  if (const char *src = qe_option_get(qe, DORV_KEY_SOURCEADDR)) {
    dlr_set_address(d, DLR_ADDRESS_SOURCE, src);
  }
  dlr_release(d);
}

int dlr_setsubmitted_or_fake(struct connectorchild_s *cc, QE *qe, const char *source,
                             const char *destination) {
  if (qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_MODIFY) return 0;
  const connectorconf_t *cf = conf_of(cc);
  const int expiry = ((cf ? cf->dlr_expires_status : 0) & 0xf) << 4;
  // The flag changes wait for the release's look under busy_lock: the record is held meanwhile,
  // and other threads look at a held record's flags only once it is released.
  kyt::dlr::Release change{.set = expiry | DLR_FLAG_SAVE, .clear = DLR_FLAG_EXPIRY_STATUS};
  // With PERSISTDLRS the next hop's id is saved moments later and carries this change with it:
  // a record on disk since its registration waits for that one write. Until then the copy on
  // disk lacks only the sending time, expiry status and addresses as sent; a stored entry is
  // stored until its answer and marks its record sent again when it is sent after a restart.
  change.later_when_stored = true;
  const bool readdress =
      cf && cf->dlrminmatchlength > 0 &&
      qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) != DORV_MSGTYPE_DLR;
  if (!readdress) {
    // Mostly nothing is to be done outside busy_lock: the record is found, changed and let go in
    // one look.
    const Then stamp = [](dlr_t *found) {
      found->submitted = xgetsecs2("dlr_setsubmitted_or_fake");
    };
    if (extract_entry_waiting(qe, {.then = &stamp, .release = &change})) return 0;
  }
  dlr_t *d = readdress ? extract_entry_waiting(qe) : nullptr;
  if (!d) {
    // The sender wants no report, but the next hop sends one: a record absorbs it, indexed as it
    // is let go (nothing else can know of it before: it is the answer's own).
    d = build_record(cc, qe, DLRVALUE_FINAL);
    if (!d) return 0;
    change = {.set = DLR_FLAG_FAKE | DLR_FLAG_SAVE, .later_when_stored = true, .file = true};
  }
  if (readdress) {
    if (source && (!d->sourceaddr || std::strcmp(source, d->sourceaddr) != 0)) {
      dlr_set_address(d, DLR_ADDRESS_SOURCE, source);
    }
    if (destination && (!d->destaddr || std::strcmp(destination, d->destaddr) != 0)) {
      dlr_set_address(d, DLR_ADDRESS_DEST, destination);
    }
  }
  d->submitted = xgetsecs2(__func__);
  kyt::dlr::release_with(d, change);
  return 0;
}

void dlr_update(struct connectorchild_s *cc, QE *qe, const char *key) {
  const std::string user = session_user(cc);
  // The next hop's id and the indexing under it in the look under busy_lock that finds the
  // record (dlr_set_keyword, dlr_save); a cancel marks a record only while it holds it.
  // Reached through one pointer, so that neither callback needs an allocation of its own.
  struct Refile {
    const char *key;
    dlr_t *found = nullptr;
    bool deleted = false;
    std::optional<TextBlock> texts;
  } r{key, nullptr, false, std::nullopt};
  const Then refile = [&r](dlr_t *found) {
    r.found = found;
    r.texts.emplace(found, false, r.key);
    kyt::dlr::refile_locked(found, [&r] {
      r.texts->install(r.found);
      r.deleted = (r.found->flags & DLR_FLAG_DELETED) != 0;
    });
  };
  dlr_t *d = extract_entry_waiting(qe, {.then = &refile});
  r.texts.reset();  // the texts it replaced, freed outside the lock
  const bool deleted = r.deleted;
  if (!d) {
    kyt::Vbuf k;
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s no dlr for %s (keyword `%s')\n", __func__, name_of(cc),
         qe ? qe_id_s(qe) : "", dlr_logtext(k.get(), key));
    return;
  }
  note_next_hop(cc, d, user);
  dlr_update_charge(cc, d, qe);
  if (pbuf_size(qe->parts) > 0) {
    pbuf_free(d->parts);
    d->parts = nullptr;
    for (int i = 0; i < pbuf_size(qe->parts); i++) {
      const char *id = qe_id_s(static_cast<const QE *>(pbuf_getat(qe->parts, i)));
      dlr_addpart(d, id, static_cast<int>(std::strlen(id)));
    }
  }
  if (persistdlrs) dlr_db_save(d);
  QE *cancel = nullptr;
  if (deleted) {
    // The cancel came while the message was being sent: the next hop deletes it now that it
    // named its id.
    dlr_messageinfo_t *m = dlr_messageinfo_create_full(d, nullptr, nullptr, key);
    m->dlr = nullptr;
    kyt::Vbuf k;
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s dlr %s already dead, forward cancel for id `%s'\n",
         __func__, name_of(cc), d->id, dlr_logtext(k.get(), key));
    cancel = forward_delete_entry(cc, m, -1, -1);
    dlr_messageinfo_free(m);
  }
  dlr_release(d);
  if (cancel) connector_routeto(cc, cancel, 0, cc ? cc->connector : nullptr, nullptr);
}

void dlr_update_charge(struct connectorchild_s *, dlr_t *d, QE *qe) {
  if (!d) return;
  const char *charge = qe_option_get(qe, DORV_KEY_CHARGE);
  const int count = qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0);
  if (charge && *charge && count != 0) {
    const std::string value = std::to_string(count) + "*" + charge;
    dorv_option_replace(&d->options, DORV_KEY_ORIGINAL_CHARGE, value.c_str());
  } else {
    dorv_option_delete(&d->options, DORV_KEY_ORIGINAL_CHARGE);
  }
}

void dlr_clear_unmatched(struct connectorchild_s *) {}

}  // extern "C"

namespace {

// dlr_extract; `injected` matches by the keyword and both addresses only (injected_test).
dlr_t *extract_by_keyword(struct connectorchild_s *cc, const char *keyword, dlrinfo_t *info,
                          bool injected, const Then *then = nullptr) {
  const connectorconf_t *cf = conf_of(cc);
  const bool from_client = cc && cc->connector && cc->connector->type == CONNECTOR_TYPE_INCOMING;
  const std::string user = from_client ? session_user(cc) : std::string();
  const int min = (cf ? cf->dlrminmatchlength : 0) - 1;
  std::string_view kw = keyword ? keyword : "";
  const bool had_keyword = !kw.empty();
  while (!kw.empty() && kw.front() == '0') kw.remove_prefix(1);
  if (had_keyword && kw.empty()) return nullptr;  // zeros only name no message
  const std::string search(kw);
  dlrfindarg_t f{};
  f.keyword = search.c_str();
  f.keywordint = 0;
  if (had_keyword) {
    const int64_t v = decimal_value(keyword);
    if (v >= 1 && v <= INT64_MAX - 1) f.keywordint = v;
  }
  f.destaddr = info ? text_or_null(info->destaddr) : nullptr;
  f.sourceaddr = info ? text_or_null(info->sourceaddr) : nullptr;
  f.minmatchlengthdest = f.minmatchlengthsource = min;
  f.func = injected ? injected_test : keyword_test;
  f.info = info;
  f.cc = cc;
  // An injected report is the connector's users' word (ALLOW_INJECT_DLR trusts them): it matches
  // by id and both addresses, wherever the message went.
  if (from_client && !injected) {
    f.incoming_connector = cc->connector->name ? cc->connector->name : "";
    f.incoming_user = user.c_str();
  }
  if (!injected && cc && (connector_getflags(cc->connector, 0) & CONNECTOR_FLAG_DLRIGNOREKEYWORD)) {
    f.func = address_test;
    f.keyword = "";
    f.keywordint = 0;
  } else if (search.empty()) {
    return nullptr;
  }
  const std::string_view want = f.keyword;
  return search_waiting(&f, [&]() { return kyt::dlr::search_locked(&f, want); }, true,
                        {.then = then});
}

// dlr_extract_and_send; an `injected` report matches only by its keyword and both addresses
// (never by a part id, never tunnelled), and one that matches nothing is dropped unheard.
int extract_and_send(struct connectorchild_s *cc, const char *source, const char *destination,
                     dlrinfo_t *info, void *idinfo, bool injected) {
  if (!info) return 0;
  const connectorconf_t *cf = conf_of(cc);
  connector_t *c = cc ? cc->connector : nullptr;
  kyt::Vbuf log1, log2;

  // The error code: a number, in hexadecimal with DLR_ERR_HEX, mapped by ERRORCODE_MAP.
  if (vbuf_length(&info->err) > 0) {
    std::string code(kyt::view(info->err));
    const size_t infolen = vbuf_length(&info->infotext);
    if (code == "000" && !qe_statusok(info->status) && infolen >= 1 && infolen <= 5) {
      code = std::string(kyt::view(info->infotext));
    }
    const int base = connector_getflags(c, 1) & CONNECTOR_FLAG2_DLR_ERR_HEX ? 16 : 10;
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(code.c_str(), &end, base);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
      xlog(XLOG_DLR | XLOG_INFO, "%s: %s invalid status `%s'\n", __func__, name_of(cc),
           dlr_logtext(log1.get(), code.c_str()));
    } else if (value != 0) {
      const auto map = cf ? static_cast<const map_t *>(cf->errorcode_map) : nullptr;
      info->bufferedstatus = map_get(map, static_cast<int>(value), static_cast<int>(value));
    }
  }
  if (source) vbuf_append(&info->sourceaddr, source);
  if (destination) vbuf_append(&info->destaddr, destination);
  connector_plugin_dlr(cc, PLUGIN_BEFORE_DLR, info);

  std::string keyword(kyt::view(info->keyword));
  const std::string partid(kyt::view(info->part_id));
  const int strip = cf ? cf->dlr_idstrip : 0;
  if (!keyword.empty() && strip > 0) {
    if (keyword.size() <= static_cast<size_t>(strip)) {
      xlog(XLOG_DLR | XLOG_WARNING,
           "%s: %s can't strip %d bytes from message id `%s' with length %d\n", __func__,
           name_of(cc), strip, dlr_logtext(log1.get(), keyword.c_str()),
           static_cast<int>(keyword.size()));
      qe_free0(info->qe);
      info->qe = nullptr;
      dlrinfo_free(info);
      return 0;
    }
    keyword.erase(0, static_cast<size_t>(strip));
  }
  if (keyword.empty() && partid.empty()) {
    qe_free0(info->qe);
    info->qe = nullptr;
    dlrinfo_free(info);
    return 0;
  }

  dlr_t *d = nullptr;
  // The record's flags as they are when it is taken: its report decision reads them.
  int flags = 0;
  const Then note_flags = [&flags](dlr_t *found) { flags = found->flags; };
  if (injected) {
    d = keyword.empty() ? nullptr
                        : extract_by_keyword(cc, keyword.c_str(), info, true, &note_flags);
    if (!d) {
      qe_free0(info->qe);
      info->qe = nullptr;
      dlrinfo_free(info);
      return 0;
    }
  } else if (!partid.empty()) {
    d = extract_waiting(partid.c_str(), {.then = &note_flags});
  } else {
    d = extract_by_keyword(cc, keyword.c_str(), info, false, &note_flags);
  }
  if (d) {
    if (info->sdate > 0) d->submitted = info->sdate;
    if (info->ddate > 0) d->donets = info->ddate;
  }
  int result = 0;
  if (!d && !keyword.empty() && cf && cf->dlr_failover && *cf->dlr_failover) {
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s report `%s' to failover connector `%s'\n", __func__,
         name_of(cc), dlr_logtext(log1.get(), keyword.c_str()),
         dlr_logtext(log2.get(), cf->dlr_failover));
    qe_free0(info->qe);
    info->qe = nullptr;
    connector_t *target = connector_getbyname(cf->dlr_failover);
    if (target) {
      QE *tunnel = connector_createqe(cc);
      qe_option_addint(tunnel, DORV_KEY_MSGTYPE, DORV_MSGTYPE_TUNNEL_DLR);
      qe_option_add(tunnel, DORV_KEY_MESSAGEIDIN, keyword.c_str());
      qe_option_addint(tunnel, DORV_KEY_STATUS, info->status);
      if (vbuf_length(&info->sourceaddr) > 0) {
        qe_option_add(tunnel, DORV_KEY_SOURCEADDR, vbuf_notnull(&info->sourceaddr));
      }
      if (vbuf_length(&info->destaddr) > 0) {
        qe_option_add(tunnel, DORV_KEY_DESTADDR, vbuf_notnull(&info->destaddr));
      }
      if (info->bufferedstatus > 0) {
        qe_option_addint(tunnel, DORV_KEY_BUFFEREDSTATUS, info->bufferedstatus);
      }
      connector_routeto(cc, tunnel, 0, target, static_cast<qeid_t *>(idinfo));
      result = 1;
    } else {
      kyt::Vbuf name;
      xlog(XLOG_DLR | XLOG_WARNING, "%s: %s can't find failover connector `%s'\n", __func__,
           name_of(cc), dlr_logtext(name.get(), cf->dlr_failover));
    }
    dlrinfo_free(info);
    return result;
  }
  const bool matched = d != nullptr;
  result = kyt::dlr::send_matched(cc, d, text_or_null(info->sourceaddr),
                                  text_or_null(info->destaddr), info, idinfo, flags);
  QE *entry = info->qe;
  info->qe = nullptr;
  if (entry) {
    if (matched) {
      qe_free0(entry);
    } else {
      connector_handle_received(cc, entry, static_cast<qeid_t *>(idinfo), nullptr);
    }
  }
  dlrinfo_free(info);
  return result;
}

}  // namespace

extern "C" {

dlr_t *dlr_extract(struct connectorchild_s *cc, const char *keyword, dlrinfo_t *info) {
  return extract_by_keyword(cc, keyword, info, false);
}

int dlr_extract_and_send(struct connectorchild_s *cc, const char *source, const char *destination,
                         dlrinfo_t *info, void *idinfo) {
  return extract_and_send(cc, source, destination, info, idinfo, false);
}

int dlr_inject_and_send(struct connectorchild_s *cc, const char *source, const char *destination,
                        dlrinfo_t *info, void *idinfo) {
  if (info && (!source || !*source || !destination || !*destination)) {
    qe_free0(info->qe);
    info->qe = nullptr;
    dlrinfo_free(info);
    return 0;
  }
  return extract_and_send(cc, source, destination, info, idinfo, true);
}

int dlr_get_expires_status(struct connector_s *c) {
  const connectorconf_t *cf = c ? connector_conf(c) : nullptr;
  if (cf && cf->dlr_expires_status != 0) return cf->dlr_expires_status;
  dlr_settings_t s;
  dlr_settings(&s);
  return s.expires_status;
}

}  // extern "C"

// Cancels and modifications through the records.
namespace {

// Records a walk takes the lock for at a time: a cancel by addresses alone over a million records
// keeps no report waiting longer than one slice.
constexpr size_t kWalkSlice = 1024;

// One record a query found, held by the query, with what the owner check needs copied while the
// lock was held (the record's texts may move when another holder saves it).
struct Found {
  dlr_t *d;
  std::string tested;  // the id the record answers the query with
  std::string user, connector;
  bool fake;
};

// The records that pass the query's test, each held. A record another thread holds (a receipt
// being handed on) is waited for up to the match wait, then skipped; with `take_held` it is
// taken as it is. Takes busy_lock.
std::vector<Found> collect(const dlr_query_t &q, int outgoing, bool take_held) {
  std::vector<Found> found;
  std::vector<std::string> in_use;
  auto take = [&](dlr_t *d, const char *tested) {
    dlr_hold_locked(d);
    found.push_back(Found{d, tested, d->xusername ? d->xusername : "",
                          d->connectorname ? d->connectorname : "",
                          (d->flags & DLR_FLAG_FAKE) != 0});
  };
  auto visit = [&](dlr_t *d) {
    const char *tested = dlr_matching_keyword(&q, d, outgoing);
    if (!tested) return;
    if (take_held || dlr_available_locked(d)) {
      take(d, tested);
    } else if (__atomic_load_n(&d->busy, __ATOMIC_RELAXED) != 0 && d->id) {
      in_use.push_back(d->id);
    }
  };
  std::string_view significant = q.keyword ? q.keyword : "";
  while (!significant.empty() && significant.front() == '0') significant.remove_prefix(1);
  if (!significant.empty()) {
    // By the sender's id: the few records that may carry it, not a walk of all.
    kyt::MutexLock hold(kyt::dlr::lock());
    kyt::dlr::walk_sender_locked(q.keyword, visit);
  } else {
    kyt::dlr::walk_sliced(kWalkSlice, visit);
  }
  const int ms = kyt::dlr::match_wait();
  if (in_use.empty() || ms <= 0) return found;
  struct timespec until {};
  xtime_wait_until(&until, ms);
  kyt::MutexLock hold(kyt::dlr::lock());
  const kyt::dlr::ReleaseWait registered;
  for (;;) {
    for (auto i = in_use.begin(); i != in_use.end();) {
      dlr_t *d = kyt::dlr::find_id_locked(i->c_str());
      if (d && !dlr_available_locked(d) && __atomic_load_n(&d->busy, __ATOMIC_RELAXED) != 0) {
        ++i;
        continue;
      }
      const char *tested = d ? dlr_matching_keyword(&q, d, outgoing) : nullptr;
      if (tested && dlr_available_locked(d)) take(d, tested);
      i = in_use.erase(i);
    }
    if (in_use.empty() || kyt::dlr::wait_for_release(&until) == ETIMEDOUT) break;
  }
  return found;
}

// Whether the session may act on the record's message: the record keeps the message's user and
// the connector it was received on; a fake record names the connector that sent it, so there the
// user alone decides. Without a session the server itself asks. Takes the session's user locks.
bool may_act_on(connectorchild_t *cc, const Found &f, int perm) {
  if (!cc) return true;
  const char *own = cc->connector && cc->connector->name ? cc->connector->name : "";
  const access_owner_t o{f.user.c_str(), nullptr, f.fake ? own : f.connector.c_str(), nullptr};
  return access_may_touch(cc, &o, perm) != 0;
}

// Lets go of the records the session may not act on.
void keep_permitted(connectorchild_t *cc, std::vector<Found> &found, int perm) {
  std::vector<Found> kept;
  for (Found &f : found) {
    if (may_act_on(cc, f, perm)) {
      kept.push_back(std::move(f));
    } else {
      dlr_release(f.d);
    }
  }
  found.swap(kept);
}

pbuf_t *info_list() { return pbuf_create(4, 0, dlr_messageinfo_free); }

pbuf_t *null_when_empty(pbuf_t *list) {
  if (pbuf_size(list) > 0) return list;
  pbuf_free(list);
  return nullptr;
}

}  // namespace

extern "C" {

const char *dlr_matching_keyword(const dlr_query_t *q, const dlr_t *d, int outgoing) {
  if (!q || !d) return nullptr;
  if (q->destaddr && *q->destaddr) {
    const bool as_received = d->destaddrin && vbuf_length(&d->destaddrin->address) > 0 &&
                             std::strcmp(vbuf_notnull(&d->destaddrin->address), q->destaddr) == 0;
    if (!as_received && d->destaddr && std::strcmp(d->destaddr, q->destaddr) != 0) return nullptr;
  }
  if (q->sourceaddr && *q->sourceaddr && d->sourceaddr &&
      std::strcmp(d->sourceaddr, q->sourceaddr) != 0) {
    return nullptr;
  }
  const char *sender = d->keywordin ? d->keywordin : d->keyword ? d->keyword : d->id;
  if (!sender) return nullptr;
  if (q->keyword && *q->keyword && std::strcmp(q->keyword, sender) != 0) return nullptr;
  return outgoing && d->keyword ? d->keyword : sender;
}

pbuf_t *dlr_delete_qe(struct connectorchild_s *cc, const char *source, const char *destination,
                      const char *keyword, pbuf_t **forwarded) {
  kyt::Vbuf l1, l2, l3;
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s source `%s' destination `%s' keyword `%s'\n", __func__,
       name_of(cc), dlr_logtext(l1.get(), source), dlr_logtext(l2.get(), destination),
       dlr_logtext(l3.get(), keyword));
  dlr_query_t q{source, destination, keyword, info_list(), info_list(), nullptr, cc};
  std::vector<Found> found = collect(q, 1, false);
  keep_permitted(cc, found, ACCESS_PERM_DELETE);
  std::vector<dlr_t *> fakes;
  {
    kyt::MutexLock hold(kyt::dlr::lock());
    for (const Found &f : found) {
      dlr_t *d = f.d;
      if (d->keyword) {
        // The message has left: the next hop deletes it under its own id.
        dlr_messageinfo_t *m =
            dlr_messageinfo_create_full(d, source, destination, f.tested.c_str());
        if (d->flags & DLR_FLAG_FAKE) {
          d->flags |= DLR_FLAG_FREEIT;
          fakes.push_back(d);
        }
        pbuf_append(q.forwarded, m);
      } else {
        d->flags |= DLR_FLAG_DELETED;
        dlr_messageinfo_t *m = dlr_messageinfo_create2(d, d->id, f.tested.c_str());
        m->flags |= DLR_MESSAGEINFO_DELETE_QUEUED;
        m->cc = cc;
        pbuf_append(q.result, m);
      }
    }
  }
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s done, found %d records, %d forwarded, %d fake dlrs\n",
       __func__, name_of(cc), pbuf_size(q.result), pbuf_size(q.forwarded),
       static_cast<int>(fakes.size()));
  for (dlr_t *d : fakes) dlr_release(d);
  if (forwarded) {
    *forwarded = null_when_empty(q.forwarded);
  } else {
    pbuf_free(q.forwarded);
  }
  return null_when_empty(q.result);
}

void dlr_forward_cancel(struct connectorchild_s *cc, const pbuf_t *forwarded, int ton, int npi) {
  for (int i = 0; i < pbuf_size(forwarded); i++) {
    auto m = static_cast<const dlr_messageinfo_t *>(pbuf_getat(forwarded, i));
    if (!m) continue;
    if (QE *qe = forward_delete_entry(cc, m, ton, npi)) {
      connector_handle_received(cc, qe, nullptr, nullptr);
    }
  }
}

void dlr_delete_for_user(struct connectorthread_s *ct) {
  connectorchild_t *cc = ct ? ct->cc : nullptr;
  const std::string user = session_user(cc);
  if (user.empty()) return;
  kyt::Vbuf l1;
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s deleting messages for user `%s'\n", __func__, name_of(cc),
       dlr_logtext(l1.get(), user.c_str()));
  struct Sent {
    std::string source, destination, keyword, connector;
  };
  std::vector<Sent> sent;
  kyt::dlr::walk_sliced(kWalkSlice, [&](dlr_t *d) {
    if (!d->keyword || !d->xusername || user != d->xusername) return;
    sent.push_back(Sent{d->sourceaddr ? d->sourceaddr : "", d->destaddr ? d->destaddr : "",
                        d->keyword, d->connectorname ? d->connectorname : ""});
  });
  for (const Sent &s : sent) {
    // A user of the same name from another user source is someone else.
    if (!access_owns(cc, user.c_str(), s.connector.c_str(), nullptr)) continue;
    QE *qe = connector_createqe(cc);
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DELETE);
    qe_option_add(qe, DORV_KEY_MESSAGEID, s.keyword.c_str());
    kyt::Vbuf source(s.source), destination(s.destination);
    connector_setformattedaddresses(cc, qe, source.get(), destination.get());
    kyt::Vbuf k;
    xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s delete request for keyword `%s'\n", __func__, name_of(cc),
         dlr_logtext(k.get(), s.keyword.c_str()));
    connector_handle_received(cc, qe, nullptr, nullptr);
  }
}

void dlr_modify(struct connectorchild_s *cc, const char *source, const char *destination,
                const char *keyword, int value) {
  const dlr_query_t q{source, destination, keyword, nullptr, nullptr, nullptr, cc};
  std::vector<Found> found = collect(q, 0, true);
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: %s found %d matching dlr's\n", __func__, name_of(cc),
       static_cast<int>(found.size()));
  keep_permitted(cc, found, ACCESS_PERM_DELETE);
  for (const Found &f : found) {
    if (value == 0) {
      // The sender wants no report any more: the record ends with its last hold.
      change_flags(f.d, DLR_FLAG_FREEIT, 0);
    } else if (value & DLRVALUE_FAKE) {
      change_flags(f.d, DLR_FLAG_FAKE, 0);
    } else {
      change_flags(f.d, 0, DLR_FLAG_FAKE);
    }
  }
  for (const Found &f : found) dlr_release(f.d);
}

void dlr_modify_status(struct connectorchild_s *cc, QE *qe, int value) {
  if (!qe) return;
  const int current = qe_option_getint(qe, DORV_KEY_DLR, 0);
  if (current == value) return;
  if ((current ^ value) & DLRVALUE_FAKE) {
    dlr_setfakeforqe(cc, qe, (value & DLRVALUE_FAKE) ? 1 : 0);
    qe_option_replaceint(qe, DORV_KEY_DLR, value);
  } else if (current != 0 && value == 0) {
    dlr_removeforqe(cc, qe);
    qe_option_replaceint(qe, DORV_KEY_DLR, 0);
  } else if (current == 0) {
    qe_option_replaceint(qe, DORV_KEY_DLR, value);
    dlr_add(cc, qe, value);
  }
}

void dlr_setfakeforqe(struct connectorchild_s *cc, QE *qe, int fake) {
  const char *id = qe ? qe_id_s(qe) : "";
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s enter for qe %s, new fake status %d\n", __func__,
       name_of(cc), id, fake);
  dlr_t *d = extract_entry_waiting(qe);
  if (!d) {
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s done for qe %s, dlr not found\n", __func__, name_of(cc),
         id);
    return;
  }
  change_flags(d, fake ? DLR_FLAG_FAKE : 0, fake ? 0 : DLR_FLAG_FAKE);
  dlr_save(d);
  dlr_release(d);
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s done for qe %s\n", __func__, name_of(cc), id);
}

void dlr_removeforqe(struct connectorchild_s *cc, QE *qe) {
  const char *id = qe ? qe_id_s(qe) : "";
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s enter for qe %s\n", __func__, name_of(cc), id);
  dlr_t *d = extract_entry_waiting(qe);
  if (!d) {
    xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s done for qe %s, dlr not found\n", __func__, name_of(cc),
         id);
    return;
  }
  dlr_remove(d);
  dlr_release(d);
  xlog(XLOG_DLR | XLOG_DEBUG2, "%s: %s done for qe %s\n", __func__, name_of(cc), id);
}

}  // extern "C"

// What records and queries are made of.
namespace {

const char *first_set(const char *a, const typed_address_t *b, const char *c) {
  if (a) return a;
  if (b && vbuf_length(&b->address) > 0) return vbuf_notnull(&b->address);
  return c;
}

}  // namespace

extern "C" {

int dlr_permanentstatus(int status) {
  switch (status) {
    case DORV_STATUS_DELIVERED:
    case DORV_STATUS_FAILED:
    case DORV_STATUS_DELETED:
    case DORV_STATUS_EXPIRED:
    case DORV_STATUS_REJECTED:
    case DORV_STATUS_CANCELED:
    case DORV_STATUS_ORPHANED:
      return 1;
    default:
      return 0;
  }
}

const char *dlr_get_kyt_id(const QE *qe) {
  if (!qe) return nullptr;
  for (int key : {DORV_KEY_PART_ID, DORV_KEY_MESSAGEIDIN}) {
    const char *v = qe_option_get(qe, key);
    if (v && *v) return v;
  }
  return qe_id_s(qe);
}

void dlr_setsubmitted2(dlr_t *dlr, time_t t) {
  if (dlr) dlr->submitted = t;
}

void dlr_setdone2(dlr_t *dlr, time_t t) {
  if (dlr) dlr->donets = t;
}

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword) {
  auto m = static_cast<dlr_messageinfo_t *>(ovk_calloc(1, sizeof(dlr_messageinfo_t)));
  m->id = copy_or_null(id);
  m->keyword = copy_or_null(keyword);
  vbuf_init0(&m->qeid_s);
  return m;
}

dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword) {
  dlr_messageinfo_t *m = dlr_messageinfo_create(id, keyword);
  m->dlr = dlr;
  return m;
}

dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *source,
                                               const char *destination, const char *keyword) {
  dlr_messageinfo_t *m = dlr_messageinfo_create(dlr ? dlr->id : nullptr, keyword);
  if (!dlr) return m;
  if (!(dlr->flags & DLR_FLAG_FAKE)) m->dlr = dlr;
  m->sourceaddr = copy_or_null(first_set(dlr->sourceaddr, dlr->sourceaddrin, source));
  m->destaddr = copy_or_null(first_set(dlr->destaddr, dlr->destaddrin, destination));
  return m;
}

dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const struct kwentry_s *e) {
  if (!e) return nullptr;
  dlr_messageinfo_t *m = dlr_messageinfo_create(e->kw, e->kw_out);
  vbuf_appendbuf(&m->qeid_s, &e->qeid_s);
  m->sent_at = e->sent_at;
  return m;
}

void dlr_messageinfo_free(void *info) {
  auto m = static_cast<dlr_messageinfo_t *>(info);
  if (!m) return;
  dlr_release(m->dlr);
  // The queued entry ends as deleted on its connector's pseudo instance, with its sender's report.
  if (m->flags & DLR_MESSAGEINFO_DELETE_QUEUED) connector_delete_qe(m->cc, m->id);
  for (char *text : {m->id, m->keyword, m->destaddr, m->sourceaddr}) ovk_free(text);
  vbuf_freeptr(&m->qeid_s);
  ovk_free(m);
}

}  // extern "C"
