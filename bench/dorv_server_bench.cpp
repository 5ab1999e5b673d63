// One DORV session submitting messages, every thread real: a client on loopback TCP logs on to an
// incoming DORV connector and submits text messages, which the send job turns into entries saved
// in the LevelDB queue-entry store as they are queued (PERSISTFILES) and routed to an outgoing
// SMPP connector of four instances, window 100, that delivers them to a sink message centre built
// on libsmpp34 (smppsink.h, answering every submit_sm at once).
//
//  - SendMessage: one SENDMESSAGE and its answer per iteration (the client waits for each).
//  - Batch/N: BEGINBATCH, N frames, ENDBATCH and its answer per iteration.
// items_per_second: messages accepted into the store per second (the deliveries run beside);
// delivered_per_second: messages the sink received per second, from the first submission to the
// last of the run's messages delivered; allocs_per_msg: allocations of the whole process per
// message (the client's codec and the sink included). No log manager runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <kyt/memory.h>
#include "allocs.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/seqno.h"
#include "scratch.h"
#include "server/kytd.h"
#include "smppsink.h"
#include "support/dorvclient.h"
#include "support/loopback.h"

namespace {

using kyt::test::DorvClient;
using kyt::test::DorvFrame;
using Clock = std::chrono::steady_clock;

void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// Instances of the outgoing connector bound to the sink.
int bound(connector_t *c) {
  int n = 0;
  for (int i = 0; i < 4; i++) {
    connectorchild_t *cc = connector_getchild(c, i);
    n += cc && cc_getstate(cc) == OVKTHREADSTATE_BOUND;
  }
  return n;
}

// The server, its stores, the sink and one logged-on client, made once for every run.
struct Server {
  std::string dir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::bench::SmppSink> sink;
  std::unique_ptr<DorvClient> client;
  bool ok = false;

  Server() {
    std::string pattern = kyt::bench::temp_base() + "/dorv_server_bench.XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    setenv("KYTDIR", dir.c_str(), 1);
    spooldir = xstrdup(dir.c_str());
    list_register_defaults();
    ovkthread_init();
    connector_init();
    dorv_init_options();
    dynconf3_init();
    qe_db_setbackend(BACKEND_LEVELDB);
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    if (qe_db_init() != 0) return;
    sink = std::make_unique<kyt::bench::SmppSink>();
    if (sink->port() == 0) return;
    const int port = kyt::test::free_tcp_port();
    write(dir + "/users", "bench pw USER\n");
    write(dir + "/server.cfg",
          "IDWINDOW=100000\nCONNECTOR dorv <\nPROTOCOL=DORV\nTYPE=INCOMING\n"
          "INSTANCES=1\nADDRESS=127.0.0.1:" +
              std::to_string(port) +
              "\nUSERS=users\nROUTE=out\n>\n"
              "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=4\nWINDOWSIZE=100\n"
              "ADDRESS=127.0.0.1:" +
              std::to_string(sink->port()) +
              "\nUSERNAME=kyt\nPASSWORD=secret\nKEEPALIVE=0\nDLR_SUPPORT=0\nSTATIC=1\n"
              "PERSISTENT_INSTANCES=4\n>\n");
    conf = dynconf3_new();
    if (!conf || qe_seqno_init(conf, BACKEND_LEVELDB) != 0) return;
    if (connector_createall(conf, 0, 0) != 0) return;
    connector_conf_unpin();
    connector_start_threads();
    // Deliveries start from bound sessions, as in a server that has run a while.
    connector_t *out = connector_getbyname("out");
    for (int wait = 0; out && wait < 1000 && bound(out) < 4; wait++) xpause(10);
    if (!out || bound(out) < 4) return;
    client = std::make_unique<DorvClient>(port);
    const auto a = client->logon("bench", "pw");
    ok = a && a->retcode() == 0;
  }
};

// Waits until the sink has `total` messages (or two minutes passed): the time the last arrived.
Clock::time_point delivered(const Server &s, long total) {
  const auto until = Clock::now() + std::chrono::minutes(2);
  while (s.sink->submits() < total && Clock::now() < until) xpause(1);
  return Clock::now();
}

// The counters every run reports: deliveries per second from `begin`, allocations per message.
void report(benchmark::State &state, const Server &s, long n, long sunk_before, long allocs_before,
            Clock::time_point begin) {
  state.SetItemsProcessed(n);
  const auto end = delivered(s, sunk_before + n);
  const double secs = std::chrono::duration<double>(end - begin).count();
  state.counters["delivered_per_second"] = secs > 0 ? static_cast<double>(n) / secs : 0;
  state.counters["allocs_per_msg"] =
      n ? static_cast<double>(kyt::bench::allocations() - allocs_before) / static_cast<double>(n)
        : 0;
  if (s.sink->submits() < sunk_before + n) {
    state.SkipWithError("not every message reached the sink");
  } else if (s.sink->errors() > 0) {
    state.SkipWithError("the sink could not unpack a PDU");
  }
}

Server &server() {
  static Server *s = new Server();
  return *s;
}

DorvFrame message(long n) {
  DorvFrame f{2, {}};
  f.add(2, "4670000000").add(8, std::to_string(46700000000 + n)).add(16, "48656C6C6F");
  return f;
}

void BM_SendMessage(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) return state.SkipWithError("server did not start");
  long n = 0;
  const long sunk = s.sink->submits();
  const long before = kyt::bench::allocations();
  const auto begin = Clock::now();
  for (auto _ : state) {
    const auto a = s.client->call(message(n++));
    if (!a || a->retcode() != 0) return state.SkipWithError("refused");
  }
  report(state, s, n, sunk, before, begin);
}

void BM_Batch(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) return state.SkipWithError("server did not start");
  const long size = state.range(0);
  std::string frames;
  for (long i = 0; i < size; i++) frames += kyt::test::dorv_frame_bytes(message(i));
  frames += kyt::test::dorv_frame_bytes(DorvFrame{5, {}});
  long n = 0;
  const long sunk = s.sink->submits();
  const long before = kyt::bench::allocations();
  const auto begin = Clock::now();
  for (auto _ : state) {
    const auto begin_batch = s.client->call(DorvFrame{4, {}});
    if (!begin_batch || !s.client->send_bytes(frames)) {
      return state.SkipWithError("batch not started");
    }
    const auto end = s.client->read(60000);
    if (!end || end->retcode() != 0) return state.SkipWithError("batch refused");
    n += size;
  }
  report(state, s, n, sunk, before, begin);
}

BENCHMARK(BM_SendMessage)->UseRealTime();
BENCHMARK(BM_Batch)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
