/* Connectors (configured endpoints), their instances (connection slots) and the per-thread view
 * of an instance that drivers read.
 *
 * TODO(stand-in): the connector-objects issue builds these records whole (configuration, the lock
 * set, threads, driver slots, the registry by name tree) and the services of address, text and
 * delivery-report shaping. Until then they hold only what the queue-entry services read, under the
 * names, types and meanings the full records give them, so code written against them stays valid;
 * the functions below are minimal stand-ins of the connector core's own. */
#ifndef KYT_CONNECTOR_CONNECTORTYPE_H
#define KYT_CONNECTOR_CONNECTORTYPE_H

#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include <stdint.h>

#include "connector/connector.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of connector_t.flags (word 0). */
#define CONNECTOR_FLAG_PRESERVESAR 0x4
#define CONNECTOR_FLAG_UDHVIAOPTIONAL 0x8
#define CONNECTOR_FLAG_CDMA 0x10
#define CONNECTOR_FLAG_USESUBUNIT 0x2000000
#define CONNECTOR_FLAG_SYSTEM_OPTIONS 0x80000000u
/* Bits of connector_t.flags2 (word 1). */
#define CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT 0x4
#define CONNECTOR_FLAG2_REMOVED 0x400
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000

typedef struct connectorchild_s connectorchild_t;

typedef struct connector_s {
  int32_t default_dlr_out; /* DEFAULT_DLR_OUT */
  int32_t flags;           /* word 0; guarded by flaglock */
  int32_t flags2;          /* word 1; guarded by flaglock */
  int32_t force_dcs;       /* FORCE_DCS; -1 none */
  int32_t force_dlr_out;   /* FORCE_DLR_OUT; -1 none */
  protocol_t protocol;
  char *name;                   /* owned; key of the registry */
  connectorchild_t *dummychild; /* pseudo instance -1 for queue work outside sessions; owned */
  list_t *unrouted;             /* received entries awaiting a route worker, or NULL */
  tree_t *queues;               /* per-user queues (user name, " " for none) -> list_t, not owned */
  vbuf_t *default_protocolid;   /* DEFAULT_PROTOCOLID text, or NULL */
  vbuf_t *force_protocolid;     /* FORCE_PROTOCOLID text, or NULL */
  mutex_t *flaglock;
  mutex_t *queuelock;     /* guards `queues` */
  int32_t max_vp;         /* MAX_VP; -1 none */
  int32_t force_dcs_text; /* FORCE_DCS_TEXT; -1 none */
  int32_t flags3;         /* word 2; guarded by flaglock */
  int32_t dcs_for_latin1; /* DCS_FOR_LATIN1, default 3 */
  int32_t dcs_for_ia5;    /* DCS_FOR_IA5, default 1 */
} connector_t;

struct connectorchild_s {
  int32_t instance; /* 0 upwards; -1 for the pseudo instance */
  connector_t *connector;
  char *nameno; /* "(name,number)": names the instance in every log line; owned */
};

typedef struct connectorthread_s {
  int32_t flags;              /* role bits: 0x1 reader, 0x2 writer */
  int32_t connector_flags[3]; /* copies of the connector's flag words */
  connectorchild_t *cc;
} connectorthread_t;

/* The registry: every connector ever created, owned (NULL until the first). */
extern pbuf_t *connectors;

/* A connector with its pseudo instance, locks and queue tree; force values -1, DCS_FOR_IA5 1,
 * DCS_FOR_LATIN1 3. */
connector_t *connector_create(const char *name);
/* Appends the connector to the registry, which owns it afterwards. */
void connector_add(connector_t *c);
/* The connector of that name (trailing blanks ignored), not one removed by a refresh; NULL. */
connector_t *connector_getbyname(const char *name);
/* Frees every connector and the registry. Exit only. */
void connectors_clear(void);
connectorchild_t *connectorchild_create(connector_t *c, int number);
void connectorchild_destroy(connectorchild_t *cc);
/* A view of the instance with the connector's flag words copied in. */
connectorthread_t *connectorthread_create(connectorchild_t *cc, int role);
void connectorthread_free(connectorthread_t *ct);

/* Services of the connector core that the queue-entry services call. */

/* The entry's KEYWORD for sending, a new string (ovk_free) and its length, or NULL. */
char *connector_getkeyword(const connector_t *c, const QE *qe, int *len);
/* The TON or NPI of the source (which 0) or destination (1) address for sending (direction 1) or
 * receipt (0): the entry's value, else -1. */
int connector_getaddrton(const connector_t *c, const QE *qe, int which, int direction,
                         const char *formatted);
int connector_getaddrnpi(const connector_t *c, const QE *qe, int which, int direction,
                         const char *formatted);
/* The delivery-report request sent for the entry: FORCE_DLR_OUT when 0 or more, else the
 * entry's DLR, else DEFAULT_DLR_OUT. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *source, const char *destination);
/* PROTOCOLID: forced, else the entry's, else the default, else `def`. */
int connector_getprotocolid(const connector_t *c, const QE *qe, int def);
/* The entry's VP capped by MAX_VP when that is 0 or more; INT_MIN when the entry has none. */
int connector_get_vp(const connector_t *c, const QE *qe);
/* The entry's body for output (MESSAGE_NOT_PERSISTED before MESSAGE) into `out`, emptied first;
 * *produced gets the charset used. */
void connector_formatmessage_out(connectorchild_t *cc, QE *qe, int charcode, int *produced,
                                 vbuf_t *out);
/* Frees a proxy entry record held by an entry; NULL is ignored. */
void proxyentryinfo_free(void *entryinfo);

#ifdef __cplusplus
}
#endif

#endif
