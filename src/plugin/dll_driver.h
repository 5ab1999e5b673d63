/* The row of the DLL protocol (driver.h), whose connectors run a driver library: static data,
 * read by any thread; kytd_register_drivers registers it. */
#ifndef KYT_PLUGIN_DLL_DRIVER_H
#define KYT_PLUGIN_DLL_DRIVER_H

#include "connector/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const connector_driver_t dll_driver;

#ifdef __cplusplus
}
#endif

#endif
