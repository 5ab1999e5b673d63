/* The protocol rows kytd serves: one list, registered at start by kytd and by the test programs'
 * in-process servers alike. */
#ifndef KYT_SERVER_DRIVERS_H
#define KYT_SERVER_DRIVERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the row of every protocol kytd serves (connector_driver_register). Idempotent; at
 * start, before connectors are created and before other threads run. */
void kytd_register_drivers(void);

#ifdef __cplusplus
}
#endif

#endif
