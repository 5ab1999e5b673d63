// The connector core from submission to finishing, every thread real: 100 000 messages received
// by an incoming connector's instance (connector_handle_received, as a driver's reader hands them
// over, from four submitting threads), routed by the connector's ROUTE and queued on an outgoing
// connector of four instances, sent by their session threads in the test line protocol over
// loopback TCP to a message centre (the test peer, one thread, answering at once), and finished
// by their reader threads when the answers come back.
//
// Runs: window 10 and 100 (WINDOWSIZE), the memory store and LevelDB persistence (every entry
// saved while queued and removed once finished). Each configuration runs at full speed, then
// paced at half the rate it reached. Two more rows run both connectors under the connection state
// machine (CSM): the outgoing instances read their answers in their own event loops, without
// reader threads.
//  - items_per_second: messages finished per second, from the first submission to the last finish.
//  - allocs_per_msg: allocations of the whole process per message, the test driver's and the
//    centre's included (the line protocol's texts and maps are theirs, not the core's).
//  - p50_us, p99_us: latency of one message from its submission to its finishing (the reader has
//    handled its answer). At full speed the queue holds the backlog, so these are mostly queueing
//    time; paced at half the peak they are the road's own.
// No log manager runs (event and debug lines cost nothing beyond their level tests), the route
// log and delivery reports are off, the entries ask for no report.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allocs.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "scratch.h"
#include "server/kytd.h"
#include "serverstate.h"
#include "support/linedriver.h"
#include "support/linepeer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace lp = kyt::test::lineproto;

constexpr int kMessages = 100000;
constexpr int kSubmitters = 4;

const int where = kyt::bench::say_where(
    "store", "tmpfs: LevelDB writes cost memory copies here, not a disk's flushes");

// Peak rates reached per (window, persistence), for the paced runs.
std::map<std::pair<int, int>, double> &peaks() {
  static std::map<std::pair<int, int>, double> m;
  return m;
}

struct Road {
  std::string scratch;
  dynconf3_t *conf = nullptr;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connectorchild_t *receiver = nullptr;
  std::unique_ptr<kyt::test::LinePeer> centre;
  std::vector<Clock::time_point> submitted;
  std::vector<int64_t> latency_ns;
  std::atomic<int> finished{0};
  std::atomic<int> unknown{0};

  bool start(int window, bool persist, bool csm) {
    std::string pattern = kyt::bench::temp_base() + "/kyt-core-bench-XXXXXX";
    scratch = mkdtemp(pattern.data());
    spooldir = scratch.data();
    persistfiles = persist ? 1 : 0;
    list_register_defaults();
    dorv_init_options();
    ovkthread_init();
    connector_init();
    centre = std::make_unique<kyt::test::LinePeer>(kyt::test::LinePeer::Role::kCentre);
    centre->set_counting_only(true);
    kyt::test::LinePeerRule named;
    named.id_from_text = true;
    centre->set_rule(lp::Kind::kSubmit, named);
    std::ofstream(scratch + "/server.cfg")
        << "IDWINDOW=10000\nROUTELOGSIZE=0\n"
           "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=0\nADDRESS=127.0.0.1:9\n"
           "ROUTE=out\n"
        << (csm ? "CSM=1\n" : "")
        << ">\n"
           "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=4\nWINDOWSIZE="
        << window << "\nADDRESS=127.0.0.1:" << centre->port()
        << "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\nDLR_SUPPORT=0\n"
           "STATIC=1\nPERSISTENT_INSTANCES=4\n"
        << (csm ? "CSM=1\n" : "") << ">\n";
    setenv("KYTDIR", scratch.c_str(), 1);
    dynconf3_init();
    conf = dynconf3_new();
    if (!conf || qe_seqno_init(conf, BACKEND_LEVELDB) != 0) return false;
    if (persist) {
      qe_db_setbackend(BACKEND_LEVELDB);
      if (qe_db_init() != 0) return false;
    }
    if (connector_createall(conf, 0, 0) != 0) return false;
    connector_conf_unpin();
    in = connector_getbyname("in");
    out = connector_getbyname("out");
    if (!in || !out) return false;
    receiver = connector_createchild(in);
    submitted.assign(kMessages, Clock::time_point{});
    latency_ns.assign(kMessages, -1);
    kyt::test::LineDriverOptions options;
    options.answered = [this](connectorchild_t *, const lp::Line &answer) {
      const auto now = Clock::now();
      char *end = nullptr;
      const long i = std::strtol(answer.id.c_str(), &end, 10);
      if (answer.status != 0 || end == answer.id.c_str() || i < 0 || i >= kMessages) {
        unknown++;
        return;
      }
      latency_ns[i] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - submitted[i]).count();
      finished.fetch_add(1, std::memory_order_release);
    };
    kyt::test::linedriver_install(out, std::move(options));
    connector_start_threads();
    // The sessions are up and logged in before the first message: the figures leave out the
    // instances' start.
    for (int wait = 0; wait < 1000; wait++) {
      int bound = 0;
      for (int i = 0; i < 4; i++) {
        connectorchild_t *cc = connector_getchild(out, i);
        bound += cc && cc_getstate(cc) == OVKTHREADSTATE_BOUND;
      }
      if (bound == 4) return true;
      xpause(10);
    }
    return false;
  }

  // Submits every message from kSubmitters threads; `rate` messages per second in all (0: as
  // fast as they go). False when one was refused.
  bool submit(double rate) {
    std::atomic<bool> refused{false};
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (int t = 0; t < kSubmitters; t++) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kMessages; i += kSubmitters) {
          if (rate > 0) {
            const auto due = begin + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate));
            std::this_thread::sleep_until(due);
          }
          const std::string text = std::to_string(i);
          submitted[i] = Clock::now();
          QE *qe = connector_createqe(receiver);
          qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
          qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
          qe_option_add(qe, DORV_KEY_MESSAGE, text.c_str());
          if (connector_handle_received(receiver, qe, nullptr, nullptr) != 0) refused = true;
        }
        connector_conf_unpin();
      });
    }
    for (auto &t : threads) t.join();
    return !refused;
  }

  bool wait_finished(int seconds) const {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (finished.load(std::memory_order_acquire) < kMessages && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return finished.load() == kMessages;
  }

  void stop() {
    connectors_clear();
    for (int i = 0; i < 500 && ovkthread_running() > 0; i++) xpause(10);
    ovkthread_joinzombies();
    kyt::test::linedriver_uninstall(out);
    connector_init();
    centre.reset();
    kyt::bench::release_server_state(conf, scratch);
  }
};

// Arguments: window, persistence (0 memory, 1 LevelDB), paced at half the peak (0 full speed),
// the connection state machine (1) or reader threads (0).
void BM_Core(benchmark::State &state) {
  const int window = static_cast<int>(state.range(0));
  const bool persist = state.range(1) != 0;
  const bool half = state.range(2) != 0;
  const bool csm = state.range(3) != 0;
  double rate = 0;
  if (half) {
    auto it = peaks().find({window, state.range(1)});
    if (it == peaks().end()) {
      state.SkipWithError("no full-speed run before");
      return;
    }
    rate = it->second / 2;
  }
  Road road;
  for (auto _ : state) {
    if (!road.start(window, persist, csm)) {
      state.SkipWithError("could not start");
      road.stop();
      return;
    }
    const long allocs_before = kyt::bench::allocations();
    const auto begin = Clock::now();
    if (!road.submit(rate)) state.SkipWithError("a submission was refused");
    state.counters["submit_ms"] =
        std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!road.wait_finished(120)) state.SkipWithError("not every message was finished");
    const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(secs);
    std::vector<int64_t> lat = road.latency_ns;
    std::sort(lat.begin(), lat.end());
    const auto pct = [&](double p) {
      return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))] / 1000.0;
    };
    state.counters["allocs_per_msg"] =
        static_cast<double>(kyt::bench::allocations() - allocs_before) / kMessages;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = lat.back() / 1000.0;
    state.counters["offered_per_s"] = rate;
    state.counters["connections"] = road.centre->connections();
    if (road.unknown > 0) state.SkipWithError("answers that matched no message");
    if (!half && !csm) peaks()[{window, state.range(1)}] = kMessages / secs;
    road.stop();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
}
BENCHMARK(BM_Core)
    ->ArgNames({"window", "leveldb", "half", "csm"})
    ->Args({10, 0, 0, 0})
    ->Args({10, 0, 1, 0})
    ->Args({100, 0, 0, 0})
    ->Args({100, 0, 1, 0})
    ->Args({10, 1, 0, 0})
    ->Args({10, 1, 1, 0})
    ->Args({100, 1, 0, 0})
    ->Args({100, 1, 1, 0})
    ->Args({10, 0, 0, 1})
    ->Args({100, 0, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
