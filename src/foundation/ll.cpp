// The linked-list implementation of list_t (LISTTYPE_LL): one heap node per item, kept in the
// order of the compare function. It never locks: the facade holds the list's mutex around every
// call.
#include <kyt/memory.h>
#include "foundation/list.h"

namespace {

struct llnode_t {
  llnode_t *prev;
  llnode_t *next;
  void *data;
};

struct ll_t {
  llnode_t *head;
  llnode_t *tail;
  int size;
  list_compare_func_t func;
};

// Links `node` before `before`, or at the tail when `before` is NULL.
void ll_add(ll_t *ll, llnode_t *node, llnode_t *before) {
  if (!ll->head) {
    node->prev = node->next = nullptr;
    ll->head = ll->tail = node;
  } else if (before) {
    node->next = before;
    node->prev = before->prev;
    if (before->prev) {
      before->prev->next = node;
    } else {
      ll->head = node;
    }
    before->prev = node;
  } else {
    node->prev = ll->tail;
    node->next = nullptr;
    ll->tail->next = node;
    ll->tail = node;
  }
  ll->size++;
}

llnode_t *new_node(void *item) {
  auto n = static_cast<llnode_t *>(ovk_calloc(1, sizeof(llnode_t)));
  n->data = item;
  return n;
}

// Unlinks and frees the node; returns its item.
void *ll_remove(ll_t *ll, llnode_t *n) {
  if (n->prev) {
    n->prev->next = n->next;
  } else {
    ll->head = n->next;
  }
  if (n->next) {
    n->next->prev = n->prev;
  } else {
    ll->tail = n->prev;
  }
  ll->size--;
  void *item = n->data;
  ovk_free(n);
  return item;
}

// Without a compare function an item equals only itself.
bool equal(const ll_t *ll, const void *key, const void *item) {
  return ll->func ? ll->func(key, item) == 0 : key == item;
}

llnode_t *first_equal(const ll_t *ll, const void *key) {
  for (llnode_t *n = ll->head; n; n = n->next) {
    if (equal(ll, key, n->data)) return n;
  }
  return nullptr;
}

void ll_destroy(void *impl, list_destroy_func_t item_destroy) {
  auto ll = static_cast<ll_t *>(impl);
  for (llnode_t *n = ll->head; n;) {
    llnode_t *next = n->next;
    if (item_destroy != PBUF_NOFREE) {
      if (item_destroy) {
        item_destroy(n->data);
      } else {
        ovk_free(n->data);
      }
    }
    ovk_free(n);
    n = next;
  }
  ovk_free(ll);
}

int ll_size(void *impl) { return static_cast<ll_t *>(impl)->size; }

// Before the first item that is greater than or equal to the new one.
void ll_insert(void *impl, void *item) {
  auto ll = static_cast<ll_t *>(impl);
  llnode_t *at = ll->head;
  if (ll->func) {
    while (at && ll->func(item, at->data) > 0) at = at->next;
  }
  ll_add(ll, new_node(item), at);
}

// After the last item that is less than or equal to the new one.
void ll_insertx(void *impl, void *item) {
  auto ll = static_cast<ll_t *>(impl);
  llnode_t *at = ll->tail;
  if (ll->func) {
    while (at && ll->func(item, at->data) < 0) at = at->prev;
  }
  ll_add(ll, new_node(item), at ? at->next : ll->head);
}

void *ll_extractfirst(void *impl) {
  auto ll = static_cast<ll_t *>(impl);
  return ll->head ? ll_remove(ll, ll->head) : nullptr;
}

void ll_foreach(void *impl, list_foreach_func_t func, void *arg) {
  for (llnode_t *n = static_cast<ll_t *>(impl)->head; n; n = n->next) func(n->data, arg);
}

void *ll_xsearch(void *impl, list_search_func_t pred, void *arg) {
  for (llnode_t *n = static_cast<ll_t *>(impl)->head; n; n = n->next) {
    if (pred(n->data, arg)) return n->data;
  }
  return nullptr;
}

void *ll_find(void *impl, const void *key) {
  llnode_t *n = first_equal(static_cast<ll_t *>(impl), key);
  return n ? n->data : nullptr;
}

void *ll_extract(void *impl, const void *key) {
  auto ll = static_cast<ll_t *>(impl);
  llnode_t *n = first_equal(ll, key);
  return n ? ll_remove(ll, n) : nullptr;
}

void *ll_extractbyfunc(void *impl, list_extract_all_func_t pred, void *arg) {
  auto ll = static_cast<ll_t *>(impl);
  for (llnode_t *n = ll->head; n; n = n->next) {
    if (pred(n->data, arg)) return ll_remove(ll, n);
  }
  return nullptr;
}

pbuf_t *ll_extractall(void *impl, list_extract_all_func_t pred, void *arg) {
  auto ll = static_cast<ll_t *>(impl);
  pbuf_t *out = nullptr;
  for (llnode_t *n = ll->head; n;) {
    llnode_t *next = n->next;
    if (pred(n->data, arg)) {
      if (!out) out = pbuf_create(4, 0, PBUF_NOFREE);
      pbuf_append(out, ll_remove(ll, n));
    }
    n = next;
  }
  return out;
}

}  // namespace

extern "C" void ll_register(list_t *list, list_compare_func_t compare) {
  if (!list) return;
  auto ll = static_cast<ll_t *>(ovk_calloc(1, sizeof(ll_t)));
  ll->func = compare;
  list->list = ll;
  list->func_destroy = ll_destroy;
  list->func_size = ll_size;
  list->func_insert = ll_insert;
  list->func_insertx = ll_insertx;
  list->func_extractfirst = ll_extractfirst;
  list->func_foreach = ll_foreach;
  list->func_xsearch = ll_xsearch;
  list->func_find = ll_find;
  list->func_extract = ll_extract;
  list->func_extractbyfunc = ll_extractbyfunc;
  list->func_extractall = ll_extractall;
}
