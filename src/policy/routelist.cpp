// Route targets of routing lists, keyword sessions and concatenation routing.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/refcount.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "policy/kwsession.h"
#include "policy/routelisttype.h"

namespace {

void free_option(void *o) { dorv_option_free(static_cast<dorv_option_t *>(o)); }

}  // namespace

extern "C" {

routetarget_t *routetarget_create(void) {
  auto t = static_cast<routetarget_t *>(ovk_calloc(1, sizeof(routetarget_t)));
  t->lock = mutex_create();
  t->outs = pbuf_create(2, 0, PBUF_NOFREE);
  vbuf_init0(&t->username);
  return t;
}

void routetarget_free(routetarget_t *t) {
  if (!t) return;
  mutex_destroy(t->lock);
  pbuf_free(t->outs);
  url_free(t->url);
  ovk_free(t->pluginarg);
  vbuf_freeptr(&t->username);
  pbuf_free(t->options);
  ovk_free(t);
}

int rle_addout(routetarget_t *t, const char *name, const char *filename) {
  if (!t || !name) return 0;
  connector_t *c = connector_getbyname(name);
  if (!c) {
    if (filename) {
      xlog(XLOG_WARNING, "%s: route target connector `%s' not found in file `%s', ignored\n",
           __func__, name, filename);
    } else {
      xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", __func__, name);
    }
    return 0;
  }
  if (t->group) {
    if (filename) {
      xlog(XLOG_WARNING,
           "%s: route target in file `%s' already contains a group, can't add individual "
           "connector `%s'\n",
           __func__, filename, name);
    } else {
      xlog(XLOG_WARNING,
           "%s: route target already contains a group, can't add individual connector `%s'\n",
           __func__, name);
    }
    return 0;
  }
  pbuf_append(t->outs, c);
  xlog(XLOG_DEBUG, "%s: added connector `%s', list size now %d\n", __func__, name,
       pbuf_size(t->outs));
  return 0;
}

void routetarget_addoption0(routetarget_t *t, dorv_option_t *o) {
  if (!o) return;
  if (!t) {
    dorv_option_free(o);
    return;
  }
  if (!t->options) t->options = pbuf_create(4, 0, free_option);
  pbuf_append(t->options, o);
}

routetarget_t *routetarget_dup(const routetarget_t *target) {
  routetarget_t *t = routetarget_create();
  if (!target) return t;
  for (int i = 0; i < pbuf_size(target->outs); i++)
    pbuf_append(t->outs, pbuf_getat(target->outs, i));
  vbuf_appendbuf(&t->username, &target->username);
  for (int i = 0; i < pbuf_size(target->options); i++) {
    auto o = static_cast<const dorv_option_t *>(pbuf_getat(target->options, i));
    if (o) routetarget_addoption0(t, dorv_option_dup(o));
  }
  return t;
}

void routelist_out_add(routetarget_t *target, const char *names, const char *filename) {
  if (!target) return;
  pbuf_clear(target->outs);
  std::string_view rest(names ? names : "");
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string name(rest.substr(0, comma));
    rle_addout(target, name.c_str(), filename);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

}  // extern "C"

namespace {

std::atomic<routelist_script_t> routelist_script{nullptr};

mutex_t routelist_lock = {PTHREAD_MUTEX_INITIALIZER};
// File name as configured -> its list; guarded by routelist_lock.
std::map<std::string, routelist_t *> *routelists = nullptr;
routelist_t *globalroutelist = nullptr;  // guarded by routelist_lock

// REQUIRES: routelist_lock held.
routelist_t *registered(const char *filename) {
  if (!routelists) routelists = new std::map<std::string, routelist_t *>;
  routelist_t *&slot = (*routelists)[filename];
  if (!slot) {
    slot = static_cast<routelist_t *>(ovk_calloc(1, sizeof(routelist_t)));
    slot->filename = xstrdup(filename);
    slot->lock = mutex_create();
    slot->lines = refcounter_create(nullptr, nullptr);
  }
  return slot;
}

}  // namespace

extern "C" {

int routelist_init(int init_kwsessions) { return init_kwsessions ? kwsessions_init() : 0; }

void routelist_shutdown(void) {
  kyt::MutexLock guard(&routelist_lock);
  if (routelists) {
    for (auto &[name, list] : *routelists) {
      refcounter_free(list->lines);
      mutex_destroy(list->lock);
      ovk_free(list->filename);
      ovk_free(list);
    }
  }
  delete routelists;
  routelists = nullptr;
  globalroutelist = nullptr;
}

routelist_t *routelist_load(routelist_t *, const char *filename) {
  if (!filename) return nullptr;
  kyt::MutexLock guard(&routelist_lock);
  return registered(filename);
}

int routelist_loadall(void) { return 1; }
int routelist_loadit(routelist_t *) { return 1; }

void routelist_refresh(struct dynconf3_s *conf) {
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(conf, CONF_ROUTING, &name);
  routelist_t *list = vbuf_length(name) ? routelist_load(nullptr, vbuf_notnull(name)) : nullptr;
  vbuf_destroy(name);
  kyt::MutexLock guard(&routelist_lock);
  globalroutelist = list;
}

const char *routelist_filename(const routelist_t *list) { return list ? list->filename : nullptr; }

void routelist_set_script(routelist_script_t script) { routelist_script.store(script); }

struct connector_s *routelist_route(struct connectorchild_s *cc, routelist_t *list, QE *qe,
                                    int *err) {
  routelist_script_t script = routelist_script.load();
  return script ? script(cc, list, qe, err) : nullptr;
}
void routelist_apply_target(struct connectorchild_s *, QE *, routetarget_t *) {}
struct connector_s *rle_getnext(routetarget_t *, QE *, int *) {
  return nullptr;
}

}  // extern "C"
