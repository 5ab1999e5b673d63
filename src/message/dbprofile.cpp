// Database profiles, their handle pools, statement execution with the database log, and the
// dispatch of quoting to the drivers. Server-only: the tools link a null twin of this module.
#include "message/dbprofile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <kyt/dorvtype.h>
#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"

namespace {

// How a profile finds its credit service (db_set_service_finder); none until registered.
std::atomic<db_service_finder_t> service_finder{nullptr};

// Entries are separate heap blocks, so a pointer that find_registrar returned stays good while the
// vector grows. Only db_clear_registrars frees them, so it must not run while profiles are still
// being created.
struct Registry {
  mutex_t lock = {PTHREAD_MUTEX_INITIALIZER};
  std::vector<db_registrar_entry_t *> entries;
};
Registry registry;
std::atomic<db_registrar_t> plugin_driver{nullptr};

// The profile list. Profiles are only added (creation, refresh) and freed all at once
// (db_destroy), so a profile pointer stays valid for callers until then.
struct Profiles {
  mutex_t lock = {PTHREAD_MUTEX_INITIALIZER};
  std::vector<dbprofile_t *> list;
  std::string table_prefix;  // written at start-up and shutdown only
  // Set once log_rotate_register has accepted rotate_participant, so a second db_createall does
  // not register it again; after a failed registration the next call tries anew.
  bool rotation_registered = false;
};
Profiles profiles;

// Null and empty both come out as nullptr, so callers need to test the pointer only: a HOST that
// is present but empty counts as no host in read_fields.
char *dup_or_null(const vbuf_t *v) { return v && v->len ? xstrndup(v->ptr, v->len) : nullptr; }

void free_url(void *p) { url_free(static_cast<url_t *>(p)); }

// An empty string passes, since all_of is true over no characters; a configuration without a table
// prefix is therefore accepted.
bool valid_identifier(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The database log takes statements and results at DEBUG: they hold message texts and, in
// statements, whatever the caller quoted.
int db_log_admitted(const void *, int flags) {
  return (flags & 0x0F) <= log_get_xloglevel() ? 1 : 0;
}

// Lets db_exec skip building log text when DEBUG is off; db_log_admitted tests the level again
// when a line is written.
bool db_log_on() { return XLOG_DEBUG <= log_get_xloglevel(); }

void db_log(const dbprofile_t *profile, int instance, const vbuf_t *text) {
  kyt::Vbuf safe;
  db_append_logsafe(safe.get(), text->ptr, static_cast<int>(text->len));
  // The profile's name selects the log here, and rotate_participant hands the same name to the
  // rotation, so the two must stay alike.
  xlog_cb2(db_log_admitted, nullptr, profile->name, XLOG_DB | XLOG_DEBUG, "(%s,%d) %s\n",
           profile->name, instance, safe.c_str());
}

// Clears the connection fields; the profile's lock is held (or the profile is new).
void clear_fields(dbprofile_t *p) {
  for (char **f :
       {&p->host, &p->dbname, &p->username, &p->password, &p->socket, &p->credit_service_name}) {
    ovk_free(*f);
    *f = nullptr;
  }
  pbuf_clear(&p->addresses);
  // The port is emptied, not released, because read_fields appends the new digits to it;
  // unref_profile releases the buffer itself at the end.
  vbuf_init(&p->port);
}

// The result is a copy that the caller owns and frees with ovk_free; nullptr when the setting is
// missing or empty.
char *section_text(conf_section_t *section, conf_name_t key) {
  vbuf_t *v = nullptr;
  dynconf3_section_get_string_value(section, key, &v);
  char *out = dup_or_null(v);
  vbuf_destroy(v);
  return out;
}

// Reads HOST, PORT, DBNAME, USERNAME, PASSWORD, SOCKET, CREDIT_SERVICE and the addresses. The
// profile's lock is held (or the profile is new).
void read_fields(dbprofile_t *p, conf_section_t *section) {
  clear_fields(p);
  p->host = section_text(section, CONF_DB_HOST);
  p->dbname = section_text(section, CONF_DB_DBNAME);
  p->username = section_text(section, CONF_DB_USERNAME);
  p->password = section_text(section, CONF_DB_PASSWORD);
  p->socket = section_text(section, CONF_DB_SOCKET);
  p->credit_service_name = section_text(section, CONF_DB_CREDIT_SERVICE);
  // The default of 3306 applies whatever the database type is.
  vbuf_appendint(&p->port, dynconf3_section_get_long_value(section, CONF_DB_PORT, 3306));
  if (p->host) {
    kyt::Vbuf text;
    // An IPv6 address needs brackets to keep its colons apart from the port's.
    const bool v6 = std::strchr(p->host, ':') != nullptr;
    if (v6) text.append("[");
    text.append(p->host);
    if (v6) text.append("]");
    text.append(":");
    text.append(kyt::view(p->port));
    // HOST goes in before the ADDRESS entries and so stays first in the list. With host "::1" and
    // port 3306 the text is "[::1]:3306". A text that url_create refuses is left out without an
    // error.
    if (url_t *u = url_create(text.c_str())) pbuf_append(&p->addresses, u);
  }
  dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_ADDRESS, &p->addresses);
  // From here on the first address fills the single fields, and only when HOST was not set. What
  // the address does not carry keeps its value from the section, such as PORT or its default.
  if (p->host || pbuf_size(&p->addresses) == 0) return;
  auto first = static_cast<url_t *>(pbuf_getat(&p->addresses, 0));
  // An address with alternatives is represented by the first of them.
  if (first->alternatives && pbuf_size(first->alternatives) > 0) {
    first = static_cast<url_t *>(pbuf_getat(first->alternatives, 0));
  }
  p->host = dup_or_null(&first->host);
  if (first->port.len) {
    // Without emptying the buffer first, the address's port would be added behind the digits
    // already there: 3306 and 3307 would give "33063307".
    vbuf_init(&p->port);
    vbuf_appendbuf(&p->port, &first->port);
  }
  if (first->username.len) {
    ovk_free(p->username);
    p->username = dup_or_null(&first->username);
  }
  if (first->password.len) {
    ovk_free(p->password);
    p->password = dup_or_null(&first->password);
  }
  // The path begins with a slash, which is dropped: "/kyt" gives the database name "kyt". A bare
  // "/" has length 1 and leaves DBNAME as it was.
  if (first->path.len > 1) {
    ovk_free(p->dbname);
    p->dbname = xstrndup(first->path.ptr + 1, first->path.len - 1);
  }
}

void unref_profile(dbprofile_t *p);

// The pool calls this with its own lock held, hence pool_size_locked. A failed connection still
// yields a handle, in state DB_STATE_ERROR, and db_exec tries to open it again before the next
// statement.
resource_t dbh_create(void *arg) {
  auto profile = static_cast<dbprofile_t *>(arg);
  auto h = static_cast<DBH *>(ovk_calloc(1, sizeof(DBH)));
  // Each handle holds a reference, so the profile outlives handles that are still out when
  // free_profile runs. dbh_destroy gives it back.
  __atomic_add_fetch(&profile->refs, 1, __ATOMIC_RELAXED);
  h->profile = profile;
  h->instance = pool_size_locked(profile->dbhs);
  h->lock = mutex_create();
  if (profile->func_init(h) != 0) {
    xlog(XLOG_ERROR, "%s: Init failed, profile=%s, dbtype=%s\n", __func__, profile->name,
         profile->dbtype);
    h->state = DB_STATE_ERROR;
    return h;
  }
  h->state = DB_STATE_BOUND;
  const int cs = __atomic_load_n(&profile->charset, __ATOMIC_RELAXED);
  if (cs != CHARSET_UNKNOWN && cs != CHARSET_LATIN1 && cs != CHARSET_UTF8) {
    xlog(XLOG_DEBUG, "%s: Database profile %s has strange charset %d\n", __func__, profile->name,
         cs);
  }
  return h;
}

// The order matters: closing needs both the handle and its profile, and dropping the reference
// comes last because it may free the profile. The profile pointer is saved first, since the handle
// holding it is freed before that.
void dbh_destroy(resource_t r) {
  auto h = static_cast<DBH *>(r);
  if (!h) return;
  if (h->dbh && h->profile->func_close) h->profile->func_close(h);
  dbresult_free(h->dbresult);
  mutex_destroy(h->lock);
  dbprofile_t *profile = h->profile;
  ovk_free(h);
  unref_profile(profile);
}

// Only a mark is set and the connection is left alone, so a statement running on the handle is not
// cut off by a reload.
void flag_reopen(void *item, void *) { static_cast<DBH *>(item)->flags |= DBH_FLAG_REOPEN; }

// The count starts at 1 for the profile's owner, plus one for each handle. With one idle handle
// and one out it is 3: free_profile destroys the idle one (2) and drops its own (1), and the last
// handle's destruction brings it to 0 and frees everything.
void unref_profile(dbprofile_t *p) {
  if (__atomic_sub_fetch(&p->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  clear_fields(p);
  pbuf_destroy(&p->addresses);
  vbuf_freeptr(&p->port);
  for (char *f : {p->dbtype, p->name, p->pluginname, p->replicaname}) ovk_free(f);
  mutex_destroy(p->lock);
  ovk_free(p);
}

void free_profile(dbprofile_t *p) {
  if (!p) return;
  // Destroys the idle handles (closing their connections); the pool and the profile go when the
  // last handle out comes back.
  if (p->dbhs) pools_remove(p->name);
  unref_profile(p);
}

// The comparison is case-sensitive, and when a type was registered twice the earlier entry wins.
db_registrar_entry_t *find_registrar(const char *dbtype) {
  kyt::MutexLock g(&registry.lock);
  for (db_registrar_entry_t *e : registry.entries) {
    if (std::strcmp(e->dbtype, dbtype) == 0) return e;
  }
  return nullptr;
}

// One profile from its section; NULL with *failed set when the section is refused, NULL alone
// when it has no instances.
dbprofile_t *create_profile(const char *name, conf_section_t *section, bool *failed) {
  xlog(XLOG_DEBUG2, "%s: profile `%s'\n", __func__, name);
  // One instance is the default. Zero switches the profile off without counting as a failure, so
  // db_createall can still return 0.
  const long instances = dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
  if (instances == 0) {
    xlog(XLOG_DEBUG, "%s: No instances for %s, skipping...\n", __func__, name);
    return nullptr;
  }
  int type_given = 0;
  vbuf_t *type_text = nullptr;
  dynconf3_section_get_string_value_or_empty(section, CONF_DB_TYPE, &type_text, &type_given);
  char *dbtype = type_given ? xstrdup(vbuf_notnull(type_text)) : nullptr;
  vbuf_destroy(type_text);
  char *plugin = section_text(section, CONF_DB_PLUGIN);
  db_registrar_entry_t *registrar = dbtype ? find_registrar(dbtype) : nullptr;
  // Loaded once, so the driver that is checked below is also the one called at the end, even if
  // db_set_plugin_driver runs in between.
  const db_registrar_t driver = plugin ? plugin_driver.load() : nullptr;
  if (!type_given && !plugin) {
    xlog(XLOG_ERROR, "%s: Missing database type for profile %s\n", __func__, name);
  } else if (!registrar) {
    xlog(XLOG_ERROR, "%s: Unrecognized database type `%s' for profile `%s'\n", __func__,
         dbtype ? dbtype : "", name);
  } else if (plugin && !driver) {
    xlog(XLOG_ERROR, "%s: No plug-in driver for profile `%s'\n", __func__, name);
  }
  // A plug-in does not replace the database type: the section needs a registered type in either
  // case, because p->type is taken from the registrar. Both strings are still owned here and must
  // be freed.
  if (!registrar || (plugin && !driver)) {
    ovk_free(dbtype);
    ovk_free(plugin);
    *failed = true;
    return nullptr;
  }
  auto p = static_cast<dbprofile_t *>(ovk_calloc(1, sizeof(dbprofile_t)));
  p->type = static_cast<db_type_t>(registrar->type);
  p->instances = static_cast<int>(instances);
  p->refs = 1;
  // From here the profile owns dbtype, and further down the plug-in name too, so later failures
  // release them through free_profile.
  p->dbtype = dbtype;
  p->name = xstrdup(name);
  p->lock = mutex_create();
  pbuf_init(&p->addresses, 2, 0, free_url);
  vbuf_init0(&p->port);
  {
    kyt::MutexLock g(p->lock);
    read_fields(p, section);
    p->pluginname = plugin;
  }
  p->dbhs = pool_create(p->name, p->instances, dbh_create, p, dbh_destroy);
  if (!p->dbhs) {
    xlog(XLOG_ERROR, "%s: Can't create the handle pool of profile `%s'\n", __func__, name);
    // dbhs is null here, so free_profile skips the pool and drops the only reference, which frees
    // the whole profile.
    free_profile(p);
    *failed = true;
    return nullptr;
  }
  // A plug-in's driver takes the place of the type's registrar; the two are not both run. The
  // profile joins the list only after this, so db_findprofile cannot return one that its driver
  // has not seen yet.
  if (driver) {
    driver(p);
  } else {
    registrar->registrar(p);
  }
  return p;
}

dbprofile_t *find_locked(const char *name) {
  for (dbprofile_t *p : profiles.list) {
    if (std::strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

using Sections = std::vector<std::pair<std::string, conf_section_t *>>;

// Collects the sections first, so that profiles are created or reloaded outside the
// configuration's iteration. The names are copied, but the section pointers belong to the
// configuration and are good only as long as it is.
Sections db_sections(dynconf3_t *conf) {
  Sections out;
  dynconf3_foreach_section(
      conf, CONF_SECTION_DB,
      [](const char *name, conf_section_t *section, void *arg) {
        static_cast<Sections *>(arg)->emplace_back(name, section);
      },
      &out);
  return out;
}

// Names the "db." file of every profile for a time rotation.
void rotate_participant(void *, log_rotate_file_t rename_file, void *rotation) {
  // The callback runs with the list locked, so it must not call back into functions that take this
  // lock, such as db_findprofile.
  kyt::MutexLock g(&profiles.lock);
  for (dbprofile_t *p : profiles.list) rename_file(XLOG_DB, p->name, rotation);
}

void quote_text(DBH *dbh, vbuf_t *out, const char *text, int len, int charcode) {
  dbprofile_t *p = dbh ? dbh->profile : nullptr;
  if (p && p->func_appendtext) {
    p->func_appendtext(dbh, out, text, len, charcode);
    return;
  }
  // Generic: the literal in the profile's code, since SQL in ISO-8859-1 is sent unconverted, by
  // the connection's rule for backslashes when the driver knows it.
  const int escapes = p && p->func_backslash_escapes ? p->func_backslash_escapes(dbh) : 1;
  const int cs = p ? __atomic_load_n(&p->charset, __ATOMIC_RELAXED) : CHARSET_UNKNOWN;
  const int to = cs != CHARSET_UNKNOWN ? cs : CHARSET_LATIN1;
  // Text already in the target code is copied as it is, and text of unknown code is taken as
  // ISO-8859-1. For example, UTF-8 text for a profile whose code is unknown is converted to
  // ISO-8859-1 below.
  if (charcode == to || (charcode == CHARSET_UNKNOWN && to == CHARSET_LATIN1)) {
    db_appendquoted_generic2(out, text, len, escapes);
    return;
  }
  kyt::StackVbuf<256> converted;
  xstrcharset2(text, len, charcode, to, converted.get());
  db_appendquoted_generic2(out, converted.data(), converted.len(), escapes);
}

}  // namespace

extern "C" {

// The type's name is copied, so the caller may drop its own. Calls with a null argument are
// ignored without a message.
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar) {
  if (!dbtype || !registrar) return;
  auto e = static_cast<db_registrar_entry_t *>(ovk_calloc(1, sizeof(db_registrar_entry_t)));
  e->type = type;
  e->dbtype = xstrdup(dbtype);
  e->registrar = registrar;
  kyt::MutexLock g(&registry.lock);
  registry.entries.push_back(e);
}

void db_set_plugin_driver(db_registrar_t driver) { plugin_driver.store(driver); }

// The entries are taken out under the lock and handled outside it, so a registrar may use the
// registry itself without blocking.
void db_clear_registrars(void) {
  std::vector<db_registrar_entry_t *> entries;
  {
    kyt::MutexLock g(&registry.lock);
    entries.swap(registry.entries);
  }
  for (db_registrar_entry_t *e : entries) {
    // The function that otherwise receives a new profile gets nullptr here as the sign to shut
    // down, so every registrar must accept it.
    e->registrar(nullptr);
    ovk_free(e->dbtype);
    ovk_free(e);
  }
}

// Returns -1 when the prefix or at least one section was refused, but goes on with the rest, so
// the good profiles exist even then.
int db_createall(dynconf3_t *configuration) {
  bool failed = false;
  vbuf_t *prefix = nullptr;
  dynconf3_get_string_value(configuration, CONF_TABLE_PREFIX, &prefix);
  const std::string_view pv = kyt::view(prefix);
  // db_appendtablename puts the prefix into SQL without quoting, so only identifier characters are
  // let in. A refused prefix leaves the stored one unchanged.
  if (!valid_identifier(pv)) {
    xlog(XLOG_ERROR, "%s: TABLE_PREFIX `%s' may hold only letters, digits and `_'\n", __func__,
         vbuf_notnull(prefix));
    failed = true;
  } else {
    profiles.table_prefix.assign(pv);
  }
  vbuf_destroy(prefix);
  for (auto &[name, section] : db_sections(configuration)) {
    dbprofile_t *p = create_profile(name.c_str(), section, &failed);
    if (!p) continue;
    kyt::MutexLock g(&profiles.lock);
    profiles.list.push_back(p);
  }
  int count;
  {
    kyt::MutexLock g(&profiles.lock);
    count = static_cast<int>(profiles.list.size());
  }
  if (!profiles.rotation_registered && log_rotate_register(rotate_participant, nullptr) == 0) {
    profiles.rotation_registered = true;
  }
  xlog(XLOG_DEBUG2, "%s: registered %d database profiles\n", __func__, count);
  return failed ? -1 : 0;
}

// Known profiles are updated in place, so pointers and handles held elsewhere stay valid; their
// type, plug-in and driver stay as created. New sections become new profiles, and profiles no
// longer configured are kept. Failures are logged but not returned.
void db_reloadall(dynconf3_t *configuration) {
  for (auto &[name, section] : db_sections(configuration)) {
    xlog(XLOG_DEBUG, "%s: enter for profile `%s'\n", __func__, name.c_str());
    dbprofile_t *p = db_findprofile(name.c_str());
    const long instances = dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
    if (!p) {
      if (instances <= 0) continue;
      bool failed = false;
      p = create_profile(name.c_str(), section, &failed);
      if (!p) continue;
      kyt::MutexLock g(&profiles.lock);
      profiles.list.push_back(p);
      continue;
    }
    xlog(XLOG_DEBUG2, "%s: current profile `%s' at %p\n", __func__, name.c_str(),
         static_cast<void *>(p));
    {
      kyt::MutexLock g(p->lock);
      p->instances = static_cast<int>(instances);
      read_fields(p, section);
    }
    xlog(XLOG_DEBUG2, "%s: profile %s now has %d instances\n", __func__, name.c_str(),
         static_cast<int>(instances));
    // Outside the profile's lock: a handle being created holds the pool's lock and takes it.
    pool_signal(p->dbhs, flag_reopen, nullptr);
  }
}

// No handle may be fetched through an old profile pointer after this. The list is emptied under
// its lock first, so lookups find nothing while connections are being closed outside it.
void db_destroy(void) {
  if (profiles.rotation_registered) {
    log_rotate_unregister(rotate_participant, nullptr);
    profiles.rotation_registered = false;
  }
  std::vector<dbprofile_t *> list;
  {
    kyt::MutexLock g(&profiles.lock);
    list.swap(profiles.list);
  }
  for (dbprofile_t *p : list) free_profile(p);
  profiles.table_prefix.clear();
  profiles.table_prefix.shrink_to_fit();
}

dbprofile_t *db_findprofile(const char *name) {
  if (!name) return nullptr;
  kyt::MutexLock g(&profiles.lock);
  xlog(XLOG_DEBUG, "%s: enter, has %d dbs, look for `%s'\n", __func__,
       static_cast<int>(profiles.list.size()), name);
  dbprofile_t *p = find_locked(name);
  if (p) xlog(XLOG_DEBUG2, "%s: found profile %s\n", __func__, p->name);
  return p;
}

// The function runs with the profile list locked and must not call anything that locks it again,
// such as db_findprofile or db_reloadall.
void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg) {
  if (!func) return;
  kyt::MutexLock g(&profiles.lock);
  for (dbprofile_t *p : profiles.list) func(p, arg);
}

void dbprofile_foreach_instance(dbprofile_t *profile, pbuf_func_foreach_t func, void *arg) {
  if (profile) pool_signal(profile->dbhs, func, arg);
}

void dbprofile_lock(dbprofile_t *profile) {
  if (profile) mutex_lock(profile->lock);
}

void dbprofile_unlock(dbprofile_t *profile) {
  if (profile) mutex_unlock(profile->lock);
}

void db_set_service_finder(db_service_finder_t find) {
  // Pairs with the acquire load in db_get_credit_service, so whatever was set up before
  // registering is visible to the thread that calls the finder. Passing nullptr unregisters it.
  service_finder.store(find, std::memory_order_release);
}

service_s *db_get_credit_service(dbprofile_t *profile) {
  if (!profile) return nullptr;
  const db_service_finder_t find = service_finder.load(std::memory_order_acquire);
  if (!find) return nullptr;
  // The name is copied out: the profile's lock is taken under a handle pool's lock when a
  // connection opens, and the service registry takes pool locks, so the finder runs without it.
  std::string name;
  {
    kyt::MutexLock g(profile->lock);
    if (!profile->credit_service_name) return nullptr;
    name = profile->credit_service_name;
  }
  return find(name.c_str());
}

DBH *dbh_fetch(dbprofile_t *profile) {
  return profile ? static_cast<DBH *>(pool_fetch(profile->dbhs)) : nullptr;
}

void dbh_release(DBH *dbh) {
  if (!dbh) return;
  // The result is forgotten, not freed: after db_exec it belongs to the caller, who must have
  // taken it from the handle by now.
  dbh->dbresult = nullptr;
  pool_release(dbh->profile->dbhs, dbh);
}

// Clears the caller's pointer as well, so a second call on it does nothing instead of releasing
// the handle twice.
void dbh_release_ptr(DBH **pdbh) {
  if (!pdbh) return;
  dbh_release(*pdbh);
  *pdbh = nullptr;
}

// Leaves the result in dbh->dbresult for the caller to take over; dbh_fetch_sql does this for most
// uses. *err is set to 0 before anything can fail, and a caller not interested in it may pass
// nullptr.
int db_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err) {
  int ignored;
  if (!err) err = &ignored;
  *err = 0;
  if (dbh) dbh->dbresult = nullptr;  // the previous one is its caller's
  if (!dbh || !sql || sql->len == 0) {
    xlog(XLOG_ERROR, "db_exec: Invalid argument\n");
    return -1;
  }
  dbprofile_t *p = dbh->profile;
  if (!p->func_exec) {
    xlog(XLOG_ERROR, "db_exec: No implementation available\n");
    return -1;
  }
  profiling_t prof;
  profiling_init(&prof);
  profiling_start(&prof);
  int rc = -1;
  // A handle whose connection failed earlier gets one new attempt per statement. If that fails
  // too, the state stays DB_STATE_ERROR and the next statement tries again.
  if (dbh->state == DB_STATE_ERROR) {
    if (p->func_init(dbh) != 0) {
      xlog(XLOG_ERROR, "db_exec: Could not reopen database.\n");
      profiling_release(&prof);
      return -1;
    }
    dbh->state = DB_STATE_BOUND;
  }
  // Large enough for the replacement text: with a ten-digit length it takes 42 characters and the
  // closing NUL.
  char room[64];
  xlog(XLOG_DEBUG2, "%s: Running via backend: %s\n", __func__,
       db_shown_sql(dbh, sql, room, sizeof room));
  const bool logging = db_log_on();
  if (logging) {
    // For a hidden statement room is printed, which only db_shown_sql fills, so this relies on the
    // call above having run.
    if (dbh->hide_text) {
      xlog_cb2(db_log_admitted, nullptr, p->name, XLOG_DB | XLOG_DEBUG, "(%s,%d) %s\n", p->name,
               dbh->instance, room);
    } else {
      db_log(p, dbh->instance, sql);
    }
  }
  rc = p->func_exec(dbh, sql, charcode, err);
  // A hidden statement keeps its result out of the log too, since the rows can hold the same
  // private text.
  if (dbh->dbresult && logging && !dbh->hide_text) {
    kyt::Vbuf summary;
    dbresult_summary(dbh->dbresult, summary.get());
    xlog_cb2(db_log_admitted, nullptr, p->name, XLOG_DB | XLOG_DEBUG, "(%s,%d) %s\n", p->name,
             dbh->instance, summary.c_str());
  }
  profiling_complete(&prof, sql);
  profiling_release(&prof);
  return rc;
}

// The returned pointer is either the statement's own text or room, so it is good only as long as
// both are.
const char *db_shown_sql(const DBH *dbh, const vbuf_t *sql, char *room, int roomsize) {
  if (!dbh || !dbh->hide_text) return sql ? vbuf_notnull(sql) : "";
  snprintf(room, static_cast<size_t>(roomsize), "(statement of %u bytes, not shown)",
           sql ? sql->len : 0u);
  return room;
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const vbuf_t *sql, int charcode) {
  if (!dbh || !sql || sql->len == 0) return nullptr;
  const int to = __atomic_load_n(&dbh->profile->charset, __ATOMIC_RELAXED);
  const vbuf_t *text = sql;
  kyt::Vbuf converted;
  // ISO-8859-1 text is passed on unconverted, as is text already in the profile's code or for a
  // profile whose code is unknown.
  if (charcode != CHARSET_LATIN1 && charcode != to && to != CHARSET_UNKNOWN) {
    xstrcharset2(sql->ptr, static_cast<int>(sql->len), charcode, to, converted.get());
    text = converted.get();
  }
  int err = 0;
  const int rc = db_exec(dbh, text, charcode, &err);
  dbresult_t *r = dbh->dbresult;
  // Detaching the result makes it the caller's, so it survives the handle's release. A result left
  // by a failed statement is freed here, so the caller sees either a complete one or nullptr.
  dbh->dbresult = nullptr;
  if (rc != 0) {
    dbresult_free(r);
    return nullptr;
  }
  // The driver's code is kept in the result, because the caller may no longer have the handle when
  // it looks.
  if (r) r->err = err;
  return r;
}

void dbh_run_sql(DBH *dbh, const vbuf_t *sql) {
  dbresult_free(dbh_fetch_sql(dbh, sql, CHARSET_LATIN1));
}

// Takes a handle for this one statement. Two calls may run on different connections, so a
// transaction needs one handle from dbh_fetch for all its statements.
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const vbuf_t *sql, int charcode) {
  DBH *dbh = dbh_fetch(profile);
  if (!dbh) return nullptr;
  dbresult_t *r = dbh_fetch_sql(dbh, sql, charcode);
  dbh_release(dbh);
  return r;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const vbuf_t *sql) {
  return db_fetch_sql2(profile, sql, CHARSET_LATIN1);
}

int db_run_sql(dbprofile_t *profile, const vbuf_t *sql) {
  dbresult_t *r = db_fetch_sql(profile, sql);
  // nullptr stands for no handle, a failed statement or a driver that left no result; all of them
  // are reported as -1.
  if (!r) return -1;
  dbresult_free(r);
  return 0;
}

void db_appendquoted(DBH *dbh, vbuf_t *out, const dorv_option_t *option, int valuetype) {
  if (!out) return;
  // Decided before the driver is asked, so every database gets the same text for a missing value:
  // NULL for a string type, 0 for the others.
  if (!option || dorv_option_isdeleted(option)) {
    vbuf_append(out, valuetype == DORV_TYPE_STRING ? "NULL" : "0");
    return;
  }
  dbprofile_t *p = dbh ? dbh->profile : nullptr;
  if (p && p->func_appendquoted) {
    p->func_appendquoted(dbh, out, option, valuetype);
    return;
  }
  // Numbers and times need no character conversion; any other type is quoted as text.
  if (valuetype == DORV_TYPE_INT || valuetype == DORV_TYPE_INT64 || valuetype == DORV_TYPE_TIME) {
    db_appendquoted_generic_option(out, option, valuetype);
    return;
  }
  int len = 0;
  const char *text = dorv_option_get2(option, &len);
  quote_text(dbh, out, text ? text : "", len, CHARSET_LATIN1);
}

void db_appendstring3(DBH *dbh, vbuf_t *out, const char *text, int len, int charcode) {
  // Null text adds nothing, not even NULL or an empty literal, so a caller building a value list
  // must handle that case itself.
  if (!out || !text) return;
  // A negative length means NUL-terminated text; with a length given, the text need not end in
  // NUL.
  if (len < 0) len = static_cast<int>(std::strlen(text));
  quote_text(dbh, out, text, len, charcode);
}

void db_appendstring2(DBH *dbh, vbuf_t *out, const char *text, int len) {
  db_appendstring3(dbh, out, text, len, CHARSET_LATIN1);
}

void db_appendstring(DBH *dbh, vbuf_t *out, const char *text) {
  db_appendstring3(dbh, out, text, -1, CHARSET_LATIN1);
}

void db_appendsql(DBH *dbh, vbuf_t *out, int word) {
  if (!out) return;
  dbprofile_t *p = dbh ? dbh->profile : nullptr;
  // A driver returns 1 when it has written the word itself. With any other result the generic word
  // is added, so it must not have written anything then. Words unknown to both add nothing.
  if (p && p->func_appendsql && p->func_appendsql(dbh, out, word) == 1) return;
  switch (word) {
    case DB_SQL_DESCRIBE:
      vbuf_append(out, "DESCRIBE");
      break;
    case DB_SQL_DATETIME:
      vbuf_append(out, "DATETIME");
      break;
    case DB_SQL_VARCHAR:
      vbuf_append(out, "VARCHAR");
      break;
    default:
      break;
  }
}

void db_appendid(DBH *dbh, vbuf_t *out, const char *table) {
  // There is no generic form: without a driver function nothing is written.
  if (!out || !dbh || !dbh->profile->func_appendid) return;
  dbh->profile->func_appendid(dbh, out, table);
}

// With the prefix "kyt_" the name "cfg_plugins" becomes "kyt_cfg_plugins". The name is neither
// checked nor quoted, so it must be a fixed identifier and not outside input.
void db_appendtablename(vbuf_t *out, const char *name) {
  if (!out) return;
  kyt::append(out, profiles.table_prefix);
  vbuf_append(out, name);
}

}  // extern "C"
