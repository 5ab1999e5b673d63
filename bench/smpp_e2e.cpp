// The whole road of an SMPP message through a real kytd: the libsmpp34 load client (smppload.h)
// binds as transceiver to an INCOMING SMPP connector and submits with registered_delivery 1; kytd
// routes each message to an OUTGOING SMPP connector (4 instances, window 100, transceiver) whose
// message centre is the libsmpp34 sink (smppsink.h), which answers and sends a DELIVRD receipt;
// kytd matches the receipt and delivers it back to the client. One fresh installation directory
// and one fresh kytd (the Release build beside this program) per row.
//
// Per row: messages/s (submit_sm answered per second, first submit to last answer), p50/p99 of
// submit-to-response latency (from the due time when paced), seconds from the first submit to the
// last receipt, the messages the centre answered per second until then (centre/s), the server's
// processor time per message (user and system, all its threads), and
// whether the run was whole (every message answered 0, reached the centre once, and got one
// receipt back; else the counts).
//
// Rows: the quick set by default; "--full" adds the matrix sessions {1, 4, 16} x window {1, 10,
// 100} with the message store (PERSISTFILES), the PDU log (LOGPDU) and the route log
// (ROUTELOGSIZE) all off, each alone and all on. Always: the target row (4 sessions, window 100,
// all on), the same paced at 100 000/s, 50 000/s and 1 000/s (open loop), a centre answering after
// 10 ms behind 2 instances of window 10 (about instances x window / 10 ms = 2 000/s) and a CSM row.
//
//   scripts/bench smpp_e2e                    # the quick set
//   scripts/bench smpp_e2e -- --full          # the whole matrix
//   scripts/bench smpp_e2e -- --messages 20000 --only target
//   scripts/bench smpp_e2e -- --only target --wrap "perf record -g -o /tmp/kytd.perf"
// (--wrap runs the server under a profiler: the words come before kytd's own.)
// kytd's files go under $TMPDIR (else /tmp); keep it on a disk for the store figures.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kytdprocess.h"
#include "smppload.h"
#include "smppsink.h"

namespace {

// --wrap: words put before the server's command (a profiler).
std::vector<std::string> wrapper;

struct Row {
  std::string name;
  int sessions = 4;
  int window = 100;
  bool store = true;     // PERSISTFILES and PERSISTDLRS
  bool pdulog = true;    // LOGPDU
  bool routelog = true;  // ROUTELOGSIZE default, else 0
  bool csm = false;
  double rate = 0;  // paced open loop when > 0
  int answer_delay_ms = 0;
  long messages = 100000;
  // The outgoing connector towards the centre.
  int out_instances = 4;
  int out_window = 100;
};

using kyt::bench::read_all;

// One kytd configured for the row, listening for the load client.
class Server {
 public:
  Server(const Row &row, int centre_port) : proc_("smpp-e2e") {
    port_ = kyt::bench::free_port();
    const char *on_off[] = {"0", "1"};
    const std::string &dir = proc_.dir();
    std::ofstream(dir + "/server.cfg")
        << "SPOOLDIR=spool\nLOGLEVEL=WARNING\nIDWINDOW=1000\n"
        << "PERSISTFILES=" << on_off[row.store] << "\nPERSISTDLRS=" << on_off[row.store]
        << "\nLOGPDU=" << on_off[row.pdulog] << "\n"
        << (row.routelog ? "" : "ROUTELOGSIZE=0\n") << "CONNECTOR smpp-in <\nPROTOCOL=SMPP\n"
        << "TYPE=INCOMING\nINSTANCES=" << std::max(16, row.sessions)
        << "\nADDRESS=127.0.0.1:" << port_ << "\nUSERS=users\nROUTE=smsc-out\n"
        << (row.csm ? "CSM=1\n" : "") << ">\nCONNECTOR smsc-out <\nPROTOCOL=SMPP\n"
        << "TYPE=OUTGOING\nINSTANCES=" << row.out_instances << "\nWINDOWSIZE=" << row.out_window
        << "\nMODE=TRX\nADDRESS=127.0.0.1:" << centre_port
        << "\nINTERFACEVERSION=34\nUSERNAME=kyt\nPASSWORD=kyt-smsc\n"
        << (row.csm ? "CSM=1\n" : "") << ">\n";
    std::ofstream(dir + "/users") << "load secret\n";
    chmod((dir + "/users").c_str(), 0600);
  }

  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  const std::string &dir() const { return proc_.dir(); }
  double cpu_seconds() const { return proc_.cpu_seconds(); }
  bool start() { return proc_.start(wrapper); }
  bool stop() { return proc_.stop(); }

 private:
  kyt::bench::KytdProcess proc_;
  int port_ = 0;
};

struct Outcome {
  kyt::bench::SmppLoadResult load;
  long centre_submits = 0;
  double cpu_us_per_msg = 0;  // the server's processor time per message
  bool ok = false;
  std::string error;
};

Outcome run_row(const Row &row) {
  Outcome o;
  kyt::bench::SmppSinkOptions sink_options;
  sink_options.receipts = true;
  sink_options.answer_delay_ms = row.answer_delay_ms;
  kyt::bench::SmppSink sink(sink_options);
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
  const double cpu_before = server.cpu_seconds();
  o.load = kyt::bench::smpp_load_run(options);
  o.centre_submits = sink.submits();
  o.cpu_us_per_msg = (server.cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(row.messages);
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
  std::printf("%-22s %4s %4s %5s %6s %6s %9s %9s %8s %8s %8s %8s %8s %7s  %s\n", "row", "sess",
              "win", "store", "pdulog", "rlog", "msg/s", "target/s", "p50 ms", "p99 ms", "last rcp",
              "centre/s", "rcpts", "cpu us", "whole");
}

void print_row(const Row &row, const Outcome &o) {
  const auto &l = o.load;
  char target[32] = "-";
  if (row.rate > 0) std::snprintf(target, sizeof target, "%.0f", row.rate);
  if (row.answer_delay_ms > 0) {
    std::snprintf(target, sizeof target, "~%.0f",
                  row.out_instances * row.out_window * 1000.0 / row.answer_delay_ms);
  }
  std::printf("%-22s %4d %4d %5s %6s %6s %9.0f %9s %8.2f %8.2f %8.2f %8.0f %8ld %7.0f  %s\n",
              row.name.c_str(), row.sessions, row.window, row.store ? "on" : "off",
              row.pdulog ? "on" : "off", row.routelog ? "on" : "off",
              l.seconds > 0 ? l.answered / l.seconds : 0.0, target, l.p50_ms, l.p99_ms,
              l.last_receipt_s,
              l.last_receipt_s > 0 ? static_cast<double>(o.centre_submits) / l.last_receipt_s : 0.0,
              l.receipts, o.cpu_us_per_msg, o.ok ? "yes" : o.error.c_str());
  if (!o.ok) {
    std::printf(
        "    answered %ld refused %ld unanswered %ld twice %ld errors %ld centre %ld "
        "receipts %ld missing %ld twice %ld unknown %ld\n",
        l.answered, l.refused, l.unanswered, l.twice, l.errors, o.centre_submits, l.receipts,
        l.receipts_missing, l.receipt_twice, l.receipt_unknown);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  bool full = false;
  long messages = 100000;
  std::string only;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--full") {
      full = true;
    } else if (a == "--messages" && i + 1 < argc) {
      messages = std::atol(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--wrap" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string w; words >> w;) wrapper.push_back(w);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--full] [--messages N] [--only ROW-PREFIX] [--wrap COMMAND]\n",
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
  add({.name = "target-all-off", .store = false, .pdulog = false, .routelog = false});
  add({.name = "paced-100k", .rate = 100000});
  add({.name = "paced-50k", .rate = 50000});
  // Below what the server sustains here: the latency of an unhurried road (ten seconds).
  add({.name = "paced-1k", .rate = 1000});
  rows.back().messages = std::min(messages, 10000L);
  // Bound by the window towards the centre: 2 instances x 10 / 10 ms, about 2 000/s.
  add({.name = "centre-10ms",
       .sessions = 16,
       .answer_delay_ms = 10,
       .out_instances = 2,
       .out_window = 10});
  rows.back().messages = std::min(messages, 20000L);
  add({.name = "csm", .csm = true});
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
        }
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  print_machine();
  int failed = 0;
  for (const Row &row : rows) {
    if (!only.empty() && row.name.rfind(only, 0) != 0) continue;
    const Outcome o = run_row(row);
    print_row(row, o);
    failed += !o.ok;
  }
  return failed == 0 ? 0 : 1;
}
