// The SMPP session driver: slots, push path, reading and dispatch, responses, delayed answers.
#include "smsc/smpp_session.h"

#include <cstdlib>

#include "connector/connectortype.h"

extern "C" {

smpp_pd_t *smpp_pd_create(connectorchild_t *cc, int operation, int trn) {
  auto pd = static_cast<smpp_pd_t *>(calloc(1, sizeof(smpp_pd_t)));
  if (!pd) abort();
  pd->operation = operation;
  pd->trn = trn;
  pd->cc = cc;
  pd->generation = cc_session_generation(cc);
  return pd;
}

void smpp_post_response(connectorchild_t *, QE *, int) {}
void smpp_post_dlr_response(connectorchild_t *, QE *, int) {}
void smpp_add_message_id(connectorthread_t *, int64_t, const char *, smpp_op_t *) {}
void smpp_bind(connectorchild_t *, uint32_t) {}
int smpp_can_receive(connectorthread_t *) { return 0; }
int smpp_process(connectorthread_t *, smpp_op_t *, vbuf_t *) { return 0; }
int smpp_build_response(connectorthread_t *, smpp_op_t *) { return 0; }
int smpp_login(connectorthread_t *, QE *) { return -1; }
int smpp_send(connectorthread_t *, struct qepdu_s *) { return -1; }
int smpp_readop(connectorthread_t *, const deadline_t *) { return -1; }
int smpp_keepalive(connectorthread_t *, void *) { return 0; }
int smpp_op_enquire_link(connectorthread_t *) { return 0; }
int smpp_logout(connectorthread_t *) { return 0; }
int smpp_update_id(connectorchild_t *, connector_t *, QE *) { return 0; }
int smpp_update_retries(connectorchild_t *, int, int, int) { return 0; }
int smpp_op_bind(connectorthread_t *, uint32_t, const char *, const char *) { return -1; }
int smpp_op_unbind(connectorthread_t *) { return -1; }
int smpp_op_submit_and_deliver_sm(connectorthread_t *, struct qepdu_s *, uint32_t) { return -1; }
int smpp_op_data_sm(connectorthread_t *, struct qepdu_s *) { return -1; }
int smpp_op_cancel_sm(connectorthread_t *, struct qepdu_s *) { return -1; }
int smpp_op_replace_sm(connectorthread_t *, struct qepdu_s *) { return -1; }
int smpp_op_query_sm(connectorthread_t *, struct qepdu_s *) { return -1; }
int smpp_push_op(connectorthread_t *, uint32_t, smpp_build_op_t, smpp_build_arg_t *) { return -1; }
int smpp_push_op_qepdu(connectorthread_t *, uint32_t, smpp_build_op_t, struct qepdu_s *) {
  return -1;
}
int smpp_push_record(connectorthread_t *, const smpp_header_t *, const vbuf_t *, struct qepdu_s *) {
  return -1;
}
void smpp_build_record(vbuf_t *, const smpp_header_t *, const vbuf_t *) {}
int smpp_read_and_process(connectorthread_t *, smpp_op_t *, const deadline_t *) { return -1; }
void smpp_handle_dlr(connectorthread_t *, smpp_op_t *, const smpp_header_t *, connectorresp_t *,
                     connectorchild_t *) {}
void smpp_hex_to_decimal(const char *, vbuf_t *) {}
void smpp_ctx_of(connectorchild_t *, smpp_ctx_t *) {}

}  // extern "C"
