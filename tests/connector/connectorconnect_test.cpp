// Failure and retry of an outgoing instance with the monotonic clock under the test's control:
// retry-scheme lines, the pauses and the long pause after too many failed connects, the
// ERROR_LIMIT filter, and failures the reader records for the session thread.
#include "connector/connectorconnect.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorlog.h"
#include "foundation/errorfilter.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"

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
    kyt::MutexLock guard(c->reroutelock);
    return static_cast<long>(c->holduntil.tv_sec) - static_cast<long>(clocks.monotonic_secs());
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
    refused();
    EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_ERROR);
    EXPECT_EQ(cc->maxfailedtime - clocks.monotonic_secs(), secs);
    EXPECT_EQ(hold_left(), secs) << "one instance's pause holds the connector";
    clocks.advance_monotonic(secs * kyt::test::FakeClocks::kSecond);
  }
  EXPECT_EQ(cc->failedconnects, 0) << "the long pause starts the count again";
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

}  // namespace
