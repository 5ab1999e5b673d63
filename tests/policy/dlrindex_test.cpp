// The containers of the delivery-report indexes against the standard ones, over long random runs
// of the operations the indexes make: records mostly filed in order with ties and stragglers,
// taken out anywhere or from the front, looked up around a place, and keys removed from a table
// whose probe runs wrap around its end.
#include "policy/dlrindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Item {
  int key;
};

// Key, then address: a strict total order with ties on the key, as the record lists have.
struct ItemLess {
  bool operator()(const Item *a, const Item *b) const {
    return a->key != b->key ? a->key < b->key : a < b;
  }
};

using Sorted = kyt::dlr::SortedRecords<Item *, ItemLess>;

std::vector<const Item *> contents(const Sorted &s) {
  std::vector<const Item *> out;
  s.for_each([&](Item *i) { out.push_back(i); });
  return out;
}

// Records are freed once taken out, as the report table frees them: the sequence must never
// look at one again (ASan reports it).
TEST(DlrIndex, SortedRecordsAgreeWithAnOrderedSet) {
  std::mt19937 rng(57);
  std::set<Item *, ItemLess> want;
  Sorted got;
  int clock = 0;
  for (int step = 0; step < 40000; step++) {
    const int op = static_cast<int>(rng() % 10);
    if (op < 6 || want.empty()) {
      // Mostly the newest time; now and then an older one or a tie.
      const int key = rng() % 4 ? ++clock : clock - static_cast<int>(rng() % 2000);
      Item *item = new Item{key};
      got.insert(item);
      want.insert(item);
    } else if (op < 8) {
      auto it = want.begin();
      std::advance(it, static_cast<long>(rng() % want.size()));
      Item *item = *it;
      ASSERT_TRUE(got.erase(item));
      EXPECT_FALSE(got.erase(item)) << "taken out twice";
      want.erase(it);
      delete item;
    } else {
      Item *item = got.first();
      ASSERT_EQ(item, *want.begin());
      ASSERT_TRUE(got.erase(item));
      want.erase(want.begin());
      delete item;
    }
    ASSERT_EQ(got.size(), want.size());
    if (step % 997 != 0) continue;
    ASSERT_EQ(contents(got), std::vector<const Item *>(want.begin(), want.end()));
    // A place found by key, and the records on either side of it.
    for (int probe : {-5000, clock / 3, clock / 2, clock, clock + 1}) {
      const Item p{probe};
      auto before = [](const Item *i, const Item *q) { return i->key < q->key; };
      Sorted::Pos at = got.lower_bound(&p, before);
      auto wit =
          std::find_if(want.begin(), want.end(), [&](const Item *i) { return i->key >= probe; });
      if (wit == want.end()) {
        EXPECT_EQ(at.run, got.runs());
      } else {
        ASSERT_LT(at.run, got.runs());
        EXPECT_EQ(got.at(at), *wit);
      }
      Sorted::Pos left = at;
      if (wit == want.begin()) {
        EXPECT_FALSE(got.prev(left));
      } else {
        ASSERT_TRUE(got.prev(left));
        EXPECT_EQ(got.at(left), *std::prev(wit));
      }
    }
  }
  got.clear();
  for (Item *item : want) delete item;
}

// Slots are addresses of texts; the key is the text.
struct TextKey {
  std::string_view operator()(uintptr_t slot) const {
    return *reinterpret_cast<const std::string *>(slot);
  }
};

TEST(DlrIndex, RecordTableAgreesWithAMap) {
  std::mt19937 rng(48);
  kyt::dlr::RecordTable<TextKey> table;
  std::map<std::string, std::unique_ptr<std::string>> want;
  for (int step = 0; step < 60000; step++) {
    // Few distinct keys: the table stays small, its runs long, and removals find keys that
    // wrapped around its end.
    const std::string key = "k" + std::to_string(rng() % 1500);
    if (rng() % 3 == 0) {
      table.erase(key);
      want.erase(key);
    } else if (!want.count(key)) {
      auto text = std::make_unique<std::string>(key);
      auto place = table.place(key);
      ASSERT_EQ(place.get(), 0u) << key;
      place.set(reinterpret_cast<uintptr_t>(text.get()));
      table.filled();
      want[key] = std::move(text);
    } else {
      EXPECT_EQ(table.place(key).get(), reinterpret_cast<uintptr_t>(want[key].get()));
    }
    ASSERT_EQ(table.size(), want.size());
    if (step % 499 != 0) continue;
    for (int k = 0; k < 1600; k++) {
      const std::string probe = "k" + std::to_string(k);
      auto it = want.find(probe);
      EXPECT_EQ(table.find(probe),
                it == want.end() ? 0 : reinterpret_cast<uintptr_t>(it->second.get()))
          << probe;
    }
    size_t seen = 0;
    table.for_each([&](uintptr_t) { seen++; });
    EXPECT_EQ(seen, want.size());
  }
}

// Slots are numbers, some of them using every bit of the slot; the key is the number's text.
struct NumberKey {
  std::string_view operator()(uintptr_t slot) const {
    static thread_local std::string text;
    text = std::to_string(slot);
    return text;
  }
};

// A table tags its slots with bits of each key's hash until a value needs those bits: from then
// on it finds, replaces and removes every key as before, the tagged ones included.
TEST(DlrIndex, RecordTableTakesValuesThatUseEveryBit) {
  kyt::dlr::RecordTable<NumberKey> table;
  std::vector<uintptr_t> values;
  for (uintptr_t v = 1; v <= 3000; v++) values.push_back(v * 7919);
  const uintptr_t wide = ~uintptr_t{0} - 5;
  auto put = [&](uintptr_t v) {
    auto place = table.place(std::to_string(v));
    ASSERT_EQ(place.get(), 0u);
    place.set(v);
    table.filled();
  };
  for (size_t i = 0; i < 2000; i++) put(values[i]);
  put(wide);
  for (size_t i = 2000; i < values.size(); i++) put(values[i]);
  values.push_back(wide);
  for (size_t i = 0; i < values.size(); i += 3) table.erase(std::to_string(values[i]));
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(table.find(std::to_string(values[i])), i % 3 ? values[i] : 0u) << values[i];
  }
  uintptr_t sum = 0;
  table.for_each([&](uintptr_t v) { sum += v; });
  uintptr_t want = 0;
  for (size_t i = 0; i < values.size(); i++) want += i % 3 ? values[i] : 0;
  EXPECT_EQ(sum, want);
}

}  // namespace
