/*
 * Decides whether an address may pass a connector by asking up to four access lists, and reports
 * what they answered. A check goes from the message entry to its address, then through the lists,
 * and what they asked for goes to the periodic log. Both the connector's own lists and the general
 * ones are reached through its configuration, so a check does not read the process-wide holder.
 * Setting, refreshing and shutting down change that holder alone.
 */
#include "connector/security.h"

#include <string>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"

namespace {

constexpr const char *kConnectorBlack = "Connector Blacklist";
constexpr const char *kGeneralBlack = "General Blacklist";
constexpr const char *kConnectorWhite = "Connector Whitelist";
constexpr const char *kGeneralWhite = "General Whitelist";

// Release callback of the pair that security_setlists stores: both lists and their struct go
// together, so no other code may free them.
void free_lists(void *p) {
  auto lists = static_cast<security_lists_t *>(p);
  acl_destroy(lists->blacklist);
  acl_destroy(lists->whitelist);
  ovk_free(lists);
}

// The holder of the general lists, made on first use and kept for the process's life.
refcounter_t *holder() {
  static refcounter_t *const h = refcounter_create(nullptr, nullptr);
  return h;
}

const security_lists_t *general_lists(const connectorconf_t *cf) {
  return cf && cf->general_acls ? static_cast<const security_lists_t *>(cf->general_acls->p)
                                : nullptr;
}

// A NULL result means that no list is configured, which matters most for a whitelist:
// security_findaddress then skips it instead of rejecting whatever it does not list.
acl_t *load_general(struct dynconf3_s *store, conf_name_t key, int type) {
  kyt::Vbuf name;
  vbuf_t *value = name.get();
  dynconf3_get_string_value(store, key, &value);
  return name.empty() ? nullptr : acl_load(name.c_str(), type);
}

// One periodic-log line: what a list did with an address.
void report(connectorchild_t *cc, const char *address, int kind, const char *verb,
            const char *list) {
  // The peer address is copied under userlock, and the line is built and logged after the lock is
  // released.
  std::string ip;
  {
    kyt::MutexLock guard(cc->userlock);
    if (cc->remoteip) ip = cc->remoteip;
  }
  std::string line = kind == ACL_USER_DESTADDR ? "Receiver " : "Sender ";
  kyt::connector::append_escaped(line, address);
  if (!ip.empty()) line += " from IP " + ip;
  line += " acccessing connector ";
  line += kyt::connector::name_of(cc->connector);
  line += std::string(" ") + verb + " by the " + list;
  kyt::Vbuf text(line);
  periodic_entry(cc, XLOG_GENERAL | XLOG_INFO, text.get());
}

}  // namespace

namespace kyt::connector {

void append_escaped(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    // Without the unsigned cast, a byte such as 0xC3 could be negative and pass for a control
    // byte; as it is, bytes from 0x80 up stay unchanged. A newline, 0x0A, gives the digits 0 and
    // a.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else if (c == '\\') {
      // Doubling keeps a backslash that was in the text apart from one that starts an escape.
      out += "\\\\";
    } else {
      out += c;
    }
  }
}

}  // namespace kyt::connector

extern "C" {

void security_setlists(acl_t *black, acl_t *white) {
  auto lists = static_cast<security_lists_t *>(ovk_calloc(1, sizeof(security_lists_t)));
  lists->blacklist = black;
  lists->whitelist = white;
  refcounter_set(holder(), lists, free_lists);
}

void security_refresh(struct dynconf3_s *store) {
  security_setlists(load_general(store, CONF_BLACKLIST, ACL_TYPE_BLACK),
                    load_general(store, CONF_WHITELIST, ACL_TYPE_WHITE));
}

void security_shutdown(void) { refcounter_set(holder(), nullptr, nullptr); }

refobj_t *security_getlists(void) { return refcounter_get(holder(), nullptr); }

int security_findaddress(connectorchild_t *cc, const char *address, int kind, const char **logger,
                         const char **rejector) {
  const char *logged = nullptr;
  const char *rejected = nullptr;
  const connectorconf_t *cf = cc ? connector_conf(cc->connector) : nullptr;
  const security_lists_t *general = general_lists(cf);
  // Slots 0 and 1 are blacklists, 2 and 3 whitelists; the test i >= 2 and both name arrays rely on
  // this order.
  const acl_t *lists[4] = {cf ? cf->aclblack : nullptr, general ? general->blacklist : nullptr,
                           cf ? cf->aclwhite : nullptr, general ? general->whitelist : nullptr};
  const char *names[4] = {kConnectorBlack, kGeneralBlack, kConnectorWhite, kGeneralWhite};
  const char *debug[4] = {"connector->black", "global->black", "connector->white", "global->white"};
  for (int i = 0; i < 4 && !rejected; i++) {
    const bool white = i >= 2;
    if (white && !lists[i]) continue;
    const acl_action_t action = xacl_get(lists[i], address, kind);
    xlog(XLOG_DEBUG, "%s: %s returned %d\n", __func__, debug[i], action);
    // LOG does not end the search. An address that only the connector's blacklist logs, and that
    // its whitelist lacks, leaves with the first as logger, the second as rejector and the result
    // REJECT.
    if (action == ACL_ACCESS_LOG) {
      logged = names[i];
    } else if (action == ACL_ACCESS_REJECT || (white && action == ACL_ACCESS_NONE)) {
      rejected = names[i];
    }
  }
  if (logger) *logger = logged;
  if (rejector) *rejector = rejected;
  return rejected ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
}

int security_docheck(connectorchild_t *cc, const char *address, int kind) {
  if (!cc || !address || !*address) return ACL_ACCESS_OK;
  if (kind != ACL_USER_SOURCEADDR && kind != ACL_USER_DESTADDR) return ACL_ACCESS_OK;
  const char *logger = nullptr;
  const char *rejector = nullptr;
  const int result = security_findaddress(cc, address, kind, &logger, &rejector);
  // One address can give both lines, since an earlier list may log what a later one rejects.
  if (logger) report(cc, address, kind, "logged", logger);
  if (rejector) report(cc, address, kind, "rejected", rejector);
  return result;
}

int security_check(connectorchild_t *cc, const QE *qe, int kind) {
  int key = 0;
  if (kind == ACL_USER_SOURCEADDR) {
    key = DORV_KEY_SOURCEADDR;
  } else if (kind == ACL_USER_DESTADDR) {
    key = DORV_KEY_DESTADDR;
  } else {
    return ACL_ACCESS_OK;
  }
  const int result = security_docheck(cc, qe_option_get(qe, key), kind);
  // Only this entry point writes the event; direct callers of security_docheck get just the
  // periodic-log lines.
  if (result == ACL_ACCESS_REJECT) {
    connector_log(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, "acl"));
  }
  return result;
}

}  // extern "C"
