/* What an SMPP connector's configuration holds of its own: the block of the SMPP row (driver.h),
 * made and freed with each configuration of an SMPP connector and filled by the SMPP keywords of
 * a configuration pass. A published block is never changed: threads read it without a lock, as
 * they read the configuration it belongs to. */
#ifndef KYT_SMSC_SMPP_DRIVER_H
#define KYT_SMSC_SMPP_DRIVER_H

#include <stdint.h>

#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

struct map_s;

typedef struct smpp_conf_s {
  int32_t key_for_mnc; /* SMPP_KEY_FOR_MNC: the TLV tag an entry's MNC goes out in; 0 none */
  int32_t key_for_mcc;
  int32_t key_for_mncmcc;
  int32_t key_for_msc;
  int32_t key_for_imsi;
  int32_t ussd_service_op;       /* USSD_SERVICE_OP; -1 none */
  int32_t esmclass_clearmask;    /* ESMCLASS_CLEARMASK */
  int32_t replace_if_present;    /* FORCE_REPLACEIFPRESENT; -1 none */
  int8_t billing_prefix;         /* BILLING_PREFIX; 0x80 unset */
  char *addressrange;            /* ADDRESSRANGE of the bind, owned; NULL none */
  char *tz;                      /* SMPPTZ (else the general one), owned; NULL: the local zone */
  struct map_s *ucp_to_smpp_map; /* UCP error -> command status, built-in pairs and the file's */
} smpp_conf_t;

/* The SMPP block of a configuration; for one without it (NULL included) the block's defaults.
 * Never NULL. Any thread that reads the configuration. */
const smpp_conf_t *smpp_conf(const connectorconf_t *cf);
/* The SMPP block of a configuration to fill; NULL when it has none. Only on a configuration
 * nothing reads yet (the pass's, or a new connector's). */
smpp_conf_t *smpp_conf_edit(connectorconf_t *cf);

#ifdef __cplusplus
}
#endif

#endif
