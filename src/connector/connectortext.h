/* Message text conversion: received bodies into the internal text code, bodies to send into one
 * of the encodings the connector may use (the most compact that holds every character), with the
 * connector's forced text, byte mapping, REGEXP_MESSAGE substitutions, quoted reply and forced
 * character code; and an entry's character code and keyword as a connector sends them.
 *
 * Character codes are those of charset.h; encodings the DORV_ENCODING_ bits of message/dorv.h;
 * directions MAPPINGTYPE_IN (1) and MAPPINGTYPE_OUT (2) of mapping.h. GSM text holds one septet
 * per byte (an escape byte before an extension character) whichever GSM encoding is allowed:
 * packing and the CIMD2 escapes are the drivers' work.
 *
 * Connector values are read from the configuration the calling thread sees (connector_conf). No
 * function keeps state between calls: any thread, several at a time. */
#ifndef KYT_CONNECTOR_CONNECTORTEXT_H
#define KYT_CONNECTOR_CONNECTORTEXT_H

#include <stdint.h>

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The encodings a received body may be stored in: GSM, UTF-8, UTF-16 and Latin-1. */
#define CONNECTOR_ENCODINGS_IN 0x39u

/* The general DEFAULT_CHARCODE_TEXT (0 until set: the body keeps its own code), which the
 * configuration pass sets before the connectors are configured. Any thread. */
void connector_set_default_charcode_text(int charcode);
int connector_get_default_charcode_text(void);

/* Converts a received body of `len` bytes (the entry's CHARCODE, else the connector's incoming
 * default text code, else the soft default read as it, else unknown) and stores it as the entry's
 * MESSAGE with its CHARCODE. Returns the stored length. `body` may be the entry's own MESSAGE. */
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *body, int len);
/* The entry's body to send (MESSAGE_NOT_PERSISTED before MESSAGE), read as `charcode`, converted
 * for the instance's connector into `out` (emptied first); *produced (when given) gets the code of
 * `out`. Without an instance, or on a connector with no output encodings, the body goes as it is
 * and *produced is `charcode`. */
void connector_formatmessage_out(connectorchild_t *cc, QE *qe, int charcode, int *produced,
                                 vbuf_t *out);
/* Converts `len` bytes of `body` in `fromcode` for the direction into `out` (emptied first)
 * within the `allowed` encodings, `tocode` being the code wanted: the connector's forced MESSAGE,
 * else the bytes as they are when recode_keep_it says so, else recode; then (unless NOUCS2MAPPING
 * or NOBINARYMAPPING stops there) the quoted reply (outgoing), the byte mapping, REGEXP_MESSAGE,
 * and FORCE_CHARCODE (outgoing). Returns the code of `out` (0: nothing could be produced). NULL
 * connector or entry: none of their settings apply. `body` may lie inside `out`. */
int connector_formatmessage2(connector_t *c, QE *qe, int fromcode, int tocode, uint32_t allowed,
                             int direction, const char *body, int len, vbuf_t *out);

/* 1 when a body in `fromcode` is kept byte for byte for the encodings and direction, else 0. */
int recode_keep_it(int fromcode, uint32_t allowed, int direction);
/* Appends `len` bytes of `body` read as `fromcode` in the first encoding, in this order, that is
 * allowed and holds every character: GSM (any of the three GSM bits), Latin-1, then with UTF-8
 * allowed UTF-16 when allowed and shorter, else UTF-8; UTF-8 escaped for JSON; UTF-16; then GSM
 * or Latin-1 with one blank for each run of characters they lack. Returns the code appended (1,
 * 3, 4 or 32), or 0 with nothing appended. GSM text reading stops at an unknown character. */
int recode(const char *body, int len, int fromcode, vbuf_t *out, uint32_t allowed);

/* The target of recode_into besides the character codes: IA5, that is 7-bit ASCII (SMPP's
 * data_coding 1). No entry carries it as its CHARCODE. */
#define RECODE_IA5 0x100
/* Appends `len` bytes of `body` read as `fromcode` to `out` in exactly `tocode`: GSM, Latin-1,
 * UCS-2, UTF-8 or RECODE_IA5. As in recode's stripped forms each run of characters `tocode` lacks
 * becomes one blank; GSM text reading stops at an unknown character. Returns the bytes appended,
 * or -1 (nothing appended) for any other `tocode`. `body` may lie inside `out`. */
int recode_into(const char *body, int len, int fromcode, int tocode, vbuf_t *out);

/* The entry's CHARCODE, else the general default text code. */
int connector_getcharcode(const connector_t *c, const QE *qe);
/* The entry's KEYWORD after the connector's REGEXP_KEYWORD list and outgoing byte mapping, as a
 * new string (ovk_free) with its length in *len (when given); NULL (length 0) when the entry has
 * no KEYWORD. */
char *connector_getkeyword(const connector_t *c, const QE *qe, int *len);

#ifdef __cplusplus
}
#endif

#endif
