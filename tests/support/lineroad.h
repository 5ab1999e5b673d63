// One road of line-protocol messages through the connector core, real clocks and threads: a
// client logged in to an incoming line connector whose routing list decides, outgoing line
// connectors each to a scripted centre of its own, and what the centres received.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/url.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/storesettings.h"
#include "policy/dlrtype.h"
#include "policy/routelisttype.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/qestore.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace kyt::test {

class LineRoad : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    // Sessions read with deadlines: the real clocks.
    xtime_set_clocks(nullptr, nullptr);
    connector_set_timing(&kPatient);
    open_installation(kytdir);
    ASSERT_NE(configure_installation(kytdir, conf, ""), nullptr);
    ASSERT_NO_FATAL_FAILURE(open_queue_state(conf, store));
    persistfiles = 0;
  }

  void TearDown() override {
    client.reset();
    connectors_clear();
    connector_init();
    for (connector_t *c : installed) linedriver_uninstall(c);
    centres.clear();
    ConnectorFixture::TearDown();
    cmr_destroy();
    routelist_shutdown();
    dlr_cache_clear();
    close_queue_state(conf, store);
  }

  // An outgoing line connector to its own scripted centre.
  connector_t *outgoing(const char *name) {
    auto centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
    connector_t *c = make(name, CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
    const std::string url = "127.0.0.1:" + std::to_string(centre->port());
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      connector_option_add(c, DORV_KEY_USERNAME, "kyt");
      connector_option_add(c, DORV_KEY_PASSWORD, "secret");
    });
    linedriver_install(c);
    installed.push_back(c);
    connector_set_instances(c, 1);
    centres[name] = std::move(centre);
    return c;
  }

  // The incoming connector "in" (a line-protocol centre that routes what it receives) whose own
  // routing list holds `lines`, its configuration changed further by `change` and its flags set
  // to `flags`; a client logged in to it.
  void incoming(const std::string &lines,
                const std::function<void(connectorconf_t *)> &change = nullptr, int flags = 0) {
    write_file(kytdir.file("in.txt"), lines);
    const int port = free_tcp_port();
    in = make("in", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
    const std::string url = "127.0.0.1:" + std::to_string(port);
    reconfigure(in, [&](connectorconf_t *cf) {
      cf->full_url = url_create(url.c_str());
      cf->routelist = routelist_load(nullptr, "in.txt");
      if (change) change(cf);
    });
    ASSERT_EQ(routelist_loadall(), 1);
    if (flags) connector_setflags(in, 0, flags);
    LineDriverOptions options;
    options.receive = true;
    linedriver_install(in, options);
    installed.push_back(in);
    connector_set_instances(in, 1);
    connector_start_threads();
    eventually([&] {
      client = std::make_unique<LinePeer>(LinePeer::Role::kClient, port);
      return client->connected();
    });
    ASSERT_TRUE(client->connected());
    const int trn = client->send_login("alice", "pw");
    const auto answer = client->wait_answer(trn);
    ASSERT_TRUE(answer && answer->status == 0);
  }

  // Submits `text` to `to` and waits for the answer (so routing happens in this order).
  void submit(const char *to, const std::string &text, const char *from = "4670000000") {
    const int trn = client->send_submit(to, from, text);
    const auto answer = client->wait_answer(trn);
    ASSERT_TRUE(answer) << text;
    EXPECT_EQ(answer->status, 0) << text;
  }

  // The texts `name`'s centre received, once it has `n` of them, each with its source when that
  // is not `source`.
  std::vector<std::string> received(const char *name, size_t n, const std::string &source) {
    LinePeer &centre = *centres[name];
    EXPECT_TRUE(centre.wait_count(lineproto::Kind::kSubmit, static_cast<int>(n), 4000)) << name;
    std::vector<std::string> texts;
    for (const auto &l : centre.lines()) {
      if (!l.parsed || l.line.kind != lineproto::Kind::kSubmit) continue;
      texts.push_back(l.line.from == source ? l.line.text : l.line.text + " from " + l.line.from);
    }
    return texts;
  }

  TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<QeStore> store;
  connector_t *in = nullptr;
  std::vector<connector_t *> installed;
  std::map<std::string, std::unique_ptr<LinePeer>> centres;
  std::unique_ptr<LinePeer> client;
};

}  // namespace kyt::test
