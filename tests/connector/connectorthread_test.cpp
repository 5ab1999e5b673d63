// Instance threads and the checks of their loops: exact-length reads from a slow writer on a real
// socket, keep-alives only below PERSISTENT_INSTANCES, the connector-wide hold, receive throttles;
// starting instance threads (one that cannot be made), refreshes that change INSTANCES, listener
// turns, a ROUTE connector's loop, and live sessions between our own two sides paused by a refresh
// and ended by the exit, in a private loopback namespace.
#include "connector/connectorthread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/throttling.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/loopback.h"

namespace {

class Loops : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    c = make("out");
    cc = connector_createchild(c);
  }
  void TearDown() override {
    if (cc) fd_abort(cc->FD);
    if (peer >= 0) close(peer);
    ConnectorFixture::TearDown();
  }
  void attach() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    cc_new_connection(cc, sv[0]);
    peer = sv[1];
  }
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  int peer = -1;
};

// Deadlines run on the monotonic clock, which the fixture's clocks would hold still.
TEST_F(Loops, InterruptableReadFromASlowWriter) {
  xtime_set_clocks(nullptr, nullptr);
  attach();
  const std::string sent(3000, 'x');
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size(); off += 500) {
      ASSERT_EQ(write(peer, sent.data() + off, 500), 500);
      xpause(20);
    }
  });
  std::string got(3000, '\0');
  deadline_t d;
  deadline_init(kyt::test::kDeadlineMs / 100, &d);
  EXPECT_EQ(cc_interruptable_read(cc, got.data(), 3000, &d), 0);
  writer.join();
  EXPECT_EQ(got, sent);

  ASSERT_EQ(write(peer, sent.data(), 1000), 1000);
  deadline_init(3, &d);
  EXPECT_EQ(cc_interruptable_read(cc, got.data(), 3000, &d), 2000) << "the bytes still missing";
  EXPECT_EQ(cc_interruptable_read(cc, got.data(), 0, &d), 0);
  close(peer);
  peer = -1;
  deadline_init(3, &d);
  EXPECT_EQ(cc_interruptable_read(cc, got.data(), 10, &d), -2) << "closed";
}

std::atomic<int> keepalives{0};
int count_keepalive(connectorthread_t *) {
  keepalives++;
  return 0;
}

TEST_F(Loops, KeepAliveOnlyBelowPersistentInstances) {
  reconfigure(c, [](connectorconf_t *cf) {
    cf->keepalive = 1;
    cf->persistent_instances = 1;
  });
  c->func_keepalive = count_keepalive;
  connectorchild_t *second = connector_createchild(c);
  for (connectorchild_t *i : {cc, second}) {
    connectorthread_t *ct = connectorthread_create(i, CT_ROLE_WRITER);
    ct->state = OVKTHREADSTATE_BOUND;
    i->lastop = 0;
    ct_keepalive(ct);
    connectorthread_free(ct);
  }
  EXPECT_EQ(keepalives.load(), 1) << "instance 1 ends through the idle time-out instead";
}

TEST_F(Loops, HoldCoversEveryInstanceAndClearsAnError) {
  struct timeval now;
  get_timing_tv(&now);
  connector_set_holduntil(c, timeval{now.tv_sec + 5, now.tv_usec});
  connectorchild_t *second = connector_createchild(c);
  EXPECT_EQ(connector_blocked(second, &now), 1);
  cc_setstate(cc, OVKTHREADSTATE_ERROR);
  struct timeval later = now;
  later.tv_sec += 5;
  EXPECT_EQ(connector_blocked(cc, &later), 0);
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_IDLE);
}

}  // namespace

std::vector<std::string> throttles_asked;
int throttle_script(const char *name, QE *, int direction, time_t, throttling_result_t *result) {
  throttles_asked.push_back(name ? name : "(global)");
  EXPECT_EQ(direction, 1) << "receive throttles";
  if (name && std::string(name) == "reject") return THROTTLING_REJECT;
  result->delay = 5;
  return THROTTLING_PASS;
}

// The first refusing throttle decides; a delay is slept unless the instance is ending, which gives
// a result of its own (the entry is then refused without a throttle notification).
TEST_F(Loops, ReceiveThrottlesRefuseOrDelayAndTellAnEndingInstanceApart) {
  throttling_set_script(throttle_script);
  struct Case {
    const char *list;
    int flags;
    int verdict;
    std::vector<std::string> asked;
  };
  for (const Case &k :
       {Case{"reject", 0, THROTTLING_REJECT, {"(global)", "reject"}},
        Case{"slow", CC_FLAG_TERMINATE, CC_THROTTLE_TERMINATING, {"(global)", "slow"}}}) {
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->throttle_in = pbuf_create(1, 0, ovk_free);
      pbuf_append(cf->throttle_in, xstrdup(k.list));
    });
    cc_setflags(cc, k.flags);
    throttles_asked.clear();
    throttling_result_t result;
    throttling_result_init(&result);
    EXPECT_EQ(cc_throttle_in(cc, nullptr, &result), k.verdict) << k.list;
    EXPECT_EQ(throttles_asked, k.asked) << k.list;
    throttling_result_cleanup(&result);
  }
  throttling_set_script(nullptr);
}

// Instance threads on real clocks: starting, refreshes that change INSTANCES, and the exit.
class Threads : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);
    connector_set_timing(&kPatient);
  }
  void TearDown() override {
    connector_set_thread_create(nullptr);
    ConnectorFixture::TearDown();
    ovkthread_joinzombies();  // the ended instance and reader threads
  }

  // Polls until the predicate holds or the tests' deadline passed; its last answer.
  template <class Pred>
  static bool wait_for(Pred pred) {
    return kyt::test::eventually(pred);
  }

  static int records(connector_t *c) {
    pbuf_t *kids = connector_get_children(c);
    const int n = pbuf_size(kids);
    pbuf_free(kids);
    return n;
  }

  // A refresh as the server runs it: every instance paused, INSTANCES changed, released, and the
  // threads started again.
  static void refresh(connector_t *c, int instances) {
    pbuf_t *paused = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &paused), 1);
    connector_set_instances(c, instances);
    connector_unlockall(nullptr, paused);
    pbuf_free(paused);
    connector_start_threads();
  }
};

std::atomic<int> creations{0};
int fail_second_creation(ovkthread_func_t func, void *ptr) {
  return ++creations == 2 ? -1 : ovkthread_create(func, ptr);
}

// A record left idle in its slot by a failed thread creation would never be refilled and would
// hold up every later refresh.
TEST_F(Threads, ThreadThatCannotBeMadeLeavesNoInstanceBehind) {
  connector_t *c = make("out");
  connector_set_instances(c, 3);
  connector_set_thread_create(fail_second_creation);
  EXPECT_EQ(connector_register_outgoing(c), -1);
  EXPECT_EQ(count("Could not create thread, aborting"), 1u);
  EXPECT_EQ(records(c), 1) << "the instance without a thread is gone";
  EXPECT_EQ(connector_getchild(c, 1), nullptr);

  connector_set_thread_create(nullptr);
  connector_start_threads();
  EXPECT_EQ(records(c), 3) << "the next start fills the free slots";
  EXPECT_NE(connector_getchild(c, 1), nullptr);
}

TEST_F(Threads, LoweringInstancesEndsOnlyTheSurplusOnes) {
  connector_t *c = make("out");
  connector_set_instances(c, 4);
  connector_start_threads();
  ASSERT_EQ(records(c), 4);
  connectorchild_t *first = connector_getchild(c, 0);
  connectorchild_t *second = connector_getchild(c, 1);

  refresh(c, 2);
  EXPECT_TRUE(wait_for([&] { return records(c) == 2; })) << "instances 2 and 3 end once idle";
  EXPECT_EQ(connector_getchild(c, 0), first);
  EXPECT_EQ(connector_getchild(c, 1), second);
  EXPECT_EQ(connector_getchild(c, 2), nullptr);
  EXPECT_NE(cc_getstate(first), OVKTHREADSTATE_DEAD);

  refresh(c, 3);
  EXPECT_EQ(records(c), 3) << "a raised INSTANCES starts the missing one";
}

// A ROUTE connector's instance routes every entry it takes again, as if received on it.
TEST_F(Threads, RouteConnectorRoutesWhatItTakes) {
  persistfiles = 0;
  connector_t *target = make("target");
  connector_t *router = make("router", CONNECTOR_TYPE_OUTGOING, PROTOCOL_ROUTE);
  reconfigure(router,
              [&](connectorconf_t *) { connector_option_add(router, DORV_KEY_ROUTE, "target"); });
  connector_set_instances(router, 1);
  QE *qe = qe_create();
  qe_set_id(qe, 5, "5");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
  connector_addqe(router, qe);
  connector_start_threads();
  EXPECT_TRUE(wait_for([&] { return connector_queuesize(target, 0, 0) == 1; }));
  EXPECT_EQ(connector_queuesize(router, 0, 0), 0);
  persistfiles = 1;
}

// An incoming connector listening on 127.0.0.1 at a free port of a private namespace.
class Listening : public Threads {
 protected:
  connector_t *listener(int instances) {
    port = kyt::test::free_tcp_port();
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    reconfigure(c, [&](connectorconf_t *cf) { cf->full_url = url_create(url.c_str()); });
    connector_set_instances(c, instances);
    return c;
  }
  bool accepts() const {
    const int fd = kyt::test::connect_loopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  int port = 0;
};

// Instances take turns at the socket, their polls 10 ms apart so that they do not wake in step.
TEST_F(Listening, InstanceThreeWaitsLongestForAPeer) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = listener(4);
  const std::string port_text = std::to_string(port);
  kyt::Vbuf p(port_text);
  ASSERT_EQ(tcp_make_listener("127.0.0.1", p.get(), &c->fd), 0);
  connectorchild_t *third = nullptr;
  for (int i = 0; i < 4; i++) third = connector_createchild(c);
  mutex_lock(c->lock);
  EXPECT_EQ(connector_check(third), 0) << "no peer came: the accepting lock is still held";
  mutex_unlock(c->lock);
  EXPECT_EQ(
      count("poll for 1 fd's (first is " + std::to_string(c->fd.fds[0]) + ") with timeout 1030"),
      1u);
}

TEST_F(Listening, NoInstancesClosesTheListenerAndEndsTheInstances) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = listener(2);
  connector_start_threads();
  ASSERT_EQ(records(c), 2);
  EXPECT_TRUE(accepts());

  refresh(c, 0);
  EXPECT_FALSE(accepts()) << "INSTANCES 0 closes the listening socket";
  EXPECT_TRUE(wait_for([&] { return records(c) == 0; }));
}

// A connector dropped from the configuration stops listening, and a connector that takes its
// address in the same refresh (started after it, as the registry keeps them) can listen there.
TEST_F(Listening, RemovedConnectorGivesItsPortToTheNext) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *old = listener(2);
  connector_start_threads();
  ASSERT_TRUE(accepts());

  connector_t *next = make("next", CONNECTOR_TYPE_INCOMING);
  const std::string url = "127.0.0.1:" + std::to_string(port);
  reconfigure(next, [&](connectorconf_t *cf) { cf->full_url = url_create(url.c_str()); });
  connector_set_instances(next, 1);
  pbuf_t *paused = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &paused), 1);
  connector_reset_instances(old);  // what a configuration without it does
  connector_unlockall(nullptr, paused);
  pbuf_free(paused);
  connector_start_threads();
  EXPECT_FALSE(fdinfo_isopen(&old->fd)) << "the removed connector's socket is closed";
  EXPECT_TRUE(fdinfo_isopen(&next->fd)) << "the next connector listens on the port";
  EXPECT_EQ(count("tcp_make_listener returned"), 0u);
  EXPECT_TRUE(wait_for([&] { return records(old) == 0; })) << "its instances end";
  EXPECT_TRUE(accepts());
}

// The port a listening socket of the connector is bound to (0 when it has none).
int bound_port(const connector_t *c) {
  if (!fdinfo_isopen(&c->fd)) return 0;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

// A refresh that changes ADDRESS moves the listener: two connectors that swap their ports in one
// refresh each listen on the other's afterwards (both give theirs up before either listens
// anew), while a connector whose address stays keeps its very socket.
TEST_F(Listening, ChangedAddressMovesTheListener) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  const int ports[2] = {kyt::test::free_tcp_port(), kyt::test::free_tcp_port()};
  const auto address = [](int p) { return "127.0.0.1:" + std::to_string(p); };
  connector_t *a = make("a", CONNECTOR_TYPE_INCOMING);
  connector_t *b = make("b", CONNECTOR_TYPE_INCOMING);
  connector_t *kept = listener(1);
  for (auto [c, p] : {std::pair{a, ports[0]}, std::pair{b, ports[1]}}) {
    reconfigure(c, [&](connectorconf_t *cf) { cf->full_url = url_create(address(p).c_str()); });
    connector_set_instances(c, 1);
  }
  connector_start_threads();
  ASSERT_EQ(bound_port(a), ports[0]);
  ASSERT_EQ(bound_port(b), ports[1]);
  const int kept_socket = kept->fd.fds[0];

  pbuf_t *paused = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &paused), 1);
  for (auto [c, p] : {std::pair{a, ports[1]}, std::pair{b, ports[0]}}) {
    reconfigure(c, [&](connectorconf_t *cf) { cf->full_url = url_create(address(p).c_str()); });
  }
  reconfigure(kept, [&](connectorconf_t *cf) { cf->full_url = url_create(address(port).c_str()); });
  connector_unlockall(nullptr, paused);
  pbuf_free(paused);
  connector_start_threads();
  EXPECT_EQ(bound_port(a), ports[1]) << "a listens where b did";
  EXPECT_EQ(bound_port(b), ports[0]) << "b listens where a did";
  EXPECT_EQ(count("tcp_make_listener returned"), 0u);
  EXPECT_EQ(kept->fd.fds[0], kept_socket) << "an unchanged address keeps its socket";
  EXPECT_TRUE(accepts());
  EXPECT_EQ(records(a) + records(b), 2) << "the instances stay";
}

// Registering again a connector that listens as it should changes nothing, so it does not wait
// for the accepting lock: instances already queued for it hold it a poll of a second each, and
// a refresh would wait for all of them, connector after connector.
TEST_F(Listening, RegisteringAListeningConnectorTakesNoLock) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *c = listener(2);
  connector_start_threads();
  ASSERT_TRUE(accepts());
  mutex_lock(c->lock);  // as an instance polling the socket holds it
  std::atomic<bool> done{false};
  std::thread again([&] {
    EXPECT_EQ(connector_register_incoming(c), 0);
    done = true;
  });
  EXPECT_TRUE(wait_for([&] { return done.load(); }));
  mutex_unlock(c->lock);
  again.join();
  EXPECT_TRUE(accepts());
}

int connected_instances(connector_t *c) {
  pbuf_t *kids = connector_get_children(c);
  int n = 0;
  for (int i = 0; i < pbuf_size(kids); i++) {
    n += connector_isconnected(static_cast<connectorchild_t *>(pbuf_getat(kids, i)));
  }
  pbuf_free(kids);
  return n;
}

// Connected instances whose reader thread has started: a session marks itself connected a moment
// before it starts its reader, which a refresh in between rightly leaves alone.
int reading_instances(connector_t *c) {
  pbuf_t *kids = connector_get_children(c);
  int n = 0;
  for (int i = 0; i < pbuf_size(kids); i++) {
    auto cc = static_cast<connectorchild_t *>(pbuf_getat(kids, i));
    const thread_state_t r = cc_getreaderstate(cc);
    n += connector_isconnected(cc) && r != OVKTHREADSTATE_NULL && r != OVKTHREADSTATE_DEAD;
  }
  pbuf_free(kids);
  return n;
}

// Sessions between our own two sides (a static outgoing connector and an incoming one), each with
// its session thread and reader: a refresh pauses every one of them and lets them go on, and the
// exit ends every thread (the sanitizers see what is left).
TEST_F(Listening, RefreshPausesLiveSessionsAndTheExitEndsThem) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  connector_t *in = listener(2);
  connector_t *out = make("out");
  const std::string url = "127.0.0.1:" + std::to_string(port);
  reconfigure(out, [&](connectorconf_t *cf) {
    cf->full_url = url_create(url.c_str());
    cf->persistent_instances = 2;
  });
  connector_setflags(out, 0, CONNECTOR_FLAG_STATIC);
  connector_set_instances(out, 2);
  connector_start_threads();
  ASSERT_TRUE(wait_for([&] { return reading_instances(out) == 2; }));
  ASSERT_TRUE(wait_for([&] { return reading_instances(in) == 2; }));

  pbuf_t *paused = nullptr;
  EXPECT_EQ(connector_lockall(nullptr, &paused), 1);
  for (connector_t *c : {in, out}) {
    for (int i = 0; i < 2; i++) {
      connectorchild_t *cc = connector_getchild(c, i);
      EXPECT_EQ(cc_getflags(cc) & (CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED),
                CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)
          << c->name << " instance " << i << " and its reader wait for the release; reader state "
          << cc_getreaderstate(cc);
    }
  }
  connector_unlockall(nullptr, paused);
  pbuf_free(paused);
  connector_start_threads();
  // Every session thread and reader has gone on from its pause.
  EXPECT_TRUE(wait_for([&] {
    for (connector_t *c : {in, out}) {
      for (int i = 0; i < 2; i++) {
        if (cc_getflags(connector_getchild(c, i)) &
            (CC_FLAG_WRITER_PAUSED | CC_FLAG_READER_PAUSED)) {
          return false;
        }
      }
    }
    return true;
  }));
  EXPECT_EQ(connected_instances(out), 2) << "the sessions outlive the refresh";
  EXPECT_EQ(connected_instances(in), 2);
}
