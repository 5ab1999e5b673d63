/* pbuf_t: growable array of pointers.
 *
 * The free function says whether the array owns its items: NULL releases them with ovk_free,
 * PBUF_NOFREE means the array never releases them, any other function is called with the item.
 * With `func_sort` set (there is no setter: assign the field after creation) inserts keep the
 * array ascending and refuse an item equal to one present. Slots may be empty (NULL); some
 * operations keep empty slots, the packing ones squeeze them out.
 *
 * Every operation accepts a NULL array and then does nothing (returning 0 or NULL). No lock: the
 * structure holding the array guards it. */
#ifndef KYT_PBUF_H
#define KYT_PBUF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*pbuf_func_free_t)(void *item);
/* Compares two items (not slot addresses). */
typedef int (*pbuf_func_sort_t)(const void *a, const void *b);
typedef int (*pbuf_func_find_t)(void *item, const void *arg);
typedef int (*pbuf_func_find_ro_t)(void *item, const void *arg);
typedef int (*pbuf_func_find_rw_t)(void *item, void *arg);
typedef void (*pbuf_func_foreach_t)(void *item, void *arg);
typedef void (*pbuf_func_foreach_ro_t)(void *item, const void *arg);
/* qsort-style comparator: receives the addresses of two slots. */
typedef int (*pbuf_func_qsort_t)(const void *slot_a, const void *slot_b);

/* The array (or tree, list, pool) does not own its items. */
#define PBUF_NOFREE ((pbuf_func_free_t)(intptr_t)-1)

typedef struct pbuf_s {
  int used;      /* slots in use, empty ones included */
  int allocated; /* slots of storage */
  int chunksize; /* growth step in slots, at least 8 */
  void **ptr;
  pbuf_func_free_t func_free;
  pbuf_func_sort_t func_sort;
} pbuf_t;

/* Construction and release. */
/* Makes `a` an empty array with `size` slots (at least 1) growing by `chunksize` (<= 0: size / 2;
 * at least 8), without an order. `a` must not hold storage: what it points to is forgotten. */
void pbuf_init(pbuf_t *a, int size, int chunksize, pbuf_func_free_t func_free);
/* A new heap array as pbuf_init makes it; the caller owns it (pbuf_free). */
pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
/* Releases every item by the free function and empties the array; the storage stays. A free
 * function may look at the array: it is empty by then. */
void pbuf_clear(pbuf_t *a);
/* pbuf_clear, then frees the slot storage (for embedded arrays). */
void pbuf_destroy(pbuf_t *a);
/* pbuf_destroy, then frees the array itself (from pbuf_create). */
void pbuf_free(pbuf_t *a);
/* Scope-exit clean-up: pbuf_free(*pa), then *pa = NULL. */
void pbuf_free_ptr(pbuf_t **pa);
/* Room for n more slots. */
void pbuf_ensure(pbuf_t *a, int n);
/* Slots in use, empty ones included. */
int pbuf_size(const pbuf_t *a);

/* Adding. On an ordered array these insert in order and return -1 when an equal item is present;
 * pbuf_append and pbuf_insert then release the refused item (the array owns what it is given),
 * pbuf_appendsorted leaves it with the caller. 0 when stored. */
int pbuf_append(pbuf_t *a, void *item);
int pbuf_insert(pbuf_t *a, void *item);
int pbuf_appendsorted(pbuf_t *a, void *item);
/* Stores at `index` (releasing what the slot held), then drops trailing empty slots. */
void pbuf_putat(pbuf_t *a, int index, void *item);
/* Copies every slot of `other`; afterwards both arrays hold the items: at most one may own them. */
void pbuf_appendall(pbuf_t *a, const pbuf_t *other);
/* n > 0 opens n empty slots at the front; n < 0 releases the first -n items and closes up. */
void pbuf_move(pbuf_t *a, int n);

/* Finding and visiting, in slot order, empty slots skipped. The array keeps its items: what these
 * return still belongs to it. */
/* The item in that slot; NULL for an empty slot or an index outside 0 .. size - 1. */
void *pbuf_getat(const pbuf_t *a, int index);
/* The first item for which pred(item, arg) is non-zero, or NULL. */
void *pbuf_find(const pbuf_t *a, pbuf_func_find_t pred, const void *arg);
void *pbuf_find_rw(const pbuf_t *a, pbuf_func_find_rw_t pred, void *arg);
/* Calls func(item, arg) for every item; func must not add or remove items. */
void pbuf_foreach(const pbuf_t *a, pbuf_func_foreach_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *a, pbuf_func_foreach_ro_t func, const void *arg);

/* Removing; each returns the number of items removed. With `pack` the kept items close up and
 * empty slots disappear; without it they stay in their slots and only the tail is cut. */
/* The items for which pred(item, arg) is non-zero go, each released by `func_free` (which may
 * differ from the array's own). */
int pbuf_removebyfunc2(pbuf_t *a, pbuf_func_find_rw_t pred, void *arg, pbuf_func_free_t func_free,
                       int pack);
/* The same, released by the array's free function, packing. */
int pbuf_removebyfunc(pbuf_t *a, pbuf_func_find_rw_t pred, void *arg);
int pbuf_removebyfunc2_ro(pbuf_t *a, pbuf_func_find_ro_t pred, const void *arg,
                          pbuf_func_free_t func_free, int pack);
int pbuf_removebyfunc_ro(pbuf_t *a, pbuf_func_find_ro_t pred, const void *arg);
/* Every slot holding that address goes (packing); the item is released once, by `func_free`. */
int pbuf_remove2(pbuf_t *a, void *item, pbuf_func_free_t func_free);
/* The same with the array's free function. */
int pbuf_remove(pbuf_t *a, void *item);
/* Squeezes out the empty slots; returns how many there were. */
int pbuf_compress(pbuf_t *a);
/* Releases the item in that slot and leaves the slot empty (trailing empty slots are cut): 1, or 0
 * when the slot was empty or out of range. */
int pbuf_clearat(pbuf_t *a, int index);
/* Removes slot 0's item without releasing it (NULL when slot 0 is empty); packs the array. */
void *pbuf_extractfirst(pbuf_t *a);
/* Removes the last slot and hands its item over unreleased (NULL when it was empty or the array
 * is). */
void *pbuf_extractlast(pbuf_t *a);

/* Ordering. */
/* Sorts the slots with qsort; `cmp` receives slot addresses and must accept empty slots where the
 * array has them. */
void pbuf_sort(pbuf_t *a, pbuf_func_qsort_t cmp);
/* On a sorted array keeps the first of each run of items the comparator calls equal (0) and
 * releases the others. */
void pbuf_unique(pbuf_t *a, pbuf_func_qsort_t cmp);
/* A cyclic shuffle: every item leaves its slot. */
void pbuf_randomize(pbuf_t *a);

/* Comparators offered to callers. */
/* A find predicate: 1 when the item is `arg` itself. */
int pbuf_cmp_pointer(void *item, const void *arg);
/* Orders two items by address (a pbuf_func_sort_t). */
int pbuf_diff_pointer(const void *a, const void *b);
/* The same for qsort: orders two slots by the addresses they hold (a pbuf_func_qsort_t). */
int pbuf_diff_pointer2(const void *slot_a, const void *slot_b);

#ifdef __cplusplus
}
#endif

#endif
