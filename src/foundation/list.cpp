/*
 * Puts one thread-safe front over interchangeable ordered collections. A process-wide table maps a
 * list type to the registrar that fills a new list's operation slots, so registration must come
 * before creation. An operation then checks that its slot is filled, takes the mutex of `nonempty`
 * and calls the implementation. Changes go on to refresh the lock-free `count` and broadcast to
 * sleepers, except that the timed extraction wakes nobody. `isdirty` lives under the same mutex
 * and carries a wake-up to a thread that is not yet asleep.
 */
#include "foundation/list.h"

#include <mutex>

#include <kyt/memory.h>
#include "foundation/log.h"

namespace {

// Created on first use (so a registration from another module's static initialiser finds it) and
// released with its entries at process exit. Filled before threads start, only read afterwards.
class RegistrarTable {
 public:
  RegistrarTable() : entries_(pbuf_create(4, 0, nullptr)) {}
  ~RegistrarTable() { pbuf_free(entries_); }
  // A copy would free the same entry array a second time.
  RegistrarTable(const RegistrarTable &) = delete;
  RegistrarTable &operator=(const RegistrarTable &) = delete;

  pbuf_t *entries() { return entries_; }

 private:
  pbuf_t *entries_;
};

pbuf_t *registrar_table() {
  static RegistrarTable table;
  return table.entries();
}

// Scans in order of registration, so a registrar added for a type before the defaults takes
// precedence over the built-in one.
list_registrar_t find_registrar(listtype_t type) {
  pbuf_t *t = registrar_table();
  for (int i = 0; i < t->used; i++) {
    auto e = static_cast<list_registrarentry_t *>(t->ptr[i]);
    if (e && e->type == type) return e->registrar;
  }
  return nullptr;
}

list_t *create(const char *caller, listtype_t type, list_compare_func_t compare,
               list_destroy_func_t destroy) {
  list_registrar_t registrar = find_registrar(type);
  if (!registrar) {
    xlog(XLOG_ERROR, "%s: Internal error: Can't find list type %d\n", caller,
         static_cast<int>(type));
    return nullptr;
  }
  // Zeroed memory matters: a slot the registrar leaves unset stays NULL, which the operations test
  // before calling, and `count` and `isdirty` start at 0.
  auto l = static_cast<list_t *>(ovk_calloc(1, sizeof(list_t)));
  l->permanentlock = mutex_create();
  l->nonempty = ovkcond_create();
  l->item_destroy_func = destroy;
  registrar(l, compare);
  return l;
}

void wake_all(list_t *l) { ovkcond_broadcast_locked(l->nonempty); }

// REQUIRES: l->nonempty->mutex held, after every change of the items.
void recount(list_t *l) {
  if (l->func_size) __atomic_store_n(&l->count, l->func_size(l->list), __ATOMIC_RELAXED);
}

// REQUIRES: l->nonempty->mutex held.
bool holds_items(list_t *l) { return l->func_size && l->func_size(l->list) > 0; }

// The group walk over an implementation without one of its own: the plain walk, with the
// predicate not asked about the rest of a group it ruled out.
struct GroupWalk {
  list_compare_func_t group;
  list_pick_func_t pred;
  void *arg;
  const void *ruled_out;  // the item that ruled out its group; NULL: none
};

// With a group compare on priority and items of priority 1, 1, 1, 2: if the predicate skips at the
// first, the next two compare equal to it and are passed over unasked; the 2 differs, so
// `ruled_out` is cleared and the predicate is asked again. `ruled_out` stays valid because the
// walk removes nothing before it ends and the list's mutex is held throughout.
int pick_in_groups(void *item, void *a) {
  auto w = static_cast<GroupWalk *>(a);
  if (w->ruled_out && w->group(w->ruled_out, item) == 0) return 0;
  w->ruled_out = nullptr;
  const int r = w->pred(item, w->arg);
  // SKIP_GROUP is non-zero, so it must be told apart here; passed on as it is, it would make the
  // walk extract the refused item.
  if (r != LIST_PICK_SKIP_GROUP) return r != LIST_PICK_NO;
  w->ruled_out = item;
  return 0;
}

}  // namespace

extern "C" {

void list_add_registrar(listtype_t type, list_registrar_t registrar) {
  if (!registrar) return;
  auto e = static_cast<list_registrarentry_t *>(ovk_malloc(sizeof(list_registrarentry_t)));
  e->type = type;
  e->registrar = registrar;
  pbuf_append(registrar_table(), e);
}

void list_register_defaults(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_VOREL, avl_vorel_register);
  });
}

list_t *list_create(listtype_t type, list_compare_func_t compare, list_destroy_func_t destroy) {
  return create(__func__, type, compare, destroy);
}

list_t *list_create_fast(listtype_t type, list_compare_func_t compare) {
  return create(__func__, type, compare, nullptr);
}

// No other thread may still use the list. The lock and the condition go before the items, so an
// item's destroy function must not call back into this list.
void list_destroy(list_t *l) {
  if (!l) return;
  mutex_destroy(l->permanentlock);
  ovkcond_free(l->nonempty);
  if (l->func_destroy) l->func_destroy(l->list, l->item_destroy_func);
  ovk_free(l);
}

int list_lock(list_t *l) {
  if (!l) return 0;
  mutex_lock(l->permanentlock);
  return 1;
}

void list_unlock(list_t *l) {
  if (l) mutex_unlock(l->permanentlock);
}

void list_unlock_ptr(list_t **pl) {
  if (!pl) return;
  list_unlock(*pl);
  *pl = nullptr;
}

int list_size_relaxed(const list_t *l) {
  return l ? __atomic_load_n(&l->count, __ATOMIC_RELAXED) : 0;
}

int list_size(list_t *l) {
  if (!l || !l->func_size) return 0;
  kyt::CondLock g(l->nonempty);
  return l->func_size(l->list);
}

// An item should not be NULL: the extracting operations return NULL for "nothing there" and would
// skip the recount.
void list_insert(list_t *l, void *item) {
  if (!l || !l->func_insert) return;
  kyt::CondLock g(l->nonempty);
  l->func_insert(l->list, item);
  recount(l);
  wake_all(l);
}

void list_insert_many(list_t *l, void *const *items, int n) {
  if (!l || !l->func_insert || !items || n <= 0) return;
  kyt::CondLock g(l->nonempty);
  for (int i = 0; i < n; i++) l->func_insert(l->list, items[i]);
  recount(l);
  wake_all(l);
}

void list_insertx(list_t *l, void *item) {
  if (!l) return;
  // The tree has no insertx of its own: its insert already puts an item after its equals.
  list_func_insertx_t insert = l->func_insertx ? l->func_insertx : l->func_insert;
  if (!insert) return;
  kyt::CondLock g(l->nonempty);
  insert(l->list, item);
  recount(l);
  l->isdirty = 1;
  wake_all(l);
}

void *list_extractfirst(list_t *l) {
  if (!l || !l->func_extractfirst) return nullptr;
  kyt::CondLock g(l->nonempty);
  // Cleared even when the list turns out to be empty, so an earlier wake-up request does not
  // outlast an extraction attempt.
  l->isdirty = 0;
  void *item = l->func_extractfirst(l->list);
  if (item) {
    recount(l);
    wake_all(l);
  }
  return item;
}

void *list_extract(list_t *l, const void *key) {
  if (!l || !l->func_extract) return nullptr;
  kyt::CondLock g(l->nonempty);
  l->isdirty = 0;
  void *item = l->func_extract(l->list, key);
  if (item) {
    recount(l);
    wake_all(l);
  }
  return item;
}

void *list_extractbyfunc(list_t *l, list_extract_all_func_t pred, void *arg) {
  if (!l || !pred || !l->func_extractbyfunc) return nullptr;
  kyt::CondLock g(l->nonempty);
  l->isdirty = 0;
  void *item = l->func_extractbyfunc(l->list, pred, arg);
  if (item) {
    recount(l);
    wake_all(l);
  }
  return item;
}

void *list_extractbygroup(list_t *l, list_compare_func_t group, list_pick_func_t pred, void *arg) {
  if (!l || !group || !pred) return nullptr;
  kyt::CondLock g(l->nonempty);
  l->isdirty = 0;
  void *item = nullptr;
  if (l->func_extractbygroup) {
    item = l->func_extractbygroup(l->list, group, pred, arg);
  } else if (l->func_extractbyfunc) {
    // The linked list leaves the group slot empty and comes this way. The walk state can live on
    // the stack since it is needed only during the call.
    GroupWalk w{group, pred, arg, nullptr};
    item = l->func_extractbyfunc(l->list, pick_in_groups, &w);
  }
  if (item) {
    recount(l);
    wake_all(l);
  }
  return item;
}

pbuf_t *list_extractall(list_t *l, list_extract_all_func_t pred, void *arg) {
  if (!l || !pred || !l->func_extractall) return nullptr;
  kyt::CondLock g(l->nonempty);
  l->isdirty = 0;
  pbuf_t *items = l->func_extractall(l->list, pred, arg);
  // An implementation that returns an empty array for no match also gets here; sleepers may then
  // wake with nothing changed.
  if (items) {
    recount(l);
    wake_all(l);
  }
  return items;
}

void list_foreach(list_t *l, list_foreach_func_t func, void *arg) {
  if (!l || !func || !l->func_foreach) return;
  kyt::CondLock g(l->nonempty);
  l->func_foreach(l->list, func, arg);
}

void *list_search(list_t *l, list_search_func_t pred, void *arg) {
  if (!l || !pred) return nullptr;
  kyt::CondLock g(l->nonempty);
  return l->func_xsearch ? l->func_xsearch(l->list, pred, arg) : nullptr;
}

// The mutex is released on return, so the item stays valid only while nobody else extracts and
// frees it; callers that go on using it need a lock shared with those who remove.
void *list_find(list_t *l, const void *key) {
  if (!l || !l->func_find) return nullptr;
  kyt::CondLock g(l->nonempty);
  return l->func_find(l->list, key);
}

void list_wakeup(list_t *l) {
  if (!l) return;
  kyt::CondLock g(l->nonempty);
  l->isdirty = 1;
  wake_all(l);
}

void list_setdirty(list_t *l, int flag) {
  if (!l) return;
  kyt::CondLock g(l->nonempty);
  l->isdirty = flag;
}

int list_timedwait(list_t *l, int ms) {
  if (!l) return 0;
  kyt::CondLock g(l->nonempty);
  // Items already there need no wake-up: the one their insert sent may have come before this
  // wait (list_insert sets no flag; another extraction may have cleared it).
  if (holds_items(l)) return 1;
  int rc = 0;
  // After list_wakeup on an empty list with nobody asleep, the flag is 1: this call skips the
  // sleep, clears the flag and returns 0, and the next call sleeps.
  if (!l->isdirty) rc = ovkcond_wait(l->nonempty, ms);
  // Looked at again because the mutex is given up during the sleep: an item may have arrived just
  // as the time ran out, or another thread may have taken the one that caused the wake-up.
  if (holds_items(l)) return 1;
  l->isdirty = 0;
  return rc;
}

void *list_timed_extractfirst(list_t *l, int ms) {
  if (!l || !l->func_extractfirst) return nullptr;
  kyt::CondLock g(l->nonempty);
  void *item = l->func_extractfirst(l->list);
  // Only one retry: if another thread was faster, or the wake-up brought no item, the result is
  // NULL before `ms` has passed. Callers that need the full wait must loop.
  if (!item && ovkcond_wait(l->nonempty, ms) == 0) item = l->func_extractfirst(l->list);
  if (item) recount(l);
  return item;
}

}  // extern "C"
