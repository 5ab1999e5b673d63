/* The view of a connector instance that a protocol driver works with: the per-thread context
 * (connectorthread_t) its slots are called with, the bind types and proxy roles of a session, the
 * driver slots themselves, the answer record of a received operation, the operation records of
 * the send path, and the accessors of an instance's states and handle.
 *
 * The records behind it (connector_t, connectorconf_t, connectorchild_t: configuration, flag
 * words, queues, locks) are in connectortype.h; here they are opaque. A driver that only speaks
 * its protocol through the context and the accessors below includes this header alone.
 *
 * Thread safety: a context belongs to the thread that created it and is refreshed by that thread
 * (ct_update, ct_update2); the state accessors may be called from any thread and take the
 * instance's locks themselves (see each). Lock order: connectortype.h. */
#ifndef KYT_CONNECTOR_CONNECTORVIEW_H
#define KYT_CONNECTOR_CONNECTORVIEW_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/deadline.h"
#include "foundation/periodic.h"
#include "foundation/threadtype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records of other modules, reached through pointers only. */
struct qepdu_s;

/* The connector's records (connectortype.h), opaque here. */
typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorconf_s connectorconf_t;
typedef struct connectorthread_s connectorthread_t;

/* Bind types of a session. */
typedef enum bindtype_e {
  BINDTYPE_INVALID = 0,
  BINDTYPE_TX = 1,
  BINDTYPE_RX = 2,
  BINDTYPE_TRX = 3
} bindtype_t;

/* Proxy roles of an instance. */
typedef enum proxy_state_e {
  PROXY_FREE = 0,
  PROXY_CONNECTING = 1,
  PROXY_CONNECTED = 2,
  PROXY_SLAVE = 3
} proxy_state_t;

/* Roles of a thread context (connectorthread_t.flags). */
#define CT_ROLE_READER 0x1
#define CT_ROLE_WRITER 0x2

/* Selection bits of ct_update2. */
#define CT_UPDATE_STATE 0x1  /* states, flag words, window, user name */
#define CT_UPDATE_COUNTS 0x2 /* operations sent, pending messages and replies */
#define CT_UPDATE_ALL (CT_UPDATE_STATE | CT_UPDATE_COUNTS)

/* Wall-clock and monotonic time of one moment, both as timevals. */
typedef struct multitime_s {
  struct timeval realtime;  /* wall clock with TIME_OFFSET */
  struct timeval monotonic; /* monotonic clock */
} multitime_t;

/* A written operation that waits for its response. */
typedef struct opsent_s {
  int32_t flags; /* 1 login, 2 logout */
  int32_t trn;
  time_t created; /* monotonic seconds */
  time_t expires; /* monotonic seconds: created + OPSENTEXPIRES */
  uint64_t operation;
  struct qepdu_s *qepdu; /* owned */
  profiling_t profdata;
  int32_t counted; /* 1 once listed: counted on its unit's entry (qe_count_sent_record) */
} opsent_t;

/* An encoded operation waiting to be written (flags: 0x1 carries a message unit, 0x2 expects a
 * response, 0x4 counts as activity, 0x8 frees the unit's entry once written, 0x10 a login, 0x20 a
 * logout). */
typedef struct oppending_s {
  int32_t flags;
  int32_t trn;
  time_t timestamp; /* stays 0 */
  uint64_t operation;
  struct qepdu_s *qepdu; /* owned until written */
  vbuf_t vbuf;           /* the encoded bytes; storage starts in databuf */
  /* Holds every usual PDU; a longer one grows onto the heap. The record stays below 1 KiB: the
   * allocator serves that from its per-thread caches, while each larger request first
   * consolidates every small chunk freed since the last one (a record of 4 KiB cost that once per
   * PDU written). */
  char databuf[896];
} oppending_t;

/* Driver slots; `ct` is the calling thread's context, `cc` the instance. An empty slot means the
 * protocol does not support it. */
typedef int (*connector_func_keepalive_t)(connectorthread_t *ct);
typedef int (*connector_func_login_t)(connectorthread_t *ct, QE *qe);
typedef int (*connector_func_logout_t)(connectorthread_t *ct);
typedef int (*connector_func_pollreceive_t)(connectorthread_t *ct, void *arg);
typedef int (*connector_func_readoperation_t)(connectorthread_t *ct, const deadline_t *deadline);
typedef int (*connector_func_send_t)(connectorthread_t *ct, struct qepdu_s *pdu);
typedef int (*connector_func_clear_trn_t)(connectorchild_t *cc, int32_t trn);
typedef void (*connector_func_trninfo_free_t)(connectorchild_t *cc);
typedef int (*connector_func_trninfo_init_t)(connectorchild_t *cc);
typedef int (*connector_func_update_id_t)(connectorchild_t *cc, connector_t *target, QE *qe);
typedef int (*connector_func_update_retries_t)(connectorchild_t *cc, int level, int command,
                                               int status);

/* The answer of one received operation, filled by the protocol's handlers: `delayed` 1 when a
 * callback sends it later, `qe` the entry made from the operation (handed to the connector core),
 * `respop` the protocol's response record (smpp_op_t, ucp_op_t ...), borrowed. */
typedef struct connectorresp_s {
  int delayed;
  QE *qe;
  void *respop;
} connectorresp_t;

/* The view of an instance one thread works with; private to that thread. */
struct connectorthread_s {
  int32_t bindtype; /* bindtype_t, or -1 before any bind */
  int32_t flags;    /* CT_ROLE_* given at creation */
  int32_t cc_flags; /* copy of the instance flag word */
  thread_state_t state;
  thread_state_t reader_state;
  int32_t proxy_state;
  int32_t opssent;
  int32_t opsmaxoutstanding;
  int32_t opsmaxpending;
  int32_t pending_messages;
  int32_t pending_replies;
  int32_t connector_flags[3];
  int64_t last_expire_check;
  multitime_t now;
  struct timeval next; /* wall clock one second after `now` */
  connectorchild_t *cc;
  void *protoinfo;
  void (*protoinfo_free)(void *protoinfo);
  vbuf_t username;
  uint64_t username_generation; /* the instance's `username_generation` `username` was copied at */
  /* A reader's look at the list of entries waiting for its logged-in user, on an incoming
   * connector (connector_receipts_backlogged): the list found for `user_queue_generation` (NULL:
   * none yet, looked for again once the connector's `queues_made` differs from
   * `user_queue_seen`), when its first entry is looked at next (monotonic ms), and whether the
   * session is held back for it. */
  struct list_s *user_queue;
  uint64_t user_queue_generation;
  uint32_t user_queue_seen;
  long long user_queue_look_at;
  int32_t receipts_backlogged;
};

/* ---- Thread contexts ---- */

/* A thread context with the role bits, the instance and only the clocks filled. */
connectorthread_t *connectorthread_create(connectorchild_t *cc, int role);
/* Refreshes the context: always the clocks; CT_UPDATE_STATE the states and flags (read without a
 * lock, as the getters below and connector_get_all_flags read them), the window (`threadlock` only
 * for an adaptive window) and the user name (`userlock`, only when it changed since the context
 * copied it); CT_UPDATE_COUNTS the three queue counts (without their locks: each as the list's
 * last holder left it). */
void ct_update2(connectorthread_t *ct, int selection);
void ct_update(connectorthread_t *ct);
void connectorthread_free(connectorthread_t *ct);
void connectorthread_free_ptr(connectorthread_t **pct);

/* ---- Instance handles ---- */

/* The instance's session generation (an atomic read). */
uint32_t cc_session_generation(connectorchild_t *cc);
/* Instance handles, for a thread that keeps an instance to act on it later (an answer that
 * completes after its request) and must not keep a pointer that can outlive the record: records
 * are destroyed with their connector, at any time for such a thread. cc_handle gives the record's
 * handle (0 for NULL). cc_pin gives the record of a handle, pinned, or NULL once the record is
 * going (its connector is being freed, or the record destroyed); while pinned, the record and its
 * connector stay whole: freeing them waits for cc_unpin. Pin briefly, hold no lock that freeing a
 * connector takes, and unpin every record pinned (NULL is ignored). Any thread; take the handle
 * table's lock, a leaf. */
uint64_t cc_handle(const connectorchild_t *cc);
connectorchild_t *cc_pin(uint64_t handle);
void cc_unpin(connectorchild_t *cc);

/* ---- States ---- */

/* Written under `threadlock`, read without it (each an atomic word of its own); a missing instance
 * reads 0 (bind type -1 for cc_getbindtype is not special: 0). Any thread. */
thread_state_t cc_getstate(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
int cc_getflags(connectorchild_t *cc);
/* Sets the state; *changed (when given) becomes 1 when it differs from the old one, except the
 * first change from NULL to IDLE; IDLE, ERROR and DEAD clear the bounce bit. Logs a change at
 * DEBUG. Takes `threadlock`. */
void cc_setstate2(connectorchild_t *cc, thread_state_t state, int *changed);
/* cc_setstate2, and a change of an instance of a connector goes to its notifiers. */
void cc_setstate(connectorchild_t *cc, thread_state_t state);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
/* Connected: state CONNECTED or BOUND. */
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
/* State IDLE unless not connected already. */
void cc_setidle(connectorchild_t *cc);
void cc_clear_error(connectorchild_t *cc);
/* 1 for a missing instance, and when the handle reports the connection closed (fb_is_closed,
 * `peek` as there); never for a protocol that runs a program instead of a connection (FESK). */
int cc_socket_closed(connectorchild_t *cc, int peek);
/* The proxy role (changed under `threadlock`, read without it); PROXY_FREE for a missing instance.
 */
proxy_state_t cc_getproxystate(connectorchild_t *cc);
/* The monotonic second of the instance's last activity (`lastop`): the session thread, its reader
 * and the protocols' loops write it while the idle and keep-alive checks read it, each through
 * these (an atomic word, no lock). 0 for a missing instance; setting one is ignored. */
int64_t cc_getlastop(const connectorchild_t *cc);
void cc_setlastop(connectorchild_t *cc, int64_t secs);

/* ---- Operations ---- */

/* An operation with its header zeroed and its buffer starting (empty) on its inline storage;
 * freed records are kept for the thread's next ones. */
oppending_t *oppending_create(void);
/* Frees the buffer and the record, not the unit. NULL is ignored. */
void oppending_free(oppending_t *op);

#ifdef __cplusplus
}
#endif

#endif
