/* list_t: the thread-safe ordered collection under every queue, job list and expiry list.
 *
 * A list pairs a caller lock, a condition with its own mutex and a table of operations
 * filled by the implementation chosen at creation (see list.h for the types and the functions).
 * Every operation takes the condition's mutex (nonempty->mutex) for its whole run, callbacks
 * included: a compare function, visitor or predicate runs with it held and must not call any
 * operation of the same list (the mutex is not recursive, so it would deadlock). Items are opaque
 * pointers; the list owns them only in that it releases what is left in it when destroyed. */
#ifndef KYT_FOUNDATION_LISTTYPE_H
#define KYT_FOUNDATION_LISTTYPE_H

#include <kyt/pbuf.h>
#include "foundation/cond.h"
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Orders two items: negative, 0 or positive. */
typedef int (*list_compare_func_t)(const void *a, const void *b);
/* Releases one item. */
typedef void (*list_destroy_func_t)(void *item);
/* Visits one item; the result is ignored. */
typedef int (*list_foreach_func_t)(void *item, void *arg);
/* Predicates: non-zero for a match. */
typedef int (*list_extract_all_func_t)(void *item, void *arg);
typedef int (*list_search_func_t)(void *item, void *arg);
/* Answers of the predicate of list_extractbygroup. */
typedef enum list_pick_e {
  LIST_PICK_NO = 0,         /* not this item: go on with the next */
  LIST_PICK_YES = 1,        /* this item: extract it and stop */
  LIST_PICK_SKIP_GROUP = 2, /* neither this item nor any later one of its group */
} list_pick_t;
typedef int (*list_pick_func_t)(void *item, void *arg);

/* The eleven operations of an implementation, called on its object (`list`). */
typedef void (*list_func_destroy_t)(void *impl, list_destroy_func_t item_destroy);
typedef int (*list_func_size_t)(void *impl);
typedef void (*list_func_insert_t)(void *impl, void *item);
typedef void (*list_func_insertx_t)(void *impl, void *item);
typedef void *(*list_func_extractfirst_t)(void *impl);
typedef void (*list_func_foreach_t)(void *impl, list_foreach_func_t func, void *arg);
typedef void *(*list_func_xsearch_t)(void *impl, list_search_func_t pred, void *arg);
typedef void *(*list_func_find_t)(void *impl, const void *key);
typedef void *(*list_func_extract_t)(void *impl, const void *key);
typedef void *(*list_func_extractbyfunc_t)(void *impl, list_extract_all_func_t pred, void *arg);
typedef pbuf_t *(*list_func_extractall_t)(void *impl, list_extract_all_func_t pred, void *arg);
/* An operation beyond the eleven: may be left empty (the facade then walks with extractbyfunc). */
typedef void *(*list_func_extractbygroup_t)(void *impl, list_compare_func_t group,
                                            list_pick_func_t pred, void *arg);

typedef struct list_s {
  int type;               /* left 0; nothing reads it */
  mutex_t *permanentlock; /* list_lock / list_unlock; taken before the condition's mutex */
  ovkcond_t *nonempty;    /* every operation runs under its mutex; waiters sleep on it */
  int isdirty;            /* 1: something new arrived or a wake-up was asked; guarded by nonempty */
  int count;  /* the size after the last change, written under nonempty's mutex (relaxed atomic
               * stores), read without a lock by list_size_relaxed */
  void *list; /* the implementation object */
  list_destroy_func_t item_destroy_func; /* NULL: ovk_free; PBUF_NOFREE: items not owned */
  list_func_destroy_t func_destroy;
  list_func_size_t func_size;
  list_func_insert_t func_insert;
  list_func_insertx_t func_insertx;
  list_func_extractfirst_t func_extractfirst;
  list_func_foreach_t func_foreach;
  list_func_xsearch_t func_xsearch;
  list_func_find_t func_find;
  list_func_extract_t func_extract;
  list_func_extractbyfunc_t func_extractbyfunc;
  list_func_extractall_t func_extractall;
  list_func_extractbygroup_t func_extractbygroup;
} list_t;

#ifdef __cplusplus
}
#endif

#endif
