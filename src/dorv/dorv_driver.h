/* The row of the DORV protocol (driver.h): static data, read by any thread; kytd_register_drivers
 * registers it. */
#ifndef KYT_DORV_DORV_DRIVER_H
#define KYT_DORV_DORV_DRIVER_H

#include "connector/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const connector_driver_t dorv_driver;

#ifdef __cplusplus
}
#endif

#endif
