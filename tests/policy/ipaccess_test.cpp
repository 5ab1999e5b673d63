// IP access lists: host texts as pieces with prefix widths (cut to the address family's bits),
// coverage by address family and leading bits, the general IP_DENY, IP_ALLOW and PERMIT_LOCALHOST
// from the configuration, and all of them on real accepts of an incoming connector.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorcheck.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/io.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "policy/accesstype.h"
#include "support/connectorfixture.h"
#include "support/dnsserver.h"
#include "support/logfixture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

// The socket address of a numeric IPv4 or IPv6 text.
sockaddr_storage address(const std::string &ip) {
  // Zeroed storage leaves the port at 0. A client that binds to such an address gets a free port
  // from the kernel, and admitted() sets the server's port afterwards.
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

// The pointer aims into the caller's storage, so it is valid only while that variable lives.
const sockaddr *sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

// Holds one access list at a time for the tests that build their own. The general lists are not
// members: ipaccess_refresh fills them, and TearDown clears them so that no test starts with
// another's entries.
class IpAccess : public ::testing::Test {
 protected:
  // Several tests count messages in the debug file, so the level must be this low before the first
  // parse.
  void SetUp() override { log.apply_loglevel(XLOG_DEBUG2); }
  void TearDown() override {
    pbuf_free(list);
    ipaccess_cleanup();
  }

  // Parses the text into a fresh list and asks ipaccess_isok about one address. The old list is
  // dropped first, otherwise entries of earlier rows could cover the address of a later one.
  bool covered(const std::string &text, const std::string &ip) {
    pbuf_free(list);
    // The parser is handed the pointer itself, so it must not see the freed list.
    list = nullptr;
    accessaddr_parse_to_pbuf(text.c_str(), &list);
    const sockaddr_storage ss = address(ip);
    return ipaccess_isok(list, sa(ss)) == 1;
  }

  size_t count(const std::string &text) const { return lines_in("debug", text); }
  // Lines of the general file (INFO and worse).
  size_t general(const std::string &text) const { return lines_in("general", text); }
  size_t lines_in(const char *file, const std::string &text) const {
    size_t n = 0;
    // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
    for (const std::string &line : log.lines(file)) n += line.find(text) != std::string::npos;
    return n;
  }

  kyt::test::LogFixture log;
  pbuf_t *list = nullptr;
};

// Names are resolved from a private hosts file only, never by the machine's resolver: "pair" has
// two addresses, "dual" one of each family.
constexpr const char *kHosts =
    "127.0.0.1 localhost\n::1 localhost\n10.0.0.7 pair\n10.0.0.8 pair\n"
    "10.0.0.9 dual\n2001:db8::9 dual\n";
#define KYT_PRIVATE_NAMES() KYT_ENTER_LOOPBACK_NAMESPACE(kHosts, kyt::test::kLocalResolver)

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
      {"10.0.0.0/40", "10.0.0.0", true, "a width past IPv4 is cut to 32 bits"},
      {"10.0.0.0/40", "10.0.0.1", false, "and covers that host alone"},
      {"2001:db8::/40", "2001:db8:ff::1", true, "40 bits are a valid IPv6 width"},
      {"2001:db8::/40", "2001:db8:100::1", false, "the first address past the /40"},
      {"2001:db8::/200", "2001:db8::", true, "a width past IPv6 is cut to 128 bits"},
      {"2001:db8::/200", "2001:db8::1", false, "and covers that host alone"},
      {"10.0.0.0/-1", "10.0.0.0", true, "a negative width is the whole address"},
      {"10.0.0.0/-1", "10.0.0.1", false, "not every address"},
      {"10.0.0.0/abc", "10.0.0.0", true, "an unreadable width is the whole address"},
      {"10.0.0.0/abc", "10.0.0.1", false, "not width 0"},
      {"localhost", "127.0.0.1", true, "a name resolved once"},
      {"pair", "10.0.0.7", true, "the first address of a name"},
      {"pair", "10.0.0.8", true, "its second address"},
      {"pair/24", "10.0.0.200", true, "the width applies to each address"},
      {"dual/40", "10.0.0.9", true, "cut to 32 bits for the IPv4 address"},
      {"dual/40", "10.0.0.10", false, "not wider"},
      {"dual/40", "2001:db8:ff::1", true, "kept at 40 bits for the IPv6 address"},
      {"", "10.0.0.1", false, "empty list"},
  };
  for (const auto &r : rows) EXPECT_EQ(covered(r.text, r.ip), r.covered) << r.text << ": " << r.why;
  // At least one, not exactly one: two rows parse this text, and so do two with /abc.
  EXPECT_GE(count("Invalid format: 10.0.0.1,10.0.0.2 10.0.0.3."), 1u);
  EXPECT_GE(count("invalid number of bits in 10.0.0.0/abc"), 1u);

  // Coverage alone can't show how many entries a text made or which width was stored, so this
  // table looks into the list itself.
  const struct {
    const char *text;
    int entries;
    const char *warning;  // in the general file
  } widths[] = {
      {"pair", 2, nullptr},
      {"dual", 2, nullptr},
      {"10.0.0.0/40", 1, "prefix width 40 is longer than the 32 bits of 10.0.0.0, using 32"},
      {"2001:db8::/200", 1,
       "prefix width 200 is longer than the 128 bits of 2001:db8::, using 128"},
      {"10.0.0.0/-1", 1, "invalid prefix width `-1' in `10.0.0.0/-1', using the whole address"},
      {"dual/40", 2, "prefix width 40 is longer than the 32 bits of 10.0.0.9, using 32"},
  };
  for (const auto &w : widths) {
    pbuf_free(list);
    list = nullptr;
    // The coverage rows above have already logged some of these warnings, so only the increase is
    // compared.
    const size_t before = w.warning ? general(w.warning) : 0;
    accessaddr_parse_to_pbuf(w.text, &list);
    EXPECT_EQ(pbuf_size(list), w.entries) << w.text;
    for (int i = 0; i < pbuf_size(list); i++) {
      auto e = static_cast<const ipaccess_t *>(pbuf_getat(list, i));
      // The bound depends on the family of each entry. "dual/40" gives one entry of each, and the
      // IPv4 one may hold at most 32 while the IPv6 one may keep 40.
      EXPECT_LE(e->width, e->addr.addr.ss_family == AF_INET ? 32 : 128) << w.text;
    }
    if (w.warning) {
      // Exactly one more line, also for "dual/40": its IPv4 address needs the cut and its IPv6
      // address does not, as 40 fits in 128.
      EXPECT_EQ(general(w.warning), before + 1) << w.text;
    }
  }
}

TEST_F(IpAccess, UnresolvableHostAddsNothing) {
  KYT_PRIVATE_NAMES();
  list = ipaccess_list_create();
  // The top-level name "invalid" is reserved and never resolves. The failure must leave the list
  // empty and still usable for the next add.
  EXPECT_EQ(ipaccess_add(list, "no-such-host.invalid", -1), -1);
  EXPECT_EQ(pbuf_size(list), 0);
  EXPECT_EQ(count("getaddrinfo host `no-such-host.invalid' failed"), 1u);
  EXPECT_EQ(ipaccess_add(list, "192.0.2.1", -1), 0);
  // Fatal on a mismatch, since the next line reads element 0.
  ASSERT_EQ(pbuf_size(list), 1);
  // The width -1 passed above stands for the whole address, stored as 32 for IPv4.
  EXPECT_EQ(static_cast<ipaccess_t *>(pbuf_getat(list, 0))->width, 32);
}

// Loads the general lists from a server.cfg, asks them, then loads an empty file and asks again.
// The second half shows that a refresh replaces the old entries and doesn't add to them.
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
  // The store is discarded before the first check, so the lists must not depend on it after the
  // refresh.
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
  // The count tells two refusals apart: 0 means that no IP_ALLOW entry exists, while a positive
  // count means that the peer is not among them.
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
  // Undoes the DEBUG2 level of SetUp before four threads run checks in a tight loop.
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
        // Starts at -1, so a 0 seen below was written by the call.
        int allowed = -1;
        const int in = ipaccess_globally_allowed(sa(peer), &allowed);
        // A match with a count of 0 would mix the old list with the new count. The consistent
        // pairs here are a match with one entry, or no match with none.
        if (in && allowed == 0) bad++;
        // Either answer is right, depending on the round. The call is there to read the deny list
        // while it is being rebuilt.
        ipaccess_globally_denied(sa(peer));
      }
    });
  }
  // Even rounds write an empty file and odd rounds both lists, so every refresh changes what the
  // checkers should find.
  for (int i = 0; i < 40; i++) {
    kyt::test::write_file(dir.file("server.cfg"),
                          i % 2 ? "IP_ALLOW=10.0.0.0/8\nIP_DENY=10.0.0.5\n" : "");
    dynconf3_t *store = dynconf3_new();
    ASSERT_NE(store, nullptr);
    ipaccess_refresh(store);
    dynconf3_discard(store);
  }
  stop = true;
  // The threads use this function's locals by reference, so they are joined before the count is
  // read and the store is torn down.
  for (std::thread &t : checkers) t.join();
  EXPECT_EQ(bad.load(), 0);
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

}  // namespace

namespace {

// Real accepts of an incoming connector: clients bound to addresses of 10.0.0.0/24, which the
// private namespace's loopback carries, are checked against IP_DENY, IP_ALLOW and ACCESS as the
// instance that accepted them checks them.
class IpAccessAccept : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    c = make("in", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(c);
  }
  // Closes what the rows and the listener left open while c and cc are still usable, so the base
  // class's TearDown comes last.
  void TearDown() override {
    if (cc) fd_abort(cc->FD);
    for (int i = 0; i < c->fd.nfd; i++) close(c->fd.fds[i]);
    fdinfo_clear(&c->fd);
    ipaccess_cleanup();
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Whether the connector admits a client from `from` with these general lines and ACCESS text.
  bool admitted(const std::string &server_cfg, const std::string &access, const char *from) {
    // Each call rewrites the file and publishes a new connector configuration, so no row inherits
    // lists from the one before.
    kyt::test::write_file(dir.file("server.cfg"), server_cfg);
    dynconf3_t *store = dynconf3_new();
    EXPECT_NE(store, nullptr) << server_cfg;
    ipaccess_refresh(store);
    dynconf3_discard(store);
    connectorconf_t *cf = connector_conf_begin(c);
    // An empty text is not parsed, so such a row is decided by the general lists alone.
    if (!access.empty()) accessaddr_parse_to_pbuf(access.c_str(), &cf->aah);
    connector_conf_publish(c);
    connector_conf_unpin();

    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage source = address(from), server = address("10.0.0.1");
    reinterpret_cast<sockaddr_in *>(&server)->sin_port = htons(static_cast<uint16_t>(port));
    // Binding picks the source address that the accepting side sees, which is what the lists are
    // matched against.
    EXPECT_EQ(bind(client, sa(source), sizeof(sockaddr_in)), 0) << from;
    // The kernel completes the handshake from the listen queue, so connect returns before anything
    // accepts and one thread can play both sides.
    EXPECT_EQ(connect(client, sa(server), sizeof(sockaddr_in)), 0) << from;
    // connector_checknet is entered with the connector locked and may release the lock itself. It
    // reports that through `unlocked`, and unlocking a second time would be an error.
    mutex_lock(c->lock);
    int unlocked = 0;
    const int rc = connector_checknet(c->fd.fds[0], cc, &unlocked);
    if (!unlocked) mutex_unlock(c->lock);
    connector_conf_unpin();
    // After a nonzero result the child is released from its connection and unregistered, so that
    // the next row can use the same cc again.
    if (rc) {
      fd_fb_release(cc->FD);
      cc_unregister_instance(cc);
    }
    close(client);
    return rc == 1;
  }

  kyt::test::TempDir dir;
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  // In host byte order. The test sets it once the listener is bound, before the first call of
  // admitted().
  int port = 0;
};

TEST_F(IpAccessAccept, GeneralListsBeforeAccess) {
  KYT_PRIVATE_NAMES();
  const kyt::test::ProcessResult added =
      kyt::test::run_process({"ip", "addr", "add", "10.0.0.1/24", "dev", "lo"});
  ASSERT_EQ(added.status, 0) << added.err;
  kyt::Vbuf any("0");
  // Port "0" lets the kernel choose, and getsockname below finds out which it took. The socket
  // goes into c->fd, where TearDown closes it.
  ASSERT_EQ(tcp_make_listener("10.0.0.1", any.get(), &c->fd), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&bound), &len), 0);
  port = ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);

  const struct {
    const char *server_cfg, *access, *from;
    bool admitted;
    const char *why;
  } rows[] = {
      {"", "10.0.0.0/24", "10.0.0.5", true, "ACCESS covers the network"},
      {"", "10.0.0.4/30", "10.0.0.8", false, "ACCESS does not cover it"},
      {"IP_DENY=10.0.0.5\n", "10.0.0.0/24", "10.0.0.5", false, "IP_DENY before ACCESS"},
      {"IP_DENY=10.0.0.5\n", "10.0.0.0/24", "10.0.0.6", true, "IP_DENY names another host"},
      {"IP_ALLOW=10.0.0.6\n", "10.0.0.5", "10.0.0.6", true, "IP_ALLOW needs no ACCESS"},
      {"IP_ALLOW=10.0.0.6\n", "10.0.0.5", "10.0.0.5", false, "IP_ALLOW set: ACCESS is not enough"},
      {"IP_DENY=10.0.0.0/29\nIP_ALLOW=10.0.0.0/24\n", "", "10.0.0.6", false, "deny before allow"},
      {"IP_DENY=10.0.0.0/29\nIP_ALLOW=10.0.0.0/24\n", "", "10.0.0.9", true, "past the /29"},
      {"", "pair", "10.0.0.8", true, "a name's second address"},
      {"", "pair", "10.0.0.9", false, "no address of the name"},
      {"IP_ALLOW=pair\n", "", "10.0.0.7", true, "a name in IP_ALLOW"},
      {"", "10.0.0.4/40", "10.0.0.4", true, "/40 is the host"},
      {"", "10.0.0.4/40", "10.0.0.5", false, "and no more"},
      {"IP_ALLOW=10.0.0.4/-1\n", "", "10.0.0.5", false, "/-1 is the host, not everything"},
      {"PERMIT_LOCALHOST=1\n", "10.0.0.4", "10.0.0.5", false, "local host means 127.0.0.1"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(admitted(r.server_cfg, r.access, r.from), r.admitted)
        << r.from << " with " << r.server_cfg << "ACCESS=" << r.access << ": " << r.why;
  }
}

}  // namespace
