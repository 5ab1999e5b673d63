// Filter lists, as charging asks them for the price of every message.
//
// BM_FilterListMatch/<line>: filterlist_match of one entry in a list of 100 lines, each two
// conditions (a destination prefix and the message type), that first matches at line <line> (1,
// 50 or 100; 0: no line matches, all 100 tried). The result buffer is reused. Run from 1 and 8
// threads: matches share the list's read lock.
// BM_ConditionRegex: one `~` condition (a destination expression) matched against an entry, with
// the match data each thread keeps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocs.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/filter.h"

namespace {

constexpr int kLines = 100;

void keyword_table() {
  static const bool once = [] {
    dorv_init_options();
    return true;
  }();
  (void)once;
}

// The list of 100 price lines: line i (from 1) for destinations beginning with 46 and i as three
// digits.
filterlist_t *price_list() {
  static filterlist_t *list = [] {
    keyword_table();
    char path[] = "/tmp/kyt_filter_bench_XXXXXX";
    const int fd = mkstemp(path);
    std::string content;
    for (int i = 1; i <= kLines; i++) {
      char line[64];
      std::snprintf(line, sizeof line, "0.%03d\tDESTADDR^46%03d,MSGTYPE=1\n", i, i);
      content += line;
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      std::abort();
    close(fd);
    filterlist_t *l = filterlist_findbyname(path);
    QE *qe = qe_create();
    filterlist_match(l, qe, nullptr);  // read once, before the clocks start
    qe_free0(qe);
    unlink(path);
    return l;
  }();
  return list;
}

void BM_FilterListMatch(benchmark::State &state) {
  filterlist_t *list = price_list();
  const int line = static_cast<int>(state.range(0));
  char destination[32];
  std::snprintf(destination, sizeof destination, "46%03d1234567", line == 0 ? 999 : line);
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_DESTADDR, destination);
  kyt::Vbuf result;
  int matched = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) matched += filterlist_match(list, qe, result.get());
  }
  if (matched != (line == 0 ? 0 : static_cast<int>(state.iterations()))) {
    state.SkipWithError("wrong answer");
  }
  qe_free0(qe);
}
BENCHMARK(BM_FilterListMatch)->Arg(1)->Arg(50)->Arg(100)->Arg(0)->Threads(1)->Threads(8);

void BM_ConditionRegex(benchmark::State &state) {
  keyword_table();
  pbuf_t *conditions = conditions_parse("DESTADDR~^46[0-9]+$");
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  int matched = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) matched += conditions_match(conditions, qe, nullptr);
  }
  if (matched != static_cast<int>(state.iterations())) state.SkipWithError("wrong answer");
  qe_free0(qe);
  pbuf_free(conditions);
}
BENCHMARK(BM_ConditionRegex);

}  // namespace
