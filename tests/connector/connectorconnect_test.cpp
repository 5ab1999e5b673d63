// Connecting and closing an outgoing instance: against real peers on a private loopback network
// (openssl s_server, plain listeners that accept, refuse, write slowly or never answer), and, with
// the monotonic clock under the test's control, retry-scheme lines, the pauses and the long pause
// after too many failed connects, the ERROR_LIMIT filter and failures the reader records. Operator
// force-close and close-all act through flags and wake-ups, seen on idle instance records.
#include "connector/connectorconnect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorlog.h"
#include "connector/connectorqueue.h"
#include "connector/connectorstate-db.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "foundation/dns.h"
#include "foundation/errorfilter.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/ssl.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/backend.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "server/kytd.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/tlscert.h"

namespace {

struct LineCase {
  const char *line;
  int rc;
  int level, cmd_low, cmd_high, err_low, err_high, retrytime, connects, maxsleep;
  long hold_sec, hold_usec;
  int flags;
  const char *why;
};

TEST(RetryScheme, Lines) {
  const LineCase cases[] = {
      {"C0 111 5 3 60 0 5", 0, 0, 0, 0, 111, 111, 5, 3, 60, 0, 0, 5, "refused connects"},
      {"C* * 10", 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0xC000, "every connection failure"},
      {"4-0x10 010-12 7 1 2 2.5 1", 0, 1, 4, 16, 8, 12, 7, 1, 2, 2, 500000, 1,
       "message level without a letter, hexadecimal and octal"},
      {"M4 * 7 1 2 -3", 0, 1, 4, 4, 0, 0, 7, 1, 2, 0, 0, 0x4000, "a negative hold is refused"},
      {"C0 111", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "two fields stop the file"},
      {"Cx 1 2", -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "not a number"},
  };
  for (const LineCase &t : cases) {
    SCOPED_TRACE(t.why);
    retryinfo_t ri;
    ASSERT_EQ(connector_retryscheme_load_line(t.line, &ri), t.rc);
    if (t.rc) continue;
    EXPECT_EQ(ri.level, t.level);
    EXPECT_EQ(ri.command_low, t.cmd_low);
    EXPECT_EQ(ri.command_high, t.cmd_high);
    EXPECT_EQ(ri.error_low, t.err_low);
    EXPECT_EQ(ri.error_high, t.err_high);
    EXPECT_EQ(ri.retrytime, t.retrytime);
    EXPECT_EQ(ri.connects, t.connects);
    EXPECT_EQ(ri.maxsleep, t.maxsleep);
    EXPECT_EQ(ri.holddelay.tv_sec, t.hold_sec);
    EXPECT_EQ(ri.holddelay.tv_usec, t.hold_usec);
    EXPECT_EQ(ri.flags, t.flags);
  }
}

class Failure : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    connector_set_gentleclose_wait(250);
    c = make("out");
  }
  void TearDown() override {
    connector_set_gentleclose_wait(0);
    ConnectorFixture::TearDown();
  }
  void configure(int retrytime, int maxfailed, int maxsleep, int interval = 0, int count = 0) {
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->retrytime = retrytime;
      cf->maxfailedconnects = maxfailed;
      cf->maxfailedsleep = maxsleep;
      cf->error_limit_interval = interval;
      cf->error_limit_maxcount = count;
    });
    cc = connector_createchild(c);
    connector_resetretry_cc(cc);
  }
  long hold_left() {
    return static_cast<long>(connector_holduntil(c).tv_sec) -
           static_cast<long>(clocks.monotonic_secs());
  }
  void refused() { connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, ECONNREFUSED); }

  kyt::test::FakeClocks clocks;
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
};

TEST_F(Failure, MaxFailedConnectsPausesThenSleepsLongAndReroutesOnce) {
  configure(30, 3, 60);
  const long expect[] = {30, 30, 60};
  for (long secs : expect) {
    EXPECT_EQ(c->last_reroute, 0) << "no reroute before the long pause";
    refused();
    EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_ERROR);
    EXPECT_EQ(cc->maxfailedtime - clocks.monotonic_secs(), secs);
    EXPECT_EQ(hold_left(), secs) << "one instance's pause holds the connector";
    clocks.advance_monotonic(secs * kyt::test::FakeClocks::kSecond);
  }
  EXPECT_EQ(cc->failedconnects, 0) << "the long pause starts the count again";
  EXPECT_EQ(c->last_reroute, clocks.monotonic_secs() - 60) << "rerouted at the third failure";
  EXPECT_EQ(events("out", "MAXFAIL ERR"), 1u);
  EXPECT_EQ(events("out", "maxfailedconnects reached, sleeping for 60 seconds"), 1u);
  EXPECT_EQ(events("out", "CONNECT ERR"), 3u);

  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  EXPECT_EQ(connector_maxfailsleep(ct), 0) << "the pause is over";
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_IDLE);
  connectorthread_free(ct);
}

TEST_F(Failure, ErrorLimitLeavesTheConnectorUnheldUntilReached) {
  configure(30, 3, 60, 60, 5);
  for (int i = 0; i < 4; i++) {
    refused();
    clocks.advance_monotonic(10 * kyt::test::FakeClocks::kSecond);
  }
  EXPECT_LE(hold_left(), 0) << "four errors in a minute hold nothing";
  EXPECT_EQ(cc->failedconnects, 0);
  EXPECT_NE(cc_getstate(cc), OVKTHREADSTATE_ERROR);
  EXPECT_EQ(count("error limit not reached"), 4u);
  refused();
  EXPECT_EQ(cc->failedconnects, 1) << "the fifth runs the whole failure handling";
  EXPECT_EQ(hold_left(), 30);
}

TEST_F(Failure, SchemeLineOverridesTheDefaults) {
  reconfigure(c, [](connectorconf_t *cf) {
    retryinfo_t ri;
    connector_retryscheme_load_line("C* * 10", &ri);
    cf->retryscheme = list_create(LISTTYPE_LL, nullptr, ovk_free);
    auto copy = static_cast<retryinfo_t *>(ovk_malloc(sizeof ri));
    *copy = ri;
    list_insert(cf->retryscheme, copy);
    cf->retrytime = 30;
    cf->maxfailedconnects = 3;
  });
  cc = connector_createchild(c);
  for (int i = 0; i < 4; i++) refused();
  EXPECT_EQ(cc->retrytime, 10);
  EXPECT_EQ(cc->retryflags, 0) << "no retry decision bits";
  EXPECT_EQ(cc->failedconnects, 0) << "no failed connect counted";
  EXPECT_EQ(count("maxfailedconnects reached"), 0u);
  // A message-level failure matches no connection line and takes the defaults.
  connector_update_retries(cc, 1, 4, 17);
  EXPECT_EQ(cc->retrytime, 30);
  EXPECT_EQ(cc->maxfailedconnects, 3);
}

// A connect made for several entries at once (a batch): each goes back to the queue for a later
// try, and the connect counts once.
TEST_F(Failure, ErrorForAListOfEntries) {
  configure(30, 3, 60);
  persistfiles = 0;  // no queue-entry store here
  list_t *batch = list_create(LISTTYPE_LL, nullptr, nullptr);
  for (int id = 1; id <= 2; id++) {
    QE *qe = qe_create();
    qe_set_id(qe, id, std::to_string(id).c_str());
    list_insert(batch, qe);
  }
  connector_connect_error_list(cc, batch, CONNECTOR_EVENT_CONNECT, 0, ECONNREFUSED);
  EXPECT_EQ(list_size(batch), 0);
  EXPECT_EQ(connector_queuesize(c, clocks.monotonic_secs(), 0), 2);
  EXPECT_EQ(cc->failedconnects, 1);
  EXPECT_EQ(hold_left(), 30);
  list_destroy(batch);
  persistfiles = 1;
}

TEST_F(Failure, ReaderRecordsAndTheSessionThreadHandles) {
  configure(30, 0, 60);
  {
    kyt::MutexLock guard(cc->threadlock);
    cc->flags |= CC_FLAG_UNCONFIRMED;
  }
  cc->failedconnects = 2;
  connector_readok(cc);
  EXPECT_EQ(cc->failedconnects, 0) << "a read confirms the connection";
  EXPECT_EQ(cc_getflags(cc) & CC_FLAG_UNCONFIRMED, 0);

  connector_mark_fail(cc, nullptr, 1, CONNECTOR_EVENT_SEND, 0);
  EXPECT_EQ(cc_getflags(cc) & CC_FLAG_FAILED, 0) << "status 0 records nothing";
  connector_mark_fail(cc, nullptr, 1, CONNECTOR_EVENT_SEND, -2);
  EXPECT_EQ(cc_getflags(cc) & CC_FLAG_FAILED, CC_FLAG_FAILED);
  EXPECT_LE(hold_left(), 0) << "recording acts on nothing";
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  ct_update(ct);
  EXPECT_EQ(connector_reader_has_failed(ct), 1);
  EXPECT_EQ(cc->lastlevel, 1);
  EXPECT_EQ(cc->lasterror, -2);
  EXPECT_LE(hold_left(), 0) << "a message failure holds no connector";
  connectorthread_free(ct);
}

// Outgoing instances against real peers; real clocks, since handshakes and waits have deadlines.
class Connect : public kyt::test::ConnectorFixture {
 protected:
  static constexpr connector_connect_timing_t kShort = {400, 2, 1, 3, 5, 10};

  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);
    connector_set_gentleclose_wait(250);
    connector_set_connect_timing(&kShort);
  }
  void TearDown() override {
    if (cc) connector_disconnect(cc);
    connectorthread_free(ct);
    connector_set_connect_timing(nullptr);
    connector_set_gentleclose_wait(0);
    ssl_set_handshake_wait(10, 1000);
    ConnectorFixture::TearDown();
  }
  // Connector "out" logging its PDU lines, whose ADDRESS is `address`, and one instance.
  void outgoing(const std::string &address,
                const std::function<void(connectorconf_t *)> &change = nullptr) {
    c = make("out");
    connector_setflags(c, 0, CONNECTOR_FLAG_LOGPDU);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(address.c_str());
      cf->retrytime = 30;
      if (change) change(cf);
    });
    cc = connector_createchild(c);
    connector_resetretry_cc(cc);
    ct = connectorthread_create(cc, CT_ROLE_WRITER);
  }
  std::vector<std::string> pdu() {
    logserver_flush();
    return log.lines("pdu.out");
  }
  size_t pdu_with(const std::string &text) {
    size_t n = 0;
    for (const std::string &l : pdu()) n += l.find(text) != std::string::npos;
    return n;
  }
  // openssl s_server at the port with the test PKI's certificate for "localhost", accepting;
  // NULL (the test failed) when it did not start.
  std::unique_ptr<kyt::test::BackgroundProcess> s_server(int port) {
    const kyt::test::TestPki &pki = kyt::test::shared_test_pki();
    auto server = std::make_unique<kyt::test::BackgroundProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept", at(port), "-cert",
                                 pki.server_cert, "-key", pki.server_key, "-rev"},
        dir.file("s_server.out"));
    if (server->wait_for_output("ACCEPT")) return server;
    ADD_FAILURE() << server->output();
    return nullptr;
  }
  static constexpr int kTcpSourcePort = 68;
  static std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

  kyt::test::TempDir dir;
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
};

TEST_F(Connect, TlsToSServerChecksTheUrlsHostName) {
  KYT_ENTER_LOOPBACK_NAMESPACE("127.0.0.1 localhost\n");
  const kyt::test::TestPki &pki = kyt::test::shared_test_pki();
  const int port = kyt::test::free_tcp_port();
  const auto server = s_server(port);
  ASSERT_TRUE(server);
  outgoing("localhost:" + std::to_string(port), [&](connectorconf_t *cf) {
    cf->sslinfo = ssl_init(nullptr, nullptr, pki.ca.c_str(), 0, 0);
  });
  ASSERT_EQ(connector_connect_ct(ct), 0);
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_CONNECTED);
  EXPECT_NE(cc_getflags(cc) & CC_FLAG_UNCONFIRMED, 0) << "nothing read yet";
  EXPECT_EQ(pdu_with("(out,0) Connected to localhost:" + std::to_string(port) +
                     " at 127.0.0.1, using SSL protocol `TLS"),
            1u)
      << "the certificate was checked against the URL's name, not the address reached";
  EXPECT_EQ(events("out", "CONNECT OK"), 1u);
  {
    kyt::MutexLock guard(cc->userlock);
    EXPECT_STREQ(cc->remoteip, "localhost");
    EXPECT_EQ(std::string(cc->remoteport), std::to_string(port));
  }
  connector_disconnect(cc);
  EXPECT_EQ(pdu_with("(out,0) Disconnected from localhost"), 1u);
  EXPECT_EQ(events("out", "DISCONNECT OK"), 1u);
  EXPECT_EQ(cc->FD->fd, -1);
  EXPECT_NE(cc_getstate(cc), OVKTHREADSTATE_CONNECTED);
}

// A failed connect says why on the connector's event lines, beside the number an operator already
// knows: each address tried (the negative errno and the host), then the failed connect itself (the
// status). A closed port, a name no source resolves, and a TLS server whose certificate is for
// another host than the one the connector asked for.
TEST_F(Connect, FailuresNameTheirCause) {
  KYT_ENTER_LOOPBACK_NAMESPACE("127.0.0.1 localhost\n127.0.0.1 other.example\n");
  const kyt::test::TestPki &pki = kyt::test::shared_test_pki();
  const int tls = kyt::test::free_tcp_port();
  const auto server = s_server(tls);
  ASSERT_TRUE(server);
  const int closed = kyt::test::free_tcp_port();
  const struct {
    const char *name;
    std::string address;
    std::vector<std::string> lines;
  } rows[] = {
      {"refused",
       at(closed),
       {" (0) CONNECT ERR (info=\"-111 127.0.0.1: connection refused\")",
        " (0) CONNECT ERR (info=\"111 connection refused\")"}},
      {"unresolved",
       "nosuch.invalid:" + std::to_string(closed),
       {" (0) CONNECT ERR (info=\"-113 nosuch.invalid: name not resolved: Name or service not "
        "known\")",
        " (0) CONNECT ERR (info=\"113 name not resolved: Name or service not known\")"}},
      {"othername",
       "other.example:" + std::to_string(tls),
       {" (0) CONNECT ERR (info=\"13 TLS verify failed: hostname mismatch\")"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    connector_t *x = make(r.name);
    reconfigure(x, [&](connectorconf_t *cf) {
      cf->full_url = url_create(r.address.c_str());
      cf->sslinfo = ssl_init(nullptr, nullptr, pki.ca.c_str(), 0, 0);
    });
    connectorchild_t *i = connector_createchild(x);
    connector_resetretry_cc(i);
    connectorthread_t *t = connectorthread_create(i, CT_ROLE_WRITER);
    EXPECT_EQ(connector_connect_ct(t), -1);
    connectorthread_free(t);
    EXPECT_EQ(events(r.name, "CONNECT ERR"), r.lines.size());
    for (const std::string &line : r.lines) EXPECT_EQ(events(r.name, line), 1u) << line;
  }
}

// A peer that accepts TCP but never answers the handshake: the handshake's own wait is long, so
// only the stop test (an abort asked by another thread) can end it.
TEST_F(Connect, SilentTlsPeerIsLeftByTheStopTest) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::LoopbackListener silent;
  ssl_set_handshake_wait(600, 100);
  outgoing(at(silent.port()),
           [](connectorconf_t *cf) { cf->sslinfo = ssl_init(nullptr, nullptr, nullptr, 0, 1); });
  const pid_t connecting = kyt::test::thread_id();
  std::thread stopper([this, connecting] {
    auto connected = [this] {
      kyt::MutexLock guard(cc->FD->lock);
      return cc->FD->fd >= 0;
    };
    // Connected, and waiting in the handshake for the peer.
    kyt::test::eventually([&] { return connected() && kyt::test::thread_sleeps(connecting); });
    cc_setflags(cc, CC_FLAG_ABORT);
  });
  EXPECT_EQ(connector_connect_ct(ct), -1);
  stopper.join();
  EXPECT_EQ(pdu_with("(out,0) Connection to 127.0.0.1:" + std::to_string(silent.port()) +
                     " failed with DORV error 13"),
            1u);
  EXPECT_EQ(events("out", "CONNECT ERR"), 1u);
  EXPECT_EQ(events("out", " (0) CONNECT ERR (info=\"13 TLS handshake stopped\")"), 1u);
  EXPECT_EQ(cc->lasterror, 13);
  EXPECT_EQ(cc->failedconnects, 1);
  EXPECT_EQ(cc->FD->fd, -1) << "the connection is closed";
  EXPECT_EQ(pdu_with("Disconnected"), 0u) << "a session that never began has no end";
}

// WAITFOR: the text may come a byte at a time after other bytes; without it the connect fails
// with the wait's errno.
TEST_F(Connect, WaitForText) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const struct {
    std::vector<std::string> bytes;
    int rc;
    const char *why;
  } rows[] = {
      {{"x", "l", "o", "g", "i", "n", ":"}, 0, "met byte by byte after a false start"},
      {{"logi"}, -1, "never met"},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    kyt::test::LoopbackListener peer;
    c = make(("w" + std::to_string(n++)).c_str());
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(at(peer.port()).c_str());
      cf->waitfor = xstrdup("login:");
    });
    cc = connector_createchild(c);
    connector_resetretry_cc(cc);
    connectorthread_free(ct);
    ct = connectorthread_create(cc, CT_ROLE_WRITER);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
      const int fd = peer.accept_one();
      for (const std::string &b : r.bytes) {
        kyt::test::send_all(fd, b);
        xpause(20);
      }
      // Open until the connect is over: the text met, or the wait for it run out.
      kyt::test::eventually([&] { return returned.load(); });
      close(fd);
    });
    EXPECT_EQ(connector_connect_ct(ct), r.rc);
    returned = true;
    EXPECT_EQ(cc_getstate(cc) == OVKTHREADSTATE_CONNECTED, r.rc == 0);
    writer.join();
    connector_disconnect(cc);
  }
  EXPECT_EQ(count("Got `login:'"), 1u);
  EXPECT_EQ(count("(w1,0) waitfor failed, `login:'"), 1u);
  EXPECT_EQ(events("w1", "CONNECT ERR"), 1u);
  EXPECT_EQ(events("w1", "CONNECT ERR (info=\"" + std::to_string(ETIMEDOUT)), 1u);
}

// Alternatives in the URL's order: a refused first and an accepting second. The refused one's
// circuit then stays open until its pause has passed on the monotonic clock.
TEST_F(Connect, RefusedAlternativeThenTheNextAndItsCircuitPause) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::FakeClocks clocks;
  kyt::test::LoopbackListener peer;
  const int closed = kyt::test::free_tcp_port();
  outgoing("|" + at(closed) + "|" + at(peer.port()),
           [](connectorconf_t *cf) { cf->waitbeforeconnect = 5; });
  ASSERT_EQ(connector_connect_ct(ct), 0);
  const std::string refused = "(out,0) Connection to 127.0.0.1:" + std::to_string(closed) +
                              " failed with errno " + std::to_string(ECONNREFUSED);
  EXPECT_EQ(pdu_with(refused), 1u);
  EXPECT_EQ(pdu_with("(out,0) Connected to 127.0.0.1:" + std::to_string(peer.port())), 1u);
  EXPECT_EQ(events("out", "CONNECT ERR (info=\"-" + std::to_string(ECONNREFUSED) +
                              " 127.0.0.1: connection refused\")"),
            1u);
  EXPECT_EQ(events("out", "CONNECT OK"), 1u);
  EXPECT_EQ(count("(out,0) pausing before connect 500 ms"), 1u);
  EXPECT_EQ(cc->failedconnects, 0) << "one alternative working is a connect";

  const struct {
    long advance_secs;
    size_t refusals;
    const char *why;
  } steps[] = {
      {0, 1, "the refused alternative is skipped while paused"},
      {21, 2, "tried again once its 20-second pause is over"},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.why);
    connector_disconnect(cc);
    clocks.advance_monotonic(s.advance_secs * kyt::test::FakeClocks::kSecond);
    ASSERT_EQ(connector_connect_ct(ct), 0);
    EXPECT_EQ(pdu_with(refused), s.refusals);
  }
}

// Tries while the breaker of every address is paused reach no address: they fail as before (a
// counted failed connect, the instance paused for RETRYTIME) but each writes no CONNECT line of
// its own; the pause gets one line with the number of tries once an address is tried again.
TEST_F(Connect, TriesWhileEveryAddressIsPausedAreLoggedOncePerPause) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::FakeClocks clocks;
  const int closed = kyt::test::free_tcp_port();
  outgoing(at(closed), [](connectorconf_t *cf) {
    cf->retrytime = 1;
    cf->maxfailedconnects = 0;  // no long pause
  });
  const auto attempt = [&] {
    clocks.advance_monotonic(2 * kyt::test::FakeClocks::kSecond);  // past the instance's pause
    EXPECT_EQ(connector_connect_ct(ct), -1);
  };
  attempt();
  const std::string refused = "(out,0) Connection to 127.0.0.1:" + std::to_string(closed) +
                              " failed with errno " + std::to_string(ECONNREFUSED);
  ASSERT_EQ(pdu_with(refused), 1u);
  const size_t first = events("out", "CONNECT ERR");
  EXPECT_EQ(first, 2u) << "the refused address, and the failed connect";
  for (int i = 0; i < 5; i++) attempt();  // ten seconds of the breaker's twenty
  EXPECT_EQ(cc->failedconnects, 6) << "each try still counts";
  EXPECT_EQ(events("out", "CONNECT ERR"), first) << "no line per try";
  EXPECT_EQ(pdu_with(refused), 1u) << "no address was tried";
  clocks.advance_monotonic(12 * kyt::test::FakeClocks::kSecond);  // the breaker's pause is over
  attempt();
  EXPECT_EQ(pdu_with(refused), 2u);
  EXPECT_EQ(events("out", "CONNECT ERR (info=\"" + std::to_string(EHOSTUNREACH) +
                              " every address paused, 5 tries\")"),
            1u);
  EXPECT_EQ(events("out", "every address paused"), 1u);
  EXPECT_EQ(events("out", "CONNECT ERR"), 2 * first + 1) << "the pause's line and the new try's";
}

TEST_F(Connect, ClosedPortCountsAFailedConnect) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  outgoing(at(kyt::test::free_tcp_port()), [](connectorconf_t *cf) { cf->maxfailedconnects = 3; });
  EXPECT_EQ(connector_connect(cc), -1);
  EXPECT_EQ(cc->failedconnects, 1);
  EXPECT_EQ(cc->lasterror, ECONNREFUSED);
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_ERROR);
  EXPECT_EQ(pdu_with("Disconnected"), 0u);
  EXPECT_EQ(events("out", "DISCONNECT"), 0u);
  int inuse = 0, maxinuse = 0;
  connector_instances_inuse(c, &inuse, &maxinuse);
  EXPECT_EQ(inuse, 0) << "a failed connect leaves the instance uncounted";
}

// TCPSOURCEPORT binds each instance to the base port plus its number.
TEST_F(Connect, SourcePortPlusInstanceNumber) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::LoopbackListener peer;
  const int base = kyt::test::free_tcp_port();
  outgoing(at(peer.port()),
           [&](connectorconf_t *) { connector_option_addint(c, kTcpSourcePort, base); });
  connectorchild_t *second = connector_createchild(c);
  connectorchild_t *third = connector_createchild(c);
  ASSERT_EQ(third->instance, 2);
  (void)second;
  EXPECT_EQ(connector_connect(third), 0);
  const int fd = peer.accept_one();
  ASSERT_GE(fd, 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len), 0);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port), base + 2);
  close(fd);
  connector_disconnect(third);
}

// Connects that fail before any TCP: a modem that does not dial through, and a mail-exchanger
// connector without a mail domain. Both are failed connects with their own status.
TEST_F(Connect, NoLineOrNoDomain) {
  const struct {
    const char *name;
    int conntype;
    int32_t flags;
    const char *logged;
    int status;
    const char *logged_event;
  } rows[] = {
      {"modem", CONNECTOR_CONNTYPE_MODEM, 0, "(modem,0) modem -1", EIO,
       " (0) CONNECT ERR (info=\"5\")"},
      {"mx", CONNECTOR_CONNTYPE_TCP, CONNECTOR_FLAG_MX, "connector_connect2: (mx,0) enter", 1,
       " (0) CONNECT ERR (info=\"1 no mail domain\")"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    connector_t *x = make(r.name);
    connector_setflags(x, 0, r.flags);
    reconfigure(x, [&](connectorconf_t *cf) { cf->conntype = r.conntype; });
    connectorchild_t *i = connector_createchild(x);
    connector_resetretry_cc(i);
    EXPECT_EQ(connector_connect(i), -1);
    EXPECT_GE(count(r.logged), 1u);
    EXPECT_EQ(events(r.name, "CONNECT ERR"), 1u);
    EXPECT_EQ(events(r.name, r.logged_event), 1u);
    EXPECT_EQ(i->lasterror, r.status);
    EXPECT_EQ(i->failedconnects, r.flags & CONNECTOR_FLAG_MX ? 0 : 1)
        << "a mail domain is paused, not the connector";
  }
}

// Mail-exchanger mode on a numeric mail domain (no DNS asked): the domain's address at the domain's
// port; a domain whose every address fails is dead, a failure of its own status.
TEST_F(Connect, MailDomainAddresses) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  dns_init(nullptr);
  kyt::test::LoopbackListener peer;
  const struct {
    int port;
    int rc;
    const char *why;
  } rows[] = {
      {peer.port(), 0, "the domain's address accepts"},
      {kyt::test::free_tcp_port(), -1, "every address refuses"},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string name = "mx" + std::to_string(n++);
    connector_t *x = make(name.c_str(), CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP);
    connector_setflags(x, 0, CONNECTOR_FLAG_MX | CONNECTOR_FLAG_LOGPDU);
    connectorchild_t *i = connector_createchild(x);
    connector_resetretry_cc(i);
    kyt::Vbuf port;
    vbuf_appendint(port.get(), r.port);
    i->domaininfo = dns_getlockeddomain("127.0.0.1", port.get());
    ASSERT_NE(i->domaininfo, nullptr);
    i->domaininfo->sessions++;
    dns_domainunlock(i->domaininfo);
    EXPECT_EQ(connector_connect(i), r.rc);
    logserver_flush();
    const std::vector<std::string> lines = log.lines("pdu." + name);
    const std::string expected = r.rc == 0 ? "Connected to 127.0.0.1:" + std::to_string(r.port)
                                           : "Connection to 127.0.0.1:" + std::to_string(r.port) +
                                                 " failed with DORV error 13";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
    if (r.rc == 0) {
      EXPECT_EQ(events(name.c_str(), "CONNECT OK (info=\"0 127.0.0.1\")"), 1u);
      connector_disconnect(i);
    } else {
      EXPECT_EQ(count("(" + name + ",0) Domain 127.0.0.1 is dead"), 1u);
      EXPECT_EQ(events(name.c_str(),
                       " (0) CONNECT ERR (info=\"1 every address of 127.0.0.1 "
                       "failed, the last: connection refused\")"),
                1u);
      EXPECT_EQ(i->lasterror, 1);
    }
    EXPECT_EQ(i->domaininfo, nullptr) << "the domain is released with the session";
  }
  dns_destroy();
}

// A driver whose login the peer refuses with a status of its own.
int refusing_login(connectorthread_t *, QE *) { return 88; }

TEST_F(Connect, RefusedLoginIsAFailedConnectWithItsStatus) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::LoopbackListener peer;
  outgoing(at(peer.port()));
  c->func_login = refusing_login;
  EXPECT_EQ(connector_connect_ct(ct), -1);
  EXPECT_EQ(events("out", "LOGIN ERR"), 1u);
  EXPECT_EQ(cc->lastcommand, CONNECTOR_EVENT_LOGIN);
  EXPECT_EQ(cc->lasterror, 88);
  EXPECT_EQ(cc->failedconnects, 1);
  EXPECT_EQ(cc->FD->fd, -1) << "the refused session is closed";
  EXPECT_EQ(pdu_with("Disconnected"), 0u);
}

int accepting_login(connectorthread_t *, QE *) { return 0; }

// A login (18) or raw (19) entry that made the instance connect is the connect's own: it ends with
// the connect, connected or refused; any other entry stays the instance's current one.
TEST_F(Connect, ALoginOrRawEntryEndsWithItsConnect) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  kyt::test::LoopbackListener peer;
  const struct {
    int msgtype;
    bool refused;
    bool ends;
    const char *why;
  } rows[] = {
      {DORV_MSGTYPE_LOGIN, false, true, "a login entry, logged in"},
      {DORV_MSGTYPE_LOGIN, true, true, "a login entry, connect refused"},
      {19, false, true, "a raw entry, logged in"},
      {DORV_MSGTYPE_NORMAL, false, false, "a message stays to be sent"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    outgoing(at(r.refused ? kyt::test::free_tcp_port() : peer.port()));
    c->func_login = accepting_login;
    QE *qe = qe_create();
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    qe_ref(qe);  // ours, to look at it afterwards
    cc_swap_qe(cc, qe);
    EXPECT_EQ(connector_connect_ct(ct), r.refused ? -1 : 0);
    QE *left = cc_swap_qe(cc, nullptr);
    EXPECT_EQ(left, r.ends ? nullptr : qe);
    EXPECT_EQ(qe_is_finished(qe), r.ends ? 1 : 0);
    if (left) qe_free(left);
    qe_unref(qe);
    connector_disconnect(cc);
    connectorthread_free(ct);
    ct = nullptr;
    connectors_clear();
    connector_init();
    cc = nullptr;
  }
}

// Operator close and close-all on instance records without threads: what they leave in flags,
// state-machine events and operations awaiting responses is what the sessions act on.
class Close : public kyt::test::ConnectorFixture {
 protected:
  static constexpr connector_connect_timing_t kShort = {400, 2, 1, 3, 5, 10};

  void SetUp() override {
    ConnectorFixture::SetUp();
    connector_set_connect_timing(&kShort);
  }
  void TearDown() override {
    connector_set_connect_timing(nullptr);
    ConnectorFixture::TearDown();
  }
  connectorchild_t *instance(connector_t *c, const char *user) {
    connectorchild_t *cc = connector_createchild(c);
    connectorchild_attach_csm(cc);
    if (user) connector_set_username(cc, user);
    return cc;
  }
  int last_event(connectorchild_t *cc) const {
    const std::vector<int> events = csm_events(cc->csm);
    return events.empty() ? -1 : events.back();
  }
  static bool bounced(connectorchild_t *cc) { return cc_getflags(cc) & CC_FLAG_BOUNCE; }
  static bool forced(connector_t *c) {
    return connector_getflags(c, 1) & CONNECTOR_FLAG2_FORCED_CLOSE;
  }
  static void append_op(connectorchild_t *cc, int flags) {
    auto op = static_cast<opsent_t *>(ovk_calloc(1, sizeof(opsent_t)));
    op->flags = flags;
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    pbuf_append(cc->opssent, op);
  }
};

TEST_F(Close, ForceCloseModes) {
  connector_t *c = make("out");
  connectorchild_t *alice0 = instance(c, "alice");
  connectorchild_t *bob = instance(c, "bob");
  connectorchild_t *alice2 = instance(c, "alice");
  connectorchild_t *anonymous = instance(c, nullptr);

  EXPECT_EQ(connector_force_close(c, 2, -1, "alice"), 0);
  EXPECT_TRUE(bounced(alice0));
  EXPECT_TRUE(bounced(alice2));
  EXPECT_FALSE(bounced(bob)) << "another user's session stays";
  EXPECT_FALSE(bounced(anonymous));
  EXPECT_FALSE(forced(c)) << "a bounce leaves the connector open";
  for (connectorchild_t *cc : {alice0, bob, alice2, anonymous}) cc_clearflags(cc, CC_FLAG_BOUNCE);

  EXPECT_EQ(connector_force_close(c, 2, 1, nullptr), 0);
  EXPECT_TRUE(bounced(bob));
  EXPECT_FALSE(bounced(alice0));
  EXPECT_EQ(connector_force_close(c, 2, 7, nullptr), 5) << "no instance 7";
  EXPECT_FALSE(forced(c));

  EXPECT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
  EXPECT_TRUE(forced(c));
  EXPECT_EQ(connector_getstate(c) & CONNECTOR_STATE_FORCED_CLOSE, CONNECTOR_STATE_FORCED_CLOSE);
  for (connectorchild_t *cc : {alice0, bob, alice2, anonymous}) {
    EXPECT_EQ(last_event(cc), CSM_EVENT_UNBIND);
  }
  EXPECT_EQ(connector_force_close(c, 0, -1, nullptr), 0);
  EXPECT_FALSE(forced(c));
  for (connectorchild_t *cc : {alice0, bob, alice2, anonymous}) {
    EXPECT_EQ(last_event(cc), CSM_EVENT_OK_TO_CONNECT);
  }
  EXPECT_EQ(connector_force_close(c, 3, -1, nullptr), 5) << "no such mode";
  EXPECT_EQ(connector_force_close(nullptr, 1, -1, nullptr), 5);
}

// Opening and closing are stored, so a forced close survives a restart; a bounce stores the
// connector open.
TEST_F(Close, ForceCloseIsSaved) {
  kyt::test::TempDir spool;
  char *saved = spooldir;
  spooldir = xstrdup(spool.path().c_str());
  ASSERT_EQ(connectorstate_init(BACKEND_LEVELDB), 0);
  connector_t *c = make("out");
  auto stored_forced = [] {
    connector_t *restarted = connector_create("out");
    connectorstate_load(restarted);
    const bool on = connector_getflags(restarted, 1) & CONNECTOR_FLAG2_FORCED_CLOSE;
    connector_free(restarted);
    return on;
  };
  EXPECT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
  EXPECT_TRUE(stored_forced());
  EXPECT_EQ(connector_force_close(c, 2, -1, nullptr), 0);
  EXPECT_FALSE(stored_forced());
  EXPECT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
  EXPECT_EQ(connector_force_close(c, 0, -1, nullptr), 0);
  EXPECT_FALSE(stored_forced());
  connectorstate_shutdown();
  ovk_free(spooldir);
  spooldir = saved;
}

// REFRESH_SLEEP holds new connections after a disconnect while the old sockets close: on incoming
// connectors and on those that bind a fixed source port, whose next connect would find it taken.
TEST_F(Close, RefreshSleepAfterDisconnect) {
  kyt::test::FakeClocks clocks;
  connector_set_refresh_sleep(5);
  const struct {
    int type;
    int sourceport;
    long hold;
    const char *why;
  } rows[] = {
      {CONNECTOR_TYPE_INCOMING, 0, 5, "incoming"},
      {CONNECTOR_TYPE_OUTGOING, 0, 0, "outgoing on any port"},
      {CONNECTOR_TYPE_OUTGOING, 5000, 5, "outgoing from a fixed source port"},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    connector_t *c = make(("r" + std::to_string(n++)).c_str(), r.type);
    if (r.sourceport)
      reconfigure(c, [&](connectorconf_t *) { connector_option_addint(c, 68, r.sourceport); });
    connectorchild_t *cc = connector_createchild(c);
    connector_disconnect(cc);
    const time_t hold = connector_holduntil(c).tv_sec;
    EXPECT_EQ(r.hold ? hold - clocks.monotonic_secs() : hold, r.hold);
  }
  connector_set_refresh_sleep(0);
}

TEST_F(Close, CloseAllClearsStaticAndCountsNoFailure) {
  connector_t *out = make("out");
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connector_setflags(out, 0, CONNECTOR_FLAG_STATIC);
  connectorchild_t *o = instance(out, nullptr);
  connectorchild_t *i = instance(in, nullptr);
  csm_free(o->csm);  // a plain loop: the close falls back to flags
  o->csm = nullptr;
  cc_setstate(o, OVKTHREADSTATE_CONNECTED);
  cc_setflags(o, CC_FLAG_UNCONFIRMED);
  o->failedconnects = 2;
  append_op(o, 0x1);  // a login awaiting its response
  append_op(o, 0);    // a message awaiting its response

  connector_gentlecloseall(0, nullptr);
  EXPECT_FALSE(connector_getflags(out, 0) & CONNECTOR_FLAG_STATIC)
      << "until the next configuration";
  EXPECT_EQ(cc_getflags(o) & (CC_FLAG_ABORT | CC_FLAG_UNCONFIRMED | CC_FLAG_BOUNCE), CC_FLAG_ABORT)
      << "closed, and the close is no failed connect";
  EXPECT_EQ(o->failedconnects, 2);
  EXPECT_EQ(cc_getflags(i) & CC_FLAG_ABORT, CC_FLAG_ABORT);
  EXPECT_EQ(pbuf_size(o->opssent), 1) << "the login is dropped, the message still awaited";
  EXPECT_EQ(count("connector_gentlecloseall: outstanding ops: 1"), 3u) << "every round";
  EXPECT_EQ(count("(out,0) not idle yet"), 5u) << "a session that never ends is waited for";
  EXPECT_EQ(events("out", "ERR"), 0u);

  // With the terminate flag the threads are told to end; an incoming one too. The initiator (a
  // session running a refresh, which still has to answer it) is neither closed nor waited for.
  cc_clearflags(o, -1);
  connector_gentlecloseall(1, o);
  EXPECT_EQ(cc_getflags(o) & (CC_FLAG_TERMINATE | CC_FLAG_ABORT | CC_FLAG_BOUNCE), 0)
      << "the initiator runs on";
  EXPECT_NE(cc_getflags(i) & CC_FLAG_TERMINATE, 0);
  EXPECT_EQ(last_event(i), CSM_EVENT_TERMINATE);
  EXPECT_EQ(count("(out,0) not idle yet"), 5u) << "the initiator is not waited for";
  kyt::connector::OpListLock guard(o, kyt::connector::OpList::sent);
  while (void *op = pbuf_extractfirst(o->opssent)) ovk_free(op);
}

// A client that connects again at once gets a new session on the instance the close-all asked
// to close: that session is not waited for (the refresh pauses it with the others), else every
// refresh under such clients would wait out all the rounds.
TEST_F(Close, CloseAllWaitsOnlyForTheSessionsItClosed) {
  static constexpr connector_connect_timing_t kRounds = {400, 2, 1, 3, 200, 10};
  connector_set_connect_timing(&kRounds);
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connectorchild_t *cc = instance(in, nullptr);
  cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
  std::thread closing([] { connector_gentlecloseall(0, nullptr); });
  // Asked to close (the abort bit), then waited for at least once.
  EXPECT_TRUE(kyt::test::eventually([&] { return cc_getflags(cc) & CC_FLAG_ABORT; }));
  EXPECT_TRUE(kyt::test::eventually([&] { return count("(in,0) not idle yet") > 0; }));
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  cc_new_connection(cc, fds[0]);  // the old session ended, the client is back
  closing.join();
  const size_t waited = count("(in,0) not idle yet");
  EXPECT_GE(waited, 1u) << "the session it closed is waited for";
  EXPECT_LT(waited, 50u) << "the next one is not";
  EXPECT_EQ(count("connector_gentlecloseall: count=0"), 1u);
  xbclose(cc->FD);
  close(fds[1]);
}

}  // namespace
