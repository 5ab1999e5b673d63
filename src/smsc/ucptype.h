/* The UCP/EMI driver as the connector core sees it: the driver slots, the error-code maps kept in
 * a UCP connector's configuration and the network table built from the UCP connectors.
 *
 * TODO(stand-in): the UCP driver is not built yet. The set-up fills no slot (every caller tests the
 * slots), the maps stay empty and the network table is not built. */
#ifndef KYT_SMSC_UCPTYPE_H
#define KYT_SMSC_UCPTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorconf_s;

/* Fills the driver slots of a UCP connector; once, when it is created. */
void ucp_func_setup(struct connector_s *c);
/* The error maps of the configuration being built, from the files named by its keys and the
 * general UCP_MERR_TO_MERS_MAP: 0, or -1 when a file cannot be read. */
int ucp_load_maps(struct connectorconf_s *cf, const char *merr_to_mers_file);
int ucp_read_esme_to_ec_map(struct connectorconf_s *cf, const char *file);
int ucp_read_smpp_nec_to_ucp_map(struct connectorconf_s *cf, const char *file);
int ucp_read_merr_to_mers_map(struct connectorconf_s *cf, const char *file);
/* Frees the UCP maps a configuration holds. NULL is ignored. */
void ucp_cleanup_connector(struct connectorconf_s *cf);
/* Rebuilds the network table from the connectors (end of each configuration pass). */
void ucp_populate_network_tree(void);

#ifdef __cplusplus
}
#endif

#endif
