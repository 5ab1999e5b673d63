// What the connector core's own modules share: logging through the connector's admission check
// and the atomic reads of fields that threads read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connectortype.h"
#include "foundation/log.h"

namespace kyt::connector {

// Admission callbacks of xlog_cb for an instance and for a connector.
int logcheck_cc(const void *cc, int flags);
int logcheck_c(const void *c, int flags);

inline const rotate_params_t *rotation_of(const connector_t *c) {
  return c ? c->rotate_params : nullptr;
}
inline const rotate_params_t *rotation_of(const connectorchild_t *cc) {
  return cc ? rotation_of(cc->connector) : nullptr;
}
inline const char *name_of(const connectorchild_t *cc) {
  return cc && cc->nameno ? cc->nameno : "";
}
inline const char *name_of(const connector_t *c) { return c && c->name ? c->name : ""; }

// Fields written under one lock and read by log admission in any thread.
inline int32_t load_relaxed(const int32_t &field) {
  return std::atomic_ref<const int32_t>(field).load(std::memory_order_relaxed);
}
inline void store_relaxed(int32_t &field, int32_t value) {
  std::atomic_ref<int32_t>(field).store(value, std::memory_order_relaxed);
}

// The calling thread drops its pins of the connector's configurations.
void conf_forget(const connector_t *c);
// Publishes `cf` as the connector's configuration.
void conf_replace(connector_t *c, connectorconf_t *cf);
// The free function of configurations held by a refcounter_t.
void conf_free_item(void *cf);

// Asks every thread of the connectors (instances, readers, route workers) to end and waits the
// shutdown rounds for them; returns the connectors that still have threads.
std::vector<connector_t *> stop_all_threads(pbuf_t *all);

// Monotonic seconds (xtime.h's clock).
int64_t monotonic_secs();

// Appends text from a peer for a log line: control bytes and DEL as "\xNN", a backslash as "\\",
// so that it can neither break the line nor pass for an escape.
void append_escaped(std::string &out, std::string_view text);

// xlog_cb's admission of a line of the connector's, answered where the line is written: a line
// the connector's level leaves out then costs neither the call nor its arguments, on a road that
// writes dozens of such lines a message. The facilities with a level of their own (reports,
// address translation) are left to xlog_cb, which looks at that level too.
inline bool log_may_pass_c(const connector_t *c, int flags) {
  const int facility = flags & 0xF0;
  if (!c || facility == XLOG_DLR || facility == XLOG_SAT) return true;
  return load_relaxed(c->loglevel) >= (flags & 0x0F);
}
inline bool log_may_pass_cc(const connectorchild_t *cc, int flags) {
  return !cc || log_may_pass_c(cc->connector, flags);
}

}  // namespace kyt::connector

// A diagnostic line of an instance (CC_LOG) or of a connector (C_LOG), admitted by the
// connector's level. The arguments are not evaluated for a line the level leaves out.
#define KYT_CONNECTOR_LOG(may_pass, check, object, level, ...)                               \
  do {                                                                                       \
    if (kyt::connector::may_pass((object), (level))) {                                       \
      xlog_cb(kyt::connector::check, (object), kyt::connector::rotation_of(object), (level), \
              __VA_ARGS__);                                                                  \
    }                                                                                        \
  } while (0)
#define CC_LOG(cc, level, ...) \
  KYT_CONNECTOR_LOG(log_may_pass_cc, logcheck_cc, cc, level, __VA_ARGS__)
#define C_LOG(c, level, ...) KYT_CONNECTOR_LOG(log_may_pass_c, logcheck_c, c, level, __VA_ARGS__)
