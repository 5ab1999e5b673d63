/*
 * Splits a received text into DORV options as a model string directs. One function steps through
 * the model a keyword at a time, while the other keeps a position in the text and cuts the value
 * each keyword takes. KEYWORD values also collect in a buffer that goes in front of the rest when
 * MESSAGE ends the parse.
 */
#include "connector/parsemessage.h"

#include <cctype>

#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "message/dorv.h"

namespace {

// Whether `c` ends the value of a keyword whose separator is `separator` (-1: none).
bool ends_value(unsigned char c, int separator, int charset) {
  if (separator >= 0 && c == static_cast<unsigned char>(separator)) return true;
  if (charset == CHARSET_UNKNOWN || charset == CHARSET_LATIN1) {
    if (c < 0x20 || c == 0x7F) return true;
    return separator == ' ' && std::isspace(c);
  }
  if (charset == CHARSET_GSM) return separator == ' ' && c == '\n';
  return false;
}

}  // namespace

extern "C" {

const char *parse_getkeyword(const char *model, char *keyword, int *separator) {
  if (separator) *separator = -1;
  if (keyword) keyword[0] = '\0';
  if (!model || !*model) return nullptr;
  const char *p = model;
  int kept = 0;
  // The run is read to its end even when the buffer is full, so an overlong name still yields the
  // right separator.
  for (; std::isalnum(static_cast<unsigned char>(*p)); p++) {
    if (keyword && kept < PARSE_KEYWORD_MAX) keyword[kept++] = *p;
  }
  if (keyword) keyword[kept] = '\0';
  // The last keyword returns a pointer to the NUL, not NULL, so the caller still handles it; the
  // next call then ends the loop.
  if (!*p) return p;
  if (separator) *separator = static_cast<unsigned char>(*p);
  return p + 1;
}

int parse_message(dorv_oh_t *oh, const char *model, const char *text, int len, int kwmaxlen,
                  int charset) {
  if (!oh || !model || !text || len < 0) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  int pos = 0, added = 0;
  // The text MESSAGE gets: the keyword and its ending character, then the rest.
  kyt::StackVbuf<256> rebuilt;
  char keyword[PARSE_KEYWORD_MAX + 1];
  int separator = -1;
  for (const char *m = model; (m = parse_getkeyword(m, keyword, &separator)) != nullptr;) {
    xlog(XLOG_DEBUG, "parse_message: keyword=`%s'\n", keyword);
    const dorv_kwh_t *kwh = keyword[0] ? dorv_getkwh(keyword) : nullptr;
    // Two separators in a row give an empty name, which is skipped here without moving in the
    // text.
    if (!kwh) continue;
    if (pos >= len) break;
    const int key = kwh->key;
    if (key == DORV_KEY_MESSAGE) {
      vbuf_append2(rebuilt.get(), text + pos, len - pos);
      dorv_option_add2(oh, DORV_KEY_MESSAGE, rebuilt.data(), rebuilt.len());
      xlog(XLOG_DEBUG, "parse_message: message=<%.*s> len=%d\n", rebuilt.len(), rebuilt.data(),
           rebuilt.len());
      return added + 1;
    }
    int end = pos;
    while (end < len && !ends_value(p[end], separator, charset)) end++;
    const int value_len = end - pos;
    const bool ended = end < len;  // an ending character was found (and is consumed)
    if (key == DORV_KEY_KEYWORD) {
      // The cut also shortens what MESSAGE repeats: with kwmaxlen 2, "STOP now" under "KEYWORD
      // MESSAGE" gives "ST" and "ST now".
      const int kwlen = kwmaxlen >= 0 && value_len > kwmaxlen ? kwmaxlen : value_len;
      dorv_option_add2(oh, DORV_KEY_KEYWORD, text + pos, kwlen);
      vbuf_append2(rebuilt.get(), text + pos, kwlen);
      if (ended) vbuf_appendbyte(rebuilt.get(), p[end]);
      xlog(XLOG_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", __func__, kwlen, text + pos, kwmaxlen);
      added++;
    } else if (key != DORV_KEY_ORIGIN) {
      kyt::StackVbuf<128> latin1;
      xstrcharset2(text + pos, value_len, charset, CHARSET_LATIN1, latin1.get());
      dorv_option_add2(oh, key, latin1.data(), latin1.len());
      added++;
    }
    // The position moves by the full value, not the cut one, and steps over an ending character
    // only if there was one, so it never passes len.
    pos = end + (ended ? 1 : 0);
  }
  return added;
}

}  // extern "C"
