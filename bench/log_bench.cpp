// Log lines per second from 8 threads into one file, into a connector file each (8 threads, 8
// connector files), and into 8 connector files that all of them share (each line to the next
// file, so writers of one file meet while the others should go on), and the cost of a line that
// the levels do not admit. Then the repeated-message summaries: one more occurrence of a known
// text, and the flush of a table holding as many texts as it may while none is due. The manager
// runs as after start-up (lines are flushed once a second, not each), in a private directory,
// with size rotation keeping the files small. allocs_per_iter counts allocations per line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "allocs.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"

namespace {

class Manager {
 public:
  Manager() {
    char tmpl[] = "/tmp/kyt-log-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KYTLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    apply(false);
    log_enable_flushlogs();
  }
  ~Manager() {
    logserver_free();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes every line through at once (NOLOGSERVER) or buffers them.
  static void apply(bool write_through) {
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = XLOG_INFO;
    s.rotatelogs = "64m:2";
    s.nologserver = write_through ? 1 : 0;
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
    log_update_rotate_values_from(&s);
  }

 private:
  std::string dir_;
};

Manager manager;

// Lines buffered (through:0), or each written through at once (through:1, as with NOLOGSERVER and
// during start-up: each line makes a system call while its file is locked). Set by the first
// thread for the run.
class WriteMode {
 public:
  explicit WriteMode(const benchmark::State &state) : set_(state.thread_index() == 0) {
    if (set_) Manager::apply(state.range(0) != 0);
  }
  ~WriteMode() {
    if (set_) Manager::apply(false);
  }

 private:
  bool set_;
};

void WriteModes(benchmark::internal::Benchmark *b) {
  b->ArgName("through")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
}

void BM_OneFile(benchmark::State &state) {
  int i = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    xlog(XLOG_WARNING, "%s: delivery failed for message %d on connector %s\n", __func__, i++,
         "smsc-1");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneFile)->Threads(1)->Threads(8)->UseRealTime();

// Each thread its own connector file, as eight connector instances log: with 8 threads, 8 files.
void BM_ConnectorFilePerThread(benchmark::State &state) {
  WriteMode mode(state);
  const std::string name = "smpp-operator-b-" + std::to_string(state.thread_index());
  int i = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    xlog_cb3(nullptr, nullptr, name.c_str(), nullptr, XLOG_CONNECTOR | XLOG_INFO,
             "%s: submit_sm seq=%d dest=%s\n", __func__, i++, "4915112345678");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectorFilePerThread)->Apply(WriteModes);

void BM_EightConnectorFiles(benchmark::State &state) {
  // Names as operators give them, longer than a short string keeps inline.
  const char *names[8] = {"smpp-operator-a-0", "smpp-operator-a-1", "smpp-operator-a-2",
                          "smpp-operator-a-3", "smpp-operator-a-4", "smpp-operator-a-5",
                          "smpp-operator-a-6", "smpp-operator-a-7"};
  WriteMode mode(state);
  int i = state.thread_index();
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    xlog_cb3(nullptr, nullptr, names[i % 8], nullptr, XLOG_CONNECTOR | XLOG_INFO,
             "%s: submit_sm_resp seq=%d status=%d\n", __func__, i, 0);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EightConnectorFiles)->Apply(WriteModes);

void BM_NotAdmitted(benchmark::State &state) {
  int i = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    xlog(XLOG_DEBUG, "%s: not written %d\n", __func__, i++);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotAdmitted)->Threads(1)->Threads(8)->UseRealTime();

void BM_RepeatedText(benchmark::State &state) {
  periodic_init();
  const kyt::Vbuf text("dns_lookup: no mail exchanger for example.org");
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) periodic_entry(nullptr, XLOG_GENERAL, text.get());
  state.SetItemsProcessed(state.iterations());
  periodic_clear();
}
BENCHMARK(BM_RepeatedText);

void BM_SummaryFlushOfAFullTable(benchmark::State &state) {
  periodic_init();
  for (int i = 0; i < PERIODIC_DEFAULT_LIMIT; i++) {
    const kyt::Vbuf text("dns_lookup: no mail exchanger for d" + std::to_string(i) + ".example");
    periodic_entry(nullptr, XLOG_GENERAL, text.get());
  }
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) periodic_flush();
  state.SetItemsProcessed(state.iterations());
  periodic_clear();
}
BENCHMARK(BM_SummaryFlushOfAFullTable);

}  // namespace
