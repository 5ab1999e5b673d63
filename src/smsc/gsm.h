/* The GSM modem driver with its TPDU codec; the septet packing the codec shares with
 * alphanumeric originators is message/gsmpack.h. */
#ifndef KYT_SMSC_GSM_H
#define KYT_SMSC_GSM_H

#include "message/gsmpack.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorthread_s;

/* TODO(stand-in): the GSM modem driver's set-up fills no driver slot yet and its session loop
 * returns at once. */
void gsm_func_setup(struct connector_s *c);
void gsm_serve(struct connectorthread_s *ct);

#ifdef __cplusplus
}
#endif

#endif
