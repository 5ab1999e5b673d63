/* WUXA server processes: the daemon's end of one script-server process. */
#ifndef KYT_SERVER_WUXA_H
#define KYT_SERVER_WUXA_H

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

#ifdef __cplusplus
}
#endif

#endif
