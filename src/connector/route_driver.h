/* The row of ROUTE, the core's own pseudo-protocol (driver.h): a connector that routes what it is
 * given onward instead of sending it. Static data, read by any thread; kytd_register_drivers
 * registers it. */
#ifndef KYT_CONNECTOR_ROUTE_DRIVER_H
#define KYT_CONNECTOR_ROUTE_DRIVER_H

#include "connector/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const connector_driver_t route_driver;

#ifdef __cplusplus
}
#endif

#endif
