#include "foundation/list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "support/timing.h"

namespace {

using kyt::test::Clock;
using kyt::test::elapsed_ms;

// An item with a sort key and a tag telling equal items apart.
struct Item {
  int key;
  char tag;
};

Item *item(int key, char tag = ' ') {
  auto it = static_cast<Item *>(ovk_malloc(sizeof(Item)));
  it->key = key;
  it->tag = tag;
  return it;
}

int by_key(const void *a, const void *b) {
  return static_cast<const Item *>(a)->key - static_cast<const Item *>(b)->key;
}

std::string label(const Item *it) {
  std::string s = std::to_string(it->key);
  if (it->tag != ' ') s += it->tag;
  return s;
}

std::vector<std::string> contents(list_t *l) {
  std::vector<std::string> out;
  list_foreach(
      l,
      [](void *i, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(label(static_cast<Item *>(i)));
        return 1;  // ignored: the walk goes on
      },
      &out);
  return out;
}

int key_is(void *i, void *arg) { return static_cast<Item *>(i)->key == *static_cast<int *>(arg); }
int key_even(void *i, void *) { return static_cast<Item *>(i)->key % 2 == 0; }
int never(void *, void *) { return 0; }

class ListTest : public ::testing::TestWithParam<listtype_t> {
 protected:
  void SetUp() override { list_register_defaults(); }
};

using Seq = std::vector<std::string>;

TEST(List, LinkedListEqualItemOrder) {
  list_register_defaults();
  struct Case {
    const char *what;
    bool sorted;
    void (*op)(list_t *, void *);
    Item *added;
    Seq want;
  };
  const Case cases[] = {
      {"insert goes before equals", true, list_insert, item(2, 'b'), {"1", "2b", "2a", "3"}},
      {"insertx goes after equals", true, list_insertx, item(2, 'c'), {"1", "2a", "2c", "3"}},
      {"insert of a new smallest", true, list_insert, item(0), {"0", "1", "2a", "3"}},
      {"insertx of a new largest", true, list_insertx, item(9), {"1", "2a", "3", "9"}},
      {"insert without compare goes to the front",
       false,
       list_insert,
       item(2, 'c'),
       {"2c", "1", "2a", "3"}},
      {"insertx without compare goes to the back",
       false,
       list_insertx,
       item(2, 'c'),
       {"1", "2a", "3", "2c"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    list_t *l = list_create(LISTTYPE_LL, c.sorted ? by_key : nullptr, nullptr);
    for (Item *it : {item(1), item(2, 'a'), item(3)}) list_insertx(l, it);
    c.op(l, c.added);
    EXPECT_EQ(contents(l), c.want);
    list_destroy(l);
  }
}

TEST(List, LinkedListInsertAndInsertxTogether) {
  list_register_defaults();
  list_t *l = list_create(LISTTYPE_LL, by_key, nullptr);
  list_insert(l, item(1));
  list_insert(l, item(2, 'a'));
  list_insert(l, item(3));
  list_insert(l, item(2, 'b'));
  EXPECT_EQ(contents(l), (Seq{"1", "2b", "2a", "3"}));
  list_insertx(l, item(2, 'c'));
  EXPECT_EQ(contents(l), (Seq{"1", "2b", "2a", "2c", "3"}));
  list_destroy(l);
}

TEST(List, TreeKeepsEqualItemsInArrivalOrder) {
  list_register_defaults();
  list_t *l = list_create(LISTTYPE_AVL_VOREL, by_key, nullptr);
  list_insert(l, item(2, 'a'));
  list_insert(l, item(1));
  list_insert(l, item(2, 'b'));
  list_insertx(l, item(2, 'c'));  // the tree has no insertx: its insert already goes after equals
  Seq got;
  while (auto it = static_cast<Item *>(list_extractfirst(l))) {
    got.push_back(label(it));
    ovk_free(it);
  }
  EXPECT_EQ(got, (Seq{"1", "2a", "2b", "2c"}));
  EXPECT_EQ(list_size(l), 0);
  list_destroy(l);
}

TEST_P(ListTest, FindExtractSearchAndSize) {
  list_t *l = list_create(GetParam(), by_key, nullptr);
  for (int k : {5, 3, 8, 1, 3}) list_insert(l, item(k));
  EXPECT_EQ(list_size(l), 5);

  Item key{8, ' '};
  auto found = static_cast<Item *>(list_find(l, &key));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->key, 8);
  EXPECT_EQ(list_size(l), 5);

  int three = 3;
  auto searched = static_cast<Item *>(list_search(l, key_is, &three));
  ASSERT_NE(searched, nullptr);
  EXPECT_EQ(searched->key, 3);
  EXPECT_EQ(list_search(l, never, nullptr), nullptr);
  // The search stops at its match: a look at the first item does not walk the rest.
  int asked = 0;
  auto first = static_cast<Item *>(list_search(
      l,
      [](void *, void *n) {
        ++*static_cast<int *>(n);
        return 1;
      },
      &asked));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->key, 1);
  EXPECT_EQ(asked, 1);

  auto extracted = static_cast<Item *>(list_extract(l, &key));
  EXPECT_EQ(extracted, found);
  ovk_free(extracted);
  EXPECT_EQ(list_find(l, &key), nullptr);
  EXPECT_EQ(list_extract(l, &key), nullptr);

  auto even = static_cast<Item *>(list_extractbyfunc(l, key_is, &three));
  ASSERT_NE(even, nullptr);
  EXPECT_EQ(even->key, 3);
  ovk_free(even);
  EXPECT_EQ(contents(l), (Seq{"1", "3", "5"}));
  EXPECT_EQ(list_extractbyfunc(l, never, nullptr), nullptr);
  EXPECT_EQ(list_extractbyfunc(l, nullptr, nullptr), nullptr);  // the predicate is required
  EXPECT_EQ(list_size(l), 3);
  list_destroy(l);
}

TEST_P(ListTest, ExtractAllReturnsMatchesInOrder) {
  list_t *l = list_create(GetParam(), by_key, nullptr);
  for (int k : {4, 1, 2, 7, 6, 3}) list_insert(l, item(k));
  pbuf_t *even = list_extractall(l, key_even, nullptr);
  ASSERT_NE(even, nullptr);
  ASSERT_EQ(pbuf_size(even), 3);
  EXPECT_EQ(even->func_free, PBUF_NOFREE);
  for (int i = 0; i < 3; i++) EXPECT_EQ(static_cast<Item *>(even->ptr[i])->key, 2 * (i + 1));
  for (int i = 0; i < 3; i++) ovk_free(even->ptr[i]);
  pbuf_free(even);
  EXPECT_EQ(contents(l), (Seq{"1", "3", "7"}));

  // Nothing matched: the linked list says so with NULL, the tree with an empty array.
  pbuf_t *none = list_extractall(l, never, nullptr);
  if (GetParam() == LISTTYPE_LL) {
    EXPECT_EQ(none, nullptr);
  } else {
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(pbuf_size(none), 0);
  }
  pbuf_free(none);
  list_destroy(l);
}

// The group walk on both types (the linked list through the facade's own walk). Groups are keys'
// tens; each row answers for some keys (others: not this item) and names what the predicate is
// asked about and what is taken.
TEST_P(ListTest, ExtractByGroupStepsOverRuledOutGroups) {
  auto tens = [](const void *a, const void *b) {
    return static_cast<const Item *>(a)->key / 10 - static_cast<const Item *>(b)->key / 10;
  };
  struct Case {
    const char *why;
    std::vector<std::pair<int, int>> answers;  // key, answer
    std::vector<int> asked;
    int taken;  // 0: nothing
  };
  constexpr int kSkip = LIST_PICK_SKIP_GROUP, kYes = LIST_PICK_YES;
  const Case cases[] = {
      {"a skip at a group's head goes on at the next group",
       {{10, kSkip}, {20, kYes}},
       {10, 20},
       20},
      {"a skip within a group", {{11, kSkip}, {21, kYes}}, {10, 11, 20, 21}, 21},
      {"a skip of the group's last item", {{12, kSkip}, {30, kYes}}, {10, 11, 12, 20, 21, 30}, 30},
      {"a skip in every group: nothing", {{10, kSkip}, {20, kSkip}, {30, kSkip}}, {10, 20, 30}, 0},
      {"without skips it is the plain walk", {{21, kYes}}, {10, 11, 12, 20, 21}, 21},
      {"a skip in the last group ends the walk", {{30, kSkip}}, {10, 11, 12, 20, 21, 30}, 0},
  };
  struct Walk {
    const Case *c;
    std::vector<int> asked;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    list_t *l = list_create(GetParam(), by_key, nullptr);
    for (int k : {21, 10, 30, 12, 20, 11, 31}) list_insert(l, item(k));
    Walk w{&c, {}};
    auto pick = [](void *i, void *arg) {
      auto walk = static_cast<Walk *>(arg);
      const int key = static_cast<Item *>(i)->key;
      walk->asked.push_back(key);
      for (auto [k, answer] : walk->c->answers) {
        if (k == key) return answer;
      }
      return static_cast<int>(LIST_PICK_NO);
    };
    auto got = static_cast<Item *>(list_extractbygroup(l, tens, pick, &w));
    EXPECT_EQ(w.asked, c.asked);
    EXPECT_EQ(got ? got->key : 0, c.taken);
    EXPECT_EQ(list_size(l), c.taken ? 6 : 7);
    ovk_free(got);
    list_destroy(l);
  }
  list_t *l = list_create(GetParam(), by_key, nullptr);
  list_insert(l, item(1));
  auto yes = [](void *, void *) { return static_cast<int>(LIST_PICK_YES); };
  EXPECT_EQ(list_extractbygroup(l, nullptr, yes, nullptr), nullptr) << "the group is required";
  EXPECT_EQ(list_extractbygroup(l, tens, nullptr, nullptr), nullptr) << "so is the predicate";
  EXPECT_EQ(list_size(l), 1);
  list_destroy(l);
}

TEST_P(ListTest, DestroyReleasesWhatIsLeft) {
  static int released;
  released = 0;
  auto count = [](void *i) {
    released++;
    ovk_free(i);
  };
  list_t *l = list_create(GetParam(), by_key, count);
  for (int k : {3, 1, 2}) list_insert(l, item(k));
  ovk_free(list_extractfirst(l));
  list_destroy(l);
  EXPECT_EQ(released, 2);

  // Not owning: the items stay with the caller.
  Item kept[2] = {{1, ' '}, {2, ' '}};
  l = list_create(GetParam(), by_key, PBUF_NOFREE);
  list_insert(l, &kept[0]);
  list_insert(l, &kept[1]);
  list_destroy(l);
  EXPECT_EQ(kept[1].key, 2);

  // Fast lists release with ovk_free (the sanitizer build reports a leak otherwise).
  l = list_create_fast(GetParam(), by_key);
  list_insert(l, item(1));
  list_destroy(l);
}

TEST_P(ListTest, TimedWaitFollowsTheDirtyFlag) {
  list_t *l = list_create(GetParam(), by_key, nullptr);
  // Nothing new, nothing there: sleeps out its time.
  EXPECT_EQ(list_timedwait(l, 20), ETIMEDOUT);
  // A wake-up on an empty list: no sleep, result 0, and the flag is cleared.
  list_wakeup(l);
  EXPECT_EQ(list_timedwait(l, 60000), 0);
  EXPECT_EQ(list_timedwait(l, 20), ETIMEDOUT);
  // insertx into the empty list marks it dirty: 1 at once.
  list_insertx(l, item(1));
  EXPECT_EQ(list_timedwait(l, 60000), 1);
  // The flag stays while items remain; extracting clears it.
  EXPECT_EQ(list_timedwait(l, 60000), 1);
  ovk_free(list_extractfirst(l));
  EXPECT_EQ(list_timedwait(l, 20), ETIMEDOUT);
  // list_setdirty sets it by hand.
  list_setdirty(l, 1);
  EXPECT_EQ(list_timedwait(l, 60000), 0);
  list_destroy(l);
}

// Items already in the list are reason enough not to sleep, whatever the flag says: an insert
// that sets no flag, or an extraction that cleared it while leaving items behind, must not make
// the next wait sleep through them (without a time limit: forever).
TEST_P(ListTest, TimedWaitNeverSleepsOverItems) {
  list_t *l = list_create(GetParam(), by_key, nullptr);
  struct Case {
    const char *why;
    void (*fill)(list_t *);
  } cases[] = {
      {"list_insert after the consumer found the list empty",
       [](list_t *x) {
         EXPECT_EQ(list_extractfirst(x), nullptr);
         list_insert(x, item(1));
       }},
      {"another consumer's extraction cleared the flag",
       [](list_t *x) {
         list_insertx(x, item(1));
         list_insertx(x, item(2));
         ovk_free(list_extractfirst(x));
       }},
      {"an extraction by key cleared the flag",
       [](list_t *x) {
         list_insertx(x, item(1));
         list_insertx(x, item(2));
         Item key{2, ' '};
         ovk_free(list_extract(x, &key));
       }},
  };
  for (const Case &c : cases) {
    c.fill(l);
    const long slept = kyt::test::voluntary_switches();
    EXPECT_EQ(list_timedwait(l, kyt::test::kDeadlineMs), 1) << c.why;
    EXPECT_EQ(kyt::test::voluntary_switches(), slept) << c.why << ": returned without sleeping";
    while (void *it = list_extractfirst(l)) ovk_free(it);
  }
  list_destroy(l);
}

// A producer inserting while the consumer goes from its empty extraction to its wait, over many
// rounds: no item may wait for the consumer's time-out. The consumer's wait has the tests' long
// deadline: a missed wake-up stalls the round past the producer's deadline for it.
TEST_P(ListTest, ConsumerRacingAProducerMissesNoWakeUp) {
  list_t *l = list_create(GetParam(), by_key, nullptr);
  constexpr int kRounds = 20000;
  std::atomic<int> taken{0};
  std::atomic<bool> stalled{false};
  std::thread consumer([&] {
    while (taken < kRounds && !stalled) {
      if (void *it = list_extractfirst(l)) {
        ovk_free(it);
        taken++;
        continue;
      }
      list_timedwait(l, kyt::test::kDeadlineMs);
    }
  });
  for (int i = 0; i < kRounds && !stalled; i++) {
    const auto start = Clock::now();
    while (taken < i && !stalled) {
      if (elapsed_ms(start) > kyt::test::kDeadlineMs) stalled = true;
      std::this_thread::yield();
    }
    list_insert(l, item(i));
  }
  list_wakeup(l);  // a consumer stalled past the deadline ends now
  consumer.join();
  EXPECT_FALSE(stalled.load());
  list_destroy(l);
}

TEST_P(ListTest, SleepersWakeForAnItem) {
  list_t *l = list_create(GetParam(), by_key, nullptr);
  Item *got = nullptr;
  std::atomic<pid_t> consuming{0}, waiting{0};
  std::thread consumer([&] {
    consuming = kyt::test::thread_id();
    got = static_cast<Item *>(list_timed_extractfirst(l, kyt::test::kDeadlineMs));
  });
  EXPECT_TRUE(
      kyt::test::eventually([&] { return consuming && kyt::test::thread_sleeps(consuming); }));
  list_insert(l, item(7));
  consumer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->key, 7);
  ovk_free(got);

  // A sleeper in list_timedwait wakes for an insert and sees the item.
  int rc = -1;
  std::thread waiter([&] {
    waiting = kyt::test::thread_id();
    rc = list_timedwait(l, kyt::test::kDeadlineMs);
  });
  EXPECT_TRUE(kyt::test::eventually([&] { return waiting && kyt::test::thread_sleeps(waiting); }));
  list_insert(l, item(8));
  waiter.join();
  EXPECT_EQ(rc, 1);

  // Empty and nobody inserts: NULL after the time-out.
  ovk_free(list_extractfirst(l));
  EXPECT_EQ(list_timed_extractfirst(l, 20), nullptr);
  list_destroy(l);
}

TEST_P(ListTest, ProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  list_t *l = list_create(GetParam(), by_key, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> seen(kProducers * kPerProducer, 0);
  std::atomic<int> taken{0};
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        Item *it = item(p * kPerProducer + i);
        if (i % 2) {
          list_insert(l, it);
        } else {
          list_insertx(l, it);
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&] {
      while (taken.load() < kProducers * kPerProducer) {
        auto it = static_cast<Item *>(list_timed_extractfirst(l, 50));
        if (!it) continue;
        seen[it->key]++;  // each key is taken by exactly one consumer
        ovk_free(it);
        taken++;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(list_size(l), 0);
  for (int n : seen) ASSERT_EQ(n, 1);
  list_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(BothTypes, ListTest, ::testing::Values(LISTTYPE_LL, LISTTYPE_AVL_VOREL),
                         [](const auto &info) {
                           return info.param == LISTTYPE_LL ? std::string("Linked")
                                                            : std::string("Tree");
                         });

TEST(List, UnknownTypeAndMissingList) {
  list_register_defaults();
  EXPECT_EQ(list_create(static_cast<listtype_t>(7), by_key, nullptr), nullptr);
  EXPECT_EQ(list_create_fast(static_cast<listtype_t>(7), by_key), nullptr);
  EXPECT_EQ(list_size(nullptr), 0);
  EXPECT_EQ(list_lock(nullptr), 0);
  EXPECT_EQ(list_extractfirst(nullptr), nullptr);
  EXPECT_EQ(list_timedwait(nullptr, 10), 0);
  list_insert(nullptr, nullptr);
  list_wakeup(nullptr);
  list_destroy(nullptr);
}

TEST(List, FirstRegistrarOfATypeWins) {
  list_register_defaults();
  static bool called;
  called = false;
  list_add_registrar(LISTTYPE_LL, [](list_t *l, list_compare_func_t c) {
    called = true;
    ll_register(l, c);
  });
  list_t *l = list_create(LISTTYPE_LL, by_key, nullptr);
  EXPECT_FALSE(called);
  list_destroy(l);
}

TEST(List, CallerLockSpansSeveralCalls) {
  list_register_defaults();
  list_t *l = list_create(LISTTYPE_LL, by_key, nullptr);
  std::atomic<bool> inside{false};
  std::atomic<pid_t> locking{0};
  EXPECT_EQ(list_lock(l), 1);
  std::thread other([&] {
    locking = kyt::test::thread_id();
    list_lock(l);
    inside = true;
    list_unlock(l);
  });
  // The operations never take the caller lock, so they work while it is held.
  list_insert(l, item(1));
  ovk_free(list_extractfirst(l));
  EXPECT_TRUE(kyt::test::eventually([&] { return locking && kyt::test::thread_sleeps(locking); }));
  EXPECT_FALSE(inside.load()) << "the other thread waits for the caller lock";
  list_t *held = l;
  list_unlock_ptr(&held);
  EXPECT_EQ(held, nullptr);
  other.join();
  EXPECT_TRUE(inside.load());
  list_destroy(l);
}

}  // namespace
