// TODO(stand-in): the event log in the smallest form (see connectorlog.h).
#include "connector/connectorlog.h"

#include <string>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "foundation/log.h"

struct logdata_s {
  int32_t errcode;
  int32_t flags;
  char *reason;  // owned; NULL none
};

namespace {

constexpr const char *kEvents[] = {
    "CONNECT",  "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",    "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE"};

constexpr struct {
  int flag;
  const char *name;
} kDetails[] = {{LOGDATA_BEGIN, "begin"},
                {LOGDATA_END, "end"},
                {LOGDATA_QUERY, "query"},
                {LOGDATA_DELETE, "delete"},
                {LOGDATA_MODIFY, "modify"},
                {LOGDATA_DLR, "dlr"},
                {LOGDATA_NOTIFICATION, "notification"},
                {LOGDATA_ORPHANED, "orphaned"}};

}  // namespace

extern "C" {

logdata_t *logdata_create1(int flags, int errcode) {
  return logdata_create2(flags, errcode, nullptr);
}

logdata_t *logdata_create2(int flags, int errcode, const char *reason) {
  auto ld = static_cast<logdata_t *>(ovk_calloc(1, sizeof(logdata_t)));
  ld->flags = flags;
  ld->errcode = errcode;
  ld->reason = reason && *reason ? xstrdup(reason) : nullptr;
  return ld;
}

void logdata_free(logdata_t *ld) {
  if (!ld) return;
  ovk_free(ld->reason);
  ovk_free(ld);
}

const char *connector_eventname(int event) {
  const int n = static_cast<int>(sizeof kEvents / sizeof kEvents[0]);
  return event >= 0 && event < n ? kEvents[event] : "";
}

void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *ld) {
  if (cc && cc->connector && connector_logcheck(cc->connector, level) == 1) {
    char stamp[64];
    time_t now = 0;
    log_gettime(stamp, &now);
    std::string line = std::string(stamp) + " (" + std::to_string(cc->instance) + ") " +
                       connector_eventname(event) + (ld && ld->flags & LOGDATA_OK ? " OK" : " ERR");
    std::string details;
    for (const auto &d : kDetails) {
      if (!ld || !(ld->flags & d.flag)) continue;
      details += (details.empty() ? "" : ",") + std::string(d.name);
    }
    if (ld && (ld->reason || !(ld->flags & LOGDATA_OK))) {
      details += (details.empty() ? "" : ",") + std::string("info=\"") +
                 std::to_string(ld->errcode) + (ld->reason ? " " + std::string(ld->reason) : "") +
                 "\"";
    }
    if (!details.empty()) line += " (" + details + ")";
    line += "\n";
    xlogconnector(XLOG_CONNECTOR | level, cc->connector->name, kyt::connector::rotation_of(cc),
                  line.c_str(), now);
  }
  logdata_free(ld);
}

}  // extern "C"
