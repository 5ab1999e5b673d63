// The test line protocol, its scriptable peer and the driver that speaks it on a connector: lines
// as the two ends write and read them, the peer's script seen from a plain socket, and the
// driver's read slot fed by the peer over loopback (lines in pieces, requests of the peer, a
// closed connection).
#include "support/linedriver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsend.h"
#include "connector/connectortype.h"
#include "foundation/deadline.h"
#include "foundation/io.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "support/connectorfixture.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/timing.h"

namespace {

using kyt::test::LineDriverStats;
using kyt::test::LinePeer;
using kyt::test::LinePeerRule;
namespace lp = kyt::test::lineproto;
using lp::Kind;

// ---- The protocol ----

TEST(LineProto, WritesWhatItReads) {
  // Each text is the exact wire form. A message is written as two lower-case hexadecimal digits
  // per byte, so "hi\n\x01" becomes 68 69 0a 01 and control bytes cannot break the line; an empty
  // message becomes "-", which keeps the number of fields fixed. A RESP without an id ends after
  // its status.
  const struct {
    lp::Line line;
    const char *text;
  } cases[] = {
      {lp::login(0, "alice", "s3cret"), "LOGIN 0 alice s3cret\n"},
      {lp::submit(99999, "+4179", "kyt", "hi\n\x01"), "SUBMIT 99999 +4179 kyt 68690a01\n"},
      {lp::deliver(7, "123", "456", ""), "DELIVER 7 123 456 -\n"},
      {lp::request(Kind::kAlive, 1), "ALIVE 1\n"},
      {lp::request(Kind::kPoll, 2), "POLL 2\n"},
      {lp::request(Kind::kLogout, 3), "LOGOUT 3\n"},
      {lp::request(Kind::kUnbind, 4), "UNBIND 4\n"},
      {lp::resp(5, 0, "m-1"), "RESP 5 0 m-1\n"},
      {lp::resp(6, -3), "RESP 6 -3\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    ASSERT_TRUE(lp::encode(c.line, &text));
    EXPECT_EQ(text, c.text);
    lp::Line back;
    // parse() takes a line without its LF, so the last character is cut off first. The result is
    // compared by writing it again, which covers all fields that reach the wire without comparing
    // the structures.
    ASSERT_EQ(lp::parse(std::string_view(text).substr(0, text.size() - 1), &back), lp::Parse::kOk);
    EXPECT_EQ(lp::encoded(back), text) << "what was read writes the same line again";
  }
  lp::Line crlf;
  ASSERT_EQ(lp::parse("RESP 8 0 abc\r", &crlf), lp::Parse::kOk) << "a CR before the LF";
  EXPECT_EQ(crlf.id, "abc");
}

// The cases sit just outside the limits: 100000 is the first trn of six digits, 65 characters are
// one more than an id may have, and a text of 600 bytes needs 1200 hexadecimal digits, more than a
// whole line holds.
TEST(LineProto, RefusesWhatItCannotWrite) {
  const struct {
    lp::Line line;
    const char *why;
  } cases[] = {
      {lp::request(Kind::kAlive, 100000), "trn beyond five digits"},
      {lp::request(Kind::kAlive, -1), "negative trn"},
      {lp::login(1, "al ice", "pw"), "blank in a user"},
      {lp::login(1, "alice", ""), "empty password"},
      {lp::submit(1, "12\n", "3", "x"), "control byte in an address"},
      {lp::resp(1, 0, std::string(65, 'i')), "id longer than 64"},
      {lp::submit(1, "1", "2", std::string(600, 'x')), "line beyond 1024 bytes"},
  };
  for (const auto &c : cases) {
    // A refused line must leave the caller's string as it was, so the string starts with a text
    // that encode() would not produce.
    std::string out = "untouched";
    EXPECT_FALSE(lp::encode(c.line, &out)) << c.why;
    EXPECT_EQ(out, "untouched") << c.why;
  }
}

// A bad line whose trn can still be read is told apart from one without a usable trn because only
// the first can be answered: the peer's script test below gets "RESP 6 99" for "XX 6" and nothing
// for "junk".
TEST(LineProto, ProtocolErrorsKeepTheTrnWhenItCanBeRead) {
  const struct {
    const char *text;
    lp::Parse result;
    int trn;
    const char *why;
  } cases[] = {
      {"FOO 12", lp::Parse::kBadWithTrn, 12, "unknown request"},
      {"ALIVE 12 x", lp::Parse::kBadWithTrn, 12, "a field too many"},
      {"LOGIN 3 alice", lp::Parse::kBadWithTrn, 3, "a field missing"},
      {"SUBMIT 4 1 2 6G", lp::Parse::kBadWithTrn, 4, "not hexadecimal"},
      {"SUBMIT 4 1 2 6A", lp::Parse::kBadWithTrn, 4, "upper-case hexadecimal"},
      {"SUBMIT 4 1 2 686", lp::Parse::kBadWithTrn, 4, "odd number of digits"},
      {"SUBMIT 4 1  2 68", lp::Parse::kBadWithTrn, 4, "two blanks"},
      {"RESP 5 zero", lp::Parse::kBadWithTrn, 5, "status not a number"},
      {"RESP 5 0 a b", lp::Parse::kBadWithTrn, 5, "two ids"},
      {"ALIVE 123456", lp::Parse::kBad, -1, "trn of six digits"},
      {"ALIVE +1", lp::Parse::kBad, -1, "signed trn"},
      {"ALIVE", lp::Parse::kBad, -1, "no trn"},
      {"", lp::Parse::kBad, -1, "empty line"},
  };
  for (const auto &c : cases) {
    lp::Line l;
    // Preset so that a line without a readable trn is seen to leave -1 behind, whatever a fresh
    // Line starts with.
    l.trn = -1;
    EXPECT_EQ(lp::parse(c.text, &l), c.result) << c.why;
    EXPECT_EQ(l.trn, c.trn) << c.why;
  }
  // "RESP 1 0 " has 9 characters, so kMaxLine - 10 = 1014 more give 1023, and the LF makes it
  // exactly 1024. The line passes the length check and then fails on its id of 1014 characters,
  // after the trn was read; one character more fails on length, with no trn.
  const std::string longest = "RESP 1 0 " + std::string(lp::kMaxLine - 10, 'i');
  lp::Line l;
  EXPECT_EQ(lp::parse(longest.substr(0, lp::kMaxLine - 1), &l), lp::Parse::kBadWithTrn)
      << "1023 characters and the LF: long enough to be read, but the id is too long";
  EXPECT_EQ(lp::parse(std::string(lp::kMaxLine, 'A'), &l), lp::Parse::kBad)
      << "1024 characters and the LF: over the limit";
}

// ---- The peer, seen from a plain socket ----

int client_of(const LinePeer &peer) {
  // The receive timeout of three seconds turns an answer that never comes into a failed comparison
  // instead of a test that hangs. The caller closes the descriptor.
  const int fd = kyt::test::connect_loopback(peer.port());
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(LinePeerScript, AnswersByRuleAndRecordsEveryLine) {
  LinePeer peer(LinePeer::Role::kCentre);
  ASSERT_TRUE(peer.connected());
  // A kind without a rule is answered at once with status 0, as the ALIVE below shows. The rules
  // do not depend on each other either: the login is refused with 7, yet the SUBMIT after it is
  // still accepted.
  LinePeerRule refuse, later, never;
  refuse.status = 7;
  later.delay_ms = 200;
  later.id = "abc";
  never.silent = true;
  peer.set_rule(Kind::kLogin, refuse);
  peer.set_rule(Kind::kSubmit, later);
  peer.set_rule(Kind::kPoll, never);
  const int fd = client_of(peer);
  ASSERT_GE(fd, 0);
  // All seven lines go out in one call, so the order of the answers shows the peer's own
  // scheduling: SUBMIT 2 is read second but answered last because of its 200 ms.
  kyt::test::send_all(fd,
                      "LOGIN 1 u p\nSUBMIT 2 1 2 6869\nALIVE 3\r\nPOLL 4\nDELIVER 5 1 2 -\nXX 6\n"
                      "junk\n");
  const std::string want =
      "RESP 1 7\n"       // refused
      "RESP 3 0\n"       // the keep-alive is not held up by the delayed submit
      "RESP 5 99\n"      // a client does not deliver
      "RESP 6 99\n"      // unknown request
      "RESP 2 0 abc\n";  // the POLL is never answered, "junk" has no trn
  EXPECT_EQ(kyt::test::receive(fd, want.size()), want);
  const std::vector<kyt::test::LinePeerLine> lines = peer.lines();
  // All seven lines are recorded, also those that were answered with an error or not at all;
  // "junk" is the last and the one checked as not parsed.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2].raw, "ALIVE 3") << "recorded without the CR";
  EXPECT_EQ(lines[1].line.text, "hi");
  EXPECT_FALSE(lines[6].parsed);
  close(fd);
  EXPECT_TRUE(peer.wait_closed());
}

TEST(LinePeerScript, WritesByteByByteUnbindsAndCloses) {
  LinePeer peer(LinePeer::Role::kCentre);
  peer.set_byte_by_byte(5);
  LinePeerRule unbind_first;
  unbind_first.delay_ms = 100;
  unbind_first.unbind = true;
  peer.set_rule(Kind::kSubmit, unbind_first);
  // The delivery waits for a POLL and takes its trn only when it is written. The UNBIND therefore
  // gets 1 and the delivery 2, although the delivery was handed over first.
  peer.hold_delivery("1", "2", "x");
  const int fd = client_of(peer);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(peer.wait_connections(1));
  kyt::test::send_all(fd, "SUBMIT 9 1 2 -\n");
  // The UNBIND goes out at once, the answer after its delay; each in single bytes.
  const std::string want = "UNBIND 1\nRESP 9 0 m1\n";
  std::string got;
  int reads = 0;
  // TCP may join single bytes on the way, so one recv() can return several of them. The loop
  // collects the 9 + 12 = 21 bytes of both lines, and the check below asks only for more than one
  // read, not for 21.
  while (got.size() < want.size()) {
    char b[64];
    const ssize_t n = recv(fd, b, sizeof b, 0);
    ASSERT_GT(n, 0);
    got.append(b, static_cast<size_t>(n));
    reads++;
  }
  EXPECT_EQ(got, want);
  EXPECT_GT(reads, 1) << "the bytes came in many writes";

  peer.set_byte_by_byte(0);
  kyt::test::send_all(fd, "POLL 10\n");
  const std::string polled = "RESP 10 0\nDELIVER 2 1 2 78\n";  // the held delivery after the answer
  EXPECT_EQ(kyt::test::receive(fd, polled.size()), polled);

  peer.set_close_after(4);  // lines counted per connection: these are the third and fourth
  kyt::test::send_all(fd, "ALIVE 11\nALIVE 12\n");
  EXPECT_TRUE(peer.wait_closed());
  // Asking for 100 bytes, more than can come, makes receive() go on to the end of the connection,
  // so an answer to the fourth line would show up here. What the peer wrote before closing can
  // still be read afterwards.
  EXPECT_EQ(kyt::test::receive(fd, 100), "RESP 11 0\n") << "the fourth line is not answered";
  close(fd);
}

// The misbehaviour of a scripted centre is limited to its first connections: the next one finds
// it well again.
TEST(LinePeerScript, MisbehavesOnItsFirstConnectionsOnly) {
  LinePeer peer(LinePeer::Role::kCentre);
  LinePeerRule late;
  late.delay_ms = 300;
  // Both late answers are used up by ALIVE 1 and ALIVE 2 on the first connection, which is why
  // ALIVE 5 on the second one is answered at once.
  peer.set_rule_for(Kind::kAlive, late, 2);  // the next two only
  LinePeerRule named;
  named.id_from_text = true;
  peer.set_rule(Kind::kSubmit, named);
  // The second argument is the number of connections, counted from the first, that the setting
  // applies to: 1 means connection 0 only. The 2 given to set_stop_reading() below covers
  // connections 0 and 1, and as connection 0 is over by then, only connection 1 feels it.
  peer.set_close_after(3, 1);  // connection 0 ends on its third line

  const int first = client_of(peer);
  kyt::test::send_all(first, "ALIVE 1\nALIVE 2\nALIVE 3\nALIVE 4\n");
  EXPECT_TRUE(peer.wait_closed());
  EXPECT_EQ(kyt::test::receive(first, 100), "") << "the late answers were still owed";
  close(first);

  peer.set_stop_reading(2, 2);  // connection 1 reads two lines, then nothing
  const int second = client_of(peer);
  kyt::test::send_all(second, "ALIVE 5\nSUBMIT 6 1 2 3432\nALIVE 7\n");
  const std::string answers = "RESP 5 0\nRESP 6 0 42\n";
  EXPECT_EQ(kyt::test::receive(second, answers.size()), answers)
      << "the standing rule again, and the text as the id";
  EXPECT_TRUE(peer.wait_count(Kind::kSubmit, 1));
  // That a line is not read can only be shown by waiting: the pause gives the peer time to take
  // ALIVE 7 if it were still reading. The total of 5 is three lines from connection 0, whose
  // fourth was never taken, and two from connection 1.
  xpause(200);
  EXPECT_EQ(peer.received(), 5) << "the third line of connection 1 stays unread";
  close(second);

  const int third = client_of(peer);
  kyt::test::send_all(third, "ALIVE 8\nALIVE 9\nALIVE 10\n");
  const std::string well = "RESP 8 0\nRESP 9 0\nRESP 10 0\n";
  EXPECT_EQ(kyt::test::receive(third, well.size()), well);
  // 3 + 1 + 3: ALIVE 1 to 3 on the first connection, ALIVE 5 on the second and ALIVE 8 to 10 on
  // the third. ALIVE 4 and ALIVE 7 were sent but never read.
  EXPECT_EQ(peer.received(Kind::kAlive), 7);
  close(third);
}

// ---- The driver on a connector, fed by the peer ----

class LineDriver : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    // Read deadlines must pass: the real clocks, not the fixture's standing ones.
    xtime_set_clocks(nullptr, nullptr);
    // This and the idle wait belong to no connector and outlast the test, so TearDown() sets them
    // back to 1 and 0.
    persistfiles = 0;
    connector_set_idle_wait(20);
  }
  // Some tests call this themselves, followed by SetUp(), to get a fresh connector for each case.
  // It then also runs before any connect(), with c, cc, both contexts and the peer still null, so
  // each step added here has to cope with that.
  void TearDown() override {
    if (cc) {
      // The outstanding operations are flushed before the queue is drained, so that any entry the
      // flush gives back is still found by the loop. Each entry the loop takes is its own to free;
      // a null result means that none is left.
      connector_ccops_flush(cc);
      while (QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_CLEARING, nullptr, nullptr, nullptr,
                                            nullptr)) {
        qe_free(qe);
      }
      fd_wakeup(cc->FD);
    }
    if (reader) connectorthread_free(reader);
    if (writer) connectorthread_free(writer);
    reader = writer = nullptr;
    cc = nullptr;
    peer.reset();
    ConnectorFixture::TearDown();
    // Uninstalling takes the connector's pointer to know which installation to remove, so c may be
    // cleared only after it.
    kyt::test::linedriver_uninstall(c);
    c = nullptr;
    persistfiles = 1;
    connector_set_idle_wait(0);
  }

  // An instance of a connector of that direction, connected to a fresh peer: a centre that the
  // outgoing connector dialled, or a client that connected to the incoming one. The session
  // thread's and the reader's contexts both run in the test's thread.
  void connect(int type, kyt::test::LineDriverOptions options = {}) {
    c = make("lines", type, PROTOCOL_UCP);
    // The driver's LOGIN carries these two options; LogsInAndLearnsTheAnswer finds them again in
    // what the peer read.
    connector_option_add(c, DORV_KEY_USERNAME, "alice");
    connector_option_add(c, DORV_KEY_PASSWORD, "s3cret");
    kyt::test::linedriver_install(c, std::move(options));
    cc = connector_createchild(c);
    int fd = -1;
    if (type == CONNECTOR_TYPE_OUTGOING) {
      peer = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
      fd = kyt::test::connect_loopback(peer->port());
    } else {
      // The listener is needed for a single connection and goes at the end of the block; the
      // accepted socket lives on without it.
      kyt::test::LoopbackListener listener;
      peer = std::make_unique<LinePeer>(LinePeer::Role::kClient, listener.port());
      fd = listener.accept_one();
    }
    ASSERT_GE(fd, 0);
    cc_new_connection(cc, fd);
    // The instance starts connected but not logged in. Tests that send entries set the bound state
    // by hand, and the login tests reach it through the protocol.
    cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
    ASSERT_TRUE(peer->wait_connections(1));
    reader = connectorthread_create(cc, CT_ROLE_READER);
    writer = connectorthread_create(cc, CT_ROLE_WRITER);
    ct_update(writer);
  }

  // Calls the read slot with `ms` deadlines until it handled a line or gave another result than
  // "nothing yet"; the last result. Then the session thread writes what the reader queued.
  int read_line(int ms = 50, int tries = 100) {
    // Starting at -1, the slot's "nothing yet", gets the loop going; 0 is a handled line and -2 a
    // closed connection. The defaults wait at most 100 x 50 ms = 5 s. A deadline is a point in
    // time, so each try needs a new one.
    int rc = -1;
    for (int i = 0; i < tries && rc == -1; i++) {
      deadline_t d;
      deadline_init_usecs(0, ms * 1000L, &d);
      rc = c->func_readoperation(reader, &d);
    }
    // The reader only queues its answers. Without this step by the writer's context the peer would
    // wait for them in vain, so it runs whatever the result was.
    connector_send_replies(writer);
    return rc;
  }

  // Queues an entry; send() also lets the session-loop step send it.
  void queue(int id, const char *text) {
    QE *qe = qe_create();
    qe_set_id(qe, id, std::to_string(id).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, text);
    connector_addqe(c, qe);
  }
  void send(int id, const char *text) {
    queue(id, text);
    int cont = 0;
    // The result 1 stands for an entry taken and sent, so the instance must be bound and have room
    // in its window before send() is called.
    EXPECT_EQ(connector_queue_message(writer, &cont), 1);
  }

  // Operations sent and still waiting for their answer. The lock is needed because the reader
  // takes answered operations out while the session thread puts new ones in.
  int sent_count() {
    kyt::MutexLock guard(cc->opssent_lock);
    return pbuf_size(cc->opssent);
  }

  LineDriverStats stats() const { return kyt::test::linedriver_stats(c); }
  // The status the peer got for its request `trn`; -1000 when no answer came.
  int answer_status(int trn) const {
    const auto answer = peer->wait_answer(trn);
    return answer ? answer->status : -1000;
  }

  // connect() fills these in, except in the retry test, which needs no connection and sets c and
  // cc itself. TearDown() releases what they stand for and clears them.
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  connectorthread_t *reader = nullptr;
  connectorthread_t *writer = nullptr;
  std::unique_ptr<LinePeer> peer;
};

TEST_F(LineDriver, ATestScriptsRetryValuesWhereNoSchemeLineMatches) {
  kyt::test::LineDriverOptions options;
  options.update_retries = [](connectorchild_t *kid, int level, int, int status) {
    if (level == 1 && status == 5) kid->retryflags = RETRY_FLAG_RETRY | RETRY_FLAG_FAILEDCONNECT;
  };
  c = make("lines", CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
  kyt::test::linedriver_install(c, options);
  cc = connector_createchild(c);
  connector_update_retries(cc, 1, DORV_SMSCOP_SEND, 5);
  EXPECT_EQ(cc->retryflags, RETRY_FLAG_RETRY | RETRY_FLAG_FAILEDCONNECT);
  // The callback leaves the flags alone for status 6, so the 0 below shows that the values of the
  // call before are cleared first. The callback is counted on both calls, whether it changes
  // anything or not.
  connector_update_retries(cc, 1, DORV_SMSCOP_SEND, 6);
  EXPECT_EQ(cc->retryflags, 0);
  EXPECT_EQ(stats().update_retries_calls, 2);
}

TEST_F(LineDriver, ReadsALineThatArrivesInPieces) {
  connect(CONNECTOR_TYPE_OUTGOING);
  peer->set_byte_by_byte(5);
  ASSERT_GE(peer->send_deliver("+4179", "kyt", "hello"), 0);
  int nothing_yet = 0;
  int rc = -1;
  // Each call has only 10 ms while the line trickles in byte by byte, so several calls end in the
  // middle of it. The driver has to keep the part it has read for the next call; if it dropped
  // that part, the line would never be complete.
  for (int i = 0; i < 200 && rc == -1; i++) {
    deadline_t d;
    deadline_init_usecs(0, 10000, &d);
    rc = c->func_readoperation(reader, &d);
    nothing_yet += rc == -1;
  }
  ASSERT_EQ(rc, 0);
  EXPECT_GT(nothing_yet, 0) << "the deadline passed while the line was arriving";
  const std::vector<kyt::test::LineMessage> got = kyt::test::linedriver_received(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].to, "+4179");
  EXPECT_EQ(got[0].from, "kyt");
  EXPECT_EQ(got[0].text, "hello");
  EXPECT_EQ(stats().read[lp::index(Kind::kDeliver)], 1);
}

TEST_F(LineDriver, CountsProtocolErrorsAndSkipsOverlongLines) {
  connect(CONNECTOR_TYPE_OUTGOING);
  const std::string overlong(3000, 'A');
  ASSERT_TRUE(peer->send_raw("FOO 12\nSUBMIT 13 1 2 -\ngarbage\n" + overlong + "\nALIVE 14\n"));
  // Three bad lines, the overlong one (read in pieces), then the keep-alive.
  while (stats().read[lp::index(Kind::kAlive)] == 0) ASSERT_NE(read_line(), -2);
  // The four errors are the unknown FOO, the SUBMIT from the wrong side, "garbage" and the
  // overlong line, which counts once although its 3000 characters arrive in pieces. A request from
  // the wrong side is not counted as a read SUBMIT.
  const LineDriverStats s = stats();
  EXPECT_EQ(s.protocol_errors, 4) << "SUBMIT comes from clients only";
  EXPECT_EQ(s.read[lp::index(Kind::kSubmit)], 0);
}

TEST_F(LineDriver, AnswersThePeersRequestsThroughTheSessionThread) {
  connect(CONNECTOR_TYPE_OUTGOING);
  const int deliver = peer->send_deliver("1", "2", "x");
  const int alive = peer->send_request(Kind::kAlive);
  const int login = peer->send_login("u", "p");  // a centre does not log in
  const int unbind = peer->send_request(Kind::kUnbind);
  // One call handles one line and sends its answer, so after four calls all four answers are on
  // their way, the refusal of the login among them; that is why four RESP lines are counted below.
  for (int i = 0; i < 4; i++) ASSERT_EQ(read_line(), 0);
  EXPECT_EQ(answer_status(deliver), 0);
  EXPECT_EQ(answer_status(alive), 0);
  EXPECT_EQ(answer_status(login), lp::kStatusProtocolError);
  EXPECT_EQ(answer_status(unbind), 0);
  EXPECT_EQ(cc->unbindreceived, 1) << "the reader ends the session once the replies are out";
  EXPECT_EQ(stats().written[lp::index(Kind::kResp)], 4);
}

TEST_F(LineDriver, LogsInAndLearnsTheAnswer) {
  const struct {
    int status;
    thread_state_t state;
    const char *why;
  } cases[] = {
      {0, OVKTHREADSTATE_BOUND, "accepted: bound"},
      {5, OVKTHREADSTATE_CONNECTED, "refused: a login failure for the session thread"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.why);
    // The framework has already run SetUp() for the first case and runs TearDown() after the last
    // one, so each pass first takes down what is there and then builds its own connector.
    TearDown();
    SetUp();
    connect(CONNECTOR_TYPE_OUTGOING);
    LinePeerRule rule;
    rule.status = k.status;
    peer->set_rule(Kind::kLogin, rule);
    ASSERT_EQ(c->func_login(writer, nullptr), 0);
    const auto login = peer->wait_for(Kind::kLogin);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->user, "alice");
    EXPECT_EQ(login->password, "s3cret");
    EXPECT_EQ(sent_count(), 1) << "the login awaits its answer";
    // A refusal is a handled line too, hence 0 in both cases. It shows only in the state, which
    // stays connected, and in the failure flag with its event and status, which the session thread
    // acts on.
    ASSERT_EQ(read_line(), 0);
    EXPECT_EQ(sent_count(), 0);
    EXPECT_EQ(cc_getstate(cc), k.state);
    EXPECT_EQ(stats().last_status, k.status);
    EXPECT_EQ((cc_getflags(cc) & CC_FLAG_FAILED) != 0, k.status != 0);
    if (k.status != 0) {
      EXPECT_EQ(cc->failedevent, CONNECTOR_EVENT_LOGIN);
      EXPECT_EQ(cc->failedstatus, k.status);
    }
  }
}

TEST_F(LineDriver, RequestSlotsWriteTheirLinesAndTheAnswersClearThem) {
  // The slots are called through functions that take the connector, because each pass makes a new
  // one and its slots are known only after the driver was installed on it.
  const struct {
    int type;
    int (*slot)(connector_t *c, connectorthread_t *ct);
    Kind kind;
  } cases[] = {
      {CONNECTOR_TYPE_OUTGOING,
       [](connector_t *c, connectorthread_t *ct) { return c->func_keepalive(ct); }, Kind::kAlive},
      {CONNECTOR_TYPE_OUTGOING,
       [](connector_t *c, connectorthread_t *ct) { return c->func_pollreceive(ct, nullptr); },
       Kind::kPoll},
      {CONNECTOR_TYPE_OUTGOING,
       [](connector_t *c, connectorthread_t *ct) { return c->func_logout(ct); }, Kind::kLogout},
      {CONNECTOR_TYPE_INCOMING,
       [](connector_t *c, connectorthread_t *ct) { return c->func_logout(ct); },
       Kind::kUnbind},  // a centre asks its client to end the session
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(lp::kind_name(k.kind));
    TearDown();
    SetUp();
    connect(k.type);
    cc_setstate(cc, OVKTHREADSTATE_BOUND);
    ASSERT_EQ(k.slot(c, writer), 0);
    const auto line = peer->wait_for(k.kind);
    ASSERT_TRUE(line);
    ASSERT_EQ(read_line(), 0);
    EXPECT_EQ(sent_count(), 0);
    EXPECT_EQ(stats().last_answered, k.kind);
  }
  // After the loop c is the incoming connector of the last case, so these two calls are made in
  // the role of a centre. Another order of the cases would change what they test.
  EXPECT_EQ(c->func_pollreceive(writer, nullptr), -1) << "a centre does not poll";
  EXPECT_EQ(c->func_login(writer, nullptr), -1) << "nor log in";
}

TEST_F(LineDriver, SendsEntriesAndFinishesThemByTheAnswer) {
  connect(CONNECTOR_TYPE_OUTGOING);
  cc_setstate(cc, OVKTHREADSTATE_BOUND);
  peer->set_byte_by_byte(1);  // the answers arrive in single bytes
  send(1, "hello");
  const auto submit = peer->wait_for(Kind::kSubmit);
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->to, "46701234567");
  EXPECT_EQ(submit->from, "4670000000");
  EXPECT_EQ(submit->text, "hello");
  ASSERT_EQ(read_line(), 0);
  EXPECT_EQ(events("lines", " SEND OK"), 1u);

  LinePeerRule refuse;
  refuse.status = 8;
  peer->set_rule(Kind::kSubmit, refuse);
  send(2, "again");
  ASSERT_EQ(read_line(), 0);
  // The refused entry is finished, not sent again: two entries make two SUBMIT lines, and nothing
  // stays outstanding. Both answers also found their operation by trn, or the log would hold the
  // message counted below.
  EXPECT_EQ(events("lines", " SEND ERR"), 1u);
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(stats().written[lp::index(Kind::kSubmit)], 2);
  EXPECT_EQ(count("Could not find operation"), 0u);
}

TEST_F(LineDriver, TheCentreLetsOnlyItsUsersSubmit) {
  kyt::test::LineDriverOptions options;
  options.logins = {{"alice", "s3cret"}};
  options.refuse_status = 3;
  connect(CONNECTOR_TYPE_INCOMING, options);
  // The four lines share one connection, so this also shows that neither the early SUBMIT nor the
  // wrong password ends the session: the right login that follows is still accepted.
  const int early = peer->send_submit("1", "2", "too early");
  const int wrong = peer->send_login("alice", "guess");
  const int right = peer->send_login("alice", "s3cret");
  const int submit = peer->send_submit("46701234567", "4670000000", "hi");
  for (int i = 0; i < 4; i++) ASSERT_EQ(read_line(), 0);
  EXPECT_EQ(answer_status(early), lp::kStatusNotLoggedIn);
  EXPECT_EQ(answer_status(wrong), 3);
  EXPECT_EQ(answer_status(right), 0);
  const auto answer = peer->wait_answer(submit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 0);
  // The first id goes to the first accepted message: the SUBMIT refused before the login took none
  // and is not among the received messages.
  EXPECT_EQ(answer->id, "k1");
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_BOUND);
  const std::vector<kyt::test::LineMessage> got = kyt::test::linedriver_received(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "hi");
  EXPECT_EQ(got[0].id, "k1");
  const LineDriverStats s = stats();
  EXPECT_EQ(s.logins_refused, 1);
  EXPECT_EQ(s.logins_accepted, 1);
}

TEST_F(LineDriver, AClosedConnectionReadsMinusTwo) {
  connect(CONNECTOR_TYPE_OUTGOING);
  ASSERT_TRUE(peer->send_raw("ALIVE 1"));
  // Five tries of 20 ms are enough to pick up the seven characters, which stay buffered without an
  // LF. After the hang-up the line can no longer be completed, so it is dropped and the end of the
  // connection is reported.
  EXPECT_EQ(read_line(20, 5), -1) << "half a line";
  peer->hang_up();
  EXPECT_EQ(read_line(), -2);
  EXPECT_EQ(stats().read[lp::index(Kind::kAlive)], 0) << "the half line never counts";
}

TEST_F(LineDriver, AReaderThreadAndTheSessionThreadShareIt) {
  connect(CONNECTOR_TYPE_OUTGOING);
  // The window of 10 is smaller than the 20 entries, so the sending thread depends on the reader
  // clearing answered operations while it runs. The writer's context is updated again afterwards
  // to work with the new configuration.
  reconfigure(c, [](connectorconf_t *cf) { cf->opsmaxoutstanding = cf->opsmaxpending = 10; });
  cc_setstate(cc, OVKTHREADSTATE_BOUND);
  ct_update(writer);
  std::atomic<bool> stop{false};
  std::thread reading([&] {
    while (!stop) {
      deadline_t d;
      deadline_init_usecs(0, 20000, &d);
      // The deadline of 20 ms bounds how long the thread takes to notice the stop flag; a closed
      // connection ends it at once.
      if (c->func_readoperation(reader, &d) == -2) return;
    }
  });
  constexpr int kEach = 20;
  std::thread delivering([&] {
    for (int i = 0; i < kEach; i++) peer->send_deliver("1", "2", "in " + std::to_string(i));
  });
  for (int id = 1; id <= kEach; id++) queue(id, "out");
  // The session thread's part of its loop: entries while the window has room, then what waits.
  // Bounded generously: sanitizers on a busy machine are slow, and a fault shows as no end.
  bool done = false;
  for (const auto start = kyt::test::Clock::now(); !done && kyt::test::elapsed_ms(start) < 10000;) {
    int brk = 0, cont = 0;
    connector_queue_message(writer, &cont);
    connector_send_replies(writer);
    connector_send_all_messages(writer, &brk);
    // Both directions must be complete: 20 entries finished by the peer's answers, and 20 answers
    // to its deliveries received by the peer. The wait of 0 only looks, so the loop goes on
    // sending in the meantime.
    done = events("lines", " SEND OK") == kEach && peer->wait_count(Kind::kResp, kEach, 0);
  }
  // Both threads are joined before the first check, also when the time ran out: a std::thread
  // destroyed while still joinable ends the program, and TearDown() frees the reader context that
  // one of them uses. Reading stops only after the last delivery was sent.
  delivering.join();
  stop = true;
  reading.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(kyt::test::linedriver_received(c).size(), static_cast<size_t>(kEach));
  EXPECT_EQ(sent_count(), 0);
  EXPECT_EQ(stats().written[lp::index(Kind::kSubmit)], kEach);
}

}  // namespace
