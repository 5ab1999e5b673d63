// Named throttles, as every received and every sent message asks them.
//
// BM_CheckOneKey: throttling_check of one throttle (KEYS=DESTADDR, LIMIT=65536, TIMESPAN=1m,
// MODE=LOG) for messages that all share one key, from 1 and 8 threads: every check takes the
// throttle's lock, counts into the ring and saves the counter to the LevelDB store. The wall second
// moves on every 100 checks per thread, so the ring never fills and every check is a counted pass.
// BM_CheckManyKeys: the same over 1 000 000 destinations in turn (the counters of a cold key are
// made on its first check): the dictionary's and the store's cost beside the ring's. The
// destination option of the entry is replaced each time (that allocation is counted too).
// BM_TrimPass: one trim pass (stored records, then memory) of a throttle whose store holds
// 1 000 000 stale records, all on disk only; the pass resumes where the last one stopped.
// Counters "mem_bytes_per_counter" and "disk_bytes_per_counter" (BM_CheckManyKeys): the heap a
// counter of one slot takes with its dictionary node, and the store's directory size per record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "allocs.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/ldb.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/throttlingpriv.h"

namespace {

constexpr time_t kStart = 1709640000;
constexpr int kKeys = 1000000;

std::string make_dir() {
  char path[] = "/tmp/kyt_throttling_bench_XXXXXX";
  if (!mkdtemp(path)) std::abort();
  return path;
}

// The throttles "one" and "many" in a spool directory of their own, made once.
const std::string &setup() {
  static const std::string dir = [] {
    std::string d = make_dir();
    setenv("KYTDIR", d.c_str(), 1);
    spooldir = xstrdup(d.c_str());
    dorv_init_options();
    dynconf3_init();
    std::ofstream(d + "/server.cfg")
        << "THROTTLE one <\nKEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=65536\nMODE=LOG\n>\n"
        << "THROTTLE many <\nKEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=LOG\n>\n"
        << "THROTTLE stale <\nKEYS=DESTADDR\nTIMESPAN=1m\nLIMIT=1\nMODE=LOG\n>\n";
    dynconf3_t *conf = dynconf3_new();
    if (!conf) std::abort();
    throttling_init(conf);
    dynconf3_discard(conf);
    return d;
  }();
  return dir;
}

void BM_CheckOneKey(benchmark::State &state) {
  setup();
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  throttling_result_t r;
  throttling_result_init(&r);
  long n = 0;
  int refused = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      refused += throttling_check("one", qe, 1, kStart + 1000000 + n++ / 100, &r);
    }
  }
  if (refused) state.SkipWithError("refused");
  throttling_result_cleanup(&r);
  qe_free0(qe);
}
BENCHMARK(BM_CheckOneKey)->Threads(1)->Threads(8)->UseRealTime();

std::vector<std::string> destinations() {
  std::vector<std::string> out;
  out.reserve(kKeys);
  for (int i = 0; i < kKeys; i++) out.push_back("467" + std::to_string(10000000 + i));
  return out;
}

long directory_bytes(const std::string &path) {
  long total = 0;
  for (const auto &f : std::filesystem::directory_iterator(path)) {
    if (f.is_regular_file()) total += static_cast<long>(f.file_size());
  }
  return total;
}

void BM_CheckManyKeys(benchmark::State &state) {
  const std::string &dir = setup();
  static const std::vector<std::string> keys = destinations();
  QE *qe = qe_create();
  throttling_result_t r;
  throttling_result_init(&r);
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  int refused = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      qe_option_replace(qe, DORV_KEY_DESTADDR, keys[i++ % keys.size()].c_str());
      refused += throttling_check("many", qe, 1, kStart, &r);
    }
  }
  if (refused) state.SkipWithError("refused");
  if (state.thread_index() == 0) {
    auto t = throttling_find("many");
    const size_t counters = t->entries.size();
    // The counter, its one slot (each a heap block of its own), and the dictionary's node
    // holding the 32-byte key (with its next pointer, the cached hash and a bucket pointer).
    const double mem = sizeof(throttling_entry_t) + sizeof(uint32_t) +
                       sizeof(std::pair<const throttling_key_t, throttling_entry_t *>) + 8 + 8 + 8;
    state.counters["counters"] = static_cast<double>(counters);
    state.counters["mem_bytes_per_counter"] = mem;
    state.counters["disk_bytes_per_counter"] =
        static_cast<double>(directory_bytes(dir + "/leveldb/throttle-many")) /
        static_cast<double>(counters ? counters : 1);
  }
  throttling_result_cleanup(&r);
  qe_free0(qe);
}
BENCHMARK(BM_CheckManyKeys)->Threads(1)->Threads(8)->UseRealTime()->Iterations(kKeys / 8);

void BM_TrimPass(benchmark::State &state) {
  setup();
  auto t = throttling_find("stale");
  static const bool filled = [&] {
    throttling_entry_t *e = throttling_entry_new(1, 1);
    throttling_entry_add_ts(e, kStart);
    vbuf_t v;
    vbuf_init0(&v);
    throttling_entry_to_cbor(e, &v);
    throttling_entry_free(e);
    for (int from = 0; from < kKeys; from += 10000) {
      std::vector<std::string> keys;
      std::vector<ldb_record_t> batch;
      for (int i = from; i < from + 10000; i++) {
        char key[33];
        std::snprintf(key, sizeof key, "%032d", i);
        keys.emplace_back(key, 32);
      }
      for (const std::string &k : keys) {
        batch.push_back({k.data(), 32, vbuf_notnull(&v), static_cast<int>(vbuf_length(&v))});
      }
      ldb_write_records(t->db, batch.data(), static_cast<int>(batch.size()));
    }
    vbuf_freeptr(&v);
    return true;
  }();
  (void)filled;
  for (auto _ : state) throttling_trim_one(t.get(), kStart + 1000);
  state.counters["records_left"] = ldb_foreach(t->db, nullptr, nullptr);
}
BENCHMARK(BM_TrimPass)->Iterations(2000);

}  // namespace
