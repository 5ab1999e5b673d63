#include "foundation/proctitle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The title area of a process: argument strings followed directly by environment strings.
char area[] = "prog\0-a\0arg2\0HOME=/h\0KYT_PT=value";
constexpr size_t kArea = sizeof area - 1;  // up to the last byte, the final NUL

int check(bool ok, const char *what) {
  if (!ok) fprintf(stderr, "failed: %s\n", what);
  return ok ? 0 : 1;
}

bool zeros(const char *from, const char *to) {
  for (const char *p = from; p < to; p++) {
    if (*p) return false;
  }
  return true;
}

void overwrite_title_area() {
  char *argv[] = {area, area + 5, area + 8, nullptr};
  char *envp[] = {area + 13, area + 21, nullptr};
  environ = envp;
  // Set before the title is taken over, as the daemon sets its time zone: it must survive.
  setenv("KYT_LATER", "set", 1);
  init_set_proc_title(argv, envp);
  set_proc_title("kytd: worker %d", 3);
  int bad = check(strcmp(area, "kytd: worker 3") == 0, "title");
  bad |= check(zeros(area + 14, area + kArea), "rest cleared");
  bad |= check(argv[1] == nullptr, "argument vector ends");
  bad |= check(getenv("KYT_PT") && strcmp(getenv("KYT_PT"), "value") == 0, "environment");
  set_proc_title("%s", std::string(100, 'x').c_str());
  bad |= check(strlen(area) == kArea - 2, "long title cut to the area less two bytes");
  bad |= check(getenv("HOME") && strcmp(getenv("HOME"), "/h") == 0, "environment kept");
  bad |= check(getenv("KYT_LATER") && strcmp(getenv("KYT_LATER"), "set") == 0,
               "a variable set since start kept");
  _exit(bad);
}

void stop_at_a_gap() {
  // One array, so that the gap is certain: separate arrays may lie back to back.
  static char area[] = "prog\0-v\0#elsewhere";
  char *first = area;
  char *apart = area + 9;
  char *argv[] = {first, first + 5, apart, nullptr};
  char *envp[] = {nullptr};
  init_set_proc_title(argv, envp);
  set_proc_title("a long title");
  // "prog", NUL, "-v", NUL: the last byte is the final NUL, 7 bytes on, 5 for the title.
  int bad = check(strcmp(first, "a lon") == 0, "title cut");
  bad |= check(area[8] == '#' && strcmp(apart, "elsewhere") == 0, "strings apart stay");
  _exit(bad);
}

// Each runs in a child process: the title changes the process's environment.
TEST(ProcessTitle, OverwritesArgumentsAndEnvironmentButKeepsTheEnvironment) {
  EXPECT_EXIT(overwrite_title_area(), testing::ExitedWithCode(0), "");
}

TEST(ProcessTitle, AreaEndsWhereStringsStopBeingContiguous) {
  EXPECT_EXIT(stop_at_a_gap(), testing::ExitedWithCode(0), "");
}

}  // namespace
