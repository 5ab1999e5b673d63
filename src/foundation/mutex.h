/* Mutexes and read-write locks: thin wrappers over POSIX threads with default attributes (not
 * recursive, no error checking). Every operation accepts a NULL lock and then does nothing, so
 * optional locks need no test at the call site. A lock call that fails is reported on standard
 * output with its error code and the caller proceeds without the lock. */
#ifndef KYT_FOUNDATION_MUTEX_H
#define KYT_FOUNDATION_MUTEX_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The counting build (CMake option KYT_COUNT_LOCKS, off by default; when off none of it is compiled
 * in and the locks cost what they did): a program that links this module counts, for the load
 * programs, every lock it takes and every allocation it makes, in the block below. When the
 * environment names a file in KYT_COUNTS_FILE at start, the block lives in that file (mapped
 * shared, created or sized and overwritten; the name is then taken out of the environment, so
 * programs the program starts do not write it, and a forked child counts apart), so that another
 * process reads the figures while the program runs; otherwise it lives in memory only. Counters are
 * per thread slot (chosen once per thread; threads beyond MUTEX_COUNT_SLOTS share), raised by
 * relaxed atomic additions; a reader sums the slots.
 *
 *   locks       acquisitions through this layer: mutex_lock, ovkcond_lock, rwlock read and write
 *               locks (a condition wait taking its mutex again is not counted)
 *   all_locks   those and every other pthread_mutex_lock and pthread_mutex_trylock of the program
 *               and its libraries (std::mutex included)
 *   signals     ovkcond_signal, ovkcond_signal_locked, ovkcond_broadcast_locked
 *   allocs      malloc, calloc, realloc (operator new included)
 *
 * Sanitizer builds count neither allocations nor pthread locks outside this layer (their runtimes
 * own those functions). `sites`: where the locks of all_locks are taken, for a profile by call
 * site: the caller's return address as an offset from `base` (the program's load address, so that
 * the offset is an address in the program file for addr2line; a library's callers give offsets
 * outside it); a table filled by compare-and-swap, and `sites_lost` counts what found no free
 * entry. */
#define MUTEX_COUNT_SLOTS 64
#define MUTEX_COUNT_SITES 4096

typedef struct mutex_count_slot_s {
  unsigned long long locks;
  unsigned long long all_locks;
  unsigned long long signals;
  unsigned long long allocs;
  unsigned long long pad[4]; /* one cache line per slot */
} mutex_count_slot_t;

typedef struct mutex_count_site_s {
  unsigned long long offset; /* 0: free */
  unsigned long long count;
} mutex_count_site_t;

typedef struct mutex_counts_s {
  unsigned long long base;
  unsigned long long sites_lost;
  mutex_count_slot_t slot[MUTEX_COUNT_SLOTS];
  mutex_count_site_t sites[MUTEX_COUNT_SITES];
} mutex_counts_t;

#ifdef KYT_COUNT_LOCKS
/* This process's counts (the shared block once it is in use). Any thread. */
const mutex_counts_t *mutex_counts(void);
/* Counts one condition signal. Any thread. */
void mutex_count_signal(void);
/* pthread_mutex_lock(m), counted as an acquisition through this layer from `site`. */
int mutex_counted_lock(pthread_mutex_t *m, void *site);
#else
static inline void mutex_count_signal(void) {}
#endif

typedef struct mutex_s {
  pthread_mutex_t mutex;
} mutex_t;

typedef struct rwlock_s {
  pthread_rwlock_t lock;
} rwlock_t;

mutex_t *mutex_create(void);
/* A mutex that a thread finding it taken spins for a moment before it sleeps: for short sections
 * that many threads take for every message, where sleeping and being woken costs more than the
 * section itself. */
mutex_t *mutex_create_adaptive(void);
/* Initialises a bare pthread mutex as mutex_create_adaptive's. */
void mutex_init_adaptive(pthread_mutex_t *m);
/* pthread_mutex_lock(m), with the spin of mutex_create_adaptive's when m is adaptive. */
int mutex_lock_bare(pthread_mutex_t *m);
void mutex_destroy(mutex_t *m);
void mutex_lock(mutex_t *m);
void mutex_unlock(mutex_t *m);
/* Scope-exit clean-up: unlocks what *pm holds and sets it to NULL. */
void mutex_unlock_ptr(mutex_t **pm);
/* Runs func(arg) with the mutex held. Takes m. */
void mutex_locked(mutex_t *m, void (*func)(void *), void *arg);

rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *l);
void rwlock_readlock(rwlock_t *l);
void rwlock_writelock(rwlock_t *l);
void rwlock_unlock_reader(rwlock_t *l);
void rwlock_unlock_writer(rwlock_t *l);
void rwlock_unlock_reader_ptr(rwlock_t **pl);
void rwlock_unlock_writer_ptr(rwlock_t **pl);

#ifdef __cplusplus
}

namespace kyt {

// One step of a spin-wait: tells the processor the thread only waits (a sibling hyperthread gets
// the core meanwhile).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The spin-wait steps (cpu_relax) that take about `nanos` nanoseconds here: a step takes from a
// few to a hundred and more nanoseconds depending on the processor. Measured once, by the
// monotonic clock (a clock that does not move, a test's, counts a step as 15 ns); at least the
// count of a step of 300 ns, at most that of one of 1.5 ns.
int spin_pauses(long nanos);

// Holds a mutex_t for a scope (inside modules; the C interface stays the one above).
class MutexLock {
 public:
  explicit MutexLock(mutex_t *m) : m_(m) { mutex_lock(m_); }
  ~MutexLock() { mutex_unlock(m_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  mutex_t *m_;
};

}  // namespace kyt
#endif

#endif
