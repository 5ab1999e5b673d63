// TODO(stand-in): the route log in the smallest form (see routelog.h).
#include "connector/routelog.h"

#include "foundation/log.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"

extern "C" {

void routelog_add(QE *qe, int status, const char *, int, int) {
  if (!qe) return;
  const int type = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  if (type == DORV_MSGTYPE_QUERY_RESP || type == DORV_MSGTYPE_TUNNEL_DLR) return;
  xlog(XLOG_DEBUG2, "%s: id=%s status=%d\n", __func__, qe_id_s(qe), status);
  qeinfo_db_update(qe, status);
}

void routelog_update(QE *qe, int status, const char *, int, int) {
  if (!qe || (qe->flags & QE_FLAG_MERGED_PART)) return;
  qeinfo_db_update(qe, status);
}

}  // extern "C"
