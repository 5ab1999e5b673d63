// The modem road through a real kytd (kytdprocess.h): peer modems A (the tests' scripted GSM
// modems, tests/support/gsm_modem_peer.py, each on a pseudo-terminal) hold the messages as stored
// SMS-DELIVERs; one GSM connector per modem A lists them (POLLRECEIVE=1), hands each to routing
// and deletes it; routing sends it to the GSM connector "out", whose instances each keep a TCP
// session to peer modem B and send one PDU at a time (a window of 1) with AT+CMGS. Modem B checks
// every PDU with gammu.
//
// A modem A holds at most 100 messages at a time, as a phone's memory would: the program stores
// more as the driver deletes them, so every poll lists what one poll takes.
//
// Per row (out instances 4 and 1): messages/s from kytd's start to the last PDU at B, the same for
// the deletions at A (the receiving side alone), the server's processor time per message, and
// whether the run was whole (every message deleted at A once and sent to B, each PDU readable).
// A sent PDU waits for its confirmation, its final result and one more read of half a second
// (the driver's wait for a trailing line): that wait bounds each instance to about two messages a
// second.
//
//   scripts/bench gsm_modem                        # 400 messages, 4 modems A
//   scripts/bench gsm_modem -- --messages 10000 --modems 4 --only out4
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kytdprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
using kyt::bench::read_all;

// What a modem A holds at the most.
constexpr long kModemMemory = 100;

// The peer modems: a process of its own, its events on a file (read as it grows), commands on a
// pipe. Modems 0 to a-1 are the modems A on pseudo-terminals, modem a is B on TCP.
class Modems {
 public:
  Modems(const std::string &dir, int a) : out_(dir + "/modems.out"), a_(a) {
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(fd, 1);
      dup2(fd, 2);
      close(in[1]);
      const std::string n = std::to_string(a);
      execl("/usr/bin/python3", "python3", KYT_SOURCE_DIR "/tests/support/gsm_modem_peer.py",
            "--ptys", n.c_str(), "--tcp", "1", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
    deleted_.resize(a);
    stored_.resize(a);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && !ready_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      poll();
    }
  }
  ~Modems() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Modems(const Modems &) = delete;
  Modems &operator=(const Modems &) = delete;

  bool ready() const { return ready_; }
  // The device of modem A m, or B's TCP port.
  std::string where(int m) const { return m < static_cast<int>(where_.size()) ? where_[m] : ""; }
  void command(const std::string &line) {
    const std::string l = line + "\n";
    if (write(input_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return;
  }

  // Reads the events written since the last call.
  void poll() {
    std::ifstream in(out_);
    in.seekg(offset_);
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    offset_ += static_cast<std::streamoff>(end + 1);
    std::istringstream lines(chunk.substr(0, end + 1));
    for (std::string line; std::getline(lines, line);) take(line);
  }

  // Modem A m's deletions (distinct indexes), and the messages stored on it so far.
  long deleted(int m) const { return static_cast<long>(deleted_[m].size()); }
  long stored(int m) const { return stored_[m]; }
  long deletions() const { return deletions_; }
  long sent() const { return sent_; }
  long unreadable() const { return unreadable_; }
  long failed() const { return failed_; }

  // Stores `count` SMS-DELIVERs on modem A m.
  void deliver(int m, long count) {
    command("DELIVER " + std::to_string(m) + " " + std::to_string(count) +
            " {\"number\": \"+46701234567\", \"text\": \"load message over the modem\"}");
    stored_[m] += count;
  }

 private:
  void take(const std::string &line) {
    std::istringstream w(line);
    std::string tag;
    int m = -1;
    w >> tag >> m;
    if (tag == "READY") {
      ready_ = true;
    } else if (tag == "MODEM") {
      std::string kind, at;
      w >> kind >> at;
      where_.resize(std::max<size_t>(where_.size(), m + 1));
      where_[m] = kind == "PTY" ? at.substr(5) : at;  // "/dev/pts/N" is opened as "pts/N"
    } else if (tag == "CMGD" && m >= 0 && m < a_) {
      long index = 0;
      w >> index;
      deleted_[m].insert(index);
      deletions_++;
    } else if (tag == "SUBMIT" && m == a_) {
      sent_++;
      unreadable_ += line.find("\"error\"") != std::string::npos;
    } else if (tag == "FAILED") {
      failed_++;
    }
  }

  std::string out_;
  int a_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::streamoff offset_ = 0;
  bool ready_ = false;
  std::vector<std::string> where_;
  std::vector<std::set<long>> deleted_;
  std::vector<long> stored_;
  long deletions_ = 0, sent_ = 0, unreadable_ = 0, failed_ = 0;
};

struct Row {
  std::string name;
  int out_instances;
};

struct Outcome {
  double seconds = 0;          // kytd's start to the last PDU at B
  double receive_seconds = 0;  // kytd's start to the last deletion at A
  long sent = 0, deleted = 0, deletions = 0, unreadable = 0;
  double cpu_us_per_msg = 0;
  bool ok = false;
  std::string error;
};

Outcome run_row(const Row &row, long messages, int modems_a) {
  Outcome o;
  kyt::bench::KytdProcess server("gsm-modem");
  Modems modems(server.dir(), modems_a);
  if (!modems.ready()) {
    o.error = "the peer modems did not start: " + read_all(server.dir() + "/modems.out");
    return o;
  }
  std::ostringstream cfg;
  cfg << "SPOOLDIR=spool\nLOGLEVEL=WARNING\nIDWINDOW=1000\n";
  for (int m = 0; m < modems_a; m++) {
    cfg << "CONNECTOR in" << m
        << " <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=1\nMODEM=" << modems.where(m)
        << "\nPOLLRECEIVE=1\nFORCE_DESTADDR_IN=4670999\nROUTE=out\n>\n";
  }
  cfg << "CONNECTOR out <\nPROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=" << row.out_instances
      << "\nADDRESS=127.0.0.1:" << modems.where(modems_a) << "\n>\n";
  std::ofstream(server.dir() + "/server.cfg") << cfg.str();
  // The messages, spread over the modems A: each gets its share, a memory's worth at a time.
  std::vector<long> share(modems_a);
  for (int m = 0; m < modems_a; m++) {
    share[m] = messages / modems_a + (m < messages % modems_a ? 1 : 0);
  }
  const auto refill = [&] {
    for (int m = 0; m < modems_a; m++) {
      const long room = kModemMemory - (modems.stored(m) - modems.deleted(m));
      const long more = std::min(room, share[m] - modems.stored(m));
      // Half a memory at least, so that a poll does not meet a store under way every time.
      if (more > 0 && (more >= kModemMemory / 2 || modems.stored(m) + more == share[m])) {
        modems.deliver(m, more);
      }
    }
  };
  refill();
  if (!server.start()) {
    o.error = "kytd did not start: " + read_all(server.dir() + "/kytd.out");
    return o;
  }
  const auto t0 = Clock::now();
  const double cpu_before = server.cpu_seconds();
  // Bounded: two seconds a message for one instance, and a minute more.
  const auto deadline = t0 + std::chrono::seconds(60 + 2 * messages / row.out_instances);
  while (Clock::now() < deadline && modems.sent() < messages) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    modems.poll();
    refill();
    long deleted = 0;
    for (int m = 0; m < modems_a; m++) deleted += modems.deleted(m);
    if (deleted >= messages && o.receive_seconds == 0) {
      o.receive_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  o.cpu_us_per_msg = (server.cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(messages);
  o.sent = modems.sent();
  o.unreadable = modems.unreadable();
  for (int m = 0; m < modems_a; m++) o.deleted += modems.deleted(m);
  o.deletions = modems.deletions();
  if (!server.stop()) o.error = "kytd did not stop in time";
  if (modems.failed() > 0) o.error = "the peer refused a command";
  o.ok = o.error.empty() && o.sent == messages && o.deleted == messages &&
         o.deletions == messages && o.unreadable == 0;
  if (o.error.empty() && !o.ok) o.error = "not whole";
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  long messages = 400;
  int modems_a = 4;
  std::string only;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--messages" && i + 1 < argc) {
      messages = std::atol(argv[++i]);
    } else if (a == "--modems" && i + 1 < argc) {
      modems_a = std::atoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--messages N] [--modems A] [--only ROW]\n", argv[0]);
      return 2;
    }
  }
  if (messages < 1 || modems_a < 1) {
    std::fprintf(stderr, "%s: at least one message and one modem\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("machine: %u cores; load average %s", std::thread::hardware_concurrency(),
              read_all("/proc/loadavg").c_str());
  std::printf("%-6s %5s %8s %6s %9s %9s %8s  %s\n", "row", "inst", "messages", "modems", "msg/s",
              "recv/s", "cpu us", "whole");
  int failed = 0;
  for (const Row &row : {Row{"out4", 4}, Row{"out1", 1}}) {
    if (!only.empty() && row.name != only) continue;
    const Outcome o = run_row(row, messages, modems_a);
    std::printf("%-6s %5d %8ld %6d %9.2f %9.1f %8.0f  %s\n", row.name.c_str(), row.out_instances,
                messages, modems_a, o.seconds > 0 ? o.sent / o.seconds : 0.0,
                o.receive_seconds > 0 ? o.deleted / o.receive_seconds : 0.0, o.cpu_us_per_msg,
                o.ok ? "yes" : o.error.c_str());
    if (!o.ok) {
      std::printf("    sent %ld deleted %ld (deletions %ld) unreadable %ld\n", o.sent, o.deleted,
                  o.deletions, o.unreadable);
    }
    std::fflush(stdout);
    failed += !o.ok;
  }
  return failed == 0 ? 0 : 1;
}
