// The stored record codec of the policy and connector records: delivery reports, SAT
// translations, keyword sessions, connector state and keyword-store entries (see storage.h). The
// tools link a null twin of this module instead.
#include "policy/storage2.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorgroup.h"
#include "connector/connectorstate.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/storage.h"
#include "message/storagepriv.h"
#include "policy/dlrtype.h"
#include "policy/kwsession.h"
#include "policy/kwstore.h"
#include "policy/routelisttype.h"
#include "policy/satpriv.h"

using kyt::storage::fits;
using kyt::storage::text_view;
using kyt::storage::Writer;

namespace {

// ---------------------------------------------------------------------------------------------
// Delivery reports

// The short text fields of a record, in the order they are written, with the names their
// warnings give.
struct DlrText {
  int key;
  const char *name;
  // A pointer to member lets writer and reader share the table: storage_pack_dlr reads through it
  // and read_dlr_field stores through it.
  char *dlr_t::*field;
};
// Row order fixes only the order of writing. Reading searches by key, so a record with these
// fields in another order still loads.
constexpr DlrText kDlrTexts[] = {
    {DC_KEYWORD, "DC_KEYWORD", &dlr_t::keyword},
    {DC_KEYWORDIN, "DC_KEYWORDIN", &dlr_t::keywordin},
    {DC_CONNECTORNAME, "DC_CONNECTORNAME", &dlr_t::connectorname},
    {DC_ROUTE, "DC_ROUTE", &dlr_t::route},
    {DC_XUSERNAME, "DC_XUSERNAME", &dlr_t::xusername},
    {DC_DLRADDRESS, "DC_DLRADDRESS", &dlr_t::dlraddress},
    {DC_DLRPID, "DC_DLRPID", &dlr_t::dlrpid},
};

// A missing typed address becomes an empty view, so pack_address needs no separate branch for its
// text.
std::string_view address_of(const typed_address_t *a) {
  return a ? kyt::view(a->address) : std::string_view();
}

// Writes one side of a report: the plain text address, then the text, ton and npi of the typed
// address, which may be NULL and then counts as empty text and two zeros.
void pack_address(Writer &w, int key, const char *text, int key_in, const char *name_in,
                  const typed_address_t *in, int key_ton, int key_npi, const dlr_t *d) {
  const std::string_view id = text_view(d->id);
  // The warning name is derived from `key`: anything but DC_SOURCEADDR is reported as DC_DESTADDR,
  // so a call for a third kind of address would need its own name here.
  w.short_text(key, text_view(text), "storage_pack_dlr",
               key == DC_SOURCEADDR ? "DC_SOURCEADDR" : "DC_DESTADDR", id);
  w.short_text(key_in, address_of(in), "storage_pack_dlr", name_in, id);
  w.int_field(key_ton, in ? in->ton : 0);
  w.int_field(key_npi, in ? in->npi : 0);
}

// The text, ton and npi of a typed address are three separate fields. Whichever is read first
// creates the struct and the others find it, so their order in the record does not matter.
typed_address_t *ensure_address(typed_address_t **a) {
  if (!*a) {
    *a = static_cast<typed_address_t *>(ovk_calloc(1, sizeof(typed_address_t)));
    // The zeroed allocation already gives ton and npi the value 0 for a record that lacks them;
    // only the embedded buffer needs its own initialisation.
    vbuf_init0(&(*a)->address);
  }
  return *a;
}

// One field of a record at `pos` (after its key); the position after it, or NULL.
const char *read_dlr_field(dlr_t *d, int key, const char *pos, const char *end) {
  // Fields that need their own type or extra handling have a case here; the plain text ones fall
  // through to the search of kDlrTexts below.
  switch (key) {
    case DC_SOURCEADDR:
      return storage_unpack_string_64k(pos, end, &d->sourceaddr);
    case DC_DESTADDR:
      return storage_unpack_string_64k(pos, end, &d->destaddr);
    case DC_SOURCEADDRIN:
      return storage_unpack_vbuf_64k(pos, end, &ensure_address(&d->sourceaddrin)->address);
    case DC_DESTADDRIN:
      return storage_unpack_vbuf_64k(pos, end, &ensure_address(&d->destaddrin)->address);
    case DC_SOURCEADDRTON:
      return storage_unpack_int4(pos, end, &ensure_address(&d->sourceaddrin)->ton);
    case DC_SOURCEADDRNPI:
      return storage_unpack_int4(pos, end, &ensure_address(&d->sourceaddrin)->npi);
    case DC_DESTADDRTON:
      return storage_unpack_int4(pos, end, &ensure_address(&d->destaddrin)->ton);
    case DC_DESTADDRNPI:
      return storage_unpack_int4(pos, end, &ensure_address(&d->destaddrin)->npi);
    case DC_DELAY_SECS:
      return storage_unpack_time_t(pos, end, &d->delay.tv_sec);
    case DC_DELAY_USECS:
      return storage_unpack_suseconds_t(pos, end, &d->delay.tv_usec);
    case DC_PART: {
      int len = 0;
      const char *text = storage_unpack_int2(pos, end, &len);
      // The length comes from the record, so it is checked against the bytes left before
      // dlr_addpart reads them. A length of 5 with 3 bytes left gives NULL, which
      // storage_unpack_dlr turns into -1.
      if (!fits(text, end, static_cast<size_t>(len))) return nullptr;
      dlr_addpart(d, text, len);
      return text + len;
    }
    case DC_OPTION: {
      dorv_option_t *o = nullptr;
      pos = storage_extractoption(pos, end, &o);
      // The option joins the report only after a successful extraction; otherwise the NULL
      // position goes straight back to the caller.
      if (pos) dorv_oh_add0(&d->options, o);
      return pos;
    }
    case DC_REMOTEIP:
      return storage_unpack_string_64k(pos, end, &d->remoteip);
    case DC_PLUGINARG:
      return storage_unpack_string_64k(pos, end, &d->pluginarg);
    case DC_NUMID:
      return storage_unpack_int8(pos, end, &d->numid);
    default:
      break;
  }
  // A linear search by key: DC_ROUTE, for example, passes three rows and matches the fourth.
  for (const DlrText &t : kDlrTexts) {
    if (t.key != key) continue;
    pos = storage_unpack_string_64k(pos, end, &(d->*t.field));
    if (key == DC_KEYWORD) dlr_set_keyword_without_0(d);
    return pos;
  }
  // A key inside the known range that neither the switch nor the table handles counts as an error,
  // unlike a key above DC_NUMID, which ends the reading with success.
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// SAT translations

// The buffer fields of a translation, by key: the embedded buffer or the optional one.
struct SatField {
  // A row sets at most one of the two pointers. Rows with neither belong to the keys whose values
  // are passed as arguments, and those keys must be tested first, because a null member pointer
  // must not be applied to an entry.
  vbuf_t satentry_t::*buffer;
  vbuf_t *satentry_t::*optional;
};
// Indexed directly by key, so row positions must equal the SAT_KEY_ values, and a new key needs
// its row at the matching position. Note that the entry's own destaddr goes under
// SAT_KEY_ORIGDESTADDR, while SAT_KEY_DESTADDR carries the separate argument.
constexpr SatField kSatFields[] = {
    {nullptr, nullptr},                      // SAT_KEY_DESTADDR: given by the store
    {nullptr, &satentry_t::destfullname},    // SAT_KEY_DESTFULLNAME
    {&satentry_t::messageid, nullptr},       // SAT_KEY_MESSAGEID
    {&satentry_t::destaddr, nullptr},        // SAT_KEY_ORIGDESTADDR
    {nullptr, &satentry_t::origmessage},     // SAT_KEY_ORIGMESSAGE
    {nullptr, nullptr},                      // SAT_KEY_POOLNAME: given by the store
    {&satentry_t::reference, nullptr},       // SAT_KEY_REFERENCE
    {nullptr, &satentry_t::references},      // SAT_KEY_REFERENCES
    {nullptr, &satentry_t::route},           // SAT_KEY_ROUTE
    {&satentry_t::sat_sourceaddr, nullptr},  // SAT_KEY_SAT_SOURCEADDR
    {&satentry_t::sourceaddr, nullptr},      // SAT_KEY_SOURCEADDR
    {nullptr, &satentry_t::sourcefullname},  // SAT_KEY_SOURCEFULLNAME
    {nullptr, &satentry_t::subject},         // SAT_KEY_SUBJECT
    {&satentry_t::username, nullptr},        // SAT_KEY_USERNAME
};

// ---------------------------------------------------------------------------------------------
// Keyword-store entries

// The decimal number a stored text holds; 0 when it holds none.
template <typename T>
T decimal(const vbuf_t &text) {
  T value = 0;
  const std::string_view t = kyt::view(text);
  // Parsing stops at the first character that is not a digit, so "12x" gives 12. Text that starts
  // with no number, or a number too large for T, gives 0. The range form needs no terminating NUL.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), value);
  return r.ec == std::errc() ? value : 0;
}

}  // namespace

extern "C" {

void storage_pack_dlr(vbuf_t *buf, const dlr_t *d) {
  if (!buf || !d) return;
  Writer w(buf);
  // The header has no keys: two 4-byte and five 8-byte values, 48 bytes in all. Its order must
  // stay the same as in storage_unpack_dlr, since position alone tells the values apart.
  w.le32(static_cast<uint32_t>(d->status));
  w.le32(static_cast<uint32_t>(d->flags));
  // Going through int64_t keeps the stored width at 8 bytes whatever the size of time_t, and keeps
  // the sign of a negative time.
  for (time_t t : {d->created, d->expires, d->expired, d->submitted, d->donets}) {
    w.le64(static_cast<uint64_t>(static_cast<int64_t>(t)));
  }
  pack_address(w, DC_SOURCEADDR, d->sourceaddr, DC_SOURCEADDRIN, "DC_SOURCEADDRIN", d->sourceaddrin,
               DC_SOURCEADDRTON, DC_SOURCEADDRNPI, d);
  pack_address(w, DC_DESTADDR, d->destaddr, DC_DESTADDRIN, "DC_DESTADDRIN", d->destaddrin,
               DC_DESTADDRTON, DC_DESTADDRNPI, d);
  // The id is only passed along to short_text and is not stored as a field of its own.
  // storage_unpack_dlr does not set it either, so its caller has to supply it.
  const std::string_view id = text_view(d->id);
  for (const DlrText &t : kDlrTexts) {
    w.short_text(t.key, text_view(d->*t.field), __func__, t.name, id);
  }
  w.time_field(DC_DELAY_SECS, d->delay.tv_sec);
  w.int_field(DC_DELAY_USECS, static_cast<int>(d->delay.tv_usec));
  // The key repeats once per part, in list order; on reading, each occurrence leads to one
  // dlr_addpart call.
  for (int i = 0; i < pbuf_size(d->parts); i++) {
    w.short_text(DC_PART, text_view(static_cast<const char *>(pbuf_getat(d->parts, i))), __func__,
                 "DC_PART", id);
  }
  w.short_text(DC_REMOTEIP, text_view(d->remoteip), __func__, "DC_REMOTEIP", id);
  for (int i = 0; i < d->options.noptions; i++) {
    const dorv_option_t *o = d->options.options[i];
    // Options without a positive key, deleted ones and those without a value type are left out, so
    // they are gone after a reload.
    if (o->key <= 0 || dorv_option_isdeleted(o) || o->valuetype == DORV_TYPE_NONE) continue;
    w.key(DC_OPTION);
    w.option(o);
  }
  w.short_text(DC_PLUGINARG, text_view(d->pluginarg), __func__, "DC_PLUGINARG", id);
  // Zero is expressed by leaving the field out; the reader then keeps the numid the report already
  // had.
  if (d->numid != 0) {
    w.key(DC_NUMID);
    w.le64(static_cast<uint64_t>(d->numid));
  }
}

int storage_unpack_dlr(dlr_t *d, const char *bytes, int len) {
  // This one length check covers the whole fixed header, which is why the header reads below are
  // not tested one by one.
  if (!d || !bytes || len < STORAGE_DLR_HEADER) return -1;
  const char *const end = bytes + len;
  const char *pos = storage_unpack_int4(bytes, end, &d->status);
  pos = storage_unpack_int4(pos, end, &d->flags);
  for (time_t *t : {&d->created, &d->expires, &d->expired, &d->submitted, &d->donets}) {
    pos = storage_unpack_time_t(pos, end, t);
  }
  while (pos < end) {
    int key = 0;
    pos = storage_getfieldkey(pos, end, &key);
    if (!pos) return -1;
    // Returning 0 keeps the fields read so far. The bound is DC_NUMID, so a new key above it must
    // also raise this limit or its field is never read.
    if (key < 0 || key > DC_NUMID) return 0;  // a later writer's field: the rest is theirs
    pos = read_dlr_field(d, key, pos, end);
    if (!pos) return -1;
  }
  return 0;
}

void storage_pack_sat(vbuf_t *buf, const satentry_t *e, const char *destaddr,
                      const char *poolname) {
  if (!buf || !e) return;
  Writer w(buf);
  // The header is 8 bytes of expiry and 4 of character set, 12 together, read back in this order
  // without keys.
  w.le64(static_cast<uint64_t>(static_cast<int64_t>(e->expire)));
  w.le32(static_cast<uint32_t>(e->origmessage_charset));
  for (int key = SAT_KEY_DESTADDR; key <= SAT_KEY_USERNAME; key++) {
    const SatField &f = kSatFields[key];
    std::string_view value;
    // These two keys have empty table rows, so they must be handled before the table's member
    // pointers are used.
    if (key == SAT_KEY_DESTADDR) {
      value = text_view(destaddr);
    } else if (key == SAT_KEY_POOLNAME) {
      value = text_view(poolname);
    } else if (f.buffer) {
      value = kyt::view(e->*f.buffer);
    } else {
      value = kyt::view(e->*f.optional);
    }
    w.buffer_field(key, value);
  }
}

satentry_t *storage_unpack_sat(const char *bytes, int len, vbuf_t *poolname, vbuf_t *destaddr) {
  if (!bytes || len < STORAGE_SAT_HEADER) return nullptr;
  const char *const end = bytes + len;
  // Both outputs are reset only after the length check: a value that is too short leaves them
  // untouched, while a later failure can leave them partly filled.
  vbuf_init(poolname);
  vbuf_init(destaddr);
  satentry_t *e = satentry_create();
  const char *pos = storage_unpack_time_t(bytes, end, &e->expire);
  pos = storage_unpack_int4(pos, end, &e->origmessage_charset);
  while (pos < end) {
    int key = 0;
    pos = storage_getfieldkey(pos, end, &key);
    // A key without room for a length, or one this reader does not know, ends the record.
    if (!fits(pos, end, 4) || key < 0 || key > SAT_KEY_USERNAME) break;
    // The check above has already limited the key to the table's rows, so the index is in range.
    const SatField &f = kSatFields[key];
    if (key == SAT_KEY_DESTADDR || key == SAT_KEY_POOLNAME) {
      pos = storage_extractvbuf(pos, end, key == SAT_KEY_DESTADDR ? destaddr : poolname);
    } else if (f.buffer) {
      pos = storage_extractvbuf(pos, end, &(e->*f.buffer));
    } else {
      pos = storage_extractvbufp(pos, end, &(e->*f.optional));
    }
    // Only a value that does not fit discards the translation. A record that stops at a key keeps
    // what was read before it.
    if (!pos) {
      xlog(XLOG_SAT | XLOG_WARNING, "%s: corrupt entry, ignored\n", __func__);
      satentry_free(e);
      return nullptr;
    }
  }
  return e;
}

void storage_pack_kwsession(vbuf_t *buf, const kwsession_t *s) {
  if (!buf || !s) return;
  const routetarget_t *t = s->target;
  Writer w(buf);
  w.le64(static_cast<uint64_t>(static_cast<int64_t>(s->expires)));
  w.le32(static_cast<uint32_t>(s->lifetime));
  // The flag takes a full 4-byte word, which brings the header to 16 bytes. The reader looks only
  // at its lowest bit.
  w.le32(t && t->lb ? 1 : 0);
  w.buffer_field(KWS_KEY_DESTADDR, kyt::view(s->destaddr));
  w.buffer_field(KWS_KEY_SOURCEADDR, kyt::view(s->sourceaddr));
  // A session without a target ends after the two addresses. Reading always creates a target, so
  // such a session comes back with an empty one, not with NULL.
  if (!t) return;
  w.buffer_field(KWS_KEY_USERNAME, kyt::view(t->username));
  // One KWS_KEY_TARGET field is written per connector, so the key may repeat.
  for (int i = 0; i < pbuf_size(t->outs); i++) {
    const auto c = static_cast<const connector_t *>(pbuf_getat(t->outs, i));
    if (c) w.buffer_field(KWS_KEY_TARGET, text_view(c->name));
  }
  // A group by its name: reading adds it by name as it adds a connector.
  if (t->group) w.buffer_field(KWS_KEY_TARGET, text_view(t->group->name));
  for (int i = 0; i < pbuf_size(t->options); i++) {
    const auto o = static_cast<const dorv_option_t *>(pbuf_getat(t->options, i));
    if (!o || o->valuetype == DORV_TYPE_NONE) continue;
    w.key(KWS_KEY_OPTION);
    w.option(o);
  }
}

kwsession_t *storage_unpack_kwsession(const char *bytes, int len) {
  if (!bytes || len < STORAGE_KWSESSION_HEADER) return nullptr;
  const char *const end = bytes + len;
  kwsession_t *s = kwsession_create0();
  routetarget_t *t = s->target = routetarget_create();
  int lb = 0;
  const char *pos = storage_unpack_time_t(bytes, end, &s->expires);
  pos = storage_unpack_int4(pos, end, &s->lifetime);
  pos = storage_unpack_int4(pos, end, &lb);
  // Only bit 0 counts: a stored 3 reads as 1 and a stored 2 as 0.
  t->lb = lb & 1;
  while (pos < end) {
    int key = 0;
    // The position after the key goes into `field`, not `pos`, so an unreadable key ends the loop
    // and keeps the session, while the NULL test below is left for values that do not fit.
    const char *field = storage_getfieldkey(pos, end, &key);
    if (!field || key < 0 || key > KWS_KEY_USERNAME) break;  // the rest is a later writer's
    switch (key) {
      case KWS_KEY_DESTADDR:
        pos = storage_extractvbuf(field, end, &s->destaddr);
        break;
      case KWS_KEY_SOURCEADDR:
        pos = storage_extractvbuf(field, end, &s->sourceaddr);
        break;
      case KWS_KEY_USERNAME:
        pos = storage_extractvbuf(field, end, &t->username);
        break;
      case KWS_KEY_TARGET: {
        kyt::StackVbuf<64> name;
        pos = storage_extractvbuf(field, end, name.get());
        // The registry looks names up as texts: a name ends at its first NUL.
        if (pos) rle_addout(t, name.c_str(), nullptr);
        break;
      }
      // Every key in range without a case above lands here and is read as an option, so a new key
      // up to KWS_KEY_USERNAME needs its own case.
      default: {  // KWS_KEY_OPTION
        dorv_option_t *o = nullptr;
        pos = storage_extractoption(field, end, &o);
        if (pos) routetarget_addoption0(t, o);
        break;
      }
    }
    // The target was attached to the session when it was created, so destroying the session is the
    // only cleanup done here.
    if (!pos) {
      kwsession_destroy(s);
      return nullptr;
    }
  }
  return s;
}

void storage_pack_connectorstate(vbuf_t *buf, const connectorstate_t *state) {
  // Flags of 0 append nothing. That loses no information, because the reader takes an empty value
  // as flags 0.
  if (!buf || !state || state->flags == 0) return;
  Writer(buf).int_field(CSKEY_FLAGS, state->flags);
}

int storage_unpack_connectorstate(const char *bytes, int len, connectorstate_t *state) {
  if (!state) return -1;
  // Cleared before anything else, so old flags do not survive an empty value or a failed read.
  state->flags = 0;
  if (!bytes || len <= 0) return 0;
  const char *pos = bytes;
  const char *const end = bytes + len;
  while (pos < end) {
    int key = 0;
    pos = storage_getfieldkey(pos, end, &key);
    if (!pos) return -1;
    // Another key ends the reading with success and keeps any flags already read.
    if (key != CSKEY_FLAGS) return 0;
    pos = storage_unpack_int4(pos, end, &state->flags);
    if (!pos) return -1;
  }
  return 0;
}

void storage_pack_kwentry(vbuf_t *buf, const kwentry_t *e) {
  if (!buf || !e) return;
  Writer w(buf);
  w.buffer_field(DORV_KEY_ID, kyt::view(e->qeid_s));
  // The keys are reused message keys and do not describe the members stored under them: kw goes
  // under DORV_KEY_MESSAGEIDIN and kw_out under DORV_KEY_SMSCID. The cases in
  // storage_unpack_kwstore_entries must keep the same pairing.
  w.buffer_field(DORV_KEY_MESSAGEIDIN, text_view(e->kw));
  w.buffer_field(DORV_KEY_SOURCEADDR, text_view(e->source_out));
  w.buffer_field(DORV_KEY_DESTADDR, text_view(e->dest_out));
  w.buffer_field(DORV_KEY_SMSCID, text_view(e->kw_out));
  // The longest 64-bit number, with its sign, takes 20 characters, so the conversions below cannot
  // run out of room. They write no NUL; the length comes from the end pointer, so 31 is stored as
  // 2 bytes.
  char number[24];
  // A negative dlr is left out, while 0 is written, so the reader can tell the two apart.
  if (e->dlr >= 0) {
    const auto r = std::to_chars(number, number + sizeof number, e->dlr);
    w.buffer_field(DORV_KEY_DLR, std::string_view(number, static_cast<size_t>(r.ptr - number)));
  }
  if (e->sent_at != 0) {
    const auto r = std::to_chars(number, number + sizeof number, static_cast<int64_t>(e->sent_at));
    w.buffer_field(DORV_KEY_ENDSECS, std::string_view(number, static_cast<size_t>(r.ptr - number)));
  }
  // Whose message it is; readers that predate these fields skip them.
  w.buffer_field(DORV_KEY_USERNAME, text_view(e->username));
  w.buffer_field(DORV_KEY_CONNECTOR, text_view(e->connector));
  // Key 0 closes the entry. Without it the reader would merge this entry with the next one, or
  // drop it at the end of the value. The reader skips the one-byte content.
  w.buffer_field(0, "X");
}

pbuf_t *storage_unpack_kwstore_entries(const char *bytes, int len, const vbuf_t *reckey) {
  if (!bytes || len <= 0) return nullptr;
  const char *pos = bytes;
  const char *const end = bytes + len;
  // Created with the first complete entry, so a value holding none returns NULL and not an empty
  // list.
  pbuf_t *list = nullptr;
  kwentry_t *e = nullptr;
  kyt::StackVbuf<32> number;
  while (pos < end) {
    int key = 0;
    pos = storage_getfieldkey(pos, end, &key);
    if (!pos) break;
    // An entry is made only when a key follows, so a value that ends right after a terminator
    // leaves no empty entry behind.
    if (!e) e = kwentry_create_with_key(reckey);
    switch (key) {
      case 0:  // the end of this entry
        pos = storage_extractvbuf(pos, end, nullptr);
        // This leaves only the switch; the test after it ends the loop. The entry is not in the
        // list yet, so the final kwentry_free releases it.
        if (!pos) break;
        if (!list) list = pbuf_create(4, 0, kwentry_free_item);
        pbuf_append(list, e);
        // The list owns the entry from here. Clearing the pointer makes the next key start a new
        // entry and keeps the final kwentry_free from freeing this one.
        e = nullptr;
        break;
      case DORV_KEY_ID:
        pos = storage_extractvbuf(pos, end, &e->qeid_s);
        break;
      case DORV_KEY_MESSAGEIDIN:
        pos = storage_unpackbuf(pos, end, &e->kw);
        break;
      case DORV_KEY_SOURCEADDR:
        pos = storage_unpackbuf(pos, end, &e->source_out);
        break;
      case DORV_KEY_DESTADDR:
        pos = storage_unpackbuf(pos, end, &e->dest_out);
        break;
      case DORV_KEY_SMSCID:
        pos = storage_unpackbuf(pos, end, &e->kw_out);
        break;
      case DORV_KEY_USERNAME:
        pos = storage_unpackbuf(pos, end, &e->username);
        break;
      case DORV_KEY_CONNECTOR:
        pos = storage_unpackbuf(pos, end, &e->connector);
        break;
      case DORV_KEY_DLR:
        pos = storage_extractvbuf(pos, end, number.get());
        // Text that is not a number becomes 0 and does not fail the entry, unlike a field that
        // does not fit.
        if (pos) e->dlr = decimal<int>(*number.get());
        break;
      case DORV_KEY_ENDSECS:
        pos = storage_extractvbuf(pos, end, number.get());
        if (pos) e->sent_at = decimal<time_t>(*number.get());
        break;
      default:  // a field this reader does not know
        // Skipping works because entry fields share one length-prefixed form. A new field must be
        // written with buffer_field too, or older readers lose their place.
        pos = storage_extractvbuf(pos, end, nullptr);
        break;
    }
    if (!pos) break;  // a field that does not fit ends the list
  }
  // After a complete value `e` is NULL here, since the last terminator cleared it.
  kwentry_free(e);  // the entry a cut value ended inside
  return list;
}

}  // extern "C"
