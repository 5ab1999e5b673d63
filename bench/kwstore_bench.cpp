// The keyword store as the road uses it with SAVE_SMSCIDS: every message is added when it is
// queued and updated with the next hop's id when the next hop accepts it.
//
//  - KwstoreAddUpdate/backend:B/pairs:N/threads:8: one iteration is one message: kwstore_add at
//    queueing and kwstore_add with the next hop's id. B 3 is Tokyo Cabinet (the default rotating
//    files), 4 LevelDB; N sender/recipient pairs shared by all threads, message i of a thread
//    going to pair (i * 8 + thread) % N. With one pair every message lands in one record, which
//    an update reads and writes whole: the figure falls as the record grows (each run starts
//    from an empty store and runs a fixed 500 messages per thread).
//  - KwstoreBytesPerEntry/backend:B: 100 000 messages over 10 000 pairs, added and answered;
//    bytes_per_entry is the growth of the store's files (after closing) per message.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "allocs.h"
#include "foundation/list.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/kwstore-db.h"
#include "policy/kwstore.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

constexpr int kThreads = 8;
constexpr int kPerThread = 500;

std::string scratch;

void open_store(backend_t backend) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-kwstore-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  spooldir = xstrdup(scratch.c_str());
  list_register_defaults();
  dorv_init_options();
  kwstore_db_setbackend(backend);
  kwstore_init();
}

void close_store() {
  kwstore_shutdown();
  kwstore_db_setbackend(BACKEND_NONE);
  fs::remove_all(scratch);
}

uintmax_t bytes_under(const std::string &dir) {
  uintmax_t n = 0;
  for (const auto &f : fs::recursive_directory_iterator(dir)) {
    if (f.is_regular_file()) n += f.file_size();
  }
  return n;
}

// A queued message of pair `pair`, its sender's id `id`.
QE *message(int pair, int64_t id) {
  QE *qe = qe_create();
  qe_set_id(qe, id, std::to_string(id).c_str());
  const std::string source = "4670" + std::to_string(1000000 + pair);
  const std::string dest = "4680" + std::to_string(2000000 + pair);
  qe_option_replace(qe, DORV_KEY_ORIGSOURCEADDR, source.c_str());
  qe_option_replace(qe, DORV_KEY_ORIGDESTADDR, dest.c_str());
  qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, qe_id_s(qe));
  qe_option_replace(qe, DORV_KEY_USERNAME, "alice");
  qe_option_replace(qe, DORV_KEY_CONNECTOR, "smpp-in");
  qe_option_replaceint(qe, DORV_KEY_DLR, 1);
  return qe;
}

void add_and_answer(QE *qe) {
  kwstore_add(nullptr, qe, nullptr, nullptr, nullptr);
  const std::string out = "7" + std::string(qe_id_s(qe));
  kwstore_add(nullptr, qe, qe_option_get(qe, DORV_KEY_ORIGSOURCEADDR),
              qe_option_get(qe, DORV_KEY_ORIGDESTADDR), out.c_str());
}

void BM_KwstoreAddUpdate(benchmark::State &state) {
  const auto backend = static_cast<backend_t>(state.range(0));
  const int pairs = static_cast<int>(state.range(1));
  if (state.thread_index() == 0) open_store(backend);
  std::vector<QE *> mine;
  for (int i = 0; i < kPerThread; i++) {
    const int n = i * kThreads + state.thread_index();
    mine.push_back(message(n % pairs, 1000000 + n));
  }
  size_t next = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) add_and_answer(mine[next++ % mine.size()]);
  }
  for (QE *qe : mine) qe_free0(qe);
  state.SetItemsProcessed(state.iterations());
}

void stop(const benchmark::State &) { close_store(); }

BENCHMARK(BM_KwstoreAddUpdate)
    ->ArgNames({"backend", "pairs"})
    ->Args({BACKEND_TC, 1})
    ->Args({BACKEND_TC, 10000})
    ->Args({BACKEND_LEVELDB, 1})
    ->Args({BACKEND_LEVELDB, 10000})
    ->Teardown(stop)
    ->Threads(kThreads)
    ->Iterations(kPerThread)
    ->UseRealTime();

void BM_KwstoreBytesPerEntry(benchmark::State &state) {
  const auto backend = static_cast<backend_t>(state.range(0));
  constexpr int kMessages = 100000, kPairs = 10000;
  for (auto _ : state) {
    open_store(backend);
    kwstore_shutdown();
    const uintmax_t empty = bytes_under(scratch);
    kwstore_init();
    for (int i = 0; i < kMessages; i++) {
      QE *qe = message(i % kPairs, 1000000 + i);
      add_and_answer(qe);
      qe_free0(qe);
    }
    kwstore_shutdown();
    state.counters["bytes_per_entry"] =
        static_cast<double>(bytes_under(scratch) - empty) / kMessages;
    kwstore_init();
    close_store();
  }
}

BENCHMARK(BM_KwstoreBytesPerEntry)
    ->ArgNames({"backend"})
    ->Arg(BACKEND_TC)
    ->Arg(BACKEND_LEVELDB)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
