// User sources: users files and the user tables of database profiles (accessload.h).
#include "policy/accessload.h"

#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/sessionuser.h"
#include "foundation/charset.h"
#include "foundation/config_reader.h"
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/protocol.h"
#include "foundation/strutil.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dbprofile.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "policy/routelisttype.h"
#include "policy/satpriv.h"
#include "policy/throttling.h"

using kyt::connector::name_of;

namespace {

// Blanks end the name and the password of a users file line, so neither can contain a space or
// tab. There is no quoting.
constexpr std::string_view kBlanks = " \t";
// A comma also ends a keyword item, so a value cannot hold one: "ROUTE=a,b" becomes the items
// "ROUTE=a" and "b", and the second fails as an unknown keyword.
constexpr std::string_view kItemSeparators = " \t,";

// ---------------------------------------------------------------------------------------------
// Small text helpers.

std::string_view trim_left(std::string_view s, std::string_view set = kBlanks) {
  const size_t i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Text of nothing but blanks comes back empty, which the callers treat as a missing element.
std::string_view trim(std::string_view s) {
  s = trim_left(s);
  const size_t j = s.find_last_not_of(kBlanks);
  return j == std::string_view::npos ? std::string_view() : s.substr(0, j + 1);
}

void append(vbuf_t *out, std::string_view text) { kyt::append(out, text); }

// Replaces an owned text field; empty text gives NULL.
void set_text(char **field, std::string_view value) {
  // The old text is freed before the copy is made, so value must not point into *field.
  ovk_free(*field);
  *field = value.empty() ? nullptr : xstrndup(value.data(), value.size());
}

// Decimal from the start of the text, as C's atoi reads it but clamped to int; no number gives 0.
int leading_int(std::string_view text) {
  // A string_view has no terminating NUL, which strtol needs, hence the copy; 32 characters are
  // ample for an int. "100 abc" gives 100.
  const std::string s(text.substr(0, 32));
  const long v = strtol(s.c_str(), nullptr, 10);
  // Where long is wider than int, a plain cast would wrap: "4294967297" would become 1 instead of
  // INT_MAX.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// "Y-M-D h:m:s" in local time; 0 for shorter text, a zero date or anything unreadable.
time_t parse_lockeduntil(std::string_view text) {
  // The usual form "2030-01-02 03:04:05" has 19 characters. Text of 17 or fewer, such as "2030-1-2
  // 03:04:05", counts as no lock without being scanned.
  if (text.size() <= 17) return 0;
  const std::string s(text.substr(0, 64));
  struct tm tm = {};
  if (sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
             &tm.tm_min, &tm.tm_sec) != 6) {
    return 0;
  }
  // The zero date "0000-00-00 00:00:00" scans as six numbers and is turned down here by its year.
  // Second 60 is let through for a leap second.
  if (tm.tm_year < 1970 || tm.tm_year > 9999 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
      tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 ||
      tm.tm_sec < 0 || tm.tm_sec > 60) {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so 2030-01 is stored as 130 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // A negative tm_isdst means "not known", which leaves it to the conversion to decide whether
  // summer time applies on that date.
  tm.tm_isdst = -1;
  const time_t t = xtime_mktime(&tm);
  return t == static_cast<time_t>(-1) ? 0 : t;
}

// VALID_SOURCES: elements between "|", blanks around them dropped. With `strict` an empty element
// refuses the whole value; without it empty elements are skipped.
std::optional<std::vector<std::string>> parse_valid_sources(std::string_view text, bool strict) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // The text is cut at each bar and the piece after the last bar counts too: "a|" has two
    // elements, the second one empty. Empty text is a single empty element.
    const size_t bar = text.find('|', start);
    const std::string_view element =
        trim(text.substr(start, bar == std::string_view::npos ? text.size() - start : bar - start));
    // " a | | b " gives "a" and "b" without strict, and nothing with it. Without strict the result
    // holds a value in every case, possibly an empty list, and au_update_reloadable_fields relies
    // on that when it dereferences the result unchecked.
    if (element.empty()) {
      if (strict) return std::nullopt;
    } else {
      out.emplace_back(element);
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

// Replaces the user's list with separate heap copies of the sources. An empty list leaves the
// field NULL rather than pointing to an empty buffer.
void set_valid_sources(accessuser_t *au, const std::vector<std::string> &sources) {
  pbuf_free(au->valid_source_addresses);
  au->valid_source_addresses = nullptr;
  if (sources.empty()) return;
  au->valid_source_addresses = pbuf_create(static_cast<int>(sources.size()), 0, nullptr);
  for (const std::string &s : sources) pbuf_append(au->valid_source_addresses, xstrdup(s.c_str()));
}

// An AUTHIP item: host text and port (0: any).
struct AuthIp {
  std::string host;
  int port = 0;
};

// "host", "host:port" or "[v6]:port"; a port of other text than digits counts as 0. An unbracketed
// item with more than one ":" is an IPv6 address without port.
std::optional<AuthIp> parse_authip_item(std::string_view item) {
  AuthIp out;
  std::string_view port;
  bool has_port = false;
  // Brackets mark where an IPv6 address ends, since it has colons of its own: "[::1]:2775" gives
  // host "::1" and port 2775. "[::1]" without ":port" is refused; the bare form "::1" is the one
  // that needs no port.
  if (!item.empty() && item.front() == '[') {
    const size_t close = item.find(']');
    if (close == std::string_view::npos || close + 1 >= item.size() || item[close + 1] != ':') {
      return std::nullopt;
    }
    out.host = std::string(item.substr(1, close - 1));
    port = item.substr(close + 2);
    has_port = true;
  } else {
    const size_t colon = item.find(':');
    if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
      out.host = std::string(item.substr(0, colon));
      port = item.substr(colon + 1);
      has_port = true;
    } else {
      out.host = std::string(item);
    }
  }
  // Both forms end up here, so an empty host (":2775" or "[]:2775") and a host with a blank inside
  // are refused in one place.
  if (out.host.empty() || out.host.find_first_of(" \t") != std::string::npos) return std::nullopt;
  if (has_port) {
    // At most five digits reach atoi, so it cannot overflow. 70000 passes this test and is refused
    // by the range check below.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    out.port = digits ? atoi(std::string(port).c_str()) : 0;
    if (out.port > 65535) return std::nullopt;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The keywords of a users file line.

enum class Key {
  kGuest,
  kUser,
  kAdmin,
  kInternal,
  kMode,
  kRoute,
  kRoutedlr,
  kRoutesat,
  kRouting,
  kClientconfig,
  kThroughput,
  kThroughputIn,
  kThroughputOut,
  kMaxsessions,
  kSatpoolCreate,
  kForceSourceaddrIn,
  kAuthip,
  kCertFingerprint,
  kMinVp,
  kMaxVp,
  kDlrDelay,
  kCryptPassword,
  kValidSources,
  kThrottle,
};

// One entry of the keyword table: find_keyword looks it up by name, and apply_item switches on its
// key.
struct Keyword {
  std::string_view name;
  Key key;
  // When set, apply_item refuses both "NAME" and "NAME=". When not set, a value is ignored:
  // "GUEST=x" acts like "GUEST".
  bool needs_value;
};

// Names are compared exactly, so "route=x" is an unknown keyword. A new keyword needs an entry
// here, a value in Key and a case in apply_item; without the case it would be accepted and do
// nothing.
constexpr Keyword kKeywords[] = {
    {"GUEST", Key::kGuest, false},
    {"USER", Key::kUser, false},
    {"ADMIN", Key::kAdmin, false},
    {"INTERNAL", Key::kInternal, false},
    {"MODE", Key::kMode, true},
    {"ROUTE", Key::kRoute, true},
    {"ROUTEDLR", Key::kRoutedlr, true},
    {"ROUTESAT", Key::kRoutesat, true},
    {"ROUTING", Key::kRouting, true},
    {"CLIENTCONFIG", Key::kClientconfig, true},
    {"THROUGHPUT", Key::kThroughput, true},
    {"THROUGHPUT_IN", Key::kThroughputIn, true},
    {"THROUGHPUT_OUT", Key::kThroughputOut, true},
    {"MAXSESSIONS", Key::kMaxsessions, true},
    {"SATPOOL_CREATE", Key::kSatpoolCreate, true},
    {"FORCE_SOURCEADDR_IN", Key::kForceSourceaddrIn, true},
    {"AUTHIP", Key::kAuthip, true},
    {"CERT_FINGERPRINT", Key::kCertFingerprint, true},
    {"MIN_VP", Key::kMinVp, true},
    {"MAX_VP", Key::kMaxVp, true},
    {"DLR_DELAY", Key::kDlrDelay, true},
    {"CRYPT_PASSWORD", Key::kCryptPassword, true},
    {"VALID_SOURCES", Key::kValidSources, true},
    {"THROTTLE", Key::kThrottle, true},
};

// The pointer leads into the constant table, so it stays valid and must not be freed; NULL means
// the name is unknown.
const Keyword *find_keyword(std::string_view name) {
  for (const Keyword &k : kKeywords) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Lets apply_item tell an item that cannot be a keyword at all, such as "=x" or "a-b", from a
// well-formed but unknown one, so that the two get different error messages.
bool keyword_shape(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    // isalnum is undefined for negative values, which a plain char can have for bytes above 127.
    const auto u = static_cast<unsigned char>(ch);
    if (!isalnum(u) && ch != '_') return false;
  }
  return true;
}

// The items of a keyword list, split at commas and blanks.
std::vector<std::string_view> split_items(std::string_view text) {
  std::vector<std::string_view> items;
  size_t i = 0;
  while (true) {
    // Runs of separators are skipped as one, so "GUEST, ROUTE=a" gives two items and no empty one
    // between comma and blank. The items are views into text and live only as long as it does.
    i = text.find_first_not_of(kItemSeparators, i);
    if (i == std::string_view::npos) break;
    const size_t end = text.find_first_of(kItemSeparators, i);
    items.push_back(text.substr(i, end == std::string_view::npos ? text.size() - i : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return items;
}

// A SHA-1 fingerprint as the TLS layer writes it: upper-case digits without separators, so that
// the colon form openssl prints works too.
std::string fingerprint_text(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    // "ab:cd:01" becomes "ABCD01". Both the users file and the database column pass through here,
    // so the two sources store the same form.
    if (ch == ':') continue;
    out.push_back(static_cast<char>(toupper(static_cast<unsigned char>(ch))));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Automatic-login keys.

// AUTHIP: the key (host, then the port as two bytes, high byte first) for the user; a duplicate
// is an error, and makes the key ambiguous when another user held it.
int add_authip(connector_t *c, accessuserholder_t *auh, accessuser_t *au, std::string_view value) {
  int rc = 0;
  size_t start = 0;
  while (start <= value.size()) {
    const size_t semi = value.find(';', start);
    const std::string_view raw =
        value.substr(start, semi == std::string_view::npos ? value.size() - start : semi - start);
    // After the last item start is set one past the size, which ends the loop. A trailing ";"
    // leaves start equal to the size, giving one more empty item that is skipped.
    start = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
    const std::string_view item = trim_left(raw);
    if (item.empty()) continue;
    const std::string shown(item);
    const std::optional<AuthIp> parsed = parse_authip_item(item);
    if (!parsed) {
      C_LOG(c, XLOG_ERROR, "%s: Can't parse IP:host `%s'\n", "accessuser_parseextra",
            shown.c_str());
      // An item that cannot be parsed is logged but does not fail the line; the items after it are
      // still added.
      continue;
    }
    kyt::Vbuf first;
    // The holder answers 0 when the key was added and another value for a duplicate. With 2 it has
    // also put the name of the user who held the key first into the buffer.
    const int added =
        accessuserholder_add_authip(auh, parsed->host.c_str(), parsed->port, au, first.get());
    if (added == 0) continue;
    C_LOG(c, XLOG_ERROR, "%s: duplicate AUTHIP value %s for user %s\n", "accessuser_parseextra",
          shown.c_str(), au->user);
    if (added == 2) {
      C_LOG(c, XLOG_ERROR, "%s: the first user with IP:port %s is %s\n", "accessuser_parseextra",
            shown.c_str(), vbuf_notnull(first.get()));
    }
    // The first duplicate ends the list and fails the line: keys added before it stay in the
    // holder, and items after it are not looked at.
    rc = -1;
    break;
  }
  return rc;
}

// One keyword item onto the user: 0, or -1 after logging the error.
int apply_item(connector_t *c, accessuserholder_t *auh, accessuser_t *au, std::string_view item) {
  const size_t eq = item.find('=');
  // Only the first "=" splits, so "ROUTE=a=b" has the value "a=b". Without "=" substr gets npos
  // and takes the whole item as the name.
  const std::string_view name = item.substr(0, eq);
  const std::string_view value =
      eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
  const std::string shown_item(item);
  if (!keyword_shape(name)) {
    C_LOG(c, XLOG_ERROR, "%s: Invalid parameter `%s' for user %s\n", "accessuser_parseextra",
          shown_item.c_str(), au->user);
    // The log line names the user, while config_reader_reason hands the reader a short cause for
    // the line it is about to refuse.
    config_reader_reason("an item that is no KEYWORD or KEYWORD=value");
    return -1;
  }
  const std::string shown_name(name);
  const Keyword *k = find_keyword(name);
  if (!k) {
    C_LOG(c, XLOG_ERROR, "%s: Invalid keyword `%s' for user %s\n", "accessuser_parseextra",
          shown_name.c_str(), au->user);
    config_reader_reason("unknown keyword %s", shown_name.c_str());
    return -1;
  }
  if (k->needs_value && value.empty()) {
    C_LOG(c, XLOG_ERROR, "%s: missing value for parameter `%s', for user `%s'\n",
          "accessuser_parseextra", shown_name.c_str(), au->user);
    config_reader_reason("keyword %s needs a value", shown_name.c_str());
    return -1;
  }
  // The value is a view into the line without a NUL of its own, so the C functions below get this
  // copy.
  const std::string v(value);
  switch (k->key) {
    case Key::kGuest:
      // The permission keywords overwrite each other, so the last one on the line wins: "GUEST
      // ADMIN" leaves an ADMIN. Without any of them the user keeps the USER permission given at
      // creation.
      au->perms = ACCESS_PERMS_GUEST;
      break;
    case Key::kUser:
      au->perms = ACCESS_PERMS_USER;
      break;
    case Key::kAdmin:
      au->perms = ACCESS_PERMS_ADMIN;
      break;
    case Key::kInternal:
      au->perms = ACCESS_PERMS_INTERNAL;
      break;
    case Key::kMode:
      if (v != "RX") {
        C_LOG(c, XLOG_ERROR, "%s: invalid MODE `%s' for user `%s'\n", "accessuser_parseextra",
              v.c_str(), au->user);
        config_reader_reason("MODE can only be RX");
        return -1;
      }
      au->flags |= ACCESSUSER_FLAG_RX;
      break;
    case Key::kRoute:
      set_text(&au->route, v);
      break;
    case Key::kRoutedlr:
      set_text(&au->routedlr, v);
      break;
    case Key::kRoutesat:
      set_text(&au->routesat, v);
      break;
    case Key::kRouting:
      // Lists are shared by file name: never hand one in to be cleared.
      au->routelist = routelist_load(nullptr, v.c_str());
      break;
    case Key::kClientconfig:
      set_text(&au->clientconfig, v);
      break;
    case Key::kThroughput:
      // The second argument is the direction: 1 for incoming and 0 for outgoing, as the two cases
      // below show. The returned pointer must be stored back, because the user may have no
      // throttle yet.
      au->throttle = throttle_setspeed(au->throttle, 1, leading_int(v));
      au->throttle = throttle_setspeed(au->throttle, 0, leading_int(v));
      break;
    case Key::kThroughputIn:
      au->throttle = throttle_setspeed(au->throttle, 1, leading_int(v));
      break;
    case Key::kThroughputOut:
      au->throttle = throttle_setspeed(au->throttle, 0, leading_int(v));
      break;
    case Key::kMaxsessions:
      au->maxsessions = leading_int(v);
      break;
    case Key::kSatpoolCreate:
      au->satpool_create = satpool_find(v.c_str());
      break;
    case Key::kForceSourceaddrIn:
      set_text(&au->forcesourceaddr, v);
      break;
    case Key::kAuthip:
      // The only keyword that changes the holder as well as the user, and so the only one that can
      // clash with another user's line.
      return add_authip(c, auh, au, value);
    case Key::kCertFingerprint:
      set_text(&au->cert_fp, fingerprint_text(v));
      break;
    case Key::kMinVp:
      au->min_vp = leading_int(v);
      break;
    case Key::kMaxVp:
      au->max_vp = leading_int(v);
      break;
    case Key::kDlrDelay: {
      struct timeval tv;
      // Text that tv_parse does not accept leaves the delay as it was and does not fail the line.
      if (tv_parse(&tv, v.c_str()) == 1) au->dlr_delay = tv;
      break;
    }
    case Key::kCryptPassword:
      set_text(&au->crypt_password, v);
      break;
    case Key::kValidSources: {
      // The file is read strictly: "a||b" refuses the line. The database column is read leniently,
      // so there the same text gives two sources.
      const auto sources = parse_valid_sources(value, true);
      if (!sources) {
        C_LOG(c, XLOG_ERROR, "%s: empty address in VALID_SOURCES `%s' for user %s\n",
              "accessuser_parseextra", v.c_str(), au->user);
        return -1;
      }
      set_valid_sources(au, *sources);
      break;
    }
    case Key::kThrottle:
      set_text(&au->throttleName, v);
      break;
  }
  return 0;
}

// The fields of a line: name, password and the rest (any may be empty).
struct LineFields {
  // Views into the line handed to split_line; they must not outlive it.
  std::string_view name, password, extra;
  // Offset of the password in the untrimmed line. It has a meaning only when password is not
  // empty, which accessuser_mask_line checks before using it.
  size_t password_at = 0;
};

// "joe  secret  GUEST, ROUTE=x" gives name "joe", password "secret" at offset 5 and extra "GUEST,
// ROUTE=x". Missing fields stay empty; judging that is left to the callers.
LineFields split_line(std::string_view line) {
  LineFields f;
  std::string_view rest = trim_left(line);
  size_t end = rest.find_first_of(kBlanks);
  f.name = rest.substr(0, end);
  if (end == std::string_view::npos) return f;
  rest = trim_left(rest.substr(end));
  // rest is still a view into line, so the difference of the two pointers is the offset, with
  // leading blanks counted.
  f.password_at = static_cast<size_t>(rest.data() - line.data());
  end = rest.find_first_of(kBlanks);
  f.password = rest.substr(0, end);
  if (end != std::string_view::npos) f.extra = trim(rest.substr(end));
  return f;
}

// Keyword text as it may be logged: a CRYPT_PASSWORD hash is as secret as the password.
void append_masked_extra(vbuf_t *out, std::string_view rest) {
  constexpr std::string_view kCrypt = "CRYPT_PASSWORD=";
  while (true) {
    // The search is for plain text, not for parsed items, so it also works on lines that would be
    // refused. "GUEST CRYPT_PASSWORD=$1$a$b,ROUTE=x" becomes "GUEST CRYPT_PASSWORD=***,ROUTE=x".
    const size_t at = rest.find(kCrypt);
    if (at == std::string_view::npos) break;
    append(out, rest.substr(0, at + kCrypt.size()));
    append(out, "***");
    rest = rest.substr(at + kCrypt.size());
    // The hidden value must end where split_items ends an item. If the two sets of separators
    // differed, part of a hash could reach the log.
    const size_t end = rest.find_first_of(kItemSeparators);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  append(out, rest);
}

// What read_line_cb needs for each line, passed through the config reader as a plain pointer. It
// owns nothing and lives on the stack of accessuser_load during the read.
struct LoadState {
  connector_t *c;
  accessuserholder_t *auh;
  const char *file;
};

// A password longer than the connector's protocol can carry in a login is taken (the file may
// serve other connectors too), but its user could never log in here: the operator hears of it.
void warn_unfit_password(const LoadState &st, const vbuf_t *line, int row) {
  const connector_driver_t *d = st.c ? st.c->driver : nullptr;
  // A limit of 0 or less means that the driver states none, so there is nothing to compare with.
  if (!d || d->password_max <= 0) return;
  const LineFields f = split_line(kyt::view(line));
  if (f.password.size() <= static_cast<size_t>(d->password_max)) return;
  const std::string name(f.name);
  xlog(XLOG_WARNING,
       "%s: %s: user `%s' on row %d of %s has a password of %zu characters; a %s login carries "
       "at most %d, so this user cannot log in\n",
       "accessuser_load", name_of(st.c), name.c_str(), row, kyt::installation_path(st.file).c_str(),
       f.password.size(), protocol_name(d->protocol), d->password_max);
}

// The config reader calls this for each line. The password warning waits until the line was
// accepted, so a refused line gives its error alone, and the warning does not change the result.
int read_line_cb(void *obj, const vbuf_t *line, int row) {
  auto *st = static_cast<LoadState *>(obj);
  const int rc = accessuser_read_line(st->c, st->auh, line->ptr);
  if (rc == 0) warn_unfit_password(*st, line, row);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Database users.

// Column positions of the user SELECT.
enum Column {
  // These numbers must follow the order of the SELECT in accessuser_getau_db: 0 to 15 are its
  // fixed text, 16 and 17 the expiry and the crypt password, 18 to 29 the reloadable block, 30 to
  // 32 the access columns.
  kColUserid = 0,
  kColUsername = 1,
  kColPassword = 2,
  kColCreditssend = 3,
  kColUsergroup = 4,
  kColRouting = 5,
  kColClientconfig = 6,
  kColMd5password = 7,
  kColCreditssenddec = 8,
  kColCharges = 9,
  kColChargeBalance = 10,
  kColMode = 11,
  kColCertFingerprint = 12,
  kColMinVp = 13,
  kColMaxVp = 14,
  kColDlrDelay = 15,
  kColExpired = 16,
  kColCryptPassword = 17,
  // First of the twelve columns that au_append_reloadable_fields writes. Adding one there moves
  // the three access columns below.
  kColReloadable = 18,
  // From here on the columns exist only when the query joined the access table, that is, when the
  // IP check was still wanted.
  kColIpaddress = 30,
  kColIpwidth = 31,
  kColIpstr = 32,
};

// Read-only view of a fetched row; it borrows the data, so the result must outlive it.
struct Row {
  dbrow_t row;
  int nfields;
  // A column past the end of the row reads as NULL instead of going out of bounds.
  bool null(int i) const { return i >= nfields || !row[i]; }
  std::string_view text(int i) const { return null(i) ? std::string_view() : kyt::view(row[i]); }
  std::string str(int i) const { return std::string(text(i)); }
  // NULL and text without a leading number both give 0. Where NULL has to differ from 0, callers
  // ask null() first.
  int integer(int i) const { return leading_int(text(i)); }
};

struct ResultFreer {
  void operator()(dbresult_t *r) const { dbresult_free(r); }
};
using Result = std::unique_ptr<dbresult_t, ResultFreer>;

// Columns that came with a later schema are selected as a literal NULL on older ones, so that the
// positions of the columns after them stay the same.
int schema() { return globalprofile_schema; }

void append_expired_column(vbuf_t *sql) {
  // The comparison runs in the database, against its clock. A NULL expires_at gives NULL, which
  // Row::integer reads as 0, so such a user does not expire.
  append(sql, schema() > 40 ? ", u.expires_at < NOW() as expired" : ", NULL");
}

// Writes the twelve columns in the order in which au_update_reloadable_fields reads them; the two
// must change together. Login and reload share the pair, so both see the same settings.
void au_append_reloadable_fields(vbuf_t *sql) {
  append(sql,
         ",u.satpoolcreate,u.route,u.routedlr,u.routesat,u.forcesourceaddr,u.throughput"
         ",u.maxsessions,u.idletimeout,u.lockeduntil,u.failedlogins");
  append(sql, schema() > 45 ? ", u.valid_sources" : ", NULL");
  append(sql, schema() > 46 ? ", u.throttle" : ", NULL");
}

// c is the column where the reloadable block starts: 18 for the login query and 2 for the reload
// query. The reads below are offsets from it, from c for the pool to c + 11 for the throttle name.
void au_update_reloadable_fields(accessuser_t *au, const Row &r, int c) {
  const std::string pool = r.str(c);
  au->satpool_create = pool.empty() ? nullptr : satpool_find(pool.c_str());
  set_text(&au->route, r.text(c + 1));
  set_text(&au->routedlr, r.text(c + 2));
  set_text(&au->routesat, r.text(c + 3));
  set_text(&au->forcesourceaddr, r.text(c + 4));
  // A NULL throughput leaves the present throttle alone, while a number sets both directions. The
  // plain integers below turn NULL into 0 instead.
  if (!r.null(c + 5)) {
    const int speed = r.integer(c + 5);
    au->throttle = throttle_setspeed(au->throttle, 1, speed);
    au->throttle = throttle_setspeed(au->throttle, 0, speed);
  }
  au->maxsessions = r.integer(c + 6);
  au->idletimeout = r.integer(c + 7);
  au->lockeduntil = parse_lockeduntil(r.text(c + 8));
  au->failedlogins = r.integer(c + 9);
  // An emptied column lifts the restriction at once rather than at the user's last session.
  set_valid_sources(au, *parse_valid_sources(r.text(c + 10), false));
  set_text(&au->throttleName, r.text(c + 11));
  kyt::connector::session_users_settings_changed();
}

// The credits column as an amount: a fraction of more than nine digits keeps the whole units.
amount_t parse_credits(std::string_view text) {
  const std::string copy(text);
  amount_t a;
  amount_parseptr(&a, copy.c_str());
  return a;
}

// Dotted text of an unsigned 32-bit number (decimal, "0x" hexadecimal or "0" octal).
std::optional<std::string> ipv4_from_number(std::string_view text) {
  const std::string s(text.substr(0, 32));
  // strtoull accepts a sign and wraps negative numbers into large positive ones, so a leading sign
  // has to be refused before the call.
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(s.c_str(), &end, 0);
  // errno catches a number too large even for 64 bits, *end any text after the digits, and the
  // comparison anything above 32 bits. 3232235777 is 0xC0A80101 and gives 192.168.1.1.
  if (errno || *end || v > 0xffffffffULL) return std::nullopt;
  char out[20];
  snprintf(out, sizeof out, "%llu.%llu.%llu.%llu", (v >> 24) & 0xff, (v >> 16) & 0xff,
           (v >> 8) & 0xff, v & 0xff);
  return std::string(out);
}

// Replaces the user's IP list with the rows' (ipaddress, ipwidth, ipstr) from column `c`.
void accessuser_load_access_from_dbresult(accessuser_t *au, dbresult_t *result, int c, time_t now) {
  pbuf_free(au->access);
  au->access = ipaccess_list_create();
  // accessuser_getau_db has already fetched the first row for the user's own columns, and that row
  // carries an access entry too. Without going back to the start, that entry would be lost.
  result->currow = 0;
  while (dbrow_t row = dbresult_fetchrow(result)) {
    const Row r{row, result->nfields};
    // A missing width is the whole address: NULL must not open the user to every address.
    const int width = r.null(c + 1) ? -1 : r.integer(c + 1);
    std::string host = r.str(c + 2);
    // The text column wins; the numeric address is used only when ipstr is empty or NULL.
    if (host.empty()) {
      const auto dotted = ipv4_from_number(r.text(c));
      if (!dotted) {
        xlog(XLOG_WARNING, "%s: unreadable ipaddress `%s' for user %s\n", __func__,
             r.str(c).c_str(), au->user);
        // An unreadable address costs the user just that entry; the rows after it are still added.
        continue;
      }
      host = *dotted;
    }
    ipaccess_add(au->access, host.c_str(), width);
  }
  // accessuser_load_ipaccess compares this time with its own now to decide whether the list has to
  // be read again.
  au->access_loaded_at = now;
}

// Gives "" instead of NULL, so that the result can go straight into SQL and message text.
const char *connector_name(const connectorchild_t *cc) {
  return cc && cc->connector && cc->connector->name ? cc->connector->name : "";
}

dbprofile_t *profile_of(const connector_t *c) {
  return c ? accessuserholder_dbprofile(c->auh) : nullptr;
}

// Runs a statement on a handle of the profile; the result or NULL.
Result fetch(DBH *h, const vbuf_t *sql) { return Result(dbh_fetch_sql(h, sql, CHARSET_LATIN1)); }

// au_from_row's password check: crypt_password (when it has the crypt shape), else md5password,
// else password decides; a NULL password passes unless crypt_password is malformed.
bool crypt_shape(std::string_view value) {
  // Three "$" are needed, the first at the start: "$6$salt$hash" passes, "$6$salt" does not.
  return value.size() >= 3 && value[0] == '$' && value.find('$', 1) != std::string_view::npos &&
         value.find('$', value.find('$', 1) + 1) != std::string_view::npos;
}

// Builds a new user, owned by the caller, from a row of the login query. NULL stands for a
// different name, an expired user, a malformed crypt_password or a wrong password, without telling
// the caller which.
accessuser_t *au_from_row(const Row &r, const char *name, const char *password,
                          bool checkpassword) {
  // The WHERE clause compares by the database's rules, which may ignore case; here the name must
  // match byte for byte.
  if (r.text(kColUsername) != name) return nullptr;
  if (r.integer(kColExpired) > 0) return nullptr;
  const std::string_view crypt = r.text(kColCryptPassword);
  const std::string_view md5 = r.text(kColMd5password);
  int flags = 0;
  std::string stored;
  // With a crypt_password, stored stays empty, so the other two password columns are neither used
  // nor kept in the user. A malformed one refuses the user and does not fall back to them.
  if (!crypt.empty()) {
    if (!crypt_shape(crypt)) {
      xlog(XLOG_WARNING,
           "crypt_password has incorrect format for user `%s', please see 'man 3 crypt' for "
           "details.\n",
           name);
      return nullptr;
    }
  } else if (!md5.empty()) {
    // The flag travels with the user because password then holds an MD5 value and not plain text,
    // and the check below has to know which it is.
    flags |= ACCESSUSER_FLAG_MD5;
    stored = md5;
  } else {
    stored = r.text(kColPassword);
  }
  accessuser_t *au = accessuser_create(name, nullptr, ACCESS_PERMS_USER);
  set_text(&au->password, stored);
  set_text(&au->crypt_password, crypt);
  au->flags |= flags;
  if (checkpassword && password &&
      !access_password_ok(name, password, au->crypt_password, au->password,
                          (au->flags & ACCESSUSER_FLAG_MD5) != 0)) {
    // Nobody else has seen the user yet, so it is freed here.
    accessuser_free(au);
    return nullptr;
  }
  // The column is the expression charge_balance>0, which is NULL only when charge_balance itself
  // is. A balance of 0 therefore still marks the user as one with a balance; a NULL selects
  // credits.
  if (!r.null(kColChargeBalance)) {
    au->flags |= ACCESSUSER_FLAG_BALANCE;
    xlog(XLOG_DEBUG2, "%s: user %s has positive charge_balance? `%s'\n", "au_from_row", name,
         r.str(kColChargeBalance).c_str());
  } else {
    au->flags |= ACCESSUSER_FLAG_CREDITS;
  }
  // From here on the user counts as a database user: the reload and update functions below do
  // nothing for a userid of 0.
  au->userid = r.integer(kColUserid);
  au_update_reloadable_fields(au, r, kColReloadable);
  if (au->flags & ACCESSUSER_FLAG_CREDITS) {
    au->creditssend = parse_credits(r.text(kColCreditssend));
    // The separate decimal column, when it has a value, replaces the fraction that was parsed from
    // the credits text.
    if (!r.null(kColCreditssenddec)) au->creditssend.d = r.integer(kColCreditssenddec);
  }
  // Case does not matter here, unlike in the users file. A NULL or unknown group keeps the USER
  // permission set at creation.
  const std::string group = r.str(kColUsergroup);
  if (strcasecmp(group.c_str(), "GUEST") == 0) {
    au->perms = ACCESS_PERMS_GUEST;
  } else if (strcasecmp(group.c_str(), "USER") == 0) {
    au->perms = ACCESS_PERMS_USER;
  } else if (strcasecmp(group.c_str(), "ADMIN") == 0) {
    au->perms = ACCESS_PERMS_ADMIN;
  } else if (strcasecmp(group.c_str(), "INTERNAL") == 0) {
    au->perms = ACCESS_PERMS_INTERNAL;
  }
  const std::string routing = r.str(kColRouting);
  if (!routing.empty()) {
    // A database user comes after the configuration's lists were read: read its list now.
    au->routelist = routelist_load(nullptr, routing.c_str());
    routelist_loadall();
  }
  set_text(&au->clientconfig, r.text(kColClientconfig));
  const std::string charges = r.str(kColCharges);
  au->charges = charges.empty() ? nullptr : filterlist_findbyname(charges.c_str());
  if (r.text(kColMode) == "RX") au->flags |= ACCESSUSER_FLAG_RX;
  set_text(&au->cert_fp, fingerprint_text(r.text(kColCertFingerprint)));
  // INT_MIN keeps an unset limit apart from a stored 0, which Row::integer alone would not do.
  au->min_vp = r.null(kColMinVp) ? INT_MIN : r.integer(kColMinVp);
  au->max_vp = r.null(kColMaxVp) ? INT_MIN : r.integer(kColMaxVp);
  struct timeval tv;
  if (tv_parse(&tv, r.str(kColDlrDelay).c_str()) == 1) au->dlr_delay = tv;
  xlog(XLOG_DEBUG2,
       "%s: user %s has route `%s', routedlr `%s', routelist `%s, clientconfig `%s', routesat "
       "`%s', forcesourceaddr `%s', charges `%s', mode `%s', creditssend %d.%d, group `%s', "
       "perms=%02x, with min_vp %d max_vp %d dlr_delay %ld.%06ld\n",
       "au_from_row", name, xgetnotnull(au->route), xgetnotnull(au->routedlr), routing.c_str(),
       xgetnotnull(au->clientconfig), xgetnotnull(au->routesat), xgetnotnull(au->forcesourceaddr),
       charges.c_str(), r.str(kColMode).c_str(), au->creditssend.i, au->creditssend.d,
       group.c_str(), au->perms, au->min_vp, au->max_vp, static_cast<long>(au->dlr_delay.tv_sec),
       static_cast<long>(au->dlr_delay.tv_usec));
  return au;
}

}  // namespace

extern "C" {

// Splits the line, stores the user in the holder and then applies the keywords one by one. Returns
// 0, or -1 for a missing login or password or the first keyword that fails.
int accessuser_read_line(struct connector_s *c, accessuserholder_t *auh, const char *line) {
  if (!auh || !line) return -1;
  const LineFields f = split_line(line);
  if (f.name.empty() || f.password.empty()) {
    config_reader_reason("a user needs a login and a password");
    return -1;
  }
  const std::string name(f.name), password(f.password);
  kyt::Vbuf extra;
  // The extra text is masked before it is logged, since it may hold a CRYPT_PASSWORD.
  append_masked_extra(extra.get(), f.extra);
  xlog(XLOG_DEBUG, "%s: user=%s, password=%s, extra=%s\n", "accessuser_read_line", name.c_str(),
       "***", vbuf_notnull(extra.get()));
  accessuser_t *au = accessuser_create(name.c_str(), password.c_str(), ACCESS_PERMS_USER);
  // Stored before its keywords apply, so that a user replaced by this line has left the holder
  // (with its AUTHIP keys) before this line's keys are checked for duplicates.
  accessuserholder_add(auh, au);
  for (const std::string_view item : split_items(f.extra)) {
    // Items apply from left to right and the first failure ends the line. The user is not freed
    // then, because the holder already has it.
    if (apply_item(c, auh, au, item) != 0) return -1;
  }
  return 0;
}

// Lets the config reader show a line without its secrets: "joe  secret CRYPT_PASSWORD=x" becomes
// "joe  *** CRYPT_PASSWORD=***". Spacing is kept, so the operator can recognize the line.
void accessuser_mask_line(const vbuf_t *line, vbuf_t *out) {
  if (!out || !line) return;
  const std::string_view text = kyt::view(line);
  const LineFields f = split_line(text);
  // Without a second field there is no password to hide, so the text is copied as it is.
  if (f.password.empty()) {
    append(out, text);
    return;
  }
  append(out, text.substr(0, f.password_at));
  append(out, "***");
  append_masked_extra(out, text.substr(f.password_at + f.password.size()));
}

int accessuser_load(struct connector_s *c, const char *file) {
  if (!c) return -1;
  // The old users go first, so a connector whose file setting was removed ends up with none. The
  // holder is passed by address, so c->auh must be read only after this call, as the lines below
  // do.
  accessuserholder_clear(&c->auh);
  if (!file || !*file) {
    C_LOG(c, XLOG_INFO, "%s: No file\n", __func__);
    return 0;
  }
  accessuserholder_set_file(c->auh, kyt::installation_path(file).c_str());
  config_reader_t reader;
  config_reader_init_with_row(&reader, read_line_cb, 0);
  // Must be set before reading starts, so that the reader has the mask for the first line it may
  // have to show.
  reader.mask_line = accessuser_mask_line;
  LoadState st{c, c->auh, file};
  return config_reader_read(&reader, file, &st);
}

void connector_set_userdb(struct connector_s *c, const char *profile) {
  if (!c) return;
  accessuserholder_clear(&c->auh);
  // A NULL profile name is passed on with a NULL profile, which leaves the connector without a
  // database to look up users in.
  accessuserholder_set_db(c->auh, profile, profile ? db_findprofile(profile) : nullptr);
}

// Looks up one user by name and returns a new one that the caller owns, or NULL. With checkip the
// query also demands an access entry for this connector and loads the user's IP list; comparing
// that list with the remote address is not done here.
accessuser_t *accessuser_getau_db(struct connectorchild_s *cc, const char *name,
                                  const char *password, int checkip, int checkpassword) {
  if (!cc || !cc->connector || !name) return nullptr;
  dbprofile_t *profile = profile_of(cc->connector);
  if (!profile) return nullptr;
  // An address that passes without any user list needs no check per user, so the join is dropped
  // and au->access is not loaded here.
  if (checkip &&
      ipaccess_isok(nullptr, reinterpret_cast<const struct sockaddr *>(&cc->remoteaddr.addr))) {
    checkip = 0;
  }
  // Rows carry the password columns: the database log masks them by their names.
  kyt::DbHandle h(profile);
  if (!h.get()) return nullptr;
  kyt::Vbuf sql;
  append(sql.get(),
         "SELECT u.userid, u.username, u.password, u.creditssend, u.usergroup, u.routing, "
         "u.clientconfig, u.md5password, u.creditssenddec, u.charges, u.charge_balance>0, "
         "u.mode, u.cert_fingerprint, u.min_vp, u.max_vp, u.dlr_delay");
  append_expired_column(sql.get());
  append(sql.get(), schema() > 41 ? ", u.crypt_password" : ", NULL");
  au_append_reloadable_fields(sql.get());
  // The access columns go last, so the positions of the columns before them are the same with and
  // without the join.
  if (checkip) append(sql.get(), ", ua.ipaddress, ua.ipwidth, ua.ipstr");
  append(sql.get(), " FROM ");
  db_appendtablename(sql.get(), "kytuser");
  append(sql.get(), " u");
  // This is an inner join: a user with no access row for this connector or for "*" gives no rows,
  // and the login fails as if the user did not exist.
  if (checkip) {
    append(sql.get(), ", ");
    db_appendtablename(sql.get(), "kytuseraccess");
    append(sql.get(), " ua");
  }
  append(sql.get(), " WHERE u.username=");
  db_appendstring(h.get(), sql.get(), name);
  if (checkip) {
    append(sql.get(), " AND u.userid=ua.userid AND ( ua.connector=");
    db_appendstring(h.get(), sql.get(), connector_name(cc));
    append(sql.get(), " OR ua.connector='*' )");
  }
  Result result = fetch(h.get(), sql.get());
  if (!result) return nullptr;
  // With the join there is one row per access entry and the user's columns repeat in each, so the
  // first row is enough to build the user.
  dbrow_t row = dbresult_fetchrow(result.get());
  if (!row) return nullptr;
  accessuser_t *au = au_from_row(Row{row, result->nfields}, name, password, checkpassword != 0);
  if (au && checkip) {
    accessuser_load_access_from_dbresult(au, result.get(), kColIpaddress, get_timing_secs(nullptr));
  }
  return au;
}

namespace {

// The reload itself; with `apply_locked` the user's lock is taken only to apply what was read, so
// the query does not stall the user's other sessions.
int reload_user(struct connectorchild_s *cc, accessuser_t *au, const char *creditquery,
                bool apply_locked) {
  // File users (id 0) have nothing to re-read. They return before asking the holder, whose lock
  // ranks before the user's lock that the caller holds.
  if (!cc || !cc->connector || !au || au->userid == 0) return 0;
  const char *name = accessuserholder_dbname(cc->connector->auh);
  // No database name means that the connector has no user database, so there is nothing to refresh
  // and the user passes.
  if (!name) return 0;
  const std::string dbname(name);
  dbprofile_t *profile = profile_of(cc->connector);
  // A database is named but its profile is gone: the user is denied, since the settings can no
  // longer be confirmed.
  if (!profile) {
    xlog(XLOG_WARNING, "%s: Can't find dbqueue `%s'!\n", "accessuser_reload", dbname.c_str());
    return ACCESS_DENIED;
  }
  kyt::DbHandle h(profile);
  if (!h.get()) return ACCESS_DENIED;
  const bool credit = creditquery && *creditquery;
  kyt::Vbuf sql;
  append(sql.get(), "SELECT ");
  // The literal 1 holds the place of the credit query, which keeps the expiry in column 1 and the
  // reloadable block at 2. The credit query goes in as SQL text, so it must yield exactly one
  // column; a second would shift the rest.
  append(sql.get(), credit ? creditquery : "1");
  append_expired_column(sql.get());
  au_append_reloadable_fields(sql.get());
  append(sql.get(), " FROM ");
  db_appendtablename(sql.get(), "kytuser");
  append(sql.get(), " u WHERE u.userid=");
  db_appendquoted_int64(sql.get(), au->userid);
  Result result = fetch(h.get(), sql.get());
  dbrow_t row = result ? dbresult_fetchrow(result.get()) : nullptr;
  // A failed query and a user deleted since login look alike here, and both are denied.
  if (!row) return ACCESS_DENIED;
  const Row r{row, result->nfields};
  if (r.integer(1) > 0) return ACCESS_DENIED;
  std::optional<kyt::MutexLock> guard;
  // Taken only now, after the query and the expiry check, and held just while the fields change
  // and are logged.
  if (apply_locked) guard.emplace(au->lock);
  au_update_reloadable_fields(au, r, 2);
  char until[32] = "";
  if (au->lockeduntil > 0) {
    struct tm tm;
    localtime_r(&au->lockeduntil, &tm);
    strftime(until, sizeof until, "%Y-%m-%d %H:%M:%S", &tm);
  }
  xlog(XLOG_DEBUG, "%s: fails=%d, timeout=%d, maxsessions=%d, throughput=%d, lockeduntil=%s\n",
       "accessuser_reload", au->failedlogins, au->idletimeout, au->maxsessions, r.integer(2 + 5),
       until);
  // Releases the lock before the rejection text is built; without apply_locked the optional is
  // empty and this does nothing.
  guard.reset();
  // Any number other than 0 passes, while NULL, 0 and text without a leading number reject the
  // message. The settings read above stay applied either way.
  if (!credit || r.integer(0) != 0) return 0;
  kyt::Vbuf text;
  append(text.get(), "query `");
  append(text.get(), creditquery);
  append(text.get(), "' returns `");
  append(text.get(), r.text(0));
  append(text.get(), "' instead of `1' on connector ");
  append(text.get(), connector_name(cc));
  append(text.get(), " for user ");
  append(text.get(), au->user ? au->user : "");
  append(text.get(), ", so the message is rejected");
  periodic_entry(cc, XLOG_WARNING, text.get());
  return ACCESS_INVALID_CREDITS;
}

}  // namespace

// For callers that already hold the user's lock, which then stays held during the query.
int accessuser_reload(struct connectorchild_s *cc, accessuser_t *au, const char *creditquery) {
  return reload_user(cc, au, creditquery, false);
}

// For callers that do not hold the user's lock: reload_user takes it itself, so calling this with
// the lock held would lock it twice.
int accessuser_reload_unlocked(struct connectorchild_s *cc, accessuser_t *au,
                               const char *creditquery) {
  return reload_user(cc, au, creditquery, true);
}

void accessuser_load_ipaccess(struct connector_s *c, accessuser_t *au, time_t now) {
  // A list loaded at now or later is kept, so several calls with the same now query the database
  // once.
  if (!c || !au || au->userid == 0 || au->access_loaded_at >= now) return;
  dbprofile_t *profile = profile_of(c);
  if (!profile) return;
  kyt::DbHandle h(profile);
  if (!h.get()) return;
  kyt::Vbuf sql;
  append(sql.get(), "SELECT ipaddress, ipwidth, ipstr FROM ");
  db_appendtablename(sql.get(), "kytuseraccess");
  append(sql.get(), " WHERE userid=");
  db_appendquoted_int64(sql.get(), au->userid);
  append(sql.get(), " AND ( connector=");
  db_appendstring(h.get(), sql.get(), name_of(c));
  append(sql.get(), " OR connector='*' )");
  Result result = fetch(h.get(), sql.get());
  // A failed query keeps the old list. An answer without rows goes on and replaces it with an
  // empty list.
  if (!result) return;
  accessuser_load_access_from_dbresult(au, result.get(), 0, now);
}

// Records a login attempt: time, remote address and failure count. Returns 0 on success and for
// users without a database, -1 for an unknown column, a missing profile or a failed statement.
int smsc_updateuser_login(struct connectorchild_s *cc, accessuser_t *au, const char *column,
                          time_t t) {
  if (!cc || !cc->connector || !au || au->userid == 0) return 0;
  const char *name = accessuserholder_dbname(cc->connector->auh);
  if (!name) return 0;
  const std::string dbname(name);
  // The column name goes into the statement as it is, without quoting, so only these two names are
  // let through.
  if (!column || (strcmp(column, "lastlogin") != 0 && strcmp(column, "lastfailedlogin") != 0)) {
    return -1;
  }
  dbprofile_t *profile = profile_of(cc->connector);
  if (!profile) {
    xlog(XLOG_WARNING, "%s: Can't find dbqueue `%s'!\n", __func__, dbname.c_str());
    return -1;
  }
  char ip[INET6_ADDRSTRLEN + 8] = "";
  ipaddr_name(&cc->remoteaddr, ip, sizeof ip, 1);
  kyt::DbHandle h(profile);
  int ret = -1;
  if (h.get()) {
    kyt::Vbuf sql;
    append(sql.get(), "UPDATE ");
    db_appendtablename(sql.get(), "kytuser");
    append(sql.get(), " SET ");
    append(sql.get(), column);
    append(sql.get(), "=");
    db_appendquoted_time(sql.get(), t);
    append(sql.get(), ", lastipstr=");
    db_appendstring(h.get(), sql.get(), ip);
    append(sql.get(), ", failedlogins=");
    db_appendquoted_int64(sql.get(), au->failedlogins);
    // With no lock in memory the column is left out of the UPDATE, so a lock time already in the
    // database is not overwritten.
    if (au->lockeduntil > 0) {
      append(sql.get(), ", lockeduntil=");
      db_appendquoted_time(sql.get(), au->lockeduntil);
    }
    append(sql.get(), " WHERE userid=");
    db_appendquoted_int64(sql.get(), au->userid);
    ret = db_exec(h.get(), sql.get(), CHARSET_LATIN1, nullptr) == 0 ? 0 : -1;
    // The handle outlives this block, so the pointer is cleared along with freeing the result;
    // otherwise it would be left pointing to freed memory.
    dbresult_free(h.get()->dbresult);
    h.get()->dbresult = nullptr;
  }
  xlog(XLOG_DEBUG, "%s: exit, ret=%d\n", __func__, ret);
  return ret;
}

void access_lock_user(struct connectorchild_s *cc, int seconds) {
  if (!cc || !cc->connector) return;
  dbprofile_t *profile = profile_of(cc->connector);
  if (!profile) return;
  int userid;
  {
    // The lock guards cc->au and is held only to copy the id, so the database statement below does
    // not block others that need it.
    kyt::MutexLock guard(cc->userlock);
    if (!cc->au) return;
    userid = cc->au->userid;
  }
  kyt::DbHandle h(profile);
  if (!h.get()) return;
  kyt::Vbuf sql;
  append(sql.get(), "UPDATE ");
  db_appendtablename(sql.get(), "kytuser");
  // The end of the lock is computed by the database's clock. The user in memory is not changed
  // here; it gets the new time when its fields are next reloaded.
  append(sql.get(), " SET lockeduntil=NOW() + INTERVAL ");
  db_appendquoted_int64(sql.get(), seconds);
  append(sql.get(), " SECOND WHERE userid=");
  db_appendquoted_int64(sql.get(), userid);
  dbh_run_sql(h.get(), sql.get());
}

}  // extern "C"
