// The intake of SMPP submissions into queue entries, and the parsers of its fields.
#include "smsc/smpp_server.h"

int smpp_receive_submission(connectorthread_t *, smpp_op_t *, connectorresp_t *resp,
                            connectorchild_t *) {
  resp->qe = nullptr;
  resp->delayed = 0;
  return SMPP_ESME_RSYSERR;
}

int smpp_handle_submit(connectorthread_t *, smpp_op_t *, connectorresp_t *resp,
                       connectorchild_t *) {
  resp->qe = nullptr;
  return SMPP_ESME_RSYSERR;
}

int smpp_finish_submit(connectorthread_t *, smpp_op_t *, connectorresp_t *resp,
                       connectorchild_t *) {
  resp->qe = nullptr;
  return SMPP_ESME_RSYSERR;
}

int smpp_set_message(connectorthread_t *, QE *, const char *, int, int) { return 0; }

int smpp_parsevp(connectorchild_t *, const char *timebuf, time_t) { return timebuf ? 0 : -1; }
