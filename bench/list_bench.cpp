// A queue's traffic through list_t: 100 000 items go in and come out again per iteration, shared
// by 1, 4 or 8 threads, each inserting its share and then taking as many first items (waiting on
// the list when it is empty for the moment). The reported time is one iteration: 100 000 items in
// and out. The lists do not own the items, so only the lists' own nodes are allocated in the loop
// (allocs_per_iter: per 100 000 items).
//
//  - LinkedFifo: a linked list without compare function fed with list_insertx, the way job lists
//    use it (each item goes to the back).
//  - LinkedSorted and Tree: ordered by a key drawn from one growing sequence, as queue entries'
//    ids and hold-until times are; the linked list inserts with list_insertx (from the tail,
//    after equals), the tree with list_insert. A thread draws its key before it gets the list's
//    mutex, so under contention keys arrive somewhat out of order: the tree does not mind, the
//    linked list walks back past every key inserted meanwhile.
#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <vector>

#include "allocs.h"
#include "foundation/list.h"

namespace {

constexpr int kItems = 100000;

enum Variant { LinkedFifo, LinkedSorted, Tree };

struct Item {
  long key;
};

int by_key(const void *a, const void *b) {
  const long x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
  return x < y ? -1 : x > y ? 1 : 0;
}

list_t *shared;
std::atomic<long> next_key{0};
// Iterations end together: a thread reuses its items only once every one of them has come out.
std::unique_ptr<std::barrier<>> drained;

template <Variant V>
void BM_InsertExtractFirst(benchmark::State &state) {
  const int share = kItems / state.threads();
  if (state.thread_index() == 0) {
    list_register_defaults();
    shared = V == Tree
                 ? list_create(LISTTYPE_AVL_VOREL, by_key, PBUF_NOFREE)
                 : list_create(LISTTYPE_LL, V == LinkedSorted ? by_key : nullptr, PBUF_NOFREE);
    drained = std::make_unique<std::barrier<>>(state.threads());
  }
  std::vector<Item> items(static_cast<size_t>(share));
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    for (Item &it : items) {
      it.key = next_key.fetch_add(1, std::memory_order_relaxed);
      if (V == Tree) {
        list_insert(shared, &it);
      } else {
        list_insertx(shared, &it);
      }
    }
    for (int taken = 0; taken < share;) {
      if (list_timed_extractfirst(shared, 100)) taken++;
    }
    drained->arrive_and_wait();
  }
  state.SetItemsProcessed(state.iterations() * share);
  if (state.thread_index() == 0) {
    list_destroy(shared);
    shared = nullptr;
    drained.reset();
  }
}

#define LIST_BENCH(variant)                          \
  BENCHMARK_TEMPLATE(BM_InsertExtractFirst, variant) \
      ->Threads(1)                                   \
      ->Threads(4)                                   \
      ->Threads(8)                                   \
      ->UseRealTime()                                \
      ->Unit(benchmark::kMillisecond)

LIST_BENCH(LinkedFifo);
LIST_BENCH(LinkedSorted);
LIST_BENCH(Tree);

}  // namespace
