// What an incoming instance does with a connection it accepts, on real loopback sockets: the
// general IP_DENY and IP_ALLOW lists and the connector's ACCESS, IPv6 peers with their whole
// address, a TLS-only connector against openssl s_client and a plain client, running out of
// descriptors; and the checks around a configuration pass (references, retry values, a failure
// the reader recorded).
#include "connector/connectorcheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorlists.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/io.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "policy/accesstype.h"
#include "support/connectorfixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/timing.h"
#include "support/tlscert.h"

namespace {

// A client socket connected to host:port (numeric), or -1.
int connect_to(const std::string &host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  auto v4 = reinterpret_cast<sockaddr_in *>(&ss);
  auto v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  int family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else {
    family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return -1;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed the connection within a second (after whatever it sent last, such as
// a TLS alert; closing with unread input resets the connection).
bool closed_by_peer(int fd) {
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b[256];
  ssize_t n;
  while ((n = recv(fd, b, sizeof b, 0)) > 0) {
  }
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

int bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

class Accept : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    c = make("in", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(c);
  }
  void TearDown() override {
    if (cc) fd_abort(cc->FD);
    ipaccess_cleanup();
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Listens on host at a port the kernel chooses; the port.
  int listen_on(const char *host) {
    kyt::Vbuf port("0");
    for (int i = 0; i < c->fd.nfd; i++) close(c->fd.fds[i]);
    fdinfo_clear(&c->fd);
    if (tcp_make_listener(host, port.get(), &c->fd) != 0) return 0;
    return bound_port(c->fd.fds[0]);
  }

  // The general lists from these server.cfg lines.
  void general(const std::string &lines) {
    kyt::test::write_file(dir.file("server.cfg"), lines);
    dynconf3_t *store = dynconf3_new();
    ASSERT_NE(store, nullptr) << lines;
    ipaccess_refresh(store);
    dynconf3_discard(store);
  }

  // Publishes a configuration with this ACCESS text (empty: none) and TLS context (taken over).
  void configure(const std::string &access, sslinfo_t *ssl = nullptr) {
    connectorconf_t *cf = connector_conf_begin(c);
    if (!access.empty()) accessaddr_parse_to_pbuf(access.c_str(), &cf->aah);
    cf->sslinfo = ssl;
    connector_conf_publish(c);
    connector_conf_unpin();
  }

  // connector_checknet as an instance calls it: with the accepting lock, released once.
  int check() {
    mutex_lock(c->lock);
    int unlocked = 0;
    const int rc = connector_checknet(c->fd.fds[0], cc, &unlocked);
    if (rc) {
      EXPECT_EQ(unlocked, 1) << "released once a session starts";
    }
    if (!unlocked) mutex_unlock(c->lock);
    connector_conf_unpin();
    return rc;
  }

  // Connection lines of the PDU log that hold both texts.
  size_t pdu_lines(const std::string &a, const std::string &b) const {
    size_t n = 0;
    for (const std::string &line : log.lines("pdu.in")) {
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    }
    return n;
  }

  std::string remoteip() {
    kyt::MutexLock guard(cc->userlock);
    return cc->remoteip ? cc->remoteip : "";
  }

  kyt::test::TempDir dir;
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
};

TEST_F(Accept, GeneralListsAndAccess) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const int port = listen_on("127.0.0.1");
  ASSERT_GT(port, 0);
  const struct {
    const char *server_cfg;
    const char *access;
    int admitted;
    bool general_line;  // the rejection reaches the general file (INFO or worse)
    const char *why;
  } rows[] = {
      {"", "", 1, false, "no list at all"},
      {"", "127.0.0.0/8", 1, false, "ACCESS covers the peer"},
      {"", "10.0.0.1 ::1", 0, true, "ACCESS does not cover it: refused at WARNING"},
      {"IP_DENY=127.0.0.1\n", "127.0.0.1", 0, false, "deny wins, reported at DEBUG only"},
      {"IP_ALLOW=10.0.0.0/8\n", "127.0.0.1", 0, true, "IP_ALLOW set and not covering"},
      {"IP_ALLOW=127.0.0.1\n", "10.0.0.1", 1, false, "globally allowed beats ACCESS"},
      {"IP_ALLOW=127.0.0.1\nIP_DENY=127.0.0.0/8\n", "", 0, false, "deny before allow"},
  };
  size_t general_before = 0;
  for (const auto &r : rows) {
    general(r.server_cfg);
    configure(r.access);
    const int client = connect_to("127.0.0.1", port);
    ASSERT_GE(client, 0);
    const size_t rejected = count("Connection from 127.0.0.1 rejected.");
    EXPECT_EQ(check(), r.admitted) << r.why;
    EXPECT_EQ(count("Connection from 127.0.0.1 rejected."), rejected + (r.admitted ? 0 : 1))
        << r.why;
    const size_t general_now = count_general("Connection from 127.0.0.1 rejected.");
    EXPECT_EQ(general_now, general_before + (r.general_line ? 1 : 0)) << r.why;
    general_before = general_now;
    if (r.admitted) {
      EXPECT_EQ(remoteip(), "127.0.0.1") << r.why;
      EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_BOUND) << "no users: no login needed";
      EXPECT_EQ(cc->sessionid, 1) << "counted as busy";
      fd_fb_release(cc->FD);
      cc_unregister_instance(cc);
    } else {
      EXPECT_TRUE(closed_by_peer(client)) << r.why;
      EXPECT_EQ(remoteip(), "") << r.why;
    }
    close(client);
  }
  // With users (also those an earlier pass loaded) a session starts unauthenticated: it must log
  // in.
  kyt::test::write_file(dir.file("users"), "alice s3cret\n");
  ASSERT_EQ(accessuser_load(c, "users"), 0);
  general("");
  configure("");
  const int client = connect_to("127.0.0.1", port);
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_CONNECTED);
  fd_fb_release(cc->FD);
  cc_unregister_instance(cc);
  close(client);
  EXPECT_EQ(count("IP_ALLOWED is set, but remote address 127.0.0.1 is not covered"), 1u);
  EXPECT_EQ(count("remote address 127.0.0.1 is globally allowed"), 1u);
  size_t refused_events = 0;
  for (const std::string &line : log.lines("connector.in")) {
    refused_events += line.find("CONNECT ERR (info=\"10 127.0.0.1\")") != std::string::npos;
  }
  EXPECT_EQ(refused_events, 4u);
  EXPECT_EQ(pdu_lines("(in,0) Incoming connection from 127.0.0.1:", " rejected with DORV error 10"),
            4u);
  EXPECT_EQ(
      pdu_lines("(in,0) Incoming connection from 127.0.0.1:", " accepted, handled by thread "), 4u);
}

// An IPv6 peer keeps its whole address text, as long as it is, and is checked by its address.
TEST_F(Accept, Ipv6PeerWithItsWholeAddress) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const std::string longest = "2001:db8:1234:5678:9abc:def0:1234:5678";
  const kyt::test::ProcessResult added =
      kyt::test::run_process({"ip", "-6", "addr", "add", longest + "/128", "dev", "lo", "nodad"});
  ASSERT_EQ(added.status, 0) << added.err;
  const struct {
    const char *host;
    const char *access;
    int admitted;
  } rows[] = {
      {"::1", "::1", 1},
      {longest.c_str(), "2001:db8::/32", 1},
      {longest.c_str(), "2001:db8:1234:5678:9abc:def0:1234:5679", 0},
      {longest.c_str(), "32.1.13.184/32", 0},
  };
  for (const auto &r : rows) {
    const int port = listen_on(r.host);
    ASSERT_GT(port, 0) << r.host;
    configure(r.access);
    // The kernel may route to the new address a moment after adding it (and after bringing the
    // namespace's loopback up): until then the network is unreachable.
    int client = -1;
    kyt::test::eventually([&] {
      client = connect_to(r.host, port);
      return client >= 0 || errno != ENETUNREACH;
    });
    ASSERT_GE(client, 0) << r.host << ": " << std::strerror(errno);
    EXPECT_EQ(check(), r.admitted) << r.host << " " << r.access;
    if (r.admitted) {
      EXPECT_EQ(remoteip(), r.host);
      fd_fb_release(cc->FD);
      cc_unregister_instance(cc);
    }
    close(client);
  }
  EXPECT_EQ(count("Connection from " + longest + " rejected."), 2u);
  EXPECT_EQ(
      pdu_lines("Incoming connection from [" + longest + "]:", " rejected with DORV error 10"), 2u);
  EXPECT_EQ(pdu_lines("Incoming connection from [::1]:", " accepted"), 1u);
}

// A connector with a TLS context and tls 0 speaks TLS from the first byte: openssl s_client gets a
// session (checking the certificate), a plain client is refused.
TEST_F(Accept, TlsOnlyConnector) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const kyt::test::TestPki &pki = kyt::test::shared_test_pki();
  ssl_set_handshake_wait(20, 100);
  const int port = listen_on("127.0.0.1");
  ASSERT_GT(port, 0);
  configure("", ssl_init(pki.server.c_str(), nullptr, nullptr, 0, 0));
  ASSERT_NE(connector_conf(c)->sslinfo, nullptr);
  connector_conf_unpin();

  kyt::test::BackgroundProcess client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", pki.ca,
       "-verify_return_error", "-servername", "localhost", "-quiet"},
      dir.file("s_client.out"));
  ASSERT_TRUE(client.started());
  EXPECT_EQ(check(), 1) << client.output();
  kyt::Vbuf hello("hello over TLS\n");
  EXPECT_EQ(fd_write_vbuf(cc->FD, hello.get()), 0);
  EXPECT_TRUE(client.wait_for_output("hello over TLS")) << client.output();
  fd_fb_release(cc->FD);
  cc_unregister_instance(cc);

  const int plain = connect_to("127.0.0.1", port);
  ASSERT_GE(plain, 0);
  const char text[] = "hello in clear\r\n";
  ASSERT_EQ(send(plain, text, sizeof text - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof text - 1));
  EXPECT_EQ(check(), 0);
  EXPECT_TRUE(closed_by_peer(plain));
  close(plain);
  EXPECT_EQ(count("Connection from 127.0.0.1 rejected."), 1u);
  EXPECT_EQ(pdu_lines(" accepted, using SSL protocol `TLSv1.3: ", "', handled by thread "), 1u)
      << "the protocol version in the connection line";
  EXPECT_EQ(pdu_lines("Incoming connection from 127.0.0.1:", " rejected with DORV error 10"), 1u);
  EXPECT_EQ(cc->sessionid, 0) << "a failed handshake leaves the instance free";
  EXPECT_EQ(remoteip(), "");
  ssl_set_handshake_wait(10, 1000);
}

// Out of descriptors, accept fails with EMFILE: logged, a pause, and the instance polls again;
// the waiting connection is taken once descriptors are free. In a process of its own, whose
// descriptor limit is lowered.
TEST_F(Accept, OutOfDescriptors) {
  if (const char *role = kyt::test::test_child_role()) {
    // The child: role "emfile <report file>".
    std::istringstream words(role);
    std::string what, report_file;
    words >> what >> report_file;
    std::ostringstream report;
    const int port = listen_on("127.0.0.1");
    const int client = connect_to("127.0.0.1", port);
    xlog(XLOG_ERROR, "%s: descriptors are about to run out\n", "test");
    const int lowest = dup(0);
    close(lowest);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &tight);
    const auto start = std::chrono::steady_clock::now();
    const int first = check();
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    setrlimit(RLIMIT_NOFILE, &old);
    const int second = check();
    report << "first " << first << " paused " << (paused >= 900) << " logged "
           << count("accept() failed errno=24") << " second " << second << "\n";
    if (second) fd_fb_release(cc->FD);
    close(client);
    kyt::test::write_file(report_file, report.str());
    return;
  }
  const kyt::test::TestChildReport child = kyt::test::run_test_child("emfile", 20000);
  ASSERT_EQ(child.status, 0) << child.output;
  EXPECT_EQ(child.report, "first 0 paused 1 logged 1 second 1\n") << child.output;
}

TEST_F(Accept, ReferencesAfterAllSections) {
  connector_t *b = make("b", CONNECTOR_TYPE_INCOMING);
  make("out1");
  make("gone");
  connector_reset_instances(connector_getbyname("gone"));
  connectorconf_t *cf = connector_conf_begin(c);
  cf->proxies = proxy_parse("b,out1,nosuch");
  cf->failover = xstrdup("out1");
  cf->redirect = xstrdup("gone");
  cf->copy_to = xstrdup("nothing");
  connector_conf_publish(c);
  connector_conf_unpin();
  int rc = 0;
  connectors_check_references(&rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(count("in PROXY target b must have TYPE=OUTGOING"), 1u);
  EXPECT_EQ(count("PROXY target nosuch"), 0u) << "an unknown partner is not reported here";
  EXPECT_EQ(count("in REDIRECT target `gone' not found"), 1u) << "removed connectors are gone";
  EXPECT_EQ(count("in COPY_TO target `nothing' not found"), 1u);
  EXPECT_EQ(count("FAILOVER target"), 0u);
  // The check only looks: the published configuration, which the instances read meanwhile (and
  // resolve the partners in under their lock), is not written.
  const proxyconfig_t *pc = connector_conf(c)->proxies;
  EXPECT_EQ(static_cast<proxyentry_t *>(pbuf_getat(pc->entries, 0))->connector, nullptr);
  connector_conf_unpin();

  rc = 0;
  EXPECT_EQ(connector_isok(b, &rc), 1);
  EXPECT_EQ(rc, 0);
}

TEST_F(Accept, RetryValuesAndReaderFailures) {
  connectorconf_t *cf = connector_conf_begin(c);
  cf->retrytime = 7;
  cf->maxfailedconnects = 4;
  cf->error_limit_interval = 60;
  cf->error_limit_maxcount = 5;
  connector_conf_publish(c);
  connector_conf_unpin();
  cc->failedconnects = 3;
  cc->lastlevel = 1;
  cc->lastcommand = 4;
  cc->lasterror = 17;
  connector_resetretry(c);
  EXPECT_EQ(cc->failedconnects, 3) << "the count of failed connections is kept";
  EXPECT_EQ(cc->retrytime, 7);
  EXPECT_EQ(cc->maxfailedconnects, 4);
  EXPECT_EQ(cc->lastcommand, 4);
  EXPECT_NE(cc->error_limit, nullptr);
  EXPECT_EQ(count("level 1 command 4 error 17"), 1u);

  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  ct_update(ct);
  EXPECT_EQ(connector_reader_has_failed(ct), 0);
  {
    kyt::MutexLock guard(cc->threadlock);
    cc->flags |= CC_FLAG_FAILED;
    cc->failedlevel = 0;
    cc->failedevent = 1;
    cc->failedstatus = -2;
  }
  ct_update(ct);
  EXPECT_EQ(connector_reader_has_failed(ct), 1);
  EXPECT_EQ(count("event=1, status=-2"), 1u);
  EXPECT_EQ(cc->failedstatus, 0);
  EXPECT_EQ(cc_getflags(cc) & CC_FLAG_FAILED, 0);
  EXPECT_EQ(cc->lastlevel, 0) << "the failure path chose retry values for it";
  EXPECT_EQ(cc->lasterror, -2);
  ct_update(ct);
  EXPECT_EQ(connector_reader_has_failed(ct), 0) << "handled once";
  connectorthread_free(ct);
}

}  // namespace
