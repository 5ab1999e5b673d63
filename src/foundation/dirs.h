/* The installation directory and the other directories and files of an installation. */
#ifndef KYT_FOUNDATION_DIRS_H
#define KYT_FOUNDATION_DIRS_H

#include <kyt/memory.h>
#include "foundation/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The installation directory as a new string (ovk_free): $KYTDIR, else "/etc/kyt". */
char *kytdir_init(void);
/* A configured file or directory name as a path: `name` itself when it begins with "/", else
 * under the installation directory ("%s/%s"). A new string (ovk_free). */
char *kytdir_path(const char *name);

/* The spool directory as a new string (ovk_free), or NULL when it cannot be used: SPOOLDIR
 * (absolute, or under the installation directory), else "spool" under the installation
 * directory; created with mode 0700 when missing, and proven writable by creating and removing a
 * file in it. */
char *spooldir_init_from(const foundation_settings_t *s);
/* The same, with SPOOLDIR read from a configuration store (NULL: the active one). */
struct dynconf3_s;
char *spooldir_init(struct dynconf3_s *configuration);

/* Removes a file, or the directory the path names; failures other than "no such file" are logged
 * at DEBUG2. Returns the removal's result. */
int ovk_unlink(const char *path);

#ifdef __cplusplus
}

#include <string>

namespace kyt {

// kytdir_path for modules that keep paths in std::string.
inline std::string installation_path(const char *name) {
  char *p = kytdir_path(name);
  std::string path(p);
  ovk_free(p);
  return path;
}

}  // namespace kyt
#endif

#endif
