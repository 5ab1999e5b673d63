/* The list facade, the registrar table of list implementations and the two implementations.
 *
 * Implementations register by type before any thread starts (list_register_defaults registers
 * both built-in ones); list_create then finds the registrar of the requested type.
 *
 * The two types differ where their orders differ:
 *  - LISTTYPE_LL, a sorted doubly linked list: list_insert puts a new item before its equals,
 *    list_insertx after them (first in, first out); without a compare function at the front and
 *    at the back. list_find and list_extract take the first equal item from the head (without a
 *    compare function: the item that is the key itself). list_extractall returns NULL when
 *    nothing matched.
 *  - LISTTYPE_AVL_VOREL, an AVL tree: list_insert and list_insertx both put a new item after its
 *    equals; list_find and list_extract take the first equal node met on the way down from the
 *    root; list_extractall always returns an array (empty when nothing matched).
 *
 * Every function accepts a NULL list and then does nothing (returning 0 or NULL). */
#ifndef KYT_FOUNDATION_LIST_H
#define KYT_FOUNDATION_LIST_H

#include "foundation/listtype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum listtype_e {
  LISTTYPE_LL = 0,
  LISTTYPE_AVL_VOREL = 1,
} listtype_t;

/* Creates the implementation object in list->list and fills the operation slots. */
typedef void (*list_registrar_t)(list_t *list, list_compare_func_t compare);

typedef struct list_registrarentry_s {
  listtype_t type;
  list_registrar_t registrar;
} list_registrarentry_t;

/* Appends a registrar; the first entry of a type wins. Call before threads start. */
void list_add_registrar(listtype_t type, list_registrar_t registrar);
/* The linked list for LISTTYPE_LL and the AVL tree for LISTTYPE_AVL_VOREL, once per process. */
void list_register_defaults(void);
void ll_register(list_t *list, list_compare_func_t compare);
void avl_vorel_register(list_t *list, list_compare_func_t compare);

/* NULL (with a logged internal error) when no implementation is registered for the type. */
list_t *list_create(listtype_t type, list_compare_func_t compare, list_destroy_func_t destroy);
/* Items left at destruction are released with ovk_free. */
list_t *list_create_fast(listtype_t type, list_compare_func_t compare);
/* Releases the items left in the list, then the list. */
void list_destroy(list_t *l);

/* Takes (list_lock) and releases the caller lock, for work that spans several calls; the
 * operations never take it. */
int list_lock(list_t *l);
void list_unlock(list_t *l);
void list_unlock_ptr(list_t **pl);

int list_size(list_t *l);
/* The size as the last operation left it, read without any lock (a relaxed atomic load): for a
 * cheap look on a hot path that may be a moment behind; 0 for NULL. */
int list_size_relaxed(const list_t *l);
/* Insert and wake every waiter; list_insertx also sets isdirty. */
void list_insert(list_t *l, void *item);
void list_insertx(list_t *l, void *item);
/* list_insert of n items in the order given, under one hold of the list's mutex and with one
 * wake-up: for a run of items that arrives at once (a store read back at start). */
void list_insert_many(list_t *l, void *const *items, int n);
/* The extracting operations clear isdirty and wake every waiter when they removed something.
 * Their predicate is required (NULL extracts nothing). */
void *list_extractfirst(list_t *l);
void *list_extract(list_t *l, const void *key);
void *list_extractbyfunc(list_t *l, list_extract_all_func_t pred, void *arg);
/* list_extractbyfunc for a predicate that can rule out the rest of a group at once: after
 * LIST_PICK_SKIP_GROUP the walk goes on at the first item that `group` puts after the refused
 * one, without showing the predicate the items in between. `group` (required) must order items by
 * a leading part of the list's order: items in list order are never out of order under it (on a
 * queue ordered by priority first, a compare of the priority alone). The tree finds the next group
 * with one descent from the root, so a walk over k groups costs O(k log n) however many items each
 * group holds; an implementation without the operation steps over the group item by item. */
void *list_extractbygroup(list_t *l, list_compare_func_t group, list_pick_func_t pred, void *arg);
/* The matching items in list order, in a new array that does not own them (free it with
 * pbuf_free). */
pbuf_t *list_extractall(list_t *l, list_extract_all_func_t pred, void *arg);
/* Every item in list order; no early stop. */
void list_foreach(list_t *l, list_foreach_func_t func, void *arg);
/* The first item in list order the predicate accepts, not removed. */
void *list_search(list_t *l, list_search_func_t pred, void *arg);
/* An item that compares equal to the key, not removed. */
void *list_find(list_t *l, const void *key);

/* Sets isdirty and wakes every waiter (tells worker threads to look at their stop flag). */
void list_wakeup(list_t *l);
void list_setdirty(list_t *l, int flag);
/* 1 at once when the list holds items. Otherwise does not sleep when isdirty is set (result 0),
 * else sleeps until woken or for ms milliseconds (ms <= 0: no limit; result 0 when woken,
 * ETIMEDOUT when the time ran out). Afterwards 1 when the list holds items; otherwise isdirty is
 * cleared and the earlier result stands. */
int list_timedwait(list_t *l, int ms);
/* The first item; when there is none, sleeps up to ms milliseconds (ms <= 0: no limit) and, when
 * woken in time, tries once more. Leaves isdirty alone and wakes nobody. */
void *list_timed_extractfirst(list_t *l, int ms);

#ifdef __cplusplus
}
#endif

#endif
