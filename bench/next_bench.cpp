// Taking entries from a connector's queue, in memory (no store), with four instances on one
// outgoing connector. allocs_per_iter counts allocations per operation named; in Take it also
// counts the untimed adds (an entry takes 4): AddTake shows the take itself allocates nothing, the
// one allocation there being the queue's node for the add.
//
//  - Take/entries:100000: 100 000 queued entries taken one by one (connector_getqeorwait, no wait);
//    items_per_second counts takes. The adds happen outside the timing.
//  - AddTake: one add (connector_add_to_user) and one take of the same entry, a million times:
//    the steady state of a queue that is emptied as fast as it fills.
//  - DueBehindHeld/held:10000: one due entry behind 10 000 held ones of a higher priority (their
//    hold-until an hour ahead): the take walks past them; per take, the entry put back each time.
//  - IdleOverHeld/held:10000: a take that finds nothing due in a queue of 10 000 entries of the
//    take's own priority, all held (from an hour ahead, each a second after the one before, the way
//    delivery reports wait out a DLR_DELAY): the pass an idle instance makes over and over.
//  - Sweep/entries:100000: one expiry sweep (connector_checkexpire) over a connector of 100 000
//    entries none of which has expired yet, forced each time by lowering its expire_at.
//  - ProducersTakers: 4 threads add 25 000 entries each (made beforehand) while 4 instances take
//  them (each thread
//    takes for its own instance, waiting on its condition when nothing is due, as instances do);
//    items_per_second counts entries through, real time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "allocs.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"

namespace {

constexpr int kInstances = 4;

struct Setup {
  connector_t *c = nullptr;
  std::vector<connectorchild_t *> kids;

  Setup() {
    static bool once = [] {
      list_register_defaults();
      ovkthread_init();
      connector_init();
      persistfiles = 0;
      return true;
    }();
    (void)once;
    c = connector_create("bench");
    c->type = CONNECTOR_TYPE_OUTGOING;
    c->protocol = PROTOCOL_SMPP;
    connector_add(c);
    for (int i = 0; i < kInstances; i++) kids.push_back(connector_createchild(c));
  }
  ~Setup() { connectors_clear(); }
};

QE *entry(int64_t id) {
  QE *qe = qe_create();
  qe_set_id(qe, id, std::to_string(id).c_str());
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
  return qe;
}

QE *take(connectorchild_t *cc) {
  return connector_getqeorwait(cc, 0, nullptr, nullptr, nullptr, nullptr);
}

void BM_Take(benchmark::State &state) {
  Setup s;
  const int n = static_cast<int>(state.range(0));
  std::vector<QE *> taken;
  taken.reserve(static_cast<size_t>(n));
  int64_t id = 1;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < n; i++) connector_add_to_user(s.c, entry(id++), 0, 0);
    taken.clear();
    state.ResumeTiming();
    for (int i = 0; i < n; i++) taken.push_back(take(s.kids[0]));
    state.PauseTiming();
    for (QE *qe : taken) qe_free(qe);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Take)->Name("Take/entries:100000")->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AddTake(benchmark::State &state) {
  Setup s;
  QE *qe = entry(1);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    connector_add_to_user(s.c, qe, 0, 0);
    qe = take(s.kids[0]);
  }
  qe_free(qe);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddTake)->Name("AddTake")->Iterations(1000000);

void BM_DueBehindHeld(benchmark::State &state) {
  Setup s;
  const int held = static_cast<int>(state.range(0));
  for (int i = 0; i < held; i++) {
    QE *qe = entry(i + 10);
    qe_option_addint(qe, DORV_KEY_QPRIORITY, 1);
    qe->holduntil.tv_sec += 3600;
    connector_add_to_user(s.c, qe, 0, 0);
  }
  QE *due = entry(1);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    connector_add_to_user(s.c, due, 0, 0);
    due = take(s.kids[0]);
  }
  if (!due) state.SkipWithError("the due entry was not taken");
  qe_free(due);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DueBehindHeld)->Name("DueBehindHeld/held:10000")->Arg(10000);

void BM_IdleOverHeld(benchmark::State &state) {
  Setup s;
  const int held = static_cast<int>(state.range(0));
  for (int i = 0; i < held; i++) {
    QE *qe = entry(i + 1);
    qe->holduntil.tv_sec += 3600 + i;  // none comes due while the benchmark runs
    connector_add_to_user(s.c, qe, 0, 0);
  }
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    if (take(s.kids[0])) state.SkipWithError("a held entry was taken");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleOverHeld)->Name("IdleOverHeld/held:10000")->Arg(10000);

void BM_Sweep(benchmark::State &state) {
  Setup s;
  const int n = static_cast<int>(state.range(0));
  const time_t now = xgetsecs2(__func__);
  for (int i = 0; i < n; i++) {
    QE *qe = entry(i + 1);
    qe_option_addint(qe, DORV_KEY_VP, 86400);
    qe_option_addint(qe, DORV_KEY_STARTSECS, static_cast<int>(now));
    connector_add_to_user(s.c, qe, 0, 0);
  }
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    {
      kyt::MutexLock guard(s.c->expire_at_lock);
      s.c->expire_at = 0;
    }
    connector_checkexpire();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Sweep)->Name("Sweep/entries:100000")->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ProducersTakers(benchmark::State &state) {
  Setup s;
  connector_set_idle_wait(1);  // an idle taker looks again soon: the run ends without a wake-up
  constexpr int kPer = 25000;
  constexpr int kTotal = kPer * kInstances;
  int64_t base = 1;
  std::vector<std::vector<QE *>> made(kInstances), got(kInstances);
  for (auto _ : state) {
    state.PauseTiming();
    for (int p = 0; p < kInstances; p++) {
      made[p].clear();
      got[p].clear();
      got[p].reserve(kTotal);
      for (int i = 0; i < kPer; i++) made[p].push_back(entry(base + p * kPer + i));
    }
    base += kTotal;
    std::atomic<int> taken{0};
    state.ResumeTiming();
    std::vector<std::thread> threads;
    for (int p = 0; p < kInstances; p++) {
      threads.emplace_back([&s, &made, p] {
        for (QE *qe : made[p]) connector_add_to_user(s.c, qe, 0, 0);
      });
    }
    for (int t = 0; t < kInstances; t++) {
      threads.emplace_back([&s, &taken, &got, t] {
        while (taken.load(std::memory_order_relaxed) < kTotal) {
          QE *qe = connector_getqeorwait(s.kids[t], CONNECTOR_TAKE_WAIT, nullptr, nullptr, nullptr,
                                         nullptr);
          if (qe) {
            got[t].push_back(qe);
            taken.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
    for (auto &t : threads) t.join();
    state.PauseTiming();
    for (auto &v : got) {
      for (QE *qe : v) qe_free(qe);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ProducersTakers)
    ->Name("ProducersTakers/4x4")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
