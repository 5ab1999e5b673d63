// IP access lists: hosts and networks that cover a peer's socket address (ACCESS, IP_ALLOW,
// IP_DENY, users' IP rows).
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <kyt/memory.h>
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "policy/accesstype.h"

namespace {

// The address bytes of an IPv4 or IPv6 socket address and their count; nullptr for another
// family.
const unsigned char *address_bytes(const sockaddr *sa, int *count) {
  if (sa->sa_family == AF_INET) {
    *count = 4;
    return reinterpret_cast<const unsigned char *>(
        &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    *count = 16;
    return reinterpret_cast<const unsigned char *>(
        &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
  }
  *count = 0;
  return nullptr;
}

// Empties `buf` first, so that it holds a valid string for the log lines and for is_localhost even
// if the conversion writes nothing.
const char *text_of(const sockaddr *sa, char *buf, int size) {
  buf[0] = '\0';
  return xinet_ntoa(sa, buf, size);
}

// Tells whether the first `width` bits of both addresses agree: whole bytes by memcmp, then the
// remaining bits under a mask. Families are compared as they stand, so an IPv4 entry does not
// cover an IPv6 socket address that maps the same IPv4 address. A width of 0 compares nothing and
// covers every address of the entry's family.
int covers(const ipaccess_t *e, const sockaddr *sa) {
  auto entry = reinterpret_cast<const sockaddr *>(&e->addr.addr);
  char ip[INET6_ADDRSTRLEN + 1], net[INET6_ADDRSTRLEN + 1];
  xlog(XLOG_DEBUG, "%s: Comparing %d bytes from ip %s (family %d) with %s/%d (family %d)\n",
       "ipaccess_findaccess", e->width / 8, text_of(sa, ip, sizeof ip), sa->sa_family,
       text_of(entry, net, sizeof net), e->width, entry->sa_family);
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) {
    xlog(XLOG_WARNING, "%s: unknown address family %d\n", "ipaccess_findaccess", sa->sa_family);
    return 0;
  }
  if (sa->sa_family != entry->sa_family) return 0;
  int n = 0, m = 0;
  const unsigned char *a = address_bytes(sa, &n);
  const unsigned char *b = address_bytes(entry, &m);
  const int whole = e->width / 8;
  const int rest = e->width % 8;
  // Keeps the reads below inside the address: a[whole] is read only when bits remain, and then
  // `whole` is less than n. A full width of 128 gives whole 16 and rest 0 and passes.
  if (whole + (rest ? 1 : 0) > n) {
    xlog(XLOG_DEBUG2, "%s: address just %d bytes, required match %d bytes\n", "ipaccess_findaccess",
         n, whole);
    return 0;
  }
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return 0;
  if (rest == 0) return 1;
  // Keeps the high `rest` bits of the next byte. For width 20, whole is 2 and rest 4, so the mask
  // is 0xf0: third bytes 0x10 and 0x1f agree, 0x20 does not.
  const unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a[whole] & mask) == (b[whole] & mask) ? 1 : 0;
}

bool is_localhost(const sockaddr *sa) {
  char ip[INET6_ADDRSTRLEN + 1];
  text_of(sa, ip, sizeof ip);
  xlog(XLOG_DEBUG2, "%s: check ip address `%s'\n", "ipaccess_isok", ip);
  return std::strcmp(ip, "127.0.0.1") == 0 || std::strcmp(ip, "::1") == 0;
}

// The general lists: replaced whole by a refresh while peers may be checked.
struct Globals {
  pbuf_t *deny = nullptr;
  pbuf_t *allow = nullptr;
  bool permit_localhost = false;
  Globals() = default;
  // The destructor frees both lists, so a copy would free them a second time.
  Globals(const Globals &) = delete;
  Globals &operator=(const Globals &) = delete;
  ~Globals() {
    pbuf_free(deny);
    pbuf_free(allow);
  }
};

mutex_t globals_lock = {PTHREAD_MUTEX_INITIALIZER};
// Null until the first ipaccess_refresh and again after ipaccess_cleanup; the checks then answer
// as if nothing were configured.
std::shared_ptr<const Globals> globals;  // guarded by globals_lock

// Hands out a counted reference: the caller matches without the lock, and the lists it holds stay
// alive even if a refresh replaces them meanwhile.
std::shared_ptr<const Globals> current() {
  kyt::MutexLock guard(&globals_lock);
  return globals;
}

bool any_covers(const pbuf_t *list, const sockaddr *sa) {
  const int n = pbuf_size(list);
  for (int i = 0; i < n; i++) {
    auto e = static_cast<const ipaccess_t *>(list->ptr[i]);
    if (e && covers(e, sa)) return true;
  }
  return false;
}

// One piece of a host text: "host" or "host/bits".
void parse_piece(std::string piece, pbuf_t *list, const char *whole) {
  // -1 stands for the whole address; ipaccess_create_raw turns it into 32 or 128.
  int bits = -1;
  const size_t slash = piece.find('/');
  if (slash != std::string::npos) {
    const std::string number = piece.substr(slash + 1);
    piece.resize(slash);
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would be
    // taken for this number's.
    errno = 0;
    const long v = std::strtol(number.c_str(), &end, 10);
    // Only logs. A number such as 200 still goes on as a width, limited to 65535 before it is
    // narrowed to int: 4294967296 could otherwise become 0 and cover everything.
    if (errno != 0 || end == number.c_str() || v < 0 || v > 128) {
      xlog(XLOG_DEBUG, "%s: invalid number of bits in %s\n", "accessaddr_parse_to_pbuf", whole);
    }
    if (end == number.c_str() || v < 0) {
      // Read as 0 it would cover every address of the family: the host alone is meant.
      xlog(XLOG_WARNING, "%s: invalid prefix width `%s' in `%s', using the whole address\n",
           "accessaddr_parse_to_pbuf", number.c_str(), whole);
    } else {
      // A width past the address is cut to it per resolved address, whose family decides.
      bits = static_cast<int>(v > 65535 ? 65535 : v);
    }
  }
  xlog(XLOG_DEBUG, "%s: addr=%s bits=%d\n", "accessaddr_parse_to_pbuf", piece.c_str(), bits);
  if (ipaccess_add(list, piece.c_str(), bits) != 0) {
    xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", "accessaddr_parse_to_pbuf", whole);
  }
}

void free_value(void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); }

// Every value of a general key parsed into one list.
pbuf_t *parse_values(dynconf3_t *conf, conf_name_t key) {
  pbuf_t *values = pbuf_create(2, 0, free_value);
  dynconf3_append_pbuf(conf, key, CONF_TYPE_STRING, values);
  // Left null so that ipaccess_parse_vbufs creates the list, which it does even when the key has
  // no values.
  pbuf_t *list = nullptr;
  ipaccess_parse_vbufs(values, &list);
  pbuf_free(values);
  return list;
}

}  // namespace

extern "C" {

// Returns an entry the caller owns, or null for a null address or another family. The width stored
// is within 0 to 32 or 0 to 128.
ipaccess_t *ipaccess_create_raw(const struct sockaddr *sa, socklen_t len, int width) {
  if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) return nullptr;
  const int bits = sa->sa_family == AF_INET ? 32 : 128;
  auto e = static_cast<ipaccess_t *>(ovk_calloc(1, sizeof(ipaccess_t)));
  ipaddr_set(&e->addr, sa, len);
  e->width = width < 0 ? bits : width;
  if (e->width > bits) {
    char ip[INET6_ADDRSTRLEN + 1];
    xlog(XLOG_WARNING, "%s: prefix width %d is longer than the %d bits of %s, using %d\n", __func__,
         width, bits, text_of(sa, ip, sizeof ip), bits);
    e->width = bits;
  }
  return e;
}

void ipaccess_free(void *entry) {
  auto e = static_cast<ipaccess_t *>(entry);
  if (!e) return;
  vbuf_freeptr(&e->addr.name);
  ovk_free(e);
}

pbuf_t *ipaccess_list_create(void) { return pbuf_create(4, 0, ipaccess_free); }

// Adds one entry per address the host resolves to, each with the same requested width: 64 stays 64
// for an IPv6 address and becomes 32 for an IPv4 one. Names are resolved here, not at matching, so
// a later DNS change shows only once the list is built again. Returns -1 for null arguments or a
// failed lookup.
int ipaccess_add(pbuf_t *list, const char *host, int width) {
  if (!list || !host) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address once per type, which would
  // duplicate entries.
  hints.ai_socktype = SOCK_STREAM;
  // A numeric address is taken as it stands, whichever families the machine has configured.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) {
    // Not numeric: this second lookup drops AI_NUMERICHOST and may wait for the name service.
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    rc = getaddrinfo(host, nullptr, &hints, &res);
  }
  if (rc != 0) {
    xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", __func__, host,
         errno, rc, gai_strerror(rc));
    return -1;
  }
  for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
    ipaccess_t *e = ipaccess_create_raw(ai->ai_addr, ai->ai_addrlen, width);
    if (!e) continue;
    xlog(XLOG_DEBUG2, "%s: adding address with length %d and width %d\n", __func__,
         static_cast<int>(ai->ai_addrlen), e->width);
    pbuf_append(list, e);
  }
  freeaddrinfo(res);
  return 0;
}

void accessaddr_parse_to_pbuf(const char *text, pbuf_t **listp) {
  if (!listp) return;
  if (!*listp) *listp = ipaccess_list_create();
  if (!text) return;
  std::string rest = text;
  while (true) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string::npos) break;
    rest.erase(0, start);
    size_t cut = rest.find_first_of(" \t");
    if (cut == std::string::npos) cut = rest.find(',');
    std::string piece = rest.substr(0, cut);
    // Without a separator the rest becomes empty, which ends the loop on its next turn.
    rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
    // A leading or doubled comma yields an empty piece, which is skipped.
    if (!piece.empty()) parse_piece(piece, *listp, text);
  }
}

void ipaccess_parse_vbufs(const pbuf_t *values, pbuf_t **list) {
  if (!list) return;
  if (!*list) *list = ipaccess_list_create();
  const int n = pbuf_size(values);
  for (int i = 0; i < n; i++) {
    auto v = static_cast<const vbuf_t *>(values->ptr[i]);
    if (v) accessaddr_parse_to_pbuf(vbuf_notnull(v), list);
  }
}

// The localhost permission applies whatever `list` holds, even nothing. The general deny list is
// not consulted; that is ipaccess_globally_denied's answer.
int ipaccess_isok(const pbuf_t *list, const struct sockaddr *addr) {
  if (!addr) return 0;
  if (any_covers(list, addr)) return 1;
  std::shared_ptr<const Globals> g = current();
  return g && g->permit_localhost && is_localhost(addr) ? 1 : 0;
}

int ipaccess_globally_denied(const struct sockaddr *addr) {
  std::shared_ptr<const Globals> g = current();
  return g && addr && any_covers(g->deny, addr) ? 1 : 0;
}

// `count` is the number of allow entries, taken from the same snapshot as the result, so a caller
// can tell an empty list from one that does not cover the address.
int ipaccess_globally_allowed(const struct sockaddr *addr, int *count) {
  std::shared_ptr<const Globals> g = current();
  if (count) *count = g ? pbuf_size(g->allow) : 0;
  return g && addr && any_covers(g->allow, addr) ? 1 : 0;
}

void ipaccess_refresh(struct dynconf3_s *conf) {
  // Built completely before the lock is taken: parsing may resolve host names, and checks should
  // wait only for the pointer's replacement.
  auto g = std::make_shared<Globals>();
  g->permit_localhost = dynconf3_get_long_value(conf, CONF_PERMIT_LOCALHOST, 0) > 0;
  g->deny = parse_values(conf, CONF_IP_DENY);
  g->allow = parse_values(conf, CONF_IP_ALLOW);
  kyt::MutexLock guard(&globals_lock);
  globals = std::move(g);
}

void ipaccess_cleanup(void) {
  // Declared before the guard, so it is destroyed after the unlock and any freeing of the lists
  // happens outside the lock.
  std::shared_ptr<const Globals> old;
  kyt::MutexLock guard(&globals_lock);
  old.swap(globals);
}

}  // extern "C"
