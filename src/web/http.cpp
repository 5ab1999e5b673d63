// TODO(stand-in): the HTTP drivers do nothing yet (see http.h).
#include "web/http.h"

extern "C" {

void http_func_setup(struct connector_s *) {}
void http_serve(struct connectorthread_s *) {}
void http_server(struct connectorthread_s *) {}
int httptransport_init(struct connectorchild_s *) { return 0; }
int httptransport_free(struct connectorchild_s *) { return 0; }
int httptransport_write(struct connectorchild_s *, struct dll_encoder_arg_s *) { return -1; }
int httptransport_read(struct connectorchild_s *, struct dll_encoder_arg_s *) { return -1; }

}  // extern "C"
