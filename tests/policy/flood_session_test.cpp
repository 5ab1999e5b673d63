// The flood filter end to end: connectors made from their sections (FLOOD and NOTIFY read by the
// configuration pass), a client of the test line protocol submitting to an incoming connector, a
// message centre on loopback taking both the traffic and the operators' notification.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connector/connectortype.h"
#include "support/linepeer.h"
#include "support/lineserver.h"
#include "support/loopback.h"

namespace {

using kyt::test::LinePeer;
using kyt::test::lineproto::Kind;

class FloodSession : public kyt::test::LineServer,
                     public ::testing::WithParamInterface<const char *> {
 protected:
  // Both outgoing connectors deliver to the centre; the incoming one floods after `flood`.
  void start(const std::string &flood) {
    centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
    const int in_port = kyt::test::free_tcp_port();
    const std::string to_centre = "ADDRESS=127.0.0.1:" + std::to_string(centre->port()) +
                                  "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\nDLR_SUPPORT=0\n";
    load(
        "IDWINDOW=10000\n"
        "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
        std::to_string(in_port) + "\nROUTE=out\nFLOOD=" + flood +
        "\nNOTIFY=FLOOD:60:alerts:999:SOURCEADDR=Ops\n>\n"
        "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n" +
        to_centre +
        ">\n"
        "CONNECTOR alerts <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n" +
        to_centre + ">\n");
    ASSERT_TRUE(line("in", true) && line("out") && line("alerts"));
    connector_start_threads();
    ASSERT_NO_FATAL_FAILURE(log_in(in_port));
  }

  // The status the client is answered for one message to `to`.
  int submit(const std::string &to) {
    const auto answer = client->wait_answer(client->send_submit(to, "4671000000", "hi"));
    return answer ? answer->status : -1;
  }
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
