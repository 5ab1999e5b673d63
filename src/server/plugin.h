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
// built yet. This holds what the database layer calls: the records with the fields it fills and
// reads, plugin_find, pluginconfig_have and a synchronous plugin_call, and a seam that serves a
// plug-in by a function of this process. Until the real records exist, `vbuf` of a request is
// the caller's buffer (the SQL text, or the text the plug-in appends to), not owned.

/* Function numbers of the database interface. */
#define PLUGIN_DB_INIT 20
#define PLUGIN_DB_CLOSE 21
#define PLUGIN_DB_EXEC 22
#define PLUGIN_DB_APPENDQUOTED 23
#define PLUGIN_DB_APPENDSQL 24
#define PLUGIN_DB_APPENDID 25

struct dorv_option_s;

typedef struct pluginrequest_s {
  int function;
  void *handle;    /* the plug-in's connection handle */
  pbuf_t *strings; /* texts (char *), not owned: host, database, user, password[, table] */
  vbuf_t *vbuf;    /* not owned (see above) */
  const struct dorv_option_s *option; /* not owned */
  int value1;                         /* port, value type or SQL word */
  int value2;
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
/* A new request with the same function, connection, texts, option and values (the texts and
 * buffer are shared, as in the original: not owned). NULL for NULL. */
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);
pluginresponse_t *pluginresponse_create(void);
void pluginresponse_free(pluginresponse_t *response);

/* Stand-in seam: a plug-in named `name` implementing the function numbers set in `functions`
 * (bit n for function n), served by `func` in the calling thread; its result is the call's. */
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
