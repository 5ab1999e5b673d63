/*
 * Exercises the choice and creation of the spool directory, the removal of files and directories,
 * and the resolving of names against the installation directory. KYTDIR steers the first and the
 * last, so those tests set it and unset it at the end. Failures are checked through both the
 * return value and the log text.
 */
#include "foundation/dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "support/logfixture.h"

namespace {

using kyt::test::captured_texts;
using kyt::test::LogFixture;
namespace fs = std::filesystem;

TEST(SpoolDirectory, ChosenCreatedAndProvenWritable) {
  LogFixture log;
  kyt::test::TempDir kyt;
  setenv("KYTDIR", kyt.path().c_str(), 1);
  // An ordinary file under the name of a wanted directory: the name exists, yet no test file can
  // be created inside it.
  kyt::test::write_file(kyt.file("plain"), "");
  const std::string absolute = kyt.file("elsewhere");
  struct Case {
    const char *spooldir;
    std::string want;   // the directory, or empty for none
    std::string error;  // the ERROR text for none
  } cases[] = {
      {nullptr, kyt.file("spool"), ""},
      {"queue", kyt.file("queue"), ""},
      {absolute.c_str(), absolute, ""},
      {"plain", "",
       "spooldir_init_from: Can't create files in the spool directory `" + kyt.file("plain") +
           "'\n"},
      {"missing/spool", "",
       "spooldir_init_from: Can't create spool directory `" + kyt.file("missing/spool") + "'\n"},
  };
  for (const Case &c : cases) {
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.spooldir = c.spooldir;
    // Capturing starts anew for each row, so the texts compared below belong to this call alone.
    log_capture();
    char *dir = spooldir_init_from(&s);
    const std::vector<std::string> errors = captured_texts();
    if (c.want.empty()) {
      EXPECT_EQ(dir, nullptr);
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
      continue;
    }
    ASSERT_NE(dir, nullptr) << c.want;
    EXPECT_EQ(std::string(dir), c.want);
    EXPECT_TRUE(errors.empty());
    struct stat st;
    ASSERT_EQ(stat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions: access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(dir)) << "the test file is removed again";
    // The returned name belongs to the caller; the failing rows return null and have nothing to
    // free.
    ovk_free(dir);
  }
  unsetenv("KYTDIR");
}

TEST(SpoolDirectory, UnlinkRemovesFilesAndEmptyDirectories) {
  LogFixture log;
  foundation_settings_t s;
  foundation_settings_init(&s);
  // The failure text is looked for in the debug log, so the level must be raised before the calls.
  s.loglevel = XLOG_DEBUG2;
  log.apply(s);
  kyt::test::TempDir tmp;
  kyt::test::write_file(tmp.file("f"), "x");
  fs::create_directory(tmp.file("d"));
  fs::create_directories(tmp.file("full/inner"));
  EXPECT_EQ(ovk_unlink(tmp.file("f").c_str()), 0);
  EXPECT_EQ(ovk_unlink(tmp.file("d").c_str()), 0);
  EXPECT_FALSE(fs::exists(tmp.file("f")));
  EXPECT_FALSE(fs::exists(tmp.file("d")));
  EXPECT_EQ(ovk_unlink(tmp.file("gone").c_str()), -1);
  EXPECT_EQ(ovk_unlink(tmp.file("full").c_str()), -1);
  EXPECT_TRUE(fs::exists(tmp.file("full/inner")));
  const std::string debug = log.content("debug");
  EXPECT_EQ(debug.find("gone"), std::string::npos) << "no such file is not reported";
  // On Linux errno 39 is ENOTEMPTY: "full" still holds "inner". Removal is not recursive, and both
  // stay in place.
  EXPECT_NE(
      debug.find("ovk_unlink: failed with errno 39 trying to unlink `" + tmp.file("full") + "'"),
      std::string::npos);
}

}  // namespace

namespace {

TEST(InstallationDirectory, DefaultAndRelativeNames) {
  unsetenv("KYTDIR");
  char *dir = kytdir_init();
  EXPECT_STREQ(dir, "/etc/kyt");
  ovk_free(dir);
  // Relative names are joined to this directory, including those with a subdirectory, while an
  // absolute name is returned as it stands.
  setenv("KYTDIR", "/opt/kyt", 1);
  struct {
    const char *name;
    const char *want;
  } cases[] = {{"server.cfg", "/opt/kyt/server.cfg"},
               {"lists/users", "/opt/kyt/lists/users"},
               {"/var/lib/keys.pem", "/var/lib/keys.pem"}};
  for (const auto &c : cases) {
    char *p = kytdir_path(c.name);
    EXPECT_STREQ(p, c.want);
    ovk_free(p);
    EXPECT_EQ(kyt::installation_path(c.name), c.want);
  }
  unsetenv("KYTDIR");
}

}  // namespace
