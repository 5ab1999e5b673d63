// The connector core end to end on loopback, every thread real: a client speaking the test line
// protocol submits to an incoming connector, the entry is routed by the connector's ROUTE and
// queued, an outgoing connector of four instances with a window of ten sends it to a scripted
// message centre, and the centre's answer finishes it. Then the same against a centre that drops
// its first connections in the middle of a window, one whose first answers come after the sent
// operations expired, and one that stops reading its first connections: whatever happens on the
// way, every message reaches the centre, is finished exactly once as delivered, and nothing is
// left behind (sent or pending operations, current or queued entries, stored entries).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/mutex.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "support/linepeer.h"
#include "support/lineserver.h"
#include "support/loopback.h"
#include "support/qestore.h"

namespace {

using kyt::test::LinePeer;
using kyt::test::LinePeerRule;
namespace lp = kyt::test::lineproto;
using lp::Kind;

// What the outgoing side is, besides its four instances and its window of ten.
struct Outgoing {
  bool persist = false;   // entries saved to the LevelDB queue-entry store while queued
  std::string out_extra;  // more keys of the outgoing connector's section
};

// Read deadlines, expiry and retry holds must pass: the real clocks (LineServer).
class CoreE2e : public kyt::test::LineServer {
 protected:
  // The centre listening, both connectors made from their sections and running, a client logged
  // in to the incoming one.
  void start(const Outgoing &setup) {
    persistfiles = setup.persist ? 1 : 0;
    centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
    ASSERT_TRUE(centre->connected());
    const int in_port = kyt::test::free_tcp_port();
    // Every failed message is retried a tenth of a second later, as an operator would have it.
    kyt::test::write_file(kytdir.file("retry.scheme"), "M* * 1 0 0 0.1 1\n");
    const std::string cfg =
        "IDWINDOW=10000\n"
        "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
        std::to_string(in_port) +
        "\nROUTE=out\n>\n"
        "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=4\nWINDOWSIZE=10\n"
        "ADDRESS=127.0.0.1:" +
        std::to_string(centre->port()) +
        // The centre reports nothing by itself: a success is delivered, not relayed.
        "\nUSERNAME=kyt\nPASSWORD=secret\nRETRYTIME=1\nMAXTRIES=50\nKEEPALIVE=0\nDLR_SUPPORT=0\n"
        "RETRYSCHEME=" +
        kytdir.file("retry.scheme") + "\n" + setup.out_extra + ">\n";
    load(cfg);
    in = line("in", true);
    out = line("out");
    ASSERT_TRUE(in && out);
    connector_start_threads();
    ASSERT_NO_FATAL_FAILURE(log_in(in_port));
  }

  // Submits `n` messages, each with its own text; the ids the client was given, by text.
  std::map<std::string, std::string> submit(int n) {
    std::map<int, std::string> trns;
    for (int i = 0; i < n; i++) {
      const std::string text = "message " + std::to_string(i);
      trns[client->send_submit("4670" + std::to_string(100000 + i), "4671000000", text)] = text;
    }
    std::map<std::string, std::string> ids;
    for (const auto &[trn, text] : trns) {
      const auto answer = client->wait_answer(trn, 5000);
      if (!answer) {
        ADD_FAILURE() << "no answer to " << text;
        continue;
      }
      EXPECT_EQ(answer->status, 0) << text;
      ids[text] = answer->id;
    }
    return ids;
  }

  static int routelog_status(const std::string &id) {
    routelogentry_t *e = routelog_find(id.c_str());
    const int s = e ? dorv_oh_getint(&e->oh, DORV_KEY_STATUS, -1) : -1;
    routelogentry_free(e);
    return s;
  }

  // Waits until every one of `n` entries was finished.
  bool wait_finished(size_t n) const { return ConnectorFixture::wait_finished(" SEND OK", n); }

  // What is left on the outgoing connector once the traffic is over: sent and pending operations
  // of each instance, its current entry, the queued entries and the orphans. The sessions may
  // still be logging in or out: waits up to two seconds for them to settle.
  struct Leftovers {
    int opssent = 0;
    int pending = 0;
    int current = 0;
    int queued = 0;
    int orphans = 0;
    bool operator==(const Leftovers &) const = default;
  };
  Leftovers leftovers() const {
    Leftovers l;
    kyt::test::eventually([&] {
      l = Leftovers{};
      for (int i = 0; i < 4; i++) {
        connectorchild_t *cc = connector_getchild(out, i);
        if (!cc) continue;
        {
          kyt::MutexLock guard(cc->opssent_lock);
          l.opssent += pbuf_size(cc->opssent);
        }
        {
          kyt::MutexLock guard(cc->pending_messages_lock);
          l.pending += pbuf_size(cc->pending_messages);
        }
        {
          kyt::MutexLock guard(cc->pending_replies_lock);
          l.pending += pbuf_size(cc->pending_replies);
        }
        kyt::MutexLock guard(cc->threadlock);
        l.current += cc->qe != nullptr;
      }
      l.queued = connector_queuesize(out, 0, 0);
      l.orphans = orphans_size();
      return l == Leftovers{};
    });
    return l;
  }

  // The common verdict: every message reached the centre (at least once, exactly once when
  // nothing went wrong), was finished exactly once as delivered with its route-log status, its
  // receipt logged on the incoming connector, and nothing is left over.
  void expect_all_delivered(const std::map<std::string, std::string> &ids, bool exactly_once) {
    ASSERT_TRUE(wait_finished(ids.size())) << finished(" SEND OK").size() << " of " << ids.size();
    std::map<std::string, int> at_centre;
    for (const auto &l : centre->lines()) {
      if (l.parsed && l.line.kind == Kind::kSubmit) at_centre[l.line.text]++;
    }
    const std::map<std::string, int> ok = finished(" SEND OK");
    const std::map<std::string, int> received = [&] {
      std::map<std::string, int> r;
      for (const std::string &l : log.lines("connector.in")) {
        const size_t at = l.find(" 001:");
        if (l.find(" RECEIVE OK") == std::string::npos || at == std::string::npos) continue;
        r[l.substr(at + 5, l.find(' ', at + 5) - at - 5)]++;
      }
      return r;
    }();
    for (const auto &[text, id] : ids) {
      SCOPED_TRACE(text + " as " + id);
      if (exactly_once) {
        EXPECT_EQ(at_centre[text], 1);
      } else {
        EXPECT_GE(at_centre[text], 1);
      }
      EXPECT_EQ(ok.count(id) ? ok.at(id) : 0, 1) << "finished once";
      EXPECT_EQ(received.count(id) ? received.at(id) : 0, 1) << "its receipt logged once";
      EXPECT_EQ(routelog_status(id), DORV_STATUS_DELIVERED);
    }
    EXPECT_EQ(ok.size(), ids.size()) << "nothing else was finished";
    EXPECT_EQ(finished(" SEND OK").size(), ids.size()) << "and nothing more after the wait";
    EXPECT_EQ(leftovers(), Leftovers{});
    if (persistfiles) {
      EXPECT_TRUE(kyt::test::QeStore::ids().empty()) << "every stored entry removed";
    }
  }

  void deliver_all(bool persist);

  connector_t *in = nullptr;
  connector_t *out = nullptr;
};

constexpr int kMessages = 200;

// The road itself, with the window filled: answers come a little late and overtake each other.
void CoreE2e::deliver_all(bool persist) {
  ASSERT_NO_FATAL_FAILURE(start({persist, ""}));
  LinePeerRule slow;
  slow.delay_ms = 5;
  centre->set_rule(Kind::kSubmit, slow);
  const auto ids = submit(kMessages);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kMessages));
  expect_all_delivered(ids, true);
  EXPECT_EQ(count("Could not find operation"), 0u);
  EXPECT_TRUE(finished(" SEND ERR").empty());
  EXPECT_LE(centre->connections(), 4) << "one session per instance at most";
}

TEST_F(CoreE2e, EveryMessageReachesTheCentreOnceAndIsFinishedAsDelivered) { deliver_all(false); }

TEST_F(CoreE2e, EveryStoredMessageIsRemovedFromTheStoreOnceFinished) { deliver_all(true); }

// The centre closes each of its first four connections on the twelfth line it reads: the login
// and eleven submits, with the answers of the window still owed. Those entries go back to the
// queue and are sent again on the next sessions; some reach the centre twice, none is lost or
// finished twice.
TEST_F(CoreE2e, ACentreThatDropsTheConnectionMidWindow) {
  ASSERT_NO_FATAL_FAILURE(start({false, ""}));
  LinePeerRule slow;
  slow.delay_ms = 20;  // the window is full when the line arrives that ends the connection
  centre->set_rule(Kind::kSubmit, slow);
  centre->set_close_after(12, 4);
  const auto ids = submit(kMessages);
  expect_all_delivered(ids, false);
  EXPECT_GT(centre->connections(), 4) << "the instances came back after the drops";
}

// The centre's first answers to 30 submits come after three seconds, when their sent operations
// have expired (OPSENTEXPIRES 1): those entries are retried and answered in time on a later try;
// the late answers find nothing to finish.
TEST_F(CoreE2e, ACentreThatAnswersLate) {
  ASSERT_NO_FATAL_FAILURE(start({false, "OPSENTEXPIRES=1\n"}));
  LinePeerRule late;
  late.delay_ms = 3000;
  centre->set_rule_for(Kind::kSubmit, late, 30);
  const auto ids = submit(kMessages);
  expect_all_delivered(ids, false);
  EXPECT_TRUE(centre->wait_count(Kind::kSubmit, kMessages + 30, 5000))
      << "every late-answered message was sent again";
  EXPECT_GT(count("(no response received)"), 0u) << "their sent operations expired";
}

// The centre stops reading each of its first four connections after the login and four submits:
// the rest of the window stays unread and unanswered until the sent operations expire, the
// session is closed and a new one sends the entries again.
TEST_F(CoreE2e, ACentreThatStopsReading) {
  ASSERT_NO_FATAL_FAILURE(start({false, "OPSENTEXPIRES=1\n"}));
  centre->set_stop_reading(5, 4);
  const auto ids = submit(kMessages);
  expect_all_delivered(ids, false);
  EXPECT_GT(count("(no response received)"), 0u) << "the unread requests expired";
  EXPECT_GT(centre->connections(), 4);
}

// A refresh while every window awaits answers that come 300 ms late: each session takes no new
// entry, reads its window's answers and a receipt the centre writes meanwhile, answers the
// receipt, logs out and closes, and no instance starts a new session before the refresh is over
// (whose close would cut a window again). The queue's rest goes out on new sessions afterwards:
// every message reaches the centre once and is finished once. A second of waiting for the
// windows is plenty here.
TEST_F(CoreE2e, ARefreshAnswersEveryWindowBeforeItCloses) {
  static constexpr connector_connect_timing_t kSecondForWindows = {30000, 60, 15, 10, 200, 100};
  connector_set_connect_timing(&kSecondForWindows);
  ASSERT_NO_FATAL_FAILURE(start({false, ""}));
  LinePeerRule late;
  late.delay_ms = 300;
  centre->set_rule(Kind::kSubmit, late);
  const auto ids = submit(kMessages);
  ASSERT_TRUE(centre->wait_count(Kind::kSubmit, 40)) << "the four windows are full";
  ASSERT_EQ(centre->connections(), 4);
  std::thread refresh([] {
    connector_gentlecloseall(0, nullptr);
    pbuf_t *paused = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &paused), 1);
    connector_unlockall(nullptr, paused);
    pbuf_free(paused);
  });
  // Only the answer matters: the id is none the client gave.
  std::vector<int> receipts;
  for (int connection = 0; connection < 4; connection++) {
    receipts.push_back(centre->send_receipt("4671000000", "4670100000", "unknown", 2, connection));
  }
  refresh.join();
  for (int trn : receipts) {
    EXPECT_GE(trn, 0);
    EXPECT_TRUE(centre->wait_answer(trn).has_value()) << "receipt " << trn << " answered";
  }
  EXPECT_EQ(centre->received(Kind::kLogout), 4) << "each session logged out";
  expect_all_delivered(ids, true);
  EXPECT_LE(centre->connections(), 8) << "each instance came back at most once, after the refresh";
}

}  // namespace
