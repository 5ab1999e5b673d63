// Merging of received parts on a MERGE_IN connector routed to an outgoing one, with the "merge"
// store on LevelDB in the scratch directory, the queue-entry store off (nothing else persisted),
// no delivery reports asked for and MERGE_EXPIRES at its default of 10 seconds.
//
//  - Parts: 8 reader threads, each on its own instance, file the parts of three-part messages in
//    order (merge_in_add: id, UUID, charge, store write; the third part also builds, routes and
//    queues the merged entry and deletes the three stored copies). items_per_second counts parts;
//    p99_last_part_us is the 99th percentile of the third part's call, which ends once the merged
//    entry is queued (averaged over the threads).
//  - Held: 10 000 first parts that stay held; bytes_per_held_part is the heap they keep (malloc's
//    own count, store excluded). Parts held at most = MERGE_EXPIRES x intake rate, so the heap is
//    bounded by that times this figure.
//  - OnePass: one merge_connector pass over 10 000 open messages whose windows are still open (the
//    merge thread's work each second when nothing completes).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "allocs.h"
#include "connector/connectormerge.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "connector/connectorview.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/merge.h"
#include "scratch.h"
#include "server/kytd.h"
#include "serverstate.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 8;
constexpr int kOpen = 10000;

const int where = kyt::bench::say_where("merge_store", "tmpfs: store writes cost no disk");

std::string scratch;
dynconf3_t *conf = nullptr;
connector_t *in = nullptr;
connector_t *out = nullptr;
std::atomic<int> threads_done{0};

void start() {
  scratch = kyt::bench::acquire_server_state("merge", "IDWINDOW=10000\n", conf);
  in = connector_create("smpp-in");
  in->type = CONNECTOR_TYPE_INCOMING;
  connector_add(in);
  out = connector_create("smpp-out");
  out->type = CONNECTOR_TYPE_OUTGOING;
  connector_add(out);
  connector_setflags(in, 2, CONNECTOR_FLAG3_MERGE_IN);
  connector_conf_begin(in)->route = vbuf_createbuf("smpp-out");
  connector_conf_publish(in);
  if (merge_in_init() != 0) std::abort();
}

void stop() {
  merge_in_shutdown();
  merge_in_cleanup();
  connectors_clear();
  kyt::bench::release_server_state(conf, scratch);
}

// Part `seq` of three of message `ref` from `source`.
QE *part(connectorchild_t *cc, const std::string &source, int ref, int seq) {
  QE *qe = connector_createqe(cc);
  qe_option_add(qe, DORV_KEY_SOURCEADDR, source.c_str());
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, "a part of a message of some sixty characters in length..");
  qe_option_addint(qe, DORV_KEY_CONCATSMSREF, ref & 0xffff);
  qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, 3);
  qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, seq);
  return qe;
}

connectorthread_t *reader(connectorchild_t *cc) {
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
  ct->connector_flags[2] = CONNECTOR_FLAG3_MERGE_IN;
  return ct;
}

void BM_Parts(benchmark::State &state) {
  if (state.thread_index() == 0) start();
  // Every thread waits in the library's barrier before the loop, so start() is done by then for
  // the others; their instances are made after it.
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
  const std::string source = "4670000" + std::to_string(state.thread_index());
  std::vector<double> last_us;
  int k = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (!ct) {
        cc = connector_createchild(in);
        ct = reader(cc);
      }
      const int seq = k % 3 + 1;
      QE *qe = part(cc, source, k / 3, seq);
      kyt::Vbuf answer;
      const auto t0 = std::chrono::steady_clock::now();
      const int taken = merge_in_add(ct, qe, answer.get());
      if (seq == 3) {
        last_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      if (!taken) {
        qe_free(qe);
        state.SkipWithError("part not taken");
        break;
      }
      k++;
    }
  }
  std::sort(last_us.begin(), last_us.end());
  state.counters["p99_last_part_us"] = benchmark::Counter(
      last_us.empty() ? 0 : last_us[last_us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  connectorthread_free(ct);
  // The others may still be freeing their readers after the library's end barrier.
  threads_done.fetch_add(1);
  if (state.thread_index() == 0) {
    while (threads_done.load() < state.threads()) std::this_thread::yield();
    threads_done.store(0);
    stop();
  }
}
BENCHMARK(BM_Parts)->Threads(kThreads)->Iterations(30000)->UseRealTime();

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_Held(benchmark::State &state) {
  start();
  connectorchild_t *cc = connector_createchild(in);
  connectorthread_t *ct = reader(cc);
  double per_part = 0;
  for (auto _ : state) {
    const size_t before = heap_in_use();
    for (int i = 0; i < kOpen; i++) {
      kyt::Vbuf answer;
      if (!merge_in_add(ct, part(cc, "4670000000", i, 1), answer.get())) std::abort();
    }
    per_part = static_cast<double>(heap_in_use() - before) / kOpen;
  }
  state.counters["bytes_per_held_part"] = per_part;
  connectorthread_free(ct);
  stop();
}
BENCHMARK(BM_Held)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OnePass(benchmark::State &state) {
  start();
  connectorchild_t *cc = connector_createchild(in);
  connectorthread_t *ct = reader(cc);
  for (int i = 0; i < kOpen; i++) {
    kyt::Vbuf answer;
    if (!merge_in_add(ct, part(cc, "4670000000", i, 1), answer.get())) std::abort();
  }
  const time_t now = xgetsecs2("bench");
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) merge_connector(in, now);
  }
  state.SetItemsProcessed(state.iterations() * kOpen);
  connectorthread_free(ct);
  stop();
}
BENCHMARK(BM_OnePass)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
