/* Plug-ins: the PLUGIN sections, and plugin_call, the one way into a plug-in's functions. */
#ifndef KYT_SERVER_PLUGIN_H
#define KYT_SERVER_PLUGIN_H

#include <stdint.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "server/plugintype.h"

#ifdef __cplusplus
extern "C" {
#endif

// TODO(stand-in): the plug-in machinery (registry, worker threads, HTTP and WUXA plug-ins) is not
// built yet. This holds what the database layer and the connector core call: the records with the
// fields they fill and read, plugin_find, pluginconfig_have and a synchronous plugin_call, and a
// seam that serves a plug-in by a function of this process. Until the real records exist, `vbuf`
// of a request is the caller's buffer (the SQL text, the text the plug-in appends to, or the
// status text of after_send), not owned.

/* Function numbers of the database interface. */
#define PLUGIN_DB_INIT 20
#define PLUGIN_DB_CLOSE 21
#define PLUGIN_DB_EXEC 22
#define PLUGIN_DB_APPENDQUOTED 23
#define PLUGIN_DB_APPENDSQL 24
#define PLUGIN_DB_APPENDID 25

/* Function numbers of the message road. */
#define PLUGIN_BEFORE_RECEIVE 1
#define PLUGIN_BEFORE_SEND 2
#define PLUGIN_AFTER_SEND 3
#define PLUGIN_AFTER_DLR 4
#define PLUGIN_ROUTE 5
#define PLUGIN_BEFORE_ROUTE 6
#define PLUGIN_BEFORE_DLR 8

struct dorv_option_s;
struct connectorchild_s;
struct qe_s;
struct dlrinfo_s;

typedef struct pluginrequest_s {
  int function;
  struct connectorchild_s *cc; /* the instance the call is made for, or NULL; not owned */
  struct qe_s *qe;             /* the entry the call is about, or NULL; the plug-in may change it */
  int result;                  /* input status of after_send and after_dlr */
  char *ccarg;                 /* the plug-in's argument on the connector; owned, NULL none */
  void *handle;                /* the plug-in's connection handle */
  pbuf_t *strings; /* texts (char *), not owned: host, database, user, password[, table] */
  vbuf_t *vbuf;    /* not owned (see above) */
  const struct dorv_option_s *option; /* not owned */
  int value1;                         /* port, value type or SQL word */
  int value2;
  char *route;                     /* route set by the previous plug-in of the chain; owned, NULL */
  char *route_data;                /* route data set by the previous plug-in; owned, NULL none */
  const struct dlrinfo_s *dlrinfo; /* the report of before_dlr; not owned */
} pluginrequest_t;

typedef struct pluginresponse_s {
  int result; /* status: 0 success */
  int errorcode;
  char *errormessage; /* owned */
  int value1;         /* character code after db_init; rows after db_exec */
  int value2;         /* columns */
  int value3;         /* last insert id */
  void *handle;       /* connection handle to keep */
  pbuf_t *data;       /* owned rows: each a pbuf_t of vbuf_t * (NULL for no value) */
  pbuf_t *data2;      /* owned column names (char *) */
  /* The route the plug-in chose (a connector or group name), or NULL. Whoever uses the response
   * takes it over by clearing the field; pluginresponse_free frees one left there. */
  char *route;
  char *route_data; /* data that travels with the route to the next plug-in; owned, NULL none */
} pluginresponse_t;

/* The plug-in of that name, or NULL. */
http_pluginconfig_t *plugin_find(const char *name);
/* 1 when the plug-in implements the function. */
int pluginconfig_have(const http_pluginconfig_t *config, int function);
/* Calls the function numbered in the request and frees the request. 0 without calling when the
 * plug-in lacks the function; otherwise the call's result. With `response`, *response gets the
 * answer (the caller's, freed with pluginresponse_free), or NULL when none was produced. */
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response);
pluginrequest_t *pluginrequest_create(void);
/* A new request with the same function, instance, entry, result, connection, texts, option,
 * values and report (the texts, buffer and report are shared: not owned); without argument text,
 * route or route data. NULL for NULL. */
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
/* Frees the argument text, route and route data and the request; not what it shares. */
void pluginrequest_free(pluginrequest_t *request);
pluginresponse_t *pluginresponse_create(void);
void pluginresponse_free(pluginresponse_t *response);

/* Stand-in seam: a plug-in named `name` implementing the function numbers set in `functions`
 * (bit n for function n), served by `func` in the calling thread; its result is the call's, and
 * the response it fills (route, route_data, errorcode, errormessage) the caller's. The answer may
 * be scripted per call: `func` sees the request (function, instance, entry, argument text and the
 * route so far) and the state given here. */
void plugin_standin_add(const char *name, uint64_t functions, plugin_standin_func_t func,
                        void *state);
void plugin_standin_clear(void);

/* The general PERL_SERVER (the program that runs ".pl" plug-ins, URL handlers and drivers) of the
 * configuration the plug-ins were last created from, or NULL when it is not set. Stand-in seam:
 * plugin_standin_set_perl_server sets it (NULL: not set). */
const char *plugin_perl_server(void);
void plugin_standin_set_perl_server(const char *program);

#ifdef __cplusplus
}
#endif

#endif
