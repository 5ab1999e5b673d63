/* Keyword parsing (PARSEMESSAGE): splits a received text into DORV options by a model such as
 * "KEYWORD MESSAGE" (the first word becomes KEYWORD, the whole text MESSAGE).
 *
 * A model is a sequence of DORV keyword names or numbers, each a run of letters and digits
 * followed by one separator character (the last keyword has none). Each keyword takes the text up
 * to its separator; MESSAGE takes the rest and ends the parse. No state is kept: any thread. */
#ifndef KYT_CONNECTOR_PARSEMESSAGE_H
#define KYT_CONNECTOR_PARSEMESSAGE_H

#include <kyt/dorvtype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest keyword name parse_getkeyword keeps; its buffer holds this and the NUL. */
#define PARSE_KEYWORD_MAX 256

/* Reads the next keyword of the model at `model` into `keyword` (PARSE_KEYWORD_MAX + 1 bytes; the
 * run of letters and digits, cut to PARSE_KEYWORD_MAX) and its separator into *separator (the
 * character after the run, -1 at the end of the model). Returns the position after the
 * separator, or NULL when the model is used up (NULL model included). */
const char *parse_getkeyword(const char *model, char *keyword, int *separator);

/* Adds to `oh` (the caller's) the options the model finds in `len` bytes of `text` in `charset`:
 *  - KEYWORD: the value cut to `kwmaxlen` bytes (< 0: not cut), unconverted;
 *  - MESSAGE: the rest of the text, with the KEYWORD text and its ending character before it
 *    when KEYWORD came first; nothing when the rest is empty; parsing ends there;
 *  - ORIGIN: consumed, not stored;
 *  - any other keyword: the value converted from `charset` to Latin-1.
 * A value ends at the keyword's separator; in Latin-1 text (charset 0 or 3) also at a control
 * character and, with a blank separator, at any white space; in GSM text (1) with a blank
 * separator also at a line feed. The ending character is consumed. Unknown model keywords consume
 * nothing; once the text is used up, the remaining keywords add nothing. Returns the number of
 * options added; 0 for a NULL set, model or text. */
int parse_message(dorv_oh_t *oh, const char *model, const char *text, int len, int kwmaxlen,
                  int charset);

#ifdef __cplusplus
}
#endif

#endif
