/* dlr_t: the wait record of one message that is to produce a delivery report back to its sender,
 * from the moment it is queued on its outgoing connector until its final report (or expiry).
 *
 * Ownership: a record owns its texts, both typed addresses, the part list and the option set;
 * `callbackdata`, `dirinfo` and the maps and lists that index a record never belong to it.
 *
 * Locking: the delivery-report module's `busy_lock` guards `busy` and the flag changes the module
 * makes; the record's other fields belong to whoever holds it (busy > 0). Nothing here locks.
 * Every function accepts NULL. */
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
  char *id;                      /* text id of the message; key of the id map */
  dlrvalue_t status;             /* requested report bits without DLRVALUE_FAKE */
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
  int flags; /* DLR_FLAG_* */
  int busy;  /* holds */
  void *callbackdata;
  dlr_callback_t callback;
  char *pluginarg;
  char *filename; /* legacy spool file the record came from */
  struct dirinfo_s *dirinfo;
  struct timeval delay; /* hold-back of the report entry */
  pbuf_t *parts;        /* part message ids (owned texts); NULL until the first */
  dorv_oh_t options;    /* IMSI, MCC, MNC, MSC, ORIGINAL_CHARGE copied from the entry */
  char *remoteip;       /* the sender's address, with DLR_TO_SAME_IP */
};

/* A zeroed record with both typed addresses, an empty option set and the hold-back DLR_DELAY
 * gives when it is not set (1 second). Free with dlr_free. */
dlr_t *dlr_create(void);
/* Frees the record and everything it owns. */
void dlr_free(dlr_t *dlr);
/* Appends a copy of the text to the record's part list (created on first use). */
void dlr_addpart(dlr_t *dlr, const char *part, int len);
/* Points keyword_without_0 past the leading "0"s of `keyword` (NULL without one); after every
 * change of `keyword`, which the view points into. */
void dlr_set_keyword_without_0(dlr_t *dlr);

/* Delivery reports as the connector core calls them around a sent entry: registering it as
 * submitted, recording the next hop's id, sending the report of a finished entry to its sender,
 * and the store's admission of new records.
 * TODO(stand-in): delivery-report matching is not built yet. New records are admitted,
 * registrations succeed, and nothing is recorded or sent. */
struct connectorchild_s;

/* 1 when the store accepts new records. */
int dlr_allow_new(void);
/* TODO(stand-in): for tests until the store's size limits exist: dlr_allow_new answers with
 * `script` (NULL: 1). Set it before the threads under test run. */
void dlr_set_allow_new_script(int (*script)(void));
/* Registers the entry as submitted, or produces a fake report: 0. */
int dlr_setsubmitted_or_fake(struct connectorchild_s *cc, QE *qe, const char *source,
                             const char *destination);
/* Records the next hop's message id in the entry's report record. */
void dlr_update(struct connectorchild_s *cc, QE *qe, const char *key);
/* Sends the report of a finished entry to its sender. */
void dlr_send(struct connectorchild_s *cc, QE *qe, int status, int protocol_status,
              const char *text);
/* Drops the instance's waiting unmatched reports. */
void dlr_clear_unmatched(struct connectorchild_s *cc);

/* The wait record of a queued entry.
 * TODO(stand-in): the delivery-report issue builds registration with the user's report route and
 * delay and the keyword and expiry indexes; until then a record (id, requested bits, addresses,
 * registering connector) joins the tables' one list, and `busy`, DLR_FLAG_FREEIT and removal work
 * as specified. */

/* Registers the record of an entry being queued (`cc` is the receiving instance, NULL allowed), or
 * re-arms the one the entry has: `value` without DLRVALUE_FAKE becomes its status. An entry
 * without DESTADDR gets none. Takes the tables' lock. */
void dlr_add(struct connectorchild_s *cc, QE *qe, int value);
/* The record of the entry's id with a hold taken, or NULL (none, held by another, being removed,
 * or an entry of MSGTYPE 5, 15 or 17). Takes the tables' lock. */
dlr_t *dlr_extractbyqe(const QE *qe);
/* Gives a hold back; at the last one a record marked DLR_FLAG_FREEIT leaves the tables and is
 * freed. Takes the tables' lock. */
void dlr_release(dlr_t *dlr);
/* Marks the record for removal: it goes at its last release. Takes the tables' lock. */
void dlr_remove(dlr_t *dlr);

/* The in-memory tables as the delivery-report store loads and flushes them.
 * TODO(stand-in): the delivery-report issue builds the id, keyword and expiry maps, DLRSSIZE and
 * the flushing of records due for saving; until then loaded reports wait in one list. */

/* DLRSSIZE: the most reports the tables take at load; negative: no limit. */
extern int dlrssize;
/* 0 when the report's expiry lies more than 86,400 seconds before `now` (wall clock); else 1 while
 * the tables hold fewer than DLRSSIZE reports (or there is no limit), else 0. Takes the tables'
 * lock. */
int dlr_allow_load(dlr_t *dlr, time_t now);
/* The tables take a loaded report and own it afterwards. Takes the tables' lock. */
void dlr_cache_from_load(dlr_t *dlr);
/* Saves the reports that need it to the store (every one when `forced`). Takes the tables' lock. */
void dlr_flush(int forced);
/* Takes out of the tables the report whose next-hop id (`keyword`, without leading "0"s compared)
 * is the given one; `find` is unused. The caller owns it afterwards; NULL when none. */
dlr_t *dlr_extract_in_kwmap(void *find, const char *keyword, int keywordlen);
/* Enters an imported report into the tables (which own it afterwards) and, with persistdlrs,
 * stores it (dlr_db_save, before it is handed over). 0, or the store's result. */
int dlr_save(dlr_t *dlr);
/* Notes a legacy report file of the spool tree for the delivery-report import.
 * TODO(stand-in): legacy report files are not read yet; the note is a DEBUG2 line. */
void dlr_load(const char *path, struct dirinfo_s *dirinfo);
/* TODO(stand-in): what the tables hold, for tests: calls func for each report in load order
 * (under the tables' lock), and frees them all. */
void dlr_cache_foreach(void (*func)(dlr_t *dlr, void *arg), void *arg);
void dlr_cache_clear(void);

/* Lifecycle and settings of the delivery-report tables, and matching of incoming reports.
 * TODO(stand-in): the delivery-report issue builds these; until then the store is opened and
 * closed, incoming reports match nothing (they are freed), no record expires and no report is
 * built. */
struct connector_s;
struct connectorthread_s;
struct dynconf3_s;

/* Creates the tables and opens the store (dlr_db_init); reads dlrs.dat once. The store's result. */
int dlr_init(void);
/* Reads DLRSSIZE, DLRSSIZE_REJECT, DLRVP, DLR_DELAY, DLR_EXPIRES_STATUS and DLR_EXPIRES_ERROR
 * (configuration refresh). */
void dlr_refresh(struct dynconf3_s *conf);
/* Flushes and frees the tables and closes the store (shutdown). */
void dlr_shutdown(void);
/* Builds and indexes a new record for a queued entry: held (busy 1), or NULL. Takes the tables'
 * lock. */
dlr_t *dlr_add0(struct connectorchild_s *cc, QE *qe, int value);
/* Sets or clears ORIGINAL_CHARGE of a held record from the entry. */
void dlr_update_charge(struct connectorchild_s *cc, dlr_t *dlr, QE *qe);
/* Matches a report that arrived on the instance (source and destination of the original message,
 * either may be NULL) and passes it on; owns `info` afterwards (freed). `idinfo` is handed to the
 * receiving of an unmatched report's entry. 1 when a record was handled, else 0. */
int dlr_extract_and_send(struct connectorchild_s *cc, const char *source, const char *destination,
                         dlrinfo_t *info, void *idinfo);
/* The record of the next hop's id (or of the report's addresses), held, or NULL. */
dlr_t *dlr_extract(struct connectorchild_s *cc, const char *keyword, dlrinfo_t *info);
/* The record of that message id, held, or NULL. Takes the tables' lock. */
dlr_t *dlr_extractbyid(const char *id);
/* Ends one use of a held record after a report with `status`: 1 when it is kept, 0 when removed. */
int dlr_keepifneeded(dlr_t *dlr, int status);
/* 1 for the final statuses: delivered, failed, deleted, expired, rejected, cancelled, orphaned. */
int dlr_permanentstatus(int status);
/* Enters a record into the tables without storing it. Takes the tables' lock. */
void dlr_cache(dlr_t *dlr);
/* The connector's DLR_EXPIRES_STATUS when not 0, else the general one. */
int dlr_get_expires_status(struct connector_s *c);
/* The id the entry's sender was given: PART_ID, else MESSAGEIDIN, else the entry's id. Owned by the
 * entry. */
const char *dlr_get_kyt_id(const QE *qe);
/* Set `submitted` / `donets` of a held record. */
void dlr_setsubmitted2(dlr_t *dlr, time_t t);
void dlr_setdone2(dlr_t *dlr, time_t t);

/* Building reports, expiry and trimming. */

/* Decides, builds and passes on one report for the record (held by the caller, or NULL); ends the
 * caller's hold. 1 once a record was handled (sent or absorbed), 0 without record. Does not free
 * `info`. */
int dlr_send2(struct connectorchild_s *cc, dlr_t *dlr, const char *source, const char *destination,
              dlrinfo_t *info, void *idinfo);
/* A new report entry (MSGTYPE 5) of the record with `status`; the caller owns it. */
QE *dlr_createqe(struct connector_s *c, dlr_t *dlr, int status);
/* Puts the record's route onto the report entry. */
void dlr_addroute(QE *qe, dlr_t *dlr);
/* dlr_keepifneeded; when the record ended, its message leaves the keyword store. */
void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status);
/* The completion hook of a report entry sent to a proxied session. */
void dlr_post_response(struct connectorchild_s *cc, QE *qe, int status);
/* Housekeeping (every EXPIRE_INTERVAL passes): dlr_expire_lists. */
void dlr_checkexpire(void);
/* Removes expired records older than an hour, expires due records, trims to DLRSSIZE. */
void dlr_expire_lists(void);
/* Produces the expiry report of a held record. */
void dlr_expire(dlr_t *dlr);
/* Removes the oldest records beyond DLRSSIZE. */
void dlr_trim(void);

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
/* Cancel: marks the matching records; the messages still queued here (the caller owns the list
 * and frees it after answering, which deletes them) and in *forwarded those at the next hop (the
 * caller owns it). NULL when none. Takes the tables' lock. */
pbuf_t *dlr_delete_qe(struct connectorchild_s *cc, const char *source, const char *destination,
                      const char *keyword, pbuf_t **forwarded);
/* Receives a delete request for every forwarded item on the instance (TON and NPI both negative:
 * not set). */
void dlr_forward_cancel(struct connectorchild_s *cc, const pbuf_t *forwarded, int ton, int npi);
/* Cancels every message of the thread's logged-in user that has left. */
void dlr_delete_for_user(struct connectorthread_s *ct);
/* Modify: value 0 drops the matching records' reports, a value with 0x4 makes them fake, any other
 * makes them real. */
void dlr_modify(struct connectorchild_s *cc, const char *source, const char *destination,
                const char *keyword, int value);
/* Changes the report bits of the entry's record (creating, faking or removing it). */
void dlr_modify_status(struct connectorchild_s *cc, QE *qe, int value);
void dlr_setfakeforqe(struct connectorchild_s *cc, QE *qe, int fake);
void dlr_removeforqe(struct connectorchild_s *cc, QE *qe);
/* Start: loads the legacy files noted by dlr_load (`convert`: into the store): 0 or -1. */
int dlr_import(int convert);
/* Appends every record to the XML export file. */
void dlr_export(FILE *fp);

#ifdef __cplusplus
}
#endif

#endif
