/* The thread registry: every worker thread of the system is started, reaped and, at shutdown,
 * cancelled through it; and the handshake by which one thread asks another to stop.
 *
 * Registered threads run with cancellation disabled: a cancellation takes effect only where the
 * thread calls ovkthread_testcancel (a point where it holds no lock), and otherwise stays
 * pending while the thread finishes on its own. Stop threads cooperatively: set the stop bit in
 * their state word and wake the list they sleep on (thread_stopone).
 *
 * Lock order: the creation lock before the table lock; a list's mutex is taken only inside the
 * list's own operations. */
#ifndef KYT_FOUNDATION_THREADTYPE_H
#define KYT_FOUNDATION_THREADTYPE_H

#include <pthread.h>

#include "foundation/listtype.h"
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values of a worker's state word; bit OVKTHREAD_STOP_REQUEST of the same word asks it to
 * stop, so the word is a plain int. */
typedef int thread_state_t;
enum {
  OVKTHREADSTATE_NULL = 0,
  OVKTHREADSTATE_CONNECTED = 1,
  OVKTHREADSTATE_IDLE = 2,
  OVKTHREADSTATE_ERROR = 3,
  OVKTHREADSTATE_DEAD = 4,
  OVKTHREADSTATE_BOUND = 8,
  OVKTHREADSTATE_LAST = 9,
};
#define OVKTHREAD_STOP_REQUEST 0x40

struct ovkthread_s;
/* Receives the argument and its own record. A non-zero result asks the registry to join the
 * thread (at the next ovkthread_create or at shutdown); with 0 its owner joins it
 * (ovkthread_join). */
typedef int (*ovkthread_func_t)(void *ptr, struct ovkthread_s *self);

typedef struct ovkthread_s {
  pthread_t *thread; /* zero until the thread exists */
  void *ptr;
  ovkthread_func_t func;
  /* Registry bookkeeping, guarded by its table lock. */
  int refs;  /* the table, the running thread and a joiner each hold one */
  int flags; /* registered in the table; being joined; ended */
} ovkthread_t;

/* Once at start, before the first thread; list types must be registered already. */
void ovkthread_init(void);
/* Starts a registered thread running func(ptr, record). 0, or -1 when it cannot be created. */
int ovkthread_create(ovkthread_func_t func, void *ptr);
/* Joins the thread and removes it from the registry: for threads whose function returns 0 (the
 * registry joins and frees the others). A thread is either joined or cancelled, never both. */
void ovkthread_join(ovkthread_t *t);
/* Joins every thread that finished with a non-zero result. */
void ovkthread_joinzombies(void);
/* Removes the thread from the registry, cancels and detaches it. */
void ovkthread_cancelpthread(pthread_t thread);
/* Once near the end, after the subsystems have stopped their own threads: cancels every
 * registered thread, waits up to 10 seconds for every thread started here to end, joins the
 * registered ones that did, and names each one still running in a WARNING line (it is detached
 * and left as it is). Returns how many threads still run: when that is not 0, what they use must
 * stay, so the process frees no shared state after it (logserver_free, the last step, leaves the
 * log manager in place while ovkthread_running() is not 0). Takes the creation lock and the table
 * lock, never both while waiting. */
int ovkthread_shutdown(void);
/* The same with a wait of wait_ms milliseconds (<= 0: no wait). */
int ovkthread_shutdown2(int wait_ms);
/* Threads started here that have not ended yet, registered or not (cancelled ones, and those a
 * shutdown left running, too). Takes the table lock. */
int ovkthread_running(void);
/* Registered threads. */
int ovkthread_count(void);
/* Work every registered thread does as it ends, also when cancelled: a module that keeps state per
 * thread (the DNS cache's resolver, a database client's handle) registers its clean-up once,
 * before or while threads run. Hooks run in the ending thread in the order registered, without
 * the registry's locks; a hook registered again runs once. 0, or -1 (and an ERROR line) when the
 * table of OVKTHREAD_MAX_EXIT_HOOKS hooks is full. Hooks stay for the life of the process. */
#define OVKTHREAD_MAX_EXIT_HOOKS 8
typedef void (*ovkthread_exit_hook_t)(void);
int ovkthread_add_exit_hook(ovkthread_exit_hook_t hook);
/* A point where a pending cancellation of the calling thread takes effect (a forced unwind that
 * runs destructors). Call it only where the thread holds no lock. */
void ovkthread_testcancel(void);

/* Sets the stop bit of the state word, then wakes the list's sleepers. Takes `lock`. */
void thread_signal_one(mutex_t *lock, int *state, list_t *list);
/* Checks the state word every 100 ms, up to 100 times, until it is exactly OVKTHREADSTATE_DEAD;
 * takes `lock` for each check. 0 when it got there, -1 when the thread is still running: then do
 * not free what it uses. */
int thread_wait_for_one(mutex_t *lock, int *state);
/* The same with `tries` checks `pause_ms` apart. */
int thread_wait_for_one2(mutex_t *lock, int *state, int tries, int pause_ms);
/* thread_signal_one, then thread_wait_for_one. */
int thread_stopone(mutex_t *lock, int *state, list_t *list);

#ifdef __cplusplus
}
#endif

#endif
