// TODO(stand-in): user sources in their most neutral form until the users file grammar and the
// user database are built: a file line gives a user its name and password only, database holders
// find nobody, reloads and login records change nothing.
#include <atomic>
#include <sstream>
#include <string>

#include "connector/connectortype.h"
#include "foundation/config_reader.h"
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "message/db.h"
#include "policy/accesstype.h"

namespace {

struct LoadArg {
  struct connector_s *c;
  accessuserholder_t *auh;
};

int load_line(void *obj, const vbuf_t *line, int) {
  auto *arg = static_cast<LoadArg *>(obj);
  return accessuser_read_line(arg->c, arg->auh, line->ptr);
}

}  // namespace

extern "C" {

int accessuser_read_line(struct connector_s *, accessuserholder_t *auh, const char *line) {
  std::istringstream words(line ? line : "");
  std::string name, password;
  if (!(words >> name >> password)) return -1;
  accessuserholder_add(auh, accessuser_create(name.c_str(), password.c_str(), ACCESS_PERMS_USER));
  return 0;
}

int accessuser_load(struct connector_s *c, const char *file) {
  if (!c) return -1;
  accessuserholder_clear(&c->auh);
  if (!file || !*file) {
    xlog(XLOG_DEBUG, "%s: No file\n", __func__);
    return 0;
  }
  const std::string path = file[0] == '/' ? std::string(file) : kyt::installation_path(file);
  LoadArg arg{c, c->auh};
  return config_read_with_row(path.c_str(), &arg, load_line);
}

void connector_set_userdb(struct connector_s *c, const char *profile) {
  if (!c) return;
  accessuserholder_clear(&c->auh);
  accessuserholder_set_db(c->auh, profile ? profile : "",
                          profile ? db_findprofile(profile) : nullptr);
}

accessuser_t *accessuser_getau_db(struct connectorchild_s *, const char *, const char *, int, int) {
  return nullptr;
}
int accessuser_reload(struct connectorchild_s *, accessuser_t *, const char *) { return 0; }
void accessuser_load_ipaccess(struct connector_s *, accessuser_t *, time_t) {}
int smsc_updateuser_login(struct connectorchild_s *, accessuser_t *, const char *, time_t) {
  return 0;
}
void access_lock_user(struct connectorchild_s *, int) {}

}  // extern "C"
