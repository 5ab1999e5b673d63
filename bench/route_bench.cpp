// Routing of received entries: the decision and the queueing step it hands them to
// (connector_doroute2 -> connector_addqe_and_log), the way a receiving thread routes an entry that
// passed the receipt checks. Entries are those of a typical submission (submission.h) without
// their ROUTE, so that the receiving connector's own ROUTE decides; no plug-ins, no routing list.
// Entries stay in memory (PERSISTFILES off); the message id comes from the id generator and the
// route-log record goes to the LevelDB status-info store, both in a temporary directory on the
// disk of $TMPDIR. 100 000 entries in all, made before the clock runs.
//
//  - ByConnectorRoute: the receiving connector's ROUTE names the outgoing connector.
//  - ByGroup: its ROUTE names an LB group of three members weighted 3, 1 and 4, each with a soft
//    queue limit far above what the run queues (so the check runs, the pause does not), each
//    selection written to the group's log.
//
//  - DecisionAlone/connector|group: connector_xroute2 alone, on one entry again and again (the
//    entries made for the run are freed unqueued).
//  - QueueingStepAlone: connector_addqe_and_log with the target given, for comparison: routing's
//    own share is the difference.
//
// With threads:8 every thread is an instance of the receiving connector routing its share of the
// entries at once. items_per_second counts routed entries; allocs_per_iter is per entry.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocs.h"
#include "connector/connectorgroup.h"
#include "connector/connectorqueue.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "scratch.h"
#include "server/kytd.h"
#include "submission.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kMaxThreads = 8;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

std::string scratch;
dynconf3_t *conf = nullptr;
connector_t *in = nullptr;
std::vector<std::vector<QE *>> work;  // per thread

connector_t *connector(const char *name, int type, int soft_limit) {
  connector_t *c = connector_create(name);
  c->type = type;
  connector_add(c);
  connector_createchild(c);
  if (soft_limit > 0) {
    connector_conf_begin(c)->maxqueuesize_soft = soft_limit;
    connector_conf_publish(c);
  }
  return c;
}

void start(const benchmark::State &state, const char *route) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-route-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  setenv("KYTLOGDIR", scratch.c_str(), 1);
  setenv("KYTDIR", scratch.c_str(), 1);
  spooldir = scratch.data();
  persistfiles = 0;
  logserver_alloc();
  list_register_defaults();
  dorv_init_options();
  ovkthread_init();
  connector_init();
  std::ofstream(scratch + "/server.cfg")
      << "IDWINDOW=10000\n"
         "CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=a:3\nCONNECTOR=b:1\nCONNECTOR=c:4\n>\n";
  dynconf3_init();
  conf = dynconf3_new();
  if (!conf || qe_seqno_init(conf, BACKEND_LEVELDB) != 0) std::abort();
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  if (qeinfo_db_init() != 0) std::abort();
  in = connector_create("smpp-in");
  in->type = CONNECTOR_TYPE_INCOMING;
  connector_add(in);
  connector_conf_begin(in);
  connector_option_add(in, DORV_KEY_ROUTE, route);
  connector_conf_publish(in);
  for (int i = 0; i < kMaxThreads; i++) connector_createchild(in);
  connector("smpp-out", CONNECTOR_TYPE_OUTGOING, 0);
  for (const char *name : {"a", "b", "c"}) {
    connector(name, CONNECTOR_TYPE_OUTGOING, 10 * kEntries);
  }
  connectorgroup_create_all(conf, 0);
  connector_conf_unpin();
  const int threads = state.threads();
  work.assign(static_cast<size_t>(threads), {});
  for (int t = 0; t < threads; t++) {
    for (int i = 0; i < kEntries / threads; i++) {
      QE *qe = qe_create();
      kyt::bench::fill_submission(qe);
      qe_option_delete(qe, DORV_KEY_ROUTE);
      work[static_cast<size_t>(t)].push_back(qe);
    }
  }
}

void start_connector(const benchmark::State &state) { start(state, "smpp-out"); }
void start_group(const benchmark::State &state) { start(state, "lb"); }

void stop(const benchmark::State &) {
  for (std::vector<QE *> &entries : work) {
    for (QE *qe : entries) qe_free0(qe);
  }
  work.clear();
  connectorgroups_cleanup();
  connectors_clear();
  dlr_cache_clear();
  qeinfo_db_shutdown();
  qe_seqno_shutdown();
  dynconf3_discard(conf);
  dynconf3_destroy();
  dorv_options_shutdown();
  logserver_free();
  spooldir = nullptr;
  persistfiles = 1;
  std::filesystem::remove_all(scratch);
}

// Each thread queues its share of the entries with `step` (an instance of the receiving connector,
// an entry; 0 when queued).
template <class Step>
void queue_all(benchmark::State &state, Step step) {
  const size_t me = static_cast<size_t>(state.thread_index());
  connectorchild_t *cc = connector_getchild(in, static_cast<int>(me));
  std::vector<QE *> &mine = work[me];
  size_t next = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (step(cc, mine[next++]) != 0) {
        state.SkipWithError("not queued");
        break;
      }
    }
  }
  connector_conf_unpin();
  mine.clear();
  state.SetItemsProcessed(state.iterations());
}

void BM_Route(benchmark::State &state) {
  queue_all(state,
            [](connectorchild_t *cc, QE *qe) { return connector_doroute2(cc, qe, 1, nullptr); });
}

// The queueing step alone, the target given: what routing adds is the difference.
void BM_QueueOnly(benchmark::State &state) {
  connector_t *out = connector_getbyname("smpp-out");
  queue_all(state, [out](connectorchild_t *cc, QE *qe) {
    return connector_addqe_and_log(cc, out, qe, 1, nullptr);
  });
}

// The decision alone (connector_xroute2) on one entry, nothing queued.
void BM_DecideOnly(benchmark::State &state) {
  const size_t me = static_cast<size_t>(state.thread_index());
  connectorchild_t *cc = connector_getchild(in, static_cast<int>(me));
  QE *qe = work[me].back();
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) benchmark::DoNotOptimize(connector_xroute2(cc, qe, 1, nullptr));
  }
  connector_conf_unpin();
  state.SetItemsProcessed(state.iterations());
}

// Every run with one thread and with eight: the queueing runs share the 100 000 entries among the
// threads, the decision runs repeat 100 000 times in each thread.
[[maybe_unused]] const int registered = [] {
  using Setup = void (*)(const benchmark::State &);
  const struct {
    const char *name;
    void (*run)(benchmark::State &);
    Setup setup;
    bool shared;
  } runs[] = {
      {"DecisionAlone/connector", BM_DecideOnly, start_connector, false},
      {"DecisionAlone/group", BM_DecideOnly, start_group, false},
      {"QueueingStepAlone", BM_QueueOnly, start_connector, true},
      {"ByConnectorRoute", BM_Route, start_connector, true},
      {"ByGroup", BM_Route, start_group, true},
  };
  for (const auto &r : runs) {
    for (const int threads : {1, kMaxThreads}) {
      benchmark::RegisterBenchmark(r.name, r.run)
          ->Setup(r.setup)
          ->Teardown(stop)
          ->Threads(threads)
          ->Iterations(r.shared ? kEntries / threads : kEntries)
          ->UseRealTime();
    }
  }
  return 0;
}();

}  // namespace
