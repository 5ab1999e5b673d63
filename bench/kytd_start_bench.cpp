// kytd's restart with a full queue: 1 000 000 entries written into the LevelDB queue-entry store
// of a copy of the sample installation directory, then kytd started in the foreground on it; the
// measured time runs from the exec to "kytd started" in its log (traffic accepted from then on).
// Counters: peak_rss_mib (VmHWM of the server once started) and entries.
//
//   scripts/bench kytd_start_bench                 # 1 000 000 entries
//   scripts/bench kytd_start_bench -- --benchmark_filter=/100000   # a quicker run
#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "server/kytd.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sample directory with its stores filled: `n` queued entries for smsc-out.
void prepare(const std::string &dir, int n) {
  for (const auto &e : fs::directory_iterator(fs::path(KYT_SOURCE_DIR) / "etc")) {
    fs::copy_file(e.path(), fs::path(dir) / e.path().filename());
  }
  fs::permissions(fs::path(dir) / "users", fs::perms::owner_read | fs::perms::owner_write);
  const std::string spool = dir + "/spool";
  fs::create_directories(spool);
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

void BM_StartWithQueuedEntries(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/kytd-start-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  prepare(dir, n);
  std::random_device rd;
  const std::string shmkey = std::to_string(0x30000000 + static_cast<int>(rd() % 0x0fffffff));
  double peak_mib = 0;
  for (auto _ : state) {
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
    bool started = false;
    while (!started) {
      started = read_all(dir + "/log/general").find("kytd started\n") != std::string::npos;
      if (!started && waitpid(pid, nullptr, WNOHANG) == pid) break;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    std::istringstream status(read_all("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) peak_mib = std::stod(line.substr(6)) / 1024.0;
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!started) state.SkipWithError("kytd did not start");
  }
  state.counters["peak_rss_mib"] = peak_mib;
  state.counters["entries"] = n;
  fs::remove_all(dir);
}
BENCHMARK(BM_StartWithQueuedEntries)
    ->Arg(1000000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
