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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

// Answers are read whole: queries go over TCP, where an answer may be far longer than 512 bytes.
constexpr int kAnswerSize = 65536;
// A domain without MX records is its own exchanger for this long.
constexpr int kImplicitMxTtl = 3600;
// Longest alias chain followed for one exchanger.
constexpr int kMaxAliases = 16;
// Idle entries dropped from a shard per look-up in it at most: more than the one a look-up may
// make, so the cache shrinks back to what is in use, and few enough to keep the lock short.
constexpr int kDropsPerLookup = 4;
// Every so many look-ups a thread also drops idle entries of another shard, each in turn, so that
// shards nobody asks for any more empty as well.
constexpr unsigned kLookupsPerOtherShard = 16;
// The mails-per-minute window, in seconds.
constexpr int kMinute = 60;

struct Defaults {
  int sessions = 1;
  int mailspersession = 0;
  int mailsperminute = 0;
  int retrytime = 300;
  long port = 25;
};

// Domain names compare without regard to ASCII case, as DNS names do.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (unsigned char c : s) {
      h ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      h *= 1099511628211ULL;
    }
    return static_cast<size_t>(h);
  }
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  }
};

// The domains, spread over shards by name so that threads asking for different domains seldom
// meet on one lock. In its shard, a name has one entry per port text it was asked for with, and
// the entries made on demand are also on a list in the order they were last asked for, oldest
// first, from which idle ones are dropped.
struct Shard {
  Shard() : lock(mutex_create()) {}
  ~Shard() { mutex_destroy(lock); }
  Shard(const Shard &) = delete;
  Shard &operator=(const Shard &) = delete;

  mutex_t *lock;  // guards everything below and its entries' pins and idle links
  std::unordered_map<std::string, std::vector<domaininfo_t *>, NameHash, NameEqual> index;
  int count = 0;
  domaininfo_t *idle_first = nullptr;
  domaininfo_t *idle_last = nullptr;
};

constexpr size_t kShards = 16;

struct Cache {
  Shard shards[kShards];
  Defaults defaults;

  // The top bits: the index's buckets use the hash modulo their number.
  Shard &shard_of(std::string_view name) { return shards[(NameHash{}(name) >> 56) % kShards]; }
  int count() {
    int n = 0;
    for (Shard &s : shards) {
      kyt::MutexLock guard(s.lock);
      n += s.count;
    }
    return n;
  }
};

// Written by dns_init and dns_destroy only, before and after the threads that use the cache.
std::atomic<Cache *> cache{nullptr};

time_t monotonic_now() { return get_timing_secs(nullptr); }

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
// verdict in *h_err. The thread keeps its TCP connection to the name server between queries, and
// the first query after the server closed it (idle, restarted) fails as if the server were down:
// so any failure but a verdict on the name itself (no such name, no such record) is asked once
// more over a fresh resolver state before it counts.
int query(const char *name, int type, int *h_err) {
  for (int attempt = 0;; attempt++) {
    res_state st = resolver.get();
    if (!st) {
      *h_err = TRY_AGAIN;
      return -1;
    }
    const int n = res_nquery(st, name, ns_c_in, type, resolver.answer(), kAnswerSize);
    if (n >= 0) return std::min(n, kAnswerSize);
    *h_err = st->res_h_errno;
    if (attempt > 0 || *h_err == HOST_NOT_FOUND || *h_err == NO_DATA) return n;
    xlog(XLOG_DEBUG2, "%s: query for %s failed (%d), asking again over a new connection\n",
         __func__, name, *h_err);
    resolver.close();
  }
}

void resolve_by_type(mx_record_t *rec, const char *name, int type, int *found) {
  int h_err = 0;
  const int n = query(name, type, &h_err);
  if (n < 0) {
    xlog(XLOG_DEBUG2, "%s: res_nquery returned %d\n", __func__, n);
    return;
  }
  const int r = dns_parse_address_answer(resolver.answer(), n, rec);
  if (found && r > 0) *found += r;
}

// The exchanger's addresses: AAAA, then A; when the A answer held nothing useful, its alias (if
// any) is followed the same way, name after name, until a name repeats.
void resolve_exchanger(mx_record_t *rec) {
  std::vector<std::string> seen;
  std::string name = rec->name;
  for (int i = 0; i < kMaxAliases; i++) {
    seen.push_back(name);
    resolve_by_type(rec, name.c_str(), ns_t_aaaa, nullptr);
    int found = 0;
    resolve_by_type(rec, name.c_str(), ns_t_a, &found);
    if (found > 0) return;
    resolve_by_type(rec, name.c_str(), ns_t_cname, nullptr);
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

MxLookup lookup_mx(domaininfo_t *d, time_t now) {
  int h_err = 0;
  const int n = query(d->domainname, ns_t_mx, &h_err);
  if (n < 0) {
    xlog(XLOG_DEBUG2, "%s: query with response size %d returned %d\n", __func__, kAnswerSize, n);
    // Only an answer saying there is no such name, or no MX record for it, means "deliver to the
    // domain itself"; anything else may pass.
    return h_err == HOST_NOT_FOUND || h_err == NO_DATA ? MxLookup::kNoExchanger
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
      resolve_exchanger(rec);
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

}  // namespace

// Mails of the last minute, per second: whole-second times count exactly, in the same small size
// whatever the limit (a ring of the last `mailsperminute` times would take 8 bytes a mail).
struct dns_minute_count_s {
  time_t last;                   // latest second marked
  uint32_t per_second[kMinute];  // marks of second t in slot t % 60, for the minute up to `last`
};

namespace {

size_t minute_slot(time_t t) { return static_cast<size_t>(((t % kMinute) + kMinute) % kMinute); }

void minute_mark(dns_minute_count_s *m, time_t now) {
  if (now > m->last) {
    if (now - m->last >= kMinute) {
      std::fill(std::begin(m->per_second), std::end(m->per_second), 0U);
    } else {
      for (time_t t = m->last + 1; t <= now; t++) m->per_second[minute_slot(t)] = 0;
    }
    m->last = now;
  } else if (m->last - now >= kMinute) {
    return;  // older than the minute still counted
  }
  uint32_t &n = m->per_second[minute_slot(now)];
  if (n < UINT32_MAX) n++;
}

// Marks less than 60 seconds older than `now` (marks after it included).
uint64_t minute_marks(const dns_minute_count_s *m, time_t now) {
  if (!m || now - m->last >= kMinute) return 0;
  const time_t from = std::max(now, m->last) - (kMinute - 1);
  uint64_t sum = 0;
  for (time_t t = from; t <= m->last; t++) sum += m->per_second[minute_slot(t)];
  return sum;
}

domaininfo_t *domain_create(std::string_view name, std::string_view port, int configured,
                            const Defaults &values) {
  auto d = static_cast<domaininfo_t *>(ovk_calloc(1, sizeof(domaininfo_t)));
  d->domainname = static_cast<char *>(ovk_malloc(name.size() + 1));
  std::memcpy(d->domainname, name.data(), name.size());
  d->domainname[name.size()] = 0;
  d->lock = mutex_create();
  mx_records_init(&d->records);
  d->flags = configured ? DOMAININFO_CONFIGURED : 0;
  d->mailspersession = values.mailspersession;
  d->mailsperminute = values.mailsperminute;
  d->maxsessions = values.sessions;
  d->retrytime = values.retrytime;
  vbuf_init0(&d->port);
  if (!port.empty()) {
    vbuf_append2(&d->port, port.data(), static_cast<int>(port.size()));
  } else {
    vbuf_appendint(&d->port, values.port);
  }
  return d;
}

void domain_free(domaininfo_t *d) {
  ovk_free(d->domainname);
  mutex_destroy(d->lock);
  pbuf_destroy(&d->records);
  ovk_free(d->minute_count);
  vbuf_freeptr(&d->port);
  ovk_free(d);
}

// The idle list holds the entries made on demand, least recently asked for first.
// REQUIRES: the shard's lock held (for all of the functions below).
void idle_unlink(Shard &s, domaininfo_t *d) {
  (d->idle_prev ? d->idle_prev->idle_next : s.idle_first) = d->idle_next;
  (d->idle_next ? d->idle_next->idle_prev : s.idle_last) = d->idle_prev;
  d->idle_prev = d->idle_next = nullptr;
}

void idle_append(Shard &s, domaininfo_t *d) {
  d->idle_prev = s.idle_last;
  d->idle_next = nullptr;
  (s.idle_last ? s.idle_last->idle_next : s.idle_first) = d;
  s.idle_last = d;
}

void cache_add(Shard &s, domaininfo_t *d) {
  s.index[d->domainname].push_back(d);
  s.count++;
  if (!(d->flags & DOMAININFO_CONFIGURED)) idle_append(s, d);
}

void cache_remove(Shard &s, domaininfo_t *d) {
  auto it = s.index.find(std::string_view(d->domainname));
  if (it != s.index.end()) {
    std::erase(it->second, d);
    if (it->second.empty()) s.index.erase(it);
  }
  s.count--;
  idle_unlink(s, d);
}

// The entry for the name and, when `port` is not empty, that port text; without a port the least
// recently asked for of the name's entries (those made on demand first on a tie).
domaininfo_t *cache_find(Shard &s, std::string_view name, std::string_view port) {
  auto it = s.index.find(name);
  if (it == s.index.end()) return nullptr;
  domaininfo_t *found = nullptr;
  for (domaininfo_t *d : it->second) {
    if (!port.empty()) {
      if (kyt::view(d->port) != port) continue;
      xlog(XLOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", __func__, d->domainname,
           vbuf_notnull(&d->port));
      return d;
    }
    if (!found || d->lookup < found->lookup ||
        (d->lookup == found->lookup && !(d->flags & DOMAININFO_CONFIGURED))) {
      found = d;
    }
  }
  return found;
}

// Whether an idle entry may go: nobody waiting for it or holding its lock, no queue entry bound,
// no session, no pause and no mail in the last minute (a new entry would forget them).
bool droppable(domaininfo_t *d, time_t now) {
  if (d->pins > 0 || pthread_mutex_trylock(&d->lock->mutex) != 0) return false;
  const bool idle = d->entries <= 0 && d->sessions <= 0 && now >= d->holduntil &&
                    minute_marks(d->minute_count, now) == 0;
  mutex_unlock(d->lock);
  return idle;
}

// Takes up to kDropsPerLookup entries not asked for in DNS_IDLE_SECONDS out of the shard into
// `out`; the caller frees them once the shard's lock is released. An old entry still in use goes
// to the end of the list to be looked at again later.
int cache_drop_idle(Shard &s, time_t now, domaininfo_t **out) {
  int dropped = 0;
  for (int looked = 0; looked < kDropsPerLookup && s.idle_first; looked++) {
    domaininfo_t *d = s.idle_first;
    if (now - d->lookup < DNS_IDLE_SECONDS) break;
    if (droppable(d, now)) {
      cache_remove(s, d);
      out[dropped++] = d;
    } else {
      idle_unlink(s, d);
      idle_append(s, d);
    }
  }
  return dropped;
}

// Now and then, the idle entries of the next shard in this thread's turn. Takes that shard's lock.
void drop_idle_elsewhere(Cache &c) {
  thread_local unsigned lookups = 0;
  if (++lookups % kLookupsPerOtherShard != 0) return;
  Shard &s = c.shards[lookups / kLookupsPerOtherShard % kShards];
  domaininfo_t *dropped[kDropsPerLookup];
  int ndropped;
  {
    kyt::MutexLock guard(s.lock);
    ndropped = cache_drop_idle(s, monotonic_now(), dropped);
  }
  for (int i = 0; i < ndropped; i++) domain_free(dropped[i]);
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
  auto c = static_cast<Cache *>(arg);
  const Defaults values = read_values(section, c->defaults);
  Shard &s = c->shard_of(name);
  kyt::MutexLock guard(s.lock);
  cache_add(s, domain_create(name, {}, 1, values));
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
  if (cache.load()) return;
  ovkthread_add_exit_hook(dns_cleanup_thread);
  auto c = std::make_unique<Cache>();
  c->defaults = read_values(dynconf3_find_section(conf, CONF_SECTION_DOMAIN, "*"), Defaults{});
  const Defaults &v = c->defaults;
  xlog(XLOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n",
       __func__, v.sessions, v.mailspersession, v.mailsperminute, v.retrytime,
       static_cast<int>(v.port));
  dynconf3_foreach_section(conf, CONF_SECTION_DOMAIN, add_configured, c.get());
  cache.store(c.release());
}

void dns_destroy(void) {
  std::unique_ptr<Cache> c(cache.exchange(nullptr));
  xlog(XLOG_DEBUG, "%s: enter, clearing %d domains\n", __func__, c ? c->count() : 0);
  if (c) {
    for (Shard &s : c->shards) {
      for (auto &[name, entries] : s.index) {
        for (domaininfo_t *d : entries) domain_free(d);
      }
    }
  }
  xlog(XLOG_DEBUG, "%s: done\n", __func__);
}

domaininfo_t *dns_getlockeddomain(const char *domain, const vbuf_t *port) {
  Cache *c = cache.load();
  if (!c || !domain) return nullptr;
  const std::string_view want_port = kyt::view(port);
  xlog(XLOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", __func__, domain,
       want_port.empty() ? "" : vbuf_notnull(port));
  domaininfo_t *dropped[kDropsPerLookup];
  int ndropped = 0;
  Shard &s = c->shard_of(domain);
  domaininfo_t *d;
  {
    kyt::MutexLock guard(s.lock);
    d = cache_find(s, domain, want_port);
    if (!d) {
      d = domain_create(domain, want_port, 0, c->defaults);
      xlog(XLOG_DEBUG, "%s: Created entry for domain %s\n", __func__, domain);
      cache_add(s, d);
    }
    d->pins++;  // stays in the cache while this thread waits for it
    ndropped = cache_drop_idle(s, monotonic_now(), dropped);
  }
  for (int i = 0; i < ndropped; i++) domain_free(dropped[i]);
  drop_idle_elsewhere(*c);
  // Waiting for the entry (another thread may be resolving it) holds no shard lock.
  mutex_lock(d->lock);
  {
    kyt::MutexLock guard(s.lock);
    d->pins--;
    d->lookup = monotonic_now();
    if (!(d->flags & DOMAININFO_CONFIGURED)) {
      idle_unlink(s, d);
      idle_append(s, d);
    }
  }
  xlog(XLOG_DEBUG2, "%s: Looking for entry for domain %s done\n", __func__, domain);
  return d;
}

int dns_domaincount(void) {
  Cache *c = cache.load();
  return c ? c->count() : 0;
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
  if (d->mailsperminute <= 0) return;
  if (!d->minute_count) {
    d->minute_count = static_cast<dns_minute_count_s *>(ovk_calloc(1, sizeof(dns_minute_count_s)));
  }
  minute_mark(d->minute_count, now);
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
    if (minute_marks(d->minute_count, now) >= static_cast<uint64_t>(d->mailsperminute)) {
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
  const time_t now = xgetsystime();
  pbuf_removebyfunc_ro(
      &d->records,
      [](void *item, const void *arg) {
        return static_cast<mx_record_t *>(item)->valid_until <= *static_cast<const time_t *>(arg)
                   ? 1
                   : 0;
      },
      &now);
  if (pbuf_size(&d->records) == 0 && is_numeric(d->domainname)) {
    pbuf_insert(&d->records, mx_record_create(d->domainname, 0, -1));
  }
  if (pbuf_size(&d->records) == 0) {
    const MxLookup found = lookup_mx(d, now);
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

}  // extern "C"
