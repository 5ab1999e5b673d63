// SAT pools as the configuration pass makes them from real SATPOOL sections: address ranges (a
// table of what operators write, with the lines they get), the settings and what a refresh
// changes and keeps, the random order of RANDOM pools, and the one opening of the store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dynconf3.h"
#include "message/storesettings.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"

namespace {

using kyt::test::write_file;

// Each test gets a fresh directory as KYTDIR and sends its configuration through the real parser.
// The pools, the store and spooldir are globals that outlive the fixture object, so TearDown has
// to put each of them back.
class SatPools : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
  }
  void TearDown() override {
    sat_db_shutdown();
    satpools_free();
    // The store test switches to LevelDB; without this reset the next test would inherit that
    // backend.
    sat_db_setbackend(BACKEND_TC);
    if (conf) dynconf3_discard(conf);
    dynconf3_destroy();
    ovk_free(spooldir);
    // Cleared after the free so that the global does not keep pointing at released memory.
    spooldir = nullptr;
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Reads server.cfg holding `text` and runs the pass over it: satpool_createall's result, or 99
  // when the configuration itself is refused.
  int configure(const std::string &text, int init_db = 0) {
    write_file(kytdir.file("server.cfg"), text);
    // The previous configuration goes before the next is read, while the pools made from it live
    // on. Tests that keep a satpool_t pointer over a second configure() rely on that.
    if (conf) dynconf3_discard(conf);
    conf = dynconf3_new();
    // 99 differs from both 0 and -1, the results the range table expects, so a refused server.cfg
    // cannot pass for a refused pool.
    return conf ? satpool_createall(conf, init_db) : 99;
  }

  // Copies the texts in the pool's current order, so comparing two results compares order as well
  // as content, and an earlier result survives a later reshuffle.
  static std::vector<std::string> addresses(const satpool_t *p) {
    std::vector<std::string> out;
    for (int i = 0; i < satpool_size(p); i++) {
      out.emplace_back(static_cast<const char *>(pbuf_getat(p->addresses, i)));
    }
    return out;
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
};

// What operators write as ADDRESSRANGE, and what the pool gets.
TEST_F(SatPools, AddressRanges) {
  // Five addresses come out of this: 100, 101 and 102 from the range, then 200 and 201. The
  // comment lines and the line of blanks add nothing.
  kyt::test::write_file(kytdir.file("pool.txt"),
                        "# the spring campaign\n"
                        "100-102   # three\n"
                        "   \n"
                        "200, 201\t \n"
                        "#300\n");
  // With a count of 0, the fields first, last, in and out are not looked at; an empty `logged`
  // means no line is checked.
  struct Row {
    const char *why;
    std::string range;
    int count;  // 0: the pool is refused
    std::string first, last;
    std::vector<std::string> in, out;  // addresses it holds, and some it must not
    std::string logged;                // a line the pass logs
  } rows[] = {
      {"a range of 100",
       "4670000100-4670000199",
       100,
       "4670000100",
       "4670000199",
       {"4670000150"},
       {"4670000200", "467000015"},
       "Range from `4670000100' to `4670000199'"},
      {"a range and a single address",
       "46700-46800,46900",
       102,
       "46700",
       "46900",
       {"46800"},
       {"46850", "46801"},
       "satpool p uses address 46900"},
      {"seven varying digits are cut to a million",
       "1000000-9999999",
       1000000,
       "1000000",
       "1999999",
       {"1999999"},
       {"2000000"},
       "satpool p has a very large address range (1000000 - 9999999), top set to 1999999"},
      {"low above high gives nothing",
       "200-100",
       0,
       "",
       "",
       {},
       {},
       "SATPOOL p has invalid ADDRESSRANGE `200-100'"},
      {"ends of different lengths are ignored",
       "100-1000",
       0,
       "",
       "",
       {},
       {},
       "Range limits 100 and 1000 has different lengths, ignored!"},
      {"equal ends give one address",
       "4670000100-4670000100",
       1,
       "4670000100",
       "4670000100",
       {"4670000100"},
       {},
       "satpool p has a singleton range (4670000100)"},
      {"a file from the installation directory: comments and trailing blanks go",
       "@pool.txt",
       5,
       "100",
       "201",
       {"101", "200"},
       {"300", "102   "},
       "satpool p uses address 201"},
      {"a blank before the dash ends the first address",
       "100 -200",
       1,
       "100",
       "100",
       {"100"},
       {"150", "200"},
       "Range limits  and 200 has different lengths, ignored!"},
      {"blanks may follow the dash", "100- 200", 101, "100", "200", {"150"}, {}, ""},
      {"19 digits varying in the last two",
       "1234567890123456700-1234567890123456799",
       100,
       "1234567890123456700",
       "1234567890123456799",
       {"1234567890123456742"},
       {},
       ""},
      {"19 varying digits do not fit a number",
       "1000000000000000000-9000000000000000000",
       0,
       "",
       "",
       {},
       {},
       "does not vary in at most 18 decimal digits, ignored!"},
      {"20 digits varying in the last one",
       "12345678901234567890-12345678901234567899",
       10,
       "12345678901234567890",
       "12345678901234567899",
       {"12345678901234567895"},
       {},
       ""},
      {"20 varying digits",
       "10000000000000000000-99999999999999999999",
       0,
       "",
       "",
       {},
       {},
       "does not vary in at most 18 decimal digits, ignored!"},
      {"letters in the common part", "A00-A09", 10, "A00", "A09", {"A05"}, {"A10"}, ""},
      {"letters in the varying part",
       "A0-B9",
       0,
       "",
       "",
       {},
       {},
       "range A0 - B9 does not vary in at most 18 decimal digits"},
      {"a file that cannot be read",
       "@missing.txt",
       0,
       "",
       "",
       {},
       {},
       "SATPOOL p has invalid ADDRESSRANGE `@missing.txt'"},
      {"an empty text", "", 0, "", "", {}, {}, "SATPOOL p has invalid ADDRESSRANGE `'"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // The log keeps growing over the rows, and two of them expect the very same "at most 18
    // decimal digits" text. Only a rise in the count shows that this row logged it.
    const size_t before = r.logged.empty() ? 0 : count(r.logged);
    const int rc = configure("SATPOOL p <\nADDRESSRANGE=" + r.range + "\n>\n");
    satpool_t *p = satpool_find("p");
    EXPECT_EQ(rc, r.count > 0 ? 0 : -1);
    // The count covers all parts of a list: 46700-46800 gives 101 addresses and 46900 one more,
    // 102 in all. It is also checked for refused rows, where the size must be 0.
    EXPECT_EQ(satpool_size(p), r.count);
    if (r.count > 0 && p) {
      EXPECT_EQ(p->first_address, r.first);
      EXPECT_EQ(p->last_address, r.last);
      for (const std::string &a : r.in) EXPECT_TRUE(satpool_has_address(p, a.c_str())) << a;
      // Near misses show that whole texts are compared: 467000015 is only the beginning of held
      // addresses, and "102" followed by blanks is not 102.
      for (const std::string &a : r.out) EXPECT_FALSE(satpool_has_address(p, a.c_str())) << a;
    }
    if (!r.logged.empty()) {
      EXPECT_GT(count(r.logged), before) << r.logged;
    }
    // Every row names its pool p, and an existing pool keeps its first addresses. Without this the
    // next row would be checked against the range of this one.
    satpools_free();
  }
}

// Settings follow every pass; addresses stay from the first; a pool left out of the
// configuration stays, but no longer counts for the longest lifetime.
TEST_F(SatPools, SettingsFollowRefreshesAddressesStay) {
  const struct {
    const char *key;
    int flag;
  } flags[] = {{"THREADED", SATPOOL_THREADED},
               {"QUOTEDREPLY", SATPOOL_QUOTEDREPLY},
               {"IGNORE_DESTADDR", SATPOOL_IGNORE_DESTADDR},
               {"RANDOM", SATPOOL_RANDOM},
               {"SOFTFAIL", SATPOOL_SOFTFAIL}};
  std::string cfg;
  for (const auto &f : flags) {
    // The key serves as pool name and as setting, written bare without a value, which switches it
    // on. The pool `off` below shows that =0 leaves it off.
    cfg += std::string("SATPOOL ") + f.key + " <\nADDRESSRANGE=100-109\n" + f.key + "\n>\n";
  }
  cfg += "SATPOOL off <\nADDRESSRANGE=100-109\nTHREADED=0\n>\n";
  cfg += "SATPOOL long <\nADDRESSRANGE=300\nEXPIRE=10000\n>\n";
  cfg += "SATPOOL short <\nADDRESSRANGE=400-409\nEXPIRE=10\n>\n";
  ASSERT_EQ(configure(cfg), 0);
  // Compares the whole flags word, so a setting that also set another pool's bit would fail.
  for (const auto &f : flags) EXPECT_EQ(satpool_find(f.key)->flags, f.flag) << f.key;
  EXPECT_EQ(satpool_find("off")->flags, 0);
  EXPECT_EQ(satpool_find("THREADED")->expire, 4320 * 60) << "the default lifetime";
  EXPECT_EQ(satpool_find("short")->expire, 600);
  // EXPIRE is written in minutes and kept in seconds: the longest here is 10000 * 60 = 600000.
  EXPECT_EQ(satpool_maxexpire, 600000);

  satpool_t *shortpool = satpool_find("short");
  const std::vector<std::string> before = addresses(shortpool);
  // Only short and huge are named this time. 40000000 minutes would be 2400000000 seconds, above
  // the 2147483647 a 32-bit int holds.
  ASSERT_EQ(configure("SATPOOL short <\nADDRESSRANGE=500-599\nTHREADED\nEXPIRE=0\n>\n"
                      "SATPOOL huge <\nADDRESSRANGE=600\nEXPIRE=40000000\n>\n"),
            0);
  EXPECT_EQ(satpool_find("short"), shortpool) << "the same pool";
  EXPECT_EQ(addresses(shortpool), before) << "a changed range waits for a restart";
  EXPECT_EQ(shortpool->flags, SATPOOL_THREADED);
  // An invalid EXPIRE falls back to the default of 259200 seconds; it does not keep the 600 from
  // the first pass.
  EXPECT_EQ(shortpool->expire, 4320 * 60);
  EXPECT_EQ(count("SATPOOL short has invalid EXPIRE 0, using 4320 minutes"), 1u);
  EXPECT_EQ(satpool_find("huge")->expire, 4320 * 60) << "the seconds would overflow";
  EXPECT_EQ(count("SATPOOL huge has invalid EXPIRE 40000000, using 4320 minutes"), 1u);
  EXPECT_NE(satpool_find("long"), nullptr) << "a pool left out stays with its translations";
  // The pool `long` can still be found, yet its 600000 no longer counts, so the maximum drops to
  // 259200.
  EXPECT_EQ(satpool_maxexpire, 4320 * 60);
}

// A RANDOM pool's order is a shuffle of its addresses, and every refresh shuffles it again;
// membership does not depend on the order.
TEST_F(SatPools, RandomOrderChangesOnEveryPass) {
  const std::string cfg = "SATPOOL r <\nADDRESSRANGE=100-149\nRANDOM\n>\n";
  ASSERT_EQ(configure(cfg), 0);
  satpool_t *p = satpool_find("r");
  std::vector<std::string> sorted;
  for (int i = 100; i < 150; i++) sorted.push_back(std::to_string(i));
  std::vector<std::string> last = addresses(p);
  // Fifty addresses have 50! orders, so a shuffle that happens to give the sorted one, or the
  // previous one below, is not a practical concern.
  EXPECT_NE(last, sorted);
  EXPECT_EQ(std::set<std::string>(last.begin(), last.end()),
            std::set<std::string>(sorted.begin(), sorted.end()));
  for (int pass = 0; pass < 3; pass++) {
    ASSERT_EQ(configure(cfg), 0);
    const std::vector<std::string> now = addresses(p);
    // Compared with the pass just before, not with the sorted list: a shuffle done once and then
    // kept would fail here.
    EXPECT_NE(now, last) << "pass " << pass;
    EXPECT_EQ(std::set<std::string>(now.begin(), now.end()),
              std::set<std::string>(sorted.begin(), sorted.end()));
    last = now;
  }
  // Asked after four shuffles, so a lookup that needed the addresses in ascending order would miss
  // some.
  for (const std::string &a : sorted) EXPECT_TRUE(satpool_has_address(p, a.c_str())) << a;
}

// The first pass opens the store, later ones (a refresh passes init_db again) do not: LevelDB
// refuses a second opening. A store that cannot be opened stops the first pass before any pool.
TEST_F(SatPools, StoreOpenedOnceByTheFirstPass) {
  kyt::test::TempDir spool;
  // A copy of its own, because TearDown frees spooldir after the TempDir objects of this body are
  // gone.
  spooldir = xstrdup(spool.path().c_str());
  sat_db_setbackend(BACKEND_LEVELDB);
  const std::string cfg = "SATPOOL p <\nADDRESSRANGE=100\n>\n";
  ASSERT_EQ(configure(cfg, 1), 0);
  // A second opening would be refused and make this pass fail, so the 0 shows that the open store
  // was kept.
  EXPECT_EQ(configure(cfg, 1), 0);
  EXPECT_EQ(count("satpool_createall: creating SAT pool list"), 1u);
  sat_db_shutdown();
  // With the store shut and the pools gone, the next pass counts as a first one and opens the
  // store again. It also makes sure that the p looked up at the end is not left from above.
  satpools_free();

  kyt::test::TempDir blocked;
  ovk_free(spooldir);
  spooldir = xstrdup(blocked.path().c_str());
  // A plain file takes the name the store needs for its directory, so the opening fails although
  // the configuration is valid.
  kyt::test::write_file(blocked.file("leveldb"), "a file where the directory belongs\n");
  EXPECT_NE(configure(cfg, 1), 0);
  EXPECT_EQ(satpool_find("p"), nullptr);
}

}  // namespace
