// The hooks of the lower floors, filled with the functions of the floors above (hooks.h).
#include "server/hooks.h"

#include "connector/connectorload.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectortype.h"
#include "dorv/dorvserver.h"
#include "message/db.h"
#include "message/qe-db.h"
#include "plugin/db_plugin.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "web/hlrlookup.h"

namespace {

// The connector core as the queue-entry store reaches it.
constexpr qe_db_connectors_t kConnectors = {connector_name, connector_load_one, connector_save_all,
                                            orphans_foreach};

}  // namespace

extern "C" void kytd_register_hooks(void) {
  qe_db_set_connectors(&kConnectors);
  db_set_plugin_driver(db_plugin_setfuncs);
  dlr_set_hlr_reply(hlrlookup_reply);
  dorvserver_set_refresh(kytd_refresh);
}
