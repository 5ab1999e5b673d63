// The GSM modem driver against scripted modems (tests/support/gsm_modem_peer.py) on
// pseudo-terminals and on loopback TCP, every thread real: connectors made from their sections,
// entries sent through the session loop and checked by gammu at the modem, stored messages listed,
// handed to routing (a test line-protocol connector is the sink) and deleted by the rule the
// driver keeps: delete what was accepted, undecodable or refused for good, keep what was refused
// for now.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/modem.h"
#include "foundation/serial.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "smsc/gsm.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"

namespace {

using kyt::test::LinePeer;
namespace lp = kyt::test::lineproto;

const std::string kPeer = std::string(KYT_SOURCE_DIR) + "/tests/support/gsm_modem_peer.py";

// The longest wait for what must come soon: sanitizers on a loaded machine are slow, and instance
// threads start after a second. Only a fault runs it out.
constexpr int kWaitMs = 15000;

// Short enough for a test, long enough for a loaded machine.
constexpr modem_deadlines_t kModemWaits = {2000, 500, 2000, 1000, 300, 50};
constexpr gsm_deadlines_t kGsmWaits = {1000, 1000, 3000, 3000, 50, 3000};

// The scripted modems: a process of the peer with its events on a file.
class Modems {
 public:
  Modems(const kyt::test::TempDir &dir, int ptys, int tcp)
      : proc_({kyt::test::kDebianPython, kPeer, "--ptys", std::to_string(ptys), "--tcp",
               std::to_string(tcp)},
              dir.file("modems.out")) {
    for (int i = 0; i < 200 && !ready(); i++) xpause(20);
    std::istringstream in(proc_.output());
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string tag, kind, where;
      int m = -1;
      if (words >> tag >> m >> kind >> where && tag == "MODEM") where_[m] = where;
    }
  }
  bool ready() const { return proc_.output().find("READY") != std::string::npos; }
  bool gammu_missing() const {
    return proc_.output().find("No module named 'gammu'") != std::string::npos;
  }
  // The device under /dev ("pts/3") or the TCP port of modem m.
  std::string device(int m) const { return where_.count(m) ? where_.at(m).substr(5) : ""; }
  std::string port(int m) const { return where_.count(m) ? where_.at(m) : ""; }

  void command(const std::string &line) { proc_.write_input(line + "\n"); }
  // The event lines that begin with `prefix`, in order.
  std::vector<std::string> events(const std::string &prefix) const {
    std::vector<std::string> out;
    std::istringstream in(proc_.output());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }
  size_t count(const std::string &prefix) const { return events(prefix).size(); }
  bool wait_count(const std::string &prefix, size_t n, int ms = kWaitMs) const {
    for (int i = 0; i < ms / 20 && count(prefix) < n; i++) xpause(20);
    return count(prefix) >= n;
  }
  // Stores `count` copies of an SMS-DELIVER gammu makes; waits for the store.
  void deliver(int m, int count, const std::string &spec) {
    const size_t before = events("STORED ").size();
    command("DELIVER " + std::to_string(m) + " " + std::to_string(count) + " " + spec);
    wait_count("STORED ", before + 1, 5000);
  }
  void store(int m, int stat, const std::string &pdu) {
    const size_t before = events("STORED ").size();
    command("STORE " + std::to_string(m) + " " + std::to_string(stat) + " " + pdu);
    wait_count("STORED ", before + 1, 5000);
  }
  std::string output() const { return proc_.output(); }

 private:
  kyt::test::BackgroundProcess proc_;
  std::map<int, std::string> where_;
};

// A field of a SUBMIT event's JSON ("key": "value" or "key": number), as text.
std::string field(const std::string &json, const std::string &key) {
  const std::string tag = "\"" + key + "\": ";
  size_t at = json.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  if (json[at] == '"') {
    const size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  const size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

class GsmModem : public kyt::test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    serial_set_lockdir(locks.path().c_str());
    modem_set_deadlines(&kModemWaits);
    gsm_set_deadlines(&kGsmWaits);
  }

  void TearDown() override {
    if (HasFailure() && modems) {
      // What the modems heard and what the driver said: the way to the fault.
      std::cerr << modems->output();
      for (const std::string &l : lines_with("gsm_")) std::cerr << l << "\n";
    }
    if (store_refuses) {
      // The store comes back only once no thread can save any more.
      connectors_clear();
      for (int i = 0; i < 500 && ovkthread_running() > 0; i++) xpause(10);
      qe_db_setbackend(BACKEND_LEVELDB);
      persistfiles = 0;
    }
    ServerFixture::TearDown();  // the connectors and their threads first
    if (sink) kyt::test::linedriver_uninstall(sink);
    centre.reset();
    modems.reset();
    connectors_set_maxtotalqueuesize(0, 0);
    connector_set_gentleclose_wait(0);
    gsm_set_deadlines(nullptr);
    modem_set_deadlines(nullptr);
    serial_set_lockdir(nullptr);
  }

  // The modems, a line-protocol centre behind the sink connector "out", and the sections (where
  // "@PTYn" and "@PORTn" name modem n) made into running connectors. False (skipped or failed)
  // when the modems cannot run.
  bool start(int ptys, int tcp, std::string sections) {
    modems = std::make_unique<Modems>(dir, ptys, tcp);
    if (!modems->ready()) {
      if (modems->gammu_missing() && !kyt::test::running_in_ci()) return false;
      ADD_FAILURE() << "the modems did not start: " << modems->output();
      return false;
    }
    for (int m = 0; m < ptys + tcp; m++) {
      for (auto [tag, value] : {std::pair<std::string, std::string>{"@PTY", modems->device(m)},
                                {"@PORT", modems->port(m)}}) {
        const std::string name = tag + std::to_string(m);
        for (size_t at; (at = sections.find(name)) != std::string::npos;) {
          sections.replace(at, name.size(), value);
        }
      }
    }
    centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
    const std::string cfg =
        "IDWINDOW=10000\n" + sections +
        "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
        std::to_string(centre->port()) +
        "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\nDLR_SUPPORT=0\n"
        "DEFAULT_CHARCODE_TEXT_OUT=ISO-8859-1\n>\n";
    load(cfg);
    if (HasFatalFailure()) return false;
    sink = connector_getbyname("out");
    kyt::test::linedriver_install(sink);
    connector_start_threads();
    return true;
  }

  static QE *entry(int id, const char *dest, const std::string &text) {
    QE *qe = qe_create();
    qe_set_id(qe, id, std::to_string(id).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, dest);
    qe_option_add2(qe, DORV_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
    return qe;
  }
  void send(const char *connector, QE *qe) {
    connector_addqe(connector_getbyname(connector), qe);
    connector_conf_unpin();
  }

  // The texts the sink's centre was given, as bytes.
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (const kyt::test::LinePeerLine &l : centre->lines()) {
      if (l.parsed && l.line.kind == lp::Kind::kSubmit) out.push_back(l.line.text);
    }
    return out;
  }
  template <class Pred>
  static bool wait_for(Pred pred, int ms = kWaitMs) {
    for (int i = 0; i < ms / 20 && !pred(); i++) xpause(20);
    connector_conf_unpin();
    return pred();
  }

  kyt::test::TempDir dir, locks;
  bool store_refuses = false;  // saves fail (PERSISTFILES on a store that is not open)
  std::unique_ptr<Modems> modems;
  std::unique_ptr<LinePeer> centre;
  connector_t *sink = nullptr;
};

#define START(ptys, tcp, sections)                      \
  do {                                                  \
    if (!start(ptys, tcp, sections)) {                  \
      if (HasFailure()) return;                         \
      GTEST_SKIP() << "python3-gammu is not installed"; \
    }                                                   \
  } while (0)

// Sending through the session loop: the service-centre field each setting gives, the length
// AT+CMGS announces, and what gammu reads of the PDU.
TEST_F(GsmModem, SendsThroughTheSessionLoop) {
  START(
      3, 0,
      "CONNECTOR nosca <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY0\nGSMNOSCA=1\n>\n"
      "CONNECTOR default <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY1\nMSGDELAY=2\n>\n"
      "CONNECTOR sca <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY2\nSCAADDR=4179\n"
      "SCAADDRTON=1\nSCAADDRNPI=1\n>\n");
  send("nosca", entry(1, "46701234567", "hello"));
  send("default", entry(2, "12345", "first"));
  send("default", entry(3, "12345", "second"));
  send("sca", entry(4, "+46701234567", "@$_"));
  ASSERT_TRUE(modems->wait_count("SUBMIT ", 4));
  std::map<std::string, std::string> by_text;
  for (const std::string &e : modems->events("SUBMIT ")) {
    EXPECT_EQ(field(e, "error"), "") << e;
    by_text[field(e, "text")] = e;
  }
  struct {
    const char *text;
    const char *sca;
    const char *number;
  } rows[] = {
      {"hello", "", "46701234567"},  // GSMNOSCA: the PDU starts with its first octet
      {"first", "00", "12345"},      // the modem's own service centre
      {"second", "00", "12345"},     // the next one after MSGDELAY
      {"@$_", "03911497", "+46701234567"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.text);
    const std::string &e = by_text[r.text];
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(field(e, "sca"), r.sca);
    EXPECT_EQ(field(e, "number"), r.number);
    const std::string pdu = field(e, "pdu");
    EXPECT_EQ(std::to_string(pdu.size() / 2 - std::string(r.sca).size() / 2), field(e, "cmgs"))
        << "AT+CMGS counts the SMS-SUBMIT alone";
  }
  EXPECT_TRUE(wait_for([&] {
    return events("nosca", " SEND OK") + events("default", " SEND OK") +
               events("sca", " SEND OK") ==
           4;
  }));
  const std::vector<std::string> heard = modems->events("HEARD 1 ");
  ASSERT_GE(heard.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(heard.begin(), heard.begin() + 5),
            (std::vector<std::string>{"AT", "AT&F&C1&D2Q0E0", "ATE0", "AT+CMGF=0", "AT+CMGS=16"}))
      << "the line's set-up, then the driver's";
}

// The set-up and sending against modems that answer otherwise: an echo of the first ATE0, a
// refused PDU mode, message stores, modem errors after the PDU, unsolicited lines, late answers.
TEST_F(GsmModem, ModemsThatAnswerOtherwise) {
  START(4, 0,
        "CONNECTOR echo <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY0\nGSMSTORE=ME\n>\n"
        "CONNECTOR nopdu <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY1\nRETRYTIME=1\n>\n"
        "CONNECTOR refuses <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY2\nGSMSTORE=SM\n"
        "MAXTRIES=1\n>\n"
        "CONNECTOR noisy "
        "<\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY3\nPOLLRECEIVE=1\nFORCE_DESTADDR_"
        "IN=4670999\nROUTE=out\n>\n");
  modems->command("SET 0 echo_first true");
  modems->command("SET 1 cmgf \"ERROR\"");
  modems->command("SET 2 cms_error 500");
  modems->command("SET 3 noise [\"RING\", \"+CMTI: \\\"SM\\\",3\", \"^BOOT:1,0\"]");
  // Deletions answered after their wait ran out: each late OK waits for the next command.
  modems->command("SET 3 delay {\"AT+CMGD\": 1.2}");
  modems->deliver(3, 2, R"({"number": "+46700000009", "text": "late"})");
  send("echo", entry(1, "12345", "echoed"));
  send("nopdu", entry(2, "12345", "never"));
  send("refuses", entry(3, "12345", "refused"));
  send("noisy", entry(4, "12345", "noise"));

  // The echo of the first ATE0 is read and the OK behind it ends the round; the store is set.
  EXPECT_TRUE(wait_for([&] { return events("echo", " SEND OK") == 1; }));
  const std::vector<std::string> echo = modems->events("HEARD 0 ");
  EXPECT_EQ(std::count(echo.begin(), echo.end(), "ATE0"), 1);
  EXPECT_NE(std::find(echo.begin(), echo.end(), "AT+CPMS=\"ME\",\"ME\""), echo.end());

  // PDU mode refused: the connection fails with status 3, nothing is sent.
  EXPECT_TRUE(wait_for([&] { return count("Could not init GSM modem") >= 1; }));
  EXPECT_EQ(modems->count("SUBMIT 1 "), 0u);

  // +CMS ERROR: 500 after the PDU fails the unit; the line is logged.
  EXPECT_TRUE(wait_for([&] { return count("modem error: `+CMS ERROR: 500'") >= 1; }));
  EXPECT_TRUE(wait_for([&] { return events("refuses", " SEND ERR") >= 1; }));
  const std::vector<std::string> sm = modems->events("HEARD 2 ");
  EXPECT_NE(std::find(sm.begin(), sm.end(), "AT+CPMS=\"SM\",\"SM\",\"SM\""), sm.end());

  // RING, +CMTI and ^ lines before every answer are skipped; a late OK is drained and logged
  // before a later command.
  EXPECT_TRUE(wait_for([&] { return events("noisy", " SEND OK") == 1; }));
  EXPECT_GE(count("dropped waiting input `OK'"), 1u);
}

// Receiving: 120 stored messages (100 a poll), statuses 2 and 3 deleted unseen, an undecodable one
// deleted, and a message "@$_ä" reaching the line-protocol sink intact, its modem listing with
// lines ended by LF alone.
TEST_F(GsmModem, ListsHandsOverAndDeletes) {
  START(2, 0,
        "CONNECTOR gsm "
        "<\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY0\nPOLLRECEIVE=1\nFORCE_DESTADDR_"
        "IN=4670999\nROUTE=out\n>\n"
        "CONNECTOR lf "
        "<\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY1\nPOLLRECEIVE=1\nFORCE_DESTADDR_"
        "IN=4670999\nROUTE=out\n>\n");
  modems->store(0, 2, "00110005912143F50000A705E8329BFD06");  // stored unsent
  modems->store(0, 3, "00110005912143F50000A705E8329BFD06");  // stored sent
  modems->store(0, 1, "0004G0");                              // undecodable
  modems->deliver(0, 120, R"({"number": "+46700000001", "text": "bulk"})");
  modems->command("SET 1 lf_only true");
  modems->deliver(1, 1, R"({"number": "+46700000002", "text": "@$_ä"})");

  // The first poll keeps 100 of 123 listed messages, hands the received ones over, deletes all
  // it kept; the next poll takes the rest.
  ASSERT_TRUE(modems->wait_count("CMGD 0 ", 123));
  EXPECT_GE(count("Max messages per session exceeded, 101!"), 1u);
  std::vector<std::string> deleted = modems->events("CMGD 0 ");
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(std::unique(deleted.begin(), deleted.end()), deleted.end()) << "each deleted once";
  ASSERT_TRUE(centre->wait_count(lp::Kind::kSubmit, 121, kWaitMs));
  const std::vector<std::string> texts = delivered();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "bulk"), 120) << "none lost, none twice";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "hello"), 0) << "our own copies stay ours";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "@$_\xe4"), 1) << "GSM text arrives intact";
  EXPECT_EQ(modems->count("CMGD 1 "), 1u);
  EXPECT_GE(count("parse error at offset") + count("non-hex digit"), 1u);
}

// The deletion rule: a message refused for now (17, the total queue full) stays in the modem and is
// offered again; one refused for good (11, an empty text on REJECT_EMPTY) is deleted.
TEST_F(GsmModem, KeepsWhatWasRefusedForNow) {
  START(2, 0,
        "CONNECTOR gsm "
        "<\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY0\nPOLLRECEIVE=1\nFORCE_DESTADDR_"
        "IN=4670999\nROUTE=out\n>\n"
        "CONNECTOR empty "
        "<\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY1\nPOLLRECEIVE=1\nFORCE_DESTADDR_"
        "IN=4670999\n"
        "ROUTE=out\nREJECT_EMPTY=1\nIGNOREMAXTOTALQUEUESIZE=1\n>\n"
        "CONNECTOR parked <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=0\nADDRESS=127.0.0.1:9\n>\n");
  send("parked", entry(8, "12345", "parked"));
  send("parked", entry(9, "12345", "parked"));
  connectors_set_maxtotalqueuesize(1, 0);  // the parked entries are more than it takes
  modems->deliver(0, 1, R"({"number": "+46700000003", "text": "later"})");
  modems->deliver(1, 1, R"({"number": "+46700000004", "text": ""})");

  EXPECT_TRUE(modems->wait_count("CMGD 1 ", 1)) << "refused for good: deleted";
  ASSERT_TRUE(modems->wait_count("HEARD 0 AT+CMGL=4", 3));
  EXPECT_EQ(modems->count("CMGD 0 "), 0u) << "refused for now: kept, offered at each poll";
  EXPECT_GE(count("refused for now (17), kept in the modem"), 2u);
  connectors_set_maxtotalqueuesize(0, 0);
  EXPECT_TRUE(modems->wait_count("CMGD 0 ", 1));
  EXPECT_TRUE(centre->wait_count(lp::Kind::kSubmit, 1, kWaitMs));
  EXPECT_EQ(delivered(), std::vector<std::string>{"later"});
}

// The deletion rule for a message the store does not take (1): it stays in the modem and is
// offered again at each poll, never deleted while the store refuses.
TEST_F(GsmModem, KeepsWhatTheStoreRefused) {
  persistfiles = 1;
  qe_db_setbackend(BACKEND_TC);  // its file is not open: every save fails
  store_refuses = true;
  START(1, 0,
        "CONNECTOR gsm "
        "<\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY0\nPOLLRECEIVE=1\nFORCE_DESTADDR_"
        "IN=4670999\nROUTE=out\n>\n");
  modems->deliver(0, 1, R"({"number": "+46700000006", "text": "unsaved"})");
  EXPECT_TRUE(wait_for([&] { return count("refused for now (1), kept in the modem") >= 2; }));
  EXPECT_EQ(modems->count("CMGD 0 "), 0u);
  EXPECT_TRUE(delivered().empty());
}

// A modem on TCP (ADDRESS): connected by the core, sending and polling as on a line.
TEST_F(GsmModem, ModemOnTcp) {
  START(0, 1,
        "CONNECTOR tcp "
        "<\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:@PORT0\nPOLLRECEIVE="
        "1\nFORCE_DESTADDR_IN=4670999\n"
        "ROUTE=out\n>\n");
  modems->deliver(0, 2, R"({"number": "+46700000005", "text": "over tcp"})");
  send("tcp", entry(1, "12345", "to tcp"));
  EXPECT_TRUE(modems->wait_count("SUBMIT 0 ", 1));
  EXPECT_EQ(field(modems->events("SUBMIT 0 ").at(0), "text"), "to tcp");
  EXPECT_TRUE(modems->wait_count("CMGD 0 ", 2));
  EXPECT_TRUE(centre->wait_count(lp::Kind::kSubmit, 2, kWaitMs));
}

// Four instances on four lines, each sending and polling at once (the concurrency that
// scripts/test --tsan looks at).
TEST_F(GsmModem, FourLinesAtOnce) {
  std::string sections;
  for (int m = 0; m < 4; m++) {
    sections += "CONNECTOR gsm" + std::to_string(m) +
                " <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=@PTY" + std::to_string(m) +
                "\nPOLLRECEIVE=1\nFORCE_DESTADDR_IN=4670999\nROUTE=out\n>\n";
  }
  START(4, 0, sections);
  for (int m = 0; m < 4; m++) {
    modems->deliver(m, 5, R"({"number": "+4670000000", "text": "in"})");
    for (int i = 0; i < 5; i++) {
      send(("gsm" + std::to_string(m)).c_str(), entry(100 * m + i, "12345", "out"));
    }
  }
  EXPECT_TRUE(modems->wait_count("SUBMIT ", 20));
  EXPECT_TRUE(modems->wait_count("CMGD ", 20));
  EXPECT_TRUE(centre->wait_count(lp::Kind::kSubmit, 20, kWaitMs));
  for (int m = 0; m < 4; m++) {
    const std::string name = "gsm" + std::to_string(m);
    EXPECT_TRUE(wait_for([&] { return events(name.c_str(), " SEND OK") == 5; })) << name;
  }
}

}  // namespace
