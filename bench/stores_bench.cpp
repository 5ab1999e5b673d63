// The queue-entry, status-info and delivery-report stores on the disk that holds the temporary
// directory ($TMPDIR, else /tmp; on a tmpfs the figures measure no disk). The first argument is the
// back-end: 3 Tokyo Cabinet, 4 LevelDB. Records are those of a typical submission (submission.h).
//
//  - QeSaveRemove: the steady state of a queue: each iteration saves a new entry and removes the
//    one saved 1000 iterations before (per thread), so items_per_second counts one record written
//    and one removed.
//  - QeRestart/<n>/queued:1: n entries stored, then (timed) the store opened and loaded into an
//    AVL list ordered by queuecompare, as a restart rebuilds the queues. records_per_second is the
//    load's rate, bytes_per_record the store's size on disk over n. With queued:0 each entry is
//    freed as soon as it is rebuilt: the rate of reading and decoding alone.
//  - QeinfoUpdate: the route log's work per new message: qeinfo_db_update of a new id and a trim
//    to 1,000,000 records (at most once a second).
//  - DlrSaveRemove: as QeSaveRemove for delivery-report wait records.
//    With LevelDB both also give batches_per_write (LevelDB batches the group commit wrote over
//    the store writes it took: 1 is no coalescing) and switches_per_write (the process's context
//    switches over those writes).
//  - StoresTogether: the three LevelDB stores of a message at once (8 threads, 5 s at least, so
//    that their flushes and compactions keep pace or hold the writes up): each iteration saves a
//    queue entry and a report and removes the ones saved 1000 iterations before, and updates the
//    route log; items_per_second counts iterations.
//  - LdbGroupCommit: the group commit of a LevelDB store alone: each iteration writes one record of
//    100 bytes under a key of its own and removes the one written 1000 iterations before (per
//    thread), as two writes; items_per_second counts iterations.
//  - LdbGroupCommitWindow: the same writes queued (enqueue) by each thread with up to 100 of its
//    writes in flight, waiting for the oldest when the window is full, as a session answering a
//    window of submissions would use the store.
//  - DlrStore/<n>: n reports saved into a new store (timed: saves per second into a growing
//    store), bytes_per_record its size on disk over n.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "allocs.h"
#include "foundation/list.h"
#include "foundation/xtime.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/storeutil.h"
#include "policy/dlr-db.h"
#include "scratch.h"
#include "server/kytd.h"
#include "submission.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInFlight = 1000;  // entries per thread between their save and their removal

std::string scratch;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

void start() {
  std::string pattern = kyt::bench::temp_base() + "/kyt-stores-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  spooldir = scratch.data();
  list_register_defaults();
  dorv_init_options();
}

void stop() {
  spooldir = nullptr;
  fs::remove_all(scratch);
  dorv_options_shutdown();
}

// Bytes the spool directory takes on disk (allocated blocks).
double disk_bytes() {
  double total = 0;
  for (const auto &e : fs::recursive_directory_iterator(scratch)) {
    struct stat st;
    if (e.is_regular_file() && stat(e.path().c_str(), &st) == 0) total += st.st_blocks * 512.0;
  }
  return total;
}

// The group commit's work during a benchmark's loop: started by its first thread before the loop,
// reported by it after (the threads leave the loop together).
class GroupCounts {
 public:
  GroupCounts() { take(&writes_, &batches_, &switches_); }
  void report(benchmark::State &state) const {
    int64_t writes = 0, batches = 0, switches = 0;
    take(&writes, &batches, &switches);
    writes -= writes_;
    if (writes <= 0) return;
    state.counters["batches_per_write"] =
        static_cast<double>(batches - batches_) / static_cast<double>(writes);
    state.counters["switches_per_write"] =
        static_cast<double>(switches - switches_) / static_cast<double>(writes);
  }

 private:
  static void take(int64_t *writes, int64_t *batches, int64_t *switches) {
    kyt::store::ldb_group_counts(writes, batches);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    *switches = ru.ru_nvcsw + ru.ru_nivcsw;
  }
  int64_t writes_ = 0, batches_ = 0, switches_ = 0;
};

// Ids of 16 digits for every thread (thread index << 32 plus a count), written in place: their
// length.
using IdText = char[24];
int id_text(int64_t id, IdText &text) {
  return std::snprintf(text, sizeof text, "%lld", static_cast<long long>(3000000000000000 + id));
}

void set_id(QE *qe, int64_t id) {
  IdText text;
  qe_set_id_text(qe, text, id_text(id, text));
}

// `n` characters of a message's alphabet, different for every call.
std::string random_text(std::mt19937 &rng, int n) {
  static const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,";
  std::string out(static_cast<size_t>(n), ' ');
  for (char &c : out) c = alphabet[rng() % (sizeof alphabet - 1)];
  return out;
}

std::string random_digits(std::mt19937 &rng, int n) {
  std::string out(static_cast<size_t>(n), '0');
  for (char &c : out) c = static_cast<char>('0' + rng() % 10);
  return out;
}

// A text and a recipient of its own, as real messages have (the store's compression would find
// copies of one text too easy).
void vary(QE *qe, std::mt19937 &rng) {
  qe_option_delete(qe, DORV_KEY_MESSAGE);
  qe_option_add(qe, DORV_KEY_MESSAGE, random_text(rng, 80).c_str());
  qe_option_delete(qe, DORV_KEY_DESTADDR);
  qe_option_add(qe, DORV_KEY_DESTADDR, ("467" + random_digits(rng, 8)).c_str());
}

QE *submission(int64_t id) {
  QE *qe = qe_create_at(1700000000);
  kyt::bench::fill_submission(qe);
  set_id(qe, id);
  return qe;
}

void BM_QeSaveRemove(benchmark::State &state) {
  if (state.thread_index() == 0) {
    start();
    qe_db_setbackend(static_cast<backend_t>(state.range(0)));
    if (qe_db_init() != 0) state.SkipWithError("no store");
  }
  // The entries are reused: a removed one is saved again under a new id.
  std::vector<QE *> ring(kInFlight, nullptr);
  for (QE *&qe : ring) qe = submission(0);
  int64_t id = static_cast<int64_t>(state.thread_index()) << 32;
  {
    kyt::bench::CountAllocations count(state);
    const GroupCounts group;
    for (auto _ : state) {
      QE *qe = ring[id % kInFlight];
      if (qe_db_remove(qe) != 0) state.SkipWithError("remove failed");
      qe->flags &= ~QE_FLAGS_STORED;
      set_id(qe, id++);
      if (qe_db_save(nullptr, qe, nullptr) != 0) state.SkipWithError("save failed");
    }
    if (state.thread_index() == 0) group.report(state);
  }
  for (QE *qe : ring) qe_free2(qe, 0);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    stop();
  }
}
BENCHMARK(BM_QeSaveRemove)->ArgName("backend")->Arg(3)->Arg(4)->UseRealTime();
BENCHMARK(BM_QeSaveRemove)->ArgName("backend")->Arg(3)->Arg(4)->Threads(8)->UseRealTime();

// Counts the entry and queues it, or frees it when there is no queue.
int into_list(QE *qe, const char *, void *arg) {
  auto into = static_cast<std::pair<list_t *, int> *>(arg);
  into->second++;
  if (into->first) {
    list_insert(into->first, qe);
  } else {
    qe_free2(qe, 0);
  }
  return 0;
}

void BM_QeRestart(benchmark::State &state) {
  start();
  const auto backend = static_cast<backend_t>(state.range(0));
  const int64_t n = state.range(1);
  qe_db_setbackend(backend);
  if (qe_db_init() != 0) state.SkipWithError("no store");
  std::mt19937 rng(1);
  for (int64_t i = 0; i < n; i++) {
    QE *qe = submission(i);
    vary(qe, rng);
    if (qe_db_save(nullptr, qe, nullptr) != 0) state.SkipWithError("save failed");
    qe_free2(qe, 0);
  }
  qe_db_shutdown();
  const bool queued = state.range(2) != 0;
  int loaded = 0;
  for (auto _ : state) {
    list_t *queue = list_create(LISTTYPE_AVL_VOREL, queuecompare,
                                [](void *qe) { qe_free2(static_cast<QE *>(qe), 0); });
    if (qe_db_init() != 0) state.SkipWithError("no store");
    std::pair<list_t *, int> into{queued ? queue : nullptr, 0};
    if (backend == BACKEND_TC) {
      qe_tc_loadall_with(into_list, &into);
    } else {
      qe_leveldb_loadall_with(into_list, &into);
    }
    state.PauseTiming();
    loaded = into.second;
    list_destroy(queue);
    qe_db_shutdown();
    state.ResumeTiming();
  }
  if (loaded != n) state.SkipWithError("entries lost");
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["bytes_per_record"] = disk_bytes() / static_cast<double>(n);
  qe_db_setbackend(BACKEND_TC);
  stop();
}
BENCHMARK(BM_QeRestart)
    ->ArgNames({"backend", "entries", "queued"})
    ->Args({3, 100000, 0})
    ->Args({4, 100000, 0})
    ->Args({3, 100000, 1})
    ->Args({4, 100000, 1})
    ->Args({3, 1000000, 1})
    ->Args({4, 1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QeinfoUpdate(benchmark::State &state) {
  if (state.thread_index() == 0) {
    start();
    qeinfo_db_setbackend(static_cast<backend_t>(state.range(0)));
    if (qeinfo_db_init() != 0) state.SkipWithError("no store");
  }
  int64_t id = static_cast<int64_t>(state.thread_index()) << 32;
  QE *qe = submission(id);
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      set_id(qe, id++);
      qeinfo_db_update(qe, 8);
      qeinfo_db_trim(1000000, xgetsystime());
    }
  }
  qe_free2(qe, 0);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    qeinfo_db_shutdown();
    qeinfo_db_setbackend(BACKEND_TC);
    stop();
  }
}
BENCHMARK(BM_QeinfoUpdate)->ArgName("backend")->Arg(3)->Arg(4)->UseRealTime();
BENCHMARK(BM_QeinfoUpdate)->ArgName("backend")->Arg(3)->Arg(4)->Threads(8)->UseRealTime();

dlr_t *wait_record(int64_t id) {
  dlr_t *d = kyt::bench::typical_dlr();
  ovk_free(d->id);
  d->id = static_cast<char *>(ovk_malloc(sizeof(IdText)));
  id_text(id, *reinterpret_cast<IdText *>(d->id));
  return d;
}

// A recipient and a next hop's id of its own.
void vary(dlr_t *d, std::mt19937 &rng) {
  const std::string dest = "467" + random_digits(rng, 8);
  std::memcpy(d->destaddr, dest.data(), dest.size());  // as long as the one it replaces
  static const char hex[] = "0123456789abcdef";
  for (char *c = d->keyword; *c; c++) *c = hex[rng() % 16];
}

// The report reused under a new id, as new.
void renew(dlr_t *d, int64_t id) {
  d->flags &= ~(DLR_FLAG_STORED | DLR_FLAG_STORED_TC | DLR_FLAG_STORED_LEVELDB);
  id_text(id, *reinterpret_cast<IdText *>(d->id));
}

void BM_DlrSaveRemove(benchmark::State &state) {
  if (state.thread_index() == 0) {
    start();
    dlr_db_setbackend(static_cast<backend_t>(state.range(0)));
    if (dlr_db_init() != 0) state.SkipWithError("no store");
  }
  std::vector<dlr_t *> ring(kInFlight, nullptr);
  for (dlr_t *&d : ring) d = wait_record(0);
  int64_t id = static_cast<int64_t>(state.thread_index()) << 32;
  {
    kyt::bench::CountAllocations count(state);
    const GroupCounts group;
    for (auto _ : state) {
      dlr_t *d = ring[id % kInFlight];
      if (dlr_db_remove(d) != 0) state.SkipWithError("remove failed");
      renew(d, id++);
      if (dlr_db_save(d) != 0) state.SkipWithError("save failed");
    }
    if (state.thread_index() == 0) group.report(state);
  }
  for (dlr_t *d : ring) dlr_free(d);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    dlr_db_shutdown();
    dlr_db_setbackend(BACKEND_TC);
    stop();
  }
}
BENCHMARK(BM_DlrSaveRemove)->ArgName("backend")->Arg(3)->Arg(4)->UseRealTime();
BENCHMARK(BM_DlrSaveRemove)->ArgName("backend")->Arg(3)->Arg(4)->Threads(8)->UseRealTime();

void BM_StoresTogether(benchmark::State &state) {
  if (state.thread_index() == 0) {
    start();
    qe_db_setbackend(BACKEND_LEVELDB);
    dlr_db_setbackend(BACKEND_LEVELDB);
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    if (qe_db_init() != 0 || dlr_db_init() != 0 || qeinfo_db_init() != 0) {
      state.SkipWithError("no store");
    }
  }
  std::vector<QE *> entries(kInFlight, nullptr);
  for (QE *&qe : entries) qe = submission(0);
  std::vector<dlr_t *> reports(kInFlight, nullptr);
  for (dlr_t *&d : reports) d = wait_record(0);
  int64_t id = static_cast<int64_t>(state.thread_index()) << 32;
  for (auto _ : state) {
    QE *qe = entries[id % kInFlight];
    dlr_t *d = reports[id % kInFlight];
    if (qe_db_remove(qe) != 0 || dlr_db_remove(d) != 0) state.SkipWithError("remove failed");
    qe->flags &= ~QE_FLAGS_STORED;
    set_id(qe, id);
    renew(d, id++);
    if (qe_db_save(nullptr, qe, nullptr) != 0 || dlr_db_save(d) != 0) {
      state.SkipWithError("save failed");
    }
    qeinfo_db_update(qe, 8);
    qeinfo_db_trim(1000000, xgetsystime());
  }
  for (QE *qe : entries) qe_free2(qe, 0);
  for (dlr_t *d : reports) dlr_free(d);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    qeinfo_db_shutdown();
    dlr_db_shutdown();
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    dlr_db_setbackend(BACKEND_TC);
    qeinfo_db_setbackend(BACKEND_TC);
    stop();
  }
}
BENCHMARK(BM_StoresTogether)->Threads(8)->MinTime(5)->UseRealTime();

// The writes of LdbGroupCommit, each waiting for its batch (`window` 0), or queued with up to
// `window` of them in flight.
void group_commit(benchmark::State &state, int window) {
  static kyt::store::LdbStore *store;
  static std::atomic<int> drained;  // threads whose last writes are done
  if (state.thread_index() == 0) {
    drained = 0;
    start();
    store = new kyt::store::LdbStore("group-commit");
    if (store->open() != 0) state.SkipWithError("no store");
  }
  std::vector<kyt::store::LdbStore::Ticket> tickets(static_cast<size_t>(window));
  int oldest = 0, in_flight = 0;
  auto wait_oldest = [&] {
    if (store->wait(std::move(tickets[static_cast<size_t>(oldest)])) != 0) {
      state.SkipWithError("write failed");
    }
    oldest = (oldest + 1) % window;
    in_flight--;
  };
  auto write = [&](const char *key, int keylen, const void *data, int len) {
    if (window == 0) {
      if (store->write(key, keylen, data, len) != 0) state.SkipWithError("write failed");
      return;
    }
    if (in_flight == window) wait_oldest();
    const ldb_record_t r{key, keylen, data, len};
    auto &slot = tickets[static_cast<size_t>((oldest + in_flight) % window)];
    if (store->enqueue(&r, 1, {}, &slot) != 0) state.SkipWithError("write failed");
    in_flight++;
  };
  const std::string value(100, 'v');
  int64_t id = static_cast<int64_t>(state.thread_index()) << 32;
  {
    kyt::bench::CountAllocations count(state);
    const GroupCounts group;
    for (auto _ : state) {
      IdText key, old;
      const int keylen = id_text(id, key);
      const int oldlen = id_text(id - kInFlight, old);
      id++;
      write(old, oldlen, "", 0);
      write(key, keylen, value.data(), static_cast<int>(value.size()));
    }
    while (in_flight > 0) wait_oldest();
    drained++;
    if (state.thread_index() == 0) group.report(state);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    while (drained.load() < state.threads()) std::this_thread::yield();
    store->close();
    delete store;
    stop();
  }
}

void BM_LdbGroupCommit(benchmark::State &state) { group_commit(state, 0); }
BENCHMARK(BM_LdbGroupCommit)->UseRealTime();
BENCHMARK(BM_LdbGroupCommit)->Threads(8)->UseRealTime();

void BM_LdbGroupCommitWindow(benchmark::State &state) { group_commit(state, 100); }
BENCHMARK(BM_LdbGroupCommitWindow)->UseRealTime();
BENCHMARK(BM_LdbGroupCommitWindow)->Threads(8)->UseRealTime();

void BM_DlrStore(benchmark::State &state) {
  start();
  const int64_t n = state.range(1);
  dlr_db_setbackend(static_cast<backend_t>(state.range(0)));
  if (dlr_db_init() != 0) state.SkipWithError("no store");
  dlr_t *d = wait_record(0);
  std::mt19937 rng(1);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; i++) {
      renew(d, i);
      vary(d, rng);
      if (dlr_db_save(d) != 0) state.SkipWithError("save failed");
    }
  }
  dlr_free(d);
  dlr_db_shutdown();
  // A reopen leaves LevelDB's log in a table file, as a restart would.
  if (dlr_db_init() != 0) state.SkipWithError("no store");
  dlr_db_shutdown();
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["bytes_per_record"] = disk_bytes() / static_cast<double>(n);
  dlr_db_setbackend(BACKEND_TC);
  stop();
}
BENCHMARK(BM_DlrStore)
    ->ArgNames({"backend", "reports"})
    ->Args({3, 1000000})
    ->Args({4, 1000000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
