// The whole road of an SMPP message through a real kytd: the libsmpp34 load client (smppload.h)
// binds as transceiver to an INCOMING SMPP connector and submits with registered_delivery 1 (the
// connector's WINDOWSIZE is the row's window: receipts go back to a client with the window its
// submissions come with, not the default of 1 at a time per session); kytd
// routes each message to an OUTGOING SMPP connector (4 instances, window 100, transceiver) whose
// message centre is the libsmpp34 sink (smppsink.h), which answers and sends a DELIVRD receipt;
// kytd matches the receipt and delivers it back to the client. One fresh installation directory
// and one fresh kytd (the Release build beside this program) per row; the sink runs in a process
// of its own (see ForkedSink).
//
// Per row: messages/s (submit_sm answered per second, first submit to last answer), its share of
// the raw ceiling (ceil%: see below), p50/p99 of submit-to-response latency (from the due time
// when paced), seconds from the first submit to the last receipt, the messages the centre answered
// per second until then (centre/s), and whether the run was whole (every message answered 0,
// reached the centre once, and got one receipt back; else the counts). Then the server's costs per
// message, counted from the moment every client session is bound to the last receipt (start-up,
// binds and shutdown left out), divided by the row's messages:
//   cpu us   processor time of all kytd's threads, user and system (/proc/<pid>/stat)
//   sysc     system calls: perf stat's raw_syscalls:sys_enter on kytd's threads, those it starts
//            included ("-" without a working perf; --no-perf leaves it out)
//   cs       context switches (perf stat's context-switches; "-" without perf)
//   vcs ivcs voluntary and involuntary context switches summed over kytd's threads
//            (/proc/<pid>/task/*/status; threads that end during the run take theirs with them)
//   wake     thread wake-ups, counted as the voluntary switches: a thread that blocks (futex,
//            poll, read) gives up the processor voluntarily, and each such block ends with one
//            wake-up; kernel tracing of wake-ups by target thread is not used, so wakes of a
//            thread that never slept (a signal to a running thread) are not in it
//   locks    acquisitions through the foundation's lock wrappers (mutex_lock and kyt::MutexLock,
//            ovkcond_lock, the rwlocks), the counting build only (scripts/bench --count; else "-")
//   alock    every mutex acquisition of the process, std::mutex and libraries' included (counting
//            build)
//   sig      condition signals and broadcasts through ovkcond_t (counting build)
//   alloc    malloc, calloc and realloc calls, operator new included (counting build)
// --sites N prints, after each row of a counting build, the N call sites that took the most locks
// (functions named by addr2line from kytd's file), per message; with line tables in kytd (a
// counting build configured with -g1) each site shows its chain of inlined calls as file:line.
//
// The raw ceiling ("raw" row, first in every run): the libsmpp34 load client straight into the
// sink, 4 sessions x window 100 with receipts, no kytd: what the peers and the loopback make on
// this machine at this moment; every kytd row prints its rate as a share of it.
//
// Rows: the quick set by default; "--full" adds the matrix sessions {1, 4, 16} x window {1, 10,
// 100} with the message store (PERSISTFILES), the PDU log (LOGPDU) and the route log
// (ROUTELOGSIZE) all off, each alone and all on (rows of a small window run fewer messages, at
// most 2 000 per session and window slot, so that the matrix ends in minutes). Always: the target
// row (4 sessions, window 100, store and route log and receipts on, PDU log off), the same with
// the PDU log (target-pdulog), everything off, with receipts held back for the configuration's
// default second (target-held; every other row holds none: see Row::receipt_hold_s), the target
// paced at 100 000/s, 50 000/s, 25 000/s and 1 000/s (open loop), one session with window 1, a
// centre answering after 10 ms behind 2 instances of window 10 (about instances x window / 10 ms
// = 2 000/s) and the target with CSM (sessions run by the state machine, no reader threads).
//
//   scripts/bench smpp_e2e                    # the quick set
//   scripts/bench smpp_e2e -- --full          # the whole matrix
//   scripts/bench smpp_e2e -- --messages 20000 --only 'target*'
//   scripts/bench smpp_e2e -- --only target,csm --repeat 5    # paired runs, interleaved
//   scripts/bench smpp_e2e -- --peer-cpus 0-1 --server-cpus 2-7    # peers and server apart
//   scripts/bench --count smpp_e2e -- --only target --sites 15
//   scripts/bench smpp_e2e -- --only target --no-perf --wrap "perf record -F 250 --call-graph
//       dwarf,8192 -o /tmp/kytd.perf"          # (one line)
// (--only takes comma-separated row names, a name ending in '*' a prefix; --repeat runs the chosen
// rows that many times in turn; --wrap runs the server under a profiler: the words come before
// kytd's own, and the cost columns then count the profiler's process, not kytd's: read the
// profile. The Release build has no frame pointers: call graphs need dwarf.) kytd's files go under
// $TMPDIR (else /tmp); keep it on a disk for the store figures.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kytdprocess.h"
#include "smppload.h"
#include "smppsink.h"
#include "src/foundation/mutex.h"

namespace {

// --wrap: words put before the server's command (a profiler).
std::vector<std::string> wrapper;
// --no-perf clears it; --sites sets it.
bool use_perf = true;
int show_sites = 0;
// --server-cpus: the processors of kytd's threads (empty: those of this program). --peer-cpus
// (set on this program, whose load client, centre and kytd start from it) keeps the peers off
// them, so that the peers' work does not count against the server's share of the machine.
cpu_set_t server_cpus;
bool pin_server = false;

// "2-7" or "0,2-3" into `set`; false when malformed.
bool parse_cpus(const std::string &list, cpu_set_t *set) {
  CPU_ZERO(set);
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    int first = -1, last = -1;
    char dash = 0;
    std::istringstream range(part);
    if (!(range >> first) || first < 0 || first >= CPU_SETSIZE) return false;
    last = first;
    if (range >> dash && (dash != '-' || !(range >> last) || last < first || last >= CPU_SETSIZE)) {
      return false;
    }
    for (int c = first; c <= last; c++) CPU_SET(c, set);
  }
  return CPU_COUNT(set) > 0;
}

struct Row {
  std::string name;
  int sessions = 4;
  int window = 100;
  bool store = true;     // PERSISTFILES and PERSISTDLRS
  bool pdulog = false;   // LOGPDU
  bool routelog = true;  // ROUTELOGSIZE default, else 0
  bool csm = false;
  double rate = 0;  // paced open loop when > 0
  int answer_delay_ms = 0;
  long messages = 100000;
  // The outgoing connector towards the centre.
  int out_instances = 4;
  int out_window = 100;
  int pause = -1;  // MAXQUEUESIZE_PAUSE of the outgoing connector; -1 its default
  // DLR_DELAY, seconds a receipt is held back after it is made; -1 leaves the configuration's
  // default (a second). Rows hold none: a hold adds itself to the last receipt, and centre/s would
  // measure the setting rather than the road. "target-held" shows what held receipts cost.
  double receipt_hold_s = 0;
};

using kyt::bench::read_all;

// Context switches summed over a process's threads now.
struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};

Switches switches(pid_t pid) {
  Switches s;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(task.c_str());
  if (!d) return s;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream status(read_all(task + "/" + e->d_name + "/status"));
    for (std::string line; std::getline(status, line);) {
      const auto value = [&](const char *key) {
        return line.rfind(key, 0) == 0 ? std::atol(line.c_str() + std::strlen(key)) : 0L;
      };
      s.voluntary += value("voluntary_ctxt_switches:");
      s.involuntary += value("nonvoluntary_ctxt_switches:");
    }
  }
  closedir(d);
  return s;
}

// A counting build's counters (src/foundation/mutex.h) summed over the thread slots; `ok` false
// when the server does not count (a plain build writes no file).
struct LockCounts {
  bool ok = false;
  unsigned long long base = 0;  // kytd's load address
  double locks = 0, all_locks = 0, signals = 0, allocs = 0;
  std::map<unsigned long long, unsigned long long> sites;  // offset in kytd's file -> locks
};

LockCounts lock_counts(const std::string &file) {
  LockCounts c;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  auto block = std::make_unique<mutex_counts_t>();
  if (pread(fd, block.get(), sizeof *block, 0) == static_cast<ssize_t>(sizeof *block)) {
    c.ok = true;
    c.base = block->base;
    for (const mutex_count_slot_t &slot : block->slot) {
      c.locks += static_cast<double>(slot.locks);
      c.all_locks += static_cast<double>(slot.all_locks);
      c.signals += static_cast<double>(slot.signals);
      c.allocs += static_cast<double>(slot.allocs);
    }
    for (const mutex_count_site_t &site : block->sites) {
      if (site.offset != 0) c.sites[site.offset] = site.count;
    }
  }
  close(fd);
  return c;
}

// "perf stat" counting system calls and context switches on a running process's threads (and
// those they start) until stop().
class PerfStat {
 public:
  // False when perf did not start or attach within 5 s.
  bool start(pid_t pid, const std::string &out) {
    out_ = out;
    const std::string target = std::to_string(pid);
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter,context-switches", "-p",
             target.c_str(), "-o", out.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    // Attached once its event descriptors are open and their number holds still.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int last = -1;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      const int now = events_open();
      if (now > 0 && now == last) return true;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Ends the count: system calls and context switches, -1 where perf counted nothing.
  void stop(double &syscalls, double &cs) {
    syscalls = cs = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    std::istringstream in(read_all(out_));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#' || !std::isdigit(static_cast<unsigned char>(line[0]))) {
        continue;
      }
      const double value = std::atof(line.c_str());
      if (line.find(",raw_syscalls:sys_enter,") != std::string::npos) syscalls = value;
      if (line.find(",context-switches,") != std::string::npos) cs = value;
    }
  }

  ~PerfStat() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  int events_open() const {
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d) return 0;
    int n = 0;
    while (const dirent *e = readdir(d)) {
      char link[64] = "";
      const std::string path = fds + "/" + e->d_name;
      const ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
      if (len > 0 && std::strstr(link, "perf_event")) n++;
    }
    closedir(d);
    return n;
  }

  std::string out_;
  pid_t pid_ = 0;
};

// One kytd configured for the row, listening for the load client.
class Server {
 public:
  Server(const Row &row, int centre_port) : proc_("smpp-e2e") {
    port_ = kyt::bench::free_port();
    const char *on_off[] = {"0", "1"};
    const std::string &dir = proc_.dir();
    std::ofstream(dir + "/server.cfg")
        << "SPOOLDIR=spool\nLOGLEVEL=WARNING\nIDWINDOW=1000\n"
        << (row.receipt_hold_s >= 0 ? "DLR_DELAY=" + std::to_string(row.receipt_hold_s) + "\n" : "")
        << "PERSISTFILES=" << on_off[row.store] << "\nPERSISTDLRS=" << on_off[row.store]
        << "\nLOGPDU=" << on_off[row.pdulog] << "\n"
        << (row.routelog ? "" : "ROUTELOGSIZE=0\n") << "CONNECTOR smpp-in <\nPROTOCOL=SMPP\n"
        << "TYPE=INCOMING\nINSTANCES=" << std::max(16, row.sessions)
        << "\nWINDOWSIZE=" << row.window << "\nADDRESS=127.0.0.1:" << port_
        << "\nUSERS=users\nROUTE=smsc-out\n"
        << (row.csm ? "CSM=1\n" : "") << ">\nCONNECTOR smsc-out <\nPROTOCOL=SMPP\n"
        << "TYPE=OUTGOING\nINSTANCES=" << row.out_instances << "\nWINDOWSIZE=" << row.out_window
        << "\nMODE=TRX\nADDRESS=127.0.0.1:" << centre_port
        << "\nINTERFACEVERSION=34\nUSERNAME=kyt\nPASSWORD=kyt-smsc\n"
        << (row.pause >= 0 ? "MAXQUEUESIZE_PAUSE=" + std::to_string(row.pause) + "\n" : "")
        << (row.csm ? "CSM=1\n" : "") << ">\n";
    std::ofstream(dir + "/users") << "load secret\n";
    chmod((dir + "/users").c_str(), 0600);
  }

  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  const std::string &dir() const { return proc_.dir(); }
  std::string counts_file() const { return proc_.counts_file(); }
  double cpu_seconds() const { return proc_.cpu_seconds(); }
  // The server (and a profiler wrapped around it) starts on --server-cpus: it inherits them
  // from this thread, which goes back to its own processors after.
  bool start() {
    cpu_set_t own;
    const bool pin = pin_server && sched_getaffinity(0, sizeof own, &own) == 0 &&
                     sched_setaffinity(0, sizeof server_cpus, &server_cpus) == 0;
    const bool started = proc_.start(wrapper);
    if (pin) sched_setaffinity(0, sizeof own, &own);
    return started;
  }
  bool stop() { return proc_.stop(); }

 private:
  kyt::bench::KytdProcess proc_;
  int port_ = 0;
};

// The server's costs over a run, per message; -1 where not counted.
struct Costs {
  double cpu_us = -1;
  double syscalls = -1, cs = -1;
  double voluntary = -1, involuntary = -1;
  double locks = -1, all_locks = -1, signals = -1, allocs = -1;
  std::vector<std::pair<double, unsigned long long>> sites;  // per message, offset; most first
  unsigned long long base = 0;                               // kytd's load address
  std::string maps;  // /proc/<pid>/maps at the end of the run: which library a site is in
};

struct Outcome {
  kyt::bench::SmppLoadResult load;
  long centre_submits = 0;
  Costs costs;
  long peak_rss_kb = 0;  // the server's VmHWM after the run
  bool ok = false;
  std::string error;
};

// What the counters said before the run.
struct Before {
  double cpu = 0;
  Switches sw;
  LockCounts locks;
};

void count_costs(const Server &server, const Before &b, double messages, Costs &c) {
  c.cpu_us = (server.cpu_seconds() - b.cpu) * 1e6 / messages;
  const Switches sw = switches(server.pid());
  c.voluntary = static_cast<double>(sw.voluntary - b.sw.voluntary) / messages;
  c.involuntary = static_cast<double>(sw.involuntary - b.sw.involuntary) / messages;
  const LockCounts after = lock_counts(server.counts_file());
  if (!after.ok || !b.locks.ok) return;
  c.locks = (after.locks - b.locks.locks) / messages;
  c.all_locks = (after.all_locks - b.locks.all_locks) / messages;
  c.signals = (after.signals - b.locks.signals) / messages;
  c.allocs = (after.allocs - b.locks.allocs) / messages;
  c.base = after.base;
  if (show_sites > 0) c.maps = read_all("/proc/" + std::to_string(server.pid()) + "/maps");
  for (const auto &[offset, count] : after.sites) {
    const auto was = b.locks.sites.find(offset);
    const unsigned long long made = count - (was == b.locks.sites.end() ? 0 : was->second);
    if (made > 0) c.sites.emplace_back(static_cast<double>(made) / messages, offset);
  }
  std::sort(c.sites.rbegin(), c.sites.rend());
}

// The sink centre in a process of its own. libsmpp34 writes its error text on every pack and
// unpack, so each process calls it under one lock (smpp34lock.h): with the centre beside the load
// client, their eight calls per message would meet on one lock, and the peers rather than the
// server would set the pace of the raw row and of the busiest kytd rows.
class ForkedSink {
 public:
  explicit ForkedSink(const kyt::bench::SmppSinkOptions &options) {
    int up[2], down[2];
    if (pipe(up) != 0) return;
    if (pipe(down) != 0) {
      close(up[0]);
      close(up[1]);
      return;
    }
    std::fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      serve(options, down[0], up[1]);
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    if (pid_ < 0) {
      close(up[0]);
      close(down[1]);
      return;
    }
    ask_ = down[1];
    answer_ = up[0];
    long port = 0;
    if (receive(&port)) port_ = static_cast<int>(port);
  }
  ~ForkedSink() {
    if (pid_ <= 0) return;
    const char quit = 'q';
    if (ask_ >= 0 && write(ask_, &quit, 1) != 1) kill(pid_, SIGKILL);
    if (ask_ >= 0) close(ask_);
    if (answer_ >= 0) close(answer_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ForkedSink(const ForkedSink &) = delete;
  ForkedSink &operator=(const ForkedSink &) = delete;

  int port() const { return port_; }
  // submit_sm answered so far; -1 when the centre does not answer.
  long submits() {
    const char ask = 's';
    long n = -1;
    if (ask_ < 0 || write(ask_, &ask, 1) != 1 || !receive(&n)) return -1;
    return n;
  }

 private:
  static void serve(const kyt::bench::SmppSinkOptions &options, int in, int out) {
    kyt::bench::SmppSink sink(options);
    const long port = sink.port();
    if (write(out, &port, sizeof port) != sizeof port) return;
    for (char c; read(in, &c, 1) == 1 && c == 's';) {
      const long n = sink.submits();
      if (write(out, &n, sizeof n) != sizeof n) return;
    }
  }
  bool receive(long *value) {
    size_t got = 0;
    while (got < sizeof *value) {
      const ssize_t r = read(answer_, reinterpret_cast<char *>(value) + got, sizeof *value - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  pid_t pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
  int port_ = 0;
};

Outcome run_row(const Row &row) {
  Outcome o;
  kyt::bench::SmppSinkOptions sink_options;
  sink_options.receipts = true;
  sink_options.answer_delay_ms = row.answer_delay_ms;
  ForkedSink sink(sink_options);
  if (sink.port() == 0) {
    o.error = "no sink";
    return o;
  }
  Server server(row, sink.port());
  if (!server.start()) {
    o.error = "kytd did not start: " + read_all(server.dir() + "/kytd.out");
    return o;
  }
  kyt::bench::SmppLoadOptions options;
  options.port = server.port();
  options.sessions = row.sessions;
  options.window = row.window;
  options.messages = row.messages;
  options.transceiver = true;
  options.registered_delivery = 1;
  options.rate = row.rate;
  options.receipt_wait_ms = 60000;
  options.system_id = "load";
  options.password = "secret";
  Before before;
  PerfStat perf;
  options.bound = [&] {
    if (use_perf) perf.start(server.pid(), server.dir() + "/perf-stat");
    before.sw = switches(server.pid());
    before.locks = lock_counts(server.counts_file());
    before.cpu = server.cpu_seconds();
  };
  o.load = kyt::bench::smpp_load_run(options);
  o.centre_submits = sink.submits();
  const double messages = static_cast<double>(row.messages);
  count_costs(server, before, messages, o.costs);
  perf.stop(o.costs.syscalls, o.costs.cs);
  if (o.costs.syscalls >= 0) o.costs.syscalls /= messages;
  if (o.costs.cs >= 0) o.costs.cs /= messages;
  // Peak resident memory: bounded under overload by the outgoing queue's pause mark.
  const std::string status = read_all("/proc/" + std::to_string(server.pid()) + "/status");
  if (const size_t at = status.find("VmHWM:"); at != std::string::npos) {
    o.peak_rss_kb = std::atol(status.c_str() + at + 6);
  }
  if (getenv("KYT_E2E_PAUSE")) {
    std::printf("kytd %d in %s: press enter to stop it\n", server.pid(), server.dir().c_str());
    std::fflush(stdout);
    std::getchar();
  }
  if (!server.stop()) o.error = "kytd did not stop in time";
  o.ok = o.error.empty() && o.load.errors == 0 && o.load.answered == row.messages &&
         o.load.receipts == row.messages && o.centre_submits == row.messages && o.load.twice == 0 &&
         o.load.receipt_twice == 0;
  if (o.error.empty() && !o.ok) o.error = "not whole";
  return o;
}

// The raw ceiling: the load client straight into the sink, 4 sessions x window 100, receipts.
Outcome run_raw(long messages) {
  Outcome o;
  kyt::bench::SmppSinkOptions sink_options;
  sink_options.receipts = true;
  ForkedSink sink(sink_options);
  kyt::bench::SmppLoadOptions options;
  options.port = sink.port();
  options.sessions = 4;
  options.window = 100;
  options.messages = messages;
  options.transceiver = true;
  options.registered_delivery = 1;
  options.receipt_wait_ms = 60000;
  o.load = kyt::bench::smpp_load_run(options);
  o.centre_submits = sink.submits();
  o.ok = o.load.errors == 0 && o.load.answered == messages && o.load.receipts == messages &&
         o.centre_submits == messages && o.load.twice == 0 && o.load.receipt_twice == 0;
  if (!o.ok) o.error = "not whole";
  return o;
}

void print_machine() {
  std::string model;
  std::istringstream cpu(read_all("/proc/cpuinfo"));
  for (std::string line; std::getline(cpu, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::printf("machine: %u cores, %s; load average %s", std::thread::hardware_concurrency(),
              model.c_str(), read_all("/proc/loadavg").c_str());
  std::printf("kytd: %s; files under %s\n", KYT_KYTD_PATH,
              getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::printf(
      "%-18s %4s %4s %5s %6s %4s %8s %5s %7s %7s %7s %8s %8s  %-5s | %6s %5s %5s %5s %5s %5s %6s "
      "%6s %5s %6s\n",
      "row", "sess", "win", "store", "pdulog", "rlog", "msg/s", "ceil%", "target", "p50 ms",
      "p99 ms", "last rcp", "centre/s", "whole", "cpu us", "sysc", "cs", "vcs", "ivcs", "wake",
      "locks", "alock", "sig", "alloc");
  std::printf("%-18s %125s\n", "", "per message:");
}

// A per-message figure, "-" where not counted.
std::string per(double v) {
  if (v < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, v >= 100 ? "%.0f" : "%.1f", v);
  return text;
}

// The file mapped at `address` in a process's maps ("?" when none).
std::string mapped_file(const std::string &maps, unsigned long long address) {
  std::istringstream in(maps);
  for (std::string line; std::getline(in, line);) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
    if (address < start || address >= end) continue;
    const size_t slash = line.rfind('/');
    return slash == std::string::npos ? "?" : line.substr(slash + 1);
  }
  return "?";
}

// The functions holding the call sites (symbols of kytd's file), in the order given: the function
// the code belongs to, then where it is, outermost call first (file:line, "??:0" without line
// tables).
std::vector<std::string> site_names(const std::vector<unsigned long long> &offsets) {
  std::string command = std::string("addr2line -a -i -f -C -e ") + KYT_KYTD_PATH;
  for (unsigned long long offset : offsets) {
    char hex[32];
    std::snprintf(hex, sizeof hex, " 0x%llx", offset);
    command += hex;
  }
  std::vector<std::string> names;
  FILE *out = popen(command.c_str(), "r");
  if (!out) return names;
  char line[4096];
  // Per address (a line of its own with -a): function and file:line pairs, innermost first.
  std::vector<std::string> lines;
  auto finish = [&]() {
    if (lines.size() < 2) {
      if (!lines.empty()) names.emplace_back("??");
      lines.clear();
      return;
    }
    std::string name = lines[lines.size() - 2];
    if (name.size() > 60) name = name.substr(0, 60);
    for (size_t i = lines.size(); i >= 2; i -= 2) {
      const std::string &fl = lines[i - 1];
      const size_t sl = fl.rfind('/');
      name += " " + (sl == std::string::npos ? fl : fl.substr(sl + 1));
    }
    names.push_back(name);
    lines.clear();
  };
  while (std::fgets(line, sizeof line, out)) {
    line[std::strcspn(line, "\n")] = 0;
    if (std::strncmp(line, "0x", 2) == 0) {
      finish();
      continue;
    }
    lines.emplace_back(line);
  }
  finish();
  pclose(out);
  return names;
}

void print_row(const Row &row, const Outcome &o, double ceiling) {
  const auto &l = o.load;
  char target[32] = "-";
  if (row.rate > 0) std::snprintf(target, sizeof target, "%.0f", row.rate);
  if (row.answer_delay_ms > 0) {
    std::snprintf(target, sizeof target, "~%.0f",
                  row.out_instances * row.out_window * 1000.0 / row.answer_delay_ms);
  }
  const double rate = l.seconds > 0 ? l.answered / l.seconds : 0.0;
  const Costs &c = o.costs;
  std::printf(
      "%-18s %4d %4d %5s %6s %4s %8.0f %5.1f %7s %7.2f %7.2f %8.2f %8.0f  %-5s | %6s %5s %5s %5s "
      "%5s %5s %6s %6s %5s %6s\n",
      row.name.c_str(), row.sessions, row.window, row.store ? "on" : "off",
      row.pdulog ? "on" : "off", row.routelog ? "on" : "off", rate,
      ceiling > 0 ? 100.0 * rate / ceiling : 0.0, target, l.p50_ms, l.p99_ms, l.last_receipt_s,
      l.last_receipt_s > 0 ? static_cast<double>(o.centre_submits) / l.last_receipt_s : 0.0,
      o.ok ? "yes" : "NO", per(c.cpu_us).c_str(), per(c.syscalls).c_str(), per(c.cs).c_str(),
      per(c.voluntary).c_str(), per(c.involuntary).c_str(), per(c.voluntary).c_str(),
      per(c.locks).c_str(), per(c.all_locks).c_str(), per(c.signals).c_str(),
      per(c.allocs).c_str());
  std::printf("    peak rss %ld MB\n", o.peak_rss_kb / 1024);
  if (!o.ok) {
    std::printf(
        "    %s: answered %ld refused %ld unanswered %ld twice %ld errors %ld centre %ld "
        "receipts %ld missing %ld twice %ld unknown %ld\n",
        o.error.c_str(), l.answered, l.refused, l.unanswered, l.twice, l.errors, o.centre_submits,
        l.receipts, l.receipts_missing, l.receipt_twice, l.receipt_unknown);
  }
  if (show_sites > 0 && !c.sites.empty()) {
    // Call sites by the function that holds them (several sites of one function add up).
    std::vector<unsigned long long> offsets;
    for (const auto &site : c.sites) offsets.push_back(site.second);
    const std::vector<std::string> names = site_names(offsets);
    std::map<std::string, double> by_function;
    for (size_t i = 0; i < c.sites.size(); i++) {
      std::string name = i < names.size() ? names[i] : "??";
      if (name == "??") name = "(" + mapped_file(c.maps, c.base + c.sites[i].second) + ")";
      by_function[name] += c.sites[i].first;
    }
    std::vector<std::pair<double, std::string>> top;
    for (const auto &[name, n] : by_function) top.emplace_back(n, name);
    std::sort(top.rbegin(), top.rend());
    std::printf("    locks per message by the function taking them (of %s):\n",
                per(c.all_locks).c_str());
    for (size_t i = 0; i < top.size() && i < static_cast<size_t>(show_sites); i++) {
      std::printf("    %7.2f  %s\n", top[i].first, top[i].second.c_str());
    }
  }
  std::fflush(stdout);
}

// True when `name` is one of the comma-separated names, or starts with one that ends in '*' (all
// when empty).
bool chosen(const std::string &only, const std::string &name) {
  if (only.empty()) return true;
  std::istringstream names(only);
  for (std::string n; std::getline(names, n, ',');) {
    if (n == name ||
        (!n.empty() && n.back() == '*' && name.rfind(n.substr(0, n.size() - 1), 0) == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  bool full = false;
  long messages = 100000;
  int repeat = 1;
  std::string only;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--full") {
      full = true;
    } else if (a == "--messages" && i + 1 < argc) {
      messages = std::atol(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sites" && i + 1 < argc) {
      show_sites = std::atoi(argv[++i]);
    } else if (a == "--no-perf") {
      use_perf = false;
    } else if (a == "--wrap" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string w; words >> w;) wrapper.push_back(w);
    } else if (a == "--server-cpus" && i + 1 < argc && parse_cpus(argv[i + 1], &server_cpus)) {
      pin_server = true;
      i++;
    } else if (cpu_set_t peers;
               a == "--peer-cpus" && i + 1 < argc && parse_cpus(argv[i + 1], &peers)) {
      sched_setaffinity(0, sizeof peers, &peers);
      i++;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--full] [--messages N] [--only ROW,PREFIX*,...] [--repeat N] "
          "[--sites N] [--no-perf] [--wrap COMMAND] [--server-cpus LIST] [--peer-cpus LIST]\n",
          argv[0]);
      return 2;
    }
  }
  std::vector<Row> rows;
  const auto add = [&](Row r) {
    r.messages = messages;
    rows.push_back(std::move(r));
  };
  add({.name = "target"});
  add({.name = "target-pdulog", .pdulog = true});
  add({.name = "target-all-off", .store = false, .routelog = false});
  add({.name = "target-held", .receipt_hold_s = -1});
  add({.name = "paced-100k", .rate = 100000});
  add({.name = "paced-50k", .rate = 50000});
  // About half of what the target row sustains here: the latency of a road with room to spare.
  add({.name = "paced-25k", .rate = 25000});
  // Below what the server sustains here: the latency of an unhurried road (ten seconds).
  add({.name = "paced-1k", .rate = 1000});
  rows.back().messages = std::min(messages, 10000L);
  // One message in flight at a time: the road's latency without queueing.
  add({.name = "one-by-one", .sessions = 1, .window = 1});
  rows.back().messages = std::min(messages, 5000L);
  // Bound by the window towards the centre: 2 instances x 10 / 10 ms, about 2 000/s.
  add({.name = "centre-10ms",
       .sessions = 16,
       .answer_delay_ms = 10,
       .out_instances = 2,
       .out_window = 10});
  rows.back().messages = std::min(messages, 20000L);
  add({.name = "csm", .csm = true});
  add({.name = "csm-nopause", .csm = true, .pause = 0});
  // Overload: clients faster than a centre of one window of 10 answering after 1 ms (about
  // 10 000/s); peak memory with the outgoing queue's pause mark and without it.
  for (const int pause : {-1, 0}) {
    add({.name = pause < 0 ? "overload" : "overload-nopause",
         .store = false,
         .pdulog = false,
         .routelog = false,
         .answer_delay_ms = 1,
         .out_instances = 1,
         .out_window = 10,
         .pause = pause});
  }
  // The same overload with state-machine sessions.
  add({.name = "overload-csm",
       .store = false,
       .pdulog = false,
       .routelog = false,
       .csm = true,
       .answer_delay_ms = 1,
       .out_instances = 1,
       .out_window = 10});
  if (full) {
    struct Stores {
      const char *name;
      bool store, pdulog, routelog;
    };
    const Stores stores[] = {{"off", false, false, false},
                             {"store", true, false, false},
                             {"pdulog", false, true, false},
                             {"routelog", false, false, true},
                             {"all", true, true, true}};
    for (int sessions : {1, 4, 16}) {
      for (int window : {1, 10, 100}) {
        for (const Stores &s : stores) {
          char name[32];
          std::snprintf(name, sizeof name, "m%dx%d-%s", sessions, window, s.name);
          add({.name = name,
               .sessions = sessions,
               .window = window,
               .store = s.store,
               .pdulog = s.pdulog,
               .routelog = s.routelog});
          // A small window's rate is its latency's: fewer messages keep the row short.
          rows.back().messages = std::min(messages, 2000L * sessions * window);
        }
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  print_machine();
  int failed = 0;
  for (int r = 0; r < repeat; r++) {
    // The same-run comparison: what the peers make without kytd between them.
    const Outcome raw = run_raw(std::max(messages, 100000L));
    const double ceiling = raw.load.seconds > 0 ? raw.load.answered / raw.load.seconds : 0.0;
    print_row({.name = "raw", .store = false, .routelog = false}, raw, ceiling);
    for (const Row &row : rows) {
      if (!chosen(only, row.name)) continue;
      const Outcome o = run_row(row);
      print_row(row, o, ceiling);
      failed += !o.ok;
    }
  }
  return failed == 0 ? 0 : 1;
}
