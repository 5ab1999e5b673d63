// kytd's restart with a full queue: 1 000 000 entries written into the LevelDB queue-entry store
// of a copy of the sample installation directory, then kytd started in the foreground on it; the
// measured time runs from the exec to "kytd started" in its log (traffic accepted from then on).
// Counters: peak_rss_mib (VmHWM of the server once started), rss_mib (VmRSS then), empty_rss_mib
// (VmRSS of the same start on an empty store), bytes_per_entry ((rss - empty_rss) / entries: what
// a queued entry costs the server, queue node and allocator included) and entries.
//
// BM_EntryBytes: the heap one queued entry holds, counted by the allocator (mallinfo2, so chunk
// headers included) over 100 000 entries kept alive: a 40-character single-part SMS with the
// options an SMPP submission gives it, as the intake builds it (/0) and as a start rebuilds it
// from its stored record (/1). Counter: bytes_per_entry.
//
//   scripts/bench kytd_start_bench                 # 1 000 000 entries
//   scripts/bench kytd_start_bench -- --benchmark_filter=/100000/   # a quicker run
//   taskset -c 0,1 build/bench/bench/kytd_start_bench   # the start on two cores
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "server/kytd.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A copy of the sample directory with an empty spool directory.
void prepare(const std::string &dir) {
  for (const auto &e : fs::directory_iterator(fs::path(KYT_SOURCE_DIR) / "etc")) {
    fs::copy_file(e.path(), fs::path(dir) / e.path().filename());
  }
  fs::permissions(fs::path(dir) / "users", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir + "/spool");
}

// `n` queued entries for smsc-out in the LevelDB queue-entry store of `dir`.
void fill(const std::string &dir, int n) {
  const std::string spool = dir + "/spool";
  spooldir = strdup(spool.c_str());
  list_register_defaults();
  dorv_init_options();
  connector_init();
  connector_t *c = connector_create("smsc-out");
  connector_add(c);
  qe_db_setbackend(BACKEND_LEVELDB);
  if (qe_db_init() != 0) return;
  vbuf_t *buf = vbuf_create(512, 512);
  for (int i = 0; i < n; i++) {
    QE *qe = qe_create();
    char id[32];
    const int len = snprintf(id, sizeof id, "%lld", 1000000000LL + i);
    qe_set_id_text(qe, id, len);
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, "a queued message of an ordinary length, sixty characters");
    qe_db_save(c, qe, buf);
    qe_free2(qe, 0);
  }
  vbuf_destroy(buf);
  qe_db_shutdown();
  free(spooldir);
  spooldir = nullptr;
}

double status_mib(pid_t pid, const char *field) {
  std::istringstream status(read_all("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

struct Start {
  bool started = false;
  double seconds = 0, peak_mib = 0, rss_mib = 0;
};

// kytd started on `dir` until it says so (or ends), then stopped.
Start start_kytd(const std::string &dir, const std::string &shmkey) {
  Start r;
  fs::remove(dir + "/log/general");
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("KYTDIR", dir.c_str(), 1);
    setenv("KYT_SHMKEY", shmkey.c_str(), 1);
    // Ports of its own: nothing listens on the sample's message centre anyway.
    setenv("KYT_CONNECTOR_smpp-in__ADDRESS", "127.0.0.1:0", 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(KYT_KYTD_PATH, "kytd", "--fg", static_cast<char *>(nullptr));
    _exit(127);
  }
  while (!r.started) {
    r.started = read_all(dir + "/log/general").find("kytd started\n") != std::string::npos;
    if (!r.started && waitpid(pid, nullptr, WNOHANG) == pid) break;
    if (!r.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  r.peak_mib = status_mib(pid, "VmHWM:");
  r.rss_mib = status_mib(pid, "VmRSS:");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return r;
}

void BM_StartWithQueuedEntries(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/kytd-start-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  prepare(dir);
  std::random_device rd;
  const std::string shmkey = std::to_string(0x30000000 + static_cast<int>(rd() % 0x0fffffff));
  const Start empty = start_kytd(dir, shmkey);
  fill(dir, n);
  Start last;
  for (auto _ : state) {
    last = start_kytd(dir, shmkey);
    state.SetIterationTime(last.seconds);
    if (!last.started) state.SkipWithError("kytd did not start");
  }
  state.counters["peak_rss_mib"] = last.peak_mib;
  state.counters["rss_mib"] = last.rss_mib;
  state.counters["empty_rss_mib"] = empty.rss_mib;
  state.counters["bytes_per_entry"] = (last.rss_mib - empty.rss_mib) * 1024.0 * 1024.0 / n;
  state.counters["entries"] = n;
  fs::remove_all(dir);
}
BENCHMARK(BM_StartWithQueuedEntries)
    ->Arg(1000000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 40-character single-part SMS as the SMPP intake queues it: addresses with their TON and NPI,
// the text with its charset and coding, the report wish, the user, the submitter's address, the
// road's connectors and times, the SMPP service type and protocol id.
QE *smpp_sms(int i) {
  static const struct {
    int key;
    const char *value;
  } texts[] = {
      {DORV_KEY_SOURCEADDR, "46700000001"},
      {DORV_KEY_DESTADDR, "46701234567"},
      {DORV_KEY_MESSAGE, "Your code is 123456. It expires in 5 min"},  // 40 characters
      {DORV_KEY_USERNAME, "smppclient1"},
      {DORV_KEY_XUSERNAME, "smppclient1"},
      {DORV_KEY_REMOTEIP, "192.0.2.10"},
      {DORV_KEY_CONNECTOR, "smpp-in"},
      {DORV_KEY_ROUTE, "smsc-out"},
      {DORV_KEY_SERVICETYPE, "CMT"},
      {DORV_KEY_MESSAGEIDIN, "9f3a27c1"},
  };
  static const struct {
    int key, value;
  } numbers[] = {
      {DORV_KEY_SOURCEADDRTON, 1}, {DORV_KEY_SOURCEADDRNPI, 1},     {DORV_KEY_DESTADDRTON, 1},
      {DORV_KEY_DESTADDRNPI, 1},   {DORV_KEY_CHARCODE, 1},          {DORV_KEY_DCS, 0},
      {DORV_KEY_ORIGINAL_DCS, 0},  {DORV_KEY_ORIGINAL_CHARCODE, 1}, {DORV_KEY_DLR, 1},
      {DORV_KEY_STARTMSECS, 250},  {DORV_KEY_PROTOCOLID, 0},
  };
  QE *qe = qe_create();
  char id[32];
  const int len = snprintf(id, sizeof id, "%lld", 2000000000LL + i);
  qe_set_id_text(qe, id, len);
  for (const auto &t : texts) qe_option_add(qe, t.key, t.value);
  for (const auto &n : numbers) qe_option_addint(qe, n.key, n.value);
  qe_option_addtime(qe, DORV_KEY_STARTSECS, 1765800000 + i);
  return qe;
}

void BM_EntryBytes(benchmark::State &state) {
  const bool rebuilt = state.range(0) == 1;
  constexpr int kEntries = 100000;
  dorv_init_options();
  kyt::Vbuf record;
  std::vector<QE *> entries(kEntries);
  double bytes = 0;
  for (auto _ : state) {
    const struct mallinfo2 before = mallinfo2();
    for (int i = 0; i < kEntries; i++) {
      QE *qe = smpp_sms(i);
      if (rebuilt) {
        vbuf_init(record.get());
        vbuf_appendbyte(record.get(), '\0');
        storage_pack_qe(record.get(), qe);
        qe_free0(qe);
        qe = qe_db_unpack_qe(record.data(), record.len(), 1765800000, nullptr);
      }
      entries[static_cast<size_t>(i)] = qe;
    }
    const struct mallinfo2 after = mallinfo2();
    bytes = static_cast<double>(after.uordblks - before.uordblks) / kEntries;
    state.PauseTiming();
    for (QE *qe : entries) qe_free0(qe);
    state.ResumeTiming();
  }
  state.counters["bytes_per_entry"] = bytes;
}
BENCHMARK(BM_EntryBytes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
