/*
 * Feeds small list files through the configuration reader and records what its callback receives.
 * The fixture makes a temporary directory the KYTDIR, so bare file names resolve there. The tests
 * cover trimming and row numbers, what a failure message reveals of a line, that the file is
 * opened close-on-exec, and the results for missing files and null arguments.
 */
#include "foundation/config_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace {

struct Lines {
  std::vector<std::string> seen;
  std::vector<int> rows;
  std::string stop_at;  // a line that makes the callback fail with 5
};

int collect(void *obj, const vbuf_t *line) {
  auto l = static_cast<Lines *>(obj);
  // The text is copied by its length, since the buffer is only lent to the callback and the tests
  // look at the lines after the read.
  l->seen.emplace_back(vbuf_notnull(line), static_cast<size_t>(vbuf_length(line)));
  return l->seen.back() == l->stop_at ? 5 : 0;
}

// Records the row and leaves the text and the failure result to collect, so both callback forms
// behave alike.
int collect_rows(void *obj, const vbuf_t *line, int row) {
  static_cast<Lines *>(obj)->rows.push_back(row);
  return collect(obj, line);
}

void hide_digits(const vbuf_t *line, vbuf_t *out) {
  for (int i = 0; i < vbuf_length(line); i++) {
    const char c = line->ptr[i];
    vbuf_appendbyte(out, c >= '0' && c <= '9' ? '*' : c);
  }
}

class ConfigReader : public ::testing::Test {
 protected:
  kyt::test::TempDir dir;
  void SetUp() override {
    setenv("KYTDIR", dir.path().c_str(), 1);
    // The rows are, in order: trailing blanks, a comment, an empty line, an indented line with a
    // trailing comment, a tab and CR LF, blanks only, and a last line without a newline.
    kyt::test::write_file(dir.file("list"),
                          "first line  \n"
                          "# a comment\n"
                          "\n"
                          "  indented # trailing\n"
                          "tabs\t\r\n"
                          "   \n"
                          "last");
  }
  // The directory is gone after the test, so the variable must not stay behind for tests that run
  // later in the same process.
  void TearDown() override { unsetenv("KYTDIR"); }
};

TEST_F(ConfigReader, TrimsCommentsAndCountsRows) {
  Lines l;
  EXPECT_EQ(config_read_with_row("list", &l, collect_rows), 0);  // relative: under KYTDIR
  EXPECT_EQ(l.seen, (std::vector<std::string>{"first line", "  indented", "tabs", "last"}));
  // Skipped lines still count, so the numbers match what an editor shows: rows 2, 3 and 6 are
  // missing here.
  EXPECT_EQ(l.rows, (std::vector<int>{1, 4, 5, 7}));

  Lines keep;
  config_reader_t r;
  // With comments kept, the "#" text is passed on both as a line of its own and at the end of one,
  // but blank lines are still dropped.
  config_reader_init(&r, collect, CONFIG_READER_KEEP_COMMENTS);
  EXPECT_EQ(config_reader_read(&r, dir.file("list").c_str(), &keep), 0);
  EXPECT_EQ(keep.seen, (std::vector<std::string>{"first line", "# a comment",
                                                 "  indented # trailing", "tabs", "last"}));
}

// A failing line is reported with its file and row. List files hold passwords: without the
// reader's word that its lines are safe, or a masker of its own, only the line's key is shown.
TEST_F(ConfigReader, FailuresShowTheKeyUnlessTheLinesAreSafe) {
  kyt::test::write_file(dir.file("users"),
                        "# user:password:permissions\n"
                        "alice:s3cret:all\n"
                        "bob s3cret\n"
                        "carol=s3cret\n"
                        "dave\n"
                        "  s3cret\n");
  // Each entry makes the callback fail on one line of the file and gives the text the message may
  // show. A separator, whether colon, blank or equals sign, ends the key, and "..." stands for
  // what was left out.
  struct {
    const char *stop_at;  // the failing line
    int flags;
    config_line_masker_t masker;
    int row;
    const char *shown;
  } table[] = {
      {"alice:s3cret:all", 0, nullptr, 2, "alice..."},
      {"bob s3cret", 0, nullptr, 3, "bob..."},
      {"carol=s3cret", 0, nullptr, 4, "carol..."},
      {"dave", 0, nullptr, 5, "dave"},     // nothing but the key
      {"  s3cret", 0, nullptr, 6, "..."},  // no key before the blank
      {"bob s3cret", CONFIG_READER_LINES_SAFE, nullptr, 3, "bob s3cret"},
      {"bob s3cret", 0, hide_digits, 3, "bob s*cret"},  // the reader's own mask
  };
  for (const auto &c : table) {
    config_reader_t r;
    config_reader_init(&r, collect, c.flags);
    r.mask_line = c.masker;
    Lines l;
    l.stop_at = c.stop_at;
    testing::internal::CaptureStderr();
    EXPECT_EQ(config_reader_read(&r, "users", &l), 5);
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole message is compared, so nothing else of the line can slip into it.
    EXPECT_EQ(err, "config_reader_read: Parse failed on row " + std::to_string(c.row) +
                       " in file " + dir.file("users") + ": `" + c.shown + "'\n")
        << c.stop_at;
    EXPECT_EQ(l.seen.back(), c.stop_at) << "nothing after the failing line";
    // The entry marked as safe shows its line in full on purpose, so it is left out of the search
    // for the password.
    if (!(c.flags & CONFIG_READER_LINES_SAFE)) {
      EXPECT_EQ(err.find("s3cret"), std::string::npos);
    }
  }
}

TEST_F(ConfigReader, FilesAreClosedOnExecAndMissingFiles) {
  // While the callback runs, the file is open: not to be inherited by programs the server starts.
  struct Seen {
    std::string path;
    // Stays -1 if the callback never finds the file among the open descriptors, so the check for 1
    // also proves that it was found.
    int cloexec = -1;
  } seen{dir.file("list")};
  config_reader_t r;
  config_reader_init(
      &r,
      [](void *obj, const vbuf_t *) {
        auto s = static_cast<Seen *>(obj);
        // On Linux this directory holds one symbolic link per open descriptor, named by its number
        // and pointing to the file. A link that cannot be read yields an empty path and is passed
        // over.
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
          std::error_code ec;
          if (std::filesystem::read_symlink(fd.path(), ec) != s->path) continue;
          s->cloexec = (fcntl(std::stoi(fd.path().filename()), F_GETFD) & FD_CLOEXEC) ? 1 : 0;
        }
        return 0;
      },
      0);
  EXPECT_EQ(config_reader_read(&r, "list", &seen), 0);
  EXPECT_EQ(seen.cloexec, 1);

  Lines l;
  EXPECT_EQ(config_read("absent", &l, collect), -1);
  config_reader_init(&r, collect, CONFIG_READER_MISSING_OK);
  EXPECT_EQ(config_reader_read(&r, "absent", &l), 0);
  EXPECT_EQ(config_reader_read(nullptr, "list", &l), 0);
  EXPECT_EQ(config_reader_read(&r, nullptr, &l), 0);
  // 5000 characters exceed the Linux path limit of 4096, and the call has to fail with -1 like
  // that for any file it cannot open.
  EXPECT_EQ(config_read(std::string(5000, 'x').c_str(), &l, collect), -1);
}

}  // namespace
