/* Character-set codes that travel with every message (the CHARCODE option) and in the
 * configuration. Text in CHARSET_GSM holds one GSM 03.38 value per byte (0x1B before an extension
 * value); CHARSET_UCS2 holds 16-bit units, big-endian unless a byte-order mark says otherwise;
 * CHARSET_8BIT is opaque bytes. A text that names no charset reads as CHARSET_LATIN1. */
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

#ifdef __cplusplus
}
#endif

#endif
