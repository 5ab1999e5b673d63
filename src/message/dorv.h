/* DORV, the management and submission protocol: the keyword table (numbers, names, flags), the
 * value sets of keywords, message-status and operation names, the column maps of the two database
 * log tables, the log printers of option sets, and the frames that carry an operation with its
 * options over a connection. The options themselves are in <kyt/dorvtype.h>.
 *
 * The keyword table is built once by dorv_init_options, before configuration is loaded and before
 * any thread starts, and only read afterwards: its readers take no lock. Before it is built (and
 * after dorv_options_shutdown) every look-up finds nothing.
 *
 * Frame: STX, the operation as three decimal digits, LF, then per live option the key as three
 * digits, ":", the value and LF, then ETX. Values are sent as their text, except UDH, MESSAGE and
 * ORIGINAL_UDH in upper-case hexadecimal and a custom option as name=form-encoded value. There is
 * no escaping: a value holding LF, ETX or NUL is left out of the frame (WARNING). The readers
 * decode nothing: every value arrives as the text sent. Frames from outside are bounded by
 * DORV_MAX_FRAME bytes and DORV_MAX_FRAME_OPTIONS lines. A connection is read and written by one
 * thread at a time; nothing here locks. */
#ifndef KYT_MESSAGE_DORV_H
#define KYT_MESSAGE_DORV_H

#include <kyt/dorvtype.h>
#include <kyt/vbuftype.h>
#include "foundation/deadline.h"
#include "foundation/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keyword table. */

/* Bits of dorv_kwh_t.system. */
#define DORV_KWH_SYSTEM 0x1   /* the server's own bookkeeping: submission paths drop it */
#define DORV_KWH_DBCOLUMN 0x8 /* a column of the database log tables (informational) */

typedef struct dorv_kwh_s {
  int key;       /* 1 .. 229 */
  char *keyword; /* upper-case name, owned */
  int system;    /* DORV_KWH_SYSTEM | DORV_KWH_DBCOLUMN */
} dorv_kwh_t;

/* Keyword numbers by name: DORV_KEY_ID 1 ... DORV_KEY_THROTTLING_ROUTE 229. */
enum dorv_key_e {
#define DORV_KEYWORD(number, name, flags) DORV_KEY_##name = number,
#include "message/dorvkeys.def"
#undef DORV_KEYWORD
};

/* Builds both indexes (by number and by exact name) from the table and registers the
 * message-state names with the configuration (conf_type_set_status_parser). Call once at start,
 * before the configuration is read and threads exist. dorv_options_shutdown frees the indexes. */
void dorv_init_options(void);
void dorv_options_shutdown(void);
/* Copies the name into a new entry at `key` (replacing one there) and maps the name to it. Keys
 * of 0 or less and a NULL name are ignored. Start-up only. */
void dorv_addkeyword(int key, const char *keyword, int flags);

/* Look-ups. Entries and names stay owned by the table. */
const dorv_kwh_t *dorv_getkwhfromkey(int key);
/* The name of a key, or NULL. */
const char *dorv_getkeyword(int key);
/* Room dorv_getkeyword2 needs: the longest name and its NUL. */
#define DORV_KEYWORD_BUFSIZE 32
/* The name of a key. With `buf` (DORV_KEYWORD_BUFSIZE bytes) the name is copied there, or an
 * unknown key written as "0x%x", and `buf` returned; without `buf` NULL for an unknown key. */
const char *dorv_getkeyword2(int key, char *buf);
/* The entry whose name equals `text` exactly (case counts), else the entry of the number the text
 * begins with (decimal, "0x" hexadecimal, leading 0 octal); NULL for no entry, no number or an
 * int overflow. */
const dorv_kwh_t *dorv_getkwh(const char *text);
/* The key of a name, else the number the text begins with whether or not a keyword has it. Text
 * that is no number gives 0, which callers must test for; -1 only for a number beyond int. */
int dorv_getkey(const char *text);
int dorv_option_key_get(const char *text);
int dorv_issystemkwh(const dorv_kwh_t *kwh);
int dorv_isdbcolumnkwh(const dorv_kwh_t *kwh);
/* Whether a client or plug-in reply may set the keyword: every non-system keyword, an unknown one
 * (NULL), and the system keywords ROUTE, XUSERNAME, CHARGE, CHARGE_COST and CHARGE_RESELLER. */
int dorv_is_user_settable(const dorv_kwh_t *kwh);

/* Value sets of keywords; the numbers are what travels. */

/* 25 MSGTYPE */
#define DORV_MSGTYPE_NOT_SET 0
#define DORV_MSGTYPE_NORMAL 1
#define DORV_MSGTYPE_NUMERIC 2
#define DORV_MSGTYPE_BINARY 3
#define DORV_MSGTYPE_NOKIASMART 4
#define DORV_MSGTYPE_DLR 5
#define DORV_MSGTYPE_EMAIL 6
#define DORV_MSGTYPE_MMS 7
#define DORV_MSGTYPE_FAX 8
#define DORV_MSGTYPE_WAPPUSH 9
#define DORV_MSGTYPE_QUERY 13
#define DORV_MSGTYPE_DELETE 14
#define DORV_MSGTYPE_QUERY_RESP 15
#define DORV_MSGTYPE_DELETE_RESP 16
#define DORV_MSGTYPE_MODIFY 17
#define DORV_MSGTYPE_LOGIN 18
#define DORV_MSGTYPE_RAW 19
#define DORV_MSGTYPE_TUNNEL_DLR 20
#define DORV_MSGTYPE_HLR_LOOKUP 21

/* 61 STATUS */
#define DORV_STATUS_NOT_SET 0
#define DORV_STATUS_DELIVERED 1
#define DORV_STATUS_INPROCESS 2
#define DORV_STATUS_FAILED 3
#define DORV_STATUS_DELETED 4
#define DORV_STATUS_EXPIRED 5
#define DORV_STATUS_REJECTED 6
#define DORV_STATUS_CANCELED 7
#define DORV_STATUS_QUEUED 8
#define DORV_STATUS_ORPHANED 9
#define DORV_STATUS_RELAYED 10
#define DORV_STATUS_UNKNOWN 11
#define DORV_STATUS_FIRST 1
#define DORV_STATUS_LAST 11

/* 36 SMSCOP */
#define DORV_SMSCOP_NONE 0
#define DORV_SMSCOP_SEND 1
#define DORV_SMSCOP_SEND2 2
#define DORV_SMSCOP_SEND3 3
#define DORV_SMSCOP_SEND4 4
#define DORV_SMSCOP_SEND5 5
#define DORV_SMSCOP_DELETE 6
#define DORV_SMSCOP_REPLACE 7
#define DORV_SMSCOP_QUERY 8
#define DORV_SMSCOP_KEEPALIVE 9
#define DORV_SMSCOP_CHANGEPASSWORD 10
#define DORV_SMSCOP_BEFORESEND 11
#define DORV_SMSCOP_QUERY_RESP 12
#define DORV_SMSCOP_DELETE_RESP 13

/* 3 SOURCEADDRTON, 9 DESTADDRTON, 77 AUTHTON */
#define DORV_ADDRTON_NOT_SET -1
#define DORV_ADDRTON_UNKNOWN 0
#define DORV_ADDRTON_INTERNATIONAL 1
#define DORV_ADDRTON_NATIONAL 2
#define DORV_ADDRTON_NETWORK 3
#define DORV_ADDRTON_SUBSCRIBER 4
#define DORV_ADDRTON_ALPHANUMERIC 5
#define DORV_ADDRTON_SHORTCODE 6

/* 4 SOURCEADDRNPI, 10 DESTADDRNPI, 78 AUTHNPI */
#define DORV_ADDRNPI_NOT_SET -1
#define DORV_ADDRNPI_UNKNOWN 0
#define DORV_ADDRNPI_ISDN 1
#define DORV_ADDRNPI_DATA 3
#define DORV_ADDRNPI_TELEX 4
#define DORV_ADDRNPI_LANDMOBILE 6
#define DORV_ADDRNPI_NATIONAL 8
#define DORV_ADDRNPI_PRIVATE 9
#define DORV_ADDRNPI_ERMES 10
#define DORV_ADDRNPI_IP 14
#define DORV_ADDRNPI_WAP 18

/* 32 PRIORITY */
#define DORV_PRIORITY_NOT_SET -1
#define DORV_PRIORITY_NORMAL 0
#define DORV_PRIORITY_HIGH 1
#define DORV_PRIORITY_LOW 2

/* 42 MESSAGEMODE */
#define DORV_MESSAGEMODE_NOT_SET -1
#define DORV_MESSAGEMODE_DEFAULT 0
#define DORV_MESSAGEMODE_DATAGRAM 1
#define DORV_MESSAGEMODE_TRANSACTION 2
#define DORV_MESSAGEMODE_STOREANDFORWARD 3

/* 55 LONGMODE */
#define DORV_LONGMODE_TRUNCATE 0
#define DORV_LONGMODE_REJECT 1

/* 128 SOURCEADDRTYPE, 129 DESTADDRTYPE */
#define DORV_ADDRTYPE_NONE -1
#define DORV_ADDRTYPE_PN 1
#define DORV_ADDRTYPE_IPV4 2
#define DORV_ADDRTYPE_IPV6 3
#define DORV_ADDRTYPE_EMAIL 4

/* A connector's output encodings (bits). */
#define DORV_ENCODING_GSM_DEFAULT 1
#define DORV_ENCODING_GSM_PACKED 2
#define DORV_ENCODING_GSM_CIMD2 4
#define DORV_ENCODING_UTF8 8
#define DORV_ENCODING_UTF16 16
#define DORV_ENCODING_LATIN1 32
#define DORV_ENCODING_UTF8_JSON 64
#define DORV_ENCODING_RAW 128
#define DORV_ENCODING_HEX 256

/* Management operations; the response to operation N is N + 100. */
#define DORV_OP_LOGON 1
#define DORV_OP_SENDMESSAGE 2
#define DORV_OP_LOGOFF 3
#define DORV_OP_BEGINBATCH 4
#define DORV_OP_ENDBATCH 5
#define DORV_OP_GETCONNECTORINFO 6
#define DORV_OP_REFRESH 7
#define DORV_OP_GETCONNECTORQUEUE 8
#define DORV_OP_GETORPHANS 9
#define DORV_OP_QUERYMESSAGE 10
#define DORV_OP_DELETEMESSAGE 11
#define DORV_OP_MODIFYMESSAGE 12
#define DORV_OP_KEEPALIVE 13
#define DORV_OP_GETROUTELOG 14
#define DORV_OP_PBCREATE 20
#define DORV_OP_PBDELETE 21
#define DORV_OP_PBADD 22
#define DORV_OP_PBUPDATE 23
#define DORV_OP_PBREMOVE 24
#define DORV_OP_PBLIST 25
#define DORV_OP_REQUESTMESSAGE 26
#define DORV_OP_CONNECTORHOLD 27
#define DORV_OP_DBREQUEST 28
#define DORV_OP_GETFIRSTMESSAGE 29
#define DORV_OP_CONFIRMMESSAGE 30
#define DORV_OP_GETDBINFO 31
#define DORV_OP_RELOAD 32
#define DORV_OP_MOVEMESSAGE 33
#define DORV_OP_FORCECLOSE 34
#define DORV_OP_RESCHEDULEMESSAGE 35
#define DORV_OP_GETPLUGININFO 36
#define DORV_OP_GETGROUPINFO 37
#define DORV_OP_GETQUORIXINFO 38
#define DORV_OP_RESPONSE 100

/* Names: "DELIVERED" ... "UNKNOWN" for 1 .. 11, "UNKNOWN" for every other number. Static text. */
const char *dorv_getstatusstr(int status);
/* A message state from decimal text (whatever its range) or a state name in any case; 0 for an
 * unknown name or the empty text, DORV_STATUS_UNKNOWN for NULL. */
int dorv_getstatus(const char *text);
/* "LOGON" ... "GETQUORIXINFO", the responses with "_RESP" ("LOGON_RESP" for 101), "UNKNOWN" for
 * every other number. Static text. */
const char *dorv_opname(int op);

/* Column maps of the database log tables. The lists end with key 0. */
typedef struct dorv_colinfo_s {
  int key;
  dorv_type_t valuetype;
} dorv_colinfo_t;

typedef struct tableinfo_s {
  const char *name;   /* "CONNECTORLOG", "FILTERLOG" */
  const char *idname; /* "logid" */
  const dorv_colinfo_t *dbcols;
} tableinfo_t;

/* The map of a table name in any case, or NULL. Static data. */
const tableinfo_t *tableinfo_find(const char *name);
/* The column of a keyword in the map, or NULL. */
const dorv_colinfo_t *tableinfo_findcol(const tableinfo_t *table, int key);

/* Log forms. The values of PASSWORD, NEWPASSWORD and AUTHCODE are written as "***". */

/* The name of a key for a log line, or NULL when it has none (dorv_getkeyword is one). */
typedef const char *(*dorv_namefn_t)(int key);
/* Appends every live option as " NAME:value" (no blank at the start of an empty buffer). An
 * unknown name is written as "?" and the key, with the value in hexadecimal; so are the values of
 * the keys in `binarykeys` (ended by -1, may be NULL); a custom option is written as its name, "="
 * and its form-encoded value. A NULL namefn means dorv_getkeyword. */
void dorv_print(const dorv_oh_t *oh, vbuf_t *buf, dorv_namefn_t namefn, const int *binarykeys);
/* One pair the same way: a number, or a value (nothing for an empty one; hexadecimal with
 * DORV_FLAG_HEX). */
void dorv_print_int(vbuf_t *buf, int64_t value, int key, dorv_namefn_t namefn);
void dorv_print_vbuf(vbuf_t *buf, const vbuf_t *value, int key, dorv_namefn_t namefn, int flags);

/* Frames. */

/* Frames from outside are refused (-2 and a WARNING) past these: bytes of option lines, and their
 * number. 16 MiB carries any multimedia message body in hexadecimal. */
#define DORV_MAX_FRAME (16 * 1024 * 1024)
#define DORV_MAX_FRAME_OPTIONS (256 * 1024)
/* Deadline of dorv_read_operation and dorv_read_response, in tenths of a second. */
#define DORV_READ_TENTHS 300

/* Appends one frame. A NULL set gives a frame without option lines. Options whose text would
 * break the frame (LF, ETX or NUL outside the hexadecimal keywords) are left out with a WARNING.
 * The number of bytes appended, or -1 (nothing appended) for an operation outside 0 .. 999. */
int dorv_encode(int op, const dorv_oh_t *oh, vbuf_t *buf);
/* Encodes and writes one frame: 0 when every byte went, else -1. */
int dorv_send_operation(FaxData *fb, int op, const dorv_oh_t *oh);

/* Reading: 0 or the operation number on success; -1 when nothing, or too little, arrived before
 * the deadline or the connection ended; -2 for a frame that does not start with STX, a line that
 * does not parse, or a frame past the limits. Options read before a failure stay in the set. No
 * reader closes the connection. */
int dorv_read_header(FaxData *fb, int *op, const deadline_t *deadline);
int dorv_read_data(FaxData *fb, dorv_oh_t *oh, const deadline_t *deadline);
/* dorv_read_data refusing a frame past `max_bytes` of option lines (at most DORV_MAX_FRAME). */
int dorv_read_data2(FaxData *fb, dorv_oh_t *oh, const deadline_t *deadline, long max_bytes);
int dorv_read_operation_with_deadline(FaxData *fb, dorv_oh_t *oh, const deadline_t *deadline);
/* With a deadline dorv_read_tenths ahead. */
int dorv_read_operation(FaxData *fb, dorv_oh_t *oh);
/* The deadline of dorv_read_operation and dorv_read_response in tenths of a second (0 restores
 * DORV_READ_TENTHS); tests shorten it. Set before the readers run. */
void dorv_set_read_tenths(int tenths);

/* One option line (without its LF): the key is the decimal number at its start, the value all
 * after the first ":" (added as text, so key 199 makes a custom option and key 0 is dropped). A
 * line with a key and no ":" adds nothing. 0, or -1 (WARNING) for a line that does not begin with
 * a non-negative number. */
int dorv_parse_line(const vbuf_t *line, dorv_oh_t *oh);
/* The option lines of a frame held in memory: `chunk` holds what followed STX (three digits, LF,
 * the lines, ETX). Stops at the first ETX, at the end, or at the first line that does not parse.
 * 0 when ETX was reached, else -1. */
int dorv_process_chunk(const vbuf_t *chunk, dorv_oh_t *oh);

/* The client side. */
/* A TCP connection to host:port (decimal text) in a new handle, or NULL. */
FaxData *dorv_connect(const char *host, const char *port);
/* Closes the connection and frees the handle; NULL is ignored. */
void dorv_close(FaxData *fb);
/* LOGON with USERNAME and PASSWORD; the result of dorv_send_operation. */
int dorv_logon(FaxData *fb, const char *username, const char *password);
int dorv_logoff(FaxData *fb);
/* Reads one frame and returns its RETCODE; -1 when the read fails or the frame has none. */
int dorv_read_response(FaxData *fb);

#ifdef __cplusplus
}
#endif

#endif
