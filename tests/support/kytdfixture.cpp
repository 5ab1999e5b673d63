/*
 * Prepares a private installation directory, ports and IPC namespace, then runs the server and
 * helper programs in them as child processes. Both kinds go through spawn_process, which applies
 * the namespace, directory and environment; the server's pid is kept in pid_ until wait_exit or
 * kill_now reaps it, while run_program reaps its own child before it returns. Progress is observed
 * from outside, by polling the log file, waitpid and /proc.
 */
#include "support/kytdfixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "support/loopback.h"

namespace kyt::test {

namespace {

using Clock = std::chrono::steady_clock;

// A namespace held open by a descriptor: made by a short-lived child (the test program itself
// keeps its own), which stays valid after the child ends for as long as the descriptor is open.
int private_ipc_namespace() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (pid == 0) {
    // Where the system refuses a new namespace the answer is '0', the function returns -1 and the
    // constructor falls back to a key of its own.
    const char answer = unshare(CLONE_NEWIPC) == 0 ? '1' : '0';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    // Held until the parent has opened the namespace (it closes its end of the pipe).
    char ignored;
    while (read(ready[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  char answer = '0';
  int fd = -1;
  if (read(ready[0], &answer, 1) == 1 && answer == '1') {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/ipc";
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  close(ready[0]);
  // The kill is what ends the child: it holds a copy of the pipe's write end itself, so its read
  // sees no end of file when the parent closes, and waitpid would hang.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return fd;
}

// A key no other test program picks: the segment then lives beside others in the common
// namespace.
int unique_shmkey() {
  std::random_device rd;
  std::uniform_int_distribution<int> d(0x10000000, 0x7ffffff0);
  // The process id changes only low bits, so the key stays positive and is never 0, which stands
  // for the default key.
  return d(rd) ^ static_cast<int>(getpid());
}

void copy_sample(const std::string &to) {
  namespace fs = std::filesystem;
  const fs::path from = fs::path(KYT_SOURCE_DIR) / "etc";
  for (const auto &entry : fs::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    const fs::path target = fs::path(to) / entry.path().filename();
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
  }
  // Each holds passwords: for its owner alone, as scripts/run copies them.
  for (const auto &entry : fs::directory_iterator(to)) chmod(entry.path().c_str(), 0600);
}

int status_of(int raw) {
  // An exit code is passed on as it is; death by a signal becomes 128 plus its number, so SIGKILL
  // (9) gives 137.
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::string Kytd::kytd_path() { return KYT_KYTD_PATH; }

Kytd::Kytd(KytdOptions options) : options_(std::move(options)) {
  copy_sample(dir_.path());
  if (!options_.extra_config.empty()) {
    // The line break keeps the first added line apart from a last line of the sample that has
    // none.
    write_file(file("server.cfg"), read_file(file("server.cfg")) + "\n" + options_.extra_config);
  }
  for (const char *name : {"smpp-in", "smsc-out"}) {
    ports_[name] = free_tcp_port();
    env_[std::string("KYT_CONNECTOR_") + name + "__ADDRESS"] =
        "127.0.0.1:" + std::to_string(ports_[name]);
  }
  env_["KYTDIR"] = dir_.path();
  ns_fd_ = private_ipc_namespace();
  if (ns_fd_ < 0) {
    shmkey_ = unique_shmkey();
    env_["KYT_SHMKEY"] = std::to_string(shmkey_);
  }
  // Applied last, so a test's value replaces the fixture's own under the same name.
  for (const auto &[k, v] : options_.env) env_[k] = v;
}

Kytd::~Kytd() {
  if (pid_ > 0) kill_now();
  // Must come before the namespace descriptor is closed: stopping a detached server runs "kytd
  // --stop", which has to join that namespace to reach the segment.
  if (daemon_pid() > 0) stop_detached();
  if (ns_fd_ >= 0) {
    close(ns_fd_);
  } else if (shmkey_ != 0) {
    // A System V segment outlives its processes, so in the common namespace it is removed by key;
    // a private one takes its segments with it.
    run_program({"ipcrm", "-M", std::to_string(shmkey_)}, 5000);
  }
}

int Kytd::port(const std::string &connector) const {
  auto it = ports_.find(connector);
  return it == ports_.end() ? 0 : it->second;
}

// The settings of sanitizer_options.cpp, compiled into the test programs; kytd has them not (it
// exports only its C interface), so under ThreadSanitizer it is given them through the
// environment: the same options and the same suppressions, from a file written once.
extern "C" const char *__tsan_default_options() __attribute__((weak));
// Weak, so in a program linked without these functions their addresses are null, which
// tsan_environment checks before calling them.
extern "C" const char *__tsan_default_suppressions() __attribute__((weak));

namespace {

std::string tsan_environment() {
  if (!__tsan_default_options || !__tsan_default_suppressions) return "";
  // Removed when the test program ends.
  struct File {
    std::string path =
        std::filesystem::temp_directory_path() / ("kyt-tsan-" + std::to_string(getpid()) + ".supp");
    File() { write_file(path, __tsan_default_suppressions()); }
    ~File() { unlink(path.c_str()); }
  };
  // Static: written at the first call that gets here, shared by later ones, and removed by the
  // destructor at normal exit.
  static const File file;
  return std::string("TSAN_OPTIONS=") + __tsan_default_options() + ":suppressions=" + file.path;
}

}  // namespace

pid_t Kytd::spawn_process(const std::vector<std::string> &argv, const std::string &output,
                          const std::string &error) const {
  // Everything the child needs is made before the fork: the test program has threads.
  std::vector<std::string> envtext;
  for (char **e = environ; *e; e++) {
    // Drops the caller's KYTDIR and KYT_ overrides alike, so the only ones the child sees come
    // from env_.
    if (strncmp(*e, "KYT", 3) != 0) envtext.emplace_back(*e);
  }
  for (const auto &[k, v] : env_) envtext.push_back(k + "=" + v);
  // A TSAN_OPTIONS the caller set is kept as it is.
  if (const std::string tsan = tsan_environment(); !tsan.empty() && !getenv("TSAN_OPTIONS")) {
    envtext.push_back(tsan);
  }
  std::vector<char *> envp;
  // Pointers are taken once envtext is complete, since a later push_back could move the strings
  // they point into.
  for (auto &s : envtext) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The duplicate shares the file position with out, so output and error land in one file in the
  // order they are written.
  const int err = error.empty()
                      ? dup(out)
                      : open(error.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0 || err < 0) {
    for (int fd : {out, in, err}) {
      if (fd >= 0) close(fd);
    }
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Joined in the child alone, so the test program stays in its own namespace. Status 126 marks
    // a failed set-up, 127 below a program that could not be executed.
    if (ns_fd_ >= 0 && setns(ns_fd_, CLONE_NEWIPC) != 0) _exit(126);
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A blocked signal mask and an ignored SIGPIPE would both survive the exec, so the program
    // would inherit them from the test.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Searches PATH, which lets callers name "ipcs" or "ipcrm" without a directory.
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the static destructors, one of which would delete the suppressions file the
    // parent still uses.
    _exit(127);
  }
  close(out);
  close(in);
  close(err);
  return pid;
}

bool Kytd::spawn(const std::vector<std::string> &args) {
  if (pid_ > 0) return false;
  std::vector<std::string> argv = {kytd_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Forgets the previous run's status, which wait_exit would otherwise return if this spawn fails.
  status_ = -1;
  pid_ = spawn_process(argv, file("kytd.out"), "");
  if (pid_ < 0) pid_ = 0;
  return pid_ > 0;
}

bool Kytd::start() { return start(options_.args); }

bool Kytd::start(const std::vector<std::string> &args) {
  // The log may hold an earlier start's message, so the search begins where the log ended before
  // this one.
  const size_t before = log().size();
  if (!spawn(args)) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.start_ms);
  while (Clock::now() < deadline) {
    if (log().find("kytd started\n", before) != std::string::npos) return true;
    // Serves as the pause between looks at the log too: up to 20 ms, cut short when the server
    // ends.
    if (wait_exit(20) >= 0) return false;
  }
  kill_now();
  return false;
}

int Kytd::wait_exit(int ms) {
  // Once reaped, the server cannot be waited for again, so later calls return the stored status.
  // With `ms` 0 a running server is checked once.
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int raw = 0;
    const pid_t w = waitpid(pid_, &raw, WNOHANG);
    if (w == pid_) {
      pid_ = 0;
      status_ = status_of(raw);
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Kytd::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // Cleared once reaped, because the system may give the number to another process that a later
  // kill would hit.
  pid_ = 0;
  status_ = -1;
}

int Kytd::stop() {
  if (pid_ <= 0) return -1;
  // The result of the command is ignored: the server's own exit decides. Command and exit each get
  // the full stop_ms, so a stop can take twice that.
  run({"--stop"}, options_.stop_ms);
  const int status = wait_exit(options_.stop_ms);
  if (status < 0) kill_now();
  return status;
}

Kytd::Segment Kytd::segment() const {
  Segment seg;
  // Compared as text with the key column of ipcs, hence the 0x and eight padded digits: key
  // 0x1234abcd is sought as "0x1234abcd".
  const std::string wanted = private_ipc() ? "0x98548131" : [this] {
    char k[16];
    snprintf(k, sizeof k, "0x%08x", static_cast<unsigned>(shmkey_));
    return std::string(k);
  }();
  std::istringstream list(run_program({"ipcs", "-m"}, 5000).out);
  std::string line, shmid;
  while (std::getline(list, line)) {
    std::istringstream f(line);
    std::string key, id, owner, perms, bytes, nattch;
    // Title and blank lines yield too few words, and the column heading fails the key comparison.
    if (!(f >> key >> id >> owner >> perms >> bytes >> nattch) || key != wanted) continue;
    seg.key = key;
    seg.perms = perms;
    seg.bytes = bytes;
    seg.attached = atoi(nattch.c_str());
    shmid = id;
  }
  if (shmid.empty()) return seg;
  // The creator appears only in this second listing, which has no key column, so the row is
  // matched by the id found in the first.
  std::istringstream pids(run_program({"ipcs", "-m", "-p"}, 5000).out);
  while (std::getline(pids, line)) {
    std::istringstream f(line);
    std::string id, owner, cpid;
    if (f >> id >> owner >> cpid && id == shmid) seg.creator = atoi(cpid.c_str());
  }
  return seg;
}

pid_t Kytd::daemon_pid() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolved paths, because the exe and cwd links in /proc hold no symbolic links. The directory
  // tells this server from those of tests running beside it.
  const fs::path exe = fs::canonical(kytd_path(), ec);
  const fs::path home = fs::canonical(dir_.path(), ec);
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Separate codes for each process: one that ended meanwhile, or whose links may not be read,
    // is passed over without ending the search.
    std::error_code e1, e2;
    const fs::path p_exe = fs::read_symlink(entry.path() / "exe", e1);
    const fs::path p_cwd = fs::read_symlink(entry.path() / "cwd", e2);
    if (e1 || e2 || p_exe != exe || p_cwd != home) continue;
    // A zombie keeps neither; a process being reaped is not running.
    return static_cast<pid_t>(atoi(name.c_str()));
  }
  return 0;
}

bool Kytd::stop_detached() {
  const pid_t daemon = daemon_pid();
  const std::string proc = "/proc/" + std::to_string(daemon);
  if (daemon <= 0 || access(proc.c_str(), F_OK) != 0) return true;
  run({"--stop"}, options_.stop_ms);
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.stop_ms);
  // Not a child of ours: watched through /proc until it is gone.
  while (Clock::now() < deadline) {
    if (access(proc.c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Not waited for, as waitpid works on children only; false tells the caller that the server
  // overstayed its deadline.
  kill(daemon, SIGKILL);
  return false;
}

std::string Kytd::output() const { return read_file(file("kytd.out")); }

ProcessResult Kytd::run(const std::vector<std::string> &args, int ms) const {
  std::vector<std::string> argv = {kytd_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, ms);
}

ProcessResult Kytd::run_program(const std::vector<std::string> &argv, int ms) const {
  ProcessResult result;
  static std::atomic<int> runs{0};
  // The counter is shared by all fixtures of the program and atomic, so concurrent runs do not
  // write to the same files.
  const std::string stem = file("run" + std::to_string(runs++));
  const std::string output = stem + ".out";
  const std::string error = stem + ".err";
  const pid_t pid = spawn_process(argv, output, error);
  if (pid < 0) return result;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  int raw = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &raw, WNOHANG);
    if (w == pid) {
      result.status = status_of(raw);
      break;
    }
    if (Clock::now() >= deadline) {
      // The status keeps its initial value on a timeout, while whatever the program wrote until
      // then is still returned.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Files rather than pipes: a program with much output cannot block on a full pipe while this
  // loop only waits for its end.
  result.out = read_file(output);
  result.err = read_file(error);
  unlink(output.c_str());
  unlink(error.c_str());
  return result;
}

std::string Kytd::log() const { return read_file(file("log/general")); }

bool Kytd::wait_log(const std::string &text, int ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  do {
    // Looks at least once, even with `ms` 0, and searches the whole log, so text from an earlier
    // start matches too.
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return false;
}

}  // namespace kyt::test
