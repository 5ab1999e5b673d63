// The configuration pass: the pass over all CONNECTOR sections, the setters the steps share and the
// checks of a keyword's direction and protocol. The steps of one section are connectorsection.cpp.
#include "connector/connectorcreate.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorgroup.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

using kyt::connector::name_of;

// The process-wide values of the general keys; written by the pass while the threads are paused.
std::mutex general_lock;
std::string general_routedlr;  // guarded by general_lock
// Whether general_routedlr is set, read without the lock: every receipt asks, and mostly none is.
std::atomic<bool> general_routedlr_set{false};
std::atomic<int> general_logdb{0};
std::atomic<int> general_noexpire{0};

// The section's text of `key` when present (an empty value counts).
bool text_of(conf_section_t *section, conf_name_t key, std::string *out) {
  return kyt::connector::section_text(section, key, out);
}

// A general key's first value as text.
std::string general_text(dynconf3_t *conf, conf_name_t key) {
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, key, &v);
  std::string out(vbuf_notnull(v), v ? v->len : 0);
  vbuf_destroy(v);
  return out;
}

void set_vbuf(vbuf_t *v, const std::string &text) {
  vbuf_init(v);
  vbuf_append2(v, text.data(), static_cast<int>(text.size()));
}

// A section met by the store's iterator, applied after it let go of the configuration lock.
struct Met {
  std::string name;
  conf_section_t *section;
};

}  // namespace

extern "C" {

void creation_init(creation_t *cr) {
  if (!cr) return;
  std::memset(cr, 0, sizeof *cr);
  for (vbuf_t *v :
       {&cr->logdb_events, &cr->ssl_keyfile, &cr->ssl_password, &cr->perl_server, &cr->vbuf}) {
    vbuf_init0(v);
  }
}

int connector_pass_general_text(const creation_t *cr, conf_name_t key, vbuf_t *out) {
  if (out) vbuf_truncatehead(out, vbuf_length(out));
  if (!cr || !cr->dc3) return 0;
  const std::string text = general_text(cr->dc3, key);
  if (out) vbuf_append2(out, text.data(), static_cast<int>(text.size()));
  // The store gives no difference between an empty value and none: an empty text is no value.
  return text.empty() ? 0 : 1;
}

void creation_clear(creation_t *cr) {
  if (!cr) return;
  for (vbuf_t *v :
       {&cr->logdb_events, &cr->ssl_keyfile, &cr->ssl_password, &cr->perl_server, &cr->vbuf}) {
    vbuf_freeptr(v);
  }
}

char *connector_general_routedlr(void) {
  if (!general_routedlr_set.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> guard(general_lock);
  return general_routedlr.empty() ? nullptr : xstrdup(general_routedlr.c_str());
}

int connector_general_logdb(void) { return general_logdb.load(std::memory_order_relaxed); }

int connector_general_noexpire(void) { return general_noexpire.load(std::memory_order_relaxed); }

void connector_set_general_noexpire(int noexpire) {
  general_noexpire.store(noexpire ? 1 : 0, std::memory_order_relaxed);
}

int connector_need_met(const connector_driver_t *driver, conf_name_t key, uint32_t need) {
  if (need == CONNECTOR_NEED_ANY) return 1;
  if (!driver) return 0;
  if (need & CONNECTOR_NEED_LISTED) return connector_driver_accepts(driver, key);
  const uint32_t caps = need & ~CONNECTOR_NEED_WITHOUT;
  if (need & CONNECTOR_NEED_WITHOUT) return (driver->caps & caps) == 0;
  return (driver->caps & caps) != 0;
}

int connector_valid_option(creation_t *cr, conf_name_t key, const char *name, int inout,
                           uint32_t need) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return 0;
  if (!name) name = "";
  const char *cname = name_of(c);
  if (inout == CONNECTOR_OPTION_OUT && c->type == CONNECTOR_TYPE_INCOMING) {
    C_LOG(c, XLOG_ERROR,
          "%s: connector `%s' has option `%s', which can only be used with outgoing connectors\n",
          __func__, cname, name);
  } else if (inout == CONNECTOR_OPTION_IN && c->type == CONNECTOR_TYPE_OUTGOING) {
    C_LOG(c, XLOG_ERROR,
          "%s: connector `%s' has option `%s', which can only be used with incoming connectors\n",
          __func__, cname, name);
  } else if (!connector_need_met(c->driver, key, need)) {
    const std::string names = kyt::connector::driver_names(
        [key, need](const connector_driver_t *d) {
          return (d->caps & CONNECTOR_DRIVER_LISTED) && connector_need_met(d, key, need);
        },
        " and ", " and ", true);
    C_LOG(c, XLOG_ERROR,
          "%s: connector `%s' has option `%s', which can only be used with the protocols %s\n",
          __func__, cname, name, names.c_str());
  } else {
    return 1;
  }
  if (cr->test) cr->rc = -1;
  return 0;
}

int connector_outok(connector_t *c, const char *keyword) {
  if (c && c->type != CONNECTOR_TYPE_INCOMING) return 1;
  C_LOG(c, XLOG_WARNING,
        "%s: %s only used for outgoing connectors, connectorname %s, ignoring...\n", __func__,
        keyword ? keyword : "", name_of(c));
  return 0;
}

/* ---- Setters ---- */

void connector_update_if_set(conf_section_t *section, conf_name_t key, int32_t *value) {
  int found = 0;
  const long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
  if (found && value) *value = static_cast<int32_t>(v);
}

void connector_set_flag(conf_section_t *section, conf_name_t key, int32_t *flags, int32_t bit) {
  int found = 0;
  const long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
  if (!found || !flags) return;
  if (v > 0) {
    *flags |= bit;
  } else {
    *flags &= ~bit;
  }
}

int connector_set_flag2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        uint32_t need, int32_t *flags, int32_t bit) {
  int found = 0;
  const long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
  if (!found || !connector_valid_option(cr, key, dynconf3_get_keyname(key), inout, need)) return 0;
  if (v > 0) {
    *flags |= bit;
  } else {
    *flags &= ~bit;
  }
  return 1;
}

int connector_set_int2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                       uint32_t need, int32_t *value) {
  int found = 0;
  const long v = dynconf3_section_get_long_value_or_empty(section, key, 0, &found);
  if (!found || !connector_valid_option(cr, key, dynconf3_get_keyname(key), inout, need)) return 0;
  *value = static_cast<int32_t>(v);
  return 1;
}

int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t *value) {
  std::string t;
  if (!text_of(section, key, &t)) return 0;
  set_vbuf(value, t);
  return 1;
}

int connector_set_vbuf2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        uint32_t need, vbuf_t *value) {
  std::string t;
  if (!text_of(section, key, &t)) return 0;
  if (!connector_valid_option(cr, key, dynconf3_get_keyname(key), inout, need)) {
    vbuf_init(value);
    return 0;
  }
  set_vbuf(value, t);
  return 1;
}

int connector_set_string(conf_section_t *section, creation_t *, conf_name_t key, char **value) {
  std::string t;
  const bool found = text_of(section, key, &t);
  kyt::connector::set_text(*value, found ? t.c_str() : nullptr);
  return found ? 1 : 0;
}

int connector_set_string2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          uint32_t need, char **value) {
  std::string t;
  if (!text_of(section, key, &t)) return 0;
  if (!connector_valid_option(cr, key, dynconf3_get_keyname(key), inout, need)) return 0;
  kyt::connector::set_text(*value, t.c_str());
  return 1;
}

int connector_set_option(conf_section_t *section, creation_t *cr, conf_name_t key, int keyword) {
  std::string t;
  if (!cr || !text_of(section, key, &t)) return 0;
  connector_option_add(cr->connector, keyword, t.c_str());
  return 1;
}

int connector_set_option2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          uint32_t need, int keyword) {
  std::string t;
  if (!cr || !text_of(section, key, &t)) return 0;
  if (!connector_valid_option(cr, key, dynconf3_get_keyname(key), inout, need)) return 0;
  connector_option_add(cr->connector, keyword, t.c_str());
  return 1;
}

void connector_set_foption(conf_section_t *section, creation_t *cr, conf_name_t key, int keyword) {
  std::string t;
  if (cr && text_of(section, key, &t)) connector_foption_add(cr->connector, keyword, t.c_str());
}

/* ---- The pass ---- */

int connector_createall(struct dynconf3_s *conf, int update, int test) {
  // Without a store every connector would count as removed: nothing is changed.
  if (!conf) {
    xlog(XLOG_ERROR, "%s: no configuration to apply\n", __func__);
    return 1;
  }
  creation_t cr;
  creation_init(&cr);
  cr.update = update;
  cr.test = test;
  cr.now = xgetsecs2(__func__);
  cr.dc3 = conf;

  // The connectors known before the pass: those whose section is gone are marked removed once
  // the sections are applied (below).
  pbuf_t *known = connectors_copy();

  const std::string routedlr = general_text(conf, CONF_ROUTEDLR);
  cr.connectorlogdb = dynconf3_get_long_value(conf, CONF_CONNECTORLOGDB, 0) > 0;
  {
    std::lock_guard<std::mutex> guard(general_lock);
    general_routedlr = routedlr;
    general_routedlr_set.store(!routedlr.empty(), std::memory_order_release);
  }
  general_logdb.store(cr.connectorlogdb, std::memory_order_relaxed);
  connector_set_general_noexpire(dynconf3_get_long_value(conf, CONF_NOEXPIRE, 0) > 0);
  const auto limit = [conf](conf_name_t key) {
    return static_cast<int>(std::min<long>(dynconf3_get_long_value(conf, key, -1), INT32_MAX));
  };
  connectors_set_maxtotalqueuesize(limit(CONF_MAXTOTALQUEUESIZE),
                                   limit(CONF_MAXTOTALQUEUESIZE_SOFT));
  set_vbuf(&cr.logdb_events, general_text(conf, CONF_LOGDB_EVENTS));
  cr.pdulog = dynconf3_get_long_value(conf, CONF_PDULOG, 0) > 0;
  cr.pdulogdb = dynconf3_get_long_value(conf, CONF_PDULOGDB, 0) > 0;
  cr.disable_messagebody =
      static_cast<int>(dynconf3_get_long_value(conf, CONF_DISABLE_MESSAGEBODY, 0));
  if (cr.disable_messagebody) {
    xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", __func__);
  }
  cr.disable_messageoption =
      static_cast<int>(dynconf3_get_long_value(conf, CONF_DISABLE_MESSAGEOPTION, 0));
  if (cr.disable_messageoption) {
    xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", __func__);
  }
  set_vbuf(&cr.ssl_keyfile, general_text(conf, CONF_SSL_KEYFILE));
  set_vbuf(&cr.ssl_password, general_text(conf, CONF_SSL_PASSWORD));
  cr.ssl_min_proto = static_cast<int>(dynconf3_get_long_value(conf, CONF_SSL_MIN_PROTO, 0));
  set_vbuf(&cr.perl_server, general_text(conf, CONF_PERL_SERVER));
  cr.log_names = dynconf3_get_long_value(conf, CONF_CONNECTORLOG_NAMES, 0) > 0;
  xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", __func__, routedlr.c_str(),
       cr.connectorlogdb ? "yes" : "no");

  // The iterator holds the configuration lock while it calls back, and the steps call readers
  // that take it: the sections are collected first and applied after, in file order.
  std::vector<Met> met;
  dynconf3_foreach_section(
      conf, CONF_SECTION_CONNECTOR,
      [](const char *name, conf_section_t *section, void *arg) {
        static_cast<std::vector<Met> *>(arg)->push_back(Met{name ? name : "", section});
      },
      &met);
  for (const Met &m : met) connector_createone(m.name.c_str(), m.section, &cr);

  // A known connector without a section loses its instances and counts as removed. Marked only
  // after the sections, never for the length of the pass: the instances a refresh lets run
  // (incoming ones waiting for a client) would read their connector as removed meanwhile and end,
  // dropping the client they had just accepted. Its driver library goes with its old
  // configuration, once the last thread that reads that configuration has let go of it.
  std::set<connector_t *> configured;
  for (const Met &m : met) {
    if (dynconf3_section_get_long_value_without_inheritance(m.section, CONF_CONNECTOR_VIRTUAL, 0) >
        0) {
      continue;
    }
    if (connector_t *c = connector_getbyname2(m.name.c_str(), 1)) configured.insert(c);
  }
  for (int i = 0; i < pbuf_size(known); i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(known, i));
    if (!configured.count(c)) connector_reset_instances(c);
  }
  pbuf_free(known);

  connector_reroute_if_needed();
  if (connectorgroup_create_all(conf, test) != 0) cr.rc = -1;
  connectors_check_references(&cr.rc);

  int result = 0;
  if (cr.rc == -1 && test) {
    if (update) {
      xlog(XLOG_ERROR,
           "Could not create one or more connectors.\nCheck your configuration for errors, "
           "\"kytd -verify\".\n");
    } else {
      xlog(XLOG_ERROR,
           "Could not create one or more connectors.\nServer not started.\nCheck your "
           "configuration for errors, \"kytd -verify\".\nCould it be that kytd is already "
           "running?\n");
    }
    xlog(XLOG_CRITICAL, "kytd: Not able to create connectors.\n");
    result = 1;
  } else {
    orphans_reroute();
    for (int i = 0; i < connector_driver_count(); i++) {
      const connector_driver_t *d = connector_driver_at(i);
      if (d->after_pass) d->after_pass();
    }
  }
  creation_clear(&cr);
  return result;
}

}  // extern "C"
