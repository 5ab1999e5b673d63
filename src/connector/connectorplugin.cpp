// The connector's plug-in chain: one function called on every plug-in of the connector's list.
#include "connector/connectorplugin.h"

#include <string>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectorresponse.h"
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "plugin/plugin.h"
#include "plugin/plugintype.h"

using kyt::connector::name_of;

namespace {

// One call carried through a chain.
struct pluginarg_t {
  int ret = 0;                   // result of the first plug-in that returned non-zero
  pluginrequest_t request{};     // the template every plug-in's request is copied from
  // Also switches chaining and logging: without a place for the answer, no route or route_data
  // passes from one plug-in to the next, and a non-zero result is not logged.
  pluginresponse_t **responsep;  // where the latest answer is kept; NULL: no answer wanted
  std::string route;             // chosen so far by the plug-ins before
  std::string route_data;        // set so far by the plug-ins before

  pluginarg_t(int function, connectorchild_t *cc, QE *qe, pluginresponse_t **rp) : responsep(rp) {
    request.function = function;
    request.cc = cc;
    request.qe = qe;
  }
  // The template's text buffer belongs to this object, so it goes on every return path of the
  // functions below.
  ~pluginarg_t() { vbuf_destroy(request.vbuf); }
  // A copy would destroy the same text buffer a second time.
  pluginarg_t(const pluginarg_t &) = delete;
  pluginarg_t &operator=(const pluginarg_t &) = delete;
};

char *dup_or_null(const std::string &s) { return s.empty() ? nullptr : xstrdup(s.c_str()); }

// Prefers the name of the plug-in's queue and falls back to an empty string, so the log call never
// gets NULL.
const char *plugin_name(const http_pluginconfig_t *config) {
  if (config->queue && config->queue->name) return config->queue->name;
  return config->name ? config->name : "";
}

// Runs one link of the chain: copies the template, adds what earlier plug-ins chose, calls the
// plug-in and stores its route and route_data in `arg` for the next one. Does nothing once an
// earlier plug-in returned non-zero.
void plugincall(connectorchild_t *cc, pluginusage_t *usage, pluginarg_t *arg) {
  if (arg->ret != 0 || !usage) return;
  http_pluginconfig_t *config = usage->pluginconfig;
  // This must come before the old answer is freed: a plug-in without this function leaves the
  // answer so far as it is.
  if (!pluginconfig_have(config, arg->request.function)) return;
  // The answer of the plug-in before gives way to this one's, but its route stays chosen until
  // this one names another.
  char *kept = nullptr;
  if (arg->responsep && *arg->responsep) {
    // Detached first, because the route would otherwise be freed with the answer while `kept`
    // still points to it.
    kept = (*arg->responsep)->route;
    (*arg->responsep)->route = nullptr;
    pluginresponse_free(*arg->responsep);
    *arg->responsep = nullptr;
  }
  pluginrequest_t *copy = pluginrequest_dup(&arg->request);
  // Set on the copy, not on the template, so one plug-in's argument does not reach the next.
  if (usage->arg && *usage->arg) copy->ccarg = xstrdup(usage->arg);
  copy->route = dup_or_null(arg->route);
  if (!arg->route_data.empty()) {
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s send previously set route_data `%s'\n", "connector_plugincall",
           name_of(cc), arg->route_data.c_str());
    copy->route_data = xstrdup(arg->route_data.c_str());
  }
  arg->ret = plugin_call(config, copy, arg->responsep);
  pluginresponse_t *r = arg->responsep ? *arg->responsep : nullptr;
  // If the plug-in before chose "a" and this one names "b", "a" is freed and "b" stands; if this
  // one names none, or gives no answer at all, "a" moves into its answer, which is created when
  // needed.
  if (kept) {
    if (!r) r = *arg->responsep = pluginresponse_create();
    if (r->route) {
      ovk_free(kept);
    } else {
      r->route = kept;
    }
  }
  if (r && r->route) arg->route = r->route;
  // An empty route_data does not clear the value set earlier; the next plug-in still receives that
  // one.
  if (r && r->route_data && *r->route_data) {
    arg->route_data = r->route_data;
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s save route_data `%s'\n", "connector_plugincall", name_of(cc),
           r->route_data);
  }
  if (arg->responsep && arg->ret != 0) {
    connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, arg->request.qe,
                     logdata_create2(0, arg->ret, plugin_name(config)));
  }
}

// Walks the chain of the instance's connector.
void run_chain(connectorchild_t *cc, pluginarg_t *arg) {
  const pbuf_t *plugins = connector_conf(cc->connector)->plugins;
  for (int i = 0; i < pbuf_size(plugins) && arg->ret == 0; i++) {
    plugincall(cc, static_cast<pluginusage_t *>(pbuf_getat(plugins, i)), arg);
  }
}

bool has_plugins(const connectorchild_t *cc) {
  return cc && cc->connector && pbuf_size(connector_conf(cc->connector)->plugins) > 0;
}

}  // namespace

extern "C" {

// Returns the first non-zero result, or 0 when every plug-in passed or there are none. `*response`
// is reset even on the early return; an answer left there is the caller's to free.
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **response) {
  if (response) *response = nullptr;
  if (!has_plugins(cc)) return 0;
  pluginresponse_t *local = nullptr;
  // The local slot stands in when the caller wants no answer, so routes still pass along the chain
  // and refusals are logged.
  pluginarg_t arg(function, cc, qe, response ? response : &local);
  run_chain(cc, &arg);
  pluginresponse_free(local);
  return arg.ret;
}

int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function, QE *qe,
                                 pluginresponse_t **response) {
  if (response) *response = nullptr;
  if (!cc || !usage) return 0;
  pluginresponse_t *local = nullptr;
  pluginarg_t arg(function, cc, qe, response ? response : &local);
  plugincall(cc, usage, &arg);
  pluginresponse_free(local);
  return arg.ret;
}

// The returned route is the caller's to free. A non-zero result yields NULL even if a route was
// named, with the answer's error code in `*err` when it has one.
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *err) {
  pluginresponse_t *r = nullptr;
  const int ret = connector_plugin(cc, PLUGIN_ROUTE, qe, &r);
  if (err) *err = 0;
  if (!r) return nullptr;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s return %d, outconnector `%s'\n", __func__, name_of(cc), ret,
         r->route ? r->route : "");
  if (ret != 0 && r->errorcode != 0 && err) *err = r->errorcode;
  char *route = nullptr;
  if (ret == 0) {
    // Taken out of the answer so that freeing the answer leaves the returned string alive.
    route = r->route;
    r->route = nullptr;
  }
  pluginresponse_free(r);
  return route;
}

int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errtext) {
  pluginresponse_t *r = nullptr;
  const int ret = connector_plugin(cc, PLUGIN_BEFORE_SEND, qe, &r);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s return %d, response at %p, error code %d\n", __func__,
         name_of(cc), ret, static_cast<void *>(r), r ? r->errorcode : 0);
  if (errtext) vbuf_truncatehead(errtext, vbuf_length(errtext));
  int rc = ret;
  // The answer's error code replaces the plain result: result 1 with code 8 returns 8 and the
  // message, result 1 with code 0 returns 1 and leaves `errtext` empty.
  if (ret != 0 && r && r->errorcode != 0) {
    if (errtext && r->errormessage) vbuf_append(errtext, r->errormessage);
    rc = r->errorcode;
  }
  pluginresponse_free(r);
  return rc;
}

// On a non-zero return the entry has already been handed to connector_retry_or_terminate, so the
// caller must not send it.
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe) {
  kyt::Vbuf text;
  const int rc = connector_plugin_before_send(cc, qe, text.get());
  if (rc != 0) {
    connector_retry_or_terminate(cc, qe, DORV_SMSCOP_BEFORESEND, CONNECTOR_EVENT_PLUGIN, 0, rc,
                                 text.empty() ? nullptr : text.c_str());
  }
  return rc;
}

void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text) {
  if (!has_plugins(cc)) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter function %d qe %s status %d\n", __func__, name_of(cc),
         function, qe_id_s(qe), status);
  // The outcome is only reported, so no answer is kept; a non-zero result still ends the chain.
  pluginarg_t arg(function, cc, qe, nullptr);
  arg.request.result = status;
  if (text) arg.request.vbuf = vbuf_createbuf(text);
  run_chain(cc, &arg);
}

// There is no queue entry here, so plug-ins get a NULL one and work from `dlr`, which is passed by
// pointer and not freed here.
void connector_plugin_dlr(connectorchild_t *cc, int function, dlrinfo_t *dlr) {
  if (!has_plugins(cc)) return;
  pluginresponse_t *local = nullptr;
  pluginarg_t arg(function, cc, nullptr, &local);
  arg.request.dlrinfo = dlr;
  run_chain(cc, &arg);
  pluginresponse_free(local);
}

}  // extern "C"
