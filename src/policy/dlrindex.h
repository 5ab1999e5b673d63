// The containers the delivery-report indexes are made of: a table of records by a text of theirs
// and an ordered sequence of records. Both hold pointers only (the records are the module's, the
// containers never own them) and cost about a pointer and a half per record, where node-based
// standard containers cost a heap node each; at a million tracked records that is the difference
// between the indexes fitting the record budget or not. Not thread-safe: the delivery-report
// module uses them under busy_lock. Not for other modules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kyt::dlr {

// A key text with its hash, worked out once for the several tables or steps that look it up. Made
// from the text where a caller has no use for that.
struct HashedKey {
  HashedKey(std::string_view k) : text(k), hash(std::hash<std::string_view>()(k)) {}  // NOLINT
  HashedKey(const std::string &k) : HashedKey(std::string_view(k)) {}                 // NOLINT
  HashedKey(const char *k) : HashedKey(std::string_view(k)) {}                        // NOLINT
  std::string_view text;
  size_t hash;
};

// Records by a key text that `Key` reads from a slot; one slot per key. Open addressing with
// linear probing and backward-shift deletion; a slot is a pointer-sized value whose 0 means free.
// The key of a filed slot must not change while it is filed.
//
// A filed slot also carries 16 bits of its key's hash in the value's top bits, which addresses
// given to a process do not use (Linux hands out addresses at or above 2^48 only to a process
// that asks for them): a probe passes the slot of another key without reading its key, which
// costs a cache miss per record at a million records. Values are given and taken without those
// bits (Place, find, for_each). Should a value ever use them, the table stops tagging.
template <typename Key>
class RecordTable {
  static constexpr int kTagShift = 48;
  static constexpr uintptr_t kValueBits = (uintptr_t{1} << kTagShift) - 1;

 public:
  static_assert(sizeof(uintptr_t) == 8, "the hash bits live in a 64-bit slot");
  // The place of a key's slot (place()): its value, 0 when free, and set() to fill it.
  class Place {
   public:
    uintptr_t get() const { return *slot_ & table_->value_mask_; }
    void set(uintptr_t v) { table_->store(slot_, v, tag_); }

   private:
    friend class RecordTable;
    Place(RecordTable *table, uintptr_t *slot, uintptr_t tag)
        : table_(table), slot_(slot), tag_(tag) {}
    RecordTable *table_;
    uintptr_t *slot_;
    uintptr_t tag_;
  };

  explicit RecordTable(Key key = Key()) : key_(key) {}
  size_t size() const { return used_; }
  // The value of that key's slot, or 0.
  uintptr_t find(const HashedKey &key) const {
    if (used_ == 0) return 0;
    const std::string_view k = key.text;
    const size_t h = key.hash;
    const uintptr_t tag = tag_of(h);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const uintptr_t s = slots_[i];
      if (s == 0) return 0;
      if ((s & ~value_mask_) == tag && key_(s & value_mask_) == k) return s & value_mask_;
    }
  }
  // The place of the key's slot: where it stands, or the free place it would take.
  Place place(const HashedKey &key) {
    if (slots_.empty() || (used_ + 1) * 4 > slots_.size() * 3) grow();
    const std::string_view k = key.text;
    const size_t h = key.hash;
    const uintptr_t tag = tag_of(h);
    for (size_t i = h & mask();; i = (i + 1) & mask()) {
      const uintptr_t s = slots_[i];
      if (s == 0 || ((s & ~value_mask_) == tag && key_(s & value_mask_) == k)) {
        return Place(this, &slots_[i], tag);
      }
    }
  }
  // Starts loading the key's home slot: a caller about to look up keys in several tables lets
  // their cache misses overlap instead of waiting for each in turn.
  void prefetch(const HashedKey &key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[key.hash & mask()]);
  }
  // Call after filling a free place that place() gave.
  void filled() { used_++; }
  // Takes the key's slot out; nothing when it is not there.
  void erase(const HashedKey &key) {
    if (used_ == 0) return;
    const std::string_view k = key.text;
    const size_t h = key.hash;
    const uintptr_t tag = tag_of(h);
    size_t i = h & mask();
    for (;; i = (i + 1) & mask()) {
      const uintptr_t s = slots_[i];
      if (s == 0) return;
      if ((s & ~value_mask_) == tag && key_(s & value_mask_) == k) break;
    }
    // Backward shift: later slots of the probe run move up unless they already sit at or after
    // their home place.
    for (size_t j = (i + 1) & mask(); slots_[j] != 0; j = (j + 1) & mask()) {
      const size_t home = hash(key_(slots_[j] & value_mask_)) & mask();
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = 0;
    used_--;
  }
  template <typename F>
  void for_each(F f) const {
    for (uintptr_t s : slots_) {
      if (s != 0) f(s & value_mask_);
    }
  }
  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_ = 0;
  }

 private:
  static size_t hash(std::string_view k) { return std::hash<std::string_view>()(k); }
  uintptr_t tag_of(size_t h) const { return value_mask_ == kValueBits ? h & ~kValueBits : 0; }
  size_t mask() const { return slots_.size() - 1; }
  void store(uintptr_t *slot, uintptr_t v, uintptr_t tag) {
    if ((v & ~kValueBits) != 0 && value_mask_ == kValueBits) {
      // A value that needs every bit: no tags from now on.
      for (uintptr_t &s : slots_) s &= kValueBits;
      value_mask_ = ~uintptr_t{0};
    }
    *slot = v | (v == 0 ? 0 : tag_of_stored(tag));
  }
  uintptr_t tag_of_stored(uintptr_t tag) const { return value_mask_ == kValueBits ? tag : 0; }
  void grow() {
    std::vector<uintptr_t> old(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    old.swap(slots_);
    for (uintptr_t s : old) {
      if (s == 0) continue;
      size_t i = hash(key_(s & value_mask_)) & mask();
      while (slots_[i] != 0) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  Key key_;
  std::vector<uintptr_t> slots_;
  size_t used_ = 0;
  uintptr_t value_mask_ = kValueBits;  // all bits once a value needed them
};

// Values (record pointers, or small entries naming a record, equal when they name the same one)
// in the strict total order `Less` (no two filed values compare equal), kept in sorted runs of at
// most kMax values: filing, removal and a look-up cost a binary search over the runs and one
// within a run. The order of a filed value must not change while it is filed.
template <typename V, typename Less>
class SortedRecords {
 public:
  static constexpr size_t kMax = 512;
  using Run = std::vector<V>;

  explicit SortedRecords(Less less = Less()) : less_(less) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  V first() const { return count_ ? runs_.front()->front() : V{}; }

  void insert(V d) {
    if (runs_.empty()) {
      runs_.push_back(new_run());
      runs_.back()->push_back(d);
      count_ = 1;
      return;
    }
    count_++;
    // Records mostly come in order (times and ids grow): one comparison with the last files most
    // of them, where a search costs a comparison per halving of the runs and of a run.
    if (!less_(d, runs_.back()->back())) {
      Run &last = *runs_.back();
      if (last.size() == kMax) {
        // A full last run stays full and the newest starts the next, so such runs end up full
        // rather than half full.
        runs_.push_back(new_run());
        runs_.back()->push_back(d);
      } else {
        last.push_back(d);
      }
      return;
    }
    const size_t r = run_for(d);
    Run &run = *runs_[r];
    const auto at = std::lower_bound(run.begin(), run.end(), d, less_);
    run.insert(at, d);
    if (run.size() > kMax) {
      auto half = new_run();
      half->assign(run.begin() + kMax / 2, run.end());
      run.resize(kMax / 2);
      runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(half));
    }
  }
  // Takes the record out; false when it is not filed.
  bool erase(V d) {
    if (runs_.empty()) return false;
    // Records mostly leave near an end of the order: the oldest while few wait, the newest while
    // many old ones do. There they are found by the value alone, where each step of a search
    // reads a record, a cache miss apiece.
    if (erase_near_ends(d)) return true;
    // Records mostly leave in the order they came: the first run is looked at before the search.
    const size_t r = !less_(runs_.front()->back(), d) ? 0 : run_for(d);
    Run &run = *runs_[r];
    auto it = std::lower_bound(run.begin(), run.end(), d, less_);
    if (it == run.end() || !(*it == d)) return false;
    erase_at(r, it);
    return true;
  }
  void clear() {
    runs_.clear();
    count_ = 0;
  }
  template <typename F>
  void for_each(F f) const {
    for (const auto &run : runs_) {
      for (const V &d : *run) f(d);
    }
  }

  // A place in the order: run and index within it; past the end when run == runs().
  struct Pos {
    size_t run = 0;
    size_t at = 0;
  };
  size_t runs() const { return runs_.size(); }
  V at(Pos p) const { return (*runs_[p.run])[p.at]; }
  // The first place whose record is not before `probe` by `before(record, probe)`, an order
  // that agrees with Less.
  template <typename Probe, typename Before>
  Pos lower_bound(const Probe &probe, Before before) const {
    Pos p;
    auto r = std::partition_point(runs_.begin(), runs_.end(), [&](const std::unique_ptr<Run> &run) {
      return before(run->back(), probe);
    });
    p.run = static_cast<size_t>(r - runs_.begin());
    if (p.run == runs_.size()) return p;
    const Run &run = **r;
    p.at = static_cast<size_t>(
        std::partition_point(run.begin(), run.end(), [&](const V &d) { return before(d, probe); }) -
        run.begin());
    return p;
  }
  bool next(Pos &p) const {
    if (p.run >= runs_.size()) return false;
    if (++p.at < runs_[p.run]->size()) return true;
    p.run++;
    p.at = 0;
    return p.run < runs_.size();
  }
  bool prev(Pos &p) const {
    if (p.at > 0) {
      p.at--;
      return true;
    }
    if (p.run == 0) return false;
    p.run--;
    p.at = runs_[p.run]->size() - 1;
    return true;
  }

 private:
  static std::unique_ptr<Run> new_run() {
    auto run = std::make_unique<Run>();
    run->reserve(kMax + 1);
    return run;
  }
  // How many values at each end of the order erase compares before it searches.
  static constexpr size_t kNear = 128;

  void erase_at(size_t r, typename Run::iterator it) {
    Run &run = *runs_[r];
    run.erase(it);
    count_--;
    if (run.empty()) runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(r));
  }
  bool erase_near_ends(const V &d) {
    Run &first = *runs_.front();
    const auto front_end = first.begin() + static_cast<ptrdiff_t>(std::min(first.size(), kNear));
    if (auto it = std::find(first.begin(), front_end, d); it != front_end) {
      erase_at(0, it);
      return true;
    }
    Run &last = *runs_.back();
    const auto back_begin = last.end() - static_cast<ptrdiff_t>(std::min(last.size(), kNear));
    if (auto it = std::find(back_begin, last.end(), d); it != last.end()) {
      erase_at(runs_.size() - 1, it);
      return true;
    }
    return false;
  }
  // The run a record belongs in: the first whose last record is not before it, else the last.
  size_t run_for(const V &d) const {
    auto r = std::partition_point(runs_.begin(), runs_.end(), [&](const std::unique_ptr<Run> &run) {
      return less_(run->back(), d);
    });
    return r == runs_.end() ? runs_.size() - 1 : static_cast<size_t>(r - runs_.begin());
  }

  Less less_;
  std::vector<std::unique_ptr<Run>> runs_;
  size_t count_ = 0;
};

}  // namespace kyt::dlr
