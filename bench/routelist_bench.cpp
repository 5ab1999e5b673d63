// Routing an entry through a routing list (routelist_route): the walk over the lines, the winning
// line's target, the choice of the outgoing connector. One entry is routed again and again by an
// instance of the receiving connector; the outgoing connectors have one idle instance each and no
// queue limit, so every choice takes the first usable out.
//
//  - Prefix/<walk|index>/<lines>/<top|middle|end>: a list of 10, 1 000 or 10 000 lines of distinct
//    plain destination prefixes ("%9000042 out1"), the entry's destination hitting the first, the
//    middle or the last line. walk looks at every line in file order; index looks runs of plain
//    prefix lines up in the index built when the list is read (the figure to hold: 10 000 lines
//    indexed within twice the time of 10).
//  - LB/threads:<n>: one line "%4 out1,out2,out3,out4 LB", routed by 1 and by 8 threads at once;
//    the round robin and the scan of the outs run under the target's lock.
//
// items_per_second counts routed entries; allocs_per_iter is per entry.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "allocs.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/routelistpriv.h"
#include "policy/routelisttype.h"
#include "scratch.h"

namespace {

constexpr int kMaxThreads = 8;

std::string scratch;
connector_t *in = nullptr;
routelist_t *list = nullptr;

void outgoing(const char *name) {
  connector_t *c = connector_create(name);
  c->type = CONNECTOR_TYPE_OUTGOING;
  connector_add(c);
  cc_setstate(connector_createchild(c), OVKTHREADSTATE_IDLE);
}

// The prefix of line i of a list: distinct, none a prefix of another.
std::string prefix(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "9%06d", i);
  return buf;
}

void start(const std::string &text) {
  std::string pattern = kyt::bench::temp_base() + "/kyt-routelist-bench-XXXXXX";
  scratch = mkdtemp(pattern.data());
  setenv("KYTLOGDIR", scratch.c_str(), 1);
  setenv("KYTDIR", scratch.c_str(), 1);
  logserver_alloc();
  list_register_defaults();
  dorv_init_options();
  ovkthread_init();
  connector_init();
  in = connector_create("smpp-in");
  in->type = CONNECTOR_TYPE_INCOMING;
  connector_add(in);
  for (int i = 0; i < kMaxThreads; i++) connector_createchild(in);
  for (const char *name : {"out1", "out2", "out3", "out4"}) outgoing(name);
  std::ofstream(scratch + "/routes.txt") << text;
  routelist_init(0);
  list = routelist_load(nullptr, "routes.txt");
  if (!routelist_loadit(list)) std::abort();
}

void stop() {
  kyt::routelist::set_indexing(true);
  routelist_shutdown();
  connectors_clear();
  dorv_options_shutdown();
  logserver_free();
  std::filesystem::remove_all(scratch);
}

void route(benchmark::State &state, QE *qe) {
  connectorchild_t *cc = connector_getchild(in, state.thread_index());
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (!routelist_route(cc, list, qe, nullptr)) {
        state.SkipWithError("not routed");
        break;
      }
    }
  }
  connector_conf_unpin();
  state.SetItemsProcessed(state.iterations());
}

QE *entry(const std::string &dest) {
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, dest.c_str());
  qe_option_add(qe, DORV_KEY_CONNECTOR, "smpp-in");
  return qe;
}

void BM_Prefix(benchmark::State &state, bool indexed, int lines, int hit) {
  std::string text;
  for (int i = 0; i < lines; i++) {
    text += '%';
    text += prefix(i);
    text += " out1\n";
  }
  start(text);
  kyt::routelist::set_indexing(indexed);
  QE *qe = entry(prefix(hit) + "1234");
  route(state, qe);
  qe_free(qe);
  stop();
}

void start_lb(const benchmark::State &) { start("%4 out1,out2,out3,out4 LB\n"); }
void stop_lb(const benchmark::State &) { stop(); }

void BM_LB(benchmark::State &state) {
  // Each thread its own entry: an entry's preferred-route list belongs to the thread routing it.
  QE *qe = entry("46701234567");
  route(state, qe);
  qe_free(qe);
}

[[maybe_unused]] const int registered = [] {
  for (const bool indexed : {false, true}) {
    for (const int lines : {10, 1000, 10000}) {
      const struct {
        const char *name;
        int line;
      } hits[] = {{"top", 0}, {"middle", lines / 2}, {"end", lines - 1}};
      for (const auto &h : hits) {
        const std::string name = std::string("Prefix/") + (indexed ? "index/" : "walk/") +
                                 std::to_string(lines) + "/" + h.name;
        benchmark::RegisterBenchmark(name.c_str(), BM_Prefix, indexed, lines, h.line);
      }
    }
  }
  benchmark::RegisterBenchmark("LB", BM_LB)
      ->Setup(start_lb)
      ->Teardown(stop_lb)
      ->Threads(1)
      ->Threads(kMaxThreads)
      ->UseRealTime();
  return 0;
}();

}  // namespace
