// TODO(stand-in): the mail drivers do nothing yet (see smtp.h).
#include "web/smtp.h"

extern "C" {

void smtp_func_setup(struct connector_s *) {}
void smtp_serve(struct connectorthread_s *) {}
void smtp_server(struct connectorthread_s *) {}

}  // extern "C"
