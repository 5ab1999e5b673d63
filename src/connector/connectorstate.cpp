// The record of a connector's state that survives restarts, and the connector's bit it mirrors.
#include "connector/connectorstate.h"

#include "connector/connectortype.h"

extern "C" {

void connectorstate_from_connector(connectorstate_t *state, connector_t *c) {
  if (!state) return;
  state->flags =
      connector_getflags(c, 1) & CONNECTOR_FLAG2_FORCED_CLOSE ? CONNECTORSTATE_FORCED_CLOSED : 0;
}

void connectorstate_modify_connector(connector_t *c, const connectorstate_t *state) {
  if (!c || !state) return;
  if (state->flags & CONNECTORSTATE_FORCED_CLOSED) {
    connector_setflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
  }
}

}  // extern "C"
