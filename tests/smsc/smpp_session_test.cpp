// The SMPP client session on loopback against an independent message centre (the npm package
// `smpp`, scripted by tests/support/smpp-centre.js): binds per MODE, entries pushed through the
// window and finished with the centre's ids, receipts matched and answered, keep-alive, unbind in
// both directions, a refused bind, a centre that breaks the framing, sequence numbers at their
// limit, and answers written later from other threads. Then the parts that need no peer: ids in
// hexadecimal and the retry hook.
#include "smsc/smpp_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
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
#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlr-db.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/installation.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

const std::string kCentre = std::string(KYT_SOURCE_DIR) + "/tests/support/smpp-centre.js";

// One line the centre printed: direction ("rx", "tx", "error", "close"), connection, command and
// the key=value fields.
struct CentreLine {
  std::string dir;
  int conn = 0;
  std::string command;
  std::map<std::string, std::string> fields;
  long num(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
  }
  std::string get(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

// The centre running beside the test.
class Centre {
 public:
  Centre(const kyt::test::TempDir &dir, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"node", kCentre};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<kyt::test::BackgroundProcess>(argv, dir.file("centre.out"));
    kyt::test::eventually([&] {
      const std::string out = proc_->output();
      const size_t at = out.find("port ");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        port_ = std::atoi(out.c_str() + at + 5);
      }
      return port_ != 0;
    });
  }
  int port() const { return port_; }
  void command(const std::string &cmd) { proc_->write_input(cmd + "\n"); }

  std::vector<CentreLine> lines() const {
    std::vector<CentreLine> out;
    std::istringstream in(proc_->output());
    for (std::string l; std::getline(in, l);) {
      std::istringstream words(l);
      CentreLine c;
      words >> c.dir >> c.conn >> c.command;
      for (std::string w; words >> w;) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) c.fields[w.substr(0, eq)] = w.substr(eq + 1);
      }
      if (c.dir != "port") out.push_back(std::move(c));
    }
    return out;
  }
  std::vector<CentreLine> lines(const std::string &dir, const std::string &command) const {
    std::vector<CentreLine> out;
    for (auto &l : lines()) {
      if (l.dir == dir && (command.empty() || l.command == command)) out.push_back(l);
    }
    return out;
  }
  size_t count(const std::string &dir, const std::string &command) const {
    return lines(dir, command).size();
  }
  // Waits for at least `n` such lines.
  bool wait(const std::string &dir, const std::string &command, size_t n) const {
    return kyt::test::eventually([&] { return count(dir, command) >= n; });
  }
  std::string output() const { return proc_->output(); }

 private:
  std::unique_ptr<kyt::test::BackgroundProcess> proc_;
  int port_ = 0;
};

class SmppSession : public kyt::test::ConnectorFixture {
 protected:
  // Whether the report record of entry `id` is gone within the poll's time.
  static bool record_ends(long id) {
    return eventually([&] {
      dlr_t *d = dlr_extractbyid(std::to_string(id).c_str());
      if (d) dlr_release(d);
      return d == nullptr;
    });
  }

  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);  // read deadlines and holds must pass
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
    kyt::test::eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    connector_init();
    if (dlr_on) {
      dlr_shutdown();
      dlr_db_setbackend(BACKEND_TC);
    }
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
    ConnectorFixture::TearDown();
  }

  // The centre with `args`, and the connector "out" (SMPP, OUTGOING) pointed at it with the
  // lines of `extra`; its threads running.
  void start(const std::vector<std::string> &args, const std::string &extra, bool dlr = false) {
    centre = std::make_unique<Centre>(kytdir, args);
    ASSERT_GT(centre->port(), 0) << centre->output();
    const std::string cfg =
        "IDWINDOW=10000\n"
        "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
        std::to_string(centre->port()) + "\nUSERNAME=kyt\nPASSWORD=secret\nRETRYTIME=1\n" +
        (extra.find("DLR_SUPPORT") == std::string::npos ? "DLR_SUPPORT=0\n" : "") + extra + ">\n";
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
    connector_start_threads();
  }

  // Queues `n` entries numbered from `first`, each with its own text; `dlr` asks for a report.
  void queue(int n, int first = 1, int dlr = 0) {
    for (int i = first; i < first + n; i++) {
      QE *qe = qe_create();
      qe_set_id(qe, 1000 + i, std::to_string(1000 + i).c_str());
      qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
      qe_option_add(qe, DORV_KEY_DESTADDR, ("4670" + std::to_string(100000 + i)).c_str());
      qe_option_add(qe, DORV_KEY_MESSAGE, ("message " + std::to_string(i)).c_str());
      if (dlr) qe_option_addint(qe, DORV_KEY_DLR, dlr);
      connector_addqe(out, qe);
    }
  }

  kyt::test::TempDir kytdir;
  std::unique_ptr<kyt::test::QeStore> store;
  dynconf3_t *conf = nullptr;
  connector_t *out = nullptr;
  std::unique_ptr<Centre> centre;
  bool dlr_on = false;
};

const char kWindow[] = "INSTANCES=2\nWINDOWSIZE=10\nKEEPALIVE=0\n";

// The road itself: two instances with a window of ten, the centre answering a little late so
// that the windows fill; every entry reaches the centre once and is finished once, and the
// centre's ids are what the entries were finished with.
TEST_F(SmppSession, EveryEntryIsSentOnceAndFinishedWithTheCentresId) {
  ASSERT_NO_FATAL_FAILURE(start({"delay=5", "id_base=500"}, kWindow));
  queue(100);
  ASSERT_TRUE(wait_finished(" SEND OK", 100)) << finished_total(" SEND OK");
  std::map<std::string, int> texts;
  for (const auto &l : centre->lines("rx", "submit_sm")) texts[l.get("sm")]++;
  EXPECT_EQ(texts.size(), 100u);
  for (const auto &[text, n] : texts) EXPECT_EQ(n, 1) << text;
  const auto ok = finished(" SEND OK");
  EXPECT_EQ(ok.size(), 100u);
  for (const auto &[id, n] : ok) EXPECT_EQ(n, 1) << id;
  // Each answer's id went to its entry: the connector log names the centre's id beside ours.
  size_t with_centre_id = 0;
  for (const std::string &l : log.lines("connector.out")) {
    if (l.find(" SEND OK") == std::string::npos) continue;
    for (int id = 500; id < 600; id++) {
      if (l.find(":" + std::to_string(id)) != std::string::npos) {
        with_centre_id++;
        break;
      }
    }
  }
  EXPECT_EQ(with_centre_id, 100u);
  EXPECT_EQ(centre->count("error", ""), 0u) << centre->output();
  EXPECT_LE(centre->count("rx", "bind_transceiver"), 2u) << "one bind per instance";
  EXPECT_EQ(count("Could not find operation"), 0u);
}

// Requests that wait for room in the window and the parts of long messages go out several to a
// write: the centre still reads every PDU whole, numbered one after the other, and the texts in
// the order the entries were queued, byte for byte.
TEST_F(SmppSession, RequestsWrittenTogetherReachTheCentreWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(start({"stall=1"}, "INSTANCES=1\nWINDOWSIZE=4\nKEEPALIVE=0\n"));
  std::string expected;
  size_t parts = 0;
  for (int i = 1; i <= 12; i++) {
    // Every third one is long (three parts); each text differs from its neighbours' everywhere.
    std::string text(i % 3 == 0 ? 400 : 20 + i, ' ');
    for (size_t k = 0; k < text.size(); k++) text[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    parts += i % 3 == 0 ? 3 : 1;
    for (const unsigned char ch : text) {
      char two[3];
      snprintf(two, sizeof two, "%02x", ch);
      expected += two;
    }
    QE *qe = qe_create();
    qe_set_id(qe, 1000 + i, std::to_string(1000 + i).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46700000001");
    qe_option_add(qe, DORV_KEY_MESSAGE, text.c_str());
    connector_addqe(out, qe);
  }
  ASSERT_TRUE(centre->wait("rx", "submit_sm", 4)) << centre->output();
  centre->command("answer");
  ASSERT_TRUE(centre->wait("tx", "submit_sm_resp", parts)) << centre->output();
  EXPECT_EQ(centre->count("error", ""), 0u) << centre->output();
  const std::vector<CentreLine> got = centre->lines("rx", "submit_sm");
  ASSERT_EQ(got.size(), parts);
  std::string texts;
  for (size_t i = 0; i < got.size(); i++) {
    texts += got[i].get("sm");
    if (i > 0) {
      EXPECT_EQ(got[i].num("seq"), got[i - 1].num("seq") + 1) << "PDU " << i;
    }
  }
  EXPECT_EQ(texts, expected);
}

// The bind a session sends by MODE and interface version.
TEST_F(SmppSession, BindsPerModeAndInterfaceVersion) {
  struct Row {
    const char *mode;
    const char *version;
    const char *bind;
    int version_on_wire;
    const char *why;
  };
  const Row rows[] = {
      {"TX", "34", "bind_transmitter", 0x34, "transmitter"},
      {"RX", "34", "bind_receiver", 0x34, "receiver, connecting without entries (STATIC)"},
      {"TRX", "34", "bind_transceiver", 0x34, "transceiver from 3.4 on"},
      {"TRX", "33", "bind_transmitter", 0x33, "a 3.3 session has no transceiver"},
      {"TRX", "50", "bind_transceiver", 0x50, "5.0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_NO_FATAL_FAILURE(start({}, std::string("INSTANCES=1\nSTATIC=1\nKEEPALIVE=0\nMODE=") +
                                          row.mode + "\nINTERFACEVERSION=" + row.version + "\n"));
    ASSERT_TRUE(centre->wait("rx", row.bind, 1)) << centre->output();
    const auto bind = centre->lines("rx", row.bind)[0];
    EXPECT_EQ(bind.get("system_id"), "kyt");
    EXPECT_EQ(bind.num("interface_version"), row.version_on_wire);
    connectorchild_t *cc = connector_getchild(out, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(eventually([&] { return cc_getstate(cc) == OVKTHREADSTATE_BOUND; }));
    TearDown();
    SetUp();
  }
}

// A bind refused with 14 reaches the login-error path with the centre's status as the reason.
TEST_F(SmppSession, ARefusedBindIsALoginErrorWithItsStatus) {
  ASSERT_NO_FATAL_FAILURE(start({"bind_status=14"}, "INSTANCES=1\nKEEPALIVE=0\n"));
  queue(1);
  ASSERT_TRUE(centre->wait("tx", "bind_transceiver_resp", 1));
  connectorchild_t *cc = connector_getchild(out, 0);
  ASSERT_NE(cc, nullptr);
  EXPECT_TRUE(eventually(
      [&] { return std::atomic_ref<int32_t>(cc->reason).load(std::memory_order_relaxed) == 14; }));
  EXPECT_TRUE(eventually([&] { return events("out", "LOGIN ERR") >= 1; }))
      << log.content("connector.out");
  EXPECT_EQ(centre->count("rx", "submit_sm"), 0u) << "nothing is sent unbound";
}

// Receipts of the centre, their answers and their matching: the plain text form, the form whose
// TLVs name the message (its text naming another, which must lose), and a status word nobody
// knows, which is answered all the same and summarised in the log.
TEST_F(SmppSession, ReceiptsAreMatchedAndAnswered) {
  struct Row {
    std::vector<std::string> args;
    bool matched;
    const char *why;
  };
  const Row rows[] = {
      {{"receipts=1"}, true, "the id in the text"},
      {{"receipts=1", "receipt_tlv=1"}, true, "receipted_message_id and message_state win"},
      {{"receipts=1", "receipt_word=XYZ"}, false, "an unknown status word"},
  };
  constexpr int kEntries = 5;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    periodic_init();
    // The centre reports: the entries ask it for receipts.
    ASSERT_NO_FATAL_FAILURE(start(row.args, "INSTANCES=1\nKEEPALIVE=0\nDLR_SUPPORT=1\n", true));
    queue(kEntries, 1, DLRVALUE_FINAL);
    ASSERT_TRUE(wait_finished(" SEND OK", kEntries));
    ASSERT_TRUE(centre->wait("rx", "deliver_sm_resp", kEntries)) << centre->output();
    for (const auto &l : centre->lines("rx", "deliver_sm_resp")) EXPECT_EQ(l.num("status"), 0);
    // The answers name the receipts they answer.
    std::map<long, int> answered;
    for (const auto &l : centre->lines("rx", "deliver_sm_resp")) answered[l.num("seq")]++;
    for (const auto &l : centre->lines("tx", "deliver_sm")) EXPECT_EQ(answered[l.num("seq")], 1);
    if (row.matched) {
      EXPECT_EQ(count("no dlr for"), 0u);
      for (int i = 1; i <= kEntries; i++) {
        EXPECT_TRUE(record_ends(1000 + i)) << "the final report ended the record of " << 1000 + i;
      }
    } else {
      EXPECT_EQ(count("unrecognised receipt status `XYZ' on connector out"), 1u)
          << "written once, its repeats counted";
      EXPECT_EQ(periodic_count(), 1);
      EXPECT_EQ(count("no dlr for"), 0u) << "an unknown word is not matched at all";
    }
    periodic_clear();
    TearDown();
    SetUp();
  }
}

// KEEPALIVE sends enquire_link on a quiet session, and it takes its place in the window like a
// message: with a window of one and a centre that never answers it, an entry queued afterwards
// waits until the enquire_link expires and a new session sends it.
TEST_F(SmppSession, EnquireLinkCountsAgainstTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start({"enquire_silent=1"},
                                "INSTANCES=1\nSTATIC=1\nWINDOWSIZE=1\nKEEPALIVE=1\n"
                                "OPSENTEXPIRES=2\n"));
  ASSERT_TRUE(centre->wait("rx", "enquire_link", 1)) << centre->output();
  const int conn = centre->lines("rx", "enquire_link")[0].conn;
  queue(1);
  ASSERT_TRUE(centre->wait("rx", "submit_sm", 1)) << centre->output();
  EXPECT_GT(centre->lines("rx", "submit_sm")[0].conn, conn)
      << "the submit waited for the window, past the session of the unanswered enquire_link";
  EXPECT_TRUE(wait_finished(" SEND OK", 1));
}

// A session logs out with unbind once idle, and the centre's unbind_resp ends it.
TEST_F(SmppSession, AnIdleSessionUnbinds) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INSTANCES=1\nKEEPALIVE=0\nIDLETIMEOUT=1\n"));
  queue(1);
  ASSERT_TRUE(wait_finished(" SEND OK", 1));
  ASSERT_TRUE(centre->wait("rx", "unbind", 1)) << centre->output();
  EXPECT_TRUE(centre->wait("close", "", 1)) << "the session ended";
  EXPECT_TRUE(eventually([&] { return events("out", "LOGOUT OK") >= 1; }));
  connectorchild_t *cc = connector_getchild(out, 0);
  ASSERT_NE(cc, nullptr);
  EXPECT_TRUE(eventually([&] { return cc_getstate(cc) != OVKTHREADSTATE_BOUND; }));
}

// A bind answered late leaves the new session looking idle at once (idle time counts from the
// bind's write, in whole seconds): the entry it connected for still goes out, and only then does
// the session log out.
TEST_F(SmppSession, AnEntryHeldForItsSessionIsSentWhenTheBindAnswerComesLate) {
  ASSERT_NO_FATAL_FAILURE(start({"bind_delay=1500"}, "INSTANCES=1\nKEEPALIVE=0\nIDLETIMEOUT=1\n"));
  queue(1);
  ASSERT_TRUE(centre->wait("rx", "submit_sm", 1)) << centre->output();
  EXPECT_TRUE(wait_finished(" SEND OK", 1));
  EXPECT_TRUE(centre->wait("rx", "unbind", 1)) << centre->output();
  EXPECT_EQ(finished_total(" SEND ERR"), 0u) << "the entry did not fail unsent";
}

// Receipts the centre writes after our unbind, ahead of its answer, still come from a bound
// session: they are taken and answered with status 0, and end their records.
TEST_F(SmppSession, ReceiptsAheadOfTheUnbindAnswerAreTaken) {
  constexpr int kEntries = 5;
  ASSERT_NO_FATAL_FAILURE(start({"receipts=1", "hold_receipts=1", "receipts_at_unbind=1"},
                                "INSTANCES=1\nKEEPALIVE=0\nIDLETIMEOUT=1\nDLR_SUPPORT=1\n", true));
  queue(kEntries, 1, DLRVALUE_FINAL);
  ASSERT_TRUE(wait_finished(" SEND OK", kEntries));
  ASSERT_TRUE(centre->wait("rx", "deliver_sm_resp", kEntries)) << centre->output();
  for (const auto &l : centre->lines("rx", "deliver_sm_resp")) EXPECT_EQ(l.num("status"), 0);
  EXPECT_EQ(centre->lines("rx", "deliver_sm_resp")[0].conn, centre->lines("rx", "unbind")[0].conn)
      << "on the session that unbound";
  for (int i = 1; i <= kEntries; i++) {
    EXPECT_TRUE(record_ends(1000 + i)) << "the receipt ended the record of " << 1000 + i;
  }
}

// Under the connection state machine no reader thread runs beside the session: once the unbind
// of the exit is answered, the instances end and the exit frees the connector.
TEST_F(SmppSession, AStateMachineSessionEndsOnceItsUnbindIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start({}, std::string(kWindow) + "CSM=1\n"));
  queue(5);
  ASSERT_TRUE(wait_finished(" SEND OK", 5));
  // The exit's order: the sessions are closed gently, then the threads stopped.
  connector_gentlecloseall(1, nullptr);
  // Every session that bound unbinds; on a loaded machine the first instance may have sent all
  // five before the second found any to connect for.
  ASSERT_TRUE(kyt::test::eventually([&] {
    const size_t bound = centre->count("rx", "bind_transceiver");
    return bound > 0 && centre->count("rx", "unbind") >= bound;
  })) << centre->output();
  connectors_clear();
  for (const std::string &l : log.lines("general")) {
    EXPECT_EQ(l.find("did not end"), std::string::npos) << l;
  }
}

// The centre's unbind is answered and ends the session; the entries left go on the next one.
TEST_F(SmppSession, TheCentresUnbindEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(start({"unbind_after=5", "delay=5"}, "INSTANCES=1\nKEEPALIVE=0\n"));
  queue(20);
  ASSERT_TRUE(centre->wait("rx", "unbind_resp", 1)) << centre->output();
  EXPECT_EQ(centre->lines("rx", "unbind_resp")[0].conn, 1);
  EXPECT_TRUE(centre->wait("close", "", 1));
  ASSERT_TRUE(wait_finished(" SEND OK", 20)) << finished_total(" SEND OK");
  for (const auto &[id, n] : finished(" SEND OK")) EXPECT_EQ(n, 1) << id;
  EXPECT_GE(centre->count("rx", "bind_transceiver"), 2u) << "a new session sent the rest";
}

// A header with command_length 10 cannot be framed: it is answered with generic_nack 2 under its
// sequence number, nothing after it is read, the session ends and a new one delivers the rest.
TEST_F(SmppSession, ACommandLengthOfTenEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(start({"badlen_after=4"}, "INSTANCES=1\nKEEPALIVE=0\n"));
  queue(20);
  ASSERT_TRUE(centre->wait("rx", "generic_nack", 1)) << centre->output();
  const auto nack = centre->lines("rx", "generic_nack")[0];
  EXPECT_EQ(nack.num("status"), 2);
  EXPECT_EQ(nack.num("seq"), 77777);
  EXPECT_EQ(nack.conn, 1);
  ASSERT_TRUE(wait_finished(" SEND OK", 20)) << finished_total(" SEND OK");
  for (const auto &[id, n] : finished(" SEND OK")) EXPECT_EQ(n, 1) << id;
  EXPECT_GE(centre->count("close", ""), 1u);
  EXPECT_EQ(centre->count("rx", "generic_nack"), 1u) << "no later PDU was misread";
  EXPECT_EQ(count("parse data failed"), 0u);
  EXPECT_EQ(centre->count("error", ""), 0u) << centre->output();
}

// The bind carries the password to the centre; its debug dump shows '*' in its place, byte for
// byte, and the secret nowhere.
TEST_F(SmppSession, TheDumpOfTheBindMasksThePassword) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INSTANCES=1\nKEEPALIVE=0\n"));
  queue(1);
  ASSERT_TRUE(wait_finished(" SEND OK", 1));
  ASSERT_EQ(centre->count("rx", "bind_transceiver"), 1u) << centre->output();
  EXPECT_EQ(centre->lines("rx", "bind_transceiver")[0].get("password"), "secret");
  using kyt::test::hex_dump;
  EXPECT_EQ(count(hex_dump(std::string("kyt\0******\0", 11))), 1u)
      << "the bind's dump, system_id readable and the password masked";
  EXPECT_EQ(count(hex_dump("secret")), 0u);
}

// A field longer than SMPP lets it be never reaches the centre: the unit is refused and its entry
// fails, while an entry whose fields fit goes on the same session.
TEST_F(SmppSession, FieldsBeyondTheProtocolsBoundsNeverReachTheCentre) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INSTANCES=1\nKEEPALIVE=0\n"));
  const std::string fits(20, '4');
  const std::vector<std::string> destinations = {std::string(5000, '1'), std::string(21, '2'),
                                                 fits};
  for (size_t i = 0; i < destinations.size(); i++) {
    QE *qe = qe_create();
    qe_set_id(qe, 2001 + static_cast<long>(i), std::to_string(2001 + i).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, destinations[i].c_str());
    qe_option_add(qe, DORV_KEY_MESSAGE, "text");
    connector_addqe(out, qe);
  }
  ASSERT_TRUE(wait_finished(" SEND OK", 1)) << log.content("connector.out");
  ASSERT_TRUE(wait_finished(" SEND ERR", 2)) << log.content("connector.out");
  EXPECT_EQ(finished(" SEND OK"), (std::map<std::string, int>{{"2003", 1}}));
  EXPECT_EQ(count("destination_addr of 5000 bytes is longer than the 20 SMPP allows"), 1u);
  EXPECT_EQ(count("destination_addr of 21 bytes is longer than the 20 SMPP allows"), 1u);
  ASSERT_EQ(centre->count("rx", "submit_sm"), 1u) << centre->output();
  EXPECT_EQ(centre->lines("rx", "submit_sm")[0].get("destination_addr"), fits);
}

// Sequence numbers restart at 1 after 2147483647.
TEST_F(SmppSession, SequenceNumbersWrapToOne) {
  ASSERT_NO_FATAL_FAILURE(
      start({}, "INSTANCES=1\nKEEPALIVE=0\nWINDOWSIZE=1\nFIRST_TRN=2147483646\n"));
  queue(3);
  ASSERT_TRUE(wait_finished(" SEND OK", 3));
  ASSERT_EQ(centre->count("rx", "bind_transceiver"), 1u);
  EXPECT_EQ(centre->lines("rx", "bind_transceiver")[0].num("seq"), 2147483646L);
  std::vector<long> seqs;
  for (const auto &l : centre->lines("rx", "submit_sm")) seqs.push_back(l.num("seq"));
  EXPECT_EQ(seqs, (std::vector<long>{2147483647L, 1, 2}));
}

// A generic_nack to a submit_sm is the submit's answer: without a retry scheme that retries it,
// the entry fails with its status.
TEST_F(SmppSession, AGenericNackFailsTheSubmit) {
  ASSERT_NO_FATAL_FAILURE(start({"nack_submit=3"}, "INSTANCES=1\nKEEPALIVE=0\n"));
  queue(3);
  ASSERT_TRUE(wait_finished(" SEND ERR", 3)) << log.content("connector.out");
  EXPECT_EQ(finished_total(" SEND OK"), 0u);
  EXPECT_EQ(centre->count("rx", "submit_sm"), 3u) << "each tried once";
  EXPECT_EQ(count("Could not find operation"), 0u) << "the nack matched its submit";
}

// Answers written later from other threads (delayed receipt answers) while the session thread
// pushes 1000 submits: every PDU reaches the centre whole, none interleaved with another.
TEST_F(SmppSession, AnswersFromOtherThreadsNeverInterleave) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INSTANCES=1\nWINDOWSIZE=10\nKEEPALIVE=0\n"));
  queue(1);
  ASSERT_TRUE(wait_finished(" SEND OK", 1));
  connectorchild_t *cc = connector_getchild(out, 0);
  ASSERT_NE(cc, nullptr);
  ASSERT_EQ(cc_getstate(cc), OVKTHREADSTATE_BOUND);
  constexpr int kSubmits = 1000;
  constexpr int kAnswers = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> answering;
  for (int t = 0; t < 3; t++) {
    answering.emplace_back([&, t] {
      kyt::test::eventually([&] { return go.load(); });
      for (int i = 0; i < kAnswers / 3; i++) {
        QE *qe = qe_create();
        qe->post_response.record =
            &smpp_pd_create(cc, SMPP_DELIVER_SM, 100000 + t * 1000 + i)->head;
        smpp_post_dlr_response(cc, qe, 0);
        qe_free(qe);
      }
    });
  }
  queue(kSubmits, 2);
  go = true;
  for (auto &th : answering) th.join();
  ASSERT_TRUE(wait_finished(" SEND OK", kSubmits + 1)) << finished_total(" SEND OK");
  ASSERT_TRUE(centre->wait("rx", "deliver_sm_resp", kAnswers));
  EXPECT_EQ(centre->count("rx", "deliver_sm_resp"), static_cast<size_t>(kAnswers));
  EXPECT_EQ(centre->count("rx", "submit_sm"), static_cast<size_t>(kSubmits + 1));
  EXPECT_EQ(centre->count("error", ""), 0u);
  EXPECT_EQ(centre->count("close", ""), 0u) << "one session throughout";
}

// A delayed answer belongs to the session its request came in: once a new connection began on
// the instance it is dropped, while one of the current session is written.
TEST_F(SmppSession, ADelayedAnswerOfAnEndedSessionIsNotWritten) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INSTANCES=1\nSTATIC=1\nKEEPALIVE=0\n"));
  connectorchild_t *cc = connector_getchild(out, 0);
  ASSERT_NE(cc, nullptr);
  ASSERT_TRUE(eventually([&] { return cc_getstate(cc) == OVKTHREADSTATE_BOUND; }));
  QE *old = qe_create();
  old->post_response.record = &smpp_pd_create(cc, SMPP_DELIVER_SM, 4711)->head;
  centre->command("unbind");
  ASSERT_TRUE(centre->wait("rx", "bind_transceiver", 2)) << centre->output();
  ASSERT_TRUE(eventually([&] { return cc_getstate(cc) == OVKTHREADSTATE_BOUND; }));
  std::thread late([&] { smpp_post_dlr_response(cc, old, 0); });
  late.join();
  QE *current = qe_create();
  current->post_response.record = &smpp_pd_create(cc, SMPP_DELIVER_SM, 4712)->head;
  smpp_post_dlr_response(cc, current, 0);
  ASSERT_TRUE(centre->wait("rx", "deliver_sm_resp", 1));
  xpause(200);
  const auto answers = centre->lines("rx", "deliver_sm_resp");
  ASSERT_EQ(answers.size(), 1u) << centre->output();
  EXPECT_EQ(answers[0].num("seq"), 4712);
  EXPECT_EQ(count("ignoring reply"), 1u);
  qe_free(old);
  qe_free(current);
}

// Requests an SMSC sends to a session bound as transmitter: enquire_link is answered, an
// alert_notification never, a command the client side does not take gets generic_nack 3, and a
// deliver_sm is refused with 4 since a transmitter does not receive.
TEST_F(SmppSession, RequestsOfTheCentreAreAnsweredByCommand) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INSTANCES=1\nSTATIC=1\nKEEPALIVE=0\nMODE=TX\n"));
  ASSERT_TRUE(centre->wait("tx", "bind_transmitter_resp", 1));
  connectorchild_t *cc = connector_getchild(out, 0);
  ASSERT_NE(cc, nullptr);
  ASSERT_TRUE(eventually([&] { return cc_getstate(cc) == OVKTHREADSTATE_BOUND; }));
  struct Row {
    const char *command;
    int seq;
    const char *answer;  // nullptr: none
    int status;
    const char *why;
  };
  const Row rows[] = {
      {"enquire_link", 901, "enquire_link_resp", 0, "keep-alive of the centre"},
      {"alert_notification", 902, nullptr, 0, "never answered"},
      {"outbind", 903, "generic_nack", 3, "not taken by a client"},
      {"deliver_sm", 904, "deliver_sm_resp", 4, "a transmitter receives nothing"},
  };
  for (const Row &r : rows) {
    centre->command(std::string("pdu ") + r.command + " " + std::to_string(r.seq));
  }
  ASSERT_TRUE(centre->wait("rx", "deliver_sm_resp", 1)) << centre->output();
  xpause(200);  // the alert's answer, were there one, would be in by now
  std::map<long, CentreLine> answers;
  for (const auto &l : centre->lines("rx", "")) answers[l.num("seq")] = l;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    auto it = answers.find(r.seq);
    if (!r.answer) {
      EXPECT_EQ(it, answers.end());
      continue;
    }
    ASSERT_NE(it, answers.end());
    EXPECT_EQ(it->second.command, r.answer);
    EXPECT_EQ(it->second.num("status"), r.status);
  }
}

// What each entry goes out as: its message type first, then its SMSC operation. A login entry
// goes out as nothing at all, and an operation SMPP cannot carry fails the entry.
TEST_F(SmppSession, EachEntryGoesOutAsItsOperation) {
  ASSERT_NO_FATAL_FAILURE(start({}, "INSTANCES=1\nWINDOWSIZE=1\nKEEPALIVE=0\n"));
  struct Row {
    int key;
    int value;
    const char *command;  // nullptr: nothing is sent
    const char *why;
  };
  const Row rows[] = {
      {DORV_KEY_MSGTYPE, DORV_MSGTYPE_DELETE, "cancel_sm", "delete (its entry opens the session)"},
      {DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN, nullptr, "a login entry is consumed"},
      {DORV_KEY_MSGTYPE, DORV_MSGTYPE_MODIFY, "replace_sm", "modify"},
      {DORV_KEY_MSGTYPE, DORV_MSGTYPE_QUERY, "query_sm", "query"},
      {DORV_KEY_SMSCOP, DORV_SMSCOP_SEND, "submit_sm", "plain send"},
      {DORV_KEY_SMSCOP, DORV_SMSCOP_SEND2, "data_sm", "the second send operation"},
      {DORV_KEY_MESSAGEMODE, DORV_MESSAGEMODE_TRANSACTION, "data_sm", "transaction mode"},
      {DORV_KEY_SMSCOP, DORV_SMSCOP_KEEPALIVE, nullptr, "nothing SMPP carries"},
  };
  int n = 0;
  for (const Row &r : rows) {
    QE *qe = qe_create();
    const std::string text = "op " + std::to_string(n);
    qe_set_id(qe, 2000 + n, std::to_string(2000 + n).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, text.c_str());
    // What replace_sm and query_sm name their message by.
    qe_option_add(qe, DORV_KEY_MESSAGEIDIN, "7000001");
    qe_option_addint(qe, r.key, r.value);
    connector_addqe(out, qe);
    n++;
    // One at a time, so that the centre's lines follow the rows.
    ASSERT_TRUE(eventually([&] { return connector_queuesize(out, 0, 0) == 0; })) << r.why;
    connectorchild_t *cc = connector_getchild(out, 0);
    ASSERT_TRUE(eventually([&] {
      kyt::MutexLock guard(cc->opssent_lock);
      return pbuf_size(cc->opssent) == 0;
    }));
  }
  std::vector<std::string> sent;
  for (const auto &l : centre->lines("rx", "")) {
    if (l.command.find("bind") == std::string::npos) sent.push_back(l.command);
  }
  std::vector<std::string> want;
  for (const Row &r : rows) {
    if (r.command) want.push_back(r.command);
  }
  EXPECT_EQ(sent, want);
  EXPECT_TRUE(eventually([&] { return finished_total(" SEND ERR") >= 1; }))
      << "the keep-alive entry failed";
}

// ---- Without a peer ----

// Hexadecimal ids of a HEXID connector to decimal; the expected values come from Python.
TEST(SmppHexId, ToDecimalAgreesWithPython) {
  struct Row {
    std::string id;
    bool converted;
    const char *why;
  };
  const std::vector<Row> rows = {
      {"1A", true, "short"},
      {"ff", true, "lower case"},
      {"0", true, "zero"},
      {"FFFFFFFFFFFFFFF", true, "15 digits, one 64-bit number"},
      {"FFFFFFFFFFFFFFFF", true, "16 digits, the 128-bit form"},
      {"123456789ABCDEF0123A", true, "20 digits, 80 bits"},
      {"00000000000000000000000000000001", true, "32 digits with leading zeros"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", true, "32 digits, the largest"},
      {"123456789ABCDEF0123456789ABCDEF01", false, "33 digits: too long, unchanged"},
      {"12G4", false, "a letter that is no digit: unchanged rather than cut at it"},
      {"XYZ", false, "no digit at all"},
      {" 1A", false, "a blank"},
  };
  std::string input;
  for (const Row &r : rows) {
    if (r.converted) input += r.id + "\n";
  }
  const auto py = kyt::test::run_process(
      {kyt::test::kDebianPython, "-c", "import sys\nfor l in sys.stdin: print(int(l, 16))"}, input);
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream expected(py.out);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    kyt::Vbuf id(r.id);
    smpp_hex_to_decimal("(t,0)", id.get());
    if (r.converted) {
      std::string want;
      std::getline(expected, want);
      EXPECT_EQ(id.str(), want) << r.id;
    } else {
      EXPECT_EQ(id.str(), r.id);
    }
  }
  kyt::Vbuf empty;
  smpp_hex_to_decimal("(t,0)", empty.get());
  EXPECT_TRUE(empty.empty());
}

// The retry hook, reached through the connector core when no retry scheme line matches: a busy
// centre (20, 88) holds the next try one second; other failures and connection-level ones keep the
// core's values.
class SmppHooks : public kyt::test::ConnectorFixture {};

TEST_F(SmppHooks, BusyStatusesHoldTheRetryOneSecond) {
  connector_t *c = make("smsc");
  smpp_func_setup(c);
  reconfigure(c, [](connectorconf_t *cf) { cf->retrytime = 30; });
  connectorchild_t *cc = connector_createchild(c);
  struct Row {
    int level;
    int status;
    int retryflags;
    long hold;
    const char *why;
  };
  const Row rows[] = {
      {1, 88, 1, 1, "throttled: retried after a second"},
      {1, 20, 1, 1, "queue full: likewise"},
      {1, 8, 0, 30, "a system error keeps the retry time and is not retried"},
      {0, 88, -1, 30, "a connection failure is not the hook's"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    connector_update_retries(cc, r.level, SMPP_SUBMIT_SM, r.status);
    if (r.retryflags >= 0) {
      EXPECT_EQ(cc->retryflags, r.retryflags);
    }
    EXPECT_EQ(cc->holddelay.tv_sec, r.hold);
    EXPECT_EQ(cc->holddelay.tv_usec, 0);
  }
}

// The id a received entry's sender was given, kept as MESSAGEIDIN when either side saves ids: in
// hexadecimal when the receiving connector has HEXID.
TEST_F(SmppHooks, TheSubmittersIdIsKeptWhenIdsAreSaved) {
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connector_t *next = make("next");
  connectorchild_t *cc = connector_createchild(in);
  struct Row {
    int32_t in_flags0, in_flags1, next_flags1;
    const char *kept;  // nullptr: none
    const char *why;
  };
  const Row rows[] = {
      {0, 0, 0, nullptr, "neither side saves ids"},
      {0, CONNECTOR_FLAG2_SAVE_SMSCIDS_IN, 0, "255", "the receiving side saves them"},
      {0, 0, CONNECTOR_FLAG2_SAVE_SMSCIDS, "255", "the sending side saves them"},
      {CONNECTOR_FLAG_HEXID, CONNECTOR_FLAG2_SAVE_SMSCIDS_IN, 0, "FF", "in hexadecimal"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    connector_resetflags(in);
    connector_resetflags(next);
    connector_setflags(in, 0, r.in_flags0);
    connector_setflags(in, 1, r.in_flags1);
    connector_setflags(next, 1, r.next_flags1);
    QE *qe = qe_create();
    qe_set_id(qe, 255, "255");
    smpp_update_id(cc, next, qe);
    const char *kept = qe_option_get(qe, DORV_KEY_MESSAGEIDIN);
    if (r.kept) {
      EXPECT_STREQ(kept, r.kept);
    } else {
      EXPECT_EQ(kept, nullptr);
    }
    qe_free(qe);
  }
}

}  // namespace
