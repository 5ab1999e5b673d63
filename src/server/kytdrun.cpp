// The start sequence of kytd, its housekeeping loop and its shutdown.
#include <errno.h>
#include <libxml/parser.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectorstate-db.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/failure.h"
#include "connector/queue.h"
#include "connector/routelog.h"
#include "foundation/config_reader.h"
#include "foundation/dirs.h"
#include "foundation/dns.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memtrim.h"
#include "foundation/periodic.h"
#include "foundation/proctitle.h"
#include "foundation/shm.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/version.h"
#include "foundation/xtime.h"
#include "message/dbconfig.h"
#include "message/dbprofile.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/scts-db.h"
#include "message/seqno.h"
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
#include "policy/service.h"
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

// ---- The start, as a table of steps ----

// What the steps of one start share. Main thread.
struct Start {
  int mode = KYTD_MODE_SERVER;
  // The loaded store: the start's to discard until the server makes it the active one (then
  // nullptr). Creating the connectors and applying the configuration may replace it.
  dynconf3_t *conf = nullptr;
  backend_t seqno = BACKEND_NONE;  // the id store's back-end
  std::string profile;             // DBPROFILE as configured; empty when not set
  bool verify() const { return mode == KYTD_MODE_VERIFY; }
  bool server() const { return mode == KYTD_MODE_SERVER; }
};

// A step's answer: go on with the next step; any other value is the exit code that ends the start
// there, failed or with the mode's work done.
constexpr int kNextStep = -1;

// A step that failed with `text` for the log and the waiting parent.
int failed(const char *text) {
  pipelog(1, XLOG_CRITICAL, "%s", text);
  return 1;
}

// The run modes a step belongs to, as bits of kytdrunmode.
constexpr unsigned mode_bit(int mode) { return 1u << mode; }
constexpr unsigned kEveryMode = ~0u;
constexpr unsigned kServer = mode_bit(KYTD_MODE_SERVER);
constexpr unsigned kNotVerify = ~mode_bit(KYTD_MODE_VERIFY);
constexpr unsigned kUpgrades = mode_bit(KYTD_MODE_UPGRADEDB) | mode_bit(KYTD_MODE_UPGRADESQL);
constexpr unsigned kWithEntries = kServer | mode_bit(KYTD_MODE_EXPORTXML);

// Selects a store's back-end from its BACKEND_ key; the choice reports its own errors.
template <int key, backend_t def, void (*install)(backend_t),
          void (*install_service)(service_t *) = nullptr>
int select_store(Start &s) {
  return kyt_backend_set(s.conf, key, def, install_service, install) != 0 ? 1 : kNextStep;
}

// server.cfg holds passwords (of message centres, databases) and a users file its users': each
// such file its group or others may read is a WARNING at the start.
int warn_readable_files(Start &s) {
  std::set<std::string> names = {"server.cfg"};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) names.insert(std::string("server.cfg.") + host);
  dynconf3_foreach_section(
      s.conf, CONF_SECTION_CONNECTOR,
      [](const char *, conf_section_t *section, void *arg) {
        for (const conf_name_t key : {CONF_CONNECTOR_USERS, CONF_CONNECTOR_USERS_FORCE}) {
          vbuf_t *value = nullptr;
          dynconf3_section_get_string_value(section, key, &value);
          if (value && value->len > 0) {
            static_cast<std::set<std::string> *>(arg)->insert(vbuf_notnull(value));
          }
          vbuf_destroy(value);
        }
      },
      &names);
  for (const std::string &name : names) {
    const std::string path = kyt::installation_path(name.c_str());
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !(st.st_mode & (S_IRGRP | S_IROTH))) continue;
    xlog(XLOG_WARNING, "%s is readable by its group or by others (mode %04o) and holds passwords\n",
         path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
  return kNextStep;
}

int start_fork_helper(Start &) {
  return feskhelper_init() != 0 ? failed("Can't start the FESK helper\n") : kNextStep;
}

int load_plugins(Start &s) {
  if (plugin_createall(s.conf) == -1) {
    return failed("kytd: Not able to load plugin libraries, exiting.\n");
  }
  return kNextStep;
}

int select_id_store(Start &s) {
  s.seqno = backend_from_key(s.conf, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr);
  return s.seqno == BACKEND_NONE ? 1 : kNextStep;
}

int open_db_profiles(Start &s) {
  if (db_createall(s.conf) == -1) {
    return failed("kytd: Not able to create database threads, exiting.\n");
  }
  return kNextStep;
}

// Plug-ins start here; the id generator only once the schema version is known, because UUID ids
// depend on it.
int start_plugins(Start &s) {
  if (plugins_start(s.conf) != 0) {
    return failed("kytd: Not able to start plugin libraries, exiting.\n");
  }
  return kNextStep;
}

int resolve_dbprofile(Start &s) {
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(s.conf, CONF_DBPROFILE, &name);
  s.profile.assign(vbuf_notnull(name), name ? name->len : 0);
  vbuf_destroy(name);
  globalprofile = s.profile.empty() ? nullptr : db_findprofile(s.profile.c_str());
  return kNextStep;
}

int upgrade_schema(Start &s) {
  if (s.profile.empty()) {
    // At once, without the shutdown sequence: nothing was opened that needs closing.
    fputs("kytd: The parameter DBPROFILE must be set in the server.cfg file.\n", stderr);
    fflush(stdout);
    _exit(1);
  }
  if (!globalprofile) {
    fprintf(stderr, "kytd: Can't find DB profile `%s'\n", s.profile.c_str());
    fflush(stdout);
    _exit(1);
  }
  kyt_upgradeschema(s.mode == KYTD_MODE_UPGRADEDB);
  return 1;
}

int check_schema_version(Start &) { return kyt_versioncheck() == -1 ? 1 : kNextStep; }

int start_id_generator(Start &s) {
  return qe_seqno_init(s.conf, s.seqno) != 0 ? failed("Can't open the seqno database.\n")
                                             : kNextStep;
}

int copy_configuration_to_db(Start &s) {
  dynconf_init_dbconfig(s.conf);
  return 1;
}

int check_credit_node(Start &s) {
  if (dynconf3_get_long_value(s.conf, CONF_USE_KYTUSER_CREDIT, 0) > 0 && get_nodeid(s.conf) == 0) {
    return failed("kytd: USE_KYTUSER_CREDIT requires NODEID to be non-zero.\n");
  }
  return kNextStep;
}

int open_routing_lists(Start &s) {
  return routelist_init(s.verify() ? 0 : 1) != 0 ? failed("Can't open the kwsession database.\n")
                                                 : kNextStep;
}

int create_sat_pools(Start &s) {
  if (satpool_createall(s.conf, 1) == -1) {
    return failed("kytd: Not able to create satpools, exiting.\n");
  }
  return kNextStep;
}

int open_dlr_store(Start &) {
  return dlr_init() != 0 ? failed("Can't open the DLR database.\n") : kNextStep;
}

int open_scts_store(Start &) {
  scts_db_init();
  return kNextStep;
}

int init_failure_backoff(Start &s) { return failure_init(s.conf) != 0 ? 1 : kNextStep; }

// From here on every way out releases it again (run).
int take_start_lock(Start &) {
  mutex_lock(&connector_startlock);
  startlock_made = true;
  return kNextStep;
}

int init_orphans_and_filters(Start &) {
  orphans_init();
  filterlists_init();
  return kNextStep;
}

int load_stored_dlrs(Start &) {
  return dlr_import(1) != 0 ? failed("Could not load DLR records\n") : kNextStep;
}

int open_connectorstate_store(Start &s) {
  const backend_t b =
      backend_from_key(s.conf, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, nullptr, nullptr);
  if (b == BACKEND_NONE) return 1;
  if (connectorstate_init(b) != 0) {
    return failed("Selected backend not supported for ConnectorState\n");
  }
  return kNextStep;
}

int create_connectors(Start &s) {
  const int verify = s.verify() ? 1 : 0;
  if (update_connectors(&s.conf, 0, verify, verify ? 0 : 1) == 0) return kNextStep;
  if (s.server()) {
    failed(
        "Could not create one or more connectors.\nServer not started.\nCheck your "
        "configuration for errors, \"kytd -verify\".\nCould it be that kytd is already "
        "running?\n");
  }
  return 1;
}

int refresh_routing_lists(Start &s) {
  routelist_refresh(s.conf);
  return kNextStep;
}

int create_services(Start &s) {
  services_create_all(s.conf);
  return kNextStep;
}

int open_qe_store(Start &) {
  const int rc = qe_db_init();
  if (rc != 0) {
    pipelog(1, XLOG_CRITICAL, "Could not initialize message store, qe_db_init returned %d\n", rc);
    return 1;
  }
  return kNextStep;
}

int open_route_log(Start &s) {
  return routelog_init(s.conf) != 0 ? failed("Can't open the qeinfo database.\n") : kNextStep;
}

int open_kwstore(Start &) {
  kwstore_init();
  return kNextStep;
}

int import_xml(Start &) {
  persist_importxml();
  release_startlock();
  return 0;
}

int export_xml(Start &) {
  int rc = load_sat_and_kwsession();
  if (rc == 0) rc = export_spool();
  release_startlock();
  return rc == 0 ? 0 : 1;
}

int verify_connectors(Start &) {
  connector_verifyall();
  release_startlock();
  return 0;
}

int init_user_ops(Start &s) {
  user_ops_init(s.conf);
  return kNextStep;
}

int announce_start(Start &) {
  kytd_status_swap(shmptr, KYTD_STATUS_STARTING, KYTD_STATUS_RUNNING);
  char version[256];
  xlog(XLOG_CRITICAL, "kytd will start (version %s, %s)\n",
       version_get(version, sizeof version, kRelease), version_getos());
  return kNextStep;
}

int init_signals_and_parsers(Start &) {
  setup_signals();
  xmlInitParser();
  wsp_init();
  return kNextStep;
}

// The listeners open and the connector threads start here; they wait on the start lock.
int apply_configuration(Start &s) {
  kytd_refresh_lock();
  const int applied = server_refresh(&s.conf, 1, 0, nullptr);
  kytd_refresh_unlock();
  if (applied != 0) return 1;
  dynconf3_use(s.conf);
  s.conf = nullptr;
  return kNextStep;
}

int load_queues(Start &) {
  routelog_load();
  dirinfo_init();
  queues_load();
  const int rc = qe_db_loadall();
  if (rc != 0) {
    xlog(XLOG_WARNING, "%s: qe_db_loadall returned %d\n", "run", rc);
    return 1;
  }
  return kNextStep;
}

int load_sessions_and_spool(Start &) {
  if (load_sat_and_kwsession() != 0) return 1;
  persist_load();
  return kNextStep;
}

int start_dns_and_count(Start &) {
  dns_init(nullptr);
  connector_totalqueuesize_init();
  count_threads();
  return kNextStep;
}

// The operator's first words from the server: the version, the installation directory, where
// each running connector listens or connects and with what protocol, and where the logs are.
std::string start_summary() {
  char version[256];
  std::string out = std::string("kytd ") + version_get(version, sizeof version, kRelease) + "\n";
  out += std::string("installation directory: ") + (kytdir_text ? kytdir_text : "") + "\n";
  pbuf_t *all = connectors_copy();
  for (int i = 0; all && i < pbuf_size(all); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (!c || (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) continue;
    if (connector_get_instances(c) <= 0) continue;
    const connectorconf_t *cf = connector_conf(c);
    const std::string address = cf && cf->address ? cf->address : "";
    const char *how = c->type == CONNECTOR_TYPE_INCOMING ? ": listening on " : ": connecting to ";
    out += connector_name(c) + std::string(how) + address + " (" +
           connector_driver_name(c->driver) + ")\n";
  }
  if (all) pbuf_free(all);
  connector_conf_unpin();
  // The log manager's rule: $KYTLOGDIR (absolute, or under the installation directory), else
  // "log" there.
  const char *logdir = getenv("KYTLOGDIR");
  out += "logs: " + kyt::installation_path(logdir && *logdir ? logdir : "log") + "\n";
  return out;
}

std::string start_summary_text;

// A detached server hands the summary to the parent waiting on the start pipe, which prints it
// and exits 0; in the foreground it is printed once the start lock is released.
int report_start(Start &) {
  start_summary_text = start_summary() + "kytd started\n";
  if (pipefd[1] >= 0) {
    const std::string verdict = "0" + start_summary_text;
    if (write(pipefd[1], verdict.data(), verdict.size()) < 0) {
      // The parent is gone; the server goes on.
    }
    close(pipefd[1]);
    pipefd[1] = -1;
    start_summary_text.clear();
  }
  log_enable_flushlogs();
  return kNextStep;
}

int start_merging(Start &) {
  merge_in_init();
  return kNextStep;
}

int release_connectors(Start &) {
  release_startlock();
  xlog(XLOG_CRITICAL, "kytd started\n");
  if (!start_summary_text.empty()) {
    fputs(start_summary_text.c_str(), stdout);
    fflush(stdout);
    start_summary_text.clear();
  }
  connector_reroute_if_needed();
  return kNextStep;
}

// One step of the start: its name (worded as the start-up is described, so that a reader, a
// debugger or a test can point at the step), the run modes it belongs to, and its work.
struct StartStep {
  const char *name;
  unsigned modes;
  int (*run)(Start &s);
};

// In order. Every mode but the server's ends at its own step; the server goes on to housekeeping.
constexpr StartStep kStartSteps[] = {
    {"start the fork helper", kServer, start_fork_helper},
    {"warn about password files others may read", kServer, warn_readable_files},
    {"load plug-ins", kEveryMode, load_plugins},
    {"select the id store", kEveryMode, select_id_store},
    {"open database profiles", kEveryMode, open_db_profiles},
    {"start plug-in workers", ~(mode_bit(KYTD_MODE_UPGRADESQL) | mode_bit(KYTD_MODE_VERIFY)),
     start_plugins},
    {"resolve DBPROFILE", kEveryMode, resolve_dbprofile},
    {"upgrade the schema", kUpgrades, upgrade_schema},
    {"check the schema version", kEveryMode, check_schema_version},
    {"start the id generator", kNotVerify, start_id_generator},
    {"copy the configuration into the database", mode_bit(KYTD_MODE_INITDBCONFIG),
     copy_configuration_to_db},
    {"check the credit node", kEveryMode, check_credit_node},
    {"select the keyword-session store", kNotVerify,
     select_store<CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, kwsession_db_setbackend>},
    {"open the routing lists", kEveryMode, open_routing_lists},
    {"select the SAT store", kNotVerify,
     select_store<CONF_BACKEND_SAT, BACKEND_LEVELDB, sat_db_setbackend>},
    {"create the SAT pools", kNotVerify, create_sat_pools},
    {"select the delivery-report store", kEveryMode,
     select_store<CONF_BACKEND_DLR, BACKEND_LEVELDB, dlr_db_setbackend>},
    {"open the delivery-report store", kNotVerify, open_dlr_store},
    {"select the SCTS store", kEveryMode,
     select_store<CONF_BACKEND_SCTS, BACKEND_TC, scts_db_setbackend>},
    {"open the SCTS store", kNotVerify, open_scts_store},
    {"set up failure back-off", kEveryMode, init_failure_backoff},
    {"take the start lock", kEveryMode, take_start_lock},
    {"initialise orphans and filter lists", kEveryMode, init_orphans_and_filters},
    {"load the stored delivery reports", kWithEntries, load_stored_dlrs},
    {"open the connector-state store", kNotVerify, open_connectorstate_store},
    {"create the connectors", kEveryMode, create_connectors},
    {"refresh the routing lists", mode_bit(KYTD_MODE_VERIFY) | mode_bit(KYTD_MODE_IMPORTXML),
     refresh_routing_lists},
    {"create the HTTP services", kWithEntries, create_services},
    {"select the queue-entry store", kWithEntries,
     select_store<CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_setbackend, qe_db_use_service>},
    {"open the queue-entry store", kWithEntries, open_qe_store},
    {"select the status-info store", kEveryMode,
     select_store<CONF_BACKEND_QEINFO, BACKEND_LEVELDB, qeinfo_db_setbackend>},
    {"open the status-info store and route log", kNotVerify, open_route_log},
    {"select the keyword store", kEveryMode,
     select_store<CONF_BACKEND_KWSTORE, BACKEND_TC, kwstore_db_setbackend>},
    {"open the keyword store", kNotVerify, open_kwstore},
    {"import kyt.xml", mode_bit(KYTD_MODE_IMPORTXML), import_xml},
    {"export kyt.xml", mode_bit(KYTD_MODE_EXPORTXML), export_xml},
    {"verify the connectors", mode_bit(KYTD_MODE_VERIFY), verify_connectors},
    {"register the user operations", kServer, init_user_ops},
    {"set the control byte", kServer, announce_start},
    {"install signal handling, libxml2 and WSP", kServer, init_signals_and_parsers},
    {"apply the configuration", kServer, apply_configuration},
    {"load the stored queue entries", kServer, load_queues},
    {"load SAT entries, keyword sessions and spool files", kServer, load_sessions_and_spool},
    {"start DNS and count threads", kServer, start_dns_and_count},
    {"report the start", kServer, report_start},
    {"start the merge thread", kServer, start_merging},
    {"release the start lock", kServer, release_connectors},
};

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
  Start s;
  s.mode = kytdrunmode;
  s.conf = conf;
  periodic_init();
  for (const StartStep &step : kStartSteps) {
    if (!(step.modes & mode_bit(s.mode))) continue;
    const int rc = step.run(s);
    if (rc == kNextStep) continue;
    // The start ends at this step: the store not yet made active goes, then the start lock.
    dynconf3_discard(s.conf);
    release_startlock();
    return rc;
  }

  while (do_things() == 0) {
    periodic_flush();
    user_ops_flush(1);
    throttling_trim();
    memtrim_idle();
  }
  xlog(XLOG_CRITICAL, "kytd will shut down\n");
  return 0;
}

int do_things(void) {
  xlog(XLOG_DEBUG, "do_things: Enter\n");
  xpause(pass_ms);
  const int status = kytd_status_get(shmptr);
  if (status == KYTD_STATUS_REFRESH || status == KYTD_STATUS_RELOAD) {
    config_reader_clear_failure();
    const int rc = kytd_refresh(status == KYTD_STATUS_REFRESH ? 1 : 0, nullptr);
    kytd_refresh_answer(status, rc, rc != 0 ? config_reader_last_failure() : nullptr);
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
  // The last charges, while the databases and the credit service are still there.
  user_ops_flush(0);
  satpools_shutdown();
  throttling_cleanup();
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
  satpools_free();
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
