/* The GSM 03.40 codec and the GSM modem driver.
 *
 * Codec: septet packing (gsm_encode is message/gsmpack.h's, shared with alphanumeric
 * originators), the semi-octet address field, the SMS-SUBMIT encoder and the decoder of a received
 * SMS-DELIVER or SMS-SUBMIT given as hexadecimal text. Text is one GSM 03.38 value per byte;
 * hexadecimal is written in upper case and read in either. Every reader is bounded by the length
 * it is given, never by a NUL. The functions keep no state between calls (a packer's state is the
 * caller's, one per call): any thread. The tools share the codec.
 *
 * Driver: an outgoing connector with PROTOCOL=GSM sends through a modem in PDU mode ("AT+CMGS")
 * and fetches what the modem stored ("AT+CMGL=4"), handing it to the connector core and deleting
 * it. The modem is a serial line (MODEM, opened by connector/modem.h) or a TCP endpoint
 * (ADDRESS). Each instance runs gsm_serve in its own thread with its own line; sending and polling
 * never overlap. */
#ifndef KYT_SMSC_GSM_H
#define KYT_SMSC_GSM_H

#include <kyt/qetype.h>
#include <kyt/udhtype.h>
#include <kyt/vbuftype.h>
#include "foundation/io.h"
#include "message/gsmpack.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;
struct qepdu_s;

/* ---- Septets ---- */

/* A bit packer: the bit index from 0 and the octet being filled or read. Zero it before use. */
typedef struct gsm_bits_s {
  int index;
  unsigned char byte;
} gsm_bits_t;

/* xsetbit's flag: write a partly filled last octet instead of setting a bit. */
#define GSM_BITS_FLUSH 2

/* Sets the next bit (0 or 1) of the packer: bits fill each octet from its least significant bit
 * up, and a full octet goes to out[(*pos)++]. With GSM_BITS_FLUSH, `bit` is ignored and a partly
 * filled octet is written (the index then starts the next octet). The caller sizes `out`. */
void xsetbit(gsm_bits_t *bits, unsigned char *out, int *pos, int bit, int flags);
/* The next bit of `hexlen` hexadecimal digits (`hex`), or of `inlen` raw octets (`in`), least
 * significant first in each octet; -1 past the end or at a non-hexadecimal digit. */
int getbit(gsm_bits_t *bits, const char *hex, int hexlen);
int getbit2(gsm_bits_t *bits, const unsigned char *in, int inlen);

/* Packs `length` characters after `align` fill bits (0 to 6; others read as 0) into raw octets:
 * room for (align + 7 * length + 7) / 8 bytes. The octets written; 0 for a length <= 0. */
int gsm_encode2(const char *text, unsigned char *out, int length, int align);
/* Unpacks up to `chars` characters after `align` fill bits from `hexlen` hexadecimal digits, or
 * from `inlen` raw octets, into `out` (room for chars + 1), then a NUL. Stops where the input ends
 * (a character needs all seven bits) or, for hexadecimal, at a non-hexadecimal digit. The
 * characters written; 0 (nothing written) for a count <= 0. */
int gsm_decode(const char *hex, int hexlen, char *out, int chars, int align);
int gsm_decode2(const unsigned char *in, int inlen, char *out, int chars, int align);

/* Two hexadecimal digits (either case) as *value; the position behind them, or NULL (value
 * untouched) when either is not a hexadecimal digit. The caller makes sure two characters are
 * there. */
const char *get_octet_val(const char *text, int *value);
/* One semi-octet pair of `len` (1 or more) characters, written to `out` (room for 2) in reading
 * order: its second character first, then its first; a missing second character becomes "F"; a
 * first character "F" or "f" (an odd number's filler) is dropped. The digits written (1 or 2). */
int get_octet_str_swapped(const char *text, int len, char *out);

/* ---- SMS-SUBMIT ---- */

/* Appends the type-of-address octet: 0x80 | ((ton * 16) & 0x70) | (npi & 0x0F), a negative TON or
 * NPI counting as 0. */
void gsm_encode_tonnpi(vbuf_t *buf, int ton, int npi);
/* Appends `n` digits as swapped semi-octet pairs, an odd last digit padded with "F". */
void gsm_encode_semi_octets(vbuf_t *buf, const char *digits, int n);
/* Appends the address field: its length in digits, the type-of-address octet and the digits as
 * swapped semi-octets, an odd last digit padded with "F". A leading "+" is dropped and makes the
 * TON 1. -1 (nothing appended) for another character that is no decimal digit, or more than 255
 * digits; else 0. NULL reads as empty. */
int gsm_encode_address(vbuf_t *buf, const char *address, int ton, int npi);
/* gsm_encode_address with the outgoing destination TON and NPI of the instance's connector for
 * the entry. */
int gsm_format_addr(vbuf_t *buf, struct connectorchild_s *cc, const QE *qe,
                    const char *destination);
/* Appends TP-UDL and TP-UD: `udh` (NULL/0: none) is the header with its length octet; charcodes
 * 2 and 4 carry `text` as octets, every other code as septets behind the header's fill bits. -1
 * (nothing appended) when the user data would take more than 140 octets; else 0. */
int gsm_encode_message(vbuf_t *buf, int charcode, const char *text, int textlen,
                       const unsigned char *udh, int udhlen);
/* Appends one SMS-SUBMIT (without a service-centre field) for the entry: first octet, TP-MR,
 * TP-DA of `destination`, TP-PID, TP-DCS (qe_calculate_dcs on the thread view), TP-VP "A7" and
 * the user data of `text` in `charcode` with `udh` (NULL: none). The hexadecimal characters
 * appended, or -1 (logged at ERROR, nothing appended) for a destination that is no number or user
 * data over 140 octets. */
int gsm_encodepdu(vbuf_t *buf, struct connectorthread_s *ct, const QE *qe, int charcode,
                  const udh_t *udh, const char *destination, const char *text, int textlen);
/* gsm_encodepdu of one unit of a split entry; -1 for a unit without an entry. */
int gsm_encode_qepdu(vbuf_t *buf, struct connectorthread_s *ct, const struct qepdu_s *pdu);
/* The SMS-SUBMIT of a whole entry for the plug-in interface: DESTADDR, MESSAGE cut to 255 bytes,
 * the connector's charcode for it, its parsed header; a temporary thread view of the instance
 * computes the coding. As gsm_encodepdu. */
int gsm_encode_qe(vbuf_t *buf, struct connectorchild_s *cc, QE *qe);

/* ---- Decoding ---- */

/* What the decoder read of a TPDU before its user data (gsm_tpdu_parse). Refers into the text
 * it was given. */
typedef struct gsm_tpdu_s {
  const char *hex; /* the whole text */
  int len;         /* its length in characters */
  int pos;         /* the first character not read */
  int type;        /* message type: 0 SMS-DELIVER, 1 SMS-SUBMIT */
  int dlr;         /* status report requested or indicated */
  int udhi;        /* header indicator */
  int ton, npi;    /* of the address */
  int dcs;
  int udl;           /* TP-UDL */
  char address[256]; /* originator (type 0) or destination (type 1), as text */
} gsm_tpdu_t;

/* Reads a TPDU of exactly `len` hexadecimal characters up to its user data, each step logged at
 * DEBUG for the instance (which may be NULL); `GSMNOSCA_IN` on the instance's connector says it
 * carries no service-centre field. 0, or -1 after a WARNING line: an odd length, a non-hexadecimal
 * digit, a field that announces more than the text holds, a service-centre address over 255
 * digits, a message type other than SMS-DELIVER and SMS-SUBMIT. Alphanumeric originators (TON 5)
 * are unpacked from septets and given as Latin-1. */
int gsm_tpdu_parse(struct connectorchild_s *cc, const char *hex, int len, gsm_tpdu_t *t);
/* Fills the entry from a parsed TPDU: DLR, TON and NPI of the address, charcode, class and the
 * like from the coding (qe_parsedcs), the header and the text (connector_formatmessage_in; septets
 * as CHARCODE 1). `forced` 1: the address rules forced the entry's source, so an SMS-DELIVER's
 * originator TON and NPI give way to the connector's. 0, or -1 (logged) when the header does not
 * parse or does not fit the user data, or the user data is shorter than TP-UDL says. *text_len
 * (may be NULL) gets the stored text's length. The entry stays the caller's. */
int gsm_tpdu_fill(struct connectorchild_s *cc, QE *qe, const gsm_tpdu_t *t, int forced,
                  int *text_len);
/* A new entry of the instance (connector_createqe) from the TPDU, its address through the incoming
 * address rules as the received source (SMS-DELIVER) or destination (SMS-SUBMIT); NULL when it
 * cannot be decoded (every refusal logged, nothing left behind). The entry is the caller's. */
QE *gsm_unpack_tpdu(struct connectorchild_s *cc, const char *hex, int len);

/* ---- Driver ---- */

/* The configuration block of a GSM connector's row. */
typedef struct gsm_conf_s {
  char *store; /* GSMSTORE: the modem's message store, owned; NULL none */
} gsm_conf_t;

/* Appends the service-centre field the connector puts in front of each sent TPDU: SCAADDR (a
 * leading "+" dropped) with SCAADDRTON and SCAADDRNPI as length octet, type octet and swapped
 * digits; without SCAADDR "00" (the modem's own service centre), or nothing with GSMNOSCA. */
void gsm_sca_field(vbuf_t *buf, struct connector_s *c);
/* Fills the driver slots: func_send = gsm_send, func_pollreceive = gsm_poll. */
void gsm_func_setup(struct connector_s *c);
/* The instance's session loop (the row's serve hook); returns when the instance is to stop. */
void gsm_serve(struct connectorthread_s *ct);
/* Opens or connects the modem when the instance has no connection, then the AT set-up: echo
 * off, message store, PDU mode. 0, or -1 after the failure was reported. */
int gsm_init(struct connectorthread_s *ct);
/* Lists what the modem stored, hands each decoded message to the connector core and deletes it
 * from the modem when it is settled. 0, or -1 when the modem could not be initialised. */
int gsm_poll(struct connectorthread_s *ct, void *arg);
/* Sends one unit; 0 sent, 13 refused. The unit is the callee's from the call on. */
int gsm_send(struct connectorthread_s *ct, struct qepdu_s *pdu);

/* The modem's waits in milliseconds (tests shorten them). */
typedef struct gsm_deadlines_s {
  int result_ms; /* 2000: each answer of the set-up, a deletion's answer */
  int prompt_ms; /* 1000: the prompt after "AT+CMGS" */
  int sent_ms;   /* 6000: the confirmation of a sent PDU */
  int final_ms;  /* 5000: the final result after it */
  int extra_ms;  /* 500: one more read after that */
  int line_ms;   /* 5000: each line of a listing */
} gsm_deadlines_t;
/* Sets the waits; NULL restores the defaults. Any thread; waits that start afterwards. */
void gsm_set_deadlines(const gsm_deadlines_t *d);

/* Logged modem I/O of the instance, each line to its PDU log when that is on. REQUIRES: a
 * reference on fb, and no other reader of it. */
/* Writes the command line with a final carriage return; first reads and logs whatever the modem
 * sent unasked (a late answer must not pass for this command's). 0, or -1 when the write failed. */
int gsm_send_logged(struct connectorchild_s *cc, FaxData *fb, const char *command);
/* Reads results (mread_message) until one that is not to be ignored, or the deadline `ms` from
 * now: 0 (fb->message and fb->msgtxt hold it), or -1 when none came. */
int gsm_read_logged(struct connectorchild_s *cc, FaxData *fb, int ms);
/* Reads one line without its CR and LF into `buf` (room for `size`, NUL included; the rest of a
 * longer line is dropped), skipping lines to be ignored, within the deadline `ms` from now per
 * line. The bytes the line took, line end included, or -1. */
int gsm_read_logged_line(struct connectorchild_s *cc, FaxData *fb, char *buf, int size, int ms);
/* 1 for the modem's unsolicited lines: "CONNECTED", "RING", "+CMTI:..." and "^..."; else 0. */
int should_be_ignored(const char *line);
/* Reads a listing line "+CMGL: <index>,<stat>,...": 0 with *index and *stat, or -1 for a line
 * that does not have both numbers ahead of their two commas. */
int gsm_parse_cmgl(const char *line, int *index, int *stat);

#ifdef __cplusplus
}
#endif

#endif
