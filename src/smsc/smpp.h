/* SMPP 3.3, 3.4 and 5.0: the PDU record smpp_op_t and its codec, the reader of one PDU from a
 * connection, the PDU-log line, and the names of commands and parameters. Shared by the server's
 * SMPP driver and the tools, so nothing here knows connectors or queue entries: what a connector
 * instance would give the codec comes in a smpp_ctx_t.
 *
 * Wire form: a 16-byte big-endian header (command_length, command_id, command_status,
 * sequence_number), the mandatory fields of the command in fixed order (C-octet strings and
 * one-byte integers), then from 3.4 on tagged optional parameters (TLVs: 16-bit tag, 16-bit
 * length, value).
 *
 * Parameter keys: every field has one integer key, the TLV tag for optional parameters and
 * 0x10000 plus the field number for mandatory ones (SMPP_KEY_*). Fields without a member of their
 * own are kept in the record's option set under their key; those keys are not DORV keywords.
 *
 * The codec keeps no state: each thread works on its own record. A record is not locked. */
#ifndef KYT_SMSC_SMPP_H
#define KYT_SMSC_SMPP_H

#include <stdint.h>

#include <kyt/dorvtype.h>
#include <kyt/vbuftype.h>
#include "foundation/deadline.h"
#include "foundation/io.h"

#ifdef __cplusplus
extern "C" {
#endif

struct map_s;
struct dlrinfo_s;

/* Command ids. A response is the request's id with SMPP_RESP set. */
#define SMPP_RESP 0x80000000u
#define SMPP_GENERIC_NACK 0x80000000u
#define SMPP_BIND_RECEIVER 0x00000001u
#define SMPP_BIND_TRANSMITTER 0x00000002u
#define SMPP_QUERY_SM 0x00000003u
#define SMPP_SUBMIT_SM 0x00000004u
#define SMPP_DELIVER_SM 0x00000005u
#define SMPP_UNBIND 0x00000006u
#define SMPP_REPLACE_SM 0x00000007u
#define SMPP_CANCEL_SM 0x00000008u
#define SMPP_BIND_TRANSCEIVER 0x00000009u
#define SMPP_OUTBIND 0x0000000Bu
#define SMPP_ENQUIRE_LINK 0x00000015u
#define SMPP_SUBMIT_MULTI 0x00000021u
#define SMPP_ALERT_NOTIFICATION 0x00000102u
#define SMPP_DATA_SM 0x00000103u

/* Limits of reading: bodies above this many bytes are refused unread (result 2). */
#define SMPP_MAX_DATALEN 100000
#define SMPP_HEADER_SIZE 16
/* Caller storage for the body: PDUs read, PDUs built and responses. */
#define SMPP_READ_BUFSIZE 4096
#define SMPP_BUILD_BUFSIZE 1024

/* Mandatory-field keys (0x10000 + field number) and TLV tags. */
enum smpp_key_e {
  SMPP_KEY_SYSTEMID = 0x10001,
  SMPP_KEY_PASSWORD = 0x10002,
  SMPP_KEY_SYSTEMTYPE = 0x10003,
  SMPP_KEY_INTERFACEVERSION = 0x10004,
  SMPP_KEY_ADDRTON = 0x10005,
  SMPP_KEY_SOURCEADDRTON = 0x10006,
  SMPP_KEY_DESTADDRTON = 0x10007,
  SMPP_KEY_ESMEADDRTON = 0x10008,
  SMPP_KEY_ADDRNPI = 0x10009,
  SMPP_KEY_SOURCEADDRNPI = 0x1000A,
  SMPP_KEY_DESTADDRNPI = 0x1000B,
  SMPP_KEY_ESMEADDRNPI = 0x1000C,
  SMPP_KEY_ADDRESSRANGE = 0x1000D,
  SMPP_KEY_SOURCEADDR = 0x1000E,
  SMPP_KEY_DESTADDR = 0x1000F,
  SMPP_KEY_ESMEADDR = 0x10020,
  SMPP_KEY_SERVICETYPE = 0x10021,
  SMPP_KEY_ESMCLASS = 0x10022,
  SMPP_KEY_PROTOCOLID = 0x10023,
  SMPP_KEY_PRIORITYFLAG = 0x10024,
  SMPP_KEY_SCHEDULEDELIVERYTIME = 0x10025,
  SMPP_KEY_VALIDITYPERIOD = 0x10026,
  SMPP_KEY_REGISTEREDDELIVERY = 0x10027,
  SMPP_KEY_REPLACEIFPRESENT = 0x10028,
  SMPP_KEY_DATACODING = 0x10029,
  SMPP_KEY_SMDEFAULTMSGID = 0x1002A,
  SMPP_KEY_SMLENGTH = 0x1002B,
  SMPP_KEY_SHORTMESSAGE = 0x1002C,
  SMPP_KEY_MESSAGEID = 0x1002D,
  SMPP_KEY_NUMBEROFDESTS = 0x1002E,
  SMPP_KEY_DESTFLAG = 0x1002F,
  SMPP_KEY_NOUNSUCCESS = 0x10030,
  SMPP_KEY_DLNAME = 0x10031,
  SMPP_KEY_MESSAGESTATE = 0x10032,
  SMPP_KEY_FINALDATE = 0x10033,
  SMPP_KEY_ERRORCODE = 0x10034,
  /* The readable form of an encoded alphanumeric source address. */
  SMPP_KEY_SOURCEADDR_READABLE = 0x1001000E,

  SMPP_TLV_DESTADDRSUBUNIT = 0x0005,
  SMPP_TLV_DESTNETWORKTYPE = 0x0006,
  SMPP_TLV_DESTBEARERTYPE = 0x0007,
  SMPP_TLV_DESTTELEMATICSID = 0x0008,
  SMPP_TLV_SOURCEADDRSUBUNIT = 0x000D,
  SMPP_TLV_SOURCENETWORKTYPE = 0x000E,
  SMPP_TLV_SOURCEBEARERTYPE = 0x000F,
  SMPP_TLV_SOURCETELEMATICSID = 0x0010,
  SMPP_TLV_QOSTIMETOLIVE = 0x0017,
  SMPP_TLV_PAYLOADTYPE = 0x0019,
  SMPP_TLV_ADDITIONALSTATUSINFOTEXT = 0x001D,
  SMPP_TLV_RECEIPTEDMESSAGEID = 0x001E,
  SMPP_TLV_MSMSGWAITFACILITIES = 0x0030,
  SMPP_TLV_PRIVACYINDICATOR = 0x0201,
  SMPP_TLV_SOURCESUBADDRESS = 0x0202,
  SMPP_TLV_DESTSUBADDRESS = 0x0203,
  SMPP_TLV_USERMESSAGEREFERENCE = 0x0204,
  SMPP_TLV_USERRESPONSECODE = 0x0205,
  SMPP_TLV_SOURCEPORT = 0x020A,
  SMPP_TLV_DESTINATIONPORT = 0x020B,
  SMPP_TLV_SARMSGREFNUM = 0x020C,
  SMPP_TLV_LANGUAGEINDICATOR = 0x020D,
  SMPP_TLV_SARTOTALSEGMENTS = 0x020E,
  SMPP_TLV_SARSEGMENTSEQNUM = 0x020F,
  SMPP_TLV_SCINTERFACEVERSION = 0x0210,
  SMPP_TLV_CALLBACKNUMPRESIND = 0x0302,
  SMPP_TLV_CALLBACKNUMATAG = 0x0303,
  SMPP_TLV_NUMBEROFMESSAGES = 0x0304,
  SMPP_TLV_CALLBACKNUM = 0x0381,
  SMPP_TLV_DPFRESULT = 0x0420,
  SMPP_TLV_SETDPF = 0x0421,
  SMPP_TLV_MSAVAILABILITYSTATUS = 0x0422,
  SMPP_TLV_NETWORKERRORCODE = 0x0423,
  SMPP_TLV_MESSAGEPAYLOAD = 0x0424,
  SMPP_TLV_DELIVERYFAILUREREASON = 0x0425,
  SMPP_TLV_MOREMESSAGESTOSEND = 0x0426,
  SMPP_TLV_MESSAGESTATE2 = 0x0427,
  SMPP_TLV_USSDSERVICEOP = 0x0501,
  SMPP_TLV_BILLINGIDENTIFIER = 0x060B,
  SMPP_TLV_DISPLAYTIME = 0x1201,
  SMPP_TLV_SMSSIGNAL = 0x1203,
  SMPP_TLV_MSVALIDITY = 0x1204,
  SMPP_TLV_ALERTONMESSAGEDELIVERY = 0x130C,
  SMPP_TLV_ITSREPLYTYPE = 0x1380,
  SMPP_TLV_ITSSESSIONINFO = 0x1383
};

/* qos_time_to_live when not set. */
#define SMPP_QOS_NOT_SET ((int32_t)0x80000000)

/* Host order. */
typedef struct smpp_header_s {
  int32_t datalen; /* body length: command_length - 16 */
  uint32_t command_id;
  int32_t command_status;
  int32_t trn; /* sequence_number */
} smpp_header_t;

/* Bytes of a record's own storage lent to the texts that ordinary PDUs fill. */
#define SMPP_OP_LENT_SIZE 512

/* One PDU, decoded or to be encoded. The comments give the values smpp_op_init sets; -1 and
 * SMPP_QOS_NOT_SET mean "not set" and decide what is written and logged (a one-byte field not
 * set goes out as 0xFF). One thread at a time works on a record. */
typedef struct smpp_op_s {
  smpp_header_t header; /* zero */
  /* Every parameter without a member of its own, by key; custom TLVs the driver adds. Starts
   * without storage: an empty set allocates nothing. */
  dorv_oh_t oh;
  vbuf_t data;                /* the raw body, on the caller's storage when given */
  int addr_ton;               /* -1 */
  int addr_npi;               /* -1 */
  int data_coding;            /* -1 */
  int dest_addr_subunit;      /* 0 */
  int destaddrnpi;            /* -1 */
  int destaddrton;            /* -1 */
  int destport;               /* -1 */
  int error_code;             /* 0 */
  int esm_class;              /* -1 */
  int interface_version;      /* -1; wire form (0x34) */
  int message_state;          /* 0; mandatory field of query_sm_resp */
  int message_state2;         /* 0; the message_state TLV 0x0427 */
  int more_messages_to_send;  /* -1 */
  int priority_flag;          /* 0 */
  int protocol_id;            /* 0 */
  int32_t qos_time_to_live;   /* SMPP_QOS_NOT_SET */
  int registered_delivery;    /* -1 */
  int replace_if_present;     /* 0 */
  int sar_msg_ref_num;        /* -1 */
  int sar_segment_seqnum;     /* -1 */
  int sar_total_segments;     /* -1 */
  int sc_interface_version;   /* 0 */
  int sm_default_msg_id;      /* 0 */
  int sm_length;              /* -1 */
  int sourceaddrnpi;          /* -1 */
  int sourceaddrton;          /* -1 */
  int source_network_type;    /* -1 */
  int sourceport;             /* -1 */
  int user_message_reference; /* -1 */
  /* Texts, empty when not set. */
  vbuf_t address_range;
  vbuf_t billing_id;
  vbuf_t destaddr;
  vbuf_t dest_sub_address;
  vbuf_t its_session_info;
  vbuf_t messageid;
  vbuf_t message_payload;
  vbuf_t network_error_code;
  vbuf_t password;
  vbuf_t receipted_message_id;
  vbuf_t schedule_delivery_time;
  vbuf_t service_type;
  vbuf_t shortmessage;
  vbuf_t additional_status_info_text;
  vbuf_t source_sub_address;
  vbuf_t sourceaddr;
  vbuf_t sourceaddr_readable;
  vbuf_t system_id;
  vbuf_t system_type;
  vbuf_t validity_period;
  /* Private: the caller's body storage, kept for smpp_op_clear, and the storage lent to texts.
   * The record holds pointers into itself: never copy it by assignment (smpp_op_dup). */
  char *databuf;
  int datasize;
  char lent[SMPP_OP_LENT_SIZE];
} smpp_op_t;

/* Record life cycle. smpp_op_init gives every member its initial value; `databuf` (may be NULL)
 * of `datasize` bytes becomes the body's storage and stays the caller's. smpp_op_clear frees the
 * option set, the texts and a body that grew onto the heap, and leaves the record initialised
 * again on the same storage. smpp_op_free clears and frees a heap record (smpp_op_dup); NULL is
 * allowed. */
void smpp_op_init(smpp_op_t *op, char *databuf, int datasize);
void smpp_op_clear(smpp_op_t *op);
void smpp_op_free(smpp_op_t *op);
/* A new heap record carrying copies of the body and of the texts additional_status_info_text,
 * billing_id, destaddr, dest_sub_address, its_session_info, messageid, message_payload,
 * network_error_code, password, receipted_message_id, schedule_delivery_time, service_type,
 * shortmessage, source_sub_address, sourceaddr, system_id, system_type and validity_period; its
 * header, integers, option set, address_range and sourceaddr_readable start at their initial
 * values. NULL for NULL. */
smpp_op_t *smpp_op_dup(const smpp_op_t *op);
/* The message text: message_payload when not empty, else short_message. Owned by the record;
 * *len gets the length (0 and "" for none). */
const char *smpp_op_message(const smpp_op_t *op, int *len);

/* Storing by key: a key with a member of its own sets it (texts replace, integers set); every
 * other key goes to the option set (as text, or as integer). A NULL text with len < 0 counts as
 * empty; len < 0 means strlen. */
void smpp_add_string(smpp_op_t *op, int key, const char *text, int len);
void smpp_add_int(smpp_op_t *op, int key, int value);

/* Names. smpp_fieldname: the PDU-log name of a key; for a key without one, with `buf`
 * (SMPP_FIELDNAME_BUFSIZE bytes) "?" and the decimal key written there and returned, without
 * `buf` NULL. smpp_opname: "SUBMIT_SM", "SUBMIT_SM_RESP" ..., "UNKNOWN". Static text. */
#define SMPP_FIELDNAME_BUFSIZE 16
const char *smpp_fieldname(int key, char *buf);
const char *smpp_opname(uint32_t command_id);
/* Option-set keys whose values the PDU log writes in hexadecimal; ends with -1. */
extern const int smpp_binaryfields[];

/* Interface versions: wire form 0x34 <-> decimal 34. */
int hex2dec(int v);
int dec2hex(int v);

/* Decoding tables: one row per mandatory field in wire order, `valuetype` 1 a C-octet string,
 * 2 a one-byte integer; key 0 reads and discards. The end row has key -1 and `valuetype` 1 when
 * TLVs follow, 0 when they are not read. */
typedef struct smpp_parse_param_s {
  int key;
  int valuetype;
} smpp_parse_param_t;

extern const smpp_parse_param_t bind_sm_params[];
extern const smpp_parse_param_t bind_resp_params[];
extern const smpp_parse_param_t submit_sm_params[];
extern const smpp_parse_param_t deliver_sm_params[];
extern const smpp_parse_param_t data_sm_params[];
extern const smpp_parse_param_t deliver_data_resp_params[];
extern const smpp_parse_param_t query_sm_params[];
extern const smpp_parse_param_t query_resp_params[];
extern const smpp_parse_param_t cancel_sm_params[];
extern const smpp_parse_param_t replace_sm_params[];

/* What a connector instance gives the codec. Strings and the handle stay the caller's. */
typedef void (*smpp_pdurow_t)(void *arg, int incoming, int trn, int status, const char *op,
                              const char *params);
typedef struct smpp_ctx_s {
  const char *connector; /* the connector's name: PDU lines go to "pdu." and it */
  const char *nameno;    /* the instance's name in log lines: "(name,instance)" */
  int interfaceversion;  /* decimal: 33 reads no TLVs, 34 and 50 do */
  FaxData *fd;           /* the connection read by smpp_read_operation */
  int logpdu;            /* PDU-log modes: SMPP_LOGPDU_FILE | SMPP_LOGPDU_DB */
  smpp_pdurow_t pdurow;  /* sink of database PDU-log rows (mode SMPP_LOGPDU_DB) */
  void *pdurow_arg;
} smpp_ctx_t;

#define SMPP_LOGPDU_FILE 1
#define SMPP_LOGPDU_DB 2

/* Decoding. smpp_parse_header reads 16 bytes. smpp_parse_data decodes op->data by
 * op->header.command_id (ids without a table: nothing, 0); -1 when a mandatory field is missing,
 * a string has no NUL or short_message runs past the body. A TLV loop that stops early keeps what
 * it read and still succeeds. TLVs are read only when ctx->interfaceversion is above 33 (a NULL
 * ctx counts as 34). */
void smpp_parse_header(const unsigned char *bytes, smpp_header_t *header);
int smpp_parse_data(const smpp_ctx_t *ctx, smpp_op_t *op);

/* Reads and decodes one PDU from ctx->fd into `op` (initialised by the caller). The deadline
 * bounds the first byte; the rest of the header and the body get one second each. 0: a PDU is in
 * `op`; 2: the body length is above SMPP_MAX_DATALEN or command_length is below 16 (the body is
 * not read; op->header holds the header with command_id 0); 3: the body was read whole but did
 * not decode (op->header holds the header; the fields are undefined; the next PDU reads as
 * usual); -1: nothing arrived before the deadline; -2: the connection closed, or the PDU came
 * incomplete. */
int smpp_read_operation(const smpp_ctx_t *ctx, smpp_op_t *op, const deadline_t *deadline);
/* Decodes one whole PDU of `len` bytes already read (header and body) into `op` as
 * smpp_read_operation decodes one from the wire, with its results 0, 2 and 3. */
int smpp_decode_operation(const smpp_ctx_t *ctx, smpp_op_t *op, const unsigned char *pdu, int len);

/* The debug dump (xpdudump) of `count` bytes of one PDU of `command_id` that begin `offset` bytes
 * into it (0: header and body, SMPP_HEADER_SIZE: the body alone). The password of a bind or an
 * outbind shows as '*' bytes: every dump of such a PDU goes through here. Any thread. */
void smpp_xpdudump(const char *label, uint32_t command_id, const void *bytes, int count,
                   int offset);

/* Encoding. smpp_build_header appends the four big-endian words (command_length = `length`).
 * The body writers reset op->data and write one family's body from the record; they return 0,
 * or -1 (op->data then undefined) for a record that cannot be written: a short_message above
 * 255 bytes, a TLV value above 65535 bytes, a message_payload for an interface version of 33 or
 * less. */
void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int length);
int smpp_op_encode_bind(smpp_op_t *op);
int smpp_op_encode_bind_resp(smpp_op_t *op);
int smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version);
int smpp_op_encode_submit_and_data_response(smpp_op_t *op);
int smpp_op_encode_data(smpp_op_t *op);
int smpp_op_encode_query(smpp_op_t *op);
int smpp_op_encode_query_response(smpp_op_t *op);
int smpp_op_encode_cancel(smpp_op_t *op);
int smpp_op_encode_replace(smpp_op_t *op);
/* Appends the common TLVs of the record to op->data, then the option set's live text options
 * with keys 1 .. 0xFFFF (0x0501 as one byte of its integer). 0 or -1 as above. */
int smpp_op_encode_optionals(smpp_op_t *op);
/* Writes the body by op->header.command_id (unbind, enquire_link, their responses and
 * generic_nack have none; ids without a writer keep op->data as it is), sets op->header.datalen
 * and appends header and body to `out`. 0, or -1 with `out` unchanged. `interface_version` is
 * decimal. */
int smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version);

/* Field writers. smpp_add_field_string: the bytes and a NUL (len < 0: up to the text's NUL; NULL
 * or empty: one NUL). smpp_add_field: nothing for n 0; n * size zero bytes for NULL data; size 1
 * the n bytes; size 2 and 4 n big-endian values of that size (uint16_t / uint32_t in host order
 * at `data`); other sizes nothing. smpp_encode_optional_field: nothing for n * size 0; else tag,
 * length n * size and the value as smpp_add_field; -1 (nothing written) for a length above 65535
 * or a size other than 1, 2 and 4. The vbuf form adds no NUL. */
void smpp_add_field_byte(vbuf_t *out, int value);
void smpp_add_field_string(vbuf_t *out, const char *text, int len);
void smpp_add_field_vbuf(vbuf_t *out, const vbuf_t *text);
void smpp_add_field(vbuf_t *out, const void *data, int n, int size);
int smpp_encode_optional_field(vbuf_t *out, int tag, const void *data, int n, int size);
int smpp_encode_optional_byte(vbuf_t *out, int tag, int value);
int smpp_encode_optional_short(vbuf_t *out, int tag, int value);
int smpp_encode_optional_int(vbuf_t *out, int tag, int value);
int smpp_encode_optional_vbuf(vbuf_t *out, int tag, const vbuf_t *text);

/* The PDU-log line of one PDU read (`incoming` 1) or written, by ctx->logpdu: to the connector's
 * pdu file at INFO as "<nameno> Read|Write op:0x%08x (NAME) status:%d trn:%d datalen:%d ...",
 * and/or one row to ctx->pdurow. Bit 0 of `qepdu_flags` leaves the message text out. Passwords
 * are masked; texts printed as they stand have bytes below 0x21, 0x7F and "\" as \xHH. `op` may
 * be NULL (header only). Thread-safe. */
void smpp_pdudump2(const smpp_ctx_t *ctx, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags);
void smpp_pdudump(const smpp_ctx_t *ctx, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming);
/* The two texts of the line: the operation ("0x%08x (NAME)") and the data part ("datalen:..."),
 * appended to the given buffers. */
void smpp_pdudump_parts(const smpp_header_t *header, const smpp_op_t *op, int qepdu_flags,
                        vbuf_t *operation, vbuf_t *data);

/* Status maps. SMPP message states: 1 ENROUTE, 2 DELIVERED, 3 EXPIRED, 4 DELETED,
 * 5 UNDELIVERABLE, 6 ACCEPTED, 7 UNKNOWN, 8 REJECTED. smpp_statusfromdorv: DORV status to
 * message_state; smpp_statustextfromdorv: DORV status to the receipt's status word (static
 * text); smpp_statustodorv: message_state to DORV status (DORV_STATUS_UNKNOWN for other values).
 * smpp_receipt_status: a receipt's status word to DORV status, 0 for a word it does not know;
 * `comverse` uses the smaller set of the fixed-width form. */
int smpp_statusfromdorv(int status);
const char *smpp_statustextfromdorv(int status);
int smpp_statustodorv(int message_state);
int smpp_receipt_status(const char *word, int len, int comverse);

/* The receipt pattern, compiled once per process (later calls do nothing) before reader threads
 * start; 0, or -1 when it does not compile (receipts then never match). smpp_cleanup frees it at
 * process exit, when no thread matches any more. */
int smpp_initialize_regexps(void);
void smpp_cleanup(void);

/* The groups of a receipt text matched against the pattern "id:... done date:... stat:...":
 * 1 message id, 2 submit date, 3 done date, 4 status word, 5 error, 6 MCC, 7 MNC, 8 text. Each
 * points into the text; an unset group has length 0. */
#define SMPP_DLR_GROUPS 9
typedef struct smpp_dlr_match_s {
  const char *start[SMPP_DLR_GROUPS];
  int len[SMPP_DLR_GROUPS];
} smpp_dlr_match_t;
/* Matches `len` bytes of `text` (which need no NUL); the number of groups PCRE2 set (>= 1), or
 * a negative PCRE2 code (no match, no pattern: -1). Each thread keeps its own match data; the
 * compiled pattern is shared read-only. */
int smpp_match_dlr_body(const char *text, int len, smpp_dlr_match_t *m);

/* An SMPP receipt time (YYMMDDhhmm[ss], also with a zone, or YYYYMMDDhhmmss) in seconds; -1 for
 * a text that does not parse. */
time_t smpp_parsedate(const char *text);

/* Parsing a receipt text: the info->messlen bytes at info->mess (which need no NUL) into the
 * record's keyword (message id), statustext, err, mcc, mnc, infotext, status (DORV), sdate and
 * ddate (-1 for a date that does not parse). smpp_handle_dlr_body_normal reads the form
 * "id:... done date:... stat:..." (1 when its status word is known, else 0 with the status and
 * dates untouched); smpp_handle_dlr_body_comverse the fixed-width form of more than 45 bytes
 * (1 when all seven fields scan; an unknown status word leaves the status as it was);
 * smpp_handle_dlr_body tries the first, then, without a status, the second. `ctx` names the
 * instance in the DLR log lines (may be NULL). Thread-safe once smpp_initialize_regexps ran. */
int smpp_handle_dlr_body(const smpp_ctx_t *ctx, struct dlrinfo_s *info);
int smpp_handle_dlr_body_normal(const smpp_ctx_t *ctx, struct dlrinfo_s *info);
int smpp_handle_dlr_body_comverse(const smpp_ctx_t *ctx, struct dlrinfo_s *info);

/* UCP error -> SMPP command_status, one map per SMPP connector, kept in the connector's slot
 * *pmap. populate_ucp_to_smpp_map creates the map with the built-in pairs in an empty slot (a
 * filled slot stays as it is); smpp_read_ucp_to_smpp_map (populating an empty slot first) adds or
 * overrides pairs from a map file of "ucp smpp" lines (0, -1 as map_read); smpp_cleanup_connector
 * frees the map and empties the slot. Built while a configuration is made, read-only afterwards. */
void populate_ucp_to_smpp_map(struct map_s **pmap);
int smpp_read_ucp_to_smpp_map(struct map_s **pmap, const char *file);
void smpp_cleanup_connector(struct map_s **pmap);

/* How SMPP writes times (PROTOTIME_ZONED): the SMPP row names it, the builders pass it. */
struct prototime_format_s;
extern const struct prototime_format_s smpp_time_format;

/* Fills the eight driver slots of an SMPP connector with the session driver (smpp_session.h) and
 * compiles the receipt pattern once per process; once, when the connector is created. The
 * UCP-to-SMPP map belongs to each configuration and is built by the configuration pass. */
struct connector_s;
void smpp_func_setup(struct connector_s *c);

#ifdef __cplusplus
}
#endif

#endif
