/* The address rules of connectors: how the source and destination of every message received on an
 * incoming connector, and of every message sent on an outgoing one, are rewritten and checked.
 *
 * One rule chain (connector_formataddr) shapes an address, in this order:
 *   1. a forced value (even an empty one) replaces the address; else an empty address takes the
 *      default value, when there is one;
 *   2. an empty address ends the chain;
 *   3. an e-mail entry (MSGTYPE 6) on a connector whose default type is normal (1) loses
 *      everything from its first "@";
 *   4. the remove prefix (an option of the connector) is taken off the front when it is there;
 *   5. the require prefix is put in front when it is not there;
 *   6. each prefix replacement in list order, on the result of the one before: an entry whose
 *      old prefix begins the address replaces it by the new one; an empty old prefix puts the new
 *      one in front of every address;
 *   7. the substitution list (sublist.h), when it has commands;
 *   8. a changed address is logged at DEBUG ("Rewrote `old' -> `new'"), the forced or default
 *      value of step 1 not counting as a change.
 *
 * Received addresses (connector_setaddresses): the received texts are kept as ORIGSOURCEADDR and
 * ORIGDESTADDR; the source takes the logged-in user's forced source (else FORCE_SOURCEADDR_IN),
 * DEFAULT_SOURCEADDR_IN, REPLACEPREFIX_SOURCEADDR_IN and REGEXP_SOURCEADDR_IN, then the user's
 * valid sources and the address lists; the destination is restored from its masqueraded form,
 * then takes FORCE_DESTADDR_IN, REPLACEPREFIX_IN and REGEXP_DESTADDR_IN, must match
 * VALID_DESTADDR_IN, must not be blocked by the failure back-off and must pass the lists; then
 * SAT, and both are stored as SOURCEADDR and DESTADDR.
 *
 * Sent addresses (connector_getaddresses): SAT, then the destination takes FORCE_DESTADDR,
 * REMOVEPREFIX, REQUIREPREFIX, REPLACEPREFIX and REGEXP_DESTADDR and must pass the lists; the
 * source the same with the _SOURCEADDR keys and DEFAULT_SOURCEADDR, then it is masqueraded.
 *
 * Results: 0 accepted, 8 destination refused, 9 source refused, or a SAT code passed through.
 * Connector values are read from the configuration the calling thread sees (connector_conf). Any
 * thread; functions that take an instance take its `userlock` and must not be called with it
 * held. */
#ifndef KYT_CONNECTOR_CONNECTORADDRESS_H
#define KYT_CONNECTOR_CONNECTORADDRESS_H

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "connector/connectortype.h"
#include "foundation/list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sublist_s;

/* Result codes of the address rules. */
#define CONNECTOR_ADDRESS_OK 0
#define CONNECTOR_ADDRESS_BAD_DEST 8
#define CONNECTOR_ADDRESS_BAD_SOURCE 9

/* Applies the rule chain to `address` in place for an entry of type `msgtype`. `forced` and
 * `dflt` (NULL: none), the remove and require options (DORV keys of the connector's default
 * options, -1: none) and the lists (NULL: none) are the rules of one address and direction.
 * Nothing happens without an address. */
void connector_formataddr(const connector_t *c, int msgtype, const char *forced, const char *dflt,
                          vbuf_t *address, int removeopt, list_t *replacements, int requireopt,
                          const struct sublist_s *substitutions);
/* Applies one prefix replacement to the address (the per-item step of the list walk). */
void connector_replace_prefix(const replace_t *r, vbuf_t *address);

/* 0 when the address lists (security.h) accept `address` as `usertype` (1 destination
 * "Receiver", 0 source "Sender"); else a REJECT event (code 3, the address and the peer's IP) and
 * -1. */
int connector_check_address(connectorchild_t *cc, const char *address, int usertype);

/* The rules of one received address: the source (0 or 9; *forced, when given, set to 1 when a
 * non-empty forced source was applied, never cleared) and the destination (0 or 8). */
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced);
int connector_formatdest(connectorchild_t *cc, vbuf_t *destination, int msgtype);
/* Incoming SAT, then stores the addresses as the entry's SOURCEADDR and DESTADDR (an empty one
 * deleted); 0 or the SAT code. */
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                    vbuf_t *destination);
/* The whole incoming sequence for a received submission with the received texts (NULL: empty):
 * 0 or the first failing code. `forced` as for connector_formatsource; it may be NULL. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source,
                           const char *destination, int *forced);
/* The whole outgoing sequence: `destination` (emptied first) gets the destination to send and,
 * when `source` is given, `source` the source; the entry is not changed. 0, 8, 9 or a SAT
 * code. */
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination);

#ifdef __cplusplus
}
#endif

#endif
