/* avltree: an AVL tree with balance factors and parent links, and avl_vorel_t, the tree wrapped as
 * a list_t implementation (LISTTYPE_AVL_VOREL).
 *
 * Equal items keep their insertion order: a new item goes after its equals, and the tree keeps a
 * pointer to its smallest node, so taking the first item (a queue's head) costs no descent.
 * Deleting a node during an in-order walk hands back where the walk continues.
 *
 * No lock of its own: REQUIRES the list's mutex held, which the list facade takes around every
 * call. */
#ifndef KYT_FOUNDATION_AVL_BF_H
#define KYT_FOUNDATION_AVL_BF_H

#include <stdio.h>

#include <kyt/pbuf.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*avltree_compare_func_t)(const void *a, const void *b);
/* Releases an item: NULL means ovk_free, PBUF_NOFREE that the tree does not own its items. */
typedef void (*avltree_destroy_func_t)(void *item);
/* Diagnostics only: writes one item. */
typedef void (*avltree_print_func_t)(FILE *fp, const void *item);
/* avl_apply visitor: a non-zero result stops the walk. */
typedef int (*avltree_apply_func_t)(void *item, void *arg);
/* Walk visitor (NULL result: the item stays) and predicate of the extracting walks. */
typedef int (*avltree_match_func_t)(void *item, void *arg);

typedef struct avlnode {
  struct avlnode *left;
  struct avlnode *right;
  struct avlnode *parent;
  signed char bf; /* height of the right subtree minus height of the left: -1, 0 or +1 */
  void *data;
} avlnode;

typedef struct avltree {
  avltree_compare_func_t compare;
  avltree_print_func_t print;
  avltree_destroy_func_t destroy;
  avlnode root; /* sentinel: root.left is the real root */
  avlnode nil;  /* sentinel leaf: every empty child link points here */
  avlnode *min; /* node of the smallest item, NULL when empty */
  /* Nodes of deleted items kept for the next inserts (linked through `left`), at most
   * AVL_SPARE_NODES: a queue inserts and deletes about as often, and its items are inserted and
   * deleted by different threads, which the allocator serves slowly. */
  avlnode *spare;
  int nspare;
} avltree;

#define AVL_SPARE_NODES 256

typedef enum avltraversal { PREORDER = 0, INORDER = 1, POSTORDER = 2 } avltraversal;

typedef struct avl_vorel_s {
  avltree *tree;
  int size;
} avl_vorel_t;

avltree *avl_create(avltree_compare_func_t compare, avltree_destroy_func_t destroy);
/* Releases every item (post-order) and the tree. */
void avl_destroy(avltree *t);
avlnode *avl_insert(avltree *t, void *item);
/* The first node equal to the key met on the way down from the root, or NULL. */
avlnode *avl_find(avltree *t, const void *key);
/* The in-order successor, or NULL after the last node. */
avlnode *avl_successor(avltree *t, avlnode *n);
/* Removes a node. With `keep` returns its item, otherwise releases it and returns NULL. When `next`
 * is given it receives the node that holds the item after the removed one (NULL at the end): the
 * place where an in-order walk continues. */
void *avl_delete_and_continue(avltree *t, avlnode *n, int keep, avlnode **next);
void *avl_delete(avltree *t, avlnode *n, int keep);

/* Calls func with every item in the given order and returns the first non-zero result. */
int avl_apply(avltree *t, avltree_apply_func_t func, void *arg, avltraversal order);
/* 1 when every item lies within [lo, hi] (NULL: no bound) and the in-order walk is ascending. */
int avl_check_order(avltree *t, const void *lo, const void *hi);
/* 1 when every balance factor matches the subtree heights and lies in -1 .. +1. */
int avl_check_height(avltree *t);
/* The tree sideways, through the tree's print function (items are skipped without one). */
void avl_print(avltree *t, FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
