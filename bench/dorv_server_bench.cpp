// One DORV session submitting messages, every thread real: a client on loopback TCP logs on to an
// incoming DORV connector and submits text messages, which the send job turns into entries routed
// to an outgoing connector without instances, saved in the LevelDB queue-entry store as they are
// queued (PERSISTFILES).
//
//  - SendMessage: one SENDMESSAGE and its answer per iteration (the client waits for each).
//  - Batch/N: BEGINBATCH, N frames, ENDBATCH and its answer per iteration.
// items_per_second: messages accepted into the store per second; allocs_per_msg: allocations of
// the whole process per message (the client's codec included). No log manager runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "support/dorvclient.h"
#include "support/loopback.h"

namespace {

using kyt::test::DorvClient;
using kyt::test::DorvFrame;

// The server, its stores and one logged-on client, made once for every run.
void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

struct Server {
  std::string dir;
  dynconf3_t *conf = nullptr;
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
    const int port = kyt::test::free_tcp_port();
    write(dir + "/users", "bench pw USER\n");
    write(dir + "/server.cfg",
          "IDWINDOW=100000\nCONNECTOR dorv <\nPROTOCOL=DORV\nTYPE=INCOMING\n"
          "INSTANCES=1\nADDRESS=127.0.0.1:" +
              std::to_string(port) +
              "\nUSERS=users\nROUTE=hold\n>\n"
              "CONNECTOR hold <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=0\n"
              "ADDRESS=127.0.0.1:9\n>\n");
    conf = dynconf3_new();
    if (!conf || qe_seqno_init(conf, BACKEND_LEVELDB) != 0) return;
    if (connector_createall(conf, 0, 0) != 0) return;
    connector_conf_unpin();
    connector_start_threads();
    client = std::make_unique<DorvClient>(port);
    const auto a = client->logon("bench", "pw");
    ok = a && a->retcode() == 0;
  }
};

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
  const long before = kyt::bench::allocations();
  for (auto _ : state) {
    const auto a = s.client->call(message(n++));
    if (!a || a->retcode() != 0) return state.SkipWithError("refused");
  }
  state.SetItemsProcessed(n);
  state.counters["allocs_per_msg"] =
      n ? static_cast<double>(kyt::bench::allocations() - before) / static_cast<double>(n) : 0;
}

void BM_Batch(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) return state.SkipWithError("server did not start");
  const long size = state.range(0);
  std::string frames;
  for (long i = 0; i < size; i++) frames += kyt::test::dorv_frame_bytes(message(i));
  frames += kyt::test::dorv_frame_bytes(DorvFrame{5, {}});
  long n = 0;
  const long before = kyt::bench::allocations();
  for (auto _ : state) {
    const auto begin = s.client->call(DorvFrame{4, {}});
    if (!begin || !s.client->send_bytes(frames)) return state.SkipWithError("batch not started");
    const auto end = s.client->read(60000);
    if (!end || end->retcode() != 0) return state.SkipWithError("batch refused");
    n += size;
  }
  state.SetItemsProcessed(n);
  state.counters["allocs_per_msg"] =
      n ? static_cast<double>(kyt::bench::allocations() - before) / static_cast<double>(n) : 0;
}

BENCHMARK(BM_SendMessage)->UseRealTime();
BENCHMARK(BM_Batch)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
