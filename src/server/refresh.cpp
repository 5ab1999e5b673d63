// Applying a configuration to the running server (first at start, then on every refresh or
// reload), the selection of each store's back-end, and the kyt.xml export.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/failure.h"
#include "connector/routelog.h"
#include "connector/security.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/refcount.h"
#include "foundation/settings.h"
#include "foundation/vbuf.h"
#include "message/dbconfig.h"
#include "message/dbprofile.h"
#include "message/qe-db.h"
#include "plugin/plugin.h"
#include "policy/accesstype.h"
#include "policy/credit.h"
#include "policy/dlrtype.h"
#include "policy/filter.h"
#include "policy/kwsession.h"
#include "policy/kwstore.h"
#include "policy/routelisttype.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"
#include "policy/service.h"
#include "policy/throttling.h"
#include "server/kytd.h"
#include "server/kytdpriv.h"

namespace {

// One refresh at a time, whoever asks (the main thread, a DORV or HTTP session), and never beside
// the sweeps: each later request waits for the one before.
std::mutex refresh_lock;

// SERVERNAME and DEFAULT_CHARGE: sessions read them while a refresh replaces them.
refcounter_t *servername_holder = nullptr;
refcounter_t *default_charge_holder = nullptr;
// Lets make_holders run its body once, whichever thread comes first, so the two pointers above
// never change after they are set.
std::once_flag holders_made;
// Atomic because kytd_disable_credits reads it without taking refresh_lock, possibly while a
// refresh stores a new value.
std::atomic<int> disable_credits{0};

// Handed to the refcounter with each text. It must match the `new std::string` in make_holders and
// apply_settings.
void free_text(void *p) { delete static_cast<std::string *>(p); }

void make_holders() {
  // Readers call this too, so a session that asks before the first refresh gets "KYT" and "0.0001"
  // instead of a null holder.
  std::call_once(holders_made, [] {
    servername_holder = refcounter_create(new std::string("KYT"), free_text);
    default_charge_holder = refcounter_create(new std::string("0.0001"), free_text);
  });
}

// Copies the text while holding a reference, so a refcounter_set at the same moment cannot free it
// under the reader. A missing object gives an empty string, and text that is too long is cut: with
// size 4, "KYT1" becomes "KYT".
void copy_held(refcounter_t *h, char *out, size_t size) {
  if (!out || size == 0) return;
  void *object = nullptr;
  refobj_t *r = h ? refcounter_get(h, &object) : nullptr;
  const std::string *text = static_cast<const std::string *>(object);
  snprintf(out, size, "%s", text ? text->c_str() : "");
  // Released only after the copy, because `text` points into the referenced object.
  if (r) refobj_release(r);
}

// An unset key and an empty value both come back as an empty string, so callers test empty() once
// and then put in their own default. The length comes from the vbuf, not from a terminating zero.
std::string general_text(dynconf3_t *conf, conf_name_t key) {
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, key, &v);
  std::string out(vbuf_notnull(v), v ? static_cast<size_t>(v->len) : 0);
  vbuf_destroy(v);
  return out;
}

// On a refresh, server_refresh calls this only while the connectors are paused, so no running
// instance sees half of the old settings and half of the new ones.
void apply_settings(dynconf3_t *conf) {
  make_holders();
  std::string name = general_text(conf, CONF_SERVERNAME);
  // The whole object is swapped and never edited in place: copy_held reads either the old name or
  // the new one, not a mixture.
  refcounter_set(servername_holder, new std::string(name.empty() ? "KYT" : name), free_text);

  orphans_refresh(conf);
  dlr_refresh(conf);
  kwstore_refresh(conf);
  routelog_refresh(conf);
  routelist_refresh(conf);
  // Comes after routelist_refresh, so that rerouting works with the new route lists and not the
  // old ones.
  orphans_reroute();

  security_refresh(conf);

  // An unset limit is passed on as -1, which keeps it distinct from a configured 0.
  connectors_set_maxtotalqueuesize(
      static_cast<int>(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE, -1)),
      static_cast<int>(dynconf3_get_long_value(conf, CONF_MAXTOTALQUEUESIZE_SOFT, -1)));
  filterlists_refresh();

  // Only a value above zero turns credits off; unset, 0 and negative values leave them on.
  const int no_credits = dynconf3_get_long_value(conf, CONF_DISABLE_CREDITS, 0) > 0;
  if (no_credits) xlog(XLOG_DEBUG, "%s: disabling user credits\n", "server_refresh");
  disable_credits = no_credits;
  std::string charge = general_text(conf, CONF_DEFAULT_CHARGE);
  // The fallback is put in before the check. Removing DEFAULT_CHARGE from the configuration
  // therefore resets the charge to 0.0001, while a malformed value leaves the earlier charge in
  // force.
  if (charge.empty()) charge = "0.0001";
  // The charge goes into balance statements: only a decimal amount of zero or more is taken, and
  // in its canonical form.
  amount_t amount;
  // The parse has to come first, since amount_cmp needs the `amount` it fills in. A value of "-1"
  // passes the parse but is refused for being below zero.
  if (amount_parseptr(&amount, charge.c_str()) != 0 || amount_cmp(&amount, 0, 0) < 0) {
    xlog(XLOG_ERROR, "%s: DEFAULT_CHARGE `%s' is not an amount; the previous value is kept\n",
         "server_refresh", charge.c_str());
  } else {
    kyt::Vbuf text;
    vbuf_appendamount(text.get(), amount);
    refcounter_set(default_charge_holder, new std::string(text.str()), free_text);
  }
  connector_set_general_noexpire(dynconf3_get_long_value(conf, CONF_NOEXPIRE, 0) > 0);
  connector_set_refresh_sleep(
      static_cast<int>(dynconf3_get_long_value(conf, CONF_REFRESH_SLEEP, 0)));
  throttle_set_warning_limit(
      static_cast<int>(dynconf3_get_long_value(conf, CONF_THROTTLE_WARNING_LIMIT, 10)));
  foundation_settings_t s;
  foundation_settings_load(&s, conf);
  profiling_configure_from(&s);
  foundation_settings_free(&s);
  xlog(XLOG_DEBUG2, "%s: using profiling threshold %.06f\n", "server_refresh",
       profiling_threshold());
}

}  // namespace

extern "C" {

// Not recursive: a thread that holds this lock must not call kytd_refresh, which takes the same
// mutex and would wait for itself.
void kytd_refresh_lock(void) { refresh_lock.lock(); }
void kytd_refresh_unlock(void) { refresh_lock.unlock(); }

void kytd_servername(char *out, size_t size) {
  make_holders();
  copy_held(servername_holder, out, size);
}

void kytd_default_charge(char *out, size_t size) {
  make_holders();
  copy_held(default_charge_holder, out, size);
}

int kytd_disable_credits(void) { return disable_credits.load(); }

// Empties the holders but keeps them. The once flag is already spent, so the defaults do not come
// back, and a later kytd_servername gives empty text. Without holders there is nothing to do.
void kytd_free_settings(void) {
  if (!servername_holder) return;
  refcounter_set(servername_holder, nullptr, nullptr);
  refcounter_set(default_charge_holder, nullptr, nullptr);
}

// Fills a new store and makes it the active one only when server_refresh returns 0; otherwise the
// store is discarded and the old one stays active. Returns 1 when no store could be made, else the
// code of server_refresh, such as 17 when the connectors could not be paused.
int kytd_refresh(int closeall, struct connectorchild_s *initiator) {
  std::lock_guard<std::mutex> guard(refresh_lock);
  dynconf3_t *conf = dynconf3_new();
  if (!conf) return 1;
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  // Passed by address because reading configuration from the database may replace the store. From
  // here on `conf` is whatever server_refresh left there, which is why it is tested before the
  // discard.
  const int rc = server_refresh(&conf, 0, closeall, initiator);
  if (rc != 0) {
    if (conf) dynconf3_discard(conf);
  } else {
    dynconf3_use(conf);
  }
  if (profiling_enabled()) {
    vbuf_t op;
    vbuf_init0(&op);
    vbuf_append(&op, closeall ? "refreshing" : "reloading");
    vbuf_append(&op, " the configuration");
    if (initiator) {
      vbuf_append(&op, " on behalf of ");
      vbuf_append(&op, initiator->nameno ? initiator->nameno : "");
    }
    profiling_complete(&prof, &op);
    vbuf_freeptr(&op);
  }
  profiling_release(&prof);
  return rc;
}

// At first start only the settings are applied. On a refresh the order is pause, re-create the
// connectors, apply the settings, reload the database profiles, unpause. The caller owns the store
// before and after, and makes it active or discards it according to the result.
int server_refresh(dynconf3_t **pconf, int first, int closeall,
                   struct connectorchild_s *initiator) {
  static const char *const fn = "server_refresh";
  xlog(XLOG_INFO, "%s: started\n", fn);
  logserver_initvalues(*pconf);
  int result = 0;
  // Filled by connector_lockall, handed back to connector_unlockall to undo the pause, and freed
  // here afterwards.
  pbuf_t *paused = nullptr;
  bool apply = true;
  if (!first) {
    log_setlevels(*pconf, loglevelfromcmd, 0);
    if (closeall) {
      xlog(XLOG_DEBUG, "%s: close all\n", fn);
      connector_gentlecloseall(0, initiator);
      xlog(XLOG_DEBUG, "%s: all closed\n", fn);
    }
    if (!connector_lockall(initiator, &paused)) {
      // Applying the settings beside running instances would mix two configurations, and the
      // caller must not make the new store active either.
      xlog(XLOG_ERROR, "%s: could not pause every connector, configuration not applied\n", fn);
      // A non-zero result makes kytd_refresh discard the new store.
      result = 17;
      apply = false;
    } else {
      xlog(XLOG_DEBUG, "%s: re-create all\n", fn);
      result = update_connectors(pconf, 1, 0, 1);
      if (result != 0 || !*pconf) apply = false;
    }
  }
  if (apply) {
    // Read only now: update_connectors may have put another store in *pconf, and a copy taken
    // earlier would point to the replaced one.
    dynconf3_t *conf = *pconf;
    log_update_rotate_values(conf);
    throttling_init(conf);
    apply_settings(conf);
    ipaccess_refresh(conf);
    failure_init(conf);
    if (!first) {
      user_ops_reload();
      // New SERVICE sections, and new URLs and sizes of known ones; requests keep running.
      services_create_all(conf);
    }
  }
  if (!first) {
    if (*pconf) db_reloadall(*pconf);
    xlog(XLOG_DEBUG, "%s: unlock all\n", fn);
    // Reached after a failed connector_lockall or a failed re-creation too, so that connectors
    // already paused do not stay paused.
    connector_unlockall(initiator, paused);
    if (paused) pbuf_free(paused);
  }
  xlog(XLOG_DEBUG2, "%s: starting any new connector threads\n", fn);
  connector_start_threads();
  xlog(XLOG_INFO, "%s: done, return %d\n", fn, result);
  return result;
}

// Plug-ins come first, then satpools, then the connectors, so that a connector finds what it
// refers to already in place. The first failure ends the chain: 14 for loading plug-ins or
// creating satpools, 1 for starting plug-ins, else the result of connector_createall.
int update_connectors_and_deps(dynconf3_t *conf, int update, int testonly, int init_db) {
  if (plugin_createall(conf) == -1) {
    xlog(XLOG_CRITICAL, "kytd: Not able to load plugin libraries.\n");
    return 14;
  }
  if (plugins_start(conf) != 0) {
    xlog(XLOG_CRITICAL, "kytd: Not able to start plugin libraries, exiting.\n");
    return 1;
  }
  if (satpool_createall(conf, init_db) == -1) {
    xlog(XLOG_CRITICAL, "kytd: Not able to create satpools..\n");
    return 14;
  }
  return connector_createall(conf, update, testonly);
}

namespace {

// Carries the three switches through the single `void *arg` of the callback given to
// dynconf_update_from_db.
struct Apply {
  int update, testonly, init_db;
};

int apply_store(dynconf3_t *store, void *arg) {
  const auto *a = static_cast<const Apply *>(arg);
  return update_connectors_and_deps(store, a->update, a->testonly, a->init_db);
}

}  // namespace

int update_connectors(dynconf3_t **pconf, int update, int testonly, int init_db) {
  dynconf3_t *conf = *pconf;
  const long charcode = dynconf3_get_long_value(conf, CONF_DEFAULT_CHARCODE_TEXT, 0);
  xlog(XLOG_DEBUG, "%s: using internal charcode %ld (%s)\n", __func__, charcode,
       charset_name(static_cast<int>(charcode)));
  Apply a{update, testonly, init_db};
  // With DBCONFIG unset or not above zero the store is applied as it stands and *pconf does not
  // change. Otherwise dynconf_update_from_db gets `pconf` itself, so callers must read *pconf
  // again afterwards.
  if (dynconf3_get_long_value(conf, CONF_DBCONFIG, 0) <= 0) return apply_store(conf, &a);
  xlog(XLOG_DEBUG, "%s: Checking for new configuration in the database\n", __func__);
  return dynconf_update_from_db(pconf, apply_store, &a);
}

// Takes the name from `key`, then from BACKEND, then falls back to `def`. The words FILE, TC and
// LEVELDB are matched first, so a profile or service with such a name is not reached. BACKEND_NONE
// means that an error has been logged.
backend_t backend_from_key(dynconf3_t *conf, int key, backend_t def, dbprofile_t **profile,
                           service_t **service) {
  if (profile) *profile = nullptr;
  if (service) *service = nullptr;
  std::string name = general_text(conf, static_cast<conf_name_t>(key));
  if (name.empty()) name = general_text(conf, CONF_BACKEND);
  if (name.empty()) return def;
  if (name == "FILE" || name == "TC") return BACKEND_TC;
  if (name == "LEVELDB") return BACKEND_LEVELDB;
  // A match with a database profile ends the search with BACKEND_NONE, so a service of the same
  // name is not tried.
  if (profile) {
    dbprofile_t *p = db_findprofile(name.c_str());
    if (p) {
      if (p->type == DB_TYPE_MONGODB) {
        pipelog(1, XLOG_ERROR, "Backend MONGODB is not supported on this platform.\n");
      } else {
        pipelog(1, XLOG_CRITICAL, "kytd: DB type %s as storage backend is not supported\n",
                p->dbtype ? p->dbtype : "");
      }
      return BACKEND_NONE;
    }
  }
  // A caller that passes no `service` cannot get BACKEND_SERVICE; a service's name then ends in
  // the error below.
  if (service) {
    service_t *s = service_find(name.c_str());
    if (s) {
      *service = s;
      return BACKEND_SERVICE;
    }
  }
  pipelog(1, XLOG_CRITICAL, "kytd: Can't find storage profile `%s'\n", name.c_str());
  return BACKEND_NONE;
}

// Calls exactly one of the two installers and returns 0, or calls neither and returns -1.
int kyt_backend_set(dynconf3_t *conf, int key, backend_t def,
                    void (*install_service)(service_t *service),
                    void (*install)(backend_t backend)) {
  dbprofile_t *profile = nullptr;
  service_t *service = nullptr;
  const backend_t b = backend_from_key(conf, key, def, &profile, &service);
  if (b == BACKEND_NONE) return -1;
  if (!service) {
    install(b);
    return 0;
  }
  if (install_service) {
    install_service(service);
    return 0;
  }
  pipelog(1, XLOG_CRITICAL, "kytd: BACKEND %d does not support services\n", key);
  return -1;
}

// Writes into the current directory and returns 0, or 1 on failure. The <kyt> element around the
// records is the root that the importer in spooltree.cpp looks for.
int export_spool(void) {
  static const char *const fn = "export_spool";
  static const char *const name = "kyt.xml";
  xlog(XLOG_INFO, "%s: enter\n", fn);
  // Created exclusively: an existing file (or a link planted in its place) is never written.
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      xlog(XLOG_ERROR, "%s: file `%s' already exists\n", fn, name);
    } else {
      xlog(XLOG_ERROR, "%s: can't create `%s', errno=%d\n", fn, name, errno);
    }
    return 1;
  }
  FILE *f = fdopen(fd, "w");
  if (!f) {
    // A failed fdopen leaves the descriptor with the caller. Once it succeeds, fclose closes both.
    close(fd);
    unlink(name);
    xlog(XLOG_ERROR, "%s: can't create `%s', errno=%d\n", fn, name, errno);
    return 1;
  }
  fputs("<kyt>\n", f);
  qe_export(f);
  dlr_export(f);
  sat_export(f);
  kwsession_export(f);
  fputs("</kyt>\n", f);
  // Must be read before fclose, after which the stream may not be used. The fclose result matters
  // as well, since the last buffered data is written there and a full disk may show only then.
  const bool failed = ferror(f) != 0;
  const bool closed = fclose(f) == 0;
  if (failed || !closed) {
    xlog(XLOG_ERROR, "%s: writing `%s' failed, errno=%d\n", fn, name, errno);
    // Removes the incomplete file, which would also block the next export because O_EXCL refuses
    // an existing one.
    unlink(name);
    return 1;
  }
  return 0;
}

// Keyword sessions are loaded only after the sat database has opened; otherwise its error code is
// returned at once.
int load_sat_and_kwsession(void) {
  const int rc = sat_db_loadall();
  if (rc != 0) {
    pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
    return rc;
  }
  return kwsessions_load();
}
}
