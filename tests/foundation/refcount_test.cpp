#include "foundation/refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <kyt/memory.h>

namespace {

// A held object that knows whether it is still alive.
struct Config {
  int generation;
  int check;  // generation * 7 while alive
};

std::atomic<int> released{0};

Config *config(int generation) {
  auto c = static_cast<Config *>(ovk_malloc(sizeof(Config)));
  c->generation = generation;
  c->check = generation * 7;
  return c;
}

void release_config(void *p) {
  auto c = static_cast<Config *>(p);
  c->check = -1;
  released++;
  ovk_free(c);
}

TEST(Refcount, ReplacedObjectLivesUntilItsLastReaderLetsGo) {
  released = 0;
  refcounter_t *h = refcounter_create(config(1), release_config);
  void *obj = nullptr;
  refobj_t *ref = refcounter_get(h, &obj);
  ASSERT_NE(ref, nullptr);
  auto c = static_cast<Config *>(obj);

  refcounter_set(h, config(2), release_config);
  EXPECT_EQ(released, 0);
  EXPECT_EQ(c->check, 7);  // still valid for its reader
  refobj_release_ptr(&ref);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(released, 1);

  // Nobody holds the current one: replacing releases it at once.
  refcounter_set(h, config(3), release_config);
  EXPECT_EQ(released, 2);
  ref = refcounter_get(h, &obj);
  EXPECT_EQ(static_cast<Config *>(obj)->generation, 3);
  refobj_release(ref);
  EXPECT_EQ(released, 2);  // current objects stay

  refcounter_set(h, nullptr, nullptr);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(refcounter_get(h, &obj), nullptr);
  EXPECT_EQ(obj, nullptr);
  refcounter_free(h);
}

TEST(Refcount, NotOwnedObjectIsLeftAlone) {
  Config kept{1, 7};
  refcounter_t *h = refcounter_create(&kept, PBUF_NOFREE);
  refcounter_free(h);
  EXPECT_EQ(kept.check, 7);
  refcounter_free(nullptr);
  refobj_release(nullptr);
  EXPECT_EQ(refcounter_get(nullptr, nullptr), nullptr);
}

// Readers use whatever is current while a writer keeps replacing it. The sanitizer builds catch a
// use after free or a double release; the count catches a leak or a lost release.
TEST(Refcount, ReplacingWhileReadersHoldIt) {
  released = 0;
  constexpr int kGenerations = 2000;
  refcounter_t *h = refcounter_create(config(0), release_config);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop) {
        void *obj;
        refobj_t *ref = refcounter_get(h, &obj);
        auto c = static_cast<Config *>(obj);
        ASSERT_EQ(c->check, c->generation * 7);
        std::this_thread::yield();
        ASSERT_EQ(c->check, c->generation * 7);
        refobj_release(ref);
      }
    });
  }
  for (int g = 1; g <= kGenerations; g++) refcounter_set(h, config(g), release_config);
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(released, kGenerations);
  refcounter_free(h);
  EXPECT_EQ(released, kGenerations + 1);
}

}  // namespace
