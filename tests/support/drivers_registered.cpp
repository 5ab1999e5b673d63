// Every test program knows the protocols kytd serves: the rows are registered through kytd's own
// list before the first test runs, so connectors made in-process get their rows as kytd's do.
#include "server/drivers.h"

namespace {

const bool registered = [] {
  kytd_register_drivers();
  return true;
}();

}  // namespace
