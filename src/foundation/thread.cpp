#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

#include <kyt/memory.h>
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"

namespace {

constexpr int kInTable = 0x1;  // the table holds the record
constexpr int kJoining = 0x2;  // a joiner has claimed the thread
constexpr int kEnded = 0x4;    // its function has returned (or it was unwound): joining is quick

// How long ovkthread_shutdown waits for the threads to end.
constexpr int kShutdownWaitMs = 10000;

// The two locks live for the whole process: a cancelled thread may still be finishing after
// ovkthread_shutdown, and a new thread passes the creation lock after its creator let go of it.
mutex_t creationlock = {PTHREAD_MUTEX_INITIALIZER};
mutex_t tablelock = {PTHREAD_MUTEX_INITIALIZER};

// Guarded by tablelock (the join list's own mutex is taken inside its operations, always last).
pbuf_t *ovkthread_table;
list_t *tojoin;
// Threads started here that have not ended yet, registered or not (cancelled ones, those started
// without a registry, those a shutdown left running).
int live_threads;

// Signalled (with tablelock held) whenever a thread ends; waited on with tablelock. Lives for the
// whole process, like the locks.
ovkcond_t *ended_cond() {
  static ovkcond_t *const c = ovkcond_create();
  return c;
}

// Exit hooks: slots fill once, in order, under hooklock; an ending thread reads them without it.
mutex_t hooklock = {PTHREAD_MUTEX_INITIALIZER};
std::array<std::atomic<ovkthread_exit_hook_t>, OVKTHREAD_MAX_EXIT_HOOKS> exit_hooks{};
std::atomic<int> exit_hook_count{0};

void run_exit_hooks() {
  const int n = exit_hook_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) exit_hooks[i].load(std::memory_order_relaxed)();
}

long thread_id(pthread_t t) { return static_cast<long>(t); }

int registered_count() { return ovkthread_table ? ovkthread_table->used : 0; }

// Drops one reference; the last one frees the record. Under tablelock.
void unref(ovkthread_t *rec) {
  if (--rec->refs > 0) return;
  ovk_free(rec->thread);
  ovk_free(rec);
}

// Takes the record out of the table and the join list. Under tablelock.
void unregister(ovkthread_t *rec) {
  if (!(rec->flags & kInTable)) return;
  rec->flags &= ~kInTable;
  list_extract(tojoin, rec);
  pbuf_remove2(ovkthread_table, rec, PBUF_NOFREE);
  unref(rec);
}

// Joins a thread this caller has claimed (kJoining, with a reference of its own).
void join_claimed(ovkthread_t *rec) {
  xlog(XLOG_DEBUG2, "ovkthread_join: thread %p (%ld)\n", static_cast<void *>(rec),
       thread_id(*rec->thread));
  const int rc = pthread_join(*rec->thread, nullptr);
  // A thread that cannot be joined (itself, say) is detached so that it still gets released.
  if (rc != 0) pthread_detach(*rec->thread);
  kyt::MutexLock g(&tablelock);
  unregister(rec);
  xlog(XLOG_DEBUG, "ovkthread_join: ret=%d %p %d remains\n", rc, static_cast<void *>(rec),
       registered_count());
  unref(rec);
}

// Runs as the thread ends, also when a cancellation unwinds it.
class WorkerEnd {
 public:
  explicit WorkerEnd(ovkthread_t *rec) : rec_(rec) {}
  WorkerEnd(const WorkerEnd &) = delete;
  WorkerEnd &operator=(const WorkerEnd &) = delete;
  ~WorkerEnd() {
    xlog(XLOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", "ovkthread_worker",
         static_cast<unsigned long>(pthread_self()));
    run_exit_hooks();
    kyt::MutexLock g(&tablelock);
    // A cancelled thread has left the table already; a claimed one is joined by its claimer.
    if (result != 0 && (rec_->flags & (kInTable | kJoining)) == kInTable) {
      list_insertx(tojoin, rec_);
    }
    // From here on the thread touches nothing of the system's any more.
    rec_->flags |= kEnded;
    live_threads--;
    pthread_cond_broadcast(&ended_cond()->cond);
    unref(rec_);
  }

  int result = 0;

 private:
  ovkthread_t *rec_;
};

void *worker(void *arg) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto rec = static_cast<ovkthread_t *>(arg);
  // Starts only once the creator has registered it.
  mutex_lock(&creationlock);
  mutex_unlock(&creationlock);
  WorkerEnd end(rec);
  ovkthread_testcancel();  // cancelled before it got going
  end.result = rec->func(rec->ptr, rec);
  return nullptr;
}

}  // namespace

extern "C" {

void ovkthread_init(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  kyt::MutexLock c(&creationlock);
  kyt::MutexLock g(&tablelock);
  if (ovkthread_table) return;
  // The table owns the records; the join list only points at records the table holds.
  tojoin = list_create(LISTTYPE_LL, nullptr, PBUF_NOFREE);
  ovkthread_table = pbuf_create(256, 256, PBUF_NOFREE);
}

int ovkthread_create(ovkthread_func_t func, void *ptr) {
  if (!func) return -1;
  auto rec = static_cast<ovkthread_t *>(ovk_calloc(1, sizeof(ovkthread_t)));
  rec->thread = static_cast<pthread_t *>(ovk_calloc(1, sizeof(pthread_t)));
  rec->ptr = ptr;
  rec->func = func;
  rec->refs = 1;  // the thread's own
  {
    kyt::MutexLock g(&tablelock);
    if (!tojoin) xlog(XLOG_CRITICAL, "ovkthread_create: tojoin is NULL\n");
  }
  kyt::MutexLock c(&creationlock);
  ovkthread_joinzombies();
  if (pthread_create(rec->thread, nullptr, worker, rec) != 0) {
    int count;
    {
      kyt::MutexLock g(&tablelock);
      count = registered_count();
    }
    xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
         "ovkthread_create", count);
    ovk_free(rec->thread);
    ovk_free(rec);
    return -1;
  }
  kyt::MutexLock g(&tablelock);
  live_threads++;  // before it can end: it waits for the creation lock
  if (ovkthread_table) {
    pbuf_append(ovkthread_table, rec);
    rec->flags |= kInTable;
    rec->refs++;
  } else {
    pthread_detach(*rec->thread);  // nobody could join it
  }
  xlog(XLOG_DEBUG2, "%s: created thread %d: %p (%ld)\n", __func__, registered_count(),
       static_cast<void *>(rec), thread_id(*rec->thread));
  return 0;
}

void ovkthread_join(ovkthread_t *t) {
  if (!t) {
    xlog(XLOG_ERROR, "ovkthread_join: thread is null\n");
    return;
  }
  {
    kyt::MutexLock g(&tablelock);
    if (t->flags & kJoining) return;
    t->flags |= kJoining;
    t->refs++;
    list_extract(tojoin, t);
  }
  join_claimed(t);
}

void ovkthread_joinzombies(void) {
  for (;;) {
    ovkthread_t *rec;
    {
      kyt::MutexLock g(&tablelock);
      rec = static_cast<ovkthread_t *>(list_extractfirst(tojoin));
      if (!rec) return;
      rec->flags |= kJoining;
      rec->refs++;
    }
    join_claimed(rec);
  }
}

void ovkthread_cancelpthread(pthread_t thread) {
  kyt::MutexLock g(&tablelock);
  ovkthread_t *rec = nullptr;
  for (int i = 0; ovkthread_table && i < ovkthread_table->used; i++) {
    auto r = static_cast<ovkthread_t *>(ovkthread_table->ptr[i]);
    if (r && pthread_equal(*r->thread, thread)) {
      rec = r;
      break;
    }
  }
  if (!rec) return;
  pthread_cancel(thread);
  // Its claimer joins it; otherwise nobody will, so it is released when it ends. The record stays
  // valid until the thread lets go of it.
  if (rec->flags & kJoining) return;
  pthread_detach(thread);
  unregister(rec);
}

int ovkthread_shutdown(void) { return ovkthread_shutdown2(kShutdownWaitMs); }

int ovkthread_shutdown2(int wait_ms) {
  xlog(XLOG_DEBUG, "ovkthread_shutdown: enter\n");
  ovkthread_joinzombies();
  std::vector<ovkthread_t *> ended;
  int left;
  {
    kyt::MutexLock g(&tablelock);
    for (int i = 0; ovkthread_table && i < ovkthread_table->used; i++) {
      auto rec = static_cast<ovkthread_t *>(ovkthread_table->ptr[i]);
      if (!(rec->flags & (kJoining | kEnded))) pthread_cancel(*rec->thread);
    }
    // Without the creation lock: a thread created just now must pass it to get going (and end).
    struct timespec until;
    xtime_wait_until(&until, wait_ms > 0 ? wait_ms : 0);
    while (live_threads > 0 &&
           pthread_cond_timedwait(&ended_cond()->cond, &tablelock.mutex, &until) != ETIMEDOUT) {
    }
    left = live_threads;
    int named = 0;
    while (ovkthread_table && ovkthread_table->used > 0) {
      auto rec = static_cast<ovkthread_t *>(ovkthread_table->ptr[ovkthread_table->used - 1]);
      if (rec->flags & kJoining) {  // its claimer joins it
        unregister(rec);
      } else if (rec->flags & kEnded) {
        rec->flags |= kJoining;
        rec->refs++;
        unregister(rec);
        ended.push_back(rec);
      } else {
        xlog(XLOG_WARNING, "%s: thread %p (%ld) still running after %d ms, left as it is\n",
             "ovkthread_shutdown", static_cast<void *>(rec), thread_id(*rec->thread), wait_ms);
        named++;
        pthread_detach(*rec->thread);
        unregister(rec);
      }
    }
    if (left > named) {
      xlog(XLOG_WARNING,
           "%s: %d more threads (cancelled or being joined) still running after %d ms\n",
           "ovkthread_shutdown", left - named, wait_ms);
    }
  }
  for (ovkthread_t *rec : ended) join_claimed(rec);
  {
    kyt::MutexLock c(&creationlock);
    kyt::MutexLock g(&tablelock);
    list_destroy(tojoin);
    tojoin = nullptr;
    pbuf_free(ovkthread_table);
    ovkthread_table = nullptr;
  }
  xlog(XLOG_DEBUG, "ovkthread_shutdown: after\n");
  return left;
}

int ovkthread_running(void) {
  kyt::MutexLock g(&tablelock);
  return live_threads;
}

int ovkthread_add_exit_hook(ovkthread_exit_hook_t hook) {
  if (!hook) return -1;
  kyt::MutexLock g(&hooklock);
  const int n = exit_hook_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    if (exit_hooks[i].load(std::memory_order_relaxed) == hook) return 0;
  }
  if (n == OVKTHREAD_MAX_EXIT_HOOKS) {
    xlog(XLOG_ERROR, "%s: no room for another thread exit hook (%d)\n", __func__, n);
    return -1;
  }
  exit_hooks[n].store(hook, std::memory_order_relaxed);
  exit_hook_count.store(n + 1, std::memory_order_release);
  return 0;
}

int ovkthread_count(void) {
  kyt::MutexLock g(&tablelock);
  return registered_count();
}

void ovkthread_testcancel(void) {
  int old;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
  pthread_testcancel();
  pthread_setcancelstate(old, nullptr);
}

void thread_signal_one(mutex_t *lock, int *state, list_t *list) {
  if (!state) return;
  mutex_lock(lock);
  *state |= OVKTHREAD_STOP_REQUEST;
  mutex_unlock(lock);
  list_wakeup(list);
}

int thread_wait_for_one2(mutex_t *lock, int *state, int tries, int pause_ms) {
  if (!state) return 0;
  int failed = 0;
  int s = 0;
  for (; failed < tries; failed++) {
    xpause(pause_ms);
    mutex_lock(lock);
    s = *state;
    mutex_unlock(lock);
    if (s == OVKTHREADSTATE_DEAD) break;
    xlog(XLOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n",
         "thread_wait_for_one", s, s);
  }
  xlog(XLOG_DEBUG2, "%s: exit after %d tries\n", "thread_wait_for_one", failed);
  if (failed < tries) return 0;
  xlog(XLOG_WARNING, "%s: thread still running after %d tries (state 0x%02x), left as it is\n",
       "thread_wait_for_one", tries, s);
  return -1;
}

int thread_wait_for_one(mutex_t *lock, int *state) {
  return thread_wait_for_one2(lock, state, 100, 100);
}

int thread_stopone(mutex_t *lock, int *state, list_t *list) {
  thread_signal_one(lock, state, list);
  return thread_wait_for_one(lock, state);
}

}  // extern "C"
