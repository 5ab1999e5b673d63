// TODO(stand-in): loading stored queue entries into the connector queues (see connectorload.h).
#include "connector/connectorload.h"

#include "connector/connectorqueue.h"
#include "connector/connectortype.h"

extern "C" int connector_load_one(QE *qe, const char *connector, void *) {
  queues_insert_on(connector && *connector ? connector_getbyname(connector) : nullptr, qe);
  return 0;
}
