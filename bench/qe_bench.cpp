// The queue entry on the per-message path; allocs_per_iter counts the allocations of the loop per
// iteration (allocs.h).
//
//  - CreateSetReadFree: one submission's life in memory: qe_create, 20 attributes set from text
//    as a protocol decoder sets them (addresses, text, numbers, ports, generic keywords, a custom
//    option), 10 of them read back, qe_free0.
//  - Duplicate: qe_duplicate of such an entry and qe_free0 of the copy (a COPY_TO copy, or a
//    per-destination copy before splitting).
//  - QueueCompare: queuecompare of two entries that differ only in their ids (every rule is
//    consulted), as an AVL queue compares on insert and extract.
//  - QueueInsertExtract: 1000 entries put into an AVL queue ordered by queuecompare and taken
//    out again; per entry.
#include <benchmark/benchmark.h>

#include <vector>

#include "allocs.h"
#include "foundation/list.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "submission.h"

namespace {

long read_ten(const QE *qe) {
  int len = 0;
  long sum = 0;
  sum += qe_option_get2(qe, DORV_KEY_SOURCEADDR, &len) ? len : 0;
  sum += qe_option_get2(qe, DORV_KEY_DESTADDR, &len) ? len : 0;
  sum += qe_get_message(qe, &len, nullptr) ? len : 0;
  sum += qe_option_getint(qe, DORV_KEY_DLR, 0);
  sum += qe_option_getint(qe, DORV_KEY_CHARCODE, 0);
  sum += qe_option_getint(qe, DORV_KEY_QPRIORITY, 3);
  sum += qe_option_getint(qe, DORV_KEY_CONCATSMSSEQ, 0);
  sum += qe_option_get2(qe, DORV_KEY_BILLINGID, &len) ? len : 0;
  sum += qe_option_getint(qe, DORV_KEY_MSGTYPE, 0);
  sum += qe_option_gettime(qe, DORV_KEY_VP, 0);
  return sum;
}

void BM_CreateSetReadFree(benchmark::State &state) {
  dorv_init_options();
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    QE *qe = qe_create();
    kyt::bench::fill_submission(qe);
    benchmark::DoNotOptimize(read_ten(qe));
    qe_free0(qe);
  }
  dorv_options_shutdown();
}
BENCHMARK(BM_CreateSetReadFree);

void BM_Duplicate(benchmark::State &state) {
  QE *qe = qe_create();
  kyt::bench::fill_submission(qe);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    QE *copy = qe_duplicate(qe);
    benchmark::DoNotOptimize(copy);
    qe_free0(copy);
  }
  qe_free0(qe);
}
BENCHMARK(BM_Duplicate);

void BM_QueueCompare(benchmark::State &state) {
  QE *a = qe_create_at2(1000, 0);
  QE *b = qe_create_at2(1000, 0);
  a->id_private = 1;
  b->id_private = 2;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) benchmark::DoNotOptimize(queuecompare(a, b));
  qe_free0(a);
  qe_free0(b);
}
BENCHMARK(BM_QueueCompare);

void BM_QueueInsertExtract(benchmark::State &state) {
  list_register_defaults();
  std::vector<QE *> qes;
  for (int i = 0; i < 1000; i++) {
    QE *qe = qe_create_at2(1000 + i % 7, 0);
    qe->id_private = 1000 - i;
    qes.push_back(qe);
  }
  list_t *queue = list_create(LISTTYPE_AVL_VOREL, queuecompare, PBUF_NOFREE);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    for (QE *qe : qes) list_insert(queue, qe);
    while (list_extractfirst(queue)) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  list_destroy(queue);
  for (QE *qe : qes) qe_free0(qe);
}
BENCHMARK(BM_QueueInsertExtract);

}  // namespace
