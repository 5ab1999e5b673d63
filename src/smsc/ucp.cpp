// TODO(stand-in): the UCP driver's slots, maps and network table do nothing yet (see ucptype.h).
#include "smsc/ucptype.h"

extern "C" {

void ucp_func_setup(struct connector_s *) {}
int ucp_load_maps(ucp_conf_t *, const char *) { return 0; }
int ucp_read_esme_to_ec_map(ucp_conf_t *, const char *) { return 0; }
int ucp_read_smpp_nec_to_ucp_map(ucp_conf_t *, const char *) { return 0; }
int ucp_read_merr_to_mers_map(ucp_conf_t *, const char *) { return 0; }
void ucp_cleanup_connector(ucp_conf_t *) {}
void ucp_populate_network_tree(void) {}

}  // extern "C"
