#include "foundation/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "foundation/periodic.h"
#include "support/allocs.h"
#include "support/logfixture.h"
#include "support/timing.h"

namespace {

using kyt::test::captured_texts;
using kyt::test::eventually;
using kyt::test::LogFixture;

// A resource counts the signals it received; the factory counts what it made and destroyed.
struct Resource {
  int id;
  int signals;
};

struct Factory {
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> refuse{0};  // creations to refuse first
};

Factory *current;

resource_t make(void *arg) {
  auto f = static_cast<Factory *>(arg);
  if (f->refuse > 0) {
    f->refuse--;
    return nullptr;
  }
  auto r = static_cast<Resource *>(ovk_calloc(1, sizeof(Resource)));
  r->id = ++f->made;
  return r;
}

void destroy(resource_t r) {
  current->destroyed++;
  ovk_free(r);
}

void count_signal(void *r, void *) { static_cast<Resource *>(r)->signals++; }

class Pool : public ::testing::Test {
 protected:
  void SetUp() override { current = &factory; }
  void TearDown() override { pools_shutdown(); }
  pool_t *create(int maxsize, const char *name = nullptr) {
    return pool_create(name, maxsize, make, &factory, destroy);
  }
  Factory factory;
};

TEST_F(Pool, MaximumOneBlocksThenHandsOverTheSameResource) {
  pool_t *p = create(1);
  resource_t first = pool_fetch(p);
  ASSERT_NE(first, nullptr);
  std::atomic<resource_t> second{nullptr};
  std::thread waiter([&] { second = pool_fetch(p); });
  EXPECT_TRUE(eventually([&] {
    kyt::MutexLock g(p->lock);
    return pbuf_size(p->waiting) == 1;
  }));
  EXPECT_EQ(second.load(), nullptr);  // blocked
  pool_release(p, first);
  waiter.join();
  EXPECT_EQ(second.load(), first);
  EXPECT_EQ(factory.made, 1);
  pool_release(p, second);
  EXPECT_EQ(pool_size(p), 1);
}

TEST_F(Pool, MaximumZeroHandsOutNothing) {
  pool_t *p = create(0);
  EXPECT_EQ(pool_fetch(p), nullptr);
  EXPECT_EQ(factory.made, 0);
}

TEST_F(Pool, LastReturnedGoesOutFirst) {
  pool_t *p = create(3);
  resource_t a = pool_fetch(p), b = pool_fetch(p), c = pool_fetch(p);
  EXPECT_EQ(factory.made, 3);
  pool_release(p, a);
  pool_release(p, c);
  pool_release(p, b);
  EXPECT_EQ(pool_fetch(p), b);
  EXPECT_EQ(pool_fetch(p), c);
  EXPECT_EQ(pool_fetch(p), a);
  for (resource_t r : {a, b, c}) pool_release(p, r);
  EXPECT_EQ(factory.made, 3);
}

TEST_F(Pool, WaitersAreServedInArrivalOrder) {
  pool_t *p = create(1);
  resource_t r = pool_fetch(p);
  std::vector<int> order;
  std::mutex order_lock;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&, i] {
      resource_t got = pool_fetch(p);
      {
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(i);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pool_release(p, got);
    });
    // Each waiter queues before the next one starts.
    ASSERT_TRUE(eventually([&] {
      kyt::MutexLock g(p->lock);
      return pbuf_size(p->waiting) == i + 1;
    }));
  }
  pool_release(p, r);
  for (auto &t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  kyt::MutexLock g(p->lock);
  EXPECT_EQ(pbuf_size(p->waiting), 0);
}

// A waiter that times out and leaves (the pool cleared under it) must not stay queued: a later
// release would otherwise wake a fetcher that is gone.
TEST_F(Pool, AWaiterThatGivesUpLeavesTheQueue) {
  pool_t *p = create(1);
  resource_t r = pool_fetch(p);
  std::atomic<bool> gave_up{false};
  std::thread waiter([&] {
    EXPECT_EQ(pool_fetch(p), nullptr);
    gave_up = true;
  });
  ASSERT_TRUE(eventually([&] {
    kyt::MutexLock g(p->lock);
    return pbuf_size(p->waiting) == 1;
  }));
  pool_resize(p, 0);  // its next check finds the pool closed
  waiter.join();
  EXPECT_TRUE(gave_up);
  {
    kyt::MutexLock g(p->lock);
    EXPECT_EQ(pbuf_size(p->waiting), 0);
  }
  pool_release(p, r);  // above the maximum now: destroyed, nobody to wake
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_EQ(pool_size(p), 0);
}

TEST_F(Pool, ShrinkingDestroysReturnedResources) {
  pool_t *p = create(2);
  resource_t a = pool_fetch(p), b = pool_fetch(p);
  pool_resize(p, 1);
  pool_release(p, a);  // 2 exist, maximum 1: destroyed
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_EQ(pool_size(p), 1);
  pool_release(p, b);  // now within the maximum: kept
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_EQ(pool_fetch(p), b);
  pool_kill(p, b);  // broken: destroyed, and the pool may make a new one
  EXPECT_EQ(factory.destroyed, 2);
  EXPECT_EQ(pool_size(p), 0);
  resource_t c = pool_fetch(p);
  EXPECT_EQ(static_cast<Resource *>(c)->id, 3);
  pool_release(p, c);
}

TEST_F(Pool, PendingSignalReachesHandedOutResourcesAsTheyReturn) {
  pool_t *p = create(3);
  auto a = static_cast<Resource *>(pool_fetch(p));
  auto b = static_cast<Resource *>(pool_fetch(p));
  auto c = static_cast<Resource *>(pool_fetch(p));
  pool_release(p, a);
  pool_release(p, b);
  pool_signal(p, count_signal, nullptr);
  EXPECT_EQ(a->signals, 1);
  EXPECT_EQ(b->signals, 1);
  EXPECT_EQ(c->signals, 0);

  // Fetches wait while the signal is pending.
  std::atomic<resource_t> got{nullptr};
  std::atomic<pid_t> fetching{0};
  std::thread fetcher([&] {
    fetching = kyt::test::thread_id();
    got = pool_fetch(p);
  });
  // The fetcher waits out its step while the signal is pending.
  EXPECT_TRUE(eventually([&] { return fetching && kyt::test::thread_sleeps(fetching); }));
  EXPECT_EQ(got.load(), nullptr);
  pool_release(p, c);
  EXPECT_EQ(c->signals, 1);
  fetcher.join();
  EXPECT_EQ(got.load(), c);
  pool_release(p, got);
  EXPECT_EQ(c->signals, 1);  // cleared once every resource had it
  EXPECT_EQ(a->signals + b->signals, 2);
}

// The last busy resource is destroyed instead of coming back: the signal must not stay pending
// (fetches would wait for it forever).
TEST_F(Pool, PendingSignalClearsWhenTheLastBusyResourceGoes) {
  for (bool kill : {false, true}) {
    pool_t *p = create(2, kill ? "kill" : "shrink");
    resource_t a = pool_fetch(p), b = pool_fetch(p);
    pool_release(p, a);
    pool_signal(p, count_signal, nullptr);
    if (kill) {
      pool_kill(p, b);
    } else {
      pool_resize(p, 1);
      pool_release(p, b);
    }
    EXPECT_EQ(pool_fetch(p), a);
    pool_release(p, a);
  }
}

// A creator that keeps failing ends each fetch with nothing after its wait, instead of keeping
// every fetcher forever; the failure is logged once per window however many fetches meet it.
TEST_F(Pool, FailingCreatorEndsTheFetchWithNothing) {
  LogFixture logs;
  log_capture();
  pool_t *p = create(2);
  factory.refuse = 1000000;
  std::atomic<resource_t> got[2] = {reinterpret_cast<resource_t>(1),
                                    reinterpret_cast<resource_t>(1)};
  std::atomic<int> done{0};
  std::thread a([&] {
    got[0] = pool_fetch(p);
    done++;
  });
  std::thread b([&] {
    got[1] = pool_fetch(p);
    done++;
  });
  const bool ended = eventually([&] { return done == 2; });
  factory.refuse = 0;  // lets fetchers that did not give up end the test
  a.join();
  b.join();
  EXPECT_EQ(got[0].load(), nullptr);
  EXPECT_EQ(got[1].load(), nullptr);
  if (got[0]) pool_release(p, got[0]);
  if (got[1]) pool_release(p, got[1]);
  ASSERT_TRUE(ended);
  EXPECT_EQ(pool_size(p), 0);

  LogFixture::advance_monotonic(61 * LogFixture::kSecond);  // a new window
  factory.refuse = 1000000;
  EXPECT_EQ(pool_fetch(p), nullptr);
  const auto texts = captured_texts();
  EXPECT_EQ(texts.size(), 2u);
  for (const auto &t : texts) EXPECT_NE(t.find("couldn't be created"), std::string::npos) << t;

  // Once the creator works again, so does the pool.
  factory.refuse = 0;
  resource_t r = pool_fetch(p);
  EXPECT_NE(r, nullptr);
  pool_release(p, r);
}

// Removing a pool while a resource is out and a fetcher waits: the waiter leaves with nothing at
// once, the pool stays until the resource comes back (then both go), and the name is free for a
// new pool meanwhile.
TEST_F(Pool, RemovingAPoolInUseWaitsForItsResources) {
  for (bool whole_registry : {false, true}) {
    SCOPED_TRACE(whole_registry ? "pools_shutdown" : "pools_remove");
    factory.made = factory.destroyed = 0;
    pool_t *p = create(1, "busy");
    resource_t r = pool_fetch(p);
    std::atomic<bool> done{false};
    std::atomic<resource_t> got{reinterpret_cast<resource_t>(1)};
    std::thread waiter([&] {
      got = pool_fetch(p);
      done = true;
    });
    ASSERT_TRUE(eventually([&] {
      kyt::MutexLock g(p->lock);
      return pbuf_size(p->waiting) == 1;
    }));
    if (whole_registry) {
      pools_shutdown();
    } else {
      pools_remove("busy");
    }
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(got.load(), nullptr);
    EXPECT_EQ(factory.destroyed, 0);
    EXPECT_EQ(pool_fetch(p), nullptr);  // a removed pool hands out nothing

    pool_t *again = create(1, "busy");
    EXPECT_NE(again, nullptr);
    pool_release(p, r);  // the last resource: destroyed, and the pool with it
    EXPECT_EQ(factory.destroyed, 1);
    pools_remove("busy");
  }
}

// With profiling off, fetching an idle resource allocates nothing, whatever the pool's name.
TEST_F(Pool, FetchingAnIdleResourceAllocatesNothing) {
  ASSERT_FALSE(profiling_enabled());
  pool_t *p = create(1, std::string(300, 'n').c_str());
  pool_release(p, pool_fetch(p));
  resource_t r = nullptr;
  int made = 0;
  {
    kyt::test::ThreadAllocations count;
    r = pool_fetch(p);
    pool_release(p, r);
    made = count.count();
  }
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(made, 0);
}

TEST_F(Pool, ClearDestroysIdleNowAndBusyOnReturn) {
  pool_t *p = create(3);
  resource_t a = pool_fetch(p), b = pool_fetch(p), c = pool_fetch(p);
  pool_release(p, a);
  pool_release(p, b);
  pool_clear(p);
  EXPECT_EQ(factory.destroyed, 2);
  EXPECT_EQ(pool_size(p), 1);
  EXPECT_EQ(pool_fetch(p), nullptr);
  pool_release(p, c);
  EXPECT_EQ(factory.destroyed, 3);
  EXPECT_EQ(pool_size(p), 0);
}

TEST_F(Pool, RegistryByName) {
  pool_t *p = create(1, "db");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(vbuf_strcmp(&p->name, "db"), 0);
  // A second pool of the same name would replace the first while its resources are out.
  EXPECT_EQ(create(1, "db"), nullptr);
  resource_t r = pool_fetch(p);
  pool_release(p, r);
  pools_remove("db");  // frees the pool and its idle resource
  EXPECT_EQ(factory.destroyed, 1);
  EXPECT_NE(create(1, "db"), nullptr);

  // Unnamed: the hexadecimal form of the pool's address as stored in memory.
  pool_t *anon = create(1);
  std::string want;
  auto bytes = reinterpret_cast<const unsigned char *>(&anon);
  for (size_t i = 0; i < sizeof anon; i++) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    want += hex;
  }
  EXPECT_EQ(std::string(anon->name.ptr, anon->name.len), want);
}

TEST_F(Pool, ManyThreadsShareAFewResources) {
  pool_t *p = create(3);
  std::atomic<int> in_use{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto r = static_cast<Resource *>(pool_fetch(p));
        ASSERT_NE(r, nullptr);
        const int now = ++in_use;
        int seen = peak;
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        r->signals++;  // exclusive while fetched
        in_use--;
        pool_release(p, r);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_LE(peak, 3);
  EXPECT_LE(factory.made, 3);
  EXPECT_EQ(pool_size(p), factory.made);
}

TEST(PoolMissing, Ignored) {
  EXPECT_EQ(pool_fetch(nullptr), nullptr);
  pool_release(nullptr, nullptr);
  pool_kill(nullptr, nullptr);
  pool_signal(nullptr, nullptr, nullptr);
  EXPECT_EQ(pool_size(nullptr), 0);
  pool_clear(nullptr);
  pools_remove("nothing");
  pools_shutdown();
}

}  // namespace
