// The flood filter end to end: connectors made from their sections (FLOOD and NOTIFY read by the
// configuration pass), a client of the test line protocol submitting to an incoming connector, a
// message centre on loopback taking both the traffic and the operators' notification.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connector/connectorconnect.h"
#include "connector/connectorcreate.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/seqno.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace {

using kyt::test::LinePeer;
using kyt::test::lineproto::Kind;

class FloodSession : public kyt::test::ConnectorFixture,
                     public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);  // sessions read and wait on the real clocks
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    dorv_init_options();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    qeinfo_db_setbackend(BACKEND_LEVELDB);
  }

  void TearDown() override {
    client.reset();
    centre.reset();
    connectors_clear();
    kyt::test::eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    for (connector_t *c : {in, out, alerts}) kyt::test::linedriver_uninstall(c);
    connector_init();
    routelog_destroy();
    qeinfo_db_setbackend(BACKEND_TC);
    qe_seqno_shutdown();
    store.reset();
    if (conf) dynconf3_discard(conf);
    conf = nullptr;
    dynconf3_destroy();
    unsetenv("KYTDIR");
    persistfiles = 1;
    connector_set_gentleclose_wait(0);
    dorv_options_shutdown();
    ConnectorFixture::TearDown();
  }

  // Both outgoing connectors deliver to the centre; the incoming one floods after `flood`.
  void start(const std::string &flood) {
    persistfiles = 0;
    centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
    const int in_port = kyt::test::free_tcp_port();
    const std::string to_centre = "ADDRESS=127.0.0.1:" + std::to_string(centre->port()) +
                                  "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\nDLR_SUPPORT=0\n";
    const std::string cfg =
        "IDWINDOW=10000\n"
        "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
        std::to_string(in_port) + "\nROUTE=out\nFLOOD=" + flood +
        "\nNOTIFY=FLOOD:60:alerts:999:SOURCEADDR=Ops\n>\n"
        "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n" +
        to_centre +
        ">\n"
        "CONNECTOR alerts <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n" +
        to_centre + ">\n";
    kyt::test::write_file(kytdir.file("server.cfg"), cfg);
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr) << cfg;
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    ASSERT_EQ(routelog_init(conf), 0);
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    connector_conf_unpin();
    in = connector_getbyname("in");
    out = connector_getbyname("out");
    alerts = connector_getbyname("alerts");
    ASSERT_TRUE(in && out && alerts);
    kyt::test::LineDriverOptions receiving;
    receiving.receive = true;
    kyt::test::linedriver_install(in, receiving);
    kyt::test::linedriver_install(out);
    kyt::test::linedriver_install(alerts);
    connector_start_threads();
    client = std::make_unique<LinePeer>(LinePeer::Role::kClient, in_port);
    ASSERT_TRUE(client->connected());
    const auto answer = client->wait_answer(client->send_login("alice", "pw"));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 0);
  }

  // The status the client is answered for one message to `to`.
  int submit(const std::string &to) {
    const auto answer = client->wait_answer(client->send_submit(to, "4671000000", "hi"));
    return answer ? answer->status : -1;
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::test::QeStore> store;
  std::unique_ptr<LinePeer> centre;
  std::unique_ptr<LinePeer> client;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connector_t *alerts = nullptr;
};

// Three messages to one destination pass, the fourth within the minute is refused with 8, the
// operators hear of it through "alerts" and the session ends once its answers are out. 60:3 and
// 1m:3 mean the same.
TEST_P(FloodSession, TheFourthIsRefusedNotifiedAndEndsTheSession) {
  start(GetParam());
  EXPECT_EQ(submit("4670001"), 0);
  EXPECT_EQ(submit("4670002"), 0);
  EXPECT_EQ(submit("4670001"), 0);
  EXPECT_EQ(submit("4670001"), 0);
  EXPECT_EQ(submit("4670001"), 8);
  EXPECT_TRUE(client->wait_closed()) << "the session ends after its answers";
  const auto note = [&] {
    for (const auto &l : centre->lines()) {
      if (l.parsed && l.line.kind == Kind::kSubmit && l.line.to == "999") return l.line;
    }
    return kyt::test::lineproto::Line{};
  };
  EXPECT_TRUE(kyt::test::eventually([&] { return note().to == "999"; }));
  EXPECT_EQ(note().text, "Flooding by alice on (in,0) to destination 4670001.\n");
  EXPECT_EQ(note().from, "Ops");
  EXPECT_TRUE(centre->wait_count(Kind::kSubmit, 5)) << "four passed and one notification";
}

INSTANTIATE_TEST_SUITE_P(Values, FloodSession, ::testing::Values("60:3", "1m:3"));

}  // namespace
