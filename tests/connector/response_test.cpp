// What becomes of a sent entry, on a real socket pair with a small line driver ("SUBMIT <trn>
// <text>") and the test as the message centre: parts counted and the entry decided once, its
// outcome line, next-hop id and report, the retry scheme's verdict, entries given back after a
// connection failure, merged entries finished part by part with their counts and charges,
// deletion by id, and a response racing a disconnect.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "foundation/io.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "message/tcdriver.h"
#include "policy/credit.h"
#include "smsc/smpp_driver.h"
#include "smsc/ucptype.h"
#include "support/connectorfixture.h"

namespace {

// Marks an operation as one that carries a unit of an entry and expects a response. Without an
// expected response there would be nothing for respond() to match by trn.
constexpr int32_t kRequest =
    OPPENDING_FLAG_UNIT | OPPENDING_FLAG_RESPONSE | OPPENDING_FLAG_ACTIVITY;

// Plays the protocol driver: takes the session's next trn, writes one line with it and hands the
// operation to ct_add_pending, whose result it returns. Only the number goes out, so the test can
// answer by trn alone. The operation keeps the pdu, which is how a later response leads back to
// the entry.
int line_send(connectorthread_t *ct, qepdu_t *pdu) {
  const int32_t trn = cc_trninc(ct->cc);
  const std::string line = "SUBMIT " + std::to_string(trn) + "\n";
  oppending_t *op = oppending_create();
  op->flags = kRequest;
  op->trn = trn;
  op->qepdu = pdu;
  vbuf_append2(&op->vbuf, line.data(), static_cast<int>(line.size()));
  return ct_add_pending(ct, op);
}

// The retry verdict the driver gives every failure (the connector has no retry scheme).
std::atomic<int> driver_retryflags{0};
// Replaces the connector's own retry verdict: it ignores the three numbers describing the failure
// and copies the flags the test has chosen into the session. TheRetrySchemeDecidesAFailure sets
// this hook to null to get the real scheme back.
int driver_update_retries(connectorchild_t *cc, int, int, int) {
  cc->retryflags = driver_retryflags.load();
  return 0;
}

// What each charge saw of its entry.
struct Charge {
  std::string id;
  // Total is the entry's PDUSEQMAX option, or 0 where the option is absent; the other two are the
  // entry's own counters at the moment of the charge.
  int acked, failed, total;
};
std::mutex charges_mutex;
std::vector<Charge> charges;
// Copies the values out, since the entry may be freed as soon as it is finished. The lock is
// needed because an entry can be finished by the answering thread as well as by the test's own
// thread in the race test.
void record_charge(connectorchild_t *, QE *qe) {
  std::lock_guard<std::mutex> guard(charges_mutex);
  charges.push_back(
      {qe_id_s(qe), qe->npdusacked, qe->npdusnaked, qe_option_getint(qe, DORV_KEY_PDUSEQMAX, 0)});
}

// Builds an entry whose numeric and textual ids agree, so log lines and charges can be checked
// against the number. The length of the text decides how many units are sent: 200 letters give
// two, 400 give three.
QE *entry(int id, const std::string &text = "hello") {
  QE *qe = qe_create();
  qe_set_id(qe, id, std::to_string(id).c_str());
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, text.c_str());
  return qe;
}

// A list of parts that does not own them (finishing takes them out).
pbuf_t *parts_of(std::initializer_list<int> ids) {
  pbuf_t *parts = pbuf_create(4, 0, PBUF_NOFREE);
  for (int id : ids) pbuf_append(parts, entry(id));
  return parts;
}

class Responses : public kyt::test::ConnectorFixture {
 protected:
  // The settings made first are process-wide, so TearDown puts them back; the recorded charges and
  // the driver's verdict also outlive a test and are reset here. The hooks are in place before the
  // session gets its connection, so nothing is sent through another driver.
  void SetUp() override {
    ConnectorFixture::SetUp();
    persistfiles = 0;
    connector_set_idle_wait(20);
    driver_retryflags = 0;
    charges.clear();
    access_set_chargemore_script(record_charge);
    c = make("smsc");
    c->func_send = line_send;
    c->func_update_retries = driver_update_retries;
    reconfigure(c, [](connectorconf_t *cf) {
      // Leaves room for several unanswered units at once: the three-part test waits for its third
      // line before it answers the first.
      cf->opsmaxoutstanding = cf->opsmaxpending = 10;
      cf->opsentexpires = 30;
    });
    cc = connector_createchild(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The session gets one end of the pair; the other stays with the test, which closes it itself
    // in TearDown.
    cc_new_connection(cc, sv[0]);
    peer = sv[1];
    cc_setstate(cc, OVKTHREADSTATE_BOUND);
    writer = connectorthread_create(cc, CT_ROLE_WRITER);
    reader = connectorthread_create(cc, CT_ROLE_READER);
    ct_update(writer);
  }
  // The order matters: flushing ends the operations still outstanding, which may put their entries
  // back in the queue, so the queue is drained after it. The threads and the descriptors go last,
  // when no operation needs them.
  void TearDown() override {
    connector_ccops_flush(cc);
    drain();
    connectorthread_free(writer);
    connectorthread_free(reader);
    fd_abort(cc->FD);
    close(peer);
    access_set_chargemore_script(nullptr);
    ConnectorFixture::TearDown();
    connector_set_idle_wait(0);
    persistfiles = 1;
  }

  // The trns of the next `n` lines the peer receives (waiting up to two seconds).
  std::vector<int32_t> received(size_t n) {
    std::vector<int32_t> out;
    pollfd p{peer, POLLIN, 0};
    while (true) {
      // Takes complete lines only; half a line stays in pending_ until the rest is read, and lines
      // beyond n stay for the next call. The number starts at offset 7, after "SUBMIT ": in
      // "SUBMIT 12" the newline is at 9, so two characters are taken.
      for (size_t nl; out.size() < n && (nl = pending_.find('\n')) != std::string::npos;
           pending_.erase(0, nl + 1)) {
        out.push_back(std::stoi(pending_.substr(7, nl - 7)));
      }
      if (out.size() == n || poll(&p, 1, kyt::test::kDeadlineMs) <= 0) break;
      char buf[4096];
      const ssize_t got = read(peer, buf, sizeof buf);
      if (got <= 0) break;
      pending_.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Sends one entry of `units` parts through the session-loop step; the trns of its units.
  std::vector<int32_t> send(QE *qe, size_t units = 1) {
    connector_addqe(c, qe);
    int cont = 0;
    EXPECT_EQ(connector_queue_message(writer, &cont), 1);
    return received(units);
  }
  // Answers one unit as the reader would, on the calling thread, so its log lines and charges can
  // be checked as soon as it returns. A non-zero status also brings the text "refused", which
  // shows up in the outcome line as "5 refused".
  void respond(int32_t trn, int status = 0, const char *smscid = nullptr, int may_be_deleted = 0) {
    connector_handle_response(reader, trn, DORV_SMSCOP_SEND2, status, smscid, 0,
                              status ? "refused" : nullptr, may_be_deleted);
  }
  // Takes every queued entry; the caller frees them.
  std::vector<QE *> take_all() {
    std::vector<QE *> out;
    while (QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_CLEARING, nullptr, nullptr, nullptr,
                                          nullptr)) {
      out.push_back(qe);
    }
    return out;
  }
  void drain() {
    for (QE *qe : take_all()) qe_free(qe);
  }
  // Lines of the connector's event log, and counts in the debug file, since the last mark.
  void mark() {
    mark_ = log.lines("connector.smsc").size();
    debug_mark_ = log.lines("debug").size();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> all = log.lines("connector.smsc");
    // The bound keeps the start inside the vector should the log hold fewer lines than at the
    // mark; the result is then empty.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
  }
  size_t recent(const std::string &text) const {
    const std::vector<std::string> all = log.lines("debug");
    size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (size_t i = debug_mark_; i < all.size(); i++) n += has(all[i], text);
    return n;
  }
  static bool has(const std::string &line, const std::string &what) {
    return line.find(what) != std::string::npos;
  }
  // The option printed in an event line: " key:value" before a blank or at the end.
  static bool has_option(const std::string &line, const std::string &key,
                         const std::string &value) {
    const std::string item = " " + key + ":" + value;
    const size_t at = line.find(item + " ");
    return at != std::string::npos ||
           (line.size() >= item.size() &&
            line.compare(line.size() - item.size(), item.size(), item) == 0);
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  // Two threads' worth of state but no running threads: send() works through the writer and
  // respond() through the reader, each on whichever thread calls it.
  connectorthread_t *writer = nullptr;
  connectorthread_t *reader = nullptr;
  int peer = -1;
  // Bytes read from the peer that received() has not yet turned into numbers.
  std::string pending_;
  size_t mark_ = 0, debug_mark_ = 0;
};

// The middle part is refused and the last accepted, so the outcome cannot simply follow the last
// answer. The refusal has to be remembered until all three parts are answered, and only then does
// the retry verdict apply.
TEST_F(Responses, AThreePartEntryIsDecidedOnceAfterItsLastPart) {
  struct Case {
    const char *why;
    int retryflags;
    size_t queued;  // the entry back in its queue
  } cases[] = {
      {"without the retry bit the entry fails", 0, 0},
      {"with it the entry goes back for a later try", RETRY_FLAG_RETRY, 1},
  };
  int id = 10;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    mark();
    driver_retryflags = k.retryflags;
    const std::vector<int32_t> trns = send(entry(++id, std::string(400, 'a')), 3);
    ASSERT_EQ(trns.size(), 3u);
    respond(trns[0]);
    respond(trns[1], 5);
    // A refused part must not end the entry early: its third part is still outstanding, and its
    // response would find an operation of a finished entry.
    EXPECT_EQ(lines().size(), 2u) << "per-part lines only until the last part";
    respond(trns[2]);
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_TRUE(has(l[0], " SEND OK (pdu=1/3)"));
    EXPECT_TRUE(has(l[1], " SEND ERR (pdu=2/3,info=\"5 refused\")"));
    EXPECT_TRUE(has(l[2], " SEND OK (pdu=3/3)"));
    EXPECT_TRUE(has(l[3], " SEND ERR (info=\"5 refused\")"))
        << "one failed part fails it, with its code: " << l[3];
    EXPECT_TRUE(has_option(l[3], "103", "5")) << "REASON";
    std::vector<QE *> back = take_all();
    EXPECT_EQ(back.size(), k.queued);
    for (QE *qe : back) {
      // One failed try for the entry as a whole, although three parts were answered.
      EXPECT_EQ(qe->tries, 1);
      qe_free(qe);
    }
    // Each of the three responses found its operation, so the early refusal dropped none of them.
    EXPECT_EQ(recent("Could not find operation"), 0u);
  }
}

TEST_F(Responses, AnAcknowledgedEntryIsDeliveredOrRelayed) {
  struct Case {
    const char *why;
    bool dlr_support;
    const char *smscid;
    const char *expect_smscid;  // in the outcome line; nullptr: none
    int status;
    bool report;
  } cases[] = {
      {"no next-hop id: the own id stands in", false, nullptr, "21", 1, true},
      {"the next hop's id", false, "abc", "abc", 1, true},
      {"a reporting next hop: relayed, no report of our own", true, nullptr, nullptr, 10, false},
      {"a reporting next hop's id", true, "xyz", "xyz", 10, false},
  };
  // The first case relies on this start: its entry becomes 21, the id expected in its outcome line
  // when the next hop gives none.
  int id = 20;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    mark();
    if (k.dlr_support) connector_setflags(c, 1, CONNECTOR_FLAG2_DLR_SUPPORT);
    const std::vector<int32_t> trns = send(entry(++id));
    ASSERT_EQ(trns.size(), 1u);
    respond(trns[0], 0, k.smscid);
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(has(l[0], " SEND OK"));
    // Option 061 carries the final status: 1 when the entry counts as delivered here, 10 when it
    // is relayed and the next hop will report.
    EXPECT_TRUE(has_option(l[0], "061", std::to_string(k.status)));
    if (k.expect_smscid) {
      EXPECT_TRUE(has_option(l[0], "064", k.expect_smscid)) << l[0];
    } else {
      EXPECT_FALSE(has(l[0], " 064:")) << l[0];
    }
    EXPECT_EQ(recent("report to the sender"), k.report ? 1u : 0u);
    // The number before the flag selects the flag word, here 1 for the FLAG2 constants. Clearing
    // after each case keeps the connector's state from leaking into the next one.
    connector_clearflags(c, 1, CONNECTOR_FLAG2_DLR_SUPPORT);
  }
  // The charges are not reset by mark(), so this covers the four cases together; a relayed entry
  // is charged like a delivered one.
  EXPECT_EQ(charges.size(), 4u) << "each finished entry is charged once";
}

// Checks the decision alone: nothing is queued or sent, so the two entries stay with the test and
// are freed at its end. The first row uses the proxied entry on purpose, since without a connector
// even that one is reported, while the last row refuses it.
TEST_F(Responses, WhenFinishingReportsToTheSender) {
  connector_t *nodlr = make("nodlr");
  connector_setflags(nodlr, 0, CONNECTOR_FLAG_NODLR);
  connector_t *relay = make("relay");
  connector_setflags(relay, 1, CONNECTOR_FLAG2_DLR_SUPPORT);
  QE *plain = entry(1);
  QE *proxied = entry(2);
  proxied->flags |= QE_FLAG_PROXY;
  struct Case {
    const char *why;
    connector_t *c;
    QE *qe;
    int status;
    int expected;
  } cases[] = {
      {"without a connector", nullptr, proxied, DORV_STATUS_DELIVERED, 1},
      {"delivered here", c, plain, DORV_STATUS_DELIVERED, 1},
      {"failed here", c, plain, DORV_STATUS_FAILED, 1},
      {"the next hop reports a success", relay, plain, DORV_STATUS_RELAYED, 0},
      {"but not a failure", relay, plain, DORV_STATUS_FAILED, 1},
      {"NODLR", nodlr, plain, DORV_STATUS_FAILED, 0},
      {"a proxied entry", c, proxied, DORV_STATUS_FAILED, 0},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(connector_generate_dlr(k.c, k.qe, k.status), k.expected) << k.why;
  }
  qe_free(plain);
  qe_free(proxied);
}

TEST_F(Responses, LateAndUnknownResponsesFinishNothing) {
  const std::vector<int32_t> trns = send(entry(30));
  respond(trns[0]);
  // The first response removed the operation, so the same trn is now unknown: it is logged once
  // and must neither write a second outcome line nor charge again.
  respond(trns[0]);
  // The last argument tells that the operation may already be gone, which turns the unknown trn
  // from a logged event into a silent one.
  respond(4711, 0, nullptr, 1);
  EXPECT_EQ(count("Could not find operation with trn " + std::to_string(trns[0])), 1u);
  EXPECT_EQ(count("Could not find operation with trn 4711"), 0u) << "the driver expected it";
  EXPECT_EQ(lines().size(), 1u) << "finished once";
  EXPECT_EQ(charges.size(), 1u);
}

TEST_F(Responses, DeletedEntriesReportExceptDeletesModifiesAndLogins) {
  // Even where finishing would not report (NODLR, a reporting next hop), a deletion does.
  connector_setflags(c, 0, CONNECTOR_FLAG_NODLR);
  connector_setflags(c, 1, CONNECTOR_FLAG2_DLR_SUPPORT);
  struct Case {
    int msgtype;
    bool report;
  } cases[] = {{DORV_MSGTYPE_NORMAL, true},       {DORV_MSGTYPE_DELETE, false},
               {DORV_MSGTYPE_DELETE_RESP, false}, {DORV_MSGTYPE_MODIFY, false},
               {DORV_MSGTYPE_LOGIN, false},       {DORV_MSGTYPE_BINARY, true}};
  int id = 40;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.msgtype);
    mark();
    QE *qe = entry(++id);
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, k.msgtype);
    connector_addqe(c, qe);
    // Deletes while the entry is still queued; it was never sent, so no operation and no response
    // take part. The line checked below is written before the call returns.
    connector_delete_qe(cc, std::to_string(id).c_str());
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(has(l[0], " DELETE OK")) << l[0];
    if (k.msgtype != DORV_MSGTYPE_LOGIN) {  // a login's options are masked
      EXPECT_TRUE(has_option(l[0], "061", "4")) << l[0];
    }
    EXPECT_EQ(recent("report to the sender"), k.report ? 1u : 0u);
    // The deletion must also have taken the entry out of the queue, or it would still be sent
    // later.
    EXPECT_TRUE(take_all().empty());
  }
  mark();
  // An id that matches no entry has to leave the log untouched, with no outcome line for something
  // that was not there.
  connector_delete_qe(cc, "999");
  connector_delete_qe(cc, "");
  EXPECT_TRUE(lines().empty()) << "nothing queued under that id";
}

// These parts arrived separately and were joined before queueing, so they share their entry's
// single outcome, charge and report. Parts joined for sending, in the next test, are instead
// finished and charged one by one.
TEST_F(Responses, PartsMergedOnReceptionFinishWithTheirEntry) {
  QE *qe = entry(50);
  qe_rare(qe)->merged_parts = parts_of({51, 52, 53});
  const std::vector<int32_t> trns = send(qe);
  ASSERT_EQ(trns.size(), 1u);
  respond(trns[0], 0, "m1");
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u) << "one line for the message, none for its parts";
  EXPECT_TRUE(has(l[0], " SEND OK"));
  EXPECT_TRUE(has_option(l[0], "001", "50"));
  ASSERT_EQ(charges.size(), 1u) << "one charge";
  EXPECT_EQ(charges[0].id, "50");
  EXPECT_EQ(count("report to the sender"), 1u);
  // The parts were finished and freed with it (the leak check watches them).
  for (const char *part : {"51", "52", "53"}) {
    // The blank after the status is part of the search, so status 10 would not be taken for 1.
    EXPECT_EQ(count(std::string("connector_terminateqepart: (smsc,0) qe ") + part + " status 1 "),
              1u);
  }
}

// The merged entry is finished directly, with no socket traffic, after its counters are set as if
// two units had been accepted and one refused. Its three parts then get an outcome and a charge
// each, and the first one carries the counts for the whole message.
TEST_F(Responses, AnEntryMergedForSendingHandsItsCountsToItsFirstPart) {
  struct Case {
    const char *why;
    bool charge_sent;
    int errcode;
    // What the first part should show. Only the CHARGE_SENT_PDUS row keeps the 2 and 1 set below;
    // the others put all three parts on one side, 0 and 3 for a failure or 3 and 0 for a success.
    int acked, failed;
  } cases[] = {
      {"CHARGE_SENT_PDUS passes what was answered", true, 5, 2, 1},
      {"a failure charges every part as failed", false, 5, 0, 3},
      {"a success charges every part", false, 0, 3, 0},
  };
  int id = 60;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    mark();
    charges.clear();
    if (k.charge_sent) connector_setflags(c, 2, CONNECTOR_FLAG3_CHARGE_SENT_PDUS);
    QE *merged = entry(++id);
    // The part ids are derived from the merged entry's: 61 gives 611, 612 and 613.
    merged->parts = parts_of({id * 10 + 1, id * 10 + 2, id * 10 + 3});
    merged->npdusacked = 2;
    merged->npdusnaked = 1;
    const int status = k.errcode ? DORV_STATUS_FAILED : DORV_STATUS_DELIVERED;
    connector_terminateqe2(cc, merged, CONNECTOR_EVENT_SEND, 0, status, k.errcode, nullptr);
    ASSERT_EQ(charges.size(), 3u) << "each part is finished and charged on its own";
    EXPECT_EQ(charges[0].id, std::to_string(id * 10 + 1));
    EXPECT_EQ(charges[0].acked, k.acked);
    EXPECT_EQ(charges[0].failed, k.failed);
    EXPECT_EQ(charges[0].total, k.acked + k.failed);
    // The other parts stay at zero, so adding up the three charges gives 3 units and not 9.
    EXPECT_EQ(charges[1].acked + charges[1].failed + charges[2].acked + charges[2].failed, 0);
    EXPECT_EQ(lines().size(), 3u);
    connector_clearflags(c, 2, CONNECTOR_FLAG3_CHARGE_SENT_PDUS);
  }
}

TEST_F(Responses, TheRetrySchemeDecidesAFailure) {
  // The connector's own scheme answers; a failure no line matches fails at once.
  c->func_update_retries = nullptr;
  struct Case {
    const char *why;
    const char *line;  // the scheme's one line: message level, operation 2, error 8
    bool proxied;
    bool back;    // requeued, else finished as failed
    // Does not by itself tell where the entry went: the proxied row returns the retry flag
    // although the entry is finished, and the failed-connect row returns 0 although it is
    // requeued. That is why the queue is checked separately.
    int result;   // of connector_retry_or_terminate
    bool failed;  // the failure handling ran (a failed connect)
  } cases[] = {
      {"no line matches: failed at once", "M2 9 0 0 0 0 1", false, false, 0, false},
      {"a line without the retry bit", "M2 8 0 0 0 0 0", false, false, 0, false},
      {"retried", "M2 8 0 0 0 0 1", false, true, RETRY_FLAG_RETRY, false},
      {"a proxied entry is never retried", "M2 8 0 0 0 0 1", true, false, RETRY_FLAG_RETRY, false},
      {"counted as a failed connect", "M2 8 0 0 0 0 5", false, true, 0, true},
      {"the mail domain paused", "M2 8 0 0 0 0 2", false, false, 0, false},
      {"any operation, a range of errors", "M* 5-10 0 0 0 0 1", false, true, RETRY_FLAG_RETRY,
       false},
  };
  int id = 70;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->opsmaxoutstanding = cf->opsmaxpending = 10;
      retryinfo_t ri;
      // The failure tested below is operation 2 with error 8. "M2 9" therefore misses it, "M2 8"
      // matches exactly, and "M* 5-10" matches because 8 lies in the range. The last number of the
      // line holds the verdict's flags.
      ASSERT_EQ(connector_retryscheme_load_line(k.line, &ri), 0);
      cf->retryscheme = list_create(LISTTYPE_LL, nullptr, ovk_free);
      // The list releases its items with ovk_free, so it needs a copy from ovk_malloc; the parsed
      // line itself lives on the stack and ends with this function.
      auto copy = static_cast<retryinfo_t *>(ovk_malloc(sizeof ri));
      *copy = ri;
      list_insert(cf->retryscheme, copy);
    });
    mark();
    QE *qe = entry(++id);
    if (k.proxied) qe->flags |= QE_FLAG_PROXY;
    EXPECT_EQ(connector_retry_or_terminate(cc, qe, DORV_SMSCOP_SEND2, CONNECTOR_EVENT_SEND, 0, 8,
                                           "throttled"),
              k.result);
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(has(l[0], " SEND ERR (info=\"8 throttled\")")) << l[0];
    EXPECT_TRUE(has_option(l[0], "103", "8"));
    EXPECT_TRUE(has_option(l[0], "170", "throttled"));
    // The failed status appears in the line only when the entry is finished; a requeued one has no
    // final status yet, though its error code and text are logged either way.
    EXPECT_EQ(has_option(l[0], "061", "3"), !k.back);
    std::vector<QE *> back = take_all();
    EXPECT_EQ(back.size(), k.back ? 1u : 0u);
    for (QE *b : back) qe_free(b);
    EXPECT_EQ(recent("connector_handle_failed: (smsc,0) event 4") > 0, k.failed);
  }
}

// When two sessions are paired, an error from the partner has to be expressed in the master's
// protocol. The maps are therefore keyed by the partner's code and belong to the master's
// configuration: 5 from UCP becomes 100, and 88 from SMPP becomes 4 with a text.
TEST_F(Responses, APartnersErrorIsTranslatedForTheMasterSession) {
  connector_t *ucp = make("ucp", CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
  connectorchild_t *ucp_cc = connector_createchild(ucp);
  connector_t *smpp = make("smpp2", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMPP);
  connectorchild_t *smpp_cc = connector_createchild(smpp);
  connector_t *cimd = make("cimd", CONNECTOR_TYPE_OUTGOING, PROTOCOL_CIMD2);
  connector_createchild(cimd);
  map_t *to_smpp = map_create(MAP_INT);
  map_add(to_smpp, 5, 100);
  map_t *to_ucp = map_create(MAP_INT_STRING);
  map_add_int_string(to_ucp, 88, 4, "Throttled");
  // Each map lives in its protocol's block.
  reconfigure(c, [&](connectorconf_t *cf) { smpp_conf_edit(cf)->ucp_to_smpp_map = to_smpp; });
  reconfigure(ucp, [&](connectorconf_t *cf) { ucp_conf_edit(cf)->smpp_to_ucp_ec_map = to_ucp; });
  struct Case {
    const char *why;
    connectorchild_t *master;
    connector_t *partner;  // nullptr: none
    int code;
    int expected;
    const char *text;
  } cases[] = {
      {"no partner: the default", smpp_cc, nullptr, 5, 255, ""},
      {"one protocol: the code itself", cc, smpp, 5, 5, ""},
      {"SMPP master, UCP partner: mapped", cc, ucp, 5, 100, ""},
      {"SMPP master, UCP partner, no entry: the default", cc, ucp, 6, 255, ""},
      // Each instance is always master or always partner, as in a server: the proxy locks are
      // taken master first.
      {"UCP master, SMPP partner: mapped with its text", ucp_cc, smpp, 88, 4, "Throttled"},
      {"UCP master, SMPP partner, no entry: the default", ucp_cc, smpp, 89, 255, ""},
      {"any other pair: the default", cc, cimd, 5, 255, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    // Undoes the pairing of the case before, since the same master is used in several rows with
    // different partners.
    connector_clearmyproxy(k.master);
    if (k.partner) {
      proxy_connect(k.master, connector_getchild(k.partner, 0), 1);
      cc_setproxystate(connector_getchild(k.partner, 0), PROXY_SLAVE);
    }
    kyt::Vbuf text;
    // Old content in the buffer shows that the text is replaced on each path, including those that
    // have none to give and must leave it empty.
    text.append("stale");
    EXPECT_EQ(connector_proxied_error(k.master, k.code, 255, text.get()), k.expected);
    EXPECT_EQ(std::string(vbuf_notnull(text.get())), k.text);
  }
  // The stand-in UCP clean-up does not free its map yet.
  reconfigure(ucp, [](connectorconf_t *) {});
  map_free(to_ucp);
}

// Every row gets its entry back; the difference is whether the failure counts against it. An
// unchanged tries value means the entry keeps its full number of attempts, as the fault lay with
// the connection and not with the message.
TEST_F(Responses, AConnectionFailureGivesEntriesBackOrRetriesThem) {
  struct Case {
    const char *why;
    bool mx;
    int retryflags;
    bool url;
    int tries;  // after coming back
  } cases[] = {
      {"the connection failed, not the entry: back unchanged", false, 0, false, 0},
      {"an entry with its own address is retried", false, 0, true, 1},
      {"a mail domain to pause: retried", true, RETRY_FLAG_PAUSE_DOMAIN, false, 1},
      {"a mail domain without pause: back unchanged", true, RETRY_FLAG_RETRY, false, 0},
  };
  int id = 80;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    if (k.mx) connector_setflags(c, 0, CONNECTOR_FLAG_MX);
    // Set directly on the session, as if a failed connect had just left its verdict there;
    // retryornotbusy reads it from the session it is given.
    cc->retryflags = k.retryflags;
    QE *qe = entry(++id);
    if (k.url) qe_rare(qe)->url = url_create("http://127.0.0.1:1/x");
    retryornotbusy(qe, cc);
    connector_clearflags(c, 0, CONNECTOR_FLAG_MX);  // a take for a mail domain would want one
    std::vector<QE *> back = take_all();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->tries, k.tries);
    qe_free(back[0]);
  }
  // A proxied entry cannot wait for a session that is gone: it is finished.
  mark();
  QE *qe = entry(89);
  qe->flags |= QE_FLAG_PROXY;
  retryornotbusy(qe, cc);
  EXPECT_TRUE(take_all().empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(has(lines()[0], "maxtries reached"));
}

// The reader matches a response while the session thread drops the session's operations: the
// entry ends exactly once, by the response or by the disconnect, never both, never touched after.
TEST_F(Responses, AResponseRacingADisconnectFinishesTheEntryOnce) {
  constexpr int kRounds = 300;
  std::atomic<int> go{0}, done{0};
  std::atomic<int32_t> first{0}, second{0};
  // One reader thread for all rounds, spinning so that it answers while the flush runs.
  std::thread answerer([&] {
    for (int round = 1; round <= kRounds; round++) {
      while (go.load() < round) std::this_thread::yield();
      // Both values were stored before go was raised to this round, so the thread cannot pick up
      // the trns of an earlier one. Only this thread uses the reader during the test.
      respond(first.load());
      respond(second.load());
      done.store(round);
    }
  });
  int id = 1000;
  for (int round = 1; round <= kRounds; round++) {
    QE *qe = entry(++id, std::string(200, 'r'));  // two parts
    // A requeued entry would also be found by the next round's send, which expects its own entry
    // to be the one taken.
    qe->flags |= QE_FLAG_PROXY;                   // the disconnect finishes it, never requeues
    const std::vector<int32_t> trns = send(qe, 2);
    ASSERT_EQ(trns.size(), 2u);
    first.store(trns[0]);
    second.store(trns[1]);
    go.store(round);
    // A delay that varies by round moves the flush across the response's steps.
    for (int spin = 0; spin < (round % 32) * 500; spin++) {
      // Keeps the compiler from dropping the otherwise empty loop, at no cost in instructions.
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    // Runs against the answering thread. The wait after it keeps the rounds apart, so both
    // responses are through before the next entry is sent.
    connector_ccops_flush(cc);
    while (done.load() < round) std::this_thread::yield();
  }
  answerer.join();
  size_t outcomes = 0, by_response = 0;
  for (const std::string &l : lines()) {
    // Skips the per-part lines, which may or may not appear depending on how far the responses
    // got; what must be exact is the one outcome line for each entry.
    if (has(l, "(pdu=")) continue;
    outcomes++;
    by_response += has(l, " SEND OK");
  }
  EXPECT_EQ(outcomes, static_cast<size_t>(kRounds)) << "each entry ended once";
  // Where the disconnect ended the entry, at least one of its two responses came too late and was
  // logged as unknown. With 120 of 300 entries ended by a response, at least 180 such lines are
  // due; there may be more, as both responses of a round can miss.
  EXPECT_GE(count("Could not find operation"), kRounds - by_response) << "the loser only logs";
  // Whichever side won, the entry was charged, and not a second time by the side that lost.
  EXPECT_EQ(charges.size(), static_cast<size_t>(kRounds));
  EXPECT_TRUE(take_all().empty());
}

}  // namespace
