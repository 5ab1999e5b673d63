/*
 * Prints command-line usage errors to standard output and queries the terminal's size.
 */
#include "foundation/cmdline.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

void fail_invalidoption(const char *program, const char *option) {
  printf("Invalid option %s\n", option ? option : "");
  printf("Run \"%s --help\" for more information on options.\n", program ? program : "");
}

void checkarg(const char *option, int index, int count) {
  // An argument must follow the option: with a count of 3, index 1 passes and index 2 exits.
  if (index + 1 < count) return;
  printf("Option %s requires an argument.\n", option ? option : "");
  exit(1);
}

int stty_getwinsize(int *rows, int *columns) {
  struct winsize ws;
  int r = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
  // The outputs are written only on success, so callers can preset defaults; either pointer may be
  // null.
  if (r == 0) {
    if (rows) *rows = ws.ws_row;
    if (columns) *columns = ws.ws_col;
  }
  return r;
}

}  // extern "C"
