// Connector queues. Stores go to the disk that holds the temporary directory ($TMPDIR, else /tmp;
// on a tmpfs the figures measure no disk). Entries are those of a typical submission
// (submission.h), each with its own id.
//
//  - Add/persist:0|1: 100 000 entries added one by one to an outgoing connector's queue
//    (connector_add_to_user), kept in memory only (0) or each first written to the LevelDB
//    queue-entry store (1). items_per_second counts adds; allocs_per_iter is per add.
//  - QueueStep: the whole queueing step of a routed entry (connector_addqe_and_log) with
//    persistence: the message id, the receive event, the route-log record in the LevelDB
//    status-info store, the save and the add. 100 000 entries.
//  - QueueSize/lists:1000/store:0|1: connector_queuesize of an incoming connector holding 1000 user
//    lists of 10 entries, without and with the store's count (asked at most every two seconds).
//  - Restart/entries:1000000: a LevelDB queue-entry store of n entries read back at start through
//    connector_load_one into the connector's queue (timed, in seconds: open and load);
//    records_per_second. The target is a million entries in under 10 s. Most of the time goes into
//    the memory the entries take (some 3.7 GB for a million): on a machine where first touches of
//    pages are dear, running with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 (transparent huge pages
//    for the heap) shows the difference.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocs.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/queue.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "scratch.h"
#include "server/kytd.h"
#include "submission.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAdds = 100000;

std::string scratch;
dynconf3_t *conf = nullptr;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

// A spool directory with the queue-entry store open, and the id generator and status-info store
// when asked for.
void start(bool ids_and_routelog) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-queue-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  spooldir = scratch.data();
  list_register_defaults();
  dorv_init_options();
  ovkthread_init();
  connector_init();
  qe_db_setbackend(BACKEND_LEVELDB);
  if (qe_db_init() != 0) std::abort();
  if (ids_and_routelog) {
    std::ofstream(scratch + "/server.cfg") << "IDWINDOW=10000\n";
    setenv("KYTDIR", scratch.c_str(), 1);
    dynconf3_init();
    conf = dynconf3_new();
    if (qe_seqno_init(conf, BACKEND_LEVELDB) != 0) std::abort();
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    if (qeinfo_db_init() != 0) std::abort();
  }
}

void stop() {
  connectors_clear();
  qe_db_shutdown();
  if (conf) {
    qeinfo_db_shutdown();
    qe_seqno_shutdown();
    dynconf3_discard(conf);
    dynconf3_destroy();
    conf = nullptr;
  }
  dorv_options_shutdown();
  spooldir = nullptr;
  fs::remove_all(scratch);
}

connector_t *connector(const char *name, int type) {
  connector_t *c = connector_create(name);
  c->type = type;
  connector_add(c);
  return c;
}

QE *submission(int64_t id) {
  QE *qe = qe_create();
  kyt::bench::fill_submission(qe);
  if (id > 0) {
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(id));
    qe_set_id_text(qe, text, n);
  }
  return qe;
}

std::vector<QE *> submissions(int n, bool with_ids) {
  std::vector<QE *> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) out.push_back(submission(with_ids ? 3000000000000000 + i : 0));
  return out;
}

void BM_Add(benchmark::State &state) {
  const int persist = static_cast<int>(state.range(0));
  start(false);
  connector_t *out = connector("smpp-out", CONNECTOR_TYPE_OUTGOING);
  std::vector<QE *> entries = submissions(kAdds, true);
  size_t next = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (connector_add_to_user(out, entries[next++], persist, 0) != 0) {
        state.SkipWithError("not queued");
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (connector_queuesize(out, 0, 0) != kAdds) state.SkipWithError("entries lost");
  stop();
}
BENCHMARK(BM_Add)->ArgName("persist")->Arg(0)->Arg(1)->Iterations(kAdds)->UseRealTime();

void BM_QueueStep(benchmark::State &state) {
  start(true);
  persistfiles = 1;
  connector_t *in = connector("smpp-in", CONNECTOR_TYPE_INCOMING);
  connector_t *out = connector("smpp-out", CONNECTOR_TYPE_OUTGOING);
  connectorchild_t *cc = connector_createchild(in);
  std::vector<QE *> entries = submissions(kAdds, false);
  size_t next = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (connector_addqe_and_log(cc, out, entries[next++], 1, nullptr) != 0) {
        state.SkipWithError("not queued");
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (connector_queuesize(out, 0, 0) != kAdds) state.SkipWithError("entries lost");
  stop();
}
BENCHMARK(BM_QueueStep)->Iterations(kAdds)->UseRealTime();

void BM_QueueSize(benchmark::State &state) {
  start(false);
  connector_t *in = connector("smpp-in", CONNECTOR_TYPE_INCOMING);
  const int lists = static_cast<int>(state.range(0));
  for (int u = 0; u < lists; u++) {
    const std::string user = "user" + std::to_string(u);
    for (int i = 0; i < 10; i++) {
      QE *qe = submission(0);
      qe_option_add(qe, DORV_KEY_XUSERNAME, user.c_str());
      connector_add_to_user(in, qe, 0, 0);
    }
  }
  const int plus_store = static_cast<int>(state.range(1));
  time_t now = 1;
  int size = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) size = connector_queuesize(in, now++, plus_store);
  }
  if (size != lists * 10) state.SkipWithError("wrong size");
  stop();
}
BENCHMARK(BM_QueueSize)->ArgNames({"lists", "store"})->Args({1000, 0})->Args({1000, 1});

void BM_Restart(benchmark::State &state) {
  start(false);
  connector_t *out = connector("smpp-out", CONNECTOR_TYPE_OUTGOING);
  const int64_t n = state.range(0);
  for (int64_t i = 0; i < n; i++) {
    QE *qe = submission(3000000000000000 + i);
    if (qe_db_save(out, qe, nullptr) != 0) state.SkipWithError("save failed");
    qe_free2(qe, 0);
  }
  qe_db_shutdown();
  int loaded = 0;
  for (auto _ : state) {
    if (qe_db_init() != 0) state.SkipWithError("no store");
    qe_db_loadall();
    state.PauseTiming();
    loaded = connector_queuesize(out, 0, 0);
    queues_flush(0);
    qe_db_shutdown();
    state.ResumeTiming();
  }
  if (loaded != n) state.SkipWithError("entries lost");
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  stop();
}
BENCHMARK(BM_Restart)
    ->ArgName("entries")
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
