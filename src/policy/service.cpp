#include "policy/service.h"

extern "C" {

// TODO(stand-in): no services exist yet.
service_t *service_find(const char *) { return nullptr; }

}  // extern "C"
