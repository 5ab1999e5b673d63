// The start sequence of kytd, its housekeeping loop and its shutdown.
#include <errno.h>
#include <libxml/parser.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorstate.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/failure.h"
#include "connector/queue.h"
#include "connector/routelog.h"
#include "foundation/dns.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/proctitle.h"
#include "foundation/shm.h"
#include "foundation/threadtype.h"
#include "foundation/version.h"
#include "foundation/xtime.h"
#include "message/db.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/dynconf2.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/scts-db.h"
#include "message/seqno.h"
#include "message/service.h"
#include "message/wap.h"
#include "plugin/plugin.h"
#include "plugin/plugintype.h"
#include "policy/credit.h"
#include "policy/dlr-db.h"
#include "policy/dlrtype.h"
#include "policy/filter.h"
#include "policy/kwsession-db.h"
#include "policy/kwsession.h"
#include "policy/kwstore-db.h"
#include "policy/kwstore.h"
#include "policy/merge.h"
#include "policy/routelisttype.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"
#include "policy/throttling.h"
#include "server/drivers.h"
#include "server/kytd.h"
#include "server/kytdpriv.h"
#include "server/schema.h"
#include "server/spooltree.h"
#include "smsc/fesk.h"

namespace {

std::atomic<int> pass_ms{1000};
int expire_counter = 0;  // main thread only
std::atomic<long> sweeps_run{0};
bool startlock_made = false;
char *kytdir_text = nullptr;

constexpr const char kRelease[] = "8.0.10";

void release_startlock() {
  if (!startlock_made) return;
  startlock_made = false;
  mutex_unlock(&connector_startlock);
}

// Failing steps after the start lock exists release it on the way out.
int fail_locked() {
  release_startlock();
  return 1;
}

void count_plugin(const http_pluginconfig_t *config, void *arg) {
  if (config->lang == HTTP_PLUGIN_LANG_C && config->queue) {
    *static_cast<int *>(arg) += config->queue->instances;
  }
}

struct ThreadTally {
  int connectors = 0;
  int possible = 0;
};

// A connector of a protocol without a row runs nothing.
void count_connector(connector_t *c, ThreadTally *t) {
  if (!c->driver) return;
  t->connectors++;
  if (c->driver->threads) t->possible += c->driver->threads(c);
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

extern "C" {

int kytdrunmode = KYTD_MODE_SERVER;
int logstdout = 0;
int keeptty = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;
int for_testing = 0;
int pipefd[2] = {-1, -1};
int shmkey = 0;

void kytd_set_kytdir(char *dir) {
  ovk_free(kytdir_text);
  kytdir_text = dir;
}

void kytd_set_pass_ms(int ms) { pass_ms = ms > 0 ? ms : 1000; }
int kytd_expire_counter(void) { return expire_counter; }
long kytd_sweeps_run(void) { return sweeps_run.load(); }

void pipelog(int exitcode, int level, const char *format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (pipefd[1] >= 0) {
    char code[16];
    const int n = snprintf(code, sizeof code, "%d", exitcode);
    if (write(pipefd[1], code, static_cast<size_t>(n)) < 0) {
      // The parent is gone: the log still has it.
    }
  }
  xlog(level, "%s", text);
  if (logstdout) return;
  if (pipefd[1] >= 0) {
    if (write(pipefd[1], text, strlen(text)) < 0) {
      // As above.
    }
  } else {
    fputs(text, stdout);
    fflush(stdout);
  }
}

void count_threads(void) {
  int plugin_threads = 0;
  plugin_foreach_ro(count_plugin, &plugin_threads);
  ThreadTally tally;
  pbuf_t *all = connectors_copy();
  for (int i = 0; all && i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (c && !(c->flags2 & CONNECTOR_FLAG2_REMOVED)) count_connector(c, &tally);
  }
  if (all) pbuf_free(all);
  xlog(XLOG_DEBUG, "%s: found 1 main KYT thread\n", __func__);
  xlog(XLOG_DEBUG, "%s: found %d plugin thread%s\n", __func__, plugin_threads,
       plural(plugin_threads));
  xlog(XLOG_DEBUG, "%s: found %d connector thread%s\n", __func__, tally.connectors,
       plural(tally.connectors));
  xlog(XLOG_DEBUG, "%s: found 1 FESK watcher thread\n", __func__);
  const int base = 1 + plugin_threads + tally.connectors + 1;
  if (tally.possible > 0) {
    const int upper = base + tally.possible;
    xlog(XLOG_INFO, "%s: kytd will need between %d and %d thread%s\n", __func__, base, upper,
         plural(upper));
  } else {
    xlog(XLOG_INFO, "%s: kytd will need %d thread%s\n", __func__, base, plural(base));
  }
}

int run(dynconf3_t *conf) {
  const int mode = kytdrunmode;
  const bool server = mode == KYTD_MODE_SERVER;
  const bool verify = mode == KYTD_MODE_VERIFY;
  kytd_register_drivers();
  periodic_init();

  if (server && feskhelper_init() != 0) {
    pipelog(1, XLOG_CRITICAL, "Can't start the FESK helper\n");
    dynconf3_discard(conf);
    return 1;
  }
  if (plugin_createall(conf) == -1) {
    pipelog(1, XLOG_CRITICAL, "kytd: Not able to load plugin libraries, exiting.\n");
    dynconf3_discard(conf);
    return 1;
  }
  const backend_t seqno_backend =
      backend_from_key(conf, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr);
  if (seqno_backend == BACKEND_NONE) {
    dynconf3_discard(conf);
    return 1;
  }
  if (db_createall(conf) == -1) {
    pipelog(1, XLOG_CRITICAL, "kytd: Not able to create database threads, exiting.\n");
    dynconf3_discard(conf);
    return 1;
  }
  // Plug-ins start here; the id generator only once the schema version is known, because UUID
  // ids depend on it.
  if (mode != KYTD_MODE_UPGRADESQL && !verify && plugins_start(conf) != 0) {
    pipelog(1, XLOG_CRITICAL, "kytd: Not able to start plugin libraries, exiting.\n");
    dynconf3_discard(conf);
    return 1;
  }
  {
    vbuf_t *name = nullptr;
    dynconf3_get_string_value(conf, CONF_DBPROFILE, &name);
    const std::string profile(vbuf_notnull(name), name ? name->len : 0);
    vbuf_destroy(name);
    globalprofile = profile.empty() ? nullptr : db_findprofile(profile.c_str());
    if (mode == KYTD_MODE_UPGRADEDB || mode == KYTD_MODE_UPGRADESQL) {
      if (profile.empty()) {
        // At once, without the shutdown sequence: nothing was opened that needs closing.
        fputs("kytd: The parameter DBPROFILE must be set in the server.cfg file.\n", stderr);
        fflush(stdout);
        _exit(1);
      }
      if (!globalprofile) {
        fprintf(stderr, "kytd: Can't find DB profile `%s'\n", profile.c_str());
        fflush(stdout);
        _exit(1);
      }
      kyt_upgradeschema(mode == KYTD_MODE_UPGRADEDB);
      dynconf3_discard(conf);
      return 1;
    }
  }
  if (kyt_versioncheck() == -1) {
    dynconf3_discard(conf);
    return 1;
  }
  if (!verify && qe_seqno_init(conf, seqno_backend) != 0) {
    pipelog(1, XLOG_CRITICAL, "Can't open the seqno database.\n");
    dynconf3_discard(conf);
    return 1;
  }
  if (mode == KYTD_MODE_INITDBCONFIG) {
    dynconf_init_dbconfig(conf);
    dynconf3_discard(conf);
    return 1;
  }
  if (dynconf3_get_long_value(conf, CONF_USE_KYTUSER_CREDIT, 0) > 0 && get_nodeid(conf) == 0) {
    pipelog(1, XLOG_CRITICAL, "kytd: USE_KYTUSER_CREDIT requires NODEID to be non-zero.\n");
    dynconf3_discard(conf);
    return 1;
  }
  if (!verify && kyt_backend_set(conf, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr,
                                 kwsession_db_setbackend) != 0) {
    dynconf3_discard(conf);
    return 1;
  }
  if (routelist_init(verify ? 0 : 1) != 0) {
    pipelog(1, XLOG_CRITICAL, "Can't open the kwsession database.\n");
    dynconf3_discard(conf);
    return 1;
  }
  if (!verify) {
    if (kyt_backend_set(conf, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr, sat_db_setbackend) != 0) {
      dynconf3_discard(conf);
      return 1;
    }
    if (satpool_createall(conf, 1) == -1) {
      pipelog(1, XLOG_CRITICAL, "kytd: Not able to create satpools, exiting.\n");
      dynconf3_discard(conf);
      return 1;
    }
  }
  if (kyt_backend_set(conf, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, dlr_db_setbackend) != 0) {
    dynconf3_discard(conf);
    return 1;
  }
  if (!verify && dlr_init() != 0) {
    pipelog(1, XLOG_CRITICAL, "Can't open the DLR database.\n");
    dynconf3_discard(conf);
    return 1;
  }
  if (kyt_backend_set(conf, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, scts_db_setbackend) != 0) {
    dynconf3_discard(conf);
    return 1;
  }
  if (!verify) scts_db_init();
  if (failure_init(conf) != 0) {
    dynconf3_discard(conf);
    return 1;
  }
  mutex_lock(&connector_startlock);
  startlock_made = true;
  orphans_init();
  filterlists_init();
  if ((server || mode == KYTD_MODE_EXPORTXML) && dlr_import(1) != 0) {
    pipelog(1, XLOG_CRITICAL, "Could not load DLR records\n");
    dynconf3_discard(conf);
    return fail_locked();
  }
  if (!verify) {
    const backend_t b =
        backend_from_key(conf, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, nullptr, nullptr);
    if (b == BACKEND_NONE) {
      dynconf3_discard(conf);
      return fail_locked();
    }
    if (connectorstate_init(b) != 0) {
      pipelog(1, XLOG_CRITICAL, "Selected backend not supported for ConnectorState\n");
      dynconf3_discard(conf);
      return fail_locked();
    }
  }
  if (update_connectors(&conf, 0, verify ? 1 : 0, verify ? 0 : 1) != 0) {
    if (server) {
      pipelog(1, XLOG_CRITICAL,
              "Could not create one or more connectors.\nServer not started.\nCheck your "
              "configuration for errors, \"kytd -verify\".\nCould it be that kytd is already "
              "running?\n");
    }
    if (conf) dynconf3_discard(conf);
    return fail_locked();
  }
  if (verify || mode == KYTD_MODE_IMPORTXML) routelist_refresh(conf);
  if (server || mode == KYTD_MODE_EXPORTXML) {
    services_create_all(conf);
    if (kyt_backend_set(conf, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                        qe_db_setbackend) != 0) {
      dynconf3_discard(conf);
      return fail_locked();
    }
    const int rc = qe_db_init();
    if (rc != 0) {
      pipelog(1, XLOG_CRITICAL, "Could not initialize message store, qe_db_init returned %d\n", rc);
      dynconf3_discard(conf);
      return fail_locked();
    }
  }
  if (kyt_backend_set(conf, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr, qeinfo_db_setbackend) !=
      0) {
    dynconf3_discard(conf);
    return fail_locked();
  }
  if (!verify && routelog_init(conf) != 0) {
    pipelog(1, XLOG_CRITICAL, "Can't open the qeinfo database.\n");
    dynconf3_discard(conf);
    return fail_locked();
  }
  if (kyt_backend_set(conf, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr, kwstore_db_setbackend) !=
      0) {
    dynconf3_discard(conf);
    return fail_locked();
  }
  if (!verify) kwstore_init();

  if (mode == KYTD_MODE_IMPORTXML) {
    persist_importxml();
    release_startlock();
    dynconf3_discard(conf);
    return 0;
  }
  if (mode == KYTD_MODE_EXPORTXML) {
    int rc = load_sat_and_kwsession();
    if (rc == 0) rc = export_spool();
    release_startlock();
    dynconf3_discard(conf);
    return rc == 0 ? 0 : 1;
  }
  if (verify) {
    connector_verifyall();
    release_startlock();
    dynconf3_discard(conf);
    return 0;
  }

  // The server.
  user_ops_init(conf);
  kytd_status_swap(shmptr, KYTD_STATUS_STARTING, KYTD_STATUS_RUNNING);
  {
    char version[256];
    xlog(XLOG_CRITICAL, "kytd will start (version %s, %s)\n",
         version_get(version, sizeof version, kRelease), version_getos());
  }
  setup_signals();
  xmlInitParser();
  wsp_init();

  kytd_refresh_lock();
  const int applied = server_refresh(&conf, 1, 0, nullptr);
  kytd_refresh_unlock();
  if (applied != 0) {
    if (conf) dynconf3_discard(conf);
    return fail_locked();
  }
  dynconf3_use(conf);

  routelog_load();
  dirinfo_init();
  queues_load();
  {
    const int rc = qe_db_loadall();
    if (rc != 0) {
      xlog(XLOG_WARNING, "%s: qe_db_loadall returned %d\n", "run", rc);
      return fail_locked();
    }
  }
  if (load_sat_and_kwsession() != 0) return fail_locked();
  persist_load();
  dns_init(nullptr);
  connector_totalqueuesize_init();
  count_threads();

  if (pipefd[1] >= 0) {
    if (write(pipefd[1], "0", 1) < 0) {
      // The parent is gone; the server goes on.
    }
    close(pipefd[1]);
    pipefd[1] = -1;
  }
  log_enable_flushlogs();
  merge_in_init();
  release_startlock();
  xlog(XLOG_CRITICAL, "kytd started\n");
  connector_reroute_if_needed();

  while (do_things() == 0) {
    periodic_flush();
    user_ops_flush(1);
    throttling_trim();
  }
  xlog(XLOG_CRITICAL, "kytd will shut down\n");
  return 0;
}

int do_things(void) {
  xlog(XLOG_DEBUG, "do_things: Enter\n");
  xpause(pass_ms);
  const int status = kytd_status_get(shmptr);
  if (status == KYTD_STATUS_REFRESH || status == KYTD_STATUS_RELOAD) {
    const int rc = kytd_refresh(status == KYTD_STATUS_REFRESH ? 1 : 0, nullptr);
    kytd_refresh_answer(status, rc);
  } else if (status == KYTD_STATUS_STOP) {
    return -1;
  }
  const long interval = dynconf3_get_long_value(nullptr, CONF_EXPIRE_INTERVAL, 1);
  expire_counter++;
  if (expire_counter >= interval) {
    expire_counter = 0;
    kytd_expire_sweeps();
  }
  scts_db_trim();
  logserver_flush();
  return 0;
}

void kytd_expire_sweeps(void) {
  // A refresh from a session thread must not replace what the sweeps walk.
  kytd_refresh_lock();
  if (!connector_general_noexpire()) {
    connector_checkexpire();
    orphans_expire();
  }
  cmr_expire();
  dlr_checkexpire();
  kwsessions_expire();
  satpools_expire();
  kwstore_db_expire();
  persist_cleanup();
  qe_db_cleanup();
  dlr_db_cleanup();
  kwsession_db_cleanup();
  sweeps_run++;
  kytd_refresh_unlock();
}

void cleanup(void) {
  const int noflush = static_cast<int>(dynconf3_get_long_value(nullptr, CONF_NOFLUSH, 0));
  const int flush = kytdrunmode == KYTD_MODE_IMPORTXML || (!persistfiles && !noflush);
  connector_gentlecloseall(1, nullptr);
  kwstore_shutdown();
  merge_in_shutdown();
  // Every connector, reader, route-worker and plug-in thread ends before the records they use go.
  connector_shutdown();
  connectorstate_shutdown();
  dlr_shutdown();
  plugin_stop_all();
  queues_flush(flush);
  satpools_shutdown();
  kwsessions_shutdown();
  services_stop_all();
  qe_db_shutdown();
  orphans_cleanup();
  routelog_destroy();
  connectors_clear();
  plugin_shutdown();
  dns_destroy();
  db_destroy();
  user_ops_shutdown();
  ovkthread_shutdown();
  feskhelper_stop();
  kytd_free_settings();
  qe_seqno_shutdown();
  cmr_destroy();
  routelist_shutdown();
  filterlists_cleanup();
  kytd_shm_remove();
  merge_in_cleanup();
}

void cleanup2(void) {
  dynconf3_destroy();
  dorv_options_shutdown();
  db_clear_registrars();
  periodic_clear();
  ovk_free(kytdir_text);
  kytdir_text = nullptr;
  wsp_shutdown();
  xmlCleanupParser();
  set_proc_cleanup();
  ovk_free(spooldir);
  spooldir = nullptr;
  logserver_free();
}

void kytd_after_run(void) {
  release_startlock();
  connector_totalqueuesize_clear();
}
}
