/* The rows of the SMSC protocols (driver.h): one per protocol of the message centres, each in its
 * driver's file, and what the rows of the line protocols share. The rows are static data, read by
 * any thread; kytd_register_drivers registers them. */
#ifndef KYT_SMSC_SMSC_DRIVER_H
#define KYT_SMSC_SMSC_DRIVER_H

#include "connector/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const connector_driver_t smpp_driver;
extern const connector_driver_t ucp_driver;
extern const connector_driver_t cimd2_driver;
extern const connector_driver_t ois_driver;
extern const connector_driver_t gsm_driver;
extern const connector_driver_t fesk_driver;
/* Protocols without a driver yet: CIMD, TAP and FAX. */
extern const connector_driver_t cimd_driver;
extern const connector_driver_t tap_driver;
extern const connector_driver_t fax_driver;

/* The defaults of the line protocols UCP, CIMD2, SMPP and OIS: GSM texts both ways and TON and NPI
 * 0 for the default outgoing source and destination. */
void smsc_line_defaults(connectorconf_t *cf);

#ifdef __cplusplus
}
#endif

#endif
