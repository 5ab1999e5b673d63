// TODO(stand-in): the queue-entry store's dispatchers without back-ends (see qe-db.h).
#include "message/qe-db.h"

#include "message/queuetype.h"

namespace {
qe_db_save_func_t save_hook = nullptr;
qe_db_remove_func_t remove_hook = nullptr;
}  // namespace

extern "C" {

int qe_db_save(struct connector_s *connector, QE *qe, vbuf_t *buf) {
  if (!qe || (qe->flags & QE_FLAG_NEVER_STORE)) return 0;
  return save_hook ? save_hook(connector, qe, buf) : 0;
}

int qe_db_remove(QE *qe) {
  if (!qe || !(qe->flags & QE_FLAGS_STORED)) return 0;
  return remove_hook ? remove_hook(qe) : 0;
}

void qe_db_set_hooks(qe_db_save_func_t save, qe_db_remove_func_t remove) {
  save_hook = save;
  remove_hook = remove;
}

}  // extern "C"
