// Keyword sessions one at a time: creation and release, the two legacy formats, the export
// element.
#include "policy/kwsession.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectorgroup.h"
#include "connector/connectortype.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/persist.h"
#include "policy/kwsession-db.h"
#include "policy/kwsessionpriv.h"

namespace kyt::kwsession {

namespace {

// Longest line a legacy reader keeps; a longer one is cut there.
constexpr int kMaxLine = 65536;

// Reads one line without its line end (a CR before the LF goes too): false at the end of the
// file.
bool next_line(vbuf_t *line, FILE *fp) {
  if (vbuf_gets2(line, fp, 0) < 0) return false;
  // The length test keeps an empty line from indexing before the buffer.
  if (line->len > 0 && line->ptr[line->len - 1] == '\r') vbuf_chop(line, '\r');
  return true;
}

// A `set` value: the keyword number, one separator, the option value in hexadecimal. NULL (with a
// WARNING naming the file) for anything else or a keyword no option has.
dorv_option_t *parse_set(std::string_view value, const char *name) {
  size_t digits = 0;
  // Stopping at nine digits keeps the number within an int, as 999999999 is below 2147483647.
  while (digits < value.size() && digits < 9 && value[digits] >= '0' && value[digits] <= '9') {
    digits++;
  }
  const char *why = nullptr;
  int key = 0;
  std::string hex;
  // The number must be followed by at least one more character, which is dropped unseen as the
  // separator. For "12 4142", digits is 2, the key is 12 and hex is "4142", giving two bytes.
  if (digits == 0 || digits >= value.size()) {
    why = "no keyword number and separator";
  } else {
    key = static_cast<int>(std::strtol(std::string(value.substr(0, digits)).c_str(), nullptr, 10));
    hex = std::string(value.substr(digits + 1));
    if (!dorv_getkwhfromkey(key)) {
      // The check and the decoder work on a C string, which would end at an embedded NUL while
      // hex.size() counts past it, so such a value is refused.
      why = "unknown keyword";
    } else if (hex.find('\0') != std::string::npos || !valid_hexmessage(hex.c_str())) {
      why = "value is not whole hexadecimal bytes";
    }
  }
  if (why) {
    xlog(XLOG_WARNING, "%s: skipped `set: %.*s' in %s: %s\n", "kwsession_load",
         static_cast<int>(value.size() > 64 ? 64 : value.size()), value.data(), name, why);
    return nullptr;
  }
  // Two digits make one byte, with one byte to spare: "4142" gets a buffer of 3.
  std::string bytes(hex.size() / 2 + 1, '\0');
  const int n = hex_decode2(hex.c_str(), bytes.data(), static_cast<int>(hex.size()));
  return dorv_option_create_string(key, bytes.data(), n);
}

void set_text(vbuf_t *to, const vbuf_t *from) {
  vbuf_init(to);
  vbuf_appendbuf(to, from);
}

// The number lines of kwsessions.dat: decimal.
long long decimal(const vbuf_t *line) { return std::strtoll(vbuf_notnull(line), nullptr, 10); }

}  // namespace

// A group alone is enough; a target with only a username or options routes nowhere.
bool has_outs(const routetarget_t *t) { return t && (pbuf_size(t->outs) > 0 || t->group); }

// Lines may come in any order, and a missing one leaves its default, so an empty file or a NULL
// stream still yields a session. A target without outs is not refused here, unlike in
// read_datfile.
kwsession_t *read_spoolfile(FILE *fp, const char *name, time_t now) {
  kwsession_t *s = kwsession_create0();
  s->lifetime = 3600;
  // A "lifetime" line does not move this expiry: a file with lifetime 60 and no "expires" line
  // still expires 3600 seconds from now.
  s->expires = now + 3600;
  s->target = routetarget_create();
  kyt::StackVbuf<256> line, value;
  vbuf_setmaxlen(line.get(), kMaxLine);
  while (fp && next_line(line.get(), fp)) {
    xlog(XLOG_DEBUG2, "%s: read: %s\n", "kwsession_load", line.c_str());
    const char *l = line.c_str();
    if (persist_parsestring(l, "sourceaddr", value.get())) {
      set_text(&s->sourceaddr, value.get());
    } else if (persist_parsestring(l, "destaddr", value.get())) {
      set_text(&s->destaddr, value.get());
    } else if (persist_parsestring(l, "username", value.get())) {
      set_text(&s->target->username, value.get());
    } else if (persist_parsestring(l, "out", value.get())) {
      // Each "out" line adds to the target, so a file may name several.
      rle_addout(s->target, value.c_str(), name);
    } else if (persist_parsestring(l, "set", value.get())) {
      routetarget_addoption0(s->target, parse_set(kyt::view(value.get()), name));
    } else {
      // The same line is offered to all three readers and their results are ignored, so a line of
      // an unknown name is passed over.
      persist_parsetime(l, "expires", &s->expires);
      persist_parseint(l, "lifetime", &s->lifetime);
      persist_parseint(l, "lb", &s->target->lb);
    }
  }
  return s;
}

void read_datfile(FILE *fp, const char *name, time_t now, pbuf_t *out) {
  kyt::StackVbuf<256> line;
  vbuf_setmaxlen(line.get(), kMaxLine);
  while (next_line(line.get(), fp)) {
    kwsession_t *s = kwsession_create0();
    s->target = routetarget_create();
    set_text(&s->sourceaddr, line.get());
    bool whole = true;
    bool expired = false;
    // An empty line among these is a value, such as a missing username, and does not end the
    // record.
    for (int n = 2; n <= 11 && whole; n++) {
      if (!next_line(line.get(), fp)) {
        whole = false;
        break;
      }
      switch (n) {
        case 2:
          set_text(&s->destaddr, line.get());
          break;
        case 3:
          s->expires = static_cast<time_t>(decimal(line.get()));
          // An expired record is only flagged, because its remaining lines must still be read to
          // reach the next one. With now at 1000, an expiry of 999 is dropped and 1000 is kept.
          if (s->expires < now) {
            expired = true;
            xlog(XLOG_INFO, "%s: expired %s -> %s, skipping\n", "kwsessions_load",
                 vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr));
          }
          break;
        case 5:
          s->target->lb = static_cast<int>(decimal(line.get()));
          break;
        case 6:
          s->target->indexlastout = static_cast<int>(decimal(line.get()));
          break;
        case 10:
          set_text(&s->target->username, line.get());
          break;
        case 11:
          s->lifetime = static_cast<int>(decimal(line.get()));
          break;
        default:
          break;
      }
    }
    // The outs, up to the empty line that ends the record.
    bool ended = false;
    while (whole && next_line(line.get(), fp)) {
      if (line.len() == 0) {
        ended = true;
        break;
      }
      // The outs of an expired record are read past without being added, as the session is about
      // to be destroyed.
      if (!expired) rle_addout(s->target, line.c_str(), name);
    }
    // Even the last record needs its closing empty line; without it the list of outs may be
    // incomplete. Sessions appended before this one remain in `out`.
    if (!whole || !ended) {
      xlog(XLOG_WARNING, "%s: record %s -> %s cut short at the end of %s, dropped\n",
           "kwsessions_load", vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr), name);
      kwsession_destroy(s);
      return;
    }
    // Tested before the outs, since an expired session has none and would otherwise be logged as
    // lacking connectors.
    if (expired) {
      kwsession_destroy(s);
    } else if (!has_outs(s->target)) {
      xlog(XLOG_WARNING, "%s: No connectors found, session discarded, sourceaddr=%s, destaddr=%s\n",
           "kwsessions_load", vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr));
      kwsession_destroy(s);
    } else {
      pbuf_append(out, s);
    }
  }
}

// A session without a target is written with its numbers and addresses only. The store key, the
// flags and the target's `lb` are not exported.
void append_xml(vbuf_t *b, const kwsession_t *s) {
  vbuf_append(b, "<keywordsession>\n");
  persist_appendxml_int(b, "id", s->id);
  persist_appendxml_int(b, "lifetime", s->lifetime);
  persist_appendxml_time(b, "expires", s->expires);
  persist_appendxml_vbuf(b, "sourceaddr", &s->sourceaddr);
  persist_appendxml_vbuf(b, "destaddr", &s->destaddr);
  if (const routetarget_t *t = s->target) {
    persist_appendxml_vbuf(b, "username", &t->username);
    for (int i = 0; i < pbuf_size(t->outs); i++) {
      auto c = static_cast<const connector_t *>(pbuf_getat(t->outs, i));
      if (c) persist_appendxml_string(b, "out", c->name);
    }
    // The importer takes a group's name as it takes a connector's.
    if (t->group) persist_appendxml_string(b, "out", t->group->name);
    for (int i = 0; i < pbuf_size(t->options); i++) {
      auto o = static_cast<const dorv_option_t *>(pbuf_getat(t->options, i));
      vbuf_append(b, " <set>\n");
      persist_appendxml_int(b, "key", o->key);
      // Always written, even empty: the importer takes no option without its value.
      vbuf_append(b, " <value encoding='hex'>");
      // Hexadecimal lets an option hold arbitrary bytes without upsetting the XML; the bytes 0x41
      // 0x42 come out as 4142.
      vbuf_appendhex2(b, vbuf_notnull(&o->vbuf), static_cast<int>(vbuf_length(&o->vbuf)));
      vbuf_append(b, "</value>\n");
      vbuf_append(b, " </set>\n");
    }
  }
  vbuf_append(b, "</keywordsession>\n");
}

}  // namespace kyt::kwsession

using kyt::kwsession::Node;
using kyt::kwsession::node_of;

extern "C" {

kwsession_t *kwsession_create0(void) {
  // The session is a member of a larger Node, and node_of goes back from one to the other, so a
  // kwsession_t made any other way must not reach kwsession_destroy. The braces zero the rest,
  // including flags and uuid.
  Node *n = new Node{};
  vbuf_init0(&n->s.sourceaddr);
  vbuf_init0(&n->s.destaddr);
  return &n->s;
}

// Only the addresses are set: lifetime and expiry stay 0 and the target NULL until the caller
// fills them in.
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr) {
  kwsession_t *s = kwsession_create0();
  if (sourceaddr) vbuf_append(&s->sourceaddr, sourceaddr);
  if (destaddr) vbuf_append(&s->destaddr, destaddr);
  return s;
}

void kwsession_destroy(kwsession_t *s) {
  if (!s) return;
  Node *n = node_of(s);
  // Targets that were replaced but still queued on the node are freed here with their entries,
  // whether or not a routing call holds them, so all holds must be back by now. The link is moved
  // on before the entry is deleted.
  while (kyt::kwsession::Retired *r = n->retired) {
    n->retired = r->next;
    routetarget_free(r->target);
    delete r;
  }
  routetarget_free(s->target);
  ovk_free(s->filename);
  vbuf_freeptr(&s->sourceaddr);
  vbuf_freeptr(&s->destaddr);
  // This comes last because `s` lies inside the node and is gone with it.
  delete n;
}

void kwsession_free2(kwsession_t *s, int remove) {
  if (!s) return;
  // The stored copy goes first, as the removal needs the session's flags, key and file name.
  if (remove) kwsession_db_remove(s);
  kwsession_destroy(s);
}

void kwsession_free(kwsession_t *s) { kwsession_free2(s, 1); }

int kwsession_save(kwsession_t *s) { return kwsession_db_save(s); }

int kwsession_has_uuid(const kwsession_t *s) {
  if (!s) return 0;
  // Sixteen zero bytes stand for "no key yet"; a single non-zero byte makes it a key.
  static const unsigned char none[KWSESSION_UUID_SIZE] = {};
  return std::memcmp(s->uuid, none, sizeof none) != 0;
}

}  // extern "C"
