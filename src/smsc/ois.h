/* The OIS driver as the connector core sees it: the set-up that fills an OIS connector's driver
 * slots when the connector is created.
 *
 * TODO(stand-in): the OIS driver is not built yet; the set-up fills no slot (every caller tests
 * the slots). */
#ifndef KYT_SMSC_OIS_H
#define KYT_SMSC_OIS_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;

void ois_func_setup(struct connector_s *c);

#ifdef __cplusplus
}
#endif

#endif
