// Delivery-report wait records: the module state under busy_lock (id map, keyword buckets, the
// three ordered lists), holds and releases, indexing, removal, the store's loading and flushing,
// the settings, start and shutdown.
#include "policy/dlrcache.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <kyt/memory.h>
#include "foundation/cond.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/storesettings.h"
#include "policy/dlr-db.h"
#include "policy/dlrindex.h"
#include "policy/dlrtype.h"

int dlrssize = 1000000;

namespace {

std::string_view id_of(const dlr_t *d) {
  return d->id ? std::string_view(d->id) : std::string_view();
}

// The id of an indexed record, by the length noted when it was first indexed (note_filed_id;
// 0xffff: that or longer).
std::string_view filed_id(const dlr_t *d) {
  return d->index_idlen == 0xffff ? id_of(d) : std::string_view(d->id, d->index_idlen);
}

constexpr int kIndexBits = DLR_INDEX_TRIM | DLR_INDEX_EXPIRES | DLR_INDEX_EXPIRED | DLR_INDEX_ID |
                           DLR_INDEX_KEYWORD | DLR_INDEX_ADDRESS | DLR_INDEX_SENDER;

// Notes the id's length for filed_id, as the record enters its first index. REQUIRES: busy_lock
// held.
void note_filed_id(dlr_t *d) {
  if (d->indexed & kIndexBits) return;
  const size_t n = d->id ? std::strlen(d->id) : 0;
  d->index_idlen = static_cast<uint16_t>(std::min<size_t>(n, 0xffff));
}

std::string_view kw_of(const dlr_t *d) {
  return d->keyword_without_0 ? std::string_view(d->keyword_without_0) : std::string_view();
}

// Orders one list: the time the record was filed under, then the id as text, then the address
// (two records may share an id while one of them is on its way out).
struct ListLess {
  int list;
  bool operator()(const dlr_t *a, const dlr_t *b) const {
    if (a->index_at[list] != b->index_at[list]) return a->index_at[list] < b->index_at[list];
    const int c = filed_id(a).compare(filed_id(b));
    if (c != 0) return c < 0;
    return a < b;
  }
};
using List = kyt::dlr::SortedRecords<dlr_t *, ListLess>;

constexpr int kListBit[3] = {DLR_INDEX_TRIM, DLR_INDEX_EXPIRES, DLR_INDEX_EXPIRED};

// Compares two texts from their last characters backwards: <0, 0, >0. Texts that share an ending
// stand together in this order, the longer the shared ending the closer.
int compare_reversed(std::string_view a, std::string_view b) {
  size_t i = a.size(), j = b.size();
  while (i > 0 && j > 0) {
    const auto x = static_cast<unsigned char>(a[--i]), y = static_cast<unsigned char>(b[--j]);
    if (x != y) return x < y ? -1 : 1;
  }
  return i > 0 ? 1 : j > 0 ? -1 : 0;
}

// An address of a record in the address index, by the length noted when it was filed.
std::string_view filed(const char *text, uint16_t len) {
  return len == 0xffff ? std::string_view(text) : std::string_view(text, len);
}
std::string_view filed_dest(const dlr_t *d) { return filed(d->destaddr, d->index_destlen); }
std::string_view filed_source(const dlr_t *d) { return filed(d->sourceaddr, d->index_sourcelen); }

// The last 8 characters of an address backwards, the first in the high byte, short ones padded
// with zero bytes: ordered as the addresses' backward comparison orders them, as far as they go.
uint64_t backward_key(std::string_view a) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; i++) {
    k = (k << 8) | (i < a.size() ? static_cast<unsigned char>(a[a.size() - 1 - i]) : 0);
  }
  return k;
}

// An entry of the address index: the record and the key of its destination, which settles most
// comparisons without a look at the record (a million records do not stay in the cache).
struct AddressEntry {
  uint64_t key = 0;
  dlr_t *d = nullptr;
  bool operator==(const AddressEntry &o) const { return d == o.d; }
};

// The address index's order: destination backwards, source backwards, id, address. Only records
// with both addresses are filed.
struct AddressLess {
  bool operator()(const AddressEntry &x, const AddressEntry &y) const {
    if (x.key != y.key) return x.key < y.key;
    const dlr_t *a = x.d, *b = y.d;
    int c = compare_reversed(filed_dest(a), filed_dest(b));
    if (c == 0) c = compare_reversed(filed_source(a), filed_source(b));
    if (c == 0) c = filed_id(a).compare(filed_id(b));
    return c != 0 ? c < 0 : a < b;
  }
};
using AddressIndex = kyt::dlr::SortedRecords<AddressEntry, AddressLess>;

AddressEntry address_entry(dlr_t *d) { return AddressEntry{backward_key(filed_dest(d)), d}; }

// A keyword's bucket is one slot of the keyword table: the record itself when it is alone (the
// usual case, no allocation), else a vector of them in insertion order, tagged by the low bit.
using Bucket = std::vector<dlr_t *>;
bool is_vector(uintptr_t slot) { return slot & 1; }
Bucket *vector_of(uintptr_t slot) { return reinterpret_cast<Bucket *>(slot & ~uintptr_t(1)); }
dlr_t *first_of(uintptr_t slot) {
  return is_vector(slot) ? vector_of(slot)->front() : reinterpret_cast<dlr_t *>(slot);
}
struct IdKey {
  std::string_view operator()(uintptr_t slot) const {
    return filed_id(reinterpret_cast<dlr_t *>(slot));
  }
};
struct KeywordKey {
  std::string_view operator()(uintptr_t slot) const { return kw_of(first_of(slot)); }
};
// The id the sender was given, where it is not the record's keyword or id: it never changes
// while the record is indexed.
std::string_view sender_of(const dlr_t *d) {
  return d->keywordin ? std::string_view(d->keywordin) : std::string_view();
}
struct SenderKey {
  std::string_view operator()(uintptr_t slot) const { return sender_of(first_of(slot)); }
};

// The settings as dlr_refresh last set them, read on every report without a lock: a sequence
// count, odd while a refresh writes, tells a reader that met a refresh to read again. Refreshes
// come one at a time under busy_lock.
class Settings {
 public:
  dlr_settings_t get() const {
    dlr_settings_t out;
    for (;;) {
      const unsigned before = seq_.load(std::memory_order_acquire);
      if (before & 1) {
        sched_yield();
        continue;
      }
      out.dlrssize_reject = dlrssize_reject_.load(std::memory_order_relaxed);
      out.dlrvp = dlrvp_.load(std::memory_order_relaxed);
      out.delay.tv_sec = delay_sec_.load(std::memory_order_relaxed);
      out.delay.tv_usec = delay_usec_.load(std::memory_order_relaxed);
      out.expires_status = expires_status_.load(std::memory_order_relaxed);
      out.expires_error = expires_error_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == before) return out;
    }
  }
  int reject() const { return dlrssize_reject_.load(std::memory_order_relaxed); }
  // REQUIRES: busy_lock held.
  void set(const dlr_settings_t &s) {
    seq_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    dlrssize_reject_.store(s.dlrssize_reject, std::memory_order_relaxed);
    dlrvp_.store(s.dlrvp, std::memory_order_relaxed);
    delay_sec_.store(s.delay.tv_sec, std::memory_order_relaxed);
    delay_usec_.store(s.delay.tv_usec, std::memory_order_relaxed);
    expires_status_.store(s.expires_status, std::memory_order_relaxed);
    expires_error_.store(s.expires_error, std::memory_order_relaxed);
    seq_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::atomic<unsigned> seq_{0};
  std::atomic<int> dlrssize_reject_{1005000}, dlrvp_{3600};
  std::atomic<time_t> delay_sec_{1};
  std::atomic<suseconds_t> delay_usec_{0};
  std::atomic<int> expires_status_{DORV_STATUS_UNKNOWN}, expires_error_{-1};
};

struct State {
  mutex_t *lock = mutex_create_adaptive();
  ovkcond_t *released = ovkcond_create();  // waited on with `lock`
  kyt::dlr::RecordTable<IdKey> idmap;
  kyt::dlr::RecordTable<KeywordKey> kwmap;
  kyt::dlr::RecordTable<SenderKey> senders;  // records by the id their sender was given
  List lists[3] = {List(ListLess{DLR_LIST_TRIM}), List(ListLess{DLR_LIST_EXPIRES}),
                   List(ListLess{DLR_LIST_EXPIRED})};
  // The records of kwmap that have both addresses, once `addresses_on`: from the first match by
  // addresses (start_address_index_locked) until the records are cleared.
  AddressIndex addresses;
  bool addresses_on = false;
  // Read on every message without busy_lock: written under it, read as atomics.
  std::atomic<bool> active{false};
  std::atomic<int> expires_size{0};  // lists[DLR_LIST_EXPIRES].size()
  // Matches registered to wait for a release (ReleaseWait): a release made without busy_lock
  // takes it to wake them when it sees one.
  std::atomic<int> waiting{0};
  Settings settings;
};

// Never destroyed: threads of other modules may release records while the process ends.
State &st() {
  static State *s = new State;
  return *s;
}

std::atomic<int> match_wait_ms{500};
std::atomic<int (*)(void)> allow_new_script{nullptr};

time_t list_time(const dlr_t *d, int list) {
  return list == DLR_LIST_TRIM ? d->created : list == DLR_LIST_EXPIRES ? d->expires : d->expired;
}

dlr_t *idmap_find(const kyt::dlr::HashedKey &id) {
  return reinterpret_cast<dlr_t *>(st().idmap.find(id));
}

// REQUIRES: busy_lock held.
void address_remove(dlr_t *d) {
  if (!(d->indexed & DLR_INDEX_ADDRESS)) return;
  st().addresses.erase(address_entry(d));
  d->indexed &= ~DLR_INDEX_ADDRESS;
}

// Marks the record filed in the address index and gives its entry there: false when it has not
// both addresses or is filed already. REQUIRES: busy_lock held; the record in its keyword's bucket.
bool address_entry_for(dlr_t *d, AddressEntry *entry) {
  if ((d->indexed & DLR_INDEX_ADDRESS) || !d->sourceaddr || !d->destaddr) return false;
  d->index_destlen = static_cast<uint16_t>(std::min<size_t>(std::strlen(d->destaddr), 0xffff));
  d->index_sourcelen = static_cast<uint16_t>(std::min<size_t>(std::strlen(d->sourceaddr), 0xffff));
  *entry = address_entry(d);
  d->indexed |= DLR_INDEX_ADDRESS;
  return true;
}

// REQUIRES: busy_lock held; the record in its keyword's bucket.
void address_add(dlr_t *d) {
  AddressEntry entry;
  if (st().addresses_on && address_entry_for(d, &entry)) st().addresses.insert(entry);
}

// Starts keeping the address index. Only a match by addresses (DLRIGNOREKEYWORD) reads it, and
// keeping it costs every filing and removal of a record a sorted insertion or removal under
// busy_lock, so it starts with the first such match: the records in the keyword map then are
// filed at once, sorted first (each then lands at the end of the index). REQUIRES: busy_lock
// held.
void start_address_index_locked() {
  State &s = st();
  if (s.addresses_on) return;
  s.addresses_on = true;
  std::vector<AddressEntry> entries;
  s.kwmap.for_each([&](uintptr_t slot) {
    auto add = [&](dlr_t *d) {
      AddressEntry entry;
      if (address_entry_for(d, &entry)) entries.push_back(entry);
    };
    if (!is_vector(slot)) {
      add(reinterpret_cast<dlr_t *>(slot));
      return;
    }
    for (dlr_t *d : *vector_of(slot)) add(d);
  });
  std::sort(entries.begin(), entries.end(), AddressLess{});
  for (const AddressEntry &e : entries) s.addresses.insert(e);
}

// Takes the record out of its bucket in `table` under `key`. REQUIRES: busy_lock held.
template <typename Table>
void bucket_erase(Table &table, const kyt::dlr::HashedKey &key, dlr_t *d) {
  const uintptr_t slot = table.find(key);
  if (slot == 0) return;
  if (!is_vector(slot)) {
    if (reinterpret_cast<dlr_t *>(slot) == d) table.erase(key);
    return;
  }
  Bucket *b = vector_of(slot);
  auto i = std::find(b->begin(), b->end(), d);
  if (i == b->end()) return;
  if (b->size() > 2) {
    b->erase(i);
    return;
  }
  // One record left: the slot holds it again.
  dlr_t *rest = b->front() == d ? b->back() : b->front();
  table.place(key).set(reinterpret_cast<uintptr_t>(rest));
  delete b;
}

// Files the record at the end of its bucket in `table` under `key`. REQUIRES: busy_lock held; the
// record not in it.
template <typename Table>
void bucket_insert(Table &table, const kyt::dlr::HashedKey &key, dlr_t *d) {
  auto place = table.place(key);
  const uintptr_t slot = place.get();
  if (slot == 0) {
    place.set(reinterpret_cast<uintptr_t>(d));
    table.filled();
  } else if (is_vector(slot)) {
    vector_of(slot)->push_back(d);
  } else {
    auto b = new Bucket{reinterpret_cast<dlr_t *>(slot), d};
    place.set(reinterpret_cast<uintptr_t>(b) | 1);
  }
}

// REQUIRES: busy_lock held.
void bucket_remove(dlr_t *d) {
  if (!(d->indexed & DLR_INDEX_KEYWORD)) return;
  d->indexed &= ~DLR_INDEX_KEYWORD;
  // The bucket's slot loads while the address index is worked on.
  const kyt::dlr::HashedKey kw(kw_of(d));
  st().kwmap.prefetch(kw);
  address_remove(d);
  bucket_erase(st().kwmap, kw, d);
}

// Files the record at the end of its keyword's bucket. REQUIRES: busy_lock held; the record not
// in it.
void bucket_add(dlr_t *d, const kyt::dlr::HashedKey &kw) {
  bucket_insert(st().kwmap, kw, d);
  d->indexed |= DLR_INDEX_KEYWORD;
}

// Takes the record out of every index. REQUIRES: busy_lock held.
void unindex_locked(dlr_t *d) {
  State &s = st();
  // Each key hashed once: its slot is loaded while the lists are worked on.
  std::optional<kyt::dlr::HashedKey> sender, id;
  if (d->indexed & DLR_INDEX_SENDER) s.senders.prefetch(sender.emplace(sender_of(d)));
  if (d->indexed & DLR_INDEX_ID) s.idmap.prefetch(id.emplace(filed_id(d)));
  for (int l = 0; l < 3; l++) dlr_list_remove_locked(l, d);
  if (sender) {
    bucket_erase(s.senders, *sender, d);
    d->indexed &= ~DLR_INDEX_SENDER;
  }
  if (id) {
    if (idmap_find(*id) == d) s.idmap.erase(*id);
    d->indexed &= ~DLR_INDEX_ID;
  }
  bucket_remove(d);
}

// The rest of a removal, outside busy_lock: the legacy spool file, the stored copy, the memory.
void finish_removal(dlr_t *d) {
  if (d->filename) dirinfo_unlink(d->dirinfo, d->filename);
  if ((d->flags & DLR_FLAG_STORED) && !(d->flags & DLR_FLAG_KEEP)) dlr_db_remove(d);
  dlr_free(d);
}

// Indexes the record. REQUIRES: busy_lock held.
void cache_locked(dlr_t *d) {
  State &s = st();
  // Each key hashed once, and the slots of all three loaded together.
  std::optional<kyt::dlr::HashedKey> id, sender, kw;
  if (d->id && *d->id) s.idmap.prefetch(id.emplace(id_of(d)));
  if (!(d->indexed & DLR_INDEX_SENDER) && !sender_of(d).empty()) {
    s.senders.prefetch(sender.emplace(sender_of(d)));
  }
  if (!kw_of(d).empty()) s.kwmap.prefetch(kw.emplace(kw_of(d)));
  note_filed_id(d);
  if (id) {
    auto place = s.idmap.place(*id);
    const uintptr_t slot = place.get();
    if (slot == 0) {
      s.idmap.filled();
    } else if (slot != reinterpret_cast<uintptr_t>(d)) {
      // A second record of one id (registered while the first was held): the newer is found.
      reinterpret_cast<dlr_t *>(slot)->indexed &= ~DLR_INDEX_ID;
    }
    place.set(reinterpret_cast<uintptr_t>(d));
    d->indexed |= DLR_INDEX_ID;
  }
  if (sender) {
    bucket_insert(s.senders, *sender, d);
    d->indexed |= DLR_INDEX_SENDER;
  }
  if (kw) {
    if (d->indexed & DLR_INDEX_KEYWORD) {
      // A record indexed again goes to the end, as if it had left and come back; its place in
      // the address index does not depend on that.
      const uintptr_t slot = s.kwmap.find(*kw);
      if (is_vector(slot)) {
        Bucket *b = vector_of(slot);
        b->erase(std::find(b->begin(), b->end(), d));
        b->push_back(d);
      }
    } else {
      bucket_add(d, *kw);
    }
    address_add(d);
  }
  dlr_list_add_locked(DLR_LIST_TRIM, d);
  dlr_list_add_locked(DLR_LIST_EXPIRES, d);
}

// Indexes the record, its keyword's form without leading "0"s set first unless it is filed under
// it already (dlr_cache). REQUIRES: busy_lock held.
void file_locked(dlr_t *d) {
  if (!(d->indexed & DLR_INDEX_KEYWORD)) dlr_set_keyword_without_0(d);
  cache_locked(d);
}

// The records of the address index in the order of a match by addresses: first those whose
// addresses equal the report's, then the others by how many trailing destination characters
// they share with the report's, most first (the records sharing n characters stand together
// around the place the report's addresses would take). Stops when `visit` returns true.
// REQUIRES: busy_lock held.
void walk_addresses(std::string_view dest, std::string_view source,
                    bool (*visit)(dlr_t *d, int shared, void *arg), void *arg) {
  const AddressIndex &idx = st().addresses;
  if (idx.empty()) return;
  const uint64_t key = backward_key(dest);
  auto before = [&](const AddressEntry &e, int) {
    if (e.key != key) return e.key < key;
    int c = compare_reversed(filed_dest(e.d), dest);
    if (c == 0) c = compare_reversed(filed_source(e.d), source);
    return c < 0;
  };
  auto shared_dest = [&](const dlr_t *d) {
    const std::string_view a = filed_dest(d);
    size_t n = 0;
    while (n < a.size() && n < dest.size() && a[a.size() - 1 - n] == dest[dest.size() - 1 - n]) {
      n++;
    }
    return static_cast<int>(n);
  };
  const AddressIndex::Pos at = idx.lower_bound(0, before);
  // The exact ones, from the place onwards.
  AddressIndex::Pos right = at;
  for (bool ok = right.run < idx.runs(); ok; ok = idx.next(right)) {
    dlr_t *d = idx.at(right).d;
    if (filed_dest(d) != dest || filed_source(d) != source) break;
    if (visit(d, static_cast<int>(dest.size()), arg)) return;
  }
  // Then outwards both ways, the side sharing more first.
  AddressIndex::Pos left = at;
  bool has_left = idx.prev(left);
  bool has_right = right.run < idx.runs();
  while (has_left || has_right) {
    const int l = has_left ? shared_dest(idx.at(left).d) : -1;
    const int r = has_right ? shared_dest(idx.at(right).d) : -1;
    if (l >= r) {
      if (visit(idx.at(left).d, l, arg)) return;
      has_left = idx.prev(left);
    } else {
      if (visit(idx.at(right).d, r, arg)) return;
      has_right = idx.next(right);
    }
  }
}

// `busy` holds the count of holds and, in kAttention, a mark that the last hold must be let go
// under busy_lock: another thread changed the record while it was held (a hold let go before
// the last, a removal asked for). Only the release that finds exactly one hold and no mark may end
// it without the lock (release_unlocked), by one compare-and-swap; every other change of `busy` is
// made under busy_lock, as atomic operations so that the two meet. With no hold `busy` is 0.
constexpr int kAttention = 1 << 30;

int holds_of(int busy) { return busy & ~kAttention; }

// Marks a held record for a release under busy_lock; false when nobody holds it (any more).
// REQUIRES: busy_lock held.
bool attend_if_held(dlr_t *d) {
  int w = __atomic_load_n(&d->busy, __ATOMIC_RELAXED);
  while (holds_of(w) > 0) {
    if (__atomic_compare_exchange_n(&d->busy, &w, w | kAttention, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED)) {
      return true;
    }
  }
  return false;
}

// Drops one hold; holds left keep (or get) the mark: the hold dropped may have changed the
// record. Returns the holds left. REQUIRES: busy_lock held, a hold taken.
int drop_hold_locked(dlr_t *d) {
  int w = __atomic_load_n(&d->busy, __ATOMIC_RELAXED);
  for (;;) {
    const int left = holds_of(w) - 1;
    const int next = left > 0 ? left | kAttention : 0;
    if (__atomic_compare_exchange_n(&d->busy, &w, next, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED)) {
      return left;
    }
  }
}

// Wakes the matches waiting for a release, when there are any. Takes busy_lock then.
void wake_waiting_unlocked() {
  State &s = st();
  if (s.waiting.load(std::memory_order_seq_cst) == 0) return;
  kyt::MutexLock hold(s.lock);
  pthread_cond_broadcast(&s.released->cond);
}

// Ends the caller's hold without busy_lock where the release would only drop the count: the only
// hold, no mark, nothing to write or remove. False (nothing done) otherwise. The flags are
// read as the holder left them: other threads change a held record's flags only while they hold
// it too, or with the mark (dlr_remove).
bool release_unlocked(dlr_t *d) {
  int w = __atomic_load_n(&d->busy, __ATOMIC_ACQUIRE);
  if (w != 1) return false;
  if (__atomic_load_n(&d->flags, __ATOMIC_RELAXED) & (DLR_FLAG_SAVE | DLR_FLAG_FREEIT)) {
    return false;
  }
  if (!__atomic_compare_exchange_n(&d->busy, &w, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    return false;
  }
  wake_waiting_unlocked();
  return true;
}

// The flag change of a release (Release). REQUIRES: busy_lock held.
void change_locked(dlr_t *d, const kyt::dlr::Release &r) {
  d->flags = (d->flags & ~r.clear) | r.set;
  if (r.later_when_stored && persistdlrs && (d->flags & DLR_FLAG_STORED)) {
    d->indexed |= DLR_INDEX_WRITE_LATER;
  }
}

// Drops a hold whose writes are done. The last wakes the waiting matches and removes a record
// marked for removal. Returns with busy_lock released. REQUIRES: busy_lock held.
void end_hold_locked(dlr_t *d) {
  State &s = st();
  if (drop_hold_locked(d) > 0) {
    mutex_unlock(s.lock);
    return;
  }
  if (s.waiting.load(std::memory_order_seq_cst) > 0) pthread_cond_broadcast(&s.released->cond);
  if (d->flags & DLR_FLAG_FREEIT) {
    unindex_locked(d);
    mutex_unlock(s.lock);
    finish_removal(d);
    return;
  }
  mutex_unlock(s.lock);
}

// dlr_release from within a look under busy_lock: returns with the lock released.
void release_locked(dlr_t *d) {
  State &s = st();
  const int holds = holds_of(__atomic_load_n(&d->busy, __ATOMIC_RELAXED));
  if (holds != 1) {
    if (holds > 1) drop_hold_locked(d);
    mutex_unlock(s.lock);
    return;
  }
  // The last hold: the store write runs without busy_lock, the record still held meanwhile, so
  // no other report operation waits behind the disk and nobody else can take the record. A write
  // left to a save that follows is left once: a later release writes what is still due.
  const bool later = d->indexed & DLR_INDEX_WRITE_LATER;
  d->indexed &= ~(DLR_INDEX_WRITE_LATER | DLR_INDEX_WRITE_LEFT);
  if (later) d->indexed |= DLR_INDEX_WRITE_LEFT;
  while (!later && (d->flags & DLR_FLAG_SAVE) &&
         (!(d->flags & DLR_FLAG_FREEIT) || (d->flags & DLR_FLAG_KEEP))) {
    mutex_unlock(s.lock);
    const int r = dlr_db_save(d);
    // Mostly the write was all there was left to do: the hold ends without taking the lock again.
    if (r == 0 && release_unlocked(d)) return;
    mutex_lock(s.lock);
    if (r != 0) break;
  }
  // A walk may have taken a hold meanwhile: then its release is the last and finishes the job.
  end_hold_locked(d);
}

}  // namespace

namespace kyt::dlr {

mutex_t *lock() { return st().lock; }

ReleaseWait::ReleaseWait() {
  st().waiting.fetch_add(1, std::memory_order_seq_cst);
  // Against a release without the lock: it drops its hold, then looks for waiters; this counts
  // itself, then looks at the holds. One of the two sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

ReleaseWait::~ReleaseWait() { st().waiting.fetch_sub(1, std::memory_order_relaxed); }

int wait_for_release(const struct timespec *until) {
  State &s = st();
  return pthread_cond_timedwait(&s.released->cond, &s.lock->mutex, until);
}

int match_wait() { return match_wait_ms.load(std::memory_order_relaxed); }

dlr_t *find_id_locked(const char *id) {
  if (!id || !*id) return nullptr;
  return idmap_find(id);
}

bool walk_bucket_locked(std::string_view keyword, bool (*visit)(dlr_t *d, void *arg), void *arg) {
  const uintptr_t slot = st().kwmap.find(keyword);
  if (slot == 0) return false;
  if (!is_vector(slot)) {
    visit(reinterpret_cast<dlr_t *>(slot), arg);
    return true;
  }
  for (dlr_t *d : *vector_of(slot)) {
    if (visit(d, arg)) break;
  }
  return true;
}

void walk_addresses_locked(const char *dest, const char *source,
                           bool (*visit)(dlr_t *d, int shared, void *arg), void *arg) {
  if (!dest || !source) return;
  start_address_index_locked();
  walk_addresses(dest, source, visit, arg);
}

void walk_sender_locked(std::string_view sender, const std::function<void(dlr_t *)> &visit) {
  State &s = st();
  auto each = [&](uintptr_t slot, auto keep) {
    if (slot == 0) return;
    if (!is_vector(slot)) {
      if (keep(reinterpret_cast<dlr_t *>(slot))) visit(reinterpret_cast<dlr_t *>(slot));
      return;
    }
    // A copy: `visit` may not change the bucket, but the walk must not depend on that.
    const Bucket b = *vector_of(slot);
    for (dlr_t *d : b) {
      if (keep(d)) visit(d);
    }
  };
  each(s.senders.find(sender), [](const dlr_t *) { return true; });
  std::string_view kw = sender;
  while (!kw.empty() && kw.front() == '0') kw.remove_prefix(1);
  if (!kw.empty()) {
    each(s.kwmap.find(kw), [](const dlr_t *d) { return d->keywordin == nullptr; });
  }
  each(s.idmap.find(sender),
       [](const dlr_t *d) { return d->keywordin == nullptr && d->keyword == nullptr; });
}

void for_each_id(const std::function<void(dlr_t *)> &visit) {
  kyt::MutexLock hold(st().lock);
  st().idmap.for_each([&](uintptr_t slot) { visit(reinterpret_cast<dlr_t *>(slot)); });
}

void release_with(dlr_t *d, const Release &r) {
  if (!d) return;
  if (r.file) dlr_compact(d);
  mutex_lock(st().lock);
  change_locked(d, r);
  if (r.file) file_locked(d);
  release_locked(d);
}

void release_in_look(dlr_t *d, const Release &r) {
  change_locked(d, r);
  release_locked(d);
}

bool file_if_new(dlr_t *d) {
  if (!d || !d->id || !*d->id) return false;
  dlr_compact(d);
  mutex_lock(st().lock);
  if (idmap_find(id_of(d))) {
    mutex_unlock(st().lock);
    return false;
  }
  file_locked(d);
  release_locked(d);
  return true;
}

void refile_locked(dlr_t *d, const std::function<void()> &change) {
  bucket_remove(d);
  change();
  file_locked(d);
}

void walk_sliced(size_t slice, const std::function<void(dlr_t *)> &visit) {
  if (slice == 0) slice = 1;
  // Where the last slice ended: the last record's place in the order. The record itself may be
  // gone by the next slice; its address is only compared, never followed.
  struct Cursor {
    time_t at = 0;
    std::string id;
    const dlr_t *d = nullptr;
  } cursor;
  bool started = false;
  for (bool more = true; more;) {
    more = false;
    {
      kyt::MutexLock hold(st().lock);
      const List &list = st().lists[DLR_LIST_EXPIRES];
      List::Pos p;
      if (started) {
        p = list.lower_bound(cursor, [](const dlr_t *d, const Cursor &c) {
          if (d->index_at[DLR_LIST_EXPIRES] != c.at) return d->index_at[DLR_LIST_EXPIRES] < c.at;
          const int cmp = id_of(d).compare(c.id);
          if (cmp != 0) return cmp < 0;
          return std::less_equal<const dlr_t *>()(d, c.d);
        });
      }
      size_t n = 0;
      for (bool ok = p.run < list.runs(); ok; ok = list.next(p)) {
        if (n == slice) {
          more = true;
          break;
        }
        dlr_t *d = list.at(p);
        visit(d);
        n++;
        cursor.at = d->index_at[DLR_LIST_EXPIRES];
        cursor.id.assign(id_of(d));
        cursor.d = d;
      }
    }
    started = true;
    // The lock is not fair: a walk that takes it again at once can keep a waiting report waiting
    // for many slices. Between slices the others go first.
    if (more) sched_yield();
  }
}

int keep_if_needed(dlr_t *d, int status, int set) {
  if (!d) return 1;
  // The final case changes the flags and lets go in one look under busy_lock; otherwise the
  // record is indexed again there (dlr_save) and written before it is let go.
  if (!dlr_permanentstatus(status)) dlr_compact(d);
  mutex_lock(st().lock);
  d->flags |= set;
  if (dlr_permanentstatus(status)) d->flags |= DLR_FLAG_FINAL;
  if (d->flags & DLR_FLAG_FINAL) {
    d->flags |= DLR_FLAG_FREEIT;
    d->flags &= ~(DLR_FLAG_SAVE | DLR_FLAG_KEEP);
    release_locked(d);
    return 0;
  }
  file_locked(d);
  mutex_unlock(st().lock);
  if (persistdlrs) dlr_db_save(d);
  dlr_release(d);
  return 1;
}

}  // namespace kyt::dlr

extern "C" {

struct mutex_s *dlr_busy_lock(void) {
  return st().lock;
}

dlr_t *dlr_list_first_locked(int list) {
  if (list < 0 || list > 2) return nullptr;
  return st().lists[list].first();
}

dlr_t *dlr_list_take_first_locked(int list) {
  dlr_t *d = dlr_list_first_locked(list);
  if (d) dlr_list_remove_locked(list, d);
  return d;
}

void dlr_list_add_locked(int list, dlr_t *d) {
  if (!d || list < 0 || list > 2) return;
  const time_t t = list_time(d, list);
  if ((d->indexed & kListBit[list]) && d->index_at[list] == t) return;
  dlr_list_remove_locked(list, d);
  note_filed_id(d);
  d->index_at[list] = t;
  st().lists[list].insert(d);
  d->indexed |= kListBit[list];
  if (list == DLR_LIST_EXPIRES) st().expires_size.fetch_add(1, std::memory_order_relaxed);
}

void dlr_list_remove_locked(int list, dlr_t *d) {
  if (!d || list < 0 || list > 2 || !(d->indexed & kListBit[list])) return;
  st().lists[list].erase(d);
  d->indexed &= ~kListBit[list];
  if (list == DLR_LIST_EXPIRES) st().expires_size.fetch_sub(1, std::memory_order_relaxed);
}

int dlr_list_size_locked(int list) {
  if (list < 0 || list > 2) return 0;
  return static_cast<int>(st().lists[list].size());
}

int dlr_list_size(int list) {
  kyt::MutexLock hold(st().lock);
  return dlr_list_size_locked(list);
}

void dlr_hold_locked(dlr_t *d) {
  if (d) __atomic_fetch_add(&d->busy, 1, __ATOMIC_SEQ_CST);
}

int dlr_available_locked(const dlr_t *d) {
  // `busy` is read on its own first: the flags of a held record may be changing under its
  // holder's store write, and must not be read with it in one load.
  if (!d || __atomic_load_n(&d->busy, __ATOMIC_ACQUIRE) != 0) return 0;
  return d->flags & DLR_FLAG_FREEIT ? 0 : 1;
}

int dlr_active(void) { return st().active.load(std::memory_order_acquire) ? 1 : 0; }

void dlr_settings(dlr_settings_t *out) {
  if (!out) return;
  *out = st().settings.get();
  out->dlrssize = __atomic_load_n(&dlrssize, __ATOMIC_RELAXED);
}

void dlr_set_match_wait(int ms) { match_wait_ms.store(ms < 0 ? 0 : ms); }

int dlr_init(void) {
  {
    kyt::MutexLock hold(st().lock);
    st().active.store(true, std::memory_order_release);
  }
  const int rc = dlr_db_init();
  kyt::dlr::read_legacy_dat();
  return rc;
}

void dlr_refresh(struct dynconf3_s *conf) {
  dlr_settings_t s;
  const long size = dynconf3_get_long_value(conf, CONF_DLRSSIZE, 1000000);
  s.dlrssize = static_cast<int>(size);
  s.dlrssize_reject = static_cast<int>(
      dynconf3_get_long_value(conf, CONF_DLRSSIZE_REJECT, size < 0 ? -1 : size + 5000));
  s.dlrvp = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLRVP, 3600));
  const double delay = dynconf3_get_float_value(conf, CONF_DLR_DELAY, 1.0);
  s.delay.tv_sec = static_cast<time_t>(delay);
  s.delay.tv_usec = static_cast<suseconds_t>((delay - static_cast<double>(s.delay.tv_sec)) * 1e6);
  s.expires_status =
      static_cast<int>(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_STATUS, DORV_STATUS_UNKNOWN));
  s.expires_error = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_ERROR, -1));
  {
    kyt::MutexLock hold(st().lock);
    st().settings.set(s);
    __atomic_store_n(&dlrssize, s.dlrssize, __ATOMIC_RELAXED);
  }
  xlog(XLOG_DLR | XLOG_DEBUG,
       "%s: DLRSSIZE=%d DLRSSIZE_REJECT=%d DLRVP=%d DLR_DELAY=%ld.%06ld DLR_EXPIRES_STATUS=%d "
       "DLR_EXPIRES_ERROR=%d\n",
       __func__, s.dlrssize, s.dlrssize_reject, s.dlrvp, static_cast<long>(s.delay.tv_sec),
       static_cast<long>(s.delay.tv_usec), s.expires_status, s.expires_error);
}

void dlr_set_allow_new_script(int (*script)(void)) { allow_new_script.store(script); }

int dlr_allow_new(void) {
  if (int (*s)(void) = allow_new_script.load()) return s();
  // The count is the list's, kept beside it under busy_lock: one report more or less at the moment
  // of the look, as a look under the lock would see it an instant later.
  const int reject = st().settings.reject();
  return reject < 0 || st().expires_size.load(std::memory_order_relaxed) < reject ? 1 : 0;
}

int dlr_allow_load(dlr_t *d, time_t now) {
  if (!d || d->expires < now - 86400) return 0;
  kyt::MutexLock hold(st().lock);
  return dlrssize < 0 || dlr_list_size_locked(DLR_LIST_EXPIRES) < dlrssize ? 1 : 0;
}

void dlr_cache_from_load(dlr_t *d) {
  if (!d) return;
  dlr_compact(d);
  dlr_set_keyword_without_0(d);
  {
    kyt::MutexLock hold(st().lock);
    if (!d->id || !*d->id || !idmap_find(id_of(d))) {
      d->flags |= DLR_FLAG_STORED;
      d->busy = 0;
      cache_locked(d);
      return;
    }
  }
  dlr_free(d);
}

void dlr_set_keyword(dlr_t *d, const char *keyword) {
  if (!d) return;
  char *copy = keyword ? xstrdup(keyword) : nullptr;
  char *old = nullptr;
  {
    kyt::MutexLock hold(st().lock);
    bucket_remove(d);
    old = d->keyword;
    d->keyword = copy;
    dlr_set_keyword_without_0(d);
  }
  kyt::dlr::free_text(d, old);
}

void dlr_set_address(dlr_t *d, int which, const char *text) {
  if (!d) return;
  char *copy = text ? xstrdup(text) : nullptr;
  char *old = nullptr;
  {
    kyt::MutexLock hold(st().lock);
    address_remove(d);
    char **field = which == DLR_ADDRESS_SOURCE ? &d->sourceaddr : &d->destaddr;
    old = *field;
    *field = copy;
    if (d->indexed & DLR_INDEX_KEYWORD) address_add(d);
  }
  kyt::dlr::free_text(d, old);
}

void dlr_cache(dlr_t *d) {
  if (!d) return;
  dlr_compact(d);
  kyt::MutexLock hold(st().lock);
  file_locked(d);
}

int dlr_save(dlr_t *d) {
  if (!d) return 0;
  dlr_cache(d);
  return persistdlrs ? dlr_db_save(d) : 0;
}

dlr_t *dlr_extractbyid(const char *id) {
  if (!id || !*id) return nullptr;
  kyt::MutexLock hold(st().lock);
  dlr_t *d = idmap_find(id);
  if (!dlr_available_locked(d)) return nullptr;
  dlr_hold_locked(d);
  return d;
}

dlr_t *dlr_extractbyqe(const QE *qe) {
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (!qe || !*qe_id_s(qe) || type == DORV_MSGTYPE_DLR || type == DORV_MSGTYPE_QUERY_RESP ||
      type == DORV_MSGTYPE_MODIFY) {
    return nullptr;
  }
  return dlr_extractbyid(qe_id_s(qe));
}

void dlr_release(dlr_t *d) {
  if (!d || release_unlocked(d)) return;
  mutex_lock(st().lock);
  release_locked(d);
}

void dlr_remove(dlr_t *d) {
  if (!d) return;
  {
    kyt::MutexLock hold(st().lock);
    // Marked first: a holder letting go without the lock meanwhile leaves the removal to this.
    __atomic_fetch_or(&d->flags, DLR_FLAG_FREEIT, __ATOMIC_RELAXED);
    if (attend_if_held(d)) return;
    unindex_locked(d);
  }
  finish_removal(d);
}

int dlr_keepifneeded(dlr_t *d, int status) { return kyt::dlr::keep_if_needed(d, status, 0); }

dlr_t *dlr_extract_in_kwmap(void *find, const char *keyword, int keywordlen) {
  if (!keyword || keywordlen < 0) return nullptr;
  std::string_view want(keyword, static_cast<size_t>(keywordlen));
  while (!want.empty() && want.front() == '0') want.remove_prefix(1);
  if (find) return kyt::dlr::search_locked(static_cast<dlrfindarg_t *>(find), want);
  dlr_t *d = nullptr;
  {
    kyt::MutexLock hold(st().lock);
    kyt::dlr::walk_bucket_locked(
        want,
        [](dlr_t *c, void *arg) {
          if (!dlr_available_locked(c)) return false;
          *static_cast<dlr_t **>(arg) = c;
          return true;
        },
        &d);
    if (d) unindex_locked(d);
  }
  return d;
}

void dlr_flush(int forced) {
  // Collected under busy_lock with a hold each, written without it.
  std::vector<dlr_t *> due;
  {
    kyt::MutexLock hold(st().lock);
    st().idmap.for_each([&](uintptr_t slot) {
      auto d = reinterpret_cast<dlr_t *>(slot);
      // A held record's flags are its holder's, whose release writes what is due. A loaded
      // record may carry DLR_FLAG_SAVE as it was stored: only a write left undone is due.
      if (forced || !persistdlrs ||
          (__atomic_load_n(&d->busy, __ATOMIC_ACQUIRE) == 0 &&
           (d->indexed & DLR_INDEX_WRITE_LEFT) && (d->flags & DLR_FLAG_SAVE))) {
        dlr_hold_locked(d);
        due.push_back(d);
      }
    });
  }
  for (dlr_t *d : due) {
    dlr_db_save(d);
    mutex_lock(st().lock);
    end_hold_locked(d);
  }
}

void dlr_shutdown(void) {
  State &s = st();
  {
    kyt::MutexLock hold(s.lock);
    if (!s.active.load(std::memory_order_relaxed)) return;
  }
  dlr_flush(0);
  {
    kyt::MutexLock hold(s.lock);
    s.active.store(false, std::memory_order_release);
  }
  dlr_cache_clear();
  dlr_db_shutdown();
}

void dlr_cache_foreach(void (*func)(dlr_t *dlr, void *arg), void *arg) {
  if (!func) return;
  kyt::MutexLock hold(st().lock);
  st().lists[DLR_LIST_TRIM].for_each([&](dlr_t *d) { func(d, arg); });
}

void dlr_cache_clear(void) {
  std::vector<dlr_t *> all;
  {
    State &s = st();
    kyt::MutexLock hold(s.lock);
    std::unordered_set<dlr_t *> seen;
    for (auto &l : s.lists) {
      l.for_each([&](dlr_t *d) { seen.insert(d); });
      l.clear();
    }
    s.expires_size.store(0, std::memory_order_relaxed);
    s.idmap.for_each([&](uintptr_t slot) { seen.insert(reinterpret_cast<dlr_t *>(slot)); });
    s.kwmap.for_each([&](uintptr_t slot) {
      if (!is_vector(slot)) {
        seen.insert(reinterpret_cast<dlr_t *>(slot));
        return;
      }
      for (dlr_t *d : *vector_of(slot)) seen.insert(d);
      delete vector_of(slot);
    });
    s.senders.for_each([&](uintptr_t slot) {
      if (is_vector(slot)) delete vector_of(slot);
    });
    s.senders.clear();
    s.addresses.clear();
    s.addresses_on = false;
    s.idmap.clear();
    s.kwmap.clear();
    all.assign(seen.begin(), seen.end());
  }
  for (dlr_t *d : all) dlr_free(d);
}

}  // extern "C"
