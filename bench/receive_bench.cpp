// Receiving: 100 000 received entries handled from the driver's hands to queued, on one thread,
// with the memory store (nothing persisted), no plug-ins, throttles or flood filters configured,
// ids from the id generator, and the route log off.
//
//  - Received: connector_createqe stamps the entry (id, peer, user, start time), the driver's
//    twenty attributes of a typical submission are set (submission.h), and
//    connector_handle_received checks it (report wish, throttles, flood, validity), routes it by
//    its ROUTE and queues it on the outgoing connector. items_per_second counts entries;
//    allocs_per_iter is per entry.
//  - Message: the same through connector_handle_message from a protocol-neutral message_t
//    (addresses, text, DLR and two options), as DLL drivers deliver them: the message is built once
//    and reused.
// The entries ask for no delivery report: the wait records are a stand-in list searched end to end
// on every add until the delivery-report issue indexes them, which would make the figure that
// list's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocs.h"
#include "connector/connectorqueue.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "scratch.h"
#include "server/kytd.h"
#include "serverstate.h"
#include "submission.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100000;

std::string scratch;
dynconf3_t *conf = nullptr;

void start() { scratch = kyt::bench::acquire_server_state("receive", "IDWINDOW=10000\n", conf); }

void stop() {
  connectors_clear();
  dlr_cache_clear();
  qe_seqno_shutdown();
  dynconf3_discard(conf);
  dynconf3_destroy();
  conf = nullptr;
  dorv_options_shutdown();
  spooldir = nullptr;
  persistfiles = 1;
  fs::remove_all(scratch);
}

// As many entries as the run keeps queued are made and freed first: the figures measure
// receiving, not the kernel's first touches of the pages a fresh heap grows into (some 40 us per
// entry here; the restart benchmark of connectorqueue_bench.cpp shows that cost).
void warm_heap() {
  std::vector<QE *> entries;
  entries.reserve(kEntries);
  for (int i = 0; i < kEntries; i++) {
    QE *qe = qe_create();
    kyt::bench::fill_submission(qe);
    entries.push_back(qe);
  }
  for (QE *qe : entries) qe_free0(qe);
}

connector_t *connector(const char *name, int type) {
  connector_t *c = connector_create(name);
  c->type = type;
  connector_add(c);
  return c;
}

void BM_Received(benchmark::State &state) {
  start();
  connector_t *in = connector("smpp-in", CONNECTOR_TYPE_INCOMING);
  connector_t *out = connector("smpp-out", CONNECTOR_TYPE_OUTGOING);
  connectorchild_t *cc = connector_createchild(in);
  connector_set_username(cc, "client1");
  warm_heap();
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      QE *qe = connector_createqe(cc);
      kyt::bench::fill_submission(qe);
      qe_option_delete(qe, DORV_KEY_DLR);
      if (connector_handle_received(cc, qe, nullptr, nullptr) != 0) {
        state.SkipWithError("refused");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (connector_queuesize(out, 0, 0) != kEntries) state.SkipWithError("entries lost");
  stop();
}
BENCHMARK(BM_Received)->Iterations(kEntries)->UseRealTime();

void BM_Message(benchmark::State &state) {
  start();
  connector_t *in = connector("dll-in", CONNECTOR_TYPE_INCOMING);
  connector_t *out = connector("smpp-out", CONNECTOR_TYPE_OUTGOING);
  connectorconf_t *cf = connector_conf_begin(in);
  cf->route = vbuf_createbuf("smpp-out");
  connector_conf_publish(in);
  connectorchild_t *cc = connector_createchild(in);
  message_t *m = message_create();
  vbuf_append(&m->sourceaddr, "4670000000");
  vbuf_append(&m->destaddr, "46701234567");
  vbuf_append(&m->message, "Hello, this is a message of some eighty characters in length!!");
  m->charcode = 3;
  dorv_option_add(&m->oh, DORV_KEY_BILLINGID, "campaign-2024-17");
  dorv_option_add(&m->oh, DORV_KEY_SERVICETYPE, "CMT");
  warm_heap();
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (connector_handle_message(cc, m, nullptr) != 0) {
        state.SkipWithError("refused");
        break;
      }
    }
  }
  message_free(m);
  state.SetItemsProcessed(state.iterations());
  if (connector_queuesize(out, 0, 0) != kEntries) state.SkipWithError("entries lost");
  connector_conf_unpin();
  stop();
}
BENCHMARK(BM_Message)->Iterations(kEntries)->UseRealTime();

}  // namespace
