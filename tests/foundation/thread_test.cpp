#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <kyt/memory.h>
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "support/logfixture.h"
#include "support/timing.h"

namespace {

using kyt::test::captured_texts;
using kyt::test::eventually;
using kyt::test::LogFixture;

// Waits (bounded) until the kernel task of a thread is gone: by then the thread has passed every
// step of its registry worker.
bool task_gone(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  return eventually([&] {
    struct stat st;
    return stat(path.c_str(), &st) != 0;
  });
}

// What a test thread reports back.
struct Probe {
  std::atomic<pid_t> tid{0};
  std::atomic<ovkthread_t *> self{nullptr};
  std::atomic<bool> release{false};
  std::atomic<bool> unwound{false};
  std::atomic<int> rounds{0};  // of a holding loop
  int result = 0;
};

int report_and_return(void *arg, ovkthread_t *self) {
  auto p = static_cast<Probe *>(arg);
  const int result = p->result;  // the probe may be gone once it has reported
  p->self = self;
  p->tid = gettid();
  return result;
}

// Holds until released; a cancellation is honoured only at ovkthread_testcancel.
int hold(void *arg, ovkthread_t *self) {
  auto p = static_cast<Probe *>(arg);
  struct Unwound {
    Probe *p;
    ~Unwound() { p->unwound = true; }
  } guard{p};
  p->self = self;
  p->tid = gettid();
  while (!p->release) {
    if (p->result) ovkthread_testcancel();
    p->rounds++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    list_register_defaults();
    ovkthread_init();
  }
  void TearDown() override { ovkthread_shutdown(); }
};

TEST_F(Registry, NonZeroResultIsJoinedByTheNextCreateZeroIsNot) {
  Probe one, zero, later;
  one.result = 1;
  ASSERT_EQ(ovkthread_create(report_and_return, &one), 0);
  ASSERT_TRUE(eventually([&] { return one.tid != 0; }));
  ASSERT_TRUE(task_gone(one.tid));
  EXPECT_EQ(ovkthread_count(), 1);  // finished, waiting on the join list

  ASSERT_EQ(ovkthread_create(report_and_return, &zero), 0);
  EXPECT_EQ(ovkthread_count(), 1);  // `one` joined, `zero` registered
  ASSERT_TRUE(eventually([&] { return zero.tid != 0; }));
  ASSERT_TRUE(task_gone(zero.tid));

  ASSERT_EQ(ovkthread_create(report_and_return, &later), 0);
  EXPECT_EQ(ovkthread_count(), 2);  // `zero` stays until its owner joins it
  ASSERT_TRUE(eventually([&] { return later.self != nullptr; }));
  ovkthread_join(zero.self);
  ovkthread_join(later.self);
  EXPECT_EQ(ovkthread_count(), 0);
}

// Owners join their threads while other threads finish and creates reap them.
TEST_F(Registry, OwnerJoinsWhileTheRegistryReaps) {
  for (int round = 0; round < 50; round++) {
    Probe owned, reaped[2];
    reaped[0].result = reaped[1].result = 1;
    ASSERT_EQ(ovkthread_create(report_and_return, &owned), 0);
    ASSERT_EQ(ovkthread_create(report_and_return, &reaped[0]), 0);
    ASSERT_TRUE(eventually([&] { return owned.self != nullptr; }));
    std::thread creator([&] { ovkthread_create(report_and_return, &reaped[1]); });
    ovkthread_join(owned.self);
    creator.join();
    ASSERT_TRUE(eventually([&] { return reaped[0].tid != 0 && reaped[1].tid != 0; }));
  }
  ASSERT_TRUE(eventually([] {
    ovkthread_joinzombies();
    return ovkthread_count() == 0;
  }));
}

TEST_F(Registry, CancelTakesEffectOnlyAtTheChosenPoint) {
  Probe p;
  p.result = 1;  // calls ovkthread_testcancel in its loop
  ASSERT_EQ(ovkthread_create(hold, &p), 0);
  ASSERT_TRUE(eventually([&] { return p.self != nullptr; }));
  ovkthread_cancelpthread(*p.self.load()->thread);
  EXPECT_EQ(ovkthread_count(), 0);
  ASSERT_TRUE(eventually([&] { return p.unwound.load(); }));  // destructors ran
  ASSERT_TRUE(task_gone(p.tid));

  // Without a cancellation point the thread finishes on its own; its record stays valid for it.
  Probe q;
  ASSERT_EQ(ovkthread_create(hold, &q), 0);
  ASSERT_TRUE(eventually([&] { return q.self != nullptr; }));
  ovkthread_cancelpthread(*q.self.load()->thread);
  EXPECT_EQ(ovkthread_count(), 0);
  const int at_cancel = q.rounds;
  EXPECT_TRUE(eventually([&] { return q.rounds > at_cancel + 2; })) << "it goes on working";
  EXPECT_FALSE(q.unwound.load());
  q.release = true;
  ASSERT_TRUE(eventually([&] { return q.unwound.load(); }));
  ASSERT_TRUE(task_gone(q.tid));
}

// Exit hooks run in the ending thread, in registration order, once each however often they were
// registered, whether the thread returned or was cancelled; threads outside the registry do not
// run them.
std::atomic<pid_t> first_hook_tid{0};
std::atomic<int> hook_calls{0}, ticket{0}, first_at{0}, second_at{0};
void first_hook() {
  first_hook_tid = gettid();
  hook_calls++;
  first_at = ++ticket;
}
void second_hook() { second_at = ++ticket; }

TEST_F(Registry, ExitHooksRunInTheEndingThread) {
  ASSERT_EQ(ovkthread_add_exit_hook(first_hook), 0);
  ASSERT_EQ(ovkthread_add_exit_hook(second_hook), 0);
  ASSERT_EQ(ovkthread_add_exit_hook(first_hook), 0);
  EXPECT_EQ(ovkthread_add_exit_hook(nullptr), -1);

  Probe p;
  ASSERT_EQ(ovkthread_create(report_and_return, &p), 0);
  ASSERT_TRUE(eventually([&] { return p.tid != 0; }));
  ovkthread_join(p.self);
  EXPECT_EQ(first_hook_tid.load(), p.tid.load());
  EXPECT_EQ(first_at.load(), 1);
  EXPECT_EQ(second_at.load(), 2);

  Probe c;
  c.result = 1;
  ASSERT_EQ(ovkthread_create(hold, &c), 0);
  ASSERT_TRUE(eventually([&] { return c.self != nullptr; }));
  ovkthread_cancelpthread(*c.self.load()->thread);
  ASSERT_TRUE(task_gone(c.tid));
  EXPECT_EQ(first_hook_tid.load(), c.tid.load());
  EXPECT_EQ(hook_calls.load(), 2);

  std::thread([] {}).join();
  EXPECT_EQ(hook_calls.load(), 2);
}

TEST(RegistryShutdown, CancelsTheRunningAndReapsTheFinished) {
  list_register_defaults();
  ovkthread_init();
  Probe running, finished;
  running.result = 1;
  finished.result = 1;
  ASSERT_EQ(ovkthread_create(hold, &running), 0);
  ASSERT_EQ(ovkthread_create(report_and_return, &finished), 0);
  ASSERT_TRUE(eventually([&] { return running.tid != 0 && finished.tid != 0; }));
  ASSERT_TRUE(task_gone(finished.tid));
  ovkthread_shutdown();
  EXPECT_EQ(ovkthread_count(), 0);
  ASSERT_TRUE(eventually([&] { return running.unwound.load(); }));
  ASSERT_TRUE(task_gone(running.tid));

  // A registry can start again, and a create without one still runs the thread.
  Probe unregistered;
  ASSERT_EQ(ovkthread_create(report_and_return, &unregistered), 0);
  ASSERT_TRUE(eventually([&] { return unregistered.tid != 0; }));
  ASSERT_TRUE(task_gone(unregistered.tid));
  ovkthread_init();
  ovkthread_shutdown();
}

// Finishes its work a while after it was told to stop, with no cancellation point on the way.
int finish_late(void *arg, ovkthread_t *self) {
  auto p = static_cast<Probe *>(arg);
  p->self = self;
  p->tid = gettid();
  eventually([&] { return p->release.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the work that remains
  p->unwound = true;
  return p->result;
}

// Logs until released, never reaching a cancellation point.
int keep_logging(void *arg, ovkthread_t *self) {
  auto p = static_cast<Probe *>(arg);
  p->self = self;
  p->tid = gettid();
  while (!p->release) {
    xlog(XLOG_INFO, "%s: still at work\n", "keep_logging");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 1;
}

// The shutdown waits for threads that are finishing and joins them: when it returns, they have
// ended, whether their owner would have joined them or the registry.
TEST(RegistryShutdown, WaitsForThreadsThatAreFinishing) {
  list_register_defaults();
  ovkthread_init();
  Probe owned, reaped;
  reaped.result = 1;
  ASSERT_EQ(ovkthread_create(finish_late, &owned), 0);
  ASSERT_EQ(ovkthread_create(finish_late, &reaped), 0);
  ASSERT_TRUE(eventually([&] { return owned.tid != 0 && reaped.tid != 0; }));
  owned.release = reaped.release = true;
  EXPECT_EQ(ovkthread_shutdown2(5000), 0);
  EXPECT_TRUE(owned.unwound.load());
  EXPECT_TRUE(reaped.unwound.load());
  EXPECT_EQ(ovkthread_running(), 0);
}

// A thread still running when the wait runs out is named and left alone, and what it uses stays:
// the log manager outlives it although the last step of the shutdown asks to free it.
TEST(RegistryShutdown, ReportsThreadsLeftRunningAndKeepsWhatTheyUse) {
  list_register_defaults();
  LogFixture logs;
  log_capture();
  ovkthread_init();
  Probe p;
  ASSERT_EQ(ovkthread_create(keep_logging, &p), 0);
  ASSERT_TRUE(eventually([&] { return p.tid != 0; }));
  EXPECT_EQ(ovkthread_shutdown2(200), 1);
  EXPECT_EQ(ovkthread_running(), 1);
  const auto texts = captured_texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("still running"), std::string::npos) << texts[0];

  logserver_free();  // the thread still logs: nothing may go
  auto size = [&] {
    struct stat st;
    return stat(logs.path("general").c_str(), &st) == 0 ? st.st_size : 0;
  };
  const off_t before = size();
  EXPECT_TRUE(eventually([&] { return size() > before; }));
  p.release = true;
  ASSERT_TRUE(task_gone(p.tid));
  EXPECT_EQ(ovkthread_running(), 0);
  // The fixture frees the manager now that nobody uses it.
}

// A worker in the style of the merge thread: sleeps on its list without a time limit, takes the
// items, and ends when its state word carries the stop bit.
struct Worker {
  mutex_t *lock = mutex_create();
  list_t *jobs = list_create(LISTTYPE_LL, nullptr, nullptr);
  int state = OVKTHREADSTATE_IDLE;  // guarded by lock
  std::atomic<int> done{0};
  ~Worker() {
    list_destroy(jobs);
    mutex_destroy(lock);
  }
};

int work(void *arg, ovkthread_t *) {
  auto w = static_cast<Worker *>(arg);
  for (;;) {
    mutex_lock(w->lock);
    const bool stop = w->state & OVKTHREAD_STOP_REQUEST;
    mutex_unlock(w->lock);
    if (stop) break;
    list_timedwait(w->jobs, 0);
    while (void *job = list_extractfirst(w->jobs)) {
      ovk_free(job);
      w->done++;
    }
  }
  mutex_lock(w->lock);
  w->state = OVKTHREADSTATE_DEAD;
  mutex_unlock(w->lock);
  return 1;
}

TEST_F(Registry, StopHandshakeWakesASleeperWithoutATimeLimit) {
  for (int round = 0; round < 8; round++) {
    Worker w;
    ASSERT_EQ(ovkthread_create(work, &w), 0);
    std::thread producer([&] {
      for (int i = 0; i < 200; i++) list_insertx(w.jobs, ovk_malloc(8));
    });
    producer.join();
    // A sleeper the stop did not wake would never die: the stopper would give up (-1).
    EXPECT_EQ(thread_stopone(w.lock, &w.state, w.jobs), 0);
    EXPECT_EQ(w.done + list_size(w.jobs), 200);
    ovkthread_joinzombies();
  }
}

TEST(Handshake, WaitForOne) {
  mutex_t *lock = mutex_create();
  int state = OVKTHREADSTATE_DEAD;
  EXPECT_EQ(thread_wait_for_one(lock, &state), 0);  // after the first 100 ms pause

  // Still carrying the stop bit is not dead: the stopper gives up and says so.
  for (int s : {int{OVKTHREADSTATE_BOUND}, OVKTHREADSTATE_DEAD | OVKTHREAD_STOP_REQUEST}) {
    state = s;
    EXPECT_EQ(thread_wait_for_one2(lock, &state, 3, 5), -1);
  }

  // The stop bit is set under the lock and the list's sleepers wake at once.
  list_register_defaults();
  list_t *l = list_create(LISTTYPE_LL, nullptr, nullptr);
  state = OVKTHREADSTATE_BOUND;
  thread_signal_one(lock, &state, l);
  EXPECT_EQ(state, OVKTHREADSTATE_BOUND | OVKTHREAD_STOP_REQUEST);
  EXPECT_EQ(list_timedwait(l, 60000), 0);
  list_destroy(l);
  mutex_destroy(lock);
  EXPECT_EQ(thread_wait_for_one(nullptr, nullptr), 0);
}

TEST(Handshake, MissingObjects) {
  ovkthread_join(nullptr);
  thread_signal_one(nullptr, nullptr, nullptr);
  EXPECT_EQ(ovkthread_create(nullptr, nullptr), -1);
}

}  // namespace
