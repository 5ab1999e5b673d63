/* Proxy sessions: an incoming SMPP or UCP connector with PROXY or PROXYRAW pairs each client
 * session (the master instance) with free instances (slaves) of the outgoing connectors its
 * partner list names. The client's login is forwarded to the slaves and the first slave's answer
 * goes back to the client; the client's entries are queued on a slave; the client's logout and
 * the slaves' disconnections are carried across.
 *
 * Every instance owns a proxyinfo_t (made with the instance): its proxy flag word (an atomic word,
 * read and changed without a lock), its partners as references (connector, instance number), the
 * index of the partner used last, the stored login entry and the answer functions of the master's
 * driver (under `lock`). The proxy role itself (`proxy_state`) lives in the instance under its
 * `threadlock`.
 *
 * Lock order (outer first): a connector's proxyconfig_t `lock`; a master's proxy `lock`; a
 * slave's proxy `lock`; the partner connector's `childlock`; the instance's `threadlock`, which is
 * taken last and released before any other call. proxy_login_reply releases the slave's lock before
 * it takes any master's. No wake-up or state-machine event is given while `threadlock` is held;
 * BIND and ALL_PROXIES_GONE are given after the sender's proxy lock is released.
 *
 * Every function accepts a NULL instance (and does nothing, or answers 0 / NULL) and may be
 * called from any thread. */
#ifndef KYT_CONNECTOR_PROXY_H
#define KYT_CONNECTOR_PROXY_H

#include <stdint.h>

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct proxyinfo_s proxyinfo_t;

/* Proxy flag bits of an instance. */
#define PROXY_FLAG_RAW 0x08             /* relays protocol data units unchanged (PROXYRAW) */
#define PROXY_FLAG_MULTI 0x10           /* several partners per session */
#define PROXY_FLAG_ANSWERED 0x20        /* master: the login answer was given */
#define PROXY_FLAG_RAW_OUTSTANDING 0x40 /* a raw request waits for its answer */
#define PROXY_FLAG_LOGGEDOUT 0x80       /* the outgoing instance has logged out */
#define PROXY_FLAG_DISCONNECTING 0x100  /* going away until FREE again */
#define PROXY_FLAG_MASTER_GOING 0x200   /* slave: its master is disconnecting */

/* The status a client's entry is answered with when the partner it went to is gone before
 * answering it, and a client's login when no partner is left to answer it (the code of a partner
 * instance that is not available). */
#define PROXY_STATUS_PARTNER_GONE 11

/* CSM events the proxy layer gives. */
#define PROXY_EVENT_BIND 12
#define PROXY_EVENT_ALL_PROXIES_GONE 17

/* A reference to one instance. */
typedef struct proxyentryinfo_s {
  connector_t *connector;
  int32_t instance;
} proxyentryinfo_t;

/* One relayed transaction: its number and the instance it went to (owned). */
typedef struct proxytrninfo_s {
  int32_t trn;
  proxyentryinfo_t *entryinfo;
} proxytrninfo_t;

/* An answer function of a master's driver: called with the master, an entry (owned by the
 * function from then on; may be NULL) and the transaction number it answers. Runs in the thread
 * that completes the answer, under the master's proxy lock: it must not call back into this
 * module for the same master; writing to the master's connection is what it is for. */
typedef void (*proxy_response_t)(connectorchild_t *master, QE *qe, int trn);

/* ---- Records ---- */

/* A record with `current` -1 and no partners; freed with proxyinfo_free, which also frees the
 * relayed transactions and the stored login entry. NULL is ignored there. */
proxyinfo_t *proxyinfo_create(void);
void proxyinfo_free(proxyinfo_t *info);
/* ORs bits into the record's flag word (instance creation: the RAW and MULTI bits of its
 * connector's partner configuration). NULL is ignored. */
void proxyinfo_setflags(proxyinfo_t *info, int flags);
/* A reference to `cc` (connector and instance number); owned by the caller. */
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
/* Frees a reference; NULL is ignored. */
void proxyentryinfo_free(proxyentryinfo_t *entryinfo);
/* A relayed transaction taking ownership of `entryinfo`; proxytrninfo_free frees both. */
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo);
void proxytrninfo_free(proxytrninfo_t *trninfo);
/* The first partner of the record: 0 with *partner and *instance set, -1 without one; *count
 * (may be NULL) the number of partners. NULL record: -1. Takes the record's lock. */
int proxyinfo_firstpartner(proxyinfo_t *info, connector_t **partner, int *instance, int *count);
/* The instance is being destroyed: every partner forgets it. Takes each partner's lock in turn. */
void proxy_unlink(connectorchild_t *cc);

/* ---- Accessors ---- */

/* Sets the proxy role under `threadlock` (logged at DEBUG2); PROXY_FREE also clears
 * PROXY_FLAG_DISCONNECTING; PROXY_CONNECTING and PROXY_CONNECTED then wake the instance
 * (cc_wakeup with OK_TO_CONNECT) after `threadlock` is released. */
void cc_setproxystate(connectorchild_t *cc, proxy_state_t state);
/* The proxy flag word; 0 without proxy data. No lock. */
int cc_getproxyflags(connectorchild_t *cc);
/* ORs bits into the word (one atomic step, no lock) and returns the new word (0 without proxy
 * data). When PROXY_FLAG_DISCONNECTING becomes set on an instance without a state machine, its
 * outstanding operations are flushed (connector_ccops_flush); only the caller that set the bit
 * flushes. */
int cc_setproxyflag(connectorchild_t *cc, int bits);
/* Clears bits (one atomic step, no lock); returns the new word. */
int cc_clearproxyflag(connectorchild_t *cc, int bits);

/* ---- Pairing ---- */

/* Clears the master's pairing, then pairs it: several partners with PROXY_FLAG_MULTI
 * (proxy_connect_multi), else one (connector_getnextproxyinstance). 1 when paired, 0 when not. */
int connector_getproxyinstance(connectorchild_t *master);
/* One partner, by failover or load balancing: the first name (from the rotation index with load
 * balancing) whose connector resolves; its first free instance is claimed and paired. 1 when
 * paired; 0 when no name resolves or that connector has no free instance. Takes the connector's
 * proxyconfig_t lock. */
int connector_getnextproxyinstance(connectorchild_t *master);
/* One free instance of every resolvable partner connector, all paired with the master. 1 always
 * (also with none found). Takes the configuration lock, then the master's lock. */
int proxy_connect_multi(connectorchild_t *master);
/* The first instance of `c`, in instance order under its `childlock`, that proxy_cc_is_free
 * claims; NULL when none. `cc` only names the caller in log lines; *claim (may be NULL) gets the
 * claim's number for proxy_connect_claimed. */
connectorchild_t *proxy_find_free_child(connectorchild_t *cc, connector_t *c, uint64_t *claim);
/* Claims the candidate when its thread state is IDLE, its proxy role FREE and its abort bit
 * clear: all proxy flags cleared, role PROXY_CONNECTING (which wakes it to connect). 1 when
 * claimed. */
int proxy_cc_is_free(connectorchild_t *candidate);
/* Pairs master and slave under the master's lock, then the slave's: the master's partner list is
 * emptied first when `clear_master`, the slave's always; the master becomes PROXY_CONNECTED; each
 * gets a reference to the other; the slave's PROXY_FLAG_RAW follows the master's. */
void proxy_connect(connectorchild_t *master, connectorchild_t *slave, int clear_master);
/* proxy_connect (the master's list emptied first) of an instance proxy_find_free_child claimed,
 * only while that claim holds: the claimed instance is woken to connect at once, and when its
 * session ends before the pairing it is free again, perhaps claimed by another master. 1 when
 * paired; 0 when the claim has ended (nothing changed). */
int proxy_connect_claimed(connectorchild_t *master, connectorchild_t *slave, uint64_t claim);
/* Clears PROXY_FLAG_DISCONNECTING, empties the partner list, role PROXY_FREE, `current` -1; the
 * answers an earlier session left pending (login and logout answer functions, the stored login
 * entry) are forgotten, so a new session never answers for an old one. */
void connector_clearmyproxy(connectorchild_t *cc);

/* ---- Traffic ---- */

/* The client's login: clears PROXY_FLAG_ANSWERED, stores `trn` and `answer`, keeps `login` (owned
 * from now on, replacing an earlier one), gives every partner the master's bind type and queues a
 * copy of the entry on each; then every partner's state machine gets BIND. When no partner took
 * the copy, the client's login is answered with PROXY_STATUS_PARTNER_GONE and the master is marked
 * disconnecting and woken with ALL_PROXIES_GONE. 0; -1 without proxy data (the entry is freed). */
int proxy_login(connectorchild_t *master, QE *login, int trn, proxy_response_t answer);
/* A slave's centre answered the forwarded login: unless `fatal` the slave becomes PROXY_SLAVE;
 * each master that has not been answered yet gets a copy of `answer` (INSTANCE set to the
 * master's number) through its stored answer function with its login trn; a fatal answer marks
 * the masters PROXY_FLAG_DISCONNECTING and stops their state machines (READ_FATAL), which write
 * the answer and let the other partners go. `answer` is consumed (NULL: nothing is passed on). 0.
 */
int proxy_login_reply(connectorchild_t *slave, QE *answer, int fatal);
/* The partner connector an entry of the master goes to, *instance its instance number (-1 with
 * none): with MMS above 0 the partner used last while it is still usable; else a partner of
 * `wanted` (NULL: any), preferring the connector earlier parts of the message went to. NULL when
 * the master has no usable partner. Records the pair for concatenation routing. */
connector_t *proxy_nextroutingtarget(connectorchild_t *master, QE *qe, int *instance,
                                     connector_t *wanted);
/* The connector of the partner used last, or NULL. */
connector_t *proxy_routingtarget(connectorchild_t *master);
/* The connector of the first partner whose MESSAGEID_PREFIX begins `messageid`; NULL for a NULL
 * id or no match. */
connector_t *proxy_get_for_messageid(connectorchild_t *master, const char *messageid);
/* Queues `qe` (consumed) on partner instance `instance` of `c`, marked for that instance; the
 * partner gets PROXY_FLAG_MASTER_GOING when the master is disconnecting. Result of
 * connector_addqe_and_log (ADDQE_PARTNER_GONE when the partner is not available). */
int proxy_send_to(connectorchild_t *master, QE *qe, connector_t *c, int instance);
/* A copy of `qe` (not consumed) queued on every partner; the number queued. Takes the master's
 * proxy lock to list the partners, and queues after releasing it. */
int proxy_send_to_all(connectorchild_t *master, const QE *qe);
/* The client logs out: PROXY_FLAG_DISCONNECTING set, `trn` and `answer` stored (answered once the
 * last slave is gone), a copy of `logout` (consumed; may be NULL) queued on every partner. 0. */
int proxy_logout(connectorchild_t *master, QE *logout, int trn, proxy_response_t answer);
/* An entry of a client, queued for or written to partner `cc`, is finished without the partner's
 * answer (the partner's session ended, the operation expired, no tries left): a message's
 * completion hook (post_response, run once) runs with PROXY_STATUS_PARTNER_GONE, so the
 * client is answered; a forwarded login ends the partner's session, whose tear-down answers the
 * client when no partner is left to. Entries without the proxy mark (QE_FLAG_PROXY) are left
 * alone. The entry stays the caller's. Any thread, holding no proxy lock nor the entry's lock. */
void proxy_unanswered(connectorchild_t *cc, QE *qe);
/* 1 while the master waits to answer its client's logout and has partners left: its session must
 * stay up for that answer. */
int proxy_logout_pending(connectorchild_t *master);
/* The tear-down when an instance's session ends or its logout completes: a slave leaves each of
 * its masters (a master left without slaves is disconnected, its client's login, when no partner
 * answered it yet, answered with PROXY_STATUS_PARTNER_GONE) and the entries still queued for it
 * are dropped, each client answered as by proxy_unanswered; a master disconnects every slave. The
 * operations already written are left to the instance's own disconnect. 1. */
int proxy_logout_reply(connectorchild_t *cc);
/* proxy_logout_reply for an instance with a proxy role; 0 otherwise. */
int proxy_disconnect_me(connectorchild_t *cc);
/* Marks the instance disconnecting, empties its partner list and wakes it with
 * ALL_PROXIES_GONE. 0. */
int proxy_disconnect(connectorchild_t *cc);
/* Takes the slave away from the master: the slave's connection aborted, its reference removed
 * from the master, its role FREE. With partners left: the number of them CONNECTED or SLAVE.
 * Without: the stored logout answer (if any) is given to the client; 0. */
int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *slave);
/* Hands `event` to the state machine of every partner, under the instance's proxy lock. An UNBIND
 * of a slave is not passed to its masters: whether a master goes when a slave leaves is the
 * tear-down's decision (proxy_logout_reply). */
void proxy_wakeup_all(connectorchild_t *cc, int event);
/* A new array (not owning) of the partner instances that exist; NULL without proxy data. */
pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc);
/* One DEBUG2 line: `func`, ": ", the instance's name, " ", `text`, and " connector,number" per
 * partner. */
void proxy_printslave(connectorchild_t *cc, const char *func, const char *text);

#ifdef __cplusplus
}
#endif

#endif
