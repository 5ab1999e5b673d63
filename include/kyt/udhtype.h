/* udh_t: the user data header of a short message (3GPP TS 23.040) in parsed form. Concatenation
 * (reference, number of parts, part number) and application ports are plain numbers; every other
 * information element is kept as raw bytes, carried unchanged. CDMA connectors use a four-byte
 * port header instead, handled by the _cdma pair.
 *
 * Ownership: a udh_t owns its raw elements (`fields`, whose array frees them). A parse that fails
 * frees the structure it was given: the caller keeps only the returned pointer. Every operation
 * accepts a NULL structure (a missing UDH generates nothing). No lock: the holder (a queue entry)
 * guards it. */
#ifndef KYT_UDHTYPE_H
#define KYT_UDHTYPE_H

#include <stdint.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of udh_t.flags: write the concatenation element even for a message of one part. */
#define UDH_FLAG_FORCE_CONCAT 0x1

/* One information element the server does not interpret. */
typedef struct udhfield_s {
  int type;    /* element identifier */
  vbuf_t data; /* the element's data, without identifier and length */
} udhfield_t;

typedef struct udh_s {
  int concatref;         /* concatenation reference; -1 unset */
  int concatmax;         /* number of parts; -1 unset */
  int concatseq;         /* this part's number, from 1; -1 unset */
  int port_tag;          /* port element to write: 4 (8-bit) or 5 (16-bit) */
  int sourceport;        /* -1 unset */
  int destport;          /* -1 unset */
  pbuf_t *fields;        /* udhfield_t, in the order received; NULL until the first one */
  int flags;             /* UDH_FLAG_FORCE_CONCAT */
  uint8_t locking_table; /* national language locking shift table (element 0x25); 0 none */
  uint8_t shift_table;   /* national language single shift table (element 0x24); 0 none */
} udh_t;

/* Concatenation and ports unset, port_tag 5, no raw elements, the given flags. */
udh_t *udh_create(int flags);
void udh_free(udh_t *udh);
/* Deep copy, raw elements included; NULL for NULL. */
udh_t *udh_duplicate(const udh_t *udh);
/* Parses the GSM layout: a length octet, then the elements. Reuses `udh` (its raw elements
 * emptied, its other values kept until an element overwrites them) or creates one. *consumed gets
 * the header's length with its length octet (0 on failure). Returns the structure, or NULL for a
 * header that does not fit `maxlen` bytes or does not parse; then `udh` has been freed. */
udh_t *udh_parse(udh_t *udh, const void *bytes, int *consumed, int maxlen);
/* Replaces the buffer's content with the GSM layout: ports, concatenation (for more than one part
 * or with UDH_FLAG_FORCE_CONCAT; an unset part count or part number is written as 1), then the raw
 * elements; empty when there is nothing to write. An element that would take the header past 255
 * bytes is left out. The shift tables are not written. */
void udh_generate(const udh_t *udh, vbuf_t *vbuf);
/* The same bytes as upper-case hexadecimal (the buffer emptied first); the number of digits. */
int udh_generatehex(const udh_t *udh, vbuf_t *vbuf);
/* Bytes udh_generate writes, length octet included; 0 when none. */
int udh_length(const udh_t *udh);
/* The CDMA port header: for the first part (concatseq 1) the source and destination ports from the
 * first four bytes, and *consumed 4; other parts read nothing. NULL (and `udh` freed) without
 * bytes, with maxlen of 3 or less, or without a structure. `cdma` is not used. */
udh_t *udh_parse_cdma(udh_t *udh, const void *bytes, int *consumed, int maxlen, int cdma);
/* Replaces the buffer's content with the CDMA port header: source and destination port, two bytes
 * each, only for the first part; nothing when both ports are unset. Sets an unset concatmax and
 * concatseq of `udh` to 1. */
void udh_generate_cdma(udh_t *udh, vbuf_t *vbuf);

/* One raw element (len < 0: strlen(data)). */
udhfield_t *udhfield_create(int type, const void *data, int len);
void udhfield_free(udhfield_t *field);
udhfield_t *udhfield_duplicate(const udhfield_t *field);

#ifdef __cplusplus
}
#endif

#endif
