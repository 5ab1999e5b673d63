// TODO(stand-in): the UCP driver's slots, maps and network table do nothing yet (see ucptype.h).
#include "smsc/ucptype.h"

extern "C" {

void ucp_func_setup(struct connector_s *) {}
int ucp_load_maps(struct connectorconf_s *, const char *) { return 0; }
int ucp_read_esme_to_ec_map(struct connectorconf_s *, const char *) { return 0; }
int ucp_read_smpp_nec_to_ucp_map(struct connectorconf_s *, const char *) { return 0; }
int ucp_read_merr_to_mers_map(struct connectorconf_s *, const char *) { return 0; }
void ucp_cleanup_connector(struct connectorconf_s *) {}
void ucp_populate_network_tree(void) {}

}  // extern "C"
