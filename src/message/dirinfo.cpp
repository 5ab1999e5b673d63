// TODO(stand-in): the spool tree's file count only (see dirinfo.h).
#include "message/dirinfo.h"

#include <unistd.h>

extern "C" void dirinfo_addchild(dirinfo_t *d) {
  if (d) d->files++;
}

extern "C" void dirinfo_unlink(dirinfo_t *d, const char *path) {
  if (!path || unlink(path) != 0) return;
  if (d && d->files > 0) d->files--;
}
