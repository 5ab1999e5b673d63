#include "foundation/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "support/dnsserver.h"
#include "support/tempdir.h"
#include "support/timing.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' count of live heap bytes (g++ ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define KYT_COUNTS_ALLOCATIONS 1
#else
#define KYT_COUNTS_ALLOCATIONS 0
#endif

namespace {

using kyt::test::DnsServer;

// The clocks the cache reads: monotonic seconds (pauses, mails per minute, idle entries) and the
// system clock (time to live).
std::atomic<time_t> mono{1000000};
std::atomic<time_t> wall{1800000000};
time_t mono_now() { return mono.load(); }
void mono_clock(timespec *now) { *now = {mono.load(), 0}; }
void wall_clock(timespec *now) { *now = {wall.load(), 0}; }

// What one address handed out says: exchanger name, preference, address.
std::string shown(const kyt_ipaddr_t &a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(a.addr).sin6_addr, text,
              sizeof text);
  } else if (a.addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a.addr).sin_addr, text, sizeof text);
  }
  return std::string(vbuf_notnull(&a.name)) + " " + std::to_string(a.prio) + " " + text;
}

class Dns : public ::testing::Test {
 protected:
  kyt::test::TempDir dir;
  dynconf3_t *conf = nullptr;

  void SetUp() override {
    KYT_ENTER_DNS_NAMESPACE();
    xtime_set_clocks(wall_clock, mono_clock);
  }
  void TearDown() override {
    dns_destroy();
    dynconf3_discard(conf);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    xtime_set_clocks(nullptr, nullptr);
  }
  // Starts the cache on a configuration whose server.cfg holds `server_cfg`.
  void start(const std::string &server_cfg = "") {
    setenv("KYTDIR", dir.path().c_str(), 1);
    kyt::test::write_file(dir.file("server.cfg"), server_cfg);
    dynconf3_init();
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dns_init(conf);
  }
  // Every address of the domain in the order handed out, each forgotten as the next is asked for.
  static std::vector<std::string> addresses(const char *domain) {
    domaininfo_t *d = dns_getlockeddomain(domain, nullptr);
    dns_domainunlock(d);
    std::vector<std::string> out;
    kyt_ipaddr_t a{};
    for (int more = domain_get_first(d, &a); more; more = domain_get_next(d, &a)) {
      out.push_back(shown(a));
    }
    vbuf_freeptr(&a.name);
    return out;
  }
  static std::string first(domaininfo_t *d) {
    kyt_ipaddr_t a{};
    const std::string s = domain_get_first(d, &a) ? shown(a) : "none";
    vbuf_freeptr(&a.name);
    return s;
  }
};

// Answers built by hand (the seeds of the fuzz target), read without a server.
TEST(DnsAnswers, Parsing) {
  auto answer = [](const char *name) {
    return kyt::test::read_file(std::string(KYT_SOURCE_DIR) + "/tests/fuzz/corpus/dns_fuzz/" +
                                name);
  };
  auto mx = [&](const char *file, std::vector<std::string> want, int want_count) {
    const std::string a = answer(file);
    pbuf_t records;
    mx_records_init(&records);
    EXPECT_EQ(dns_parse_mx_answer(reinterpret_cast<const unsigned char *>(a.data()),
                                  static_cast<int>(a.size()), 1000, &records),
              want_count)
        << file;
    std::vector<std::string> got;
    for (int i = 0; i < pbuf_size(&records); i++) {
      auto rec = static_cast<mx_record_t *>(pbuf_getat(&records, i));
      got.push_back(std::string(rec->name) + " " + std::to_string(rec->prio) + " " +
                    std::to_string(rec->valid_until));
    }
    pbuf_destroy(&records);
    EXPECT_EQ(got, want) << file;
  };
  // A TTL of 0 makes a record without time to live; a compressed name is expanded.
  mx("mx-two", {"mx1.a.test 10 1300", "mx2.a.test 20 -1"}, 2);
  mx("mx-null", {}, 1);       // "." takes no mail: counted, nothing to connect to
  mx("pointer-loop", {}, 1);  // a name that points at itself is skipped
  mx("truncated", {}, -1);
  mx("nxdomain", {}, 0);

  const std::string a = answer("address-chain");
  mx_record_t rec{};
  pbuf_init(&rec.a_records, 2, 0, nullptr);
  EXPECT_EQ(dns_parse_address_answer(reinterpret_cast<const unsigned char *>(a.data()),
                                     static_cast<int>(a.size()), &rec),
            4);
  EXPECT_STREQ(rec.cname_value, "real.test");  // the last alias of the chain
  ASSERT_EQ(pbuf_size(&rec.a_records), 2);
  EXPECT_EQ(static_cast<ip_record_t *>(pbuf_getat(&rec.a_records, 0))->addr.ss_family, AF_INET);
  EXPECT_EQ(static_cast<ip_record_t *>(pbuf_getat(&rec.a_records, 1))->addr.ss_family, AF_INET6);
  pbuf_destroy(&rec.a_records);
  ovk_free(rec.cname_value);
}

TEST_F(Dns, ExchangersInOrderAndTheFallbacks) {
  DnsServer server(
      dir.path(),
      {"--mx-host=a.test,mx1.a.test,20", "--mx-host=a.test,mx2.a.test,10",
       "--host-record=mx1.a.test,127.0.0.11", "--host-record=mx2.a.test,127.0.0.12,::12",
       "--host-record=nomx.test,127.0.0.20", "--mx-host=chain.test,mail.chain.test,5",
       "--cname=mail.chain.test,mid.chain.test", "--cname=mid.chain.test,real.chain.test",
       "--host-record=real.chain.test,127.0.0.40", "--mx-host=dangling.test,mx.dangling.test,5",
       "--cname=mx.dangling.test,gone.test", "--mx-host=half.test,dead.half.test,1",
       "--mx-host=half.test,mx.half.test,2", "--host-record=mx.half.test,127.0.0.50"});
  ASSERT_TRUE(server.ready()) << server.log();
  start();
  struct Case {
    const char *domain;
    std::vector<std::string> want;
  } cases[] = {
      // Lower preference first; an exchanger's IPv6 addresses before its IPv4 ones.
      {"a.test", {"mx2.a.test 10 ::12", "mx2.a.test 10 127.0.0.12", "mx1.a.test 20 127.0.0.11"}},
      // No MX record: the domain itself.
      {"nomx.test", {"nomx.test 0 127.0.0.20"}},
      // No such domain: the domain itself, which has no address either.
      {"none.test", {}},
      // A numeric domain is its own address, without a look-up.
      {"127.0.0.30", {"127.0.0.30 0 127.0.0.30"}},
      {"::31", {"::31 0 ::31"}},
      // The exchanger's name is an alias of an alias.
      {"chain.test", {"mail.chain.test 5 127.0.0.40"}},
      // The exchanger's alias names nothing: no address, and no fallback.
      {"dangling.test", {}},
      // An exchanger without address is skipped.
      {"half.test", {"mx.half.test 2 127.0.0.50"}},
  };
  for (const Case &c : cases) EXPECT_EQ(addresses(c.domain), c.want) << c.domain;
  EXPECT_EQ(server.queries("MX", "127.0.0.30"), 0);
  EXPECT_EQ(server.queries("A", "127.0.0.30"), 0);
  EXPECT_EQ(server.queries("MX", "none.test"), 1);
  EXPECT_EQ(server.queries("A", "mx.dangling.test"), 1);  // its alias answer ends the chain
  EXPECT_EQ(server.queries("A", "gone.test"), 0);
}

TEST_F(Dns, EqualPreferencesInTheirDrawnOrder) {
  DnsServer server(dir.path(),
                   {"--mx-host=eq.test,e1.eq.test,10", "--mx-host=eq.test,e2.eq.test,10",
                    "--mx-host=eq.test,e3.eq.test,10", "--mx-host=eq.test,e0.eq.test,5",
                    "--host-record=e0.eq.test,127.0.0.60", "--host-record=e1.eq.test,127.0.0.61",
                    "--host-record=e2.eq.test,127.0.0.62", "--host-record=e3.eq.test,127.0.0.63"});
  ASSERT_TRUE(server.ready());
  start();
  domaininfo_t *d = dns_getlockeddomain("eq.test", nullptr);
  dns_domainunlock(d);
  EXPECT_EQ(first(d), "e0.eq.test 5 127.0.0.60");
  dns_domainlock(d);
  ASSERT_EQ(pbuf_size(&d->records), 4);
  for (int i = 2; i < 4; i++) {
    auto prev = static_cast<mx_record_t *>(pbuf_getat(&d->records, i - 1));
    auto rec = static_cast<mx_record_t *>(pbuf_getat(&d->records, i));
    EXPECT_EQ(rec->prio, 10);
    EXPECT_LT(prev->rnd, rec->rnd);
  }
  const std::string second = static_cast<mx_record_t *>(pbuf_getat(&d->records, 1))->name;
  dns_domainunlock(d);
  // The first exchanger fails: the next is the one drawn first among the equal ones.
  kyt_ipaddr_t a{};
  ASSERT_EQ(domain_get_first(d, &a), 1);
  domain_remove_result(d, &a);
  EXPECT_EQ(first(d).substr(0, second.size()), second);
  vbuf_freeptr(&a.name);
}

// An answer far beyond 512 bytes (it comes over TCP) is read whole.
TEST_F(Dns, FortyExchangers) {
  std::vector<std::string> records;
  for (int i = 0; i < 40; i++) {
    const std::string name = "exchanger-with-a-long-name-" + std::to_string(i) + ".big.test";
    records.push_back("--mx-host=big.test," + name + "," + std::to_string(100 - i));
  }
  records.push_back("--host-record=exchanger-with-a-long-name-39.big.test,127.0.0.70");
  DnsServer server(dir.path(), records);
  ASSERT_TRUE(server.ready());
  start();
  domaininfo_t *d = dns_getlockeddomain("big.test", nullptr);
  dns_domainunlock(d);
  EXPECT_EQ(first(d), "exchanger-with-a-long-name-39.big.test 61 127.0.0.70");
  dns_domainlock(d);
  EXPECT_EQ(pbuf_size(&d->records), 40);
  dns_domainunlock(d);
}

// Records live for their time to live: within it no query is made, after it the next use asks
// again.
TEST_F(Dns, TimeToLiveEndsTheCache) {
  DnsServer server(dir.path(),
                   {"--mx-host=ttl.test,mx.ttl.test,10", "--host-record=mx.ttl.test,127.0.0.80",
                    "--host-record=nomx-ttl.test,127.0.0.81"},
                   60);
  ASSERT_TRUE(server.ready());
  start();
  domaininfo_t *d = dns_getlockeddomain("ttl.test", nullptr);
  domaininfo_t *implicit = dns_getlockeddomain("nomx-ttl.test", nullptr);
  dns_domainunlock(d);
  dns_domainunlock(implicit);
  const time_t t0 = wall.load();
  struct Step {
    time_t at;
    int mx_queries;
    int implicit_mx_queries;
  } steps[] = {{t0, 1, 1}, {t0 + 59, 1, 1}, {t0 + 60, 2, 1}, {t0 + 3599, 3, 1}, {t0 + 3600, 3, 2}};
  for (const Step &s : steps) {
    wall = s.at;
    EXPECT_EQ(first(d), "mx.ttl.test 10 127.0.0.80");
    EXPECT_EQ(first(implicit), "nomx-ttl.test 0 127.0.0.81");
    EXPECT_TRUE(kyt::test::eventually([&] {
      return server.queries("MX", "ttl.test") == s.mx_queries &&
             server.queries("MX", "nomx-ttl.test") == s.implicit_mx_queries;
    })) << s.at - t0
        << "\n"
        << server.log();
  }
  // The exchanger's address was asked for once per record made.
  EXPECT_EQ(server.queries("A", "mx.ttl.test"), 3);
}

// Without an answer the domain neither falls back to itself nor stays dead for long: it is paused
// for its retry time, then asked again.
TEST_F(Dns, TemporaryFailurePausesTheDomain) {
  start("DOMAIN * <\nRETRYTIME=120\n>\n");
  domaininfo_t *d = dns_getlockeddomain("later.test", nullptr);
  dns_domainunlock(d);
  EXPECT_EQ(first(d), "none");  // no DNS server yet
  EXPECT_EQ(pbuf_size(&d->records), 0);
  EXPECT_EQ(dns_throttleok(d, 1), 0);
  mono += 120;
  EXPECT_EQ(dns_throttleok(d, 1), 1);
  DnsServer server(dir.path(), {"--mx-host=later.test,mx.later.test,10",
                                "--host-record=mx.later.test,127.0.0.90"});
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(first(d), "mx.later.test 10 127.0.0.90");
}

// Each thread keeps its TCP connection to the name server; when the server closes it (here by a
// restart), the next query goes over a new one instead of failing and pausing the domain.
TEST_F(Dns, NameServerRestartBetweenLookups) {
  const std::vector<std::string> records = {
      "--mx-host=two.test,mx.two.test,10",      "--host-record=mx.two.test,127.0.0.112,::112",
      "--mx-host=three.test,dead.three.test,1", "--host-record=dead.three.test,127.0.0.113",
      "--mx-host=three.test,mx.three.test,2",   "--host-record=mx.three.test,127.0.0.114,::114"};
  auto server = std::make_unique<DnsServer>(dir.path(), records);
  ASSERT_TRUE(server->ready());
  start();
  domaininfo_t *three = dns_getlockeddomain("three.test", nullptr);
  dns_domainunlock(three);
  kyt_ipaddr_t a{};
  ASSERT_EQ(domain_get_first(three, &a), 1);
  EXPECT_EQ(shown(a), "dead.three.test 1 127.0.0.113");
  domain_remove_result(three, &a);  // the next exchanger is known, its addresses not yet

  struct Step {
    const char *what;
    std::function<std::vector<std::string>()> run;
    std::vector<std::string> want;
  } steps[] = {
      // The first query after the restart is the MX query of a new domain.
      {"mx",
       [] { return addresses("two.test"); },
       {"mx.two.test 10 ::112", "mx.two.test 10 127.0.0.112"}},
      // It is the AAAA query of a cached exchanger: its IPv6 address is not lost.
      {"exchanger",
       [&] {
         std::vector<std::string> out;
         for (int more = domain_get_first(three, &a); more; more = domain_get_next(three, &a)) {
           out.push_back(shown(a));
         }
         return out;
       },
       {"mx.three.test 2 ::114", "mx.three.test 2 127.0.0.114"}},
  };
  int warm = 0;
  for (const Step &s : steps) {
    // A look-up just before the restart leaves this thread's connection open.
    EXPECT_EQ(addresses(("warm" + std::to_string(warm++) + ".test").c_str()),
              std::vector<std::string>{});
    server.reset();
    server = std::make_unique<DnsServer>(dir.path(), records);
    ASSERT_TRUE(server->ready());
    EXPECT_EQ(s.run(), s.want) << s.what;
  }
  vbuf_freeptr(&a.name);
  domaininfo_t *two = dns_getlockeddomain("two.test", nullptr);
  dns_domainunlock(two);
  EXPECT_EQ(dns_throttleok(two, 1), 1);  // never paused
}

TEST_F(Dns, ConfiguredLimitsAndDefaults) {
  start(
      "DOMAIN * <\nRETRYTIME=600\nMAILSPERMINUTE=5\n>\n"
      "DOMAIN session.test <\nMAILSPERSESSION=1\nSESSIONS=3\n>\n"
      "DOMAIN minute.test <\nMAILSPERMINUTE=2\nPORT=2525\n>\n");
  struct Case {
    const char *domain;
    const char *port;
    int configured, maxsessions, mailspersession, mailsperminute, retrytime;
    const char *want_port;
  } cases[] = {
      {"other.test", nullptr, 0, 1, 0, 5, 600, "25"},
      {"session.test", nullptr, 1, 3, 1, 5, 600, "25"},
      {"minute.test", nullptr, 1, 1, 0, 2, 600, "2525"},
      {"MINUTE.test", "2525", 1, 1, 0, 2, 600, "2525"},
      // Another port than the configured one: an entry of its own with the defaults.
      {"minute.test", "26", 0, 1, 0, 5, 600, "26"},
  };
  for (const Case &c : cases) {
    kyt::Vbuf port;
    if (c.port) vbuf_append(port.get(), c.port);
    domaininfo_t *d = dns_getlockeddomain(c.domain, port.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags & DOMAININFO_CONFIGURED, c.configured) << c.domain;
    EXPECT_EQ(d->maxsessions, c.maxsessions) << c.domain;
    EXPECT_EQ(d->mailspersession, c.mailspersession) << c.domain;
    EXPECT_EQ(d->mailsperminute, c.mailsperminute) << c.domain;
    EXPECT_EQ(d->retrytime, c.retrytime) << c.domain;
    EXPECT_STREQ(vbuf_notnull(&d->port), c.want_port) << c.domain;
    EXPECT_EQ(d->lookup, mono.load());
    dns_domainunlock(d);
  }
  EXPECT_EQ(dns_getlockeddomain(nullptr, nullptr), nullptr);
}

TEST_F(Dns, SessionMinuteAndPauseThrottles) {
  start(
      "DOMAIN * <\nRETRYTIME=600\n>\n"
      "DOMAIN session.test <\nMAILSPERSESSION=1\nSESSIONS=2\n>\n"
      "DOMAIN minute.test <\nMAILSPERMINUTE=2\n>\n");
  domaininfo_t *s = dns_getlockeddomain("session.test", nullptr);
  s->sessions += 2;  // as the connector queue counts sessions, under the entry's lock
  dns_domainunlock(s);
  EXPECT_EQ(dns_throttleok(s, 1), 1);
  dns_mailsent(s, mono.load());
  EXPECT_EQ(dns_throttleok(s, 1), 0);
  dns_domainrelease(s);
  EXPECT_EQ(dns_throttleok(s, 1), 0);  // one session still open
  dns_domainrelease(s);
  EXPECT_EQ(dns_throttleok(s, 1), 1);
  dns_domainrelease(s);  // no session left: nothing changes, and the entry is left unlocked
  EXPECT_EQ(s->sessions, 0);
  dns_domainlock(s);
  EXPECT_EQ(dns_throttleok(s, 0), 1);
  dns_domainunlock(s);

  domaininfo_t *m = dns_getlockeddomain("minute.test", nullptr);
  dns_domainunlock(m);
  const time_t t0 = mono.load();
  dns_mailsent(m, t0);
  mono = t0 + 10;
  EXPECT_EQ(dns_throttleok(m, 1), 1);
  dns_mailsent(m, t0 + 10);
  for (const auto &[at, ok] : {std::pair<int, int>{30, 0}, {59, 0}, {60, 1}}) {
    mono = t0 + at;
    EXPECT_EQ(dns_throttleok(m, 1), ok) << at;
  }

  // A pause lasts the retry time of the "*" section.
  dns_pause(m);
  const time_t paused = mono.load();
  for (const auto &[at, ok] : {std::pair<int, int>{0, 0}, {599, 0}, {600, 1}}) {
    mono = paused + at;
    EXPECT_EQ(dns_throttleok(m, 1), ok) << at;
  }

  dns_domainlock(m);
  dns_usedomain(m);
  dns_usedomain(m);
  dns_domainunlock(m);
  dns_releasedomain(m);
  EXPECT_EQ(m->entries, 1);
}

// The mails-per-minute count is exact for whole seconds: the limit is refused while that many
// mails fall within the last 60 seconds, however they are spread over them.
TEST_F(Dns, MailsPerMinuteCountedPerSecond) {
  start("DOMAIN minute.test <\nMAILSPERMINUTE=3\n>\n");
  domaininfo_t *m = dns_getlockeddomain("minute.test", nullptr);
  dns_domainunlock(m);
  const time_t t0 = mono.load();
  struct Step {
    int at;     // seconds after t0: the clock, and the time of the mails marked
    int mails;  // marked after the check
    int ok;
    const char *why;
  } steps[] = {
      {0, 2, 1, "nothing sent yet"},
      {30, 1, 1, "two in the last minute"},
      {59, 0, 0, "three within 59 seconds"},
      {60, 2, 1, "the first two are a minute old"},
      {61, 0, 0, "the one of second 30 and two of second 60"},
      {89, 0, 0, "still three"},
      {90, 0, 1, "second 30 has left the minute"},
      {119, 0, 1, "two of second 60"},
      {1000, 3, 1, "a long gap forgets everything"},
      {1001, 0, 0, "three of second 1000"},
      {1060, 0, 1, "and they age out"},
  };
  for (const Step &s : steps) {
    mono = t0 + s.at;
    EXPECT_EQ(dns_throttleok(m, 1), s.ok) << s.at << ": " << s.why;
    for (int i = 0; i < s.mails; i++) dns_mailsent(m, t0 + s.at);
  }
  // A mail reported with a time more than a minute old counts for nothing.
  dns_mailsent(m, t0 + 900);
  dns_mailsent(m, t0 + 900);
  dns_mailsent(m, t0 + 900);
  EXPECT_EQ(dns_throttleok(m, 1), 1);
}

// Bytes the process has allocated and not freed (sanitizer builds), or -1.
long allocated_bytes() {
#if KYT_COUNTS_ALLOCATIONS
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return -1;
#endif
}

// A domain's mails-per-minute count takes the same little memory whatever the limit, so that a
// large limit on every recipient's domain does not add up.
TEST_F(Dns, MailsPerMinuteLimitCostsLittle) {
  if (allocated_bytes() < 0) GTEST_SKIP() << "needs a sanitizer's allocation count";
  start("DOMAIN * <\nMAILSPERMINUTE=1000000\n>\n");
  const long before = allocated_bytes();
  constexpr int kDomains = 20;
  for (int i = 0; i < kDomains; i++) {
    domaininfo_t *d = dns_getlockeddomain(("limit" + std::to_string(i) + ".test").c_str(), nullptr);
    dns_domainunlock(d);
    dns_mailsent(d, mono.load());
    EXPECT_EQ(dns_throttleok(d, 1), 1);
  }
  EXPECT_LT((allocated_bytes() - before) / kDomains, 4096);
}

// Recipients' domains come from outside: an entry made on demand is dropped once idle for
// DNS_IDLE_SECONDS, unless something still needs what it holds. Entries of DOMAIN sections stay.
TEST_F(Dns, IdleDomainsAreDropped) {
  start("DOMAIN * <\nMAILSPERMINUTE=10\nRETRYTIME=7200\n>\nDOMAIN kept.test <\n>\n");
  const long before = allocated_bytes();
  const time_t t0 = mono.load();
  auto ask = [](const std::string &name) {
    domaininfo_t *d = dns_getlockeddomain(name.c_str(), nullptr);
    dns_domainunlock(d);
    return d;
  };
  for (int i = 0; i < 1000; i++) ask("recipient" + std::to_string(i) + ".test");
  // Each still needed for a reason: a queue entry, a session, a pause, a mail in the last minute.
  domaininfo_t *bound = dns_getlockeddomain("bound.test", nullptr);
  dns_usedomain(bound);
  dns_domainunlock(bound);
  domaininfo_t *session = dns_getlockeddomain("session.test", nullptr);
  session->sessions++;
  dns_domainunlock(session);
  dns_pause(ask("paused.test"));
  domaininfo_t *minute = ask("minute.test");
  EXPECT_EQ(dns_domaincount(), 1005);

  mono = t0 + DNS_IDLE_SECONDS - 1;
  domaininfo_t *recent = ask("recent.test");
  mono = t0 + DNS_IDLE_SECONDS;
  dns_mailsent(minute, mono.load());
  // Each look-up drops a few idle entries: enough of them drop them all.
  for (int i = 0; i < 100000 && dns_domaincount() > 6; i++) ask("recent.test");
  EXPECT_EQ(dns_domaincount(), 6);
  if (before >= 0) {
    EXPECT_LT(allocated_bytes() - before, 64 * 1024);
  }
  // The ones kept are the same entries, with what they held.
  EXPECT_EQ(ask("kept.test")->flags & DOMAININFO_CONFIGURED, DOMAININFO_CONFIGURED);
  EXPECT_EQ(ask("bound.test"), bound);
  EXPECT_EQ(bound->entries, 1);
  EXPECT_EQ(ask("session.test"), session);
  EXPECT_EQ(ask("recent.test"), recent);
  domaininfo_t *paused = ask("paused.test");
  EXPECT_EQ(dns_throttleok(paused, 1), 0);
  EXPECT_EQ(ask("minute.test"), minute);

  // Once released and idle again, they go too; a dropped domain asked for again starts afresh.
  dns_releasedomain(bound);
  dns_domainrelease(session);
  mono = t0 + 3 * DNS_IDLE_SECONDS;
  for (int i = 0; i < 100000 && dns_domaincount() > 2; i++) ask("recent.test");
  EXPECT_EQ(dns_domaincount(), 2);
  EXPECT_EQ(ask("recipient7.test")->entries, 0);
  EXPECT_EQ(dns_domaincount(), 3);
}

// Domains asked for, bound, sent to and released by several threads while idle ones are dropped
// under them (the sanitizers watch for an entry freed while in use).
TEST_F(Dns, DroppingWhileThreadsUseTheCache) {
  start("DOMAIN * <\nMAILSPERMINUTE=1000\nSESSIONS=100\n>\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; !stop.load(); i++) {
        const std::string name = "busy" + std::to_string((i * 7 + t * 13) % 300) + ".test";
        domaininfo_t *d = dns_getlockeddomain(name.c_str(), nullptr);
        dns_usedomain(d);
        const bool may = d->sessions < d->maxsessions && dns_throttleok(d, 0);
        if (may) d->sessions++;
        dns_domainunlock(d);
        if (may) {
          dns_mailsent(d, mono_now());
          dns_domainrelease(d);
        }
        dns_releasedomain(d);
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    mono += DNS_IDLE_SECONDS / 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_LE(dns_domaincount(), 300);
}

// A thread waiting for a domain whose look-up is slow holds up no one asking for another domain.
TEST_F(Dns, SlowDomainStallsOnlyItsOwnThreads) {
  start();
  domaininfo_t *slow = dns_getlockeddomain("slow.test", nullptr);  // held as a look-up would
  std::atomic<bool> got_slow{false};
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = kyt::test::thread_id();
    domaininfo_t *d = dns_getlockeddomain("slow.test", nullptr);
    got_slow = true;
    dns_domainunlock(d);
  });
  // The waiter queues up on the slow entry before the other domain is asked for.
  EXPECT_TRUE(kyt::test::eventually([&] { return waiting && kyt::test::thread_sleeps(waiting); }));
  std::atomic<bool> got_fast{false};
  std::thread other([&] {
    dns_domainunlock(dns_getlockeddomain("fast.test", nullptr));
    got_fast = true;
  });
  EXPECT_TRUE(kyt::test::eventually([&] { return got_fast.load(); }));
  EXPECT_FALSE(got_slow.load());
  dns_domainunlock(slow);
  other.join();
  waiter.join();
  EXPECT_TRUE(got_slow.load());
}

// Many threads share domains and resolve them, each with its own resolver state.
TEST_F(Dns, ThreadsShareTheCache) {
  DnsServer server(dir.path(),
                   {"--mx-host=one.test,mx.one.test,10", "--host-record=mx.one.test,127.0.0.101",
                    "--mx-host=two.test,mx.two.test,10", "--host-record=mx.two.test,127.0.0.102"});
  ASSERT_TRUE(server.ready());
  start("DOMAIN * <\nSESSIONS=100\nMAILSPERMINUTE=1000\n>\n");
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        domaininfo_t *d = dns_getlockeddomain(t % 2 ? "one.test" : "two.test", nullptr);
        dns_usedomain(d);
        const bool may = d->sessions < d->maxsessions && dns_throttleok(d, 0);
        if (may) d->sessions++;
        dns_domainunlock(d);
        if (!may) continue;
        kyt_ipaddr_t a{};
        if (domain_get_first(d, &a)) {
          dns_mailsent(d, mono_now());
          delivered++;
        }
        vbuf_freeptr(&a.name);
        dns_domainrelease(d);
        dns_releasedomain(d);
      }
      dns_cleanup_thread();
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(delivered.load(), 120);
  EXPECT_EQ(server.queries("MX", "one.test"), 1);
}

}  // namespace
