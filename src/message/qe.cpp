// The queue entry: creation and release, the routing of every keyword to its place, reads,
// deletion, the record order, the queue order and the XML record.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/dns.h"
#include "foundation/hex.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/mmstype.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storagepriv.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Places

constexpr int kMaxKey = 230;

constexpr std::array<qe_place_t, kMaxKey> make_places() {
  std::array<qe_place_t, kMaxKey> p{};
  for (int k : {3, 4, 9, 10, 18, 19, 25, 27, 28, 32, 36, 42, 61, 93, 94, 113, 118, 133}) {
    p[k] = QE_PLACE_CACHED_INT;
  }
  for (int k : {2, 5, 8, 16, 22, 38, 59, 64, 134, 135, 191, 192, 201}) p[k] = QE_PLACE_CACHED_TEXT;
  for (int k : {6, 12, 73, 74, 75}) p[k] = QE_PLACE_UDH;
  for (int k : {1, 14, 17, 34, 95, 96, 119}) p[k] = QE_PLACE_FIELD;
  p[20] = p[91] = QE_PLACE_FIELD_AND_GENERIC;
  return p;
}

constexpr std::array<qe_place_t, kMaxKey> places = make_places();

qe_place_t place_of(int key) {
  return key > 0 && key < kMaxKey ? places[static_cast<size_t>(key)] : QE_PLACE_GENERIC;
}

// Keys whose text is read as a number when set from text (CHARCODE reads a charset name).
bool reads_number(int key) {
  switch (place_of(key)) {
    case QE_PLACE_CACHED_INT:
      return key != DORV_KEY_CHARCODE;
    case QE_PLACE_UDH:
    case QE_PLACE_FIELD_AND_GENERIC:
      return true;
    case QE_PLACE_FIELD:
      return key == DORV_KEY_ENDSECS || key == DORV_KEY_ENDMSECS;
    default:
      return false;
  }
}

// Text-valued places: the cached texts, ID, UDH, REMOTEIP and XUSERNAME.
bool takes_text(int key) {
  return place_of(key) == QE_PLACE_CACHED_TEXT || key == DORV_KEY_ID || key == DORV_KEY_UDH ||
         key == DORV_KEY_REMOTEIP || key == DORV_KEY_XUSERNAME;
}

// ---------------------------------------------------------------------------------------------
// Cached options in slots

// The slot of each cached key; -1 for the others.
}  // namespace

extern "C" constexpr int qe_cached_keys[QE_CACHED_KEYS] = {
    2,  3,  4,  5,  8,  9,  10, 16,  18,  19,  22,  25,  27,  28,  32, 36,
    38, 42, 59, 61, 64, 93, 94, 113, 118, 133, 134, 135, 191, 192, 201};

namespace {

constexpr std::array<int8_t, kMaxKey> make_slot_index() {
  std::array<int8_t, kMaxKey> index{};
  for (auto &i : index) i = -1;
  for (size_t i = 0; i < QE_CACHED_KEYS; i++) {
    index[static_cast<size_t>(qe_cached_keys[i])] = static_cast<int8_t>(i);
  }
  return index;
}

constexpr std::array<int8_t, kMaxKey> slot_index = make_slot_index();

int slot_of(int key) {
  return key > 0 && key < kMaxKey ? slot_index[static_cast<size_t>(key)] : -1;
}

// A slot's meta byte: the value type plus one in bits 0-2, the state in bits 3-4, live in bit 5,
// text in the arena in bit 6, value in a wide cell in bit 7. A zero byte is an option just
// initialised: no value, NEW, deleted.
constexpr uint8_t kMetaType = 0x7;
constexpr int kMetaStateShift = 3;
constexpr uint8_t kMetaState = 0x3 << kMetaStateShift;
constexpr uint8_t kMetaLive = 0x20;
constexpr uint8_t kMetaArena = 0x40;
constexpr uint8_t kMetaWide = 0x80;

dorv_type_t slot_type(uint8_t meta) { return static_cast<dorv_type_t>((meta & kMetaType) - 1); }

// NEW is kept as 0, the state of a zeroed slot.
uint8_t state_bits(dorv_state_t s) {
  return s == DORV_STATE_NEW ? 0 : static_cast<uint8_t>(static_cast<int>(s) << kMetaStateShift);
}

dorv_state_t slot_state(uint8_t meta) {
  const int s = (meta & kMetaState) >> kMetaStateShift;
  return s == 0 ? DORV_STATE_NEW : static_cast<dorv_state_t>(s);
}

// Texts. The texts of an entry go into its arena while it has room: one allocation for the
// addresses, the text and the names a message carries, where a block each would cost a chunk
// header and rounding each. Arena bytes are never moved or reused while the entry lives (a text
// read stays valid until its attribute changes), except the last text's, taken back when that
// text changes. Longer texts, and texts once the arena is full, get a block of their own: a
// uint32_t length, the bytes, a NUL, its address in a wide cell. An arena slot holds
// offset << 16 | length; 0 outside the arena and the cells is empty.
constexpr uint32_t kArenaSize = 120;  // the texts of a typical SMS fit

// The arena is part of the entry's own block (qe_alloc).
char *arena_of(const QE *qe) {
  return const_cast<char *>(reinterpret_cast<const char *>(qe)) + sizeof(QE) + sizeof(mutex_t);
}

char *block_create(std::string_view t) {
  const uint32_t n = static_cast<uint32_t>(t.size());
  auto b = static_cast<char *>(ovk_malloc(sizeof n + t.size() + 1));
  std::memcpy(b, &n, sizeof n);
  std::memcpy(b + sizeof n, t.data(), t.size());
  b[sizeof n + t.size()] = '\0';
  return b;
}

std::string_view block_view(const char *b) {
  if (!b) return {};
  uint32_t n = 0;
  std::memcpy(&n, b, sizeof n);
  return {b + sizeof n, n};
}

// A slot of an entry: the 31 cached options, then REMOTEIP and XUSERNAME (texts only).
constexpr int kRemoteipSlot = QE_CACHED_KEYS;
constexpr int kXusernameSlot = QE_CACHED_KEYS + 1;
constexpr int kSlots = QE_SLOTS;

struct SlotRef {
  QE *qe;
  int i;

  qe_slot_t *slot() const { return &qe->cached[i]; }
  uint8_t &meta() const { return qe->cached_meta[i]; }
  dorv_type_t type() const { return slot_type(meta()); }
  bool is_live() const { return (meta() & kMetaLive) != 0; }
  bool in_arena() const { return (meta() & kMetaArena) != 0; }
  bool is_wide() const { return (meta() & kMetaWide) != 0; }

  // The wide cell of a wide slot.
  int64_t *cell() const {
    const uint32_t c = *slot();
    return c < QE_WIDE_CELLS ? &qe->wide[c] : &qe->wide_more[c - QE_WIDE_CELLS];
  }
  // The value as 64 bits: a number, or the address of a text block.
  int64_t value() const { return is_wide() ? *cell() : static_cast<int32_t>(*slot()); }
  char *block() const {
    return is_wide() ? reinterpret_cast<char *>(static_cast<intptr_t>(*cell())) : nullptr;
  }
  // Gives the wide cell back; the slot holds 0.
  void release_cell() {
    if (!is_wide()) return;
    const uint32_t c = *slot();
    if (c < QE_WIDE_CELLS) qe->wide_used = static_cast<uint8_t>(qe->wide_used & ~(1u << c));
    meta() = static_cast<uint8_t>(meta() & ~kMetaWide);
    *slot() = 0;
  }
  // Stores the value in the slot when `narrow` allows and it fits, else in a wide cell (the
  // slot's own, else a free one of the entry, else the slot's in wide_more). The cell is written
  // before the slot names it.
  void put_value(int64_t v, bool narrow) {
    if (narrow && v >= INT32_MIN && v <= INT32_MAX) {
      release_cell();
      *slot() = static_cast<uint32_t>(static_cast<int32_t>(v));
      return;
    }
    if (is_wide()) {
      *cell() = v;
      return;
    }
    uint32_t c = 0;
    while (c < QE_WIDE_CELLS && (qe->wide_used & (1u << c))) c++;
    if (c < QE_WIDE_CELLS) {
      qe->wide_used = static_cast<uint8_t>(qe->wide_used | (1u << c));
      qe->wide[c] = v;
    } else {
      if (!qe->wide_more) {
        qe->wide_more = static_cast<int64_t *>(ovk_calloc(QE_SLOTS, sizeof(int64_t)));
      }
      c = QE_WIDE_CELLS + static_cast<uint32_t>(i);
      qe->wide_more[i] = v;
    }
    *slot() = c;
    meta() |= kMetaWide;
  }

  std::string_view text() const {
    if (type() != DORV_TYPE_STRING) return {};
    if (!in_arena()) return block_view(block());
    const uint32_t v = *slot();
    return {qe->texts + (v >> 16), static_cast<size_t>(v & 0xffffu)};
  }
  std::string_view live_text() const { return is_live() ? text() : std::string_view(); }
  // Lets the text go: its block freed, or its arena bytes taken back when they are the last.
  void drop_text() {
    if (type() != DORV_TYPE_STRING) return;
    if (in_arena()) {
      const uint32_t v = *slot();
      const uint32_t offset = v >> 16;
      if (offset + (v & 0xffffu) + 1 == qe->texts_used)
        qe->texts_used = static_cast<uint16_t>(offset);
      meta() = static_cast<uint8_t>(meta() & ~kMetaArena);
    } else {
      ovk_free(block());
      release_cell();
    }
    *slot() = 0;
  }
  // Places a text in a slot whose text was dropped.
  void put_text(std::string_view t) {
    if (t.empty()) {
      *slot() = 0;
      return;
    }
    if (t.size() + 1 <= kArenaSize - qe->texts_used) {
      const uint32_t offset = qe->texts_used;
      std::memcpy(qe->texts + offset, t.data(), t.size());
      qe->texts[offset + t.size()] = '\0';
      qe->texts_used = static_cast<uint16_t>(offset + t.size() + 1);
      *slot() = (offset << 16) | static_cast<uint32_t>(t.size());
      meta() |= kMetaArena;
      return;
    }
    put_value(static_cast<int64_t>(reinterpret_cast<intptr_t>(block_create(t))), false);
  }

  // A value of another type lets the old one go: a text, or a number's wide cell.
  void set_type(dorv_type_t t) {
    if (type() == DORV_TYPE_STRING) {
      if (t != DORV_TYPE_STRING) drop_text();
    } else if (t == DORV_TYPE_STRING) {
      release_cell();
      *slot() = 0;
    }
    meta() = static_cast<uint8_t>((meta() & ~kMetaType) | (static_cast<int>(t) + 1));
  }
  void set_deleted(bool deleted) {
    meta() = static_cast<uint8_t>(deleted ? meta() & ~kMetaLive : meta() | kMetaLive);
  }
  void set_state(dorv_state_t s) {
    meta() = static_cast<uint8_t>((meta() & ~kMetaState) | state_bits(s));
  }
  void mark_changed() {
    if (slot_state(meta()) != DORV_STATE_NEW) set_state(DORV_STATE_UPDATED);
  }
  // The setters keep the dorv_option_set* rules: the deleted bit goes, a changed value makes a
  // SAVED option UPDATED, the same value of the same type changes nothing else.
  void set_number(dorv_type_t t, int64_t v) {
    set_deleted(false);
    if (type() == t && value() == v) return;
    set_type(t);
    put_value(v, true);
    mark_changed();
  }
  void set_text(std::string_view t) {
    set_deleted(false);
    const std::string_view old = text();
    if (type() == DORV_TYPE_STRING && old == t) return;
    const bool part_of_old = !old.empty() && t.data() >= old.data() && t.data() < old.end();
    set_type(DORV_TYPE_STRING);
    if (part_of_old) {
      kyt::StackVbuf<256> copy(t);
      drop_text();
      put_text(copy.view());
    } else {
      drop_text();
      put_text(t);
    }
    mark_changed();
  }
  // dorv_option_getint64 without the option object; texts go through one.
  int64_t get64(int64_t def) const;
  int getint(int def) const {
    if (!is_live()) return def;
    switch (type()) {
      case DORV_TYPE_INT:
      case DORV_TYPE_TIME:
        return static_cast<int>(value());
      case DORV_TYPE_INT64:
        return static_cast<int>(std::clamp<int64_t>(value(), INT_MIN, INT_MAX));
      case DORV_TYPE_STRING:
        return static_cast<int>(std::clamp<int64_t>(get64(def), INT_MIN, INT_MAX));
      default:
        return def;
    }
  }
  time_t gettime(time_t def) const {
    if (!is_live() || type() == DORV_TYPE_NONE) return def;
    return static_cast<time_t>(get64(static_cast<int64_t>(def)));
  }
  // The slot into an option object just initialised with its key, for the dorv_option_*
  // functions and visitors.
  void load(dorv_option_t *o) const {
    switch (type()) {
      case DORV_TYPE_INT:
        dorv_option_setint(o, static_cast<int>(value()));
        break;
      case DORV_TYPE_INT64:
        dorv_option_setint64(o, value());
        break;
      case DORV_TYPE_TIME:
        dorv_option_settime(o, static_cast<time_t>(value()));
        break;
      case DORV_TYPE_STRING: {
        const std::string_view t = text();
        dorv_option_setstring(o, t.data(), static_cast<int>(t.size()));
        break;
      }
      case DORV_TYPE_NONE:
        break;
    }
    o->state = slot_state(meta());
    dorv_option_setdeleted(o, !is_live());
  }
  // Takes back what a visitor may have changed in a loaded option. Only what changed is
  // written: threads that read other options of the entry may run meanwhile.
  void store(const dorv_option_t *o) {
    switch (o->valuetype) {
      case DORV_TYPE_INT:
        if (type() != DORV_TYPE_INT || value() != o->u.value) {
          set_number(DORV_TYPE_INT, o->u.value);
        }
        break;
      case DORV_TYPE_INT64:
        if (type() != DORV_TYPE_INT64 || value() != o->u.value64) {
          set_number(DORV_TYPE_INT64, o->u.value64);
        }
        break;
      case DORV_TYPE_TIME:
        if (type() != DORV_TYPE_TIME || value() != static_cast<int64_t>(o->u.tm)) {
          set_number(DORV_TYPE_TIME, static_cast<int64_t>(o->u.tm));
        }
        break;
      case DORV_TYPE_STRING:
        if (type() != DORV_TYPE_STRING || text() != kyt::view(o->vbuf))
          set_text(kyt::view(o->vbuf));
        break;
      case DORV_TYPE_NONE:
        break;
    }
    const uint8_t m =
        static_cast<uint8_t>((meta() & ~(kMetaState | kMetaLive)) | state_bits(o->state) |
                             ((o->flags & DORV_OPTION_DELETED) ? 0 : kMetaLive));
    if (m != meta()) meta() = m;
  }
};

int64_t SlotRef::get64(int64_t def) const {
  if (!is_live()) return def;
  switch (type()) {
    case DORV_TYPE_INT:
    case DORV_TYPE_TIME:
    case DORV_TYPE_INT64:
      return value();
    case DORV_TYPE_STRING: {
      dorv_option_t o;
      char storage[64];
      dorv_option_init_with_key(&o, 0);
      vbuf_initbuf(&o.vbuf, storage, sizeof storage);
      const std::string_view t = text();
      dorv_option_setstring(&o, t.data(), static_cast<int>(t.size()));
      const int64_t v = dorv_option_getint64(&o, def);
      dorv_option_clear(&o);
      return v;
    }
    default:
      return def;
  }
}

// The slot of a cached key; a slot of no entry for the others.
SlotRef cached(const QE *qe, int key) {
  const int i = slot_of(key);
  return {i < 0 ? nullptr : const_cast<QE *>(qe), i};
}

// REMOTEIP and XUSERNAME: texts without state, set while non-empty.
SlotRef field_text(const QE *qe, int key) {
  return {const_cast<QE *>(qe), key == DORV_KEY_REMOTEIP ? kRemoteipSlot : kXusernameSlot};
}

void field_text_set(QE *qe, int key, std::string_view t) {
  SlotRef f = field_text(qe, key);
  f.set_text(t);
  f.set_state(DORV_STATE_NEW);
}

// The text of a live cached text option, as dorv_option_get2 gives it.
const char *text_get(const SlotRef &o, int *len) {
  if (len) *len = 0;
  if (!o.is_live()) return nullptr;
  const std::string_view t = o.text();
  if (len) *len = static_cast<int>(t.size());
  return t.empty() ? "" : t.data();
}

bool live(const dorv_option_t *o) { return o && !(o->flags & DORV_OPTION_DELETED); }

// The UDH field of a port or concatenation keyword.
int *udh_field(udh_t *u, int key) {
  switch (key) {
    case 6:
      return &u->sourceport;
    case 12:
      return &u->destport;
    case 73:
      return &u->concatref;
    case 74:
      return &u->concatseq;
    default:
      return &u->concatmax;
  }
}

// The number a text begins with, after white space and a sign: "0x" hexadecimal, a leading 0
// octal, else decimal (strtoll's base 0 over counted bytes). Values beyond 64 bits saturate.
bool parse_auto(std::string_view t, int64_t *out) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) i++;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
  };
  unsigned base = 10;
  if (i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') &&
      digit(t[i + 2]) < 16) {
    base = 16;
    i += 2;
  } else if (i < t.size() && t[i] == '0') {
    base = 8;
  }
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  uint64_t v = 0;
  bool any = false;
  for (; i < t.size(); i++) {
    const unsigned d = static_cast<unsigned>(digit(t[i]));
    if (d >= base) break;
    any = true;
    v = v > (limit - d) / base ? limit : v * base + d;
  }
  if (!any) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int clamp_int(int64_t v) {
  return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Never a null data pointer: the empty text is "" (memcpy and friends may not see NULL).
std::string_view view_of(const char *text, int len) {
  return text && len > 0 ? std::string_view(text, static_cast<size_t>(len)) : std::string_view("");
}

// The text id: inline, or in its block when too long (queuetype.h).
bool id_in_block(const QE *qe) { return qe->id_s[QE_ID_INLINE - 1] != '\0'; }

const char *id_text(const QE *qe) {
  if (!id_in_block(qe)) return qe->id_s;
  const char *block;
  std::memcpy(&block, qe->id_s, sizeof block);
  return block;
}

void id_release(QE *qe) {
  if (id_in_block(qe)) ovk_free(const_cast<char *>(id_text(qe)));
  std::memset(qe->id_s, 0, sizeof qe->id_s);
}

// At most QE_ID_SIZE - 1 bytes of the text.
void id_store(QE *qe, std::string_view t) {
  if (t.size() >= QE_ID_SIZE) t = t.substr(0, QE_ID_SIZE - 1);
  id_release(qe);
  if (t.size() < QE_ID_INLINE) {
    std::memcpy(qe->id_s, t.data(), t.size());
    return;
  }
  char *block = xstrndup(t.data(), t.size());
  std::memcpy(qe->id_s, &block, sizeof block);
  qe->id_s[QE_ID_INLINE - 1] = 1;
}

void set_id_number(QE *qe, int64_t id) {
  qe->id_private = id;
  char digits[24];
  const char *end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  id_store(qe, std::string_view(digits, static_cast<size_t>(end - digits)));
}

void set_udh_from(QE *qe, std::string_view bytes) {
  int consumed = 0;
  qe->udh = udh_parse(qe->udh, bytes.data(), &consumed, static_cast<int>(bytes.size()));
}

// A charset name or number of counted text; 3 (ISO-8859-1) when it names none.
int charcode_of(std::string_view t) {
  char name[64];
  if (t.size() >= sizeof name) return CHARSET_LATIN1;
  std::memcpy(name, t.data(), t.size());
  name[t.size()] = '\0';
  const int code = charcode_parse(name);
  return code < 0 ? CHARSET_LATIN1 : code;
}

void warn_messagelen(const char *caller, const QE *qe, int value) {
  xlog(XLOG_WARNING, "%s: Trying to set message len to %d on message %s\n", caller, value,
       id_text(qe));
}

// Text for a text-valued place (step 3 of setting from text).
void set_text_place(QE *qe, int key, std::string_view t) {
  switch (key) {
    case DORV_KEY_ID: {
      int64_t id = 0;
      parse_auto(t, &id);
      set_id_number(qe, id);
      return;
    }
    case DORV_KEY_UDH:
      set_udh_from(qe, t);
      return;
    case DORV_KEY_REMOTEIP:
      field_text_set(qe, key, t);
      return;
    case DORV_KEY_XUSERNAME:
      field_text_set(qe, key, t);
      return;
    default:
      cached(qe, key).set_text(t);
  }
}

// ---------------------------------------------------------------------------------------------
// The generic set as loaded

// A temporary option with its text in the caller's storage: nothing is allocated for texts that
// fit.
template <size_t N>
struct TempOption {
  dorv_option_t o;
  char storage[N];
  explicit TempOption(int key) {
    dorv_option_init_with_key(&o, key);
    vbuf_initbuf(&o.vbuf, storage, static_cast<int>(N));
  }
  ~TempOption() { dorv_option_clear(&o); }
  TempOption(const TempOption &) = delete;
  TempOption &operator=(const TempOption &) = delete;
};

// An entry rebuilt from its stored record keeps its generic options in one block, as it read
// them, until something changes the set or needs its option objects: a queued entry seldom does
// before it is sent, and a block costs a fraction of an option object per option. A new entry
// starts one with its first generic option, and options added while nothing else changes the set
// are appended to it (a receipt's half-dozen cost one allocation, not one or two apiece). What is
// in the block never changes and the block never moves; once the set is unpacked it is only kept
// (texts read from it stay valid until the entry goes) and marked so. Layout: a uint32_t of bytes
// used, a uint32_t unpacked mark, a uint32_t of bytes it has room for, then per option an int32_t
// key, a type byte, a uint32_t text length, the text and a NUL. A number is kept as its decimal
// text only (the text its option object gives) and read back from it. Every option in it is live
// and NEW.
constexpr size_t kPackedHead = 12;
// The room a new entry's block is made with: a receipt's options with some to spare.
constexpr uint32_t kFreshPackedBytes = 192;
constexpr size_t kRecordHead = 4 + 1 + 4;

struct PackedOption {
  int key = 0;
  dorv_type_t type = DORV_TYPE_NONE;
  std::string_view text;
  // Read from the text only when asked: a walk passes most options by on their key.
  int64_t number() const {
    int64_t v = 0;
    if (type != DORV_TYPE_STRING) std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  }
};

uint32_t packed_u32(const char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool packed_live(const QE *qe) { return qe && qe->packed && packed_u32(qe->packed + 4) == 0; }

// Calls f(option) for each option in order until it returns true; true when one did.
template <class F>
bool packed_each(const QE *qe, F f) {
  if (!packed_live(qe)) return false;
  const char *p = qe->packed + kPackedHead;
  const char *const end = qe->packed + packed_u32(qe->packed);
  while (p < end) {
    PackedOption o;
    int32_t key;
    std::memcpy(&key, p, sizeof key);
    o.key = key;
    o.type = static_cast<dorv_type_t>(static_cast<signed char>(p[4]));
    const uint32_t len = packed_u32(p + 5);
    p += kRecordHead;
    o.text = std::string_view(p, len);
    p += len + 1;
    if (f(o)) return true;
  }
  return false;
}

// The option type an option of the record becomes in the set: an INT64 within the int range is
// an INT, as qe_option_addint64 makes it.
dorv_type_t packed_type(int type, int64_t number) {
  if (type == DORV_TYPE_INT64 && number >= INT_MIN && number <= INT_MAX) return DORV_TYPE_INT;
  return static_cast<dorv_type_t>(type);
}

// The value an option of that type holds: an INT keeps the low 32 bits, as the record reader
// gives them.
int64_t packed_number(dorv_type_t type, int64_t number) {
  return type == DORV_TYPE_INT ? static_cast<int>(number) : number;
}

size_t decimal_length(int64_t v) {
  char digits[24];
  return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
}

// Gives `o` (just initialised with the key) a packed option's value, NEW and live.
void packed_load(const PackedOption &p, dorv_option_t *o) {
  switch (p.type) {
    case DORV_TYPE_INT:
      dorv_option_setint(o, static_cast<int>(p.number()));
      break;
    case DORV_TYPE_INT64:
      dorv_option_setint64(o, p.number());
      break;
    case DORV_TYPE_TIME:
      dorv_option_settime(o, static_cast<time_t>(p.number()));
      break;
    default:
      dorv_option_setstring(o, p.text.data(), static_cast<int>(p.text.size()));
      break;
  }
  o->state = DORV_STATE_NEW;
}

// A summary of the generic set's keys (QE.generic_keys), so that a look for a key the set lacks
// walks none of its option objects: each is an allocation of its own, a cache miss apiece in an
// entry another thread made, and the queue's walks look for keys most entries lack. Bit
// key % kKeyBits of the keys of every option (deleted ones too), the set's size at the time in the
// bits above, and kSummaryMade; 0 until a look works it out. Whoever takes the set to change it
// (generic) clears it first; a size that differs from the set's makes a look work it out again.
// Looks may run in several threads at once: they store the same value.
constexpr unsigned kKeyBits = 47;
constexpr uint64_t kSummaryMade = 1ull << 63;
constexpr unsigned kSizeShift = kKeyBits;
constexpr uint64_t kSizeMask = 0xffff;

uint64_t key_bit(int key) { return 1ull << (static_cast<unsigned>(key) % kKeyBits); }

// A set still in its block is summed up by its keys too, its size then the bytes the block uses:
// appends only ever add to those.
bool generic_may_hold(const QE *qe, int key) {
  const dorv_oh_t &oh = qe->oh;
  const bool packed = packed_live(qe);
  uint64_t s = __atomic_load_n(&qe->generic_keys, __ATOMIC_RELAXED);
  const uint64_t size =
      (packed ? packed_u32(qe->packed) : static_cast<uint64_t>(oh.noptions)) & kSizeMask;
  if (!(s & kSummaryMade) || ((s >> kSizeShift) & kSizeMask) != size) {
    s = kSummaryMade | (size << kSizeShift);
    if (packed) {
      packed_each(qe, [&s](const PackedOption &p) {
        s |= key_bit(p.key);
        return false;
      });
    } else {
      for (int i = 0; i < oh.noptions; i++) s |= key_bit(oh.options[i]->key);
    }
    __atomic_store_n(&const_cast<QE *>(qe)->generic_keys, s, __ATOMIC_RELAXED);
  }
  return (s & key_bit(key)) != 0;
}

// The first live option of a generic key in the unpacked set, or NULL.
const dorv_option_t *generic_get(const QE *qe, int key) {
  if (qe->oh.noptions == 0 || !generic_may_hold(qe, key)) return nullptr;
  return dorv_option_get0(&qe->oh, key);
}

// The first live option of a generic key, as an option object for the call: f(o), o NULL for none.
template <class F>
auto with_generic(const QE *qe, int key, F f) {
  if (!packed_live(qe)) return f(generic_get(qe, key));
  if (!generic_may_hold(qe, key)) return f(static_cast<const dorv_option_t *>(nullptr));
  TempOption<64> t(key);
  const bool found = packed_each(qe, [&](const PackedOption &p) {
    if (p.key != key) return false;
    packed_load(p, &t.o);
    return true;
  });
  return f(found ? static_cast<const dorv_option_t *>(&t.o) : nullptr);
}

// The generic set as option objects, unpacked first when it is still a block: for every change and
// for whoever needs the objects.
dorv_oh_t *generic(QE *qe) {
  __atomic_store_n(&qe->generic_keys, 0, __ATOMIC_RELAXED);
  if (!packed_live(qe)) return &qe->oh;
  packed_each(qe, [qe](const PackedOption &p) {
    dorv_option_t *o = dorv_option_create(p.key);
    packed_load(p, o);
    dorv_oh_add0(&qe->oh, o);
    return false;
  });
  const uint32_t unpacked = 1;
  std::memcpy(qe->packed + 4, &unpacked, sizeof unpacked);
  return &qe->oh;
}

// The options of a set that is still a block (of `key`, or all for 0), each lent to func as an
// option object for the call; false (nothing visited) for a set of option objects.
bool visit_packed(const QE *qe, int key, qe_option_func_t func, void *arg) {
  if (!packed_live(qe)) return false;
  if (key != 0 && !generic_may_hold(qe, key)) return true;
  return !packed_each(qe, [&](const PackedOption &p) {
    if (key != 0 && p.key != key) return false;
    TempOption<256> t(p.key);
    packed_load(p, &t.o);
    func(&t.o, arg);
    return false;
  });
}

bool packed_has(const QE *qe, int key) {
  if (!packed_live(qe) || !generic_may_hold(qe, key)) return false;
  return packed_each(qe, [key](const PackedOption &p) { return p.key == key; });
}

}  // namespace

long kyt::storage::packed_size(const RawOption &o) {
  if (o.key <= 0) return 0;
  switch (place_of(o.key)) {
    case QE_PLACE_GENERIC:
      break;
    case QE_PLACE_FIELD_AND_GENERIC:
      return -1;
    default:
      return 0;
  }
  // MESSAGE_NOT_PERSISTED is read from the set's objects only; no store holds it.
  if (o.key == DORV_KEY_MESSAGELEN || o.key == DORV_KEY_MESSAGE_NOT_PERSISTED) return -1;
  const dorv_type_t type = packed_type(o.type, o.number);
  if (type == DORV_TYPE_STRING) return static_cast<long>(kRecordHead + o.text.size() + 1);
  return static_cast<long>(kRecordHead + decimal_length(packed_number(type, o.number)) + 1);
}

bool kyt::storage::packed_begin(QE *qe, size_t bytes) {
  if (!qe || qe->packed || qe->oh.noptions > 0 || bytes == 0) return false;
  qe->packed = static_cast<char *>(ovk_malloc(kPackedHead + bytes));
  const uint32_t head[3] = {static_cast<uint32_t>(kPackedHead), 0,
                            static_cast<uint32_t>(kPackedHead + bytes)};
  std::memcpy(qe->packed, head, sizeof head);
  return true;
}

void kyt::storage::packed_add(QE *qe, const RawOption &o) {
  char *const p = qe->packed + packed_u32(qe->packed);
  const dorv_type_t type = packed_type(o.type, o.number);
  const int32_t key = o.key;
  const int64_t number = packed_number(type, o.number);
  char digits[24];
  std::string_view text = o.text;
  if (type != DORV_TYPE_STRING) {
    const char *const digits_end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text = std::string_view(digits, static_cast<size_t>(digits_end - digits));
  }
  const uint32_t len = static_cast<uint32_t>(text.size());
  std::memcpy(p, &key, sizeof key);
  p[4] = static_cast<char>(type);
  std::memcpy(p + 5, &len, sizeof len);
  size_t n = kRecordHead;
  if (len > 0) std::memcpy(p + n, text.data(), len);
  n += len;
  p[n++] = '\0';
  const uint32_t used = packed_u32(qe->packed) + static_cast<uint32_t>(n);
  std::memcpy(qe->packed, &used, sizeof used);
}

namespace {

// A generic option added without an option object: appended to the set's block, which the first
// one makes. False when the set holds option objects, the key has no place in a block or the
// block is full: the caller then adds an object, which unpacks the block first. Only for adds
// that append (a set that is a block has no deleted option to reuse).
bool packed_append(QE *qe, const kyt::storage::RawOption &o) {
  if (qe->packed ? !packed_live(qe) : qe->oh.noptions > 0) return false;
  const long n = kyt::storage::packed_size(o);
  if (n <= 0) return false;
  if (!qe->packed) {
    if (kPackedHead + static_cast<size_t>(n) > kFreshPackedBytes) return false;
    qe->packed = static_cast<char *>(ovk_malloc(kFreshPackedBytes));
    const uint32_t head[3] = {static_cast<uint32_t>(kPackedHead), 0, kFreshPackedBytes};
    std::memcpy(qe->packed, head, sizeof head);
  }
  if (packed_u32(qe->packed) + static_cast<uint64_t>(n) > packed_u32(qe->packed + 8)) return false;
  kyt::storage::packed_add(qe, o);
  return true;
}

// A live NEW option object's value appended to the block, the object freed; false (the object
// untouched) as for packed_append, or for an object whose state or deleted bit a block cannot keep.
bool packed_append_object(QE *qe, dorv_option_t *o) {
  if (!live(o) || o->state != DORV_STATE_NEW) return false;
  kyt::storage::RawOption raw{o->key, o->valuetype, 0, {}};
  switch (o->valuetype) {
    case DORV_TYPE_INT:
      raw.number = o->u.value;
      break;
    case DORV_TYPE_INT64:
      raw.number = o->u.value64;
      break;
    case DORV_TYPE_TIME:
      raw.number = static_cast<int64_t>(o->u.tm);
      break;
    case DORV_TYPE_STRING:
      raw.text = kyt::view(o->vbuf);
      break;
    default:
      return false;
  }
  if (!packed_append(qe, raw)) return false;
  dorv_option_free(o);
  return true;
}

// An integer for a generic key: a deleted option of the key is reused, else a new one appended.
void generic_setint(QE *qe, int key, int value) {
  if (packed_append(qe, {key, DORV_TYPE_INT, value, {}})) return;
  dorv_oh_t *oh = generic(qe);
  if (dorv_option_t *o = dorv_oh_get_deleted(oh, key)) {
    dorv_option_setint(o, value);
    return;
  }
  dorv_oh_add0(oh, dorv_option_create_int(key, value));
}

// An integer for a text-valued place is its decimal text: the place's readers see it.
void set_decimal_text(QE *qe, int key, int64_t value) {
  if (key == DORV_KEY_ID) {
    set_id_number(qe, value);
    return;
  }
  char digits[24];
  const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  set_text_place(qe, key, std::string_view(digits, static_cast<size_t>(end - digits)));
}

// The leading decimal number of a text kept in a field (ID, REMOTEIP, XUSERNAME), as a text
// option reads: `def` when it has none.
int64_t field_number(const QE *qe, int key, int64_t def);

void init_options(QE *qe) {
  // The slots start zeroed: no value, NEW, deleted.
  cached(qe, DORV_KEY_MSGTYPE).set_number(DORV_TYPE_INT, DORV_MSGTYPE_NORMAL);
  cached(qe, DORV_KEY_STATUS).set_number(DORV_TYPE_INT, DORV_STATUS_QUEUED);
  cached(qe, DORV_KEY_MESSAGEMODE).set_number(DORV_TYPE_INT, DORV_MESSAGEMODE_NOT_SET);
  cached(qe, DORV_KEY_PRIORITY).set_number(DORV_TYPE_INT, DORV_PRIORITY_NORMAL);
  cached(qe, DORV_KEY_QPRIORITY).set_number(DORV_TYPE_INT, 3);
}

// ---------------------------------------------------------------------------------------------
// Record order

struct Visitor {
  qe_option_func_t func;
  void *arg;
  bool deleted;

  // A live attribute in live mode; one that is not live in deleted mode, marked deleted for the
  // call.
  void visit(dorv_option_t *o, bool is_live) {
    if (!deleted) {
      if (is_live) func(o, arg);
      return;
    }
    if (is_live) return;
    const uint8_t before = o->flags;
    o->flags |= DORV_OPTION_DELETED;
    func(o, arg);
    o->flags =
        static_cast<uint8_t>((o->flags & ~DORV_OPTION_DELETED) | (before & DORV_OPTION_DELETED));
  }
  // A cached option is visited as an option object; what the visitor changed goes back.
  void cached_option(QE *qe, int key, bool is_live) {
    if (is_live == deleted) return;  // not visited in this mode
    TempOption<64> t(key);
    SlotRef slot = cached(qe, key);
    slot.load(&t.o);
    visit(&t.o, is_live);
    slot.store(&t.o);
  }
  void cached_option(QE *qe, int key) { cached_option(qe, key, cached(qe, key).is_live()); }
  void buffer(int key, std::string_view v) {
    TempOption<64> t(key);
    if (!v.empty()) dorv_option_setstring(&t.o, v.data(), static_cast<int>(v.size()));
    visit(&t.o, !v.empty());
  }
  void id(QE *qe) {
    TempOption<QE_ID_SIZE> id(DORV_KEY_ID);
    const bool has_id = id_text(qe)[0] != '\0';
    if (has_id) dorv_option_setstring(&id.o, id_text(qe), -1);
    visit(&id.o, has_id);
  }
  void udh(QE *qe) {
    TempOption<272> udh(DORV_KEY_UDH);
    kyt::StackVbuf<272> bytes;
    udh_generate(qe->udh, bytes.get());
    const bool has_udh = !bytes.empty();
    if (has_udh) dorv_option_setstring(&udh.o, bytes.data(), bytes.len());
    if (qe->udh_state != 0) udh.o.state = qe->udh_state;
    visit(&udh.o, has_udh);
    if (qe->udh_state != 0 || (has_udh && !deleted)) qe->udh_state = udh.o.state;
  }
  void number(int key, dorv_type_t type, int64_t value, bool is_live) {
    TempOption<24> t(key);
    if (is_live && type == DORV_TYPE_TIME) dorv_option_settime(&t.o, static_cast<time_t>(value));
    if (is_live && type == DORV_TYPE_INT) dorv_option_setint(&t.o, static_cast<int>(value));
    visit(&t.o, is_live);
  }
  void generic(QE *qe) {
    const dorv_oh_t *oh = ::generic(qe);
    for (int i = 0; i < oh->noptions; i++) {
      dorv_option_t *o = oh->options[i];
      if (o->key <= 0 || o->key == DORV_KEY_MESSAGE_NOT_PERSISTED) continue;
      visit(o, live(o));
    }
  }
};

// Whether a live attribute of the walk has a state past NEW, as the Visitor would pass it: the
// attributes without a state of their own (ID, REMOTEIP, XUSERNAME, ENDSECS, ENDMSECS) and a
// packed generic set are NEW.
struct PastNew {
  bool found = false;

  void id(QE *) {}
  void udh(QE *qe) {
    if (found || qe->udh_state == 0 || qe->udh_state == DORV_STATE_NEW) return;
    kyt::StackVbuf<272> bytes;
    udh_generate(qe->udh, bytes.get());
    if (!bytes.empty()) found = true;
  }
  void cached_option(QE *qe, int key, bool is_live) {
    if (is_live && slot_state(cached(qe, key).meta()) != DORV_STATE_NEW) found = true;
  }
  void cached_option(QE *qe, int key) { cached_option(qe, key, cached(qe, key).is_live()); }
  void buffer(int, std::string_view) {}
  void number(int, dorv_type_t, int64_t, bool) {}
  void generic(QE *qe) {
    if (found || packed_live(qe)) return;
    for (int i = 0; i < qe->oh.noptions; i++) {
      const dorv_option_t *o = qe->oh.options[i];
      if (o->key <= 0 || o->key == DORV_KEY_MESSAGE_NOT_PERSISTED || !live(o)) continue;
      if (o->state != DORV_STATE_NEW) found = true;
    }
  }
};

// Every attribute in record order, told to `sink` from where it lives: id(qe), udh(qe),
// cached_option(qe, key[, live]), buffer(key, text), number(key, type, value, live) and
// generic(qe) for the generic set.
template <class Sink>
void walk_record(QE *qe, Sink &sink) {
  sink.id(qe);
  for (int key : {2, 3, 4, 5, 8, 9, 10}) sink.cached_option(qe, key);
  sink.udh(qe);
  for (int key : {16, 18, 19, 22, 25, 27, 28}) sink.cached_option(qe, key);
  {
    const int p = cached(qe, DORV_KEY_PRIORITY).getint(0);
    sink.cached_option(qe, DORV_KEY_PRIORITY, p == 1 || p == 2);
  }
  sink.buffer(DORV_KEY_REMOTEIP, field_text(qe, DORV_KEY_REMOTEIP).text());
  for (int key : {36, 38}) sink.cached_option(qe, key);
  sink.cached_option(qe, DORV_KEY_MESSAGEMODE, cached(qe, DORV_KEY_MESSAGEMODE).getint(0) > 0);
  for (int key : {59, 61, 64, 93, 94}) sink.cached_option(qe, key);
  sink.number(DORV_KEY_ENDSECS, DORV_TYPE_TIME, qe->endsecs, qe->endsecs > 0);
  sink.number(DORV_KEY_ENDMSECS, DORV_TYPE_INT, qe->endmsecs, qe->endmsecs != INT_MIN);
  for (int key : {113, 118}) sink.cached_option(qe, key);
  sink.buffer(DORV_KEY_XUSERNAME, field_text(qe, DORV_KEY_XUSERNAME).text());
  sink.cached_option(qe, DORV_KEY_PDUSEQMAX, cached(qe, DORV_KEY_PDUSEQMAX).getint(0) > 0);
  for (int key : {134, 135, 191, 192, 201}) sink.cached_option(qe, key);
  sink.generic(qe);
}

// The live attributes written straight from their places into a stored record: no option object
// is built for a cached one. The ID is the record's key, not part of its value.
struct Packer {
  kyt::storage::Writer *w;

  void id(QE *) {}
  void udh(QE *qe) {
    kyt::StackVbuf<272> bytes;
    udh_generate(qe->udh, bytes.get());
    if (bytes.empty()) return;
    // A visit gives a UDH never stored its first state, as the option-object walk does.
    if (qe->udh_state == 0) qe->udh_state = DORV_STATE_NEW;
    w->value(DORV_KEY_UDH, DORV_TYPE_STRING, 0, bytes.view());
  }
  void cached_option(QE *qe, int key, bool is_live) {
    const int i = slot_of(key);
    if (!is_live || i < 0) return;
    const SlotRef slot{qe, i};
    w->value(key, slot.type(), slot.value(), slot.text());
  }
  void cached_option(QE *qe, int key) {
    const int i = slot_of(key);
    if (i >= 0) cached_option(qe, key, SlotRef{qe, i}.is_live());
  }
  void buffer(int key, std::string_view v) {
    if (!v.empty()) w->value(key, DORV_TYPE_STRING, 0, v);
  }
  void number(int key, dorv_type_t type, int64_t value, bool is_live) {
    if (is_live) w->value(key, type, value, {});
  }
  void generic(QE *qe) {
    if (packed_live(qe)) {
      packed_each(qe, [this](const PackedOption &p) {
        if (p.key > 0 && p.key != DORV_KEY_MESSAGE_NOT_PERSISTED) {
          w->value(p.key, p.type, p.number(),
                   p.type == DORV_TYPE_STRING ? p.text : std::string_view());
        }
        return false;
      });
      return;
    }
    for (int i = 0; i < qe->oh.noptions; i++) {
      const dorv_option_t *o = qe->oh.options[i];
      if (o->key <= 0 || o->key == DORV_KEY_MESSAGE_NOT_PERSISTED || !live(o)) continue;
      w->option(o);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// XML

bool hex_element(int key) {
  switch (key) {
    case 5:
    case 11:
    case 14:
    case 16:
    case 115:
    case 116:
    case 156:
    case 171:
    case 181:
      return true;
    default:
      return false;
  }
}

// XML 1.0 has no character, not even a reference, for the control bytes other than TAB, LF, CR.
bool has_xml_forbidden(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

void append_xml_element(dorv_option_t *o, void *arg) {
  auto buf = static_cast<vbuf_t *>(arg);
  const std::string_view v = kyt::view(o->vbuf);
  if (v.empty()) return;
  char name[48];
  if (const char *kw = dorv_getkeyword(o->key)) {
    size_t i = 0;
    for (; kw[i] && i + 1 < sizeof name; i++) {
      name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(kw[i])));
    }
    name[i] = '\0';
  } else {
    std::snprintf(name, sizeof name, "num_%d", o->key);
  }
  const bool hex = hex_element(o->key) || has_xml_forbidden(v);
  vbuf_append(buf, " <");
  vbuf_append(buf, name);
  vbuf_append(buf, hex ? " encoding='hex'>" : ">");
  if (hex) {
    vbuf_appendhex2(buf, v.data(), static_cast<int>(v.size()));
  } else {
    vbuf_appendcdata2(buf, v.data(), static_cast<int>(v.size()));
  }
  vbuf_append(buf, "</");
  vbuf_append(buf, name);
  vbuf_append(buf, ">\n");
}

int64_t field_number(const QE *qe, int key, int64_t def) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  dorv_option_t o;
  dorv_option_init_with_key(&o, key);
  char storage[64];
  vbuf_initbuf(&o.vbuf, storage, sizeof storage);
  if (t) dorv_option_setstring(&o, t, len);
  const int64_t v = dorv_option_getint64(&o, def);
  dorv_option_clear(&o);
  return v;
}

// The rare block as the readers see it: NULL while none was made.
const qe_rare_t *rare_of(const QE *qe) {
  return qe ? std::atomic_ref<qe_rare_t *>(const_cast<QE *>(qe)->rare)
                  .load(std::memory_order_acquire)
            : nullptr;
}

// One rare field, or nothing while the entry has no block.
template <typename T>
T rare_field(const QE *qe, T qe_rare_t::*field) {
  const qe_rare_t *r = rare_of(qe);
  return r ? r->*field : nullptr;
}

}  // namespace

extern "C" {

int qe_cached_option_copy(const QE *qe, int key, dorv_option_t *o) {
  if (!o) return -1;
  dorv_option_init_with_key(o, key);
  const SlotRef slot = cached(qe, key);
  if (!slot.qe) return -1;
  slot.load(o);
  return 0;
}

void qe_copy_cached(QE *copy, const QE *source) {
  if (!copy || !source) return;
  copy->texts = arena_of(copy);
  copy->texts_used = 0;
  copy->wide_used = 0;
  copy->wide_more = nullptr;
  copy->packed = nullptr;
  if (packed_live(source)) {
    // The copy's block is just big enough: an add to it unpacks.
    const uint32_t used = packed_u32(source->packed);
    copy->packed = static_cast<char *>(ovk_malloc(used));
    std::memcpy(copy->packed, source->packed, used);
    std::memcpy(copy->packed + 8, &used, sizeof used);
  }
  for (int i = 0; i < kSlots; i++) {
    const SlotRef from{const_cast<QE *>(source), i};
    SlotRef to{copy, i};
    to.meta() = static_cast<uint8_t>(from.meta() & (kMetaType | kMetaLive));  // NEW
    *to.slot() = 0;
    if (from.type() == DORV_TYPE_STRING) {
      to.put_text(from.text());
    } else if (from.type() != DORV_TYPE_NONE) {
      to.put_value(from.value(), true);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Creation and release

QE *qe_create_at2(time_t secs, long usecs) {
  QE *qe = qe_alloc();
  qe->endmsecs = INT_MIN;
  qe->instance = -1;
  qe->deltime = -1;
  qe->endsecs = -1;
  // The generic set's array comes with its first option.
  init_options(qe);
  qe->holduntil.tv_sec = secs;
  qe->holduntil.tv_usec = static_cast<suseconds_t>(usecs);
  return qe;
}

// The entry, its lock and its texts' arena in one block: the lock and the arena live and die with
// the entry anyway (every entry carries texts), and blocks of their own would cost every queued
// entry chunk headers and roundings, and every message two allocations more.
QE *qe_alloc(void) {
  auto qe = static_cast<QE *>(ovk_calloc(1, sizeof(QE) + sizeof(mutex_t) + kArenaSize));
  static_assert(sizeof(QE) % alignof(mutex_t) == 0, "the lock follows the entry aligned");
  qe->lock = reinterpret_cast<mutex_t *>(reinterpret_cast<char *>(qe) + sizeof(QE));
  qe->texts = arena_of(qe);
  pthread_mutex_init(&qe->lock->mutex, nullptr);
  qe->refs = 1;
  return qe;
}

qe_rare_t *qe_rare(QE *qe) {
  if (!qe) return nullptr;
  std::atomic_ref<qe_rare_t *> slot(qe->rare);
  qe_rare_t *r = slot.load(std::memory_order_acquire);
  if (r) return r;
  auto made = static_cast<qe_rare_t *>(ovk_calloc(1, sizeof(qe_rare_t)));
  profiling_init(&made->profdata);
  if (slot.compare_exchange_strong(r, made, std::memory_order_acq_rel)) return made;
  ovk_free(made);  // another thread made it first: r holds its block
  return r;
}

struct url_s *qe_url(const QE *qe) {
  return rare_field(qe, &qe_rare_t::url);
}

struct mms_s *qe_mms(const QE *qe) {
  return rare_field(qe, &qe_rare_t::mms);
}

void *qe_op(const QE *qe) { return rare_field(qe, &qe_rare_t::op); }

pbuf_t *qe_merged_parts(const QE *qe) { return rare_field(qe, &qe_rare_t::merged_parts); }

const char *qe_fetched_for(const QE *qe) { return rare_field(qe, &qe_rare_t::fetched_for); }

profiling_t *qe_profiling(const QE *qe) {
  const qe_rare_t *r = rare_of(qe);
  return r ? const_cast<profiling_t *>(&r->profdata) : nullptr;
}

QE *qe_create_at(time_t secs) { return qe_create_at2(secs, 0); }

QE *qe_create_at_timeval(const struct timeval *tv) {
  return tv ? qe_create_at2(tv->tv_sec, tv->tv_usec) : qe_create();
}

QE *qe_create(void) {
  struct timespec now;
  xgetsystime2(&now);
  return qe_create_at2(now.tv_sec, now.tv_nsec / 1000);
}

namespace {

void destroy(QE *qe) {
  dorv_oh_destroy(&qe->oh);
  ovk_free(qe->packed);
  udh_free(qe->udh);
  for (int i = 0; i < kSlots; i++) {
    const SlotRef s{qe, i};
    if (s.type() == DORV_TYPE_STRING && !s.in_arena()) ovk_free(s.block());
  }
  ovk_free(qe->wide_more);
  id_release(qe);
  pbuf_free(qe->preferredroute);
  pbuf_free(qe->parts);
  qe_completion_release(qe->post_response.record);
  qe_completion_release(qe->dlr_post_response.record);
  if (qe_rare_t *r = qe->rare) {
    mms_destroy(r->mms);
    pbuf_free(r->merged_parts);
    url_free(r->url);
    ovk_free(r->fetched_for);
    if (r->op) {
      if (r->op_free) {
        r->op_free(r->op);
      } else {
        ovk_free(r->op);
      }
    }
    profiling_release(&r->profdata);
    ovk_free(r);
  }
  pthread_mutex_destroy(&qe->lock->mutex);
  ovk_free(qe);
}

// 1 for the one caller that finishes the entry; 0 when it was finished already.
bool mark_finished(QE *qe) {
  return std::atomic_ref<int>(qe->finished).exchange(1, std::memory_order_acq_rel) == 0;
}

}  // namespace

void qe_ref(QE *qe) {
  if (qe) std::atomic_ref<int>(qe->refs).fetch_add(1, std::memory_order_relaxed);
}

void qe_unref(QE *qe) {
  if (!qe) return;
  // Release so that this holder's writes happen before the free; acquire in the last holder so
  // that it sees every other holder's writes before destroying.
  if (std::atomic_ref<int>(qe->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(qe);
}

int qe_is_finished(const QE *qe) {
  if (!qe) return 0;
  return std::atomic_ref<int>(const_cast<QE *>(qe)->finished).load(std::memory_order_acquire);
}

void qe_count_sent_record(QE *qe, int n) {
  if (qe) std::atomic_ref<int>(qe->sent_records).fetch_add(n, std::memory_order_acq_rel);
}

int qe_sent_records(const QE *qe) {
  if (!qe) return 0;
  return std::atomic_ref<int>(const_cast<QE *>(qe)->sent_records).load(std::memory_order_acquire);
}

void qe_free0(QE *qe) {
  if (!qe || !mark_finished(qe)) return;
  qe_unref(qe);
}

void qe_free2(QE *qe, int dounlink) {
  if (!qe || !mark_finished(qe)) return;
  if (dounlink == 1) qe_db_remove(qe);
  if (qe->domaininfo) dns_releasedomain(qe->domaininfo);
  qe_unref(qe);
}

void qe_free(QE *qe) { qe_free2(qe, 1); }

void qe_free_ptr(QE **pqe) {
  if (!pqe) return;
  qe_free0(*pqe);
  *pqe = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Ids

const char *qe_id_s(const QE *qe) { return qe ? id_text(qe) : ""; }

int64_t qe_id_i(const QE *qe) { return qe ? qe->id_private : 0; }

void qe_set_id_text(QE *qe, const char *text, int len) {
  if (!qe) return;
  std::string_view t = view_of(text, len);
  if (t.size() >= QE_ID_SIZE) t = t.substr(0, QE_ID_SIZE - 1);
  id_store(qe, t);
  int64_t id = 0;
  bool decimal = !t.empty() && t.size() <= 19;
  for (char c : t) decimal = decimal && c >= '0' && c <= '9';
  if (decimal) {
    for (char c : t) id = id * 10 + (c - '0');
  }
  qe->id_private = id;
}

void qe_set_id(QE *qe, int64_t id, const char *text) {
  if (!qe) return;
  qe->id_private = id;
  id_store(qe, text ? std::string_view(text) : std::string_view());
}

// ---------------------------------------------------------------------------------------------
// Setting

qe_place_t qe_option_place(int key) { return place_of(key); }

}  // extern "C"

namespace {

// An integer for every place but the generic set: true when the key is done (MESSAGELEN refused,
// a fixed place set); DELTIME and INSTANCE set their field and go on into the generic set.
bool int_to_place(const char *caller, QE *qe, int key, int value) {
  if (key == DORV_KEY_MESSAGELEN) {
    warn_messagelen(caller, qe, value);
    return true;
  }
  if (qe_option_cacheint(qe, key, value)) return true;
  if (takes_text(key)) {
    set_decimal_text(qe, key, value);
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

int qe_option_cacheint(QE *qe, int key, int value) {
  if (!qe) return 1;
  switch (place_of(key)) {
    case QE_PLACE_CACHED_INT:
      cached(qe, key).set_number(DORV_TYPE_INT, value);
      return 1;
    case QE_PLACE_UDH:
      if (!qe->udh) qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
      *udh_field(qe->udh, key) = value;
      return 1;
    case QE_PLACE_FIELD_AND_GENERIC:
      if (key == DORV_KEY_DELTIME) {
        qe->deltime = value;
      } else {
        qe->instance = value;
      }
      return 0;
    default:
      break;
  }
  if (key == DORV_KEY_ENDSECS) {
    qe->endsecs = value;
    return 1;
  }
  if (key == DORV_KEY_ENDMSECS) {
    qe->endmsecs = value;
    return 1;
  }
  return 0;
}

void qe_option_add2(QE *qe, int key, const char *text, int len) {
  if (!qe || len < 0 || key <= 0) return;
  const std::string_view t = view_of(text, len);
  if (key == DORV_KEY_MESSAGELEN) {
    int64_t v = 0;
    parse_auto(t, &v);
    warn_messagelen(__func__, qe, clamp_int(v));
    return;
  }
  if (takes_text(key)) {
    set_text_place(qe, key, t);
    return;
  }
  if (key == DORV_KEY_CHARCODE) {
    cached(qe, key).set_number(DORV_TYPE_INT, charcode_of(t));
    return;
  }
  if (reads_number(key)) {
    qe_option_delete(qe, key);
    int64_t v = 0;
    if (t.empty() || !parse_auto(t, &v)) return;  // an empty value deletes; no number is dropped
    const int value = clamp_int(v);
    if (!qe_option_cacheint(qe, key, value)) generic_setint(qe, key, value);
    return;
  }
  if (packed_append(qe, {key, DORV_TYPE_STRING, 0, t})) return;
  dorv_oh_t *oh = generic(qe);
  dorv_option_t *o = dorv_oh_get_deleted(oh, key);
  const bool fresh = o == nullptr;
  if (fresh) o = dorv_option_create(key);
  dorv_option_setstring(o, t.data(), static_cast<int>(t.size()));
  if (fresh) dorv_oh_add0(oh, o);
}

void qe_option_add(QE *qe, int key, const char *text) {
  if (!text) return;
  qe_option_add2(qe, key, text, static_cast<int>(std::strlen(text)));
}

void qe_option_add0(QE *qe, dorv_option_t *o) {
  if (!o) return;
  if (!qe || o->key <= 0) {
    dorv_option_free(o);
    return;
  }
  const int key = o->key;
  if (key == DORV_KEY_MESSAGELEN) {  // computed from the message, never kept
    warn_messagelen(__func__, qe, dorv_option_getint(o, 0));
    dorv_option_free(o);
    return;
  }
  if (reads_number(key) || key == DORV_KEY_CHARCODE) {
    if (!qe_option_cacheint(qe, key, dorv_option_getint(o, 0))) {
      dorv_oh_add0(generic(qe), o);
      return;
    }
    dorv_option_free(o);
    return;
  }
  if (takes_text(key)) {
    // Whatever its type, an option carries its value as text.
    const std::string_view t = kyt::view(o->vbuf);
    set_text_place(qe, key, t);
    dorv_option_free(o);
    return;
  }
  if (!packed_append_object(qe, o)) dorv_oh_add0(generic(qe), o);
}

void qe_option_addint(QE *qe, int key, int value) {
  if (!qe || key <= 0 || int_to_place(__func__, qe, key, value)) return;
  generic_setint(qe, key, value);
}

void qe_option_addint64(QE *qe, int key, int64_t value) {
  if (value >= INT_MIN && value <= INT_MAX) {
    qe_option_addint(qe, key, static_cast<int>(value));
    return;
  }
  if (!qe || key <= 0) return;
  if (packed_append(qe, {key, DORV_TYPE_INT64, value, {}})) return;
  qe_option_add0(qe, dorv_option_create_int64(key, value));
}

void qe_option_addtime(QE *qe, int key, time_t value) {
  if (!qe || key <= 0) return;
  if (key == DORV_KEY_STARTSECS) {
    cached(qe, key).set_number(DORV_TYPE_TIME, static_cast<int64_t>(value));
    return;
  }
  if (key == DORV_KEY_ENDSECS) {
    qe->endsecs = value;
    return;
  }
  if (packed_append(qe, {key, DORV_TYPE_TIME, static_cast<int64_t>(value), {}})) return;
  qe_option_add0(qe, dorv_option_create_time(key, value));
}

void qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len) {
  if (!qe || !name) return;
  if (namelen < 0) namelen = static_cast<int>(std::strlen(name));
  if (!value) len = 0;
  if (len < 0) len = static_cast<int>(std::strlen(value));
  const int n = namelen % 255;
  kyt::StackVbuf<256> text;
  vbuf_appendbyte(text.get(), n);
  vbuf_append2(text.get(), name, n);
  vbuf_append2(text.get(), value, len);
  qe_option_add2(qe, DORV_CUSTOM_OPTION, text.data(), text.len());
}

void qe_option_add_int_custom(QE *qe, int key, const char *value, int len) {
  if (len <= 0) return;
  char name[16];
  const int n = std::snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(key));
  qe_option_add_custom(qe, name, n, value, len);
}

void qe_option_replace2(QE *qe, int key, const char *text, int len) {
  if (!qe) return;
  qe_option_delete(qe, key);
  if (text) qe_option_add2(qe, key, text, len);
}

void qe_option_replace(QE *qe, int key, const char *text) {
  qe_option_replace2(qe, key, text, text ? static_cast<int>(std::strlen(text)) : 0);
}

void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf) {
  if (!qe) return;
  qe_option_delete(qe, key);
  if (vbuf && vbuf->len > 0) qe_option_add2(qe, key, vbuf->ptr, static_cast<int>(vbuf->len));
}

void qe_option_replace0(QE *qe, dorv_option_t *o) {
  if (!o) return;
  if (!qe) {
    dorv_option_free(o);
    return;
  }
  qe_option_delete(qe, o->key);
  qe_option_add0(qe, o);
}

void qe_option_replacetime(QE *qe, int key, time_t value) {
  if (!qe) return;
  qe_option_delete(qe, key);
  qe_option_addtime(qe, key, value);
}

void qe_option_replaceint(QE *qe, int key, int value) {
  if (!qe || key <= 0 || int_to_place(__func__, qe, key, value)) return;
  // Without an option of the key a replace is an add.
  if (!packed_has(qe, key) && packed_append(qe, {key, DORV_TYPE_INT, value, {}})) return;
  dorv_option_replaceint(generic(qe), key, value);
}

void qe_option_replaceint64(QE *qe, int key, int64_t value) {
  if (value >= INT_MIN && value <= INT_MAX) {
    qe_option_replaceint(qe, key, static_cast<int>(value));
    return;
  }
  if (!qe || key <= 0 || key == DORV_KEY_MESSAGELEN) return;
  switch (place_of(key)) {
    case QE_PLACE_CACHED_INT:
      cached(qe, key).set_number(DORV_TYPE_INT64, value);
      return;
    case QE_PLACE_GENERIC:
      if (!packed_has(qe, key) && packed_append(qe, {key, DORV_TYPE_INT64, value, {}})) return;
      dorv_option_replaceint64(generic(qe), key, value);
      return;
    default:
      break;
  }
  if (takes_text(key)) {
    set_decimal_text(qe, key, value);
  } else if (key == DORV_KEY_DELTIME) {
    qe->deltime = value;
    dorv_option_replaceint64(generic(qe), key, value);
  } else if (key == DORV_KEY_ENDSECS) {
    qe->endsecs = value;
  } else {
    qe_option_replaceint(qe, key, clamp_int(value));
  }
}

void qe_set_message_from_hex(QE *qe, const char *hex, int hexlen) {
  if (!qe) return;
  if (!hex || hexlen < 0) hexlen = 0;
  kyt::StackVbuf<512> bytes;
  char *out = vbuf_ensuredptr(bytes.get(), hexlen / 2 + 1);
  const int n = hex_decode2(hex, out, hexlen);
  cached(qe, DORV_KEY_MESSAGE).set_text(std::string_view(out, static_cast<size_t>(n)));
}

void qe_update_udh(QE *qe, const void *bytes, int *consumed, int maxlen, int cdma) {
  if (!qe) return;
  int ignored = 0;
  if (!consumed) consumed = &ignored;
  const bool had = qe->udh != nullptr;
  const bool stored = qe->udh_state == DORV_STATE_SAVED || qe->udh_state == DORV_STATE_UPDATED;
  qe->udh_flags &= static_cast<uint8_t>(~QE_UDH_FLAG_PARSE_FAILED);
  qe->udh = cdma ? udh_parse_cdma(qe->udh, bytes, consumed, maxlen, cdma)
                 : udh_parse(qe->udh, bytes, consumed, maxlen);
  if (qe->udh) {
    qe->udh_state = had && stored ? DORV_STATE_UPDATED : DORV_STATE_NEW;
  } else if (had) {
    qe->udh_flags |= QE_UDH_FLAG_PARSE_FAILED;
  }
}

void qe_setmerging(QE *qe, int flag) {
  if (!qe) return;
  if (flag) {
    qe->flags |= QE_FLAG_MERGING;
  } else {
    qe->flags &= ~QE_FLAG_MERGING;
  }
}

int qe_ismerging(const QE *qe) { return qe && (qe->flags & QE_FLAG_MERGING) ? 1 : 0; }

void qe_option_delete(QE *qe, int key) {
  if (!qe || key <= 0) return;
  if (SlotRef o = cached(qe, key); o.qe) {
    if (key == DORV_KEY_MSGTYPE) {
      o.set_number(DORV_TYPE_INT, DORV_MSGTYPE_NORMAL);
    } else {
      o.set_deleted(true);
    }
    return;
  }
  switch (key) {
    case 6:
    case 12:
    case 73:
    case 74:
    case 75:
      // Unset, not 0: a port of 0 would still be written into the header.
      if (qe->udh) *udh_field(qe->udh, key) = -1;
      return;
    case DORV_KEY_UDH:
      udh_free(qe->udh);
      qe->udh = nullptr;
      break;
    case DORV_KEY_DELTIME:
      qe->deltime = -1;
      break;
    case DORV_KEY_ENDSECS:
      qe->endsecs = -1;
      return;
    case DORV_KEY_ENDMSECS:
      qe->endmsecs = INT_MIN;
      return;
    case DORV_KEY_REMOTEIP:
      field_text_set(qe, key, {});
      return;
    case DORV_KEY_XUSERNAME:
      field_text_set(qe, key, {});
      return;
    default:
      break;
  }
  // A loaded set without the key stays packed.
  if (!packed_live(qe) || packed_has(qe, key)) dorv_option_delete(generic(qe), key);
}

void qe_delete_nonsystem(QE *qe) {
  if (!qe) return;
  for (int key : {8, 19, 16, 2, 18, 191, 192, 201}) qe_option_delete(qe, key);
  const dorv_oh_t *oh = generic(qe);
  for (int i = 0; i < oh->noptions; i++) {
    dorv_option_t *o = oh->options[i];
    if (live(o) && !dorv_issystemkwh(dorv_getkwhfromkey(o->key))) dorv_option_setdeleted(o, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

const char *qe_get_message(const QE *qe, int *len, int *flags) {
  if (len) *len = 0;
  if (!qe) return nullptr;
  // Never stored, so never in a loaded set.
  if (const dorv_option_t *o = dorv_option_get0(&qe->oh, DORV_KEY_MESSAGE_NOT_PERSISTED)) {
    if (flags) *flags |= 1;
    return dorv_option_get2(o, len);
  }
  if (flags) *flags &= ~1;
  return text_get(cached(qe, DORV_KEY_MESSAGE), len);
}

const char *qe_option_get2(const QE *qe, int key, int *len) {
  if (len) *len = 0;
  if (!qe) return nullptr;
  switch (key) {
    case DORV_KEY_ID: {
      const char *id = id_text(qe);
      const size_t n = std::strlen(id);
      if (n == 0) return nullptr;
      if (len) *len = static_cast<int>(n);
      return id;
    }
    case DORV_KEY_MESSAGE:
      return qe_get_message(qe, len, nullptr);
    case DORV_KEY_REMOTEIP:
    case DORV_KEY_XUSERNAME: {
      const std::string_view b = field_text(qe, key).text();
      if (b.empty()) return nullptr;
      if (len) *len = static_cast<int>(b.size());
      return b.data();
    }
    default:
      break;
  }
  switch (place_of(key)) {
    case QE_PLACE_CACHED_TEXT:
      return text_get(cached(qe, key), len);
    case QE_PLACE_CACHED_INT:
      return nullptr;
    default:
      break;
  }
  if (!packed_live(qe)) return dorv_option_get2(generic_get(qe, key), len);
  if (!generic_may_hold(qe, key)) return nullptr;
  const char *text = nullptr;
  packed_each(qe, [&](const PackedOption &p) {
    if (p.key != key) return false;
    text = p.text.data();
    if (len) *len = static_cast<int>(p.text.size());
    return true;
  });
  return text;
}

const char *qe_option_get(const QE *qe, int key) { return qe_option_get2(qe, key, nullptr); }

void qe_option_to_vbuf(const QE *qe, int key, vbuf_t *vbuf) {
  if (!vbuf) return;
  vbuf_init(vbuf);
  int len = 0;
  if (const char *t = qe_option_get2(qe, key, &len)) vbuf_append2(vbuf, t, len);
}

int qe_option_getint(const QE *qe, int key, int defval) {
  if (!qe) return defval;
  switch (place_of(key)) {
    case QE_PLACE_CACHED_INT:
      if (key == DORV_KEY_MESSAGEMODE) return cached(qe, key).getint(-1);
      return cached(qe, key).getint(defval);
    case QE_PLACE_CACHED_TEXT:
      return cached(qe, key).getint(defval);
    case QE_PLACE_UDH:
      return qe->udh ? *udh_field(qe->udh, key) : defval;
    case QE_PLACE_FIELD_AND_GENERIC:
      return key == DORV_KEY_DELTIME ? clamp_int(qe->deltime) : qe->instance;
    default:
      break;
  }
  switch (key) {
    case DORV_KEY_MESSAGELEN: {
      return static_cast<int>(cached(qe, DORV_KEY_MESSAGE).live_text().size());
    }
    case DORV_KEY_ENDSECS:
      return qe->endsecs < 0 ? defval : clamp_int(qe->endsecs);
    case DORV_KEY_ENDMSECS:
      return qe->endmsecs < 0 ? defval : qe->endmsecs;
    case DORV_KEY_ID:
    case DORV_KEY_REMOTEIP:
    case DORV_KEY_XUSERNAME:
      return clamp_int(field_number(qe, key, defval));
    default:
      return with_generic(
          qe, key, [defval](const dorv_option_t *o) { return dorv_option_getint(o, defval); });
  }
}

int64_t qe_option_getint64(const QE *qe, int key, int64_t defval) {
  if (!qe) return defval;
  switch (place_of(key)) {
    case QE_PLACE_CACHED_INT:
      if (key == DORV_KEY_MESSAGEMODE) return cached(qe, key).get64(-1);
      return cached(qe, key).get64(defval);
    case QE_PLACE_CACHED_TEXT:
      return cached(qe, key).get64(defval);
    case QE_PLACE_UDH:
      return qe->udh ? *udh_field(qe->udh, key) : defval;
    default:
      break;
  }
  switch (key) {
    case DORV_KEY_DELTIME:
      return qe->deltime;
    case DORV_KEY_INSTANCE:
      return qe->instance;
    case DORV_KEY_MESSAGELEN:
      return qe_option_getint(qe, key, 0);
    case DORV_KEY_ENDSECS:
      return qe->endsecs < 0 ? defval : qe->endsecs;
    case DORV_KEY_ENDMSECS:
      return qe->endmsecs < 0 ? defval : qe->endmsecs;
    case DORV_KEY_ID:
    case DORV_KEY_REMOTEIP:
    case DORV_KEY_XUSERNAME:
      return field_number(qe, key, defval);
    default:
      return with_generic(
          qe, key, [defval](const dorv_option_t *o) { return dorv_option_getint64(o, defval); });
  }
}

time_t qe_option_gettime(const QE *qe, int key, time_t defval) {
  if (!qe) return defval;
  switch (key) {
    case DORV_KEY_VP:
      return cached(qe, key).gettime(defval);
    case DORV_KEY_DELTIME:
      return qe->deltime;
    case DORV_KEY_STARTSECS:
      return cached(qe, key).gettime(defval);
    case DORV_KEY_ENDSECS:
      return qe->endsecs < 0 ? defval : qe->endsecs;
    default:
      break;
  }
  if (SlotRef o = cached(qe, key); o.qe) return o.gettime(defval);
  if (place_of(key) != QE_PLACE_GENERIC) {
    return static_cast<time_t>(qe_option_getint64(qe, key, static_cast<int64_t>(defval)));
  }
  return with_generic(qe, key,
                      [defval](const dorv_option_t *o) { return dorv_option_gettime(o, defval); });
}

dorv_type_t qe_option_gettype(const QE *qe, int key) {
  if (!qe) return DORV_TYPE_NONE;
  switch (place_of(key)) {
    case QE_PLACE_CACHED_TEXT:
      return DORV_TYPE_STRING;
    case QE_PLACE_CACHED_INT:
    case QE_PLACE_UDH:
    case QE_PLACE_FIELD_AND_GENERIC:
      return DORV_TYPE_INT;
    default:
      break;
  }
  switch (key) {
    case DORV_KEY_REMOTEIP:
    case DORV_KEY_XUSERNAME:
      return DORV_TYPE_STRING;
    case DORV_KEY_MESSAGELEN:
    case DORV_KEY_ENDSECS:
    case DORV_KEY_ENDMSECS:
      return DORV_TYPE_INT;
    default:
      break;
  }
  return with_generic(qe, key,
                      [](const dorv_option_t *o) { return o ? o->valuetype : DORV_TYPE_NONE; });
}

int qe_gettries(const QE *qe) { return qe ? qe->tries : 0; }

time_t qe_expire_at(const QE *qe) {
  if (!qe) return 0;
  const int vp = qe_option_getint(qe, DORV_KEY_VP, 0);
  const time_t start = cached(qe, DORV_KEY_STARTSECS).gettime(0);
  return vp > 0 && start != 0 ? start + vp : 0;
}

int qe_statusok(int status) {
  return status == DORV_STATUS_DELIVERED || status == DORV_STATUS_RELAYED;
}

// ---------------------------------------------------------------------------------------------
// Iteration

void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted) {
  if (!qe || !func) return;
  Visitor v{func, arg, deleted != 0};
  walk_record(qe, v);
}

}  // extern "C"

void kyt::storage::pack_qe_fields(QE *qe, Writer *w) {
  Packer p{w};
  walk_record(qe, p);
}

extern "C" {

void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg) {
  qe_foreach_option2(qe, func, arg, 0);
}

int qe_any_option_past_new(const QE *qe) {
  if (!qe) return 0;
  PastNew p;
  walk_record(const_cast<QE *>(qe), p);
  return p.found ? 1 : 0;
}

dorv_oh_t *qe_generic_options(QE *qe) { return qe ? generic(qe) : nullptr; }

void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg) {
  if (!qe || !func || visit_packed(qe, 0, func, arg)) return;
  const dorv_oh_t *oh = generic(qe);
  for (int i = 0; i < oh->noptions; i++) {
    if (live(oh->options[i])) func(oh->options[i], arg);
  }
}

void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg) {
  if (!qe || !func || key <= 0 || visit_packed(qe, key, func, arg)) return;
  const dorv_oh_t *oh = generic(qe);
  for (int i = 0; i < oh->noptions; i++) {
    dorv_option_t *o = oh->options[i];
    if (o->key == key && live(o)) func(o, arg);
  }
}

void qe_copy_to_oh(QE *qe, dorv_oh_t *oh) {
  if (!oh) return;
  qe_foreach_option(
      qe,
      [](dorv_option_t *o, void *arg) {
        dorv_oh_add0(static_cast<dorv_oh_t *>(arg), dorv_option_dup(o));
      },
      oh);
}

// ---------------------------------------------------------------------------------------------
// Queue order and XML

int queuecompare(const void *pa, const void *pb) {
  auto a = static_cast<const QE *>(pa);
  auto b = static_cast<const QE *>(pb);
  if (a == b) return 0;
  if (a->id_private != 0 && a->id_private == b->id_private) return 0;
  const int qa = cached(a, DORV_KEY_QPRIORITY).getint(3);
  const int qb = cached(b, DORV_KEY_QPRIORITY).getint(3);
  if (qa != qb) return qa < qb ? -1 : 1;
  if (a->holduntil.tv_sec != b->holduntil.tv_sec) {
    return a->holduntil.tv_sec < b->holduntil.tv_sec ? -1 : 1;
  }
  if (a->holduntil.tv_usec != b->holduntil.tv_usec) {
    return a->holduntil.tv_usec < b->holduntil.tv_usec ? -1 : 1;
  }
  if (a->retry_offset != b->retry_offset) return a->retry_offset < b->retry_offset ? -1 : 1;
  if (a->id_private != b->id_private) return a->id_private < b->id_private ? -1 : 1;
  // Entries reloaded with text ids that carry no number (UUIDs) still keep apart.
  const int c = std::strcmp(id_text(a), id_text(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void queue_printxml(FILE *stream, QE *qe) {
  if (!stream || !qe) return;
  kyt::StackVbuf<4096> buf;
  buf.append("<qe>\n");
  qe_foreach_option(qe, append_xml_element, buf.get());
  if (qe->holduntil.tv_sec != 0) {
    buf.append(" <holduntil>");
    vbuf_appendint64(buf.get(), qe->holduntil.tv_sec);
    buf.append("</holduntil>\n");
  }
  if (qe->tries != 0) {
    buf.append(" <tries>");
    vbuf_appendint(buf.get(), qe->tries);
    buf.append("</tries>\n");
  }
  buf.append("</qe>\n");
  std::fwrite(buf.data(), 1, static_cast<size_t>(buf.len()), stream);
}

}  // extern "C"
