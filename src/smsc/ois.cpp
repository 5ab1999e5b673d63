// TODO(stand-in): the OIS driver's set-up fills no slot yet (see ois.h).
#include "smsc/ois.h"

extern "C" void ois_func_setup(struct connector_s *) {}
