// Connector tests: a log manager that writes every line (levels DEBUG2), the thread registry, an
// empty connector registry cleared after each test, and the short waits of instance control.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "connector/connectorcontrol.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/driver.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "support/csmpasses.h"
#include "support/logfixture.h"
#include "support/timing.h"

namespace kyt::test {

class ConnectorFixture : public ::testing::Test {
 protected:
  // Ten checks 20 ms apart for a refresh, ten rounds of 20 ms at shutdown: for waits that are
  // meant to run out.
  static constexpr connector_timing_t kFast = {10, 20, 10, 20, 10};
  // Up to five seconds: for waits that are meant to end early, even on a loaded machine.
  static constexpr connector_timing_t kPatient = {250, 20, 250, 20, 10};

  void SetUp() override {
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = XLOG_DEBUG2;
    s.connector_loglevel = XLOG_DEBUG2;
    s.dlr_loglevel = XLOG_DEBUG2;
    log.apply(s);
    list_register_defaults();
    ovkthread_init();
    connector_init();
    connector_set_timing(&kFast);
  }

  void TearDown() override {
    connectors_clear();
    connector_set_timing(nullptr);
    connector_conf_unpin();
  }

  // A registered connector of that direction and protocol.
  connector_t *make(const char *name, int type = CONNECTOR_TYPE_OUTGOING,
                    protocol_t protocol = PROTOCOL_SMPP) {
    connector_t *c = connector_create(name);
    c->type = type;
    connector_set_protocol(c, protocol, 0);
    connector_add(c);
    return c;
  }

  // A new configuration of the connector, changed by `change`, published at once.
  template <class Change>
  static void reconfigure(connector_t *c, Change change) {
    change(connector_conf_begin(c));
    connector_conf_publish(c);
    connector_conf_unpin();
  }

  // Lines of a connector's event log that contain `what`.
  size_t events(const char *connector, const std::string &what) const {
    size_t n = 0;
    for (const std::string &l : log.lines(std::string("connector.") + connector)) {
      n += l.find(what) != std::string::npos;
    }
    return n;
  }

  // The entry ids a connector's event lines of that kind (" SEND OK", say) name, with their
  // counts; the sum of the counts; a wait of up to `ms` for that sum to reach `n`.
  std::map<std::string, int> finished(const std::string &what,
                                      const char *connector = "out") const {
    std::map<std::string, int> ids;
    for (const std::string &l : log.lines(std::string("connector.") + connector)) {
      if (l.find(what) == std::string::npos) continue;
      const size_t at = l.find(" 001:");
      if (at == std::string::npos) continue;
      const size_t end = l.find(' ', at + 5);
      ids[l.substr(at + 5, end == std::string::npos ? end : end - at - 5)]++;
    }
    return ids;
  }
  size_t finished_total(const std::string &what, const char *connector = "out") const {
    size_t n = 0;
    for (const auto &[id, k] : finished(what, connector)) n += static_cast<size_t>(k);
    return n;
  }
  bool wait_finished(const std::string &what, size_t n) const {
    return kyt::test::eventually([&] { return finished_total(what) >= n; });
  }
  // Polls `pred` until it holds or the tests' deadline passed (timing.h); its last answer.
  template <class Pred>
  static bool eventually(Pred pred) {
    return kyt::test::eventually(pred);
  }

  // Lines of the debug file (every level) that contain `text`.
  std::vector<std::string> lines_with(const std::string &text) const {
    std::vector<std::string> out;
    for (const std::string &line : log.lines("debug")) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  size_t count(const std::string &text) const { return lines_with(text).size(); }
  // The events a state machine logged taking, oldest first.
  std::vector<int> csm_events(const void *csm) const {
    char tag[64];
    snprintf(tag, sizeof tag, "csm at %p in state", csm);
    std::vector<int> out;
    for (const std::string &line : lines_with(tag)) {
      const size_t at = line.find("got event ");
      if (at != std::string::npos) out.push_back(std::atoi(line.c_str() + at + 10));
    }
    return out;
  }
  // The states the passes of a state machine's instance (its name, "(out,0)") began in, oldest
  // first, one per pass.
  std::vector<std::string> csm_pass_states(const std::string &instance) const {
    return kyt::test::csm_pass_states(lines_with(instance + " enter with csm at"), false);
  }
  // The state an instance's machine is in (-1 without one), and the states the instance's passes
  // began in with repeats of one state folded.
  static int csm_state_of(connectorchild_t *cc) {
    int s = -1;
    if (cc) csm_peek(cc->csm, &s, nullptr);
    return s;
  }
  std::vector<std::string> csm_folded_states(const std::string &instance) const {
    return kyt::test::csm_pass_states(lines_with(instance + " enter with csm at"));
  }
  // Lines of the general file (INFO and worse) that contain `text`.
  size_t count_general(const std::string &text) const {
    size_t n = 0;
    for (const std::string &line : log.lines("general")) n += line.find(text) != std::string::npos;
    return n;
  }

  LogFixture log;
};

}  // namespace kyt::test
