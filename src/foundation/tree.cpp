/*
 * Maps non-empty byte strings to pointers with one tree level per key byte. Every byte but the
 * last picks a child node, and the last picks a slot in the value array of the node reached. A
 * node's two arrays share one base, floor_ix, so they have to be shifted together. Storing creates
 * the missing nodes on the path, while look-ups and removals create none. Removal leaves emptied
 * nodes behind, and a trim pass run every so often releases them. No lock is taken here.
 */
#include "foundation/tree.h"

#include <kyt/memory.h>

namespace {

void free_node(void *p) { tree_free(static_cast<tree_t *>(p)); }

tree_t *new_node(tree_func_free_t func_free) {
  auto t = static_cast<tree_t *>(ovk_calloc(1, sizeof(tree_t)));
  // Zero is a real floor (bytes 0 to 15), so -1 marks a node that has no slots yet.
  t->floor_ix = -1;
  t->func_free = func_free;
  return t;
}

// Makes byte c addressable in the node's arrays (lowering the floor when needed) and returns its
// slot.
int place(tree_t *t, unsigned char c) {
  // Floors are multiples of 16. Storing 'a' (97) first gives floor 96 and slot 1; storing '0' (48)
  // next shifts both arrays by 48, so '0' gets slot 0 and 'a' moves to slot 49. Slots worked out
  // before a shift are stale.
  const int low = c & ~15;
  if (t->floor_ix == -1) {
    t->floor_ix = low;
  } else if (low < t->floor_ix) {
    pbuf_move(t->children, t->floor_ix - low);
    pbuf_move(t->v, t->floor_ix - low);
    t->floor_ix = low;
  }
  return c - t->floor_ix;
}

// Slot of byte c in this node, or -1 when the node cannot hold it.
int slot_of(const tree_t *t, unsigned char c) {
  if (t->floor_ix < 0 || c < t->floor_ix) return -1;
  return c - t->floor_ix;
}

// The node whose `v` array holds the key's value, or nullptr.
tree_t *value_node(const tree_t *t, const vbuf_t *key) {
  if (!t || !key || key->len == 0) return nullptr;
  auto p = reinterpret_cast<const unsigned char *>(key->ptr);
  tree_t *node = const_cast<tree_t *>(t);
  // Stops before the last byte: for "abc" it follows 'a' and 'b' and returns the node that keeps
  // 'c' in `v`. A one-byte key gives the root.
  for (uint32_t i = 0; i + 1 < key->len; i++) {
    const int slot = slot_of(node, p[i]);
    if (slot < 0) return nullptr;
    node = static_cast<tree_t *>(pbuf_getat(node->children, slot));
    if (!node) return nullptr;
  }
  return node;
}

// The key must not be empty. The cast keeps bytes from 128 up from turning negative.
int last_byte(const vbuf_t *key) { return static_cast<unsigned char>(key->ptr[key->len - 1]); }

template <typename Visit>
void walk(const tree_t *t, Visit &visit) {
  if (!t) return;
  // Children come first, so the value of "ab" is visited before that of "a".
  if (t->children) {
    for (int i = 0; i < t->children->used; i++) {
      walk(static_cast<const tree_t *>(t->children->ptr[i]), visit);
    }
  }
  if (t->v) {
    for (int i = 0; i < t->v->used; i++) {
      if (t->v->ptr[i]) visit(t->v->ptr[i]);
    }
  }
}

// Removes (and releases) the values the predicate matches, children first; each node visited
// counts towards its own trimming.
int remove_matching(tree_t *t, pbuf_func_find_rw_t pred, void *arg, pbuf_t **collect) {
  if (!t) return 0;
  int count = 0;
  if (t->children) {
    for (int i = 0; i < t->children->used; i++) {
      count += remove_matching(static_cast<tree_t *>(t->children->ptr[i]), pred, arg, collect);
    }
  }
  if (t->v) {
    for (int i = 0; i < t->v->used; i++) {
      void *value = t->v->ptr[i];
      if (!value || !pred(value, arg)) continue;
      if (collect) {
        // Handed over, not released: the array takes the tree's way of releasing them.
        if (!*collect) *collect = pbuf_create(4, 0, t->func_free);
        pbuf_append(*collect, value);
        t->v->ptr[i] = nullptr;
        while (t->v->used > 0 && !t->v->ptr[t->v->used - 1]) t->v->used--;
      } else {
        pbuf_clearat(t->v, i);
      }
      count++;
    }
  }
  // Trimming a node releases only nodes below it, so the caller's loop over its own children stays
  // valid.
  tree_trim_sometimes(t);
  return count;
}

bool has_items(const pbuf_t *a) {
  if (!a) return false;
  for (int i = 0; i < a->used; i++) {
    if (a->ptr[i]) return true;
  }
  return false;
}

// Releases empty children; true when the node itself keeps nothing.
bool trim_node(tree_t *t) {
  if (t->children) {
    for (int i = 0; i < t->children->used; i++) {
      auto child = static_cast<tree_t *>(t->children->ptr[i]);
      // The child is trimmed before it is judged, so a whole chain of empty nodes goes in one
      // pass.
      if (child && trim_node(child)) pbuf_clearat(t->children, i);
    }
  }
  return !has_items(t->children) && !has_items(t->v);
}

}  // namespace

extern "C" {

tree_t *tree_create(tree_func_free_t func_free) { return new_node(func_free); }

void tree_free(tree_t *t) {
  if (!t) return;
  pbuf_free(t->children);
  pbuf_free(t->v);
  ovk_free(t);
}

void tree_clear(tree_t *t) {
  if (!t) return;
  pbuf_clear(t->children);
  pbuf_clear(t->v);
  // Correct only because both arrays are emptied: no slot is left that counts from the old floor.
  t->floor_ix = -1;
}

void tree_setvalue(tree_t *t, const vbuf_t *key, void *value) {
  if (!t || !key || key->len == 0) return;
  // A null slot means "absent", so storing null is a removal and builds no path.
  if (value == nullptr) {
    tree_remove(t, key, nullptr);
    return;
  }
  auto p = reinterpret_cast<const unsigned char *>(key->ptr);
  tree_t *node = t;
  for (uint32_t i = 0; i + 1 < key->len; i++) {
    const int slot = place(node, p[i]);
    if (!node->children) node->children = pbuf_create(4, 0, free_node);
    auto child = static_cast<tree_t *>(pbuf_getat(node->children, slot));
    if (!child) {
      // Each node inherits the release function, so values are released alike at every depth.
      child = new_node(node->func_free);
      pbuf_putat(node->children, slot, child);
    }
    node = child;
  }
  // This may lower the floor and so shift the children too.
  const int slot = place(node, p[key->len - 1]);
  if (!node->v) node->v = pbuf_create(4, 0, node->func_free);
  pbuf_putat(node->v, slot, value);
}

void *tree_getvalue(const tree_t *t, const vbuf_t *key) {
  const tree_t *node = value_node(t, key);
  if (!node) return nullptr;
  const int slot = slot_of(node, static_cast<unsigned char>(last_byte(key)));
  return slot < 0 ? nullptr : pbuf_getat(node->v, slot);
}

void tree_remove(tree_t *t, const vbuf_t *key, int *removed) {
  // Set first, so the caller reads 0 on the early return as well.
  if (removed) *removed = 0;
  if (!t || !key || key->len == 0) return;
  tree_t *node = value_node(t, key);
  if (node) {
    const int slot = slot_of(node, static_cast<unsigned char>(last_byte(key)));
    if (slot >= 0 && pbuf_clearat(node->v, slot) && removed) *removed = 1;
  }
  tree_trim_sometimes(t);
}

void tree_foreach(tree_t *t, pbuf_func_foreach_t func, void *arg) {
  if (!t || !func) return;
  auto visit = [&](void *value) { func(value, arg); };
  walk(t, visit);
}

// Walks the whole tree on each call, as no total is kept; a null tree counts 0.
int tree_count(const tree_t *t) {
  int n = 0;
  auto visit = [&](void *) { n++; };
  walk(t, visit);
  return n;
}

int tree_removebyfunc(tree_t *t, pbuf_func_find_rw_t pred, void *arg) {
  if (!t || !pred) return 0;
  return remove_matching(t, pred, arg, nullptr);
}

pbuf_t *tree_extractbyfunc(tree_t *t, pbuf_func_find_rw_t pred, void *arg) {
  if (!t || !pred) return nullptr;
  // Stays null when nothing matches, since the array is created at the first match.
  pbuf_t *found = nullptr;
  remove_matching(t, pred, arg, &found);
  return found;
}

void tree_trim(tree_t *t) {
  if (t) trim_node(t);
}

void tree_trim_sometimes(tree_t *t) {
  if (!t) return;
  // A new node's counter is 0, so its first call trims at once; after that every 100th call does.
  if (--t->trimcounter <= 0) {
    tree_trim(t);
    t->trimcounter = 100;
  }
}

}  // extern "C"
