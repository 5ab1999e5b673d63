/* kwentry_t: one message in the keyword store, which remembers the id a sender was given and the
 * id the next hop returned, so that later queries, cancels and modifications can be answered or
 * forwarded after the delivery-report record is gone. One store record holds the entries of one
 * key (sender and recipient as received, or the recipient alone), in insertion order.
 *
 * Ownership: an entry owns its texts and buffers. No lock: an entry belongs to the thread that
 * built or read it. Every function accepts NULL. */
#ifndef KYT_POLICY_KWSTORE_H
#define KYT_POLICY_KWSTORE_H

#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Age of a new entry: three days. */
#define KWENTRY_LIFETIME 259200

typedef struct kwentry_s {
  int dlr;          /* requested report bits (DLR 19); -1 none */
  time_t expire_at; /* sent_at + KWENTRY_LIFETIME */
  time_t sent_at;   /* creation, wall clock */
  vbuf_t key;       /* the store record's key */
  char *source_in;  /* declared for the addresses as received: never filled (the key has them) */
  char *dest_in;
  char *source_out; /* as sent to the next hop; NULL when unknown */
  char *dest_out;
  char *kw;      /* the id the sender was given (MESSAGEIDIN 163); NULL when none */
  char *kw_out;  /* the next hop's id; NULL until it answered */
  vbuf_t qeid_s; /* the queue entry's id */
  /* Whose message it is, for the access check of queries, cancels and modifications: the sender's
   * USERNAME (22) and the connector it was received on (CONNECTOR 59). Both NULL in entries
   * written before they were kept: such entries are open to every session. */
  char *username;
  char *connector;
} kwentry_t;

/* An empty entry carrying a copy of the key (NULL: empty), with dlr -1. */
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
/* Frees the entry and what it owns. */
void kwentry_free(kwentry_t *entry);
/* kwentry_free as a pbuf_t free function: lists of entries own them with it. */
void kwentry_free_item(void *entry);
/* An empty entry (no key), dlr -1. */
kwentry_t *kwentry_create(void);
/* An entry of the key (NULL: empty) with copies of the texts (each may be NULL); sent_at now (wall
 * clock), expire_at KWENTRY_LIFETIME later, dlr -1. */
kwentry_t *kwentry_create2(const vbuf_t *key, const char *qeid, const char *source_out,
                           const char *dest_out, const char *kw, const char *kw_out);
/* A copy through kwentry_create2 keeping `sent_at` and the owner; its expire_at renewed, its dlr
 * 0. */
kwentry_t *kwentry_clone(const kwentry_t *entry);

struct dynconf3_s;
/* Open and close the store (kwstore_db_init, kwstore_db_shutdown): the store's result. */
int kwstore_init(void);
void kwstore_shutdown(void);
/* Reads KWSTORE_EXPIRES and KWSTORE_MAXENTRIES (and the store's own settings) at every refresh,
 * while connector threads are paused. */
void kwstore_refresh(struct dynconf3_s *conf);

struct connectorchild_s;
struct qe_s;
/* Adds a normal message to the store, or records the next hop's id on it. At queueing (`cc` the
 * receiving instance, the texts NULL) the entry is appended to the record of its ORIGSOURCEADDR
 * and ORIGDESTADDR; when the next hop accepted its first part (`cc` may be NULL, the addresses as
 * sent and `next_hop_id` given) the stored entry with the same MESSAGEIDIN is replaced. The key
 * leaves the source out for a connector whose protocol names the recipient only (the receiving
 * instance's connector for the add, the entry's CONNECTOR for the update). 0, or -1: without the
 * addresses the key needs, after an earlier failed add of the entry (QE_FLAG_KWSTORE_FAILED), or
 * when the store refused it, which sets QE_FLAG_KWSTORE_FAILED. Any thread. */
int kwstore_add(struct connectorchild_s *cc, struct qe_s *qe, const char *source,
                const char *destination, const char *next_hop_id);

/* The entries of the sender's message (sender id NULL: all) under the addresses as received, for
 * the instance's connector, among those the session may modify (its own, or anyone's with
 * ACCESS_PERM_DELETE; entries without an owner are open; NULL `cc`: no check). The caller owns
 * the list (kwentry_t), NULL when none. Takes the session's user locks. */
pbuf_t *kwstore_get(struct connectorchild_s *cc, const char *source, const char *destination,
                    const char *keyword);
/* Query and cancel: the sender ids (char *, owned by the list) of the matching messages still
 * queued here, NULL when none; those that left go to *forwarded (dlr_messageinfo_t, created when
 * NULL) when given, else they count as queued; with `deleteit` the queued ones are deleted.
 * Only the session's own messages count, or anyone's with ACCESS_PERM_OTHERS (query) or
 * ACCESS_PERM_DELETE (`deleteit`). Takes the session's user locks and, deleting, the queues'. */
pbuf_t *kwstore_query(struct connectorchild_s *cc, const char *source, const char *destination,
                      const char *keyword, pbuf_t **forwarded, int deleteit);
struct connector_s;
/* A message whose report ended its record leaves the store (both back-ends keep its entry, which
 * ages out with its file). Nothing without the addresses the key needs or without sender id. */
void kwstore_remove(struct connector_s *c, const char *source, const char *destination,
                    const char *keyword);

/* Operations of kwstore_process_record. */
#define PROCESS_UPDATE 1
#define PROCESS_REMOVE 2
#define PROCESS_GET 3

/* Empties `key` and builds the record key: source, "-" and destination with `usesource`, else the
 * destination alone (NULL texts are empty). */
void kwstore_build_key(vbuf_t *key, const char *source, const char *destination, int usesource);
/* Applies one operation to the record of `key` in the store `handle` (kwstore_db_get_entries and
 * kwstore_db_update_record): with a keyword, PROCESS_UPDATE replaces every entry whose `kw` is
 * `keyword` by a copy of `entry`, PROCESS_REMOVE drops them and PROCESS_GET appends them to
 * `found` (created when *found is NULL; entries owned by the list); without one, PROCESS_REMOVE
 * drops every entry, PROCESS_GET copies every entry and PROCESS_UPDATE changes nothing. A changed
 * record is written back (deleted when empty). 1 when an entry's `kw` equalled the keyword, else
 * 0 (also without a keyword), so a store that searches several files goes on. The caller holds
 * whatever guards the record. */
int kwstore_process_record(void *handle, int operation, const vbuf_t *key, const char *keyword,
                           const kwentry_t *entry, pbuf_t **found);

#ifdef __cplusplus
}
#endif

#endif
