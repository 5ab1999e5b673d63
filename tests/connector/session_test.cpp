// The session loop's decisions with real instance threads against a plain loopback listener in a
// private namespace: which outgoing instances connect (STATIC and PERSISTENT_INSTANCES, MODE RX),
// and which closes count as failed connects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/threadtype.h"
#include "foundation/url.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/accesstype.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"

namespace {

// A listener on 127.0.0.1 that accepts every connection, keeps it open without a word, and
// counts them.
class SilentPeer {
 public:
  explicit SilentPeer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_storage a = kyt::test::loopback_address(AF_INET, port);
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&a), kyt::test::address_length(AF_INET)) ||
        listen(fd_, 16)) {
      ADD_FAILURE() << "cannot listen on " << port;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        const int s = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) continue;
        held_.push_back(s);
        accepted_++;
      }
    });
  }
  ~SilentPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int s : held_) close(s);
    close(fd_);
  }
  int accepted() const { return accepted_; }
  // Closes the connections accepted so far.
  void hang_up() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int s : held_) close(s);
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

class Sessions : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    persistfiles = 0;
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    ovkthread_joinzombies();  // the ended instance and reader threads
    connector_set_gentleclose_wait(0);
    persistfiles = 1;
  }

  // An outgoing connector to 127.0.0.1 at a free port, its configuration changed by `change`.
  template <class Change>
  connector_t *outgoing(int instances, Change change, const char *name = "out") {
    port = kyt::test::free_tcp_port();
    connector_t *c = make(name);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      change(cf);
    });
    connector_set_instances(c, instances);
    return c;
  }

  // An incoming connector of the test line protocol at a free port with one instance running,
  // its configuration changed by `change`.
  template <class Change>
  connector_t *incoming(Change change) {
    port = kyt::test::free_tcp_port();
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      change(cf);
    });
    connector_set_instances(c, 1);
    kyt::test::linedriver_install(c);
    connector_start_threads();
    return c;
  }

  static QE *entry() {
    QE *qe = qe_create();
    qe_set_id(qe, 1, "1");
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
    return qe;
  }

  template <class Pred>
  static bool wait_for(Pred pred) {
    return kyt::test::eventually(pred);
  }

  int port = 0;
};

// Static instances below PERSISTENT_INSTANCES hold their sessions; the others connect for work.
TEST_F(Sessions, StaticConnectsOnlyThePersistentInstances) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = outgoing(4, [](connectorconf_t *cf) { cf->persistent_instances = 2; });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  SilentPeer peer(port);
  connector_start_threads();
  ASSERT_TRUE(wait_for([&] { return peer.accepted() == 2; }));
  xpause(1500);  // instances 2 and 3 have passed their idle check more than once
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_TRUE(connector_isconnected(connector_getchild(c, 0)));
  EXPECT_TRUE(connector_isconnected(connector_getchild(c, 1)));
  EXPECT_FALSE(connector_isconnected(connector_getchild(c, 2)));
  EXPECT_FALSE(connector_isconnected(connector_getchild(c, 3)));
}

// Work in the queue makes an instance connect, unless the connector only receives, or the
// connector is held after a session start (DELAYFIRSTMESSAGE holds all of its instances).
TEST_F(Sessions, WorkMakesAnInstanceConnectUnlessReceiveOnlyOrDelayed) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  struct Case {
    int mode;
    int delayfirstmessage;
    int connections;
    const char *why;
  };
  for (const Case &k :
       {Case{BINDTYPE_TX, 0, 1, "an entry to send makes an instance connect"},
        Case{BINDTYPE_RX, 0, 0, "a receive-only connector connects only as STATIC"},
        Case{BINDTYPE_TX, 10, 0, "the session start holds the connector for 10 seconds"}}) {
    connector_t *c = outgoing(2, [&](connectorconf_t *cf) {
      cf->mode = k.mode;
      cf->delayfirstmessage = k.delayfirstmessage;
    });
    SilentPeer peer(port);
    connector_addqe(c, entry());
    connector_start_threads();
    if (k.connections) {
      EXPECT_TRUE(wait_for([&] { return peer.accepted() == 1; })) << k.why;
    } else {
      xpause(2000);  // the instances start after a second, then look for work every second
      EXPECT_EQ(peer.accepted(), 0) << k.why;
    }
    connectors_clear();
    connector_init();
  }
}

// A refused connect counts once. A session the peer accepts but never answers counts again when
// the idle time-out closes it; one in which a single answer was read resets the count instead.
TEST_F(Sessions, RefusedThenSilentCountsTwiceAndAnAnswerResetsTheCount) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  for (const bool answers : {false, true}) {
    const std::string name = answers ? "answering" : "silent";
    connector_t *c = outgoing(
        1,
        [&](connectorconf_t *cf) {
          cf->persistent_instances = 1;
          cf->retrytime = 1;
          cf->maxfailedconnects = 5;
          cf->idletimeout = 1;
          connector_option_add(cf->connector, DORV_KEY_USERNAME, "user");
          connector_option_add(cf->connector, DORV_KEY_PASSWORD, "secret");
        },
        name.c_str());
    const std::string me = "(" + name + ",0) ";
    connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
    if (answers) kyt::test::linedriver_install(c);
    connector_start_threads();
    ASSERT_TRUE(
        wait_for([&] { return count(me + "failedconnects 1 currmaxfailedconnects") >= 1; }));
    std::unique_ptr<SilentPeer> silent;
    std::unique_ptr<kyt::test::LinePeer> centre;
    if (answers) {
      centre = std::make_unique<kyt::test::LinePeer>(kyt::test::LinePeer::Role::kCentre, port);
    } else {
      silent = std::make_unique<SilentPeer>(port);
    }
    {
      // The refusal opened the address's circuit breaker; the peer is up now.
      url_t *u = connector_conf(c)->full_url;
      kyt::MutexLock guard(&u->lock);
      u->circuit_state = URL_CIRCUIT_CLOSED;
      u->blocked_until = 0;
    }
    if (answers) {
      // The static instance connects again after each idle time-out, and each session's login
      // is answered: however many sessions a loaded machine lets pass, none counts again.
      ASSERT_TRUE(wait_for([&] { return count(me + "disconnecting, idle timeout 1") >= 1; }));
      EXPECT_GE(count("connector_readok: (" + name + ",0)"), 1u)
          << "the login's answer confirmed it";
      EXPECT_EQ(count(me + "failedconnects 2 currmaxfailedconnects"), 0u);
    } else {
      EXPECT_TRUE(
          wait_for([&] { return count(me + "failedconnects 2 currmaxfailedconnects") >= 1; }));
      EXPECT_GE(silent->accepted(), 1);
    }
    connectors_clear();
    kyt::test::linedriver_uninstall(c);
    connector_init();
  }
}

// A driver read: one byte; -2 once the peer closed.
int read_a_byte(connectorthread_t *ct, const deadline_t *deadline) {
  char byte;
  const int rc = xbreadt(ct->cc->FD, &byte, 1, deadline);
  return rc == 1 ? 0 : rc;
}

// The reader only records the failure of the entry being sent; the session thread handles it.
TEST_F(Sessions, ClosedConnectionUnderTheReaderFailsTheCurrentEntryInTheSessionThread) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = outgoing(1, [](connectorconf_t *cf) { cf->persistent_instances = 1; });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  c->func_readoperation = read_a_byte;
  SilentPeer peer(port);
  connector_start_threads();
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(
      wait_for([&] { return connector_isconnected(cc) && count("(out,0) enter with") == 1; }));
  cc_swap_qe(cc, entry());
  peer.hang_up();
  EXPECT_TRUE(wait_for(
      [&] { return count("(out,0) delaying handling event 4 status -2 for qe `1'") == 1; }));
  EXPECT_TRUE(wait_for([&] {
    return count("connector_reader_has_failed: (out,0) event=4, status=-2") == 1;
  })) << "handled by the session thread at its next pass";
  EXPECT_EQ(count("oops, called from a read thread"), 0u);
}

// The reader's answers are the session's activity: a client that keeps submitting for longer than
// the idle time-out keeps its session, while the session thread checks the idle time against what
// the reader wrote (ThreadSanitizer watches the two threads meet).
TEST_F(Sessions, AnswersOfTheReaderKeepTheSessionFromIdling) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = incoming([](connectorconf_t *cf) { cf->idletimeout = 2; });
  kyt::test::LinePeer client(kyt::test::LinePeer::Role::kClient, port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(wait_for([&] { return count("(in,0) enter with readerthread") == 1; }));
  // Submits a tenth of a second apart for twice the idle time-out.
  for (int i = 0; i < 40; i++) {
    const int trn = client.send_submit("46701234567", "4670000000", "m" + std::to_string(i));
    ASSERT_TRUE(client.wait_answer(trn)) << i;
    xpause(100);
  }
  EXPECT_EQ(count("(in,0) timed out with idletimeout"), 0u);
  EXPECT_EQ(client.open_connections(), 1);
  EXPECT_TRUE(client.wait_answer(client.send_request(kyt::test::lineproto::Kind::kUnbind)));
  EXPECT_TRUE(client.wait_closed());
  connectors_clear();
  kyt::test::linedriver_uninstall(c);
  connector_init();
}

// Replies the peer waits for are written before an unbind ends the session.
TEST_F(Sessions, UnbindWaitsForThePendingReplies) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = incoming([](connectorconf_t *) {});
  kyt::test::LinePeer client(kyt::test::LinePeer::Role::kClient, port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(wait_for([&] { return count("(in,0) enter with readerthread") == 1; }));
  // Both in one write: the unbind arrives while the submit's answer is still to be written.
  ASSERT_TRUE(client.send_raw("SUBMIT 7 46701234567 4670000000 6869\nUNBIND 8\n"));
  const auto submitted = client.wait_answer(7);
  ASSERT_TRUE(submitted.has_value()) << "the reply came before the session ended";
  EXPECT_TRUE(client.wait_answer(8).has_value());
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(wait_for([&] { return !connector_isconnected(connector_getchild(c, 0)); }));
  connectors_clear();
  kyt::test::linedriver_uninstall(c);
  connector_init();
}

// An incoming session whose reader has already ended (its client closed) is closed without
// waiting for that reader: the session's request to stop leaves a dead reader dead, while a
// reader still running is asked to stop.
TEST_F(Sessions, ClosingASessionWhoseReaderEndedDoesNotWaitForIt) {
  connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
  connector_set_closereader_wait(5000);
  for (const thread_state_t reader : {OVKTHREADSTATE_DEAD, OVKTHREADSTATE_CONNECTED}) {
    connectorchild_t *cc = connector_createchild(c);
    cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
    cc_setreaderstate(cc, reader);
    cc_setflags(cc, CC_FLAG_ABORT);
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
    ct_update2(ct, CT_UPDATE_ALL);
    int brk = 0;
    EXPECT_EQ(connector_disconnect_if_needed(ct, &brk), 1);
    EXPECT_EQ(brk, 1);
    connectorthread_free(ct);
    if (reader == OVKTHREADSTATE_CONNECTED) {
      EXPECT_EQ(cc_getreaderstate(cc), OVKTHREADSTATE_IDLE) << "a running reader is asked to stop";
      cc_setreaderstate(cc, OVKTHREADSTATE_DEAD);  // there is no reader thread to wait for
      continue;
    }
    EXPECT_EQ(cc_getreaderstate(cc), OVKTHREADSTATE_DEAD);
    cc_closereader(cc);
    EXPECT_EQ(count("(in,0) Closing reader thread"), 0u) << "nothing to wait for";
  }
  connector_set_closereader_wait(0);
}

// A session times out when it has been quiet for the connector's idle time or for its user's,
// whole seconds counted from its last activity.
TEST_F(Sessions, AQuietSessionTimesOutByTheConnectorsOrTheUsersIdleTime) {
  kyt::test::FakeClocks clocks;
  connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
  connectorchild_t *cc = connector_createchild(c);
  accessuser_t *au = accessuser_create("alice", "x", 0);
  struct {
    int connector_idle, user_idle, quiet;
    bool timed_out;
  } rows[] = {
      {0, 0, 100, false}, {2, 0, 1, false}, {2, 0, 2, true}, {0, 3, 0, false},
      {0, 3, 2, false},   {0, 3, 3, true},  {5, 1, 1, true}, {1, 5, 0, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.connector_idle << "/" << r.user_idle << " quiet " << r.quiet);
    reconfigure(c, [&](connectorconf_t *cf) { cf->idletimeout = r.connector_idle; });
    au->idletimeout = r.user_idle;
    cc->au = au;
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
    ct_update2(ct, CT_UPDATE_ALL);
    cc_setlastop(cc, clocks.monotonic_secs() - r.quiet);
    EXPECT_EQ(connector_idle_timedout(ct) != 0, r.timed_out);
    connectorthread_free(ct);
    cc->au = nullptr;
  }
  accessuser_free(au);
}

// A driver read that keeps its thread far past its deadline.
int stubborn_read(connectorthread_t *, const deadline_t *) {
  xpause(1500);
  return -1;
}

// A reader that does not stop when asked is cancelled after the wait, and the cancel lands.
TEST_F(Sessions, ReaderThatWillNotStopIsCancelled) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = outgoing(1, [](connectorconf_t *cf) { cf->persistent_instances = 1; });
  connector_setflags(c, 0, CONNECTOR_FLAG_STATIC);
  c->func_readoperation = stubborn_read;
  connector_set_closereader_wait(300);
  SilentPeer peer(port);
  const int threads = ovkthread_running();
  connector_start_threads();
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(wait_for([&] { return count("(out,0) enter with readerthread") == 1; }));
  cc_signalone(cc);
  EXPECT_TRUE(wait_for([&] { return count("(out,0) Closing reader thread failed") == 1; }));
  EXPECT_TRUE(wait_for([&] { return ovkthread_running() == threads; }))
      << "the instance thread ended and the cancelled reader with it";
  EXPECT_EQ(count("connector_reader: (out,0) terminating, final states"), 0u)
      << "the reader ended at the cancel, not on its own";
  connector_set_closereader_wait(0);
}

}  // namespace
