// TODO(stand-in): the FESK driver's set-up and loop do nothing yet (see fesk.h).
#include "smsc/fesk.h"

extern "C" {

void fesk_func_setup(struct connector_s *) {}
void fesk_serve(struct connectorthread_s *) {}

}  // extern "C"
