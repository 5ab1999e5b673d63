/* Plug-ins as the connector core sees them: the chain entries of a connector's PLUGIN list, the
 * plug-in data kept per instance, the configurations of script-server drivers and URL handlers,
 * and where a plug-in runs. (plugin.h holds the call itself.)
 *
 * TODO(stand-in): the plug-in machinery is not built yet. No configuration is opened, nothing is
 * kept per instance, and no plug-in counts as running inside the process until the test seam says
 * so, so connector secrets go to none. */
#ifndef KYT_SERVER_PLUGINTYPE_H
#define KYT_SERVER_PLUGINTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct http_pluginconfig_s;

/* One plug-in of a connector's chain and its argument text on this connector (owned). */
typedef struct pluginusage_s {
  struct http_pluginconfig_s *pluginconfig;
  char *arg;
} pluginusage_t;

/* 1 when the plug-in runs inside this process (a shared library); 0 for HTTP and WUXA plug-ins,
 * whose calls leave it, and for NULL. */
int pluginconfig_in_process(const struct http_pluginconfig_s *config);
/* 1 when the library of a URL handler was opened and its handler found, else 0. */
int http_pluginconfig_open(struct http_pluginconfig_s *config);
/* Marks a URL handler unusable when its library file vanished, for reloading when it changed. */
void http_pluginconfig_checktimestamp(struct http_pluginconfig_s *config);
/* Frees a script-server or URL-handler configuration. NULL is ignored. */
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
