// TODO(stand-in): header lines and body split at the first empty line (see mimemail.h).
#include "message/mimemail.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/vbuf.h"

namespace {

// "Name: value" or the continuation of the line before.
bool header_line(std::string_view line, bool first) {
  // A line starting with a blank or tab continues a header, so it cannot be the first line: there
  // is nothing before it to continue.
  if (!first && !line.empty() && (line[0] == ' ' || line[0] == '\t')) return true;
  // The name needs at least one character, all of them printable ASCII without blanks. "Subject:
  // x" passes, while ": x" and "Dear Sir: x" do not.
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; i++) {
    const auto ch = static_cast<unsigned char>(line[i]);
    if (ch <= ' ' || ch >= 0x7F) return false;
  }
  return true;
}

// Only text is lowered, so prefix must be given in lower case to match at all.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The charset parameter of a Content-Type value, as a code; 0 when none is named or known.
int charset_of(std::string_view value) {
  for (size_t i = 0; i < value.size(); i++) {
    if (!iequals_prefix(value.substr(i), "charset=")) continue;
    // The 8 is the length of "charset=". A quoted value runs to the closing quote, an unquoted one
    // to a semicolon or white space; if no such end is found, the rest of the line is taken.
    std::string_view v = value.substr(i + 8);
    if (!v.empty() && v[0] == '"') {
      v.remove_prefix(1);
      v = v.substr(0, v.find('"'));
    } else {
      v = v.substr(0, v.find_first_of("; \t\r"));
    }
    // The view is not NUL-terminated, so the name is copied into a string before it is parsed.
    const int code = charcode_parse(std::string(v).c_str());
    return code > 0 ? code : 0;
  }
  return 0;
}

}  // namespace

extern "C" {

mimemail_t *mime_parse2(const char *text, int length, int maxsize, int, int, int, const char *,
                        int) {
  if (!text) return nullptr;
  if (length < 0) length = static_cast<int>(std::strlen(text));
  // A maxsize of 0 or less means no limit.
  if (maxsize > 0 && length > maxsize) return nullptr;
  const std::string_view all(text, static_cast<size_t>(length));
  auto mail = static_cast<mimemail_t *>(ovk_calloc(1, sizeof(mimemail_t)));
  vbuf_init0(&mail->body);

  size_t pos = 0;
  int charset = 0;
  bool headers = true;
  // Each pass takes one line and moves pos past it. For "A: b\r\n\r\nhi" pos goes from 0 to 6,
  // then the empty line moves it to 8, where the body "hi" starts.
  for (bool first = true;; first = false) {
    const size_t eol = all.find('\n', pos);
    if (eol == std::string_view::npos) {
      headers = false;  // no empty line: not a mail with headers
      break;
    }
    std::string_view line = all.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      pos = eol + 1;
      break;
    }
    if (!header_line(line, first)) {
      headers = false;
      break;
    }
    // The 13 is the length of "content-type:". If the header occurs more than once, the last one
    // decides, even when it names no known charset.
    if (iequals_prefix(line, "content-type:")) charset = charset_of(line.substr(13));
    pos = eol + 1;
  }
  // Header lines accepted before the failure become body text again, and a charset found among
  // them is dropped with them.
  if (!headers) {
    pos = 0;
    charset = 0;
  }
  // pos can equal the text length when nothing follows the empty line; substr then gives an empty
  // body.
  kyt::append(&mail->body, all.substr(pos));
  mail->charset = charset;
  return mail;
}

void mimemail_free(mimemail_t *mail) {
  if (!mail) return;
  vbuf_freeptr(&mail->body);
  ovk_free(mail);
}

}  // extern "C"
