// SMPP sessions run by the connection state machine (CSM=1) against an independent SMPP peer: the
// npm package `smpp` as the message centre of an OUTGOING connector
// (tests/support/smpp-centre.js) and as the clients of an INCOMING one
// (tests/support/smpp-client.js), all on loopback in a private network namespace. The connectors
// are configured from a real server.cfg and run their instance threads on the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlr-db.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "smsc/smpp_session.h"
#include "support/connectorfixture.h"
#include "support/csmpasses.h"
#include "support/installation.h"
#include "support/loopback.h"
#include "support/pduline.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

using kyt::test::in_order;
using kyt::test::joined;

const std::string kCentre = std::string(KYT_SOURCE_DIR) + "/tests/support/smpp-centre.js";
const std::string kClient = std::string(KYT_SOURCE_DIR) + "/tests/support/smpp-client.js";

using PeerLine = kyt::test::PduLine;

std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

// A peer script running beside the test; its printed lines.
class Peer {
 public:
  Peer(const kyt::test::TempDir &dir, const std::string &name, std::vector<std::string> argv)
      : proc_(std::make_unique<kyt::test::BackgroundProcess>(argv, dir.file(name + ".out"))) {}
  std::vector<PeerLine> lines(const std::string &kind = "", const std::string &command = "") const {
    std::vector<PeerLine> out;
    for (PeerLine &l : kyt::test::parse_pdu_lines(proc_->output())) {
      if ((kind.empty() || l.kind == kind) && (command.empty() || l.command == command)) {
        out.push_back(std::move(l));
      }
    }
    return out;
  }
  size_t count(const std::string &kind, const std::string &command = "") const {
    return lines(kind, command).size();
  }
  // Waits for at least `n` such lines.
  bool wait(const std::string &kind, const std::string &command, size_t n) const {
    return kyt::test::eventually([&] { return count(kind, command) >= n; });
  }
  std::string output() const { return proc_->output(); }
  kyt::test::BackgroundProcess &process() { return *proc_; }

 private:
  std::unique_ptr<kyt::test::BackgroundProcess> proc_;
};

// The message centre; its port once it listens.
class Centre : public Peer {
 public:
  Centre(const kyt::test::TempDir &dir, const std::vector<std::string> &args)
      : Peer(dir, "centre" + std::to_string(++started_), argv(args)) {
    kyt::test::eventually([&] {
      for (const PeerLine &l : lines("port")) port_ = std::atoi(l.conn.c_str());
      return port_ != 0;
    });
  }
  int port() const { return port_; }

 private:
  static std::vector<std::string> argv(const std::vector<std::string> &args) {
    std::vector<std::string> v = {"node", kCentre};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  static inline int started_ = 0;
  int port_ = 0;
};

// A client running its steps (JSON lines) in the background.
class Client : public Peer {
 public:
  Client(const kyt::test::TempDir &dir, const std::vector<std::string> &steps)
      : Peer(dir, "client" + std::to_string(++started_), {"node", kClient}) {
    std::string input;
    for (const std::string &s : steps) input += s + "\n";
    process().write_input(input);
    process().close_input();
  }
  // Waits for the client to run its last step.
  bool finish(int ms = 10000) { return process().wait_exit(ms) == 0; }

 private:
  static inline int started_ = 0;
};

std::string connect_step(const std::string &conn, int port) {
  return R"({"conn":")" + conn + R"(","connect":)" + std::to_string(port) + "}";
}
std::string send_step(const std::string &conn, const std::string &command,
                      const std::string &params = "{}", int wait = 3000) {
  return R"({"conn":")" + conn + R"(","send":")" + command + R"(","params":)" + params +
         R"(,"user":true,"wait":)" + std::to_string(wait) + "}";
}
std::string bind_step(const std::string &conn, const std::string &kind, const std::string &user,
                      const std::string &password) {
  return send_step(
      conn, "bind_" + kind,
      R"({"system_id":")" + user + R"(","password":")" + password + R"(","interface_version":52})");
}
std::string sleep_step(const std::string &conn, int ms) {
  return R"({"conn":")" + conn + R"(","sleep":)" + std::to_string(ms) + "}";
}

// The monotonic clock runs with the real one, `shift` seconds ahead: a test moves it on while
// read deadlines and waits keep real time.
std::atomic<long> shift{0};
void shifted_monotonic(struct timespec *ts) {
  clock_gettime(CLOCK_MONOTONIC, ts);
  ts->tv_sec += shift.load();
}

class CsmSmpp : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    shift = 0;
    xtime_set_clocks(nullptr, shifted_monotonic);
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    connector_set_idle_wait(20);
    kyt::test::open_installation(kytdir);
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    persistfiles = 0;
  }

  void TearDown() override {
    connectors_clear();
    // Every instance thread ended (the machine's threads have no reader that could linger).
    EXPECT_EQ(count_general("did not end"), 0u);
    kyt::test::eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    connector_init();
    if (dlr_on) {
      dlr_shutdown();
      dlr_db_setbackend(BACKEND_TC);
    }
    clients.clear();
    centre.reset();
    routelog_destroy();
    connector_set_gentleclose_wait(0);
    connector_set_idle_wait(0);
    if (conf) {
      kyt::test::close_queue_state(conf, store);
    } else {  // never configured: the installation alone
      store.reset();
      kyt::test::close_installation(conf);
    }
    xtime_set_clocks(nullptr, nullptr);
    ConnectorFixture::TearDown();
  }

  // Starts the centre with `args`.
  void start_centre(const std::vector<std::string> &args) {
    centre = std::make_unique<Centre>(kytdir, args);
    ASSERT_GT(centre->port(), 0) << centre->output();
  }

  // Configures "out" (OUTGOING to `out_port`, CSM, with `out_extra`) and, with a non-empty
  // `in_extra`, "in" (INCOMING on a free port, CSM, users alice and bob, routing to "out");
  // `dlr` turns the delivery-report store on. No thread runs yet.
  void configure(int out_port, const std::string &out_extra, const std::string &in_extra = "",
                 bool dlr = false) {
    std::string cfg =
        "IDWINDOW=10000\n"
        "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nCSM=1\nADDRESS=127.0.0.1:" +
        std::to_string(out_port) + "\nUSERNAME=kyt\nPASSWORD=secret\nRETRYTIME=1\nKEEPALIVE=0\n" +
        (dlr ? "DLR_SUPPORT=1\n" : "DLR_SUPPORT=0\n") + out_extra + ">\n";
    if (!in_extra.empty()) {
      kyt::test::write_file(kytdir.file("users"), "alice s3cret\nbob b0bpass\n");
      in_port = kyt::test::free_tcp_port();
      cfg += "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nCSM=1\nADDRESS=127.0.0.1:" +
             std::to_string(in_port) + "\nUSERS=" + kytdir.file("users") +
             "\nROUTE=out\nSYSTEM_ID=kytsmsc\n" + in_extra + ">\n";
    }
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, cfg), nullptr);
    ASSERT_EQ(qeinfo_db_init(), 0);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    ASSERT_EQ(routelog_init(conf), 0);
    if (dlr) {
      dlr_db_setbackend(BACKEND_LEVELDB);
      ASSERT_EQ(dlr_init(), 0);
      dlr_refresh(conf);
      dlr_on = true;
    }
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    connector_conf_unpin();
    out = connector_getbyname("out");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->func_send, smpp_send) << "the SMPP driver fills the slots";
    ASSERT_TRUE(connector_getflags(out, 2) & CONNECTOR_FLAG3_CSM);
    in = in_extra.empty() ? nullptr : connector_getbyname("in");
  }

  // The connectors' threads; returns once "in" (when configured) accepts connections.
  void run() {
    connector_start_threads();
    if (!in) return;
    const bool listens = kyt::test::eventually([&] {
      return kyt::test::run_process(
                 {"node", "-e",
                  "const s=require('net').connect(" + std::to_string(in_port) +
                      ",'127.0.0.1');s.on('connect',()=>{s.destroy();process.exit(0)});"
                      "s.on('error',()=>process.exit(1));"})
                 .status == 0;
    });
    if (!listens) FAIL() << "no listener on " << in_port;
  }

  // Queues `n` entries on "out", numbered from `first`, each with its own text.
  void queue(int n, int first = 1) {
    for (int i = first; i < first + n; i++) {
      QE *qe = qe_create();
      qe_set_id(qe, 1000 + i, std::to_string(1000 + i).c_str());
      qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
      qe_option_add(qe, DORV_KEY_DESTADDR, ("4670" + std::to_string(100000 + i)).c_str());
      qe_option_add(qe, DORV_KEY_MESSAGE, ("message " + std::to_string(i)).c_str());
      connector_addqe(out, qe);
    }
  }

  Client &client(const std::vector<std::string> &steps) {
    clients.push_back(std::make_unique<Client>(kytdir, steps));
    return *clients.back();
  }

  // What the centre saw besides submissions and their answers: binds, unbinds, closes.
  std::string session_lines() const {
    std::string out;
    for (const PeerLine &l : centre->lines()) {
      if (l.command == "submit_sm" || l.command == "submit_sm_resp") continue;
      out += l.kind + " " + l.conn + " " + l.command + "\n";
    }
    return out;
  }

  // The most submit_sm the centre held unanswered at once on one connection.
  size_t most_outstanding() const {
    std::map<std::string, long> open;
    long most = 0;
    for (const PeerLine &l : centre->lines()) {
      if (l.kind == "rx" && l.command == "submit_sm") most = std::max(most, ++open[l.conn]);
      if (l.kind == "tx" && l.command == "submit_sm_resp") open[l.conn]--;
    }
    return static_cast<size_t>(most);
  }

  kyt::test::TempDir kytdir;
  std::unique_ptr<kyt::test::QeStore> store;
  dynconf3_t *conf = nullptr;
  connector_t *out = nullptr;
  connector_t *in = nullptr;
  int in_port = 0;
  std::unique_ptr<Centre> centre;
  std::vector<std::unique_ptr<Client>> clients;
  bool dlr_on = false;
};

// A bind that takes longer than the idle time-out: the session's first pass finds it idle while
// it still holds the entry it connected for. That entry goes out, and so does every other one,
// none taken and dropped in its place.
TEST_F(CsmSmpp, ASlowBindLosesNoEntryToTheIdleTimeOut) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start_centre({"bind_delay=1500"}));
  ASSERT_NO_FATAL_FAILURE(configure(centre->port(), "INSTANCES=1\nWINDOWSIZE=10\nIDLETIMEOUT=1\n"));
  constexpr int kMessages = 3;
  queue(kMessages);
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_TRUE(wait_finished(" SEND OK", kMessages)) << centre->count("rx", "submit_sm");
  std::map<std::string, int> texts;
  for (const PeerLine &l : centre->lines("rx", "submit_sm")) texts[unhex(l.get("sm"))]++;
  EXPECT_EQ(texts,
            (std::map<std::string, int>{{"message 1", 1}, {"message 2", 1}, {"message 3", 1}}));
}

// Entries waiting before the thread starts take the instance from IDLE to ACTIVE; a thousand go
// out, never more than ten unanswered; the idle time-out unbinds, the centre's answer ends the
// session and the instance is IDLE again.
TEST_F(CsmSmpp, OutgoingSendsAThousandAtWindowTenThenUnbindsToIdle) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start_centre({"delay=15"}));  // answers late enough to fill the window
  ASSERT_NO_FATAL_FAILURE(configure(centre->port(), "INSTANCES=1\nWINDOWSIZE=10\nIDLETIMEOUT=1\n"));
  constexpr int kMessages = 1000;
  queue(kMessages);
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_TRUE(centre->wait("rx", "submit_sm", kMessages)) << centre->count("rx", "submit_sm");
  ASSERT_TRUE(centre->wait("rx", "unbind", 1)) << "the idle time-out unbinds";
  ASSERT_TRUE(centre->wait("close", "", 1));
  connectorchild_t *cc = connector_getchild(out, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_IDLE; }));
  EXPECT_EQ(cc_getstate(cc), OVKTHREADSTATE_IDLE);

  std::map<std::string, int> texts;
  for (const PeerLine &l : centre->lines("rx", "submit_sm")) texts[l.get("sm")]++;
  EXPECT_EQ(texts.size(), static_cast<size_t>(kMessages));
  for (const auto &[text, n] : texts) EXPECT_EQ(n, 1) << unhex(text);
  EXPECT_EQ(most_outstanding(), 10u) << "the window is used, and never passed";
  // Nothing but the session itself fed the machine once it was bound: the responses it read woke
  // it without a byte through its pipe.
  char tag[80];
  snprintf(tag, sizeof tag, "breaking the loop with csm at %p", static_cast<void *>(cc->csm));
  EXPECT_EQ(count(tag), 0u);
  ASSERT_TRUE(wait_finished(" SEND OK", kMessages));
  for (const auto &[id, n] : finished(" SEND OK")) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(connector_queuesize(out, 0, 1), 0);
  EXPECT_EQ(centre->count("rx", "bind_transceiver"), 1u) << session_lines();
  EXPECT_EQ(centre->count("rx", "unbind"), 1u);
  EXPECT_EQ(centre->count("error"), 0u) << centre->output();

  const std::vector<std::string> seen = csm_folded_states("(out,0)");
  EXPECT_TRUE(in_order(seen, {"IDLE", "CONNECTING", "CONNECTED_OUT", "BIND_OUT", "BIND_SENT",
                              "SET_BOUND", "ACTIVE", "WINDOW_FULL", "SEND_PDUS", "ACTIVE",
                              "CLOSING_OUT", "UNBIND_SENT", "DISCONNECTED", "IDLE"}))
      << joined(seen);
  EXPECT_EQ(seen.front(), "IDLE");
}

// A STATIC instance below PERSISTENT_INSTANCES binds with nothing queued; the instance above it
// sleeps until an entry comes.
TEST_F(CsmSmpp, StaticPersistentInstanceConnectsWithAnEmptyQueue) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start_centre({}));
  ASSERT_NO_FATAL_FAILURE(
      configure(centre->port(), "INSTANCES=2\nSTATIC=1\nPERSISTENT_INSTANCES=1\n"));
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_TRUE(centre->wait("rx", "bind_transceiver", 1)) << centre->output();
  connectorchild_t *first = connector_getchild(out, 0);
  connectorchild_t *second = connector_getchild(out, 1);
  ASSERT_TRUE(eventually([&] { return csm_state_of(first) == CSM_STATE_ACTIVE; }));
  xpause(1500);  // the second instance has looked for work more than once
  EXPECT_EQ(centre->count("rx", "bind_transceiver"), 1u) << centre->output();
  EXPECT_EQ(csm_state_of(second), CSM_STATE_IDLE);
  EXPECT_EQ(cc_getstate(first), OVKTHREADSTATE_BOUND);
  EXPECT_EQ(csm_state_of(first), CSM_STATE_ACTIVE);
}

// Nothing listens: the connect is refused, the machine goes through FAILED back to IDLE and the
// entry goes back to its queue; once the centre listens there (and the address's pause after
// failures is over), the entry is delivered, once.
TEST_F(CsmSmpp, RefusedConnectFailsAndTheEntryIsRetried) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  const int port = kyt::test::free_tcp_port();
  // Failed connects never add up to a pause that would reroute the queue.
  ASSERT_NO_FATAL_FAILURE(configure(port, "INSTANCES=1\nMAXFAILEDCONNECTS=100\n"));
  queue(1);
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_TRUE(eventually([&] {
    const auto seen = csm_folded_states("(out,0)");
    return std::count(seen.begin(), seen.end(), "FAILED") >= 2;
  })) << joined(csm_folded_states("(out,0)"));
  EXPECT_TRUE(in_order(csm_folded_states("(out,0)"),
                       {"IDLE", "CONNECTING", "FAILED", "IDLE", "CONNECTING", "FAILED", "IDLE"}))
      << joined(csm_folded_states("(out,0)"));
  ASSERT_NO_FATAL_FAILURE(start_centre({"port=" + std::to_string(port)}));
  shift = 400;  // past the address's pause after failures (at most 300 seconds)
  ASSERT_TRUE(centre->wait("rx", "submit_sm", 1)) << joined(csm_folded_states("(out,0)"));
  EXPECT_EQ(unhex(centre->lines("rx", "submit_sm")[0].get("sm")), "message 1");
  ASSERT_TRUE(wait_finished(" SEND OK", 1));
  xpause(300);
  EXPECT_EQ(centre->count("rx", "submit_sm"), 1u);
  EXPECT_EQ(finished_total(" SEND OK"), 1u);
}

// An unbind the centre never answers ends the session at the first pass after the monotonic
// second of sending plus 5, although the centre keeps the connection open.
TEST_F(CsmSmpp, UnansweredUnbindEndsFiveSecondsAfterSending) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start_centre({"unbind_silent=1"}));
  ASSERT_NO_FATAL_FAILURE(
      configure(centre->port(), "INSTANCES=1\nSTATIC=1\nPERSISTENT_INSTANCES=1\nIDLETIMEOUT=1\n"));
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_TRUE(centre->wait("rx", "unbind", 1)) << centre->output();
  connectorchild_t *cc = connector_getchild(out, 0);
  ASSERT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_UNBIND_SENT; }));
  shift = 3;
  xpause(1000);  // at most the second of sending plus 5: not yet
  EXPECT_EQ(csm_state_of(cc), CSM_STATE_UNBIND_SENT);
  EXPECT_EQ(centre->count("close"), 0u);
  shift = 6;
  EXPECT_TRUE(centre->wait("close", "", 1)) << "we closed it, not the centre";
  EXPECT_TRUE(in_order(csm_folded_states("(out,0)"), {"UNBIND_SENT", "DISCONNECTED", "IDLE"}))
      << joined(csm_folded_states("(out,0)"));
  EXPECT_EQ(centre->count("tx", "unbind_resp"), 0u);
}

// The centre drops the connection with a full window unanswered: the session goes down, the
// entries without an answer go back, and the next session sends them; each is finished once.
TEST_F(CsmSmpp, ConnectionClosedMidWindowLosesNothing) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  // The first connection ends with the bind and a window of five submits unanswered.
  ASSERT_NO_FATAL_FAILURE(start_centre({"delay=200", "close_after=6"}));
  ASSERT_NO_FATAL_FAILURE(configure(centre->port(), "INSTANCES=1\nWINDOWSIZE=5\n"));
  constexpr int kMessages = 20;
  queue(kMessages);
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_TRUE(wait_finished(" SEND OK", kMessages)) << finished_total(" SEND OK");
  std::set<std::string> first, later;
  for (const PeerLine &l : centre->lines("rx", "submit_sm")) {
    (l.conn == "1" ? first : later).insert(unhex(l.get("sm")));
  }
  EXPECT_EQ(first.size(), 5u) << centre->output();
  EXPECT_EQ(later.size(), static_cast<size_t>(kMessages)) << "every entry on a later session";
  for (const std::string &t : first) EXPECT_EQ(later.count(t), 1u) << t << " was sent again";
  const auto ok = finished(" SEND OK");
  EXPECT_EQ(ok.size(), static_cast<size_t>(kMessages));
  for (const auto &[id, n] : ok) EXPECT_EQ(n, 1) << id;
  EXPECT_GE(centre->count("rx", "bind_transceiver"), 2u);
  EXPECT_TRUE(
      in_order(csm_folded_states("(out,0)"), {"ACTIVE", "DISCONNECTED", "IDLE", "CONNECTING"}))
      << joined(csm_folded_states("(out,0)"));
}

// A client binds, submits a thousand messages asking for reports, gets every report as a
// deliver_sm carrying the id its submission was answered with, and unbinds; the instance listens
// again with the session uncounted.
TEST_F(CsmSmpp, IncomingBindThousandSubmitsReportsThenUnbind) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start_centre({"receipts=1", "id_base=500"}));
  ASSERT_NO_FATAL_FAILURE(
      configure(centre->port(), "INSTANCES=2\nWINDOWSIZE=10\n", "INSTANCES=1\n", true));
  ASSERT_NO_FATAL_FAILURE(run());
  constexpr int kMessages = 1000;
  Client &c = client(
      {connect_step("c", in_port), bind_step("c", "transceiver", "alice", "s3cret"),
       R"({"conn":"c","burst":)" + std::to_string(kMessages) +
           R"(,"send":"submit_sm","params":{"source_addr":"4670111","destination_addr":"4670222",)"
           R"("registered_delivery":1,"short_message":"hello"},"user":true,"wait":30000})",
       R"({"conn":"c","expect":"deliver_sm","count":)" + std::to_string(kMessages) +
           R"(,"wait":30000})",
       send_step("c", "unbind"), sleep_step("c", 500)});
  ASSERT_TRUE(c.finish(70000)) << c.output();
  connectorchild_t *cc = connector_getchild(in, 0);
  std::set<std::string> ids;
  for (const PeerLine &l : c.lines("resp", "submit_sm_resp")) {
    EXPECT_EQ(l.get("status"), "0");
    ids.insert(l.get("id"));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kMessages)) << "every submission answered, own id";
  std::map<std::string, int> reported;
  for (const PeerLine &l : c.lines("pdu", "deliver_sm")) {
    EXPECT_EQ(l.num("esm_class") & 0x3c, 4) << "a receipt";
    const std::string text = unhex(l.get("short_message"));
    const size_t at = text.find("id:");
    ASSERT_NE(at, std::string::npos) << text;
    reported[text.substr(at + 3, text.find(' ', at) - at - 3)]++;
  }
  EXPECT_EQ(reported.size(), static_cast<size_t>(kMessages));
  for (const auto &[id, n] : reported) {
    EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(ids.count(id), 1u) << id << " names a submission of this client";
  }
  const auto unbound = c.lines("resp", "unbind_resp");
  ASSERT_EQ(unbound.size(), 1u) << c.output();
  EXPECT_EQ(unbound[0].get("status"), "0");
  EXPECT_EQ(c.count("close"), 1u) << "the server ended the session after its answer";
  EXPECT_TRUE(eventually([&] { return csm_state_of(cc) == CSM_STATE_LISTENING; }));
  EXPECT_EQ(connector_sessions_count(in, "alice", "127.0.0.1"), 0);
  EXPECT_TRUE(in_order(csm_folded_states("(in,0)"),
                       {"IDLE", "LISTENING", "CONNECTED_IN", "BOUND", "SET_BOUND", "ACTIVE",
                        "DISCONNECTED", "IDLE", "LISTENING"}))
      << joined(csm_folded_states("(in,0)"));
}

// Sessions of one user from one address are counted while bound in a mode that may receive, and
// every way a session ends takes off exactly what it added: a session of the same user stays bound
// throughout (it keeps itself from idling out with enquire_link), and its count of one must
// survive every other session's end. IDLETIMEOUT counts whole seconds: 2 leaves a quiet bound
// session at least one.
TEST_F(CsmSmpp, SessionCountsAreExactAfterEveryDisconnect) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start_centre({}));
  ASSERT_NO_FATAL_FAILURE(
      configure(centre->port(), "INSTANCES=0\n", "INSTANCES=2\nIDLETIMEOUT=2\n"));
  ASSERT_NO_FATAL_FAILURE(run());
  auto sessions = [&] { return connector_sessions_count(in, "alice", "127.0.0.1"); };
  std::vector<std::string> anchored = {connect_step("a", in_port),
                                       bind_step("a", "transceiver", "alice", "s3cret")};
  for (int i = 0; i < 300; i++) {
    anchored.push_back(send_step("a", "enquire_link"));
    anchored.push_back(sleep_step("a", 200));
  }
  Client &anchor = client(anchored);
  ASSERT_TRUE(anchor.wait("resp", "bind_transceiver_resp", 1)) << anchor.output();
  ASSERT_TRUE(eventually([&] { return sessions() == 1; })) << sessions();

  struct Row {
    std::vector<std::string> steps;  // after connecting
    int while_bound;                 // the count while the row's session is up
    const char *why;
  };
  const Row rows[] = {
      {{bind_step("c", "transceiver", "alice", "s3cret"), sleep_step("c", 500),
        send_step("c", "unbind")},
       2,
       "a transceiver is counted, its unbind uncounts it"},
      {{bind_step("c", "receiver", "alice", "s3cret"), sleep_step("c", 500)},
       2,
       "a receiver is counted, its dropped connection uncounts it"},
      {{bind_step("c", "transmitter", "alice", "s3cret"), sleep_step("c", 500),
        send_step("c", "unbind")},
       1,
       "a transmitter is never counted: its unbind takes nothing off"},
      {{bind_step("c", "transmitter", "alice", "s3cret"), sleep_step("c", 500)},
       1,
       "nor does its dropped connection"},
      {{bind_step("c", "transceiver", "alice", "wrong"), sleep_step("c", 500)},
       1,
       "a refused bind is answered, the session closed, nothing counted"},
      {{sleep_step("c", 4500)}, 1, "a client that never binds is closed by the idle time-out"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<std::string> steps = {connect_step("c", in_port)};
    steps.insert(steps.end(), row.steps.begin(), row.steps.end());
    Client &c = client(steps);
    ASSERT_TRUE(c.wait("connected", "", 1)) << c.output();
    if (row.while_bound == 2) {
      EXPECT_TRUE(eventually([&] { return sessions() == 2; })) << sessions();
    } else {
      xpause(500);
      EXPECT_EQ(sessions(), 1);
    }
    ASSERT_TRUE(c.finish()) << c.output();
    // The row's instance listens again beside the anchor's.
    EXPECT_TRUE(eventually([&] {
      const int a = csm_state_of(connector_getchild(in, 0)),
                b = csm_state_of(connector_getchild(in, 1));
      return std::min(a, b) == CSM_STATE_LISTENING && std::max(a, b) == CSM_STATE_ACTIVE;
    }));
    EXPECT_EQ(sessions(), 1) << c.output();
  }
  // The last client was closed by the server, before it finished its steps.
  const std::string last = clients.back()->output();
  EXPECT_LT(last.find("close c"), last.find("done")) << last;
  anchor.process().kill_now();
  EXPECT_TRUE(eventually([&] { return sessions() == 0; })) << sessions();
}

// TERMINATE walks every session down and ends the threads: an outgoing session logs out, a bound
// client is sent unbind (which it does not answer: five seconds later the session ends all the
// same), a client that has not bound is closed, idle and listening instances end at once.
TEST_F(CsmSmpp, TerminateWalksEveryStateDownAndTheThreadsEnd) {
  KYT_ENTER_LOOPBACK_NAMESPACE();
  ASSERT_NO_FATAL_FAILURE(start_centre({}));
  ASSERT_NO_FATAL_FAILURE(configure(
      centre->port(), "INSTANCES=2\nSTATIC=1\nPERSISTENT_INSTANCES=1\n", "INSTANCES=3\n"));
  ASSERT_NO_FATAL_FAILURE(run());
  Client &bound =
      client({connect_step("b", in_port), bind_step("b", "transceiver", "alice", "s3cret"),
              sleep_step("b", 20000)});
  ASSERT_TRUE(bound.wait("resp", "bind_transceiver_resp", 1)) << bound.output();
  Client &unbound = client({connect_step("u", in_port), sleep_step("u", 20000)});
  ASSERT_TRUE(unbound.wait("connected", "", 1));
  ASSERT_TRUE(centre->wait("rx", "bind_transceiver", 1));

  std::vector<connectorchild_t *> all;
  for (connector_t *c : {out, in}) {
    for (int i = 0; connectorchild_t *cc = connector_getchild(c, i); i++) all.push_back(cc);
  }
  ASSERT_EQ(all.size(), 5u);
  auto reached = [&](std::multiset<int> want) {
    std::multiset<int> got;
    for (connectorchild_t *cc : all) got.insert(csm_state_of(cc));
    return got == want;
  };
  ASSERT_TRUE(eventually([&] {
    return reached({CSM_STATE_ACTIVE, CSM_STATE_IDLE, CSM_STATE_ACTIVE, CSM_STATE_CONNECTED_IN,
                    CSM_STATE_LISTENING});
  }));

  for (connectorchild_t *cc : all) cc_signalone(cc);
  EXPECT_TRUE(centre->wait("rx", "unbind", 1)) << "the outgoing session logs out";
  EXPECT_TRUE(centre->wait("close", "", 1));
  EXPECT_TRUE(unbound.wait("close", "", 1)) << "the unbound client is closed";
  EXPECT_TRUE(bound.wait("pdu", "unbind", 1)) << bound.output();
  shift = 6;
  EXPECT_TRUE(bound.wait("close", "", 1)) << "the unanswered unbind ends the session";
  EXPECT_TRUE(eventually([&] {
    for (connector_t *c : {out, in}) {
      for (int i = 0; i < 3; i++) {
        if (connector_getchild(c, i)) return false;
      }
    }
    return true;
  })) << "every thread left its slot";
  EXPECT_EQ(connector_sessions_count(in, "alice", "127.0.0.1"), 0);
  const std::map<std::string, std::vector<std::string>> walks = {
      {"(out,0)", {"ACTIVE", "CLOSING_OUT", "UNBIND_SENT", "DISCONNECTED", "IDLE"}},
      {"(out,1)", {"IDLE"}},
  };
  for (const auto &[instance, walk] : walks) {
    EXPECT_TRUE(in_order(csm_folded_states(instance), walk))
        << instance << ": " << joined(csm_folded_states(instance));
  }
  std::vector<std::vector<std::string>> in_walks;
  for (int i = 0; i < 3; i++)
    in_walks.push_back(csm_folded_states("(in," + std::to_string(i) + ")"));
  auto some_in = [&](const std::vector<std::string> &walk) {
    return std::any_of(in_walks.begin(), in_walks.end(),
                       [&](const auto &seen) { return in_order(seen, walk); });
  };
  EXPECT_TRUE(some_in({"ACTIVE", "CLOSING_OUT", "UNBIND_SENT", "DISCONNECTED", "IDLE"}));
  EXPECT_TRUE(some_in({"CONNECTED_IN", "DISCONNECTED", "IDLE"}));
  // Each thread's last pass began idle or listening with TERMINATE: the pass that ends the machine.
  for (const char *instance : {"(out,0)", "(out,1)", "(in,0)", "(in,1)", "(in,2)"}) {
    const auto passes = lines_with(std::string(instance) + " enter with csm at");
    ASSERT_FALSE(passes.empty()) << instance;
    const std::string &last = passes.back();
    EXPECT_NE(last.find("(TERMINATE)"), std::string::npos) << last;
    EXPECT_TRUE(last.find("(IDLE)") != std::string::npos ||
                last.find("(LISTENING)") != std::string::npos)
        << last;
  }
}

}  // namespace
