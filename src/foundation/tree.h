/* tree_t: dictionary over byte-string keys, one node per key byte.
 *
 * A key (a vbuf_t of at least one byte, NUL bytes allowed) walks from the root one byte per level;
 * its value sits in the `v` array of the node reached by the second-to-last byte, at the slot of
 * the last byte. Each node's arrays cover byte values from `floor_ix` (a multiple of 16) upwards,
 * so sparse keys stay small. Values are visited children first, then the node's own, each in
 * ascending byte order: "ab" before "a" before "b".
 *
 * Every operation accepts a NULL tree. No lock: the owner guards the tree. */
#ifndef KYT_FOUNDATION_TREE_H
#define KYT_FOUNDATION_TREE_H

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Same convention as pbuf_t: NULL releases with ovk_free, PBUF_NOFREE does not own values. */
typedef pbuf_func_free_t tree_func_free_t;

typedef struct tree_s {
  int floor_ix;    /* byte value of slot 0 of both arrays; -1 until the node first holds a key */
  int trimcounter; /* countdown to the next trimming of empty child nodes */
  pbuf_t *children;
  pbuf_t *v;
  tree_func_free_t func_free;
} tree_t;

tree_t *tree_create(tree_func_free_t func_free);
void tree_free(tree_t *t);
/* Releases every child and value; the arrays stay allocated. */
void tree_clear(tree_t *t);
/* Stores `value` under `key`, releasing the value stored there before; NULL empties the slot. */
void tree_setvalue(tree_t *t, const vbuf_t *key, void *value);
void *tree_getvalue(const tree_t *t, const vbuf_t *key);
/* Releases the key's value; *removed (when given) is 1 when there was one, else 0. */
void tree_remove(tree_t *t, const vbuf_t *key, int *removed);
void tree_foreach(tree_t *t, pbuf_func_foreach_t func, void *arg);
int tree_count(const tree_t *t);
/* Releases every value the predicate matches; returns how many. */
int tree_removebyfunc(tree_t *t, pbuf_func_find_rw_t pred, void *arg);
/* Removes every matching value and hands them over in a new array (NULL when none matched) that
 * releases them as the tree would have: an owning tree's values go with the array (pbuf_free), a
 * non-owning tree's array does not own them and the caller releases them. */
pbuf_t *tree_extractbyfunc(tree_t *t, pbuf_func_find_rw_t pred, void *arg);
/* Releases child nodes whose subtree holds no value. */
void tree_trim(tree_t *t);
/* Counts down and trims every 100th call (the first call of a new node trims at once). */
void tree_trim_sometimes(tree_t *t);

#ifdef __cplusplus
}
#endif

#endif
