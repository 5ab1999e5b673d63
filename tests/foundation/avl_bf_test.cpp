/*
 * Drives the balanced tree both through the generic list interface and directly, and compares it
 * with simple models. The random tests apply each change to a list and to a multiset of (key, seq)
 * pairs, then require the same items in the same order, with the tree's height and order checks
 * run along the way. The later tests build small trees of known shape and look at nodes, balance
 * factors, traversal order, printed text and item ownership. Seeds are fixed, so a failure
 * repeats, and the round number is in the trace.
 */
#include "foundation/avl_bf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "foundation/list.h"

namespace {

// Keys repeat often (equal items), and seq tells equal items apart: the tree must keep equal
// items in the order they arrived, so its in-order walk equals the model's (key, seq) order.
struct Item {
  int key;
  int seq;
};

using Model = std::multiset<std::pair<int, int>>;
using Pairs = std::vector<std::pair<int, int>>;

Pairs as_pairs(const Model &m) { return Pairs(m.begin(), m.end()); }

// Plain subtraction is enough because the tests draw keys from 0 up to at most 1999, so the
// difference cannot overflow an int. It ignores seq, which makes items with the same key equal to
// the list.
int by_key(const void *a, const void *b) {
  return static_cast<const Item *>(a)->key - static_cast<const Item *>(b)->key;
}

// The callback is a plain function pointer and can capture nothing, so the output vector travels
// through the void argument. Returning 0 lets the walk go on to the next item.
Pairs in_order(list_t *l) {
  Pairs out;
  list_foreach(
      l,
      [](void *i, void *arg) {
        auto it = static_cast<Item *>(i);
        static_cast<Pairs *>(arg)->emplace_back(it->key, it->seq);
        return 0;
      },
      &out);
  return out;
}

// Reaches behind the list interface to the tree itself. The cast holds only for lists created with
// LISTTYPE_AVL_VOREL, as both list tests do.
avltree *tree_of(list_t *l) { return static_cast<avl_vorel_t *>(l->list)->tree; }

// Key 0 matches every modulus, since 0 % m is 0.
int key_mod(void *i, void *arg) {
  return static_cast<Item *>(i)->key % *static_cast<int *>(arg) == 0;
}

// Removes from the model the element a predicate walk took.
void take(Model &m, const Item *it) {
  // seq is unique within a round, so the pair names exactly one element. The assertion returns
  // from this helper alone, which keeps erase from being called with end(); the calling test
  // carries on with the failure recorded.
  auto pos = m.find({it->key, it->seq});
  ASSERT_NE(pos, m.end()) << it->key << "/" << it->seq;
  m.erase(pos);
}

TEST(AvlTree, RandomOperationsMatchAMultisetModel) {
  list_register_defaults();
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    list_t *l = list_create(LISTTYPE_AVL_VOREL, by_key, nullptr);
    Model model;
    int seq = 0;
    // Even rounds spread the keys over 1000 values, odd rounds squeeze them into 30, where long
    // runs of equal keys test arrival order.
    const int keyspace = round % 2 ? 30 : 1000;  // many or few equal keys
    for (int step = 0; step < 3000; step++) {
      // Out of 100 draws about 55 insert, 15 take the first item, 15 take by key, 7 take the first
      // match of a predicate, 4 take all matches and 4 only look. Inserts outweigh the single
      // removals, so the tree can grow between the bulk ones.
      const int op = static_cast<int>(rng() % 100);
      if (op < 55) {
        auto it = static_cast<Item *>(ovk_malloc(sizeof(Item)));
        *it = {static_cast<int>(rng() % keyspace), seq++};
        list_insert(l, it);
        model.emplace(it->key, it->seq);
      } else if (op < 70) {
        auto it = static_cast<Item *>(list_extractfirst(l));
        if (model.empty()) {
          ASSERT_EQ(it, nullptr);
        } else {
          ASSERT_NE(it, nullptr);
          EXPECT_EQ(std::make_pair(it->key, it->seq), *model.begin());
          // The model is updated before the item is freed, because take reads its key and seq.
          take(model, it);
          ovk_free(it);
        }
      } else if (op < 85) {
        Item key{static_cast<int>(rng() % keyspace), 0};
        auto it = static_cast<Item *>(list_extract(l, &key));
        // -1 sorts before every seq, so the two bounds enclose the run of pairs with this key.
        // With (5,0), (7,3), (9,1) in the model, key 7 gives (7,3) and (9,1), which differ, so it
        // is present; key 6 gives (7,3) twice, so it is absent.
        const bool present =
            model.lower_bound({key.key, -1}) != model.lower_bound({key.key + 1, -1});
        ASSERT_EQ(it != nullptr, present);
        if (it) {
          EXPECT_EQ(it->key, key.key);
          // Which of several equal items comes out is left open here: the key must match and the
          // pair must still be in the model, but no particular seq is demanded.
          take(model, it);
          ovk_free(it);
        }
      } else if (op < 92) {
        int mod = 2 + static_cast<int>(rng() % 5);
        auto it = static_cast<Item *>(list_extractbyfunc(l, key_mod, &mod));
        // The first match in list order.
        auto want = model.end();
        for (auto p = model.begin(); p != model.end(); ++p) {
          if (p->first % mod == 0) {
            want = p;
            break;
          }
        }
        if (want == model.end()) {
          ASSERT_EQ(it, nullptr);
        } else {
          ASSERT_NE(it, nullptr);
          EXPECT_EQ(std::make_pair(it->key, it->seq), *want);
          take(model, it);
          ovk_free(it);
        }
      } else if (op < 96) {
        int mod = 3 + static_cast<int>(rng() % 6);
        pbuf_t *all = list_extractall(l, key_mod, &mod);
        ASSERT_NE(all, nullptr);
        Pairs got, want;
        for (int i = 0; i < pbuf_size(all); i++) {
          auto it = static_cast<Item *>(all->ptr[i]);
          got.emplace_back(it->key, it->seq);
          take(model, it);
          ovk_free(it);
        }
        pbuf_free(all);
        // want is a sorted copy of got, so the comparison below tests order alone. That each item
        // belongs is tested by take above, and that no match was left behind by the loop over the
        // model below.
        for (auto &p : got) want.push_back(p);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);  // list order
        for (auto &p : model) ASSERT_NE(p.first % mod, 0);
      } else {
        // A visit that deletes nothing must see everything once, in order.
        auto seen = in_order(l);
        ASSERT_EQ(seen, as_pairs(model));
      }
      ASSERT_EQ(list_size(l), static_cast<int>(model.size()));
      // Checking the whole tree costs time in proportion to its size, so it is done every 50th
      // step, but at every step while fewer than 8 items remain, where the tree passes through its
      // empty and smallest shapes.
      if (step % 50 == 0 || model.size() < 8) {
        ASSERT_TRUE(avl_check_height(tree_of(l)));
        ASSERT_TRUE(avl_check_order(tree_of(l), nullptr, nullptr));
      }
    }
    ASSERT_EQ(in_order(l), as_pairs(model));
    ASSERT_TRUE(avl_check_height(tree_of(l)));
    // Deleted nodes were reused by later inserts; the spares kept stay bounded.
    EXPECT_LE(tree_of(l)->nspare, AVL_SPARE_NODES);
    list_destroy(l);  // the sanitizer build reports any item, node or spare left behind
  }
}

// The group walk against the model: groups are keys' tens, the predicate's answer for an item is a
// fixed draw per item, and the model walks the sorted items, stepping over the rest of a group it
// was told to skip. The items the predicate is asked about and the one taken must agree, take
// after take, on trees of many shapes.
TEST(AvlTree, GroupWalkMatchesAModel) {
  list_register_defaults();
  std::mt19937 rng(20261215);
  // Integer division puts keys 20 to 29 in group 2. The groups agree with the by_key order, so
  // each one is an unbroken run in the list, which skipping a group relies on.
  auto tens = [](const void *a, const void *b) {
    return static_cast<const Item *>(a)->key / 10 - static_cast<const Item *>(b)->key / 10;
  };
  struct Walk {
    std::vector<int> answers;  // by seq
    Pairs asked;
  };
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    list_t *l = list_create(LISTTYPE_AVL_VOREL, by_key, nullptr);
    Model model;
    Walk w;
    const int n = 1 + static_cast<int>(rng() % 400);
    const int keyspace = round % 2 ? 60 : 2000;
    for (int seq = 0; seq < n; seq++) {
      auto it = static_cast<Item *>(ovk_malloc(sizeof(Item)));
      *it = {static_cast<int>(rng() % keyspace), seq};
      list_insert(l, it);
      model.emplace(it->key, seq);
      // Draw 0 means pick, 1 to 3 skip the group and 4 to 9 go on, so about one item in ten can be
      // taken. The answer is stored at index seq, and stays with the item however the tree is
      // rearranged.
      const int draw = static_cast<int>(rng() % 10);
      w.answers.push_back(draw < 1   ? LIST_PICK_YES
                          : draw < 4 ? LIST_PICK_SKIP_GROUP
                                     : LIST_PICK_NO);
    }
    // Each pass takes one item and the answers never change, so the loop ends at the latest when
    // the tree is empty, usually earlier, when no pick can be reached past the skipped groups.
    for (;;) {
      Pairs want_asked;
      auto want = model.end();
      for (auto p = model.begin(); p != model.end();) {
        want_asked.push_back(*p);
        const int a = w.answers[static_cast<size_t>(p->second)];
        if (a == LIST_PICK_YES) {
          want = p;
          break;
        }
        if (a == LIST_PICK_NO) {
          ++p;
          continue;
        }
        // If the item asked about has key 23, the walk moves on to the first key of 30 or more,
        // without asking about the rest of the twenties.
        const int group = p->first / 10;
        while (p != model.end() && p->first / 10 == group) ++p;
      }
      w.asked.clear();
      auto it = static_cast<Item *>(list_extractbygroup(
          l, tens,
          [](void *i, void *arg) {
            auto walk = static_cast<Walk *>(arg);
            auto item = static_cast<Item *>(i);
            walk->asked.emplace_back(item->key, item->seq);
            return walk->answers[static_cast<size_t>(item->seq)];
          },
          &w));
      // Comparing the questions as well as the result catches a walk that finds the right item but
      // asks about skipped items, or asks out of order.
      ASSERT_EQ(w.asked, want_asked);
      if (want == model.end()) {
        ASSERT_EQ(it, nullptr);
        break;
      }
      ASSERT_NE(it, nullptr);
      ASSERT_EQ(std::make_pair(it->key, it->seq), *want);
      take(model, it);
      ovk_free(it);
      ASSERT_EQ(list_size(l), static_cast<int>(model.size()));
    }
    ASSERT_EQ(in_order(l), as_pairs(model));
    ASSERT_TRUE(avl_check_height(tree_of(l)));
    list_destroy(l);
  }
}

int cmp_int(const void *a, const void *b) {
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

int *num(int v) {
  auto p = static_cast<int *>(ovk_malloc(sizeof(int)));
  *p = v;
  return p;
}

TEST(AvlTree, DeletingANodeWithTwoChildrenContinuesWithTheItemMovedIntoIt) {
  avltree *t = avl_create(cmp_int, nullptr);
  for (int v : {4, 2, 6, 1, 3, 5, 7}) avl_insert(t, num(v));
  // t->root is a holder whose left child is the real top node, and missing children point to
  // t->nil rather than being null. This insertion order fills the tree level by level, so 4 stays
  // on top without a rotation.
  avlnode *root = t->root.left;
  ASSERT_EQ(*static_cast<int *>(root->data), 4);
  ASSERT_NE(root->left, &t->nil);
  ASSERT_NE(root->right, &t->nil);

  avlnode *next = nullptr;
  // With 1 as the third argument the item is handed back, and the caller must free it. The last
  // argument receives the node from which an ascending walk goes on.
  void *gone = avl_delete_and_continue(t, root, 1, &next);
  EXPECT_EQ(*static_cast<int *>(gone), 4);
  ovk_free(gone);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*static_cast<int *>(next->data), 5);
  EXPECT_EQ(next, root);  // the successor's item moved up into the deleted node

  // A walk from the smallest item that deletes everything it meets visits each item once.
  std::vector<int> seen;
  // The loop has no step of its own: the delete call writes the next node into n. Stepping from
  // the deleted node instead could miss an item, since that node may now hold its successor.
  for (avlnode *n = t->min; n;) {
    seen.push_back(*static_cast<int *>(n->data));
    avl_delete_and_continue(t, n, 0, &n);
    EXPECT_TRUE(avl_check_height(t));
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(t->min, nullptr);
  EXPECT_EQ(t->root.left, &t->nil);
  avl_destroy(t);
}

TEST(AvlTree, ChecksNoticeABrokenTree) {
  avltree *t = avl_create(cmp_int, nullptr);
  for (int v = 1; v <= 7; v++) avl_insert(t, num(v));
  // The bounds are inclusive, as 1 and 7 are themselves in the tree. An upper bound of 6 must fail
  // because of the 7.
  int lo = 1, hi = 7, hi_low = 6;
  EXPECT_TRUE(avl_check_height(t));
  EXPECT_TRUE(avl_check_order(t, &lo, &hi));
  EXPECT_FALSE(avl_check_order(t, &lo, &hi_low));

  avlnode *root = t->root.left;
  // Both subtrees of the top node are equally high, so a balance factor of 1 contradicts the real
  // heights. It is set back before the order is broken, so that each check meets one fault at a
  // time.
  root->bf = 1;
  EXPECT_FALSE(avl_check_height(t));
  root->bf = 0;
  std::swap(root->left->data, root->right->data);
  EXPECT_FALSE(avl_check_order(t, nullptr, nullptr));
  std::swap(root->left->data, root->right->data);
  avl_destroy(t);
}

TEST(AvlTree, ApplyStopsAtTheFirstNonZeroResult) {
  avltree *t = avl_create(cmp_int, nullptr);
  for (int v : {2, 1, 3}) avl_insert(t, num(v));
  struct Case {
    avltraversal order;
    std::vector<int> want;
  };
  for (const Case &c :
       {Case{PREORDER, {2, 1, 3}}, Case{INORDER, {1, 2, 3}}, Case{POSTORDER, {1, 3, 2}}}) {
    std::vector<int> seen;
    auto record = [](void *i, void *arg) {
      static_cast<std::vector<int> *>(arg)->push_back(*static_cast<int *>(i));
      return 0;
    };
    EXPECT_EQ(avl_apply(t, record, &seen, c.order), 0);
    EXPECT_EQ(seen, c.want);
  }
  auto stop_at_3 = [](void *i, void *) { return *static_cast<int *>(i) == 3 ? 33 : 0; };
  EXPECT_EQ(avl_apply(t, stop_at_3, nullptr, INORDER), 33);
  avl_destroy(t);
}

TEST(AvlTree, PrintsSideways) {
  avltree *t = avl_create(cmp_int, nullptr);
  t->print = [](FILE *fp, const void *i) { std::fprintf(fp, "%d", *static_cast<const int *>(i)); };
  // 4 ends up to the right of 3, which makes both 3 and the top node lean right (+1). The right
  // side is printed first and each level is indented by eight more spaces, so the text reads as
  // the tree turned on its side.
  for (int v : {2, 1, 3, 4}) avl_insert(t, num(v));
  char *text = nullptr;
  size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  avl_print(t, fp);
  // The buffer and length of open_memstream are only valid after a flush or close, so the stream
  // is closed before text is read. The buffer then belongs to the caller and is released with
  // free.
  std::fclose(fp);
  EXPECT_EQ(std::string(text, len),
            "\n--\n"
            "                R: 4 (+0)\n"
            "        R: 3 (+1)\n"
            "T: 2 (+1)\n"
            "        L: 1 (+0)\n"
            "\nheight = 3\n");
  std::free(text);
  avl_destroy(t);
}

TEST(AvlTree, NonOwningTreeLeavesItems) {
  // The items live on the stack, so any attempt by the tree to free them would be an error.
  // PBUF_NOFREE has to hold for a single delete as well as for destroying the tree.
  int items[3] = {1, 2, 3};
  avltree *t = avl_create(cmp_int, PBUF_NOFREE);
  for (int &v : items) avl_insert(t, &v);
  avl_delete(t, avl_find(t, &items[1]), 0);
  avl_destroy(t);
  EXPECT_EQ(items[1], 2);
}

}  // namespace
