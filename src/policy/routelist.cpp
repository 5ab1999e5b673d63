// Route targets of routing lists, keyword sessions and concatenation routing.
#include <atomic>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/url.h"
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

}  // extern "C"

// TODO(stand-in): routing lists route nothing yet (see routelisttype.h).
namespace {
std::atomic<routelist_script_t> routelist_script{nullptr};
}  // namespace

extern "C" {

void routelist_set_script(routelist_script_t script) { routelist_script.store(script); }

struct connector_s *routelist_route(struct connectorchild_s *cc, struct routelist_s *list, QE *qe,
                                    int *err) {
  if (err) *err = 0;
  routelist_script_t script = routelist_script.load();
  return script ? script(cc, list, qe, err) : nullptr;
}
struct routelist_s *routelist_load(struct routelist_s *, const char *) {
  return nullptr;
}
void routelist_loadall(void) {}
const char *routelist_filename(const struct routelist_s *) { return nullptr; }
struct connector_s *cmr_route(struct connectorchild_s *, QE *) {
  return nullptr;
}
void cmr_add(QE *, struct connector_s *, struct connector_s *) {}
struct filterlist_s *filterlist_findbyname(const char *) {
  return nullptr;
}

}  // extern "C"
