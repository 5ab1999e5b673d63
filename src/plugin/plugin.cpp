// The plug-in registry, the call records and plugin_call (see plugin.h); the worker threads and
// state pools are in pluginwork.cpp.
#include "plugin/plugin.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/threadtype.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/queuetype.h"
#include "plugin/pluginpriv.h"
#include "plugin/wuxa.h"

using kyt::plugin::Handover;

namespace {

// Names of the function numbers; nullptr: unknown. `known` marks the names plugin_function_no
// maps back.
struct FunctionName {
  const char *name;
  bool known;
};
// The index is the function number, so an entry's place matters and the gaps must stay. Empty
// entries have no name and are not known, which keeps plugin_function_no from comparing with NULL.
// Two names appear twice: transport_write at 35 and 36, transport_read at 37 and 38.
constexpr FunctionName kFunctionNames[PLUGIN_FUNCTIONS] = {
    {nullptr, false},
    {"before_receive", true},
    {"before_send", true},
    {"after_send", true},
    {"after_dlr", true},
    {"route", true},
    {"before_route", true},
    {"after_reload", true},
    {"before_dlr", false},
    {"create_config", true},
    {"destroy_config", true},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {"db_init", false},
    {"db_close", false},
    {"db_exec", false},
    {"db_appendquoted", false},
    {"db_appendsql", false},
    {"db_appendid", false},
    {"driver_init", true},
    {"driver_encodelogin", true},
    {"driver_encodemessage", true},
    {"driver_encodepoll", true},
    {"driver_encodelogout", true},
    {nullptr, false},
    {"driver_set_message_status", true},
    {"transport_init", true},
    {"transport_free", true},
    {"transport_write", true},
    {"transport_write", true},
    {"transport_read", true},
    {"transport_read", true},
    {"url_handler", true},
};

// The registry. Plug-ins are appended by the configuring thread and freed only at shutdown.
struct Registry {
  mutex_t lock = {PTHREAD_MUTEX_INITIALIZER};
  std::vector<http_pluginconfig_t *> plugins;  // guarded by lock
  // Each of these is put into `plugins` as well; this list tells plugin_remove_local which ones to
  // take out.
  std::vector<http_pluginconfig_t *> local;    // plugin_add_local's; guarded by lock
  std::string perl_server;                     // changes only while a configuration is applied
};

Registry &registry() {
  static Registry *r = new Registry;  // never destroyed: workers may outlive static destructors
  return *r;
}

// Gives "" for a missing child or number, so the result can go straight to a %s.
const char *cc_name(const connectorchild_t *cc) { return cc && cc->nameno ? cc->nameno : ""; }

// The caller holds the registry's lock. Names are compared exactly, case included, and the first
// match wins.
http_pluginconfig_t *find_locked(const char *name) {
  for (http_pluginconfig_t *p : registry().plugins) {
    if (p->name && std::strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

// The record comes from zeroed C memory, while its job list is a C++ object made with new;
// pluginq_free takes each apart its own way. The thread list does not own its entries.
pluginq_t *pluginq_create(const char *name) {
  auto q = static_cast<pluginq_t *>(ovk_calloc(1, sizeof(pluginq_t)));
  q->name = xstrdup(name);
  q->queue = new pluginjobs_s;
  q->threads = pbuf_create(4, 0, PBUF_NOFREE);
  q->lock = mutex_create();
  return q;
}

// A call made without a connector child is never held back. Otherwise either the child's own
// terminate flag or the removal of its connector stops it.
bool terminating(connectorchild_t *cc) {
  if (!cc) return false;
  if (cc_getflags(cc) & CC_FLAG_TERMINATE) return true;
  return cc->connector && (connector_getflags(cc->connector, 1) & CONNECTOR_FLAG2_REMOVED);
}

// A copy of the section's non-empty text, or NULL.
char *section_text(conf_section_t *section, conf_name_t key) {
  vbuf_t *work = nullptr;
  char *text = dynconf3_section_get_string_value_or(section, key, nullptr, &work);
  vbuf_destroy(work);
  return text;
}

// Takes ownership of `text`. NULL empties the field, so a key removed from the section also
// disappears from the plug-in at the next refresh.
void replace_text(char **field, char *text) {
  ovk_free(*field);
  *field = text;
}

// The length test comes first so that n - m cannot wrap. For "route.pl" and ".pl" the comparison
// starts at offset 8 - 3 = 5.
bool ends_with(const char *s, const char *suffix) {
  const size_t n = std::strlen(s), m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

// Makes the plug-in a pooled kind. REQUIRES: the queue's lock held.
void become_pooled(http_pluginconfig_t *config, http_plugin_lang_t lang) {
  {
    // plugin_call reads lang under this lock, not the queue's. The order is queue lock outside,
    // plug-in lock inside.
    kyt::MutexLock g(config->lock);
    config->lang = lang;
    config->functions = kyt::plugin::kRoadFunctions;
  }
  // A refresh comes through here again for a plug-in with a URL; the pool made the first time is
  // kept.
  if (!config->queue->thread_pool) kyt::plugin::pool_make(config);
}

// Removes a plug-in whose library could not be opened; it has no workers yet.
void drop(http_pluginconfig_t *config) {
  Registry &r = registry();
  {
    // Taken out of the registry before it is freed, so that later lookups cannot find it.
    kyt::MutexLock g(&r.lock);
    std::erase(r.plugins, config);
  }
  http_pluginconfig_free(config);
}

// The section's values on a plug-in: 0, -1 when it must fail the whole load, 1 when the plug-in
// cannot be used and, being new, leaves the registry. REQUIRES: the queue's lock held.
int load_locked(const char *name, http_pluginconfig_t *config, conf_section_t *section,
                int instances) {
  pluginq_t *q = config->queue;
  // Stored atomically because plugin_call reads the count without taking the queue's lock.
  __atomic_store_n(&q->instances, instances, __ATOMIC_RELAXED);
  if (q->thread_pool) pool_resize(q->thread_pool, instances);
  __atomic_store_n(
      &q->offset, static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0)),
      __ATOMIC_RELAXED);
  // Without a level of its own, the plug-in logs at DEBUG when the server's level is above INFO,
  // otherwise at INFO.
  const int deflevel = log_get_xloglevel() > XLOG_INFO ? XLOG_DEBUG : XLOG_INFO;
  config->loglevel =
      static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_LOGLEVEL, deflevel));
  replace_text(&config->connectors, section_text(section, CONF_PLUGIN_CONNECTORS));
  // Both branches are needed: the flag outlives a refresh and has to be cleared when the key is
  // turned off.
  if (dynconf3_section_get_long_value(section, CONF_PLUGIN_GENERATE_TPDU, 0)) {
    q->flags |= PLUGINQ_GENERATE_TPDU;
  } else {
    q->flags &= ~PLUGINQ_GENERATE_TPDU;
  }
  replace_text(&config->configstr, section_text(section, CONF_PLUGIN_CONFIG));
  replace_text(&q->dbprofile, section_text(section, CONF_PLUGIN_DBPROFILE));

  if (char *text = section_text(section, CONF_PLUGIN_URL)) {
    // The new URL is parsed before the old one is freed, so text that cannot be parsed leaves the
    // plug-in on its former URL.
    if (url_t *u = url_create(text)) {
      url_free(config->url);
      config->url = u;
      become_pooled(config, HTTP_PLUGIN_LANG_HTTP);
    } else {
      xlog(XLOG_WARNING, "%s: can not parse URL `%s'\n", "plugin_loadone", text);
    }
    ovk_free(text);
  }
  // A URL takes precedence over a library, and a library once set is not replaced: a refresh of
  // such a plug-in ends here, with its other values updated.
  if (config->url || config->filename) return 0;
  char *library = section_text(section, CONF_PLUGIN_LIBRARY);
  if (!library) return 0;
  if (instances == 0) {
    // The file is not kept: a later refresh that gives instances loads it then.
    xlog(XLOG_WARNING, "%s: plugin %s has no instances: library %s not loaded, calls pass\n",
         "plugin_loadone", name, library);
    ovk_free(library);
    return 0;
  }
  // The plug-in owns the text from here on, so the paths below do not free it. `library` stays
  // usable for the log lines because the plug-in is not freed before this function returns.
  config->filename = library;
  // A server named in the section is used for any kind of file, so a .pl file with its own server
  // does not need PERL_SERVER.
  if (char *server = section_text(section, CONF_PLUGIN_SERVER)) {
    replace_text(&config->wuxa_server, server);
    become_pooled(config, HTTP_PLUGIN_LANG_WUXA);
    return 0;
  }
  if (ends_with(library, ".pl")) {
    const std::string &perl = registry().perl_server;
    if (perl.empty()) {
      xlog(XLOG_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n",
           "plugin_loadone", library);
      return -1;
    }
    // Copied because wuxa_server is freed with ovk_free when replaced, while the registry keeps
    // its own string.
    replace_text(&config->wuxa_server, xstrdup(perl.c_str()));
    become_pooled(config, HTTP_PLUGIN_LANG_WUXA);
    return 0;
  }
  // What is left is a library to be opened directly. Non-zero means it opened; otherwise 1 tells
  // plugin_loadone to drop a new plug-in while the rest of the load goes on.
  if (http_pluginconfig_open(config)) return 0;
  xlog(XLOG_ERROR, "%s: plugin %s left out: library %s can't be used\n", "plugin_loadone", name,
       library);
  return 1;
}

// Loads one PLUGIN section: 0, or -1 when it must fail the whole load.
int plugin_loadone(const char *name, conf_section_t *section) {
  Registry &r = registry();
  // A section without the key gets one instance.
  const int instances =
      static_cast<int>(dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1));
  http_pluginconfig_t *config;
  bool created = false;
  {
    // Lookup and insertion share one hold of the lock, so the same name cannot be added twice. The
    // lock is released before the section is applied, and lookups need not wait for a library to
    // open.
    kyt::MutexLock g(&r.lock);
    config = find_locked(name);
    if (!config) {
      config = http_pluginconfig_create(nullptr, nullptr, nullptr);
      config->queue = pluginq_create(name);
      // Borrowed from the queue, which frees it in pluginq_free.
      config->name = config->queue->name;
      r.plugins.push_back(config);
      created = true;
    }
  }
  int rc;
  {
    // The inner block ends the hold on the queue's lock before drop can free the plug-in.
    kyt::MutexLock guard(config->queue->lock);
    rc = load_locked(name, config, section, instances);
  }
  if (rc < 0) return -1;
  // Only a new plug-in can fail to open: an existing one keeps its file and kind.
  if (rc > 0 && created) drop(config);
  return 0;
}

}  // namespace

// Jobs still queued are freed here unanswered, so no worker and no caller may be using the queue
// any more. The plug-in's name dies with it, being the queue's.
void pluginq_free(pluginq_t *q) {
  if (!q) return;
  if (q->queue) {
    for (pluginrequest_t *r : q->queue->jobs) pluginrequest_free(r);
    delete q->queue;
  }
  pbuf_free(q->threads);
  pool_free(q->thread_pool);
  mutex_destroy(q->lock);
  ovk_free(q->name);
  ovk_free(q->dbprofile);
  ovk_free(q);
}

namespace kyt::plugin {

Timing timing;
std::atomic<int> plugin_timeout{900};

pluginrequest_t *request_of(Handover *h) { return &h->req; }

// Replaces the caller's objects by copies the request owns, so that a worker may use them after
// the caller stopped waiting.
void detach(Handover *h) {
  pluginrequest_t *r = &h->req;
  if (r->vbuf) {
    // Kept for attach, which writes the answer back to it. A non-NULL value also tells
    // pluginrequest_free that request->vbuf is the copy and has to be destroyed.
    h->caller_vbuf = r->vbuf;
    r->vbuf = vbuf_createbuf2(r->vbuf->ptr, static_cast<int>(r->vbuf->len));
  }
  if (r->strings) {
    const int n = pbuf_size(r->strings);
    // A NULL free function makes the list free its strings with ovk_free, matching xstrdup. A NULL
    // string is copied as a NULL entry, so the positions do not shift.
    pbuf_t *copy = pbuf_create(n > 0 ? n : 1, 0, nullptr);
    for (int i = 0; i < n; i++) {
      auto s = static_cast<const char *>(pbuf_getat(r->strings, i));
      pbuf_append(copy, s ? xstrdup(s) : nullptr);
    }
    r->strings = copy;
    h->owns_strings = true;
  }
  if (r->option) {
    r->option = dorv_option_dup(r->option);
    h->owns_option = true;
  }
  if (r->dlrinfo) {
    h->caller_dlr = r->dlrinfo;
    // The copied report's message text lives in h->mess, so the report must not be used after the
    // handover is deleted.
    r->dlrinfo = dlrinfo_copy(r->dlrinfo, &h->mess);
  }
  if (r->qe) {
    // The queue entry is shared, not copied; the reference keeps it alive until pluginrequest_free
    // gives it back.
    qe_ref(r->qe);
    h->holds_qe = true;
  }
  // From now on pluginrequest_free releases the objects marked above. Without this flag the
  // request merely borrows them and leaves them alone.
  h->detached = true;
}

// After an answer in time: the text and the report's network fields back to the caller's.
void attach(Handover *h) {
  pluginrequest_t *r = &h->req;
  // The copy began with the caller's text, so it replaces that text instead of being added to it.
  // If the caller had "abc" and the worker appended "d", three bytes are cut and "abcd" is
  // written.
  if (h->caller_vbuf) {
    vbuf_t *out = h->caller_vbuf;
    vbuf_truncatehead(out, static_cast<int>(out->len));
    vbuf_append2(out, r->vbuf->ptr, static_cast<int>(r->vbuf->len));
  }
  if (h->caller_dlr) {
    dlrinfo_t *d = h->caller_dlr;
    // These four fields are the ones that come back; what a plug-in changes elsewhere in the
    // report stays in the copy.
    for (auto f : {&dlrinfo_t::mcc, &dlrinfo_t::mnc, &dlrinfo_t::msc, &dlrinfo_t::imsi}) {
      vbuf_truncatehead(&(d->*f), static_cast<int>((d->*f).len));
      vbuf_appendbuf(&(d->*f), &(r->dlrinfo->*f));
    }
  }
}

dlrinfo_t *dlrinfo_copy(const dlrinfo_t *from, std::string *mess) {
  dlrinfo_t *d = dlrinfo_create();
  d->messlen = from->messlen;
  d->status = from->status;
  d->bufferedstatus = from->bufferedstatus;
  d->message_error = from->message_error;
  d->network_error = from->network_error;
  d->npdus = from->npdus;
  d->sdate = from->sdate;
  d->ddate = from->ddate;
  d->received_at = from->received_at;
  if (from->mess) {
    // Copied by length, so zero bytes within the text survive; a negative length gives an empty
    // text. d->mess then points into *mess, which must stay unchanged for as long as the copy is
    // used.
    mess->assign(from->mess, from->messlen > 0 ? static_cast<size_t>(from->messlen) : 0);
    d->mess = mess->c_str();
  }
  for (auto f : {&dlrinfo_t::keyword, &dlrinfo_t::err, &dlrinfo_t::infotext, &dlrinfo_t::mcc,
                 &dlrinfo_t::mnc, &dlrinfo_t::msc, &dlrinfo_t::imsi, &dlrinfo_t::sourceaddr,
                 &dlrinfo_t::destaddr, &dlrinfo_t::statustext, &dlrinfo_t::service_type,
                 &dlrinfo_t::part_id}) {
    vbuf_appendbuf(&(d->*f), &(from->*f));
  }
  return d;
}

const char *name_of(const http_pluginconfig_t *config) {
  return config && config->name ? config->name : "";
}

}  // namespace kyt::plugin

extern "C" {

// Numbers outside the table and the gaps in it give "unknown", never NULL.
const char *plugin_function_name(int function) {
  if (function < 0 || function >= PLUGIN_FUNCTIONS || !kFunctionNames[function].name) {
    return "unknown";
  }
  return kFunctionNames[function].name;
}

// A negative len means a terminated string; otherwise the name need not be terminated. The lowest
// number wins: "transport_write" gives 35. Names not marked known, such as "db_init", give -1.
int plugin_function_no(const char *name, int len) {
  if (!name) return -1;
  const std::string_view want(name, len < 0 ? std::strlen(name) : static_cast<size_t>(len));
  for (int i = 0; i < PLUGIN_FUNCTIONS; i++) {
    if (kFunctionNames[i].known && want == kFunctionNames[i].name) return i;
  }
  return -1;
}

int plugin_createall(struct dynconf3_s *conf) {
  Registry &r = registry();
  vbuf_t *perl = nullptr;
  dynconf3_get_string_value(conf, CONF_PERL_SERVER, &perl);
  // Set before any section is loaded, since load_locked needs it for .pl files.
  r.perl_server = vbuf_notnull(perl);
  vbuf_destroy(perl);
  // The sections are gathered first and loaded after the walk, so no library is opened from inside
  // the configuration's callback.
  std::vector<std::pair<std::string, conf_section_t *>> sections;
  dynconf3_foreach_section(
      conf, CONF_SECTION_PLUGIN,
      [](const char *name, conf_section_t *section, void *arg) {
        static_cast<decltype(sections) *>(arg)->emplace_back(name, section);
      },
      &sections);
  for (auto &[name, section] : sections) {
    // The first failure ends the load; plug-ins loaded before it stay in the registry.
    if (plugin_loadone(name.c_str(), section) != 0) return -1;
  }
  return 0;
}

http_pluginconfig_t *plugin_find(const char *name) {
  if (!name) return nullptr;
  Registry &r = registry();
  // The lock covers the search alone; the plug-in returned is used without it.
  kyt::MutexLock g(&r.lock);
  return find_locked(name);
}

int plugin_call(http_pluginconfig_t *config, pluginrequest_t *request,
                pluginresponse_t **response) {
  // Cleared before anything can return, so a caller may test or free the response whatever the
  // outcome.
  if (response) *response = nullptr;
  if (!request) return 0;
  // Kept aside because the request may be gone by the time the profiling text is built.
  const int function = request->function;
  // A function the plug-in does not have is no error: the request is freed and the answer is 0
  // without a response, just as if there were no plug-in.
  if (!config || !config->queue || (function >= 1 && !pluginconfig_have(config, function))) {
    pluginrequest_free(request);
    return 0;
  }
  pluginq_t *q = config->queue;
  http_plugin_lang_t lang;
  {
    kyt::MutexLock g(config->lock);
    lang = config->lang;
  }
  // Written under the queue's lock; a call racing a refresh may see either count.
  const int instances = __atomic_load_n(&q->instances, __ATOMIC_RELAXED);
  // Tested before the instance count: a plug-in whose library was not loaded for lack of instances
  // lets calls pass with 0, while one that has a kind but no instances fails below with 17.
  if (lang == HTTP_PLUGIN_LANG_NONE) {
    pluginrequest_free(request);
    return 0;
  }
  connectorchild_t *cc = request->cc;
  if (instances <= 0) {
    xlog(XLOG_ERROR, "%s: %s calls plugin `%s which has no instances\n", __func__, cc_name(cc),
         config->name);
    pluginrequest_free(request);
    return 17;
  }
  if (terminating(cc)) {
    xlog(XLOG_INFO, "%s: %s we're terminating\n", __func__, cc_name(cc));
    pluginrequest_free(request);
    return 17;
  }
  // The request carries its own connector information, which pluginrequest_free clears.
  connectorinfo_copy_for(&request->ci, cc, config);
  profiling_t prof;
  // Asked once and remembered, so that start and completion stay paired if profiling is switched
  // during the call.
  const bool profiled = profiling_enabled();
  if (profiled) {
    profiling_init(&prof);
    profiling_start(&prof);
  }
  // Plug-ins of the C kind run on worker threads of their own; the other kinds go through the
  // state pool.
  const int rc = lang == HTTP_PLUGIN_LANG_C
                     ? kyt::plugin::call_via_worker(config, request, response)
                     : kyt::plugin::call_via_pool(config, request, response);
  if (profiled) {
    kyt::Vbuf op;
    vbuf_append(op.get(), "plugin ");
    vbuf_append(op.get(), config->name);
    vbuf_append(op.get(), " function ");
    vbuf_append(op.get(), plugin_function_name(function));
    vbuf_append(op.get(), ", including queueing time");
    profiling_complete(&prof, op.get());
    profiling_release(&prof);
  }
  return rc;
}

// The request is a member of a larger Handover, found again through responseq. It must therefore
// be released with pluginrequest_free, not ovk_free.
pluginrequest_t *pluginrequest_create(void) {
  auto h = new Handover;
  h->req.responseq = h;
  h->req.still_waiting_lock = h;
  h->req.still_waiting = 1;
  return &h->req;
}

// A shallow copy with a handover of its own: both requests point to the same objects, and no
// reference is added for qe. ccarg, route, route_data and ci are left out because
// pluginrequest_free would release them once per request. If the original is detached, the copy
// must not be used after the original is freed.
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request) {
  if (!request) return nullptr;
  pluginrequest_t *copy = pluginrequest_create();
  copy->function = request->function;
  copy->cc = request->cc;
  copy->qe = request->qe;
  copy->result = request->result;
  copy->handle = request->handle;
  copy->strings = request->strings;
  copy->vbuf = request->vbuf;
  copy->option = request->option;
  copy->value1 = request->value1;
  copy->value2 = request->value2;
  copy->dlrinfo = request->dlrinfo;
  return copy;
}

void pluginrequest_free(pluginrequest_t *request) {
  if (!request) return;
  auto h = static_cast<Handover *>(request->responseq);
  ovk_free(request->ccarg);
  ovk_free(request->route);
  ovk_free(request->route_data);
  connectorinfo_clear(&request->ci);
  // Only a detached request owns these objects; otherwise they are still the caller's.
  if (h->detached) {
    if (h->caller_vbuf) vbuf_destroy(request->vbuf);
    if (h->owns_strings) pbuf_free(request->strings);
    if (h->owns_option) dorv_option_free(const_cast<dorv_option_t *>(request->option));
    if (h->caller_dlr) dlrinfo_free(request->dlrinfo);
    if (h->holds_qe) qe_unref(request->qe);
  }
  // Ends the request too, which lies inside the handover, along with the message text its report
  // pointed to.
  delete h;
}

pluginresponse_t *pluginresponse_create(void) {
  return static_cast<pluginresponse_t *>(ovk_calloc(1, sizeof(pluginresponse_t)));
}

void pluginresponse_free(pluginresponse_t *response) {
  if (!response) return;
  // Texts and lists may come from a plug-in's own malloc: ovk_free is free.
  ovk_free(response->errormessage);
  ovk_free(response->route);
  ovk_free(response->route_data);
  if (response->data) {
    // Each entry of data is itself a list, a row, so the list needs a function that frees rows. It
    // is set here whatever the plug-in had put there.
    response->data->func_free = [](void *p) { pbuf_free(static_cast<pbuf_t *>(p)); };
    pbuf_free(response->data);
  }
  if (response->data2) {
    // NULL makes pbuf_free use ovk_free on each name. A list taken over by make_result is already
    // NULL in the response and is not seen here.
    response->data2->func_free = nullptr;
    pbuf_free(response->data2);
  }
  ovk_free(response);
}

// `func` runs with the registry's lock held, and the lock is not recursive: calling plugin_find or
// another function that takes it from there would block forever.
void plugin_foreach(void (*func)(http_pluginconfig_t *, void *), void *arg) {
  if (!func) return;
  Registry &r = registry();
  kyt::MutexLock g(&r.lock);
  for (http_pluginconfig_t *p : r.plugins) func(p, arg);
}

// The registry's lock is held here as well, so the same limits apply to `func`.
void plugin_foreach_ro(void (*func)(const http_pluginconfig_t *, void *), void *arg) {
  if (!func) return;
  Registry &r = registry();
  kyt::MutexLock g(&r.lock);
  for (const http_pluginconfig_t *p : r.plugins) func(p, arg);
}

void plugin_foreach_connector(const char *names, void (*func)(connector_t *, void *), void *arg) {
  if (!func) return;
  // No names means every connector not marked as removed. The walk uses a copy of the list, which
  // is freed afterwards.
  if (!names || !*names) {
    pbuf_t *all = connectors_copy();
    for (int i = 0; i < pbuf_size(all); i++) {
      auto c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (!(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) func(c, arg);
    }
    pbuf_free(all);
    return;
  }
  // Commas and white space both separate, in any number: "a, b" gives "a" and "b".
  auto sep = [](char ch) {
    return ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
  };
  const char *p = names;
  while (*p) {
    while (*p && sep(*p)) p++;
    const char *start = p;
    while (*p && !sep(*p)) p++;
    // Reached with an empty word when separators end the text; the outer loop then stops.
    if (p == start) continue;
    const std::string name(start, p);
    // Unknown names are passed over silently, and a name listed twice is called twice.
    if (connector_t *c = connector_getbyname(name.c_str())) func(c, arg);
  }
}

// The pointer is into the registry's string, so it holds only until the program is set again or
// plugin_shutdown clears it.
const char *plugin_perl_server(void) {
  const std::string &s = registry().perl_server;
  return s.empty() ? nullptr : s.c_str();
}

void plugin_set_perl_server(const char *program) {
  registry().perl_server = program ? program : "";
}

http_pluginconfig_t *plugin_add_local(const char *name, uint64_t functions, plugin_func_t func,
                                      void *object, int instances) {
  if (!name || !func) return nullptr;
  Registry &r = registry();
  http_pluginconfig_t *config;
  {
    kyt::MutexLock g(&r.lock);
    // A name already taken is refused with NULL; the existing plug-in is not changed.
    if (find_locked(name)) return nullptr;
    config = http_pluginconfig_create(nullptr, nullptr, nullptr);
    config->queue = pluginq_create(name);
    config->name = config->queue->name;
    config->lang = HTTP_PLUGIN_LANG_C;
    pluginq_t *q = config->queue;
    q->instances = instances;
    // Bit n stands for function n. With bits 20 and 22 set, funcs[20] and funcs[22] both get
    // `func`; bit 0 and bits above PLUGIN_DB_APPENDID are ignored.
    for (int n = 1; n <= PLUGIN_DB_APPENDID; n++) {
      if (functions >> n & 1) {
        q->funcs[n] = func;
        config->functions |= uint64_t{1} << n;
      }
    }
    // The caller's object serves as the plug-in's configuration and is marked as already made.
    q->config = object;
    q->config_made = 1;
    r.plugins.push_back(config);
    r.local.push_back(config);
  }
  // Started after the registry's lock is released and the plug-in is complete; the reload signal
  // follows once there are threads to take it.
  kyt::plugin::start_threads(config);
  kyt::plugin::signal_reload(config);
  return config;
}

void plugin_remove_local(void) {
  Registry &r = registry();
  std::vector<http_pluginconfig_t *> local;
  {
    kyt::MutexLock g(&r.lock);
    // Swapping empties the list, so a second call finds nothing to stop.
    local.swap(r.local);
  }
  for (http_pluginconfig_t *p : local) {
    if (!kyt::plugin::stop_one(p)) continue;  // a worker still runs in it: leave it
    {
      // By now its workers have stopped. It leaves the registry before its threads are forgotten
      // and its memory is freed, so that no lookup can return it afterwards.
      kyt::MutexLock g(&r.lock);
      std::erase(r.plugins, p);
    }
    kyt::plugin::forget_threads(p);
    http_pluginconfig_free(p);
  }
  // An ended worker returns just after its last touch; once it has, its thread is joined here,
  // so a test program that ends next leaves no thread unjoined.
  xpause(kyt::plugin::timing.stop_pause_ms.load());
  ovkthread_joinzombies();
}

void plugin_stop_all(void) {
  Registry &r = registry();
  std::vector<http_pluginconfig_t *> all;
  {
    kyt::MutexLock g(&r.lock);
    // Works on a copy so that the registry's lock is not held while workers are being stopped. The
    // plug-ins stay registered; plugin_shutdown frees them.
    all = r.plugins;
  }
  for (http_pluginconfig_t *p : all) kyt::plugin::stop_one(p);
}

void plugin_shutdown(void) {
  Registry &r = registry();
  std::vector<http_pluginconfig_t *> all;
  {
    kyt::MutexLock g(&r.lock);
    // Lookups find nothing from here on. The local list is emptied with it, as its pointers would
    // otherwise outlive the plug-ins.
    all.swap(r.plugins);
    r.local.clear();
  }
  for (http_pluginconfig_t *p : all) {
    // A plug-in for which forget_threads gives false is left allocated rather than freed.
    if (kyt::plugin::forget_threads(p)) http_pluginconfig_free(p);
  }
  r.perl_server.clear();
}

}  // extern "C"
