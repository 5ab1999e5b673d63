#include "foundation/config_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
  l->seen.emplace_back(vbuf_notnull(line), static_cast<size_t>(vbuf_length(line)));
  return l->seen.back() == l->stop_at ? 5 : 0;
}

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
    kyt::test::write_file(dir.file("list"),
                          "first line  \n"
                          "# a comment\n"
                          "\n"
                          "  indented # trailing\n"
                          "tabs\t\r\n"
                          "   \n"
                          "last");
  }
  void TearDown() override { unsetenv("KYTDIR"); }
};

TEST_F(ConfigReader, TrimsCommentsAndCountsRows) {
  Lines l;
  EXPECT_EQ(config_read_with_row("list", &l, collect_rows), 0);  // relative: under KYTDIR
  EXPECT_EQ(l.seen, (std::vector<std::string>{"first line", "  indented", "tabs", "last"}));
  EXPECT_EQ(l.rows, (std::vector<int>{1, 4, 5, 7}));

  Lines keep;
  config_reader_t r;
  config_reader_init(&r, collect, CONFIG_READER_KEEP_COMMENTS);
  EXPECT_EQ(config_reader_read(&r, dir.file("list").c_str(), &keep), 0);
  EXPECT_EQ(keep.seen, (std::vector<std::string>{"first line", "# a comment",
                                                 "  indented # trailing", "tabs", "last"}));
}

TEST_F(ConfigReader, FailuresAndMissingFiles) {
  Lines l;
  l.stop_at = "  indented";
  testing::internal::CaptureStderr();
  EXPECT_EQ(config_read("list", &l, collect), 5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.seen.size(), 2u);  // nothing after the failing line
  EXPECT_EQ(err, "config_reader_read: Parse failed on row 4 in file " + dir.file("list") +
                     ": `  indented'\n");

  // A masker decides how the failing line is shown.
  config_reader_t r;
  config_reader_init(&r, collect, 0);
  r.mask_line = hide_digits;
  kyt::test::write_file(dir.file("secret"), "user pass1234\n");
  Lines s;
  s.stop_at = "user pass1234";
  testing::internal::CaptureStderr();
  EXPECT_EQ(config_reader_read(&r, "secret", &s), 5);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("`user pass****'"), std::string::npos);

  EXPECT_EQ(config_read("absent", &l, collect), -1);
  config_reader_init(&r, collect, CONFIG_READER_MISSING_OK);
  EXPECT_EQ(config_reader_read(&r, "absent", &l), 0);
  EXPECT_EQ(config_reader_read(nullptr, "list", &l), 0);
  EXPECT_EQ(config_reader_read(&r, nullptr, &l), 0);
  EXPECT_EQ(config_read(std::string(5000, 'x').c_str(), &l, collect), -1);
}

}  // namespace
