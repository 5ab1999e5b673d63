// The SMPP client session at full speed: an OUTGOING SMPP connector of four instances with a
// window of 100 sends 100 000 entries queued in memory to a sink message centre built on
// libsmpp34 (smppsink.h, answering at once), every thread real on loopback TCP: the session
// threads build and push submit_sm through the window, the reader threads decode the
// submit_sm_resp and finish the entries.
//  - items_per_second: entries finished per second, from the release of the queue to the last
//    entry finished (its answer handled, nothing left outstanding).
//  - allocs_per_msg: allocations of the whole process per entry while they are sent (the sink's
//    included; the entries themselves are made before).
// No log manager runs, the route log and delivery reports are off, the entries ask for no report.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "allocs.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "scratch.h"
#include "server/kytd.h"
#include "serverstate.h"
#include "smppsink.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kInstances = 4;

struct Road {
  std::string scratch;
  dynconf3_t *conf = nullptr;
  connector_t *out = nullptr;
  std::unique_ptr<kyt::bench::SmppSink> sink;

  bool start(int window) {
    std::string pattern = kyt::bench::temp_base() + "/kyt-smpp-bench-XXXXXX";
    scratch = mkdtemp(pattern.data());
    spooldir = scratch.data();
    persistfiles = 0;
    list_register_defaults();
    dorv_init_options();
    ovkthread_init();
    connector_init();
    sink = std::make_unique<kyt::bench::SmppSink>();
    if (sink->port() == 0) return false;
    std::ofstream(scratch + "/server.cfg")
        << "IDWINDOW=10000\nROUTELOGSIZE=0\n"
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES="
        << kInstances << "\nWINDOWSIZE=" << window << "\nADDRESS=127.0.0.1:" << sink->port()
        << "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\nDLR_SUPPORT=0\n"
           "STATIC=1\nPERSISTENT_INSTANCES="
        << kInstances << "\n>\n";
    setenv("KYTDIR", scratch.c_str(), 1);
    dynconf3_init();
    conf = dynconf3_new();
    if (!conf || qe_seqno_init(conf, BACKEND_LEVELDB) != 0) return false;
    if (connector_createall(conf, 0, 0) != 0) return false;
    connector_conf_unpin();
    out = connector_getbyname("out");
    if (!out) return false;
    connector_start_threads();
    for (int wait = 0; wait < 1000; wait++) {
      if (bound() == kInstances) return true;
      xpause(10);
    }
    return false;
  }

  int bound() const {
    int n = 0;
    for (int i = 0; i < kInstances; i++) {
      connectorchild_t *cc = connector_getchild(out, i);
      n += cc && cc_getstate(cc) == OVKTHREADSTATE_BOUND;
    }
    return n;
  }

  // Queued and held: the instances take none until release().
  void queue() {
    connector_setflags(out, 0, CONNECTOR_FLAG_HOLD);
    for (int i = 0; i < kMessages; i++) {
      QE *qe = qe_create();
      const std::string id = std::to_string(1000000 + i);
      qe_set_id(qe, 1000000 + i, id.c_str());
      qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
      qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
      qe_option_add(qe, DORV_KEY_MESSAGE, "a benchmark message of some forty bytes");
      connector_addqe(out, qe);
    }
  }

  void release() {
    connector_clearflags(out, 0, CONNECTOR_FLAG_HOLD);
    connector_wakeup(out, CSM_EVENT_ENTRY_IN_QUEUE);
  }

  // Every entry answered and finished: nothing queued, current or outstanding.
  bool drained() const {
    if (sink->submits() < kMessages || connector_queuesize(out, 0, 0) != 0) return false;
    for (int i = 0; i < kInstances; i++) {
      connectorchild_t *cc = connector_getchild(out, i);
      if (!cc) continue;
      kyt::MutexLock guard(cc->opssent_lock);
      if (pbuf_size(cc->opssent) != 0) return false;
    }
    return true;
  }

  bool wait_finished(int seconds) const {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!drained() && Clock::now() < until) xpause(1);
    return drained();
  }

  void stop() {
    connectors_clear();
    for (int i = 0; i < 500 && ovkthread_running() > 0; i++) xpause(10);
    ovkthread_joinzombies();
    connector_init();
    sink.reset();
    kyt::bench::release_server_state(conf, scratch);
  }
};

// Argument: the window (WINDOWSIZE).
void BM_SmppOut(benchmark::State &state) {
  const int window = static_cast<int>(state.range(0));
  Road road;
  for (auto _ : state) {
    if (!road.start(window)) {
      state.SkipWithError("could not start");
      road.stop();
      return;
    }
    road.queue();
    const long allocs_before = kyt::bench::allocations();
    const auto begin = Clock::now();
    road.release();
    if (!road.wait_finished(120)) state.SkipWithError("not every entry was finished");
    const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(secs);
    state.counters["allocs_per_msg"] =
        static_cast<double>(kyt::bench::allocations() - allocs_before) / kMessages;
    state.counters["connections"] = static_cast<double>(road.sink->connections());
    if (road.sink->errors() > 0) state.SkipWithError("the sink could not unpack a PDU");
    road.stop();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
}
BENCHMARK(BM_SmppOut)
    ->ArgNames({"window"})
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
