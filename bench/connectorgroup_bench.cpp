// Member selection of a connector group, as routing threads make it for each entry routed to a
// group name (connector_get_routing_target): an LB group of three idle members weighted 3, 1 and
// 4, each selection written to the group's log file ("group.lb" in a temporary directory, on the
// disk of $TMPDIR). One iteration is one selection for one entry; with 8 threads they all choose
// from the one group, whose lock serialises them. items_per_second counts selections;
// allocs_per_iter is per selection (the entry itself is made outside the count).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "allocs.h"
#include "connector/connectorgroup.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "scratch.h"

namespace {

[[maybe_unused]] const int said_where =
    kyt::bench::say_where("group_log_on", "tmpfs (the group log is written to memory)");

std::string scratch;
dynconf3_t *conf = nullptr;

void start(const benchmark::State &) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-group-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  setenv("KYTLOGDIR", scratch.c_str(), 1);
  setenv("KYTDIR", scratch.c_str(), 1);
  logserver_alloc();
  list_register_defaults();
  ovkthread_init();
  connector_init();
  dorv_init_options();
  dynconf3_init();
  for (const char *name : {"a", "b", "c"}) {
    connector_t *c = connector_create(name);
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(c);
    connector_createchild(c);
  }
  std::ofstream(scratch + "/server.cfg")
      << "CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=a:3\nCONNECTOR=b:1\nCONNECTOR=c:4\n>\n";
  conf = dynconf3_new();
  connectorgroup_create_all(conf, 0);
}

void stop(const benchmark::State &) {
  connectorgroups_cleanup();
  connectors_clear();
  dynconf3_discard(conf);
  dynconf3_destroy();
  dorv_options_shutdown();
  logserver_free();
  std::filesystem::remove_all(scratch);
}

void BM_Select(benchmark::State &state) {
  QE *qe = qe_create();
  qe_set_id(qe, 4711, "4711");
  int err = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(connector_get_routing_target("lb", qe, &err));
      connector_conf_unpin();
    }
  }
  qe_free(qe);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Select)->Setup(start)->Teardown(stop)->Threads(1)->Threads(8)->UseRealTime();
