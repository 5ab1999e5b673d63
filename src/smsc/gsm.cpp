// The GSM modem driver's entries are still stand-ins (see gsm.h).
#include "smsc/gsm.h"

// TODO(stand-in): the GSM modem driver (see gsm.h).
extern "C" void gsm_func_setup(struct connector_s *) {}

extern "C" void gsm_serve(struct connectorthread_s *) {}
