// The stored record codec on the per-message path: a queue entry is packed when it is queued and
// unpacked at every restart; a delivery-report record is packed at each change and unpacked at
// restart. bytes_per_record is the packed value's size; allocs_per_iter counts the allocations of
// the loop per iteration (allocs.h).
//
//  - PackQe20: storage_pack_qe of the entry of a typical submission (submission.h: 20 attributes)
//    into a 4096-byte stack buffer, as the store packs it.
//  - UnpackQe20: qe_create_at, qe_unpack_options of that record, qe_free0: one entry rebuilt.
//  - PackDlr: storage_pack_dlr of a record with both addresses, the next hop's id, route, user,
//    report address, two parts and three options, into a 1024-byte stack buffer.
//  - UnpackDlr: dlr_create, storage_unpack_dlr of that record, dlr_free.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <kyt/memory.h>
#include "allocs.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/dlrtype.h"
#include "policy/storage2.h"
#include "submission.h"

namespace {

void report(benchmark::State &state, size_t bytes) {
  state.counters["bytes_per_record"] = static_cast<double>(bytes);
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

QE *entry20() {
  QE *qe = qe_create_at(1700000000);
  kyt::bench::fill_submission(qe);
  return qe;
}

std::string pack_qe(QE *qe) {
  kyt::Vbuf b;
  storage_pack_qe(b.get(), qe);
  return b.str();
}

void BM_PackQe20(benchmark::State &state) {
  dorv_init_options();
  QE *qe = entry20();
  const size_t bytes = pack_qe(qe).size();
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::StackVbuf<4096> b;
    storage_pack_qe(b.get(), qe);
    benchmark::DoNotOptimize(b.data());
  }
  report(state, bytes);
  qe_free0(qe);
  dorv_options_shutdown();
}
BENCHMARK(BM_PackQe20);

void BM_UnpackQe20(benchmark::State &state) {
  dorv_init_options();
  QE *qe = entry20();
  const std::string record = pack_qe(qe);
  qe_free0(qe);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    QE *back = qe_create_at(1700000000);
    if (qe_unpack_options(back, record.data() + STORAGE_QE_RESERVED,
                          static_cast<int>(record.size()) - STORAGE_QE_RESERVED) != 0) {
      state.SkipWithError("record refused");
    }
    benchmark::DoNotOptimize(back);
    qe_free0(back);
  }
  report(state, record.size());
  dorv_options_shutdown();
}
BENCHMARK(BM_UnpackQe20);

void BM_PackDlr(benchmark::State &state) {
  dlr_t *d = kyt::bench::typical_dlr();
  kyt::Vbuf once;
  storage_pack_dlr(once.get(), d);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::StackVbuf<1024> b;
    storage_pack_dlr(b.get(), d);
    benchmark::DoNotOptimize(b.data());
  }
  report(state, static_cast<size_t>(once.len()));
  dlr_free(d);
}
BENCHMARK(BM_PackDlr);

void BM_UnpackDlr(benchmark::State &state) {
  dlr_t *d = kyt::bench::typical_dlr();
  kyt::Vbuf record;
  storage_pack_dlr(record.get(), d);
  dlr_free(d);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    dlr_t *back = dlr_create();
    if (storage_unpack_dlr(back, record.data(), record.len()) != 0) {
      state.SkipWithError("record refused");
    }
    benchmark::DoNotOptimize(back);
    dlr_free(back);
  }
  report(state, static_cast<size_t>(record.len()));
}
BENCHMARK(BM_UnpackDlr);

}  // namespace
