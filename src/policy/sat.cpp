// SAT translations: allocation for messages and restoring for replies, what a translation keeps of
// its message and gives its replies, expiry, persistence, the legacy spool files and the export.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "connector/sessionuser.h"
#include "foundation/charset.h"
#include "foundation/dirs.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/persist.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/accesstype.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"
#include "policy/storage2.h"

extern "C" {

// The allocation is zeroed, so the uuid is unset, no flag is raised and the six optional fields
// (`route`, `references`, `origmessage`, the two full names, `subject`) are NULL, which means
// absent. Only the six embedded buffers need setting up.
satentry_t *satentry_create(void) {
  auto e = static_cast<satentry_t *>(ovk_calloc(1, sizeof(satentry_t)));
  for (vbuf_t *b : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username, &e->messageid,
                    &e->destaddr}) {
    vbuf_init0(b);
  }
  return e;
}

// Releases memory only: the maps, the expiry lists and the stored record are not touched. An entry
// that a pool holds must go through satentry_remove first, or the pool keeps a dangling pointer.
// The embedded buffers give up their contents, the optional ones are destroyed whole.
void satentry_free(satentry_t *e) {
  if (!e) return;
  for (vbuf_t *b : {&e->sourceaddr, &e->sat_sourceaddr, &e->reference, &e->username, &e->messageid,
                    &e->destaddr}) {
    vbuf_freeptr(b);
  }
  for (vbuf_t *b :
       {e->route, e->references, e->origmessage, e->sourcefullname, e->destfullname, e->subject}) {
    vbuf_destroy(b);
  }
  ovk_free(e->filename);
  ovk_free(e);
}

// A single nonzero byte counts as having a uuid; satentry_create leaves all of them cleared.
int satentry_has_uuid(const satentry_t *e) {
  if (!e) return 0;
  static const unsigned char none[SATENTRY_UUID_SIZE] = {};
  return std::memcmp(e->uuid, none, sizeof none) != 0;
}

// Joins the two parts with a slash: text "4915" and destination "200" give "4915/200". A NULL part
// is treated as empty while the slash stays, so the key is never an empty string. Earlier contents
// of `key` are dropped.
void sat_buildkey(vbuf_t *key, const char *text, const char *destaddr) {
  if (!key) return;
  vbuf_init(key);
  if (text) vbuf_append(key, text);
  vbuf_appendbyte(key, '/');
  if (destaddr) vbuf_append(key, destaddr);
}

}  // extern "C"

namespace {

const char *text_of(const vbuf_t *b) { return b && b->ptr ? b->ptr : ""; }

// For reads made without the pool's lock, as in key_for. The atomic load yields one whole value of
// the word; being relaxed, it orders nothing else in the pool.
int flags_of(const satpool_t *pool) { return __atomic_load_n(&pool->flags, __ATOMIC_RELAXED); }

// The old value is destroyed before the new one is made, so `text` must not point into it. Empty
// text becomes NULL, so a field set here is either absent or has content.
void set_optional(vbuf_t **field, const char *text, int len) {
  vbuf_destroy(*field);
  *field = text && len > 0 ? vbuf_createbuf2(text, len) : nullptr;
}

// Counterpart of set_optional for embedded buffers: absent text leaves an empty buffer rather than
// NULL. `text` must not point into `field`, which is reset first.
void set_text(vbuf_t *field, const char *text, int len) {
  vbuf_init(field);
  if (text && len > 0) vbuf_append2(field, text, len);
}

// The key of a pool's lists for a message to or a reply from `address`.
const char *key_for(const satpool_t *pool, const vbuf_t *address) {
  // With SATPOOL_IGNORE_DESTADDR, messages to 100 and to 200 share the list "x", so a pool address
  // taken for one is taken for both. Without it they have lists of their own and the same pool
  // address can serve both. The result may point into `address` and is valid only while that
  // buffer is unchanged.
  return (flags_of(pool) & SATPOOL_IGNORE_DESTADDR) ? "x" : vbuf_notnull(address);
}

// A missing message, or one without a type, counts as a normal message.
bool is_report(const QE *qe) {
  return qe && qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) == DORV_MSGTYPE_DLR;
}

// What sat_create reads of the instance's logged-in user: its pool and its reply route.
struct UserPart {
  satpool_t *pool = nullptr;
  std::string route;
  bool has_route = false;
};

// The route is copied into a string of its own, so sat_create can still hand it on after it has
// finished with the user's data.
UserPart read_user(connectorchild_t *cc) {
  const kyt::connector::SessionUser &s = kyt::connector::session_user(cc);
  UserPart u;
  u.pool = s.satpool_create;
  u.route = s.routesat;
  u.has_route = s.has_routesat;
  return u;
}

// Looks the reply up in `pool` when the pool holds its destination: true when it did (`*rc` then
// says what came of it), false when the address is none of the pool's.
bool sat_restoreone(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr,
                    vbuf_t *destaddr, int *rc) {
  // Tests the pool's configured addresses, not its translations. An address that belongs to the
  // pool but has no translation therefore still returns true, with the failure in `*rc`; on false
  // `*rc` is left alone.
  if (!satpool_has_address(pool, vbuf_notnull(destaddr))) {
    SAT_LOG(cc, XLOG_DEBUG2, "%s: %s did not find %s in pool %s\n", "sat_restoreone",
            sat_cc_name(cc), vbuf_notnull(destaddr), text_of(&pool->name));
    return false;
  }
  SAT_LOG(cc, XLOG_DEBUG2,
          "%s: %s looking for sessions for source `%s' destination `%s' in pool %s\n",
          "sat_restoreone", sat_cc_name(cc), vbuf_notnull(sourceaddr), vbuf_notnull(destaddr),
          text_of(&pool->name));
  satinfo_t info{cc, qe, sourceaddr, destaddr, 0};
  // Sender and destination change roles in a reply. If A wrote to B and was given pool address P,
  // the reply goes from B to P: B yields the key, P is looked up under it, and the destination
  // becomes A. `info` holds the caller's buffers, so the new addresses appear there directly.
  sat_db_restore(cc, pool, &info, key_for(pool, sourceaddr));
  *rc = info.rc;
  return true;
}

}  // namespace

extern "C" {

int sat_logcheck(const void *cc, int flags) {
  return connectorchild_logcheck(static_cast<const connectorchild_t *>(cc), flags);
}

const char *sat_cc_name(const connectorchild_t *cc) { return cc && cc->nameno ? cc->nameno : ""; }

// Round-robin search: with 5 addresses and `start` 3 it tries 3, 4, 0, 1, 2, and if 4 is the first
// free one, `*next` becomes 0. NULL means that each address is in use for `key`, and `*next` is
// then unchanged. The returned text belongs to the pool.
const char *sat_find_free_number(connectorchild_t *cc, satpool_t *pool, int start, int *next,
                                 sat_lookup_t test, const char *key) {
  const int n = satpool_size(pool);
  if (n <= 0 || !test) return nullptr;
  // A position outside the present range restarts at 0; a negative one would otherwise give a
  // negative index below.
  if (start < 0 || start >= n) start = 0;
  for (int attempt = 0; attempt < n; attempt++) {
    const int i = (start + attempt) % n;
    auto address = static_cast<const char *>(pbuf_getat(pool->addresses, i));
    // Taken means taken for this key only; the same address may be in use under another one.
    if (!address || test(pool, SAT_MAP_BY_SAT, address, key)) continue;
    SAT_LOG(cc, XLOG_DEBUG2, "%s: %s found sat address %s on attempt %d\n", __func__,
            sat_cc_name(cc), address, attempt + 1);
    // Continuing behind the address just given spreads use over the whole range, instead of
    // handing out a recently released address again at once.
    if (next) *next = (i + 1) % n;
    return address;
  }
  return nullptr;
}

void satentry_populate_from_qe(connectorchild_t *cc, QE *qe, satpool_t *pool, satentry_t *e,
                               const char *destaddr, const char *userroute) {
  if (!e || !pool) return;
  const char *fn = __func__, *who = sat_cc_name(cc), *pool_name = text_of(&pool->name);
  const int flags = pool->flags;
  // Several fields below are set only under conditions, so an entry filled before would otherwise
  // pass an earlier message's data to this one's replies. The two addresses and the uuid are not
  // touched here.
  for (vbuf_t *b : {&e->reference, &e->messageid, &e->destaddr, &e->username}) vbuf_init(b);
  for (vbuf_t **b : {&e->references, &e->origmessage, &e->sourcefullname, &e->destfullname,
                     &e->subject, &e->route}) {
    set_optional(b, nullptr, 0);
  }
  e->origmessage_charset = 0;
  auto saving = [&](const char *what, const vbuf_t *value) {
    if (value && value->len > 0) {
      SAT_LOG(cc, XLOG_DEBUG2, "%s: %s %s saving %s `%s'\n", fn, who, pool_name, what, value->ptr);
    }
  };
  int len = 0;
  const char *text = nullptr;
  if (flags & SATPOOL_THREADED) {
    if (qe) {
      qe_db_getid(qe);
      // The message's own id is kept because a reply gets it back as ORIGID, just as the message
      // id saved next returns as INREPLYTO.
      vbuf_append(&e->reference, qe_id_s(qe));
      saving("reference", &e->reference);
      text = qe_option_get2(qe, DORV_KEY_MESSAGEID, &len);
      set_text(&e->messageid, text, len);
      saving("messageid", &e->messageid);
      text = qe_option_get2(qe, DORV_KEY_REFERENCES, &len);
      set_optional(&e->references, text, len);
      saving("references", e->references);
      if (flags & SATPOOL_QUOTEDREPLY) {
        text = qe_get_message(qe, &len, nullptr);
        if (text && len > 0) {
          const int charcode = qe_option_getint(qe, DORV_KEY_CHARCODE, 0);
          // Converted to UTF-8 whatever the message's own character code is, with the charset
          // recorded beside it; the reply receives this text as QUOTEDREPLY.
          e->origmessage = xstrcharset(text, len, charcode, CHARSET_UTF8);
          e->origmessage_charset = CHARSET_UTF8;
          saving("origmessage", e->origmessage);
        }
      }
    }
    // In such a pool the list's key is the constant "x" and no longer tells whom the message was
    // for. The destination is kept here so that satentry_copy_to_qe can make it the sender of the
    // reply.
    if (flags & SATPOOL_IGNORE_DESTADDR) {
      vbuf_append(&e->destaddr, destaddr ? destaddr : "");
      saving("destaddr", &e->destaddr);
    }
  }
  text = qe_option_get2(qe, DORV_KEY_SOURCEFULLNAME, &len);
  set_optional(&e->sourcefullname, text, len);
  saving("sourcefullname", e->sourcefullname);
  text = qe_option_get2(qe, DORV_KEY_DESTFULLNAME, &len);
  set_optional(&e->destfullname, text, len);
  saving("destfullname", e->destfullname);
  text = qe_option_get2(qe, DORV_KEY_SUBJECT, &len);
  if (text && len > 0) {
    // Stored in the form the reply needs: "Offer" is kept as "Re: Offer", and satentry_copy_to_qe
    // copies it unchanged.
    e->subject = vbuf_createbuf("Re: ");
    vbuf_append2(e->subject, text, len);
    saving("subject", e->subject);
  }
  // The message's own ROUTESAT wins over the user's.
  text = qe_option_get2(qe, DORV_KEY_ROUTESAT, &len);
  if (text && len > 0) {
    set_optional(&e->route, text, len);
  } else if (userroute && *userroute) {
    set_optional(&e->route, userroute, static_cast<int>(std::strlen(userroute)));
  }
  if (e->route) {
    SAT_LOG(cc, XLOG_DEBUG, "%s: %s replies will be routed to `%s'\n", fn, who, e->route->ptr);
  }
  text = qe_option_get2(qe, DORV_KEY_USERNAME, &len);
  set_text(&e->username, text, len);
  saving("username", &e->username);
  // With the clock at 1000 and a pool expiry of 3600 the entry runs until 4600. The expiry lists
  // are ordered by this time, so the entry must be off both of them while it changes.
  e->expire = xgetsecs2(fn) + pool->expire;
}

void satentry_copy_to_qe(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, satentry_t *e) {
  if (!info || !e) return;
  const char *fn = __func__, *who = sat_cc_name(cc);
  SAT_LOG(cc, XLOG_DEBUG, "%s: %s replacing destaddr with %s\n", fn, who, e->sourceaddr.ptr);
  // Changed in place. For a delivery report this buffer is a working copy of sat_restore, which
  // carries the result back to the message.
  if (info->destaddr) {
    vbuf_init(info->destaddr);
    vbuf_appendbuf(info->destaddr, &e->sourceaddr);
  }
  // The saved destination is empty unless the pool was also SATPOOL_THREADED when the entry was
  // filled; the reply then keeps the sender it came with.
  if (pool && (pool->flags & SATPOOL_IGNORE_DESTADDR) && e->destaddr.len > 0 && info->sourceaddr) {
    SAT_LOG(cc, XLOG_DEBUG2, "%s: %s replacing sourceaddr with `%s'\n", fn, who, e->destaddr.ptr);
    vbuf_init(info->sourceaddr);
    vbuf_appendbuf(info->sourceaddr, &e->destaddr);
  }
  QE *qe = info->qe;
  if (!qe) return;
  // The user name of the original message goes into XUSERNAME, so the reply's own USERNAME is not
  // overwritten.
  if (e->username.len > 0) {
    qe_option_replace2(qe, DORV_KEY_XUSERNAME, e->username.ptr, static_cast<int>(e->username.len));
  }
  // What the reply inherits, with the label its line names it by.
  const struct {
    // NULL or empty leaves the reply's option as it is. That is how a delivery report is kept from
    // getting an ORIGID and how a ROUTE already on the reply wins over the saved one. The full
    // names are crossed in the table because sender and recipient have changed places.
    const vbuf_t *value;
    int key;
    const char *label;
  } fields[] = {{is_report(qe) ? nullptr : &e->reference, DORV_KEY_ORIGID, "origid"},
                {&e->messageid, DORV_KEY_INREPLYTO, "in-reply-to"},
                {e->references, DORV_KEY_REFERENCES, "references"},
                {qe_option_get(qe, DORV_KEY_ROUTE) ? nullptr : e->route, DORV_KEY_ROUTE, "route"},
                {e->origmessage, DORV_KEY_QUOTEDREPLY, "origmessage"},
                {e->sourcefullname, DORV_KEY_DESTFULLNAME, "destfullname"},
                {e->destfullname, DORV_KEY_SOURCEFULLNAME, "sourcefullname"},
                {e->subject, DORV_KEY_SUBJECT, "subject"}};
  for (const auto &f : fields) {
    if (!f.value || f.value->len == 0) continue;
    SAT_LOG(cc, XLOG_DEBUG2, "%s: %s setting %s to `%s'\n", fn, who, f.label, f.value->ptr);
    qe_option_replace2(qe, f.key, f.value->ptr, static_cast<int>(f.value->len));
  }
}

// The second of expiry itself counts as expired: with `expire` 4600 the answer is no at 4599 and
// yes at 4600, in line with sat_entry_can_be_added. An entry without a list is accepted, as the
// log line shows an empty destination for it.
int satentry_isexpired(const satentry_t *e, time_t now) {
  if (!e) return 0;
  xlog(XLOG_SAT | XLOG_DEBUG2,
       "%s: SAT entry for source `%s' / `%s' => `%s' / `%s' expire in %ld seconds\n", __func__,
       e->sourceaddr.ptr, e->list ? e->list->destaddr : "", e->sat_sourceaddr.ptr,
       e->list ? e->list->destaddr : "", static_cast<long>(e->expire - now));
  return now >= e->expire;
}

// The entry is detached but not freed, so the caller still owns it. A legacy file has to go too,
// since satentry_load would bring the translation back from it.
void satentry_remove(satentry_t *e, int fromexpire) {
  if (!e) return;
  if (e->flags & SATENTRY_FLAG_FILE) sat_file_remove(e);
  sat_db_remove(e, fromexpire);
}

// Passing 0 means that the caller has already taken the entry off the pool's expiry list; only the
// one of its own list is left to undo. The pointer is invalid afterwards.
void satentry_expire(satentry_t *e) {
  satentry_remove(e, 0);
  satentry_free(e);
}

void satentry_persist(satentry_t *e, satarg_t *arg) {
  if (!e || !arg) return;
  if (arg->format == 0) {
    // The result is not passed on: an entry that could not be saved stays in memory, and a later
    // walk tries it again.
    sat_db_save(e);
    return;
  }
  if (!arg->fp) return;
  kyt::StackVbuf<1024> b;
  b.append("<sat>\n");
  persist_appendxml_string(b.get(), "pool", arg->poolname);
  persist_appendxml_string(b.get(), "destaddr", arg->destaddr);
  persist_appendxml_int(b.get(), "id", e->id);
  persist_appendxml_int(b.get(), "origmessage_charset", e->origmessage_charset);
  // In full: a 32-bit field would corrupt every time after 2038.
  persist_appendxml_time(b.get(), "expire", e->expire);
  persist_appendxml_vbuf(b.get(), "sourceaddr", &e->sourceaddr);
  persist_appendxml_vbuf(b.get(), "sat_sourceaddr", &e->sat_sourceaddr);
  persist_appendxml_vbuf(b.get(), "reference", &e->reference);
  persist_appendxml_vbuf(b.get(), "username", &e->username);
  persist_appendxml_vbuf_hexok(b.get(), "route", e->route);
  persist_appendxml_vbuf(b.get(), "messageid", &e->messageid);
  persist_appendxml_vbuf_hexok(b.get(), "references", e->references);
  // Written as hexadecimal in each case, because message text can contain bytes and line breaks
  // that do not fit a plain XML field. Without a quoted message the element is left out.
  if (e->origmessage) persist_appendxml_vbuf_hex(b.get(), "origmessage", e->origmessage);
  persist_appendxml_vbuf_hexok(b.get(), "sourcefullname", e->sourcefullname);
  persist_appendxml_vbuf_hexok(b.get(), "destfullname", e->destfullname);
  persist_appendxml_vbuf_hexok(b.get(), "subject", e->subject);
  // Named apart from `destaddr` above, which is the list's key and is "x" in a pool with
  // SATPOOL_IGNORE_DESTADDR; this is the destination saved from the message.
  persist_appendxml_vbuf(b.get(), "origdestaddr", &e->destaddr);
  b.append("</sat>\n");
  std::fwrite(b.data(), 1, static_cast<size_t>(b.len()), arg->fp);
}

int sat_entry_can_be_added(const satpool_t *pool, const char *destaddr, const satentry_t *e,
                           time_t now) {
  if (!pool || !e || !destaddr || !*destaddr || e->sourceaddr.len == 0 ||
      e->sat_sourceaddr.len == 0 || e->expire == -1 || e->expire <= now) {
    return 0;
  }
  // The pool's range can have changed since the record was written. An address outside it would
  // never be found again, as sat_restoreone passes over pools that do not hold the address.
  if (!satpool_has_address(pool, e->sat_sourceaddr.ptr)) {
    xlog(XLOG_SAT | XLOG_DEBUG, "%s: ignoring old SAT record with address %s\n", __func__,
         e->sat_sourceaddr.ptr);
    return 0;
  }
  return 1;
}

// Takes ownership whatever the outcome: on 0 the pool has the entry, on -1 it has been freed. The
// caller must not use the pointer after either.
int sat_add_entry(satpool_t *pool, const char *destaddr, satentry_t *e, time_t now) {
  if (!e) return -1;
  if (!sat_entry_can_be_added(pool, destaddr, e, now) ||
      sat_db_add_if_new(pool, destaddr, e) != 0) {
    satentry_free(e);
    return -1;
  }
  return 0;
}

int sat_add_for_pool(const char *poolname, const char *destaddr, satentry_t *e, time_t now) {
  satpool_t *pool = satpool_find(poolname);
  // Freed here as well, so that the caller sees the same ownership rule as with sat_add_entry.
  if (!pool) {
    satentry_free(e);
    return -1;
  }
  return sat_add_entry(pool, destaddr, e, now);
}

// Returns -1 alike for a malformed record, an unknown pool, an expired entry and a duplicate, so
// the caller can tell only whether the record was taken.
int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags,
                   time_t now) {
  if (!key || keylen != SATENTRY_UUID_SIZE) return -1;
  kyt::StackVbuf<64> poolname, destaddr;
  satentry_t *e = storage_unpack_sat(value, valuelen, poolname.get(), destaddr.get());
  if (!e) return -1;
  // The record's key becomes the uuid again, so a later save replaces that record instead of
  // adding a second one.
  std::memcpy(e->uuid, key, SATENTRY_UUID_SIZE);
  // Must precede the adding: the flags say which store already holds the record, and
  // sat_db_add_if_new decides by them whether to write it.
  e->flags |= flags;
  periodic_log("loaded SAT entry from the database", nullptr);
  return sat_add_for_pool(poolname.c_str(), destaddr.c_str(), e, now);
}

void satpools_persistall(void) {
  satarg_t arg{};
  arg.format = 0;
  sat_db_persist(&arg);
}

void satentry_load(satpool_t *pool, const char *filename, time_t now) {
  if (!filename) return;
  FILE *fp = std::fopen(filename, "re");
  if (!fp) {
    xlog(XLOG_SAT | XLOG_DEBUG, "%s: could not open SAT entry file %s\n", __func__, filename);
    return;
  }
  satentry_t *e = satentry_create();
  kyt::StackVbuf<256> line, poolname, destaddr, hex;
  // The quoted message takes two characters per byte and stands on one line, so 65536 characters
  // cover at most 32768 bytes of it.
  vbuf_setmaxlen(line.get(), 65536);
  // Ties a name in the file to its target: in each row one of the two pointers is set, `buffer`
  // for embedded fields and `optional` for those that may be NULL. Note that "destaddr" is the
  // list's key, while "origdestaddr" fills the entry's own `destaddr`.
  struct Field {
    const char *key;
    vbuf_t *buffer;
    vbuf_t **optional;
  };
  const Field fields[] = {
      {"poolname", poolname.get(), nullptr},       {"destaddr", destaddr.get(), nullptr},
      {"sourceaddr", &e->sourceaddr, nullptr},     {"sat", &e->sat_sourceaddr, nullptr},
      {"username", &e->username, nullptr},         {"reference", &e->reference, nullptr},
      {"references", nullptr, &e->references},     {"route", nullptr, &e->route},
      {"messageid", &e->messageid, nullptr},       {"sourcefullname", nullptr, &e->sourcefullname},
      {"destfullname", nullptr, &e->destfullname}, {"subject", nullptr, &e->subject},
      {"origdestaddr", &e->destaddr, nullptr}};
  while (vbuf_gets2(line.get(), fp, 0) >= 0) {
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: read: %s\n", __func__, line.c_str());
    for (const Field &f : fields) {
      kyt::StackVbuf<128> value;
      if (!persist_parsestring(line.c_str(), f.key, value.get())) continue;
      if (f.buffer) {
        set_text(f.buffer, value.data(), value.len());
      } else {
        set_optional(f.optional, value.data(), value.len());
      }
    }
    // Text that is no hexadecimal leaves the quoted message out.
    if (persist_parsestring(line.c_str(), "origmessage", hex.get())) {
      // Two digits make one byte, with one byte to spare: 6 digits need 3 and get 4.
      std::string bytes(static_cast<size_t>(hex.len()) / 2 + 1, '\0');
      // The length comparison rejects text with a zero byte inside. The validity check would stop
      // there, whereas the decoder is given the full length.
      const bool valid =
          static_cast<int>(std::strlen(hex.c_str())) == hex.len() && valid_hexmessage(hex.c_str());
      const int n = valid ? hex_decode2(hex.c_str(), bytes.data(), hex.len()) : 0;
      set_optional(&e->origmessage, bytes.data(), n);
    }
    persist_parseint(line.c_str(), "origmessage_charset", &e->origmessage_charset);
    // Starts at 0 from satentry_create; an entry still at 0 after the last line counts as expired
    // and is refused.
    persist_parsetime(line.c_str(), "expire", &e->expire);
  }
  std::fclose(fp);
  // A pool named in the file takes precedence over the one passed in. If that name is unknown,
  // `pool` becomes NULL even though the caller gave one, and the entry is dropped; a file without
  // a name uses the caller's pool.
  if (poolname.len() > 0 && (!pool || vbuf_strcmp(&pool->name, poolname.c_str()) != 0)) {
    satpool_t *named = satpool_find(poolname.c_str());
    if (!named) {
      xlog(XLOG_SAT | XLOG_DEBUG2, "%s: can't find SAT pool %s wanted in file %s\n", __func__,
           poolname.c_str(), filename);
    }
    pool = named;
  }
  // Taken and stored, the store deletes the file; taken but not stored, it stays as the only copy.
  bool remove = true;
  if (pool) {
    // Flag and file name must be set before the entry is added, because the store finds the file
    // to delete through them.
    e->flags |= SATENTRY_FLAG_FILE;
    e->filename = xstrdup(filename);
    remove = sat_add_entry(pool, destaddr.c_str(), e, now) != 0;
  } else {
    satentry_free(e);
  }
  // Reached with `remove` set for files whose entry was refused: unknown pool, incomplete, expired
  // or duplicate. `e` is already freed here, hence the parameter `filename`. A file that has
  // vanished meanwhile is no error.
  if (remove && ovk_unlink(filename) != 0 && errno != ENOENT) {
    xlog(XLOG_SAT | XLOG_ERROR, "%s: Can't remove %s: %s\n", __func__, filename,
         std::strerror(errno));
  }
  periodic_log("loaded SAT entry", nullptr);
}

int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
  if (!cc || !cc->connector || !sourceaddr || sourceaddr->len == 0) return 0;
  const connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  // Outgoing translation has no pool of the user's: without the connector's, the user (and its
  // locks, taken for every message) is not looked at.
  if (!incoming && !cf->satpool_create) return 0;
  // Read before the pool's lock is taken: the user's lock comes first in the lock order.
  UserPart user;
  // An outgoing message on an incoming-type connector needs the user for its reply route only; the
  // pool then still comes from the connector.
  if (incoming || c->type == CONNECTOR_TYPE_INCOMING) user = read_user(cc);
  satpool_t *pool = incoming ? (user.pool ? user.pool : cf->satpool_create_in) : cf->satpool_create;
  if (!pool) return 0;
  // Here the message continues with its real sender and the result is 0, unlike the 17 that
  // sat_db_create gives when it finds no usable address.
  if (satpool_size(pool) == 0) {
    SAT_LOG(cc, XLOG_ERROR, "%s: %s pool %s has no usable address range\n", __func__,
            sat_cc_name(cc), text_of(&pool->name));
    return 0;
  }
  const char *key = key_for(pool, destaddr);
  SAT_LOG(cc, XLOG_DEBUG2, "%s: %s looking for sessions for destaddr `%s'\n", __func__,
          sat_cc_name(cc), key);
  // Points into `user`, which lives until sat_db_create has returned.
  const char *route =
      c->type == CONNECTOR_TYPE_INCOMING && user.has_route ? user.route.c_str() : nullptr;
  return sat_db_create(cc, qe, pool, sourceaddr, key, vbuf_notnull(destaddr), route);
}

// Tries the pools in their configured order, and the first one that holds the address decides,
// even if it answers 8 or 9. When none holds it, the result is 0 and both addresses stay as they
// were.
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
  if (!cc || !cc->connector || !sourceaddr || !destaddr) return 0;
  const connectorconf_t *cf = connector_conf(cc->connector);
  const pbuf_t *pools = incoming ? cf->satpool_lookup_in : cf->satpool_lookup;
  if (pbuf_size(pools) == 0) return 0;
  // A delivery report travels the other way: its destination replies to its source.
  const bool report = is_report(qe);
  kyt::StackVbuf<64> from, to;
  vbuf_t *source = sourceaddr, *dest = destaddr;
  if (report) {
    // Working copies, so that a report which matches no pool keeps its addresses. A report with
    // source P and destination B is looked up as a reply from B to P.
    vbuf_appendbuf(from.get(), destaddr);
    vbuf_appendbuf(to.get(), sourceaddr);
    source = from.get();
    dest = to.get();
  }
  int rc = 0;
  for (int i = 0; i < pbuf_size(pools); i++) {
    auto pool = static_cast<satpool_t *>(pbuf_getat(pools, i));
    if (!pool || !sat_restoreone(cc, qe, pool, source, dest, &rc)) continue;
    // The report leaves turned round, in the direction of a reply: in the example its source is
    // now B and its destination the real sender A.
    if (report) {
      vbuf_init(sourceaddr);
      vbuf_appendbuf(sourceaddr, source);
      vbuf_init(destaddr);
      vbuf_appendbuf(destaddr, dest);
    }
    break;
  }
  return rc;
}

}  // extern "C"
