/*
 * Checks that values written to a server.cfg come out right in the settings struct, and that the
 * logging and spool directory code picks them up from the same store. The fixture holds one store
 * at a time, so a test may load several configurations in turn. A separate test needs no store: it
 * compares the lines of settings.def with the table of configuration keys.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include <kyt/memory.h>
#include "foundation/confkeys.h"
#include "foundation/dirs.h"
#include "foundation/dynconf3.h"
#include "support/logfixture.h"

namespace {

using kyt::test::LogFixture;

class Settings : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the first dynconf3 call, so that the configuration comes from the temporary
    // directory.
    setenv("KYTDIR", kytdir_.path().c_str(), 1);
    dynconf3_init();
  }
  void TearDown() override {
    dynconf3_discard(store_);
    dynconf3_destroy();
    unsetenv("KYTDIR");
  }
  dynconf3_t *load(const std::string &server_cfg) {
    kyt::test::write_file(kytdir_.file("server.cfg"), server_cfg);
    // On the first call store_ is still null; later calls release the previous store, so its
    // pointer must not be used after another load().
    dynconf3_discard(store_);
    store_ = dynconf3_new();
    return store_;
  }

  kyt::test::TempDir kytdir_;
  dynconf3_t *store_ = nullptr;
};

TEST_F(Settings, ReadFromTheGeneralKeysOfAStore) {
  ASSERT_NE(load("LOGLEVEL=DEBUG\nDLR_LOGLEVEL=ERROR\nNOLOGSERVER\nLOGYEAR=0\n"
                 "ROTATELOGS=100M:5\nROTATELOGS_DEBUG=\nPROFILING_THRESHOLD=0.25\n"
                 "SPOOLDIR=queue\nTIME_OFFSET=-90\n"),
            nullptr);
  foundation_settings_t s;
  foundation_settings_load(&s, store_);
  EXPECT_EQ(s.loglevel, XLOG_DEBUG);
  EXPECT_EQ(s.dlr_loglevel, XLOG_ERROR);
  EXPECT_EQ(s.nologserver, 1);
  EXPECT_EQ(s.logyear, 0);
  EXPECT_STREQ(s.rotatelogs, "100M:5");
  EXPECT_EQ(s.rotatelogs_debug, nullptr) << "an empty text counts as absent";
  EXPECT_DOUBLE_EQ(s.profiling_threshold, 0.25);
  EXPECT_STREQ(s.spooldir, "queue");
  EXPECT_EQ(s.time_offset, -90);
  // Absent keys take the table's defaults, or stay unset where the default depends on other
  // settings.
  EXPECT_EQ(s.debug, 0);
  EXPECT_EQ(s.connector_loglevel, FOUNDATION_SETTING_UNSET);
  EXPECT_EQ(s.sat_loglevel, FOUNDATION_SETTING_UNSET);
  foundation_settings_free(&s);
  // Freeing also clears the text pointers, so the same struct can be loaded again below.
  EXPECT_EQ(s.rotatelogs, nullptr);

  ASSERT_NE(load(""), nullptr);
  foundation_settings_load(&s, store_);
  EXPECT_EQ(s.loglevel, XLOG_INFO);
  EXPECT_EQ(s.logyear, 1);
  EXPECT_EQ(s.time_offset, 0);
  // NaN marks the absent threshold; it is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(s.profiling_threshold));
  EXPECT_EQ(s.spooldir, nullptr);
  foundation_settings_free(&s);
}

// Every line of the table reads a general key whose type yields the line's kind.
TEST(SettingsTable, EachLineReadsAGeneralKeyOfItsKind) {
  enum Kind { LONG, FLOAT, TEXT };
  struct Line {
    const char *field;
    conf_name_t key;
    Kind kind;
  };
  const Line lines[] = {
#define SETTING(kind, field, key, absent, applier) {#field, key, kind},
#include "foundation/settings.def"
#undef SETTING
  };
  for (const Line &l : lines) {
    const conf_key_t *found = nullptr;
    for (int i = 0; i < conf_keys_count; i++) {
      if (conf_keys[i].key == l.key) found = &conf_keys[i];
    }
    // Must stop the test here, since found is dereferenced next.
    ASSERT_NE(found, nullptr) << l.field;
    EXPECT_EQ(found->section_no, CONF_SECTION_GENERAL) << l.field;
    const conf_type_t t = found->type;
    const bool text = t == CONF_TYPE_STRING || t == CONF_TYPE_OPTIONAL_STRING ||
                      t == CONF_TYPE_DIRECTORY_NAME || t == CONF_TYPE_FILE_NAME;
    // Types not named here count as LONG, so a new text type has to join the list above.
    const Kind kind = t == CONF_TYPE_FLOAT ? FLOAT : text ? TEXT : LONG;
    EXPECT_EQ(kind, l.kind) << l.field << " reads " << found->name;
  }
}

TEST_F(Settings, StoreReadersApplyThem) {
  ASSERT_NE(load("LOGLEVEL=INFO\nCONNECTOR_LOGLEVEL=DEBUG2\nLOGYEAR=0\nSPOOLDIR=queue\n"), nullptr);
  LogFixture log;
  logserver_initvalues(store_);
  log_setlevels(store_, 1, 1);  // levels given on the command line: kept at start
  // CONNECTOR_LOGLEVEL=DEBUG2 is not applied until the next call, which passes 0.
  EXPECT_EQ(log_get_cc_loglevel(), XLOG_INFO);
  log_setlevels(store_, 0, 1);
  log_update_rotate_values(store_);
  EXPECT_EQ(log_get_xloglevel(), XLOG_INFO);
  EXPECT_EQ(log_get_cc_loglevel(), XLOG_DEBUG2);
  EXPECT_EQ(log_get_dlr_loglevel(), XLOG_INFO);
  xlog(XLOG_INFO, "f: short stamp\n");
  // LOGYEAR=0 leaves out the year, and the day is padded to two columns.
  EXPECT_EQ(log.lines("general").at(0).substr(0, 7), "Mar  5 ");

  char *spool = spooldir_init(store_);
  ASSERT_NE(spool, nullptr);
  // The relative SPOOLDIR is resolved under KYTDIR.
  EXPECT_EQ(std::string(spool), kytdir_.file("queue"));
  ovk_free(spool);
}

}  // namespace
