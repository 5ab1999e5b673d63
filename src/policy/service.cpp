// External HTTP services: the SERVICE sections, their libcurl handle pools and the request
// primitive, and the remote queue-entry store on top of them.
#include "policy/service.h"

#include <json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "connector/connectorview.h"
#include "foundation/escape.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"

namespace {

// Sends HTTP requests to configured services and, on top of that, keeps queue entries in a remote
// store. A request enters at service_perform, which borrows a handle from the service's pool,
// holds a reference to its URL and lets url_perform try the alternatives; each try ends in
// service_instance_perform, where the transfer runs. The qe_service functions build JSON bodies,
// send them to the service chosen with qe_db_use_service and decode the replies. Removes that fail
// wait in a shared queue and are retried from qe_service_cleanup. The service list and that queue
// have a mutex each.
constexpr long kConnectTimeoutMs = 3000;
// Applies to one transfer, so a request that moves on through several alternatives can take longer
// in all.
constexpr long kTotalTimeoutMs = 10000;
// libcurl's "timed out": the result when no alternative could be tried.
constexpr int kNothingTried = CURLE_OPERATION_TIMEDOUT;
// Failed removes kept for a retry; beyond it the oldest is given up (ERROR).
constexpr size_t kMaxPendingRemoves = 10000;
// Seconds to wait before the next try. The wait doubles with each failure up to the limit: 1, 2,
// 4, 8, 16, 32, 60, 60.
constexpr int kFirstRemoveRetry = 1;
constexpr int kLongestRemoveRetry = 60;

// Atomic because service_set_timeouts may change them while requests run; each transfer reads them
// when it starts.
std::atomic<long> connect_timeout_ms{kConnectTimeoutMs};
std::atomic<long> total_timeout_ms{kTotalTimeoutMs};

// Every service; services are never removed while the server runs.
std::mutex services_lock;
std::vector<service_t *> services;
// The service that keeps queued entries, or none.
std::atomic<service_t *> qe_service{nullptr};

// A remove the store did not take, retried with back-off.
struct PendingRemove {
  // The finished request text, so a retry does not need the queue entry, which may be gone by
  // then.
  std::string body;
  time_t due;  // monotonic seconds
  // The wait in seconds that led to `due`; the next failure doubles it.
  int backoff;
};
std::mutex pending_lock;
std::deque<PendingRemove> pending_removes;

// A log line of a kind that can come in bursts: written at once, then at most once a minute
// with the count of those held back meanwhile.
class Summary {
 public:
  explicit Summary(int level) : level_(level) {}
  // The text carries no newline. If lines come at seconds 100, 110, 130 and 165, the first is
  // written, two are held back, and the last is written with "2 more". Held lines are counted but
  // their texts are lost, and the count appears only when a later report is written.
  void report(const std::string &text) {
    int held;
    {
      std::lock_guard<std::mutex> guard(lock_);
      const time_t now = get_timing_secs(nullptr);
      // `written_` lets the very first report through whatever the clock shows.
      if (written_ && now < next_) {
        held_++;
        return;
      }
      written_ = true;
      next_ = now + 60;
      // The count is taken and reset under the lock, and the line is written after the lock is
      // released.
      held = held_;
      held_ = 0;
    }
    if (held > 0) {
      xlog(level_, "%s (%d more like it held back)\n", text.c_str(), held);
    } else {
      xlog(level_, "%s\n", text.c_str());
    }
  }

 private:
  const int level_;
  std::mutex lock_;
  bool written_ = false;
  time_t next_ = 0;
  int held_ = 0;
};
// One object for each kind of message, so a burst of one kind does not hold back another.
Summary no_id_errors(XLOG_ERROR);
Summary remove_warnings(XLOG_WARNING);
Summary decode_warnings(XLOG_WARNING);

void free_url_item(void *u) { url_free(static_cast<url_t *>(u)); }

std::string_view view_of(const char *s) { return s ? std::string_view(s) : std::string_view(); }

// ---------------------------------------------------------------------------------------------
// What the service log shows

bool secret_name(std::string_view name) {
  // Compares in upper case and anywhere in the name, so "smtpPassword" counts as secret. The cast
  // to unsigned char is needed because toupper is undefined for negative values.
  std::string upper(name);
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("PASSWORD") != std::string::npos || upper.find("AUTHCODE") != std::string::npos;
}

// The end of the JSON string whose opening quote is at `i` (the index after its closing quote).
size_t string_end(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string. An
  // unterminated string ends at the end of the text.
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Appends JSON text with the value of every member whose name holds PASSWORD or AUTHCODE shown as
// "***". Text that is not JSON passes as it is.
void append_masked(std::string &out, std::string_view s) {
  // Copies the text and looks at each string in turn: {"password": "x1", "a": 2} comes out as
  // {"password": "***", "a": 2}. It scans the text instead of parsing it, so it also copes with
  // replies that are not JSON.
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    const size_t end = string_end(s, i);
    const std::string_view token = s.substr(i, end - i);
    out += token;
    i = end;
    size_t j = i;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) j++;
    // A string without a colon after it is a value, not a name. The size check covers a lone quote
    // at the end, where subtracting 2 would wrap around.
    if (j >= s.size() || s[j] != ':' || token.size() < 2 ||
        !secret_name(token.substr(1, token.size() - 2))) {
      continue;
    }
    j++;
    while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) j++;
    // Copies the colon and the blanks around it unchanged.
    out += s.substr(i, j - i);
    if (j < s.size() && s[j] == '"') {
      out += "\"***\"";
      // Continues behind the hidden string, so none of its characters are copied.
      i = string_end(s, j);
    } else {
      // A number, true, false or null has no closing mark of its own and runs to the next comma,
      // closing bracket or blank.
      size_t k = j;
      while (k < s.size() && s[k] != ',' && s[k] != '}' && s[k] != ']' &&
             !std::isspace(static_cast<unsigned char>(s[k]))) {
        k++;
      }
      out += "***";
      i = k;
    }
  }
}

// The URL with its user information shown as "***@".
std::string redacted_url(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The host part ends at the first slash, question mark or hash, so an "@" in the path or the
  // arguments is not taken for user information.
  size_t end = url.find_first_of("/?#", from);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" is used, so one inside the password is hidden as well.
  const size_t at = url.substr(from, end - from).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, from));
  out += "***";
  out += url.substr(from + at);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Handles

size_t write_body(char *ptr, size_t size, size_t n, void *arg) {
  // libcurl calls this for each piece of the body, and a return value other than the number of
  // bytes handed in makes it fail the transfer. The limit is checked before appending, so the
  // buffer never holds more than SERVICE_MAX_RESPONSE.
  auto si = static_cast<service_instance_t *>(arg);
  const size_t bytes = size * n;
  if (static_cast<size_t>(vbuf_length(si->current)) + bytes > SERVICE_MAX_RESPONSE) {
    si->too_big = 1;
    return 0;  // fails the transfer
  }
  vbuf_t *b = si->current;
  const size_t len = static_cast<size_t>(vbuf_length(b));
  // Doubled rather than grown in the buffer's fixed steps: a body of megabytes would otherwise be
  // copied over once for every piece libcurl hands in.
  if (len + bytes + 1 > b->size) {
    // With 4000 bytes held and 500 arriving, 4000 more are asked for. Near the limit the request
    // shrinks to the room left, which the check above has shown to be enough for this piece.
    vbuf_ensure(b, static_cast<int>(std::max(bytes, std::min(len, SERVICE_MAX_RESPONSE - len))));
  }
  vbuf_append2(b, ptr, static_cast<int>(bytes));
  return bytes;
}

// libcurl calls this during a transfer, and a nonzero result ends it with
// CURLE_ABORTED_BY_CALLBACK. That way a terminating instance or a removed connector need not wait
// for the time-out.
int check_abort(void *arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto si = static_cast<service_instance_t *>(arg);
  connectorchild_t *cc = si->cc;
  // Requests made without an instance, such as saves and removes, run until they finish or time
  // out.
  if (!cc) return 0;
  if (cc_getflags(cc) & CC_FLAG_TERMINATE) return 1;
  return (connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_REMOVED) ? 1 : 0;
}

// Called by the service's pool to make a handle; `arg` is the service given to pool_create.
// Options set here hold for the life of the handle, while those that differ between requests are
// set in service_instance_perform.
resource_t instance_create(void *arg) {
  CURL *h = curl_easy_init();
  if (!h) return nullptr;
  auto si = static_cast<service_instance_t *>(ovk_calloc(1, sizeof(service_instance_t)));
  si->service = static_cast<service_t *>(arg);
  si->handle = h;
  // libcurl keeps the pointer without copying the list, so the list must last as long as the
  // handle.
  si->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  vbuf_init0(&si->respbuf);
  si->current = &si->respbuf;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, si->headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, si);
  // Progress reporting is off by default, and without this line check_abort would never be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, si);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only plain and TLS HTTP, to the address configured: no other scheme, no redirect.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect reply is therefore delivered as it stands. Its status is below 400, so
  // service_instance_perform returns 0 for it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  return si;
}

void instance_destroy(resource_t r) {
  auto si = static_cast<service_instance_t *>(r);
  if (!si) return;
  // The handle goes before the header list it points to.
  curl_easy_cleanup(si->handle);
  curl_slist_free_all(si->headers);
  vbuf_freeptr(&si->respbuf);
  ovk_free(si);
}

std::string pool_name(std::string_view name) { return "service." + std::string(name); }

// ---------------------------------------------------------------------------------------------
// One request over the alternatives

struct Try {
  // Carries the arguments of one service_perform through the single pointer that url_perform
  // passes on.
  service_instance_t *si;
  connectorchild_t *cc;
  const char *action;
  const char *url_args;
  const char *postdata;
  vbuf_t *respbuf;
  // The result of the latest try. It keeps its starting value when url_perform calls no
  // alternative.
  int rc;
};

// Whether the calling thread's last service_perform reached an alternative (service_last_tried).
thread_local bool last_tried = false;

int try_alternative(url_t *u, void *arg) {
  auto t = static_cast<Try *>(arg);
  // Set before the transfer, so a failed try counts as tried too.
  last_tried = true;
  t->rc =
      service_perform_with_url(t->si, u, t->cc, t->action, t->url_args, t->postdata, t->respbuf);
  return t->rc;
}

// ---------------------------------------------------------------------------------------------
// The remote store's bodies

void append_member_name(vbuf_t *b, std::string_view name) {
  vbuf_appendbyte(b, '"');
  vbuf_append_json(b, name.data(), static_cast<int>(name.size()));
  vbuf_append(b, "\": ");
}

void append_text_member(vbuf_t *b, std::string_view name, std::string_view value) {
  append_member_name(b, name);
  vbuf_appendbyte(b, '"');
  vbuf_append_json(b, value.data(), static_cast<int>(value.size()));
  vbuf_appendbyte(b, '"');
}

// Numbers are written as JSON strings, so 30 becomes "30"; number_of accepts both forms on the way
// back.
void append_number_member(vbuf_t *b, std::string_view name, int64_t value) {
  // An int64_t needs at most 20 characters, sign included.
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, value);
  append_text_member(b, name, std::string_view(text, static_cast<size_t>(r.ptr - text)));
}

struct Encode {
  vbuf_t *buf;
};

// Writes one option as a member. A key without a keyword is written under its number, which key_of
// turns back into the key.
void encode_option(dorv_option_t *o, void *arg) {
  vbuf_t *b = static_cast<Encode *>(arg)->buf;
  char keyname[DORV_KEYWORD_BUFSIZE];
  const char *name = dorv_getkeyword(o->key);
  if (!name) {
    // One byte is kept free for the closing NUL.
    const auto r = std::to_chars(keyname, keyname + sizeof keyname - 1, o->key);
    *r.ptr = '\0';
    name = keyname;
  }
  // The separator can come first because qe_service_encode has already written two members.
  vbuf_append(b, ", ");
  switch (o->valuetype) {
    case DORV_TYPE_INT:
      append_number_member(b, name, o->u.value);
      break;
    case DORV_TYPE_INT64:
      append_number_member(b, name, o->u.value64);
      break;
    case DORV_TYPE_TIME:
      append_number_member(b, name, static_cast<int64_t>(o->u.tm));
      break;
    // Types other than the numeric ones are written as text from the option's buffer.
    default:
      append_text_member(b, name, kyt::view(&o->vbuf));
      break;
  }
}

// A whole decimal number within [lo, hi].
bool parse_decimal(std::string_view t, int64_t lo, int64_t hi, int64_t *out) {
  int64_t v = 0;
  // from_chars accepts no leading blank or plus sign and reports overflow, and the end check
  // rejects trailing text such as "12a". On failure *out stays untouched.
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || v < lo || v > hi) {
    return false;
  }
  *out = v;
  return true;
}

// Takes 5 as well as "5", each within [lo, hi]. Other JSON types, such as 5.0 or true, are
// refused.
bool number_of(const json_value *v, int64_t lo, int64_t hi, int64_t *out) {
  if (v->type == json_integer) {
    if (v->u.integer < lo || v->u.integer > hi) return false;
    *out = v->u.integer;
    return true;
  }
  if (v->type == json_string) {
    return parse_decimal(std::string_view(v->u.string.ptr, v->u.string.length), lo, hi, out);
  }
  return false;
}

// The bytes of a reply text: the store sends each byte as the code point of the same value, and
// the reply comes back as UTF-8, so every code point must be below 0x100. False otherwise.
bool bytes_of(std::string_view utf8, std::string &out) {
  // The UTF-8 pair C3 A9 gives the single byte E9: 3 shifted left by 6 is C0, and 29 is added.
  // Lead bytes C2 and C3 cover exactly 80 to FF. After a false return `out` may hold the part
  // converted so far.
  out.clear();
  for (size_t i = 0; i < utf8.size(); i++) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      out +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      i++;
    } else {
      return false;
    }
  }
  return true;
}

// The key a reply member names: a keyword's name or number; 0 for none.
int key_of(const char *name) {
  // The strcmp demands the keyword exactly as spelled. A name that fails it can still count as a
  // decimal number from 1 on.
  if (const dorv_kwh_t *kwh = dorv_getkwh(name);
      kwh && kwh->keyword && std::strcmp(kwh->keyword, name) == 0) {
    return kwh->key;
  }
  int64_t key = 0;
  if (parse_decimal(view_of(name), 1, INT_MAX, &key)) return static_cast<int>(key);
  return 0;
}

// Puts one reply member into the entry. Two names are fields of the entry itself and the rest
// become options. A member that cannot be used is skipped, so one bad attribute does not cost the
// whole entry.
void apply_member(QE *qe, const json_object_entry &m) {
  const std::string_view name(m.name, m.name_length);
  const json_value *v = m.value;
  int64_t number = 0;
  if (name == "retry_offset") {
    // A value that is no number leaves the field as qe_create set it.
    if (number_of(v, INT64_MIN, INT64_MAX, &number)) qe->retry_offset = number;
    return;
  }
  if (name == "hold_until") {
    if (number_of(v, 0, INT64_MAX, &number)) {
      qe->holduntil.tv_sec = static_cast<time_t>(number);
      // Only whole seconds travel to the store and back.
      qe->holduntil.tv_usec = 0;
    }
    return;
  }
  const int key = key_of(m.name);
  if (key <= 0) {
    xlog(XLOG_DEBUG2, "%s: attribute `%s' not recognized, ignored\n", "qe_service_next",
         kyt::StackVbuf<64>(name.substr(0, 64)).c_str());
    return;
  }
  if (v->type == json_integer) {
    if (key == DORV_KEY_ID) return;  // taken before
    // Integers beyond the int range are added as 64-bit options, so they are not cut.
    if (v->u.integer >= INT_MIN && v->u.integer <= INT_MAX) {
      qe_option_addint(qe, key, static_cast<int>(v->u.integer));
    } else {
      qe_option_addint64(qe, key, v->u.integer);
    }
    return;
  }
  // Objects, arrays, fractions, booleans and null have no option form and are passed over.
  if (v->type != json_string || key == DORV_KEY_ID) return;
  std::string bytes;
  if (!bytes_of(std::string_view(v->u.string.ptr, v->u.string.length), bytes)) {
    decode_warnings.report("qe_service_next: attribute `" + std::string(name.substr(0, 64)) +
                           "' holds characters beyond one byte, ignored");
    return;
  }
  // The length is given explicitly because the text may contain NUL bytes.
  qe_option_add2(qe, key, bytes.data(), static_cast<int>(bytes.size()));
}

// The text id of a reply, or false when it has none usable.
bool reply_id(const json_value *obj, std::string &id) {
  // The first member that names the ID decides, and an unusable value there is not made good by a
  // later one.
  for (unsigned i = 0; i < obj->u.object.length; i++) {
    const json_object_entry &m = obj->u.object.values[i];
    if (key_of(m.name) != DORV_KEY_ID) continue;
    const json_value *v = m.value;
    // Zero and negative integers fall through to the string test and are refused there.
    if (v->type == json_integer && v->u.integer > 0) {
      id = std::to_string(v->u.integer);
    } else if (v->type != json_string ||
               !bytes_of(std::string_view(v->u.string.ptr, v->u.string.length), id)) {
      return false;
    }
    // The length must stay below QE_ID_SIZE; a longer ID is refused and not cut, since a cut one
    // would name another entry in the store.
    return !id.empty() && id.size() < QE_ID_SIZE;
  }
  return false;
}

// Queues a remove to be sent `backoff` seconds from now. When the queue is full, entries are
// dropped from the front, the ones queued longest ago, and the number dropped is logged after the
// lock is released.
void remember_remove(std::string body, int backoff) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(pending_lock);
    while (pending_removes.size() >= kMaxPendingRemoves) {
      pending_removes.pop_front();
      dropped++;
    }
    pending_removes.push_back({std::move(body), get_timing_secs(nullptr) + backoff, backoff});
  }
  if (dropped) {
    xlog(XLOG_ERROR, "%s: too many removes waiting, %zu given up\n", "qe_service_remove", dropped);
  }
}

// One remove request: true when the store took it.
bool send_remove(service_t *s, const std::string &body) {
  // No instance is passed, so a terminating connector does not abort the remove.
  return service_perform(s, nullptr, "/qe/remove", nullptr, body.c_str(), nullptr) == 0;
}

// ---------------------------------------------------------------------------------------------
// Service objects

service_t *find_locked(std::string_view name) {
  // The caller must hold services_lock.
  for (service_t *s : services) {
    if (kyt::view(&s->name) == name) return s;
  }
  return nullptr;
}

void create_from_section(const char *name, conf_section_t *section, void *) {
  // The result is ignored on purpose of the walk: a refused section is logged and the remaining
  // ones are still read.
  service_create_one(name, section);
}

void free_service(service_t *s) {
  // The pool goes first, because its handles point back to the service.
  pool_free(s->instances);
  refcounter_free(s->url);
  vbuf_freeptr(&s->name);
  pthread_mutex_destroy(&s->lock.mutex);
  ovk_free(s);
}

}  // namespace

extern "C" {

void services_init(void) {
  std::lock_guard<std::mutex> guard(services_lock);
  services.clear();
}

int services_create_all(dynconf3_t *conf) {
  if (!conf) return 0;
  dynconf3_foreach_section(conf, CONF_SECTION_SERVICE, create_from_section, nullptr);
  return 0;
}

// Makes a service, or gives an existing one of that name a new URL and pool size. The service
// object stays the same on a refresh, so pointers held elsewhere remain usable. Returns NULL when
// the section has no usable URL.
service_t *service_create_one(const char *name, conf_section_t *section) {
  if (!name || !section) return nullptr;
  kyt::Vbuf text;
  vbuf_t *work = text.get();
  dynconf3_section_get_string_value(section, CONF_SERVICE_URL, &work);
  const std::string shown = redacted_url(text.view());
  // Parsed before anything is changed, so a bad URL on a refresh leaves the existing service with
  // its old one.
  url_t *u = url_create(text.c_str());
  if (!u) {
    xlog(XLOG_ERROR, "%s: service `%s' has no usable URL `%s'\n", __func__, name, shown.c_str());
    return nullptr;
  }
  // A missing setting means one handle, and values outside 0 to 100000 are moved to the nearer
  // end.
  const int n = static_cast<int>(
      std::clamp(dynconf3_section_get_long_value(section, CONF_SERVICE_INSTANCES, 1), 0L, 100000L));
  xlog(XLOG_DEBUG2, "%s: register service `%s' for url `%s' with %d instance%s\n", __func__, name,
       shown.c_str(), n, n == 1 ? "" : "s");
  // Held from the search to the push_back, so two callers cannot both add the same name.
  std::lock_guard<std::mutex> guard(services_lock);
  if (service_t *s = find_locked(name)) {
    // Requests under way hold their own reference to the old URL and finish with it.
    refcounter_set(s->url, u, free_url_item);
    kyt::MutexLock g(&s->lock);
    pool_resize(s->instances, n);
    return s;
  }
  auto s = static_cast<service_t *>(ovk_calloc(1, sizeof(service_t)));
  pthread_mutex_init(&s->lock.mutex, nullptr);
  vbuf_init0(&s->name);
  vbuf_append(&s->name, name);
  s->url = refcounter_create(u, free_url_item);
  s->instances = pool_create(pool_name(name).c_str(), n, instance_create, s, instance_destroy);
  services.push_back(s);
  return s;
}

service_t *service_find(const char *name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> guard(services_lock);
  return find_locked(name);
}

// Runs one request. Returns 0 on success, a positive libcurl code when the transfer failed, or the
// negated HTTP status from 400 on, such as -404. Without a service or a free handle the result is
// the time-out code and nothing was sent.
int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *url_args, const char *postdata, vbuf_t *respbuf) {
  last_tried = false;
  if (!service) return kNothingTried;
  auto si = static_cast<service_instance_t *>(pool_fetch(service->instances));
  if (!si) return kNothingTried;
  void *object = nullptr;
  // The reference keeps this URL alive through all the tries, even if service_create_one installs
  // a new one meanwhile.
  refobj_t *ref = refcounter_get(service->url, &object);
  Try t{si, cc, action, url_args, postdata, respbuf, kNothingTried};
  url_perform(static_cast<url_t *>(object), try_alternative, &t);
  refobj_release(ref);
  pool_release(service->instances, si);
  return t.rc;
}

// Tells a real time-out from a request that reached no alternative, since both return the same
// code. The answer belongs to the calling thread's latest service_perform.
int service_last_tried(void) { return last_tried ? 1 : 0; }

int service_perform_with_url(service_instance_t *si, url_t *u, connectorchild_t *cc,
                             const char *action, const char *url_args, const char *postdata,
                             vbuf_t *respbuf) {
  if (!si || !u) return kNothingTried;
  std::string url = u->ssl ? "https://" : "http://";
  // Trailing slashes are dropped because the action brings its own: base "host/api/" and action
  // "/qe/next" give "host/api/qe/next".
  std::string_view base = kyt::view(&u->url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  url += base;
  url += view_of(action);
  url += view_of(url_args);
  xlog(XLOG_DEBUG2, "%s: roundtrip to service `%s' at `%s' uses si at %p and cc at %p\n", __func__,
       vbuf_notnull(&si->service->name), redacted_url(url).c_str(), static_cast<void *>(si),
       static_cast<void *>(cc));
  return service_instance_perform(si, cc, url.c_str(), postdata, respbuf);
}

// Runs one transfer on a borrowed handle, POST when there is `postdata` and GET otherwise, and
// logs the request and its outcome with secrets masked. The result follows the same scheme as
// service_perform.
int service_instance_perform(service_instance_t *si, connectorchild_t *cc, const char *url,
                             const char *postdata, vbuf_t *respbuf) {
  if (!si || !url) return kNothingTried;
  CURL *h = si->handle;
  const char *name = vbuf_notnull(&si->service->name);
  const char *method = postdata ? "POST" : "GET";
  curl_easy_setopt(h, CURLOPT_URL, url);
  // Set again for each transfer, so changed time-outs also reach handles made earlier.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms.load());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_timeout_ms.load());
  if (postdata) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this text, so `postdata` must stay unchanged until curl_easy_perform
    // returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postdata);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(postdata)));
  } else {
    // Needed explicitly, because a reused handle may still be set to POST from its last request.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const std::string shown_url = redacted_url(url);
  std::string prefix;
  if (cc && cc->nameno) prefix = std::string(cc->nameno) + " ";
  std::string line = prefix + method + " " + shown_url;
  if (postdata) {
    line += " POSTDATA:";
    // Masks the log line alone; the body goes out unchanged.
    append_masked(line, postdata);
  }
  xlog_cb2(nullptr, nullptr, name, XLOG_SERVICE | XLOG_FATAL, "%s: %s\n", __func__, line.c_str());

  // A caller that does not want the reply passes NULL, and the text lands in the handle's own
  // buffer, where it is still available for the log.
  vbuf_t *out = respbuf ? respbuf : &si->respbuf;
  // Each try starts with an empty buffer, so the error text of one alternative does not end up in
  // front of the reply of the next.
  vbuf_init(out);
  si->current = out;
  si->too_big = 0;
  // Lets check_abort watch this instance during the transfer.
  si->cc = cc;
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  const CURLcode code = curl_easy_perform(h);
  // The handle goes back to the pool, so it must not keep pointers to this request's instance or
  // buffer.
  si->cc = nullptr;
  si->current = &si->respbuf;

  int rc = 0;
  long status = 0;
  line = prefix;
  if (code != CURLE_OK) {
    // libcurl codes are positive and HTTP errors negative, so a caller can tell them apart.
    rc = static_cast<int>(code);
    line += "CURL_CODE:" + std::to_string(rc);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    line += "HTTP_STATUS:" + std::to_string(status);
    // A status of 503 gives -503, while 204 or 302 leaves 0.
    if (status >= 400) rc = -static_cast<int>(status);
  }
  if (vbuf_length(out) > 0) {
    std::string masked;
    // Masking comes before escaping, since append_masked has to recognise the JSON quotes as they
    // were sent.
    append_masked(masked, kyt::view(out));
    kyt::Vbuf escaped;
    xlog_append_escaped(escaped.get(), masked.data(), static_cast<int>(masked.size()));
    line += " RESPONSE:";
    line += escaped.view();
  }
  xlog_cb2(nullptr, nullptr, name, XLOG_SERVICE | XLOG_FATAL, "%s: %s\n", __func__, line.c_str());

  if (profiling_enabled()) {
    std::string op = std::string("service ") + name + " " + method + " " + shown_url;
    if (code == CURLE_OK) {
      op += " returning HTTP status " + std::to_string(status);
    } else {
      op += " failing with code " + std::to_string(rc);
      if (code == CURLE_OPERATION_TIMEDOUT) op += " (timed out)";
      if (code == CURLE_ABORTED_BY_CALLBACK) op += " (aborted)";
      if (code == CURLE_COULDNT_CONNECT) op += " (could not connect)";
    }
    kyt::Vbuf text(op);
    profiling_complete(&prof, text.get());
  }
  profiling_release(&prof);
  return rc;
}

void services_stop_all(void) {
  std::vector<service_t *> all;
  {
    std::lock_guard<std::mutex> guard(services_lock);
    // Works on a copy, so services_lock is not held during the waiting below.
    all = services;
  }
  for (service_t *s : all) {
    xlog(XLOG_DEBUG, "%s: stop service `%s'\n", __func__, vbuf_notnull(&s->name));
    {
      kyt::MutexLock g(&s->lock);
      // Size 0 tells the pool to keep no handles; the loop below waits for those still in use.
      pool_resize(s->instances, 0);
    }
    // Handles in use come back within one request's total time-out and go then.
    const auto give_up = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(total_timeout_ms.load() + 2000);
    while (pool_size(s->instances) > 0 && std::chrono::steady_clock::now() < give_up) {
      while (resource_t r = pool_fetch(s->instances)) pool_release(s->instances, r);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  xlog(XLOG_DEBUG, "%s: all services are now stopped\n", __func__);
}

// Frees every service. No request may be running, as the pools, URLs and locks go with the
// services.
void services_cleanup(void) {
  // Cleared first, so that later store calls find no service instead of a freed one.
  qe_service.store(nullptr);
  {
    std::lock_guard<std::mutex> guard(pending_lock);
    // Removes still waiting at this point are dropped without another try.
    pending_removes.clear();
  }
  std::vector<service_t *> all;
  {
    std::lock_guard<std::mutex> guard(services_lock);
    all.swap(services);
  }
  for (service_t *s : all) free_service(s);
}

// A value of 0 or less restores the default.
void service_set_timeouts(long connect_ms, long total_ms) {
  connect_timeout_ms.store(connect_ms > 0 ? connect_ms : kConnectTimeoutMs);
  total_timeout_ms.store(total_ms > 0 ? total_ms : kTotalTimeoutMs);
}

// ---------------------------------------------------------------------------------------------
// The remote queue-entry store

void qe_db_use_service(service_t *service) {
  // Set before the backend is switched, so the first store call through it already finds the
  // service.
  qe_service.store(service);
  qe_db_setbackend(BACKEND_SERVICE);
}

// Appends the store request without emptying `buf` first. The result has the form { "qe": {
// "retry_offset": "0", "hold_until": "0", ... }, "connector": "name" }, with the entry's options
// in place of the dots.
void qe_service_encode(vbuf_t *buf, const char *connector, QE *qe) {
  if (!buf || !qe) return;
  vbuf_append(buf, "{ \"qe\": { ");
  append_number_member(buf, "retry_offset", qe->retry_offset);
  vbuf_append(buf, ", ");
  append_number_member(buf, "hold_until", static_cast<int64_t>(qe->holduntil.tv_sec));
  Encode e{buf};
  qe_foreach_option(qe, encode_option, &e);
  vbuf_append(buf, " }, ");
  append_text_member(buf, "connector", view_of(connector));
  vbuf_append(buf, " }");
}

// Returns 0 once the store took the entry and 14 for every failure, including a missing service. A
// caller's `buf` is emptied and receives the request body.
int qe_service_save(connector_s *connector, QE *qe, vbuf_t *buf) {
  service_t *s = qe_service.load();
  if (!s || !qe) return 14;
  kyt::Vbuf local;
  vbuf_t *b = buf ? buf : local.get();
  vbuf_init(b);
  qe_service_encode(b, connector ? connector->name : nullptr, qe);
  // The level is checked first to avoid building a masked copy of the whole entry for nothing.
  if (connector && connector_logcheck(connector, XLOG_DEBUG2)) {
    std::string shown;
    append_masked(shown, kyt::view(b));
    C_LOG(connector, XLOG_DEBUG2, "%s: connector `%s' gets qe with %d bytes of data: %s\n",
          __func__, connector->name, vbuf_length(b), shown.c_str());
  }
  return service_perform(s, nullptr, "/qe/store", nullptr, vbuf_notnull(b), nullptr) == 0 ? 0 : 14;
}

// Turns a reply into a new queue entry, which the caller then owns. NULL covers broken JSON, an
// empty reply object and an entry without a usable ID.
QE *qe_service_decode(const char *reply, int len, const char *connector) {
  if (!reply || len <= 0) return nullptr;
  json_settings settings{};
  // Bounds what the parser may allocate. The parsed tree needs more memory than its text, hence a
  // multiple of the response limit.
  settings.max_memory = 4 * static_cast<unsigned long>(SERVICE_MAX_RESPONSE);
  char error[json_error_max];
  json_value *v = json_parse_ex(&settings, reply, static_cast<size_t>(len), error);
  if (!v) {
    xlog(XLOG_DEBUG, "%s: reply is no JSON: %s\n", "qe_service_next", error);
    return nullptr;
  }
  QE *qe = nullptr;
  std::string id;
  // An empty object is how a reply says that nothing is queued, so this is logged at debug level
  // only.
  if (v->type != json_object || v->u.object.length == 0) {
    xlog(XLOG_DEBUG, "%s: no entry in the reply\n", "qe_service_next");
  } else if (!reply_id(v, id)) {
    no_id_errors.report(
        "qe_service_next: the store replied an entry without a usable ID, "
        "not taken");
  } else {
    qe = qe_create();
    // Set here in advance, which is why apply_member skips the ID member.
    qe_set_id_text(qe, id.data(), static_cast<int>(id.size()));
    for (unsigned i = 0; i < v->u.object.length; i++) apply_member(qe, v->u.object.values[i]);
    qe->flags |= QE_FLAG_STORED_SERVICE;
    // Remembered because qe_service_remove has to name the connector the entry was fetched for.
    if (connector) qe_rare(qe)->fetched_for = xstrdup(connector);
  }
  json_value_free(v);
  return qe;
}

// Asks the store for the next entry of the connector, narrowed to one user when the match names
// one. Failed requests and empty replies both give NULL.
QE *qe_service_next(qe_match_s *match) {
  service_t *s = qe_service.load();
  if (!s || !match || !match->cc || !match->cc->connector) return nullptr;
  connectorchild_t *cc = match->cc;
  const char *connector = cc->connector->name;
  const std::string_view user = kyt::view(&match->username);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter (user `%s')\n", __func__, cc->nameno ? cc->nameno : "",
         kyt::StackVbuf<64>(user).c_str());
  kyt::StackVbuf<256> body("{ ");
  append_text_member(body.get(), "connector", view_of(connector));
  if (!user.empty()) {
    vbuf_append(body.get(), ", ");
    append_text_member(body.get(), "username", user);
  }
  vbuf_append(body.get(), " }");
  kyt::Vbuf reply;
  // The instance is passed along here, so a fetch is aborted when it terminates.
  if (service_perform(s, cc, "/qe/next", nullptr, body.c_str(), reply.get()) != 0) return nullptr;
  return qe_service_decode(reply.data(), reply.len(), connector);
}

// Tells the store to drop an entry. It returns 0 in every case, because a failed remove is queued
// for a retry and is not the caller's to handle.
int qe_service_remove(QE *qe) {
  service_t *s = qe_service.load();
  if (!s || !qe) return 0;
  const char *fetched = qe_fetched_for(qe) ? qe_fetched_for(qe) : "";
  int user_len = 0;
  const char *xuser = qe_option_get2(qe, DORV_KEY_XUSERNAME, &user_len);
  const std::string_view user(xuser ? xuser : "", static_cast<size_t>(user_len));
  xlog(XLOG_DEBUG2, "%s: enter for qe `%s', fetched on connector `%s' for user `%s'\n", __func__,
       qe_id_s(qe), fetched, kyt::StackVbuf<64>(user).c_str());
  kyt::StackVbuf<256> body("{ ");
  append_text_member(body.get(), "qeid", view_of(qe_id_s(qe)));
  vbuf_append(body.get(), ", ");
  append_text_member(body.get(), "connector", fetched);
  if (!user.empty()) {
    vbuf_append(body.get(), ", ");
    append_text_member(body.get(), "username", user);
  }
  vbuf_append(body.get(), " }");
  // An owned copy, since the text may have to outlive this call in the retry queue.
  std::string text(body.view());
  if (!send_remove(s, text)) {
    remove_warnings.report(std::string("qe_service_remove: the store did not take the remove of "
                                       "qe `") +
                           qe_id_s(qe) + "', retried later");
    remember_remove(std::move(text), kFirstRemoveRetry);
  }
  // Each remove also gives older failures their chance. One queued just above is due a second
  // later by the clock.
  qe_service_cleanup();
  return 0;
}

// Sends the removes whose waiting time is over. Entries are taken out of the queue before sending,
// so two threads calling this at once do not send the same one twice.
void qe_service_cleanup(void) {
  service_t *s = qe_service.load();
  if (!s) return;
  std::vector<PendingRemove> due;
  {
    // Held just for the sorting out, because a request can last seconds and other threads need the
    // queue meanwhile.
    std::lock_guard<std::mutex> guard(pending_lock);
    const time_t now = get_timing_secs(nullptr);
    for (auto it = pending_removes.begin(); it != pending_removes.end();) {
      if (it->due <= now) {
        // Moved out before the erase, which destroys the element and returns the position of the
        // next one.
        due.push_back(std::move(*it));
        it = pending_removes.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PendingRemove &p : due) {
    if (send_remove(s, p.body)) continue;
    const int backoff = std::min(p.backoff * 2, kLongestRemoveRetry);
    remove_warnings.report(
        "qe_service_remove: the store still does not take a remove, next try "
        "in " +
        std::to_string(backoff) + " seconds");
    // Goes back to the end of the queue with a new due time, so the queue is not ordered by `due`
    // and the scan above has to look at every element.
    remember_remove(std::move(p.body), backoff);
  }
}

int qe_service_pending_removes(void) {
  std::lock_guard<std::mutex> guard(pending_lock);
  return static_cast<int>(pending_removes.size());
}

// The reply is a bare decimal number, with blanks and line ends around it allowed: " 12\n" gives
// 12. Empty, negative, too large or other text gives 0.
int qe_service_parse_queuesize(const char *reply, int len) {
  if (!reply || len <= 0) return 0;
  std::string_view t(reply, static_cast<size_t>(len));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  int64_t n = 0;
  return parse_decimal(t, 0, INT_MAX, &n) ? static_cast<int>(n) : 0;
}

int qe_service_queuesize(connector_s *connector) {
  service_t *s = qe_service.load();
  if (!s || !connector) return 0;
  C_LOG(connector, XLOG_DEBUG2, "%s: %s enter\n", __func__, connector->name);
  kyt::StackVbuf<128> args("?connector=");
  // The name is escaped for use in a URL, so characters such as "&" or blanks cannot break the
  // argument.
  vbuf_appendurldata(args.get(), connector->name);
  kyt::StackVbuf<64> reply;
  // A failed request also reports 0, so callers cannot tell it from an empty queue.
  if (service_perform(s, nullptr, "/qe/queuesize", args.c_str(), nullptr, reply.get()) != 0) {
    return 0;
  }
  kyt::Vbuf shown;
  xlog_append_escaped(shown.get(), reply.data(), std::min(reply.len(), 64));
  C_LOG(connector, XLOG_DEBUG2, "%s: parse `%s'\n", __func__, shown.c_str());
  return qe_service_parse_queuesize(reply.data(), reply.len());
}

// Frees the local entry without sending anything to the store, which is told to drop an entry by
// qe_service_remove alone.
void qe_service_release(QE *qe) {
  if (!qe) return;
  xlog(XLOG_DEBUG, "%s: enter for qe %s with flags %02x\n", __func__, qe_id_s(qe), qe->flags);
  qe_free2(qe, 0);
}

}  // extern "C"
