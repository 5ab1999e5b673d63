// TODO(stand-in): the spool tree's file count only (see dirinfo.h).
#include "message/dirinfo.h"

extern "C" void dirinfo_addchild(dirinfo_t *d) {
  if (d) d->files++;
}
