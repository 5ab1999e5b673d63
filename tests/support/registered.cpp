// Every test and benchmark program is set up as kytd's start-up sets the process up, before main
// runs and so before any test or thread: the time zone is set as the daemon sets it, the protocol
// rows are registered through kytd's own list and the hooks of the lower floors are filled, so
// connectors made in-process get their rows and reach the same upward calls the daemon does.
// Linked into each program as an object (nothing references it, so a library would drop it).
#include "foundation/xtime.h"
#include "server/drivers.h"
#include "server/hooks.h"

namespace {

const bool registered = [] {
  xtime_init_zone();
  kytd_register_hooks();
  kytd_register_drivers();
  return true;
}();

}  // namespace
