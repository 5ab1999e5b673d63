#include "foundation/dirs.h"

#include <kyt/memory.h>

#include <cstdlib>

extern "C" {

char *kytdir_init(void) {
  const char *dir = std::getenv("KYTDIR");
  return xstrdup(dir && *dir ? dir : "/etc/kyt");
}

}  // extern "C"
