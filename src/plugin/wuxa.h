/* WUXA server processes: the daemon's end of one script-server process, and plug-in calls that
 * run on one. */
#ifndef KYT_PLUGIN_WUXA_H
#define KYT_PLUGIN_WUXA_H

#include "plugin/plugintype.h"

#ifdef __cplusplus
extern "C" {
#endif

// TODO(stand-in): the WUXA client is not built yet; this holds only what the log manager reads
// (the client's name, which names its "wuxa." log file, and its own log level), and the reader
// the server registers for it at start (xlog_set_wuxa_reader).
typedef struct wuxa_client_s {
  char *name;
  int loglevel;
} wuxa_client_t;

static inline const char *wuxa_log_reader(const wuxa_client_t *client, int *loglevel) {
  *loglevel = client->loglevel;
  return client->name;
}

/* TODO(stand-in): a call of a WUXA plug-in on one of its pooled states answers what the test's
 * script gives (NULL script: result 0, nothing filled); no server process is started. 1 when the
 * call was made. */
int wuxa_plugin_call(pluginthread_t *state, pluginrequest_t *request, pluginresponse_t *response);
void wuxa_plugin_set_script(plugin_script_t script);

#ifdef __cplusplus
}
#endif

#endif
