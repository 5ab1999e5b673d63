/* What a shared-library plug-in sees of the server: the records of one call, the function
 * numbers, and the types of the entry points the server looks up by name when it opens the
 * library. Entries, options and delivery reports are reached through <kyt/qetype.h>, texts and
 * lists through <kyt/vbuftype.h> and <kyt/pbuf.h>; the connector instance is opaque.
 *
 * Entry names, each optional (a missing one leaves its function unimplemented: calls for it pass
 * with result 0 and never reach the library):
 *   void *create_config(const char *name, const char *config)     plugin_createconfigfunc_t
 *   void destroy_config(void *object)                             plugin_destroyconfigfunc_t
 *   void *plugin_thread_start(void *object, void *plugin)         plugin_createthreadconfigfunc_t
 *   void plugin_thread_stop(void *thread_state)                   plugin_destroyconfigfunc_t
 *   int before_receive, before_route, before_send, after_send, before_dlr, after_dlr, route,
 *       after_reload, db_init, db_close, db_exec, db_appendquoted, db_appendsql, db_appendid
 *       (void *object, pluginrequest_t *request, pluginresponse_t *response)  plugin_func_t
 *
 * `object` is what create_config returned (NULL without create_config); create_config runs once,
 * when the plug-in's first workers start, and destroy_config when the plug-in stops. Every worker
 * thread makes its own state with plugin_thread_start when it starts and every few minutes, and
 * hands it to each call in request->threadlocal. Calls run concurrently on up to INSTANCES
 * worker threads; the server serialises nothing.
 *
 * Ownership: the request and response belong to the server. `errormessage` and `route` that a
 * plug-in sets are texts from malloc (the server frees them with free); `data` and `data2` are
 * lists the plug-in creates (pbuf_create), freed by the server with the response. Options of
 * request->qe may be changed during the call; the entry stays valid until the call returns, even
 * when the caller has stopped waiting.
 *
 * Build a plug-in with -fPIC -shared and with -Wl,-Bsymbolic or -fvisibility=hidden (exporting
 * only the entry names): libraries are loaded with global symbols, so without that two plug-ins
 * that both define a helper of one name would call each other's. Under -fvisibility=hidden mark
 * every entry with KYT_PLUGIN_EXPORT:
 *   KYT_PLUGIN_EXPORT int before_send(void *object, pluginrequest_t *request,
 *                                     pluginresponse_t *response) { ... }
 * A library that exports none of the entries above but the four configuration and thread hooks is
 * refused when it is loaded. */
#ifndef KYT_PLUGIN_H
#define KYT_PLUGIN_H

#include <kyt/connectorinfo.h>
#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

/* Keeps a plug-in's entry exported from a library built with hidden visibility. Defined empty
 * before this header, it marks nothing. */
#ifndef KYT_PLUGIN_EXPORT
#if defined(__GNUC__)
#define KYT_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define KYT_PLUGIN_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Function numbers. The same numbers index DLL-driver tables (26 to 39), which are never called
 * through plug-in calls. */
#define PLUGIN_BEFORE_RECEIVE 1
#define PLUGIN_BEFORE_SEND 2
#define PLUGIN_AFTER_SEND 3
#define PLUGIN_AFTER_DLR 4
#define PLUGIN_ROUTE 5
#define PLUGIN_BEFORE_ROUTE 6
#define PLUGIN_AFTER_RELOAD 7
#define PLUGIN_BEFORE_DLR 8
#define PLUGIN_CREATE_CONFIG 9
#define PLUGIN_DESTROY_CONFIG 10
#define PLUGIN_DB_INIT 20
#define PLUGIN_DB_CLOSE 21
#define PLUGIN_DB_EXEC 22
#define PLUGIN_DB_APPENDQUOTED 23
#define PLUGIN_DB_APPENDSQL 24
#define PLUGIN_DB_APPENDID 25
#define PLUGIN_URL_HANDLER 39
/* One past the highest function number. */
#define PLUGIN_FUNCTIONS 40

struct connectorchild_s;
struct pluginhandover_s;

/* One call. The caller fills `function` and what that function uses; the server fills `ci` and
 * `threadlocal`. Texts, lists and the entry are valid for the duration of the call only. */
typedef struct pluginrequest_s {
  int function;                       /* PLUGIN_* */
  struct pluginhandover_s *responseq; /* the server's: where the answer is handed back */
  struct connectorchild_s *cc;        /* the instance the call is made for, or NULL */
  QE *qe;                             /* the entry the call is about, or NULL */
  connectorinfo_t ci;                 /* facts of that instance (empty without one) */
  int result;                         /* input status of after_send (3) and after_dlr (4) */
  char *ccarg;       /* the argument after the plug-in's name in the connector's list, or NULL */
  void *handle;      /* database connection handle (20 to 25) */
  pbuf_t *strings;   /* database texts (char *): host, database, user, password[, table] */
  vbuf_t *vbuf;      /* after_send's error text; the SQL text, or the text to extend (22 to 25) */
  void *threadlocal; /* the calling worker's plugin_thread_start state */
  const dorv_option_t *option;                 /* the value db_appendquoted quotes */
  int value1;                                  /* port, value type or SQL word */
  int value2;                                  /* spare */
  int still_waiting;                           /* the server's */
  struct pluginhandover_s *still_waiting_lock; /* the server's */
  char *route;        /* the route chosen by the plug-ins before this one, or NULL */
  char *route_data;   /* data that travels with that route, or NULL */
  dlrinfo_t *dlrinfo; /* before_dlr's report: mcc, mnc, msc and imsi may be filled in */
} pluginrequest_t;

/* The answer of one call, zeroed before the call. */
typedef struct pluginresponse_s {
  int result;         /* the entry point's return value, set by the server */
  int errorcode;      /* a more precise code (before_send, route) */
  char *errormessage; /* malloc'ed text for the client or the log, or NULL */
  char *route;        /* route: malloc'ed connector or group name, or NULL */
  int value1;         /* db_exec rows; db_init character set */
  int value2;         /* db_exec columns */
  int value3;         /* db_exec last inserted id */
  void *handle;       /* db_init's connection; db_exec's replacement connection */
  pbuf_t *data;       /* db_exec rows: a list of lists of vbuf_t * (NULL for no value) */
  pbuf_t *data2;      /* db_exec column names (char *) */
  char *route_data;   /* malloc'ed data that travels with the route to the next plug-in */
} pluginresponse_t;

typedef int (*plugin_func_t)(void *object, pluginrequest_t *request, pluginresponse_t *response);
typedef void *(*plugin_createconfigfunc_t)(const char *name, const char *config);
typedef void *(*plugin_createthreadconfigfunc_t)(void *object, void *plugin);
typedef void (*plugin_destroyconfigfunc_t)(void *p);

#ifdef __cplusplus
}
#endif

#endif
