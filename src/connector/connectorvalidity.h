/* The small decisions every protocol driver takes when it turns a received PDU into an entry or an
 * entry into a PDU: which validity period applies, which type of number (TON) and numbering plan
 * (NPI) an address gets, the printable names of states, protocols and directions, and the credit
 * check before a message is accepted.
 *
 * Connector values are read from the configuration the calling thread sees (connector_conf); any
 * thread may call these functions. */
#ifndef KYT_CONNECTOR_CONNECTORVALIDITY_H
#define KYT_CONNECTOR_CONNECTORVALIDITY_H

#include <kyt/qetype.h>
#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The validity period given to a received entry: a forced VP of -2 deletes the entry's VP
 * (logged); otherwise, when cc_get_inbound_vp names a source and a value of 0 or more, the entry's
 * VP becomes it (logged). `message_vp` is the PDU's validity, INT_MIN for none. Takes the
 * instance's `userlock` and the user's lock. */
void connector_checkvp(connectorchild_t *cc, QE *qe, int message_vp);
/* The validity of a received message from a starting value in *vp (the forced VP, -1 none): a
 * starting value of 0 or more is kept ("forced"); otherwise the PDU's validity ("message") or, when
 * it has none (INT_MIN), the connector's default VP when 0 or more ("default"); then the logged-in
 * user's minimum above 0 raises a smaller value ("user min") and its maximum above 0 lowers a
 * larger one ("user max"). Returns the source of the value in *vp (a static string), or NULL when
 * nothing gave one. Takes `userlock`, then the user's lock. */
const char *cc_get_inbound_vp(connectorchild_t *cc, int message_vp, int *vp);
/* The entry's VP for sending, capped at MAX_VP when that is 0 or more; INT_MIN when the entry has
 * none. */
int connector_get_vp(const connector_t *c, const QE *qe);

/* Kinds of address (connector_automatictype). */
#define CONNECTOR_ADDRTYPE_OTHER 0
#define CONNECTOR_ADDRTYPE_ALPHANUMERIC 5
#define CONNECTOR_ADDRTYPE_SHORTCODE 6

/* 5 when `len` bytes of `address` (len < 0: strlen) hold anything but digits and "+", else 6 when
 * they are fewer than six, else 0. NULL reads as empty. */
int connector_automatictype(const char *address, int len);

/* Address selectors. */
#define CONNECTOR_ADDR_SOURCE 0
#define CONNECTOR_ADDR_DEST 1
#define CONNECTOR_DIR_IN 0
#define CONNECTOR_DIR_OUT 1

/* The TON (NPI) of the source (which 0) or destination (1) address received (direction 0) or sent
 * (1): the connector's forced value; else the entry's SOURCEADDRTON / DESTADDRTON
 * (SOURCEADDRNPI / DESTADDRNPI); else, for a source on a connector with AUTOMATICTONNPI, the
 * automatic value by the kind of `address` (NULL: this step is skipped); else the connector's
 * default. -1 when none is set. */
int connector_getaddrton(const connector_t *c, const QE *qe, int which, int direction,
                         const char *address);
int connector_getaddrnpi(const connector_t *c, const QE *qe, int which, int direction,
                         const char *address);
/* Stores on the entry the forced value when set, else `value` when not -1, else the default;
 * nothing when all three are -1. The TON variant logs its choice at DEBUG. */
void connector_setaddrton(const connector_t *c, QE *qe, int which, int direction, int value);
void connector_setaddrnpi(const connector_t *c, QE *qe, int which, int direction, int value);

/* Names shown for an instance state ("BOUND"; "" for states without one), a protocol ("SMPP"; ""
 * for an unknown number) and a direction ("IN", "OUT", "UNK"). Static strings. */
const char *connector_getstatestr(int state);
const char *connector_getprotocolstr(int protocol);
const char *connector_gettypestr(int type);

/* 0 when the logged-in user may be charged for one more message; else the refusal code, after a
 * RECEIVE event line with the code and the user's name. Takes `userlock`. */
int cc_check_credits(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
