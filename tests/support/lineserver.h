// A ServerFixture whose connectors speak the test line protocol on the real clocks: sessions wait
// patiently (kPatient), a closing session lets its last answers out for half a second, and a
// scripted centre and a client take the roles of the peers. The peers are closed before the
// connectors, the drivers uninstalled after them.
//
//   class MyTest : public kyt::test::LineServer {};
//   TEST_F(MyTest, X) {
//     centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
//     load("CONNECTOR in <\n...>\nCONNECTOR out <\n...>\n");
//     line("in", true);
//     line("out");
//     connector_start_threads();
//     ASSERT_NO_FATAL_FAILURE(log_in(in_port));
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "connector/connectorconnect.h"
#include "connector/connectorthread.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/serverfixture.h"

namespace kyt::test {

class LineServer : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
  }

  void TearDown() override {
    client.reset();
    centre.reset();
    ServerFixture::TearDown();
    // By address: the connectors are gone already.
    for (const connector_t *c : lined) linedriver_uninstall(c);
    lined.clear();
    connector_set_gentleclose_wait(0);
    connector_set_connect_timing(nullptr);
  }

  // The connector `name` made by load(), speaking the line protocol; with `receiving`, what its
  // clients submit is received and routed.
  connector_t *line(const char *name, bool receiving = false) {
    connector_t *c = connector_getbyname(name);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return nullptr;
    LineDriverOptions options;
    options.receive = receiving;
    linedriver_install(c, options);
    lined.push_back(c);
    return c;
  }

  // `client` connected to `port` (the listener may still be starting) and logged in as `user`.
  void log_in(int port, const char *user = "alice", const char *password = "pw") {
    eventually([&] {
      client = std::make_unique<LinePeer>(LinePeer::Role::kClient, port);
      return client->connected();
    });
    ASSERT_TRUE(client->connected()) << port;
    const auto answer = client->wait_answer(client->send_login(user, password));
    ASSERT_TRUE(answer.has_value()) << user;
    ASSERT_EQ(answer->status, 0) << user;
  }

  std::unique_ptr<LinePeer> centre;
  std::unique_ptr<LinePeer> client;
  std::vector<const connector_t *> lined;
};

}  // namespace kyt::test
