/*
 * Keeps a growable array of pointers that can own its items. Additions go through pbuf_ensure for
 * room and, once func_sort is set, through a binary search that refuses equal items; pbuf_init
 * leaves func_sort null. Removals by match share one loop, remove_matching, and items being
 * dropped pass through release, which picks the free routine. Slots from used up to allocated are
 * kept null, which lets pbuf_putat write past the end and leave empty slots between. No lock is
 * taken here, so threads sharing an array must do their own locking.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <kyt/memory.h>
#include <kyt/pbuf.h>
#include "foundation/ssl.h"

namespace {

// Three cases: PBUF_NOFREE is compared and never called, so the item is left alone; a null
// func_free means plain ovk_free; any other value is called with the item.
void release(pbuf_func_free_t func_free, void *item) {
  if (item == nullptr || func_free == PBUF_NOFREE) return;
  if (func_free) {
    func_free(item);
  } else {
    ovk_free(item);
  }
}

// Run after a slot may have been emptied, so that used ends just past an item: with slots A, null,
// null, used goes from 3 to 1.
void drop_trailing_empty(pbuf_t *a) {
  while (a->used > 0 && a->ptr[a->used - 1] == nullptr) a->used--;
}

// Binary search for the first item not below `item`; stores it there unless an equal item is
// present. Ordered arrays hold no empty slots.
int insert_sorted(pbuf_t *a, void *item) {
  pbuf_ensure(a, 1);
  int low = 0;
  int high = a->used;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (a->func_sort(a->ptr[mid], item) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < a->used && a->func_sort(a->ptr[low], item) == 0) return -1;
  // Opens a gap at low by shifting the tail up one slot; with used 3 and low 1, two pointers move.
  // pbuf_ensure above has already made room for the third one's new place.
  std::memmove(a->ptr + low + 1, a->ptr + low, sizeof(void *) * static_cast<size_t>(a->used - low));
  a->ptr[low] = item;
  a->used++;
  return 0;
}

// The array owns what it is given: an item refused for being equal to one present is released
// here rather than left to leak with a caller that did not check.
int add_ordered_owned(pbuf_t *a, void *item) {
  if (insert_sorted(a, item) == 0) return 0;
  release(a->func_free, item);
  return -1;
}

// Takes each item out of its slot before pred sees it, then puts back what stays. With pack,
// survivors slide down and empty slots vanish uncounted; write never passes i, so no unread slot
// is overwritten. Without pack, survivors keep their index and used shrinks to the last one:
// removing C from A, B, C gives used 2, removing A leaves used 3 with slot 0 null.
template <typename Pred, typename Arg>
int remove_matching(pbuf_t *a, Pred pred, Arg arg, pbuf_func_free_t func_free, int pack) {
  if (!a || !pred || a->used == 0) return 0;
  int count = 0;
  int write = 0;
  int lastkept = -1;
  for (int i = 0; i < a->used; i++) {
    void *item = a->ptr[i];
    if (item == nullptr) continue;
    a->ptr[i] = nullptr;
    if (pred(item, arg)) {
      count++;
      release(func_free, item);
    } else if (pack) {
      a->ptr[write++] = item;
    } else {
      a->ptr[i] = item;
      lastkept = i;
    }
  }
  a->used = pack ? write : lastkept + 1;
  return count;
}

int same_pointer(void *item, const void *arg) { return item == arg; }

int never(void *, const void *) { return 0; }

}  // namespace

extern "C" {

void pbuf_init(pbuf_t *a, int size, int chunksize, pbuf_func_free_t func_free) {
  if (!a) return;
  if (size <= 0) size = 1;
  if (chunksize <= 0) chunksize = size / 2;
  // pbuf_ensure divides by chunksize, so it must be positive. A size of 40 with no chunksize gives
  // 20; a size of 4 gives 2, raised to 8.
  if (chunksize < 8) chunksize = 8;
  a->used = 0;
  a->allocated = size;
  a->chunksize = chunksize;
  a->ptr = static_cast<void **>(ovk_calloc(static_cast<size_t>(size), sizeof(void *)));
  a->func_free = func_free;
  a->func_sort = nullptr;
}

pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free) {
  auto a = static_cast<pbuf_t *>(ovk_malloc(sizeof(pbuf_t)));
  pbuf_init(a, size, chunksize, func_free);
  return a;
}

void pbuf_clear(pbuf_t *a) {
  if (!a) return;
  // Release from a snapshot: a free function may look at the array.
  const int used = a->used;
  a->used = 0;
  for (int i = 0; i < used; i++) {
    void *item = a->ptr[i];
    a->ptr[i] = nullptr;
    release(a->func_free, item);
  }
}

// Leaves the pbuf_t itself allocated, for arrays set up in place with pbuf_init; pbuf_free also
// frees the struct made by pbuf_create.
void pbuf_destroy(pbuf_t *a) {
  if (!a) return;
  pbuf_clear(a);
  ovk_free(a->ptr);
  a->ptr = nullptr;
  a->allocated = 0;
}

void pbuf_free(pbuf_t *a) {
  if (!a) return;
  pbuf_destroy(a);
  ovk_free(a);
}

void pbuf_free_ptr(pbuf_t **pa) {
  if (!pa) return;
  pbuf_free(*pa);
  *pa = nullptr;
}

void pbuf_ensure(pbuf_t *a, int n) {
  if (!a || n < 0) return;
  const int needed = a->used + n;
  // Growth starts when needed equals allocated, so one slot stays spare. With 4 allocated,
  // chunksize 8 and used 3, adding one gives needed 4 and a new size of 8 * (4 / 8 + 1) = 8.
  if (needed < a->allocated) return;
  const int newsize = a->chunksize * (needed / a->chunksize + 1);
  a->ptr = static_cast<void **>(ovk_realloc(a->ptr, sizeof(void *) * static_cast<size_t>(newsize)));
  // The new slots must be null, since pbuf_putat can raise used over slots that were never
  // written.
  std::memset(a->ptr + a->allocated, 0,
              sizeof(void *) * static_cast<size_t>(newsize - a->allocated));
  a->allocated = newsize;
}

int pbuf_size(const pbuf_t *a) { return a ? a->used : 0; }

int pbuf_append(pbuf_t *a, void *item) {
  if (!a) return -1;
  if (a->func_sort) return add_ordered_owned(a, item);
  pbuf_ensure(a, 1);
  a->ptr[a->used++] = item;
  return 0;
}

int pbuf_insert(pbuf_t *a, void *item) {
  if (!a) return -1;
  if (a->func_sort) return add_ordered_owned(a, item);
  pbuf_ensure(a, 1);
  std::memmove(a->ptr + 1, a->ptr, sizeof(void *) * static_cast<size_t>(a->used));
  a->ptr[0] = item;
  a->used++;
  return 0;
}

// On a sorted array a refused item is not released: -1 leaves it with the caller, whereas
// pbuf_append and pbuf_insert release it.
int pbuf_appendsorted(pbuf_t *a, void *item) {
  if (!a) return -1;
  if (!a->func_sort) return pbuf_append(a, item);
  return insert_sorted(a, item);
}

void pbuf_putat(pbuf_t *a, int index, void *item) {
  if (!a || index < 0) return;
  // With used 2 and index 5 this asks for 4 more slots; slots 2 to 4 stay null and count as empty.
  if (index >= a->used) pbuf_ensure(a, index + 1 - a->used);
  void *old = a->ptr[index];
  a->ptr[index] = item;
  // Must run before used is raised, as index < used tells a replaced item from a fresh slot.
  // Storing the same pointer again must not free it.
  if (index < a->used && old != item) release(a->func_free, old);
  if (a->used < index + 1) a->used = index + 1;
  drop_trailing_empty(a);
}

void pbuf_appendall(pbuf_t *a, const pbuf_t *other) {
  if (!a || !other || other->used == 0) return;
  const int n = other->used;
  pbuf_ensure(a, n);
  // Read the source after growing: it may be this very array.
  std::memcpy(a->ptr + a->used, other->ptr, sizeof(void *) * static_cast<size_t>(n));
  a->used += n;
  if (a->func_sort) {
    auto cmp = a->func_sort;
    // std::stable_sort needs a strict less-than, hence the < 0 on the three-way result.
    std::stable_sort(a->ptr, a->ptr + a->used, [cmp](void *x, void *y) { return cmp(x, y) < 0; });
  }
}

void pbuf_move(pbuf_t *a, int n) {
  if (!a || n == 0) return;
  if (n > 0) {
    pbuf_ensure(a, n);
    std::memmove(a->ptr + n, a->ptr, sizeof(void *) * static_cast<size_t>(a->used));
    std::memset(a->ptr, 0, sizeof(void *) * static_cast<size_t>(n));
    a->used += n;
    return;
  }
  // A shift larger than the array just empties it: with used 3 and n -5, k is 3. With used 5 and n
  // -2, two items are released, three move down, and slots 3 and 4 are cleared.
  const int k = std::min(-n, a->used);
  for (int i = 0; i < k; i++) {
    void *item = a->ptr[i];
    a->ptr[i] = nullptr;
    release(a->func_free, item);
  }
  std::memmove(a->ptr, a->ptr + k, sizeof(void *) * static_cast<size_t>(a->used - k));
  std::memset(a->ptr + a->used - k, 0, sizeof(void *) * static_cast<size_t>(k));
  a->used -= k;
}

void *pbuf_getat(const pbuf_t *a, int index) {
  if (!a || index < 0 || index >= a->used) return nullptr;
  return a->ptr[index];
}

void *pbuf_find(const pbuf_t *a, pbuf_func_find_t pred, const void *arg) {
  if (!a || !pred) return nullptr;
  for (int i = 0; i < a->used; i++) {
    if (a->ptr[i] && pred(a->ptr[i], arg)) return a->ptr[i];
  }
  return nullptr;
}

void *pbuf_find_rw(const pbuf_t *a, pbuf_func_find_rw_t pred, void *arg) {
  if (!a || !pred) return nullptr;
  for (int i = 0; i < a->used; i++) {
    if (a->ptr[i] && pred(a->ptr[i], arg)) return a->ptr[i];
  }
  return nullptr;
}

void pbuf_foreach(const pbuf_t *a, pbuf_func_foreach_t func, void *arg) {
  if (!a || !func) return;
  for (int i = 0; i < a->used; i++) {
    if (a->ptr[i]) func(a->ptr[i], arg);
  }
}

void pbuf_foreach_ro(const pbuf_t *a, pbuf_func_foreach_ro_t func, const void *arg) {
  if (!a || !func) return;
  for (int i = 0; i < a->used; i++) {
    if (a->ptr[i]) func(a->ptr[i], arg);
  }
}

int pbuf_removebyfunc2(pbuf_t *a, pbuf_func_find_rw_t pred, void *arg, pbuf_func_free_t func_free,
                       int pack) {
  return remove_matching(a, pred, arg, func_free, pack);
}

int pbuf_removebyfunc(pbuf_t *a, pbuf_func_find_rw_t pred, void *arg) {
  return a ? remove_matching(a, pred, arg, a->func_free, 1) : 0;
}

int pbuf_removebyfunc2_ro(pbuf_t *a, pbuf_func_find_ro_t pred, const void *arg,
                          pbuf_func_free_t func_free, int pack) {
  return remove_matching(a, pred, arg, func_free, pack);
}

int pbuf_removebyfunc_ro(pbuf_t *a, pbuf_func_find_ro_t pred, const void *arg) {
  return a ? remove_matching(a, pred, arg, a->func_free, 1) : 0;
}

int pbuf_remove2(pbuf_t *a, void *item, pbuf_func_free_t func_free) {
  if (!a || !item) return 0;
  // Every slot holding the address goes, but the item is released once.
  const int count =
      remove_matching(a, same_pointer, static_cast<const void *>(item), PBUF_NOFREE, 1);
  if (count > 0) release(func_free, item);
  return count;
}

int pbuf_remove(pbuf_t *a, void *item) { return a ? pbuf_remove2(a, item, a->func_free) : 0; }

int pbuf_compress(pbuf_t *a) {
  if (!a) return 0;
  const int before = a->used;
  // Nothing matches, so the packing alone does the work: only empty slots go, and the drop in used
  // is their number.
  remove_matching(a, never, static_cast<const void *>(nullptr), PBUF_NOFREE, 1);
  return before - a->used;
}

int pbuf_clearat(pbuf_t *a, int index) {
  if (!a || index < 0 || index >= a->used || a->ptr[index] == nullptr) return 0;
  void *item = a->ptr[index];
  a->ptr[index] = nullptr;
  drop_trailing_empty(a);
  // Released last, so a free function that looks at the array no longer finds the item.
  release(a->func_free, item);
  return 1;
}

// Takes the item out of every slot that holds it and packs the rest. An empty slot 0 yields null
// even when later slots hold items.
void *pbuf_extractfirst(pbuf_t *a) {
  if (!a || a->used == 0 || a->ptr[0] == nullptr) return nullptr;
  void *item = a->ptr[0];
  remove_matching(a, same_pointer, static_cast<const void *>(item), PBUF_NOFREE, 1);
  return item;
}

void *pbuf_extractlast(pbuf_t *a) {
  if (!a || a->used == 0) return nullptr;
  a->used--;
  void *item = a->ptr[a->used];
  a->ptr[a->used] = nullptr;
  return item;
}

void pbuf_sort(pbuf_t *a, pbuf_func_qsort_t cmp) {
  if (!a || !cmp || a->used <= 1) return;
  // qsort hands cmp the addresses of two slots, not the items, so cmp must dereference once, as
  // pbuf_diff_pointer2 does.
  std::qsort(a->ptr, static_cast<size_t>(a->used), sizeof(void *), cmp);
}

void pbuf_unique(pbuf_t *a, pbuf_func_qsort_t cmp) {
  if (!a || !cmp || a->used <= 1) return;
  int write = 1;
  for (int i = 1; i < a->used; i++) {
    void *item = a->ptr[i];
    a->ptr[i] = nullptr;
    // Compares with the last item kept, so only neighbours are merged and equal items must already
    // be adjacent, as after pbuf_sort with the same cmp. The first of each run stays.
    if (cmp(&a->ptr[write - 1], &item) != 0) {
      a->ptr[write++] = item;
    } else {
      release(a->func_free, item);
    }
  }
  a->used = write;
}

void pbuf_randomize(pbuf_t *a) {
  if (!a || a->used < 2) return;
  const int n = a->used;
  for (int first = 0; first < n - 1; first++) {
    const uint32_t r = static_cast<uint32_t>(ssl_random());
    // Picks a slot strictly after first, so each item ends up away from where it started. With n 4
    // and first 1 the choice is 2 or 3; at the last step the modulus is 1, never 0.
    const int other = first + 1 + static_cast<int>(r % static_cast<uint32_t>(n - 1 - first));
    std::swap(a->ptr[first], a->ptr[other]);
  }
}

// A match test, 1 when equal; pbuf_diff_pointer is an ordering and gives 0 then.
int pbuf_cmp_pointer(void *item, const void *arg) { return item == arg ? 1 : 0; }

int pbuf_diff_pointer(const void *a, const void *b) {
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  // Compared rather than subtracted, because a pointer difference may not fit in an int.
  return x < y ? -1 : x > y ? 1 : 0;
}

int pbuf_diff_pointer2(const void *slot_a, const void *slot_b) {
  return pbuf_diff_pointer(*static_cast<void *const *>(slot_a),
                           *static_cast<void *const *>(slot_b));
}

}  // extern "C"
