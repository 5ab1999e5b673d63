// TODO(stand-in): the CIMD2 driver's set-up fills no slot yet (see cimd2type.h).
#include "smsc/cimd2type.h"

extern "C" void cimd2_func_setup(struct connector_s *) {}
