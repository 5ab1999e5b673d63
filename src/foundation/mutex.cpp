#include "foundation/mutex.h"

#include <algorithm>
#include <cstdio>

#include <kyt/memory.h>
#include "foundation/xtime.h"

#ifdef KYT_COUNT_LOCKS
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Sanitizer runtimes own malloc and the pthread locks: there only this layer's locks are counted.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KYT_COUNT_INTERPOSE 1
#endif

namespace {

mutex_counts_t local_counts;
// Switched once, before main, to the shared block; back to local_counts in a forked child.
mutex_counts_t *counts = &local_counts;
thread_local int my_slot = -1;
unsigned next_slot = 0;

mutex_counts_t *block() { return __atomic_load_n(&counts, __ATOMIC_RELAXED); }

void bump(unsigned long long *c) { __atomic_fetch_add(c, 1, __ATOMIC_RELAXED); }

mutex_count_slot_t *slot() {
  if (my_slot < 0) {
    my_slot =
        static_cast<int>(__atomic_fetch_add(&next_slot, 1, __ATOMIC_RELAXED) % MUTEX_COUNT_SLOTS);
  }
  return &block()->slot[my_slot];
}

void count_site(mutex_counts_t *c, void *site) {
  const unsigned long long offset = reinterpret_cast<uintptr_t>(site) - c->base;
  const unsigned long long start = (offset * 0x9E3779B97F4A7C15ull) >> 52;
  for (unsigned long long i = 0; i < 64; i++) {
    mutex_count_site_t *e = &c->sites[(start + i) % MUTEX_COUNT_SITES];
    unsigned long long seen = __atomic_load_n(&e->offset, __ATOMIC_RELAXED);
    if (seen == 0 && !__atomic_compare_exchange_n(&e->offset, &seen, offset, false,
                                                  __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      // Lost the race for a free entry: `seen` is the winner's offset.
    } else if (seen == 0) {
      seen = offset;
    }
    if (seen == offset) {
      bump(&e->count);
      return;
    }
  }
  bump(&c->sites_lost);
}

// One acquisition from `site`; `layer`: through this layer's wrappers.
void count_lock(void *site, bool layer) {
  mutex_count_slot_t *s = slot();
  if (layer) bump(&s->locks);
  bump(&s->all_locks);
  count_site(block(), site);
}

void forked_child() { __atomic_store_n(&counts, &local_counts, __ATOMIC_RELAXED); }

}  // namespace

extern "C" char __executable_start;

// Before main (one thread): the block moves into the file KYT_COUNTS_FILE names.
__attribute__((constructor)) static void counts_open() {
  local_counts.base = reinterpret_cast<uintptr_t>(&__executable_start);
  pthread_atfork(nullptr, nullptr, forked_child);
  const char *path = getenv("KYT_COUNTS_FILE");
  if (!path || !*path) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  unsetenv("KYT_COUNTS_FILE");
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(mutex_counts_t)) == 0) {
    void *m = mmap(nullptr, sizeof(mutex_counts_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      std::memcpy(m, &local_counts, sizeof(mutex_counts_t));
      __atomic_store_n(&counts, static_cast<mutex_counts_t *>(m), __ATOMIC_RELAXED);
    }
  }
  close(fd);
}

#ifdef KYT_COUNT_INTERPOSE
extern "C" {
void *__libc_malloc(size_t);
void *__libc_realloc(void *, size_t);
void *__libc_calloc(size_t, size_t);
// glibc's own entry points beside the public names, which this program takes over.
int kyt_libc_mutex_lock(pthread_mutex_t *);
int kyt_libc_mutex_trylock(pthread_mutex_t *);
__asm__(".symver kyt_libc_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver kyt_libc_mutex_trylock, __pthread_mutex_trylock@GLIBC_2.2.5");

void *malloc(size_t n) {
  bump(&slot()->allocs);
  return __libc_malloc(n);
}
void *realloc(void *p, size_t n) {
  bump(&slot()->allocs);
  return __libc_realloc(p, n);
}
void *calloc(size_t c, size_t n) {
  bump(&slot()->allocs);
  return __libc_calloc(c, n);
}
int pthread_mutex_lock(pthread_mutex_t *m) {
  count_lock(__builtin_return_address(0), false);
  return kyt_libc_mutex_lock(m);
}
int pthread_mutex_trylock(pthread_mutex_t *m) {
  count_lock(__builtin_return_address(0), false);
  return kyt_libc_mutex_trylock(m);
}
}  // extern "C"
#define KYT_LIBC_LOCK kyt_libc_mutex_lock
#else
#define KYT_LIBC_LOCK pthread_mutex_lock
#endif

extern "C" const mutex_counts_t *mutex_counts(void) { return block(); }
extern "C" void mutex_count_signal(void) { bump(&slot()->signals); }

#ifdef KYT_COUNT_INTERPOSE
#define KYT_LIBC_TRYLOCK kyt_libc_mutex_trylock
#else
#define KYT_LIBC_TRYLOCK pthread_mutex_trylock
#endif
static int lock_spinning(pthread_mutex_t *m);
extern "C" int mutex_counted_lock(pthread_mutex_t *m, void *site) {
  count_lock(site, true);
  return lock_spinning(m);
}
#define KYT_MUTEX_LOCK(m) mutex_counted_lock(m, __builtin_return_address(0))
#define KYT_COUNT_RWLOCK() count_lock(__builtin_return_address(0), true)
#else
#define KYT_LIBC_LOCK pthread_mutex_lock
#define KYT_LIBC_TRYLOCK pthread_mutex_trylock
#define KYT_MUTEX_LOCK(m) lock_spinning(m)
#define KYT_COUNT_RWLOCK()
#endif

// glibc's adaptive mutex spins for well under a microsecond before it sleeps, while a sleeper on a
// virtual machine waits tens of microseconds for its wake-up (and its waker pays for the wake-up
// too). The adaptive mutexes guard sections of a fraction of a microsecond that every message's
// threads meet on, and whose holder may itself be held up for a few microseconds (an interrupt, a
// wake-up it sends): a waiter there spins for up to about 20 microseconds, only reading the word
// between tries, before it sleeps. Other mutexes lock as they always did.
constexpr long kLockSpinNanos = 20000;

static int lock_spinning(pthread_mutex_t *m) {
#if defined(__x86_64__)
  if ((m->__data.__kind & 0x7f) == PTHREAD_MUTEX_ADAPTIVE_NP) {
    if (KYT_LIBC_TRYLOCK(m) == 0) return 0;
    static const int most = kyt::spin_pauses(kLockSpinNanos);
    for (int spun = 0; spun < most; spun += 16) {
      for (int i = 0; i < 16; i++) kyt::cpu_relax();
      if (__atomic_load_n(&m->__data.__lock, __ATOMIC_RELAXED) == 0 && KYT_LIBC_TRYLOCK(m) == 0) {
        return 0;
      }
    }
  }
#endif
  return KYT_LIBC_LOCK(m);
}

namespace kyt {

int spin_pauses(long nanos) {
  static const long step_ps = [] {
    constexpr int kProbe = 2000;
    struct timespec from {
    }, to{};
    get_timing_secs(&from);
    for (int i = 0; i < kProbe; i++) cpu_relax();
    get_timing_secs(&to);
    const long probe = (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
    return probe > 0 ? std::clamp(probe * 1000 / kProbe, 1500L, 300000L) : 15000L;
  }();
  return static_cast<int>(nanos * 1000 / step_ps);
}

}  // namespace kyt

extern "C" {

int mutex_lock_bare(pthread_mutex_t *m) { return KYT_MUTEX_LOCK(m); }

mutex_t *mutex_create(void) {
  auto m = static_cast<mutex_t *>(ovk_calloc(1, sizeof(mutex_t)));
  pthread_mutex_init(&m->mutex, nullptr);
  return m;
}

mutex_t *mutex_create_adaptive(void) {
  auto m = static_cast<mutex_t *>(ovk_calloc(1, sizeof(mutex_t)));
  mutex_init_adaptive(&m->mutex);
  return m;
}

void mutex_init_adaptive(pthread_mutex_t *m) {
  // The spin is measured here, not in a waiter's first spin.
  kyt::spin_pauses(kLockSpinNanos);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

void mutex_destroy(mutex_t *m) {
  if (!m) return;
  pthread_mutex_destroy(&m->mutex);
  ovk_free(m);
}

void mutex_lock(mutex_t *m) {
  if (!m) return;
  const int rc = KYT_MUTEX_LOCK(&m->mutex);
  if (rc != 0) {
    std::printf("mutex_lock: failed, rc = %d\n", rc);
    std::fflush(stdout);
  }
}

void mutex_unlock(mutex_t *m) {
  if (m) pthread_mutex_unlock(&m->mutex);
}

void mutex_unlock_ptr(mutex_t **pm) {
  if (!pm) return;
  mutex_unlock(*pm);
  *pm = nullptr;
}

void mutex_locked(mutex_t *m, void (*func)(void *), void *arg) {
  if (!m) return;
  mutex_lock(m);
  if (func) func(arg);
  mutex_unlock(m);
}

rwlock_t *rwlock_create(void) {
  auto l = static_cast<rwlock_t *>(ovk_calloc(1, sizeof(rwlock_t)));
  pthread_rwlock_init(&l->lock, nullptr);
  return l;
}

void rwlock_free(rwlock_t *l) {
  if (!l) return;
  pthread_rwlock_destroy(&l->lock);
  ovk_free(l);
}

void rwlock_readlock(rwlock_t *l) {
  if (!l) return;
  KYT_COUNT_RWLOCK();
  pthread_rwlock_rdlock(&l->lock);
}

void rwlock_writelock(rwlock_t *l) {
  if (!l) return;
  KYT_COUNT_RWLOCK();
  pthread_rwlock_wrlock(&l->lock);
}

void rwlock_unlock_reader(rwlock_t *l) {
  if (l) pthread_rwlock_unlock(&l->lock);
}

void rwlock_unlock_writer(rwlock_t *l) {
  if (l) pthread_rwlock_unlock(&l->lock);
}

void rwlock_unlock_reader_ptr(rwlock_t **pl) {
  if (!pl) return;
  rwlock_unlock_reader(*pl);
  *pl = nullptr;
}

void rwlock_unlock_writer_ptr(rwlock_t **pl) {
  if (!pl) return;
  rwlock_unlock_writer(*pl);
  *pl = nullptr;
}

}  // extern "C"
