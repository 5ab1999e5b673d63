// The writing side of a session on a real socket pair: a small line driver encodes each unit as
// "SUBMIT <trn> <text>" and the test plays the message centre on the other end. Writes in order,
// replies before requests, the window holding requests back until a response, transaction
// numbers at their limits, responses matched to their entries and decided once, expiry, the
// adaptive window, and entries shared by the session thread and a reader that loses the
// connection. Sessions per connection run real instance threads against the test line centre.
#include "connector/connectorsend.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlists.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorsplit.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "plugin/plugin.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"

namespace {

using kyt::test::FakeClocks;

// An encoded operation of the line driver.
oppending_t *encode(const std::string &line, int32_t flags, int32_t trn = 0,
                    qepdu_t *unit = nullptr) {
  oppending_t *op = oppending_create();
  op->flags = flags;
  op->trn = trn;
  op->qepdu = unit;
  vbuf_append2(&op->vbuf, line.data(), static_cast<int>(line.size()));
  vbuf_append2(&op->vbuf, "\n", 1);
  return op;
}

constexpr int32_t kRequest =
    OPPENDING_FLAG_UNIT | OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY;

// The driver's send slot: one line per unit, the unit travelling with its operation.
int line_send(connectorthread_t *ct, qepdu_t *pdu) {
  const int32_t trn = cc_trninc(ct->cc);
  const std::string line =
      "SUBMIT " + std::to_string(trn) + " " + std::string(kyt::view(pdu->msg)).substr(0, 10);
  return ct_add_pending(ct, encode(line, kRequest, trn, pdu));
}

// A relaying driver: the unit needs no response, its entry is done once the bytes went out.
int raw_send(connectorthread_t *ct, qepdu_t *pdu) {
  return ct_add_pending(ct, encode("RAW " + std::string(kyt::view(pdu->msg)),
                                   OPPENDING_FLAG_UNIT | OPPENDING_FLAG_RAW, 0, pdu));
}

QE *entry(int id, const std::string &text = "hello") {
  QE *qe = qe_create();
  qe_set_id(qe, id, std::to_string(id).c_str());
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, text.c_str());
  return qe;
}

class Sending : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    persistfiles = 0;
    connector_set_idle_wait(20);
    c = make("smsc");
    c->func_send = line_send;
    window(10);
    cc = connector_createchild(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, socket_type, 0, sv), 0);
    cc_new_connection(cc, sv[0]);
    peer = sv[1];
    cc_setstate(cc, OVKTHREADSTATE_BOUND);
    writer = connectorthread_create(cc, CT_ROLE_WRITER);
    reader = connectorthread_create(cc, CT_ROLE_READER);
    ct_update(writer);
  }
  void TearDown() override {
    connector_ccops_flush(cc);
    drain();
    connectorthread_free(writer);
    connectorthread_free(reader);
    fd_abort(cc->FD);
    if (peer >= 0) close(peer);
    ConnectorFixture::TearDown();
    connector_set_idle_wait(0);
    persistfiles = 1;
  }

  void window(int n, int opsentexpires = 30) {
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->opsmaxoutstanding = cf->opsmaxpending = n;
      cf->opsentexpires = opsentexpires;
    });
    if (writer) ct_update(writer);
  }

  // The lines the peer has received so far (waiting up to `ms` for the first).
  std::vector<std::string> received(int ms = 200) {
    std::vector<std::string> out;
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, out.empty() && pending_.empty() ? ms : 20) > 0) {
      char buf[4096];
      const ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      out.push_back(pending_.substr(0, nl));
    }
    return out;
  }

  int sent_count() {
    kyt::MutexLock guard(cc->opssent_lock);
    return pbuf_size(cc->opssent);
  }
  int queued_requests() {
    kyt::MutexLock guard(cc->pending_messages_lock);
    return pbuf_size(cc->pending_messages);
  }
  size_t queued() {
    size_t n = 0;
    kyt::MutexLock guard(c->queuelock);
    tree_foreach(
        c->queues,
        [](void *list, void *arg) {
          *static_cast<size_t *>(arg) += list_size(static_cast<list_t *>(list));
        },
        &n);
    return n;
  }
  void drain() {
    while (QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_CLEARING, nullptr, nullptr, nullptr,
                                          nullptr)) {
      qe_free(qe);
    }
  }
  // Sends one entry through the session-loop step.
  void send(QE *qe) {
    connector_addqe(c, qe);
    int cont = 0;
    ASSERT_EQ(connector_queue_message(writer, &cont), 1);
  }
  void respond(int32_t trn, int status = 0, const char *smscid = nullptr, int may_be_deleted = 0) {
    connector_handle_response(reader, trn, DORV_SMSCOP_SEND2, status, smscid, 0,
                              status ? "refused" : nullptr, may_be_deleted);
  }
  size_t sends(const std::string &what) { return events("smsc", what); }

  // SOCK_SEQPACKET shows each write as one record.
  int socket_type = SOCK_STREAM;
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  connectorthread_t *writer = nullptr;
  connectorthread_t *reader = nullptr;
  int peer = -1;
  std::string pending_;
};

TEST_F(Sending, EntriesGoOutInOrderAndTheirResponsesFinishThem) {
  for (int id = 1; id <= 3; id++) send(entry(id, "text " + std::to_string(id)));
  EXPECT_EQ(received(),
            (std::vector<std::string>{"SUBMIT 1 text 1", "SUBMIT 2 text 2", "SUBMIT 3 text 3"}));
  EXPECT_EQ(sent_count(), 3);
  EXPECT_EQ(cc->nopssentsession, 3);

  // Answered out of order: each response finds its own entry.
  respond(2, 0, "c2");
  respond(3, 8);
  respond(1);
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(sends(" SEND OK"), 2u);
  EXPECT_EQ(sends(" SEND ERR"), 1u);
  EXPECT_EQ(count("Could not find operation"), 0u);

  // A late or unknown answer finds nothing; the driver may say it expected that.
  respond(2);
  respond(77, 0, nullptr, 1);
  EXPECT_EQ(count("Could not find operation with trn 2"), 1u);
  EXPECT_EQ(count("Could not find operation with trn 77"), 0u);
  EXPECT_EQ(sends(" SEND "), 3u) << "nothing finished twice";
}

TEST_F(Sending, AMultipartEntryIsDecidedOnceAfterItsLastPart) {
  const std::string text(400, 'a');  // three parts of at most 153 characters
  send(entry(7, text));
  ASSERT_EQ(received().size(), 3u);
  respond(1);
  respond(2, 5);
  EXPECT_EQ(sends(" SEND "), 2u) << "per-part lines only, no outcome yet";
  respond(3);
  const std::vector<std::string> lines = log.lines("connector.smsc");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" SEND OK"), std::string::npos);
  EXPECT_NE(lines[1].find(" SEND ERR"), std::string::npos);
  EXPECT_NE(lines[2].find(" SEND OK"), std::string::npos);
  EXPECT_NE(lines[3].find(" SEND ERR"), std::string::npos) << "one failed part fails the entry";
}

TEST_F(Sending, RepliesQueuedByOtherThreadsGoBeforeTheNextRequest) {
  std::thread other([&] {
    EXPECT_EQ(ct_add_pending(reader, encode("REPLY a", 0)), 0);
    EXPECT_EQ(ct_add_pending(reader, encode("REPLY b", OPPENDING_FLAG_ACTIVITY)), 0);
  });
  other.join();
  EXPECT_TRUE(received(50).empty()) << "only the session thread writes";
  send(entry(1));
  EXPECT_EQ(received(), (std::vector<std::string>{"REPLY a", "REPLY b", "SUBMIT 1 hello"}));
}

TEST_F(Sending, AFullWindowHoldsRequestsBackInOrderButNotALogout) {
  window(1);
  send(entry(1, std::string(200, 'b')));  // two parts
  EXPECT_EQ(received(), (std::vector<std::string>{"SUBMIT 1 bbbbbbbbbb"}));
  EXPECT_EQ(queued_requests(), 1);
  int brk = 0;
  EXPECT_EQ(connector_send_all_messages(writer, &brk), -1) << "window full";

  // A logout is never held back by the window.
  EXPECT_EQ(ct_add_pending(writer,
                           encode("LOGOUT 9", OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_LOGOUT, 9)),
            0);
  EXPECT_EQ(received(), (std::vector<std::string>{"LOGOUT 9"}));
  respond(9);

  // With room again, a new request still waits behind the queued part.
  respond(1);
  EXPECT_EQ(ct_add_pending(writer, encode("PING 3", OPPENDING_FLAG_RESPONSE, 3)), 0);
  EXPECT_TRUE(received(50).empty());
  EXPECT_EQ(connector_send_all_messages(writer, &brk), 1);
  EXPECT_EQ(received(), (std::vector<std::string>{"SUBMIT 2 bbbbbbbbbb"}));
  EXPECT_EQ(connector_send_all_messages(writer, &brk), -1);
  respond(2);
  EXPECT_EQ(sends(" SEND OK"), 3u) << "two parts, then the entry";
  EXPECT_EQ(connector_send_all_messages(writer, &brk), 1);
  EXPECT_EQ(received(), (std::vector<std::string>{"PING 3"}));
  respond(3);
  EXPECT_EQ(brk, 0);
}

// On a connection that keeps every write a record of its own: what one write carried.
class GatheredSending : public Sending {
 protected:
  GatheredSending() { socket_type = SOCK_SEQPACKET; }
  std::string next_write() {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return "";
    char buf[65536];
    const ssize_t n = read(peer, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

// What waited for the session thread goes out in one write per list, in the order it was queued:
// the replies other threads queued, then the requests a full window held back.
TEST_F(GatheredSending, QueuedRepliesAndTheRequestsAWindowFreesGoOutInOneWriteEach) {
  reconfigure(c, [](connectorconf_t *cf) {
    cf->opsmaxoutstanding = 1;
    cf->opsmaxpending = 10;
  });
  ct_update(writer);
  for (int id = 1; id <= 4; id++) send(entry(id, "text " + std::to_string(id)));
  EXPECT_EQ(next_write(), "SUBMIT 1 text 1\n");
  EXPECT_EQ(queued_requests(), 3);
  std::thread other([&] {
    EXPECT_EQ(ct_add_pending(reader, encode("REPLY a", 0)), 0);
    EXPECT_EQ(ct_add_pending(reader, encode("REPLY b", OPPENDING_FLAG_ACTIVITY)), 0);
  });
  other.join();
  EXPECT_EQ(connector_send_replies(writer), 1);
  EXPECT_EQ(next_write(), "REPLY a\nREPLY b\n");

  window(10);
  respond(1);
  int brk = 0;
  EXPECT_EQ(connector_send_all_messages(writer, &brk), 1);
  EXPECT_EQ(brk, 0);
  EXPECT_EQ(next_write(), "SUBMIT 2 text 2\nSUBMIT 3 text 3\nSUBMIT 4 text 4\n");
  EXPECT_EQ(sent_count(), 3) << "each request awaits its own response";
  for (int trn = 2; trn <= 4; trn++) respond(trn);
  EXPECT_EQ(sends(" SEND OK"), 4u);
  EXPECT_EQ(sent_count(), 0);
}

// The units of one entry go out together: one write for a long message's parts, in their order;
// those the window has no room for follow in one write once it opens.
TEST_F(GatheredSending, AnEntrysUnitsGoOutInOneWrite) {
  const std::string text(400, 'a');  // three parts
  send(entry(7, text));
  EXPECT_EQ(next_write(), "SUBMIT 1 aaaaaaaaaa\nSUBMIT 2 aaaaaaaaaa\nSUBMIT 3 aaaaaaaaaa\n");
  EXPECT_EQ(sent_count(), 3);
  for (int trn = 1; trn <= 3; trn++) respond(trn);
  EXPECT_EQ(sends(" SEND OK"), 4u) << "three parts, then the entry";

  reconfigure(c, [](connectorconf_t *cf) {
    cf->opsmaxoutstanding = 2;
    cf->opsmaxpending = 10;
  });
  ct_update(writer);
  send(entry(8, std::string(600, 'b')));  // four parts, room for two
  EXPECT_EQ(next_write(), "SUBMIT 4 bbbbbbbbbb\nSUBMIT 5 bbbbbbbbbb\n");
  respond(4);
  respond(5);
  int brk = 0;
  EXPECT_EQ(connector_send_all_messages(writer, &brk), 1);
  EXPECT_EQ(next_write(), "SUBMIT 6 bbbbbbbbbb\nSUBMIT 7 bbbbbbbbbb\n");
}

// Entries due together go out in one pass of the session loop and one write, in queue order, as
// far as the window lets them; the rest wait for the next pass.
TEST_F(GatheredSending, EntriesDueTogetherGoOutInOnePassAndOneWrite) {
  window(3);
  for (int id = 1; id <= 4; id++) connector_addqe(c, entry(id, "text " + std::to_string(id)));
  int cont = 0;
  EXPECT_EQ(connector_queue_message(writer, &cont), 1);
  EXPECT_EQ(next_write(), "SUBMIT 1 text 1\nSUBMIT 2 text 2\nSUBMIT 3 text 3\n");
  EXPECT_EQ(sent_count(), 3);
  EXPECT_EQ(cc->nopssentsession, 3);
  EXPECT_EQ(queued(), 1u) << "no room for the fourth";
  for (int trn = 1; trn <= 3; trn++) respond(trn);
  EXPECT_EQ(connector_queue_message(writer, &cont), 1);
  EXPECT_EQ(next_write(), "SUBMIT 4 text 4\n");
  respond(4);
  EXPECT_EQ(sends(" SEND OK"), 4u);
}

// A pass whose one write finds the peer gone gives every entry of it back, each logged once as
// its failed send, none left as sent.
TEST_F(Sending, APassWhoseWriteFindsThePeerGoneGivesEveryEntryBack) {
  close(peer);
  peer = -1;
  for (int id = 1; id <= 3; id++) connector_addqe(c, entry(id));
  int cont = 0;
  EXPECT_EQ(connector_queue_message(writer, &cont), 1);
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(queued(), 3u);
  EXPECT_EQ(sends("(info=\"13\") "), 3u);
  EXPECT_EQ(sends(" SEND "), 3u) << "none reported as sent";
}

// Written together, an entry's units fail together: the entry goes back once, logged once as
// the failed send, and none of its units stays behind as sent.
TEST_F(Sending, AnEntryWhosePartsFindThePeerGoneGoesBackOnce) {
  close(peer);
  peer = -1;
  send(entry(1, std::string(400, 'a')));
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(queued(), 1u) << "the write failed, not the entry: it waits for the next session";
  EXPECT_EQ(sends(" SEND ERR"), 1u);
  EXPECT_EQ(sends("(info=\"13\") "), 1u) << "logged once, as the failed send";
}

// The peer is gone when the window opens: the requests written together fail together. None is
// reported as sent; closing the session gives every entry back for the next one.
TEST_F(Sending, RequestsWrittenTogetherToAPeerThatLeftAllGoBack) {
  reconfigure(c, [](connectorconf_t *cf) {
    cf->opsmaxoutstanding = 1;
    cf->opsmaxpending = 10;
  });
  ct_update(writer);
  for (int id = 1; id <= 3; id++) send(entry(id));
  ASSERT_EQ(received().size(), 1u);
  respond(1);
  close(peer);
  peer = -1;
  window(10);
  int brk = 0;
  connector_send_all_messages(writer, &brk);
  EXPECT_EQ(brk, 1) << "the lost connection ends the session";
  EXPECT_EQ(queued_requests(), 0);
  EXPECT_EQ(sends(" SEND OK"), 1u) << "only the entry answered before";
  connector_ccops_flush(cc);
  EXPECT_EQ(queued(), 2u) << "both entries wait for the next session";
  EXPECT_EQ(sends(" SEND OK"), 1u);
  EXPECT_EQ(sent_count(), 0);
}

// A peer that reads slowly takes a gathered write in pieces: the writer resumes where the socket
// stopped, and every request arrives whole and in order, also past the most one write gathers.
TEST_F(Sending, AGatheredWriteThatTheSocketTakesInPiecesArrivesWholeAndInOrder) {
  const int small = 4096;
  ASSERT_EQ(setsockopt(cc->FD->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  window(400);
  const int n = 300;
  const std::string filler(480, 'p');
  for (int i = 1; i <= n; i++) {
    cc_add_pending(cc,
                   encode("REQ " + std::to_string(i) + " " + filler, OPPENDING_FLAG_RESPONSE, i),
                   CSM_EVENT_DATA_TO_SEND);
  }
  std::string got;
  std::thread slow([&] {
    const kyt::test::Clock::time_point start = kyt::test::Clock::now();
    while (std::count(got.begin(), got.end(), '\n') < n && kyt::test::elapsed_ms(start) < 20000) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[1000];
      const ssize_t r = read(peer, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
  });
  int brk = 0;
  EXPECT_EQ(connector_send_all_messages(writer, &brk), 1);
  slow.join();
  EXPECT_EQ(brk, 0);
  std::string expected;
  for (int i = 1; i <= n; i++) expected += "REQ " + std::to_string(i) + " " + filler + "\n";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "bytes lost, doubled or out of order";
  EXPECT_EQ(sent_count(), n);
}

TEST_F(Sending, TransactionNumbersWrapPerProtocol) {
  struct Case {
    const char *why;
    protocol_t protocol;
    int32_t subprotocol;
    int32_t first;
    std::vector<int32_t> expected;
  } cases[] = {
      {"CIMD2 steps by two below 256", PROTOCOL_CIMD2, 0, 254, {254, 0, 2}},
      {"SMSCI is not kept below 256", PROTOCOL_CIMD2, 4, 254, {254, 256, 258}},
      {"SMPP restarts at 1", PROTOCOL_SMPP, 0, INT32_MAX, {INT32_MAX, 1, 2}},
      {"the others step by one", PROTOCOL_OIS, 0, 41, {41, 42, 43}},
  };
  for (const Case &k : cases) {
    connector_t *other = make(k.why, CONNECTOR_TYPE_OUTGOING, k.protocol);
    other->subprotocol = k.subprotocol;
    connectorchild_t *kid = connector_createchild(other);
    kid->trn = k.first;
    std::vector<int32_t> got;
    for (size_t i = 0; i < k.expected.size(); i++) got.push_back(cc_trninc(kid));
    EXPECT_EQ(got, k.expected) << k.why;
  }

  // Threads numbering at once (a session thread and a reader answering) get each number once.
  connectorchild_t *kid = connector_createchild(make("shared", CONNECTOR_TYPE_OUTGOING));
  kid->trn = 1;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int32_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (auto &mine : taken) {
    threads.emplace_back([&mine, kid] {
      for (int i = 0; i < kEach; i++) mine.push_back(cc_trninc(kid));
    });
  }
  for (std::thread &t : threads) t.join();
  std::set<int32_t> all;
  for (const auto &mine : taken) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST_F(Sending, ALostConnectionGivesTheEntryBackInsteadOfLosingIt) {
  close(peer);
  peer = -1;
  send(entry(1));
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(sends(" SEND ERR"), 1u) << "the refused send reaches the entry's failure path";
  EXPECT_EQ(queued(), 1u) << "the write failed, not the entry: it waits for the next session";
  EXPECT_EQ(sends("(info=\"13\") "), 1u) << "logged once, as the failed send";
}

// The connection ended (the reader saw it) after the entry was taken and before its unit was
// handed over: the unit is discarded, the entry goes back instead of failing.
TEST_F(Sending, AnEntryTakenJustBeforeTheConnectionEndedGoesBack) {
  c->func_send = [](connectorthread_t *ct, qepdu_t *pdu) {
    cc_setstate(ct->cc, OVKTHREADSTATE_IDLE);
    return line_send(ct, pdu);
  };
  send(entry(1));
  EXPECT_EQ(sent_count(), 0);
  EXPECT_TRUE(received(50).empty());
  EXPECT_EQ(queued(), 1u) << "not failed with code 13";
}

TEST_F(Sending, OperationsExpireAfterTheirTimeAndTheEntryIsRetriedOnce) {
  FakeClocks clocks;
  window(5, 30);
  send(entry(1, std::string(200, 'c')));  // two parts, both outstanding
  ASSERT_EQ(received().size(), 2u);
  ct_add_pending(writer, encode("LOGIN 9", OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_LOGIN, 9));
  clocks.advance_monotonic(30 * FakeClocks::kSecond);
  EXPECT_EQ(connector_ccops_expired(writer), 0) << "at the limit, not yet";
  clocks.advance_monotonic(1 * FakeClocks::kSecond);
  EXPECT_EQ(connector_ccops_expired(writer), 3);
  EXPECT_EQ(connector_ccops_expired(writer), 0) << "once per second";
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(queued(), 1u) << "the entry went back once";
  respond(1);
  EXPECT_EQ(count("Could not find operation with trn 1"), 1u) << "a late answer finds nothing";
}

TEST_F(Sending, CloseAllCountsOnlyOperationsThatCarryMessages) {
  send(entry(1));
  ct_add_pending(writer, encode("LOGIN 8", OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_LOGIN, 8));
  ct_add_pending(writer, encode("LOGOUT 9", OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_LOGOUT, 9));
  ASSERT_EQ(sent_count(), 3);
  int n = 5;
  cc_count_outstanding(cc, &n);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(sent_count(), 1);
}

TEST_F(Sending, ARelayedUnitFreesItsEntryOnlyOnceWritten) {
  c->func_send = raw_send;
  send(entry(1, "first"));
  EXPECT_EQ(received(), (std::vector<std::string>{"RAW first"}));
  EXPECT_EQ(sends(" SEND "), 0u) << "freed without an outcome of its own";

  close(peer);
  peer = -1;
  send(entry(2, "second"));
  EXPECT_EQ(sends(" SEND ERR"), 1u) << "a failed write takes the failed send's path";
}

TEST_F(Sending, QueuedOperationsOfAnEntryAreRemovedByItsIdOnly) {
  QE *a = entry(0), *b = entry(0), *same = entry(5), *copy = entry(5);
  qe_set_id(a, 0, "");
  qe_set_id(b, 0, "");
  struct Queued {
    QE *qe;
    bool removed;
  } ops[] = {{a, true}, {b, false}, {same, true}, {copy, true}};
  for (const Queued &q : ops) {
    qepdu_t *unit = qepdu_create();
    unit->qe = q.qe;
    cc_add_pending(cc, encode("X", kRequest, 1, unit), CSM_EVENT_DATA_TO_SEND);
  }
  cc_remove_qe_from_pending(cc, a);
  cc_remove_qe_from_pending(cc, same);
  std::vector<QE *> left;
  {
    kyt::MutexLock guard(cc->pending_messages_lock);
    for (int i = 0; i < pbuf_size(cc->pending_messages); i++) {
      left.push_back(static_cast<oppending_t *>(pbuf_getat(cc->pending_messages, i))->qepdu->qe);
    }
  }
  EXPECT_EQ(left, std::vector<QE *>{b}) << "entries without an id never match each other";
  connector_ccops_flush(cc);  // requeues b
  for (QE *qe : {a, same, copy}) qe_free(qe);
}

// An answer takes the first operation written with its number; a second one with that number
// goes with it, freed; the others stay in the window in their order.
TEST_F(Sending, AnAnswerTakesTheFirstOperationOfItsNumberAndDropsStaleOnes) {
  std::vector<opsent_t *> written;
  for (const int32_t trn : {5, 6, 5, 7}) {
    auto os = static_cast<opsent_t *>(ovk_calloc(1, sizeof(opsent_t)));
    os->trn = trn;
    cc_opssent_append(cc, os);
    written.push_back(os);
  }
  opsent_t *taken = connector_queue_extractopsent(cc, 5, 0);
  EXPECT_EQ(taken, written[0]);
  opsent_free(taken);
  EXPECT_EQ(connector_queue_extractopsent(cc, 5, 0), nullptr) << "the second one went too";
  std::vector<opsent_t *> left;
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      left.push_back(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i)));
    }
  }
  EXPECT_EQ(left, (std::vector<opsent_t *>{written[1], written[3]}));

  // Once the window was empty, numbers listed in rising order are searched only up to the match;
  // a number listed again below the last one is still taken with its stale twin.
  for (const int32_t trn : {6, 7}) opsent_free(connector_queue_extractopsent(cc, trn, 0));
  const auto list = [&](int32_t trn) {
    auto os = static_cast<opsent_t *>(ovk_calloc(1, sizeof(opsent_t)));
    os->trn = trn;
    cc_opssent_append(cc, os);
    return os;
  };
  const auto listed = [&] {
    std::vector<int32_t> trns;
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
      trns.push_back(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i))->trn);
    }
    return trns;
  };
  opsent_t *stale = list(11);
  for (const int32_t trn : {12, 13}) list(trn);
  taken = connector_queue_extractopsent(cc, 12, 0);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->trn, 12);
  opsent_free(taken);
  EXPECT_EQ(listed(), (std::vector<int32_t>{11, 13}));
  list(11);
  taken = connector_queue_extractopsent(cc, 11, 0);
  EXPECT_EQ(taken, stale);
  opsent_free(taken);
  EXPECT_EQ(listed(), (std::vector<int32_t>{13})) << "the second 11 went too";
  opsent_free(connector_queue_extractopsent(cc, 13, 0));
}

// The session thread sends while a reader thread matches the centre's answers: every entry is
// finished exactly once and nothing is left outstanding.
TEST_F(Sending, AReaderMatchesAnswersWhileTheSessionThreadSends) {
  window(4);
  constexpr int kEntries = 200;
  std::atomic<bool> stop{false};
  std::thread centre([&] {
    std::string in;
    char buf[4096];
    while (!stop) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      std::string out;
      for (size_t nl; (nl = in.find('\n')) != std::string::npos; in.erase(0, nl + 1)) {
        out += "RESP " + in.substr(7, in.find(' ', 7) - 7) + "\n";
      }
      ASSERT_EQ(write(peer, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
  });
  std::thread reading([&] {
    char line[256];
    while (!stop) {
      deadline_t d;
      deadline_init(1, &d);
      if (fd_read_line(cc->FD, line, sizeof line - 1, &d) <= 0) continue;
      if (strncmp(line, "RESP ", 5) == 0) respond(std::atoi(line + 5));
    }
  });
  for (int id = 1; id <= kEntries; id++) connector_addqe(c, entry(id));
  int rounds = 0;
  while (sends(" SEND OK") < kEntries && rounds++ < 5000) {
    ct_update(writer);
    int cont = 0, brk = 0;
    connector_queue_message(writer, &cont);
    connector_send_all_messages(writer, &brk);
  }
  stop = true;
  centre.join();
  // The reader's line wait does not end at its deadline yet: a last line lets it see the stop.
  ASSERT_EQ(write(peer, "END\n", 4), 4);
  reading.join();
  EXPECT_EQ(sends(" SEND OK"), static_cast<size_t>(kEntries));
  EXPECT_EQ(sends(" SEND "), static_cast<size_t>(kEntries)) << "each finished once";
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(queued_requests(), 0);
  EXPECT_EQ(count("Could not find operation"), 0u);
}

// The reader meets a closed connection while the session thread is still handing the entry's
// units over: the entry belongs to the failure path alone. Its unit already written must not make
// the end of the session give it back a second time.
TEST_F(Sending, AnEntryTheReaderFailsMidSendIsDecidedOnce) {
  c->func_send = [](connectorthread_t *ct, qepdu_t *pdu) {
    const int rc = line_send(ct, pdu);
    if (pdu->seqno == 1) {
      connectorchild_t *kid = ct->cc;
      std::thread reader([kid] {
        if (QE *qe = cc_swap_qe(kid, nullptr)) {
          connector_mark_fail(kid, qe, 1, CONNECTOR_EVENT_SEND, -2);
        }
      });
      reader.join();
    }
    return rc;
  };
  QE *qe = entry(1, std::string(200, 'd'));  // two parts: the first is out when the reader acts
  qe_ref(qe);                                // the test's own, to look at it afterwards
  send(qe);
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(sent_count(), 0) << "the failure path's entry has no operations left here";
  EXPECT_EQ(queued_requests(), 0);
  ct_update(writer);
  EXPECT_EQ(connector_reader_has_failed(writer), 1);
  connector_ccops_flush(cc);  // the session ends
  EXPECT_EQ(queued() + (qe_is_finished(qe) ? 1u : 0u), 1u) << "retried or finished, once";
  qe_unref(qe);
}

// Runs `step` on a thread of its own and waits for it; a step that has not ended within `ms` is
// deadlocked, and a deadlocked thread can be neither joined nor left behind: the program ends.
void ends_within(const std::function<void()> &step, int ms, const char *what) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    step();
    connector_conf_unpin();
    done = true;
  });
  for (int waited = 0; waited < ms && !done; waited += 10) xpause(10);
  if (!done) {
    ADD_FAILURE() << what << " did not end: deadlocked";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
}

// The client is gone (its reader saw the end and aborted the connection) while a reply the reader
// queued still waits and the session thread hands the next entry to the driver under the entry's
// lock: the reply's failed write closes the session only once the entry was given back and its
// lock released (closing finishes what the instance holds, under that very lock). The session
// ends, the entry waits for the next one.
TEST_F(Sending, AReplyThatFindsTheClientGoneClosesAfterTheEntryIsGivenBack) {
  EXPECT_EQ(ct_add_pending(reader, encode("REPLY a", OPPENDING_FLAG_ACTIVITY)), 0);
  fd_wakeup(cc->FD);
  ends_within([&] { send(entry(1)); }, 10000, "sending with the connection gone");
  EXPECT_EQ(queued(), 1u) << "the connection failed, not the entry: it waits for the next session";
  EXPECT_EQ(sends(" SEND ERR"), 1u) << "logged once, as the failed send";
  EXPECT_EQ(sends(" SEND "), 1u) << "not finished";
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_IDLE) << "the session was closed";
  EXPECT_EQ(sent_count(), 0);
  kyt::MutexLock guard(cc->pending_replies_lock);
  EXPECT_EQ(pbuf_size(cc->pending_replies), 0) << "the reply went with the session";
}

// A peer that stops reading holds a write no longer than the connector's OPSENTEXPIRES, the time an
// operation may wait for its answer; the handle's own give-up (30 seconds without progress) would
// hold the session thread, and no configuration could shorten it.
TEST_F(Sending, AWriteToAPeerThatStopsReadingGivesUpAfterOpsentexpires) {
  xtime_set_clocks(nullptr,
                   nullptr);  // write deadlines must pass: not the fixture's standing clocks
  window(10, 1);
  const std::string big(16 << 20, 'x');  // far more than the socket pair buffers
  kyt::Vbuf bytes;
  bytes.append(big);
  int rc = 0, err = 0;
  std::atomic<bool> done{false};
  std::thread writing([&] {
    rc = cc_write_whole(cc, bytes.get());
    err = errno;
    connector_conf_unpin();
    done = true;
  });
  // OPSENTEXPIRES is 1 second here; without it the handle would hold the write for 30. The bound
  // between them is what the test is about, not how fast the machine is.
  const kyt::test::Clock::time_point start = kyt::test::Clock::now();
  while (!done.load() && kyt::test::elapsed_ms(start) < 25000) xpause(10);
  const bool gave_up = done.load();
  writing.join();
  EXPECT_TRUE(gave_up)
      << "still writing after 25 seconds: the handle's own give-up, not OPSENTEXPIRES";
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ETIMEDOUT);
}

// A refusing before-send plug-in keeps the entry off the wire; its code and text reach the entry's
// failure path as a plug-in event.
TEST_F(Sending, ABeforeSendPluginRefusalWritesNothing) {
  struct Refusal {
    static int serve(void *, pluginrequest_t *, pluginresponse_t *resp) {
      resp->errorcode = 42;
      resp->errormessage = xstrdup("not today");
      return 1;
    }
  };
  plugin_add_local("gate", 1u << PLUGIN_BEFORE_SEND, Refusal::serve, nullptr, 1);
  reconfigure(c, [&](connectorconf_t *cf) {
    cf->opsmaxoutstanding = cf->opsmaxpending = 10;
    cf->plugins = pbuf_create(1, 0, pluginusage_xfree);
    pbuf_append(cf->plugins, pluginusage_create(plugin_find("gate"), nullptr));
  });
  ct_update(writer);
  send(entry(1));
  EXPECT_TRUE(received(50).empty());
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(sends(" PLUGIN "), 1u);
  EXPECT_EQ(sends("not today"), 1u);
  EXPECT_EQ(cc->nopssentsession, 0) << "a refused entry does not count as sent";
  plugin_remove_local();
}

// The adaptive window: a measurement ends with the first response ten seconds after it began and
// records responses per second in steps of ten; the size moves by one, turns back when it did
// worse than the size before, and never passes 99.
TEST_F(Sending, TheAdaptiveWindowFollowsTheMeasuredRate) {
  FakeClocks clocks;
  connector_setflags(c, 1, CONNECTOR_FLAG2_WINDOWSIZE_AUTO);
  ASSERT_NE(cc_windowsize_init(cc, CC_WINDOWSIZE_RESET), nullptr);
  opsent_t answered{};
  answered.created = 1;
  // `n` responses: all but the last at once, the last ten seconds later.
  auto measure = [&](int n) {
    ct_update2(reader, 0);
    for (int i = 0; i < n - 1; i++) ct_update_windowsize(reader, &answered);
    clocks.advance_monotonic(10 * FakeClocks::kSecond);
    ct_update2(reader, 0);
    ct_update_windowsize(reader, &answered);
  };
  struct Row {
    const char *why;
    int ws, delta, before;  // the state: size, direction, rate recorded at the size before
    int responses;
    int rate, next;  // recorded at `ws`, and the size that follows
  } rows[] = {
      {"95 in ten seconds is below one a tenth: 0", 1, 1, 0, 95, 0, 2},
      {"500 in ten seconds: 50, up from size 1 whatever the rate", 1, -1, 0, 500, 50, 2},
      {"better than the size before: on upwards", 5, 1, 30, 500, 50, 6},
      {"worse than the size before: back down", 5, 1, 60, 500, 50, 4},
      {"at 99 and still better: stays at 99", 99, 1, 40, 500, 50, 99},
      {"going down and worse: turns up again", 7, -1, 60, 500, 50, 8},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    {
      kyt::MutexLock guard(cc->threadlock);
      cc_windowsize_t *w = cc->wsinfo;
      *w = cc_windowsize_t{};
      w->ws = r.ws;
      w->delta = r.delta;
      w->wsmax = 99;
      w->mps[r.ws - r.delta] = r.before;
    }
    measure(r.responses);
    kyt::MutexLock guard(cc->threadlock);
    const cc_windowsize_t *w = cc->wsinfo;
    EXPECT_EQ(w->mps[r.ws], r.rate);
    EXPECT_EQ(w->ws, r.next);
    EXPECT_EQ(w->start, 0) << "a new measurement starts with the next response";
  }

  // Fewer than ten seconds measure nothing yet; the size is the instance's window.
  cc_windowsize_init(cc, CC_WINDOWSIZE_RESET);
  ct_update2(reader, 0);
  for (int i = 0; i < 1000; i++) ct_update_windowsize(reader, &answered);
  clocks.advance_monotonic(9 * FakeClocks::kSecond + FakeClocks::kSecond / 2);
  ct_update2(reader, 0);
  ct_update_windowsize(reader, &answered);
  ct_update(writer);
  EXPECT_EQ(writer->opsmaxoutstanding, 1);
  EXPECT_EQ(writer->opsmaxpending, 1);
  clocks.advance_monotonic(FakeClocks::kSecond / 2);
  ct_update2(reader, 0);
  ct_update_windowsize(reader, &answered);
  ct_update(writer);
  EXPECT_EQ(writer->opsmaxoutstanding, 2);
  EXPECT_EQ(count_general("new window size peak of 2"), 1u);

  // Without WINDOWSIZE auto the next response drops the state: the configured window holds.
  connector_clearflags(c, 1, CONNECTOR_FLAG2_WINDOWSIZE_AUTO);
  ct_update_windowsize(reader, &answered);
  ct_update(writer);
  EXPECT_EQ(cc->wsinfo, nullptr);
  EXPECT_EQ(writer->opsmaxoutstanding, 10);
}

// OPS_MAXPERSESSION through the session loop against the line centre: the hundredth entry is the
// last of a session; the instance closes it once every answer is in and goes on in a new one.
class SessionLimit : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    connector_set_idle_wait(20);
    persistfiles = 0;
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    ovkthread_joinzombies();
    connector_set_gentleclose_wait(0);
    connector_set_idle_wait(0);
    persistfiles = 1;
  }
};

TEST_F(SessionLimit, TheHundredthEntryIsTheLastOfASession) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  kyt::test::LinePeer centre(kyt::test::LinePeer::Role::kCentre);
  connector_t *c = make("out", CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
  const std::string url = "127.0.0.1:" + std::to_string(centre.port());
  reconfigure(c, [&](connectorconf_t *cf) {
    cf->full_url = url_create(url.c_str());
    cf->opsmaxoutstanding = cf->opsmaxpending = 10;
    cf->opsmaxpersession = 100;
    connector_option_add(c, DORV_KEY_USERNAME, "user");
    connector_option_add(c, DORV_KEY_PASSWORD, "secret");
  });
  connector_set_instances(c, 1);
  kyt::test::linedriver_install(c);
  constexpr int kEntries = 130;
  for (int id = 1; id <= kEntries; id++) connector_addqe(c, entry(id));
  connector_start_threads();
  ASSERT_TRUE(centre.wait_count(kyt::test::lineproto::Kind::kSubmit, kEntries, 8000));
  std::vector<int> per_connection;
  for (const kyt::test::LinePeerLine &l : centre.lines()) {
    if (!l.parsed || l.line.kind != kyt::test::lineproto::Kind::kSubmit) continue;
    if (per_connection.size() <= static_cast<size_t>(l.connection)) {
      per_connection.resize(static_cast<size_t>(l.connection) + 1);
    }
    per_connection[static_cast<size_t>(l.connection)]++;
  }
  EXPECT_EQ(per_connection, (std::vector<int>{100, kEntries - 100}));
  EXPECT_EQ(centre.connections(), 2);
  connectors_clear();
  kyt::test::linedriver_uninstall(c);
  connector_init();
}

}  // namespace
