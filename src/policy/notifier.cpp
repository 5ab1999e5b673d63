// Notifiers: NOTIFY values parsed into per-type lists of a connector's configuration, and the
// operator notifications they send as ordinary entries queued on a named connector.
#include "policy/notifier.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/throttling.h"

namespace {

using kyt::connector::name_of;

// Starts NULL, which notify_throttle takes as no script; atomic, so it can be replaced while other
// threads raise throttle events, without a lock.
std::atomic<void (*)(struct connectorchild_s *, const char *)> notify_script{nullptr};

// Set while this thread queues a notification: the queueing may raise another one (a QUEUESIZE
// notifier of the carrying connector), which would queue again from inside, without end.
thread_local bool queueing = false;

// States in the order the text is read: type, optional threshold, interval with optional unit,
// connector, destination, optional options. `QUEUESIZE>100:5m:ops:12345` passes through all but
// the two option states; `FLOOD:30:ops:12345` also skips STATE_TYPE_VALUE.
typedef enum notifier_parse_state_e {
  STATE_TYPE = 0,
  STATE_TYPE_VALUE = 1,
  STATE_INTERVAL = 2,
  STATE_INTERVAL_WAIT_FOR_SEPARATOR = 3,
  STATE_CONNECTOR = 4,
  STATE_DESTADDR = 5,
  STATE_OPTION_NAME = 6,
  STATE_OPTION_VALUE = 7
} notifier_parse_state_t;

constexpr const char *kCreate = "notifier_create_from_str";

// Zeroed memory gives value 0, interval 0 and a `not_before` in the distant past, so the first
// event is not held back. Every member is set up before parsing starts, so notifier_free can take
// a notifier whose text failed halfway.
notifier_t *notifier_new() {
  auto n = static_cast<notifier_t *>(ovk_calloc(1, sizeof(notifier_t)));
  n->lock = mutex_create();
  vbuf_init0(&n->connector);
  vbuf_init0(&n->destaddr);
  dorv_oh_init(&n->oh, 4);
  return n;
}

// Adds a decimal digit to a number kept within int: false once it would leave that range.
bool add_digit(int64_t *number, char digit) {
  *number = *number * 10 + (digit - '0');
  // Tested after each digit, and callers stop at the first false, so the 64-bit number never gets
  // beyond ten times INT_MAX plus 9 and cannot wrap.
  return *number <= INT_MAX;
}

bool is_name_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }

// The keyword an option name stands for: NULL for none and for the system's own, which a
// message may not carry.
const dorv_kwh_t *option_keyword(const std::string &name) {
  const dorv_kwh_t *kwh = dorv_getkwh(name.c_str());
  return kwh && !dorv_issystemkwh(kwh) ? kwh : nullptr;
}

// REQUIRES a name option_keyword accepts, as the result is dereferenced unchecked; parse makes
// sure of it at the `=`, before any value is read.
void add_option(notifier_t *n, const std::string &name, const std::string &value) {
  dorv_option_add2(&n->oh, option_keyword(name)->key, value.data(), static_cast<int>(value.size()));
}

// Parses `text` into `n`: its type, or -1 after an ERROR.
int parse(const char *text, notifier_t *n) {
  notifier_parse_state_t state = STATE_TYPE;
  int type = -1;
  // Shared by the threshold and the interval, so it has to be back at 0 when the interval starts.
  int64_t number = 0;
  int unit = 1;
  std::string word;   // the type word, the connector, the destination, an option's name
  std::string value;  // an option's value
  const size_t length = std::strlen(text);
  for (size_t i = 0; i < length; i++) {
    const char ch = text[i];
    switch (state) {
      case STATE_TYPE:
        if (std::isalpha(static_cast<unsigned char>(ch))) {
          word += ch;
          break;
        }
        // These three types are followed directly by the interval, while QUEUESIZE needs `>` and a
        // threshold: `QUEUESIZE:60` and `FLOOD>5` both end in the unknown type error.
        if (ch == ':' && (word == "STATECHANGE" || word == "FLOOD" || word == "THROTTLE")) {
          type = word == "STATECHANGE" ? NOTIFIER_STATE_CHANGE
                 : word == "FLOOD"     ? NOTIFIER_FLOOD
                                       : NOTIFIER_THROTTLE;
          state = STATE_INTERVAL;
        } else if (ch == '>' && word == "QUEUESIZE") {
          type = NOTIFIER_QUEUE_SIZE_OVER;
          state = STATE_TYPE_VALUE;
        } else {
          // Prints only the first i characters, which is the type word without the character that
          // ended it.
          xlog(XLOG_ERROR, "%s: unknown notifier type `%.*s'\n", kCreate, static_cast<int>(i),
               text);
          return -1;
        }
        word.clear();
        break;
      case STATE_TYPE_VALUE:
        if (std::isdigit(static_cast<unsigned char>(ch))) {
          if (!add_digit(&number, ch)) {
            xlog(XLOG_ERROR, "%s: number out of range in `%s'\n", kCreate, text);
            return -1;
          }
        } else if (ch == ':') {
          // The cast loses nothing, because add_digit has kept the number within int.
          n->value = static_cast<int>(number);
          number = 0;
          state = STATE_INTERVAL;
        } else {
          xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", kCreate, ch,
               text);
          return -1;
        }
        break;
      case STATE_INTERVAL:
        if (std::isdigit(static_cast<unsigned char>(ch))) {
          if (!add_digit(&number, ch)) {
            xlog(XLOG_ERROR, "%s: number out of range in `%s'\n", kCreate, text);
            return -1;
          }
          break;
        }
        // A unit ends the digits and may be left out: `5m` is 300 seconds, `30s` and `30` are both
        // 30.
        if (ch == 'm') {
          unit = 60;
        } else if (ch == 's' || ch == ':') {
          unit = 1;
        } else {
          xlog(XLOG_ERROR, "%s: unknown time unit %c in `%s'\n", kCreate, ch, text);
          return -1;
        }
        state = STATE_INTERVAL_WAIT_FOR_SEPARATOR;
        // The loop's i++ then brings the same `:` round again. The type and its separator come
        // first, so i is above 0 here.
        if (ch == ':') i--;  // the separator is the next state's
        break;
      case STATE_INTERVAL_WAIT_FOR_SEPARATOR:
        if (ch != ':') {
          xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", kCreate, ch,
               text);
          return -1;
        }
        // The seconds are checked as well as the digits, since minutes can pass the limit only
        // now: `35791394m` is 2147483640 seconds and fits, `35791395m` is 2147483700 and is
        // refused. The product is taken in 64 bits.
        if (number * unit > INT_MAX) {
          xlog(XLOG_ERROR, "%s: number out of range in `%s'\n", kCreate, text);
          return -1;
        }
        n->interval = static_cast<int>(number * unit);
        state = STATE_CONNECTOR;
        break;
      case STATE_CONNECTOR:
      case STATE_DESTADDR:
        // Anything but `:` belongs to the name or address, and there is no escape, so neither can
        // contain a colon.
        if (ch != ':') {
          word += ch;
          break;
        }
        vbuf_append2(state == STATE_CONNECTOR ? &n->connector : &n->destaddr, word.data(),
                     static_cast<int>(word.size()));
        word.clear();
        state = state == STATE_CONNECTOR ? STATE_DESTADDR : STATE_OPTION_NAME;
        break;
      case STATE_OPTION_NAME:
        if (is_name_char(ch)) {
          word += ch;
        } else if (ch == '=') {
          // Checked while the name is complete and before its value is read, so an unknown or
          // system keyword fails the whole notifier at configuration time and not when a
          // notification is sent.
          if (!option_keyword(word)) {
            xlog(XLOG_ERROR, "%s: invalid option name `%s'\n", kCreate, word.c_str());
            return -1;
          }
          state = STATE_OPTION_VALUE;
        } else {
          xlog(XLOG_ERROR, "%s: invalid character `%c' in option name in `%s'\n", kCreate, ch,
               text);
          return -1;
        }
        break;
      case STATE_OPTION_VALUE:
        // Only a comma ends a value, so colons and equals signs may stand in it. The name stays in
        // `word` until then.
        if (ch != ',') {
          value += ch;
          break;
        }
        add_option(n, word, value);
        word.clear();
        value.clear();
        state = STATE_OPTION_NAME;
        break;
    }
  }
  // The text may end only inside the destination or an option's value, and what was collected last
  // is stored here because no separator followed it. `FLOOD:60:ops` stops in STATE_CONNECTOR and
  // is refused; so is a text with a trailing comma, which waits for another option name.
  if (state == STATE_DESTADDR) {
    vbuf_append2(&n->destaddr, word.data(), static_cast<int>(word.size()));
  } else if (state == STATE_OPTION_VALUE) {
    add_option(n, word, value);
  } else {
    xlog(XLOG_ERROR, "%s: notifier config `%s' missing one or more fields\n", kCreate, text);
    return -1;
  }
  return type;
}

// The notifiers of `type` in the configuration the calling thread sees, or NULL.
const pbuf_t *notifiers_of(connectorchild_t *cc, notifier_type_t type) {
  if (!cc || !cc->connector) return nullptr;
  const connectorconf_t *cf = connector_conf(cc->connector);
  if (!cf || !cf->notifiers) return nullptr;
  // The outer list is indexed by type, as notifier_create_from_list files it; a type without
  // notifiers has no list in its slot.
  auto list = static_cast<const pbuf_t *>(pbuf_getat(cf->notifiers, type));
  return pbuf_size(list) > 0 ? list : nullptr;
}

// Queues the notification `text` of `n` on its connector, created on the instance that saw the
// event. No connector of that name: the entry is dropped without a word.
void notifier_notify(connectorchild_t *cc, const notifier_t *n, const std::string &text) {
  QE *qe = connector_createqe(cc);
  qe_option_replace2(qe, DORV_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
  const char *name = vbuf_notnull(&n->connector);
  // Looked up by name for each notification, so the configuration may name a connector that does
  // not exist when it is parsed.
  connector_t *target = connector_getbyname(name);
  if (!target) {
    qe_free(qe);
    return;
  }
  qe_option_replace(qe, DORV_KEY_ROUTE, name);
  qe_option_replace(qe, DORV_KEY_DESTADDR, vbuf_notnull(&n->destaddr));
  // The configured options go in after the text, route and destination.
  for (int i = 0; i < n->oh.noptions; i++) {
    const dorv_option_t *o = n->oh.options[i];
    if (!o || dorv_option_isdeleted(o)) continue;
    int len = 0;
    const char *v = dorv_option_get2(o, &len);
    qe_option_replace2(qe, o->key, v ? v : "", len);
  }
  // Set only around the routing, which runs on this thread. fire returns early while it is set, so
  // this function is not entered a second time from inside and a plain bool is enough, with no
  // depth count.
  queueing = true;
  connector_routeto(cc, qe, 0, target, nullptr);
  queueing = false;
}

// What the four notify_ functions share: each notifier of `type` whose interval has passed (and,
// for queue sizes, whose threshold `size` exceeds) sends the text `make` builds.
template <class Make>
void fire(connectorchild_t *cc, notifier_type_t type, const char *event, Make make) {
  // Comes first, so that an event without notifiers costs no clock reading, queue count or log
  // line.
  const pbuf_t *list = notifiers_of(cc, type);
  if (!list) return;
  // The nested event is dropped for the whole list before any `not_before` is touched, so it uses
  // up no notifier's interval.
  if (queueing) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s drops %s notification raised while queueing one\n", __func__,
           name_of(cc), event);
    return;
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s notify %s\n", __func__, name_of(cc), event);
  // The queue is counted only for the type that needs it, once for the whole list. With a
  // threshold of 100, a count of 99 gives size 100 and stays silent; a count of 100 gives 101 and
  // sends.
  const int size = type == NOTIFIER_QUEUE_SIZE_OVER
                       ? connector_queuesize(cc->connector, kyt::connector::monotonic_secs(), 0) + 1
                       : 0;
  struct timespec ts;
  xgetsystime2(&ts);
  const struct timeval now = {ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
  for (int i = 0; i < pbuf_size(list); i++) {
    auto n = static_cast<notifier_t *>(pbuf_getat(list, i));
    if (!n) continue;
    {
      // Test and update of `not_before` happen under one lock, so two threads seeing an event
      // together cannot both send for the same interval. The lock is released before the queueing.
      kyt::MutexLock guard(n->lock);
      // A clock stepped back leaves a time far ahead: it would silence the notifier for as long.
      struct timeval latest = now;
      latest.tv_sec += n->interval;
      // With an interval of 60, a notifier that fired at 1000 holds 1060. If the clock then goes
      // back to 500, the latest plausible time is 560, so 1060 is cut to 500 and events after that
      // moment can send again.
      if (tv_compare(&n->not_before, &latest) > 0) n->not_before = now;
      if (tv_compare(&n->not_before, &now) >= 0) continue;
      // Tested before `not_before` moves, so a queue at or below the threshold does not start an
      // interval and the first event above it is reported at once.
      if (type == NOTIFIER_QUEUE_SIZE_OVER && n->value >= size) continue;
      // The interval counts from this event and is taken before queueing, so it runs even when the
      // named connector is not found.
      n->not_before = now;
      n->not_before.tv_sec += n->interval;
    }
    // The text is built only for a notifier that really sends, and outside its lock.
    notifier_notify(cc, n, make(size));
  }
}

}  // namespace

extern "C" {

// Replaces the previous function; NULL turns the script call off.
void throttling_set_notify_script(void (*notify)(struct connectorchild_s *cc, const char *text)) {
  notify_script.store(notify);
}

// Returns a notifier the caller frees with notifier_free, or NULL for a NULL or invalid text.
// `type` may be NULL and is written only on success.
notifier_t *notifier_create_from_str(const char *text, notifier_type_t *type) {
  if (!text) return nullptr;
  xlog(XLOG_DEBUG2, "%s: parse `%s'\n", __func__, text);
  notifier_t *n = notifier_new();
  const int t = parse(text, n);
  if (t < 0) {
    notifier_free(n);
    return nullptr;
  }
  xlog(XLOG_DEBUG2,
       "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n",
       __func__, static_cast<void *>(n), t, n->value, n->interval, vbuf_notnull(&n->connector),
       vbuf_notnull(&n->destaddr));
  if (type) *type = static_cast<notifier_type_t>(t);
  return n;
}

// Returns the lists indexed by type, owned by the caller. NULL means either no values or an
// invalid one: a single bad value discards the notifiers already made from the others.
pbuf_t *notifier_create_from_list(const pbuf_t *values) {
  const int count = pbuf_size(values);
  if (count <= 0) return nullptr;
  xlog(XLOG_DEBUG2, "%s: creating %d notifier%s\n", __func__, count, count > 1 ? "s" : "");
  // The release rules are nested: freeing this list frees each type's list, which frees its
  // notifiers. That is why the error path below needs only one call.
  pbuf_t *all = pbuf_create(NOTIFIER_TYPES, 0, reinterpret_cast<pbuf_func_free_t>(pbuf_free));
  for (int i = 0; i < count; i++) {
    auto text = static_cast<const vbuf_t *>(pbuf_getat(values, i));
    notifier_type_t type = NOTIFIER_STATE_CHANGE;
    // A missing entry becomes a NULL text and fails the whole list like an invalid value.
    notifier_t *n = notifier_create_from_str(text ? vbuf_notnull(text) : nullptr, &type);
    if (!n) {
      pbuf_free(all);
      return nullptr;
    }
    auto list = static_cast<pbuf_t *>(pbuf_getat(all, type));
    if (!list) {
      list = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(notifier_free));
      pbuf_putat(all, type, list);
    }
    pbuf_append(list, n);
  }
  return all;
}

void notifier_free(notifier_t *n) {
  if (!n) return;
  mutex_destroy(n->lock);
  vbuf_freeptr(&n->connector);
  vbuf_freeptr(&n->destaddr);
  dorv_oh_destroy(&n->oh);
  ovk_free(n);
}

// The text is built inside fire, before it returns, so capturing the arguments by reference is
// sound here and in the functions below.
void notify_state_change(struct connectorchild_s *cc, int state) {
  fire(cc, NOTIFIER_STATE_CHANGE, "state change", [&](int) {
    return std::string("Connector instance ") + name_of(cc) + " has new state " +
           connector_getstatestr(state) + ".\n";
  });
}

// Uses the size fire measured, so the number in the text is the one the threshold was compared
// with. The connector can be dereferenced because fire builds no text without one.
void notify_queue_size(struct connectorchild_s *cc) {
  fire(cc, NOTIFIER_QUEUE_SIZE_OVER, "queue size", [&](int size) {
    return std::string("Connector ") + name_of(cc->connector) + " has queue size " +
           std::to_string(size) + ".\n";
  });
}

void notify_flood(struct connectorchild_s *cc, const char *destaddr) {
  fire(cc, NOTIFIER_FLOOD, "flood", [&](int) {
    std::string text = "Flooding";
    {
      // The user name is read and copied under `userlock`, which is released before the rest of
      // the text is put together and queued.
      kyt::MutexLock guard(cc->userlock);
      if (cc->username && *cc->username) text += std::string(" by ") + cc->username;
    }
    return text + " on " + name_of(cc) + " to destination " + (destaddr ? destaddr : "") + ".\n";
  });
}

void notify_throttle(struct connectorchild_s *cc, const char *text) {
  // The script is called for every throttle event, before and regardless of notifiers, their
  // intervals and the `queueing` flag. The pointer is loaded once, so a change by another thread
  // cannot turn it NULL between test and call.
  if (auto n = notify_script.load()) n(cc, text);
  fire(cc, NOTIFIER_THROTTLE, "throttle", [&](int) {
    return std::string("Throttling policy ") + (text ? text : "") + " activated on " + name_of(cc) +
           ".\n";
  });
}

}  // extern "C"
