// A queue-entry store on LevelDB in a private spool directory, for tests of modules that save and
// remove entries, and the ids it holds (read back through the store's own load).
#pragma once

#include <set>
#include <string>

#include <kyt/memory.h>
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "server/kytd.h"
#include "support/tempdir.h"

namespace kyt::test {

// The ids of the entries stored with the back-end `b` (open), read through the store's own load.
inline std::set<std::string> stored_qe_ids(backend_t b) {
  std::set<std::string> out;
  auto collect = [](QE *qe, const char *, void *arg) {
    static_cast<std::set<std::string> *>(arg)->insert(qe_id_s(qe));
    qe_free2(qe, 0);
    return 0;
  };
  if (b == BACKEND_TC) {
    qe_tc_loadall_with(collect, &out);
  } else {
    qe_leveldb_loadall_with(collect, &out);
  }
  return out;
}

// One at a time: the spool directory and the store are the process's.
class QeStore {
 public:
  QeStore() {
    spooldir = xstrdup(dir_.path().c_str());
    qe_db_setbackend(BACKEND_LEVELDB);
    opened_ = qe_db_init() == 0;
  }
  ~QeStore() {
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    ovk_free(spooldir);
    spooldir = nullptr;
  }
  QeStore(const QeStore &) = delete;
  QeStore &operator=(const QeStore &) = delete;

  bool opened() const { return opened_; }
  const TempDir &dir() const { return dir_; }

  // The ids of the stored entries.
  static std::set<std::string> ids() { return stored_qe_ids(BACKEND_LEVELDB); }

 private:
  TempDir dir_;
  bool opened_ = false;
};

}  // namespace kyt::test
