/*
 * Drives the configuration value parser with text of each kind and checks the return code and the
 * typed result. Most tests go through a small holder that builds an entry, parses the text once on
 * construction and releases the results on destruction. Tables list text against expected outcome,
 * and the expected value is compared only where the parse succeeds. The status parser and the
 * KYTDIR variable are process-wide, so the tests that change them put them back or unset them
 * afterwards. Masking of secrets for display is checked separately, without parsing.
 */
#include "foundation/conftype.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "support/tempdir.h"

namespace {

// One entry of the given type and the value parsed for it.
struct Parsed {
  conf_entry_t entry{};
  conf_value_t value{};
  int rc;
  Parsed(conf_type_t type, const char *text, int secret = 0) {
    entry.type = type;
    entry.importance = CONF_OPTIONAL;
    entry.secret = secret;
    vbuf_init0(&entry.name);
    vbuf_append(&entry.name, "KEY");
    // Parsing runs once, here. The value was zeroed beforehand, so a member the parser does not
    // set still reads as null or 0 in the checks and in the destructor.
    rc = conf_type_parse(&entry, text, &value);
  }
  // The holder owns raw buffers and a reference holder; a copy would release the same pointers a
  // second time.
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  // Both pointers are released whatever the type was. An integer type leaves string_value null, so
  // these calls also run with null.
  ~Parsed() {
    vbuf_freeptr(&entry.name);
    vbuf_destroy(value.string_value);
    refcounter_free(value.url_value);
  }
  // A value without a string reads as "-", which keeps it apart from a stored empty string.
  std::string text() const { return value.string_value ? vbuf_notnull(value.string_value) : "-"; }
};

// Rows with rc -1 carry 0 only as a filler. Integers take their base from the prefix, so "0x10" is
// 16 and "010" is 8, and trailing characters or overflow are refused. Log levels and character
// codes never fail in these rows: an unknown level gives 3 and an unknown code gives 0. An unknown
// SSL version or service name is refused.
TEST(ConfType, IntegerLikeTypes) {
  struct {
    conf_type_t type;
    const char *text;
    int rc;
    long value;
  } table[] = {
      {CONF_TYPE_BOOLEAN, "0", 0, 0},
      {CONF_TYPE_BOOLEAN, "", 0, 1},
      {CONF_TYPE_BOOLEAN, "no", 0, 1},  // only "0" is false
      {CONF_TYPE_BOOLEAN, "false", 0, 1},
      {CONF_TYPE_BOOLEAN, "00", 0, 1},
      {CONF_TYPE_INTEGER, "0x10", 0, 16},
      {CONF_TYPE_INTEGER, "010", 0, 8},
      {CONF_TYPE_INTEGER, "", 0, 0},
      {CONF_TYPE_INTEGER, "-5", 0, -5},
      {CONF_TYPE_INTEGER, "12a", -1, 0},
      {CONF_TYPE_INTEGER, "99999999999999999999", -1, 0},
      {CONF_TYPE_INTEGER, "-99999999999999999999", -1, 0},
      {CONF_TYPE_NON_NEGATIVE_INTEGER, "0", 0, 0},
      {CONF_TYPE_NON_NEGATIVE_INTEGER, "-1", -1, 0},
      {CONF_TYPE_NON_ZERO_INTEGER, "-1", 0, -1},
      {CONF_TYPE_NON_ZERO_INTEGER, "0x0", -1, 0},
      {CONF_TYPE_TON, "255", 0, 255},
      {CONF_TYPE_TON, "0x05", 0, 5},
      {CONF_TYPE_TON, "256", -1, 0},
      {CONF_TYPE_TON, "-1", -1, 0},
      {CONF_TYPE_NPI, "18", 0, 18},
      {CONF_TYPE_NPI, "1x", -1, 0},
      {CONF_TYPE_LOGLEVEL, "DEBUG2", 0, 6},
      {CONF_TYPE_LOGLEVEL, "DEBUG", 0, 5},
      {CONF_TYPE_LOGLEVEL, "INFO", 0, 4},
      {CONF_TYPE_LOGLEVEL, "WARNING", 0, 3},
      {CONF_TYPE_LOGLEVEL, "ERROR", 0, 2},
      {CONF_TYPE_LOGLEVEL, "CRITICAL", 0, 1},
      {CONF_TYPE_LOGLEVEL, "5", 0, 3},  // by name only
      {CONF_TYPE_LOGLEVEL, "debug", 0, 3},
      {CONF_TYPE_LOGLEVEL, "FATAL", 0, 3},
      {CONF_TYPE_PORT, "smtp", 0, 25},
      {CONF_TYPE_PORT, "2775", 0, 2775},
      {CONF_TYPE_PORT, "0x50", 0, 80},
      {CONF_TYPE_PORT, "-1", 0, -1},
      {CONF_TYPE_PORT, "no-such-service", -1, 0},
      {CONF_TYPE_SSL_VERSION, "TLS1_2", 0, 0x303},
      {CONF_TYPE_SSL_VERSION, "TLS", 0, 0x301},
      {CONF_TYPE_SSL_VERSION, "tls1_2", -1, 0},
      {CONF_TYPE_SSL_VERSION, "", -1, 0},
      {CONF_TYPE_CHARCODE, "UCS2", 0, 4},
      {CONF_TYPE_CHARCODE, "ucs-2", 0, 4},
      {CONF_TYPE_CHARCODE, "IA5", 0, 1},
      {CONF_TYPE_CHARCODE, "gsm-7", 0, 1},
      {CONF_TYPE_CHARCODE, "8BIT", 0, 2},
      {CONF_TYPE_CHARCODE, "Latin1", 0, 3},
      {CONF_TYPE_CHARCODE, "ISO-8859-1", 0, 3},
      {CONF_TYPE_CHARCODE, "utf-8", 0, 32},
      {CONF_TYPE_CHARCODE, "0x10", 0, 16},
      {CONF_TYPE_CHARCODE, "klingon", 0, 0},  // corrected to unknown
  };
  for (const auto &c : table) {
    Parsed p(c.type, c.text);
    SCOPED_TRACE("type " + std::to_string(c.type) + " `" + c.text + "'");
    EXPECT_EQ(p.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(p.value.long_value, c.value);
      // The integer-like types deliver only the number; no copy of the text is kept beside it.
      EXPECT_EQ(p.value.string_value, nullptr);
    }
  }
}

// State names come from the message subsystem once it has registered its parser at start; before,
// only numbers are understood. Text that does not parse is corrected to 11 (unknown), not refused.
TEST(ConfType, StatusNamesComeFromTheRegisteredParser) {
  struct {
    bool registered;
    const char *text;
    long value;
  } table[] = {
      {true, "delivered", 1}, {true, "REJECTED", 6}, {true, "42", 42},   {true, "bogus", 11},
      {true, "", 11},         {false, "6", 6},       {false, "010", 10}, {false, "delivered", 11},
      {false, "-1", 11},      {false, "", 11},
  };
  // Each row sets the parser state itself, so no row depends on the one before it.
  for (const auto &c : table) {
    if (c.registered) {
      dorv_init_options();
    } else {
      // With no parser registered, numbers are read as decimal: "010" gives 10 here, whereas the
      // integer type reads it as 8. A negative number such as "-1" becomes 11.
      conf_type_set_status_parser(nullptr);
    }
    Parsed p(CONF_TYPE_STATUS, c.text);
    EXPECT_EQ(p.rc, 0) << c.text;
    EXPECT_EQ(p.value.long_value, c.value) << c.registered << " `" << c.text << "'";
  }
  // The last rows leave the parser removed, so it is registered again for whatever runs later in
  // this process.
  dorv_init_options();
}

TEST(ConfType, TextFloatAndAddressTypes) {
  // Text types keep the value byte for byte: leading and trailing blanks stay, and "#" starts no
  // comment at this level.
  for (conf_type_t t : {CONF_TYPE_STRING, CONF_TYPE_OPTIONAL_STRING, CONF_TYPE_CONNECTOR_NAME,
                        CONF_TYPE_DATABASE_PROFILE}) {
    Parsed p(t, " a b #c ");
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.text(), " a b #c ");
  }
  struct {
    const char *text;
    int rc;
    double value;
  } floats[] = {
      {"2.5", 0, 2.5}, {"1.5s", 0, 1.5}, {"abc", 0, 0}, {"-0.25", 0, -0.25}, {"1e999", -1, 0}};
  // Only the leading number counts, so "1.5s" gives 1.5 and "abc" gives 0 without an error.
  // "1e999" exceeds the range of a double and is refused. On success the original text is kept
  // beside the number.
  for (const auto &f : floats) {
    Parsed p(CONF_TYPE_FLOAT, f.text);
    EXPECT_EQ(p.rc, f.rc) << f.text;
    if (f.rc == 0) {
      EXPECT_DOUBLE_EQ(p.value.float_value, f.value);
      EXPECT_EQ(p.text(), f.text);
    }
  }

  Parsed addr(CONF_TYPE_ADDRESS, "|a:1|b:2|RR");
  ASSERT_EQ(addr.rc, 0);
  EXPECT_EQ(addr.text(), "|a:1|b:2|RR");
  url_t *url = nullptr;
  // The call yields a reference as well as the object. It must be given back with refobj_release,
  // which happens before the destructor of addr frees the holder.
  refobj_t *ref = refcounter_get(addr.value.url_value, reinterpret_cast<void **>(&url));
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(pbuf_size(url->alternatives), 2);
  refobj_release(ref);
  // An unparsable address is kept, with a holder that holds nothing.
  Parsed bad(CONF_TYPE_ADDRESS, "[::1]x");
  ASSERT_EQ(bad.rc, 0);
  ASSERT_NE(bad.value.url_value, nullptr);
  // Only the returned reference matters here, so no place for the object is passed.
  EXPECT_EQ(refcounter_get(bad.value.url_value, nullptr), nullptr);
  EXPECT_EQ(bad.text(), "[::1]x");
}

TEST(ConfType, ShownValues) {
  // The last member marks the entry as secret, which hides the whole value. An address loses only
  // its user and password part, while the same shape in a plain string stays visible. Without an
  // entry the text is shown unchanged.
  conf_entry_t secret{CONF_TYPE_OPTIONAL_STRING, CONF_OPTIONAL, {}, 1};
  conf_entry_t address{CONF_TYPE_ADDRESS, CONF_OPTIONAL, {}, 0};
  conf_entry_t plain{CONF_TYPE_STRING, CONF_OPTIONAL, {}, 0};
  struct {
    const conf_entry_t *entry;
    const char *text, *shown;
  } table[] = {{&secret, "hunter2", "***"},
               {&address, "http://u:pw@h/p", "http://***@h/p"},
               {&plain, "u:pw@h", "u:pw@h"},
               {nullptr, "x", "x"}};
  for (const auto &c : table) {
    kyt::Vbuf out;
    conf_type_append_shown(c.entry, c.text, out.get());
    EXPECT_EQ(out.view(), c.shown);
  }
}

// Points KYTDIR at a fresh temporary directory, so relative names in the tests resolve to files
// created there.
class ConfPaths : public ::testing::Test {
 protected:
  kyt::test::TempDir dir;
  void SetUp() override { setenv("KYTDIR", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("KYTDIR"); }
  std::string make(const char *name, mode_t mode) {
    const std::string path = dir.file(name);
    kyt::test::write_file(path, "x\n");
    // The mode is set explicitly because the umask could take bits away from a mode given at
    // creation.
    chmod(path.c_str(), mode);
    return path;
  }
};

// A directory name is only resolved and stripped of trailing slashes, with "/" kept: "spool"
// passes although nothing created it. A file must exist, and an executable also needs execute
// permission, so "data" with mode 0644 fails where "tool" with 0700 passes.
TEST_F(ConfPaths, FilesDirectoriesAndExecutables) {
  const std::string list = make("black.lst", 0600);
  const std::string tool = make("tool", 0700);
  make("data", 0644);
  struct {
    conf_type_t type;
    std::string text;
    int rc;
    std::string stored;
  } table[] = {
      {CONF_TYPE_DIRECTORY_NAME, "spool", 0, dir.file("spool")},
      {CONF_TYPE_DIRECTORY_NAME, "/var/x///", 0, "/var/x"},
      {CONF_TYPE_DIRECTORY_NAME, "/", 0, "/"},
      {CONF_TYPE_FILE_NAME, "black.lst", 0, list},
      {CONF_TYPE_FILE_NAME, list, 0, list},
      {CONF_TYPE_FILE_NAME, "missing.lst", -1, ""},
      {CONF_TYPE_EXECUTABLE_FILE, "tool", 0, tool},
      {CONF_TYPE_EXECUTABLE_FILE, "data", -1, ""},
      {CONF_TYPE_EXECUTABLE_FILE, "nothing", -1, ""},
  };
  for (const auto &c : table) {
    Parsed p(c.type, c.text.c_str());
    EXPECT_EQ(p.rc, c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(p.text(), c.stored);
    }
  }
}

// Opening with O_NOATIME is refused for files another user owns: such files must still be
// accepted. Run as root, the check runs in a child that has become nobody.
TEST(ConfType, FilesOfOtherOwners) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means the child could not give up root, 1 that a file was refused. The group is
  // changed first, since after setuid the process may no longer do so. The inner block ends before
  // std::exit, which would not run the destructors of local objects.
  EXPECT_EXIT(
      {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(2);
        bool accepted;
        {
          Parsed file(CONF_TYPE_FILE_NAME, "/etc/passwd");
          Parsed program(CONF_TYPE_EXECUTABLE_FILE, "/bin/sh");
          accepted = file.rc == 0 && program.rc == 0;
        }
        std::exit(accepted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
