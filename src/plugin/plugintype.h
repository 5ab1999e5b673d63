/* Plug-in records: one configured plug-in, URL handler or script-run driver
 * (http_pluginconfig_t), its call machinery (pluginq_t), one worker thread or pooled state
 * (pluginthread_t), and one use of a plug-in in a connector's chain (pluginusage_t). plugin.h
 * holds the registry and the calls.
 *
 * Locks: a plug-in's `lock` guards `flags`, `functions`, `dllhandle`, `callback` and
 * `dead_dllhandle`; it is held only around the reload check and the look-up of an entry point,
 * never across a call. The queue's `lock` guards the thread list, `instances` and the queue's
 * texts; it is taken before a thread's `lock`, which guards that thread's `state` and `flags`. */
#ifndef KYT_PLUGIN_PLUGINTYPE_H
#define KYT_PLUGIN_PLUGINTYPE_H

#include <stdint.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/plugin.h>
#include "foundation/mutex.h"
#include "foundation/threadtype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct http_plugindata_s;
struct pool_s;
struct qstats_s;
struct url_s;
struct pluginjobs_s;

/* Kinds of plug-in (http_pluginconfig_t.lang). */
typedef enum http_plugin_lang_e {
  HTTP_PLUGIN_LANG_NONE = 0,
  HTTP_PLUGIN_LANG_C = 1, /* shared library */
  HTTP_PLUGIN_LANG_HTTP = 2,
  HTTP_PLUGIN_LANG_WUXA = 3
} http_plugin_lang_t;

/* Bits of http_pluginconfig_t.flags. */
#define HTTP_PLUGINCONFIG_UNUSABLE 0x1
#define HTTP_PLUGINCONFIG_REMOVE 0x2 /* marked for removal at a refresh of URL handlers */
#define HTTP_PLUGINCONFIG_RELOAD 0x4 /* library file changed: reload due */

/* Bit of pluginq_t.flags. */
#define PLUGINQ_GENERATE_TPDU 0x1
/* Bits of pluginthread_t.flags: after_reload pending; after_reload running (a refresh waits for
 * both to clear). */
#define PLUGINTHREAD_RELOAD 0x1
#define PLUGINTHREAD_RELOADING 0x2
/* Started with after_reload pending: the reload signal that follows the start adds no second. */
#define PLUGINTHREAD_NEW 0x4

/* A worker thread of a shared-library plug-in, or one pooled state of an HTTP or WUXA plug-in.
 * Records of workers live until plugin_shutdown, past the end of their thread. */
typedef struct pluginthread_s {
  thread_state_t state; /* IDLE when made, DEAD when a worker has ended; OVKTHREAD_STOP_REQUEST */
  int instance;         /* 0 .. INSTANCES-1 for workers, 0 for pooled states */
  int flags;            /* PLUGINTHREAD_* */
  mutex_t *lock;
  struct http_pluginconfig_s *config;
  struct connectorchild_s *cc; /* the instance served at the moment, or NULL */
  void *threadlocal;           /* what thread_start returned */
  time_t started;              /* monotonic seconds of the last renewal of thread_local */
} pluginthread_t;

/* The call machinery of a plug-in. Entry points are indexed by function number (NULL: missing). */
typedef struct pluginq_s {
  int offset;                 /* OFFSET */
  int instances;              /* INSTANCES */
  int flags;                  /* PLUGINQ_* */
  char *name;                 /* the PLUGIN section's name; owned */
  struct pluginjobs_s *queue; /* job list of waiting requests, first in first out */
  pbuf_t *threads;            /* pluginthread_t * of the live workers (records not owned) */
  mutex_t *lock;
  void *config;    /* what create_config returned */
  int config_made; /* 1 once create_config ran (or the object was given), until destroy_config */
  char *dbprofile; /* DBPROFILE, or NULL */
  plugin_func_t funcs[PLUGIN_FUNCTIONS];
  plugin_createconfigfunc_t create_config;
  plugin_destroyconfigfunc_t destroy_config;
  plugin_createthreadconfigfunc_t thread_start;
  plugin_destroyconfigfunc_t thread_stop;
  struct pool_s *thread_pool; /* INSTANCES pooled states of an HTTP or WUXA plug-in */
} pluginq_t;

/* Frees a plug-in's call machinery: job list, thread list, lock, texts, state pool. No worker may
 * still run on it. NULL is ignored. */
void pluginq_free(pluginq_t *q);

/* A stand-in kind's answer to one call (see http_plugin_set_script, wuxa_plugin_set_script). */
typedef int (*plugin_script_t)(struct http_pluginconfig_s *config, pluginthread_t *state,
                               pluginrequest_t *request, pluginresponse_t *response);

/* A URL handler's function. */
typedef int (*http_plugin_callback_t)(struct http_plugindata_s *data);

/* One configured plug-in, URL handler or WUXA-run driver. Texts are owned. */
typedef struct http_pluginconfig_s {
  http_plugin_lang_t lang;
  int flags;                       /* HTTP_PLUGINCONFIG_* */
  time_t timestamp;                /* modification time of the library file */
  char *filename;                  /* library or script */
  mutex_t *lock;                   /* owned */
  char *configstr;                 /* CONFIG */
  uint64_t functions;              /* bit n: implements function number n */
  char *prefix;                    /* URL-handler path prefix */
  void *dllhandle;                 /* one use of the library (plugin/dll.h), or NULL */
  http_plugin_callback_t callback; /* URL-handler function, from `dllhandle` */
  char *funcname;                  /* URL-handler function name */
  void *dead_dllhandle;            /* the previous library use kept across a reload */
  pluginq_t *queue;                /* the call machinery; NULL for URL handlers; owned */
  struct qstats_s *qstats;         /* completed calls; owned */
  struct url_s *url;               /* HTTP base address; owned */
  char *connectors;                /* CONNECTORS */
  char *wuxa_server;               /* WUXA server program */
  struct pool_s *wuxa_pool;        /* WUXA clients of a URL handler */
  char *connector_name;
  int loglevel;
  /* The PLUGIN section's name: the same text as queue->name (NULL for URL handlers). */
  const char *name;
} http_pluginconfig_t;

/* A new plug-in object with its own lock and call counter, with copies of the three texts
 * (NULL: none); no queue. The caller owns it (http_pluginconfig_free). */
http_pluginconfig_t *http_pluginconfig_create(const char *filename, const char *funcname,
                                              const char *prefix);
/* Frees a URL handler, script-run driver or plug-in: its queue (whose workers must have ended),
 * library uses, texts, lock, counter and URL. NULL is ignored. */
void http_pluginconfig_free(http_pluginconfig_t *config);

/* One plug-in of a connector's chain and its argument text on this connector (owned). */
typedef struct pluginusage_s {
  struct http_pluginconfig_s *pluginconfig;
  char *arg;
} pluginusage_t;
/* A use of `config` (not owned; NULL allowed) with a copy of `arg` (NULL: none). */
pluginusage_t *pluginusage_create(struct http_pluginconfig_s *config, const char *arg);
/* Frees a use and its argument (the chain array's free function). NULL is ignored. */
void pluginusage_xfree(void *usage);

/* 1 when the plug-in runs inside this process (a shared library); 0 for HTTP and WUXA plug-ins,
 * whose calls leave it, for plug-ins without a kind and for NULL. */
int pluginconfig_in_process(const struct http_pluginconfig_s *config);
/* 1 when the plug-in is a shared library exporting before_route: only such plug-ins give their
 * connectors route workers. */
int pluginconfig_runs_before_route(const struct http_pluginconfig_s *config);
/* 1 when the plug-in has the function: 0 for NULL and for numbers outside 1 .. 25; for HTTP and
 * WUXA plug-ins its flag in `functions`; for a shared library that is open, whether the entry was
 * found; 1 for a shared library that is not open and for a plug-in without a kind. Takes the
 * plug-in's lock. */
int pluginconfig_have(const struct http_pluginconfig_s *config, int function);
/* Opens the library (global symbols, every symbol bound at once) and finds its entries: for a
 * URL handler its function `funcname` (missing: WARNING, the library is closed again), for a
 * PLUGIN section every entry name (the plug-in becomes a shared-library one, `functions` and the
 * queue's entry points set). 1 when the library opened (and a handler's function was found),
 * else 0. A library that others than its owner may write (dll_file_writable_by_others) is refused
 * with an ERROR before it is loaded. Takes the plug-in's lock. */
int http_pluginconfig_open(struct http_pluginconfig_s *config);
/* Before a use: 1 when the library is ready to call. When a reload is due or the library is not
 * open, keeps the current use as the previous one, opens the library again (unusable when that
 * fails) and clears the reload mark. REQUIRES: the plug-in's lock held. */
int http_pluginconfig_reload(struct http_pluginconfig_s *config);
/* Marks a URL handler unusable when its library file vanished (ERROR), for reloading when it
 * changed, and remembers the file's time. Takes the plug-in's lock. */
void http_pluginconfig_checktimestamp(struct http_pluginconfig_s *config);
/* The flags, or adds bits to them. Take the plug-in's lock. */
int http_pluginconfig_get_flags(struct http_pluginconfig_s *config);
void http_pluginconfig_set_flags(struct http_pluginconfig_s *config, int bits);
/* For one call of a URL handler: one more use of its library and its function (in *callback),
 * so that the library stays loaded until the caller's dll_close, whatever a refresh does
 * meanwhile. NULL (and *callback NULL) for an unusable handler or one whose library is not
 * open. Takes the plug-in's lock. */
void *http_pluginconfig_hold(struct http_pluginconfig_s *config, http_plugin_callback_t *callback);
/* Drops the plug-in's own use of its library (a call that holds one keeps it loaded); the next
 * call opens it again. Takes the plug-in's lock. */
void http_pluginconfig_release_library(struct http_pluginconfig_s *config);
/* Frees the plug-in data kept for an instance (its `plugininfo`); nothing is kept today. */
void http_plugin_info_free(struct connectorchild_s *cc);

#ifdef __cplusplus
}
#endif

#endif
