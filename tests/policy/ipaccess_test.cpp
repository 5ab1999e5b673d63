// IP access lists: host texts as pieces with prefix widths, coverage by address family and
// leading bits, and the general IP_DENY, IP_ALLOW and PERMIT_LOCALHOST from the configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dynconf3.h"
#include "policy/accesstype.h"
#include "support/dnsserver.h"
#include "support/logfixture.h"
#include "support/tempdir.h"

namespace {

// The socket address of a numeric IPv4 or IPv6 text.
sockaddr_storage address(const std::string &ip) {
  sockaddr_storage ss{};
  auto v4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr), 1) << ip;
    v6->sin6_family = AF_INET6;
  }
  return ss;
}

const sockaddr *sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

class IpAccess : public ::testing::Test {
 protected:
  void SetUp() override { log.apply_loglevel(XLOG_DEBUG2); }
  void TearDown() override {
    pbuf_free(list);
    ipaccess_cleanup();
  }

  bool covered(const std::string &text, const std::string &ip) {
    pbuf_free(list);
    list = nullptr;
    accessaddr_parse_to_pbuf(text.c_str(), &list);
    const sockaddr_storage ss = address(ip);
    return ipaccess_isok(list, sa(ss)) == 1;
  }

  size_t count(const std::string &text) const {
    size_t n = 0;
    for (const std::string &line : log.lines("debug")) n += line.find(text) != std::string::npos;
    return n;
  }

  kyt::test::LogFixture log;
  pbuf_t *list = nullptr;
};

// Names are resolved from a private hosts file only, never by the machine's resolver.
#define KYT_PRIVATE_NAMES() \
  KYT_ENTER_LOOPBACK_NAMESPACE(kyt::test::kLocalhostOnly, kyt::test::kLocalResolver)

TEST_F(IpAccess, CoverageByPrefixAndFamily) {
  KYT_PRIVATE_NAMES();
  const struct {
    const char *text, *ip;
    bool covered;
    const char *why;
  } rows[] = {
      {"10.0.0.0/8 192.168.1.10", "10.1.2.3", true, "inside the /8"},
      {"10.0.0.0/8 192.168.1.10", "192.168.1.10", true, "the single host"},
      {"10.0.0.0/8 192.168.1.10", "192.168.1.11", false, "a host is its whole address"},
      {"10.0.0.0/12", "10.15.255.255", true, "last address of the /12"},
      {"10.0.0.0/12", "10.16.0.0", false, "first address past the /12"},
      {"10.0.0.1,10.0.0.2", "10.0.0.2", true, "no blank: cut at commas"},
      {"10.0.0.1,10.0.0.2 10.0.0.3", "10.0.0.3", true, "the piece after the blank"},
      {"10.0.0.1,10.0.0.2 10.0.0.3", "10.0.0.1", false, "the piece before the blank is invalid"},
      {"0.0.0.0/0", "203.0.113.7", true, "width 0 covers every IPv4 address"},
      {"0.0.0.0/0", "::1", false, "an IPv4 entry never covers IPv6"},
      {"10.0.0.0/8", "::ffff:10.1.2.3", false, "nor an IPv4-mapped address"},
      {"2001:db8::/32", "2001:db8:ffff::1", true, "IPv6 prefix"},
      {"2001:db8::/33", "2001:db8:8000::1", false, "a width that is no multiple of 8"},
      {"2001:db8::/33", "2001:db8:7fff::1", true, "its top bit of the next byte"},
      {"::1", "::1", true, "IPv6 host"},
      {"10.0.0.0/abc", "10.0.0.1", false, "unreadable width covers nothing, not everything"},
      {"10.0.0.0/-1", "10.0.0.1", false, "negative width covers nothing"},
      {"10.0.0.0/40", "10.0.0.0", false, "a width past the address covers nothing"},
      {"localhost", "127.0.0.1", true, "a name resolved once"},
      {"", "10.0.0.1", false, "empty list"},
  };
  for (const auto &r : rows) EXPECT_EQ(covered(r.text, r.ip), r.covered) << r.text << ": " << r.why;
  EXPECT_GE(count("Invalid format: 10.0.0.1,10.0.0.2 10.0.0.3."), 1u);
  EXPECT_GE(count("invalid number of bits in 10.0.0.0/abc"), 1u);
}

TEST_F(IpAccess, UnresolvableHostAddsNothing) {
  KYT_PRIVATE_NAMES();
  list = ipaccess_list_create();
  EXPECT_EQ(ipaccess_add(list, "no-such-host.invalid", -1), -1);
  EXPECT_EQ(pbuf_size(list), 0);
  EXPECT_EQ(count("getaddrinfo host `no-such-host.invalid' failed"), 1u);
  EXPECT_EQ(ipaccess_add(list, "192.0.2.1", -1), 0);
  ASSERT_EQ(pbuf_size(list), 1);
  EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(list, 0))->width, 32);
}

TEST_F(IpAccess, GeneralListsFromTheConfiguration) {
  kyt::test::TempDir dir;
  setenv("KYTDIR", dir.path().c_str(), 1);
  dynconf3_init();
  kyt::test::write_file(dir.file("server.cfg"),
                        "IP_DENY=10.0.0.5\nIP_ALLOW=10.0.0.0/24\nIP_ALLOW=192.0.2.1\n"
                        "PERMIT_LOCALHOST=1\n");
  dynconf3_t *store = dynconf3_new();
  ASSERT_NE(store, nullptr);
  ipaccess_refresh(store);
  dynconf3_discard(store);
  int allowed = 0;
  const sockaddr_storage denied = address("10.0.0.5"), in = address("192.0.2.1"),
                         out = address("192.0.2.2"), local = address("127.0.0.1");
  EXPECT_EQ(ipaccess_globally_denied(sa(denied)), 1);
  EXPECT_EQ(ipaccess_globally_allowed(sa(denied), &allowed), 1) << "the deny list is asked first";
  EXPECT_EQ(allowed, 2) << "entries of every IP_ALLOW value";
  EXPECT_EQ(ipaccess_globally_allowed(sa(in), nullptr), 1);
  EXPECT_EQ(ipaccess_globally_allowed(sa(out), nullptr), 0);
  EXPECT_EQ(ipaccess_globally_denied(sa(out)), 0);
  EXPECT_EQ(ipaccess_isok(nullptr, sa(local)), 1) << "PERMIT_LOCALHOST: even without a list";
  EXPECT_EQ(ipaccess_isok(nullptr, sa(out)), 0);

  kyt::test::write_file(dir.file("server.cfg"), "");
  store = dynconf3_new();
  ASSERT_NE(store, nullptr);
  ipaccess_refresh(store);
  dynconf3_discard(store);
  EXPECT_EQ(ipaccess_globally_denied(sa(denied)), 0) << "a refresh rebuilds the lists";
  EXPECT_EQ(ipaccess_globally_allowed(sa(in), &allowed), 0);
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(ipaccess_isok(nullptr, sa(local)), 0);
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

}  // namespace

namespace {

// Peers are checked while a refresh rebuilds the general lists (instances of incoming connectors
// keep accepting during a refresh): each check sees the old lists or the new ones.
TEST_F(IpAccess, ChecksDuringRefresh) {
  log.apply_loglevel(XLOG_WARNING);
  kyt::test::TempDir dir;
  setenv("KYTDIR", dir.path().c_str(), 1);
  dynconf3_init();
  const sockaddr_storage peer = address("10.0.0.5");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 4; t++) {
    checkers.emplace_back([&] {
      while (!stop.load()) {
        int allowed = -1;
        const int in = ipaccess_globally_allowed(sa(peer), &allowed);
        if (in && allowed == 0) bad++;
        ipaccess_globally_denied(sa(peer));
      }
    });
  }
  for (int i = 0; i < 40; i++) {
    kyt::test::write_file(dir.file("server.cfg"),
                          i % 2 ? "IP_ALLOW=10.0.0.0/8\nIP_DENY=10.0.0.5\n" : "");
    dynconf3_t *store = dynconf3_new();
    ASSERT_NE(store, nullptr);
    ipaccess_refresh(store);
    dynconf3_discard(store);
  }
  stop = true;
  for (std::thread &t : checkers) t.join();
  EXPECT_EQ(bad.load(), 0);
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

}  // namespace
