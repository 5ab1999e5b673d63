#include "foundation/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <kyt/memory.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/xtime.h"

namespace {

// Answers are read whole: queries go over TCP, where an answer may be far longer than 512 bytes.
constexpr int kAnswerSize = 65536;
// A domain without MX records is its own exchanger for this long.
constexpr int kImplicitMxTtl = 3600;
// Longest alias chain followed for one exchanger.
constexpr int kMaxAliases = 16;

struct Defaults {
  int sessions = 1;
  int mailspersession = 0;
  int mailsperminute = 0;
  int retrytime = 300;
  long port = 25;
};

// Written by dns_init and dns_destroy only, before and after the threads that use the cache.
std::atomic<list_t *> domains{nullptr};
Defaults defaults;

std::atomic<time_t (*)(void)> monotonic_clock{nullptr};
std::atomic<time_t (*)(void)> wall_clock{nullptr};

time_t monotonic_now() {
  time_t (*now)(void) = monotonic_clock.load(std::memory_order_relaxed);
  return now ? now() : get_timing_secs(nullptr);
}

time_t wall_now() {
  time_t (*now)(void) = wall_clock.load(std::memory_order_relaxed);
  return now ? now() : time(nullptr);
}

// The resolver state of one thread, opened by its first look-up and closed by
// dns_cleanup_thread or, at the latest, when the thread ends.
class Resolver {
 public:
  ~Resolver() { close(); }
  res_state get() {
    if (!open_) {
      std::memset(&state_, 0, sizeof state_);
      state_.options = RES_USEVC | RES_STAYOPEN;
      if (res_ninit(&state_) != 0) return nullptr;
      // res_ninit starts from the default options: ask again for TCP and a kept connection.
      state_.options |= RES_USEVC | RES_STAYOPEN;
      open_ = true;
    }
    return &state_;
  }
  void close() {
    if (!open_) return;
    res_nclose(&state_);
    open_ = false;
  }
  unsigned char *answer() {
    if (!answer_) answer_ = std::make_unique<unsigned char[]>(kAnswerSize);
    return answer_.get();
  }

 private:
  struct __res_state state_ {};
  bool open_ = false;
  std::unique_ptr<unsigned char[]> answer_;
};

thread_local Resolver resolver;

void ip_record_free(void *p) { ovk_free(p); }

void mx_record_free(void *p) {
  auto rec = static_cast<mx_record_t *>(p);
  if (!rec) return;
  ovk_free(rec->name);
  ovk_free(rec->cname_value);
  pbuf_destroy(&rec->a_records);
  ovk_free(rec);
}

int mx_record_order(const void *a, const void *b) {
  auto x = static_cast<const mx_record_t *>(a);
  auto y = static_cast<const mx_record_t *>(b);
  if (x->prio != y->prio) return x->prio < y->prio ? -1 : 1;
  if (x->rnd != y->rnd) return x->rnd < y->rnd ? -1 : 1;
  // Never equal: the ordered array would refuse the second record.
  return x < y ? -1 : (x > y ? 1 : 0);
}

mx_record_t *mx_record_create(const char *name, int prio, time_t valid_until) {
  auto rec = static_cast<mx_record_t *>(ovk_calloc(1, sizeof(mx_record_t)));
  rec->prio = prio;
  rec->rnd = static_cast<uint32_t>(ssl_random());
  rec->valid_until = valid_until;
  rec->name = xstrdup(name);
  pbuf_init(&rec->a_records, 2, 0, ip_record_free);
  return rec;
}

void add_address(mx_record_t *rec, int family, const void *bytes) {
  auto ip = static_cast<ip_record_t *>(ovk_calloc(1, sizeof(ip_record_t)));
  ip->mx_record = rec;
  if (family == AF_INET6) {
    auto a = reinterpret_cast<sockaddr_in6 *>(&ip->addr);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, bytes, sizeof a->sin6_addr);
  } else {
    auto a = reinterpret_cast<sockaddr_in *>(&ip->addr);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, bytes, sizeof a->sin_addr);
  }
  pbuf_append(&rec->a_records, ip);
}

// A name that is a numeric IPv6 or IPv4 address becomes the record's address without a look-up.
bool add_numeric_address(mx_record_t *rec, const char *name) {
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET6, name, bytes) == 1) {
    add_address(rec, AF_INET6, bytes);
    return true;
  }
  if (inet_pton(AF_INET, name, bytes) == 1) {
    add_address(rec, AF_INET, bytes);
    return true;
  }
  return false;
}

bool is_numeric(const char *name) {
  unsigned char bytes[sizeof(in6_addr)];
  return inet_pton(AF_INET6, name, bytes) == 1 || inet_pton(AF_INET, name, bytes) == 1;
}

// One query into this thread's answer buffer: the answer's length, or -1 with the resolver's
// verdict in the state's h_errno.
int query(res_state st, const char *name, int type) {
  const int n = res_nquery(st, name, ns_c_in, type, resolver.answer(), kAnswerSize);
  return n < 0 ? n : std::min(n, kAnswerSize);
}

void resolve_by_type(res_state st, mx_record_t *rec, const char *name, int type, int *found) {
  const int n = query(st, name, type);
  if (n < 0) {
    xlog(XLOG_DEBUG2, "%s: res_nquery returned %d\n", __func__, n);
    return;
  }
  const int r = dns_parse_address_answer(resolver.answer(), n, rec);
  if (found && r > 0) *found += r;
}

// The exchanger's addresses: AAAA, then A; when the A answer held nothing useful, its alias (if
// any) is followed the same way, name after name, until a name repeats.
void resolve_exchanger(res_state st, mx_record_t *rec) {
  std::vector<std::string> seen;
  std::string name = rec->name;
  for (int i = 0; i < kMaxAliases; i++) {
    seen.push_back(name);
    resolve_by_type(st, rec, name.c_str(), ns_t_aaaa, nullptr);
    int found = 0;
    resolve_by_type(st, rec, name.c_str(), ns_t_a, &found);
    if (found > 0) return;
    resolve_by_type(st, rec, name.c_str(), ns_t_cname, nullptr);
    if (!rec->cname_value) return;
    const std::string alias = rec->cname_value;
    if (std::find_if(seen.begin(), seen.end(), [&](const std::string &s) {
          return strcasecmp(s.c_str(), alias.c_str()) == 0;
        }) != seen.end()) {
      return;
    }
    name = alias;
  }
}

enum class MxLookup { kFound, kNoExchanger, kTemporary };

MxLookup lookup_mx(res_state st, domaininfo_t *d, time_t now) {
  const int n = query(st, d->domainname, ns_t_mx);
  if (n < 0) {
    xlog(XLOG_DEBUG2, "%s: query with response size %d returned %d\n", __func__, kAnswerSize, n);
    // Only an answer saying there is no such name, or no MX record for it, means "deliver to the
    // domain itself"; anything else may pass.
    return st->res_h_errno == HOST_NOT_FOUND || st->res_h_errno == NO_DATA ? MxLookup::kNoExchanger
                                                                           : MxLookup::kTemporary;
  }
  const int count = dns_parse_mx_answer(resolver.answer(), n, now, &d->records);
  if (count < 0) return MxLookup::kTemporary;
  return count == 0 ? MxLookup::kNoExchanger : MxLookup::kFound;
}

void store_address(const mx_record_t *rec, const ip_record_t *ip, kyt_ipaddr_t *out) {
  const socklen_t len = ip->addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ipaddr_set(out, reinterpret_cast<const sockaddr *>(&ip->addr), len);
  vbuf_init(&out->name);
  vbuf_append(&out->name, rec->name);
  out->prio = static_cast<uint16_t>(rec->prio);
}

// The first address of the first exchanger that has one; exchangers without any are dropped.
int store_first(domaininfo_t *d, kyt_ipaddr_t *out) {
  while (pbuf_size(&d->records) > 0) {
    auto rec = static_cast<mx_record_t *>(pbuf_getat(&d->records, 0));
    if (pbuf_size(&rec->a_records) == 0 && !add_numeric_address(rec, rec->name)) {
      res_state st = resolver.get();
      if (st) resolve_exchanger(st, rec);
    }
    if (pbuf_size(&rec->a_records) > 0) {
      store_address(rec, static_cast<ip_record_t *>(pbuf_getat(&rec->a_records, 0)), out);
      return 1;
    }
    pbuf_remove(&d->records, rec);
  }
  return 0;
}

bool same_address(const sockaddr_storage &a, const sockaddr_storage &b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  if (a.ss_family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in &>(a).sin_addr,
                       &reinterpret_cast<const sockaddr_in &>(b).sin_addr, sizeof(in_addr)) == 0;
  }
  return false;
}

// The caller holds the entry's lock.
void forget(domaininfo_t *d, const kyt_ipaddr_t *result) {
  if (!result) return;
  const char *name = vbuf_notnull(&result->name);
  for (int i = 0; i < pbuf_size(&d->records); i++) {
    auto rec = static_cast<mx_record_t *>(pbuf_getat(&d->records, i));
    if (!rec || std::strcmp(rec->name, name) != 0) continue;
    pbuf_removebyfunc_ro(
        &rec->a_records,
        [](void *item, const void *arg) {
          return same_address(static_cast<ip_record_t *>(item)->addr,
                              *static_cast<const sockaddr_storage *>(arg))
                     ? 1
                     : 0;
        },
        &result->addr);
    if (pbuf_size(&rec->a_records) == 0) pbuf_remove(&d->records, rec);
    return;
  }
}

void set_minute_limit(domaininfo_t *d, int mailsperminute) {
  d->mailsperminute = mailsperminute;
  if (mailsperminute > 0) d->minute_filter = error_filter_create(60, mailsperminute);
}

domaininfo_t *domain_create(const char *name, const char *port, int configured,
                            const Defaults &values) {
  auto d = static_cast<domaininfo_t *>(ovk_calloc(1, sizeof(domaininfo_t)));
  d->domainname = xstrdup(name);
  d->lock = mutex_create();
  mx_records_init(&d->records);
  d->flags = configured ? DOMAININFO_CONFIGURED : 0;
  d->mailspersession = values.mailspersession;
  set_minute_limit(d, values.mailsperminute);
  d->maxsessions = values.sessions;
  d->retrytime = values.retrytime;
  vbuf_init0(&d->port);
  if (port) {
    vbuf_append(&d->port, port);
  } else {
    vbuf_appendint(&d->port, values.port);
  }
  return d;
}

void domain_free(void *p) {
  auto d = static_cast<domaininfo_t *>(p);
  ovk_free(d->domainname);
  mutex_destroy(d->lock);
  pbuf_destroy(&d->records);
  error_filter_free(d->minute_filter);
  vbuf_freeptr(&d->port);
  ovk_free(d);
}

// The list's order: least recently asked for first, then fewer sessions, then entries made on
// demand before configured ones. It reads only what changes under the list's lock.
int domain_order(const void *a, const void *b) {
  auto x = static_cast<const domaininfo_t *>(a);
  auto y = static_cast<const domaininfo_t *>(b);
  if (x->lookup != y->lookup) return x->lookup < y->lookup ? -1 : 1;
  if (x->listed_sessions != y->listed_sessions) {
    return x->listed_sessions < y->listed_sessions ? -1 : 1;
  }
  return (x->flags & DOMAININFO_CONFIGURED) - (y->flags & DOMAININFO_CONFIGURED);
}

struct Wanted {
  const char *name;
  const vbuf_t *port;
};

int matches(void *item, void *arg) {
  auto d = static_cast<domaininfo_t *>(item);
  auto w = static_cast<const Wanted *>(arg);
  if (strcasecmp(d->domainname, w->name) != 0) return 0;
  if (vbuf_length(w->port) == 0) return 1;
  if (vbuf_compare(&d->port, w->port) != 0) return 0;
  xlog(XLOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", __func__, d->domainname,
       vbuf_notnull(&d->port));
  return 1;
}

Defaults read_values(conf_section_t *section, const Defaults &base) {
  Defaults v;
  v.sessions = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_SESSIONS, base.sessions));
  v.mailspersession = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERSESSION, base.mailspersession));
  v.mailsperminute = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERMINUTE, base.mailsperminute));
  v.retrytime = static_cast<int>(
      dynconf3_section_get_long_value(section, CONF_DOMAIN_RETRYTIME, base.retrytime));
  v.port = dynconf3_section_get_long_value(section, CONF_DOMAIN_PORT, base.port);
  return v;
}

void add_configured(const char *name, conf_section_t *section, void *arg) {
  if (std::strcmp(name, "*") == 0) return;
  const Defaults values = read_values(section, defaults);
  list_insert(static_cast<list_t *>(arg), domain_create(name, nullptr, 1, values));
}

}  // namespace

extern "C" {

void mx_records_init(pbuf_t *records) {
  pbuf_init(records, 4, 0, mx_record_free);
  records->func_sort = mx_record_order;
}

int dns_parse_mx_answer(const unsigned char *answer, int len, time_t now, pbuf_t *records) {
  ns_msg msg;
  const int rc = ns_initparse(answer, len, &msg);
  if (rc < 0) {
    xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", __func__, rc);
    return -1;
  }
  int count = 0;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
    ns_rr rr;
    const int prc = ns_parserr(&msg, ns_s_an, i, &rr);
    if (prc < 0) {
      xlog(XLOG_DEBUG2, "%s: ns_parserr(%d) returned %d\n", __func__, i, prc);
      continue;
    }
    // An answer may hold the alias records that led to the MX records as well.
    if (ns_rr_type(rr) != ns_t_mx || ns_rr_class(rr) != ns_c_in || ns_rr_rdlen(rr) < 3) continue;
    count++;
    const unsigned char *rdata = ns_rr_rdata(rr);
    char name[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 2, name, sizeof name) < 0) {
      xlog(XLOG_DEBUG2, "%s: the exchanger's name of record %d does not expand\n", __func__, i);
      continue;
    }
    // "." is the exchanger of a domain that takes no mail: nothing to connect to.
    if (!name[0]) continue;
    const uint32_t ttl = ns_rr_ttl(rr);
    mx_record_t *rec = mx_record_create(name, ns_get16(rdata), ttl ? now + ttl : -1);
    xlog(XLOG_DEBUG2, "%s: adding mx_record for %s at %p to list at %p\n", __func__, name,
         static_cast<void *>(rec), static_cast<void *>(records));
    pbuf_insert(records, rec);
  }
  return count;
}

int dns_parse_address_answer(const unsigned char *answer, int len, mx_record_t *rec) {
  ns_msg msg;
  const int rc = ns_initparse(answer, len, &msg);
  if (rc < 0) {
    xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", __func__, rc);
    return -1;
  }
  int found = 0;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
    ns_rr rr;
    const int prc = ns_parserr(&msg, ns_s_an, i, &rr);
    if (prc < 0) {
      std::printf("ns_parserr(%d) returned %d\n", i, prc);
      continue;
    }
    if (ns_rr_class(rr) != ns_c_in) continue;
    const unsigned char *rdata = ns_rr_rdata(rr);
    char text[NS_MAXDNAME];
    switch (ns_rr_type(rr)) {
      case ns_t_cname:
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata, text, sizeof text) < 0) break;
        ovk_free(rec->cname_value);
        rec->cname_value = xstrdup(text);
        xlog(XLOG_DEBUG2, "%s: found CNAME `%s'\n", __func__, text);
        found++;
        break;
      case ns_t_aaaa:
        if (ns_rr_rdlen(rr) != sizeof(in6_addr)) break;
        add_address(rec, AF_INET6, rdata);
        inet_ntop(AF_INET6, rdata, text, sizeof text);
        xlog(XLOG_DEBUG2, "%s: found AAAA record %s\n", __func__, text);
        found++;
        break;
      case ns_t_a:
        if (ns_rr_rdlen(rr) != sizeof(in_addr)) break;
        add_address(rec, AF_INET, rdata);
        inet_ntop(AF_INET, rdata, text, sizeof text);
        xlog(XLOG_DEBUG2, "%s: found A record %s\n", __func__, text);
        found++;
        break;
      default:
        break;
    }
  }
  return found;
}

void dns_init(dynconf3_t *conf) {
  if (domains.load()) return;
  list_register_defaults();
  list_t *list = list_create(LISTTYPE_AVL_VOREL, domain_order, domain_free);
  defaults = read_values(dynconf3_find_section(conf, CONF_SECTION_DOMAIN, "*"), Defaults{});
  xlog(XLOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n",
       __func__, defaults.sessions, defaults.mailspersession, defaults.mailsperminute,
       defaults.retrytime, static_cast<int>(defaults.port));
  dynconf3_foreach_section(conf, CONF_SECTION_DOMAIN, add_configured, list);
  domains.store(list);
}

void dns_destroy(void) {
  list_t *list = domains.exchange(nullptr);
  xlog(XLOG_DEBUG, "%s: enter, clearing %d domains\n", __func__, list_size(list));
  list_destroy(list);
  defaults = Defaults{};
  xlog(XLOG_DEBUG, "%s: done\n", __func__);
}

domaininfo_t *dns_getlockeddomain(const char *domain, const vbuf_t *port) {
  list_t *list = domains.load();
  if (!list || !domain) return nullptr;
  xlog(XLOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", __func__, domain,
       vbuf_length(port) ? vbuf_notnull(port) : "");
  Wanted wanted{domain, port};
  list_lock(list);
  auto d = static_cast<domaininfo_t *>(list_search(list, matches, &wanted));
  if (!d) {
    d = domain_create(domain, vbuf_length(port) ? vbuf_notnull(port) : nullptr, 0, defaults);
    xlog(XLOG_DEBUG, "%s: Created entry for domain %s\n", __func__, domain);
    list_insert(list, d);
  }
  list_unlock(list);
  // Waiting for the entry (another thread may be resolving it) holds no list lock. Entries stay
  // in the list until dns_destroy, so `d` stays valid meanwhile.
  mutex_lock(d->lock);
  list_lock(list);
  list_extractbyfunc(
      list, [](void *item, void *arg) { return item == arg ? 1 : 0; }, d);
  d->lookup = monotonic_now();
  d->listed_sessions = d->sessions;
  list_insert(list, d);
  list_unlock(list);
  xlog(XLOG_DEBUG2, "%s: Looking for entry for domain %s done\n", __func__, domain);
  return d;
}

void dns_domainlock(domaininfo_t *d) {
  if (d) mutex_lock(d->lock);
}

void dns_domainunlock(domaininfo_t *d) {
  if (d) mutex_unlock(d->lock);
}

void dns_usedomain(domaininfo_t *d) {
  if (d) d->entries++;
}

void dns_releasedomain(domaininfo_t *d) {
  if (!d) return;
  kyt::MutexLock guard(d->lock);
  if (--d->entries == 0) {
    xlog(XLOG_DEBUG, "%s: No more entries for domain %s\n", __func__, d->domainname);
  }
}

void dns_domainrelease(domaininfo_t *d) {
  if (!d) return;
  kyt::MutexLock guard(d->lock);
  if (d->sessions > 0 && --d->sessions == 0) d->mailsthissession = 0;
}

void dns_mailsent(domaininfo_t *d, time_t now) {
  if (!d) return;
  kyt::MutexLock guard(d->lock);
  d->mailsthissession++;
  error_filter_mark(d->minute_filter, now);
}

void dns_pause(domaininfo_t *d) {
  if (!d) return;
  kyt::MutexLock guard(d->lock);
  d->holduntil = monotonic_now() + d->retrytime;
}

int dns_throttleok(domaininfo_t *d, int lock) {
  if (!d) return 0;
  if (lock) mutex_lock(d->lock);
  const time_t now = monotonic_now();
  int ok = 1;
  if (now < d->holduntil) {
    xlog(XLOG_DEBUG2, "%s: Domain %s locked for another %d seconds\n", __func__, d->domainname,
         static_cast<int>(d->holduntil - now));
    ok = 0;
  } else if (d->mailspersession > 0 && d->mailsthissession >= d->mailspersession) {
    xlog(XLOG_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", __func__,
         d->domainname, d->mailspersession, d->mailsthissession == 1 ? "" : "s");
    ok = 0;
  } else if (d->mailsperminute > 0) {
    if (error_filter_above_limit(d->minute_filter, now)) {
      xlog(XLOG_INFO,
           "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n",
           __func__, d->domainname, d->mailsperminute);
      ok = 0;
    } else {
      xlog(XLOG_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n", __func__,
           d->domainname);
    }
  }
  if (lock) mutex_unlock(d->lock);
  return ok;
}

int domain_get_first(domaininfo_t *d, kyt_ipaddr_t *out) {
  if (!d || !out) return 0;
  kyt::MutexLock guard(d->lock);
  const time_t now = wall_now();
  pbuf_removebyfunc_ro(
      &d->records,
      [](void *item, const void *arg) {
        return static_cast<mx_record_t *>(item)->valid_until <= *static_cast<const time_t *>(arg)
                   ? 1
                   : 0;
      },
      &now);
  res_state st = resolver.get();
  if (pbuf_size(&d->records) == 0 && is_numeric(d->domainname)) {
    pbuf_insert(&d->records, mx_record_create(d->domainname, 0, -1));
  }
  if (pbuf_size(&d->records) == 0) {
    const MxLookup found = st ? lookup_mx(st, d, now) : MxLookup::kTemporary;
    if (found == MxLookup::kTemporary) {
      d->holduntil = monotonic_now() + d->retrytime;
      xlog(XLOG_INFO,
           "%s: No usable answer on the mail exchangers of %s, pausing the domain for %d seconds\n",
           __func__, d->domainname, d->retrytime);
      return 0;
    }
    if (found == MxLookup::kNoExchanger && pbuf_size(&d->records) == 0) {
      pbuf_insert(&d->records, mx_record_create(d->domainname, 0, now + kImplicitMxTtl));
    }
  }
  return store_first(d, out);
}

int domain_get_next(domaininfo_t *d, kyt_ipaddr_t *result) {
  if (!d || !result) return 0;
  kyt::MutexLock guard(d->lock);
  forget(d, result);
  return store_first(d, result);
}

void domain_remove_result(domaininfo_t *d, const kyt_ipaddr_t *result) {
  if (!d) return;
  kyt::MutexLock guard(d->lock);
  forget(d, result);
}

void dns_cleanup_thread(void) { resolver.close(); }

void dns_set_clocks(time_t (*monotonic)(void), time_t (*wall)(void)) {
  monotonic_clock.store(monotonic, std::memory_order_relaxed);
  wall_clock.store(wall, std::memory_order_relaxed);
}

}  // extern "C"
