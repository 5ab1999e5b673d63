// The hooks of the lower floors, filled with the functions of the floors above (hooks.h).
#include "server/hooks.h"

#include "connector/connectordll.h"
#include "connector/connectorload.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectortype.h"
#include "dorv/dorvserver.h"
#include "message/dbprofile.h"
#include "message/mmstype.h"
#include "message/qe-db.h"
#include "plugin/db_plugin.h"
#include "policy/credit.h"
#include "policy/dlrtype.h"
#include "policy/service.h"
#include "server/kytd.h"
#include "web/hlrlookup.h"
#include "web/http.h"
#include "web/mms.h"

namespace {

// The connector core as the queue-entry store reaches it.
constexpr qe_db_connectors_t kConnectors = {connector_name, connector_load_one, connector_save_all,
                                            orphans_foreach, connector_load_batch};

// The HTTP client's transport, for driver libraries without their own.
constexpr connector_library_transport_t kHttpTransport = {httptransport_init, httptransport_free,
                                                          httptransport_read, httptransport_write};

// The remote queue-entry store, installed when BACKEND_QE names a service.
constexpr qe_db_service_t kQeService = {qe_service_save,    qe_service_next,
                                        qe_service_remove,  qe_service_queuesize,
                                        qe_service_release, qe_service_cleanup};

// DEFAULT_CHARGE and DISABLE_CREDITS as the last refresh applied them.
constexpr credit_settings_t kCreditSettings = {kytd_default_charge, kytd_disable_credits};

}  // namespace

extern "C" void kytd_register_hooks(void) {
  qe_db_set_connectors(&kConnectors);
  qe_db_set_service(&kQeService);
  db_set_service_finder(service_find);
  db_set_plugin_driver(db_plugin_setfuncs);
  dlr_set_hlr_reply(hlrlookup_reply);
  dorvserver_set_refresh(kytd_refresh);
  connector_set_library_transport(&kHttpTransport);
  mms_set_builder(mms_createfromqe);
  credit_set_settings(&kCreditSettings);
}
