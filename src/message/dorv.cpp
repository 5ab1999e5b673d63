/*
 * Holds message options as typed values, the sets that own them, and the table that maps option
 * keys to names and back. The setters write each value twice, typed in the union and as text in
 * the vbuf, so the text getters and printers need no conversion. An option's state and its deleted
 * flag decide whether a removal frees it or only marks it. Sets are plain arrays searched from the
 * front, so the first match wins. The keyword table is one global without a lock;
 * dorv_init_options must fill it before names can be resolved.
 */
#include "message/dorv.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kyt/memory.h>
#include "foundation/conftype.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Keyword table

struct KeywordTable {
  // Indexed by key, with NULL in the gaps. This vector owns the entries; the map below only points
  // to them.
  std::vector<dorv_kwh_t *> by_key;
  // Views of the entries' own names.
  std::unordered_map<std::string_view, dorv_kwh_t *> by_name;
};

// NULL before dorv_init_options and after dorv_options_shutdown; the look-ups check for that and
// then know no names.
KeywordTable *table = nullptr;

struct KeywordRow {
  int key;
  const char *name;
  int flags;
};

// Each line of the included list becomes one row, its name turned into text by the # operator, so
// the spelling in the list is the keyword itself.
constexpr KeywordRow keyword_rows[] = {
#define DORV_KEYWORD(number, name, flags) {number, #name, flags},
#include "message/dorvkeys.def"
#undef DORV_KEYWORD
};

void free_entry(dorv_kwh_t *e) {
  if (!e) return;
  ovk_free(e->keyword);
  ovk_free(e);
}

// Overflow is kept apart from "no number" because dorv_getkey answers -1 for the first and 0 for
// the second.
enum class Number { kNone, kOk, kOverflow };

// The number `text` begins with, after white space and a sign: "0x" hexadecimal, a leading 0
// octal, else decimal (strtol's base 0, without touching errno).
Number parse_auto(const char *text, int *out) {
  // Reading stops at the first character that is no digit of the base: "0x1F" gives 31, "010"
  // gives 8, "12ab" gives 12, and "08" gives 0 because 8 is no octal digit.
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  auto hexdigit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // A hexadecimal digit must follow the "0x"; otherwise the text is read as octal and "0xg" gives
  // 0.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexdigit(p[2])) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading 0 is not skipped: the loop counts it as a digit, so a plain "0" is a number.
    base = 8;
  }
  int64_t value = 0;
  bool digits = false;
  for (;; p++) {
    int d;
    if (*p >= '0' && *p <= '9') {
      d = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      d = *p - 'a' + 10;
    } else if (*p >= 'A' && *p <= 'F') {
      d = *p - 'A' + 10;
    } else {
      break;
    }
    if (d >= base) break;
    digits = true;
    value = value * base + d;
    // INT_MAX + 1 is let through because "-2147483648" needs that magnitude; the check after the
    // sign refuses the positive 2147483648. Stopping here also keeps value far below the 64-bit
    // limit.
    if (value > static_cast<int64_t>(INT_MAX) + 1) return Number::kOverflow;
  }
  if (!digits) return Number::kNone;
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return Number::kOverflow;
  *out = static_cast<int>(value);
  return Number::kOk;
}

// ---------------------------------------------------------------------------------------------
// Options

bool is_deleted(const dorv_option_t *o) { return o->flags & DORV_OPTION_DELETED; }

// A new option stays new when it is changed: dorv_option_delete relies on that state to know that
// the option was never stored.
void mark_changed(dorv_option_t *o) {
  if (o->state != DORV_STATE_NEW) o->state = DORV_STATE_UPDATED;
}

// Keeps the text in step with the number; a time is written as its plain count.
void set_number_text(dorv_option_t *o, int64_t value) {
  vbuf_init(&o->vbuf);
  vbuf_appendint64(&o->vbuf, value);
}

// Moves the text of `from` into `to` (whose own text was freed); `from` is left empty. Inline
// content lives inside the option, so it is copied rather than handed over.
void move_text(vbuf_t *to, vbuf_t *from) {
  // Lent text is not owned by the buffer either, so it is copied like inline text.
  const bool heap = from->ptr != from->abuf && !(from->flags & VBUF_FLAG_LENT);
  if (heap) {
    *to = *from;
    // Reset without freeing, since the heap block now belongs to the target.
    vbuf_init0(from);
    return;
  }
  vbuf_init0(to);
  vbuf_append2(to, from->ptr, static_cast<int>(from->len));
  vbuf_freeptr(from);
}

// Leading decimal number of a text, after white space and a sign; false when there is none.
// Values beyond 64 bits stop at the limit.
bool leading_int64(const char *p, int64_t *out) {
  if (!p) return false;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  // A negative number may reach 2^63, one more than a positive one. The sign is applied in
  // unsigned arithmetic at the end, where negating that magnitude cannot overflow.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  for (; *p >= '0' && *p <= '9'; p++) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    // Tested before multiplying, so v never wraps. Once it sits at the limit, each further digit
    // leaves it there: twenty nines give INT64_MAX.
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Out-of-range values stop at the nearest int: 5000000000 becomes 2147483647.
int clamp_int(int64_t v) {
  return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// A custom option's text split into name and value, bounded by the text: the length byte comes
// from stores, imports and plug-in replies, so a length past the end takes what is there as the
// name and leaves the value empty.
struct Custom {
  std::string_view name;
  std::string_view value;
};

// The first byte is the name's length: byte 3 followed by "abcXY" gives the name "abc" and the
// value "XY". An empty text gives two views without data, which dorv_option_custom_get has to
// allow for.
Custom split_custom(std::string_view text) {
  if (text.empty()) return {};
  // The cast keeps lengths of 128 and more from turning negative where char is signed.
  const size_t n = static_cast<unsigned char>(text[0]);
  const std::string_view rest = text.substr(1);
  if (n >= rest.size()) return {rest, {}};
  return {rest.substr(0, n), rest.substr(n)};
}

void append(vbuf_t *buf, std::string_view s) {
  vbuf_append2(buf, s.data(), static_cast<int>(s.size()));
}

// Name "=" form-encoded value: how logs and frames write a custom option.
void append_custom_urlencoded(vbuf_t *buf, std::string_view text) {
  const Custom c = split_custom(text);
  // The name goes out as it stands; only the value is encoded.
  append(buf, c.name);
  vbuf_appendbyte(buf, '=');
  vbuf_appendurldata2(buf, c.value.data(), static_cast<int>(c.value.size()));
}

// The result is marked deleted and has no type until a setter gives it a value.
dorv_option_t *new_option() {
  auto o = static_cast<dorv_option_t *>(ovk_malloc(sizeof(dorv_option_t)));
  dorv_option_init(o);
  return o;
}

// ---------------------------------------------------------------------------------------------
// Log forms

// Values never written to logs: passwords and login codes.
bool is_secret(int key) {
  return key == DORV_KEY_PASSWORD || key == DORV_KEY_NEWPASSWORD || key == DORV_KEY_AUTHCODE;
}

// A given name function replaces the keyword table entirely: when it returns NULL there is no
// second look-up, and the key is printed as nameless.
const char *name_of(dorv_namefn_t namefn, int key) {
  return namefn ? namefn(key) : dorv_getkeyword(key);
}

// " NAME:" (no blank into an empty buffer); "?" and the key for a key without a name.
void append_label(vbuf_t *buf, const char *name, int key) {
  if (buf->len > 0) vbuf_appendbyte(buf, ' ');
  if (name) {
    vbuf_append(buf, name);
  } else {
    vbuf_appendbyte(buf, '?');
    vbuf_appendint(buf, key);
  }
  vbuf_appendbyte(buf, ':');
}

// The secret test comes first, so a password stays masked even where hexadecimal was asked for or
// the key has no name.
void append_log_value(vbuf_t *buf, int key, std::string_view value, bool hex) {
  if (is_secret(key)) {
    vbuf_append(buf, "***");
  } else if (hex) {
    vbuf_appendhex2(buf, value.data(), static_cast<int>(value.size()));
  } else if (key == DORV_CUSTOM_OPTION) {
    append_custom_urlencoded(buf, value);
  } else {
    append(buf, value);
  }
}

// The list ends with -1; a NULL list contains nothing.
bool in_list(const int *keys, int key) {
  if (!keys) return false;
  for (; *keys != -1; keys++) {
    if (*keys == key) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Names

constexpr const char *status_names[] = {"DELIVERED", "INPROCESS", "FAILED",   "DELETED",
                                        "EXPIRED",   "REJECTED",  "CANCELED", "QUEUED",
                                        "ORPHANED",  "RELAYED",   "UNKNOWN"};

// One list for numbers and names, so that a request and its response name cannot drift apart. The
// numbers skip 15 to 19, which is why dorv_opname searches the rows instead of indexing them.
#define DORV_OPERATIONS(X) \
  X(1, LOGON)              \
  X(2, SENDMESSAGE)        \
  X(3, LOGOFF)             \
  X(4, BEGINBATCH)         \
  X(5, ENDBATCH)           \
  X(6, GETCONNECTORINFO)   \
  X(7, REFRESH)            \
  X(8, GETCONNECTORQUEUE)  \
  X(9, GETORPHANS)         \
  X(10, QUERYMESSAGE)      \
  X(11, DELETEMESSAGE)     \
  X(12, MODIFYMESSAGE)     \
  X(13, KEEPALIVE)         \
  X(14, GETROUTELOG)       \
  X(20, PBCREATE)          \
  X(21, PBDELETE)          \
  X(22, PBADD)             \
  X(23, PBUPDATE)          \
  X(24, PBREMOVE)          \
  X(25, PBLIST)            \
  X(26, REQUESTMESSAGE)    \
  X(27, CONNECTORHOLD)     \
  X(28, DBREQUEST)         \
  X(29, GETFIRSTMESSAGE)   \
  X(30, CONFIRMMESSAGE)    \
  X(31, GETDBINFO)         \
  X(32, RELOAD)            \
  X(33, MOVEMESSAGE)       \
  X(34, FORCECLOSE)        \
  X(35, RESCHEDULEMESSAGE) \
  X(36, GETPLUGININFO)     \
  X(37, GETGROUPINFO)      \
  X(38, GETQUORIXINFO)

struct OpName {
  int op;
  const char *name;
  const char *response;
};

// X(1, LOGON) becomes {1, "LOGON", "LOGON_RESP"}; the response name is joined at compile time.
constexpr OpName op_names[] = {
#define DORV_OP_ROW(number, name) {number, #name, #name "_RESP"},
    DORV_OPERATIONS(DORV_OP_ROW)
#undef DORV_OP_ROW
};

// Column maps of the log tables. ID is INT64 in the connector log and INT in the filter log;
// the connector log writer uses them as they stand.
constexpr dorv_colinfo_t connectorlog_cols[] = {
    {142, DORV_TYPE_INT},   {143, DORV_TYPE_INT},    {59, DORV_TYPE_STRING},
    {20, DORV_TYPE_INT},    {8, DORV_TYPE_STRING},   {9, DORV_TYPE_INT},
    {10, DORV_TYPE_INT},    {96, DORV_TYPE_INT},     {95, DORV_TYPE_INT},
    {1, DORV_TYPE_INT64},   {138, DORV_TYPE_STRING}, {91, DORV_TYPE_INT},
    {17, DORV_TYPE_INT},    {163, DORV_TYPE_STRING}, {25, DORV_TYPE_INT},
    {140, DORV_TYPE_INT64}, {132, DORV_TYPE_INT},    {133, DORV_TYPE_INT},
    {118, DORV_TYPE_INT},   {103, DORV_TYPE_STRING}, {34, DORV_TYPE_STRING},
    {40, DORV_TYPE_INT},    {21, DORV_TYPE_TIME},    {137, DORV_TYPE_INT},
    {64, DORV_TYPE_STRING}, {36, DORV_TYPE_INT},     {2, DORV_TYPE_STRING},
    {3, DORV_TYPE_INT},     {4, DORV_TYPE_INT},      {94, DORV_TYPE_INT},
    {93, DORV_TYPE_INT},    {22, DORV_TYPE_STRING},  {139, DORV_TYPE_STRING},
    {0, DORV_TYPE_NONE}};

// The row with key 0 ends the map; tableinfo_findcol runs until it meets it.
constexpr dorv_colinfo_t filterlog_cols[] = {
    {142, DORV_TYPE_INT},    {143, DORV_TYPE_INT},    {28, DORV_TYPE_INT},
    {59, DORV_TYPE_STRING},  {8, DORV_TYPE_STRING},   {19, DORV_TYPE_INT},
    {1, DORV_TYPE_INT},      {138, DORV_TYPE_STRING}, {91, DORV_TYPE_INT},
    {17, DORV_TYPE_INT},     {25, DORV_TYPE_INT},     {118, DORV_TYPE_INT},
    {103, DORV_TYPE_STRING}, {34, DORV_TYPE_STRING},  {40, DORV_TYPE_INT},
    {137, DORV_TYPE_INT},    {21, DORV_TYPE_TIME},    {36, DORV_TYPE_INT},
    {2, DORV_TYPE_STRING},   {94, DORV_TYPE_INT},     {93, DORV_TYPE_INT},
    {61, DORV_TYPE_INT},     {22, DORV_TYPE_STRING},  {139, DORV_TYPE_STRING},
    {0, DORV_TYPE_NONE}};

constexpr tableinfo_t log_tables[] = {
    {"CONNECTORLOG", "logid", connectorlog_cols},
    {"FILTERLOG", "logid", filterlog_cols},
};

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Keyword table

void dorv_addkeyword(int key, const char *keyword, int flags) {
  // Key 0 is refused because it stands for "no key" in the look-ups, and negative keys could not
  // index the vector.
  if (!table || key <= 0 || !keyword) return;
  // Grows just far enough: key 300 makes 301 slots, the new ones NULL.
  if (static_cast<size_t>(key) >= table->by_key.size()) table->by_key.resize(key + 1, nullptr);
  // Registering a key again replaces its entry, so pointers and names handed out earlier for that
  // key die here.
  if (dorv_kwh_t *old = table->by_key[key]) {
    auto it = table->by_name.find(old->keyword);
    if (it != table->by_name.end() && it->second == old) table->by_name.erase(it);
    free_entry(old);
  }
  auto e = static_cast<dorv_kwh_t *>(ovk_malloc(sizeof(dorv_kwh_t)));
  e->key = key;
  // A copy, so the caller's text may go away afterwards.
  e->keyword = xstrdup(keyword);
  e->system = flags;
  table->by_key[key] = e;
  table->by_name.insert_or_assign(std::string_view(e->keyword), e);
}

void dorv_init_options(void) {
  // A second call starts from nothing, so keywords added since the first one are lost along with
  // every entry pointer handed out.
  dorv_options_shutdown();
  table = new KeywordTable;
  // Keys 0 to 230 have a slot from the start; a larger key makes dorv_addkeyword grow the vector.
  table->by_key.resize(231, nullptr);
  table->by_name.reserve(std::size(keyword_rows));
  for (const KeywordRow &row : keyword_rows) dorv_addkeyword(row.key, row.name, row.flags);
  // The configuration reads message states by these names.
  conf_type_set_status_parser(dorv_getstatus);
}

void dorv_options_shutdown(void) {
  if (!table) return;
  // The gaps are NULL, which free_entry accepts.
  for (dorv_kwh_t *e : table->by_key) free_entry(e);
  delete table;
  table = nullptr;
}

// NULL for a key outside the vector as well as for a gap inside it. The entry belongs to the
// table.
const dorv_kwh_t *dorv_getkwhfromkey(int key) {
  if (!table || key <= 0 || static_cast<size_t>(key) >= table->by_key.size()) return nullptr;
  return table->by_key[key];
}

const char *dorv_getkeyword(int key) {
  const dorv_kwh_t *e = dorv_getkwhfromkey(key);
  return e ? e->keyword : nullptr;
}

const char *dorv_getkeyword2(int key, char *buf) {
  const char *name = dorv_getkeyword(key);
  if (!buf) return name;
  if (name) {
    // strncpy leaves a name that fills the space without a terminator, hence the explicit zero.
    // The caller's buffer must hold DORV_KEYWORD_BUFSIZE bytes.
    std::strncpy(buf, name, DORV_KEYWORD_BUFSIZE - 1);
    buf[DORV_KEYWORD_BUFSIZE - 1] = '\0';
  } else {
    // A nameless key stays readable by dorv_getkey: 300 is written as "0x12c", which parses back
    // to 300.
    std::snprintf(buf, DORV_KEYWORD_BUFSIZE, "0x%x", static_cast<unsigned>(key));
  }
  return buf;
}

// Names win over numbers. A number counts only when its key is registered, while dorv_getkey
// returns any number that fits an int.
const dorv_kwh_t *dorv_getkwh(const char *text) {
  if (!text || !table) return nullptr;
  auto it = table->by_name.find(std::string_view(text));
  if (it != table->by_name.end()) return it->second;
  int key = 0;
  if (parse_auto(text, &key) != Number::kOk) return nullptr;
  return dorv_getkwhfromkey(key);
}

int dorv_getkey(const char *text) {
  if (!text) return 0;
  // Without a table names are unknown, but numbers still work.
  if (table) {
    auto it = table->by_name.find(std::string_view(text));
    if (it != table->by_name.end()) return it->second->key;
  }
  int key = 0;
  switch (parse_auto(text, &key)) {
    case Number::kOk:
      return key;
    case Number::kOverflow:
      return -1;
    case Number::kNone:
      break;
  }
  // The result 0 means no name and no number, and also the text "0".
  return 0;
}

int dorv_option_key_get(const char *text) { return dorv_getkey(text); }

// Returns the flag bit itself, so test it for non-zero rather than comparing it with 1.
int dorv_issystemkwh(const dorv_kwh_t *kwh) { return kwh && (kwh->system & DORV_KWH_SYSTEM); }

int dorv_isdbcolumnkwh(const dorv_kwh_t *kwh) {
  return kwh && (kwh->system & DORV_KWH_DBCOLUMN) ? 1 : 0;
}

// NULL counts as settable, because an unknown key is no system key. The system keys listed below
// are the exceptions to the rule that system keys are closed to users.
int dorv_is_user_settable(const dorv_kwh_t *kwh) {
  if (!dorv_issystemkwh(kwh)) return 1;
  switch (kwh->key) {
    case DORV_KEY_ROUTE:
    case DORV_KEY_XUSERNAME:
    case DORV_KEY_CHARGE:
    case DORV_KEY_CHARGE_COST:
    case DORV_KEY_CHARGE_RESELLER:
      return 1;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Single options

void dorv_option_init(dorv_option_t *o) { dorv_option_init_with_key(o, 0); }

// Overwrites the fields without freeing any text, so it is meant for raw or cleared memory only.
// The deleted flag makes the option read as absent until a setter clears it.
void dorv_option_init_with_key(dorv_option_t *o, int key) {
  if (!o) return;
  o->valuetype = DORV_TYPE_NONE;
  o->state = DORV_STATE_NEW;
  o->flags = DORV_OPTION_DELETED;
  o->key = key;
  o->u.value64 = 0;
  vbuf_init0(&o->vbuf);
}

void dorv_option_init_int(dorv_option_t *o, int key, int value) {
  dorv_option_init_with_key(o, key);
  dorv_option_setint(o, value);
}

void dorv_option_init_time(dorv_option_t *o, int key, time_t value) {
  dorv_option_init_with_key(o, key);
  dorv_option_settime(o, value);
}

void dorv_option_init_string(dorv_option_t *o, int key, const char *text, int len) {
  dorv_option_init_with_key(o, key);
  dorv_option_setstring(o, text, len);
}

// Carries over key and value only: the copy is in the new state, and a typed source marked deleted
// comes out live, since the setters clear the flag. dorv_option_dup keeps state and flags instead.
void dorv_option_init_from(dorv_option_t *dest, const dorv_option_t *source) {
  if (!dest) return;
  dorv_option_init_with_key(dest, source ? source->key : 0);
  if (!source) return;
  switch (source->valuetype) {
    case DORV_TYPE_INT:
      dorv_option_setint(dest, source->u.value);
      break;
    case DORV_TYPE_INT64:
      dorv_option_setint64(dest, source->u.value64);
      break;
    case DORV_TYPE_TIME:
      dorv_option_settime(dest, source->u.tm);
      break;
    case DORV_TYPE_STRING:
      dorv_option_setstring(dest, source->vbuf.ptr, static_cast<int>(source->vbuf.len));
      break;
    case DORV_TYPE_NONE:
      break;
  }
}

// Reads as absent until one of the setters is called on it.
dorv_option_t *dorv_option_create(int key) {
  dorv_option_t *o = new_option();
  o->key = key;
  return o;
}

dorv_option_t *dorv_option_create_int(int key, int value) {
  dorv_option_t *o = dorv_option_create(key);
  dorv_option_setint(o, value);
  return o;
}

dorv_option_t *dorv_option_create_int64(int key, int64_t value) {
  dorv_option_t *o = dorv_option_create(key);
  dorv_option_setint64(o, value);
  return o;
}

dorv_option_t *dorv_option_create_time(int key, time_t value) {
  dorv_option_t *o = dorv_option_create(key);
  dorv_option_settime(o, value);
  return o;
}

dorv_option_t *dorv_option_create_string(int key, const char *text, int len) {
  dorv_option_t *o = dorv_option_create(key);
  dorv_option_setstring(o, text, len);
  return o;
}

dorv_option_t *dorv_option_create_custom_option(const char *text, int len) {
  if (!text) return nullptr;
  if (len < 0) len = static_cast<int>(std::strlen(text));
  // The shortest accepted text has three bytes: "a=b" passes, "a=" does not.
  if (len <= 2) return nullptr;
  const std::string_view t(text, static_cast<size_t>(len));
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return nullptr;
  // The length byte counts modulo 255: a longer name keeps only that many of its bytes.
  const size_t namelen = eq % 255;
  dorv_option_t *o = dorv_option_create(DORV_CUSTOM_OPTION);
  o->valuetype = DORV_TYPE_STRING;
  o->flags &= ~DORV_OPTION_DELETED;
  // One length byte, the name and the value, without the equals sign: "color=red" takes 1 + 5 + 3
  // = 9 bytes, stored as byte 5, "color", "red".
  vbuf_ensure(&o->vbuf, static_cast<int>(1 + namelen + (t.size() - eq - 1)));
  vbuf_appendbyte(&o->vbuf, static_cast<int>(namelen));
  append(&o->vbuf, t.substr(0, namelen));
  append(&o->vbuf, t.substr(eq + 1));
  return o;
}

// An exact copy with its own text: state and deleted mark come along, so a deleted option stays
// deleted in the copy.
dorv_option_t *dorv_option_dup(const dorv_option_t *o) {
  if (!o) return nullptr;
  dorv_option_t *copy = new_option();
  copy->valuetype = o->valuetype;
  copy->state = o->state;
  copy->flags = o->flags;
  copy->key = o->key;
  copy->u = o->u;
  vbuf_appendbuf(&copy->vbuf, &o->vbuf);
  return copy;
}

// Frees the text only; type, flags and the number in the union remain. The option structure stays
// with the caller.
void dorv_option_clear(dorv_option_t *o) {
  if (o) vbuf_freeptr(&o->vbuf);
}

void dorv_option_free(dorv_option_t *o) {
  if (!o) return;
  dorv_option_clear(o);
  ovk_free(o);
}

void dorv_option_setint(dorv_option_t *o, int value) {
  if (!o) return;
  o->flags &= ~DORV_OPTION_DELETED;
  // Setting the same value again leaves the state alone, so a saved option does not turn into an
  // updated one. The deleted mark has already been removed above.
  if (o->valuetype == DORV_TYPE_INT && o->u.value == value) return;
  o->valuetype = DORV_TYPE_INT;
  // Clears the whole union first, so that no part of an earlier 64-bit value survives beside the
  // smaller int.
  o->u.value64 = 0;
  o->u.value = value;
  set_number_text(o, value);
  mark_changed(o);
}

void dorv_option_setint64(dorv_option_t *o, int64_t value) {
  if (!o) return;
  o->flags &= ~DORV_OPTION_DELETED;
  // The type counts as part of the value: an int 5 set to the 64-bit 5 is a change.
  if (o->valuetype == DORV_TYPE_INT64 && o->u.value64 == value) return;
  o->valuetype = DORV_TYPE_INT64;
  o->u.value64 = value;
  set_number_text(o, value);
  mark_changed(o);
}

void dorv_option_settime(dorv_option_t *o, time_t value) {
  if (!o) return;
  o->flags &= ~DORV_OPTION_DELETED;
  // An unchanged time keeps its state, as in dorv_option_setint.
  if (o->valuetype == DORV_TYPE_TIME && o->u.tm == value) return;
  o->valuetype = DORV_TYPE_TIME;
  o->u.tm = value;
  set_number_text(o, static_cast<int64_t>(value));
  mark_changed(o);
}

void dorv_option_setstring(dorv_option_t *o, const char *text, int len) {
  if (!o) return;
  o->flags &= ~DORV_OPTION_DELETED;
  // A negative length means a zero-terminated text; with no text that is the empty string.
  if (len < 0) len = text ? static_cast<int>(std::strlen(text)) : 0;
  if (o->valuetype == DORV_TYPE_STRING && o->vbuf.len == static_cast<uint32_t>(len)) {
    if (!text) {
      vbuf_init(&o->vbuf);
      return;
    }
    // Compared by length and bytes, so values holding zero bytes work and an unchanged text keeps
    // its state.
    if (std::memcmp(o->vbuf.ptr, text, static_cast<size_t>(len)) == 0) return;
  }
  o->valuetype = DORV_TYPE_STRING;
  o->u.value64 = 0;
  // The old text is emptied before the new one is copied, so a changed text must not point into
  // this option's own buffer.
  vbuf_init(&o->vbuf);
  if (text) vbuf_append2(&o->vbuf, text, len);
  mark_changed(o);
}

// Changes neither value nor state, so clearing the mark brings the former value back.
void dorv_option_setdeleted(dorv_option_t *o, int deleted) {
  if (!o) return;
  if (deleted) {
    o->flags |= DORV_OPTION_DELETED;
  } else {
    o->flags &= ~DORV_OPTION_DELETED;
  }
}

int dorv_option_isdeleted(const dorv_option_t *o) { return o && is_deleted(o) ? 1 : 0; }

void dorv_option_setstate(dorv_option_t *o, dorv_state_t state) {
  if (!o) return;
  // An option that was never stored cannot become merely updated; other transitions are taken as
  // given.
  if (state == DORV_STATE_UPDATED && o->state == DORV_STATE_NEW) return;
  o->state = state;
}

// A deleted option reads like a missing one. The text returned belongs to the option and holds
// until its next change or its release.
const char *dorv_option_get2(const dorv_option_t *o, int *len) {
  if (!o || is_deleted(o)) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = static_cast<int>(o->vbuf.len);
  return o->vbuf.ptr;
}

const char *dorv_option_get(const dorv_option_t *o) { return dorv_option_get2(o, nullptr); }

// Texts are converted on the fly: "12abc" gives 12, while "abc" gives the default. A 64-bit value
// too large for int stops at the limit.
int dorv_option_getint(const dorv_option_t *o, int def) {
  if (!o || is_deleted(o)) return def;
  switch (o->valuetype) {
    case DORV_TYPE_INT:
      return o->u.value;
    case DORV_TYPE_TIME:
      return static_cast<int>(o->u.tm);
    case DORV_TYPE_INT64:
      return clamp_int(o->u.value64);
    case DORV_TYPE_STRING: {
      int64_t v;
      return leading_int64(o->vbuf.ptr, &v) ? clamp_int(v) : def;
    }
    case DORV_TYPE_NONE:
      break;
  }
  return def;
}

// A text beyond 64 bits stops at the limit; one without a leading number gives the default.
int64_t dorv_option_getint64(const dorv_option_t *o, int64_t def) {
  if (!o || is_deleted(o)) return def;
  switch (o->valuetype) {
    case DORV_TYPE_INT:
      return o->u.value;
    case DORV_TYPE_TIME:
      return static_cast<int64_t>(o->u.tm);
    case DORV_TYPE_INT64:
      return o->u.value64;
    case DORV_TYPE_STRING: {
      int64_t v;
      return leading_int64(o->vbuf.ptr, &v) ? v : def;
    }
    case DORV_TYPE_NONE:
      break;
  }
  return def;
}

time_t dorv_option_gettime(const dorv_option_t *o, time_t def) {
  if (!o || is_deleted(o) || o->valuetype == DORV_TYPE_NONE) return def;
  // Goes through the 64-bit getter, so a text such as "3600" is accepted as a time.
  return static_cast<time_t>(dorv_option_getint64(o, static_cast<int64_t>(def)));
}

// The results point into the option's text. The value follows the name directly with no terminator
// between them, so callers need both lengths.
int dorv_option_custom_get(const dorv_option_t *o, const char **name, int *namelen,
                           const char **value, int *valuelen) {
  if (!o || is_deleted(o) || o->key != DORV_CUSTOM_OPTION) return -1;
  const Custom c = split_custom(kyt::view(o->vbuf));
  // An empty text yields views without data; the option's own buffer then supplies the pointers,
  // with length 0.
  if (name) *name = c.name.data() ? c.name.data() : o->vbuf.ptr;
  if (namelen) *namelen = static_cast<int>(c.name.size());
  if (value) *value = c.value.data() ? c.value.data() : o->vbuf.ptr + o->vbuf.len;
  if (valuelen) *valuelen = static_cast<int>(c.value.size());
  return 0;
}

void dorv_option_print(const dorv_option_t *o, vbuf_t *buf, int flags) {
  if (!o || !buf || is_deleted(o)) return;
  const std::string_view text = kyt::view(o->vbuf);
  const int len = static_cast<int>(text.size());
  // The first matching format wins. The encoded forms take the stored text as a whole, so a custom
  // option printed this way includes its length byte.
  if (flags & DORV_FLAG_HEX) {
    vbuf_appendhex2(buf, text.data(), len);
  } else if (flags & DORV_FLAG_URLENCODED) {
    vbuf_appendurldata2(buf, text.data(), len);
  } else if (flags & DORV_FLAG_CDATAENCODED) {
    vbuf_appendcdata2(buf, text.data(), len);
  } else if (!(flags & DORV_FLAG_CUSTOM_OPTION) || o->key != DORV_CUSTOM_OPTION) {
    append(buf, text);
  } else {
    const Custom c = split_custom(text);
    // The level is tested first so that the readable copy of the value is only built when it will
    // be logged.
    if (log_get_xloglevel() >= XLOG_DEBUG2) {
      xlog(XLOG_DEBUG2, "%s: custom option name length %d, total length %d, value %s\n", __func__,
           static_cast<int>(c.name.size()), len, kyt::LogText(c.value).c_str());
    }
    append(buf, c.name);
    // MIME output is "name: value" with the value as it stands; the other form is "name=value"
    // with the value form-encoded.
    if (flags & DORV_FLAG_CUSTOM_OPTION_FOR_MIME) {
      vbuf_append2(buf, ": ", 2);
      append(buf, c.value);
    } else {
      vbuf_appendbyte(buf, '=');
      vbuf_appendurldata2(buf, c.value.data(), static_cast<int>(c.value.size()));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Option sets

void dorv_oh_init(dorv_oh_t *oh, int size) {
  // Does not free an earlier array, so it is for raw or destroyed sets. At least 8 slots are made,
  // even for size 0.
  if (!oh) return;
  oh->maxoptions = std::max(size, 8);
  oh->options = static_cast<dorv_option_t **>(
      ovk_calloc(static_cast<size_t>(oh->maxoptions), sizeof(void *)));
  oh->noptions = 0;
  oh->flags = 0;
}

dorv_oh_t *dorv_options_alloc(int size) {
  if (size < 0) return nullptr;
  auto oh = static_cast<dorv_oh_t *>(ovk_malloc(sizeof(dorv_oh_t)));
  dorv_oh_init(oh, size);
  return oh;
}

// Keeps the array and the set's flags, so the set can be filled again without a new allocation.
void dorv_oh_clear(dorv_oh_t *oh) {
  if (!oh || !oh->options) return;
  for (int i = 0; i < oh->noptions; i++) {
    dorv_option_free(oh->options[i]);
    oh->options[i] = nullptr;
  }
  oh->noptions = 0;
}

// For a set embedded in another structure: the structure itself stays. dorv_options_ensure gives
// it a new array if it is used again.
void dorv_oh_destroy(dorv_oh_t *oh) {
  if (!oh) return;
  dorv_oh_clear(oh);
  ovk_free(oh->options);
  oh->options = nullptr;
  oh->maxoptions = 0;
}

void dorv_options_free(dorv_oh_t *oh) {
  if (!oh) return;
  dorv_oh_destroy(oh);
  ovk_free(oh);
}

// Clearing the caller's variable makes a repeated call do nothing.
void dorv_oh_free_ptr(dorv_oh_t **poh) {
  if (!poh) return;
  dorv_options_free(*poh);
  *poh = nullptr;
}

void dorv_options_ensure(dorv_oh_t *oh, int n) {
  if (!oh) return;
  if (n < 0) n = 0;
  if (!oh->options) {
    dorv_oh_init(oh, n + 1);
    return;
  }
  // The strict comparison keeps one slot spare. With 7 options in 8 slots, adding 1 grows the
  // array: 7 + 1 is not below 8, so it gains max(1, 8 / 2 + 2) = 6 slots and has 14.
  if (oh->noptions + n < oh->maxoptions) return;
  const int grow = std::max(n, oh->maxoptions / 2 + 2);
  const int newmax = oh->maxoptions + grow;
  // Only the array of pointers may move; pointers to the options themselves stay valid.
  oh->options = static_cast<dorv_option_t **>(
      xrealloc(oh->options, sizeof(void *) * static_cast<size_t>(oh->maxoptions),
               sizeof(void *) * static_cast<size_t>(newmax)));
  // The fresh slots are set to NULL, as the first allocation had them.
  std::fill(oh->options + oh->maxoptions, oh->options + newmax, nullptr);
  oh->maxoptions = newmax;
}

// Takes ownership in every case: a refused option is freed, so the caller must not touch it
// afterwards. A NULL option, the result of a malformed custom text, is ignored. Duplicates are not
// checked, so a key may occur several times.
void dorv_oh_add0(dorv_oh_t *oh, dorv_option_t *o) {
  if (!o) return;
  if (!oh || o->key <= 0) {  // a set never holds such keys; it owns what it is given
    dorv_option_free(o);
    return;
  }
  dorv_options_ensure(oh, 1);
  oh->options[oh->noptions++] = o;
}

void dorv_option_add2(dorv_oh_t *oh, int key, const char *text, int len) {
  if (!oh || key <= 0) return;
  if (key == DORV_CUSTOM_OPTION) {
    // The text must have the form "name=value"; anything else makes no option and adds nothing.
    dorv_oh_add0(oh, dorv_option_create_custom_option(text, len));
    return;
  }
  dorv_oh_add0(oh, dorv_option_create_string(key, text, len));
}

void dorv_option_add(dorv_oh_t *oh, int key, const char *text) {
  dorv_option_add2(oh, key, text, -1);
}

void dorv_option_addbuf(dorv_oh_t *oh, int key, const vbuf_t *value) {
  const std::string_view v = kyt::view(value);
  // The length is passed on, so a value with zero bytes inside is kept whole.
  dorv_option_add2(oh, key, v.data() ? v.data() : "", static_cast<int>(v.size()));
}

void dorv_option_addint(dorv_oh_t *oh, int key, int value) {
  // Tested before creating, which spares an option that dorv_oh_add0 would free at once.
  if (oh && key > 0) dorv_oh_add0(oh, dorv_option_create_int(key, value));
}

void dorv_option_addint64(dorv_oh_t *oh, int key, int64_t value) {
  if (oh && key > 0) dorv_oh_add0(oh, dorv_option_create_int64(key, value));
}

void dorv_option_addtime(dorv_oh_t *oh, int key, time_t value) {
  if (oh && key > 0) dorv_oh_add0(oh, dorv_option_create_time(key, value));
}

void dorv_option_addtm(dorv_oh_t *oh, int key, struct tm *tm) {
  if (!tm) return;
  dorv_option_addtime(oh, key, xtime_mktime(tm));
}

// Returns the first match in array order, and the set keeps owning it. With deletedok a deleted
// option is returned even if a live one of the same key comes later.
dorv_option_t *dorv_option_getraw(const dorv_oh_t *oh, int key, int deletedok) {
  if (!oh || !oh->options) return nullptr;
  for (int i = 0; i < oh->noptions; i++) {
    dorv_option_t *o = oh->options[i];
    if (o->key == key && (deletedok || !is_deleted(o))) return o;
  }
  return nullptr;
}

dorv_option_t *dorv_option_get0(const dorv_oh_t *oh, int key) {
  return dorv_option_getraw(oh, key, 0);
}

// Passes over live options of the key, so a removal still marked in the set can be found.
dorv_option_t *dorv_oh_get_deleted(const dorv_oh_t *oh, int key) {
  if (!oh || !oh->options) return nullptr;
  for (int i = 0; i < oh->noptions; i++) {
    dorv_option_t *o = oh->options[i];
    if (o->key == key && is_deleted(o)) return o;
  }
  return nullptr;
}

const char *dorv_oh_get2(const dorv_oh_t *oh, int key, int *len) {
  return dorv_option_get2(dorv_option_get0(oh, key), len);
}

const char *dorv_oh_get(const dorv_oh_t *oh, int key) { return dorv_oh_get2(oh, key, nullptr); }

int dorv_oh_getint(const dorv_oh_t *oh, int key, int def) {
  return dorv_option_getint(dorv_option_get0(oh, key), def);
}

int64_t dorv_oh_getint64(const dorv_oh_t *oh, int key, int64_t def) {
  return dorv_option_getint64(dorv_option_get0(oh, key), def);
}

time_t dorv_oh_gettime(const dorv_oh_t *oh, int key, time_t def) {
  return dorv_option_gettime(dorv_option_get0(oh, key), def);
}

void dorv_option_getpbuf(const dorv_oh_t *oh, int key, pbuf_t *list) {
  if (!oh || !oh->options || !list) return;
  for (int i = 0; i < oh->noptions; i++) {
    dorv_option_t *o = oh->options[i];
    // The list receives pointers into the options, not copies: it must not free them, and they go
    // stale when an option changes or is freed.
    if (o->key == key && !is_deleted(o)) pbuf_append(list, o->vbuf.ptr);
  }
}

void dorv_option_delete(dorv_oh_t *oh, int key) {
  if (!oh || !oh->options || key == 0) return;
  for (int i = 0; i < oh->noptions;) {
    dorv_option_t *o = oh->options[i];
    if (o->key != key) {
      i++;
    } else if (o->state == DORV_STATE_NEW) {  // never stored: nothing to remove from a store
      dorv_option_free(o);
      // The last option fills the gap, so the order is not kept. The index stays put because the
      // moved option has not been tested yet: deleting key 5 from 5, 7, 5 (all new) gives 5, 7 and
      // then 7.
      oh->options[i] = oh->options[--oh->noptions];
      oh->options[oh->noptions] = nullptr;
    } else {
      // A stored option stays in the set as a mark, where dorv_oh_get_deleted finds it; the normal
      // getters skip it.
      o->flags |= DORV_OPTION_DELETED;
      i++;
    }
  }
}

void dorv_option_replace2(dorv_oh_t *oh, int key, const char *text, int len) {
  if (!oh || key <= 0) return;
  if (key == DORV_CUSTOM_OPTION) {
    // A custom option is replaced by name: another attribute must keep its value.
    dorv_option_t *fresh = dorv_option_create_custom_option(text, len);
    if (!fresh) return;
    const std::string_view name = split_custom(kyt::view(fresh->vbuf)).name;
    for (int i = 0; oh->options && i < oh->noptions; i++) {
      dorv_option_t *o = oh->options[i];
      // Deleted options match too and are revived by the setter, so a name is not entered twice.
      if (o->key == key && split_custom(kyt::view(o->vbuf)).name == name) {
        dorv_option_setstring(o, fresh->vbuf.ptr, static_cast<int>(fresh->vbuf.len));
        // The setter copied the text, so the helper option is no longer needed.
        dorv_option_free(fresh);
        return;
      }
    }
    dorv_oh_add0(oh, fresh);
    return;
  }
  // Includes deleted options: the old one is revived with its state instead of a second one of the
  // same key being added. Further options of that key are left alone.
  if (dorv_option_t *o = dorv_option_getraw(oh, key, 1)) {
    dorv_option_setstring(o, text, len);
  } else {
    dorv_option_add2(oh, key, text, len);
  }
}

void dorv_option_replace(dorv_oh_t *oh, int key, const char *text) {
  if (!text) {
    // No text means removal of all options of the key; for the custom key that covers every name.
    dorv_option_delete(oh, key);
    return;
  }
  dorv_option_replace2(oh, key, text, -1);
}

void dorv_option_replaceint(dorv_oh_t *oh, int key, int value) {
  // Reuses the first option of the key, deleted or not, and changes its type to int if it held
  // something else.
  if (dorv_option_t *o = dorv_option_getraw(oh, key, 1)) {
    dorv_option_setint(o, value);
  } else {
    dorv_option_addint(oh, key, value);
  }
}

void dorv_option_replaceint64(dorv_oh_t *oh, int key, int64_t value) {
  if (dorv_option_t *o = dorv_option_getraw(oh, key, 1)) {
    dorv_option_setint64(o, value);
  } else {
    dorv_option_addint64(oh, key, value);
  }
}

void dorv_option_replacetime(dorv_oh_t *oh, int key, time_t value) {
  if (dorv_option_t *o = dorv_option_getraw(oh, key, 1)) {
    dorv_option_settime(o, value);
  } else {
    dorv_option_addtime(oh, key, value);
  }
}

// Consumes the given option, which must not already be in the set. The match is by key alone; a
// key of 0 or less goes to dorv_oh_add0, which frees the option.
void dorv_oh_replace0(dorv_oh_t *oh, dorv_option_t *o) {
  if (!o) return;
  dorv_option_t *old = o->key > 0 ? dorv_option_getraw(oh, o->key, 1) : nullptr;
  if (!old) {
    dorv_oh_add0(oh, o);
    return;
  }
  // The option object in the set stays (others may hold it); only its content changes.
  vbuf_freeptr(&old->vbuf);
  old->valuetype = o->valuetype;
  // State and flags are taken over as they come, so the replacement may bring in a deleted or
  // saved option without being marked as updated.
  old->state = o->state;
  old->flags = o->flags;
  old->u = o->u;
  move_text(&old->vbuf, &o->vbuf);
  // Only the structure is freed; its text has already been moved out.
  ovk_free(o);
}

void dorv_oh_copy(const char *id, const dorv_oh_t *source, dorv_oh_t *target) {
  if (!target) return;
  // Added ahead of the source's options, so look-ups meet this id before one copied from the
  // source.
  if (id) dorv_option_add(target, DORV_KEY_ID, id);
  if (!source || !source->options) return;
  // Makes room once instead of growing during the loop. Source and target must be different sets,
  // because the loop reads the source's count while the target grows.
  dorv_options_ensure(target, source->noptions);
  for (int i = 0; i < source->noptions; i++) {
    const dorv_option_t *o = source->options[i];
    if (o->key > 0 && !is_deleted(o)) dorv_oh_add0(target, dorv_option_dup(o));
  }
}

// Unlike dorv_oh_copy this keeps deleted options and the set's flags, so removals still marked
// survive in the duplicate.
dorv_oh_t *dorv_oh_duplicate(const dorv_oh_t *oh) {
  if (!oh || !oh->options) return nullptr;
  dorv_oh_t *copy = dorv_options_alloc(oh->noptions);
  copy->flags = oh->flags;
  for (int i = 0; i < oh->noptions; i++) dorv_oh_add0(copy, dorv_option_dup(oh->options[i]));
  return copy;
}

void dorv_oh_sort(dorv_oh_t *oh) {
  if (!oh || !oh->options || oh->noptions < 2) return;
  // Stable, so options of the same key keep their order and the look-ups go on returning the same
  // one.
  std::stable_sort(oh->options, oh->options + oh->noptions,
                   [](const dorv_option_t *a, const dorv_option_t *b) { return a->key < b->key; });
}

void dorv_oh_saved(dorv_oh_t *oh) {
  if (!oh || !oh->options) return;
  for (int i = 0; i < oh->noptions; i++) {
    dorv_option_t *o = oh->options[i];
    // Deleted options keep their former state; only live ones become saved.
    if (o->key > 0 && !is_deleted(o)) o->state = DORV_STATE_SAVED;
  }
}

// Gives the flag bit, not 1; test for non-zero.
int dorv_oh_persisted(const dorv_oh_t *oh) { return oh && (oh->flags & DORV_FLAG_PERSISTED); }

// The list made on first use frees its options itself. The text is stored as it stands, even for
// the custom key, without splitting at an equals sign.
void dorv_option_add2pbuf2(pbuf_t **plist, int key, const char *text, int len) {
  if (!plist || !text) return;
  if (!*plist) {
    *plist =
        pbuf_create(4, 0, [](void *item) { dorv_option_free(static_cast<dorv_option_t *>(item)); });
  }
  pbuf_append(*plist, dorv_option_create_string(key, text, len));
}

void dorv_option_add2pbuf(pbuf_t **plist, int key, const char *text) {
  dorv_option_add2pbuf2(plist, key, text, -1);
}

// ---------------------------------------------------------------------------------------------
// Log forms

void dorv_print(const dorv_oh_t *oh, vbuf_t *buf, dorv_namefn_t namefn, const int *binarykeys) {
  if (!oh || !oh->options || !buf) return;
  // A rough 40 bytes per option, to save repeated growing; longer values still extend the buffer.
  vbuf_ensure(buf, 40 * oh->noptions);
  for (int i = 0; i < oh->noptions; i++) {
    const dorv_option_t *o = oh->options[i];
    if (o->key <= 0 || is_deleted(o)) continue;
    const char *name = name_of(namefn, o->key);
    append_label(buf, name, o->key);
    // Content under an unknown key may be binary, so it is written in hexadecimal: key 300 without
    // a name and the value "AB" give "?300:4142".
    append_log_value(buf, o->key, kyt::view(o->vbuf), !name || in_list(binarykeys, o->key));
  }
}

// For numbers that are not held in an option; label and masking match dorv_print.
void dorv_print_int(vbuf_t *buf, int64_t value, int key, dorv_namefn_t namefn) {
  if (!buf) return;
  append_label(buf, name_of(namefn, key), key);
  if (is_secret(key)) {
    vbuf_append(buf, "***");
  } else {
    vbuf_appendint64(buf, value);
  }
}

void dorv_print_vbuf(vbuf_t *buf, const vbuf_t *value, int key, dorv_namefn_t namefn, int flags) {
  // An empty value leaves no trace, not even the label, whereas dorv_print writes the label of an
  // empty option.
  if (!buf || vbuf_length(value) == 0) return;
  const char *name = name_of(namefn, key);
  append_label(buf, name, key);
  append_log_value(buf, key, kyt::view(value), !name || (flags & DORV_FLAG_HEX));
}

// ---------------------------------------------------------------------------------------------
// Names and maps

const char *dorv_getstatusstr(int status) {
  if (status < DORV_STATUS_FIRST || status > DORV_STATUS_LAST) return "UNKNOWN";
  // Statuses count from 1 and the array from 0, and the range test above keeps the index valid.
  return status_names[status - 1];
}

int dorv_getstatus(const char *text) {
  if (!text) return DORV_STATUS_UNKNOWN;
  if (*text) {
    const char *p = text;
    while (*p >= '0' && *p <= '9') p++;
    // A text of digits only is returned as a number without a range test, so "99" gives 99. A
    // mixed text such as "3x" falls through to the names.
    if (*p == '\0') return static_cast<int>(std::strtol(text, nullptr, 10));
  }
  for (int i = DORV_STATUS_FIRST; i <= DORV_STATUS_LAST; i++) {
    if (strcasecmp(text, status_names[i - 1]) == 0) return i;
  }
  // Reached for an empty text and for unknown names; only a missing text gives
  // DORV_STATUS_UNKNOWN.
  return DORV_STATUS_NOT_SET;
}

const char *dorv_opname(int op) {
  // Responses are numbered as the request plus DORV_OP_RESPONSE, so subtracting it finds the
  // shared row: DORV_OP_RESPONSE + 2 gives "SENDMESSAGE_RESP".
  const bool response = op > DORV_OP_RESPONSE;
  const int request = response ? op - DORV_OP_RESPONSE : op;
  for (const OpName &row : op_names) {
    if (row.op == request) return response ? row.response : row.name;
  }
  return "UNKNOWN";
}

// The name is matched without regard to case. The result points to constant data and is not to be
// freed.
const tableinfo_t *tableinfo_find(const char *name) {
  if (!name) return nullptr;
  for (const tableinfo_t &t : log_tables) {
    if (strcasecmp(t.name, name) == 0) return &t;
  }
  return nullptr;
}

const dorv_colinfo_t *tableinfo_findcol(const tableinfo_t *table_info, int key) {
  // Key 0 is the end mark of the column maps and must not match as a column.
  if (!table_info || key == 0) return nullptr;
  for (const dorv_colinfo_t *c = table_info->dbcols; c->key != 0; c++) {
    if (c->key == key) return c;
  }
  return nullptr;
}

}  // extern "C"
