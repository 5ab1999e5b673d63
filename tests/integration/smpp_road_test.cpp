// The road of SMPP messages through a real kytd: a client of smpp-in submits, the message centre
// behind smsc-out receives, its receipts come back to the client.
#include <gtest/gtest.h>

#include <string>

#include "support/smpproad.h"

namespace {

using kyt::test::SmppRoad;

TEST(SmppRoad, FewMessages) {
  SmppRoad road;
  ASSERT_TRUE(road.start());
  auto alice = road.client();
  ASSERT_EQ(alice->bind("a", "alice", road.password("alice")), 0) << alice->output();
  const auto answers = alice->submit_many(
      "a", 10,
      R"({"source_addr":"4670000001","destination_addr":"4670000{n}","registered_delivery":1,)"
      R"("short_message":"text {n}"})");
  ASSERT_EQ(answers.size(), 10u) << alice->output();
  EXPECT_TRUE(road.centre()->wait_count("rx", "submit_sm", 10));
  EXPECT_TRUE(alice->wait_count("pdu", "deliver_sm", 10)) << road.log();
  EXPECT_EQ(road.stop(), 0);
}

}  // namespace
