// The legacy line readers and the kyt.xml element writers.
#include "message/persist.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/vbuf.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Element writers

bool xml_forbidden(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Decides between two treatments: append_text_field filters the text when this is true, and
// persist_appendxml_vbuf_hexok switches to hexadecimal.
bool has_forbidden(std::string_view v) {
  for (unsigned char c : v) {
    if (xml_forbidden(c)) return true;
  }
  return false;
}

// The leading blank here and the newline in close_tag give each field its own line, so the two
// must be used as a pair. The name is written unescaped and has to be a valid element name
// already.
void open_tag(vbuf_t *buf, const char *name, bool hex) {
  vbuf_append(buf, " <");
  vbuf_append(buf, name);
  vbuf_append(buf, hex ? " encoding='hex'>" : ">");
}

void close_tag(vbuf_t *buf, const char *name) {
  vbuf_append(buf, "</");
  vbuf_append(buf, name);
  vbuf_append(buf, ">\n");
}

// For a field named udh, the bytes 01 and AB become <udh encoding='hex'>01AB</udh>. No byte is
// lost, so control bytes need no check here.
void append_hex_field(vbuf_t *buf, const char *name, std::string_view v) {
  open_tag(buf, name, true);
  vbuf_appendhex2(buf, v.data(), static_cast<int>(v.size()));
  close_tag(buf, name);
}

// Escaped text; bytes XML cannot carry are left out.
void append_text_field(vbuf_t *buf, const char *name, std::string_view v) {
  open_tag(buf, name, false);
  if (has_forbidden(v)) {
    xlog(XLOG_WARNING, "%s: element `%s' holds control bytes XML cannot carry, left out\n",
         "persist_appendxml", name);
    // The filtered copy is built only when something has to go. It can end up empty, if the text
    // was control bytes only, and the element is still written.
    std::string kept;
    for (char c : v) {
      if (!xml_forbidden(static_cast<unsigned char>(c))) kept += c;
    }
    vbuf_appendcdata2(buf, kept.data(), static_cast<int>(kept.size()));
  } else {
    vbuf_appendcdata2(buf, v.data(), static_cast<int>(v.size()));
  }
  close_tag(buf, name);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Legacy line readers

int persist_parsestring(const char *line, const char *key, vbuf_t *out) {
  if (!line || !key) return 0;
  const size_t k = std::strlen(key);
  // The order of the tests keeps the reads inside the line: a matching key proves that line[k]
  // exists, and a colon there proves that line[k + 1] does. With key "Id" the line "Id: 42" has k
  // = 2 and its value at offset 4; "Id: " counts as found with an empty value.
  if (std::strncmp(line, key, k) != 0 || line[k] != ':' || line[k + 1] != ' ') return 0;
  if (out) {
    vbuf_init(out);
    vbuf_append(out, line + k + 2);
  }
  return 1;
}

int persist_parseint(const char *line, const char *key, int *out) {
  // Going through persist_parsetime gives both readers the same syntax. The number is narrowed to
  // int only after the line has been accepted.
  time_t v = 0;
  if (!persist_parsetime(line, key, &v)) return 0;
  if (out) *out = static_cast<int>(v);
  return 1;
}

int persist_parsetime(const char *line, const char *key, time_t *out) {
  if (!line || !key) return 0;
  const size_t k = std::strlen(key);
  // The character after the colon is skipped without being compared, but it must not be the end of
  // the line, or the number would be read from beyond the terminator.
  if (std::strncmp(line, key, k) != 0 || line[k] != ':' || line[k + 1] == '\0') return 0;
  const char *number = line + k + 2;
  // strtoll would accept a sign or leading blanks; this test turns them away, so "N: -5" is not a
  // match.
  if (!std::isdigit(static_cast<unsigned char>(*number))) return 0;
  // Base 0 lets the prefix choose the notation: "10" gives 10, "0x10" gives 16 and "010" gives 8.
  // Anything after the digits is ignored.
  const long long v = std::strtoll(number, nullptr, 0);
  if (out) *out = static_cast<time_t>(v);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Element writers

void persist_appendxml_int(vbuf_t *buf, const char *name, int value) {
  // Only zero is left out; a negative number is written.
  if (!buf || !name || value == 0) return;
  open_tag(buf, name, false);
  vbuf_appendint(buf, value);
  close_tag(buf, name);
}

void persist_appendxml_time(vbuf_t *buf, const char *name, time_t value) {
  if (!buf || !name || value == 0) return;
  open_tag(buf, name, false);
  // Written as 64 bits, so times beyond the range of a 32-bit int keep their value.
  vbuf_appendint64(buf, static_cast<int64_t>(value));
  close_tag(buf, name);
}

void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text) {
  if (!buf || !name || !text || !*text) return;
  append_text_field(buf, name, text);
}

void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *text) {
  if (!buf || !name || !text || text->len == 0) return;
  append_text_field(buf, name, kyt::view(text));
}

void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *bytes) {
  if (!buf || !name || !bytes || bytes->len == 0) return;
  append_hex_field(buf, name, kyt::view(bytes));
}

void persist_appendxml_vbuf_hexok(vbuf_t *buf, const char *name, const vbuf_t *text) {
  if (!buf || !name || !text || text->len == 0) return;
  const std::string_view v = kyt::view(text);
  // One forbidden byte turns the whole field into hexadecimal, so nothing is dropped: "a" followed
  // by byte 01 is written as 6101. A tab or line break alone leaves it as escaped text.
  if (has_forbidden(v)) {
    append_hex_field(buf, name, v);
  } else {
    append_text_field(buf, name, v);
  }
}

}  // extern "C"
