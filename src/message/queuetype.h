/* The queue entry, QE: one message on its way through the server, and the services on whole
 * entries that several subsystems share (copies, data coding, the text block of external
 * programs, queues.dat, emptying queues at shutdown).
 *
 * Attributes are DORV keywords. The 31 that every path reads are cached options in fixed slots;
 * ID, the UDH and its port and concatenation keywords, DELTIME, INSTANCE, ENDSECS, ENDMSECS,
 * REMOTEIP and XUSERNAME have fixed places of their own; every other keyword lives in the generic
 * option set `oh`. The functions here and in <kyt/qetype.h> route each keyword to its place, so
 * callers never need to know where one lives. DELTIME (20) and INSTANCE (91) live in their field
 * and in the generic set: deleting INSTANCE keeps the field's value. MESSAGE_NOT_PERSISTED (212)
 * replaces MESSAGE for sending and is never written to a store.
 *
 * Ownership: an entry owns everything its fields point to, except the hooks of its completions
 * (functions of the protocol that submitted it). Once routed it belongs to the queue or store that
 * holds it.
 *
 * Completions: an entry whose sender waits for its outcome carries the protocol's answer in
 * `post_response`; a report entry that holds its delivery-report record until it ends carries that
 * hold in `dlr_post_response`. Each is a hook (run once, by whoever completes the entry) and the
 * record it answers from. A record begins with a qe_completion_record_t, whose release function
 * frees the whole record and tells its kind; the entry owns the record until a hook takes it and
 * releases it when the entry's memory goes. A copy (qe_duplicate) keeps the hooks, never the
 * records.
 *
 * Lifetime: an entry is reference-counted. Creation gives the owner (the queue, store or thread
 * that holds it on its way) the first reference; other holders that may outlive the owner's hold
 * (a sent operation waiting for its response, an instance's current-entry slot) take one more
 * with qe_ref and drop it with qe_unref. Finishing (qe_free, qe_free2, qe_free0) drops the
 * owner's reference after removing the store record and marking the entry finished; the memory
 * goes at the last reference. A holder tells with qe_is_finished, under the entry's lock, that the
 * entry was finished meanwhile and must not be finished again.
 *
 * Locking: the entry's mutex (`lock`) is created and destroyed with it; nothing in this module
 * takes it. The connector core, the queues and the stores hold it for changes other threads can
 * see. Every function accepts a NULL entry. */
#ifndef KYT_MESSAGE_QUEUETYPE_H
#define KYT_MESSAGE_QUEUETYPE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include <kyt/dorvtype.h>
#include <kyt/qetype.h>
#include <kyt/udhtype.h>
#include <kyt/vbuftype.h>
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"

#ifdef __cplusplus
extern "C" {
#endif

struct domaininfo_s;
struct url_s;
struct mms_s;
struct connector_s;
struct connectorchild_s;
struct connectorthread_s;
struct dirinfo_s;

/* Bits of QE.flags. */
#define QE_FLAG_STORED_TC 0x2        /* written to the Tokyo Cabinet queue-entry store */
#define QE_FLAG_MERGING 0x4          /* being merged */
#define QE_FLAG_NEVER_STORE 0x8      /* never written to the queue-entry store */
#define QE_FLAG_PROXY 0x10           /* routed to a proxy target */
#define QE_FLAG_KWSTORE_FAILED 0x20  /* a keyword-store add failed: later adds are skipped */
#define QE_FLAG_SESSION_QUEUE 0x40   /* bound to a user's session queue */
#define QE_FLAG_STORED_LEVELDB 0x100 /* written to the LevelDB queue-entry store */
#define QE_FLAG_MERGED_PART 0x200    /* a part absorbed by a merged message */
#define QE_FLAG_STORED_SERVICE 0x400 /* handed out by the remote queue service */
#define QE_FLAG_UNROUTED 0x800       /* accepted from a peer, not yet routed (kept in the store) */
/* The marks that say a store holds the entry: only these make qe_free remove it. */
#define QE_FLAGS_STORED (QE_FLAG_STORED_TC | QE_FLAG_STORED_LEVELDB | QE_FLAG_STORED_SERVICE)

/* Bit of QE.udh_flags: the last UDH given to qe_update_udh did not parse. */
#define QE_UDH_FLAG_PARSE_FAILED 0x1

/* What the thread that unlocks an entry does next. */
typedef enum qe_op_after_unlock_e {
  QE_OP_NONE = 0,
  QE_OP_FREE = 1,
  QE_OP_AFTER_SEND = 2
} qe_op_after_unlock_t;

/* Queue state of an entry as the queue module reports it. */
typedef enum qe_status_e {
  QE_STATUS_BUSY = 0,
  QE_STATUS_QUEUED = 1,
  QE_STATUS_BEFORE_ROUTING = 2,
  E_STATUS_ORPHANED = 3,
  QE_STATUS_SENT = 4,
  QE_STATUS_DELIVERED = 5
} qe_status_t;

/* Delivery-report wish: greater than 0 means a report is wanted. */
typedef int dlrvalue_t;

/* The head of every completion record: a record's kind embeds it as its first member, so a
 * pointer to the head is a pointer to the record. */
typedef struct qe_completion_record_s qe_completion_record_t;
/* Frees the whole record it is given (never NULL). Runs in whatever thread lets the record go. */
typedef void (*qe_completion_release_t)(qe_completion_record_t *record);
struct qe_completion_record_s {
  qe_completion_release_t release; /* never NULL; also names the record's kind */
};

/* One completion of an entry: its hook (qe_post_response_t, <kyt/qetype.h>) and its record. */
typedef struct qe_completion_s {
  qe_post_response_t hook;        /* borrowed function; NULL none; cleared before it runs */
  qe_completion_record_t *record; /* owned; NULL none */
} qe_completion_t;

typedef void (*qe_free_func_t)(void *p);
/* Copies a protocol operation when its entry is duplicated. */
typedef void *(*kyt_func_dup_t)(const void *p);

/* The keys of the 31 cached options, ascending (qe_cached_keys). */
#define QE_CACHED_KEYS 31
/* The cached options, then REMOTEIP and XUSERNAME. */
#define QE_SLOTS (QE_CACHED_KEYS + 2)

/* One cached option in 4 bytes: an INT value, a TIME or INT64 value within the int range, or the
 * place of a STRING value's text in the entry's arena. A value that needs 64 bits (a number beyond
 * the int range, an owned text block) sits in a wide cell the slot names: one of the entry's two,
 * or the slot's own cell in `wide_more`. The option's type, state, deleted bit and place live
 * beside it in QE.cached_meta. Reached only through this module's functions. */
typedef uint32_t qe_slot_t;
/* Wide cells inside the entry: a typical message needs one, for a text too long for the arena. */
#define QE_WIDE_CELLS 2
/* Bytes of the text id kept inside the entry, its NUL included; a longer one (a UUID) has a
 * block of its own. */
#define QE_ID_INLINE 24

/* What few entries carry: a URL (HTTP routes, mail reports), a multimedia message, a protocol
 * operation, the parts a merged message absorbed, the connector a remote queue fetched it for and
 * a profiling timer. An SMS on the SMPP road needs none of them, so they share one block made on
 * demand (qe_rare) instead of costing every queued entry their bytes. */
typedef struct qe_rare_s {
  struct url_s *url; /* owned */
  struct mms_s *mms; /* owned multimedia message */
  void *op;          /* owned protocol operation; freed with op_free when set */
  qe_free_func_t op_free;
  kyt_func_dup_t op_dup;
  pbuf_t *merged_parts; /* owned */
  char *fetched_for;    /* owned */
  profiling_t profdata;
} qe_rare_t;

struct qe_s {
  uint8_t npdusacked;  /* units acknowledged by the peer */
  uint8_t npdusnaked;  /* units refused by the peer */
  uint16_t texts_used; /* bytes of `texts` handed out */
  int endmsecs;        /* ENDMSECS 96; INT_MIN unset */
  int flags;           /* QE_FLAG_* */
  int instance;        /* INSTANCE 91: the instance that must serve it; -1 any */
  int tries;           /* delivery attempts made */
  dlrvalue_t wants_dlr;
  int64_t id_private;                /* numeric id; 0 none yet */
  time_t deltime;                    /* DELTIME 20; -1 unset */
  time_t endsecs;                    /* ENDSECS 95, wall clock; -1 unset */
  struct domaininfo_s *domaininfo;   /* mail domain held while queued; released by qe_free */
  dorv_oh_t oh;                      /* the generic option set */
  pbuf_t *parts;                     /* owned list; its free function decides about the parts */
  pbuf_t *preferredroute;            /* owned list of connectors it does not own */
  qe_completion_t dlr_post_response; /* the hold of a report entry on its record */
  qe_completion_t post_response;     /* the answer to the waiting sender */
  udh_t *udh;                        /* owned; NULL until needed */
  qe_rare_t *rare;                   /* owned; NULL until qe_rare makes it */
  qe_slot_t cached[QE_SLOTS];        /* the cached options in qe_cached_keys order, REMOTEIP 34,
                                      * XUSERNAME 119 */
  uint8_t cached_meta[QE_SLOTS];     /* their types, states, deleted bits and places (qe.cpp) */
  uint8_t wide_used;                 /* bit i: wide[i] is taken */
  uint8_t udh_flags;                 /* QE_UDH_FLAG_PARSE_FAILED */
  qe_op_after_unlock_t op_after_unlock;
  dorv_state_t udh_state;      /* persistence state of the UDH as a whole; 0 never set */
  int64_t wide[QE_WIDE_CELLS]; /* wide values of slots (see qe_slot_t) */
  int64_t *wide_more;          /* owned, QE_SLOTS cells, made when both wide cells are taken */
  char *texts;                 /* the slots' texts' arena, in the entry's own block (qe.cpp) */
  char *packed; /* owned block of the generic set, as loaded or while only added to (qe.cpp) */
  /* The text id, "" none: inline while shorter than QE_ID_INLINE (its last byte 0), else the
   * address of its owned block in the first bytes and 1 in the last (read it with qe_id_s). */
  char id_s[QE_ID_INLINE];
  int64_t retry_offset;     /* order among requeued entries */
  mutex_t *lock;            /* in the entry's own block, right after the struct (qe.cpp) */
  struct timeval holduntil; /* earliest send time, system clock; the creation time at first */
  int refs;                 /* references; atomic, only through qe_ref and qe_unref */
  int finished;             /* 1 once finished; atomic, only through qe_is_finished */
  int sent_records;         /* instances' sent records naming it, from their listing until freed
                             * (a matched response's record until it is taken off its list);
                             * atomic, only through qe_count_sent_record */
  uint64_t generic_keys;    /* which keys the generic set may hold, with its size (qe.cpp); 0 not
                             * worked out yet */
};

/* The entry's block of rare fields, made (zeroed) on first use: never NULL for an entry. Made once,
 * atomically, so any thread may call it; its fields follow the entry's own locking. */
qe_rare_t *qe_rare(QE *qe);
/* Readers of the rare fields: NULL (or 0) while the entry has no block, never making one. */
struct url_s *qe_url(const QE *qe);
struct mms_s *qe_mms(const QE *qe);
void *qe_op(const QE *qe);
pbuf_t *qe_merged_parts(const QE *qe);
const char *qe_fetched_for(const QE *qe);
/* The profiling timer for profiling_complete, which accepts NULL (never started). */
profiling_t *qe_profiling(const QE *qe);

/* A zeroed entry with its lock and the owner's reference, nothing else set: qe_create and
 * qe_duplicate build on it. */
QE *qe_alloc(void);

/* Creation: holduntil is the stamp (qe_create: now, system clock). MSGTYPE 1, STATUS 8,
 * MESSAGEMODE -1, PRIORITY 0, QPRIORITY 3, no id, instance, deltime and endsecs -1, endmsecs
 * INT_MIN. */
QE *qe_create(void);
QE *qe_create_at(time_t secs);
QE *qe_create_at_timeval(const struct timeval *tv);
QE *qe_create_at2(time_t secs, long usecs);
/* Finishes the entry: removes it from the queue-entry store (only when a store mark says one holds
 * it), releases its mail domain, marks it finished and drops the owner's reference (the memory
 * goes now unless another holder still has one). qe_free2 removes only when dounlink is 1. An
 * entry is finished once: a second call does nothing (the caller's reference, if it had one, is
 * then leaked rather than freed twice). Thread-safe against holders of references. */
void qe_free(QE *qe);
void qe_free2(QE *qe, int dounlink);
/* Finishes without store removal or domain release: copies, shutdown. qe_free_ptr also clears
 * *pqe. */
void qe_free0(QE *qe);
void qe_free_ptr(QE **pqe);
/* Takes one more reference; the holder drops it with qe_unref. Lock-free; any thread. */
void qe_ref(QE *qe);
/* Drops one reference; the last frees the entry's memory and owned objects (never the store
 * record). Lock-free; any thread; the caller must not hold the entry's lock when it may be the
 * last. */
void qe_unref(QE *qe);
/* 1 once the entry was finished (qe_free and its kin), else 0. Read it under the entry's lock to
 * decide whether to finish; the answer may change right after it without the lock. */
int qe_is_finished(const QE *qe);
/* Counts a sent record of an instance that names the entry: +1 as it is listed, -1 as it is freed
 * (or as a response takes it off its list). qe_sent_records gives the count: 0 means no instance
 * lists an operation of the entry, so there is none to search for. Lock-free; any thread. */
void qe_count_sent_record(QE *qe, int n);
int qe_sent_records(const QE *qe);

/* The place a keyword lives in, for callers that must know (tests, the record codec). */
typedef enum qe_place_e {
  QE_PLACE_GENERIC = 0,          /* the generic set */
  QE_PLACE_CACHED_INT = 1,       /* a cached option holding a number */
  QE_PLACE_CACHED_TEXT = 2,      /* a cached option holding text */
  QE_PLACE_UDH = 3,              /* a field of the UDH: 6, 12, 73, 74, 75 */
  QE_PLACE_FIELD = 4,            /* a field of its own: 1, 14, 17, 34, 95, 96, 119 */
  QE_PLACE_FIELD_AND_GENERIC = 5 /* 20 DELTIME, 91 INSTANCE */
} qe_place_t;
qe_place_t qe_option_place(int key);
/* The keys of the cached options, ascending. */
extern const int qe_cached_keys[QE_CACHED_KEYS];
/* Initialises `o` (uninitialised memory) as a copy of the cached option of `key` in the entry:
 * type, value, state and deleted bit; the caller clears it with dorv_option_clear. 0, or -1 with
 * `o` initialised empty for a NULL entry or a key that is not cached. */
int qe_cached_option_copy(const QE *qe, int key, dorv_option_t *o);

/* Gives `copy`, a byte copy of `source`, cached options of its own: the values, types and deleted
 * bits of the source's, every state NEW, REMOTEIP and XUSERNAME copied; and a copy of the
 * generic set's block while the source keeps its loaded set packed. For qe_duplicate. */
void qe_copy_cached(QE *copy, const QE *source);

/* Loaders of stored entries (stores, queues.dat, kyt.xml) set the id with this, never through
 * qe_option_add2: the text is kept verbatim (a UUID stays a UUID; at most QE_ID_SIZE - 1 bytes),
 * and the number is the text's when the whole text is a decimal number, else 0. */
void qe_set_id_text(QE *qe, const char *text, int len);
/* Both ids as issued by the id generator. */
void qe_set_id(QE *qe, int64_t id, const char *text);

/* Setting (see also <kyt/qetype.h>). */
/* Routes an integer to its fixed place: 1 when the key is done, 0 when it goes on into the
 * generic set (20 and 91 set their field and return 0 too). */
int qe_option_cacheint(QE *qe, int key, int value);
/* Attaches an option object; the entry owns it afterwards (it may be freed at once). */
void qe_option_add0(QE *qe, dorv_option_t *o);
/* The name "0x%x" of the key as a custom option; nothing when len <= 0. */
void qe_option_add_int_custom(QE *qe, int key, const char *value, int len);
/* An empty or NULL buffer only deletes. */
void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf);
void qe_option_replace0(QE *qe, dorv_option_t *o);
void qe_option_replacetime(QE *qe, int key, time_t value);
/* MESSAGE from hexadecimal text (odd or bad digits give an empty message). */
void qe_set_message_from_hex(QE *qe, const char *hex, int hexlen);
/* Parses a received UDH (GSM layout, or the CDMA port header when cdma is non-zero) into the
 * entry. *consumed (may be NULL) gets the bytes taken. On failure the entry has no UDH and, when
 * it had one, QE_UDH_FLAG_PARSE_FAILED is set. The UDH's state becomes UPDATED when it replaces a
 * SAVED one, else NEW. */
void qe_update_udh(QE *qe, const void *bytes, int *consumed, int maxlen, int cdma);
void qe_setmerging(QE *qe, int flag);
int qe_ismerging(const QE *qe);
/* Deletes the client's part: 8, 19, 16, 2, 18, 191, 192, 201, and every generic option whose
 * keyword is not a system keyword. Needs the keyword table. */
void qe_delete_nonsystem(QE *qe);
/* Copies the text of an attribute into the buffer (emptied first; left empty when unset). */
void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vbuf);

int qe_gettries(const QE *qe);
/* VP + STARTSECS when VP > 0 and STARTSECS is set, else 0 (never expires). */
time_t qe_expire_at(const QE *qe);
/* DELIVERED and RELAYED. */
int qe_statusok(int status);

/* Iteration. The visitor gets each option with its key; options built for the call (ID, UDH,
 * REMOTEIP, ENDSECS, ENDMSECS, XUSERNAME) live only during the call, except that a state the
 * visitor sets on the UDH option is kept as the UDH's state. */
typedef void (*qe_option_func_t)(dorv_option_t *o, void *arg);
/* In record order: ID; 2, 3, 4, 5, 8, 9, 10; UDH; 16, 18, 19, 22, 25, 27, 28; PRIORITY when 1 or
 * 2; REMOTEIP; 36, 38; MESSAGEMODE when above 0; 59, 61, 64, 93, 94; ENDSECS, ENDMSECS; 113, 118,
 * XUSERNAME; PDUSEQMAX when above 0; 134, 135, 191, 192, 201; then the generic set in its order
 * (MESSAGE_NOT_PERSISTED left out). deleted 0 visits the live attributes, deleted 1 only those
 * that are not live, passed marked deleted. */
void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted);
void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg);
/* 1 when an attribute qe_foreach_option2 visits live has a state past DORV_STATE_NEW (a store or
 * the route log wrote the entry), else 0; read in place, without building option objects. */
int qe_any_option_past_new(const QE *qe);
/* The generic set as option objects, for callers that walk or reorder it whole: a set still
 * packed as loaded is unpacked first (a change, made under the entry's lock). NULL for NULL.
 * Taking it clears the entry's summary of the set's keys: a caller that adds or removes options
 * through it takes it again after any look at the entry's options in between. */
dorv_oh_t *qe_generic_options(QE *qe);
/* The live options of the generic set only, in set order; of one key. For reading: a set still
 * packed lends each option as an object for the call, and a change to it is not kept. */
void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg);
void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg);
/* Appends a copy of every live attribute, in record order. */
void qe_copy_to_oh(QE *qe, dorv_oh_t *oh);

/* Queue order: lower QPRIORITY first, then earlier holduntil, smaller retry_offset, smaller
 * numeric id, then the text id (ids that carry no number). One entry and two with one non-zero
 * numeric id compare equal. A list_compare_func_t over QE pointers. */
int queuecompare(const void *a, const void *b);

/* One `qe` record of kyt.xml: an element per live attribute in record order, holduntil, tries.
 * Values holding control bytes that XML 1.0 cannot carry are written in hexadecimal
 * (encoding='hex'). Needs the keyword table. */
void queue_printxml(FILE *stream, QE *qe);

/* qeinfo_t: the status kept per message id after delivery. */
typedef struct qeinfo_s {
  int status; /* DORV_STATUS_* */
  time_t startsecs;
  vbuf_t username;
} qeinfo_t;

void qeinfo_init(qeinfo_t *qi);
qeinfo_t *qeinfo_create(void);
void qeinfo_destroy(qeinfo_t *qi);
void qeinfo_free(qeinfo_t *qi);
/* Sets the status; with an entry also startsecs (when still 0) and the user: XUSERNAME, else
 * USERNAME (kept when the entry has neither). */
void qeinfo_update(qeinfo_t *qi, int status, const QE *qe);
/* Orders store keys (ids as bytes): the shorter first, equal lengths bytewise. */
int qeinfo_compare(const char *a, int alen, const char *b, int blen);

/* address_t: one address with its formatted form. */
typedef struct address_s {
  int msgtype;  /* -1 */
  int addrtype; /* DORV_ADDRTYPE_*, PN at first */
  int dlr;      /* -1 */
  vbuf_t orig;
  vbuf_t formatted;
} address_t;

address_t *address_create(void);
void address_free(address_t *a);

/* Entry services. */

/* A deep copy with no ids, no mail domain, MMS, URL, preferred routes, fetched_for, part lists,
 * completion records or store marks (QE_FLAG_NEVER_STORE stays), its own UDH, option set (live
 * options only) and mutex; the completion hooks are kept; the operation is copied only through
 * op_dup. NULL for NULL. */
QE *qe_duplicate(const QE *qe);

/* Completions (see the head of this file). None takes a lock: the caller holds what guards the
 * entry, or is the one thread that completes it. */
/* Runs the hook once: it is cleared before the call, the record stays where it is (the hook may
 * take it). Nothing without a hook. */
void qe_completion_run(qe_completion_t *completion, struct connectorchild_s *cc, QE *qe,
                       int status);
/* Takes the record off when it is of the kind `release` names: the caller owns it then. NULL,
 * and the record stays, when it is of another kind or there is none. */
qe_completion_record_t *qe_completion_take(qe_completion_t *completion,
                                           qe_completion_release_t release);
/* Sets hook and record (the record is owned from now on); a record held before is released. */
void qe_completion_set(qe_completion_t *completion, qe_post_response_t hook,
                       qe_completion_record_t *record);
/* Releases a record through its own release function; NULL is ignored. */
void qe_completion_release(qe_completion_record_t *record);
/* Message class, charset, ORIGINAL_DCS and ORIGINAL_CHARCODE from a received data coding; returns
 * the charset (0 none). */
int qe_parsedcs(QE *qe, int dcs);
/* The charset to use for text: the incoming one, or the configured text charset. */
int charcode_other(int charcode, int text_charcode);
/* LF, key, TAB, text when the text is non-empty (NULL is empty). */
void qe_appendnotnull(vbuf_t *vbuf, int key, const char *text);
/* LF, key, TAB, decimal value unless value == defvalue. */
void qe_appendnotdefault(vbuf_t *vbuf, int key, int value, int defvalue);
/* ENDSECS and ENDMSECS from the wall clock (TIME_OFFSET included). */
void qe_addendtime(QE *qe);
/* Removes the entry from the queue-entry store. */
int qe_unlink(QE *qe);
/* Appends two hexadecimal digits giving the semi-octets used, then the address packed as GSM
 * 7-bit septets in upper-case hexadecimal. */
void encode_alphanumeric_address(const char *addr, vbuf_t *dest);

#ifdef __cplusplus
}
#endif

#endif
