/*
 * Resolves configured names against the installation directory, prepares the spool directory and
 * removes files or directories. Relative names pass through kytdir_path, which reads the
 * environment on each such call; spooldir_init loads the settings and leaves the work to
 * spooldir_init_from.
 */
#include "foundation/dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/strutil.h"

namespace {

constexpr size_t kPathMax = 4096;

}  // namespace

extern "C" {

char *kytdir_init(void) {
  const char *dir = std::getenv("KYTDIR");
  // An empty KYTDIR counts as unset.
  return xstrdup(dir && *dir ? dir : "/etc/kyt");
}

char *kytdir_path(const char *name) {
  if (!name) name = "";
  if (name[0] == '/') return xstrdup(name);
  char *dir = kytdir_init();
  // One byte for the slash and one for the terminator: "/etc/kyt" and "spool" need 15.
  const size_t n = std::strlen(dir) + 1 + std::strlen(name) + 1;
  auto path = static_cast<char *>(ovk_malloc(n));
  std::snprintf(path, n, "%s/%s", dir, name);
  ovk_free(dir);
  return path;
}

char *spooldir_init_from(const foundation_settings_t *s) {
  char path[kPathMax];
  const char *spooldir = s ? s->spooldir : nullptr;
  if (spooldir) {
    xlog(XLOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", __func__, spooldir);
  }
  char *full = kytdir_path(spooldir ? spooldir : "spool");
  xstrcopy(path, sizeof path, full);
  ovk_free(full);
  xlog(XLOG_DEBUG, "%s: Using spooldir `%s'\n", __func__, path);
  struct stat st;
  // mkdir creates the last component only, so a missing parent makes this fail.
  if (stat(path, &st) != 0 && mkdir(path, 0700) != 0) {
    xlog(XLOG_ERROR, "%s: Can't create spool directory `%s'\n", __func__, path);
    return nullptr;
  }
  char test[kPathMax];
  // At most 4080 + 11 characters plus the terminator fit the buffer, so the X's mkstemp needs are
  // never cut off.
  snprintf(test, sizeof test, "%.*s/testXXXXXX", 4080, path);
  int fd = mkstemp(test);
  if (fd < 0) {
    xlog(XLOG_ERROR, "%s: Can't create files in the spool directory `%s'\n", __func__, path);
    return nullptr;
  }
  close(fd);
  unlink(test);
  return xstrdup(path);
}

char *spooldir_init(struct dynconf3_s *configuration) {
  foundation_settings_t s;
  foundation_settings_load(&s, configuration);
  char *dir = spooldir_init_from(&s);
  foundation_settings_free(&s);
  return dir;
}

int ovk_unlink(const char *path) {
  if (!path) return -1;
  struct stat st;
  // lstat does not follow links, so a link to a directory is itself unlinked. rmdir removes only
  // an empty directory.
  int r = lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path);
  if (r != 0 && errno != ENOENT) {
    xlog(XLOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", __func__, errno, path);
  }
  return r;
}

}  // extern "C"
