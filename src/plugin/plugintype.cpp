// Plug-in objects: creation, libraries and their entry points, flags (see plugintype.h).
#include "plugin/plugintype.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <initializer_list>

#include <kyt/memory.h>
#include "connector/qstats.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/url.h"
#include "plugin/dll.h"
#include "plugin/plugin.h"

namespace {

// Entry names of a PLUGIN section's library and the function numbers they serve.
struct Entry {
  const char *name;
  int function;
};
// bind_entries uses the number both as the index into the queue's `funcs` and as the bit in
// `functions`, so each one has to stay below 64.
constexpr Entry kEntries[] = {
    {"before_receive", PLUGIN_BEFORE_RECEIVE},
    {"before_send", PLUGIN_BEFORE_SEND},
    {"after_send", PLUGIN_AFTER_SEND},
    {"after_dlr", PLUGIN_AFTER_DLR},
    {"route", PLUGIN_ROUTE},
    {"before_route", PLUGIN_BEFORE_ROUTE},
    {"after_reload", PLUGIN_AFTER_RELOAD},
    {"before_dlr", PLUGIN_BEFORE_DLR},
    {"db_init", PLUGIN_DB_INIT},
    {"db_close", PLUGIN_DB_CLOSE},
    {"db_exec", PLUGIN_DB_EXEC},
    {"db_appendquoted", PLUGIN_DB_APPENDQUOTED},
    {"db_appendsql", PLUGIN_DB_APPENDSQL},
    {"db_appendid", PLUGIN_DB_APPENDID},
};

// dlsym gives NULL for a missing symbol, and callers take that as "not offered". It can't check
// the signature, so F must match what the library defines.
template <typename F>
F entry(void *h, const char *name) {
  return reinterpret_cast<F>(dlsym(h, name));
}

// Whether the library exports any entry a plug-in is called through: one built with hidden
// visibility and no entry marked exports none, and would let every call pass unseen.
bool exports_an_entry(void *h) {
  // One entry of the table is enough. create_config, destroy_config and the thread hooks are not
  // in it, so a library with only those is refused.
  for (const Entry &e : kEntries) {
    if (entry<plugin_func_t>(h, e.name)) return true;
  }
  return false;
}

// Fills the queue's entry points and `functions` from a library. REQUIRES: config->lock held.
void bind_entries(http_pluginconfig_t *config, void *h) {
  pluginq_t *q = config->queue;
  uint64_t functions = 0;
  // Every slot is written, NULL included, so an entry that a newer build dropped does not keep its
  // old address. A library serving just functions 2 and 5 gets 0x24 here.
  for (const Entry &e : kEntries) {
    auto f = entry<plugin_func_t>(h, e.name);
    q->funcs[e.function] = f;
    // The 64-bit one matters: function numbers go above 31, where shifting a plain int would be
    // undefined.
    if (f) functions |= uint64_t{1} << e.function;
  }
  q->create_config = entry<plugin_createconfigfunc_t>(h, "create_config");
  q->destroy_config = entry<plugin_destroyconfigfunc_t>(h, "destroy_config");
  // The thread hooks get no bit in `functions`, so pluginconfig_have can't tell of them; look at
  // the pointers instead.
  q->thread_start = entry<plugin_createthreadconfigfunc_t>(h, "plugin_thread_start");
  q->thread_stop = entry<plugin_destroyconfigfunc_t>(h, "plugin_thread_stop");
  if (q->create_config) functions |= uint64_t{1} << PLUGIN_CREATE_CONFIG;
  if (q->destroy_config) functions |= uint64_t{1} << PLUGIN_DESTROY_CONFIG;
  config->functions = functions;
}

// Opens the library; installs it as the current use. REQUIRES: config->lock held.
int open_locked(http_pluginconfig_t *config) {
  if (!config->filename) return 0;
  // Comes before dll_open because opening a library already runs its initialisers.
  if (dll_file_writable_by_others(config->filename)) {
    xlog(XLOG_ERROR, "%s: library `%s' may be changed by others than its owner, refused\n",
         "http_pluginconfig_open", config->filename);
    return 0;
  }
  void *h = dll_open(config->filename);
  if (!h) return 0;
  if (!config->queue) {  // a URL handler
    auto callback = config->funcname ? entry<http_plugin_callback_t>(h, config->funcname) : nullptr;
    if (!callback) {
      xlog(XLOG_WARNING, "%s: Can't find function %s in library %s\n", "http_pluginconfig_open",
           config->funcname ? config->funcname : "", config->filename);
      dll_close(h);
      return 0;
    }
    config->callback = callback;
    xlog(XLOG_DEBUG, "%s: Loaded library `%s' function `%s'\n", "http_pluginconfig_open",
         config->filename, config->funcname);
  } else {
    xlog(XLOG_DEBUG, "%s: Loaded library `%s'\n", "http_pluginconfig_open", config->filename);
  }
  if (config->queue) {
    // Tested before anything is bound: a refused library leaves `lang`, the entry points and
    // `functions` as they were.
    if (!exports_an_entry(h)) {
      xlog(XLOG_ERROR,
           "%s: library `%s' exports none of the plug-in entries (built with hidden visibility "
           "and no KYT_PLUGIN_EXPORT?), refused\n",
           "http_pluginconfig_open", config->filename);
      dll_close(h);
      return 0;
    }
    config->lang = HTTP_PLUGIN_LANG_C;
    bind_entries(config, h);
  }
  // On a reload the old handle has already moved to `dead_dllhandle`, so this closes a library
  // only when http_pluginconfig_open is repeated on an open one.
  dll_close(config->dllhandle);
  config->dllhandle = h;
  return 1;
}

}  // namespace

extern "C" {

// Copies `arg` but only points at the plug-in, which must outlive the usage; pluginusage_xfree
// leaves it alone.
pluginusage_t *pluginusage_create(http_pluginconfig_t *config, const char *arg) {
  auto u = static_cast<pluginusage_t *>(ovk_calloc(1, sizeof(pluginusage_t)));
  u->pluginconfig = config;
  if (arg) u->arg = xstrdup(arg);
  return u;
}

void pluginusage_xfree(void *usage) {
  auto u = static_cast<pluginusage_t *>(usage);
  if (!u) return;
  ovk_free(u->arg);
  ovk_free(u);
}

int pluginconfig_in_process(const http_pluginconfig_t *config) {
  return config && config->lang == HTTP_PLUGIN_LANG_C ? 1 : 0;
}

// HTTP and WUXA plug-ins get 0 here even when their `functions` has the bit.
int pluginconfig_runs_before_route(const http_pluginconfig_t *config) {
  if (!config || config->lang != HTTP_PLUGIN_LANG_C) return 0;
  return pluginconfig_have(config, PLUGIN_BEFORE_ROUTE);
}

int pluginconfig_have(const http_pluginconfig_t *config, int function) {
  // The range check also keeps the shift below within 64 bits.
  if (!config || function < 1 || function > PLUGIN_DB_APPENDID) return 0;
  kyt::MutexLock guard(config->lock);
  switch (config->lang) {
    case HTTP_PLUGIN_LANG_HTTP:
    case HTTP_PLUGIN_LANG_WUXA:
      break;
    case HTTP_PLUGIN_LANG_C:
      // Until the library is open `functions` says nothing about it, so the answer is yes and the
      // call itself finds out.
      if (!config->dllhandle && config->filename) return 1;
      break;
    default:
      return 1;
  }
  // Shifts first, then masks: with `functions` 0x24, function 5 gives 1 and function 3 gives 0.
  return config->functions >> function & 1 ? 1 : 0;
}

// The texts are copied and belong to the record. The rest starts zeroed: without a queue
// open_locked treats it as a URL handler, and timestamp 0 means the file was not looked at yet.
http_pluginconfig_t *http_pluginconfig_create(const char *filename, const char *funcname,
                                              const char *prefix) {
  auto config = static_cast<http_pluginconfig_t *>(ovk_calloc(1, sizeof(http_pluginconfig_t)));
  config->lock = mutex_create();
  config->qstats = qstats_create();
  config->filename = filename ? xstrdup(filename) : nullptr;
  config->funcname = funcname ? xstrdup(funcname) : nullptr;
  config->prefix = prefix ? xstrdup(prefix) : nullptr;
  return config;
}

int http_pluginconfig_open(http_pluginconfig_t *config) {
  if (!config) return 0;
  kyt::MutexLock guard(config->lock);
  return open_locked(config);
}

// Takes no lock itself, though open_locked needs it: the caller must hold config->lock.
int http_pluginconfig_reload(http_pluginconfig_t *config) {
  if (!config) return 0;
  // Entry points the process gave itself (plugin_add_local) have no file to load.
  if (!config->filename) return config->lang == HTTP_PLUGIN_LANG_C ? 1 : 0;
  if (!(config->flags & HTTP_PLUGINCONFIG_RELOAD) && config->dllhandle) return 1;
  // Calls still running in the old code finish there: the previous use stays open.
  dll_close(config->dead_dllhandle);
  // Two generations stay open at most: with A dead and B current, loading C closes A and keeps B.
  // `dllhandle` is cleared so that open_locked does not close B.
  config->dead_dllhandle = config->dllhandle;
  config->dllhandle = nullptr;
  const int ok = open_locked(config);
  if (!ok) config->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
  // Cleared after a failure too; the next call still tries again, because `dllhandle` is then
  // NULL.
  config->flags &= ~HTTP_PLUGINCONFIG_RELOAD;
  return ok;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config) {
  if (!config || !config->filename) return;
  struct stat st;
  void *dead = nullptr;
  {
    kyt::MutexLock guard(config->lock);
    if (stat(config->filename, &st) != 0) {
      xlog(XLOG_ERROR, "%s: file `%s' disappeared!\n", __func__, config->filename);
      config->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
      return;
    }
    // Any difference counts, so an older file put back is noticed as well. The first look only
    // records the time: 0 to 1000 sets no flag, 1000 to 2000 asks for a reload.
    if (st.st_mtime == config->timestamp) return;
    if (config->timestamp != 0) config->flags |= HTTP_PLUGINCONFIG_RELOAD;
    config->timestamp = st.st_mtime;
    dead = config->dead_dllhandle;
    config->dead_dllhandle = nullptr;
  }
  // Closed after the lock is released, since closing can run the library's own finalisers.
  dll_close(dead);
}

int http_pluginconfig_get_flags(http_pluginconfig_t *config) {
  if (!config) return 0;
  kyt::MutexLock guard(config->lock);
  return config->flags;
}

void http_pluginconfig_set_flags(http_pluginconfig_t *config, int bits) {
  if (!config) return;
  kyt::MutexLock guard(config->lock);
  // Only adds bits; http_pluginconfig_reload is what clears the reload flag.
  config->flags |= bits;
}

void *http_pluginconfig_hold(http_pluginconfig_t *config, http_plugin_callback_t *callback) {
  if (callback) *callback = nullptr;
  if (!config) return nullptr;
  kyt::MutexLock guard(config->lock);
  if ((config->flags & HTTP_PLUGINCONFIG_UNUSABLE) || !config->callback) return nullptr;
  // Held under the same lock that guards the handle, so no reload or release can close it between
  // the reading and the hold.
  if (dll_hold(config->dllhandle) != 0) return nullptr;
  if (callback) *callback = config->callback;
  return config->dllhandle;
}

void http_pluginconfig_release_library(http_pluginconfig_t *config) {
  if (!config) return;
  void *h;
  {
    kyt::MutexLock guard(config->lock);
    h = config->dllhandle;
    config->dllhandle = nullptr;
    // Cleared together with the handle: http_pluginconfig_hold then returns NULL rather than an
    // address in a closed library.
    config->callback = nullptr;
  }
  dll_close(h);
}

void http_pluginconfig_free(http_pluginconfig_t *config) {
  if (!config) return;
  // The queue goes before the libraries, as its entry points lead into their code. No other thread
  // may use the record by now; its lock is destroyed below.
  if (config->queue) pluginq_free(config->queue);
  dll_close(config->dllhandle);
  dll_close(config->dead_dllhandle);
  for (char *text : {config->filename, config->configstr, config->prefix, config->funcname,
                     config->connectors, config->wuxa_server, config->connector_name}) {
    ovk_free(text);
  }
  url_free(config->url);
  qstats_free(config->qstats);
  mutex_destroy(config->lock);
  ovk_free(config);
}

void http_plugin_info_free(struct connectorchild_s *) {}

}  // extern "C"
