/* A shared-library plug-in for tests, in C11, driven by its CONFIG text: a list of key=value
 * words separated by blanks or semicolons.
 *   result=N        every call's result (after_reload excepted)
 *   errorcode=N     the response's error code
 *   errortext=T     the response's error message
 *   route=T         the route chosen (route_data=T: its data)
 *   delay_ms=N      every call but after_reload sleeps this long first (a request's value2,
 *                   when not 0, replaces it: negative for no delay)
 *   reload_delay_ms=N  after_reload sleeps this long
 *   option=K:T      option K of the entry is set to T (after the delay, so a late call still
 *                   touches the entry)
 *   mcc=T           before_dlr fills the report's MCC
 *   kill=N          a call of function N kills the process (SIGKILL)
 *   create_delay_ms=N  create_config itself sleeps this long (a slow start-up)
 *   create_kill=1   create_config kills the process (SIGKILL): a server dying while it starts
 * Built with hidden visibility, its entries marked KYT_PLUGIN_EXPORT as a plug-in should be, and
 * three times more: with ONLY_BEFORE_SEND (exports before_send alone), with TAG=2 (a second
 * library whose helper of the same name answers differently) and with KYT_PLUGIN_EXPORT defined
 * empty (a plug-in that forgot the mark: it exports nothing).
 *
 * testplugin_counts gives the counters of every library loaded from this file; testplugin_order
 * the value1 of the requests in the order they were served. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <kyt/plugin.h>

#ifndef TAG
#define TAG 1
#endif

enum {
  COUNT_CREATE,
  COUNT_DESTROY,
  COUNT_THREAD_START,
  COUNT_THREAD_STOP,
  COUNT_RELOAD,
  COUNT_CALLS,
  COUNT_SLOTS
};

static atomic_int counts[COUNT_SLOTS];
static atomic_int order[4096];
static atomic_int norder;

typedef struct settings_s {
  int result, errorcode, delay_ms, reload_delay_ms, kill, option_key;
  char errortext[128], route[128], route_data[128], option_text[128], mcc[16];
} settings_t;

/* A helper whose name a second library defines too: each library must call its own. */
KYT_PLUGIN_EXPORT int testplugin_helper(void) { return TAG; }

/* A name the server has as well, not exported by it: the library must call its own. */
const char *plugin_function_name(int function) {
  (void)function;
  return "testplugin";
}

static void copy(char *to, size_t room, const char *from, size_t n) {
  if (n >= room) n = room - 1;
  memcpy(to, from, n);
  to[n] = 0;
}

static void sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

KYT_PLUGIN_EXPORT void *create_config(const char *name, const char *config) {
  (void)name;
  settings_t *s = calloc(1, sizeof *s);
  const char *p = config ? config : "";
  while (*p) {
    while (*p == ' ' || *p == ';') p++;
    const char *end = p + strcspn(p, " ;");
    const char *eq = memchr(p, '=', (size_t)(end - p));
    if (eq) {
      size_t klen = (size_t)(eq - p);
      const char *v = eq + 1;
      size_t vlen = (size_t)(end - v);
      char num[32];
      copy(num, sizeof num, v, vlen);
      if (klen == 6 && !strncmp(p, "result", klen)) s->result = atoi(num);
      if (klen == 9 && !strncmp(p, "errorcode", klen)) s->errorcode = atoi(num);
      if (klen == 9 && !strncmp(p, "errortext", klen))
        copy(s->errortext, sizeof s->errortext, v, vlen);
      if (klen == 5 && !strncmp(p, "route", klen)) copy(s->route, sizeof s->route, v, vlen);
      if (klen == 10 && !strncmp(p, "route_data", klen))
        copy(s->route_data, sizeof s->route_data, v, vlen);
      if (klen == 8 && !strncmp(p, "delay_ms", klen)) s->delay_ms = atoi(num);
      if (klen == 15 && !strncmp(p, "reload_delay_ms", klen)) s->reload_delay_ms = atoi(num);
      if (klen == 4 && !strncmp(p, "kill", klen)) s->kill = atoi(num);
      if (klen == 15 && !strncmp(p, "create_delay_ms", klen)) sleep_ms(atoi(num));
      if (klen == 11 && !strncmp(p, "create_kill", klen) && atoi(num)) kill(getpid(), SIGKILL);
      if (klen == 3 && !strncmp(p, "mcc", klen)) copy(s->mcc, sizeof s->mcc, v, vlen);
      if (klen == 6 && !strncmp(p, "option", klen)) {
        const char *colon = memchr(v, ':', vlen);
        if (colon) {
          s->option_key = atoi(num);
          copy(s->option_text, sizeof s->option_text, colon + 1, (size_t)(end - colon - 1));
        }
      }
    }
    p = end;
  }
  atomic_fetch_add(&counts[COUNT_CREATE], 1);
  return s;
}

KYT_PLUGIN_EXPORT void destroy_config(void *object) {
  atomic_fetch_add(&counts[COUNT_DESTROY], 1);
  free(object);
}

KYT_PLUGIN_EXPORT void *plugin_thread_start(void *object, void *plugin) {
  (void)object;
  (void)plugin;
  atomic_fetch_add(&counts[COUNT_THREAD_START], 1);
  return malloc(16);
}

KYT_PLUGIN_EXPORT void plugin_thread_stop(void *state) {
  atomic_fetch_add(&counts[COUNT_THREAD_STOP], 1);
  free(state);
}

static char *dup_text(const char *s) {
  if (!*s) return NULL;
  size_t n = strlen(s) + 1;
  char *d = malloc(n);
  memcpy(d, s, n);
  return d;
}

static int serve(void *object, pluginrequest_t *request, pluginresponse_t *response) {
  const settings_t *s = object;
  if (!s) return 0;
  if (s->kill && s->kill == request->function) kill(getpid(), SIGKILL);
  sleep_ms(request->value2 ? request->value2 : s->delay_ms);
  atomic_fetch_add(&counts[COUNT_CALLS], 1);
  int at = atomic_fetch_add(&norder, 1);
  if (at < (int)(sizeof order / sizeof order[0])) atomic_store(&order[at], request->value1);
  if (s->option_key && request->qe) qe_option_add(request->qe, s->option_key, s->option_text);
  if (request->function == PLUGIN_BEFORE_DLR && request->dlrinfo && s->mcc[0]) {
    vbuf_append(&request->dlrinfo->mcc, s->mcc);
  }
  response->errorcode = s->errorcode;
  response->errormessage = dup_text(s->errortext);
  response->route = dup_text(s->route);
  response->route_data = dup_text(s->route_data);
  return s->result * testplugin_helper();
}

KYT_PLUGIN_EXPORT int before_send(void *object, pluginrequest_t *request,
                                  pluginresponse_t *response) {
  return serve(object, request, response);
}

#ifndef ONLY_BEFORE_SEND
/* The other call entries serve alike. */
#define SERVING_ENTRY(name)                                                      \
  KYT_PLUGIN_EXPORT int name(void *o, pluginrequest_t *r, pluginresponse_t *a) { \
    return serve(o, r, a);                                                       \
  }
SERVING_ENTRY(before_receive)
SERVING_ENTRY(after_send)
SERVING_ENTRY(after_dlr)
SERVING_ENTRY(route)
SERVING_ENTRY(before_route)
SERVING_ENTRY(before_dlr)

KYT_PLUGIN_EXPORT int after_reload(void *object, pluginrequest_t *request,
                                   pluginresponse_t *response) {
  (void)request;
  (void)response;
  const settings_t *s = object;
  if (s) sleep_ms(s->reload_delay_ms);
  atomic_fetch_add(&counts[COUNT_RELOAD], 1);
  return 0;
}

/* Whether this library calls its own helper and its own plugin_function_name. */
KYT_PLUGIN_EXPORT int testplugin_own_names(void) {
  return testplugin_helper() * 10 + (strcmp(plugin_function_name(1), "testplugin") == 0);
}
#endif

KYT_PLUGIN_EXPORT void testplugin_counts(int *out, int n) {
  for (int i = 0; i < n && i < COUNT_SLOTS; i++) out[i] = atomic_load(&counts[i]);
}

KYT_PLUGIN_EXPORT int testplugin_order(int *out, int max) {
  int n = atomic_load(&norder);
  for (int i = 0; i < n && i < max; i++) out[i] = atomic_load(&order[i]);
  return n;
}

/* Where C puts the fields a plug-in reads, for comparison with the server's view. */
KYT_PLUGIN_EXPORT void testplugin_offsets(size_t *out) {
  out[0] = offsetof(pluginrequest_t, qe);
  out[1] = offsetof(pluginrequest_t, ci);
  out[2] = offsetof(pluginrequest_t, threadlocal);
  out[3] = offsetof(pluginrequest_t, route);
  out[4] = offsetof(pluginrequest_t, dlrinfo);
  out[5] = sizeof(pluginrequest_t);
  out[6] = offsetof(pluginresponse_t, errormessage);
  out[7] = offsetof(pluginresponse_t, route);
  out[8] = offsetof(pluginresponse_t, data2);
  out[9] = sizeof(pluginresponse_t);
  out[10] = offsetof(dlrinfo_t, mcc);
  out[11] = sizeof(connectorinfo_t);
}

KYT_PLUGIN_EXPORT void testplugin_reset(void) {
  for (int i = 0; i < COUNT_SLOTS; i++) atomic_store(&counts[i], 0);
  atomic_store(&norder, 0);
}
