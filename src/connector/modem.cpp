#include "connector/modem.h"

// TODO(stand-in): the modem-lines issue builds the line handling; until then nothing opens.
int modem_open(connectorchild_t *) { return -1; }
int modem_answer(connectorchild_t *) { return -1; }
int modem_connect(connectorchild_t *, const char *) { return -1; }
void modem_disconnect(connectorchild_t *, int) {}
