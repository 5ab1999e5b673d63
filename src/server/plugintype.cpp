// TODO(stand-in): plug-in configurations and per-instance data in their most neutral form (see
// plugintype.h).
#include "server/plugintype.h"

#include <set>

#include <kyt/memory.h>
#include "foundation/mutex.h"

namespace {

mutex_t lock = {PTHREAD_MUTEX_INITIALIZER};
std::set<const struct http_pluginconfig_s *> in_process;  // guarded by lock

}  // namespace

extern "C" {

int pluginconfig_in_process(const struct http_pluginconfig_s *config) {
  kyt::MutexLock guard(&lock);
  return config && in_process.count(config) ? 1 : 0;
}

void pluginconfig_standin_set_in_process(const struct http_pluginconfig_s *config, int yes) {
  kyt::MutexLock guard(&lock);
  if (yes) {
    in_process.insert(config);
  } else {
    in_process.erase(config);
  }
}

int http_pluginconfig_open(struct http_pluginconfig_s *) { return 0; }
void http_pluginconfig_checktimestamp(struct http_pluginconfig_s *) {}
http_pluginconfig_t *http_pluginconfig_create(const char *filename, const char *funcname,
                                              const char *prefix) {
  auto p = static_cast<http_pluginconfig_t *>(ovk_calloc(1, sizeof(http_pluginconfig_t)));
  p->filename = filename ? xstrdup(filename) : nullptr;
  p->funcname = funcname ? xstrdup(funcname) : nullptr;
  p->prefix = prefix ? xstrdup(prefix) : nullptr;
  return p;
}

void http_pluginconfig_free(struct http_pluginconfig_s *p) {
  if (!p) return;
  pluginconfig_standin_set_in_process(p, 0);
  for (char *text : {p->filename, p->configstr, p->prefix, p->funcname, p->wuxa_server,
                     p->connector_name, p->name}) {
    ovk_free(text);
  }
  ovk_free(p);
}
void http_plugin_info_free(struct connectorchild_s *) {}
void plugin_foreach_ro(void (*)(const char *, void *), void *) {}

}  // extern "C"
