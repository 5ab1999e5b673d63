// The server side of SMPP sessions: binds, query, cancel and replace of bound clients.
#include "smsc/smpp_server.h"

int smpp_do_login(connectorthread_t *, smpp_op_t *) { return SMPP_ESME_RSYSERR; }

void smpp_build_login_respop(connectorthread_t *, smpp_op_t *, int) {}

int smpp_handle_login(connectorthread_t *ct, smpp_op_t *op, smpp_op_t *respop) {
  const int status = smpp_do_login(ct, op);
  smpp_build_login_respop(ct, respop, status);
  return status;
}

int smpp_handle_query(connectorthread_t *, smpp_op_t *, smpp_op_t *) { return SMPP_ESME_RSYSERR; }

int smpp_handle_cancel(connectorthread_t *, smpp_op_t *, smpp_op_t *) { return SMPP_ESME_RSYSERR; }

int smpp_handle_replace(connectorthread_t *, smpp_op_t *, smpp_op_t *) { return SMPP_ESME_RSYSERR; }
