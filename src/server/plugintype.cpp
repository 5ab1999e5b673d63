// TODO(stand-in): plug-in configurations and per-instance data in their most neutral form (see
// plugintype.h).
#include "server/plugintype.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <set>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "server/dll.h"

namespace {

// Creates, loads and frees plug-in configurations, each with its own lock around its library
// handle, callback, flags and timestamp. http_pluginconfig_open installs a library,
// http_pluginconfig_hold takes a use of it for a caller, and http_pluginconfig_release_library
// takes it out again. Handles that are swapped out are closed only after the configuration's lock
// is released. The lock declared here guards just the set of configurations marked as in-process.
mutex_t lock = {PTHREAD_MUTEX_INITIALIZER};
std::set<const struct http_pluginconfig_s *> in_process;  // guarded by lock

// Installs a library use and its handler function; the use it replaces goes to the caller. Takes
// the configuration's lock.
void *replace_library(http_pluginconfig_t *config, void *h, http_plugin_callback_t callback) {
  kyt::MutexLock guard(config->lock);
  void *old = config->dllhandle;
  // Both change under one lock, so http_pluginconfig_hold cannot pair one library's handle with
  // another's function.
  config->dllhandle = h;
  config->callback = callback;
  return old;
}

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

http_pluginconfig_t *http_pluginconfig_create(const char *filename, const char *funcname,
                                              const char *prefix) {
  // Zeroed memory means no library, no flags and timestamp 0, which
  // http_pluginconfig_checktimestamp reads as not looked at yet.
  auto config = static_cast<http_pluginconfig_t *>(ovk_calloc(1, sizeof(http_pluginconfig_t)));
  config->lock = mutex_create();
  config->filename = filename ? xstrdup(filename) : nullptr;
  config->funcname = funcname ? xstrdup(funcname) : nullptr;
  config->prefix = prefix ? xstrdup(prefix) : nullptr;
  return config;
}

int http_pluginconfig_open(http_pluginconfig_t *config) {
  if (!config || !config->filename) return 0;
  if (dll_file_writable_by_others(config->filename)) {
    xlog(XLOG_ERROR, "%s: library `%s' may be changed by others than its owner, refused\n",
         __func__, config->filename);
    return 0;
  }
  void *h = dll_open(config->filename);
  if (!h) return 0;
  // Looked up before anything is installed: when it fails, only the new handle is closed and the
  // previous library stays in use.
  auto callback = config->funcname
                      ? reinterpret_cast<http_plugin_callback_t>(dlsym(h, config->funcname))
                      : nullptr;
  if (!callback) {
    xlog(XLOG_WARNING, "%s: Can't find function %s in library %s\n", __func__,
         config->funcname ? config->funcname : "", config->filename);
    dll_close(h);
    return 0;
  }
  dll_close(replace_library(config, h, callback));
  xlog(XLOG_DEBUG, "%s: Loaded library `%s' function `%s'\n", __func__, config->filename,
       config->funcname);
  return 1;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config) {
  if (!config || !config->filename) return;
  struct stat st;
  void *dead = nullptr;
  {
    kyt::MutexLock guard(config->lock);
    if (stat(config->filename, &st) != 0) {
      xlog(XLOG_ERROR, "%s: file `%s' disappeared!\n", __func__, config->filename);
      // From here on http_pluginconfig_hold refuses this configuration.
      config->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
      return;
    }
    if (st.st_mtime == config->timestamp) return;
    // The first look only records the time. With timestamp 0 and a file time of 1000, 1000 is
    // stored without a flag; a later 1500 sets the reload flag and is stored, and the next look at
    // 1500 returns early.
    if (config->timestamp != 0) config->flags |= HTTP_PLUGINCONFIG_RELOAD;
    config->timestamp = st.st_mtime;
    dead = config->dead_dllhandle;
    // Cleared under the lock so that neither a later look nor http_pluginconfig_free closes the
    // same handle again.
    config->dead_dllhandle = nullptr;
  }
  dll_close(dead);
}

void *http_pluginconfig_hold(http_pluginconfig_t *config, http_plugin_callback_t *callback) {
  if (callback) *callback = nullptr;
  if (!config) return nullptr;
  kyt::MutexLock guard(config->lock);
  if ((config->flags & HTTP_PLUGINCONFIG_UNUSABLE) || !config->callback) return nullptr;
  // The use is taken with the lock still held, so the library cannot be swapped out between
  // reading the handle and holding it.
  if (dll_hold(config->dllhandle) != 0) return nullptr;
  if (callback) *callback = config->callback;
  return config->dllhandle;
}

void http_pluginconfig_release_library(http_pluginconfig_t *config) {
  if (config) dll_close(replace_library(config, nullptr, nullptr));
}

// Runs without the configuration's lock and then destroys it, so no other thread may still be
// using the configuration.
void http_pluginconfig_free(http_pluginconfig_t *config) {
  if (!config) return;
  dll_close(config->dllhandle);
  dll_close(config->dead_dllhandle);
  if (config->queue) {
    ovk_free(config->queue->name);
    ovk_free(config->queue);
  }
  // The set is keyed by address: an entry left behind would mark a later configuration allocated
  // at the same place as in-process.
  pluginconfig_standin_set_in_process(config, 0);
  for (char *text : {config->filename, config->configstr, config->prefix, config->funcname,
                     config->wuxa_server, config->connector_name, config->name}) {
    ovk_free(text);
  }
  mutex_destroy(config->lock);
  ovk_free(config);
}
void http_plugin_info_free(struct connectorchild_s *) {}
void plugin_foreach_ro(void (*)(const char *, void *), void *) {}

}  // extern "C"
