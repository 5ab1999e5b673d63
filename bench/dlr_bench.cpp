// Delivery-report wait records in memory, as the matching of incoming reports sees them.
//
//  - Memory/1000000: bytes per record: the resident size the process grows by while 1,000,000
//    records of a typical registration (16-digit ids, international addresses, a 12-character
//    next-hop id, the receiving connector and the user) are indexed, over their count. The target
//    is 600 bytes.
//  - KeywordMatch/1000000: one report matched by its next hop's id among 1,000,000 records and the
//    record given back (dlr_extract, dlr_release); p50_ns and p99_ns are the latency percentiles
//    of single matches, p999_ns and max_ns the longest; a match runs single-threaded here, so its
//    time bounds how long it held the report lock.
//  - IdMatch/1000000: the same by message id (a report's part id: dlr_extractbyid, dlr_release).
//  - .../threads:<n> of both: n threads matching at once, each its own records; items_per_second
//    is their matches together, the percentiles thread 0's (the others' lock holds included).
//  - Cycle/<backend>/threads:<n>: one message's whole life per iteration: registered at queueing,
//    marked sent, its next hop's id stored, its final report matched and the record removed;
//    backend 0 keeps the records in memory only, 4 writes them to LevelDB ($TMPDIR, else /tmp) as
//    the releases and saves do (PERSISTDLRS on). items_per_second counts cycles.
//  - CycleInFlight/100000/threads:<n>: the same cycle in memory with 100,000 messages waiting for
//    their reports meanwhile (the oldest reported each time), as at the SMPP road's saturation:
//    the record removed stands among the others in every index and list.
//  - AddressWalk/1000000: a report matched by its addresses alone (DLRIGNOREKEYWORD) among
//    1,000,000 records with DLRMINMATCHLENGTH 8, which once walked every record; p50/p99/max_ns as
//    above (the longest lock hold at most max_ns). first_ms: the first such match, which starts
//    the address index and files every record in it under the report lock.
//  - Memory/1000000 also gives disk_bytes_per_record: the packed record with its key, as both
//    stores write it.
//  - CancelById/1000000 and CancelByAddress/1000000: a cancel (dlr_delete_qe, as a client's
//    cancel_sm asks it) of one sent message among 1,000,000 records, by the id its sender was given
//    (an index look-up) or by its source and destination alone (a walk of every record in slices
//    of the lock), its forwarded list freed; p50/p99/max_ns of single cancels, and
//    lock_wait_max_ns: the longest a match by id running beside the cancels took (the longest
//    busy_lock hold a cancel imposes on others, plus whatever the scheduler adds).
//  - Load/1000000: a LevelDB store holding 1,000,000 records loaded at start (dlr_db_loadall)
//    into the indexes; records_per_second is the load's rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "allocs.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/dlr-db.h"
#include "policy/dlrtype.h"
#include "policy/storage2.h"
#include "scratch.h"
#include "server/kytd.h"

namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("stores_on", "tmpfs (no disk is measured)");

struct Setup {
  Setup() {
    list_register_defaults();
    dorv_init_options();
    persistdlrs = 1;
    dlr_set_match_wait(0);
  }
};
Setup &setup() {
  static Setup s;
  return s;
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string id_of(int64_t n) { return std::to_string(3000000000000000LL + n); }
std::string keyword_of(int64_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%012llx",
                static_cast<unsigned long long>((n + 1) * 2654435761ULL));
  return text;
}
std::string dest_of(int64_t n) { return "467" + std::to_string(10000000 + n % 90000000); }

// A record as registration leaves it once the next hop has answered.
dlr_t *typical(int64_t n) {
  dlr_t *d = dlr_create();
  const std::string id = id_of(n);
  d->id = xstrdup(id.c_str());
  d->numid = 3000000000000000LL + n;
  d->status = DLRVALUE_FINAL;
  d->flags = DLR_FLAG_STORED;
  static const time_t now = xgetsecs2("typical");
  d->created = now + n / 1000;
  d->expires = d->created + 262800;
  d->submitted = d->created;
  d->sourceaddr = xstrdup("4670000000");
  vbuf_append(&d->sourceaddrin->address, "4670000000");
  d->sourceaddrin->ton = d->sourceaddrin->npi = 1;
  const std::string dest = dest_of(n);
  d->destaddr = xstrdup(dest.c_str());
  vbuf_append(&d->destaddrin->address, dest.c_str());
  d->destaddrin->ton = d->destaddrin->npi = 1;
  d->keyword = xstrdup(keyword_of(n).c_str());
  d->keywordin = xstrdup(id.c_str());
  d->connectorname = xstrdup("smpp-in");
  d->xusername = xstrdup("client1");
  return d;
}

void fill(int64_t count) {
  for (int64_t n = 0; n < count; n++) dlr_cache(typical(n));
}

void BM_Memory(benchmark::State &state) {
  setup();
  const int64_t count = state.range(0);
  for (auto _ : state) {
    const long before = resident_bytes();
    fill(count);
    const long after = resident_bytes();
    state.counters["bytes_per_record"] =
        static_cast<double>(after - before) / static_cast<double>(count);
    dlr_t *d = typical(count / 2);
    kyt::Vbuf packed;
    storage_pack_dlr(packed.get(), d);
    state.counters["disk_bytes_per_record"] =
        static_cast<double>(vbuf_length(packed.get()) + std::strlen(d->id));
    dlr_free(d);
    state.PauseTiming();
    dlr_cache_clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Memory)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void percentiles(benchmark::State &state, std::vector<double> &ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  state.counters["p999_ns"] = ns[ns.size() * 999 / 1000];
  state.counters["max_ns"] = ns.back();
}

// Times one match (and the release of what it found) into `ns`.
template <typename Match>
dlr_t *timed(std::vector<double> &ns, Match match) {
  const auto t0 = std::chrono::steady_clock::now();
  dlr_t *d = match();
  dlr_release(d);
  const auto t1 = std::chrono::steady_clock::now();
  if (ns.size() < (1u << 20))
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  return d;
}

// Fills the tables, then matches records whose key `key_of` gives, one per iteration. Run by
// several threads at once, each matches its own keys (two matching one record would find it held)
// and thread 0 times its matches: beside the others, its latency shows how long they kept it
// waiting for the report table.
template <typename KeyOf, typename Match>
void matches(benchmark::State &state, KeyOf key_of, Match match) {
  setup();
  const int64_t count = state.range(0);
  const int64_t threads = state.threads();
  const int64_t me = state.thread_index();
  if (me == 0) fill(count);
  std::vector<std::string> keys;
  for (int64_t i = 0; i < 4096; i++) keys.push_back(key_of(((i * threads + me) * 7919LL) % count));
  std::vector<double> ns;
  ns.reserve(me == 0 ? 1 << 20 : 0);
  size_t i = 0;
  {
    kyt::bench::CountAllocations allocs(state);
    for (auto _ : state) {
      const char *key = keys[i++ % keys.size()].c_str();
      dlr_t *d = nullptr;
      if (me == 0) {
        d = timed(ns, [&] { return match(key); });
      } else {
        d = match(key);
        dlr_release(d);
      }
      if (!d) {
        std::fprintf(stderr, "no match for %s\n", key);
        state.SkipWithError("no match");
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (me == 0) {
    percentiles(state, ns);
    dlr_cache_clear();
  }
}

void BM_IdMatch(benchmark::State &state) {
  matches(state, id_of, [](const char *id) { return dlr_extractbyid(id); });
}
BENCHMARK(BM_IdMatch)->Arg(1000000)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_KeywordMatch(benchmark::State &state) {
  dlrinfo_t *info = dlrinfo_create();
  matches(state, keyword_of,
          [&](const char *keyword) { return dlr_extract(nullptr, keyword, info); });
  dlrinfo_free(info);
}
BENCHMARK(BM_KeywordMatch)->Arg(1000000)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The stores the cycle and the load use: one scratch spool directory per run.
std::string scratch;
void open_store(int backend) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-dlr-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  spooldir = scratch.data();
  if (backend) dlr_db_setbackend(static_cast<backend_t>(backend));
  dlr_init();
}
void close_store() {
  dlr_shutdown();
  dlr_db_setbackend(BACKEND_TC);
  spooldir = nullptr;
  fs::remove_all(scratch);
}

std::atomic<int64_t> next_message{1};

// A message registered, marked sent and given its next hop's id: what a message's record meets
// before its final report. Returns the next hop's id.
std::string send_message(int64_t n) {
  QE *qe = qe_create_at(1700000000);
  const std::string id = id_of(n);
  qe_set_id(qe, 3000000000000000LL + n, id.c_str());
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  const std::string dest = dest_of(n);
  qe_option_add(qe, DORV_KEY_DESTADDR, dest.c_str());
  dlr_add(nullptr, qe, DLRVALUE_FINAL);
  dlr_setsubmitted_or_fake(nullptr, qe, nullptr, nullptr);
  std::string kw = keyword_of(n);
  dlr_update(nullptr, qe, kw.c_str());
  qe_free0(qe);
  return kw;
}

// The final report of the message that was given `kw`: its record matched and removed.
bool report(const std::string &kw) {
  dlrinfo_t *info = dlrinfo_create();
  vbuf_append(&info->keyword, kw.c_str());
  info->status = DORV_STATUS_DELIVERED;
  return dlr_extract_and_send(nullptr, nullptr, nullptr, info, nullptr) == 1;
}

void BM_Cycle(benchmark::State &state) {
  setup();
  const int backend = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    if (backend) {
      open_store(backend);
    } else {
      persistdlrs = 0;
    }
  }
  {
    kyt::bench::CountAllocations allocs(state);
    for (auto _ : state) {
      if (!report(send_message(next_message++))) state.SkipWithError("no match");
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (backend) {
      close_store();
    } else {
      persistdlrs = 1;
    }
  }
}
BENCHMARK(BM_Cycle)
    ->ArgName("backend")
    ->Arg(0)
    ->Arg(4)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// The cycle with `in_flight` messages waiting for their reports (all threads together), as the
// SMPP road has them at saturation: each iteration sends one message and reports the oldest, so
// the record removed sits among the others in every index. In memory (backend 0).
void BM_CycleInFlight(benchmark::State &state) {
  setup();
  const auto in_flight = static_cast<size_t>(state.range(0) / state.threads());
  if (state.thread_index() == 0) persistdlrs = 0;
  std::vector<std::string> waiting(in_flight);
  size_t oldest = 0;
  for (std::string &kw : waiting) kw = send_message(next_message++);
  for (auto _ : state) {
    if (!report(waiting[oldest])) state.SkipWithError("no match");
    waiting[oldest] = send_message(next_message++);
    oldest = (oldest + 1) % in_flight;
  }
  for (const std::string &kw : waiting) report(kw);  // after the timed loop
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) persistdlrs = 1;
}
BENCHMARK(BM_CycleInFlight)->Arg(100000)->Threads(1)->Threads(4)->UseRealTime();

void BM_AddressWalk(benchmark::State &state) {
  setup();
  const int64_t count = state.range(0);
  ovkthread_init();
  connector_init();
  connector_t *c = connector_create("walk");
  connector_add(c);
  connector_setflags(c, 0, CONNECTOR_FLAG_DLRIGNOREKEYWORD);
  connector_conf_begin(c)->dlrminmatchlength = 8;
  connector_conf_publish(c);
  connector_conf_unpin();
  connectorchild_t *cc = connector_createchild(c);
  fill(count);
  dlrinfo_t *info = dlrinfo_create();
  vbuf_append(&info->sourceaddr, "4670000000");
  std::vector<double> ns;
  int64_t n = 0;
  // The first match by addresses starts the address index, filing every record at once.
  vbuf_append(&info->destaddr, dest_of(count / 2).c_str());
  std::vector<double> first;
  if (!timed(first, [&] { return dlr_extract(cc, "x", info); })) state.SkipWithError("no match");
  for (auto _ : state) {
    vbuf_init(&info->destaddr);
    vbuf_append(&info->destaddr, dest_of((n++ * 7919) % count).c_str());
    if (!timed(ns, [&] { return dlr_extract(cc, "x", info); })) state.SkipWithError("no match");
  }
  percentiles(state, ns);
  if (!first.empty()) state.counters["first_ms"] = first.front() / 1e6;
  dlrinfo_free(info);
  dlr_cache_clear();
  connectors_clear();
}
BENCHMARK(BM_AddressWalk)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Cancels one record per iteration while another thread matches by id and times its waits.
template <typename Cancel>
void cancels(benchmark::State &state, Cancel cancel) {
  setup();
  // A record the matching thread holds at that moment is waited for, as a cancel does.
  dlr_set_match_wait(50);
  const int64_t count = state.range(0);
  fill(count);
  std::atomic<bool> stop{false};
  double worst = 0;
  std::thread beside([&] {
    int64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::string id = id_of((n++ * 104729) % count);
      const auto t0 = std::chrono::steady_clock::now();
      dlr_t *d = dlr_extractbyid(id.c_str());
      const auto t1 = std::chrono::steady_clock::now();
      dlr_release(d);
      worst = std::max(worst, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
  });
  std::vector<double> ns;
  int64_t n = 0;
  for (auto _ : state) {
    const int64_t k = (n++ * 7919) % count;
    const auto t0 = std::chrono::steady_clock::now();
    pbuf_t *forwarded = nullptr;
    pbuf_t *result = cancel(k, &forwarded);
    const int found = pbuf_size(result) + pbuf_size(forwarded);
    pbuf_free(result);
    pbuf_free(forwarded);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    if (found != 1) state.SkipWithError("not one message found");
  }
  stop = true;
  beside.join();
  percentiles(state, ns);
  state.counters["lock_wait_max_ns"] = worst;
  dlr_cache_clear();
  dlr_set_match_wait(0);
}

void BM_CancelById(benchmark::State &state) {
  cancels(state, [](int64_t k, pbuf_t **forwarded) {
    return dlr_delete_qe(nullptr, nullptr, nullptr, id_of(k).c_str(), forwarded);
  });
}
BENCHMARK(BM_CancelById)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CancelByAddress(benchmark::State &state) {
  cancels(state, [](int64_t k, pbuf_t **forwarded) {
    return dlr_delete_qe(nullptr, "4670000000", dest_of(k).c_str(), nullptr, forwarded);
  });
}
BENCHMARK(BM_CancelByAddress)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State &state) {
  setup();
  const int64_t count = state.range(0);
  open_store(BACKEND_LEVELDB);
  for (int64_t n = 0; n < count; n++) {
    dlr_t *d = typical(n);
    dlr_db_save(d);
    dlr_free(d);
  }
  dlr_db_shutdown();
  for (auto _ : state) {
    dlr_db_init();
    dlr_db_loadall(1);
    state.PauseTiming();
    if (dlr_list_size(DLR_LIST_EXPIRES) != count) state.SkipWithError("not all loaded");
    dlr_cache_clear();
    dlr_db_shutdown();
    state.ResumeTiming();
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  dlr_db_init();
  close_store();
}
BENCHMARK(BM_Load)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
