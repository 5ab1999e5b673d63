/* The facts about a connector instance that a plug-in call carries: which instance of which
 * connector makes the call, at which log level, and the connector's own login towards its peer.
 * A plug-in reads it and never frees it; the texts are NUL-terminated or NULL. The password is
 * given only to plug-ins that run inside the server process. */
#ifndef KYT_CONNECTORINFO_H
#define KYT_CONNECTORINFO_H

typedef struct connectorinfo_s {
  int instance;   /* instance number, 0 upwards; -1 for work outside sessions */
  int loglevel;   /* the connector's log level (0 FATAL .. 6 DEBUG2) */
  char *name;     /* connector name */
  char *username; /* the connector's USERNAME default option, or NULL */
  char *password; /* the connector's PASSWORD default option, or NULL */
} connectorinfo_t;

#endif
