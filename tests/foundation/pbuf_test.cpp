/*
 * Exercises the pointer array through its slots, its used count and the number of items it
 * released. Items are heap integers, and the shared counter freed tells a release by the array's
 * own function from one made by ovk_free directly. The tests cover who owns an item after each
 * kind of call, when empty slots are kept or closed up, and how ordered arrays treat equal items.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include <kyt/pbuf.h>

namespace {

// Items are heap ints; a counting free function shows what the array released.
int freed = 0;
void count_free(void *p) {
  freed++;
  ovk_free(p);
}

int *num(int v) {
  auto p = static_cast<int *>(ovk_malloc(sizeof(int)));
  *p = v;
  return p;
}

// Receives the items themselves, as func_sort does. The subtraction cannot overflow with the small
// values used here.
int cmp_items(const void *a, const void *b) {
  return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

// Receives the addresses of two slots, as pbuf_sort and pbuf_unique pass them, hence one more
// level of pointer than cmp_items.
int cmp_slots(const void *a, const void *b) {
  return **static_cast<int *const *>(a) - **static_cast<int *const *>(b);
}

// Slot contents as text: numbers, "_" for an empty slot.
std::string slots(const pbuf_t *a) {
  std::string s;
  for (int i = 0; i < a->used; i++) {
    if (i) s += ",";
    s += a->ptr[i] ? std::to_string(*static_cast<int *>(a->ptr[i])) : "_";
  }
  return s;
}

// Builds an array that owns its items and has no func_sort, so they stay in the order given. The
// caller frees it, which adds the items still held to freed.
pbuf_t *owned(std::initializer_list<int> values) {
  pbuf_t *a = pbuf_create(0, 0, count_free);
  for (int v : values) pbuf_append(a, num(v));
  return a;
}

class Pbuf : public ::testing::Test {
 protected:
  // The counter is global, so without this a test would start with the releases of the one before
  // it.
  void SetUp() override { freed = 0; }
};

TEST_F(Pbuf, InitAndGrowth) {
  pbuf_t a;
  pbuf_init(&a, 0, 0, nullptr);
  EXPECT_EQ(a.allocated, 1);
  EXPECT_EQ(a.chunksize, 8);
  pbuf_destroy(&a);
  pbuf_init(&a, 40, 0, nullptr);
  // The growth step is half the initial size here: 40 gives 20, so the first growth goes from 40
  // slots to 60.
  EXPECT_EQ(a.chunksize, 20);
  // needed = used + n; nothing happens while needed < allocated.
  pbuf_ensure(&a, 39);
  EXPECT_EQ(a.allocated, 40);
  pbuf_ensure(&a, 40);
  EXPECT_EQ(a.allocated, 60);
  for (int i = 40; i < 60; i++) EXPECT_EQ(a.ptr[i], nullptr);
  pbuf_destroy(&a);
}

TEST_F(Pbuf, OrderedInsertsRefuseEquals) {
  pbuf_t *a = pbuf_create(0, 0, count_free);
  a->func_sort = cmp_items;
  for (int v : {5, 1, 3}) EXPECT_EQ(pbuf_append(a, num(v)), 0);
  EXPECT_EQ(slots(a), "1,3,5");
  EXPECT_EQ(pbuf_insert(a, num(4)), 0);
  EXPECT_EQ(slots(a), "1,3,4,5");

  // pbuf_append on an owning ordered array takes ownership even when it refuses.
  EXPECT_EQ(pbuf_append(a, num(3)), -1);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(slots(a), "1,3,4,5");

  // pbuf_appendsorted reports the refusal and leaves the item with the caller.
  int *dup = num(3);
  EXPECT_EQ(pbuf_appendsorted(a, dup), -1);
  EXPECT_EQ(freed, 1);
  ovk_free(dup);
  EXPECT_EQ(pbuf_appendsorted(a, num(0)), 0);
  EXPECT_EQ(pbuf_appendsorted(a, num(9)), 0);
  EXPECT_EQ(slots(a), "0,1,3,4,5,9");
  pbuf_free(a);
  // Six items were still held and one was refused by pbuf_append; dup went through ovk_free and is
  // not counted.
  EXPECT_EQ(freed, 7);
}

TEST_F(Pbuf, UnorderedAppendInsertAndAppendall) {
  pbuf_t *a = owned({1, 2});
  // Without func_sort an insert goes to the front.
  pbuf_insert(a, num(0));
  EXPECT_EQ(slots(a), "0,1,2");
  // b borrows the pointers that a owns. Freeing b must release nothing, or freeing a would release
  // the same items twice.
  pbuf_t *b = pbuf_create(0, 0, PBUF_NOFREE);
  pbuf_appendall(b, a);
  pbuf_appendall(b, b);  // from itself
  EXPECT_EQ(slots(b), "0,1,2,0,1,2");
  // Setting the order does not itself sort what is already there. Unlike pbuf_append,
  // pbuf_appendall keeps equal items: 6 plus 3 gives 9.
  b->func_sort = cmp_items;
  pbuf_appendall(b, a);  // re-sorted after copying
  EXPECT_EQ(slots(b), "0,0,0,1,1,1,2,2,2");
  pbuf_free(b);
  EXPECT_EQ(freed, 0);
  pbuf_free(a);
  EXPECT_EQ(freed, 3);
}

TEST_F(Pbuf, RemoveByFuncPacksOrKeepsSlots) {
  auto is_c = [](void *item, void *) { return *static_cast<int *>(item) == 3 ? 1 : 0; };
  auto is_odd = [](void *item, void *) { return *static_cast<int *>(item) % 2; };
  struct Case {
    int pack;
    pbuf_func_find_rw_t pred;
    std::string want;
    int removed;
  } cases[] = {
      // slots: 1, empty, 2, 3
      {0, is_c, "1,_,2", 1}, {1, is_c, "1,2", 1},        {0, is_odd, "_,_,2", 2},
      {1, is_odd, "2", 2},   {0, nullptr, "1,_,2,3", 0},
  };
  // An emptied last slot is dropped even without packing: removing 3 leaves "1,_,2", while the gap
  // in the middle stays.
  for (const Case &c : cases) {
    freed = 0;
    pbuf_t *a = owned({1});
    pbuf_putat(a, 2, num(2));
    pbuf_putat(a, 3, num(3));
    ASSERT_EQ(slots(a), "1,_,2,3");
    EXPECT_EQ(pbuf_removebyfunc2(a, c.pred, nullptr, nullptr, c.pack), c.removed);
    EXPECT_EQ(slots(a), c.want) << "pack " << c.pack;
    EXPECT_EQ(freed, 0);  // released with the given function (ovk_free), not the array's
    pbuf_free(a);
  }

  // The last case's pbuf_free counted its items, so the counter starts again.
  freed = 0;
  pbuf_t *a = owned({1, 2, 3, 4});
  auto at_least = [](void *item, const void *arg) {
    return *static_cast<int *>(item) >= *static_cast<const int *>(arg) ? 1 : 0;
  };
  const int three = 3;
  EXPECT_EQ(pbuf_removebyfunc_ro(a, at_least, &three), 2);
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(slots(a), "1,2");
  pbuf_free(a);
}

TEST_F(Pbuf, PutatClearatAndGetat) {
  pbuf_t *a = pbuf_create(0, 8, count_free);
  pbuf_putat(a, 10, num(10));
  EXPECT_EQ(a->used, 11);
  for (int i = 0; i < 10; i++) EXPECT_EQ(pbuf_getat(a, i), nullptr);
  // Clearing the last item releases it and drops the trailing empty slots too, so used falls from
  // 11 to 0.
  pbuf_putat(a, 10, nullptr);
  EXPECT_EQ(a->used, 0);
  EXPECT_EQ(freed, 1);

  pbuf_putat(a, 0, num(0));
  pbuf_putat(a, 2, num(2));
  int *same = static_cast<int *>(pbuf_getat(a, 2));
  pbuf_putat(a, 2, same);  // storing the held item again must not release it
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(*same, 2);
  EXPECT_EQ(pbuf_getat(a, -1), nullptr);
  EXPECT_EQ(pbuf_getat(a, 3), nullptr);
  EXPECT_EQ(pbuf_clearat(a, 1), 0);  // empty slot
  EXPECT_EQ(pbuf_clearat(a, 2), 1);
  // Slot 1 was already empty, so clearing slot 2 takes used from 3 straight to 1.
  EXPECT_EQ(a->used, 1);
  EXPECT_EQ(freed, 2);
  pbuf_free(a);
}

TEST_F(Pbuf, ExtractAndRemove) {
  pbuf_t *a = owned({1, 2, 3});
  pbuf_putat(a, 0, nullptr);
  EXPECT_EQ(freed, 1);
  // An empty first slot gives null even though 2 and 3 are still held, so null does not prove that
  // the array is empty.
  EXPECT_EQ(pbuf_extractfirst(a), nullptr);  // slot 0 empty, later slots hold items

  pbuf_t *b = pbuf_create(0, 0, count_free);
  int *x = num(7);
  int *y = num(8);
  pbuf_append(b, x);
  pbuf_append(b, nullptr);
  pbuf_append(b, y);
  pbuf_append(b, x);
  EXPECT_EQ(pbuf_extractfirst(b), x);  // every slot holding it goes, and the array is packed
  EXPECT_EQ(slots(b), "8");
  pbuf_append(b, x);
  EXPECT_EQ(pbuf_extractlast(b), x);
  EXPECT_EQ(pbuf_extractlast(b), y);
  EXPECT_EQ(pbuf_extractlast(b), nullptr);
  pbuf_append(b, y);
  pbuf_append(b, x);
  pbuf_append(b, y);
  EXPECT_EQ(pbuf_remove(b, y), 2);  // two slots, one release
  // One release came from clearing slot 0 of a, the other from y. A release per slot would have
  // freed y twice.
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(pbuf_remove(b, y), 0);
  // The function passed here overrides count_free, so x goes back to the test, which frees it
  // below.
  EXPECT_EQ(pbuf_remove2(b, x, PBUF_NOFREE), 1);
  EXPECT_EQ(freed, 2);
  ovk_free(x);
  pbuf_free(b);
  pbuf_free(a);
}

TEST_F(Pbuf, MoveCompressSortUnique) {
  pbuf_t *a = owned({1, 2, 3});
  // A positive move opens empty slots in front; a negative one drops and releases items from the
  // front, and one larger than used empties the array.
  pbuf_move(a, 2);
  EXPECT_EQ(slots(a), "_,_,1,2,3");
  EXPECT_EQ(pbuf_compress(a), 2);
  EXPECT_EQ(slots(a), "1,2,3");
  pbuf_move(a, -2);
  EXPECT_EQ(slots(a), "3");
  EXPECT_EQ(freed, 2);
  pbuf_move(a, -5);
  EXPECT_EQ(a->used, 0);
  pbuf_free(a);

  freed = 0;
  pbuf_t *b = owned({3, 1, 2, 3, 1, 1});
  pbuf_sort(b, cmp_slots);
  EXPECT_EQ(slots(b), "1,1,1,2,3,3");
  // Sorting has put equals side by side; two of the 1s and one of the 3s are released.
  pbuf_unique(b, cmp_slots);
  EXPECT_EQ(slots(b), "1,2,3");
  EXPECT_EQ(freed, 3);
  pbuf_free(b);
}

TEST_F(Pbuf, FindAndForeach) {
  pbuf_t *a = owned({4, 5, 6});
  pbuf_putat(a, 4, num(7));
  auto gt = [](void *item, const void *arg) {
    return *static_cast<int *>(item) > *static_cast<const int *>(arg) ? 1 : 0;
  };
  const int four = 4;
  EXPECT_EQ(*static_cast<int *>(pbuf_find(a, gt, &four)), 5);
  int sum = 0;
  pbuf_foreach(
      a, [](void *item, void *arg) { *static_cast<int *>(arg) += *static_cast<int *>(item); },
      &sum);
  EXPECT_EQ(sum, 22);  // the empty slot 3 is skipped
  // Matches by address, not by value, so the item found is the very pointer asked for.
  EXPECT_EQ(pbuf_find(a, pbuf_cmp_pointer, a->ptr[2]), a->ptr[2]);
  EXPECT_EQ(pbuf_diff_pointer(a->ptr[0], a->ptr[0]), 0);
  EXPECT_EQ(pbuf_diff_pointer2(&a->ptr[0], &a->ptr[1]),
            -pbuf_diff_pointer2(&a->ptr[1], &a->ptr[0]));
  pbuf_free(a);
}

TEST_F(Pbuf, RandomizeMovesEveryItem) {
  pbuf_t *two = owned({1, 2});
  for (int i = 0; i < 20; i++) {
    pbuf_randomize(two);
    // With no item allowed to stay in place, two items can only swap, so the order alternates from
    // "2,1".
    EXPECT_EQ(slots(two), i % 2 ? "1,2" : "2,1");
  }
  pbuf_free(two);

  std::vector<int> seen_at_0(6, 0);
  pbuf_t *a = owned({0, 1, 2, 3, 4, 5});
  for (int round = 0; round < 300; round++) {
    std::vector<void *> before(a->ptr, a->ptr + a->used);
    pbuf_randomize(a);
    for (int i = 0; i < a->used; i++) ASSERT_NE(a->ptr[i], before[i]) << "slot " << i;
    std::vector<void *> after(a->ptr, a->ptr + a->used);
    // Sorted by address, the two snapshots are equal only if no item was lost or doubled by the
    // shuffle.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    ASSERT_EQ(before, after);
    seen_at_0[static_cast<size_t>(*static_cast<int *>(a->ptr[0]))]++;
  }
  for (int count : seen_at_0) EXPECT_GT(count, 0);  // no item is kept out of any slot
  pbuf_free(a);
}

TEST_F(Pbuf, MissingArraysAreIgnored) {
  EXPECT_EQ(pbuf_size(nullptr), 0);
  EXPECT_EQ(pbuf_append(nullptr, nullptr), -1);
  EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
  EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
  // The address of freed merely serves as a non-null item to look for.
  EXPECT_EQ(pbuf_remove(nullptr, &freed), 0);
  pbuf_free(nullptr);
  pbuf_randomize(nullptr);
  pbuf_t *p = nullptr;
  pbuf_free_ptr(&p);
}

}  // namespace
