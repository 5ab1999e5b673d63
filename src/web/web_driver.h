/* The rows of the web and mail protocols (driver.h): HTTP, SMTP and the MMS protocols MM1, EAIF,
 * MM7, PAP and CMGPAP, each in its driver's file. The rows are static data, read by any thread;
 * kytd_register_drivers registers them. */
#ifndef KYT_WEB_WEB_DRIVER_H
#define KYT_WEB_WEB_DRIVER_H

#include "connector/driver.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const connector_driver_t http_driver;
extern const connector_driver_t smtp_driver;
extern const connector_driver_t mm1_driver;
extern const connector_driver_t eaif_driver;
extern const connector_driver_t mm7_driver;
extern const connector_driver_t pap_driver;
extern const connector_driver_t cmgpap_driver;

#ifdef __cplusplus
}
#endif

#endif
