/* The CIMD2 driver as the connector core sees it: the set-up that fills a CIMD2 connector's driver
 * slots when the connector is created, and the dialects its PROTOCOL words name.
 *
 * TODO(stand-in): the CIMD2 driver is not built yet; the set-up fills no slot (every caller tests
 * the slots). */
#ifndef KYT_SMSC_CIMD2TYPE_H
#define KYT_SMSC_CIMD2TYPE_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;

/* Dialects of CIMD2 (connector_t.subprotocol); 0 is CIMD2 itself. */
#define SUBPROTOCOL_SMSCI 4 /* PROTOCOL=SMSCI: a prompt, and transaction numbers beyond 255 */

void cimd2_func_setup(struct connector_s *c);

#ifdef __cplusplus
}
#endif

#endif
