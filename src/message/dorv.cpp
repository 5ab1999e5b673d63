#include "message/dorv.h"

#include <strings.h>

#include <cstdlib>

// TODO(stand-in): the DORV keyword table and framing are not built yet; only the message-state
// names that the configuration reads are here.

namespace {

constexpr const char *status_names[] = {"DELIVERED", "INPROCESS", "FAILED",   "DELETED",
                                        "EXPIRED",   "REJECTED",  "CANCELED", "QUEUED",
                                        "ORPHANED",  "RELAYED",   "UNKNOWN"};

}  // namespace

extern "C" {

int dorv_getstatus(const char *text) {
  if (!text) return DORV_STATUS_UNKNOWN;
  if (*text) {
    const char *p = text;
    while (*p >= '0' && *p <= '9') p++;
    if (*p == '\0') return static_cast<int>(std::strtol(text, nullptr, 10));
  }
  for (int i = 0; i < DORV_STATUS_UNKNOWN; i++) {
    if (strcasecmp(text, status_names[i]) == 0) return i + 1;
  }
  return DORV_STATUS_NOT_SET;
}

}  // extern "C"
