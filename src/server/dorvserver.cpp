// TODO(stand-in): the DORV management server ends every session at once (see dorvserver.h).
#include "server/dorvserver.h"

extern "C" void dorv_server(struct connectorthread_s *) {}
