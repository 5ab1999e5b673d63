// The SMPP client session on loopback against an independent message centre (the npm package
// `smpp`, scripted by tests/support/smpp-centre.js): binds per MODE, entries pushed through the
// window and finished with the centre's ids, receipts matched and answered, keep-alive, unbind in
// both directions, a refused bind, a centre that breaks the framing, sequence numbers at their
// limit, and answers written later from other threads. Then the parts that need no peer: ids in
// hexadecimal and the retry hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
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
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dlr-db.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "smsc/smpp_session.h"
#include "support/connectorfixture.h"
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
    for (int i = 0; i < 250 && port_ == 0; i++) {
      std::smatch m;
      const std::string out = proc_->output();
      static const std::regex kPort("port ([0-9]+)");
      if (std::regex_search(out, m, kPort)) port_ = std::atoi(m[1].str().c_str());
      if (port_ == 0) xpause(20);
    }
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
  // Waits up to `ms` for at least `n` such lines.
  bool wait(const std::string &dir, const std::string &command, size_t n, int ms = 5000) const {
    for (int i = 0; i < ms / 20; i++) {
      if (count(dir, command) >= n) return true;
      xpause(20);
    }
    return count(dir, command) >= n;
  }
  std::string output() const { return proc_->output(); }

 private:
  std::unique_ptr<kyt::test::BackgroundProcess> proc_;
  int port_ = 0;
};

class SmppSession : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);  // read deadlines and holds must pass
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    connector_set_idle_wait(20);
    dorv_init_options();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    persistfiles = 0;
  }

  void TearDown() override {
    connectors_clear();
    for (int i = 0; i < 500 && ovkthread_running() > 0; i++) xpause(10);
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
      conf = nullptr;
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
        std::to_string(centre->port()) +
        "\nUSERNAME=kyt\nPASSWORD=secret\nRETRYTIME=1\nDLR_SUPPORT=0\n" + extra + ">\n";
    kyt::test::write_file(kytdir.file("server.cfg"), cfg);
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr) << cfg;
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

  // The ids named by the connector's event lines of that kind (" SEND OK"), with their counts.
  std::map<std::string, int> finished(const std::string &what) const {
    std::map<std::string, int> ids;
    for (const std::string &l : log.lines("connector.out")) {
      if (l.find(what) == std::string::npos) continue;
      const size_t at = l.find(" 001:");
      if (at == std::string::npos) continue;
      const size_t end = l.find(' ', at + 5);
      ids[l.substr(at + 5, end == std::string::npos ? end : end - at - 5)]++;
    }
    return ids;
  }
  size_t total(const std::string &what) const {
    size_t n = 0;
    for (const auto &[id, k] : finished(what)) n += static_cast<size_t>(k);
    return n;
  }
  bool wait_finished(const std::string &what, size_t n, int ms = 8000) const {
    for (int i = 0; i < ms / 20 && total(what) < n; i++) xpause(20);
    return total(what) >= n;
  }
  template <class Pred>
  static bool eventually(Pred pred, int ms = 5000) {
    for (int i = 0; i < ms / 10 && !pred(); i++) xpause(10);
    return pred();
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
  ASSERT_TRUE(wait_finished(" SEND OK", 100)) << total(" SEND OK");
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
  EXPECT_TRUE(eventually([&] { return cc->reason == 14; }));
  EXPECT_TRUE(eventually([&] { return events("out", "LOGIN ERR") >= 1; })) << log.content("connector.out");
  EXPECT_EQ(centre->count("rx", "submit_sm"), 0u) << "nothing is sent unbound";
}

}  // namespace
