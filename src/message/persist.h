/* The record formats of the legacy spool and kyt.xml shared by every store's loader and exporter:
 * the key-and-value line readers of the legacy file loaders, and the element writers of the XML
 * exporters (the walk of the spool tree and the importer are the daemon's, server/spooltree.h).
 *
 * kyt.xml: root element `kyt`, whose children are records: `qe`, then `dlr`, `sat` and
 * `keywordsession`. No XML declaration; the root and every record start a line of their own and
 * every field is one line: a blank, the element, its text and the end tag. A zero number or an
 * empty text is not written. Texts are escaped (&quot; &amp; &apos; &lt; &gt;, bytes 128 to 255
 * as character references), or, with the attribute encoding='hex', upper-case hexadecimal, two
 * digits per byte. Numbers are decimal.
 *
 * XML has no form, not even a character reference, for the control bytes other than TAB, LF and
 * CR. A text holding one is written in hexadecimal where the importer reads hexadecimal
 * (persist_appendxml_vbuf_hex, persist_appendxml_vbuf_hexok); the other writers leave such bytes
 * out with a WARNING naming the element.
 *
 * The readers and writers keep no state and are safe from any thread. */
#ifndef KYT_MESSAGE_PERSIST_H
#define KYT_MESSAGE_PERSIST_H

#include <time.h>

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Legacy line readers: 1 when `line` holds `key` and a value, else 0 (the output untouched).
 * persist_parsestring: the line begins with the key and ": "; the value is the rest of the line
 * (`out` emptied first). persist_parseint, persist_parsetime: the line begins with the key and
 * ":"; the number (decimal, "0x" hexadecimal, leading 0 octal) starts two characters after the
 * key and must begin with a digit. */
int persist_parsestring(const char *line, const char *key, vbuf_t *out);
int persist_parseint(const char *line, const char *key, int *out);
int persist_parsetime(const char *line, const char *key, time_t *out);

/* Element writers: each appends one field line to `buf`, or nothing for a zero number, a NULL or
 * empty text. */
void persist_appendxml_int(vbuf_t *buf, const char *name, int value);
void persist_appendxml_time(vbuf_t *buf, const char *name, time_t value);
/* Escaped; control bytes XML cannot carry are left out (WARNING naming the element). */
void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text);
void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *text);
/* Hexadecimal with encoding='hex'. */
void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *bytes);
/* Escaped, or hexadecimal with encoding='hex' when the text holds a byte XML cannot carry: for
 * fields the importer also reads in hexadecimal. */
void persist_appendxml_vbuf_hexok(vbuf_t *buf, const char *name, const vbuf_t *text);

#ifdef __cplusplus
}
#endif

#endif
