/* Plug-ins: the registry of PLUGIN sections, their worker threads and state pools, and
 * plugin_call, the one way into a plug-in's functions. The call records and function numbers are
 * the plug-ins' own, in <kyt/plugin.h>.
 *
 * A plug-in is a shared library (calls go through its job list to INSTANCES worker threads; the
 * caller waits up to PLUGIN_TIMEOUT seconds), an HTTP service or a WUXA server (calls run in the
 * calling thread on one of INSTANCES pooled states), or has no kind (every call passes with 0).
 * Plug-ins are created at start and at every refresh; a removed section's plug-in stays
 * registered and callable. Records live until plugin_shutdown.
 *
 * Pass-throughs an operator should know: a function the plug-in lacks gives 0 without a call; a
 * section with LIBRARY and INSTANCES 0 gets no kind, and every call to it gives 0 (a WARNING at
 * load). A library that cannot be opened leaves the registry (ERROR), so connectors that name it
 * fail to load. 17 answers a call when the plug-in has no instances, the caller is terminating or
 * a worker did not answer in time.
 *
 * Threads: every function may be called from any thread; plugin_createall, plugins_start,
 * plugin_stop_all and plugin_shutdown from one configuring thread at a time. Lock order: the
 * registry's lock, a queue's lock, a thread's lock. */
#ifndef KYT_PLUGIN_PLUGIN_H
#define KYT_PLUGIN_PLUGIN_H

#include <stdint.h>

#include <kyt/plugin.h>
#include "plugin/plugintype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct dynconf3_s;

/* The name of a function number ("unknown" for 0, 11 to 19, 31 and anything above 39). */
const char *plugin_function_name(int function);
/* The number of a function name, compared over `len` bytes (the whole name when negative); -1
 * for names it does not know, among them before_dlr and the database functions. */
int plugin_function_no(const char *name, int len);

/* Loads every PLUGIN section of the configuration (NULL: the active one) and reads PERL_SERVER:
 * 0, or -1 at the first section that fails (a ".pl" library without PERL_SERVER). Existing
 * plug-ins keep their file and kind and take the section's other values. */
int plugin_createall(struct dynconf3_s *conf);
/* Reads PLUGIN_TIMEOUT, starts or ends the workers of every shared-library plug-in to match
 * INSTANCES (create_config once, before the first), then sends every plug-in the reload signal:
 * each worker and pooled state runs after_reload once before its next call. 0, or -1 when a
 * worker thread could not be started (those started stay). Waits up to the refresh pause for
 * busy workers (then a WARNING naming them; they still run after_reload before their next job). */
int plugins_start(struct dynconf3_s *conf);
/* The plug-in of that section name, or NULL. Takes the registry's lock. */
http_pluginconfig_t *plugin_find(const char *name);
/* Runs the request's function on the plug-in and returns its result. Always takes the request
 * over and frees it. With `response`, *response gets the answer (the caller's, freed with
 * pluginresponse_free), or NULL when none was produced. The request's `vbuf`, `strings`,
 * `option` and `dlrinfo` stay the caller's: a worker works on copies, and the text and the
 * report's network fields come back only with an answer in time; a queued call holds a
 * reference to `qe`. Fills `ci` from `cc`. */
int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **response);
/* A request with `still_waiting` 1 and nothing else; owned by the caller until plugin_call. */
pluginrequest_t *pluginrequest_create(void);
/* A new request with the same function, instance, entry, result, connection, texts, option,
 * values and report (shared, not copied); without argument text, route or route data. NULL for
 * NULL. */
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
/* Frees the argument text, route, route data, `ci`'s texts and the request; not what it shares
 * (`vbuf`, `strings`, `option`, `qe`, `dlrinfo`). NULL is ignored. */
void pluginrequest_free(pluginrequest_t *request);
pluginresponse_t *pluginresponse_create(void);
/* Frees `data`, `data2`, `errormessage`, `route_data`, a `route` nobody took, and the response. */
void pluginresponse_free(pluginresponse_t *response);

/* Runs one shared-library call on a worker (NULL for none): 1 when the entry ran, 0 when the
 * library could not be made ready or lacks the entry (DEBUG line; the response stays as it is).
 * Applies OFFSET. Takes the plug-in's lock around the reload check and the look-up only. */
int plugin_make_call_c(pluginthread_t *worker, pluginrequest_t *request,
                       pluginresponse_t *response);

/* func(plug-in, arg) for every plug-in, under the registry's lock (func must not call what takes
 * it). plugin_foreach_ro is the same for readers. */
void plugin_foreach(void (*func)(http_pluginconfig_t *config, void *arg), void *arg);
void plugin_foreach_ro(void (*func)(const http_pluginconfig_t *config, void *arg), void *arg);
/* func(connector, arg) for every connector named in `names` (separated by commas and blanks;
 * unknown names skipped), or, when `names` is NULL or empty, for every connector that is not
 * being removed, in the order of the connector list. */
void plugin_foreach_connector(const char *names, void (*func)(struct connector_s *c, void *arg),
                              void *arg);
/* Stops every plug-in: workers end (jobs still queued are answered 17 and freed), destroy_config
 * runs, pooled states are destroyed. The records stay until plugin_shutdown. */
void plugin_stop_all(void);
/* Frees every plug-in, the registry and PERL_SERVER. After plugin_stop_all. */
void plugin_shutdown(void);

/* PERL_SERVER of the configuration the plug-ins were last created from, NULL when not set.
 * plugin_set_perl_server sets it as plugin_createall does. The text changes only while a
 * configuration is applied. */
const char *plugin_perl_server(void);
void plugin_set_perl_server(const char *program);

/* Registers a shared-library plug-in whose entry points are functions of this process: every
 * function numbered in `functions` (bit n for function n) is served by `func` with `object`, on
 * `instances` workers (started at once). For embedding the server in a test program; the
 * plug-in is called, timed out and stopped like any other. NULL when the name is taken. */
http_pluginconfig_t *plugin_add_local(const char *name, uint64_t functions, plugin_func_t func,
                                      void *object, int instances);
/* Stops and frees every plug-in plugin_add_local registered. */
void plugin_remove_local(void);

/* Waits and pauses, shortened by tests: one wait of a caller or an idle worker for the job list
 * (1000 ms), one check of a reload signal (100 ms), the pause between stop checks (10 ms), the
 * longest wait of a refresh for busy workers (45 s), and the age after which a worker renews its
 * thread state (300 s, plus the worker's number). 0 or less keeps a value. */
void plugin_set_timing(int job_wait_ms, int reload_check_ms, int stop_pause_ms, int refresh_wait_ms,
                       int renewal_secs);

/* TODO(stand-in): HTTP plug-ins are not built yet. A call of an HTTP plug-in answers what the
 * test's script gives (NULL script: result 0, nothing filled); its pooled states are made and
 * destroyed by the script's maker and destroyer (NULL: no state). `functions` of an HTTP plug-in
 * is set to every message-road function (1 to 8) at load and at each reload signal. */
void http_plugin_set_script(plugin_script_t script);
int http_plugin_call(pluginthread_t *state, pluginrequest_t *request, pluginresponse_t *response);

#ifdef __cplusplus
}
#endif

#endif
