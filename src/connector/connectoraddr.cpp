// TODO(stand-in): address shaping in the smallest form the queue-entry services need (see
// connectortype.h): the entry's own TON and NPI.
#include "connector/connectortype.h"
#include "message/dorv.h"
#include "message/queuetype.h"

extern "C" {

int connector_getaddrton(const connector_t *, const QE *qe, int which, int, const char *) {
  return qe_option_getint(qe, which ? DORV_KEY_DESTADDRTON : DORV_KEY_SOURCEADDRTON, -1);
}

int connector_getaddrnpi(const connector_t *, const QE *qe, int which, int, const char *) {
  return qe_option_getint(qe, which ? DORV_KEY_DESTADDRNPI : DORV_KEY_SOURCEADDRNPI, -1);
}

}  // extern "C"
