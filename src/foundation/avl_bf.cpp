/*
 * Keeps items sorted in a height-balanced tree and plugs that tree into the list facade as one of
 * its implementations. Insertion and deletion change the links at one place, then climb the parent
 * links, correcting balance factors and rotating until a subtree's height is unchanged. The
 * facade's functions go through the wrapper, which carries its own item count because the tree
 * keeps none; a removal made directly on the tree would leave that count wrong. Extracting
 * functions hand items out without destroying them, while destroying the list releases whatever is
 * still inside.
 */
#include "foundation/avl_bf.h"

#include <algorithm>
#include <cstdio>

#include <kyt/memory.h>
#include "foundation/list.h"

namespace {

avlnode *nil_of(avltree *t) { return &t->nil; }
// The real root hangs as the left child of a sentinel, so rotations and deletions at the top need
// no special case: replace_child simply updates root.left.
avlnode *first(avltree *t) { return t->root.left; }

void release(avltree *t, void *item) {
  if (t->destroy == PBUF_NOFREE) return;
  if (t->destroy) {
    t->destroy(item);
  } else {
    ovk_free(item);
  }
}

// Puts `to` where `from` hangs below its parent.
void replace_child(avlnode *from, avlnode *to) {
  avlnode *p = from->parent;
  if (p->left == from) {
    p->left = to;
  } else {
    p->right = to;
  }
}

void rotate_left(avltree *t, avlnode *x) {
  avlnode *y = x->right;
  x->right = y->left;
  // The empty-leaf sentinel is shared by the whole tree, so its parent link is left alone here.
  if (y->left != nil_of(t)) y->left->parent = x;
  y->parent = x->parent;
  // Must run before x->parent changes, because replace_child finds the place to update through x's
  // old parent. Balance factors are left to the caller.
  replace_child(x, y);
  y->left = x;
  x->parent = y;
}

void rotate_right(avltree *t, avlnode *x) {
  avlnode *y = x->left;
  x->left = y->right;
  if (y->right != nil_of(t)) y->right->parent = x;
  y->parent = x->parent;
  replace_child(x, y);
  y->right = x;
  x->parent = y;
}

// After a double rotation the new subtree root `r` had balance factor b; its new children are
// `lo` (left) and `hi` (right).
void settle_double(avlnode *r, avlnode *lo, avlnode *hi) {
  // Example: with b = -1, r's left subtree was one level deeper than its right. The deeper one
  // goes to `lo`, which becomes even (0); the shallower one goes to `hi`, which is left leaning
  // right (+1).
  const int b = r->bf;
  lo->bf = b == +1 ? -1 : 0;
  hi->bf = b == -1 ? +1 : 0;
  r->bf = 0;
}

// p leans two levels to the left; returns the new root of the subtree. Serves insertion (where
// the left child never balances) and deletion.
avlnode *fix_left(avltree *t, avlnode *p) {
  avlnode *l = p->left;
  if (l->bf == -1) {
    rotate_right(t, p);
    p->bf = l->bf = 0;
    return l;
  }
  // Reached by deletion only. The rotated subtree is as high as before, and the non-zero factor
  // left in its new root tells rebalance_delete to stop climbing.
  if (l->bf == 0) {
    rotate_right(t, p);
    l->bf = +1;
    p->bf = -1;
    return l;
  }
  avlnode *lr = l->right;
  rotate_left(t, l);
  rotate_right(t, p);
  settle_double(lr, l, p);
  return lr;
}

// Mirror image of fix_left for a right side two levels too high. The stored factor of p still
// reads +1 on entry: a lean of two is acted on at once and not written to bf.
avlnode *fix_right(avltree *t, avlnode *p) {
  avlnode *r = p->right;
  if (r->bf == +1) {
    rotate_left(t, p);
    p->bf = r->bf = 0;
    return r;
  }
  if (r->bf == 0) {
    rotate_left(t, p);
    r->bf = -1;
    p->bf = +1;
    return r;
  }
  avlnode *rl = r->left;
  rotate_right(t, r);
  rotate_left(t, p);
  settle_double(rl, p, r);
  return rl;
}

// The subtree at q grew by one level.
void rebalance_insert(avltree *t, avlnode *q) {
  while (q != first(t)) {
    avlnode *p = q->parent;
    if (q == p->left) {
      if (p->bf == +1) {
        // The new level fills the shallower side, so p's height is unchanged and nothing above it
        // needs correcting.
        p->bf = 0;
        return;
      }
      if (p->bf == 0) {
        p->bf = -1;
        q = p;
        continue;
      }
      // p already leaned left, so it is now two levels off. One single or double rotation brings
      // the subtree back to its height before the insertion, which ends the climb.
      fix_left(t, p);
      return;
    }
    if (p->bf == -1) {
      p->bf = 0;
      return;
    }
    if (p->bf == 0) {
      p->bf = +1;
      q = p;
      continue;
    }
    fix_right(t, p);
    return;
  }
}

// The subtree at q is about to lose one level.
void rebalance_delete(avltree *t, avlnode *q) {
  while (q != first(t)) {
    avlnode *p = q->parent;
    if (q == p->left) {
      if (p->bf == -1) {
        // The deeper side shrinks, so p becomes even but one level lower, and its parent has to be
        // corrected too.
        p->bf = 0;
        q = p;
        continue;
      }
      if (p->bf == 0) {
        // p was even: the other side still holds its height, so the loss stops here.
        p->bf = +1;
        return;
      }
      avlnode *r = fix_right(t, p);
      if (r->bf == -1) return;  // the subtree kept its height
      q = r;
      continue;
    }
    if (p->bf == +1) {
      p->bf = 0;
      q = p;
      continue;
    }
    if (p->bf == 0) {
      p->bf = -1;
      return;
    }
    avlnode *l = fix_left(t, p);
    if (l->bf == +1) return;
    q = l;
  }
}

// Takes a spare node before asking the allocator. Its fields hold old or undefined values, so
// avl_insert has to set each one.
avlnode *new_node(avltree *t) {
  avlnode *n = t->spare;
  if (!n) return static_cast<avlnode *>(ovk_malloc(sizeof(avlnode)));
  t->spare = n->left;
  t->nspare--;
  return n;
}

void free_node(avltree *t, avlnode *n) {
  if (t->nspare >= AVL_SPARE_NODES) {
    ovk_free(n);
    return;
  }
  n->left = t->spare;
  t->spare = n;
  t->nspare++;
}

// Children go before their parent because the node is freed last. Nodes skip the spare list, which
// avl_destroy empties separately.
void destroy_subtree(avltree *t, avlnode *n) {
  if (n == nil_of(t)) return;
  destroy_subtree(t, n->left);
  destroy_subtree(t, n->right);
  release(t, n->data);
  ovk_free(n);
}

// Recursive walk whose first non-zero result is passed up through every level, ending it. The
// callback must not change the tree, since the links of n are read again after it returns.
int apply(avltree *t, avlnode *n, avltree_apply_func_t func, void *arg, avltraversal order) {
  if (n == nil_of(t)) return 0;
  int rc = 0;
  if (order == PREORDER && (rc = func(n->data, arg)) != 0) return rc;
  if ((rc = apply(t, n->left, func, arg, order)) != 0) return rc;
  if (order == INORDER && (rc = func(n->data, arg)) != 0) return rc;
  if ((rc = apply(t, n->right, func, arg, order)) != 0) return rc;
  if (order == POSTORDER) rc = func(n->data, arg);
  return rc;
}

// Height of the subtree, or -1 when a balance factor is wrong somewhere below.
int checked_height(avltree *t, avlnode *n) {
  if (n == nil_of(t)) return 0;
  const int l = checked_height(t, n->left);
  const int r = checked_height(t, n->right);
  // Example: a left height of 1 and a right height of 2 need bf +1 and give 3. A -1 from either
  // side is passed up unchanged.
  if (l < 0 || r < 0 || r - l != n->bf || n->bf < -1 || n->bf > 1) return -1;
  return 1 + std::max(l, r);
}

int height(avltree *t, avlnode *n) {
  return n == nil_of(t) ? 0 : 1 + std::max(height(t, n->left), height(t, n->right));
}

void print_node(avltree *t, FILE *fp, avlnode *n, int depth, const char *label) {
  if (n == nil_of(t)) return;
  print_node(t, fp, n->right, depth + 1, "R");
  std::fprintf(fp, "%*s%s: ", depth * 8, "", label);
  if (t->print) t->print(fp, n->data);
  std::fprintf(fp, " (%s%d)\n", n->bf >= 0 ? "+" : "", n->bf);
  print_node(t, fp, n->left, depth + 1, "L");
}

// The walk of foreach, extract-by-function and extract-all: in order from the smallest item. A
// visitor sees every item; otherwise the predicate (NULL: everything) picks items, which are
// removed and appended to `out`, or, without `out`, the walk ends at the first match. Returns the
// first item picked.
void *walk(avl_vorel_t *v, avltree_match_func_t visitor, avltree_match_func_t pred, void *arg,
           pbuf_t *out) {
  avltree *t = v->tree;
  void *picked = nullptr;
  avlnode *n = t->min;
  while (n) {
    if (visitor) {
      // The visitor's result is ignored. It must not remove the current node, whose links are
      // needed to find the next one.
      visitor(n->data, arg);
    } else if (!pred || pred(n->data, arg)) {
      // The deletion itself supplies the next position: with two children the node n stays and
      // receives the following item, so stepping on from n would skip that item.
      void *item = avl_delete_and_continue(t, n, 1, &n);
      v->size--;
      if (!picked) picked = item;
      if (!out) break;
      pbuf_append(out, item);
      continue;
    }
    n = avl_successor(t, n);
  }
  return picked;
}

// The first node whose item `group` puts after `key`: one descent from the root.
avlnode *first_after(avltree *t, list_compare_func_t group, const void *key) {
  avlnode *found = nullptr;
  for (avlnode *n = first(t); n != nil_of(t);) {
    // `group` must agree with the tree's order, with equal groups adjacent. For groups A, A, B and
    // a key in A, both A nodes send the descent right and B is remembered as the answer.
    if (group(key, n->data) < 0) {
      found = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return found;
}

// list_t operations.

void vorel_destroy(void *impl, list_destroy_func_t) {
  // The destroy function passed in is ignored; the tree uses the one it took at registration.
  auto v = static_cast<avl_vorel_t *>(impl);
  avl_destroy(v->tree);
  ovk_free(v);
}

int vorel_size(void *impl) { return static_cast<avl_vorel_t *>(impl)->size; }

void vorel_insert(void *impl, void *item) {
  auto v = static_cast<avl_vorel_t *>(impl);
  avl_insert(v->tree, item);
  v->size++;
}

void *vorel_extractfirst(void *impl) {
  auto v = static_cast<avl_vorel_t *>(impl);
  if (!v->tree->min) return nullptr;
  v->size--;
  return avl_delete(v->tree, v->tree->min, 1);
}

void vorel_foreach(void *impl, list_foreach_func_t func, void *arg) {
  walk(static_cast<avl_vorel_t *>(impl), func, nullptr, arg, nullptr);
}

// In list order from the smallest node, stopping at the first match: a look at the first item
// costs no walk over the rest.
void *vorel_xsearch(void *impl, list_search_func_t pred, void *arg) {
  avltree *t = static_cast<avl_vorel_t *>(impl)->tree;
  for (avlnode *n = t->min; n; n = avl_successor(t, n)) {
    if (pred(n->data, arg)) return n->data;
  }
  return nullptr;
}

void *vorel_find(void *impl, const void *key) {
  avlnode *n = avl_find(static_cast<avl_vorel_t *>(impl)->tree, key);
  return n ? n->data : nullptr;
}

void *vorel_extract(void *impl, const void *key) {
  auto v = static_cast<avl_vorel_t *>(impl);
  avlnode *n = avl_find(v->tree, key);
  if (!n) return nullptr;
  v->size--;
  return avl_delete(v->tree, n, 1);
}

void *vorel_extractbyfunc(void *impl, list_extract_all_func_t pred, void *arg) {
  return walk(static_cast<avl_vorel_t *>(impl), nullptr, pred, arg, nullptr);
}

void *vorel_extractbygroup(void *impl, list_compare_func_t group, list_pick_func_t pred,
                           void *arg) {
  auto v = static_cast<avl_vorel_t *>(impl);
  avltree *t = v->tree;
  for (avlnode *n = t->min; n;) {
    const int r = pred(n->data, arg);
    if (r == LIST_PICK_NO) {
      n = avl_successor(t, n);
    } else if (r == LIST_PICK_SKIP_GROUP) {
      // The remaining items of this group are not offered to `pred`, and the jump costs one
      // descent instead of a step per item.
      n = first_after(t, group, n->data);
    } else {
      v->size--;
      return avl_delete(t, n, 1);
    }
  }
  return nullptr;
}

pbuf_t *vorel_extractall(void *impl, list_extract_all_func_t pred, void *arg) {
  // The buffer does not own the items, so they pass to the caller. It is returned even when
  // nothing matched.
  pbuf_t *out = pbuf_create(4, 0, PBUF_NOFREE);
  walk(static_cast<avl_vorel_t *>(impl), nullptr, pred, arg, out);
  return out;
}

}  // namespace

extern "C" {

avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy) {
  auto t = static_cast<avltree *>(ovk_calloc(1, sizeof(avltree)));
  t->compare = compare;
  t->destroy = destroy;
  avlnode *nil = nil_of(t);
  // An empty tree is one whose root.left is nil. Nothing here sets min, the spare list or the
  // print function, so they rely on the allocation being zeroed.
  t->root.left = t->root.right = t->root.parent = nil;
  t->nil.left = t->nil.right = t->nil.parent = nil;
  return t;
}

void avl_destroy(avltree *t) {
  if (!t) return;
  destroy_subtree(t, first(t));
  while (avlnode *n = t->spare) {
    t->spare = n->left;
    ovk_free(n);
  }
  ovk_free(t);
}

avlnode *avl_insert(avltree *t, void *item) {
  if (!t) return nullptr;
  avlnode *p = &t->root;
  avlnode *q = first(t);
  bool left = true;
  while (q != nil_of(t)) {
    p = q;
    // Only a strictly smaller item goes left; an equal one goes right, behind its equals. The
    // strict test for `min` below likewise keeps the older of two equal items first.
    left = t->compare(item, q->data) < 0;
    q = left ? q->left : q->right;
  }
  avlnode *n = new_node(t);
  n->left = n->right = nil_of(t);
  n->parent = p;
  n->bf = 0;
  n->data = item;
  if (left) {
    p->left = n;
  } else {
    p->right = n;
  }
  if (!t->min || t->compare(item, t->min->data) < 0) t->min = n;
  rebalance_insert(t, n);
  return n;
}

avlnode *avl_find(avltree *t, const void *key) {
  if (!t) return nullptr;
  avlnode *n = first(t);
  while (n != nil_of(t)) {
    const int c = t->compare(key, n->data);
    // With equal items this need not be the oldest. Three equal items inserted in turn rotate the
    // second to the root, so the second is found.
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

avlnode *avl_successor(avltree *t, avlnode *n) {
  if (!t || !n) return nullptr;
  avlnode *nil = nil_of(t);
  if (n->right != nil) {
    n = n->right;
    while (n->left != nil) n = n->left;
    return n;
  }
  avlnode *p = n->parent;
  // Climbs while coming from a right child; the first ancestor reached from its left is next.
  // Arriving at the sentinel means n was the last node.
  while (p != &t->root && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p == &t->root ? nullptr : p;
}

void *avl_delete_and_continue(avltree *t, avlnode *n, int keep, avlnode **next) {
  if (!t || !n) return nullptr;
  avlnode *nil = nil_of(t);
  avlnode *s = avl_successor(t, n);
  void *item = n->data;
  avlnode *gone = n;
  avlnode *cont = s;
  if (n->left == nil || n->right == nil) {
    if (t->min == n) t->min = s;
  } else {
    // Two children: the successor's item moves up into n, and the successor's node goes.
    n->data = s->data;
    // The successor is the leftmost node of the right subtree and so has no left child; either way
    // the node unlinked has at most one child. Pointers held to the successor's node become
    // invalid. Example: deleting 2 from 1, 2, 3 puts 3 into the root node, frees the node that
    // held 3 and continues at the root.
    gone = s;
    cont = n;
  }
  // Runs while the node is still linked, because the climb tells left from right by comparing it
  // with its parent's child links. Rotations happen above it and leave its own children in place.
  rebalance_delete(t, gone);
  avlnode *child = gone->left != nil ? gone->left : gone->right;
  replace_child(gone, child);
  if (child != nil) child->parent = gone->parent;
  free_node(t, gone);
  if (next) *next = cont;
  if (keep) return item;
  // The item is released last, once the tree no longer refers to it.
  release(t, item);
  return nullptr;
}

void *avl_delete(avltree *t, avlnode *n, int keep) {
  return avl_delete_and_continue(t, n, keep, nullptr);
}

int avl_apply(avltree *t, avltree_apply_func_t func, void *arg, avltraversal order) {
  if (!t || !func) return 0;
  return apply(t, first(t), func, arg, order);
}

int avl_check_order(avltree *t, const void *lo, const void *hi) {
  if (!t) return 1;
  const void *prev = nullptr;
  for (avlnode *n = t->min; n; n = avl_successor(t, n)) {
    if (lo && t->compare(n->data, lo) < 0) return 0;
    if (hi && t->compare(n->data, hi) > 0) return 0;
    // Equal neighbours pass; only a descending pair fails.
    if (prev && t->compare(prev, n->data) > 0) return 0;
    prev = n->data;
  }
  return 1;
}

int avl_check_height(avltree *t) { return !t || checked_height(t, first(t)) >= 0 ? 1 : 0; }

void avl_print(avltree *t, FILE *fp) {
  if (!t || !fp) return;
  std::fputs("\n--\n", fp);
  print_node(t, fp, first(t), 0, "T");
  std::fprintf(fp, "\nheight = %d\n", height(t, first(t)));
}

void avl_vorel_register(list_t *list, list_compare_func_t compare) {
  if (!list) return;
  auto v = static_cast<avl_vorel_t *>(ovk_calloc(1, sizeof(avl_vorel_t)));
  // Without a compare function every item is equal: the tree keeps insertion order.
  v->tree = avl_create(
      compare ? compare : [](const void *, const void *) { return 0; }, list->item_destroy_func);
  list->list = v;
  list->func_destroy = vorel_destroy;
  list->func_size = vorel_size;
  list->func_insert = vorel_insert;
  list->func_extractfirst = vorel_extractfirst;
  list->func_foreach = vorel_foreach;
  list->func_xsearch = vorel_xsearch;
  list->func_find = vorel_find;
  list->func_extract = vorel_extract;
  list->func_extractbyfunc = vorel_extractbyfunc;
  list->func_extractall = vorel_extractall;
  list->func_extractbygroup = vorel_extractbygroup;
}

}  // extern "C"
