/*
 * Parses a configured address into a url_t and runs a caller's operation on it through a circuit
 * breaker per endpoint. url_create strips a known scheme and hands the remainder to parse, a
 * one-pass scanner; for a "|" list, add_alternative calls url_create again for the pieces and the
 * list owns the results. url_perform tries those children in turn, or the url_t itself when it has
 * none, and url_perform_one checks the breaker, runs the operation unlocked and records the
 * outcome. Parsed fields are read without the lock, so they must not change once threads share the
 * address.
 */
#include "foundation/url.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

// Both are in seconds. The pause starts at 10 because a failure doubles it before use, so the
// first one lasts 20.
constexpr int kInitialPause = 10;
constexpr int kLongestPause = 300;

// Prefixes are matched exactly as written, case included. Without a match ssl stays 0 and the port
// stays empty unless the address names one.
struct Scheme {
  std::string_view prefix;
  const char *port;  // NULL: no default port
  int ssl;
};

constexpr Scheme schemes[] = {
    {"http://", "80", 0}, {"https://", "443", 1}, {"mysql://", "3306", 0}};

// Replaces the content. `s` must not point into `b`, because the buffer is emptied before the
// copy.
void set(vbuf_t *b, std::string_view s) {
  vbuf_init(b);
  kyt::append(b, s);
}

// The zeroed memory leaves the circuit closed, the flags clear and the alternatives NULL.
// vbuf_init0 then points each buffer at storage inside the struct itself, so a url_t must not be
// moved or copied bytewise.
url_t *new_url() {
  auto u = static_cast<url_t *>(ovk_calloc(1, sizeof(url_t)));
  for (vbuf_t *b : {&u->url, &u->host, &u->port, &u->path, &u->username, &u->password}) {
    vbuf_init0(b);
  }
  pthread_mutex_init(&u->lock.mutex, nullptr);
  u->blocked_for = kInitialPause;
  return u;
}

void free_url_item(void *p) { url_free(static_cast<url_t *>(p)); }

void add_alternative(url_t *u, std::string_view text) {
  if (text.empty()) return;  // an empty piece makes no alternative
  url_t *alt = url_create(kyt::StackVbuf<256>(text).c_str());
  if (!alt) return;
  if (!u->alternatives) u->alternatives = pbuf_create(4, 0, free_url_item);
  pbuf_append(u->alternatives, alt);
}

enum class State { kHost, kPort, kBracket, kAfterBracket, kList };

// The scanner over the text after the scheme. Returns false when the address is rejected.
bool parse(url_t *u, std::string_view whole, std::string_view rest) {
  // `mark` is where the current piece begins; `pending` holds the text before a ":" until it
  // proves to be a host or a user name. In "u:p@h:81/x", "@" turns the pending "u" into the user
  // name and "p" into the password; then "h" is pending until "/" stores it as host, with port 81
  // and path "/x".
  State state = State::kHost;
  size_t mark = 0;
  std::string_view pending;
  size_t path_at = std::string_view::npos;
  for (size_t i = 0; i < rest.size() && path_at == std::string_view::npos; i++) {
    const char c = rest[i];
    const std::string_view since = rest.substr(mark, i - mark);
    switch (state) {
      case State::kHost:
        if (c == '/') {
          set(&u->host, since);
          path_at = i;
        } else if (c == ':') {
          pending = since;
          state = State::kPort;
          mark = i + 1;
        } else if (c == '@') {
          set(&u->username, since);
          mark = i + 1;
        } else if (c == '[') {
          state = State::kBracket;
          mark = i + 1;
        } else if (c == '|') {
          // The piece in front of the first "|" is an endpoint like every later one, scheme and
          // all, so "a|b" offers both a and b.
          if (i > 0) add_alternative(u, whole.substr(0, whole.size() - rest.size() + i));
          // From here only "|" separates, so ":" and "/" stay in the pieces for their own
          // url_create call.
          state = State::kList;
          mark = i + 1;
        }
        break;
      case State::kPort:
        if (c == '@') {
          set(&u->username, pending);
          set(&u->password, since);
          state = State::kHost;
          mark = i + 1;
        } else if (c == '/') {
          set(&u->host, pending);
          if (!since.empty()) set(&u->port, since);
          path_at = i;
        }
        break;
      case State::kBracket:
        if (c == ']') {
          pending = since;
          state = State::kAfterBracket;
          mark = i + 1;
        }
        break;
      case State::kAfterBracket:
        // Only a port, or the end of the text, may follow the closing bracket.
        if (c != ':') return false;
        state = State::kPort;
        mark = i + 1;
        break;
      case State::kList:
        if (c == '|') {
          add_alternative(u, since);
          mark = i + 1;
        }
        break;
    }
  }
  if (path_at != std::string_view::npos) {
    set(&u->path, rest.substr(path_at));
    return true;
  }
  // No path ended the scan, so the last piece is still unstored and the state tells what it is.
  const std::string_view tail = rest.substr(mark);
  switch (state) {
    case State::kHost:
      if (!tail.empty()) set(&u->host, tail);
      break;
    case State::kPort:
      // "h:" names the host and keeps the scheme's port.
      set(&u->host, pending);
      if (!tail.empty()) set(&u->port, tail);
      break;
    case State::kBracket:
      return false;  // "[" never closed
    case State::kAfterBracket:
      set(&u->host, pending);  // "[::1]" alone: the bracketed host on the default port
      break;
    case State::kList:
      // Only the last piece is compared: "a|b|RR" sets the flag, while an "RR" further forward
      // becomes an endpoint.
      if (tail == "RR") {
        u->flags |= URL_FLAG_ROUND_ROBIN;
      } else {
        add_alternative(u, tail);
      }
      break;
  }
  return true;
}

// Callers use the result as a temporary, which lives until the whole xlog call is done and so
// keeps its c_str() valid.
kyt::StackVbuf<256> redacted(const char *text) {
  kyt::StackVbuf<256> b;
  url_append_redacted(b.get(), text);
  return b;
}

void redact_one(vbuf_t *out, std::string_view s) {
  for (const Scheme &scheme : schemes) {
    if (s.starts_with(scheme.prefix)) {
      kyt::append(out, scheme.prefix);
      s.remove_prefix(scheme.prefix.size());
      break;
    }
  }
  const size_t first = s.find_first_of(":[/|");
  if (first != std::string_view::npos && s[first] == '|') {
    for (size_t bar; (bar = s.find('|')) != std::string_view::npos; s.remove_prefix(bar + 1)) {
      redact_one(out, s.substr(0, bar));
      vbuf_appendbyte(out, '|');
    }
    redact_one(out, s);
    return;
  }
  const std::string_view authority = s.substr(0, s.find('/'));
  // The last "@" counts, so a password containing "@" is covered whole. A user name without ":"
  // stays visible.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) {
    vbuf_append(out, "***");
    s.remove_prefix(at);
  }
  kyt::append(out, s);
}

// One guarded attempt on one endpoint: the circuit breaker.
int url_perform_one(url_t *u, url_func_t func, void *arg) {
  {
    kyt::MutexLock guard(&u->lock);
    // The circuit stays open while a retry runs, so several threads may try the endpoint at once
    // after its pause.
    if (u->circuit_state == URL_CIRCUIT_OPEN) {
      if (u->blocked_until >= get_timing_secs(nullptr)) return -1;
      xlog(XLOG_DEBUG, "%s: url `%s' is worth trying again\n", __func__,
           redacted(vbuf_notnull(&u->url)).c_str());
    }
  }
  const int rc = func(u, arg);
  int paused_for;
  {
    kyt::MutexLock guard(&u->lock);
    if (rc == 0) {
      // Success halves the pause instead of resetting it, so a relapse is punished quickly: 80
      // falls to 40, and the next failure makes it 80 again.
      if (u->blocked_for > kInitialPause) u->blocked_for /= 2;
      u->circuit_state = URL_CIRCUIT_CLOSED;
      return 0;
    }
    // Repeated failures from a fresh endpoint pause it for 20, 40, 80, 160 and then 300 seconds,
    // where the cap cuts off 320.
    u->blocked_for = std::min(u->blocked_for * 2, kLongestPause);
    u->blocked_until = get_timing_secs(nullptr) + u->blocked_for;
    u->circuit_state = URL_CIRCUIT_OPEN;
    // Copied under the lock, since another thread may change blocked_for before the message is
    // built.
    paused_for = u->blocked_for;
  }
  // Reported outside the circuit lock: the summaries take the log locks.
  kyt::StackVbuf<256> text("URL `");
  url_append_redacted(text.get(), vbuf_notnull(&u->url));
  text.append("' is not working correctly, paused for ");
  vbuf_appendint(text.get(), paused_for);
  text.append(" seconds");
  periodic_entry(nullptr, XLOG_GENERAL | XLOG_WARNING, text.get());
  return rc;
}

}  // namespace

extern "C" {

url_t *url_create(const char *text) {
  if (!text || !*text) return nullptr;
  const std::string_view whole(text);
  xlog(XLOG_DEBUG, "%s: Parsing `%s'\n", __func__, redacted(text).c_str());
  url_t *u = new_url();
  std::string_view rest = whole;
  for (const Scheme &scheme : schemes) {
    if (rest.starts_with(scheme.prefix)) {
      rest.remove_prefix(scheme.prefix.size());
      // Set before parse runs, which overwrites it when the address names a port.
      if (scheme.port) set(&u->port, scheme.port);
      u->ssl = scheme.ssl;
      break;
    }
  }
  set(&u->url, rest);
  if (!parse(u, whole, rest)) {
    url_free(u);
    return nullptr;
  }
  // The list's own host and port become those of its first endpoint, replacing the scheme default
  // set above.
  if (auto first = static_cast<url_t *>(pbuf_getat(u->alternatives, 0))) {
    set(&u->host, vbuf_notnull(&first->host));
    set(&u->port, vbuf_notnull(&first->port));
  }
  if (vbuf_length(&u->path) == 0) set(&u->path, "/");
  const char *password = vbuf_length(&u->password) ? "***" : "";
  if (u->alternatives) {
    xlog(XLOG_DEBUG2,
         "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d alternatives\n",
         __func__, vbuf_notnull(&u->host), vbuf_notnull(&u->port), vbuf_notnull(&u->username),
         password, vbuf_notnull(&u->path), pbuf_size(u->alternatives));
  } else {
    xlog(XLOG_DEBUG2, "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n",
         __func__, vbuf_notnull(&u->host), vbuf_notnull(&u->port), vbuf_notnull(&u->username),
         password, vbuf_notnull(&u->path));
  }
  return u;
}

// Releases the alternatives too, through free_url_item. No thread may still be using the address,
// because its mutex is destroyed here.
void url_free(url_t *u) {
  if (!u) return;
  for (vbuf_t *b : {&u->url, &u->host, &u->port, &u->path, &u->username, &u->password}) {
    vbuf_freeptr(b);
  }
  pbuf_free(u->alternatives);
  pthread_mutex_destroy(&u->lock.mutex);
  ovk_free(u);
}

void url_free_ptr(url_t **pu) {
  if (!pu) return;
  url_free(*pu);
  *pu = nullptr;
}

// A paused endpoint counts as a failed one, so the search moves on to the next. For a list only
// the children's breakers are used, not the list's own.
url_t *url_perform(url_t *u, url_func_t func, void *arg) {
  if (!u || !func) return nullptr;
  const int n = pbuf_size(u->alternatives);
  if (n == 0) return url_perform_one(u, func, arg) == 0 ? u : nullptr;
  // Relaxed order is enough: the index is only a starting point, and two threads that read the
  // same one merely begin at the same endpoint.
  std::atomic_ref<int> next(u->next_alternative);
  const int start = next.load(std::memory_order_relaxed);
  for (int k = 0; k < n; k++) {
    // Visits each alternative once, wrapping round: with n = 3 and start = 2 the order is 2, 0, 1.
    const int ix = ((start % n) + k) % n;
    auto alt = static_cast<url_t *>(pbuf_getat(u->alternatives, ix));
    if (!alt || url_perform_one(alt, func, arg) != 0) continue;
    // Without round robin the index stays 0, so the first alternative is preferred and the later
    // ones are fallbacks.
    if (u->flags & URL_FLAG_ROUND_ROBIN) next.store((ix + 1) % n, std::memory_order_relaxed);
    return alt;
  }
  return nullptr;
}

void url_append_redacted(vbuf_t *out, const char *text) {
  if (!out || !text) return;
  redact_one(out, text);
}

}  // extern "C"
