#include "foundation/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/vbuf.h"

namespace {

// Keys are vbuf_t; values are heap strings holding the key, so a visit shows which key it was.

char *val(const std::string &s) { return xstrndup(s.data(), s.size()); }

void set(tree_t *t, const std::string &k) {
  const kyt::Vbuf key(k);
  tree_setvalue(t, key.get(), val(k));
}

const char *get(const tree_t *t, const std::string &k) {
  const kyt::Vbuf key(k);
  return static_cast<const char *>(tree_getvalue(t, key.get()));
}

std::vector<std::string> visit(tree_t *t) {
  std::vector<std::string> out;
  tree_foreach(
      t,
      [](void *v, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<char *>(v));
      },
      &out);
  return out;
}

TEST(Tree, VisitsChildrenBeforeOwnValues) {
  tree_t *t = tree_create(nullptr);
  for (const char *k : {"b", "a", "ab", "abc", "ba", "c"}) set(t, k);
  EXPECT_EQ(visit(t), (std::vector<std::string>{"abc", "ab", "ba", "a", "b", "c"}));
  EXPECT_EQ(tree_count(t), 6);
  tree_free(t);
}

TEST(Tree, ExactKeysOnly) {
  tree_t *t = tree_create(nullptr);
  set(t, "abc");
  EXPECT_STREQ(get(t, "abc"), "abc");
  EXPECT_EQ(get(t, "ab"), nullptr);
  EXPECT_EQ(get(t, "abcd"), nullptr);
  EXPECT_EQ(get(t, "b"), nullptr);
  const kyt::Vbuf empty("");
  char *unused = val("x");
  tree_setvalue(t, empty.get(), unused);  // an empty key does nothing: the value stays ours
  EXPECT_EQ(tree_count(t), 1);
  ovk_free(unused);
  tree_free(t);
}

TEST(Tree, FloorShiftsForLowerBytes) {
  tree_t *t = tree_create(nullptr);
  set(t, "\x41");
  EXPECT_EQ(t->floor_ix, 0x40);
  set(t, std::string("\x05", 1));
  EXPECT_EQ(t->floor_ix, 0);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(t->v, 0x41)), "\x41");
  set(t, std::string("\0z", 2));
  set(t, "\xff\xfe");
  EXPECT_STREQ(get(t, "\x41"), "\x41");
  EXPECT_STREQ(get(t, std::string("\0z", 2)), "");  // value text stops at its NUL
  EXPECT_STREQ(get(t, "\xff\xfe"), "\xff\xfe");
  EXPECT_EQ(tree_count(t), 4);
  tree_free(t);
}

TEST(Tree, ReplacingAndRemovingRelease) {
  tree_t *t = tree_create(nullptr);
  set(t, "key");
  set(t, "key");  // the first value is released (ASan would report a leak otherwise)
  const kyt::Vbuf k("key");
  int removed = -1;
  tree_remove(t, k.get(), &removed);
  EXPECT_EQ(removed, 1);
  tree_remove(t, k.get(), &removed);
  EXPECT_EQ(removed, 0);
  // The first removal in a new tree trims at once: the empty path "k", "e" is gone.
  EXPECT_EQ(tree_count(t), 0);
  for (int i = 0; t->children && i < t->children->used; i++)
    EXPECT_EQ(t->children->ptr[i], nullptr);
  set(t, "key");
  tree_setvalue(t, k.get(), nullptr);
  EXPECT_EQ(get(t, "key"), nullptr);
  tree_free(t);
}

TEST(Tree, RemoveAndExtractByPredicate) {
  auto starts_with_a = [](void *v, void *) { return static_cast<char *>(v)[0] == 'a' ? 1 : 0; };
  tree_t *owner = tree_create(nullptr);
  for (const char *k : {"a1", "b1", "a2", "b2", "a"}) set(owner, k);
  EXPECT_EQ(tree_removebyfunc(owner, starts_with_a, nullptr), 3);
  EXPECT_EQ(visit(owner), (std::vector<std::string>{"b1", "b2"}));
  // An owning tree hands what it extracts over to an array that owns it: the values are still
  // there to read, and freeing the array releases them.
  pbuf_t *gone = tree_extractbyfunc(
      owner, [](void *, void *) { return 1; }, nullptr);
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(pbuf_size(gone), 2);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(gone, 0)), "b1");
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(gone, 1)), "b2");
  EXPECT_EQ(gone->func_free, owner->func_free);
  EXPECT_EQ(tree_count(owner), 0);
  pbuf_free(gone);
  EXPECT_EQ(tree_extractbyfunc(owner, starts_with_a, nullptr), nullptr);
  tree_free(owner);

  // A non-owning tree hands the extracted values over.
  tree_t *users = tree_create(PBUF_NOFREE);
  std::string alice = "alice", bob = "bob";
  const kyt::Vbuf ka("alice"), kb("bob");
  tree_setvalue(users, ka.get(), alice.data());
  tree_setvalue(users, kb.get(), bob.data());
  pbuf_t *out = tree_extractbyfunc(users, starts_with_a, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(pbuf_getat(out, 0), alice.data());
  EXPECT_EQ(out->func_free, PBUF_NOFREE);
  pbuf_free(out);
  EXPECT_EQ(tree_count(users), 1);
  tree_clear(users);
  EXPECT_EQ(users->floor_ix, -1);
  EXPECT_EQ(tree_count(users), 0);
  tree_free(users);
}

// Random keys over a small alphabet (so keys share prefixes and nest) against std::map.
TEST(Tree, AgreesWithMapUnderRandomOperations) {
  std::mt19937 rng(12345);
  const std::string alphabet("\x00\x01\x0f\x10\x41\x42\x7f\x80\xff", 9);
  auto random_key = [&] {
    std::string k;
    const int len = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < len; i++) k += alphabet[rng() % alphabet.size()];
    return k;
  };
  tree_t *t = tree_create(nullptr);
  std::map<std::string, std::string> model;
  for (int step = 0; step < 20000; step++) {
    const std::string k = random_key();
    const kyt::Vbuf key(k);
    switch (rng() % 3) {
      case 0: {
        const std::string v = "#" + std::to_string(step);  // keys may hold NUL bytes
        tree_setvalue(t, key.get(), val(v));
        model[k] = v;
        break;
      }
      case 1: {
        int removed = -1;
        tree_remove(t, key.get(), &removed);
        EXPECT_EQ(removed, model.erase(k) ? 1 : 0);
        break;
      }
      default: {
        auto it = model.find(k);
        const char *got = static_cast<const char *>(tree_getvalue(t, key.get()));
        if (it == model.end()) {
          ASSERT_EQ(got, nullptr);
        } else {
          ASSERT_NE(got, nullptr);
          ASSERT_EQ(std::string(got), it->second);
        }
      }
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(tree_count(t), static_cast<int>(model.size()));
    }
  }
  tree_trim(t);
  EXPECT_EQ(tree_count(t), static_cast<int>(model.size()));
  tree_free(t);
}

}  // namespace
