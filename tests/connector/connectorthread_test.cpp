// The per-pass checks of the session loops: exact-length reads from a slow writer on a real
// socket, keep-alives only below PERSISTENT_INSTANCES, and the connector-wide hold.
#include "connector/connectorthread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "connector/connectorcontrol.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"
#include "support/connectorfixture.h"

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
  deadline_init(30, &d);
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
  {
    kyt::MutexLock guard(c->reroutelock);
    c->holduntil = now;
    c->holduntil.tv_usec += 0;
    c->holduntil.tv_sec += 5;
  }
  connectorchild_t *second = connector_createchild(c);
  EXPECT_EQ(connector_blocked(second, &now), 1);
  cc_setstate(cc, OVKTHREADSTATE_ERROR);
  struct timeval later = now;
  later.tv_sec += 5;
  EXPECT_EQ(connector_blocked(cc, &later), 0);
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_IDLE);
}

}  // namespace
