// One kytd for the load programs (not a Google Benchmark): the Release build beside them
// (KYT_KYTD_PATH) on a fresh installation directory of its own under $TMPDIR (else /tmp), under a
// control-segment key of its own (and, for a counting build, its counters' file: counts_file()).
// The program writes server.cfg into dir(), then start() runs
// "kytd --fg" and waits for "kytd started"; stop() runs "kytd --stop". The server is killed and
// the directory removed when the object goes (KYT_E2E_KEEP keeps the directory). One thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kyt::bench {

inline std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class KytdProcess {
 public:
  // `name` makes the directory's name: kyt-<name>-XXXXXX.
  explicit KytdProcess(const std::string &name) {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kyt-" + name + "-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    std::random_device rd;
    shmkey_ = std::to_string(0x30000000 + static_cast<int>(rd() % 0x0fffffff));
  }
  ~KytdProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (getenv("KYT_E2E_KEEP")) {
      std::fprintf(stderr, "kept %s\n", dir_.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  KytdProcess(const KytdProcess &) = delete;
  KytdProcess &operator=(const KytdProcess &) = delete;

  pid_t pid() const { return pid_; }
  const std::string &dir() const { return dir_; }
  // Where a counting build of the server keeps its counters (src/foundation/mutex.h); absent
  // otherwise.
  std::string counts_file() const { return dir_ + "/counts"; }

  // The server's processor time so far (user and system), in seconds.
  double cpu_seconds() const {
    std::istringstream stat(read_all("/proc/" + std::to_string(pid_) + "/stat"));
    std::string field;
    // After the name (which has no blank here): fields 3 to 13, then utime and stime.
    for (int i = 0; i < 13 && stat >> field; i++) {
    }
    long utime = 0, stime = 0;
    stat >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // "kytd --fg" (after the words of `wrapper`, a profiler), awaited until "kytd started" is in
  // its log.
  bool start(const std::vector<std::string> &wrapper = {}) {
    pid_ = spawn({"--fg"}, wrapper);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_all(dir_ + "/log/general").find("kytd started\n") != std::string::npos) {
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // "kytd --stop", then the server's end (killed past 30 s); true when it ended by itself.
  bool stop() {
    const pid_t stopper = spawn({"--stop"}, {});
    waitpid(stopper, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &before) {
    std::vector<std::string> env = {"KYTDIR=" + dir_, "KYT_SHMKEY=" + shmkey_};
    // Only the server itself counts into the file (not "kytd --stop").
    if (args.size() == 1 && args[0] == "--fg") env.push_back("KYT_COUNTS_FILE=" + counts_file());
    for (char **e = environ; *e; e++) {
      if (strncmp(*e, "KYT", 3) != 0) env.emplace_back(*e);
    }
    std::vector<char *> envp;
    for (auto &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = before;
    argv.push_back(KYT_KYTD_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> argp;
    for (auto &s : argv) argp.push_back(s.data());
    argp.push_back(nullptr);
    const std::string out = dir_ + "/kytd.out";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execvpe(argp[0], argp.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  std::string dir_;
  std::string shmkey_;
  pid_t pid_ = 0;
};

}  // namespace kyt::bench
