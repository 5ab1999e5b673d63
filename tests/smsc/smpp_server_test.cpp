// The SMPP server side: validity times against Python's datetime, the intake of submissions into
// queue entries, binds, query_sm and cancel_sm on an INCOMING connector configured from a real
// server.cfg (users file, ROUTE to a connector without instances, so entries stay queued).
#include "smsc/smpp_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorreceive.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/cond.h"
#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "policy/merge.h"
#include "policy/throttling.h"
#include "server/kytd.h"
#include "smsc/smpp_build.h"
#include "smsc/smpp_session.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/serverfixture.h"
#include "support/smpproad.h"
#include "support/tempdir.h"

namespace {

// ---------------------------------------------------------------------------------------------
// smpp_parsevp

// Absolute times in the SMPP form, each with a reason; Python's datetime computes what each
// means in seconds from `now`.
struct AbsoluteCase {
  const char *text;
  const char *why;
};
constexpr AbsoluteCase kAbsolute[] = {
    {"260715123000000+", "summer, UTC"},
    {"260715123000008+", "summer, two hours east"},
    {"260715123000020-", "summer, five hours west"},
    {"261224235959904+", "winter, one hour east, tenths ignored"},
    {"261224000000016-", "winter, four hours west"},
    {"270101000000044+", "eleven hours east across a new year"},
    {"490630120000000+", "year 49 is 2049"},
    {"500630120000000+", "year 50 is 1950: far in the past, clamped"},
    {"260329033000008+", "the night Europe's clocks go forward"},
    {"261101013000016-", "the night America's clocks go back"},
};

// Python's answers, one line per case: seconds from `now`, clamped like ours to 32 bits.
std::vector<long long> python_expected(time_t now) {
  std::ostringstream script;
  script << "from datetime import datetime, timedelta, timezone\n"
            "now = "
         << static_cast<long long>(now)
         << "\n"
            "for t in [";
  for (const AbsoluteCase &c : kAbsolute) script << "'" << c.text << "',";
  script << "]:\n"
            "    y = int(t[0:2]); y += 2000 if y < 50 else 1900\n"
            "    off = int(t[13:15]) * 15 * (-1 if t[15] == '-' else 1)\n"
            "    z = timezone(timedelta(minutes=off))\n"
            "    d = datetime(y, int(t[2:4]), int(t[4:6]), int(t[6:8]), int(t[8:10]),\n"
            "                 int(t[10:12]), tzinfo=z)\n"
            "    v = int(d.timestamp()) - now\n"
            "    print(max(-2147483647, min(2147483647, v)))\n";
  const auto r = kyt::test::run_process({kyt::test::kDebianPython, "-c", script.str()});
  std::vector<long long> out;
  std::istringstream lines(r.out);
  for (long long v; lines >> v;) out.push_back(v);
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

TEST(SmppParseVp, AbsoluteTimesAgreeWithPythonInEveryZoneAndSeason) {
  // A summer and a winter moment of the server: the offset of "now" must not leak into results.
  for (time_t now : {time_t{1784000000}, time_t{1797000000}}) {
    const std::vector<long long> expected = python_expected(now);
    ASSERT_EQ(expected.size(), std::size(kAbsolute));
    for (const char *tz : {"Europe/Helsinki", "America/New_York", "UTC"}) {
      kyt::test::ScopedTz zone(tz);
      for (size_t i = 0; i < std::size(kAbsolute); i++) {
        EXPECT_EQ(smpp_parsevp(nullptr, kAbsolute[i].text, now), expected[i])
            << kAbsolute[i].text << " (" << kAbsolute[i].why << ") in " << tz << " at " << now;
      }
    }
  }
}

TEST(SmppParseVp, RelativeAndMalformedTimes) {
  const time_t now = 1784000000;
  struct Row {
    const char *text;
    int expected;
    const char *why;
  } rows[] = {
      {"000001000000000R", 86400, "one day"},
      {"010000000000000R", 32140800, "a year is 372 days"},
      {"000100000000000R", 2678400, "a month is 31 days"},
      {"000000010203000R", 3723, "hours, minutes, seconds"},
      {"660000000000000R", 2121292800, "66 years still fit"},
      {"670000000000000R", INT_MAX, "67 years pass 2^31: clamped, never the not-set value"},
      {"999999999999999R", INT_MAX, "the largest relative time"},
      {"000001000000000X", 0, "another last character"},
      {"00000100000000R", 0, "15 characters"},
      {"", 0, "empty"},
      {"0000a1000000000R", 0, "a letter among the digits"},
  };
  for (const Row &r : rows) EXPECT_EQ(smpp_parsevp(nullptr, r.text, now), r.expected) << r.why;
  EXPECT_EQ(smpp_parsevp(nullptr, nullptr, now), -1);
}

// ---------------------------------------------------------------------------------------------
// The connector: an INCOMING SMPP connector with users, routing to a connector without instances.

constexpr const char *kUsers =
    "alice s3cret\n"
    "bob b0bpass\n"
    "carol c4rol ADMIN\n";

// An option of an entry as text; a number in decimal; "<none>".
std::string option(const QE *qe, int key) {
  int len = 0;
  const char *s = qe_option_get2(qe, key, &len);
  if (s) return std::string(s, static_cast<size_t>(len));
  const int v = qe_option_getint(qe, key, INT_MIN);
  return v == INT_MIN ? "<none>" : std::to_string(v);
}

class SmppServer : public kyt::test::ServerFixture {
 protected:
  void TearDown() override {
    flood_set_script(nullptr);
    connectors_set_maxtotalqueuesize(-1, -1);
    for (connectorthread_t *t : views) connectorthread_free(t);
    views.clear();
    ServerFixture::TearDown();
  }

  // The two connectors; `in_extra` and `general` add lines. `users` false leaves USERS out.
  void configure(const std::string &in_extra = "", const std::string &general = "",
                 bool users = true) {
    kyt::test::write_file(kytdir.file("users"), kUsers);
    kyt::test::write_file(kytdir.file("black"), "666\tREJECT\tsourceaddr\n");
    load(general +
         "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=" + std::to_string(instances) +
         "\nADDRESS=127.0.0.1:" + std::to_string(port ? port : kyt::test::free_tcp_port()) +
         "\nROUTE=sink\nSYSTEM_ID=kytsmsc\nBLACKLIST=" + kytdir.file("black") +
         "\nVALID_DESTADDR_IN=^[0-9]+$\n" + (users ? "USERS=" + kytdir.file("users") + "\n" : "") +
         in_extra + ">\nCONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n" + sink_lines + ">\n");
    in = connector_getbyname("in");
    sink = connector_getbyname("sink");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(sink, nullptr);
  }

  // A reader's view of a new instance of "in"; with `user` logged in (bound) as that user.
  connectorthread_t *session(const char *user = "alice", const char *password = "s3cret") {
    connectorchild_t *cc = connector_createchild(in);
    cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
    if (user) {
      EXPECT_EQ(accessuser_login(cc, user, password), 0);
      smpp_bind(cc, SMPP_BIND_TRANSCEIVER);
    }
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
    ct_update2(ct, CT_UPDATE_ALL);
    views.push_back(ct);
    return ct;
  }

  // A submit_sm as a client would send it.
 public:
  struct Request {
    Request() {
      smpp_op_init(&op, buf, sizeof buf);
      smpp_op_init(&resp, respbuf, sizeof respbuf);
      op.header.command_id = SMPP_SUBMIT_SM;
      op.header.trn = 7;
      resp.header.command_id = SMPP_SUBMIT_SM | SMPP_RESP;
      resp.header.trn = 7;
      smpp_add_string(&op, SMPP_KEY_SOURCEADDR, "4670111", -1);
      smpp_add_string(&op, SMPP_KEY_DESTADDR, "4670222", -1);
      smpp_add_string(&op, SMPP_KEY_SHORTMESSAGE, "hello", -1);
      op.sourceaddrton = 1;
      op.sourceaddrnpi = 1;
      op.destaddrton = 1;
      op.destaddrnpi = 1;
      op.esm_class = 0;
      op.data_coding = 0;
      op.registered_delivery = 0;
      r.respop = &resp;
    }
    ~Request() {
      qe_free0(r.qe);
      smpp_op_clear(&op);
      smpp_op_clear(&resp);
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    smpp_op_t op;
    smpp_op_t resp;
    connectorresp_t r{};
    char buf[SMPP_READ_BUFSIZE];
    char respbuf[SMPP_BUILD_BUFSIZE];
  };

  // The queued entry of that id (taken out as the server, put back): its option, as option().
  std::string queued(const std::string &id, int key) {
    connector_t *owner = nullptr;
    QE *qe = connector_queue_extractid_anywhere(nullptr, 0, id.c_str(), nullptr, &owner, nullptr);
    if (!qe) return "<not queued>";
    const std::string v = option(qe, key);
    connector_addqe(owner, qe);
    return v;
  }
  size_t queued_count() { return static_cast<size_t>(connector_queuesize(sink, 0, 1)); }
  // The message id the answer to `q` carries.
  static std::string answered_id(const Request &q) {
    return std::string(kyt::view(&q.resp.messageid));
  }

  connector_t *in = nullptr;
  connector_t *sink = nullptr;
  std::vector<connectorthread_t *> views;
  int port = 0;  // of "in"; 0: any free one
  int instances = 4;
  std::string sink_lines = "INSTANCES=0\nADDRESS=127.0.0.1:9\n";  // no instances: entries stay
};

// ---------------------------------------------------------------------------------------------
// Intake

TEST_F(SmppServer, IntakeTurnsFieldsIntoEntryOptions) {
  configure();
  connectorthread_t *ct = session();
  struct Row {
    const char *why;
    void (*change)(smpp_op_t *op);
    int key;
    std::string expected;
  } rows[] = {
      {"registered_delivery 0x11: final outcome plus intermediate",
       [](smpp_op_t *op) { op->registered_delivery = 0x11; }, DORV_KEY_DLR, "3"},
      {"registered_delivery 0x02: failures only",
       [](smpp_op_t *op) { op->registered_delivery = 2; }, DORV_KEY_DLR, "8"},
      {"registered_delivery 0x03: successes only",
       [](smpp_op_t *op) { op->registered_delivery = 3; }, DORV_KEY_DLR, "16"},
      {"a one-day relative validity",
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_VALIDITYPERIOD, "000001000000000R", -1); },
       DORV_KEY_VP, "86400"},
      {"a 15-character validity gives way to qos_time_to_live",
       [](smpp_op_t *op) {
         smpp_add_string(op, SMPP_KEY_VALIDITYPERIOD, "00000100000000R", -1);
         op->qos_time_to_live = 600;
       },
       DORV_KEY_VP, "600"},
      {"tag 0x1500 holding AB", [](smpp_op_t *op) { smpp_add_string(op, 0x1500, "AB", 2); },
       DORV_KEY_SMPPOPTION, "5376:4142"},
      {"reply path", [](smpp_op_t *op) { op->esm_class = 0x80; }, DORV_KEY_REPLYPATH, "1"},
      {"message mode of submit_sm", [](smpp_op_t *op) { op->esm_class = 0x02; },
       DORV_KEY_MESSAGEMODE, "2"},
      {"message mode is not taken from deliver_sm",
       [](smpp_op_t *op) {
         op->esm_class = 0x02;
         op->header.command_id = SMPP_DELIVER_SM;
       },
       DORV_KEY_MESSAGEMODE, "-1"},
      {"dest_addr_subunit 2 is class 1", [](smpp_op_t *op) { op->dest_addr_subunit = 2; },
       DORV_KEY_MSGCLASS, "1"},
      // A header with one of the three values only does not outlive routing.
      {"sar fields",
       [](smpp_op_t *op) {
         op->sar_total_segments = 3;
         op->sar_segment_seqnum = 2;
         op->sar_msg_ref_num = 42;
       },
       DORV_KEY_CONCATSMSMAX, "3"},
      {"billing identification without its format byte",
       [](smpp_op_t *op) {
         smpp_add_string(op, SMPP_TLV_BILLINGIDENTIFIER,
                         "\x01"
                         "acct",
                         5);
       },
       DORV_KEY_BILLINGID, "acct"},
      {"ussd_service_op as text",
       [](smpp_op_t *op) { smpp_add_int(op, SMPP_TLV_USSDSERVICEOP, 18); },
       DORV_KEY_SMPP_USSD_SERVICE_OP, "18"},
      {"more_messages_to_send", [](smpp_op_t *op) { op->more_messages_to_send = 1; }, DORV_KEY_MMS,
       "1"},
      {"priority", [](smpp_op_t *op) { op->priority_flag = 3; }, DORV_KEY_PRIORITY, "1"},
      {"ports",
       [](smpp_op_t *op) {
         op->sourceport = 1234;
         op->destport = 5678;
       },
       DORV_KEY_SOURCEPORT, "1234"},
      {"a valid header kept raw",
       [](smpp_op_t *op) {
         op->esm_class = 0x40;
         smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, "\x05\x00\x03\x2a\x02\x01hi", 8);
       },
       DORV_KEY_ORIGINAL_UDH, std::string("\x05\x00\x03\x2a\x02\x01", 6)},
  };
  for (const Row &row : rows) {
    Request q;
    row.change(&q.op);
    ASSERT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), 0) << row.why;
    EXPECT_EQ(queued(answered_id(q), row.key), row.expected) << row.why;
  }
}

TEST_F(SmppServer, IntakeRefusalsFreeTheEntry) {
  configure("REJECT_EMPTY=1\n");
  connectorthread_t *ct = session();
  struct Row {
    const char *why;
    void (*change)(smpp_op_t *op);
    int status;
  } rows[] = {
      {"malformed header under the indicator",
       [](smpp_op_t *op) {
         op->esm_class = 0x40;
         smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, "\x09\x00\x03", 3);
       },
       SMPP_ESME_RINVUDH},
      {"empty text with REJECT_EMPTY",
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, "", 0); },
       SMPP_ESME_RINVMSGLEN},
      {"destination refused by VALID_DESTADDR_IN",
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_DESTADDR, "abc", -1); },
       SMPP_ESME_RINVDSTADR},
      {"source on the black list",
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_SOURCEADDR, "666", -1); },
       SMPP_ESME_RINVSRCADR},
  };
  for (const Row &row : rows) {
    Request q;
    row.change(&q.op);
    EXPECT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), row.status) << row.why;
    EXPECT_EQ(q.r.qe, nullptr) << row.why;
    EXPECT_EQ(queued_count(), 0u) << row.why;
  }
}

TEST_F(SmppServer, EmptyTextIsAcceptedWithoutRejectEmpty) {
  configure();
  connectorthread_t *ct = session();
  Request q;
  smpp_add_string(&q.op, SMPP_KEY_SHORTMESSAGE, "", 0);
  ASSERT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), 0);
  EXPECT_EQ(queued(answered_id(q), DORV_KEY_MESSAGE), "");
}

// What the connector core answers becomes the SMPP status of the submission; the flood filter's
// seam stands in for the core's refusals.
TEST_F(SmppServer, CoreResultsMapToSubmitStatuses) {
  configure();
  connectorthread_t *ct = session();
  struct Row {
    int core;
    int status;
  } rows[] = {{11, SMPP_ESME_RSUBMITFAIL},
              {20, SMPP_ESME_RSUBMITFAIL},
              {19, SMPP_ESME_RINVEXPIRY},
              {17, SMPP_ESME_RMSGQFUL},
              {8, SMPP_ESME_RMSGQFUL}};
  static int answer = 0;
  flood_set_script([](connectorchild_t *, QE *, time_t) { return answer; });
  for (const Row &row : rows) {
    answer = row.core;
    Request q;
    EXPECT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), row.status) << row.core;
    EXPECT_EQ(q.r.qe, nullptr);
    EXPECT_EQ(q.r.delayed, 0);
  }
  answer = 0;
  Request q;
  EXPECT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), 0);
  EXPECT_FALSE(vbuf_length(&q.resp.messageid) == 0) << "the answer carries the new id";
}

// With a proxy partner the answer waits for the partner: the entry carries what the late answer
// needs, and nothing is answered now.
TEST_F(SmppServer, ProxiedSubmissionsAreAnsweredLater) {
  configure();
  connectorthread_t *ct = session();
  connectorchild_t *partner = connector_createchild(sink);
  Request q;
  q.op.header.trn = 4242;
  ASSERT_EQ(smpp_receive_submission(ct, &q.op, &q.r, partner), 0);
  EXPECT_EQ(q.r.delayed, 1);
  EXPECT_EQ(vbuf_length(&q.resp.messageid), 0u) << "no id before the partner answers";
  const std::vector<QE *> entries = kyt::test::queued_entries(sink);
  ASSERT_EQ(entries.size(), 1u);
  connector_t *owner = nullptr;
  QE *queued =
      connector_queue_extractid_anywhere(nullptr, 0, qe_id_s(entries[0]), nullptr, &owner, nullptr);
  ASSERT_NE(queued, nullptr);
  smpp_pd_t *pd = smpp_pd_of(queued->post_response.record);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->operation, static_cast<int>(SMPP_SUBMIT_SM));
  EXPECT_EQ(pd->trn, 4242);
  EXPECT_EQ(pd->instance, cc_handle(ct->cc));
  EXPECT_EQ(queued->post_response.hook, &smpp_post_response);
  connector_addqe(owner, queued);
}

// A delayed answer can be due after the instance that must write it has gone: its connector
// freed while a partner's thread still completes entries (at exit, a connector whose threads
// did not stop outlives the others). The answer is dropped, never written through the record.
TEST_F(SmppServer, ADelayedAnswerForAFreedInstanceIsDropped) {
  configure();
  connectorthread_t *ct = session();
  QE *qe = qe_create();
  qe_set_id(qe, 255, "255");
  qe->post_response = {&smpp_post_response, &smpp_pd_create(ct->cc, SMPP_SUBMIT_SM, 77)->head};
  for (connectorthread_t *t : views) connectorthread_free(t);
  views.clear();
  connectors_clear();
  smpp_post_response(nullptr, qe, 0);
  EXPECT_EQ(qe->post_response.record, nullptr) << "the record was taken and freed";
  EXPECT_EQ(count("instance of trn 77 has gone, ignoring reply for qe 255"), 1u);
  qe_free(qe);
}

TEST_F(SmppServer, FullTotalQueueRefusesWith20) {
  configure("", "MAXTOTALQUEUESIZE=1\n");
  connectorthread_t *ct = session();
  for (int i = 0; i < 2; i++) {
    Request q;
    ASSERT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), 0) << i;
  }
  // The total is counted at most once a second of the reader's clock: the next second.
  const time_t counted = get_timing_secs(nullptr);
  ASSERT_TRUE(kyt::test::eventually([&] { return get_timing_secs(nullptr) > counted; }));
  ct_update2(ct, CT_UPDATE_ALL);
  Request q;
  EXPECT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), SMPP_ESME_RMSGQFUL);
}

// A part whose copy for merging cannot be stored is not taken: the intake goes on with it as with
// any message. It is queued as an ordinary part under its own id, without the merging's id; on a
// full disk, where the queue's store refuses it too, it gets the answer any refused message gets.
TEST_F(SmppServer, APartWhoseCopyIsNotStoredGoesOnAsAnyMessage) {
  configure("MERGE_IN=1\n");
  persistfiles = 1;  // queued entries are stored, so that the queue's store can refuse one
  ASSERT_EQ(merge_in_init(), 0);
  struct Merging {
    ~Merging() {
      merge_in_fail_store(0);
      qe_db_fail_save(0);
      merge_in_shutdown();
      merge_in_cleanup();
    }
  } merging;
  connectorthread_t *ct = session();
  auto part = [](Request &q, char seq) {
    q.op.esm_class = 0x40;
    const std::string sm = std::string("\x05\x00\x03\x2a\x02", 5) + seq + "half";
    smpp_add_string(&q.op, SMPP_KEY_SHORTMESSAGE, sm.data(), static_cast<int>(sm.size()));
  };
  auto held = [&] {
    kyt::MutexLock guard(in->merge_in_lock);
    return pbuf_size(in->merge_in_entries);
  };

  int refused = 0;  // what an ordinary message is answered when the queue's store refuses it
  {
    Request q;
    qe_db_fail_save(1);
    refused = smpp_receive_submission(ct, &q.op, &q.r, nullptr);
    ASSERT_NE(refused, 0);
  }
  {
    Request q;
    part(q, 1);
    merge_in_fail_store(1);
    qe_db_fail_save(1);
    EXPECT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), refused) << "a full disk";
    EXPECT_EQ(queued_count(), 0u);
    EXPECT_EQ(held(), 0);
  }
  {
    Request q;
    part(q, 1);
    merge_in_fail_store(1);
    ASSERT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), 0);
    const std::string id = answered_id(q);
    EXPECT_EQ(queued(id, DORV_KEY_CONCATSMSSEQ), "1") << "queued under the id answered";
    EXPECT_EQ(queued(id, DORV_KEY_MESSAGEIDIN), "<none>");
    EXPECT_EQ(held(), 0);
  }
  // The store writes again: the next part is taken and answered with the merging's id.
  Request q;
  part(q, 2);
  ASSERT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), 0);
  EXPECT_EQ(answered_id(q).size(), 36u) << "a UUID's text";
  EXPECT_EQ(queued_count(), 1u) << "only the part that was not taken";
  EXPECT_EQ(held(), 1);
}

// The session thread writes the bind's answer and may look for work before the reader has made
// the session bound: finding nothing it may take, it sleeps. The bind wakes it; else it slept the
// whole idle wait (a second by default) with the client's receipts queued.
TEST_F(SmppServer, ABindWakesTheSessionThreadThatFoundItUnbound) {
  configure();
  connectorthread_t *ct = session(nullptr);
  connectorchild_t *cc = ct->cc;
  connector_set_idle_wait(3600 * 1000);  // beyond the test's deadline
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    kyt::CondLock guard(cc->cond);
    connector_waitfornext(cc, nullptr, nullptr);
    returned = true;
  });
  EXPECT_TRUE(
      kyt::test::eventually([&] { return __atomic_load_n(&cc->sleeping, __ATOMIC_SEQ_CST) != 0; }));
  smpp_bind(cc, SMPP_BIND_TRANSCEIVER);
  EXPECT_TRUE(kyt::test::eventually([&] { return returned.load(); })) << "asleep while bound";
  if (!returned) cc_wakeup(cc, 0);
  sleeper.join();
  connector_set_idle_wait(0);
}

TEST_F(SmppServer, ReceiverMayNotSubmit) {
  configure();
  connectorthread_t *ct = session();
  smpp_bind(ct->cc, SMPP_BIND_RECEIVER);
  ct_update2(ct, CT_UPDATE_ALL);
  Request q;
  EXPECT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), SMPP_ESME_RINVBNDSTS);
}

// ---------------------------------------------------------------------------------------------
// query_sm, cancel_sm, replace_sm

// A request of another command on the same record layout.
struct Command : SmppServer::Request {
  explicit Command(uint32_t id) {
    op.header.command_id = id;
    resp.header.command_id = id | SMPP_RESP;
    smpp_add_string(&op, SMPP_KEY_SOURCEADDR, "", 0);
    smpp_add_string(&op, SMPP_KEY_DESTADDR, "", 0);
    smpp_add_string(&op, SMPP_KEY_SHORTMESSAGE, "", 0);
  }
  void id(const std::string &text) {
    smpp_add_string(&op, SMPP_KEY_MESSAGEID, text.data(), static_cast<int>(text.size()));
  }
};

// Queues a message of the session's user with that route-log status: its id.
std::string queue_message(connectorthread_t *ct, int status, const char *text = "hello") {
  SmppServer::Request q;
  smpp_add_string(&q.op, SMPP_KEY_SHORTMESSAGE, text, -1);
  EXPECT_EQ(smpp_receive_submission(ct, &q.op, &q.r, nullptr), 0);
  // The newest entry of the sink: the answer carries its id in hexadecimal with HEXID.
  QE *qe = kyt::test::queued_entries(connector_getbyname("sink")).back();
  qeid_t id{qe_id_i(qe), {}};
  snprintf(id.s, sizeof id.s, "%s", qe_id_s(qe));
  if (status >= 0) {
    QE *probe = qe_create();
    qe_set_id(probe, id.i, id.s);
    qe_option_add(probe, DORV_KEY_USERNAME, qe_option_get(qe, DORV_KEY_USERNAME));
    qe_option_add(probe, DORV_KEY_CONNECTOR, qe_option_get(qe, DORV_KEY_CONNECTOR));
    routelog_add(probe, status, "sink", 0, 0);
    qe_free0(probe);
  }
  return id.s;
}

TEST_F(SmppServer, QueryAnswersOnlyForTheSessionsOwnMessages) {
  configure();
  connectorthread_t *alice = session("alice", "s3cret");
  connectorthread_t *bob = session("bob", "b0bpass");
  connectorthread_t *carol = session("carol", "c4rol");
  const std::string mine = queue_message(alice, DORV_STATUS_DELIVERED);
  const std::string his = queue_message(bob, DORV_STATUS_DELIVERED);
  struct Row {
    connectorthread_t *ct;
    std::string id;
    int status;
    int state;
    const char *why;
  } rows[] = {
      {alice, "abc", SMPP_ESME_RINVMSGID, 0, "not a number"},
      {alice, "", SMPP_ESME_RINVMSGID, 0, "no id"},
      {alice, "0", SMPP_ESME_RINVMSGID, 0, "not above 0"},
      {alice, mine, 0, 2, "own delivered message"},
      {alice, "987654321", 0, 7, "an id nobody was given"},
      {alice, his, 0, 7, "another user's message reads as unknown"},
      {carol, his, 0, 2, "an administrator sees everyone's"},
  };
  for (const Row &row : rows) {
    Command q(SMPP_QUERY_SM);
    q.id(row.id);
    ASSERT_EQ(smpp_handle_query(row.ct, &q.op, &q.resp), row.status) << row.why;
    if (row.status != 0) continue;
    EXPECT_EQ(q.resp.message_state, row.state) << row.why;
    EXPECT_EQ(std::string(vbuf_notnull(&q.resp.messageid)), row.id) << "the requested id";
  }
  connectorthread_t *unbound = session(nullptr);
  Command q(SMPP_QUERY_SM);
  q.id(mine);
  EXPECT_EQ(smpp_handle_query(unbound, &q.op, &q.resp), SMPP_ESME_RINVBNDSTS);
}

// Ids 1 to 9 read the same in both bases: the messages queried here are two whose ids differ, the
// hexadecimal text of the one being the decimal text of the other (16 is "10", 10 is "A").
TEST_F(SmppServer, QueryOnHexidConnectorReadsTheIdAsHexadecimal) {
  configure("HEXID=1\n");
  connectorthread_t *ct = session();
  const auto hex = [](const std::string &id) {
    char text[32];
    std::snprintf(text, sizeof text, "%llX", std::strtoull(id.c_str(), nullptr, 10));
    return std::string(text);
  };
  std::set<std::string> ids;
  std::string high, low;
  for (int i = 0; i < 40 && high.empty(); i++) {
    const std::string id = queue_message(ct, -1);
    ids.insert(id);
    for (const std::string &other : ids) {
      if (other != id && hex(id) == other) {
        high = id;
        low = other;
      }
    }
  }
  ASSERT_FALSE(high.empty()) << "no two ids as wanted among " << ids.size();
  for (const auto &[id, status] :
       {std::pair{high, DORV_STATUS_DELIVERED}, {low, DORV_STATUS_EXPIRED}}) {
    QE *probe = qe_create();
    qe_set_id(probe, std::strtoll(id.c_str(), nullptr, 10), id.c_str());
    qe_option_add(probe, DORV_KEY_USERNAME, "alice");
    routelog_add(probe, status, "sink", 0, 0);
    qe_free0(probe);
  }
  const struct {
    std::string id;  // as the client sends it
    int state;
    const char *why;
  } rows[] = {
      {hex(high), 2, "the delivered message by its hexadecimal id, which is another's in decimal"},
      {hex(low), 3, "the expired one, whose hexadecimal id is no decimal number"},
  };
  for (const auto &r : rows) {
    Command q(SMPP_QUERY_SM);
    q.id(r.id);
    ASSERT_EQ(smpp_handle_query(ct, &q.op, &q.resp), 0) << r.why;
    EXPECT_EQ(q.resp.message_state, r.state) << r.why;
  }
}

TEST_F(SmppServer, CancelChecksAddressesAndNeedsSomethingToMatch) {
  // Cancels by id alone leave the destination empty.
  configure("VALID_DESTADDR_IN=^[0-9]*$\n");
  connectorthread_t *ct = session();
  struct Row {
    const char *source, *dest, *id;
    int status;
    const char *event;
  } rows[] = {
      {"", "", "", SMPP_ESME_RCANCELFAIL, nullptr},
      {"666", "", "12", SMPP_ESME_RINVSRCADR, "DELETE"},
      {"", "abc", "12", SMPP_ESME_RINVDSTADR, "DELETE"},
      // Nothing waits under these: the client hears that nothing was cancelled.
      {"4670111", "4670222", "12", SMPP_ESME_RCANCELFAIL,
       "DELETE ERR (delete,info=\"17 sourceaddr=4670111, destaddr=4670222, messageid=12\")"},
  };
  for (const Row &row : rows) {
    Command q(SMPP_CANCEL_SM);
    smpp_add_string(&q.op, SMPP_KEY_SOURCEADDR, row.source, -1);
    smpp_add_string(&q.op, SMPP_KEY_DESTADDR, row.dest, -1);
    q.id(row.id);
    const size_t before = row.event ? events("in", row.event) : 0;
    EXPECT_EQ(smpp_handle_cancel(ct, &q.op, &q.resp), row.status) << row.source << row.dest;
    if (row.event) {
      EXPECT_EQ(events("in", row.event), before + 1) << row.event;
    }
  }
}

// The queued entry of that id, taken out and put back: its MESSAGE.
std::string queued_text(connectorchild_t *cc, const std::string &id) {
  connector_t *owner = nullptr;
  QE *qe = connector_queue_extractid_anywhere(cc, ACCESS_PERM_DELETE, id.c_str(), nullptr, &owner,
                                              nullptr);
  if (!qe) return "<not queued>";
  const std::string text = option(qe, DORV_KEY_MESSAGE);
  connector_addqe(owner, qe);
  return text;
}

TEST_F(SmppServer, ReplaceChangesOnlyTheSessionsOwnQueuedMessage) {
  configure();
  connectorthread_t *alice = session("alice", "s3cret");
  connectorthread_t *bob = session("bob", "b0bpass");
  const std::string id = queue_message(alice, -1, "first");
  struct Row {
    connectorthread_t *ct;
    std::string id;
    const char *source;
    int status;
    const char *queued;
    const char *why;
  } rows[] = {
      {alice, "", "", SMPP_ESME_RINVMSGID, "first", "no id"},
      {bob, id, "", SMPP_ESME_RINVMSGID, "first", "another user's message is unknown"},
      {alice, id, "4670999", SMPP_ESME_RINVMSGID, "first", "another source"},
      {alice, "987654321", "", SMPP_ESME_RINVMSGID, "first", "an id nobody was given"},
      {alice, id, "4670111", 0, "second", "own message"},
  };
  for (const Row &row : rows) {
    Command q(SMPP_REPLACE_SM);
    q.id(row.id);
    smpp_add_string(&q.op, SMPP_KEY_SOURCEADDR, row.source, -1);
    smpp_add_string(&q.op, SMPP_KEY_SHORTMESSAGE, "second", -1);
    EXPECT_EQ(smpp_handle_replace(row.ct, &q.op, &q.resp), row.status) << row.why;
    EXPECT_EQ(queued_text(alice->cc, id), row.queued) << row.why << ": still queued, text";
  }
  // The message asked for no report: a replace that asks for one gives it a report record, and
  // one that asks for none again takes the record away.
  for (const int wish : {1, 0}) {
    Command q(SMPP_REPLACE_SM);
    q.id(id);
    smpp_add_string(&q.op, SMPP_KEY_SHORTMESSAGE, wish ? "third" : "fourth", -1);
    q.op.registered_delivery = static_cast<uint8_t>(wish);
    EXPECT_EQ(smpp_handle_replace(alice, &q.op, &q.resp), 0) << wish;
    EXPECT_EQ(queued_text(alice->cc, id), wish ? "third" : "fourth");
    dlr_t *d = dlr_extractbyid(id.c_str());
    EXPECT_EQ(d != nullptr, wish == 1) << "a record for the wish " << wish;
    dlr_release(d);
  }
}

// ---------------------------------------------------------------------------------------------
// Binds

struct Bind : SmppServer::Request {
  Bind(uint32_t command, const char *user, const char *password, int version = 0x34) {
    op.header.command_id = command;
    resp.header.command_id = command | SMPP_RESP;
    smpp_add_string(&op, SMPP_KEY_SYSTEMID, user, -1);
    smpp_add_string(&op, SMPP_KEY_PASSWORD, password, -1);
    op.interface_version = version;
  }
};

TEST_F(SmppServer, BindDecisions) {
  configure();
  connectorthread_t *ct = session(nullptr);
  {
    Bind b(SMPP_BIND_TRANSCEIVER, "alice", "s3cret");
    ASSERT_EQ(smpp_handle_login(ct, &b.op, &b.resp), 0);
    EXPECT_EQ(std::string(vbuf_notnull(&b.resp.system_id)), "kytsmsc");
    EXPECT_EQ(b.resp.sc_interface_version, 0x34);
    EXPECT_EQ(cc_getstate(ct->cc), OVKTHREADSTATE_BOUND);
    EXPECT_EQ(cc_getbindtype(ct->cc), BINDTYPE_TRX);
  }
  ct_update2(ct, CT_UPDATE_ALL);
  Bind again(SMPP_BIND_TRANSMITTER, "alice", "s3cret");
  EXPECT_EQ(smpp_handle_login(ct, &again.op, &again.resp), SMPP_ESME_RALYBND);
  EXPECT_EQ(cc_getstate(ct->cc), OVKTHREADSTATE_BOUND) << "the session stays bound";

  connectorthread_t *old = session(nullptr);
  Bind v33(SMPP_BIND_TRANSMITTER, "bob", "b0bpass", 0x33);
  ASSERT_EQ(smpp_handle_login(old, &v33.op, &v33.resp), 0);
  EXPECT_EQ(v33.resp.sc_interface_version, 0x33);
  EXPECT_EQ(smpp_get_interfaceversion(old->cc), 33);
}

TEST_F(SmppServer, ConfiguredVersionRefusesNewerClients) {
  configure("INTERFACEVERSION=33\n");
  connectorthread_t *ct = session(nullptr);
  Bind b(SMPP_BIND_TRANSCEIVER, "alice", "s3cret");
  EXPECT_EQ(smpp_handle_login(ct, &b.op, &b.resp), SMPP_ESME_RBINDFAIL);
  EXPECT_NE(cc_getstate(ct->cc), OVKTHREADSTATE_BOUND);
  Bind old(SMPP_BIND_TRANSCEIVER, "alice", "s3cret", 0x33);
  EXPECT_EQ(smpp_handle_login(ct, &old.op, &old.resp), 0);
}

TEST_F(SmppServer, WrongPasswordIsAnsweredAndEndsTheSession) {
  configure();
  connectorthread_t *ct = session(nullptr);
  Bind b(SMPP_BIND_TRANSCEIVER, "alice", "wrong");
  EXPECT_EQ(smpp_handle_login(ct, &b.op, &b.resp), SMPP_ESME_RINVPASWD);
  EXPECT_NE(cc_getstate(ct->cc), OVKTHREADSTATE_BOUND);
  EXPECT_TRUE(cc_getflags(ct->cc) & CC_FLAG_CLOSE_AFTER_REPLIES) << "ends once answered";
}

// A connector without users starts its sessions bound; the client's one bind is still answered.
TEST_F(SmppServer, WithoutUsersTheFirstBindSucceedsAndTheSecondIsRefused) {
  configure("", "", false);
  connectorchild_t *cc = connector_createchild(in);
  cc_new_connection(cc, -1);
  cc_setstate(cc, OVKTHREADSTATE_BOUND);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
  views.push_back(ct);
  ct_update2(ct, CT_UPDATE_ALL);
  Bind first(SMPP_BIND_RECEIVER, "anyone", "anything");
  EXPECT_EQ(smpp_handle_login(ct, &first.op, &first.resp), 0);
  EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_RX);
  ct_update2(ct, CT_UPDATE_ALL);
  Bind second(SMPP_BIND_RECEIVER, "anyone", "anything");
  EXPECT_EQ(smpp_handle_login(ct, &second.op, &second.resp), SMPP_ESME_RALYBND);
}

// ---------------------------------------------------------------------------------------------
// Clients on the wire: npm smpp as a new user would use it, against the connector's threads.

const std::string kClient = std::string(KYT_SOURCE_DIR) + "/tests/support/smpp-client.js";

// One line the client printed: kind ("resp", "noanswer", "pdu", "close" ...), connection, command
// and fields.
struct ClientLine {
  std::string kind, conn, command;
  std::map<std::string, std::string> fields;
  std::string get(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<none>" : it->second;
  }
};

using kyt::test::hex_lower;

class SmppClients : public SmppServer {
 protected:
  void TearDown() override {
    connectors_clear();
    kyt::test::eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    connector_set_gentleclose_wait(0);
    connector_set_idle_wait(0);
    smpp_server_set_bind_deadline(0);
    SmppServer::TearDown();
  }

  // The connectors of configure() with their threads; "in" listens on `port`. `general` adds
  // lines (more connectors) ahead of them.
  void start(const std::string &in_extra = "", bool users = true, const std::string &general = "") {
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    connector_set_idle_wait(20);
    port = kyt::test::free_tcp_port();
    configure(in_extra, general, users);
    ASSERT_EQ(in->func_readoperation, smpp_readop) << "the SMPP driver fills the slots";
    connector_start_threads();
    ASSERT_TRUE(listening(port));
  }

  // Runs the client with these steps (JSON lines); its lines.
  std::vector<ClientLine> run(const std::vector<std::string> &steps) {
    std::string input;
    for (const std::string &s : steps) input += s + "\n";
    const kyt::test::ProcessResult r = kyt::test::run_process({"node", kClient}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("done"), std::string::npos) << r.out << r.err;
    std::vector<ClientLine> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      std::istringstream words(l);
      ClientLine c;
      words >> c.kind >> c.conn >> c.command;
      for (std::string w; words >> w;) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) c.fields[w.substr(0, eq)] = w.substr(eq + 1);
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  std::string connect(const std::string &conn) const {
    return R"({"conn":")" + conn + R"(","connect":)" + std::to_string(port) + "}";
  }
  std::string connect(const std::string &conn, long seq_base) const {
    return R"({"conn":")" + conn + R"(","connect":)" + std::to_string(port) + R"(,"seq_base":)" +
           std::to_string(seq_base) + "}";
  }
  static std::string send(const std::string &conn, const std::string &command,
                          const std::string &params = "{}", bool user = false, int wait = 2000) {
    return R"({"conn":")" + conn + R"(","send":")" + command + R"(","params":)" + params +
           R"(,"user":)" + (user ? "true" : "false") + R"(,"wait":)" + std::to_string(wait) + "}";
  }
  static std::string bind(const std::string &conn, const std::string &kind, const std::string &user,
                          const std::string &password, int wait = 2000) {
    return send(conn, "bind_" + kind,
                R"({"system_id":")" + user + R"(","password":")" + password +
                    R"(","interface_version":52})",
                false, wait);
  }
};

TEST_F(SmppClients, BindsOfThreeKindsAndTheirSubmissions) {
  start();
  const std::string submit =
      R"({"source_addr":"4670111","destination_addr":"4670222","registered_delivery":17,)"
      R"("short_message":"Hello world 123","source_port":1234,"dest_port":5678,)"
      R"("dest_addr_subunit":2})";
  const auto lines = run({
      connect("tx"),
      bind("tx", "transmitter", "alice", "s3cret"),
      send("tx", "submit_sm", submit, true),
      send("tx", "data_sm",
           R"({"source_addr":"4670111","destination_addr":"4670333","message_payload":{"hex":")" +
               hex_lower("payload text") + R"("},"data_coding":0})"),
      connect("rx"),
      bind("rx", "receiver", "bob", "b0bpass"),
      send("rx", "submit_sm", submit, true),
      connect("trx"),
      bind("trx", "transceiver", "carol", "c4rol"),
      send("trx", "deliver_sm",
           R"({"source_addr":"4670444","destination_addr":"4670555","short_message":{"hex":")" +
               hex_lower("mo text") + R"("}})"),
  });
  std::map<std::string, std::vector<ClientLine>> resp;
  for (const ClientLine &l : lines) {
    if (l.kind == "resp") resp[l.conn].push_back(l);
  }
  ASSERT_EQ(resp["tx"].size(), 3u);
  ASSERT_EQ(resp["rx"].size(), 2u);
  ASSERT_EQ(resp["trx"].size(), 2u);
  for (const char *conn : {"tx", "rx", "trx"}) {
    EXPECT_EQ(resp[conn][0].get("status"), "0") << conn << " binds";
    EXPECT_EQ(resp[conn][0].get("system_id"), hex_lower("kytsmsc")) << conn;
  }
  const ClientLine &submitted = resp["tx"][1];
  ASSERT_EQ(submitted.get("status"), "0");
  const std::string id = submitted.get("id");
  // npm smpp sends plain text as data_coding 1: it arrives as the text it was.
  EXPECT_EQ(queued(id, DORV_KEY_MESSAGE), "Hello world 123");
  EXPECT_EQ(queued(id, DORV_KEY_DLR), "3");
  EXPECT_EQ(queued(id, DORV_KEY_SOURCEPORT), "1234");
  EXPECT_EQ(queued(id, DORV_KEY_DESTPORT), "5678");
  EXPECT_EQ(queued(id, DORV_KEY_MSGCLASS), "1");
  EXPECT_EQ(queued(id, DORV_KEY_USERNAME), "alice");
  EXPECT_EQ(queued(id, DORV_KEY_DESTADDR), "4670222");
  const ClientLine &data = resp["tx"][2];
  ASSERT_EQ(data.command, "data_sm_resp");
  ASSERT_EQ(data.get("status"), "0");
  EXPECT_EQ(queued(data.get("id"), DORV_KEY_MESSAGE), "payload text");
  EXPECT_EQ(resp["rx"][1].get("status"), "4") << "a receiver may not submit";
  EXPECT_EQ(resp["trx"][1].command, "deliver_sm_resp");
  EXPECT_EQ(resp["trx"][1].get("status"), "0");
  EXPECT_EQ(queued_count(), 3u) << "submit_sm, data_sm and deliver_sm wait in the sink";
}

// The Part's edge cases on the wire, one fresh connection each.
TEST_F(SmppClients, EdgeCasesOnTheWire) {
  // Cancels by id alone leave the destination empty.
  start("REJECT_EMPTY=1\nVALID_DESTADDR_IN=^[0-9]*$\n");
  struct Row {
    std::vector<std::string> steps;  // after connecting
    std::string command;             // the last answer's command, or "noanswer"
    std::string status;
    const char *why;
  } rows[] = {
      {{send("c", "enquire_link")}, "enquire_link_resp", "4", "enquire_link before bind"},
      {{send("c", "unbind")}, "unbind_resp", "0", "unbind before bind"},
      {{send("c", "query_sm", R"({"message_id":"1"})")},
       "query_sm_resp",
       "4",
       "query_sm before bind"},
      {{bind("c", "transmitter", "alice", "s3cret"), bind("c", "transmitter", "alice", "s3cret")},
       "bind_transmitter_resp",
       "5",
       "second bind"},
      {{bind("c", "transmitter", "alice", "s3cret"),
        send("c", "query_sm", R"({"message_id":"x1"})")},
       "query_sm_resp",
       "12",
       "query with a non-number"},
      {{bind("c", "transmitter", "alice", "s3cret"), send("c", "cancel_sm", "{}")},
       "cancel_sm_resp",
       "17",
       "empty cancel"},
      {{bind("c", "transmitter", "alice", "s3cret"),
        send("c", "cancel_sm", R"({"message_id":"12","source_addr":"4670111"})")},
       "cancel_sm_resp",
       "17",
       "a cancel that matches nothing"},
      {{bind("c", "transceiver", "alice", "s3cret"),
        send("c", "alert_notification", "{}", false, 500)},
       "noanswer",
       "",
       "alert_notification is never answered"},
      {{bind("c", "transceiver", "alice", "s3cret"), send("c", "outbind", R"({"system_id":"x"})")},
       "generic_nack",
       "3",
       "outbind"},
      {{bind("c", "transmitter", "alice", "s3cret"),
        send("c", "submit_sm",
             R"({"destination_addr":"4670222","esm_class":64,"short_message":{"hex":"090003"}})")},
       "submit_sm_resp",
       "192",
       "a malformed header"},
      {{bind("c", "transmitter", "alice", "s3cret"),
        send("c", "submit_sm", R"({"destination_addr":"4670222"})")},
       "submit_sm_resp",
       "1",
       "an empty text with REJECT_EMPTY"},
      {{bind("c", "transmitter", "alice", "s3cret"),
        send("c", "submit_sm", R"({"destination_addr":"abc","short_message":"x"})")},
       "submit_sm_resp",
       "11",
       "a refused destination"},
      {{bind("c", "transmitter", "alice", "s3cret"),
        send("c", "submit_sm",
             R"({"source_addr":"666","destination_addr":"4670222","short_message":"x"})")},
       "submit_sm_resp",
       "10",
       "a refused source"},
  };
  for (const Row &row : rows) {
    std::vector<std::string> steps = {connect("c")};
    steps.insert(steps.end(), row.steps.begin(), row.steps.end());
    const auto lines = run(steps);
    const ClientLine *last = nullptr;
    for (const ClientLine &l : lines) {
      if (l.kind == "resp" || l.kind == "noanswer") last = &l;
    }
    ASSERT_NE(last, nullptr) << row.why;
    if (row.command == "noanswer") {
      EXPECT_EQ(last->kind, "noanswer") << row.why;
      continue;
    }
    EXPECT_EQ(last->command, row.command) << row.why;
    EXPECT_EQ(last->get("status"), row.status) << row.why;
  }
}

TEST_F(SmppClients, WrongPasswordIsAnsweredThenTheSessionEnds) {
  start();
  const auto lines = run(
      {connect("c"), bind("c", "transceiver", "alice", "nope"), R"({"conn":"c","sleep":1500})"});
  std::vector<std::string> seen;
  for (const ClientLine &l : lines) {
    seen.push_back(l.kind == "resp" ? l.command + " " + l.get("status") : l.kind);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"connected", "bind_transceiver_resp 14", "close", "done"}))
      << "the refusal arrives, then the server closes";
}

// Before its bind a client holds an instance only for a while, whatever it sends: its third
// refused request (enquire_link, answered 4) ends the session once answered, and one that does
// not bind is let go at the bind deadline even while it keeps asking. A bind in time keeps the
// session past the deadline.
TEST_F(SmppClients, ClientsThatDoNotBindHoldNoInstance) {
  // The second request of the second row comes 1.5 s in, a loaded machine's delays added; the
  // deadline leaves it as much again, and the client waits 3 s more for the end (a reader looks
  // at the deadline between reads of at most a second).
  smpp_server_set_bind_deadline(3);
  start();
  const std::string enquire = send("c", "enquire_link");
  const std::string pause = R"({"conn":"c","sleep":1500})";
  struct Row {
    const char *why;
    std::vector<std::string> steps;  // after connecting
    std::vector<std::string> seen;
  } rows[] = {
      {"three refused requests",
       {enquire, enquire, enquire, pause},
       {"connected", "enquire_link_resp 4", "enquire_link_resp 4", "enquire_link_resp 4", "close",
        "done"}},
      {"two refused requests a while apart, past the deadline",
       {enquire, pause, enquire, pause, pause, pause},
       {"connected", "enquire_link_resp 4", "enquire_link_resp 4", "close", "done"}},
      {"a bind in time",
       {enquire, bind("c", "transceiver", "alice", "s3cret"), pause, pause, enquire},
       {"connected", "enquire_link_resp 4", "bind_transceiver_resp 0", "enquire_link_resp 0",
        "done"}},
  };
  for (const Row &r : rows) {
    std::vector<std::string> steps = {connect("c")};
    steps.insert(steps.end(), r.steps.begin(), r.steps.end());
    std::vector<std::string> seen;
    for (const ClientLine &l : run(steps)) {
      seen.push_back(l.kind == "resp" ? l.command + " " + l.get("status") : l.kind);
    }
    EXPECT_EQ(seen, r.seen) << r.why;
  }
}

TEST_F(SmppClients, WithoutUsersAClientBindsOnce) {
  start("", false);
  const auto lines =
      run({connect("c"), bind("c", "transceiver", "whoever", "x"),
           bind("c", "transceiver", "whoever", "x"),
           send("c", "submit_sm", R"({"destination_addr":"4670222","short_message":"x"})")});
  std::vector<std::string> got;
  for (const ClientLine &l : lines) {
    if (l.kind == "resp") got.push_back(l.command + " " + l.get("status"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"bind_transceiver_resp 0", "bind_transceiver_resp 5",
                                           "submit_sm_resp 0"}));
}

// Another connector's alice, with a users file of her own, is another user: her replace_sm of the
// first alice's queued message is refused as for an unknown message (12) and leaves its text, her
// query_sm reads its state as unknown (7); the first alice replaces and queries it.
TEST_F(SmppClients, AliceOfAnotherConnectorIsAnotherUser) {
  const int port2 = kyt::test::free_tcp_port();
  kyt::test::write_file(kytdir.file("users2"), "alice elsewhere\n");
  start("", true,
        "CONNECTOR in2 <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
            std::to_string(port2) + "\nROUTE=sink\nUSERS=" + kytdir.file("users2") + "\n>\n");
  ASSERT_TRUE(listening(port2));
  std::string id;
  for (const ClientLine &l :
       run({connect("a"), bind("a", "transceiver", "alice", "s3cret"),
            send("a", "submit_sm", R"({"destination_addr":"4670222","short_message":"mine"})")})) {
    if (l.command == "submit_sm_resp") id = l.get("id");
  }
  ASSERT_FALSE(id.empty());
  const std::string replace = R"({"message_id":")" + id + R"(","short_message":"changed"})";
  const std::string query = R"({"message_id":")" + id + R"("})";
  struct Row {
    const char *why;
    int port;
    const char *password;
    std::string replace_status, state_unknown, text;
  } rows[] = {
      {"alice of in2", port2, "elsewhere", "12", "7", "mine"},
      {"alice of in", port, "s3cret", "0", "", "changed"},
  };
  for (const Row &r : rows) {
    std::map<std::string, std::string> answers;
    for (const ClientLine &l :
         run({R"({"conn":"b","connect":)" + std::to_string(r.port) + "}",
              bind("b", "transceiver", "alice", r.password), send("b", "replace_sm", replace),
              send("b", "query_sm", query)})) {
      if (l.kind == "resp") answers[l.command] = l.get("status") + " " + l.get("message_state");
    }
    EXPECT_EQ(answers["bind_transceiver_resp"].substr(0, 2), "0 ") << r.why;
    EXPECT_EQ(answers["replace_sm_resp"].substr(0, r.replace_status.size() + 1),
              r.replace_status + " ")
        << r.why;
    const std::string state = answers["query_sm_resp"];
    ASSERT_EQ(state.substr(0, 2), "0 ") << r.why;
    if (r.state_unknown.empty()) {
      EXPECT_NE(state, "0 7") << r.why << ": her own message's state";
    } else {
      EXPECT_EQ(state, "0 " + r.state_unknown) << r.why;
    }
    EXPECT_EQ(queued(id, DORV_KEY_MESSAGE), r.text) << r.why;
  }
}

TEST_F(SmppClients, HexidAnswersCarryHexadecimalIdsThatQueriesRead) {
  start("HEXID=1\n");
  const auto lines =
      run({connect("c"), bind("c", "transmitter", "alice", "s3cret"),
           send("c", "submit_sm", R"({"destination_addr":"4670222","short_message":"x"})")});
  std::string id;
  for (const ClientLine &l : lines) {
    if (l.command == "submit_sm_resp") id = l.get("id");
  }
  ASSERT_FALSE(id.empty());
  char *end = nullptr;
  const unsigned long long number = std::strtoull(id.c_str(), &end, 16);
  ASSERT_EQ(*end, '\0') << id << " is hexadecimal";
  EXPECT_EQ(queued(std::to_string(number), DORV_KEY_DESTADDR), "4670222");
}

// An answer written later by another thread goes out in hexadecimal as an immediate one does:
// on a HEXID connector the entry 255 is answered FF, on the wire, under the request's number.
TEST_F(SmppClients, HexidDelayedAnswersCarryHexadecimalIds) {
  start("HEXID=1\n");
  std::thread late([&] {
    connectorchild_t *bound = nullptr;
    kyt::test::eventually([&] {
      for (int n = 0; n < instances && !bound; n++) {
        connectorchild_t *cc = connector_getchild(in, n);
        if (cc && cc_getstate(cc) == OVKTHREADSTATE_BOUND) bound = cc;
      }
      return bound != nullptr;
    });
    ASSERT_NE(bound, nullptr);
    QE *qe = qe_create();
    qe_set_id(qe, 255, "255");
    qe->post_response.record = &smpp_pd_create(bound, SMPP_SUBMIT_SM, 4242)->head;
    smpp_post_response(nullptr, qe, 0);
    qe_free(qe);
  });
  const auto lines = run(
      {connect("c"), bind("c", "transmitter", "alice", "s3cret"), R"({"conn":"c","sleep":1000})"});
  late.join();
  std::vector<std::string> late_answers;
  for (const ClientLine &l : lines) {
    if (l.kind == "stray")
      late_answers.push_back(l.command + " " + l.get("seq") + " " + l.get("id"));
  }
  EXPECT_EQ(late_answers, std::vector<std::string>{"submit_sm_resp 4242 FF"});
}

// Many clients at once on their own instances: every answer goes to the client that asked, with
// the id of the entry made from its own submission (run it under ThreadSanitizer too).
TEST_F(SmppClients, ConcurrentClientsEachGetTheirOwnAnswers) {
  constexpr int kClients = 16;
  constexpr int kEach = 20;
  instances = kClients;
  start();
  std::string connects = R"({"all":[)", binds = R"({"all":[)", bursts = R"({"all":[)";
  for (int i = 0; i < kClients; i++) {
    const std::string conn = "c" + std::to_string(i);
    const char *sep = i ? "," : "";
    connects += sep + connect(conn);
    binds += sep + bind(conn, "transmitter", "alice", "s3cret");
    bursts += std::string(sep) + R"({"conn":")" + conn + R"(","burst":)" + std::to_string(kEach) +
              R"(,"send":"submit_sm","params":{"destination_addr":"4670222","short_message":")" +
              conn + R"("},"user":true,"wait":5000})";
  }
  const auto lines = run({connects + "]}", binds + "]}", bursts + "]}"});
  std::map<std::string, int> answered;
  std::set<std::string> ids;
  for (const ClientLine &l : lines) {
    if (l.command != "submit_sm_resp") continue;
    ASSERT_EQ(l.get("status"), "0");
    answered[l.conn]++;
    ids.insert(l.get("id"));
    EXPECT_EQ(queued(l.get("id"), DORV_KEY_MESSAGE), l.conn) << "the answer of its own message";
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kClients));
  for (const auto &[conn, n] : answered) EXPECT_EQ(n, kEach) << conn;
  EXPECT_EQ(ids.size(), static_cast<size_t>(kClients * kEach)) << "every id once";
}

// On submit_sm the message-type bits of esm_class name the client's own acknowledgements (0x08
// delivery, 0x10 manual or user): messages like any other, queued and answered with their id.
// Receipts are what a centre delivers; a submit_sm may not claim to be one.
TEST_F(SmppClients, ReceiptBitsMakeAReceiptOnlyOfWhatACentreDelivers) {
  start();
  struct Row {
    int esm_class;
    const char *text;
    const char *status;
    bool queued;
    const char *why;
  } rows[] = {
      {0x08, "delivery ack", "0", true, "an ESME delivery acknowledgement is routed"},
      {0x10, "user ack", "0", true, "a manual or user acknowledgement is routed"},
      {0x48, "ack with header", "192", false, "the header indicator still applies"},
      {0x04, "id:1 stat:DELIVRD", "67", false, "a receipt type submit_sm cannot have is refused"},
      {0x20, "intermediate", "67", false, "so is an intermediate notification"},
  };
  std::vector<std::string> steps = {connect("c"), bind("c", "transmitter", "alice", "s3cret")};
  for (const Row &row : rows) {
    steps.push_back(send("c", "submit_sm",
                         R"({"destination_addr":"4670222","esm_class":)" +
                             std::to_string(row.esm_class) + R"(,"short_message":{"hex":")" +
                             hex_lower(row.text) + R"("}})"));
  }
  std::vector<ClientLine> answers;
  for (const ClientLine &l : run(steps)) {
    if (l.command == "submit_sm_resp") answers.push_back(l);
  }
  ASSERT_EQ(answers.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row &row = rows[i];
    EXPECT_EQ(answers[i].get("status"), row.status) << row.why;
    if (row.queued) {
      EXPECT_EQ(queued(answers[i].get("id"), DORV_KEY_MESSAGE), row.text) << row.why;
    }
  }
  EXPECT_EQ(queued_count(), 2u);
}

// A PDU written byte by byte, and the header of each answer read back, on one raw connection.
class RawSmppClient {
 public:
  explicit RawSmppClient(int port) : fd_(kyt::test::connect_loopback(port)) {
    const timeval limit{5, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawSmppClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawSmppClient(const RawSmppClient &) = delete;
  RawSmppClient &operator=(const RawSmppClient &) = delete;
  bool connected() const { return fd_ >= 0; }

  static std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
  }
  static std::string cstr(const std::string &s) { return s + std::string(1, '\0'); }
  // bind_transmitter's body for alice, interface version 3.4.
  static std::string bind_body() {
    return cstr("alice") + cstr("s3cret") + cstr("") + "\x34" + std::string(2, '\0') + cstr("");
  }
  // submit_sm from 4670111 to 4670222 up to its data_coding, sm_default_msg_id and sm_length.
  static std::string submit_head() {
    return cstr("") + "\x01\x01" + cstr("4670111") + "\x01\x01" + cstr("4670222") +
           std::string(3, '\0') + cstr("") + cstr("") + std::string(4, '\0');
  }
  static std::string submit_body(const std::string &text) {
    return submit_head() + static_cast<char>(text.size()) + text;
  }
  static std::string pdu(uint32_t command_id, uint32_t seq, const std::string &body) {
    return be32(static_cast<uint32_t>(16 + body.size())) + be32(command_id) + be32(0) + be32(seq) +
           body;
  }
  void send(uint32_t command_id, uint32_t seq, const std::string &body) {
    send_bytes(pdu(command_id, seq, body));
  }
  // As they stand, in one write: several PDUs, or part of one.
  void send_bytes(const std::string &bytes) { kyt::test::send_all(fd_, bytes); }
  void hang_up() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // "<command_id> <status> <seq>" of the next PDU (its body read and dropped); "none" when
  // nothing whole came within five seconds.
  std::string next() {
    const std::string head = exactly(16);
    if (head.size() < 16) return "none";
    auto word = [&head](int i) {
      uint32_t v = 0;
      for (int k = 0; k < 4; k++) v = v << 8 | static_cast<unsigned char>(head[4 * i + k]);
      return v;
    };
    if (word(0) > 16) exactly(word(0) - 16);
    char text[48];
    std::snprintf(text, sizeof text, "0x%08x %u %u", word(1), word(2), word(3));
    return text;
  }

 private:
  std::string exactly(size_t n) {
    std::string got;
    char buf[512];
    while (got.size() < n) {
      const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  int fd_;
};

// A request whose body does not decode still has a place in the client's window: it is answered
// with its own response, status 2 (command length invalid), under its sequence number, and the
// session reads on. A response that does not decode has nobody to answer.
TEST_F(SmppClients, RequestsWhoseBodiesDoNotDecodeAreAnswered) {
  start();
  using R = RawSmppClient;
  R client(port);
  ASSERT_TRUE(client.connected());
  client.send(SMPP_BIND_TRANSMITTER, 1, R::bind_body());
  ASSERT_EQ(client.next(), "0x80000002 0 1");
  const std::string head = R::submit_head();
  struct Row {
    uint32_t command_id;
    std::string body;
    const char *answer;
    const char *why;
  } rows[] = {
      {SMPP_SUBMIT_SM, head + "\x0A" + "abc", "0x80000004 2 10", "sm_length past the body"},
      {SMPP_QUERY_SM, "12345", "0x80000003 2 11", "a message_id without its NUL"},
      {SMPP_CANCEL_SM, R::cstr("") + R::cstr("7"), "0x80000008 2 12",
       "cut short after the message_id"},
      {SMPP_DATA_SM, R::cstr("") + "\x01\x01" + R::cstr("4670111"), "0x80000103 2 13",
       "no destination"},
      {SMPP_BIND_TRANSMITTER, R::cstr("alice") + "s3cret", "0x80000002 2 14",
       "a bind whose password runs to the end"},
  };
  for (const Row &row : rows) {
    const uint32_t seq = std::strtoul(std::strrchr(row.answer, ' ') + 1, nullptr, 10);
    client.send(row.command_id, seq, row.body);
    EXPECT_EQ(client.next(), row.answer) << row.why;
  }
  client.send(SMPP_SUBMIT_SM | SMPP_RESP, 15, "no NUL");
  client.send(SMPP_ENQUIRE_LINK, 16, "");
  EXPECT_EQ(client.next(), "0x80000015 0 16")
      << "the undecodable response got no answer, and the session went on";
  EXPECT_EQ(count("parse data failed"), std::size(rows) + 1);
}

// A client's window arriving in one segment is parsed in one pass and answered in order, each
// PDU under its own sequence number; a PDU split across segments waits for its rest; a client
// that closes right after a segment of submissions has each of them routed and its session ended.
TEST_F(SmppClients, PdusSharingASegmentAreAnsweredInOrder) {
  instances = 1;
  start();
  using R = RawSmppClient;
  auto no_session = [&] {
    int inuse = 0;
    connector_instances_inuse(in, &inuse, nullptr);
    return inuse == 0;
  };
  const std::string bind = R::bind_body();
  auto submit = [](int n) { return R::submit_body("seg " + std::to_string(n)); };
  {
    R client(port);
    ASSERT_TRUE(client.connected());
    client.send(SMPP_BIND_TRANSMITTER, 1, bind);
    ASSERT_EQ(client.next(), "0x80000002 0 1");
    // 40 submissions with an enquire_link and a query among them, then the first half of one
    // more: one segment.
    std::string segment;
    std::vector<std::string> expected;
    for (uint32_t seq = 100; seq < 140; seq++) {
      if (seq == 110) {
        segment += R::pdu(SMPP_ENQUIRE_LINK, seq, "");
        expected.push_back("0x80000015 0 110");
        continue;
      }
      if (seq == 120) {
        segment += R::pdu(SMPP_QUERY_SM, seq, R::cstr("x1") + "\x01\x01" + R::cstr("4670111"));
        expected.push_back("0x80000003 12 120");
        continue;
      }
      segment += R::pdu(SMPP_SUBMIT_SM, seq, submit(seq));
      expected.push_back("0x80000004 0 " + std::to_string(seq));
    }
    const std::string split = R::pdu(SMPP_SUBMIT_SM, 140, submit(140));
    segment += split.substr(0, 21);
    client.send_bytes(segment);
    for (const std::string &answer : expected) ASSERT_EQ(client.next(), answer);
    client.send_bytes(split.substr(21));
    EXPECT_EQ(client.next(), "0x80000004 0 140") << "the split PDU, once whole";
    EXPECT_TRUE(eventually([&] { return queued_count() == 39u; })) << queued_count();
  }
  EXPECT_TRUE(eventually(no_session)) << "the first client's session ended with it";
  R late(port);
  ASSERT_TRUE(late.connected());
  std::string segment = R::pdu(SMPP_BIND_TRANSMITTER, 1, bind);
  for (uint32_t seq = 2; seq < 22; seq++) segment += R::pdu(SMPP_SUBMIT_SM, seq, submit(seq));
  late.send_bytes(segment);
  late.hang_up();
  EXPECT_TRUE(eventually([&] { return queued_count() == 59u; }))
      << "what was read before the close is routed: " << queued_count();
  EXPECT_TRUE(eventually(no_session)) << "the close was noticed";
  R next(port);
  ASSERT_TRUE(next.connected());
  next.send(SMPP_BIND_TRANSMITTER, 1, bind);
  EXPECT_EQ(next.next(), "0x80000002 0 1") << "the instance takes the next client";
}

// The saves of what one read brought are waited for together, before the answers go out: a save
// that fails turns its submission's answer into the refusal of a full queue (20, no body), in its
// place among the others, and only the accepted messages are queued and stored.
TEST_F(SmppClients, ASaveThatFailsInASegmentRefusesOnlyItsSubmission) {
  instances = 1;
  start();
  persistfiles = 1;
  struct Saves {
    ~Saves() {
      qe_db_fail_save(0);
      persistfiles = 0;
    }
  } saves;
  using R = RawSmppClient;
  R client(port);
  ASSERT_TRUE(client.connected());
  client.send(SMPP_BIND_TRANSMITTER, 1, R::bind_body());
  ASSERT_EQ(client.next(), "0x80000002 0 1");
  std::string segment;
  for (uint32_t seq = 10; seq < 15; seq++)
    segment += R::pdu(SMPP_SUBMIT_SM, seq, R::submit_body("x"));
  qe_db_fail_save(3);
  client.send_bytes(segment);
  for (const char *answer : {"0x80000004 0 10", "0x80000004 0 11", "0x80000004 20 12",
                             "0x80000004 0 13", "0x80000004 0 14"}) {
    EXPECT_EQ(client.next(), answer);
  }
  EXPECT_EQ(count("trn 12 answered with status 20: its message was not queued"), 1u);
  EXPECT_TRUE(eventually([&] { return queued_count() == 4u; })) << queued_count();
  EXPECT_EQ(kyt::test::QeStore::ids().size(), 4u);
}

// Bind bodies reach the debug dump with their password masked byte for byte: the fields around
// it stay readable, the secret does not appear.
TEST_F(SmppClients, TheDumpOfAReceivedBindMasksThePassword) {
  start();
  const auto lines = run({connect("c"), bind("c", "transmitter", "alice", "s3cret")});
  bool bound = false;
  for (const ClientLine &l : lines) bound |= l.command == "bind_transmitter_resp";
  ASSERT_TRUE(bound);
  using kyt::test::hex_dump;
  EXPECT_EQ(count(hex_dump(std::string("alice\0******\0", 13))), 1u)
      << "the body's dump, system_id readable and the password masked";
  EXPECT_EQ(count(hex_dump("s3cret")), 0u);
  EXPECT_EQ(count("s3cret"), 0u);
}

// A text a client controls never starts a line of its own in any log: line feeds and other control
// bytes are escaped as the PDU log escapes them.
TEST_F(SmppClients, PeerTextsCannotForgeLogLines) {
  // Cancels by source alone leave the destination empty.
  start("REJECT_EMPTY=1\nVALID_DESTADDR_IN=^(4670|$)\n");
  const std::string forged = R"(\n1999-12-31 23:59:59.000000 CRITICAL forged)";
  const auto lines = run({
      connect("c"),
      bind("c", "transmitter", "alice", "s3cret"),
      send("c", "submit_sm", R"({"destination_addr":"4670222)" + forged + R"( by-destination"})"),
      send(
          "c", "submit_sm",
          R"({"destination_addr":"4670222","short_message":"x","schedule_delivery_time":"0000010)" +
              forged + R"( by-time"})"),
      send("c", "cancel_sm",
           R"({"message_id":"12","source_addr":"4670111)" + forged + R"( by-cancel"})"),
      send("c", "replace_sm",
           R"({"message_id":"12)" + forged + R"( by-replace","short_message":"y"})"),
  });
  std::vector<std::string> answers;
  for (const ClientLine &l : lines) {
    if (l.kind == "resp") answers.push_back(l.command + " " + l.get("status"));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"bind_transmitter_resp 0", "submit_sm_resp 1",
                                               "submit_sm_resp 0", "cancel_sm_resp 17",
                                               "replace_sm_resp 12"}));
  for (const char *by : {"by-destination", "by-time", "by-cancel", "by-replace"}) {
    size_t escaped = 0;
    for (const auto &entry : std::filesystem::directory_iterator(log.dir())) {
      for (const std::string &line : log.lines(entry.path().filename().string())) {
        EXPECT_NE(line.rfind("1999-12-31", 0), 0u) << entry.path() << ": " << line;
        escaped += line.find(std::string("\\x0A1999-12-31\\x2023:59:59.000000\\x20CRITICAL\\x20"
                                         "forged\\x20") +
                             by) != std::string::npos;
      }
    }
    EXPECT_GE(escaped, 1u) << by << ": logged, escaped";
  }
}

// A message centre on npm smpp (tests/support/smpp-centre.js) with these arguments; its port.
// Replies belong to the session whose requests they answer. A client that submits (or unbinds)
// and goes without reading leaves answers that were not yet written; the next client on the same
// single instance, another user, gets only what it asked for: its bind answer, never the last
// client's answers under their sequence numbers (each client numbers its requests in a range of
// its own, so an answer to the other shows as a stray).
TEST_F(SmppClients, AnswersOfAClientThatLeftNeverReachTheNextOnTheInstance) {
  instances = 1;
  start();
  constexpr int kRounds = 6;
  std::vector<std::string> steps;
  for (int round = 0; round < kRounds; round++) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    steps.push_back(connect(a, 10000L * (round + 1)));
    steps.push_back(bind(a, "transceiver", "alice", "s3cret", 10000));
    if (round % 2 == 0) {
      steps.push_back(R"({"conn":")" + a +
                      R"(","burst":5,"nowait":true,"send":"submit_sm","params":)"
                      R"({"source_addr":"4670111","destination_addr":"4670222","short_message":)"
                      R"("left {n}"},"user":true})");
    } else {
      steps.push_back(R"({"conn":")" + a + R"(","send":"unbind","nowait":true})");
    }
    steps.push_back(R"({"conn":")" + a + R"(","close":true})");
    steps.push_back(connect(b, 500000L + 10000L * round));
    steps.push_back(bind(b, "transceiver", "bob", "b0bpass", 10000));
    steps.push_back(send(b, "enquire_link"));
    steps.push_back(send(b, "unbind"));
    steps.push_back(R"({"conn":")" + b + R"(","close":true})");
  }
  const auto lines = run(steps);
  int binds = 0;
  for (const ClientLine &l : lines) {
    EXPECT_NE(l.kind, "stray") << l.conn << " got " << l.command << " seq " << l.get("seq");
    EXPECT_NE(l.kind, "noanswer") << l.conn << " " << l.command;
    if (l.kind == "resp" && l.conn[0] == 'b' && l.command == "bind_transceiver_resp") {
      EXPECT_EQ(l.get("status"), "0") << l.conn;
      binds++;
    }
  }
  EXPECT_EQ(binds, kRounds) << "every next client bound";
}

// A client that vanishes at any moment costs its session, never the instance's thread: on a
// single instance, round after round a client binds, takes a few of the messages queued for it,
// submits without waiting and goes, while the session thread pushes the next message and the
// answers to the submissions wait to be written. After the rounds the instance still takes a
// bind, delivers to it, and counts no session in use once it is gone.
TEST_F(SmppClients, AClientVanishingWhileItsMessagesArePushedCostsOnlyItsSession) {
  instances = 1;
  start("WINDOWSIZE=10\n");
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds * 30; i++) {
    QE *qe = qe_create();
    qe_set_id(qe, 9000 + i, std::to_string(9000 + i).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670999");
    qe_option_add(qe, DORV_KEY_DESTADDR, "4670111");
    qe_option_add(qe, DORV_KEY_MESSAGE, ("for you " + std::to_string(i)).c_str());
    connector_addqe(in, qe);
  }
  std::vector<std::string> steps;
  for (int round = 0; round <= kRounds; round++) {
    const std::string c = "c" + std::to_string(round);
    steps.push_back(connect(c, 10000L * (round + 1)));
    steps.push_back(bind(c, "transceiver", "alice", "s3cret", 5000));
    steps.push_back(R"({"conn":")" + c + R"(","expect":"deliver_sm","count":)" +
                    std::to_string(1 + round % 4) + R"(,"wait":3000})");
    if (round == kRounds) break;  // the last client stays to the end
    steps.push_back(R"({"conn":")" + c + R"(","burst":)" + std::to_string(5 + round % 16) +
                    R"(,"nowait":true,"send":"submit_sm","params":)"
                    R"({"source_addr":"4670111","destination_addr":"4670222","short_message":)"
                    R"("gone {n}"},"user":true})");
    steps.push_back(R"({"conn":")" + c + R"(","close":true})");
  }
  const auto lines = run(steps);
  int bound = 0;
  for (const ClientLine &l : lines) {
    if (l.kind == "resp" && l.command == "bind_transceiver_resp" && l.get("status") == "0") bound++;
    EXPECT_NE(l.kind, "noanswer") << l.conn << " " << l.command;
  }
  EXPECT_EQ(bound, kRounds + 1) << "every client bound, the last one after all the others";
  const std::string last = "c" + std::to_string(kRounds);
  size_t delivered = 0;
  for (const ClientLine &l : lines) delivered += l.kind == "pdu" && l.conn == last;
  EXPECT_GE(delivered, 1u) << "the instance still delivers";
  EXPECT_TRUE(eventually([&] {
    int inuse = 0;
    connector_instances_inuse(in, &inuse, nullptr);
    return inuse == 0;
  })) << "no session left counted in use";
}

// Under the connection state machine a bound client that stays quiet past IDLETIMEOUT is closed,
// as the plain session loop closes it.
TEST_F(SmppClients, UnderTheStateMachineAQuietBoundClientIdlesOut) {
  instances = 1;
  start("CSM=1\nIDLETIMEOUT=1\n");
  kyt::test::SmppClient client(port, kytdir.file("client.out"));
  ASSERT_EQ(client.bind("c", "alice", "s3cret"), 0) << client.output();
  EXPECT_TRUE(client.wait_output("close c", 10000)) << "the server closed the session";
  EXPECT_TRUE(eventually([&] {
    int inuse = 0;
    connector_instances_inuse(in, &inuse, nullptr);
    return inuse == 0;
  }));
  ASSERT_EQ(client.bind("d", "bob", "b0bpass"), 0) << "the instance takes the next client";
}

class CentreProcess {
 public:
  CentreProcess(const kyt::test::TempDir &dir, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"node",
                                     std::string(KYT_SOURCE_DIR) + "/tests/support/smpp-centre.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<kyt::test::BackgroundProcess>(argv, dir.file("centre.out"));
    if (proc_->wait_for_output("port ")) {
      const std::string out = proc_->output();
      port_ = std::atoi(out.c_str() + out.find("port ") + 5);
    }
  }
  int port() const { return port_; }
  // Lines "<dir> <conn> <command> ..." with that direction and command.
  size_t count(const std::string &dir, const std::string &command) const {
    std::istringstream in(proc_->output());
    size_t n = 0;
    for (std::string l; std::getline(in, l);) {
      std::istringstream words(l);
      std::string d, conn, cmd;
      words >> d >> conn >> cmd;
      n += d == dir && cmd == command;
    }
    return n;
  }

 private:
  std::unique_ptr<kyt::test::BackgroundProcess> proc_;
  int port_ = 0;
};

// Sixteen clients, four at a time on the four instances of a connector behind a proxy partner
// whose centre answers late: each submission is answered only once the centre answered it, by
// the partner's reader thread writing to the client's connection, while sessions end and new ones
// begin on the same instances. Every client sees each of its own sequence numbers answered once,
// nothing it did not ask (run it under ThreadSanitizer too).
TEST_F(SmppClients, DelayedAnswersReachOnlyTheirOwnClient) {
  constexpr int kClients = 16;
  constexpr int kEach = 10;
  constexpr long kSeqStep = 100000;  // client i numbers its requests from (i + 1) * kSeqStep + 1
  CentreProcess centre(kytdir, {"delay=10"});
  ASSERT_GT(centre.port(), 0);
  // Twice the partners: a session's partner takes a moment to log out before another can have it.
  sink_lines = "INSTANCES=8\nADDRESS=127.0.0.1:" + std::to_string(centre.port()) +
               "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\n";
  start("PROXY=sink\n");
  std::vector<std::string> steps;
  for (int round = 0; round < kClients / instances; round++) {
    std::string connects = R"({"all":[)", binds = R"({"all":[)", bursts = R"({"all":[)",
                unbinds = R"({"all":[)", closes = R"({"all":[)";
    for (int k = 0; k < instances; k++) {
      const int i = round * instances + k;
      const std::string conn = "c" + std::to_string(i);
      const char *sep = k ? "," : "";
      connects += sep + connect(conn, (i + 1) * kSeqStep);
      // A bind waits for an instance whose previous session has ended, its partner logged out
      // first, and a new partner may have to connect to the centre before the first answer: on a
      // loaded two-core machine that took longer than five seconds.
      binds += sep + bind(conn, "transmitter", "alice", "s3cret", 20000);
      bursts += std::string(sep) + R"({"conn":")" + conn + R"(","burst":)" + std::to_string(kEach) +
                R"(,"send":"submit_sm","params":{"destination_addr":"4670222","short_message":")" +
                conn + R"("},"user":true,"wait":20000})";
      unbinds += sep + send(conn, "unbind");
      closes += std::string(sep) + R"({"conn":")" + conn + R"(","close":true})";
    }
    for (std::string *step : {&connects, &binds, &bursts, &unbinds, &closes}) {
      steps.push_back(*step + "]}");
    }
    steps.push_back(R"({"conn":"c0","sleep":300})");  // the instances take the next connections
  }
  const auto lines = run(steps);
  std::map<std::string, std::multiset<long>> answered;
  std::set<std::string> ids;
  for (const ClientLine &l : lines) {
    EXPECT_NE(l.kind, "stray") << l.conn << " " << l.command << " " << l.get("seq");
    EXPECT_NE(l.kind, "noanswer") << l.conn << " " << l.command;
    if (l.kind != "resp" || l.command != "submit_sm_resp") continue;
    EXPECT_EQ(l.get("status"), "0") << l.conn;
    answered[l.conn].insert(std::atol(l.get("seq").c_str()));
    ids.insert(l.get("id"));
  }
  ASSERT_EQ(answered.size(), static_cast<size_t>(kClients));
  for (int i = 0; i < kClients; i++) {
    std::multiset<long> own;
    // The bind took the first number of the client's own.
    for (int k = 0; k < kEach; k++) own.insert((i + 1) * kSeqStep + 2 + k);
    EXPECT_EQ(answered["c" + std::to_string(i)], own) << "c" << i;
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kClients * kEach)) << "every id once";
  EXPECT_EQ(centre.count("rx", "submit_sm"), static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(count(" operation 0x04 trn "), static_cast<size_t>(kClients * kEach))
      << "every answer came late, from the partner's side";
}

}  // namespace
