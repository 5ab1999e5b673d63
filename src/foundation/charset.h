/* Character-set codes that travel with every message (the CHARCODE option) and in the
 * configuration, and the GSM 03.38 mapping tables. Text in CHARSET_GSM holds one GSM 03.38 value
 * per byte (0x1B before an extension value); CHARSET_UCS2 holds 16-bit units, big-endian unless a
 * byte-order mark says otherwise; CHARSET_8BIT is opaque bytes. A text that names no charset reads
 * as CHARSET_LATIN1.
 *
 * Everything here is constant or works only on its arguments: any thread may call it. */
#ifndef KYT_FOUNDATION_CHARSET_H
#define KYT_FOUNDATION_CHARSET_H

#ifdef __cplusplus
extern "C" {
#endif

#define CHARSET_UNKNOWN 0
#define CHARSET_GSM 1
#define CHARSET_8BIT 2
#define CHARSET_LATIN1 3
#define CHARSET_UCS2 4
#define CHARSET_NUMERIC 16
#define CHARSET_UTF8 32

/* "GSM-7", "8BIT", "ISO-8859-1", "UCS2", "NUMERIC", "UTF8", "UNKNOWN" for 0, else "Unknown". */
const char *charset_name(int code);
/* A text that is wholly a number (strtol base 0; "" is 0) gives that number; else the code of a
 * charset name in any case ("IA5", "GSM7", "LATIN-1", "UCS-2", "UTF-8" ...); else -1. */
int charcode_parse(const char *name);

/* Mapping tables; -1 means "no counterpart".
 * gsm_to_unicode: the default alphabet by GSM value, as Unicode code points; 0x1B (escape) is -2.
 * gsm_to_iso88591_2: the extension table by the value after an escape ("^ { } \ [ ~ ] |", the
 *   euro sign U+20AC, and a blank for a doubled escape).
 * iso88591_to_gsm: the GSM value of each Latin-1 byte; 0x1B for the eight characters that need an
 *   escape pair, whose second byte iso88591_to_gsm2 holds.
 * sevenbit_to_gsm: iso88591_to_gsm below 0x80, -1 from 0x80 on.
 * The ten Greek capitals and the euro sign have no Latin-1 form: the encoders handle them by code
 * point. */
extern const int gsm_to_unicode[128];
extern const int gsm_to_iso88591_2[128];
extern const int iso88591_to_gsm[256];
extern const int iso88591_to_gsm2[256];
extern const int *const sevenbit_to_gsm; /* 256 entries */

#ifdef __cplusplus
}
#endif

#endif
