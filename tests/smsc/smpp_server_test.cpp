// The SMPP server side: validity times against Python's datetime, the intake of submissions into
// queue entries, binds, query_sm and cancel_sm on an INCOMING connector configured from a real
// server.cfg (users file, ROUTE to a connector without instances, so entries stay queued).
#include "smsc/smpp_server.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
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
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorreceive.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/accesstype.h"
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
      {"4670111", "4670222", "12", 0, "sourceaddr=4670111, destaddr=4670222, messageid=12"},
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
    SmppServer::TearDown();
  }

  // The connectors of configure() with their threads; "in" listens on `port`.
  void start(const std::string &in_extra = "", bool users = true) {
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    connector_set_idle_wait(20);
    port = kyt::test::free_tcp_port();
    configure(in_extra, "", users);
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

// A message centre on npm smpp (tests/support/smpp-centre.js) with these arguments; its port.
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
      // first: on a loaded machine that took over two seconds.
      binds += sep + bind(conn, "transmitter", "alice", "s3cret", 10000);
      bursts += std::string(sep) + R"({"conn":")" + conn + R"(","burst":)" + std::to_string(kEach) +
                R"(,"send":"submit_sm","params":{"destination_addr":"4670222","short_message":")" +
                conn + R"("},"user":true,"wait":5000})";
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
