// The stored record codec: primitives, options, queue entries and status information (see
// storage.h; the layouts of the policy and connector records are in storage2.cpp).
#include "message/storage.h"

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storagepriv.h"

using kyt::storage::fits;
using kyt::storage::Writer;

namespace kyt::storage {

// Writes key, two-byte length and text. An empty text writes nothing at all, not even its key, so
// a reader cannot tell an empty field from an absent one. A text over STORAGE_SHORT_TEXT_MAX bytes
// is cut and logged, not refused; `record`, when given, names the record in that warning.
void Writer::short_text(int key, std::string_view text, const char *func, const char *field,
                        std::string_view record) {
  if (text.empty()) return;
  if (text.size() > STORAGE_SHORT_TEXT_MAX) {
    char number[16];
    if (!field) {
      std::snprintf(number, sizeof number, "field %d", key);
      field = number;
    }
    if (record.empty()) {
      xlog(XLOG_WARNING, "%s: %s holds %zu bytes, cut to %d\n", func, field, text.size(),
           STORAGE_SHORT_TEXT_MAX);
    } else {
      xlog(XLOG_WARNING, "%s: %s of record `%.*s' holds %zu bytes, cut to %d\n", func, field,
           static_cast<int>(record.size()), record.data(), text.size(), STORAGE_SHORT_TEXT_MAX);
    }
    // Cut only after the log calls, which report the full size.
    text = text.substr(0, STORAGE_SHORT_TEXT_MAX);
  }
  this->key(key);
  // High byte first, unlike the little-endian four-byte lengths elsewhere in the codec: 300 bytes
  // are written as 1, 44. read_counted with a width of 2 expects this order.
  byte(static_cast<int>(text.size() >> 8));
  byte(static_cast<int>(text.size() & 0xFF));
  bytes(text);
}

// The value type selects which union member is valid. A null option or a type without a case
// writes nothing, so no key is left without a value behind it.
void Writer::option(const dorv_option_t *o) {
  if (!o) return;
  switch (o->valuetype) {
    case DORV_TYPE_INT:
      value(o->key, o->valuetype, o->u.value, {});
      return;
    case DORV_TYPE_TIME:
      value(o->key, o->valuetype, static_cast<int64_t>(o->u.tm), {});
      return;
    case DORV_TYPE_INT64:
      value(o->key, o->valuetype, o->u.value64, {});
      return;
    case DORV_TYPE_STRING:
      value(o->key, o->valuetype, 0, kyt::view(o->vbuf));
      return;
    default:
      return;  // no value to keep
  }
}

// The largest header is 14 bytes: an escaped key of 5, the type byte and an 8-byte value. A type
// without a case returns before commit.
void Writer::value(int key, int type, int64_t number, std::string_view text) {
  // The key, type and value or length go in with one capacity test; a text follows.
  char *p = room(5 + 1 + 8);
  size_t n = put_key(p, key);
  switch (type) {
    case DORV_TYPE_INT:
      p[n++] = DORV_TYPE_INT;
      // Narrowed through int32_t so that a negative number keeps its two's complement form: -2
      // becomes FE FF FF FF, which read_option widens back to -2.
      n += put_le32(p + n, static_cast<uint32_t>(static_cast<int32_t>(number)));
      break;
    case DORV_TYPE_STRING:
      p[n++] = DORV_TYPE_STRING;
      n += put_le32(p + n, static_cast<uint32_t>(text.size()));
      break;
    case DORV_TYPE_TIME:
    case DORV_TYPE_INT64:
      // Both types share the 8-byte layout; only the type byte tells a time from a plain number
      // when the record is read back.
      p[n++] = static_cast<char>(type);
      n += put_le64(p + n, static_cast<uint64_t>(number));
      break;
    default:
      return;
  }
  // The header must be committed before the text is appended, since the text has to lie directly
  // behind its length.
  commit(n);
  if (type == DORV_TYPE_STRING) bytes(text);
}

// Needs four readable bytes at `p`, which callers check with fits first. `p` may have any
// alignment, hence the memcpy instead of a pointer cast.
uint32_t le32(const char *p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  // Unsigned bytes keep a value of 0x80 or more from being sign-extended into the higher bits. The
  // bytes 2C 01 00 00 give 300.
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

uint64_t le64(const char *p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Returns the position behind the option, or null when it is cut off or has an unknown type; *o
// may then be partly filled. A string is not copied: o->text points into the record and is valid
// only as long as those bytes are. A null `func` silences the log line, which packed_room uses for
// its trial pass.
const char *read_option(const char *pos, const char *end, RawOption *o, const char *func) {
  // A null from a cut-off key is not tested here but passed on, so fits has to refuse a null
  // position. The other readers depend on this too.
  pos = storage_getfieldkey(pos, end, &o->key);
  if (!fits(pos, end, 1)) return nullptr;
  o->type = static_cast<unsigned char>(*pos++);
  switch (o->type) {
    case DORV_TYPE_INT:
      if (!fits(pos, end, 4)) return nullptr;
      o->number = static_cast<int32_t>(le32(pos));
      return pos + 4;
    case DORV_TYPE_TIME:
    case DORV_TYPE_INT64:
      if (!fits(pos, end, 8)) return nullptr;
      o->number = static_cast<int64_t>(le64(pos));
      return pos + 8;
    case DORV_TYPE_STRING: {
      if (!fits(pos, end, 4)) return nullptr;
      const uint32_t len = le32(pos);
      pos += 4;
      // Lengths above INT_MAX are refused because callers pass the size on as an int.
      if (len > INT_MAX || !fits(pos, end, len)) return nullptr;
      o->text = std::string_view(pos, len);
      return pos + len;
    }
    default:
      // The length of an unknown type is unknown as well, so the reader cannot step over it and
      // the rest of the record is given up.
      if (func) xlog(XLOG_INFO, "%s: unknown value type %d\n", func, o->type);
      return nullptr;
  }
}

dorv_option_t *make_option(const RawOption &o) {
  switch (o.type) {
    case DORV_TYPE_INT:
      return dorv_option_create_int(o.key, static_cast<int>(o.number));
    case DORV_TYPE_TIME:
      return dorv_option_create_time(o.key, static_cast<time_t>(o.number));
    case DORV_TYPE_INT64:
      return dorv_option_create_int64(o.key, o.number);
    // read_option accepts four types only, so what arrives here from it is a string.
    default:
      return dorv_option_create_string(o.key, o.text.data(), static_cast<int>(o.text.size()));
  }
}

}  // namespace kyt::storage

namespace {

using kyt::storage::le32;
using kyt::storage::le64;
using kyt::storage::RawOption;

// A counted text as a view; empty for NULL or a length of 0 or less.
std::string_view counted(const void *bytes, int len) {
  // A negative length must not reach the view, where it would turn into a huge size.
  return bytes && len > 0 ? std::string_view(static_cast<const char *>(bytes), len)
                          : std::string_view();
}

// Reads a length and that many bytes; the bytes' view in *text.
const char *read_counted(const char *pos, const char *end, int width, std::string_view *text) {
  // A width of 2 reads a high-byte-first length; any other width is read as four little-endian
  // bytes, so callers pass 2 or 4.
  if (!fits(pos, end, width)) return nullptr;
  uint32_t len;
  if (width == 2) {
    const auto *u = reinterpret_cast<const unsigned char *>(pos);
    len = static_cast<uint32_t>(u[0]) << 8 | u[1];
  } else {
    len = le32(pos);
  }
  pos += width;
  if (len > INT_MAX || !fits(pos, end, len)) return nullptr;
  *text = std::string_view(pos, len);
  return pos + len;
}

void replace(vbuf_t *out, std::string_view text) {
  vbuf_init(out);
  vbuf_append2(out, text.data(), static_cast<int>(text.size()));
}

// *out must be initialised, since its old value goes to ovk_free. The copy is complete before
// that, so `text` may even point into the old string. The added NUL ends the string for C callers.
void replace(char **out, std::string_view text) {
  auto s = static_cast<char *>(ovk_malloc(text.size() + 1));
  if (!text.empty()) std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  ovk_free(*out);
  *out = s;
}

// Adds one option to the entry by itself, the path for whatever does not go into the packed block.
// An ID never becomes an option, and one that is not an INT64 is dropped.
void apply(QE *qe, const RawOption &o) {
  switch (o.key) {
    case DORV_KEY_ID:
      // The text id comes from the record key; a numeric id the text does not give is kept.
      if (o.type == DORV_TYPE_INT64) qe->id_private = o.number;
      return;
    case DORV_KEY_MESSAGEIDIN:
      // Deleted before the add below, so the last MESSAGEIDIN of a record wins.
      qe_option_delete(qe, o.key);
      break;
    default:
      break;
  }
  switch (o.type) {
    case DORV_TYPE_INT:
      qe_option_addint(qe, o.key, static_cast<int>(o.number));
      return;
    case DORV_TYPE_STRING:
      qe_option_add2(qe, o.key, o.text.data(), static_cast<int>(o.text.size()));
      return;
    case DORV_TYPE_TIME:
      qe_option_addtime(qe, o.key, static_cast<time_t>(o.number));
      return;
    default:
      qe_option_addint64(qe, o.key, o.number);
      return;
  }
}

// Whether the generic options of a whole, readable record go into one packed block of the entry,
// and the block made when they do. A record the block cannot hold as the one-by-one adds would
// build it (a key with a field as well, a repeated MESSAGEIDIN, which each add replaces) is added
// one by one.
bool packed_room(QE *qe, const char *pos, const char *end) {
  // A trial pass over the whole record: the block is begun only once every option has been read
  // and measured, so a refusal leaves the entry untouched.
  size_t bytes = 0;
  int ids_in = 0;
  while (pos < end) {
    RawOption o;
    pos = kyt::storage::read_option(pos, end, &o, nullptr);
    // A damaged record is left to the caller's own pass, which adds the options before the damage
    // and logs an unknown type.
    if (!pos) return false;
    const long n = kyt::storage::packed_size(o);
    // A negative size means the block cannot take the option. A size of 0 is no obstacle: it adds
    // no room, and qe_unpack_options sends that option through apply.
    if (n < 0 || (o.key == DORV_KEY_MESSAGEIDIN && ++ids_in > 1)) return false;
    bytes += static_cast<size_t>(n);
  }
  return kyt::storage::packed_begin(qe, bytes);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Writers

void storage_addfieldkey(vbuf_t *buf, int key) {
  if (buf) Writer(buf).key(key);
}

void storage_packint(vbuf_t *buf, int key, int value) {
  if (buf) Writer(buf).int_field(key, value);
}

void storage_packtime(vbuf_t *buf, int key, time_t value) {
  if (buf) Writer(buf).time_field(key, value);
}

void storage_packbuf(vbuf_t *buf, int key, const char *text) {
  if (buf) Writer(buf).buffer_field(key, kyt::storage::text_view(text));
}

void storage_packbuf2(vbuf_t *buf, int key, const void *bytes, int len) {
  if (buf) Writer(buf).buffer_field(key, counted(bytes, len));
}

void storage_packvbuf(vbuf_t *buf, int key, const vbuf_t *value) {
  if (buf) Writer(buf).buffer_field(key, kyt::view(value));
}

void storage_addfield(vbuf_t *buf, int key, const char *text) {
  // __func__ is this wrapper's name, so a warning about a cut text shows which entry point was
  // used.
  if (buf) Writer(buf).short_text(key, kyt::storage::text_view(text), __func__);
}

void storage_addfield2(vbuf_t *buf, int key, const char *text, int len) {
  if (buf) Writer(buf).short_text(key, counted(text, len), __func__);
}

void storage_addfield_vbuf(vbuf_t *buf, int key, const vbuf_t *value) {
  if (buf) Writer(buf).short_text(key, kyt::view(value), __func__);
}

void storage_packoption(vbuf_t *buf, const dorv_option_t *option) {
  if (buf) Writer(buf).option(option);
}

// ---------------------------------------------------------------------------------------------
// Readers

const char *storage_getfieldkey(const char *pos, const char *end, int *key) {
  // Keys 0 to 254 take one byte. 0xFF announces a four-byte key, high byte first: key 300 is FF 00
  // 00 01 2C. *key is left alone on failure.
  if (!fits(pos, end, 1)) return nullptr;
  const auto first = static_cast<unsigned char>(*pos);
  if (first != 0xFF) {
    *key = first;
    return pos + 1;
  }
  if (!fits(pos + 1, end, 4)) return nullptr;
  // Widened to uint32_t before shifting, because a first byte of 0x80 or more shifted by 24 would
  // overflow an int.
  const auto *u = reinterpret_cast<const unsigned char *>(pos + 1);
  *key = static_cast<int>(static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
                          static_cast<uint32_t>(u[2]) << 8 | u[3]);
  return pos + 5;
}

const char *storage_unpack_int4(const char *pos, const char *end, int *value) {
  if (!fits(pos, end, 4)) return nullptr;
  *value = static_cast<int32_t>(le32(pos));
  return pos + 4;
}

const char *storage_unpack_int8(const char *pos, const char *end, int64_t *value) {
  if (!fits(pos, end, 8)) return nullptr;
  *value = static_cast<int64_t>(le64(pos));
  return pos + 8;
}

const char *storage_unpack_time_t(const char *pos, const char *end, time_t *value) {
  // Stored times are 8 bytes wide whatever the size of time_t, so the value is read into an
  // int64_t first.
  int64_t v = 0;
  pos = storage_unpack_int8(pos, end, &v);
  if (pos) *value = static_cast<time_t>(v);
  return pos;
}

const char *storage_unpack_suseconds_t(const char *pos, const char *end, suseconds_t *value) {
  // Four bytes suffice, as microseconds stay below one million.
  int v = 0;
  pos = storage_unpack_int4(pos, end, &v);
  if (pos) *value = v;
  return pos;
}

const char *storage_unpack_int2(const char *pos, const char *end, int *value) {
  if (!fits(pos, end, 2)) return nullptr;
  // High byte first and unsigned, 0 to 65535, whereas storage_unpack_int4 reads little-endian and
  // signed.
  const auto *u = reinterpret_cast<const unsigned char *>(pos);
  *value = u[0] << 8 | u[1];
  return pos + 2;
}

const char *storage_unpack_vbuf_64k(const char *pos, const char *end, vbuf_t *out) {
  std::string_view text;
  pos = read_counted(pos, end, 2, &text);
  // A null `out` still checks the field and moves past it, which lets a caller skip it.
  if (pos && out) replace(out, text);
  return pos;
}

const char *storage_unpack_string_64k(const char *pos, const char *end, char **out) {
  std::string_view text;
  pos = read_counted(pos, end, 2, &text);
  if (pos && out) replace(out, text);
  return pos;
}

const char *storage_extractvbuf(const char *pos, const char *end, vbuf_t *out) {
  std::string_view text;
  pos = read_counted(pos, end, 4, &text);
  if (pos && out) replace(out, text);
  return pos;
}

const char *storage_extractvbufp(const char *pos, const char *end, vbuf_t **out) {
  std::string_view text;
  pos = read_counted(pos, end, 4, &text);
  if (pos && out) vbuf_setvbuf(out, text.data(), static_cast<int>(text.size()));
  return pos;
}

const char *storage_unpackbuf(const char *pos, const char *end, char **out) {
  std::string_view text;
  pos = read_counted(pos, end, 4, &text);
  if (pos && out) replace(out, text);
  return pos;
}

const char *storage_extractoption(const char *pos, const char *end, dorv_option_t **option) {
  RawOption o;
  pos = kyt::storage::read_option(pos, end, &o, __func__);
  if (!pos) return nullptr;
  if (option) *option = kyt::storage::make_option(o);
  return pos;
}

// ---------------------------------------------------------------------------------------------
// Queue entries

void storage_pack_qe(vbuf_t *buf, QE *qe) {
  if (!buf) return;
  Writer w(buf);
  // The flag word is written even for a null entry, which packs as four zero bytes. It precedes
  // the first field key, so a reader must step over it before reading fields.
  w.le32(qe && (qe->flags & QE_FLAG_UNROUTED) ? STORAGE_QE_UNROUTED : 0);
  if (qe) kyt::storage::pack_qe_fields(qe, &w);
}

// An empty record is valid and gives 0. On -1 the options read before the damage stay in the
// entry. With a null `qe` the bytes are only checked.
int qe_unpack_options(QE *qe, const char *bytes, int len) {
  if (!bytes || len <= 0) return 0;
  const char *pos = bytes;
  const char *const end = bytes + len;
  // Must come before the loop: it sizes and begins the block that packed_add fills, from the same
  // bytes.
  const bool pack = qe && packed_room(qe, pos, end);
  while (pos < end) {
    RawOption o;
    pos = kyt::storage::read_option(pos, end, &o, __func__);
    if (!pos) return -1;
    if (pack && kyt::storage::packed_size(o) > 0) {
      kyt::storage::packed_add(qe, o);
    } else if (qe) {
      apply(qe, o);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Status information

void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *qi) {
  if (!buf || !qi) return;
  Writer w(buf);
  w.time_field(DORV_KEY_STARTSECS, qi->startsecs);
  w.int_field(DORV_KEY_STATUS, qi->status);
  w.buffer_field(DORV_KEY_USERNAME, kyt::view(qi->username));
}

// Unlike qe_unpack_options, an empty record is an error here. Fields missing from the record keep
// the value *qi had before, and fields read ahead of a failure are already stored.
int storage_unpack_qeinfo(qeinfo_t *qi, const char *bytes, int len) {
  if (!qi || !bytes || len <= 0) return -1;
  const char *pos = bytes;
  const char *const end = bytes + len;
  while (pos < end) {
    // Preset so that the switch has a defined key when storage_getfieldkey fails and leaves it
    // unset.
    int key = 0;
    pos = storage_getfieldkey(pos, end, &key);
    switch (key) {
      case DORV_KEY_STARTSECS:
        pos = storage_unpack_time_t(pos, end, &qi->startsecs);
        break;
      case DORV_KEY_STATUS:
        pos = storage_unpack_int4(pos, end, &qi->status);
        break;
      case DORV_KEY_USERNAME:
        pos = storage_extractvbuf(pos, end, &qi->username);
        break;
      default:
        // These fields carry no type byte, so an unknown one cannot be stepped over. New fields
        // therefore belong behind the known ones, or this reader would miss those that follow. A
        // null position means the key itself was cut off.
        return pos ? 0 : -1;  // a field of a later writer ends what this reader knows
    }
    if (!pos) return -1;
  }
  return 0;
}

}  // extern "C"
