// Named throttles: THROTTLE sections, their counters in memory and in a LevelDB store each, the
// verdicts the connector core acts on and the housekeeping trim. The rate throttles are
// throttle.cpp, the flood filter flood.cpp.
#include "policy/throttling.h"

#include <cbor.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/logrotate.h"
#include "foundation/matcher.h"
#include "foundation/periodic.h"
#include "foundation/ssl.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/ldb.h"
#include "policy/throttlingpriv.h"

namespace {

using Throttle = std::shared_ptr<throttling_config_t>;

// One week in seconds, 7 * 86400. read_timespan lowers longer windows to it.
constexpr uint32_t kMaxTimespan = 604800;
// 256 slots of 256 messages each, the most that a ring and its resolution can express together.
constexpr long kMaxLimit = 65536;
constexpr int kMaxDepth = 32;            // nesting a stored record may have
constexpr int kDefaultTrimBatch = 1024;  // stored records one trim pass examines per throttle
constexpr long kTrimBoundUs = 2000;      // and the time it may take once a record was examined

// When set, throttling_check hands every call to this function and touches no counter of its own.
// Atomic, because checks read it without a lock.
std::atomic<throttling_script_t> script{nullptr};
std::atomic<int> trim_batch{kDefaultTrimBatch};

// The throttle list and the general lists; checks hold the lock shared only to find a throttle.
std::shared_mutex throttles_lock;
// Shared ownership lets a check or a trim go on with a throttle that has just been taken off this
// list. The code never holds throttles_lock and a throttle's own lock at the same time.
std::vector<Throttle> throttles;
// Names of the general lists; a check takes a reference instead of a copy.
using Names = std::shared_ptr<const std::vector<std::string>>;
// Both are null before the first throttling_init and after throttling_cleanup, which
// throttling_check treats as nothing to check. A reload swaps in a new list and never edits the
// one a check may be walking.
Names throttling_in;
Names throttling_out;

// Indexed by throttling_mode_t, so the order must follow that enum, with REROUTE last because
// throttling_mode_name uses it as the upper bound.
const char *const kModeNames[] = {"DEALERS CHOICE", "REJECT", "DELAY", "LOG", "DROP", "REROUTE"};
// Indexed by the THROTTLING_ verdicts. These words also end up in the status text that check_one
// builds.
const char *const kVerdictNames[] = {"PASS", "REJECT", "DROP", "REROUTE"};

const char *name_of(const throttling_config_t *c) { return vbuf_notnull(&c->name); }

// Calls fn(slot) for the used slots from the oldest in ring order: from the first non-zero slot at
// or after `next` until a zero slot or a full round.
template <class Fn>
void for_used_slots(const throttling_entry_t *e, Fn fn) {
  // Zero marks an unused slot. With limit 4, slots {10, 20, 0, 0} and next 2, the scan passes
  // positions 2 and 3, starts at 0, yields 10 and 20 and stops at the zero after them. In a full
  // ring the slot at next is the oldest, so the scan starts right there.
  int start = -1;
  for (int i = 0; i < e->limit; i++) {
    const int pos = (e->next + i) % e->limit;
    if (e->timestamps[pos]) {
      start = pos;
      break;
    }
  }
  if (start < 0) return;
  for (int i = 0; i < e->limit; i++) {
    const uint32_t t = e->timestamps[(start + i) % e->limit];
    if (!t) break;
    fn(t);
  }
}

// The slot written last sits just before next; adding limit first keeps the index from going
// negative when next is 0. An empty ring gives 0, which callers see as long stale. With a
// resolution above 1 this is the time of the last group's first message.
time_t newest(const throttling_entry_t *e) {
  return e->timestamps[(e->next + e->limit - 1) % e->limit];
}

/* ---- The stored record's reader: one item head at a time, nothing allocated by its sizes ---- */

struct Token {
  enum Kind {
    UINT,
    NEGINT,
    BYTES,
    TEXT,
    BYTES_START,
    TEXT_START,
    ARRAY,
    IARRAY,
    MAP,
    IMAP,
    TAG,
    SIMPLE,
    BREAK
  } kind = SIMPLE;
  // The integer itself, or the number of elements or pairs for a definite array or map. It stays 0
  // for the indefinite kinds, whose end is a BREAK.
  uint64_t value = 0;
  // Points into the input buffer and is not copied, so it is valid only as long as the record's
  // bytes are.
  const unsigned char *text = nullptr;
  size_t len = 0;
};

// The context is the Token that Reader::next passed to the decoder. Each callback overwrites all
// of it, so nothing of an earlier item remains.
Token &tok(void *ctx) { return *static_cast<Token *>(ctx); }
void on_uint(void *c, uint64_t v) { tok(c) = {Token::UINT, v, nullptr, 0}; }
void on_uint8(void *c, uint8_t v) { on_uint(c, v); }
void on_uint16(void *c, uint16_t v) { on_uint(c, v); }
void on_uint32(void *c, uint32_t v) { on_uint(c, v); }
void on_negint(void *c, uint64_t v) { tok(c) = {Token::NEGINT, v, nullptr, 0}; }
void on_negint8(void *c, uint8_t v) { on_negint(c, v); }
void on_negint16(void *c, uint16_t v) { on_negint(c, v); }
void on_negint32(void *c, uint32_t v) { on_negint(c, v); }
void on_bytes(void *c, cbor_data d, size_t n) { tok(c) = {Token::BYTES, 0, d, n}; }
void on_text(void *c, cbor_data d, size_t n) { tok(c) = {Token::TEXT, 0, d, n}; }
void on_bytes_start(void *c) { tok(c) = {Token::BYTES_START, 0, nullptr, 0}; }
void on_text_start(void *c) { tok(c) = {Token::TEXT_START, 0, nullptr, 0}; }
void on_array(void *c, size_t n) { tok(c) = {Token::ARRAY, n, nullptr, 0}; }
void on_iarray(void *c) { tok(c) = {Token::IARRAY, 0, nullptr, 0}; }
void on_map(void *c, size_t n) { tok(c) = {Token::MAP, n, nullptr, 0}; }
void on_imap(void *c) { tok(c) = {Token::IMAP, 0, nullptr, 0}; }
// The tag's number is dropped; the tagged item follows as the next head, and skip relies on that.
void on_tag(void *c, uint64_t) { tok(c) = {Token::TAG, 0, nullptr, 0}; }
// Floats, booleans, null and undefined all land here, since the reader only needs to know that
// such an item is complete with its head.
void on_simple(void *c) { tok(c) = {Token::SIMPLE, 0, nullptr, 0}; }
void on_float(void *c, float) { on_simple(c); }
void on_double(void *c, double) { on_simple(c); }
void on_bool(void *c, bool) { on_simple(c); }
void on_break(void *c) { tok(c) = {Token::BREAK, 0, nullptr, 0}; }

// Positional, so the order must be exactly that of libcbor's cbor_callbacks. Unsigned integers run
// from 8 to 64 bits, but negative ones run from 64 down to 8. The three float widths follow the
// tag, then undefined, null, boolean and break.
const cbor_callbacks kCallbacks = {
    on_uint8,    on_uint16,  on_uint32,      on_uint,   on_negint, on_negint32,
    on_negint16, on_negint8, on_bytes_start, on_bytes,  on_text,   on_text_start,
    on_iarray,   on_array,   on_imap,        on_map,    on_tag,    on_float,
    on_float,    on_double,  on_simple,      on_simple, on_bool,   on_break};

struct Reader {
  // Start of the bytes not yet read; next advances it together with left, so the two always
  // describe the rest of the record.
  const unsigned char *p;
  size_t left;

  bool next(Token &t) {
    if (!left) return false;
    // Decodes a single head and fires one callback, which fills t. A string of definite length
    // comes whole with its bytes, while containers give only their opening. Truncated or malformed
    // input does not finish and makes next return false, without advancing.
    const cbor_decoder_result r = cbor_stream_decode(p, left, &kCallbacks, &t);
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0 || r.read > left) return false;
    p += r.read;
    left -= r.read;
    return true;
  }

  // Skips the rest of the item that `t` opened.
  bool skip(const Token &t, int depth) {
    // Bounds the recursion, so a deeply nested record is refused before it can exhaust the stack.
    if (depth > kMaxDepth) return false;
    Token u;
    switch (t.kind) {
      case Token::BYTES_START:
      case Token::TEXT_START:
        for (;;) {
          if (!next(u)) return false;
          if (u.kind == Token::BREAK) return true;
          // An indefinite string may consist only of complete string chunks up to its break;
          // anything else is damage.
          if (u.kind != Token::BYTES && u.kind != Token::TEXT) return false;
        }
      case Token::ARRAY:
      case Token::MAP: {
        // Each item takes at least one byte: the loop ends with the input whatever the count.
        const uint64_t n = t.kind == Token::MAP ? t.value * 2 : t.value;
        for (uint64_t i = 0; i < n; i++) {
          if (!next(u) || u.kind == Token::BREAK || !skip(u, depth + 1)) return false;
        }
        return true;
      }
      case Token::IARRAY:
      case Token::IMAP:
        for (;;) {
          if (!next(u)) return false;
          if (u.kind == Token::BREAK) return true;
          if (!skip(u, depth + 1)) return false;
        }
      case Token::TAG:
        // A tag wraps exactly one item, so one more item is read and skipped in its place.
        return next(u) && u.kind != Token::BREAK && skip(u, depth + 1);
      case Token::BREAK:
        return false;
      default:
        // Integers, complete strings and simple values were consumed with their head, so nothing
        // is left to skip.
        return true;
    }
  }

  // The next item of a container opened by `t` (n items left for a definite one): false at its
  // end (the break read) or on damage (`bad` set).
  bool item(const Token &t, uint64_t &n, Token &u, bool &bad) {
    // For a map, n counts pairs and drops once per key; the caller reads the value itself with
    // next. A break inside a definite container is damage, while in an indefinite one it is the
    // normal end.
    if (t.kind == Token::ARRAY || t.kind == Token::MAP) {
      if (n == 0) return false;
      n--;
      // The assignment sets bad and its negation returns false, so the caller's loop ends and must
      // then look at bad to tell damage from the end.
      if (!next(u) || u.kind == Token::BREAK) return !(bad = true);
      return true;
    }
    if (!next(u)) return !(bad = true);
    return u.kind != Token::BREAK;
  }
};

/* ---- The stored record's writer ---- */

// Writes into a buffer of the record's largest size: no allocation per saved counter.
constexpr size_t kMaxRecord = 1 + 6 + 3 + 256 * 5 + 8 + 3 + 7 + 3 + 1;

struct Writer {
  // The size adds up what throttling_entry_to_cbor can write: map start 1, "times" 6, array head
  // 3, 256 timestamps of 5 bytes, "counter" 8 and its value 3, "limit2" 7 and its value 3, and the
  // break 1, which is 1312 bytes. A new field needs its bytes added to kMaxRecord.
  unsigned char buf[kMaxRecord];
  size_t len = 0;

  template <class Encode>
  void put(Encode encode) {
    // The encoder returns the number of bytes it wrote and is told how much room is left.
    len += encode(buf + len, sizeof buf - len);
  }
  void text(const char *s) {
    const size_t n = std::strlen(s);
    put([&](unsigned char *p, size_t room) { return cbor_encode_string_start(n, p, room); });
    // The copy does not check the room itself; it relies on kMaxRecord counting each name written
    // through here.
    std::memcpy(buf + len, s, n);
    len += n;
  }
};

/* ---- Configuration ---- */

std::string section_string(conf_section_t *section, conf_name_t key, int *found = nullptr) {
  vbuf_t *v = nullptr;
  int f = 0;
  dynconf3_section_get_string_value_or_empty(section, key, &v, &f);
  // The text is copied before v is destroyed. A missing value gives an empty string, the same as
  // an empty one, unless the caller asks for found.
  std::string out = f && v ? std::string(vbuf_notnull(v), vbuf_length(v)) : std::string();
  if (v) vbuf_destroy(v);
  if (found) *found = f;
  return out;
}

// What a section sets, read before any of it reaches the throttle.
struct Settings {
  throttling_mode_t mode = TM_DEALERS_CHOICE;
  std::string reroute_to;
  std::vector<int> keys;
  uint32_t timespan = 60;
  std::string reason;
};

int read_mode(const char *name, conf_section_t *section, Settings &s) {
  const std::string mode = section_string(section, CONF_THROTTLE_MODE);
  // REROUTE is absent because it needs a target and is handled by its own branches. The comparison
  // is case-sensitive.
  static const std::pair<const char *, throttling_mode_t> words[] = {
      {"REJECT", TM_REJECT}, {"DELAY", TM_DELAY}, {"LOG", TM_LOG}, {"DROP", TM_DROP}};
  if (mode.empty()) {
    s.mode = TM_DEALERS_CHOICE;
  } else if (mode == "REROUTE") {
    xlog(XLOG_WARNING,
         "throttle section `%s' uses REROUTE, but the syntax is MODE=REROUTE:targetConnector\n",
         name);
    return -1;
  } else if (mode.rfind("REROUTE:", 0) == 0) {
    // Cuts off the eight characters of "REROUTE:", so "REROUTE:backup" leaves the target "backup".
    s.reroute_to = mode.substr(8);
    if (s.reroute_to.empty()) {
      xlog(XLOG_WARNING, "throttle section `%s' uses REROUTE without any target after ':'.\n",
           name);
      return -1;
    }
    // The target must already be known when the throttle section is read, or the whole section is
    // refused.
    if (!connector_getbyname(s.reroute_to.c_str())) {
      xlog(XLOG_WARNING,
           "throttle section `%s' uses REROUTE with target `%s', but that connector does not "
           "exist.\n",
           name, s.reroute_to.c_str());
      return -1;
    }
    s.mode = TM_REROUTE;
  } else {
    auto w = std::find_if(std::begin(words), std::end(words),
                          [&](const auto &p) { return mode == p.first; });
    if (w == std::end(words)) {
      xlog(XLOG_WARNING, "unknown MODE `%s' in throttle section `%s'\n", mode.c_str(), name);
      return -1;
    }
    s.mode = w->second;
  }
  xlog(XLOG_DEBUG, "throttle section `%s' will use mode `%s'\n", name, kModeNames[s.mode]);
  return 0;
}

int read_keys(const char *name, conf_section_t *section, Settings &s) {
  const std::string text = section_string(section, CONF_THROTTLE_KEYS);
  regexp_matcher_t m;
  if (matcher_init(&m, REGEXP_MATCHER_LIST_HEAD) < 0) return -1;
  int rc = 0;
  for (size_t at = 0; at < text.size();) {
    // Each match takes one item off the head of the list. Result 0 is the whole stretch consumed
    // and moves the position, while result 1 is the item alone.
    if (matcher_match(&m, text.c_str() + at) < 2) break;
    const size_t cut = std::strlen(matcher_result(&m, 0));
    const char *item = matcher_result(&m, 1);
    // Without progress the same text would match again forever, so an empty match ends the loop.
    if (cut == 0 || !*item) break;
    at += cut;
    const int key = dorv_getkey(item);
    // One unknown keyword fails the whole section, because leaving the key out would count
    // messages together that the section meant to keep apart.
    if (key <= 0) {
      xlog(XLOG_DEBUG2, "throttle `%s' configured with unknown key `%s'\n", name, item);
      rc = -1;
      break;
    }
    // c->keys has room for kThrottlingMaxKeys entries, and throttling_config_init copies this list
    // without another check.
    if (s.keys.size() >= static_cast<size_t>(kThrottlingMaxKeys)) {
      xlog(XLOG_WARNING, "too many keys given for throttle section `%s'\n", name);
      rc = -1;
      break;
    }
    s.keys.push_back(key);
    xlog(XLOG_DEBUG2, "throttle `%s' will use key `%s'\n", name, item);
  }
  matcher_destroy(&m);
  if (rc == 0 && s.keys.empty()) {
    xlog(XLOG_ERROR, "no keys given for throttle section `%s'\n", name);
  }
  return rc;
}

int read_timespan(const char *name, conf_section_t *section, Settings &s) {
  const std::string text = section_string(section, CONF_THROTTLE_TIMESPAN);
  long values[2] = {0, 0};
  int parts = 0;
  char unit = 0;
  // Exactly one non-negative number is accepted; the parser itself can return two values.
  if (dynconf_parse_rotate_values("TIMESPAN", text.c_str(), values, &parts, &unit) < 0 ||
      parts != 1 || values[0] < 0) {
    xlog(XLOG_WARNING, "invalid TIMESPAN value `%s' for throttle section `%s'\n", text.c_str(),
         name);
    return -1;
  }
  const long per = dynconf_time_unit(unit);
  // Comparing with a quotient avoids an overflow in the multiplication. With a unit of 86400
  // seconds, 604800 / 86400 is 7, so a value of 8 becomes 604801 and is lowered to 604800 just
  // below.
  long secs =
      values[0] > kMaxTimespan / per ? static_cast<long>(kMaxTimespan) + 1 : values[0] * per;
  if (secs > static_cast<long>(kMaxTimespan)) {
    xlog(XLOG_INFO, "invalid TIMESPAN value `%s' for throttle section `%s', lowered to 1 week\n",
         text.c_str(), name);
    secs = kMaxTimespan;
  }
  // With any unit other than s the window is at least a minute, so a 0 there becomes 60, while a
  // value given in s may stay shorter.
  if (std::tolower(static_cast<unsigned char>(unit)) != 's' && secs < 60) secs = 60;
  // Even "0s" must leave a window: a ring compared against nothing would let everything pass.
  if (secs < 1) secs = 1;
  s.timespan = static_cast<uint32_t>(secs);
  xlog(XLOG_DEBUG, "throttle section `%s' uses timespan %d seconds\n", name,
       static_cast<int>(secs));
  return 0;
}

void log_summary(const throttling_config_t *c) {
  // The number of messages the ring stands for in one window. It can be below the configured LIMIT
  // when that did not divide evenly.
  const int product = c->limit * c->limit2;
  std::string target;
  if (c->mode == TM_REROUTE)
    target = std::string(" (with target `") + vbuf_notnull(&c->reroute_to) + "')";
  vbuf_t span;
  vbuf_init0(&span);
  vbuf_append_human_delta_time(&span, c->timespan);
  std::string names;
  for (int i = 0; i < c->nkeys; i++) {
    if (i) names += ", ";
    const char *k = dorv_getkeyword(c->keys[i]);
    // A key without a keyword is logged by its number.
    names += k ? k : std::to_string(c->keys[i]);
  }
  xlog_throttle(c->logname.c_str(), XLOG_INFO,
                "Using mode `%s'%s allowing %d message%s over %s, using %d message option%s: %s\n",
                kModeNames[c->mode], target.c_str(), product, product < 2 ? "" : "s",
                vbuf_notnull(&span), c->nkeys, c->nkeys < 2 ? "" : "s", names.c_str());
  vbuf_freeptr(&span);
}

/* ---- The check ---- */

void describe(QE *qe, std::string &out) {
  out = "message";
  const std::pair<const char *, const char *> parts[] = {
      {" id ", qe_id_s(qe)},
      {" sent by ", qe_option_get(qe, DORV_KEY_USERNAME)},
      {" from ", qe_option_get(qe, DORV_KEY_SOURCEADDR)},
      {" to ", qe_option_get(qe, DORV_KEY_DESTADDR)}};
  // Parts that are missing or empty are left out together with their label, so the text stays
  // readable for any message.
  for (const auto &[what, value] : parts) {
    if (value && *value) out.append(what).append(value);
  }
}

std::string human(unsigned int seconds) {
  vbuf_t b;
  vbuf_init0(&b);
  vbuf_append_human_delta_time(&b, seconds);
  std::string out = vbuf_notnull(&b);
  vbuf_freeptr(&b);
  return out;
}

// REQUIRES: c->lock held.
int throttling_verdict(throttling_config_t *c, throttling_entry_t *e, QE *qe, int incoming,
                       time_t now, throttling_result_t *result) {
  // The slot at next holds the oldest time, and t is the last second it still counts. With limit
  // 2, timespan 60, slots {100, 130} and next 0, t is 160: a message at 150 is too early, one at
  // 161 passes and overwrites the 100. An unused slot is 0, which puts t far in the past, so a
  // ring that is not full lets messages pass.
  const time_t t = static_cast<time_t>(e->timestamps[e->next]) + c->timespan;
  // A message into a slot group that has begun joins a group that passed: the slot at `next`
  // is the oldest group only for the message that starts a new one.
  if (t < now || e->counter != 0) {
    throttling_entry_add_ts(e, now);
    return THROTTLING_PASS;
  }
  // At least 1, because t is not below now here. In the example above, 160 - 150 + 1 gives 11
  // seconds, that is, second 161. Nothing is added to the ring from here on, so messages over the
  // limit do not prolong the wait.
  const unsigned int delay = static_cast<unsigned int>(t - now + 1);
  const std::string wait = human(delay);
  vbuf_t at;
  vbuf_init0(&at);
  calc_prototime(&at, t + 1, nullptr, nullptr, 0);
  const std::string when = vbuf_notnull(&at);
  vbuf_freeptr(&at);
  xlog(XLOG_DEBUG2, "%s: it would be ok at %s, delay %s\n", __func__, when.c_str(), wait.c_str());
  std::string what;
  describe(qe, what);
  const char *log = c->logname.c_str();
  throttling_mode_t mode = c->mode;
  // Without a MODE, incoming messages are rejected and outgoing ones delayed.
  if (mode == TM_DEALERS_CHOICE) mode = incoming ? TM_REJECT : TM_DELAY;
  switch (mode) {
    case TM_REJECT:
      xlog_throttle(log, XLOG_INFO, "Rejecting %s, will accept messages again after %s.\n",
                    what.c_str(), when.c_str());
      return THROTTLING_REJECT;
    case TM_DELAY:
      // Several throttles may delay the same message, as a delay counts as a pass and the next
      // throttle is asked too. The longest delay is kept.
      if (result && static_cast<int>(delay) > result->delay)
        result->delay = static_cast<int>(delay);
      xlog_throttle(log, XLOG_DEBUG, "Delaying %s for %s, until %s.\n", what.c_str(), wait.c_str(),
                    when.c_str());
      return THROTTLING_PASS;
    case TM_DROP:
      xlog_throttle(log, XLOG_INFO, "Dropping %s, will accept messages again after %s.\n",
                    what.c_str(), when.c_str());
      return THROTTLING_DROP;
    case TM_REROUTE:
      xlog_throttle(log, XLOG_INFO, "Rerouting %s to connector `%s', %s too early.\n", what.c_str(),
                    vbuf_notnull(&c->reroute_to), wait.c_str());
      if (result) {
        // The target is copied into the result, because the throttle may be reconfigured once its
        // lock is released. throttling_result_cleanup frees it.
        vbuf_init(&result->reroute_to);
        vbuf_appendbuf(&result->reroute_to, &c->reroute_to);
      }
      return THROTTLING_REROUTE;
    // LOG ends here: the message passes and leaves only a log line.
    default:
      xlog_throttle(log, XLOG_DEBUG, "Triggered by %s, %s too early.\n", what.c_str(),
                    wait.c_str());
      return THROTTLING_PASS;
  }
}

void save(throttling_config_t *c, const throttling_key_t &key, const throttling_entry_t *e) {
  if (!c->db) return;
  // Lives on the stack with room for the largest record, so saving on each passed message needs no
  // heap buffer for it.
  kyt::StackVbuf<kMaxRecord + 1> record;
  throttling_entry_to_cbor(e, record.get());
  ldb_update_record3(c->db, key.data(), static_cast<int>(key.size()), record.c_str(),
                     static_cast<int>(vbuf_length(record.get())));
}

// The counter of `key`: in memory, else restored from the store, else new; converted to the
// throttle's size. REQUIRES: c->lock held.
throttling_entry_t *find_entry(throttling_config_t *c, const throttling_key_t &key) {
  // The store is read only when memory has no counter; once loaded, the entry in memory is the
  // authority and save writes it through.
  auto it = c->entries.find(key);
  throttling_entry_t *e = it == c->entries.end() ? nullptr : it->second;
  if (!e && c->db) {
    vbuf_t record;
    vbuf_init0(&record);
    ldb_read_vbuf2(c->db, key.data(), static_cast<int>(key.size()), &record);
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    xlog(XLOG_DEBUG2,
         "reading record from db at %p with key %02x%02x%02x%02x... (size %d) returned %d bytes\n",
         static_cast<void *>(c->db), k[0], k[1], k[2], k[3], static_cast<int>(key.size()),
         static_cast<int>(vbuf_length(&record)));
    if (vbuf_length(&record)) {
      // Passing c->limit keeps only the newest timestamps that fit the current ring. A record that
      // cannot be parsed gives null and falls through to a fresh counter.
      e = throttling_entry_from_cbor(vbuf_notnull(&record), vbuf_length(&record), c->limit);
    }
    vbuf_freeptr(&record);
  }
  if (!e) e = throttling_entry_new(c->limit, c->limit2);
  // From here the map owns the entry, and trim_memory or the throttle's destructor frees it.
  if (it == c->entries.end()) c->entries.emplace(key, e);
  // Catches both a counter in memory from before a reload that changed LIMIT and a stored record
  // with another resolution. Checks may therefore assume that entry and throttle agree.
  if (e->limit != c->limit || e->limit2 != c->limit2) {
    throttling_entry_update_limit(e, c->limit, c->limit2);
  }
  return e;
}

int check_one(const Throttle &c, QE *qe, int incoming, time_t now, throttling_result_t *result) {
  // Held from the lookup to the save, so two messages with the same key cannot both take the last
  // free slot, and a reload cannot change the limits midway.
  kyt::MutexLock guard(c->lock);
  xlog(XLOG_DEBUG, "%s: enter for throttle `%s'\n", __func__, name_of(c.get()));
  unsigned char digest[32];
  throttling_build_key(c.get(), qe, digest);
  throttling_key_t key;
  std::memcpy(key.data(), digest, sizeof digest);
  throttling_entry_t *e = find_entry(c.get(), key);
  const int verdict = throttling_verdict(c.get(), e, qe, incoming, now, result);
  // Other verdicts leave the counter unchanged, so there is nothing to write. Messages passed by
  // DELAY or LOG are saved too, although their ring is the same as before.
  if (verdict == THROTTLING_PASS) save(c.get(), key, e);
  // Once the planned trim time has passed, the next one is put a whole window ahead; trim_memory
  // does nothing until then.
  if (c->irrelevant_at < now) c->irrelevant_at = now + c->timespan;
  if (verdict != THROTTLING_PASS && result) {
    vbuf_init(&result->status_info_text);
    // The configured REASON replaces the text only for a refused message. Otherwise the text is
    // built from verdict and throttle, such as "REROUTE by name".
    if ((verdict == THROTTLING_REJECT || verdict == THROTTLING_DROP) && vbuf_length(&c->reason)) {
      vbuf_appendbuf(&result->status_info_text, &c->reason);
    } else {
      vbuf_append(&result->status_info_text, kVerdictNames[verdict]);
      vbuf_append(&result->status_info_text, " by ");
      vbuf_appendbuf(&result->status_info_text, &c->name);
    }
  }
  return verdict;
}

/* ---- Trim ---- */

long elapsed_us(const struct timeval &since) {
  struct timeval now;
  get_timing_tv(&now);
  // The microsecond part may be negative and still adds up: from 1.9 s to 2.1 s it is 1000000 -
  // 800000, which is 200000.
  return (now.tv_sec - since.tv_sec) * 1000000L + (now.tv_usec - since.tv_usec);
}

void profile_count(const throttling_config_t *c, int n, const char *where) {
  if (n <= 0 || !profiling_enabled()) return;
  xlog(XLOG_PROFILING | XLOG_INFO, "throttle `%s' trimmed %d record%s from %s\n", name_of(c), n,
       n > 1 ? "s" : "", where);
}

// Deletes stale stored records, a bounded number, from the key after the cursor. REQUIRES:
// c->lock held.
void trim_stored(throttling_config_t *c, time_t now) {
  if (!c->db) return;
  std::unique_ptr<leveldb::Iterator> it(c->db->NewIterator(leveldb::ReadOptions()));
  if (c->cursor.empty()) {
    it->SeekToFirst();
  } else {
    // Seek lands on the first key at or after the cursor. If the cursor's record still exists it
    // was examined last time and is stepped over; if it has been deleted, Seek already stands on
    // its successor.
    it->Seek(c->cursor);
    if (it->Valid() && it->key() == c->cursor) it->Next();
  }
  struct timeval start;
  get_timing_tv(&start);
  const int batch = trim_batch.load();
  int examined = 0, deleted = 0;
  std::vector<std::string> stale;
  for (; it->Valid(); it->Next()) {
    // Moved before the limits are tested, so the next pass goes on behind this record whichever
    // limit ends the loop.
    c->cursor.assign(it->key().data(), it->key().size());
    examined++;
    const leveldb::Slice v = it->value();
    // Parsed at the largest ring size, independent of the throttle's current limit, since only the
    // newest time matters here.
    throttling_entry_t *e = throttling_entry_from_cbor(v.data(), v.size(), 256);
    // A record that does not parse is no counter: it goes too.
    if (!e || newest(e) + static_cast<time_t>(c->timespan) < now) stale.push_back(c->cursor);
    throttling_entry_free(e);
    // Tested after the work, so each pass examines at least one record and the cursor moves on
    // even when reading is slow.
    if (examined >= batch || elapsed_us(start) > kTrimBoundUs) break;
  }
  if (!it->Valid()) c->cursor.clear();  // at the end: the next pass starts over
  // The iterator keeps the state of the store it reads alive, so it is released before the
  // deletions are written.
  it.reset();
  std::vector<ldb_record_t> gone;
  for (const std::string &key : stale) {
    throttling_key_t k{};
    // Keys of another length cannot match a counter in memory and need no lookup.
    if (key.size() == k.size()) {
      std::memcpy(k.data(), key.data(), k.size());
      if (c->entries.count(k)) continue;  // memory is newer; its own trim decides
    }
    // Points into the strings of stale, which must stay unchanged until the batch is written. A
    // null value stands for a deletion.
    gone.push_back({key.data(), static_cast<int>(key.size()), nullptr, 0});
  }
  // One batch: one append to the store's log for the whole pass.
  if (!gone.empty() && ldb_write_records(c->db, gone.data(), static_cast<int>(gone.size())) == 0) {
    // Counted only when the write succeeded. After a failure the records stay in the store and a
    // later round meets them again.
    deleted = static_cast<int>(gone.size());
  }
  profile_count(c, deleted, "disk");
}

// Drops counters stale for a whole window once the earliest such time has come. REQUIRES: c->lock
// held.
void trim_memory(throttling_config_t *c, time_t now) {
  if (c->entries.empty() || now < c->irrelevant_at) return;
  // Starts at the latest possible time and is lowered below to the earliest expiry among the
  // counters that stay. With now 1000, timespan 60 and a newest time of 970, the next trim is due
  // at 1030 and not at 1060.
  c->irrelevant_at = now + c->timespan;
  int removed = 0;
  for (auto it = c->entries.begin(); it != c->entries.end();) {
    const time_t until = newest(it->second) + static_cast<time_t>(c->timespan);
    if (until <= now) {
      // The stored copy goes as well, or find_entry would bring the stale counter back. This must
      // come before the erase, which invalidates the key.
      if (c->db) {
        ldb_update_record3(c->db, it->first.data(), static_cast<int>(it->first.size()), nullptr, 0);
      }
      throttling_entry_free(it->second);
      it = c->entries.erase(it);
      removed++;
    } else {
      if (until < c->irrelevant_at) c->irrelevant_at = until;
      ++it;
    }
  }
  if (removed) {
    xlog(XLOG_DEBUG, "throttle `%s' trimmed %d record%s\n", name_of(c), removed,
         removed > 1 ? "s" : "");
    profile_count(c, removed, "memory");
  }
}

std::vector<std::string> split_names(dynconf3_t *conf, conf_name_t key) {
  std::vector<std::string> out;
  // The buffer owns the values through its destroy callback, so the names are copied out before
  // pbuf_free.
  pbuf_t *values = pbuf_create(4, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  dynconf3_append_pbuf(conf, key, CONF_TYPE_STRING, values);
  for (int i = 0; i < pbuf_size(values); i++) {
    const auto *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
    if (v && vbuf_length(v)) out.emplace_back(vbuf_notnull(v));
  }
  pbuf_free(values);
  return out;
}

// The caller must hold throttles_lock, shared or exclusive. The returned reference keeps the
// throttle alive after the lock is released.
Throttle find_locked(const char *name) {
  for (const Throttle &t : throttles) {
    if (std::strcmp(name_of(t.get()), name) == 0) return t;
  }
  return nullptr;
}

}  // namespace

throttling_config_s::throttling_config_s() : lock(mutex_create()) {
  vbuf_init0(&name);
  vbuf_init0(&reason);
  vbuf_init0(&reroute_to);
}

// Runs when the last reference goes, so no check can be using the throttle and no lock is taken.
// Counters need no final save, since check_one stores each pass as it happens.
throttling_config_s::~throttling_config_s() {
  for (auto &[key, e] : entries) throttling_entry_free(e);
  ldb_close(db);
  vbuf_freeptr(&name);
  vbuf_freeptr(&reason);
  vbuf_freeptr(&reroute_to);
  mutex_destroy(lock);
}

// The caller holds c->lock if others can see the throttle. A failure returns before the first
// assignment to c. On a reload the entries stay, and find_entry converts each one when it is next
// used.
int throttling_config_init(throttling_config_t *c, conf_section_t *section) {
  const char *name = name_of(c);
  Settings s;
  if (read_mode(name, section, s) < 0 || read_keys(name, section, s) < 0 ||
      read_timespan(name, section, s) < 0) {
    return -1;
  }
  const long limit = dynconf3_section_get_long_value(section, CONF_THROTTLE_LIMIT, 1);
  s.reason = section_string(section, CONF_THROTTLE_REASON);
  c->mode = s.mode;
  vbuf_init(&c->reroute_to);
  vbuf_append(&c->reroute_to, s.reroute_to.c_str());
  c->nkeys = static_cast<uint8_t>(s.keys.size());
  std::copy(s.keys.begin(), s.keys.end(), c->keys);
  c->timespan = s.timespan;
  throttling_config_set_limit(c, limit);
  vbuf_init(&c->reason);
  vbuf_append(&c->reason, s.reason.c_str());
  log_summary(c);
  return 0;
}

void throttling_config_set_limit(throttling_config_t *c, long value) {
  const char *name = name_of(c);
  if (value > kMaxLimit) {
    xlog(XLOG_WARNING, "throttle section `%s' has invalid LIMIT value %ld, lowered to 65536\n",
         name, value);
    value = kMaxLimit;
  }
  if (value < 1) {
    // A ring of no slots has nothing to compare with: the smallest limit there is.
    xlog(XLOG_WARNING, "throttle section `%s' has invalid LIMIT value %ld, raised to 1\n", name,
         value);
    value = 1;
  }
  // Up to 256 messages each get a slot of their own, which makes the window exact.
  if (value <= 256) {
    c->limit = static_cast<uint16_t>(value);
    c->limit2 = 1;
  } else {
    throttling_config_set_limit2(c, value);
  }
  // Rounding can bring the product down to what single slots can hold. A LIMIT of 257 becomes 128
  // slots of 2, which is 256, so it is turned into 256 slots of 1.
  if (c->limit * c->limit2 <= 256) {
    c->limit = static_cast<uint16_t>(c->limit * c->limit2);
    c->limit2 = 1;
  }
  if (c->limit2 < 2) {
    xlog(XLOG_DEBUG, "throttle section `%s' uses limit %d\n", name, c->limit);
  } else {
    xlog(XLOG_DEBUG2, "will use resolution %d in %d steps for a combined limit of %d\n", c->limit2,
         c->limit, c->limit * c->limit2);
  }
}

// Splits a value above 256 into slots and messages per slot, both at most 256, with a product
// never above the value. The divisor with the smallest remainder wins, and on a tie the smaller
// one, as smaller groups track the window more closely. For 1000, 3 would need 333 slots and is
// skipped, while 4 divides evenly into 250 slots.
void throttling_config_set_limit2(throttling_config_t *c, long value) {
  long best = 0, best_rest = 0;
  for (long d = std::max(1L, value / 256); d <= 256; d++) {
    if (value / d > 256) continue;
    // Beyond the square root there would be fewer slots than messages per slot, so the search ends
    // there.
    if (value / d < d) break;
    const long rest = value % d;
    if (!best || rest < best_rest) {
      best = d;
      best_rest = rest;
      if (rest == 0) break;
    }
  }
  // Limits just below a square of a divisor (65535) find none before the search stops: the
  // smallest resolution that fits the ring.
  if (!best) best = (value + 255) / 256;
  c->limit2 = static_cast<uint16_t>(best);
  // For 65535, 255 needs 257 slots and 256 gives only 255, so the loop finds nothing. The fallback
  // then takes 65790 / 256 = 256 messages per slot and 255 slots.
  c->limit = static_cast<uint16_t>(std::min(value / best, 256L));
}

void throttling_build_key(const throttling_config_t *c, QE *qe, unsigned char out[32]) {
  std::string text;
  for (int i = 0; i < c->nkeys; i++) {
    int len = 0;
    const char *v = qe_option_get2(qe, c->keys[i], &len);
    if (v && len > 0) text.append(v, static_cast<size_t>(len));
    // Written for a missing option too, so values keep their position: "x" as the first of two
    // keys gives "x//", as the second "/x/". With no keys, all messages of the throttle share one
    // counter.
    text += '/';
  }
  // The digest gives keys of a fixed length for the map and the store alike. Any change to the
  // text above makes the counters already stored unreachable.
  ssl_sha256_digest(text.data(), static_cast<int>(text.size()), out);
}

// The stored pass skips keys that are still in memory, and the memory pass then removes its stale
// counters from both places. One lock covers both, so no check can load a record between the
// decision and its deletion.
void throttling_trim_one(throttling_config_t *c, time_t now) {
  kyt::MutexLock guard(c->lock);
  trim_stored(c, now);
  trim_memory(c, now);
}

// Takes throttles_lock itself, so it must not be called while that lock is held; find_locked is
// for that case.
std::shared_ptr<throttling_config_t> throttling_find(const char *name) {
  if (!name) return nullptr;
  std::shared_lock guard(throttles_lock);
  return find_locked(name);
}

void throttling_set_trim_batch(int records) {
  trim_batch.store(records > 0 ? records : kDefaultTrimBatch);
}

extern "C" {

// Passing null restores the built-in checks.
void throttling_set_script(throttling_script_t s) { script.store(s); }

const char *throttling_mode_name(int mode) {
  return mode >= 0 && mode <= TM_REROUTE ? kModeNames[mode] : "UNKNOWN";
}

const char *throttling_verdict_name(int verdict) {
  return verdict >= 0 && verdict <= THROTTLING_REROUTE ? kVerdictNames[verdict] : "UNKNOWN";
}

// Must run before the result is given to a check, which writes into these buffers;
// throttling_result_cleanup releases them afterwards.
void throttling_result_init(throttling_result_t *r) {
  if (!r) return;
  r->delay = 0;
  vbuf_init0(&r->status_info_text);
  vbuf_init0(&r->reroute_to);
}

void throttling_result_cleanup(throttling_result_t *r) {
  if (!r) return;
  vbuf_freeptr(&r->status_info_text);
  vbuf_freeptr(&r->reroute_to);
  r->delay = 0;
}

// Both sizes are forced into 1 to 256, so the modulo operations never divide by zero and next fits
// its eight bits. Zeroed memory makes all slots unused and starts at slot 0 with no open group.
throttling_entry_t *throttling_entry_new(int limit, int limit2) {
  auto *e = static_cast<throttling_entry_t *>(ovk_calloc(1, sizeof(throttling_entry_t)));
  e->limit = static_cast<uint16_t>(std::clamp(limit, 1, 256));
  e->limit2 = static_cast<uint16_t>(std::clamp(limit2, 1, 256));
  e->timestamps = static_cast<uint32_t *>(ovk_calloc(e->limit, sizeof(uint32_t)));
  return e;
}

void throttling_entry_free(throttling_entry_t *e) {
  if (!e) return;
  ovk_free(e->timestamps);
  ovk_free(e);
}

void throttling_entry_add_ts(throttling_entry_t *e, time_t now) {
  if (e->limit2 > 1) {
    const bool first = e->counter == 0;
    // With limit2 4, the first message moves the counter from 0 to 1 and takes a slot, the next
    // three move it to 2, 3 and back to 0 without touching the ring, and the fifth takes the next
    // slot. A slot thus carries the time of its group's first message.
    e->counter = static_cast<uint8_t>((e->counter + 1) % e->limit2);
    if (!first) return;
  }
  e->timestamps[e->next] = static_cast<uint32_t>(now);
  e->next = static_cast<uint8_t>((e->next + 1) % e->limit);
}

// Rebuilds the ring for another size while keeping the times already counted, so that changing
// LIMIT does not hand every sender a fresh window.
void throttling_entry_update_limit(throttling_entry_t *e, int limit, int limit2) {
  limit = std::clamp(limit, 1, 256);
  limit2 = std::clamp(limit2, 1, 256);
  auto *slots = static_cast<uint32_t *>(ovk_calloc(static_cast<size_t>(limit), sizeof(uint32_t)));
  int pos = 0;
  long total = 0;
  const int old2 = e->limit2;
  for_used_slots(e, [&](uint32_t t) {
    // Each old slot counts as a full group, even one still filling. From resolution 1 to 2, times
    // 10, 20, 30, 40, 50 become 20 and 40, and the odd message at the end is dropped. From 4 to 1,
    // each time is written four times.
    total += old2;
    // A slot group is complete once it holds the new resolution's messages.
    while (total >= limit2) {
      slots[pos] = t;
      // Wraps when the new ring is smaller, so later times overwrite earlier ones and the newest
      // remain.
      pos = (pos + 1) % limit;
      total -= limit2;
    }
  });
  // Only now, because the walk above still reads the old array with the old limit.
  ovk_free(e->timestamps);
  e->timestamps = slots;
  e->limit = static_cast<uint16_t>(limit);
  e->limit2 = static_cast<uint16_t>(limit2);
  // Points at the oldest slot if the ring was filled, else at the first unused one, as the check
  // expects.
  e->next = static_cast<uint8_t>(pos);
  e->counter = 0;
}

void throttling_entry_to_cbor(const throttling_entry_t *e, vbuf_t *out) {
  Writer w;
  // An indefinite map needs no count up front, so the optional fields below can simply be left
  // out.
  w.put([](unsigned char *p, size_t room) { return cbor_encode_indef_map_start(p, room); });
  // The array has a definite length, so the slots are counted in a first walk. Times are written
  // from oldest to newest, and the reader derives next from that order because next itself is not
  // stored.
  size_t used = 0;
  for_used_slots(e, [&](uint32_t) { used++; });
  w.text("times");
  w.put([&](unsigned char *p, size_t room) { return cbor_encode_array_start(used, p, room); });
  for_used_slots(e, [&](uint32_t t) {
    w.put([&](unsigned char *p, size_t room) { return cbor_encode_uint(t, p, room); });
  });
  // Both at 16 bits whatever their value: readers of the records expect that width.
  if (e->limit2 > 1 && e->counter) {
    w.text("counter");
    w.put([&](unsigned char *p, size_t room) { return cbor_encode_uint16(e->counter, p, room); });
  }
  if (e->limit2 > 1) {
    w.text("limit2");
    w.put([&](unsigned char *p, size_t room) { return cbor_encode_uint16(e->limit2, p, room); });
  }
  w.put([](unsigned char *p, size_t room) { return cbor_encode_break(p, room); });
  vbuf_append2(out, w.buf, static_cast<int>(w.len));
}

// Returns a new entry owned by the caller, or null for damaged input. Nothing is allocated until
// the whole map has been read, so the early returns have nothing to free.
throttling_entry_t *throttling_entry_from_cbor(const void *data, size_t len, int limit) {
  if (!data || !len) return nullptr;
  limit = std::clamp(limit, 1, 256);
  Reader r{static_cast<const unsigned char *>(data), len};
  Token top;
  if (!r.next(top) || (top.kind != Token::MAP && top.kind != Token::IMAP)) return nullptr;
  uint32_t ring[256];
  uint64_t count = 0;
  uint64_t counter = 0, limit2 = 1;
  uint64_t pairs = top.value;
  bool bad = false;
  Token key;
  while (r.item(top, pairs, key, bad)) {
    std::string_view name;
    // A key that is not text is skipped and leaves name empty, so its value is skipped too.
    // Unknown names are treated the same way, which lets records with further fields still load.
    if (key.kind == Token::TEXT) {
      name = std::string_view(reinterpret_cast<const char *>(key.text), key.len);
    } else if (!r.skip(key, 1)) {
      return nullptr;
    }
    Token value;
    if (!r.next(value) || value.kind == Token::BREAK) return nullptr;
    if (name == "times" && (value.kind == Token::ARRAY || value.kind == Token::IARRAY)) {
      uint64_t n = value.value;
      Token t;
      while (r.item(value, n, t, bad)) {
        if (t.kind == Token::UINT && t.value <= UINT32_MAX) {
          // Keeps the last limit times of an array of any length. With limit 3 and times 10, 20,
          // 30, 40, ring ends as {40, 20, 30} with count 4.
          ring[count % static_cast<uint64_t>(limit)] = static_cast<uint32_t>(t.value);
          count++;
        } else if (!r.skip(t, 2)) {
          return nullptr;
        }
      }
      if (bad) return nullptr;
    } else if (name == "counter" && value.kind == Token::UINT) {
      counter = value.value;
    } else if (name == "limit2" && value.kind == Token::UINT) {
      limit2 = value.value;
    } else if (!r.skip(value, 1)) {
      return nullptr;
    }
    if (top.kind == Token::MAP && pairs == 0) break;
  }
  // The range check also keeps the modulo below from dividing by zero.
  if (bad || limit2 < 1 || limit2 > 256) return nullptr;
  throttling_entry_t *e = throttling_entry_new(limit, static_cast<int>(limit2));
  const uint64_t kept = std::min<uint64_t>(count, static_cast<uint64_t>(limit));
  const uint64_t first = count - kept;
  for (uint64_t i = 0; i < kept; i++) {
    // Puts the kept times back in order from slot 0. In the example above, first is 1, so the
    // slots become 20, 30, 40 and next wraps to 0, the oldest. With only two times, next would be
    // 2, the free slot.
    e->timestamps[i] = ring[(first + i) % static_cast<uint64_t>(limit)];
  }
  e->next = static_cast<uint8_t>(kept % static_cast<uint64_t>(limit));
  // Reduced below limit2, the range throttling_entry_add_ts keeps, so a missing limit2 always
  // gives 0.
  e->counter = static_cast<uint8_t>(counter % limit2);
  if (counter) xlog(XLOG_DEBUG2, "restored counter %d\n", static_cast<int>(e->counter));
  if (limit2 > 1) xlog(XLOG_DEBUG2, "restored limit2 %d\n", static_cast<int>(limit2));
  return e;
}

// Serves the first load and reloads. A throttle already known by name is reconfigured in place and
// keeps its counters and its open store; a new one joins the list only after its section was read
// successfully.
void throttling_init(struct dynconf3_s *conf) {
  if (!conf) return;
  struct Pass {
    std::vector<std::pair<std::string, conf_section_t *>> sections;
  } pass;
  dynconf3_foreach_section(
      conf, CONF_SECTION_THROTTLE,
      [](const char *name, conf_section_t *section, void *arg) {
        static_cast<Pass *>(arg)->sections.emplace_back(name, section);
      },
      &pass);
  for (auto &[name, section] : pass.sections) {
    Throttle t = throttling_find(name.c_str());
    const bool fresh = !t;
    if (fresh) {
      t = std::make_shared<throttling_config_t>();
      vbuf_append(&t->name, name.c_str());
      t->logname = name;
      // The name is also used for the store and the log, where a slash would act as a path
      // separator.
      std::replace(t->logname.begin(), t->logname.end(), '/', '-');
      t->db = ldb_open(("throttle-" + t->logname).c_str());
    }
    int rc;
    {
      // A known throttle may be in use by checks right now, and its settings must change as a
      // whole. The lock is released before throttles_lock is taken.
      kyt::MutexLock guard(t->lock);
      rc = throttling_config_init(t.get(), section);
    }
    // Declared after t, so it is released first; if t is the last reference to a removed throttle,
    // its store is closed outside the lock.
    std::unique_lock guard(throttles_lock);
    if (rc < 0) {
      xlog(XLOG_WARNING, "removing invalid throttle `%s'\n", name.c_str());
      // Checks holding it finish on it; the last of them frees it and closes its store.
      throttles.erase(std::remove(throttles.begin(), throttles.end(), t), throttles.end());
    } else if (fresh) {
      throttles.push_back(t);
    }
  }
  Names in = std::make_shared<const std::vector<std::string>>(split_names(conf, CONF_THROTTLE_IN));
  Names out =
      std::make_shared<const std::vector<std::string>>(split_names(conf, CONF_THROTTLE_OUT));
  std::unique_lock guard(throttles_lock);
  // The old lists end up in the locals, and a check still walking one holds its own reference to
  // it.
  throttling_in.swap(in);
  throttling_out.swap(out);
}

void throttling_cleanup(void) {
  // Declared outside the locked block, so the throttles are destroyed and their stores closed
  // after the lock is released.
  std::vector<Throttle> gone;
  {
    std::unique_lock guard(throttles_lock);
    gone.swap(throttles);
    throttling_in.reset();
    throttling_out.reset();
  }
}

void throttling_trim(void) {
  std::vector<Throttle> all;
  {
    std::shared_lock guard(throttles_lock);
    // Works on a copy of the list, so neither checks nor a reload wait for throttles_lock while
    // stores are being trimmed.
    all = throttles;
  }
  for (const Throttle &t : all) throttling_trim_one(t.get(), xgetsecs2(__func__));
}

// A null name stands for the general list of the message's direction. The first verdict other than
// PASS ends the walk and is returned; throttles asked before it have already counted the message.
int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result) {
  if (throttling_script_t s = script.load()) return s(name, qe, incoming, now, result);
  if (!name) {
    Names names;
    {
      std::shared_lock guard(throttles_lock);
      names = incoming ? throttling_in : throttling_out;
    }
    if (!names) return THROTTLING_PASS;
    for (const std::string &n : *names) {
      const int verdict = throttling_check(n.c_str(), qe, incoming, now, result);
      if (verdict != THROTTLING_PASS) return verdict;
    }
    return THROTTLING_PASS;
  }
  Throttle t = throttling_find(name);
  // A name without a throttle does not hold up traffic: the message passes, as it does when a
  // section was removed as invalid.
  if (!t) {
    xlog(XLOG_DEBUG2, "ignoring non-existent throttle `%s'\n", name);
    return THROTTLING_PASS;
  }
  return check_one(t, qe, incoming, now, result);
}

int throttling_check_list(const pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result) {
  for (int i = 0; i < pbuf_size(names); i++) {
    auto name = static_cast<const char *>(pbuf_getat(names, i));
    // Null entries must be skipped here, because throttling_check would take a null name as a
    // request for the general list.
    if (!name) continue;
    const int verdict = throttling_check(name, qe, incoming, now, result);
    if (verdict != THROTTLING_PASS) return verdict;
  }
  return THROTTLING_PASS;
}

}  // extern "C"
