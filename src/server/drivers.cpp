// The protocol rows kytd serves. A new protocol driver adds its row here.
#include "server/drivers.h"

#include "connector/route_driver.h"
#include "dorv/dorv_driver.h"
#include "plugin/dll_driver.h"
#include "smsc/smsc_driver.h"
#include "web/web_driver.h"

namespace {

// Registration order is the order in which a refusal line names the rows that share a capability
// where it does not sort them (ADDRESS=MX: SMTP, HTTP, CIMD2, UCP, SMPP and OIS).
const connector_driver_t *const kRows[] = {
    &smtp_driver,  &http_driver, &cimd2_driver, &ucp_driver,    &smpp_driver,
    &ois_driver,   &dorv_driver, &gsm_driver,   &fesk_driver,   &mm1_driver,
    &eaif_driver,  &mm7_driver,  &pap_driver,   &cmgpap_driver, &dll_driver,
    &route_driver, &cimd_driver, &tap_driver,   &fax_driver,
};

}  // namespace

extern "C" void kytd_register_drivers(void) {
  for (const connector_driver_t *row : kRows) connector_driver_register(row);
}
