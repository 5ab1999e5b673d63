// DORV information operations: connectors and their instances, database profiles, plug-ins,
// and SQL requests against a database profile.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/connectorvalidity.h"
#include "connector/proxy.h"
#include "connector/qstats.h"
#include "dorv/dorvops.h"
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/xtime.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "plugin/plugin.h"
#include "plugin/pluginpriv.h"
#include "plugin/plugintype.h"
#include "policy/accesstype.h"

namespace {

using kyt::connector::name_of;
using kyt::dorv::answer;
using kyt::dorv::bare;
using kyt::dorv::has_perm;

// Formats with two decimals, so 1.239 goes out as "1.24" with n = 4.
void add_double(dorv_oh_t *oh, int key, double value) {
  char text[64];
  const int n = snprintf(text, sizeof text, "%.2f", value);
  dorv_option_add2(oh, key, text, n);
}

// What one instance looked like when `snapshot` read it. The strings are copies, so the options
// can be built with no instance lock held; `qstats` is still the instance's own counter, not a
// copy.
struct Instance {
  int number;
  thread_state_t state;
  int bindtype;
  int proxy_state;
  std::string remoteip;
  std::string username;
  std::string proxy;
  struct qstats_s *qstats;
};

// Takes `threadlock` and `userlock` one after the other, not nested, so this code imposes no order
// between them. The price is that state and user may stem from slightly different moments.
Instance snapshot(connectorchild_t *cc) {
  Instance i{cc->instance, OVKTHREADSTATE_NULL, 0, 0, "", "", "", cc->qstats};
  {
    kyt::MutexLock guard(cc->threadlock);
    i.state = cc->threadstate;
    i.bindtype = cc->bindtype;
    i.proxy_state = cc->proxy_state;
  }
  {
    kyt::MutexLock guard(cc->userlock);
    if (cc->remoteip) i.remoteip = cc->remoteip;
    if (cc->username) i.username = cc->username;
  }
  // Looked up once both locks are released. A partner named "alpha" with number 3 gives
  // "(alpha,3)"; a proxy state above 0 without a partner to be found gives "disconnecting".
  if (i.proxy_state > 0) {
    connector_t *partner = nullptr;
    int number = -1;
    if (proxyinfo_firstpartner(cc->proxyinfo, &partner, &number, nullptr) == 0 && partner) {
      i.proxy = "(" + std::string(name_of(partner)) + "," + std::to_string(number) + ")";
    } else {
      i.proxy = "disconnecting";
    }
  }
  return i;
}

struct DbInstanceArg {
  dorv_oh_t *oh;
};

// Callback of `dorv_gendbinfo_one`: `arg` is the option list itself, and each call appends one
// INSTANCE and STATE pair behind the profile's own options.
void add_db_instance(void *item, void *arg) {
  auto *dbh = static_cast<DBH *>(item);
  auto *oh = static_cast<dorv_oh_t *>(arg);
  dorv_option_addint(oh, DORV_KEY_INSTANCE, dbh->instance);
  dorv_option_addint(oh, DORV_KEY_STATE, dbh->state);
}

// Missing texts are sent as "" so that every profile starts with the same run of options. The list
// is flat: the instances that follow belong to the profile last named.
void dorv_gendbinfo_one(dorv_oh_t *oh, dbprofile_t *p) {
  dorv_option_add(oh, DORV_KEY_NAME, p->name ? p->name : "");
  dorv_option_add(oh, DORV_KEY_TYPE, p->dbtype ? p->dbtype : "");
  dorv_option_add(oh, DORV_KEY_DBNAME, p->dbname ? p->dbname : "");
  dorv_option_addint(oh, DORV_KEY_INSTANCES, p->instances);
  dbprofile_foreach_instance(p, add_db_instance, oh);
}

// The lock is held throughout, so instance, state and connector name belong together.
// CONNECTORNAME is left out while the thread has no connector instance.
void dorv_genplugininfo_thread(dorv_oh_t *oh, pluginthread_t *t) {
  kyt::MutexLock guard(t->lock);
  dorv_option_addint(oh, DORV_KEY_INSTANCE, t->instance);
  dorv_option_addint(oh, DORV_KEY_STATE, t->state);
  if (t->cc) dorv_option_add(oh, DORV_KEY_CONNECTORNAME, name_of(t->cc));
}

// Locks nest here: `q->lock` is held to the end, and first the job mutex, then each thread's lock
// is taken inside it. Code that takes one of these and then `q->lock` could deadlock with it.
// Plug-ins without a queue or a queue name are skipped.
void dorv_genplugininfo_one(const http_pluginconfig_t *config, void *arg) {
  auto *oh = static_cast<dorv_oh_t *>(arg);
  pluginq_t *q = config->queue;
  if (!q || !q->name) return;
  const time_t now = get_timing_secs(nullptr);
  kyt::MutexLock guard(q->lock);
  dorv_option_add(oh, DORV_KEY_NAME, q->name);
  dorv_option_addint(oh, DORV_KEY_INSTANCES, q->instances);
  int waiting = 0;
  if (q->queue) {
    // Held only for the count, and released before any thread's lock is taken.
    std::lock_guard<std::mutex> jobs(q->queue->m);
    waiting = static_cast<int>(q->queue->jobs.size());
  }
  dorv_option_addint(oh, DORV_KEY_QUEUESIZE, waiting);
  dorv_add_qstats(oh, config->qstats, now);
  for (int i = 0; i < pbuf_size(q->threads); i++) {
    dorv_genplugininfo_thread(oh, static_cast<pluginthread_t *>(pbuf_getat(q->threads, i)));
  }
}

}  // namespace

// Without a counter all three options are still sent, as "0.00".
void dorv_add_qstats(dorv_oh_t *oh, struct qstats_s *q, time_t now) {
  add_double(oh, DORV_KEY_QSTATS1, q ? qstats_calc_average(q, 1, now) : 0.0);
  add_double(oh, DORV_KEY_QSTATS5, q ? qstats_calc_average(q, 5, now) : 0.0);
  add_double(oh, DORV_KEY_QSTATS15, q ? qstats_calc_average(q, 15, now) : 0.0);
}

void dorv_getinstances(dorv_oh_t *oh, connector_t *c, time_t now) {
  pbuf_t *children = connector_get_children(c);
  for (int k = 0; k < pbuf_size(children); k++) {
    const Instance i = snapshot(static_cast<connectorchild_t *>(pbuf_getat(children, k)));
    // Idle instances are skipped, so fewer INSTANCE groups may follow than the connector's
    // INSTANCES option says.
    if (i.state == OVKTHREADSTATE_IDLE) continue;
    dorv_option_addint(oh, DORV_KEY_INSTANCE, i.number);
    dorv_option_addint(oh, DORV_KEY_STATE, i.state);
    if (i.state == OVKTHREADSTATE_BOUND && i.bindtype > 0) {
      dorv_option_addint(oh, DORV_KEY_MODE, i.bindtype);
    }
    if (!i.remoteip.empty()) dorv_option_add(oh, DORV_KEY_REMOTEIP, i.remoteip.c_str());
    if (!i.username.empty()) dorv_option_add(oh, DORV_KEY_USERNAME, i.username.c_str());
    if (i.proxy_state > 0) dorv_option_add(oh, DORV_KEY_PROXY, i.proxy.c_str());
    dorv_add_qstats(oh, i.qstats, now);
  }
  pbuf_free(children);
}

// Only a null `name` means all connectors; an empty one is looked up like any other. The 5 is
// returned before anything is appended.
int dorv_genconnectorinfo(dorv_oh_t *oh, const char *name) {
  xlog(XLOG_DEBUG, "%s: %s\n", "dorv_genconnectorinfo", name ? name : "all connectors");
  std::vector<connector_t *> list;
  if (name) {
    connector_t *c = connector_getbyname(name);
    if (!c) return 5;
    list.push_back(c);
  } else {
    pbuf_t *all = connectors_copy();
    for (int i = 0; i < pbuf_size(all); i++) {
      auto *c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (!(connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED)) list.push_back(c);
    }
    pbuf_free(all);
    // `connector_order_by_name` takes pointers to the elements, as a qsort comparison does, hence
    // the addresses. Testing for < 0 gives std::sort the strict order it needs, with equal names
    // comparing false.
    std::sort(list.begin(), list.end(),
              [](connector_t *a, connector_t *b) { return connector_order_by_name(&a, &b) < 0; });
  }
  // One time for the whole answer, so that rates and queue sizes of all connectors refer to the
  // same moment.
  const time_t now = get_timing_secs(nullptr);
  for (connector_t *c : list) {
    int configured = 0;
    {
      // The block ends the lock before the calls below, so they do not run under `flaglock`.
      kyt::MutexLock guard(c->flaglock);
      configured = c->instances;
    }
    int inuse = 0;
    int maxinuse = 0;
    connector_instances_inuse(c, &inuse, &maxinuse);
    const connectorconf_t *cf = connector_conf(c);
    dorv_option_add(oh, DORV_KEY_CONNECTOR, name_of(c));
    dorv_option_add(oh, DORV_KEY_TYPE, connector_gettypestr(c->type));
    dorv_option_add(oh, DORV_KEY_PROTOCOL, connector_getprotocolstr(c->protocol));
    dorv_option_addint(oh, DORV_KEY_INSTANCES, configured);
    dorv_option_addint(oh, DORV_KEY_INSTANCES_INUSE, inuse);
    dorv_option_addint(oh, DORV_KEY_MAXINSTANCES, maxinuse);
    dorv_option_addint(oh, DORV_KEY_STATE, connector_getstate(c));
    dorv_option_addint(oh, DORV_KEY_QUEUESIZE, connector_queuesize(c, now, 1));
    dorv_add_qstats(oh, c->qstats, now);
    // A negative limit is left out of the answer, whereas 0 is sent as a limit.
    if (cf && cf->maxqueuesize >= 0) {
      dorv_option_addint(oh, DORV_KEY_MAXQUEUESIZE, cf->maxqueuesize);
    }
    if (cf && cf->maxqueuesize_soft >= 0) {
      dorv_option_addint(oh, DORV_KEY_MAXQUEUESIZE_SOFT, cf->maxqueuesize_soft);
    }
    xlog(XLOG_DEBUG2, "%s: %s fetch data for instances\n", "dorv_genconnectorinfo", name_of(c));
    dorv_getinstances(oh, c, now);
  }
  return 0;
}

// Null and empty both mean every profile. An unknown name returns 5 with `oh` untouched.
int dorv_gendbinfo(dorv_oh_t *oh, const char *name) {
  if (name && *name) {
    dbprofile_t *p = db_findprofile(name);
    if (!p) return 5;
    dorv_gendbinfo_one(oh, p);
    return 0;
  }
  db_foreachprofile(
      [](dbprofile_t *p, void *arg) { dorv_gendbinfo_one(static_cast<dorv_oh_t *>(arg), p); }, oh);
  return 0;
}

void dorv_genplugininfo(dorv_oh_t *oh) { plugin_foreach_ro(dorv_genplugininfo_one, oh); }

// Appends ID, then one DBNAME per column, then the cells row by row. Two columns and three rows
// give two DBNAME and six DBDATA options, where the third DBDATA starts the second row. Returns 5
// for an unknown profile or empty SQL, 14 when there is no result at all, else the result's own
// code.
int do_dbrequest(dorv_oh_t *oh, const char *dbname, const char *sql) {
  dbprofile_t *p = dbname && *dbname ? db_findprofile(dbname) : nullptr;
  if (!p || !sql || !*sql) return 5;
  kyt::Vbuf query(sql);
  dbresult_t *r = db_fetch_sql2(p, query.get(), CHARSET_UTF8);
  if (!r) return 14;
  // A result with columns gets ID 0; a statement without any reports `lastid` instead.
  if (r->nfields > 0) {
    dorv_option_addint(oh, DORV_KEY_ID, 0);
  } else {
    dorv_option_addint64(oh, DORV_KEY_ID, r->lastid);
  }
  for (int i = 0; i < r->nfields; i++) {
    const char *col = dbresult_colname(r, i);
    dorv_option_add(oh, DORV_KEY_DBNAME, col ? col : "");
  }
  kyt::Vbuf cell;
  for (dbrow_t row; (row = dbresult_fetchrow(r)) != nullptr;) {
    for (int i = 0; i < r->nfields; i++) {
      cell.clear();
      // Cells travel as hexadecimal, so the bytes "A1" become "4131". A NULL column leaves `cell`
      // empty and thus looks the same as a zero-length value.
      if (row[i]) vbuf_appendhex2(cell.get(), row[i]->ptr, static_cast<int>(row[i]->len));
      dorv_option_addbuf(oh, DORV_KEY_DBDATA, cell.get());
    }
  }
  // Read after the last fetch, so an error met while fetching rows counts too, and before the
  // result is freed.
  const int rc = r->err;
  xlog(XLOG_DEBUG, "%s: done, ret = %d\n", "do_dbrequest", rc);
  dbresult_free(r);
  return rc;
}

// A request without CONNECTOR gives a null name and so lists all. On success no RETCODE is added,
// since `dorv_post_operation` makes one only when it is handed no options; on failure the list is
// dropped for a bare 5.
void dorv_handle_get_connector_info(dorv_session_t *s) {
  dorv_oh_t *oh = dorv_options_alloc(32);
  const char *name = dorv_oh_get(s->oh, DORV_KEY_CONNECTOR);
  if (dorv_genconnectorinfo(oh, name) != 0) {
    dorv_options_free(oh);
    return bare(s, DORV_OP_GETCONNECTORINFO, 5);
  }
  answer(s, DORV_OP_GETCONNECTORINFO, oh);
  dorv_options_free(oh);
}

void dorv_handle_get_db_info(dorv_session_t *s) {
  dorv_oh_t *oh = dorv_options_alloc(16);
  if (dorv_gendbinfo(oh, dorv_oh_get(s->oh, DORV_KEY_DBNAME)) != 0) {
    dorv_options_free(oh);
    return bare(s, DORV_OP_GETDBINFO, 5);
  }
  answer(s, DORV_OP_GETDBINFO, oh);
  dorv_options_free(oh);
}

// Has no failure answer: without plug-ins the client gets an empty list.
void dorv_handle_get_plugin_info(dorv_session_t *s) {
  dorv_oh_t *oh = dorv_options_alloc(16);
  dorv_genplugininfo(oh);
  answer(s, DORV_OP_GETPLUGININFO, oh);
  dorv_options_free(oh);
}

// The permission is checked before the SQL is touched; 10 is also what `dispatch` answers before a
// logon. RETCODE is appended last in every outcome, so a request failing midway still delivers the
// rows fetched so far, followed by its code.
void dorv_handle_db_request(dorv_session_t *s) {
  if (!has_perm(s, ACCESS_PERM_DBREQUEST)) return bare(s, DORV_OP_DBREQUEST, 10);
  dorv_oh_t *oh = dorv_options_alloc(16);
  const int rc =
      do_dbrequest(oh, dorv_oh_get(s->oh, DORV_KEY_DBNAME), dorv_oh_get(s->oh, DORV_KEY_DBSQL));
  dorv_option_addint(oh, DORV_KEY_RETCODE, rc);
  answer(s, DORV_OP_DBREQUEST, oh);
  dorv_options_free(oh);
}
