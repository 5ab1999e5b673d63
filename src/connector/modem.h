/* Modem lines: a connector with MODEM talks over a serial device to a Hayes modem or a GSM phone.
 * Opening and initialising the line, dialling, answering and hanging up.
 *
 * TODO(stand-in): the modem-lines issue builds this module; until then no line opens. */
#ifndef KYT_CONNECTOR_MODEM_H
#define KYT_CONNECTOR_MODEM_H

#include "connector/connectortype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Locks and opens the device named by the instance's I/O handle line and initialises the modem.
 * 0 or -1. */
int modem_open(connectorchild_t *cc);
/* Answers the incoming call on the instance's open line: 0 when answered. */
int modem_answer(connectorchild_t *cc);
/* Opens the line and dials `number`: the last result code (1 connected). */
int modem_connect(connectorchild_t *cc, const char *number);
/* Hangs up; with `keep_open` the line stays open and locked, else it is closed and unlocked. */
void modem_disconnect(connectorchild_t *cc, int keep_open);

#ifdef __cplusplus
}
#endif

#endif
