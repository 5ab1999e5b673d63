// Rate throttles, flood filters and the queue-size notifier, as every received or sent message
// meets them.
//
//  - ThrottleCheck: throttle_control on a send throttle of 1999 a second, the sleep replaced by
//    nothing, so the figure is the check itself (lock, clock, ring slot). From 1 and 8 threads on
//    one throttle: they queue behind its lock, as sessions of one connector do.
//  - FloodIsok: flood_isok for entries to 1000 known destinations (a filter of FLOOD 0:3, so none
//    is refused and none trimmed away), the monotonic second moving on as it does. From 1 and 8
//    threads on one filter. Target: no allocation for a known destination.
//  - FloodMillion: 1 000 000 destinations entered (FLOOD 60:3); reports the heap bytes per entry,
//    then the checks that trim all of them once the window and a second passed, a slice each
//    (the iteration time is all of them; check_p50_us and longest_check_us the median and the
//    longest single check, which another session of the connector may wait for).
//  - NotifyQueueSize/lists:1|1000: notify_queue_size on an incoming connector with a QUEUESIZE
//    notifier whose threshold is never reached, its queue holding 1 or 1000 user lists of 10
//    entries: the price the queue-add path pays for counting the queue.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "allocs.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/notifier.h"
#include "policy/throttling.h"

namespace {

void no_sleep(int) {}

// The connector registry and one incoming connector with an instance, made once.
connectorchild_t *instance() {
  static connectorchild_t *cc = [] {
    list_register_defaults();
    dorv_init_options();
    ovkthread_init();
    connector_init();
    connector_t *c = connector_create("in");
    c->type = CONNECTOR_TYPE_INCOMING;
    connector_set_protocol(c, PROTOCOL_SMPP, 0);
    connector_add(c);
    return connector_createchild(c);
  }();
  return cc;
}

// A new configuration of the instance's connector, changed by `change`.
template <class Change>
void reconfigure(Change change) {
  connector_t *c = instance()->connector;
  change(connector_conf_begin(c));
  connector_conf_publish(c);
  connector_conf_unpin();
}

void BM_ThrottleCheck(benchmark::State &state) {
  static throttle_t *t = nullptr;
  if (state.thread_index() == 0) {
    throttle_set_sleep(no_sleep);
    t = throttle_create(-1, 1999);
  }
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) throttle_control(t, THROTTLETYPE_SEND, "out");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThrottleCheck)->Threads(1)->Threads(8)->UseRealTime();

void BM_FloodIsok(benchmark::State &state) {
  static std::vector<QE *> entries;
  if (state.thread_index() == 0) {
    connectorchild_t *cc = instance();
    (void)cc;
    reconfigure([](connectorconf_t *cf) { cf->flood_filter = flood_from_string("0:3"); });
    if (entries.empty()) {
      for (int i = 0; i < 1000; i++) {
        QE *qe = qe_create();
        qe_option_replace(qe, DORV_KEY_DESTADDR, ("4670" + std::to_string(100000 + i)).c_str());
        entries.push_back(qe);
      }
    }
  }
  connectorchild_t *cc = instance();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (QE *qe : entries) flood_isok(cc, qe, get_timing_secs(nullptr));  // known from here on
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      benchmark::DoNotOptimize(
          flood_isok(cc, entries[i % entries.size()], get_timing_secs(nullptr)));
      i++;
    }
  }
  connector_conf_unpin();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloodIsok)->Threads(1)->Threads(8)->UseRealTime();

void BM_FloodMillion(benchmark::State &state) {
  constexpr int kDestinations = 1000000;
  connectorchild_t *cc = instance();
  QE *qe = qe_create();
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = mallinfo2().uordblks;
    flood_t *f = flood_from_string("60:3");
    reconfigure([f](connectorconf_t *cf) { cf->flood_filter = f; });
    for (int i = 0; i < kDestinations; i++) {
      qe_option_replace(qe, DORV_KEY_DESTADDR, std::to_string(46700000000LL + i).c_str());
      flood_isok(cc, qe, 1000);
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_entry"] =
        static_cast<double>(after - before) / static_cast<double>(kDestinations);
    qe_option_replace(qe, DORV_KEY_DESTADDR, "trigger");
    state.ResumeTiming();
    // The trim of every entry, a slice per check: the longest single check is what another
    // thread of the connector may wait for.
    std::vector<double> us;
    int left = kDestinations;
    for (int checks = 0; left > 1 && checks < kDestinations; checks++) {
      const auto t = std::chrono::steady_clock::now();
      flood_isok(cc, qe, 1000 + 62);
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
      // The count walks every entry: asked now and then only.
      if (checks % 256 == 255) flood_get_count(f, &left, nullptr, nullptr);
    }
    state.PauseTiming();
    std::sort(us.begin(), us.end());
    state.counters["check_p50_us"] = us[us.size() / 2];
    state.counters["longest_check_us"] = us.back();
    int map = 0;
    flood_get_count(f, &map, nullptr, nullptr);
    state.counters["left"] = map;
    reconfigure([](connectorconf_t *) {});
    state.ResumeTiming();
  }
  qe_free(qe);
}
BENCHMARK(BM_FloodMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NotifyQueueSize(benchmark::State &state) {
  instance();  // the registry
  const int lists = static_cast<int>(state.range(0));
  connector_t *c = connector_create(("queued" + std::to_string(lists)).c_str());
  c->type = CONNECTOR_TYPE_INCOMING;
  connector_set_protocol(c, PROTOCOL_SMPP, 0);
  connector_add(c);
  connectorchild_t *cc = connector_createchild(c);
  pbuf_t *values = pbuf_create(1, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  pbuf_append(values, vbuf_createbuf("QUEUESIZE>100000000:0:alerts:1"));
  connector_conf_begin(c)->notifiers = notifier_create_from_list(values);
  connector_conf_publish(c);
  connector_conf_unpin();
  pbuf_free(values);
  for (int l = 0; l < lists; l++) {
    for (int k = 0; k < 10; k++) {
      QE *qe = qe_create();
      qe_option_add(qe, DORV_KEY_XUSERNAME, ("user" + std::to_string(l)).c_str());
      connector_add_to_user(c, qe, 0, 0);
    }
  }
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) notify_queue_size(cc);
  }
  connector_conf_unpin();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyQueueSize)->ArgName("lists")->Arg(1)->Arg(1000);

}  // namespace
