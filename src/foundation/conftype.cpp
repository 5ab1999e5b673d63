/*
 * Turns the text of one configuration entry into a typed value, with the parse and its checks
 * chosen by the entry's type. conf_type_parse is the centre: its switch passes the text to small
 * helpers and stores their result in the value field that suits the type. Some types refuse bad
 * text with -1, while others log it, store a fallback and accept the line. The state shared
 * between calls is the status parser pointer, an atomic that decides which status texts are
 * understood.
 */
#include "foundation/conftype.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/config_reader.h"
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"

namespace {

// The value as it may be logged (conf_type_append_shown).
kyt::StackVbuf<128> shown(const conf_entry_t *entry, const char *text) {
  kyt::StackVbuf<128> b;
  conf_type_append_shown(entry, text, b.get());
  return b;
}

const char *name_of(const conf_entry_t *entry) { return vbuf_notnull(&entry->name); }

// strtol with base 0 over the whole text ("" is 0); an overflow counts as no number.
bool whole_number(const char *text, long *out) {
  char *end;
  // strtol leaves the end pointer where it stopped, so "12x" is refused at the "x". Base 0 reads
  // "0x1F" as 31 and "010" as 8.
  errno = 0;
  const long v = std::strtol(text, &end, 0);
  // Overflow yields LONG_MAX or LONG_MIN, so those two exact values are refused as well. On
  // failure `*out` keeps its old value.
  if (*end != '\0' || v == LONG_MAX || v == LONG_MIN) return false;
  *out = v;
  return true;
}

// Integer types share the parse and its WARNING; the range checks differ.
bool parse_integer(const conf_entry_t *entry, const char *text, long *out) {
  if (whole_number(text, out)) return true;
  xlog(XLOG_WARNING, "%s: option `%s' has invalid integer value `%s'\n", "conf_type_parse",
       name_of(entry), shown(entry, text).c_str());
  config_reader_reason("the value is not an integer");
  return false;
}

// For text that did parse but breaks the type's range, such as "-5" for a non-negative integer.
// The constant -1 lets the caller return the call directly.
int reject_integer(const conf_entry_t *entry, const char *text) {
  xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s'\n", "conf_type_parse",
       name_of(entry), shown(entry, text).c_str());
  config_reader_reason("the value is out of range");
  return -1;
}

// Only reports; the caller decides what follows. An SSL version is then refused, whereas a
// character code or a status gets a fallback value.
void log_invalid_value(const conf_entry_t *entry, const char *text) {
  xlog(XLOG_ERROR, "%s: option `%s' has invalid value `%s'\n", "conf_type_parse", name_of(entry),
       shown(entry, text).c_str());
  config_reader_reason("invalid value");
}

// Relative names are taken under the installation directory; trailing "/" go.
std::string path_of(const char *text) {
  // An empty name gives the installation directory itself: "/etc/kyt/" loses its slash. The size
  // test in the loop keeps the root "/" from becoming empty.
  std::string path = kyt::installation_path(text);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The file must open for reading. O_NOATIME spares the access time but is refused (EPERM) on
// files another user owns, so it is dropped on that refusal; O_NONBLOCK keeps a FIFO from
// stopping the read of the configuration.
int check_file(const conf_entry_t *entry, const std::string &path, bool executable) {
  constexpr int base = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd = open(path.c_str(), base | O_NOATIME);
  // Any other errno is kept from the first attempt, so the report below names the real cause.
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), base);
  if (fd < 0) {
    xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n",
         "conf_type_parse", name_of(entry), path.c_str(), errno);
    config_reader_reason("file %s cannot be opened (%s)", path.c_str(), strerror(errno));
    return -1;
  }
  struct stat st;
  // Tests the owner's execute bit, not whether this process may run the file. A failed fstat
  // counts as not executable, which matters only when `executable` is set.
  const bool runnable = fstat(fd, &st) == 0 && (st.st_mode & S_IXUSR);
  close(fd);
  if (executable && !runnable) {
    xlog(XLOG_ERROR, "%s: option `%s' refers to file `%s', which is not executable\n",
         "conf_type_parse", name_of(entry), path.c_str());
    config_reader_reason("file %s is not executable", path.c_str());
    return -1;
  }
  return 0;
}

int parse_loglevel(const char *text) {
  static constexpr struct {
    const char *name;
    int level;
  } levels[] = {{"DEBUG2", XLOG_DEBUG2},   {"DEBUG", XLOG_DEBUG}, {"INFO", XLOG_INFO},
                {"WARNING", XLOG_WARNING}, {"ERROR", XLOG_ERROR}, {"CRITICAL", XLOG_CRITICAL}};
  xlog(XLOG_DEBUG, "Parsing log level `%s'\n", text);
  // The comparison is exact and minds case: "debug" matches no row and ends as XLOG_WARNING.
  for (const auto &l : levels) {
    if (std::strcmp(text, l.name) == 0) return l.level;
  }
  return XLOG_WARNING;  // any other text, numbers and "FATAL" included
}

bool service_port(const char *name, long *out) {
  struct servent entry, *found = nullptr;
  char buf[1024];
  // The reentrant look-up returns 0 with a null `found` for an unknown name, hence both tests.
  // `entry` points into `buf`, so only the number may leave this function.
  if (getservbyname_r(name, "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) return false;
  *out = ntohs(static_cast<uint16_t>(found->s_port));
  return true;
}

void url_free_item(void *p) { url_free(static_cast<url_t *>(p)); }

// The message state "unknown", where a status value that does not parse lands.
constexpr long kStatusUnknown = 11;

// The release store pairs with the acquire load in parse_status: a thread that sees the parser
// also sees what was written before it was registered.
std::atomic<conf_status_parser_t> status_parser{nullptr};

// Until the message subsystem registers its parser only decimal numbers are understood.
long parse_status(const char *text) {
  // Loaded once, so the pointer tested is the pointer called even if another thread unregisters it
  // in between.
  if (const conf_status_parser_t parser = status_parser.load(std::memory_order_acquire)) {
    return parser(text);
  }
  // Returns 0 for "", "-1" or "+2", since a sign is not a digit; the caller treats anything below
  // 1 as unknown. Base 10 makes "010" ten here, unlike in the integer types.
  if (!*text || text[std::strspn(text, "0123456789")] != '\0') return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

extern "C" {

void conf_type_set_status_parser(conf_status_parser_t parser) {
  status_parser.store(parser, std::memory_order_release);
}

void conf_type_append_shown(const conf_entry_t *entry, const char *text, vbuf_t *out) {
  if (!out) return;
  if (!text) text = "";
  // Secrecy is tested before the type, so a secret address shows no part of itself. Without an
  // entry the text is appended unchanged.
  if (entry && entry->secret) {
    vbuf_append(out, "***");
  } else if (entry && entry->type == CONF_TYPE_ADDRESS) {
    url_append_redacted(out, text);
  } else {
    vbuf_append(out, text);
  }
}

// Pointers already in `value` are overwritten without being released, so it must arrive holding
// none. A refusal leaves `value` untouched, except that an unknown SSL version has stored 0.
int conf_type_parse(const conf_entry_t *entry, const char *text, conf_value_t *value) {
  if (!entry || !text || !value) return -1;
  long n = 0;
  switch (entry->type) {
    case CONF_TYPE_ADDRESS: {
      url_t *url = url_create(text);
      if (!url) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid address `%s'\n", __func__, name_of(entry),
             shown(entry, text).c_str());
      }
      value->string_value = vbuf_createbuf(text);
      value->url_value = refcounter_create(url, url_free_item);
      return 0;
    }
    case CONF_TYPE_BOOLEAN:
      // Only "0" is false: stored configurations rely on it, so "no" stays true, with a warning.
      if (strcasecmp(text, "no") == 0 || strcasecmp(text, "false") == 0 ||
          strcasecmp(text, "off") == 0) {
        xlog(XLOG_WARNING, "%s: option `%s' set to `%s' counts as true; only 0 is false\n",
             __func__, name_of(entry), text);
      }
      // Exact comparison: "00" stores 1, and so does "", so a boolean key written alone is
      // switched on.
      value->long_value = std::strcmp(text, "0") == 0 ? 0 : 1;
      return 0;
    case CONF_TYPE_CHARCODE: {
      // A number is taken as the code itself; other text is looked up by name. A negative result,
      // as from "-1", is logged and stored as CHARSET_UNKNOWN, and the line still succeeds.
      const int code = whole_number(text, &n) ? static_cast<int>(n) : charcode_parse(text);
      if (code < 0) {
        log_invalid_value(entry, text);
        value->long_value = CHARSET_UNKNOWN;
      } else {
        value->long_value = code;
      }
      return 0;
    }
    case CONF_TYPE_DIRECTORY_NAME:
      // Unlike the file types below, a directory is stored without checking that it exists.
      value->string_value = vbuf_createbuf(path_of(text).c_str());
      return 0;
    case CONF_TYPE_EXECUTABLE_FILE:
    case CONF_TYPE_FILE_NAME: {
      const std::string path = path_of(text);
      if (check_file(entry, path, entry->type == CONF_TYPE_EXECUTABLE_FILE) != 0) return -1;
      value->string_value = vbuf_createbuf(path.c_str());
      return 0;
    }
    case CONF_TYPE_FLOAT: {
      // strtod does not clear errno on success, so a stale ERANGE would refuse a good value.
      errno = 0;
      const double d = std::strtod(text, nullptr);
      if (errno == ERANGE) {
        xlog(XLOG_WARNING, "%s: option `%s' has invalid decimal value `%s'\n", __func__,
             name_of(entry), text);
        config_reader_reason("the value is not a decimal number in range");
        return -1;
      }
      value->float_value = d;
      value->string_value = vbuf_createbuf(text);
      return 0;
    }
    case CONF_TYPE_INTEGER:
    case CONF_TYPE_NON_NEGATIVE_INTEGER:
    case CONF_TYPE_NON_ZERO_INTEGER:
    case CONF_TYPE_TON:
    case CONF_TYPE_NPI:
      if (!parse_integer(entry, text, &n)) return -1;
      if (entry->type == CONF_TYPE_NON_NEGATIVE_INTEGER && n < 0)
        return reject_integer(entry, text);
      // Only zero is refused here; negative numbers pass.
      if (entry->type == CONF_TYPE_NON_ZERO_INTEGER && n == 0) return reject_integer(entry, text);
      // Both ends are allowed: "0xFF" passes as 255. The message adds the parsed number because
      // base 0 can make it differ from the text, as "0400" is 256.
      if ((entry->type == CONF_TYPE_TON || entry->type == CONF_TYPE_NPI) && (n < 0 || n > 255)) {
        xlog(XLOG_ERROR, "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n",
             __func__, name_of(entry), text, n);
        config_reader_reason("the value is out of range (0 to 255)");
        return -1;
      }
      value->long_value = n;
      return 0;
    case CONF_TYPE_LOGLEVEL:
      value->long_value = parse_loglevel(text);
      return 0;
    case CONF_TYPE_PORT:
      // The service database is asked only when the text is not a number: "25" needs no look-up,
      // "smtp" does.
      if (!whole_number(text, &n) && !service_port(text, &n)) {
        xlog(XLOG_WARNING, "%s: option `%s' has unrecognized port `%s'\n", __func__, name_of(entry),
             text);
        config_reader_reason("unrecognized port");
        return -1;
      }
      value->long_value = n;
      return 0;
    case CONF_TYPE_SSL_VERSION:
      value->long_value = ssl_version_by_name(text);
      if (value->long_value == 0) {
        log_invalid_value(entry, text);
        return -1;
      }
      return 0;
    case CONF_TYPE_STATUS:
      value->long_value = parse_status(text);
      // Without a registered parser "abc" gives 0, so 11 is stored and the line is accepted.
      if (value->long_value < 1) {
        log_invalid_value(entry, text);
        value->long_value = kStatusUnknown;
      }
      return 0;
    case CONF_TYPE_DATABASE_PROFILE:
    case CONF_TYPE_OPTIONAL_STRING:
    case CONF_TYPE_STRING:
    case CONF_TYPE_CONNECTOR_NAME:
      value->string_value = vbuf_createbuf(text);
      return 0;
  }
  // Reached by a type that has no case above. Leaving out a default label lets compiler switch
  // warnings point at such a type.
  return -1;
}

}  // extern "C"
