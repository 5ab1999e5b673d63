// Users and logins: password forms checked against hashes made by independent tools, logins through
// the test line driver's centre, the lock-out and the guessing delay on clocks the test moves,
// session limits, credit refusals, passwords changed by reloads while sessions stay open, automatic
// logins by address and port, client certificates from openssl s_client, and many threads logging
// in while the users are reloaded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorsend.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/deadline.h"
#include "foundation/io.h"
#include "foundation/periodic.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "policy/credit.h"
#include "policy/throttling.h"
#include "support/connectorfixture.h"
#include "support/dbusers.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/sectionfixture.h"
#include "support/tempdir.h"
#include "support/tlscert.h"

namespace {

using kyt::test::LinePeer;
namespace lp = kyt::test::lineproto;

// A tool's output without its line feed; empty (and a failure) when it did not run.
std::string tool(const std::vector<std::string> &argv, const std::string &input = "") {
  const kyt::test::ProcessResult r = kyt::test::run_process(argv, input);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) {
    out.pop_back();
  }
  return out;
}

std::string upper(std::string s) {
  for (char &ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return s;
}

class Access : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    periodic_init();
    c = make("in", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
  }
  void TearDown() override {
    access_set_credit_script(nullptr);
    access_set_guess_limit(0);
    for (connectorchild_t *kid : kids) connector_logout(kid);
    kids.clear();
    periodic_clear();
    ConnectorFixture::TearDown();
  }

  // Reads a users file of these lines into the connector.
  void users(const std::string &lines) {
    kyt::test::write_file(dir.file("users"), lines);
    ASSERT_EQ(accessuser_load(c, dir.file("users").c_str()), 0);
  }
  accessuser_t *user(const char *name) { return accessuserholder_get(c->auh, name); }

  // An instance whose peer is `ip`, not connected.
  connectorchild_t *instance(const char *ip = "127.0.0.1") {
    connectorchild_t *kid = connector_createchild(c);
    {
      kyt::MutexLock guard(kid->userlock);
      ovk_free(kid->remoteip);
      kid->remoteip = xstrdup(ip);
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(&kid->remoteaddr.addr);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &v4->sin_addr);
    kid->remoteaddr.addrlen = sizeof(sockaddr_in);
    kids.push_back(kid);
    return kid;
  }

  int sessions(const char *name) {
    accessuser_t *au = user(name);
    if (!au) return -1;
    kyt::MutexLock guard(au->lock);
    return au->sessions;
  }
  int failedlogins(const char *name) {
    accessuser_t *au = user(name);
    kyt::MutexLock guard(au->lock);
    return au->failedlogins;
  }
  // Restricts a user to connections from `ip`.
  void only_from(const char *name, const char *ip) {
    accessuser_t *au = user(name);
    kyt::MutexLock guard(au->lock);
    pbuf_free(au->access);
    au->access = nullptr;
    if (ip) accessaddr_parse_to_pbuf(ip, &au->access);
  }

  kyt::test::TempDir dir;
  connector_t *c = nullptr;
  std::vector<connectorchild_t *> kids;
};

// Each stored form accepts its password and nothing else; hashes come from md5sum, mkpasswd and
// openssl. A crypt value the library cannot use refuses every password.
TEST_F(Access, PasswordFormsAgainstIndependentHashes) {
  const std::string md5 = upper(tool({"md5sum"}, "s3cret"));
  const std::string sha512 = tool({"mkpasswd", "-m", "sha-512", "s3cret"});
  const std::string yescrypt = tool({"mkpasswd", "-m", "yescrypt", "s3cret"});
  const std::string openssl6 = tool({"openssl", "passwd", "-6", "s3cret"});
  ASSERT_EQ(md5.size(), 32u);
  ASSERT_EQ(sha512.substr(0, 3), "$6$");
  ASSERT_EQ(yescrypt.substr(0, 3), "$y$");
  const struct {
    const char *why;
    std::string crypt, password;
    int md5;
  } rows[] = {
      {"plain", "", "s3cret", 0},
      {"MD5 digest in upper case", "", md5, 1},
      {"SHA-512 crypt from mkpasswd", sha512, "", 0},
      {"yescrypt from mkpasswd", yescrypt, "", 0},
      {"SHA-512 crypt from openssl", openssl6, "", 0},
      {"crypt decides alone: the plain field is ignored", sha512, "other", 0},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(access_password_ok("u", "s3cret", r.crypt.c_str(), r.password.c_str(), r.md5), 1)
        << r.why;
    EXPECT_EQ(access_password_ok("u", "s3cre", r.crypt.c_str(), r.password.c_str(), r.md5), 0)
        << r.why;
    EXPECT_EQ(access_password_ok("u", "s3cret!", r.crypt.c_str(), r.password.c_str(), r.md5), 0)
        << r.why;
    EXPECT_EQ(access_password_ok("u", "", r.crypt.c_str(), r.password.c_str(), r.md5), 0) << r.why;
  }
  for (const char *bad : {"$6$", "*", "$9$salt$hash", "s3cret"}) {
    EXPECT_EQ(access_password_ok("u", "s3cret", bad, "s3cret", 0), 0) << bad;
  }
  EXPECT_EQ(count("s3cret"), 0u) << "no password or hash in any log line";
  EXPECT_GE(count("crypt for user `u' failed with errno"), 1u);
}

// Logins through the line driver's centre: each answer is the connector's login decision.
TEST_F(Access, LoginsThroughTheLineDriver) {
  const std::string md5 = upper(tool({"md5sum"}, "m5pass"));
  const std::string sha512 = tool({"mkpasswd", "-m", "sha-512", "cryptpw"});
  users("alice s3cret\nbob md5:" + md5 + "\ncarol unused\n");
  {
    accessuser_t *carol = user("carol");
    carol->crypt_password = xstrdup(sha512.c_str());
  }
  kyt::test::linedriver_install(c);
  connectorchild_t *kid = connector_createchild(c);
  kids.push_back(kid);
  kyt::test::LoopbackListener listener;
  LinePeer peer(LinePeer::Role::kClient, listener.port());
  const int fd = listener.accept_one();
  ASSERT_GE(fd, 0);
  cc_new_connection(kid, fd);
  {
    kyt::MutexLock guard(kid->userlock);
    kid->remoteip = xstrdup("127.0.0.1");
  }
  cc_setstate(kid, OVKTHREADSTATE_CONNECTED);
  connectorthread_t *reader = connectorthread_create(kid, CT_ROLE_READER);
  connectorthread_t *writer = connectorthread_create(kid, CT_ROLE_WRITER);
  const struct {
    const char *user, *password;
    int status;
  } rows[] = {
      {"alice", "s3cret", 0},   {"alice", "S3cret", 3},  {"bob", "m5pass", 0},
      {"bob", "M5PASS", 3},     {"carol", "cryptpw", 0}, {"carol", "unused", 3},
      {"mallory", "s3cret", 3},
  };
  for (const auto &r : rows) {
    const int trn = peer.send_login(r.user, r.password);
    int rc = -1;
    for (int i = 0; i < 100 && rc == -1; i++) {
      deadline_t d;
      deadline_init_usecs(0, 50000, &d);
      rc = c->func_readoperation(reader, &d);
    }
    connector_send_replies(writer);
    const auto answer = peer.wait_answer(trn);
    ASSERT_TRUE(answer) << r.user << " " << r.password;
    EXPECT_EQ(answer->status, r.status) << r.user << " " << r.password;
    if (r.status == 0) {
      kyt::MutexLock guard(kid->userlock);
      ASSERT_NE(kid->au, nullptr);
      EXPECT_STREQ(kid->au->user, r.user);
    }
    EXPECT_EQ(sessions("alice") + sessions("bob") + sessions("carol"), r.status == 0 ? 1 : 0)
        << "every login, refused or not, first logs out the user before";
  }
  EXPECT_EQ(events("in", "LOGIN"), std::size(rows));
  connector_logout(kid);
  connectorthread_free(reader);
  connectorthread_free(writer);
  fd_wakeup(kid->FD);
  kyt::test::linedriver_uninstall(c);
}

// A connector without users lets an empty name in without a user and refuses any name.
TEST_F(Access, ConnectorWithoutUsers) {
  connectorchild_t *kid = instance();
  EXPECT_EQ(accessuser_login(kid, "", ""), 0);
  EXPECT_EQ(cc_getstate(kid), OVKTHREADSTATE_BOUND);
  EXPECT_EQ(accessuser_login(kid, "alice", "x"), 10);
  EXPECT_EQ(count("accessuser_login2: Access denied on connector in from IP 127.0.0.1 by "
                  "username alice"),
            1u);
}

// Three counted refusals lock the user for a minute; the right password inside is refused and not
// counted; the first success after it resets the count, and three more failures lock it again.
// Wrong passwords are never counted.
TEST_F(Access, LockOutAfterThreeCountedFailures) {
  users("alice s3cret\n");
  connectorchild_t *kid = instance("127.0.0.1");
  for (int i = 0; i < 5; i++) EXPECT_EQ(accessuser_login(kid, "alice", "wrong"), 3);
  EXPECT_EQ(failedlogins("alice"), 0) << "wrong passwords never count";
  log.advance_monotonic(120 * kyt::test::FakeClocks::kSecond);  // past any guessing delay

  only_from("alice", "10.9.9.9");
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(accessuser_login(kid, "alice", "s3cret"), 10);
    EXPECT_EQ(failedlogins("alice"), i);
  }
  EXPECT_EQ(user("alice")->lockeduntil, log.now() + 60);
  EXPECT_EQ(count("Third failed login for alice"), 1u);
  only_from("alice", nullptr);
  log.advance(59);
  EXPECT_EQ(accessuser_login(kid, "alice", "s3cret"), 10) << "locked out";
  EXPECT_EQ(failedlogins("alice"), 3) << "a refusal inside the lock-out is not counted";
  log.advance(2);
  EXPECT_EQ(accessuser_login(kid, "alice", "s3cret"), 0);
  EXPECT_EQ(failedlogins("alice"), 0);
  connector_logout(kid);

  only_from("alice", "10.9.9.9");
  for (int i = 0; i < 3; i++) EXPECT_EQ(accessuser_login(kid, "alice", "s3cret"), 10);
  EXPECT_EQ(user("alice")->lockeduntil, log.now() + 60) << "locks again";
  // Failures after the lock-out ended lock again at once (the count stays at 3 or more).
  log.advance(61);
  EXPECT_EQ(accessuser_login(kid, "alice", "s3cret"), 10);
  EXPECT_EQ(user("alice")->lockeduntil, log.now() + 60);
  EXPECT_EQ(sessions("alice"), 0);
}

// From the third refusal for credentials in a row a (user, address) pair waits 1 s, then 2 s, ...
// up to 60 s; attempts inside are refused unchecked; other pairs go on; a success clears it.
TEST_F(Access, GuessingDelayPerUserAndAddress) {
  users("alice s3cret\nbob b0b\n");
  connectorchild_t *guesser = instance("127.0.0.1");
  connectorchild_t *other_ip = instance("127.0.0.2");
  constexpr long long kMs = kyt::test::FakeClocks::kSecond / 1000;
  for (int i = 0; i < 3; i++) EXPECT_EQ(accessuser_login(guesser, "alice", "guess"), 3);
  const size_t checked = count("User alice incorrect password");
  EXPECT_EQ(checked, 3u);
  EXPECT_EQ(accessuser_login(guesser, "alice", "s3cret"), 3) << "inside the delay";
  EXPECT_EQ(count("User alice incorrect password"), checked) << "refused unchecked";
  EXPECT_EQ(accessuser_login(other_ip, "alice", "s3cret"), 0) << "another address";
  EXPECT_EQ(accessuser_login(guesser, "bob", "b0b"), 0) << "another user";
  log.advance_monotonic(999 * kMs);
  EXPECT_EQ(accessuser_login(guesser, "alice", "s3cret"), 3);
  log.advance_monotonic(1 * kMs);
  EXPECT_EQ(accessuser_login(guesser, "alice", "guess"), 3) << "checked: the delay doubles";
  log.advance_monotonic(1999 * kMs);
  EXPECT_EQ(accessuser_login(guesser, "alice", "s3cret"), 3);
  log.advance_monotonic(1 * kMs);
  // Doubling stops at a minute.
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(accessuser_login(guesser, "alice", "guess"), 3);
    log.advance_monotonic(60000 * kMs);
  }
  EXPECT_EQ(accessuser_login(guesser, "alice", "guess"), 3);
  log.advance_monotonic(59999 * kMs);
  EXPECT_EQ(accessuser_login(guesser, "alice", "s3cret"), 3);
  log.advance_monotonic(1 * kMs);
  EXPECT_EQ(accessuser_login(guesser, "alice", "s3cret"), 0) << "checked again after a minute";
  connector_logout(guesser);
  EXPECT_EQ(accessuser_login(guesser, "alice", "guess"), 3);
  EXPECT_EQ(accessuser_login(guesser, "alice", "s3cret"), 0) << "the success cleared the pair";
  EXPECT_EQ(failedlogins("alice"), 0) << "no guess counts towards the lock-out";
}

// The table of pairs is bounded: the pair touched longest ago is forgotten first.
TEST_F(Access, GuessingTableIsBounded) {
  users("alice s3cret\n");
  access_set_guess_limit(2);
  connectorchild_t *a = instance("127.0.0.1");
  connectorchild_t *b = instance("127.0.0.2");
  connectorchild_t *d = instance("127.0.0.3");
  for (int i = 0; i < 3; i++) EXPECT_EQ(accessuser_login(a, "alice", "guess"), 3);
  EXPECT_EQ(accessuser_login(b, "alice", "guess"), 3);
  EXPECT_EQ(accessuser_login(d, "alice", "guess"), 3);
  EXPECT_EQ(accessuser_login(a, "alice", "s3cret"), 0) << "the oldest pair made room";
}

// maxsessions 2: the third login is refused with one line, then summarised; a credit refusal
// leaves the sessions as they were.
TEST_F(Access, SessionLimitAndCreditRefusal) {
  users("alice s3cret\n");
  user("alice")->maxsessions = 2;
  connectorchild_t *one = instance(), *two = instance(), *three = instance();
  EXPECT_EQ(accessuser_login(one, "alice", "s3cret"), 0);
  EXPECT_EQ(accessuser_login(two, "alice", "s3cret"), 0);
  EXPECT_EQ(accessuser_login(three, "alice", "s3cret"), 10);
  EXPECT_EQ(accessuser_login(three, "alice", "s3cret"), 10);
  EXPECT_EQ(count("Already have 2 sessions for user alice"), 1u) << "then summarised";
  EXPECT_EQ(sessions("alice"), 2);
  connector_logout(two);

  access_set_credit_script([](connectorchild_t *, accessuser_t *, int, const char *column) {
    return std::string(column) == "sms" ? 16 : 0;
  });
  EXPECT_EQ(accessuser_login2(three, "alice", "s3cret", nullptr, 0, "sms"), 16);
  EXPECT_EQ(sessions("alice"), 1);
  EXPECT_EQ(count("accessuser_login2: Invalid credits on connector in"), 1u);
  EXPECT_EQ(cc_getstate(three), OVKTHREADSTATE_IDLE);
  EXPECT_EQ(accessuser_login2(three, "alice", "s3cret", nullptr, ACCESS_LOGIN_NOLOG, "mms"), 0);
  EXPECT_EQ(sessions("alice"), 2);
}

// A password changed over three reloads: open sessions stay on their records, new logins need the
// newest password, and each retired record goes with its last session.
TEST_F(Access, PasswordChangedOverReloadsWithSessionsOpen) {
  std::vector<connectorchild_t *> open;
  for (int v = 1; v <= 3; v++) {
    users("alice pw" + std::to_string(v) + "\n");
    for (int old = 1; old < v; old++) {
      EXPECT_EQ(accessuser_login(instance(), "alice", ("pw" + std::to_string(old)).c_str()), 3)
          << "an old password while its session lasts";
    }
    log.advance_monotonic(120 * kyt::test::FakeClocks::kSecond);
    connectorchild_t *kid = instance();
    ASSERT_EQ(accessuser_login(kid, "alice", ("pw" + std::to_string(v)).c_str()), 0);
    open.push_back(kid);
  }
  users("alice pw4\n");
  EXPECT_EQ(accessuserholder_retired(c->auh), 3);
  for (connectorchild_t *kid : open) {
    kyt::MutexLock guard(kid->userlock);
    EXPECT_NE(kid->au, nullptr) << "still logged in";
  }
  connector_logout(open[1]);
  EXPECT_EQ(accessuserholder_retired(c->auh), 2);
  connector_logout(open[0]);
  connector_logout(open[2]);
  EXPECT_EQ(accessuserholder_retired(c->auh), 0);
  EXPECT_EQ(sessions("alice"), 0);
}

// Automatic login passes the checks a login would: a user bound to a certificate never logs in
// by address over plain TCP, and a full session limit leaves the client to log in itself.
TEST_F(Access, AutomaticLoginChecksCertificateAndSessions) {
  users("a pa\nd pd\n");
  EXPECT_EQ(accessuserholder_add_authip(c->auh, "10.0.0.1", 0, user("a"), nullptr), 0);
  EXPECT_EQ(accessuserholder_add_authip(c->auh, "10.0.0.8", 0, user("d"), nullptr), 0);
  const auto who = [&](const char *ip) {
    connectorchild_t *kid = instance(ip);
    access_autologin(kid, 1);
    kyt::MutexLock guard(kid->userlock);
    return std::string(kid->au ? kid->au->user : "");
  };
  user("d")->cert_fp = xstrdup("00112233445566778899AABBCCDDEEFF00112233");
  EXPECT_EQ(who("10.0.0.8"), "") << "plain TCP has no certificate";
  EXPECT_EQ(sessions("d"), 0);
  user("a")->maxsessions = 1;
  EXPECT_EQ(who("10.0.0.1"), "a");
  EXPECT_EQ(who("10.0.0.1"), "") << "the one session is taken";
  EXPECT_EQ(sessions("a"), 1);
}

// AUTHIP on real accepts: clients bound to 10.0.0.1 on the loopback of a private network, from a
// chosen source port and from another one.
TEST_F(Access, AutomaticLoginOnAccept) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const kyt::test::ProcessResult added =
      kyt::test::run_process({"ip", "addr", "add", "10.0.0.1/8", "dev", "lo"});
  ASSERT_EQ(added.status, 0) << added.err;
  users("a pa\nb pb\n");
  ASSERT_EQ(accessuserholder_add_authip(c->auh, "10.0.0.1", 2775, user("a"), nullptr), 0);
  ASSERT_EQ(accessuserholder_add_authip(c->auh, "10.0.0.1", 0, user("b"), nullptr), 0);
  kyt::Vbuf port("0");
  ASSERT_EQ(tcp_make_listener("10.0.0.1", port.get(), &c->fd), 0);
  sockaddr_in listening{};
  socklen_t len = sizeof listening;
  getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&listening), &len);
  for (const auto &[source_port, expected] : {std::pair{2775, "a"}, std::pair{2776, "b"}}) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(source_port));
    inet_pton(AF_INET, "10.0.0.1", &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&listening), sizeof listening), 0);
    connectorchild_t *kid = connector_createchild(c);
    kids.push_back(kid);
    mutex_lock(c->lock);
    int unlocked = 0;
    EXPECT_EQ(connector_checknet(c->fd.fds[0], kid, &unlocked), 1);
    if (!unlocked) mutex_unlock(c->lock);
    connector_conf_unpin();
    {
      kyt::MutexLock guard(kid->userlock);
      ASSERT_NE(kid->au, nullptr) << source_port;
      EXPECT_STREQ(kid->au->user, expected);
    }
    EXPECT_EQ(cc_getstate(kid), OVKTHREADSTATE_BOUND);
    connector_logout(kid);
    fd_abort(kid->FD);
    close(fd);
  }
  EXPECT_EQ(count("logging in a automagically"), 1u);
}

// Users routing to connectors that do not exist are named once the connectors are configured.
TEST_F(Access, VerifyNamesUndefinedRoutes) {
  users("alice pw\nbob pw\n");
  user("alice")->route = xstrdup("nosuch");
  user("bob")->routedlr = xstrdup("in");
  user("bob")->routesat = xstrdup("gone");
  accessuser_verify(c->auh);
  EXPECT_EQ(count("Route to undefined connector nosuch for user alice"), 1u);
  EXPECT_EQ(count("Route SAT replies to undefined connector gone for user bob"), 1u);
  EXPECT_EQ(count("undefined connector in "), 0u);
}

// Many threads log in and out while the users are reloaded; every session is given back.
TEST_F(Access, LoginsDuringReloads) {
  users("alice s3cret\nbob b0b\n");
  constexpr int kThreads = 16;
  std::vector<connectorchild_t *> mine;
  for (int i = 0; i < kThreads; i++) mine.push_back(instance());
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      const bool a = i % 2 == 0;
      while (!stop.load()) {
        if (accessuser_login(mine[i], a ? "alice" : "bob", a ? "s3cret" : "b0b") == 0) ok++;
        connector_logout(mine[i]);
      }
    });
  }
  for (int r = 0; r < 100; r++) users("alice s3cret\nbob b0b\n");
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(accessuserholder_retired(c->auh), 0);
  EXPECT_EQ(sessions("alice"), 0);
  EXPECT_EQ(sessions("bob"), 0);
}

// A user bound to a certificate logs in only over TLS with that very certificate.
TEST_F(Access, ClientCertificateFromOpensslClient) {
  const kyt::test::TestPki &pki = kyt::test::shared_test_pki();
  const std::string fp =
      tool({"openssl", "x509", "-in", pki.client_cert, "-noout", "-fingerprint", "-sha1"});
  std::string hex;
  for (char ch : fp.substr(fp.find('=') + 1)) {
    if (ch != ':') hex += ch;
  }
  ASSERT_EQ(hex.size(), 40u);
  users("alice s3cret\n");
  user("alice")->cert_fp = xstrdup(hex.c_str());
  const std::string both = dir.file("both-ca.pem");
  kyt::test::write_file(both, kyt::test::read_file(pki.ca) + kyt::test::read_file(pki.other_ca));
  sslinfo_t *asking = ssl_init(pki.server.c_str(), nullptr, both.c_str(), 0, 0);
  sslinfo_t *not_asking = ssl_init(pki.server.c_str(), nullptr, nullptr, 0, 0);
  ASSERT_NE(asking, nullptr);
  ASSERT_NE(not_asking, nullptr);
  ssl_set_handshake_wait(20, 100);
  const struct {
    const char *why;
    sslinfo_t *server;
    std::string cert, key;
    int status;
  } rows[] = {
      {"the right certificate", asking, pki.client_cert, pki.client_key, 0},
      {"another CA's certificate", asking, pki.other_client_cert, pki.other_client_key, 10},
      {"TLS without a certificate", not_asking, pki.client_cert, pki.client_key, 10},
      {"plain TCP", nullptr, "", "", 10},
  };
  for (const auto &r : rows) {
    kyt::test::LoopbackListener listener;
    std::unique_ptr<kyt::test::BackgroundProcess> client;
    int plain = -1;
    if (r.server) {
      client = std::make_unique<kyt::test::BackgroundProcess>(
          std::vector<std::string>{"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(listener.port()), "-cert", r.cert,
                                   "-key", r.key, "-quiet"},
          dir.file("s_client.out"));
    } else {
      plain = kyt::test::connect_loopback(listener.port());
    }
    connectorchild_t *kid = instance();
    const int fd = listener.accept_one();
    ASSERT_GE(fd, 0) << r.why;
    cc_new_connection(kid, fd);
    if (r.server) {
      ASSERT_EQ(fd_ssl_new(kid->FD, r.server, 0, nullptr, nullptr, nullptr, nullptr), 1) << r.why;
    }
    EXPECT_EQ(accessuser_login(kid, "alice", "s3cret"), r.status) << r.why;
    connector_logout(kid);
    fd_fb_release(kid->FD);
    if (plain >= 0) close(plain);
  }
  EXPECT_EQ(count("Invalid SSL certificate for user `alice'"), 3u);
  EXPECT_EQ(failedlogins("alice"), 3) << "a certificate refusal counts";
  sslinfo_free(asking);
  sslinfo_free(not_asking);
}

// ---- Database users ----

class DbLogins : public kyt::test::DbUsers {
 protected:
  DbLogins() { profile = "INSTANCES=1\n"; }
  void SetUp() override {
    DbUsers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    periodic_init();
  }
  void TearDown() override {
    if (opened) periodic_clear();
    DbUsers::TearDown();
  }
  accessuser_t *attached(connectorchild_t *kid) {
    kyt::MutexLock guard(kid->userlock);
    return kid->au;
  }
};

// The lock-out with the database's counters: counted refusals are written back and read again
// by the next login; wrong passwords never count.
TEST_F(DbLogins, LockOutWithDatabaseCounters) {
  add_user("alice", "password='s3cret'", "connector='*', ipstr='10.9.9.9', ipwidth=32");
  constexpr long long kMinute = 60 * kyt::test::FakeClocks::kSecond;
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(accessuser_login(instance(), "alice", "wrong"), 10);
    log.advance_monotonic(kMinute);
  }
  EXPECT_EQ(value("SELECT failedlogins FROM kyt_kytuser"), "0") << "wrong passwords never count";
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(accessuser_login(instance(), "alice", "s3cret"), 10) << "from another address";
    EXPECT_EQ(value("SELECT failedlogins FROM kyt_kytuser"), std::to_string(i));
  }
  EXPECT_EQ(value("SELECT lastipstr FROM kyt_kytuser"), "10.0.0.1");
  EXPECT_NE(value("SELECT lastfailedlogin FROM kyt_kytuser"), "");
  const std::string locked = value("SELECT lockeduntil FROM kyt_kytuser");
  EXPECT_EQ(locked.size(), 19u) << locked;

  sql("UPDATE kyt_kytuseraccess SET ipstr='10.0.0.1'");
  log.advance(30);
  EXPECT_EQ(accessuser_login(instance(), "alice", "s3cret"), 10) << "locked";
  EXPECT_EQ(value("SELECT failedlogins FROM kyt_kytuser"), "3") << "not counted";
  log.advance(31);
  EXPECT_EQ(accessuser_login(instance(), "alice", "s3cret"), 0);
  EXPECT_EQ(value("SELECT failedlogins FROM kyt_kytuser"), "0");
  EXPECT_NE(value("SELECT lastlogin FROM kyt_kytuser"), "");
}

// A held database user serves new logins only after the row accepted the password; the row's
// new password works at once while an old session lasts, the old one no more. The temporary user
// goes with its last session and is read again by the next login.
TEST_F(DbLogins, HeldUserPasswordChecksTheRow) {
  add_user("alice", "password='old'");
  connectorchild_t *first = instance();
  ASSERT_EQ(accessuser_login(first, "alice", "old"), 0);
  accessuser_t *held = attached(first);
  sql("UPDATE kyt_kytuser SET password='new'");
  EXPECT_EQ(accessuser_login(instance(), "alice", "old"), 10) << "the row decides";
  connectorchild_t *second = instance();
  ASSERT_EQ(accessuser_login(second, "alice", "new"), 0);
  EXPECT_EQ(attached(second), held) << "the held record serves the session";
  {
    kyt::MutexLock guard(held->lock);
    EXPECT_EQ(held->sessions, 2);
  }
  connector_logout(first);
  connector_logout(second);
  EXPECT_EQ(accessuserholder_count(c->auh), 0) << "freed at its last session";
  EXPECT_EQ(accessuser_login(second, "alice", "new"), 0) << "read again";

  // A lookup by name holds a record read without password: it never decides a login.
  accessuser_t *looked_up = accessuser_getau(first, "alice");
  ASSERT_NE(looked_up, nullptr);
  EXPECT_EQ(accessuser_login(instance(), "alice", ""), 10);
  EXPECT_EQ(accessuser_login(instance(), "alice", "wrong"), 10);
  accessuser_release(first, looked_up);
}

// A user with the impersonation bit acts as the user it names; one without it stays itself; an
// unknown name refuses the login.
TEST_F(DbLogins, Impersonation) {
  add_user("root", "password='r', usergroup='INTERNAL'");
  add_user("admin", "password='a', usergroup='ADMIN'");
  add_user("bob", "password='b'", "");
  const auto as = [&](const char *user, const char *password, const char *other) {
    connectorchild_t *kid = instance();
    const int rc = accessuser_login2(kid, user, password, other, 0, nullptr);
    accessuser_t *au = attached(kid);
    return std::to_string(rc) + " " + (au ? au->user : "");
  };
  EXPECT_EQ(as("root", "r", "bob"), "0 bob") << "read by name, without password or IP rows";
  EXPECT_EQ(as("admin", "a", "bob"), "0 admin") << "ADMIN lacks the bit";
  EXPECT_EQ(as("root", "r", "nobody"), "10 ");
  EXPECT_EQ(as("root", "wrong", "bob"), "10 ");
  EXPECT_EQ(count("impersonate `bob'"), 1u);
}

// While a user's receive throttle sleeps, another session of the user logs in and passes its
// credit check: the sleep holds neither the instance's user lock nor the user's.
TEST_F(DbLogins, AnotherSessionLogsInWhileTheUsersThrottleSleeps) {
  add_user("alice", "password='s3cret', throughput=0, creditssend=5");
  connectorchild_t *first = instance();
  ASSERT_EQ(accessuser_login(first, "alice", "s3cret"), 0);
  ASSERT_EQ(throttle_getspeed(attached(first)->throttle, THROTTLETYPE_RECEIVE), 1);
  static std::atomic<int> asleep{0};
  static std::atomic<bool> woken{false}, woken_asleep{false};
  asleep = 0;
  woken = woken_asleep = false;
  throttle_set_sleep([](int) {
    asleep++;
    woken_asleep = kyt::test::eventually([] { return woken.load(); });
  });
  throttle_control_cc(first);  // one message every two seconds: the first passes
  std::thread sleeper([&] { throttle_control_cc(first); });
  ASSERT_TRUE(kyt::test::eventually([] { return asleep.load() == 1; }));
  connectorchild_t *second = instance();
  EXPECT_EQ(accessuser_login(second, "alice", "s3cret"), 0);
  EXPECT_EQ(access_checkcredit_for_pdus(second, 1, "creditssend"), 0);
  woken = true;
  sleeper.join();
  throttle_set_sleep(nullptr);
  EXPECT_TRUE(woken_asleep) << "the login and the check went on while the throttle slept";
}

// A flood by a database user locks the user in its row for 30 seconds from the database's time.
TEST_F(DbLogins, AFloodLocksTheUserForThirtySeconds) {
  add_user("alice", "password='s3cret'");
  connectorchild_t *kid = instance();
  ASSERT_EQ(accessuser_login(kid, "alice", "s3cret"), 0);
  flood_t *f = flood_from_string("60:3");
  connector_conf_begin(c)->flood_filter = f;
  connector_conf_publish(c);
  connector_conf_unpin();
  QE *qe = qe_create();
  qe_option_replace(qe, DORV_KEY_DESTADDR, "4670001");
  for (int i = 0; i < 3; i++) EXPECT_EQ(flood_isok(kid, qe, 5000 + i), 0);
  EXPECT_EQ(value("SELECT lockeduntil IS NULL FROM kyt_kytuser"), "1");
  EXPECT_EQ(flood_isok(kid, qe, 5003), 8);
  qe_free(qe);
  const std::string ahead =
      value("SELECT TIMESTAMPDIFF(SECOND, NOW(), lockeduntil) FROM kyt_kytuser");
  EXPECT_TRUE(ahead == "29" || ahead == "30") << ahead;
}

}  // namespace
