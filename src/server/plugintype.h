/* Plug-ins as the connector core sees them: the chain entries of a connector's PLUGIN list, the
 * plug-in data kept per instance, the configurations of script-server drivers and URL handlers,
 * and where a plug-in runs. (plugin.h holds the call itself.)
 *
 * TODO(stand-in): the plug-in machinery is not built yet. No configuration is opened, nothing is
 * kept per instance, and no plug-in counts as running inside the process until the test seam says
 * so, so connector secrets go to none. */
#ifndef KYT_SERVER_PLUGINTYPE_H
#define KYT_SERVER_PLUGINTYPE_H

#include <stdint.h>
#include <time.h>

#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct pluginrequest_s;
struct pluginresponse_s;
struct http_plugindata_s;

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

/* The stand-in seam's way of serving a plug-in by a function of this process. */
typedef int (*plugin_standin_func_t)(void *state, struct pluginrequest_s *request,
                                     struct pluginresponse_s *response);

/* The call machinery of a plug-in. TODO(stand-in): the plug-in issue adds its job list, worker
 * threads, entry points and state pool. */
typedef struct pluginq_s {
  int offset;
  int instances; /* INSTANCES */
  int flags;
  char *name; /* owned */
} pluginq_t;

/* A URL handler's function. */
typedef int (*http_plugin_callback_t)(struct http_plugindata_s *data);

/* One configured plug-in, URL handler or WUXA-run driver. The texts are owned. `lock` guards
 * `flags`, `dllhandle`, `callback` and `dead_dllhandle`; the texts and `timestamp` change only
 * while the configuration is applied. */
typedef struct http_pluginconfig_s {
  http_plugin_lang_t lang;
  int flags;                       /* HTTP_PLUGINCONFIG_* */
  time_t timestamp;                /* modification time of the library file */
  char *filename;                  /* library or script */
  mutex_t *lock;                   /* owned */
  char *configstr;                 /* CONFIG */
  uint64_t functions;              /* bit n: implements function number n */
  char *prefix;                    /* URL-handler path prefix */
  void *dllhandle;                 /* one use of the library (server/dll.h), or NULL */
  http_plugin_callback_t callback; /* URL-handler function, from `dllhandle` */
  char *funcname;                  /* URL-handler function name */
  void *dead_dllhandle;            /* the previous library use kept across a reload */
  pluginq_t *queue;                /* the call machinery, NULL for none; owned */
  char *wuxa_server;               /* WUXA server program */
  char *connector_name;
  int loglevel;
  /* Stand-in seam (plugin_standin_add): the PLUGIN section name and the serving function. */
  char *name;
  plugin_standin_func_t func;
  void *state;
} http_pluginconfig_t;

/* A new URL-handler configuration with copies of the three texts (NULL: none). */
http_pluginconfig_t *http_pluginconfig_create(const char *filename, const char *funcname,
                                              const char *prefix);

/* One plug-in of a connector's chain and its argument text on this connector (owned). */
typedef struct pluginusage_s {
  struct http_pluginconfig_s *pluginconfig;
  char *arg;
} pluginusage_t;

/* 1 when the plug-in runs inside this process (a shared library); 0 for HTTP and WUXA plug-ins,
 * whose calls leave it, and for NULL. */
int pluginconfig_in_process(const struct http_pluginconfig_s *config);
/* Opens the library of a URL handler and looks its function up: 1 when both worked, else 0. A
 * library that others than its owner may write (dll_file_writable_by_others) is refused with an
 * ERROR before it is loaded. Takes the configuration's lock. */
int http_pluginconfig_open(struct http_pluginconfig_s *config);
/* Marks a URL handler unusable when its library file vanished (ERROR), for reloading when it
 * changed, and remembers the file's time. Takes the configuration's lock. */
void http_pluginconfig_checktimestamp(struct http_pluginconfig_s *config);
/* For one call of a URL handler: one more use of its library and its function (in *callback),
 * so that the library stays loaded until the caller's dll_close, whatever a refresh does
 * meanwhile. NULL (and *callback NULL) for an unusable handler or one whose library is not
 * open. Takes the configuration's lock. */
void *http_pluginconfig_hold(struct http_pluginconfig_s *config, http_plugin_callback_t *callback);
/* Drops the configuration's own use of its library (a call that holds one keeps it loaded); the
 * next call opens it again. Takes the configuration's lock. */
void http_pluginconfig_release_library(struct http_pluginconfig_s *config);
/* Frees a script-server, URL-handler or plug-in configuration and its texts. NULL is ignored. */
void http_pluginconfig_free(struct http_pluginconfig_s *config);
/* Frees the plug-in data kept for an instance (its `plugininfo`). */
void http_plugin_info_free(struct connectorchild_s *cc);
/* Calls func(state name, arg) for every loaded plug-in state. */
void plugin_foreach_ro(void (*func)(const char *name, void *arg), void *arg);

/* Stand-in seam: whether a configuration runs inside the process (pluginconfig_in_process). */
void pluginconfig_standin_set_in_process(const struct http_pluginconfig_s *config, int in_process);

#ifdef __cplusplus
}
#endif

#endif
