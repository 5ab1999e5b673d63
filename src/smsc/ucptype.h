/* The UCP/EMI driver as the connector core sees it: the driver slots, the error-code maps kept in
 * a UCP connector's configuration (the UCP row's block) and the network table built from the UCP
 * connectors.
 *
 * TODO(stand-in): the UCP driver is not built yet. The set-up fills no slot (every caller tests the
 * slots), the maps stay empty and the network table is not built. */
#ifndef KYT_SMSC_UCPTYPE_H
#define KYT_SMSC_UCPTYPE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorconf_s;
struct map_s;

/* What a UCP connector's configuration holds of its own (the UCP row's block): made and freed
 * with each configuration of a UCP connector, filled by the UCP keywords of a pass, read-only once
 * published. */
typedef struct ucp_conf_s {
  int32_t default_nt;                         /* DEFAULT_NT */
  struct map_s *smpp_to_ucp_ec_map;           /* SMPP_ESME_TO_UCP_EC_MAP: status -> error, text */
  struct map_s *merr_to_mers_map;             /* UCP_MERR_TO_MERS_MAP, else the general one */
  struct map_s *smpp_nec_to_ucp_rsn_merr_map; /* SMPP_NEC_TO_UCP_MAP */
} ucp_conf_t;

/* The UCP block of a configuration; for one without it (NULL included) the block's defaults.
 * Never NULL. Any thread that reads the configuration. */
const ucp_conf_t *ucp_conf(const struct connectorconf_s *cf);
/* The UCP block of a configuration to fill; NULL when it has none. Only on a configuration
 * nothing reads yet. */
ucp_conf_t *ucp_conf_edit(struct connectorconf_s *cf);

/* Fills the driver slots of a UCP connector; once, when it is created. */
void ucp_func_setup(struct connector_s *c);
/* The error maps of a block being built, from the files named by its keys and the general
 * UCP_MERR_TO_MERS_MAP: 0, or -1 when a file cannot be read. */
int ucp_load_maps(ucp_conf_t *block, const char *merr_to_mers_file);
int ucp_read_esme_to_ec_map(ucp_conf_t *block, const char *file);
int ucp_read_smpp_nec_to_ucp_map(ucp_conf_t *block, const char *file);
int ucp_read_merr_to_mers_map(ucp_conf_t *block, const char *file);
/* Frees the UCP maps a block holds. NULL is ignored. */
void ucp_cleanup_connector(ucp_conf_t *block);
/* Rebuilds the network table from the connectors (end of each configuration pass). */
void ucp_populate_network_tree(void);

#ifdef __cplusplus
}
#endif

#endif
