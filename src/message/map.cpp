// map_t, the integer-keyed map of small map files, and the walks over Tokyo Cabinet maps whose
// values are object pointers.
#include <kyt/memory.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/config_reader.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/tcdriver.h"

namespace {

// Keys are stored as the raw bytes of an int, so every put and lookup must pass this same size for
// a key to match.
constexpr int kIntSize = static_cast<int>(sizeof(int));

void put(map_t *map, int key, const void *value, int size) {
  // tcmapput copies the key and value bytes, so callers may pass the address of a local. A key
  // that is already present has its value replaced, so with duplicates the last one wins.
  if (map) tcmapput(map->map, &key, kIntSize, value, size);
}

// The value stored for `key`, or nullptr.
const char *get(const map_t *map, int key, int *size) {
  // A null map reads like an absent key. The callers depend on this: they test the result first
  // and only then look at map->maptype.
  if (!map) return nullptr;
  return static_cast<const char *>(tcmapget(map->map, &key, kIntSize, size));
}

// Copying the bytes avoids assuming that the address is aligned for an int, which matters for a
// number read from the middle of a record.
int int_at(const char *p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads a NUL-terminated line the way sscanf reads "%d %d %[^\n]": white space before each
// number, an optional sign, decimal digits (a value out of range saturates), then the rest of the
// line after white space. Each field read counts once; reading stops at the first one missing.
class Fields {
 public:
  explicit Fields(const char *line) : p_(line ? line : "") {}
  bool number(int *out) {
    skip_space();
    char *end = nullptr;
    errno = 0;
    // strtol leaves end at the start when it finds no digits, which is how a missing field is
    // noticed. Where long is wider than int the clamp below is needed: 3000000000 is stored as
    // 2147483647 and does not wrap to a negative number.
    const long v = std::strtol(p_, &end, 10);
    if (end == p_) return false;
    p_ = end;
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    count_++;
    return true;
  }
  // The result points into the line itself and is not a copy, so it lasts only as long as the
  // line. Nothing but white space left counts as a missing field.
  bool text(const char **out) {
    skip_space();
    if (!*p_) return false;
    *out = p_;
    count_++;
    return true;
  }
  int count() const { return count_; }

 private:
  void skip_space() {
    while (std::isspace(static_cast<unsigned char>(*p_))) p_++;
  }
  const char *p_;
  int count_ = 0;
};

}  // namespace

extern "C" {

map_t *map_create(maptype_t kind) {
  auto map = static_cast<map_t *>(ovk_calloc(1, sizeof(map_t)));
  map->maptype = kind;
  map->map = tcmapnew();
  return map;
}

void map_free(map_t *map) {
  if (!map) return;
  tcmapdel(map->map);
  ovk_free(map);
}

void map_add(map_t *map, int key, int value) { put(map, key, &value, kIntSize); }

void map_add2(map_t *map, int key, int value, int value2) {
  const int both[2] = {value, value2};
  put(map, key, both, 2 * kIntSize);
}

void map_add_string(map_t *map, int key, const char *text) {
  // A null text is stored as a zero-length value, so the key still exists and map_get_string
  // returns 1 for it without adding any text.
  put(map, key, text ? text : "", text ? static_cast<int>(std::strlen(text)) : 0);
}

void map_add_int_string(map_t *map, int key, int value, const char *text) {
  // The record is the number's bytes followed by the text without a NUL. With a 4-byte int, 7 and
  // "abc" make 7 bytes, and map_get_int_string gets the text length back as 7 - 4 = 3.
  kyt::StackVbuf<256> v;
  vbuf_append2(v.get(), &value, kIntSize);
  if (text) v.append(text);
  put(map, key, v.data(), v.len());
}

int map_get(const map_t *map, int key, int def) {
  int size = 0;
  const char *v = get(map, key, &size);
  // For the two-number and number-with-text kinds this gives the leading number. A MAP_STRING
  // value is refused even when it is long enough, because its bytes are text.
  if (!v || size < kIntSize || map->maptype == MAP_STRING) return def;
  return int_at(v);
}

int map_get_values(const map_t *map, int key, int *value, int *value2) {
  int size = 0;
  const char *v = get(map, key, &size);
  if (!v) return 0;
  // The return value tells only whether the key exists. Numbers the kind or the record size does
  // not provide come out as 0, so a MAP_STRING entry gives 1 with both outputs 0.
  const bool ints = map->maptype != MAP_STRING;
  if (value) *value = ints && size >= kIntSize ? int_at(v) : 0;
  if (value2) {
    *value2 =
        ints && map->maptype != MAP_INT_STRING && size >= 2 * kIntSize ? int_at(v + kIntSize) : 0;
  }
  return 1;
}

int map_get_string(const map_t *map, int key, vbuf_t *out) {
  int size = 0;
  const char *v = get(map, key, &size);
  if (!v || map->maptype != MAP_STRING) return 0;
  // The text is added after whatever out already holds, whereas map_get_int_string empties its
  // buffer first.
  vbuf_append2(out, v, size);
  return 1;
}

int map_get_int_string(const map_t *map, int key, int def, vbuf_t *out) {
  int size = 0;
  const char *v = get(map, key, &size);
  // When the default is returned, out has not been touched and keeps its earlier content.
  if (!v || size < kIntSize) return def;
  vbuf_init(out);
  vbuf_append2(out, v + kIntSize, size - kIntSize);
  return int_at(v);
}

// Callback that map_read hands to config_read, with the map as obj. The field count decides
// whether a line is accepted; a rejected line returns -1 and stores nothing.
int map_reader(void *obj, const vbuf_t *line) {
  auto map = static_cast<map_t *>(obj);
  Fields f(line ? line->ptr : nullptr);
  int key = 0, value = 0, value2 = 0;
  const char *text = "";
  switch (map->maptype) {
    case MAP_INT:
      if (f.number(&key)) f.number(&value);
      xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d\n", __func__, f.count(), key, value);
      if (f.count() != 2) return -1;
      map_add(map, key, value);
      return 0;
    case MAP_INT_INT:
      // The && chain stops at the first missing number, so the count describes an unbroken run of
      // fields. The second value is optional: "5 10" has count 2 and stores 10 and 0.
      if (f.number(&key) && f.number(&value)) f.number(&value2);
      xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d value2=%d\n", __func__, f.count(), key, value,
           value2);
      if (f.count() < 2) return -1;
      map_add2(map, key, value, value2);
      return 0;
    case MAP_STRING:
      if (f.number(&key)) f.text(&text);
      xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=`%s'\n", __func__, f.count(), key, text);
      if (f.count() != 2) return -1;
      map_add_string(map, key, text);
      return 0;
    case MAP_INT_STRING:
      // The text may be missing and is then stored empty. "12 7 hello world" gives key 12, value 7
      // and the text "hello world", inner blanks included.
      if (f.number(&key) && f.number(&value)) f.text(&text);
      xlog(XLOG_DEBUG2, "%s: n=%d key=%d value=%d string=`%s'\n", __func__, f.count(), key, value,
           text);
      if (f.count() < 2) return -1;
      map_add_int_string(map, key, value, text);
      return 0;
  }
  return 0;
}

int map_read(map_t *map, const char *filename) {
  if (!map) return -1;
  return config_read(filename, map, map_reader);
}

void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg) {
  if (!map || !func) return;
  // The walk uses the one iterator kept inside the map, so func must not start another such walk
  // on the same map, or this one loses its place.
  tcmapiterinit(map);
  int ksize = 0;
  while (const void *key = tcmapiternext(map, &ksize)) {
    int vsize = 0;
    const void *value = tcmapiterval(key, &vsize);
    void *object = nullptr;
    // A value too short to hold a pointer still leads to a call, with a null object, so func has
    // to accept null.
    if (vsize >= static_cast<int>(sizeof object)) std::memcpy(&object, value, sizeof object);
    func(object, arg);
  }
}

// Follows the record links directly and leaves the map's iterator alone, which is why a const map
// is enough and walks can be nested. The next link is read after func returns, so func must not
// remove the current record.
void tcmap_foreach_ro(const TCMAP *map, tcmap_func_t func, void *arg) {
  if (!map || !func) return;
  // The records are linked in insertion order; each key follows its record header.
  for (const TCMAPREC *rec = map->first; rec; rec = rec->next) {
    // tcmapiterval works out where the value lies from the key's address, so it needs this pointer
    // into the record and not a copy of the key.
    const char *key = reinterpret_cast<const char *>(rec) + sizeof(TCMAPREC);
    int vsize = 0;
    const void *value = tcmapiterval(key, &vsize);
    void *object = nullptr;
    if (vsize >= static_cast<int>(sizeof object)) std::memcpy(&object, value, sizeof object);
    func(object, arg);
  }
}

}  // extern "C"
