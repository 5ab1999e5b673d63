// TODO(stand-in): the FESK driver's set-up and loop do nothing yet (see fesk.h).
#include "smsc/fesk.h"

extern "C" {

void fesk_func_setup(struct connector_s *) {}
void fesk_serve(struct connectorthread_s *) {}
int feskhelper_init(void) { return 0; }
void feskhelper_stop(void) {}

}  // extern "C"
