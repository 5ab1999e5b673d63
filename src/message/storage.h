/* The stored record codec: every value the Tokyo Cabinet and LevelDB stores keep (queue entries,
 * delivery-report records, SAT translations, keyword sessions, message status information,
 * connector state, keyword-store entries) is a byte string built here. The stores add only the
 * record key. Records outlive versions of this program: writers are byte-exact, readers are
 * bounded by the value's end and tolerant of fields they do not know.
 *
 * A record is an optional fixed header followed by fields, each introduced by a field key:
 *   field key   one byte for keys 0 to 254; for larger keys 0xFF and the key as 4 bytes
 *               big-endian
 *   int         key, 4 bytes signed little-endian
 *   time        key, 8 bytes signed little-endian (seconds since the epoch)
 *   short text  key, length as 2 bytes BIG-endian, the bytes; only for a non-empty text. A
 *               longer text is cut at 65,535 bytes with a WARNING naming the field.
 *   buffer      key, length as 4 bytes little-endian, the bytes; only for a length above 0
 *   option      the option's key as a field key, a type byte (0 INT, 1 STRING, 2 TIME,
 *               3 INT64), then 4 bytes (INT), 8 bytes (TIME, INT64), or a 4-byte little-endian
 *               length and the bytes (STRING). An option without a value is not written.
 *
 * Layouts (headers at fixed offsets; fields in the order listed, each only where its kind allows):
 *  1 queue entry     [the store's connector name and NUL,] 4 bytes 0 (reserved), then every live
 *                    attribute but ID (the record key holds it) and MESSAGE_NOT_PERSISTED as an
 *                    option, in the entry's record order; the UDH as option 14. NOT kept: the
 *                    tries, hold-until time and retry offset (an entry held for a retry is
 *                    sendable at once after a restart), and STARTSECS travels in whatever type
 *                    the entry holds it: set from a number it is a 32-bit INT option.
 *  2 delivery report 48 bytes: status, flags (4 each), created, expires, expired, submitted,
 *                    donets (8 each); then the DC_ fields below. TON, NPI and both delay fields
 *                    are always written; DC_PART once per part; DC_OPTION (18) once per live
 *                    option of the record's set, followed directly by the option; DC_PLUGINARG,
 *                    then DC_NUMID (the numeric id, 8 bytes) when non-zero, last. The record's
 *                    id is the record key.
 *  3 SAT translation 12 bytes: expire (8), origmessage_charset (4); then SAT_KEY_ buffer fields.
 *  4 keyword session 16 bytes: expires (8), lifetime (4), 1 when the target balances load (4);
 *                    then KWS_KEY_DESTADDR, _SOURCEADDR, _USERNAME (buffers), one KWS_KEY_TARGET
 *                    per target connector (its name), one KWS_KEY_OPTION per target option (the
 *                    key byte 1 followed directly by the option). A target's group, URL and
 *                    plug-in argument are not kept (a session's copy of a target has none).
 *  5 status info     STARTSECS (93) time, STATUS (61) int, USERNAME (22) buffer.
 *  6 connector state CSKEY_FLAGS int, only when non-zero: a state without flags is empty.
 *  7 keyword store   per entry buffer fields ID (1), MESSAGEIDIN (163), SOURCEADDR (2), DESTADDR
 *                    (8), SMSCID (64), DLR (19, decimal, when 0 or more), ENDSECS (95, decimal,
 *                    when non-zero), the owner's USERNAME (22) and CONNECTOR (59), then key 0
 *                    holding "X"; a record is its entries one after the other.
 *
 * Reading: a field that does not fit in the value fails the record. Unknown keys end delivery
 * reports, SAT translations, keyword sessions, status information and connector state
 * successfully (later writers stay readable by the fields a reader knows) and are skipped in
 * keyword-store entries. Options read back are NEW options. Texts read into buffers replace their
 * content; texts read into owned strings free the old string.
 *
 * Layouts 2, 3, 4, 6 and 7 are the policy and connector records' own (policy/storage2.h), in the
 * module the tools replace by a null twin.
 * Writers never fail and append to the buffer given (whose maxlen must be 0). Nothing here keeps
 * state or locks: every function is safe from any thread on records no other thread changes. */
#ifndef KYT_MESSAGE_STORAGE_H
#define KYT_MESSAGE_STORAGE_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "message/queuetype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest text a short text field carries. */
#define STORAGE_SHORT_TEXT_MAX 65535
/* Header sizes. */
#define STORAGE_QE_RESERVED 4
/* Bit of the queue-entry record's reserved word: the entry was accepted but not yet routed
 * (QE_FLAG_UNROUTED); it is routed again when read back at start. Readers that ignore the word
 * queue it on the receiving connector. */
#define STORAGE_QE_UNROUTED 0x1
#define STORAGE_DLR_HEADER 48
#define STORAGE_SAT_HEADER 12
#define STORAGE_KWSESSION_HEADER 16

/* Field keys of delivery-report records. DC_PLUGINARG and DC_NUMID (8 bytes, little-endian, only
 * when non-zero) are written last, in that order, so readers that stop at the first key above 19
 * (or above 20) read everything else. */
enum storage_dlr_key_e {
  DC_SOURCEADDR = 0,
  DC_SOURCEADDRIN = 1,
  DC_DESTADDR = 2,
  DC_DESTADDRIN = 3,
  DC_KEYWORD = 4,
  DC_KEYWORDIN = 5,
  DC_CONNECTORNAME = 6,
  DC_ROUTE = 7,
  DC_XUSERNAME = 8,
  DC_DLRADDRESS = 9,
  DC_DLRPID = 10,
  DC_SOURCEADDRTON = 11,
  DC_SOURCEADDRNPI = 12,
  DC_DESTADDRTON = 13,
  DC_DESTADDRNPI = 14,
  DC_DELAY_SECS = 15,
  DC_DELAY_USECS = 16,
  DC_PART = 17,
  DC_OPTION = 18,
  DC_REMOTEIP = 19,
  DC_PLUGINARG = 20,
  DC_NUMID = 21
};

/* Field keys of SAT translations. */
enum storage_sat_key_e {
  SAT_KEY_DESTADDR = 0, /* the destination key the translation is filed under */
  SAT_KEY_DESTFULLNAME = 1,
  SAT_KEY_MESSAGEID = 2,
  SAT_KEY_ORIGDESTADDR = 3, /* the translation's destaddr */
  SAT_KEY_ORIGMESSAGE = 4,
  SAT_KEY_POOLNAME = 5,
  SAT_KEY_REFERENCE = 6,
  SAT_KEY_REFERENCES = 7,
  SAT_KEY_ROUTE = 8,
  SAT_KEY_SAT_SOURCEADDR = 9,
  SAT_KEY_SOURCEADDR = 10,
  SAT_KEY_SOURCEFULLNAME = 11,
  SAT_KEY_SUBJECT = 12,
  SAT_KEY_USERNAME = 13
};

/* Field keys of keyword sessions. */
enum storage_kws_key_e {
  KWS_KEY_DESTADDR = 0,
  KWS_KEY_OPTION = 1,
  KWS_KEY_SOURCEADDR = 2,
  KWS_KEY_TARGET = 3,
  KWS_KEY_USERNAME = 4
};

/* Field key of connector state. */
#define CSKEY_FLAGS 0

/* Primitive writers. A NULL buffer does nothing. Texts (char *) are NUL-terminated; a NULL or
 * empty text, and a counted text with len <= 0, write no field. */
void storage_addfieldkey(vbuf_t *buf, int key);
void storage_packint(vbuf_t *buf, int key, int value);
void storage_packtime(vbuf_t *buf, int key, time_t value);
/* Buffer fields. */
void storage_packbuf(vbuf_t *buf, int key, const char *text);
void storage_packbuf2(vbuf_t *buf, int key, const void *bytes, int len);
void storage_packvbuf(vbuf_t *buf, int key, const vbuf_t *value);
/* Short text fields. */
void storage_addfield(vbuf_t *buf, int key, const char *text);
void storage_addfield2(vbuf_t *buf, int key, const char *text, int len);
void storage_addfield_vbuf(vbuf_t *buf, int key, const vbuf_t *value);
/* One option (nothing for NULL or an option without a value). */
void storage_packoption(vbuf_t *buf, const dorv_option_t *option);

/* Primitive readers: each reads one item at `pos`, not past `end`, and returns the position after
 * it, or NULL (outputs untouched) when it does not fit or `pos` is NULL. Keys above INT_MAX read
 * as negative numbers. */
const char *storage_getfieldkey(const char *pos, const char *end, int *key);
const char *storage_unpack_int4(const char *pos, const char *end, int *value);
const char *storage_unpack_int8(const char *pos, const char *end, int64_t *value);
const char *storage_unpack_time_t(const char *pos, const char *end, time_t *value);
/* An int field's 4 bytes into a microsecond count. */
const char *storage_unpack_suseconds_t(const char *pos, const char *end, suseconds_t *value);
/* The 2-byte big-endian length of a short text. */
const char *storage_unpack_int2(const char *pos, const char *end, int *value);
/* A short text (length and bytes) into `out`'s content, or into a new owned string (ovk_free)
 * that replaces *out. */
const char *storage_unpack_vbuf_64k(const char *pos, const char *end, vbuf_t *out);
const char *storage_unpack_string_64k(const char *pos, const char *end, char **out);
/* A buffer (4-byte length and bytes) into `out`'s content; into *out, created when NULL
 * (vbuf_destroy); into a new owned string that replaces *out. */
const char *storage_extractvbuf(const char *pos, const char *end, vbuf_t *out);
const char *storage_extractvbufp(const char *pos, const char *end, vbuf_t **out);
const char *storage_unpackbuf(const char *pos, const char *end, char **out);
/* One option into a new NEW option (dorv_option_free). An unknown type byte logs "%s: unknown
 * value type %d\n" at INFO and gives NULL. */
const char *storage_extractoption(const char *pos, const char *end, dorv_option_t **option);

/* Layout 1. storage_pack_qe appends the reserved word (STORAGE_QE_UNROUTED for an entry with
 * QE_FLAG_UNROUTED, else 0) and the options (the store writes the connector name and NUL before
 * them); qe_db_unpack_qe gives the mark back. qe_unpack_options applies a run of options to the
 * entry: INT through qe_option_addint, STRING qe_option_add2, TIME qe_option_addtime, INT64
 * qe_option_addint64; MESSAGEIDIN is deleted before it is set, so the stored value replaces an
 * earlier one; an ID option gives only its number, when it is an INT64 (the numeric id of a UUID
 * text id; the caller sets the text id from the record key). 0, or -1 at
 * the first option that does not parse (the options before it stay applied). The caller holds
 * whatever guards the entry. */
void storage_pack_qe(vbuf_t *buf, QE *qe);
int qe_unpack_options(QE *qe, const char *bytes, int len);

/* Layout 5. Unpack fills `qeinfo` (fields absent from the record keep their values): 0, or -1
 * without a record (NULL or empty) or for a field that does not fit. */
void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *qeinfo);
int storage_unpack_qeinfo(qeinfo_t *qeinfo, const char *bytes, int len);

#ifdef __cplusplus
}
#endif

#endif
