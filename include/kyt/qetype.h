/* The queue entry (QE) as plug-ins and drivers see it, and the two plain records that travel
 * beside entries: message_t, a protocol-neutral message, and dlrinfo_t, what a driver learned
 * from a delivery receipt.
 *
 * A QE is opaque here: every attribute is a numbered DORV keyword (<kyt/dorvtype.h>) read and
 * written through the functions below, which route each keyword to its place in the entry. Text
 * values are counted bytes (a MESSAGE may hold NUL bytes); the text a getter returns stays owned
 * by the entry and is valid until that attribute next changes.
 *
 * Setting from text is what every protocol decoder does: integer keywords read the text as a
 * number with automatic base (decimal, "0x" hexadecimal, leading 0 octal), an empty text deletes
 * the keyword, and a text that does not begin with a number is dropped. MESSAGELEN (17) is
 * computed from the message and is never set.
 *
 * Every function accepts a NULL entry: setters do nothing, getters return the default or NULL,
 * qe_option_gettype returns DORV_TYPE_NONE. None of them takes the entry's lock: whoever shares
 * the entry with other threads (the connector core, the queues, the stores) holds it. */
#ifndef KYT_QETYPE_H
#define KYT_QETYPE_H

#include <stdint.h>
#include <time.h>

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_s QE;
struct connectorchild_s;
struct mimepart_s;

/* Room of a text message id, its NUL included. */
#define QE_ID_SIZE 40

/* A message id pair handed back by routing. */
typedef struct qeid_s {
  int64_t i;          /* numeric id */
  char s[QE_ID_SIZE]; /* text id: the decimal number or a UUID */
} qeid_t;

/* Ids. The text is "" and the number 0 until the entry is routed (and for NULL). */
const char *qe_id_s(const QE *qe);
int64_t qe_id_i(const QE *qe);

/* Setting. A NULL text adds nothing; len < 0 adds nothing (qe_option_add takes strlen). */
void qe_option_add2(QE *qe, int key, const char *text, int len);
void qe_option_add(QE *qe, int key, const char *text);
void qe_option_addint(QE *qe, int key, int value);
/* A value that fits 32 bits is set as by qe_option_addint. */
void qe_option_addint64(QE *qe, int key, int64_t value);
void qe_option_addtime(QE *qe, int key, time_t value);
/* A named attribute without a keyword of its own (CUSTOM_OPTION 199); a name of 255 bytes or
 * more keeps its length modulo 255. */
void qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len);
/* Deletes the key, then sets it from the text; a NULL text only deletes. */
void qe_option_replace2(QE *qe, int key, const char *text, int len);
void qe_option_replace(QE *qe, int key, const char *text);
/* The first value of the key, live or deleted, takes the number (a new one without any). */
void qe_option_replaceint(QE *qe, int key, int value);
void qe_option_replaceint64(QE *qe, int key, int64_t value);
void qe_option_delete(QE *qe, int key);

/* Reading. qe_option_get2 gives the text of a text-valued attribute (NULL, length 0, when it
 * is unset; integer-valued attributes have no text here: read them with qe_option_getint). */
const char *qe_option_get2(const QE *qe, int key, int *len);
const char *qe_option_get(const QE *qe, int key);
int qe_option_getint(const QE *qe, int key, int defval);
int64_t qe_option_getint64(const QE *qe, int key, int64_t defval);
time_t qe_option_gettime(const QE *qe, int key, time_t defval);
dorv_type_t qe_option_gettype(const QE *qe, int key);
/* The text to send: MESSAGE_NOT_PERSISTED (212) when the entry has one (bit 0 of *flags set),
 * else MESSAGE (bit 0 cleared). `len` and `flags` may be NULL. */
const char *qe_get_message(const QE *qe, int *len, int *flags);

/* message_t: a message as protocol drivers build and read it, independent of the entry. */
typedef struct message_s {
  char *id; /* owned, or NULL */
  int charcode;
  int concatsmsmax; /* -1 unset */
  int concatsmsref; /* -1 unset */
  int concatsmsseq; /* -1 unset */
  int dcs;
  int destaddr_npi; /* DORV_ADDRNPI_*, -1 unset */
  int destaddr_ton; /* DORV_ADDRTON_*, -1 unset */
  int destport;     /* -1 unset */
  int dlr;
  int flags;
  int len;
  int messagetype;
  int msgclass;
  int protocolid;
  int sourceaddr_npi; /* -1 unset */
  int sourceaddr_ton; /* -1 unset */
  int sourceport;     /* -1 unset */
  int status;         /* DORV_STATUS_* */
  int udhlen;
  int vp; /* INT_MIN unset */
  time_t deltime;
  char *receipt;              /* owned, or NULL */
  char *itemid;               /* owned, or NULL */
  QE *qe;                     /* borrowed */
  dorv_oh_t oh;               /* further options (room for 4) */
  pbuf_t *pdus;               /* owned, or NULL */
  struct mimepart_s *mmsbody; /* borrowed */
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  vbuf_t message;
  vbuf_t udh;
  vbuf_t keyword;
  vbuf_t messageid_in;
  vbuf_t username;
} message_t;

/* A heap message with the unset values above and empty buffers; message_destroy frees what it
 * owns (not the record), message_free the record too, message_free_ptr also clears *pm. */
message_t *message_create(void);
void message_destroy(message_t *m);
void message_free(message_t *m);
void message_free_ptr(message_t **pm);

/* The completion hook of an entry whose sender waits for its answer: called once, with the instance
 * that completed the entry, the entry and a status. */
typedef void (*qe_post_response_t)(struct connectorchild_s *cc, QE *qe, int status);
/* The record such a hook answers from; opaque here. */
struct qe_completion_record_s;

/* dlrinfo_t: what a protocol driver learned from a delivery receipt, handed to delivery-report
 * handling. The caller allocates and frees it. */
typedef struct dlrinfo_s {
  int messlen;
  int status;         /* DORV_STATUS_* */
  int bufferedstatus; /* -1 none */
  int message_error;
  int network_error; /* -1 none */
  int npdus;         /* -1 unknown */
  time_t sdate;      /* submitted */
  time_t ddate;      /* done */
  time_t received_at;
  const char *mess;                         /* borrowed */
  int *delayed;                             /* borrowed */
  QE *qe;                                   /* borrowed */
  qe_post_response_t post_response;         /* borrowed hook, or NULL */
  qe_post_response_t dlr_post_response;     /* borrowed hook, or NULL */
  struct qe_completion_record_s *proxydata; /* owned record of the hook, or NULL */
  struct connectorchild_s *cc;              /* borrowed instance */
  vbuf_t keyword;
  vbuf_t err;
  vbuf_t infotext;
  vbuf_t mcc;
  vbuf_t mnc;
  vbuf_t msc;
  vbuf_t imsi;
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  vbuf_t statustext;
  dorv_oh_t *oh; /* borrowed */
  vbuf_t service_type;
  vbuf_t part_id;
} dlrinfo_t;

/* Zeroed with bufferedstatus, network_error and npdus -1 and empty buffers. dlrinfo_free frees
 * the twelve buffers, proxydata (through the record's own release) and the record, never the
 * borrowed pointers; dlrinfo_free_ptr also clears *pd. */
dlrinfo_t *dlrinfo_create(void);
void dlrinfo_free(dlrinfo_t *d);
void dlrinfo_free_ptr(dlrinfo_t **pd);

#ifdef __cplusplus
}
#endif

#endif
