// TODO(stand-in): users and access control in their most neutral form (see accesstype.h).
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connector/connectortype.h"
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "policy/accesstype.h"

// The names a users file gives, or the database profile users come from.
struct accessuserholder_s {
  mutex_t lock = {PTHREAD_MUTEX_INITIALIZER};
  std::vector<std::string> names;  // guarded by lock
  std::string dbname;              // guarded by lock
};

namespace {

// The connector's holder, created on first use: only the configuring thread sets it.
accessuserholder_t *holder_of(struct connector_s *c) {
  std::atomic_ref<accessuserholder_t *> slot(c->auh);
  accessuserholder_t *h = slot.load(std::memory_order_acquire);
  if (!h) {
    h = new accessuserholder_t;
    slot.store(h, std::memory_order_release);
  }
  return h;
}

}  // namespace

extern "C" {

int accessuser_load(struct connector_s *c, const char *file) {
  if (!c) return -1;
  if (!file || !*file) {
    xlog(XLOG_DEBUG, "%s: No file\n", __func__);
    return 0;
  }
  const std::string path = file[0] == '/' ? std::string(file) : kyt::installation_path(file);
  std::ifstream in(path);
  accessuserholder_t *h = holder_of(c);
  kyt::MutexLock guard(&h->lock);
  h->names.clear();
  h->dbname.clear();
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string name;
    if (words >> name) h->names.push_back(name);
  }
  return 0;
}

void connector_set_userdb(struct connector_s *c, const char *profile) {
  if (!c) return;
  accessuserholder_t *h = holder_of(c);
  kyt::MutexLock guard(&h->lock);
  h->names.clear();
  h->dbname = profile ? profile : "";
}

int accessuserholder_count(accessuserholder_t *auh) {
  if (!auh) return 0;
  kyt::MutexLock guard(&auh->lock);
  return static_cast<int>(auh->names.size());
}

void accessuser_verify(accessuserholder_t *) {}
void accessuserholder_free(accessuserholder_t *auh) { delete auh; }
accessuser_t *accessuser_getau(struct connectorchild_s *, const char *) { return nullptr; }
void accessuser_release(struct connectorchild_s *, accessuser_t *) {}
void access_autologin(struct connectorchild_s *, int) {}
int access_getpermission(struct connectorchild_s *) { return 0; }
int access_checkcredit_for_pdus(struct connectorchild_s *, int, const char *) { return 0; }
void access_charge(struct connectorchild_s *) {}
void access_chargemore(struct connectorchild_s *, QE *) {}

void au_validate_source(accessuser_t *au, vbuf_t *source) {
  if (!au || !source) return;
  kyt::MutexLock guard(au->lock);
  const pbuf_t *valid = au->valid_source_addresses;
  if (pbuf_size(valid) == 0) return;
  for (int i = 0; i < valid->used; i++) {
    auto text = static_cast<const char *>(valid->ptr[i]);
    if (text && kyt::view(source) == text) return;
  }
  vbuf_init(source);
  vbuf_append(source, static_cast<const char *>(pbuf_getat(valid, 0)));
}

}  // extern "C"
