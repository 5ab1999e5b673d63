#include "foundation/proctitle.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kyt/memory.h>

namespace {

// Set once in main before any thread exists.
char **Argv = nullptr;
char *LastArgv = nullptr;  // last byte of the title area

}  // namespace

extern "C" {

void init_set_proc_title(char **argv, char **envp) {
  if (!argv || !argv[0]) return;
  Argv = argv;
  char *end = argv[0] + strlen(argv[0]);
  for (int i = 1; argv[i] && argv[i] == end + 1; i++) end = argv[i] + strlen(argv[i]);
  size_t n = 0;
  while (envp && envp[n]) n++;
  for (size_t i = 0; i < n && envp[i] == end + 1; i++) end = envp[i] + strlen(envp[i]);
  LastArgv = end;
  // The environment strings become part of the title area: keep heap copies for getenv. Copied
  // from environ, not envp: a variable set since start (the time zone) is only there.
  size_t live = 0;
  while (environ && environ[live]) live++;
  char **copy = static_cast<char **>(ovk_calloc(live + 1, sizeof(char *)));
  for (size_t i = 0; i < live; i++) copy[i] = xstrdup(environ[i]);
  environ = copy;
}

void set_proc_title(const char *format, ...) {
  if (!Argv || !LastArgv) return;
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  const size_t area = static_cast<size_t>(LastArgv - Argv[0]);
  const size_t room = area >= 2 ? area - 2 : 0;
  size_t len = strlen(buf);
  if (len > room) len = room;
  memcpy(Argv[0], buf, len);
  memset(Argv[0] + len, 0, static_cast<size_t>(LastArgv - (Argv[0] + len)));
  Argv[1] = nullptr;
}

void set_proc_cleanup(void) {}

}  // extern "C"
