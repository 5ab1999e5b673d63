/* dlr_t: the wait record of one message that is to produce a delivery report back to its sender,
 * from the moment it is queued on its outgoing connector until its final report (or expiry), and
 * the module that indexes the records and matches incoming reports to them.
 *
 * Ownership: a record owns its texts, both typed addresses, the part list and the option set;
 * `callbackdata`, `dirinfo` and the maps and lists that index a record never belong to it. Once a
 * record is indexed (dlr_cache, dlr_save, dlr_cache_from_load) the module owns it and frees it when
 * it is removed; callers use it only while they hold it.
 *
 * Locking: one mutex, `busy_lock` (dlr_busy_lock), guards the id map, the keyword map and its
 * buckets, the three ordered lists, every record's `busy` (the last hold may end without it:
 * dlr_release), its index bookkeeping and the flag changes the module makes; the record's other
 * fields belong to whoever holds it (busy > 0). A
 * record's `keyword` changes only through dlr_set_keyword, its `sourceaddr` and `destaddr` only
 * through dlr_set_address, once it is indexed (the indexes read them under busy_lock). busy_lock is
 * never held while an entry is routed, a plug-in runs, the route log is written or the store is
 * written or deleted from; it is not recursive: functions marked "Takes busy_lock" must not be
 * called with it held. It comes after a user's locks and before the store's own lock. A held
 * record's flags may change under its holder's store write: code under busy_lock looks at `busy`
 * before it looks at the flags or other fields of a record it does not hold.
 *
 * Every function accepts NULL records. */
#ifndef KYT_POLICY_DLRTYPE_H
#define KYT_POLICY_DLRTYPE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "message/queuetype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dirinfo_s;

/* Report bits a sender asks for: the value of an entry's DLR option (19). */
#define DLRVALUE_FINAL 0x01
#define DLRVALUE_INTERMEDIATE 0x02
#define DLRVALUE_FAKE 0x04 /* never kept in `status`: becomes DLR_FLAG_FAKE */
#define DLRVALUE_FAILURE_ONLY 0x08
#define DLRVALUE_SUCCESS_ONLY 0x10
#define DLRVALUE_PROXY_KILLED 0x20

/* Bits of dlr_t.flags. */
#define DLR_FLAG_FINAL 0x0001
#define DLR_FLAG_FAKE 0x0002
#define DLR_FLAG_EXPIRED 0x0004
#define DLR_FLAG_REPORTED 0x0008
#define DLR_FLAG_EXPIRY_STATUS 0x00f0 /* bits 4-7: status reported at expiry, 0 the default */
#define DLR_FLAG_FREEIT 0x0100
#define DLR_FLAG_STORED 0x0200
#define DLR_FLAG_KEEP 0x0400
#define DLR_FLAG_SAVE 0x0800
#define DLR_FLAG_STORED_TC 0x1000      /* in the Tokyo Cabinet file */
#define DLR_FLAG_STORED_LEVELDB 0x2000 /* in the LevelDB database */
#define DLR_FLAG_HLR 0x4000
#define DLR_FLAG_DELETED 0x8000

/* An address as received: the text with its type of number and numbering plan. */
typedef struct typed_address_s {
  int32_t ton;
  int32_t npi;
  vbuf_t address;
} typed_address_t;

typedef struct dlr_s dlr_t;
/* Decides whether a report is passed on: 0 suppresses it. */
typedef int (*dlr_callback_t)(dlr_t *dlr, int status, void *callbackdata);

struct dlr_s {
  char *id;          /* text id of the message; key of the id map */
  dlrvalue_t status; /* requested report bits without DLRVALUE_FAKE */
  /* The lengths of `destaddr` and `sourceaddr` while the record is in the address index
   * (0xffff: that or longer), which orders by them on every comparison. The module's. */
  uint16_t index_destlen, index_sourcelen;
  /* The length of `id` noted when the record was first indexed: the indexes compare ids on every
   * step, and the id does not change while the record is indexed. The module's. */
  uint16_t index_idlen;
  time_t created;                /* wall clock */
  time_t expires;                /* created + the registering connector's DLREXPIRES */
  time_t expired;                /* when the expiry report was made; 0 before */
  time_t submitted;              /* handed to the next hop (or the report's submit date) */
  time_t donets;                 /* the report's done date; 0 unknown */
  char *sourceaddr;              /* as routed, later as sent */
  typed_address_t *sourceaddrin; /* as received; always allocated */
  char *destaddr;                /* as routed, later as sent */
  typed_address_t *destaddrin;   /* ORIGDESTADDR, else DESTADDR; always allocated */
  char *keyword;                 /* the next hop's message id; NULL until accepted */
  const char *keyword_without_0; /* into `keyword`, past its leading "0"s */
  char *keywordin;               /* the id the sender was given */
  char *connectorname;           /* the registering connector */
  char *route;                   /* route of the report */
  char *xusername;               /* USERNAME of the entry */
  char *dlraddress;
  char *dlrpid;
  int flags; /* DLR_FLAG_*; busy_lock for the module's changes */
  int busy;  /* holds; busy_lock, atomically (the last may end without it: dlrcache.cpp) */
  void *callbackdata;
  dlr_callback_t callback;
  char *pluginarg;
  char *filename; /* legacy spool file the record came from */
  struct dirinfo_s *dirinfo;
  struct timeval delay; /* hold-back of the report entry */
  pbuf_t *parts;        /* part message ids (owned texts); NULL until the first */
  dorv_oh_t options;    /* IMSI, MCC, MNC, MSC, ORIGINAL_CHARGE copied from the entry */
  char *remoteip;       /* the sender's address, with DLR_TO_SAME_IP */
  /* The entry's numeric id, which keys its route-log row (set at registration; from a decimal
   * text id when the entry had none); 0 unknown. */
  int64_t numid;
  /* Index bookkeeping, the module's own (busy_lock): the times the record is filed under in the
   * trim, expiry and expired lists (DLR_LIST_*), which indexes hold it (DLR_INDEX_*), whether its
   * next release leaves the due write to a save that follows (DLR_INDEX_WRITE_LATER) and whether
   * the last release did (DLR_INDEX_WRITE_LEFT). */
  time_t index_at[3];
  int indexed;
  /* The texts of a record the module indexes live in one block (the module gathers them there
   * when it indexes the record); a text field points into `texts` or to a heap text of its own,
   * and only the latter is freed on its own. `textsize`: the block's bytes. The module's. */
  uint32_t textsize;
  char *texts;
};

/* A zeroed record with both typed addresses (in the record's own allocation), an empty option set
 * (allocated on its first option) and the hold-back DLR_DELAY gives (1 second until the first
 * dlr_refresh). A caller that builds a record sets its text fields to heap texts (xstrdup) and
 * may replace them until the record is indexed; after that a text is replaced only through this
 * module (dlr_set_keyword, dlr_set_address, dlr_replace_text). Free with dlr_free; never one that
 * is indexed. */
dlr_t *dlr_create(void);
/* Frees the record and everything it owns. */
void dlr_free(dlr_t *dlr);
/* Replaces one text field of a held or unindexed record (`field` points into `dlr`) with a copy
 * of `text` (NULL: none), freeing the old text where it is the field's own. Not for `keyword`,
 * `sourceaddr` and `destaddr` of an indexed record (dlr_set_keyword, dlr_set_address). */
void dlr_replace_text(dlr_t *dlr, char **field, const char *text);
/* Gathers the record's texts into one block, equal texts once, when any stands on its own: a
 * record costs one allocation for its texts instead of one per text. An indexed record must be
 * held by the caller. Takes busy_lock for an indexed record. */
void dlr_compact(dlr_t *dlr);
/* Appends a copy of the text to the record's part list (created on first use). */
void dlr_addpart(dlr_t *dlr, const char *part, int len);
/* Points keyword_without_0 past the leading "0"s of `keyword` (NULL without one); after every
 * change of `keyword`, which the view points into. For records not yet indexed. */
void dlr_set_keyword_without_0(dlr_t *dlr);
/* Replaces the keyword of a held record with a copy of `keyword` (NULL: none): the record leaves
 * the bucket of its old keyword; dlr_cache files it under the new one. Takes busy_lock. */
void dlr_set_keyword(dlr_t *dlr, const char *keyword);
/* Replaces the source (DLR_ADDRESS_SOURCE) or destination (DLR_ADDRESS_DEST) address of a held
 * or unindexed record with a copy of `text` (NULL: none). The address index orders records by
 * their addresses, so the addresses of an indexed record change only through this. Takes
 * busy_lock. */
#define DLR_ADDRESS_SOURCE 0
#define DLR_ADDRESS_DEST 1
void dlr_set_address(dlr_t *dlr, int which, const char *text);
/* Appends `text` to `out` with control characters, DEL and "\" escaped as "\xNN", for log lines
 * quoting peer texts; returns out's text. NULL text: nothing appended. */
const char *dlr_logtext(vbuf_t *out, const char *text);

/* ---- Module state ----
 * idmap (id -> record, every tracked record), kwmap (keyword without leading "0"s -> bucket of
 * records in insertion order), and three ordered lists, each ordered by one time of the record,
 * then by id: */
#define DLR_LIST_TRIM 0 /* trimlist: by `created` */
#define DLR_LIST_EXPIRES \
  1 /* list_expires: by `expires`; its size is the count of tracked records */
#define DLR_LIST_EXPIRED 2 /* list_expired: by `expired` */
/* Bits of dlr_t.indexed. */
#define DLR_INDEX_TRIM 0x1
#define DLR_INDEX_EXPIRES 0x2
#define DLR_INDEX_EXPIRED 0x4
#define DLR_INDEX_ID 0x8
#define DLR_INDEX_KEYWORD 0x10
#define DLR_INDEX_WRITE_LATER 0x20
#define DLR_INDEX_WRITE_LEFT 0x40
#define DLR_INDEX_ADDRESS 0x80 /* in the address index (kwmap records with both addresses) */
#define DLR_INDEX_SENDER 0x100 /* in the index of the ids senders were given (keywordin) */

struct mutex_s;
/* busy_lock (created by dlr_init; the module creates it on first use as well). */
struct mutex_s *dlr_busy_lock(void);
/* The first record of a list without taking it out, or NULL. REQUIRES: busy_lock held. */
dlr_t *dlr_list_first_locked(int list);
/* Takes the first record out of a list, or NULL when it is empty. REQUIRES: busy_lock held. */
dlr_t *dlr_list_take_first_locked(int list);
/* Files the record in the list under its current time (`created`, `expires` or `expired`),
 * taking it out first when it is there under an older time. REQUIRES: busy_lock held. */
void dlr_list_add_locked(int list, dlr_t *dlr);
/* Takes the record out of the list; nothing when it is not there. REQUIRES: busy_lock held. */
void dlr_list_remove_locked(int list, dlr_t *dlr);
/* Records in the list. dlr_list_size takes busy_lock; the other REQUIRES it held. */
int dlr_list_size_locked(int list);
int dlr_list_size(int list);
/* Adds a hold. REQUIRES: busy_lock held. */
void dlr_hold_locked(dlr_t *dlr);
/* 1 when nobody holds the record and it is not marked DLR_FLAG_FREEIT: a lookup may take it.
 * REQUIRES: busy_lock held. */
int dlr_available_locked(const dlr_t *dlr);
/* 1 between dlr_init and dlr_shutdown. Any thread. */
int dlr_active(void);

/* Settings read at every configuration refresh; dlr_settings copies them (any thread, without
 * busy_lock: a copy taken while a refresh runs has every value but `dlrssize` from one refresh). */
typedef struct dlr_settings_s {
  int dlrssize;         /* DLRSSIZE, default 1000000; negative: no trimming */
  int dlrssize_reject;  /* DLRSSIZE_REJECT, default DLRSSIZE + 5000 (-1 when DLRSSIZE < 0) */
  int dlrvp;            /* DLRVP, default 3600 */
  struct timeval delay; /* DLR_DELAY, default 1 s */
  int expires_status;   /* DLR_EXPIRES_STATUS, default 11 (unknown) */
  int expires_error;    /* DLR_EXPIRES_ERROR, default -1 */
} dlr_settings_t;
void dlr_settings(dlr_settings_t *out);
/* DLRSSIZE as dlr_refresh last set it; tests of the store set it directly. busy_lock. */
extern int dlrssize;

/* How long a report whose only candidate records are held by others waits for a release before it
 * goes unmatched (milliseconds; default 500; 0 does not wait). For tests. Any thread. */
void dlr_set_match_wait(int ms);

/* ---- Lifecycle ---- */
struct dynconf3_s;

/* Creates the maps, lists and busy_lock and opens the store (dlr_db_init); reads dlrs.dat once.
 * The store's result. */
int dlr_init(void);
/* Reads DLRSSIZE, DLRSSIZE_REJECT, DLRVP, DLR_DELAY, DLR_EXPIRES_STATUS and DLR_EXPIRES_ERROR from
 * the configuration (NULL: the active one) and logs them at DEBUG. */
void dlr_refresh(struct dynconf3_s *conf);
/* Shutdown, after the connectors: empties the lists, writes (when PERSISTDLRS is 0) and frees
 * every record, closes the store. Nothing when dlr_init never ran. */
void dlr_shutdown(void);
/* Writes every record to the store when `forced` or when PERSISTDLRS is 0 (their changes were not
 * written as they were made); else those whose last release left its due write undone. Takes
 * busy_lock (not across writes). */
void dlr_flush(int forced);

/* ---- The store's admission and loading ---- */

/* 1 when DLRSSIZE_REJECT is negative or fewer records are tracked (the count as busy_lock last
 * left it, read without the lock: asked once per message). Any thread. */
int dlr_allow_new(void);
/* TODO(stand-in): for tests of the connector core: dlr_allow_new answers with `script` (NULL: the
 * real answer). Set it before the threads under test run. */
void dlr_set_allow_new_script(int (*script)(void));
/* 0 when the report's expiry lies more than 86,400 seconds before `now` (wall clock); else 1 while
 * fewer than DLRSSIZE records are tracked (or there is no limit), else 0. Takes busy_lock. */
int dlr_allow_load(dlr_t *dlr, time_t now);
/* Indexes a loaded record (which the module owns afterwards) marked DLR_FLAG_STORED and not held;
 * one whose id is tracked already is freed. Takes busy_lock. */
void dlr_cache_from_load(dlr_t *dlr);
/* The store's keyword lookup (dlr_db_extract): with a search state (dlrfindarg_t) the match of
 * dlr_extract over the bucket of `keyword` (REQUIRES: busy_lock held; the winner is not held
 * yet). With NULL `find` the record of that keyword (leading "0"s not compared) is taken out of
 * every index and handed to the caller, who owns it (Takes busy_lock). NULL when none. */
dlr_t *dlr_extract_in_kwmap(void *find, const char *keyword, int keywordlen);
/* Notes a legacy report file of the spool tree for dlr_import, which reads it. Any thread. */
void dlr_load(const char *path, struct dirinfo_s *dirinfo);
/* For tests: calls func for each tracked record in trim order (under busy_lock: func must not
 * call into this module), and dlr_cache_clear frees them all without touching the store. */
void dlr_cache_foreach(void (*func)(dlr_t *dlr, void *arg), void *arg);
void dlr_cache_clear(void);

/* ---- Registration, holds and matching ---- */
struct connector_s;
struct connectorchild_s;
struct connectorthread_s;

/* Search state of one match. */
typedef struct dlrfindarg_s {
  const char *keyword;  /* the report's keyword without leading "0"s; NULL for none */
  const char *destaddr; /* the report's addresses; NULL unknown */
  const char *sourceaddr;
  int64_t keywordint; /* numeric value of the keyword, 0 when not numeric */
  dlr_t *perfect;     /* candidates found */
  dlr_t *best;
  dlr_t *id0;             /* the first candidate without an id (not used further) */
  int minmatchlengthdest; /* best trailing-match lengths so far */
  int minmatchlengthsource;
  int (*func)(struct dlrfindarg_s *arg, dlr_t *dlr); /* candidate test; 1 ends the search */
  dlrinfo_t *info;                                   /* the report */
  struct connectorchild_s *cc;                       /* the receiving instance */
  int held;                                          /* candidates skipped for being held */
  /* A report a client sent on an INCOMING connector: its connector's name and the session's
   * user ("" none), which the record's next hop must be; NULL for reports from elsewhere. */
  const char *incoming_connector;
  const char *incoming_user;
} dlrfindarg_t;

/* Registers the record of an entry being queued (`cc` the receiving instance, NULL allowed), or
 * re-arms the one the entry has: `value` without DLRVALUE_FAKE becomes its status. An entry
 * without DESTADDR gets none. Takes the user's locks, then busy_lock; writes the store. It, and
 * dlr_setsubmitted_or_fake and dlr_update, wait up to the match wait for a record another holds
 * (an expiry walk, a report being handed on) rather than miss it. */
void dlr_add(struct connectorchild_s *cc, QE *qe, int value);
/* Builds and indexes a new record for the entry: held (busy 1), or NULL without DESTADDR. */
dlr_t *dlr_add0(struct connectorchild_s *cc, QE *qe, int value);
/* Marks the entry's record sent with the addresses as formatted for the next hop (`cc` the
 * sending instance); makes a fake record when the entry has none. 0. */
int dlr_setsubmitted_or_fake(struct connectorchild_s *cc, QE *qe, const char *source,
                             const char *destination);
/* Records the next hop's message id `key` in the entry's record and indexes it under it, noting
 * the sending instance's connector and logged-in user with it (the record's OUTCONNECTOR and
 * USERNAME options, not copied into reports): a report sent by a client of an INCOMING connector
 * matches only records of messages that left through that connector to the same user. */
void dlr_update(struct connectorchild_s *cc, QE *qe, const char *key);
/* Sets or clears ORIGINAL_CHARGE ("<PDUSEQMAX>*<CHARGE>") of a held record from the entry. */
void dlr_update_charge(struct connectorchild_s *cc, dlr_t *dlr, QE *qe);
/* Drops the instance's waiting unmatched reports: none wait, so nothing. */
void dlr_clear_unmatched(struct connectorchild_s *cc);

/* Matches a report that arrived on the instance (source and destination of the original message,
 * either may be NULL) and passes it on (dlr_send2); owns `info` afterwards and frees it, with its
 * entry `info->qe` unless that travels on. `idinfo` (a qeid_t, may be NULL) is handed to the
 * receiving of an unmatched report's entry. 1 when a record was handled (or the report tunnelled
 * to DLR_FAILOVER), else 0. Calls plug-ins and the connector core: busy_lock not held. */
int dlr_extract_and_send(struct connectorchild_s *cc, const char *source, const char *destination,
                         dlrinfo_t *info, void *idinfo);
/* A report a client injected: as dlr_extract_and_send, but only a record whose next-hop id is
 * the report's keyword and whose source and destination agree with `source` and `destination`
 * (equal, or with the instance's DLRMINMATCHLENGTH the address test's trailing match) is taken:
 * never by part id or by addresses alone, never tunnelled to DLR_FAILOVER. A report without
 * keyword or either address, or one that matches nothing, is dropped unheard (no plug-in hears
 * it unmatched, its entry is not received). 1 when a record was handled, else 0. */
int dlr_inject_and_send(struct connectorchild_s *cc, const char *source, const char *destination,
                        dlrinfo_t *info, void *idinfo);
/* The record of the next hop's id `keyword` (or, with DLRIGNOREKEYWORD, of the report's
 * addresses), held, or NULL. Waits up to the match wait when only held records qualify. By
 * addresses: a record with both addresses equal, else among those that agree by the connector's
 * DLRMINMATCHLENGTH the one sharing the most trailing destination characters, then the most
 * source characters (a record no other beats on both); found through the address index, never
 * waiting for held records. Takes busy_lock. */
dlr_t *dlr_extract(struct connectorchild_s *cc, const char *keyword, dlrinfo_t *info);
/* The record of that message id, held, or NULL (none, held, or marked DLR_FLAG_FREEIT). Never
 * waits. Takes busy_lock. */
dlr_t *dlr_extractbyid(const char *id);
/* The record of the entry's id, held, or NULL (also for an empty id and MSGTYPE 5, 15, 17). */
dlr_t *dlr_extractbyqe(const QE *qe);
/* Gives a hold back. At the last one the record is written to the store when DLR_FLAG_SAVE is
 * set (outside busy_lock, the record still held meanwhile), then removed when DLR_FLAG_FREEIT is
 * set; waiting matches are woken. The release that ends the marking as sent of a record already
 * stored, with PERSISTDLRS, leaves DLR_FLAG_SAVE set and the write to the next hop's id's save
 * (or to the next release). Takes busy_lock; writes the store without it. The only hold of a
 * record with nothing to write or remove, which no other thread changed while it was held, ends
 * without busy_lock. */
void dlr_release(dlr_t *dlr);
/* Removes the record now, or at the last release when it is held (by the caller too). Takes
 * busy_lock; deletes the stored copy and the spool file without it. */
void dlr_remove(dlr_t *dlr);
/* Ends one use of a held record after a report with `status`: a permanent status makes it final
 * and it goes with its last hold (0); otherwise it is indexed again, saved and released (1). NULL
 * gives 1. Takes busy_lock (never call it holding busy_lock). */
int dlr_keepifneeded(dlr_t *dlr, int status);
/* 1 for the final statuses: delivered, failed, deleted, expired, rejected, cancelled, orphaned. */
int dlr_permanentstatus(int status);
/* Indexes the record (idmap, its keyword's bucket, where a re-indexed record moves to the end;
 * trim and expiry lists under its current times). Takes busy_lock. */
void dlr_cache(dlr_t *dlr);
/* dlr_cache, then the store write when PERSISTDLRS is set: 0 or the store's result. A record not
 * indexed before is the module's afterwards. Takes busy_lock; writes without it. */
int dlr_save(dlr_t *dlr);
/* The connector's DLR_EXPIRES_STATUS when not 0, else the general one. */
int dlr_get_expires_status(struct connector_s *c);
/* The id the entry's sender was given: PART_ID, else MESSAGEIDIN, else the entry's id. Owned by the
 * entry. */
const char *dlr_get_kyt_id(const QE *qe);
/* Set `submitted` / `donets` of a held record. */
void dlr_setsubmitted2(dlr_t *dlr, time_t t);
void dlr_setdone2(dlr_t *dlr, time_t t);

// report building, expiry and trimming

/* The report of an outgoing entry that ended inside the system (failed, expired, deleted) for its
 * sender, as the connector core calls it when it finishes an entry or a part: holds the entry's
 * record (nothing without one, or for a report, query response or modify entry), builds the report
 * (with SET_DLR_TEXT the first 20 bytes of a text message's MESSAGE as its text, `protocol_status`
 * as its message error, `text` (NULL: none) as its error text), runs the before_dlr plug-ins and
 * dlr_send2. Calls plug-ins and the connector core: busy_lock must not be held. */
void dlr_send(struct connectorchild_s *cc, QE *qe, int status, int protocol_status,
              const char *text);
/* Decides, builds and passes on one report `info` (not freed; the status is info->status) that
 * arrived on the instance `cc` (NULL allowed) for the record `dlr` (held by the caller, or NULL),
 * and ends the caller's hold on every path, parts included. A record that lists parts reports
 * through the part records instead (a held part is skipped). Without a record only the after_dlr
 * plug-ins hear of the report. A report sent back is received on `cc` (`idinfo`, a qeid_t or NULL,
 * gets its ids) or answers a waiting HLR lookup; the message's route-log row gets the status by the
 * record's numeric id. For an instance with a proxy partner or a proxy state above 1 the record
 * stays held until the report entry ends (the entry's dlr_post_response completion), and the
 * entry takes over the report's own completion hook (info->post_response, else
 * info->dlr_post_response) with its record (info->proxydata) as its post_response completion. 1
 * once a record was handled (sent or absorbed; for parts: whether any part was), 0 without record.
 * busy_lock must not be held. */
int dlr_send2(struct connectorchild_s *cc, dlr_t *dlr, const char *source, const char *destination,
              dlrinfo_t *info, void *idinfo);
/* Where dlr_send2 hands the report entry of an HLR lookup's record: the waiting lookup, which
 * reads the entry and leaves it to the caller. The web subsystem's (hlrlookup_reply), registered
 * by kytd_register_hooks (server/hooks.h) at start; without one (or with NULL) the answer is
 * dropped. Atomic: any thread may register it again; called from any thread. */
typedef void (*dlr_hlr_reply_t)(struct connectorchild_s *cc, QE *qe);
void dlr_set_hlr_reply(dlr_hlr_reply_t reply);
/* A new report entry (MSGTYPE 5) of the record (NULL: none) with `status`, coming from the
 * connector `c` (NULL: no CONNECTOR), due after the record's hold-back (without a record
 * DLR_DELAY) on the system clock; the caller owns it. */
QE *dlr_createqe(struct connector_s *c, dlr_t *dlr, int status);
/* The record's route onto the report entry: ROUTE when the record has a route (the user's
 * ROUTEDLR), else ROUTEDLR = the connector the message came in on. Nothing for NULL. */
void dlr_addroute(QE *qe, dlr_t *dlr);
/* dlr_keepifneeded; when that ended the record, the message leaves the keyword store (the
 * record's connector, the entry's SOURCEADDR, DESTADDR and MESSAGEIDIN). Ends the caller's hold. */
void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status);
/* The completion hook of a report entry sent to a proxied session, in the entry's
 * dlr_post_response: ends the hold of its record with the report's status (not `status`), then
 * runs the report's own hook (the entry's post_response) with 0. Runs once and clears both hooks;
 * an entry that ends without it (refused, expired, deleted, freed at shutdown) releases its record
 * as it is freed. A no-op for the record after dlr_shutdown. Any thread; no lock held. */
void dlr_post_response(struct connectorchild_s *cc, QE *qe, int status);
/* Housekeeping (every EXPIRE_INTERVAL passes): dlr_expire_lists when any list holds records,
 * then the store's expiry hook; logs the three list sizes. Takes busy_lock (not across reports). */
void dlr_checkexpire(void);
/* Removes expired records an hour past their time, produces the expiry reports of records due by
 * now (wall clock), then dlr_trim. Held records are set aside and put back, never waited for. */
void dlr_expire_lists(void);
/* The expiry report of a held record (the hold is consumed): none for a vanished proxied
 * session's record (removed); a record whose connector is gone waits for the next pass in its
 * lists; otherwise the record becomes final and expired and the report is sent on the dummy
 * instance of its connector. */
void dlr_expire(dlr_t *dlr);
/* Removes the oldest records (by `created`) that nobody holds, without a report, until fewer than
 * DLRSSIZE are tracked; nothing for a negative DLRSSIZE. */
void dlr_trim(void);

// end of report building, expiry and trimming

/* Cancels and modifications through the records, legacy files and the XML export. */

/* One message a cancel or modify query found. Freed with dlr_messageinfo_free. */
#define DLR_MESSAGEINFO_DELETE_QUEUED 0x1 /* still queued here: deleted when the item is freed */
typedef struct dlr_messageinfo_s {
  int flags;      /* DLR_MESSAGEINFO_* */
  time_t sent_at; /* from keyword-store entries */
  char *id;       /* the record's id, or the sender's id of a keyword-store entry; owned */
  char *keyword;  /* the id towards the next hop; owned, NULL when none */
  dlr_t *dlr;     /* held record, or NULL */
  struct connectorchild_s *cc; /* on whose behalf a queued entry is deleted */
  char *destaddr;              /* addresses for a forwarded delete request; owned */
  char *sourceaddr;
  vbuf_t qeid_s; /* the queue entry's id (keyword-store entries) */
} dlr_messageinfo_t;

/* One cancel or modify query; the lists own their items. */
typedef struct dlr_query_s {
  const char *sourceaddr; /* each may be NULL */
  const char *destaddr;
  const char *keyword;
  pbuf_t *result;    /* dlr_messageinfo_t still queued here */
  pbuf_t *forwarded; /* dlr_messageinfo_t at the next hop */
  pbuf_t *fakes;     /* fake records to drop */
  struct connectorchild_s *cc;
} dlr_query_t;

struct kwentry_s;
dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *source,
                                               const char *destination, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const struct kwentry_s *entry);
/* Releases the record, deletes the queued entry (DLR_MESSAGEINFO_DELETE_QUEUED), frees the item.
 * Also a pbuf_t free function. */
void dlr_messageinfo_free(void *info);

/* The id a record answers a query with (the next hop's for `outgoing`), or NULL when the record
 * does not match. Owned by the record. */
const char *dlr_matching_keyword(const dlr_query_t *query, const dlr_t *dlr, int outgoing);
/* Cancel: marks the matching records the session `cc` may act on (its user's own, received on its
 * connector, or anyone's with ACCESS_PERM_DELETE; NULL: the server itself); the messages still
 * queued here (the caller owns the list and frees it after answering, which deletes them) and in
 * *forwarded those at the next hop (the caller owns it; fake records are dropped). NULL when
 * none. A record another thread holds is waited for up to the match wait, then skipped. Walks
 * the records in slices of busy_lock; takes the session's user locks without it. */
pbuf_t *dlr_delete_qe(struct connectorchild_s *cc, const char *source, const char *destination,
                      const char *keyword, pbuf_t **forwarded);
/* Receives a delete request for every forwarded item on the instance (TON and NPI both negative:
 * not set). */
void dlr_forward_cancel(struct connectorchild_s *cc, const pbuf_t *forwarded, int ton, int npi);
/* Cancels every message of the thread's logged-in user (received on its connector's user source)
 * that has left: a delete request for each is received on the thread's instance. */
void dlr_delete_for_user(struct connectorthread_s *ct);
/* Modify: value 0 drops the matching records' reports, a value with 0x4 makes them fake, any other
 * makes them real; records held by others included, only those the session may act on (as
 * dlr_delete_qe). */
void dlr_modify(struct connectorchild_s *cc, const char *source, const char *destination,
                const char *keyword, int value);
/* Changes the report bits of the entry's record (creating, faking or removing it). */
void dlr_modify_status(struct connectorchild_s *cc, QE *qe, int value);
void dlr_setfakeforqe(struct connectorchild_s *cc, QE *qe, int fake);
void dlr_removeforqe(struct connectorchild_s *cc, QE *qe);
/* Start, after dlr_init: loads the stored records into the in-memory tables (`convert` 0: the
 * store is only read), then the legacy files noted by dlr_load; with `convert` a file whose record
 * is stored is deleted, otherwise it goes when its record ends. 0, or -1 when the store cannot be
 * loaded (no file is read then). */
int dlr_import(int convert);
/* Appends every record to the XML export file as a "dlr" element (zero numbers and empty texts
 * left out). For the single-threaded export mode. */
void dlr_export(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
