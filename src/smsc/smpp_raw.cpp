// TODO(stand-in): the SMPP raw relay handles nothing yet (see smpp_raw.h).
#include "smsc/smpp_raw.h"

extern "C" {

int smpp_login_raw(struct connectorthread_s *, QE *) { return 0; }

int smpp_send_raw(struct connectorthread_s *, struct qepdu_s *, int) { return 0; }

int smpp_process_raw(struct connectorthread_s *, smpp_op_t *) { return -1; }

}  // extern "C"
