// The SAT store and the SCTS allocator on the hot path of translated messages.
//
//  - SatCreateRestore/<backend>: one pool of 1,000 addresses shared by every thread; each iteration
//    translates a message (sat_db_create) and looks its reply up (sat_db_restore), so
//    items_per_second counts message-and-reply pairs. Each thread sends from 10 senders to 100
//    destinations of its own, so that after the first 1,000 pairs every message reuses and renews
//    a translation, as in steady traffic. The
//    back-end: 0 no persistence (PERSISTFILES off), 3 Tokyo Cabinet, 4 LevelDB (each create and
//    each reply then writes the translation's record), on the disk of the temporary directory.
//  - SctsFor: scts_db_for over 10,000 destinations, several calls per destination and second, with
//    a trim every 1,000 calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "allocs.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/scts-db.h"
#include "policy/sat-db.h"
#include "scratch.h"
#include "server/kytd.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

std::string scratch;
satpool_t *pool = nullptr;

void setup(const benchmark::State &state) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-sat-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  spooldir = scratch.data();
  list_register_defaults();
  dorv_init_options();
  const int backend = static_cast<int>(state.range(0));
  persistfiles = backend != 0;
  sat_db_setbackend(backend == 4 ? BACKEND_LEVELDB : BACKEND_TC);
  if (backend != 0) sat_db_init();
  pool = satpool_create("bench");
  pool->expire = 3600;
  for (int i = 0; i < 1000; i++) {
    pbuf_append(pool->addresses, xstrdup(std::to_string(4670000000 + i).c_str()));
  }
  satpool_register(pool);
}

void teardown(const benchmark::State &) {
  sat_db_shutdown();
  satpools_free();
  pool = nullptr;
  spooldir = nullptr;
  fs::remove_all(scratch);
  dorv_options_shutdown();
}

void SatCreateRestore(benchmark::State &state) {
  const int t = state.thread_index();
  std::vector<std::string> senders, dests;
  for (int i = 0; i < 10; i++) senders.push_back("4670" + std::to_string(t * 10 + i));
  for (int i = 0; i < 100; i++) dests.push_back("4680" + std::to_string(t * 100 + i));
  QE *qe = qe_create();
  kyt::StackVbuf<64> sender, from, to;
  int64_t n = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    const std::string &d = dests[static_cast<size_t>(n % 100)];
    vbuf_init(sender.get());
    sender.append(senders[static_cast<size_t>((n / 100) % 10)]);
    if (sat_db_create(nullptr, qe, pool, sender.get(), d.c_str()) != 0) {
      state.SkipWithError("no address");
      break;
    }
    vbuf_init(from.get());
    from.append(d);
    vbuf_init(to.get());
    vbuf_appendbuf(to.get(), sender.get());
    satinfo_t info{nullptr, qe, from.get(), to.get(), 0};
    sat_db_restore(nullptr, pool, &info, d.c_str());
    if (info.rc != 0) {
      state.SkipWithError("reply not found");
      break;
    }
    n++;
  }
  qe_free(qe);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SatCreateRestore)
    ->Arg(0)
    ->Arg(3)
    ->Arg(4)
    ->Threads(1)
    ->Threads(8)
    ->Setup(setup)
    ->Teardown(teardown)
    ->UseRealTime();

void SctsFor(benchmark::State &state) {
  scts_db_init();
  std::vector<kyt::Vbuf> dests;
  for (int i = 0; i < 10000; i++) dests.emplace_back("4670" + std::to_string(i));
  time_t now = xgetsecs2("bench");
  int64_t n = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scts_db_for(dests[static_cast<size_t>(n % 10000)].get(), now));
    if (++n % 1000 == 0) {
      scts_db_trim();
      now = xgetsecs2("bench");
    }
  }
  state.SetItemsProcessed(state.iterations());
  scts_db_shutdown();
}
BENCHMARK(SctsFor);

}  // namespace
