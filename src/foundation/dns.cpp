#include "foundation/dns.h"

// TODO(stand-in): the DNS cache and its per-thread resolver state are not built yet; until they
// are, no thread opens a resolver state, so there is nothing to close.

extern "C" {

void dns_cleanup_thread(void) {}

}  // extern "C"
