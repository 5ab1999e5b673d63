// Message ids per second (xgetseqno: number and decimal text) with seqno2 on the disk that holds
// the temporary directory ($TMPDIR, else /tmp; it must not be a tmpfs for the figures to mean
// anything). The argument is IDWINDOW: every window-th id rewrites and syncs seqno2 under the id
// lock, so with 1 the rate is the disk's fsync rate and with larger windows the lock and the text
// formatting. The queueing path needs one id per message, so a target message rate needs an id
// rate at least that high with the other work of the path on top.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "allocs.h"
#include "foundation/dynconf3.h"
#include "message/seqno.h"
#include "scratch.h"
#include "server/kytd.h"

namespace {

namespace fs = std::filesystem;

std::string scratch;
dynconf3_t *conf = nullptr;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("seqno2_on", "tmpfs (fsync costs nothing)");

void start(int64_t window) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-seqno-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());

  std::ofstream(scratch + "/server.cfg") << "IDWINDOW=" << window << "\n";
  setenv("KYTDIR", scratch.c_str(), 1);
  dynconf3_init();
  conf = dynconf3_new();
  spooldir = scratch.data();
  if (qe_seqno_init(conf, BACKEND_LEVELDB) != 0) std::abort();
}

void stop() {
  qe_seqno_shutdown();
  dynconf3_discard(conf);
  dynconf3_destroy();
  spooldir = nullptr;
  fs::remove_all(scratch);
}

void BM_IssueId(benchmark::State &state) {
  if (state.thread_index() == 0) start(state.range(0));
  int64_t id = 0;
  char text[SEQNO_IDTEXT_SIZE];
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (xgetseqno(&id, text) != 0) state.SkipWithError("no id");
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["syncs_per_id"] = benchmark::Counter(1.0 / static_cast<double>(state.range(0)),
                                                      benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) stop();
}
BENCHMARK(BM_IssueId)->ArgName("window")->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_IssueId)->ArgName("window")->Arg(1000)->Threads(8)->UseRealTime();

}  // namespace
