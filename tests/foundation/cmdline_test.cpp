/*
 * Checks the messages for wrong options and the terminal size query. Cases that exit or replace
 * standard output run in a child process through EXPECT_EXIT, so the test program keeps its own
 * output.
 */
#include "foundation/cmdline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

TEST(CommandLine, InvalidOptionAndMissingArgument) {
  testing::internal::CaptureStdout();
  fail_invalidoption("kytd", "--bogus");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Invalid option --bogus\nRun \"kytd --help\" for more information on options.\n");

  checkarg("--seqno", 1, 3);  // argv[2] follows: returns
  // EXPECT_EXIT matches its pattern against standard error, so the child first points standard
  // output there.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        checkarg("--seqno", 2, 3);
      },
      testing::ExitedWithCode(1), "Option --seqno requires an argument\\.");
}

// Setup failures leave with 2 or 3, a wrong answer with 1, so the exit status tells them apart.
void size_of_a_pseudo_terminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  struct winsize ws = {};
  ws.ws_row = 42;
  ws.ws_col = 132;
  if (slave < 0 || ioctl(slave, TIOCSWINSZ, &ws) != 0) _exit(3);
  dup2(slave, 1);
  int rows = 0, columns = 0;
  int r = stty_getwinsize(&rows, &columns);
  _exit(r == 0 && rows == 42 && columns == 132 ? 0 : 1);
}

void size_of_no_terminal() {
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  // -7 is no possible row count, so it shows that a failed query leaves the variable alone.
  int rows = -7;
  _exit(stty_getwinsize(&rows, nullptr) != 0 && rows == -7 ? 0 : 1);
}

TEST(CommandLine, WindowSizeOfTheTerminal) {
  EXPECT_EXIT(size_of_a_pseudo_terminal(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(size_of_no_terminal(), testing::ExitedWithCode(0), "");
}

}  // namespace
