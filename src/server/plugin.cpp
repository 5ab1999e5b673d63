// TODO(stand-in): plug-ins served synchronously by functions of this process (see plugin.h).
#include "server/plugin.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/mutex.h"

namespace {

// Keeps a list of plug-ins by name and runs their functions in the calling thread.
// plugin_standin_add fills the list, plugin_find lends out a pointer into it, and plugin_call
// tests the function bit, runs the function and frees the request. The lock covers the list and
// the Perl server text but is not held while a plug-in runs.
mutex_t lock = {PTHREAD_MUTEX_INITIALIZER};
struct Free {
  void operator()(http_pluginconfig_t *p) const { http_pluginconfig_free(p); }
};
std::vector<std::unique_ptr<http_pluginconfig_t, Free>> plugins;
std::string perl_server;  // guarded by lock; empty: not set

void free_text(void *p) { ovk_free(p); }
void free_row(void *p) { pbuf_free(static_cast<pbuf_t *>(p)); }

}  // namespace

extern "C" {

http_pluginconfig_t *plugin_find(const char *name) {
  if (!name) return nullptr;
  kyt::MutexLock g(&lock);
  for (auto &p : plugins) {
    // Of two plug-ins with the same name, the one added first is found.
    if (p->name && std::strcmp(p->name, name) == 0) return p.get();
  }
  return nullptr;
}

int pluginconfig_have(const http_pluginconfig_t *config, int function) {
  // The range test comes first because shifting a 64-bit value by a negative count or by 64 or
  // more is undefined. With functions 0x6, functions 1 and 2 give 1 and function 3 gives 0.
  return config && function >= 0 && function < 64 && (config->functions >> function & 1) ? 1 : 0;
}

int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **response) {
  if (response) *response = nullptr;
  if (!request) return 0;
  int rc = 0;
  if (pluginconfig_have(config, request->function)) {
    // The function gets a response to fill even when the caller wants none; it is then freed
    // below.
    pluginresponse_t *r = pluginresponse_create();
    rc = config->func(config->state, request, r);
    if (response) {
      *response = r;
    } else {
      pluginresponse_free(r);
    }
  }
  // Reached also when nothing was called, so the caller must not touch the request afterwards.
  pluginrequest_free(request);
  return rc;
}

pluginrequest_t *pluginrequest_create(void) {
  return static_cast<pluginrequest_t *>(ovk_calloc(1, sizeof(pluginrequest_t)));
}

pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
  if (!request) return nullptr;
  pluginrequest_t *copy = pluginrequest_create();
  *copy = *request;
  // The struct copy duplicated these owned pointers; left in place, pluginrequest_free would free
  // them twice.
  copy->ccarg = nullptr;
  copy->route = nullptr;
  copy->route_data = nullptr;
  return copy;
}

void pluginrequest_free(pluginrequest_t *request) {
  if (!request) return;
  ovk_free(request->ccarg);
  ovk_free(request->route);
  ovk_free(request->route_data);
  ovk_free(request);
}

pluginresponse_t *pluginresponse_create(void) {
  return static_cast<pluginresponse_t *>(ovk_calloc(1, sizeof(pluginresponse_t)));
}

void pluginresponse_free(pluginresponse_t *response) {
  if (!response) return;
  ovk_free(response->errormessage);
  ovk_free(response->route);
  ovk_free(response->route_data);
  if (response->data) {
    response->data->func_free = free_row;
    pbuf_free(response->data);
  }
  if (response->data2) {
    response->data2->func_free = free_text;
    pbuf_free(response->data2);
  }
  ovk_free(response);
}

void plugin_standin_add(const char *name, uint64_t functions, plugin_standin_func_t func,
                        void *state) {
  if (!name || !func) return;
  std::unique_ptr<http_pluginconfig_t, Free> p(http_pluginconfig_create(nullptr, nullptr, nullptr));
  p->name = xstrdup(name);
  p->functions = functions;
  p->func = func;
  // http_pluginconfig_free does not free the state: it stays the caller's and must outlive the
  // entry.
  p->state = state;
  kyt::MutexLock g(&lock);
  plugins.push_back(std::move(p));
}

const char *plugin_perl_server(void) {
  kyt::MutexLock g(&lock);
  // The text changes only while the configuration is applied, with no reader running.
  return perl_server.empty() ? nullptr : perl_server.c_str();
}

void plugin_standin_set_perl_server(const char *program) {
  kyt::MutexLock g(&lock);
  perl_server = program ? program : "";
}

void plugin_standin_clear(void) {
  kyt::MutexLock g(&lock);
  // Ends the life of pointers from plugin_find. Each entry's free takes the lock in plugintype.cpp
  // while this one is held, so the two must not be taken in the opposite order.
  plugins.clear();
}

}  // extern "C"
