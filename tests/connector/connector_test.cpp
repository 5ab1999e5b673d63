// Connector and instance records, the registry, bookkeeping, states, thread contexts, plug-in
// facts, flag words, option sets and configuration snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "connector/protodriver.h"
#include "connector/sessionuser.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/tcdriver.h"
#include "plugin/plugintype.h"
#include "policy/accesstype.h"
#include "smsc/smpp.h"
#include "smsc/smpp_driver.h"
#include "support/connectorfixture.h"

namespace {

using kyt::test::ConnectorFixture;

// Drives the connector library from outside and checks what it returns, what it writes to the log
// and what it leaves in its records. A test gets a registered connector from make, adds instance
// records with connector_createchild, changes them through the cc_ and connector_ calls, then
// reads the result back directly or through a thread context. Configuration fields are edited in a
// draft between connector_conf_begin and connector_conf_publish, while flag words change without
// one. Case tables carry a reason text that is shown when a row fails. The threaded tests pass
// control between threads with atomics and join before they compare the final values.
class Connector : public ConnectorFixture {};

// The numbers of the instances in the connector's slots, -1 for an empty slot.
std::vector<int> slots(connector_t *c) {
  std::vector<int> out;
  // Walks the raw slot array, holes included, so a test can see which position a retired instance
  // left empty. The list from connector_get_children leaves such holes out.
  for (int i = 0; i < pbuf_size(c->children); i++) {
    auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
    out.push_back(cc ? cc->instance : -1);
  }
  return out;
}

TEST_F(Connector, LookupByName) {
  connector_t *smsc1 = make("smsc1");
  connector_t *gone = make("gone");
  // The removed mark hides a connector from the plain lookup but leaves it in the registry, which
  // is why connectors_copy still returns it below.
  connector_setflags(gone, 1, CONNECTOR_FLAG2_REMOVED);
  connector_add(smsc1);  // already there: not twice
  struct {
    const char *name;
    int find_removed;
    connector_t *expected;
    const char *why;
  } rows[] = {
      {"smsc1", 0, smsc1, "exact"},
      {"smsc1   ", 0, smsc1, "trailing blanks are ignored"},
      {" smsc1", 0, nullptr, "leading blanks are not"},
      {"smsc", 0, nullptr, "a prefix is no name"},
      {"smsc12", 0, nullptr, "nor a longer name"},
      {"", 0, nullptr, "empty"},
      {"   ", 0, nullptr, "blanks only"},
      {nullptr, 0, nullptr, "none"},
      {"gone", 0, nullptr, "removed by a refresh"},
      {"gone ", 1, gone, "removed, found when asked for"},
      {"smsc1", 1, smsc1, "live, found either way"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(connector_getbyname2(r.name, r.find_removed), r.expected);
    // The plain lookup takes no flag and behaves like find_removed 0, so it is compared on those
    // rows only.
    if (!r.find_removed) {
      EXPECT_EQ(connector_getbyname(r.name), r.expected);
    }
  }
  // Two entries show that the second connector_add of smsc1 did not duplicate it. Freeing the
  // copied list leaves the connectors alone, as smsc1 is still used afterwards.
  pbuf_t *all = connectors_copy();
  ASSERT_EQ(pbuf_size(all), 2);
  // Sorted first, so the check does not depend on the order in which the registry hands out its
  // entries: "gone" comes before "smsc1".
  pbuf_sort(all, connector_order_by_name);
  EXPECT_EQ(pbuf_getat(all, 0), gone);
  pbuf_free(all);
  EXPECT_STREQ(connector_name(smsc1), "smsc1");
  EXPECT_EQ(connector_name(nullptr), nullptr);

  // Lookups read an index of the names that each addition renews: a connector added after a
  // lookup is found by the next one, here and on another thread, and one added under a name
  // already taken takes it over.
  connector_t *later = make("later");
  EXPECT_EQ(connector_getbyname("later"), later);
  connector_t *again = make("smsc1");
  connector_t *seen = nullptr;
  // The join comes before seen is read, so the plain pointer needs no lock.
  std::thread([&] { seen = connector_getbyname("smsc1"); }).join();
  EXPECT_EQ(seen, again);
  EXPECT_EQ(connector_getbyname("smsc1"), again);
  connectors_clear();
  EXPECT_EQ(connector_getbyname("later"), nullptr) << "a cleared registry names nothing";
}

TEST_F(Connector, InstanceNumbersStayDense) {
  connector_t *c = make("smsc1");
  connectorchild_t *cc[4];
  // Each creation takes the next number because no slot is free yet: 0, 1, 2, 3.
  for (auto &one : cc) one = connector_createchild(c);
  EXPECT_EQ(slots(c), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(c->current_instances, 4);
  EXPECT_STREQ(cc[0]->nameno, "(smsc1,0)");
  EXPECT_EQ(cc_getstate(cc[0]), OVKTHREADSTATE_IDLE);
  EXPECT_EQ(cc_getreaderstate(cc[0]), OVKTHREADSTATE_DEAD);
  // Here -1 means that no bind type has been set yet; the last level starts at the same value.
  EXPECT_EQ(cc_getbindtype(cc[0]), -1);
  EXPECT_EQ(cc[0]->lastlevel, -1);

  // The threads of instances 0 and 2 end: their records go to deathrow, the slots are free.
  connector_retirechild(cc[0]);
  connector_retirechild(cc[2]);
  // The slots of 0 and 2 become holes and the others do not move up, so an instance keeps its
  // number for as long as it lives.
  EXPECT_EQ(slots(c), (std::vector<int>{-1, 1, -1, 3}));
  EXPECT_EQ(c->current_instances, 2);
  EXPECT_EQ(pbuf_size(c->deathrow), 2);
  EXPECT_EQ(connector_getchild(c, 0), nullptr);
  EXPECT_EQ(connector_getchild(c, 3), cc[3]);
  // The list is a copy of the live instances only: four slots with two holes give two entries. The
  // caller frees the list, not the records.
  pbuf_t *kids = connector_get_children(c);
  EXPECT_EQ(pbuf_size(kids), 2);
  pbuf_free(kids);

  // The lowest free slot is filled first and the array grows only when no hole is left: with holes
  // at 0 and 2 the next three numbers are 0, 2 and 4, which makes five live instances.
  EXPECT_EQ(connector_createchild(c)->instance, 0);
  EXPECT_EQ(connector_createchild(c)->instance, 2);
  EXPECT_EQ(connector_createchild(c)->instance, 4);
  EXPECT_EQ(c->current_instances, 5);
  // Number 2 was given out twice, once in the first loop and once when its slot was refilled, so
  // the log has two such lines.
  EXPECT_EQ(count("smsc1 Creating child 2"), 2u);

  // The dummy record carries number -1, which no slot can have, so it cannot be mistaken for a
  // real instance in the log.
  EXPECT_EQ(connector_getdummychild(c)->instance, -1);
  EXPECT_STREQ(connector_getdummychild(c)->nameno, "(smsc1,-1)");
  // A record made directly with connectorchild_create sits in no connector's slots, so the test
  // has to destroy it itself. Without a connector its label falls back to "<unknown>".
  connectorchild_t *orphan = connectorchild_create(nullptr, 7);
  EXPECT_STREQ(orphan->nameno, "(<unknown>,7)");
  connectorchild_destroy(orphan);
}

// A thread that keeps an instance by its handle pins the record while it uses it: freeing the
// connector waits for the pin (retired records too), the handle takes no new pins meanwhile, and
// afterwards names nothing.
TEST_F(Connector, FreeingAConnectorWaitsForPinnedInstances) {
  connector_t *c = connector_create("pinned");
  connectorchild_t *live = connector_createchild(c);
  connectorchild_t *retired = connector_createchild(c);
  connector_retirechild(retired);
  // Handles are taken while the records still exist. Once connector_free returns, the two pointers
  // must not be used, but a handle may still be asked for and then gives null.
  const uint64_t handles[] = {cc_handle(live), cc_handle(retired)};
  EXPECT_NE(handles[0], 0u);
  EXPECT_NE(handles[0], handles[1]);
  // One pin on each record, live and retired. Each needs its own cc_unpin in the holder thread, or
  // connector_free would wait for ever.
  EXPECT_EQ(cc_pin(handles[0]), live);
  ASSERT_EQ(cc_pin(handles[1]), retired);
  std::atomic<bool> freed{false};
  // Pins are counted per record, not per thread: another thread lets them go while this one frees
  // (the one that made the records holds their configuration).
  const pid_t freeing = kyt::test::thread_id();
  std::thread holder([&] {
    // Once freeing has begun, the handle refuses new pins.
    EXPECT_TRUE(kyt::test::eventually([&] {
      // A try made before freeing has begun still succeeds, so it is undone at once; a pin left
      // behind here would block connector_free. A refused try gives null, which cc_unpin accepts.
      connectorchild_t *again = cc_pin(handles[0]);
      cc_unpin(again);
      return again == nullptr;
    }));
    // Drops the pin from the main thread. From here on only the retired record holds up
    // connector_free.
    cc_unpin(live);
    // The freeing thread waits for the retired record's pin.
    EXPECT_TRUE(kyt::test::eventually([&] { return kyt::test::thread_sleeps(freeing); }));
    // The flag is set only after connector_free has returned, so false here means that the call is
    // still waiting. It must be checked before the last unpin, which lets the call finish.
    EXPECT_FALSE(freed) << "the retired record is still pinned";
    EXPECT_STREQ(retired->nameno, "(pinned,1)") << "and whole";
    cc_unpin(retired);
  });
  // Blocks until the holder thread has let go of both records, so the holder must already be
  // running.
  connector_free(c);
  freed = true;
  holder.join();
  EXPECT_EQ(cc_pin(handles[0]), nullptr);
  EXPECT_EQ(cc_pin(handles[1]), nullptr);
  // Handle 0 stands for no record in both directions: a null record gives 0, and pinning 0 gives
  // null. That is why a real handle must differ from 0.
  EXPECT_EQ(cc_handle(nullptr), 0u);
  EXPECT_EQ(cc_pin(0), nullptr);
}

TEST_F(Connector, SummaryState) {
  // The summary is a state in the low digit plus marks: 0x10 for hold and 0x1000 for forced close.
  // One bound instance (8) wins over the rest, then one connected (1); otherwise all must agree on
  // idle (2) or error (3), and anything else reads as 4. For {2} with both marks, forced close
  // turns idle into 4, so the result is 0x1000 + 0x10 + 4 = 0x1014.
  struct {
    std::vector<thread_state_t> states;
    bool hold, forced_close;
    int expected;
    const char *why;
  } rows[] = {
      {{}, false, false, 4, "no instance records"},
      {{8, 2, 2, 2}, false, false, 8, "one bound"},
      {{1, 2, 3}, false, false, 1, "one connected, none bound"},
      {{2, 2}, false, false, 2, "all idle"},
      {{3, 3}, false, false, 3, "all in error"},
      {{2, 3}, false, false, 4, "idle and error mixed"},
      {{0, 2}, false, false, 4, "one never started"},
      {{2, 2, 2}, true, false, 0x12, "on hold, all idle"},
      {{}, true, false, 0x14, "on hold without records"},
      {{2, 2}, false, true, 0x1004, "force-closed: idle reads as 4"},
      {{8, 2}, false, true, 0x1008, "force-closed, one still bound"},
      {{2}, true, true, 0x1014, "both marks"},
  };
  int n = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    // Each row gets a connector of its own (c0, c1 and so on), so no instance or flag of an
    // earlier row counts in a later one.
    connector_t *c = make(("c" + std::to_string(n++)).c_str());
    for (thread_state_t s : r.states) {
      connectorchild_t *cc = connector_createchild(c);
      cc_setstate(cc, s);
    }
    if (r.hold) connector_setflags(c, 0, CONNECTOR_FLAG_HOLD);
    if (r.forced_close) connector_setflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_EQ(connector_getstate(c), r.expected);
  }
  // A missing connector reads the same as one without instance records.
  EXPECT_EQ(connector_getstate(nullptr), 4);
}

TEST_F(Connector, StateChangesAndTheBounceBit) {
  connector_t *c = make("smsc1");
  // Made outside the connector's slots, so the record starts in state 0 and not in idle, where
  // connector_createchild leaves its records. The first row needs that start, and the test must
  // destroy the record at the end.
  connectorchild_t *cc = connectorchild_create(c, 0);
  // The rows run in order on one record, so each starts from the state the row before it left. The
  // fifth row, for example, goes from bound to idle and counts as a change, while the first goes
  // from 0 to idle and does not.
  struct {
    thread_state_t to;
    int bits_before;
    int changed;
    int bounce_after;
    const char *why;
  } rows[] = {
      {OVKTHREADSTATE_IDLE, 0, 0, 0, "a new instance becoming idle is no change"},
      {OVKTHREADSTATE_CONNECTED, CC_FLAG_BOUNCE, 1, 1, "connected keeps the bounce bit"},
      {OVKTHREADSTATE_CONNECTED, CC_FLAG_BOUNCE, 0, 1, "the same state again"},
      {OVKTHREADSTATE_BOUND, CC_FLAG_BOUNCE, 1, 1, "bound keeps it"},
      {OVKTHREADSTATE_IDLE, CC_FLAG_BOUNCE, 1, 0, "idle clears it"},
      {OVKTHREADSTATE_ERROR, CC_FLAG_BOUNCE, 1, 0, "error clears it"},
      {OVKTHREADSTATE_IDLE, 0, 1, 0, "every later change counts"},
      {OVKTHREADSTATE_DEAD, CC_FLAG_BOUNCE, 1, 0, "dead clears it"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    cc_setflags(cc, r.bits_before);
    // Starts at a value the call never reports, so a row also fails if cc_setstate2 leaves the
    // result unwritten when nothing changed.
    int changed = -1;
    cc_setstate2(cc, r.to, &changed);
    EXPECT_EQ(changed, r.changed);
    EXPECT_EQ(cc_getstate(cc), r.to);
    EXPECT_EQ((cc_getflags(cc) & CC_FLAG_BOUNCE) != 0, r.bounce_after != 0);
  }
  // The step from 0 to idle is logged although it is not reported as a change, so the log and the
  // changed result follow different rules.
  EXPECT_EQ(count("(smsc1,0) state 0x00 -> 0x02"), 1u);
  EXPECT_EQ(count("(smsc1,0) state 0x01 -> 0x08"), 1u);

  cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
  EXPECT_TRUE(connector_isconnected(cc));
  // cc_setidle acts on a connected instance only. An error state has to survive it, or the failure
  // would no longer show in the connector's summary.
  cc_setidle(cc);
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_IDLE);
  cc_setstate(cc, OVKTHREADSTATE_ERROR);
  cc_setidle(cc);  // not connected: stays
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_ERROR);
  // The record is in the error state here, so cc_isidle is wider than a comparison with
  // OVKTHREADSTATE_IDLE.
  EXPECT_TRUE(cc_isidle(cc));
  // The state and socket queries accept a missing record: it has the null state, and its socket
  // counts as closed.
  EXPECT_EQ(cc_getstate(nullptr), OVKTHREADSTATE_NULL);
  EXPECT_EQ(cc_socket_closed(nullptr, 1), 1);
  connectorchild_destroy(cc);
}

TEST_F(Connector, InstancesInUseCountedOnce) {
  connector_t *c = make("smsc1");
  connectorchild_t *a = connector_createchild(c);
  connectorchild_t *b = connector_createchild(c);
  cc_register_instance(a);
  cc_register_instance(a);  // a session is counted once
  cc_register_instance(b);
  // Both start at -1 so that a value left unwritten cannot pass for a count.
  int inuse = -1, maxinuse = -1;
  connector_instances_inuse(c, &inuse, &maxinuse);
  EXPECT_EQ(inuse, 2);
  EXPECT_EQ(maxinuse, 2);
  // The result tells whether the instance was counted until now: 1 the first time, 0 when
  // repeated. The repeated call must not lower the count again, so b still counts as 1 below.
  EXPECT_EQ(cc_unregister_instance(a), 1);
  EXPECT_EQ(cc_unregister_instance(a), 0);
  connector_instances_inuse(c, &inuse, &maxinuse);
  EXPECT_EQ(inuse, 1);
  // The maximum is a high-water mark: it stays at 2 when the current count falls to 1.
  EXPECT_EQ(maxinuse, 2);
  // One line for b reaching 2; the repeated registration of a was not counted and so raised
  // nothing.
  EXPECT_EQ(count("(smsc1,1) now 2 instances in use, maxinuse 2"), 1u);
}

TEST_F(Connector, SessionsPerUserAndIp) {
  connector_t *c = make("smsc1", CONNECTOR_TYPE_INCOMING);
  // A writable array, because the user record holds a plain char pointer. It has to live as long
  // as the record that points to it.
  char name[] = "alice";
  accessuser_t alice{};
  alice.user = name;
  alice.lock = mutex_create();
  alice.sessions = 3;
  connectorchild_t *a = connector_createchild(c);
  connectorchild_t *b = connector_createchild(c);
  connectorchild_t *d = connector_createchild(c);
  for (auto [cc, ip] : {std::pair{a, "10.0.0.1"}, {b, "10.0.0.2"}, {d, "10.0.0.1"}}) {
    connector_set_au(cc, &alice);
    cc->remoteip = xstrdup(ip);
    cc_add_session(cc);
  }
  EXPECT_EQ(connector_sessions_count(c, "alice", "10.0.0.1"), 2);
  EXPECT_EQ(connector_sessions_count(c, "alice", "10.0.0.2"), 1);
  EXPECT_EQ(count("(smsc1,0) enter for `alice' at"), 1u);
  EXPECT_EQ(count("user `alice' IP `10.0.0.1' gets new session count 2"), 1u);

  pbuf_t *ips = pbuf_create(4, 0, nullptr);
  // The address of a itself is left out although d uses it too, so only that of b remains.
  cc_get_other_ips(a, ips);
  ASSERT_EQ(pbuf_size(ips), 1);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(ips, 0)), "10.0.0.2");
  cc_remove_session(b);
  pbuf_free(ips);
  ips = pbuf_create(4, 0, nullptr);
  cc_get_other_ips(a, ips);  // an IP without sessions left is no other IP
  EXPECT_EQ(pbuf_size(ips), 0);
  pbuf_free(ips);

  // A user and IP never counted: removing changes nothing (no record, no negative count).
  connector_set_username(b, "bob");
  cc_remove_session(b);
  cc_add_session(b);
  EXPECT_EQ(connector_sessions_count(c, "bob", "10.0.0.2"), 1);

  // Logging out clears the user and the name on the record but does not lower the session count,
  // which is still 2 below. A caller that wants the session uncounted must call cc_remove_session
  // while the name is still set.
  connector_logout(a);
  EXPECT_EQ(a->au, nullptr);
  EXPECT_EQ(a->username, nullptr);
  cc_add_session(a);  // nobody logged in: nothing counted
  EXPECT_EQ(connector_sessions_count(c, "alice", "10.0.0.1"), 2);
  mutex_destroy(alice.lock);
}

// A record a thread freed may come back from its next create: whatever the last user left in it
// (header, a buffer grown onto the heap) is gone, and the buffer starts empty on the inline
// storage.
TEST(OperationRecords, StartCleanWhenReused) {
  // Records dirtied and freed in one round can come back in the next, so the checks at the top of
  // the loop mean most from the second round on. Twenty are held at once, so that several are
  // reused and not just one.
  for (int round = 0; round < 3; round++) {
    std::vector<oppending_t *> ops;
    for (int i = 0; i < 20; i++) {
      oppending_t *op = oppending_create();
      ASSERT_EQ(op->flags, 0);
      ASSERT_EQ(op->trn, 0);
      ASSERT_EQ(op->timestamp, 0);
      ASSERT_EQ(op->operation, 0u);
      ASSERT_EQ(op->qepdu, nullptr);
      ASSERT_EQ(op->vbuf.len, 0u);
      ASSERT_EQ(op->vbuf.ptr, op->databuf);
      op->flags = 0x3F;
      op->trn = 7;
      op->timestamp = 9;
      op->operation = 4;
      // Any non-null pointer will do, as it only has to be gone on reuse. It points to the record
      // itself, so an oppending_free that freed it as a unit would damage the heap.
      op->qepdu = reinterpret_cast<struct qepdu_s *>(op);
      // Even numbers write twice the size of databuf, which cannot fit inline and moves the buffer
      // to the heap; odd ones write 10 bytes. Both kinds must come back empty and pointing at
      // databuf.
      vbuf_memset(&op->vbuf, 'x', i % 2 ? 10 : 2 * static_cast<int>(sizeof op->databuf));
      ops.push_back(op);
    }
    for (oppending_t *op : ops) oppending_free(op);  // the unit is never the record's to free
  }
}

TEST_F(Connector, ThreadContextCopiesWhatIsSelected) {
  connector_t *c = make("smsc1");
  connectorconf_t *cf = connector_conf_begin(c);
  cf->opsmaxoutstanding = 10;
  cf->opsmaxpending = 20;
  connector_conf_publish(c);
  connector_setflags(c, 0, CONNECTOR_FLAG_HOLD);
  connector_setflags(c, 2, CONNECTOR_FLAG3_CSM);
  connectorchild_t *cc = connector_createchild(c);
  cc_setstate(cc, OVKTHREADSTATE_BOUND);
  cc_setreaderstate(cc, OVKTHREADSTATE_CONNECTED);
  cc_setbindtype(cc, BINDTYPE_TRX);
  cc_setflags(cc, CC_FLAG_UNCONFIRMED);
  connector_set_username(cc, "alice");
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::replies);
    pbuf_append(cc->pending_replies, oppending_create());
  }
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    pbuf_append(cc->opssent, nullptr);  // counted by slots
  }

  // The clocks are set before the context is made, because creation reads them. The next tick is
  // one second after the wall clock: 1700000000 gives 1700000001.
  log.set_time(1700000000, 250000);
  log.set_monotonic(500 * kyt::test::FakeClocks::kSecond);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  EXPECT_EQ(ct->flags, CT_ROLE_WRITER);
  EXPECT_EQ(ct->now.realtime.tv_sec, 1700000000);
  EXPECT_EQ(ct->now.realtime.tv_usec, 250000);
  EXPECT_EQ(ct->next.tv_sec, 1700000001);
  EXPECT_EQ(ct->now.monotonic.tv_sec, 500);
  EXPECT_EQ(ct->state, OVKTHREADSTATE_NULL);  // only the clocks at creation
  EXPECT_EQ(ct->connector_flags[0], 0);

  // Copies states, flags, limits and the user name, but no list counts: pending_replies stays 0
  // although the list already holds one entry.
  ct_update2(ct, CT_UPDATE_STATE);
  EXPECT_EQ(ct->state, OVKTHREADSTATE_BOUND);
  EXPECT_EQ(ct->reader_state, OVKTHREADSTATE_CONNECTED);
  EXPECT_EQ(ct->bindtype, BINDTYPE_TRX);
  EXPECT_EQ(ct->cc_flags, CC_FLAG_UNCONFIRMED);
  EXPECT_EQ(ct->opsmaxoutstanding, 10);
  EXPECT_EQ(ct->opsmaxpending, 20);
  EXPECT_EQ(ct->connector_flags[0], CONNECTOR_FLAG_HOLD);
  EXPECT_EQ(ct->connector_flags[2], CONNECTOR_FLAG3_CSM);
  EXPECT_EQ(kyt::view(ct->username), "alice");
  EXPECT_EQ(ct->pending_replies, 0);  // counts not selected

  cc->wsinfo = static_cast<cc_windowsize_t *>(ovk_calloc(1, sizeof(cc_windowsize_t)));
  // A window size on the instance replaces both configured limits, so 10 and 20 each become 7 at
  // the next update.
  cc->wsinfo.load()->ws = 7;
  // The plain update takes the states and the counts together. The null entry in opssent counts as
  // one, since slots are counted and not records.
  ct_update(ct);
  EXPECT_EQ(ct->opsmaxoutstanding, 7);
  EXPECT_EQ(ct->opsmaxpending, 7);
  EXPECT_EQ(ct->pending_replies, 1);
  EXPECT_EQ(ct->opssent, 1);
  EXPECT_EQ(ct->pending_messages, 0);

  // The name is copied without `userlock` while it is unchanged: every change must reach the copy.
  connector_set_username(cc, "bob");
  // Selecting the state alone is enough to bring a new name across, and after the logout below to
  // empty it.
  ct_update2(ct, CT_UPDATE_STATE);
  EXPECT_EQ(kyt::view(ct->username), "bob");
  connector_logout(cc);
  ct_update2(ct, CT_UPDATE_STATE);
  EXPECT_EQ(kyt::view(ct->username), "");
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    pbuf_clear(cc->opssent);
  }
  // Selecting the counts alone refreshes each list by itself: the cleared one falls to 0 while
  // pending_replies keeps its entry.
  ct_update2(ct, CT_UPDATE_COUNTS);
  EXPECT_EQ(ct->opssent, 0) << "a list emptied is counted empty";
  EXPECT_EQ(ct->pending_replies, 1);
  cc_setreaderstate(cc, OVKTHREADSTATE_DEAD);  // no reader runs: the record may go

  static int freed;
  // Reset by hand, since a static keeps its value when the test is repeated in one process.
  freed = 0;
  ct->protoinfo = &freed;
  // A lambda without captures converts to a plain function pointer, so the counter reaches it
  // through protoinfo.
  ct->protoinfo_free = [](void *p) { ++*static_cast<int *>(p); };
  // Frees the context, runs protoinfo_free once on protoinfo and sets the caller's pointer to
  // null.
  connectorthread_free_ptr(&ct);
  EXPECT_EQ(ct, nullptr);
  EXPECT_EQ(freed, 1);
}

// A thread's snapshot reads the user name and the list counts without their locks while another
// thread changes them: each snapshot shows a value that was there, and the first one after the
// changes shows the last of them.
TEST_F(Connector, ThreadContextFollowsChangesMadeMeanwhile) {
  connectorchild_t *cc = connector_createchild(make("smsc1"));
  connector_set_username(cc, "bob");
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  constexpr int kChanges = 2000;  // even: "bob" last
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kChanges; i++) {
      // Odd steps set "alice" and even ones "bob", so step 2000 leaves "bob".
      connector_set_username(cc, i % 2 ? "alice" : "bob");
      // The lock covers only the append, up to the end of the round; the name change above runs
      // outside it.
      kyt::connector::OpListLock guard(cc, kyt::connector::OpList::messages);
      pbuf_append(cc->pending_messages, nullptr);
    }
    done = true;
  });
  int seen = 0;
  while (!done) {
    ct_update(ct);
    const std::string name(kyt::view(ct->username));
    // A copy taken halfway through a change could mix the two names, so anything but one of them
    // whole is a failure.
    if (name != "alice" && name != "bob") {
      ADD_FAILURE() << "a name that never was: `" << name << "'";
      break;
    }
    // The writer only appends, so a count may stay the same or grow but never fall below the last
    // one seen or pass 2000.
    if (ct->pending_messages < seen || ct->pending_messages > kChanges) {
      ADD_FAILURE() << "count " << ct->pending_messages << " after " << seen;
      // Leaves the loop rather than the test. Returning here would destroy a thread that has not
      // been joined, which ends the whole process.
      break;
    }
    seen = ct->pending_messages;
  }
  writer.join();
  // The last snapshot in the loop may be older than the final change, so one more is taken after
  // the join, when the values are settled.
  ct_update(ct);
  EXPECT_EQ(kyt::view(ct->username), "bob");
  EXPECT_EQ(ct->pending_messages, kChanges);
  connectorthread_free_ptr(&ct);
}

// The message path reads an instance's login from a copy its thread keeps: every change of the
// login, made on any thread, and every change of the user's settings in place (a database
// reload) shows in the next read; a read under a stream of changes sees one whole state.
TEST_F(Connector, LoginCopiesFollowEveryChange) {
  connectorchild_t *cc = connector_createchild(make("smsc1", CONNECTOR_TYPE_INCOMING));
  using kyt::connector::session_user;
  EXPECT_FALSE(session_user(cc).logged_in);
  EXPECT_FALSE(session_user(cc).has_username);
  char name[] = "alice";
  accessuser_t alice{};
  alice.user = name;
  alice.lock = mutex_create();
  alice.min_vp = 5;
  // Attaching the user brings its name and settings into the login copy in one step.
  connector_set_au(cc, &alice);
  EXPECT_TRUE(session_user(cc).logged_in);
  EXPECT_EQ(session_user(cc).username, "alice");
  EXPECT_EQ(session_user(cc).min_vp, 5);

  // Changes the name on the instance only, from a second thread; the user record still says
  // "alice".
  std::thread([&] { connector_set_username(cc, "bob"); }).join();
  EXPECT_EQ(session_user(cc).username, "bob");
  {
    // A change made inside the user record passes through no connector call, so nothing tells the
    // threads that their copies are old. session_users_settings_changed does that, and without it
    // the reads below could still give 5. The lock is held over both edits and the notice, so a
    // refresh cannot pick up half of them.
    kyt::MutexLock guard(alice.lock);
    alice.min_vp = 7;
    alice.forcesourceaddr = xstrdup("4670");
    kyt::connector::session_users_settings_changed();
  }
  EXPECT_EQ(session_user(cc).min_vp, 7);
  EXPECT_EQ(session_user(cc).forcesourceaddr, "4670");

  constexpr int kChanges = 2000;  // even: "bob" last
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kChanges; i++) connector_set_username(cc, i % 2 ? "alice" : "bob");
    done = true;
  });
  while (!done) {
    // Taken into a string of its own, so both comparisons and the failure message judge one and
    // the same read.
    const std::string seen = session_user(cc).username;
    if (seen != "alice" && seen != "bob") {
      ADD_FAILURE() << "a name that never was: `" << seen << "'";
      break;
    }
  }
  writer.join();
  EXPECT_EQ(session_user(cc).username, "bob");
  // Detaches the user before its string and lock are released below. The settings in the login
  // copy fall back to their defaults with it, so min_vp reads 0 again.
  connector_set_au(cc, nullptr);
  EXPECT_FALSE(session_user(cc).logged_in);
  EXPECT_EQ(session_user(cc).min_vp, 0);
  ovk_free(alice.forcesourceaddr);
  mutex_destroy(alice.lock);
}

TEST_F(Connector, PluginFactsKeepThePasswordInsideTheProcess) {
  connector_t *c = make("smsc1");
  // The two options go into the draft and reach other threads together when it is published.
  connector_conf_begin(c);
  connector_option_add(c, DORV_KEY_USERNAME, "esme");
  connector_option_add(c, DORV_KEY_PASSWORD, "s3cret");
  connector_conf_publish(c);
  connector_set_loglevels(c, XLOG_INFO, XLOG_DEBUG);
  connectorchild_t *cc = connector_createchild(c);
  // This form, for use inside the process, includes the password; connectorinfo_copy_for decides
  // by plug-in whether to pass it on.
  const connectorinfo_t *info = connectorchild_getinfo(cc);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->instance, 0);
  EXPECT_EQ(info->loglevel, XLOG_INFO);
  EXPECT_STREQ(info->name, "smsc1");
  EXPECT_STREQ(info->username, "esme");
  EXPECT_STREQ(info->password, "s3cret");

  // Three plug-ins: a shared library, an HTTP service and a WUXA server.
  http_pluginconfig_t *library = http_pluginconfig_create(nullptr, nullptr, nullptr);
  http_pluginconfig_t *http = http_pluginconfig_create(nullptr, nullptr, nullptr);
  http_pluginconfig_t *wuxa = http_pluginconfig_create(nullptr, nullptr, nullptr);
  library->lang = HTTP_PLUGIN_LANG_C;
  http->lang = HTTP_PLUGIN_LANG_HTTP;
  wuxa->lang = HTTP_PLUGIN_LANG_WUXA;
  struct {
    const http_pluginconfig_s *plugin;
    const char *password;
    const char *why;
  } rows[] = {
      {library, "s3cret", "a library runs inside the server"},
      {http, nullptr, "an HTTP plug-in's calls leave the process"},
      {wuxa, nullptr, "so do a WUXA server's"},
      {nullptr, nullptr, "no plug-in"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    connectorinfo_t out{};
    connectorinfo_copy_for(&out, cc, r.plugin);
    EXPECT_STREQ(out.name, "smsc1");
    EXPECT_STREQ(out.username, "esme");
    // EXPECT_STREQ treats null and an empty string as different, so a withheld password has to be
    // absent and not merely blank. Without a plug-in it is withheld too: only the library row gets
    // it.
    EXPECT_STREQ(out.password, r.password);
    // Each copy is cleared before the next row makes a new one.
    connectorinfo_clear(&out);
  }
  for (http_pluginconfig_t *p : {library, http, wuxa}) http_pluginconfig_free(p);
}

TEST_F(Connector, FlagWords) {
  connector_t *c = make("smsc1");
  connector_setflags(c, 0, 0x3);
  connector_setflags(c, 1, CONNECTOR_FLAG2_MERGE);
  connector_setflags(c, 2, CONNECTOR_FLAG3_CSM);
  // Clears only the named bit: 0x3 without 0x1 leaves 0x2.
  connector_clearflags(c, 0, 0x1);
  connector_setflags(c, 3, 0xFF);  // no fourth word
  EXPECT_EQ(connector_getflags(c, 0), 0x2);
  EXPECT_EQ(connector_getflags(c, 1), CONNECTOR_FLAG2_MERGE);
  EXPECT_EQ(connector_getflags(c, 2), CONNECTOR_FLAG3_CSM);
  EXPECT_EQ(connector_getflags(c, 3), 0);
  EXPECT_EQ(connector_getflags(c, -1), 0);
  EXPECT_EQ(connector_getflags(nullptr, 0), 0);
  // Filled with -1, so words that the call does not write can be told from words it sets to 0.
  int32_t words[3] = {-1, -1, -1};
  connector_get_all_flags(c, words);
  EXPECT_EQ(words[1], CONNECTOR_FLAG2_MERGE);
  words[0] = words[1] = words[2] = -1;
  connector_get_all_flags(nullptr, words);
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(words[1], -1);  // only the first word is written for a missing connector

  const int32_t all = -1;
  // The result is the kept bits of the old word with the defaults added. In the third row the
  // first word starts as hold and static: static is dropped, hold stays and 0xc00 is added. The
  // second row, which starts from nothing, shows the defaults alone.
  struct {
    int32_t before[3];
    int32_t after[3];
    const char *why;
  } rows[] = {
      {{all, all, all},
       {0x80000 | 0xc00, 0x2000000 | 0x400000, 0xc0004 | 0x20},
       "hold, forced close, CSM and the mail ports stay; everything else is reset"},
      {{0, 0, 0}, {0xc00, 0x400000, 0x20}, "defaults only"},
      {{CONNECTOR_FLAG_HOLD | CONNECTOR_FLAG_STATIC, CONNECTOR_FLAG2_REMOVED, 0},
       {CONNECTOR_FLAG_HOLD | 0xc00, 0x400000, 0x20},
       "a refresh's removed bit goes with the reset"},
      {{0, 0, CONNECTOR_FLAG3_MAILPORT_587 | CONNECTOR_FLAG3_LOG_NAMES},
       {0xc00, 0x400000, CONNECTOR_FLAG3_MAILPORT_587 | 0x20},
       "a learnt mail port stays"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    // The whole words are assigned, so nothing from the row before is left in them.
    c->flags = r.before[0];
    c->flags2 = r.before[1];
    c->flags3 = r.before[2];
    connector_resetflags(c);
    connector_get_all_flags(c, words);
    EXPECT_EQ(words[0], r.after[0]);
    EXPECT_EQ(words[1], r.after[1]);
    EXPECT_EQ(words[2], r.after[2]);
  }

  connector_set_instances(c, 4);
  // Sets the number of instances to 0 and also marks the connector as removed, so plain lookups no
  // longer find it.
  connector_reset_instances(c);
  EXPECT_EQ(connector_get_instances(c), 0);
  EXPECT_TRUE(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED);
}

TEST_F(Connector, DowngradeUpgradeAndXauth) {
  connector_t *c = make("smsc1");
  udh_t *parts = udh_create(0);
  parts->concatmax = 3;
  udh_t *single = udh_create(0);
  single->concatmax = 1;
  // The downgrade counts as disabled only if the flag is set, the text is UCS-2 (4) or UTF-8 (32),
  // and the message has no header or a single part. With concatmax 3 the answer is 0 even though
  // the flag is set.
  struct {
    int flag;
    int charcode;
    const udh_t *udh;
    int expected;
    const char *why;
  } down[] = {
      {1, 4, nullptr, 1, "UCS-2 without a header"},
      {1, 32, single, 1, "UTF-8, one part"},
      {1, 4, parts, 0, "one of several parts may be downgraded"},
      {1, 3, nullptr, 0, "Latin-1 is no downgrade"},
      {0, 4, nullptr, 0, "not disabled"},
  };
  for (const auto &r : down) {
    SCOPED_TRACE(r.why);
    c->flags2 = r.flag ? CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE : 0;
    EXPECT_EQ(connector_disabled_downgrade(c, r.charcode, r.udh), r.expected);
  }
  // The allowed mask has its own numbering and is not 1 shifted by the charcode: Latin-1 is
  // charcode 3 but bit 0x20. The upgrade counts as disabled when the flag is clear and the text's
  // own character set is among the allowed ones.
  struct {
    int flag;
    int charcode;
    uint32_t allowed;
    int expected;
    const char *why;
  } up[] = {
      {0, 1, 0x1, 1, "GSM where GSM can go"},
      {0, 3, 0x20, 1, "Latin-1 where Latin-1 can go"},
      {0, 1, 0x8 | 0x10, 0, "only UTF-8 and UTF-16 allowed"},
      {1, 1, 0x1, 0, "upgrade enabled"},
      {0, 4, 0x1, 0, "already UCS-2"},
  };
  for (const auto &r : up) {
    SCOPED_TRACE(r.why);
    // This flag works the other way round from the downgrade one: setting it permits the
    // conversion, so the answer becomes 0.
    c->flags3 = r.flag ? CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE : 0;
    EXPECT_EQ(connector_disabled_upgrade(c, r.charcode, r.allowed), r.expected);
  }
  udh_free(parts);
  udh_free(single);

  // No value, an empty one and "basic" in any case all count as using xauth; another scheme such
  // as "digest" does not.
  for (auto [xauth, expected] : {std::pair<const char *, int>{nullptr, 1},
                                 {"", 1},
                                 {"basic", 1},
                                 {"BaSiC", 1},
                                 {"digest", 0}}) {
    // The first row has no text to print, so a word stands in for the null pointer.
    SCOPED_TRACE(xauth ? xauth : "none");
    connectorconf_t *cf = connector_conf_begin(c);
    if (xauth) cf->xauth = xstrdup(xauth);
    connector_conf_publish(c);
    EXPECT_EQ(connector_uses_xauth(c), expected);
  }
}

TEST_F(Connector, DefaultAndForcedOptions) {
  connector_t *c = make("smsc1");
  // The default and the forced options are stored side by side in the same draft, so one key can
  // have a value in both sets, as the source address does here.
  connector_conf_begin(c);
  connector_option_add(c, DORV_KEY_USERNAME, "user");
  connector_option_add(c, DORV_KEY_DESTADDR, "def-dst");
  connector_option_add(c, DORV_KEY_SOURCEADDR, "def-src");
  connector_option_add(c, DORV_KEY_ROUTE, "r1");
  connector_option_add(c, DORV_KEY_PROTOCOLID, "0x40");
  connector_option_addint(c, DORV_KEY_DLR, 7);
  connector_foption_add(c, DORV_KEY_SOURCEADDR, "forced-src");
  connector_foption_add(c, DORV_KEY_PROTOCOLID, "127");
  connector_foption_addint(c, DORV_KEY_VP, 3600);
  connector_conf_publish(c);
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "own-src");
  qe_option_add(qe, DORV_KEY_DESTADDR, "own-dst");
  qe_option_addint(qe, DORV_KEY_VP, 60);

  // Building a std::string from null is undefined, so a missing option is turned into a text that
  // can be compared.
  auto str = [](const char *s) { return std::string(s ? s : "(none)"); };
  // The fqe calls look in the forced options first, then in the queue entry, then in the defaults;
  // the qe calls skip the first step. For the VP key the three places hold 3600, 60 and nothing,
  // so the forced 3600 wins. Integer reads also accept hexadecimal text: "0x40" gives 64.
  struct {
    std::string got;
    std::string expected;
    const char *why;
  } rows[] = {
      {str(connector_option_get(c, DORV_KEY_ROUTE)), "r1", "key 38 reads the route"},
      {str(connector_option_get(c, DORV_KEY_PROTOCOLID)), "0x40", "key 43 the protocol id"},
      {str(connector_option_get(c, DORV_KEY_USERNAME)), "user", "other keys the default set"},
      {str(connector_option_get(c, DORV_KEY_KEYWORD)), "(none)", "a key not set"},
      {connector_option_getnonnull(c, DORV_KEY_KEYWORD), "", "the same, never none"},
      {str(connector_foption_get(c, DORV_KEY_PROTOCOLID)), "127", "forced protocol id"},
      {str(connector_foption_get(c, DORV_KEY_DESTADDR)), "(none)", "no forced destination"},
      {str(connector_fqeoption_get(c, qe, DORV_KEY_SOURCEADDR)), "forced-src",
       "forced before the entry"},
      {str(connector_fqeoption_get(c, qe, DORV_KEY_DESTADDR)), "own-dst",
       "the entry before the default"},
      {str(connector_fqeoption_get(c, qe, DORV_KEY_USERNAME)), "user", "the default last"},
      {str(connector_fqeoption_get(c, qe, DORV_KEY_ROUTE)), "r1", "key 38 as the default"},
      {str(connector_qeoption_get(c, qe, DORV_KEY_SOURCEADDR)), "own-src",
       "forced options are not read without f"},
      {str(connector_qeoption_get(c, nullptr, DORV_KEY_DESTADDR)), "def-dst", "no entry"},
      {std::to_string(connector_option_getint(c, DORV_KEY_PROTOCOLID, -1)), "64",
       "key 43 as a number"},
      {std::to_string(connector_option_getint(c, DORV_KEY_VP, 77)), "77",
       "DEFAULT_VP unset gives the default"},
      {std::to_string(connector_option_getint(c, DORV_KEY_DLR, -1)), "7", "an integer option"},
      {std::to_string(connector_foption_getint(c, DORV_KEY_VP, 0)), "3600", "FORCE_VP"},
      {std::to_string(connector_foption_getint(c, DORV_KEY_PROTOCOLID, 0)), "127",
       "FORCE_PROTOCOLID as a number"},
      {std::to_string(connector_fqeoption_getint(c, qe, DORV_KEY_VP, 0)), "3600",
       "forced VP before the entry's"},
      {std::to_string(connector_fqeoption_getint(c, qe, DORV_KEY_DLR, 0)), "7",
       "the default when neither forced nor the entry has it"},
      {std::to_string(connector_fqeoption_getint(c, qe, DORV_KEY_XPRIORITY, 9)), "9",
       "nowhere: the given default"},
      {str(connector_option_get(nullptr, DORV_KEY_ROUTE)), "(none)", "no connector"},
  };
  for (const auto &r : rows) EXPECT_EQ(r.got, r.expected) << r.why;
  int len = -1;
  EXPECT_EQ(connector_option_get2(c, DORV_KEY_KEYWORD, &len), nullptr);
  // The length is written even when the option is missing: 0 replaces the -1 set above. For "r1"
  // it is 2.
  EXPECT_EQ(len, 0);
  EXPECT_NE(connector_option_get2(c, DORV_KEY_ROUTE, &len), nullptr);
  EXPECT_EQ(len, 2);

  // No draft is open at this point, yet each of these changes shows in the next read.
  connector_option_addint(c, DORV_KEY_VP, 120);
  EXPECT_EQ(connector_option_getint(c, DORV_KEY_VP, 0), 120);
  connector_option_delete(c, DORV_KEY_VP);
  connector_option_delete(c, DORV_KEY_ROUTE);
  // With the forced value gone, the entry's own source address comes through; the default
  // "def-src" still ranks below it.
  connector_foption_delete(c, DORV_KEY_SOURCEADDR);
  EXPECT_EQ(connector_option_getint(c, DORV_KEY_VP, 0), 0);
  EXPECT_EQ(connector_option_get(c, DORV_KEY_ROUTE), nullptr);
  EXPECT_STREQ(connector_fqeoption_get(c, qe, DORV_KEY_SOURCEADDR), "own-src");
  qe_free0(qe);
}

// The time of an instance's last activity is written by the session thread and its reader and
// read by the idle and keep-alive checks without a common lock: one word, never seen torn or
// going back (ThreadSanitizer watches the two threads meet).
TEST_F(Connector, LastActivityIsOneWordForEveryThread) {
  connectorchild_t *cc = connector_createchild(make("smsc1"));
  constexpr int64_t kLast = 20000;
  std::atomic<int> backwards{0};
  std::thread checker([&] {
    // Ends only when the last value has been read, so the checker runs alongside the writer for
    // the whole series.
    for (int64_t seen = 0; seen < kLast;) {
      const int64_t now = cc_getlastop(cc);
      if (now < seen) backwards++;
      seen = now;
    }
  });
  // The values only rise, so any read lower than the one before it means a torn or an old value.
  for (int64_t t = 1; t <= kLast; t++) cc_setlastop(cc, t);
  checker.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(cc_getlastop(nullptr), 0);
}

// A configuration that another thread still reads outlives its replacement until that thread's
// safe point; the thread building one sees its draft, the others the published one.
TEST_F(Connector, ConfigurationSnapshots) {
  connector_t *c = make("smsc1");
  // Must be static: the shutdown entry is a plain function pointer, so its lambda cannot capture a
  // local variable.
  static std::atomic<int> shutdowns;
  shutdowns = 0;
  connectorconf_t *first = connector_conf_begin(c);
  first->address = xstrdup("first");
  // The driver library's shutdown entry runs as the configuration is freed.
  first->dllhandle = &shutdowns;
  // Counts how often a configuration is freed, which shows exactly when the first one goes.
  first->protodriver->shutdown = [](connector_t *) { shutdowns++; };
  EXPECT_STREQ(connector_conf(c)->address, "first");  // the builder's draft
  // The steps put the two threads in order: 1, the reader has looked before publication; 2,
  // "first" is published; 3, the reader holds it; 4, "second" is published; 5, the reader has let
  // go and looked again. Each side waits for the other's number, so no check depends on timing.
  std::atomic<int> step{0};
  std::string seen_before, seen_during, seen_after;
  std::thread reader([&] {
    // The draft belongs to the thread that began it, so this one still sees the published
    // configuration, which has no address yet.
    seen_before = connector_conf(c)->address ? connector_conf(c)->address : "(none)";
    connector_conf_unpin();
    step = 1;
    while (step != 2) std::this_thread::yield();
    connector_conf_unpin();                         // a safe point after the publication
    const char *held = connector_conf(c)->address;  // pins "first"
    step = 3;
    while (step != 4) std::this_thread::yield();
    seen_during = held;  // still valid: the reader has not let go
    // Lets go of "first". The pointer in held must not be used after this, which is why its text
    // was copied just before.
    connector_conf_unpin();
    seen_after = connector_conf(c)->address;
    step = 5;
  });
  while (step != 1) std::this_thread::yield();
  connector_conf_publish(c);
  step = 2;
  while (step != 3) std::this_thread::yield();
  // A new draft replaces "first" for later readers but cannot free it while the reader has it
  // pinned.
  connectorconf_t *second = connector_conf_begin(c);
  second->address = xstrdup("second");
  // The SMPP error map its SMPP block holds goes with it (the leak checker watches).
  populate_ucp_to_smpp_map(&smpp_conf_edit(second)->ucp_to_smpp_map);
  connector_conf_publish(c);
  EXPECT_EQ(shutdowns, 0);  // the reader holds the first
  step = 4;
  while (step != 5) std::this_thread::yield();
  reader.join();
  EXPECT_EQ(seen_before, "(none)");
  EXPECT_EQ(seen_during, "first");
  EXPECT_EQ(seen_after, "second");
  // Exactly one shutdown: "first" was freed once its last reader had let go, and "second" is still
  // in use.
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(count("smsc1 done"), 1u);

  connector_conf_begin(c);
  connector_conf_discard(c);  // a draft dropped: the published one stays
  EXPECT_STREQ(connector_conf(c)->address, "second");
  // Clearing a connector that lives on empties the caller's draft: the threads that run on it
  // read the published configuration until the draft is published.
  connector_clear(c, 0);
  // Reads through a new thread, which has neither the caller's draft nor an earlier pin. The
  // address is copied before the unpin, since the pointer is good only while the configuration is
  // pinned.
  const auto elsewhere = [c] {
    std::string seen;
    std::thread([&] {
      const char *address = connector_conf(c)->address;
      seen = address ? address : "(none)";
      connector_conf_unpin();
    }).join();
    return seen;
  };
  EXPECT_EQ(elsewhere(), "second") << "another thread still reads the published configuration";
  // The calling thread reads its own emptied draft, while the other thread above still got
  // "second".
  EXPECT_EQ(connector_conf(c)->address, nullptr);
  EXPECT_EQ(connector_conf(c)->dcs_for_latin1, 3);
  // The empty configuration has the protocol's block, with its defaults.
  ASSERT_NE(smpp_conf_edit(const_cast<connectorconf_t *>(connector_conf(c))), nullptr);
  EXPECT_EQ(smpp_conf(connector_conf(c))->ussd_service_op, -1);
  connector_conf_publish(c);
  EXPECT_EQ(elsewhere(), "(none)") << "published, the empty configuration is everyone's";
  EXPECT_EQ(connector_conf(nullptr), nullptr);
}

TEST_F(Connector, FollowRedirect) {
  connector_t *target = make("target");
  connector_t *other = make("other");
  connector_t *gone = make("gone");
  connector_setflags(gone, 1, CONNECTOR_FLAG2_REMOVED);
  connectorchild_t *cc = connector_createchild(make("in", CONNECTOR_TYPE_INCOMING));
  QE *qe = qe_create();
  qe_set_id_text(qe, "id-1", 4);
  // Without a redirect the connector passed in comes back unchanged, and null stays null.
  EXPECT_EQ(connector_follow_redirect(cc, target, qe), target);
  EXPECT_EQ(connector_follow_redirect(cc, nullptr, qe), nullptr);
  // The redirect is stored as a name and looked up on each call. It leads to a removed connector
  // here, so the original one is kept.
  connector_conf_begin(target)->redirect = xstrdup("gone");
  connector_conf_publish(target);
  EXPECT_EQ(connector_follow_redirect(cc, target, qe), target);  // not to a removed one
  connector_conf_begin(target)->redirect = xstrdup("other");
  connector_conf_publish(target);
  EXPECT_EQ(connector_follow_redirect(cc, target, qe), other);
  // Only the redirect that was followed is logged, with the instance, the entry's id and both
  // connector names.
  EXPECT_EQ(count("(in,0) redirected qe `id-1' from target to other"), 1u);
  qe_free0(qe);
}

TEST_F(Connector, ForeachSkipsRemovedConnectors) {
  connector_t *a = make("a");
  connector_t *b = make("b");
  connector_createchild(a);
  connector_createchild(a);
  connector_createchild(b);
  connector_setflags(b, 1, CONNECTOR_FLAG2_REMOVED);
  int seen = 0;
  // The callback has no captures, so the counter is passed as its argument. Three instances exist,
  // but the one under the removed b is skipped, which leaves 2.
  connector_foreach([](connectorchild_t *, void *arg) { ++*static_cast<int *>(arg); }, &seen);
  EXPECT_EQ(seen, 2);
}

}  // namespace
