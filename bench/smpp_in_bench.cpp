// The SMPP server side at full speed: four client sessions of a load client built on libsmpp34
// (smppload.h), each with a window of 100, submit 100 000 submit_sm to an INCOMING SMPP connector
// of four instances, every thread real on loopback TCP: the reader threads decode each submit_sm,
// build the entry (addresses, options, text conversion), hand it to the connector core, which
// routes it to a connector without instances where it stays queued, and push the submit_sm_resp
// with the entry's id through the window; the session threads write the answers.
//  - items_per_second: submit_sm answered per second, from the first submit_sm to the last answer.
//  - p50_ms, p99_ms: time from a submit_sm being written to its answer being read, at the client.
//  - allocs_per_msg: allocations of the whole process per message (the client's included).
// Argument: PERSISTFILES (1: every entry is also written to the LevelDB queue-entry store).
// No log manager runs, the route log is off, the users file holds the one client.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "allocs.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "scratch.h"
#include "server/kytd.h"
#include "serverstate.h"
#include "smppload.h"

namespace {

namespace fs = std::filesystem;

constexpr long kMessages = 100000;
constexpr int kSessions = 4;
constexpr int kWindow = 100;

const int where = kyt::bench::say_where("smpp_in_store", "tmpfs: PERSISTFILES=1 measures no disk");

struct Server {
  std::string scratch;
  dynconf3_t *conf = nullptr;
  connector_t *in = nullptr;
  connector_t *sink = nullptr;
  int port = 0;

  bool start(bool persist) {
    std::string pattern = kyt::bench::temp_base() + "/kyt-smpp-in-bench-XXXXXX";
    scratch = mkdtemp(pattern.data());
    spooldir = scratch.data();
    persistfiles = persist ? 1 : 0;
    list_register_defaults();
    dorv_init_options();
    ovkthread_init();
    connector_init();
    port = kyt::bench::free_port();
    if (port == 0) return false;
    std::ofstream(scratch + "/users") << "load secret\n";
    std::ofstream(scratch + "/server.cfg")
        << "IDWINDOW=10000\nROUTELOGSIZE=0\n"
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES="
        << kSessions << "\nWINDOWSIZE=" << kWindow << "\nADDRESS=127.0.0.1:" << port
        << "\nUSERS=" << scratch
        << "/users\nROUTE=sink\nKEEPALIVE=0\n>\n"
           "CONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=0\nADDRESS=127.0.0.1:9\n>\n";
    setenv("KYTDIR", scratch.c_str(), 1);
    dynconf3_init();
    conf = dynconf3_new();
    if (!conf || qe_seqno_init(conf, BACKEND_LEVELDB) != 0) return false;
    if (persist) {
      qe_db_setbackend(BACKEND_LEVELDB);
      if (qe_db_init() != 0) return false;
    }
    if (connector_createall(conf, 0, 0) != 0) return false;
    connector_conf_unpin();
    in = connector_getbyname("in");
    sink = connector_getbyname("sink");
    if (!in || !sink) return false;
    connector_start_threads();
    xpause(300);  // the instances listen
    return true;
  }

  void stop() {
    connectors_clear();
    for (int i = 0; i < 500 && ovkthread_running() > 0; i++) xpause(10);
    ovkthread_joinzombies();
    connector_init();
    kyt::bench::release_server_state(conf, scratch);
  }
};

void BM_SmppIn(benchmark::State &state) {
  const bool persist = state.range(0) != 0;
  Server server;
  for (auto _ : state) {
    if (!server.start(persist)) {
      state.SkipWithError("could not start");
      server.stop();
      return;
    }
    kyt::bench::SmppLoadOptions options;
    options.port = server.port;
    options.sessions = kSessions;
    options.window = kWindow;
    options.messages = kMessages;
    const long allocs_before = kyt::bench::allocations();
    const kyt::bench::SmppLoadResult r = kyt::bench::smpp_load_run(options);
    state.SetIterationTime(r.seconds);
    state.counters["allocs_per_msg"] =
        static_cast<double>(kyt::bench::allocations() - allocs_before) / kMessages;
    state.counters["p50_ms"] = r.p50_ms;
    state.counters["p99_ms"] = r.p99_ms;
    if (r.errors > 0 || r.answered != kMessages) {
      state.SkipWithError("not every submit_sm was answered 0");
    }
    if (connector_queuesize(server.sink, 0, 0) != kMessages) {
      state.SkipWithError("not every entry is queued");
    }
    server.stop();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
}
BENCHMARK(BM_SmppIn)
    ->ArgNames({"persist"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
