// The MySQL/MariaDB driver: connections, the ensured connection with its panic exit, execution
// with the retry table, results and quoting.
#include "message/db_mysql.h"

#include <mysql.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/charset.h"
#include "foundation/log.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "foundation/xtime.h"

namespace {

constexpr db_mysql_params_t kDefaults = {15000, 1000, 60, 1000, 5, 10, 10};
// A plain structure read without a lock by the functions below, so it is to be changed only while
// no other thread uses the driver.
db_mysql_params_t params = kDefaults;
std::atomic<db_mysql_fault_t> fault_hook{nullptr};

// Server and client error numbers the retry table knows.
constexpr unsigned kErrUnknownCommand = 1047;
constexpr unsigned kErrDeadlock = 1213;
constexpr unsigned kErrServerShutdown = 1053;
constexpr unsigned kErrConnectionKilled = 1927;
constexpr unsigned kErrServerGone = 2006;
constexpr unsigned kErrServerLost = 2013;
constexpr unsigned kErrServerLostExtended = 2055;
constexpr unsigned kErrIdleDisconnect = 4031;

// Errors after which the connection itself is unusable, so that db_mysql_exec must open a new one
// before repeating the statement. 1047 is left out because it has its own branch there, with a
// pause and a count of retries.
bool connection_lost(unsigned err) {
  switch (err) {
    case kErrServerShutdown:
    case kErrConnectionKilled:
    case kErrServerGone:
    case kErrServerLost:
    case kErrServerLostExtended:
    case kErrIdleDisconnect:
      return true;
    default:
      return false;
  }
}

MYSQL *conn_of(DBH *dbh) { return static_cast<MYSQL *>(dbh->dbh); }

// Clearing the pointer is what makes ensure open a new connection, and it makes a second call do
// nothing. The caller holds the handle's lock.
void close_conn(DBH *dbh) {
  if (MYSQL *c = conn_of(dbh)) mysql_close(c);
  dbh->dbh = nullptr;
}

std::string text_or(const vbuf_t &v, const char *fallback) {
  return v.len ? std::string(v.ptr, v.len) : std::string(fallback ? fallback : "");
}

// The ports to try: the port text as a number, else the TCP service of that name ("mysql" when
// empty). Empty after a failed look-up.
std::vector<unsigned> ports_of(const std::string &text) {
  // "3307" gives port 3307. "0", "70000" and a text without leading digits fall outside the range
  // and are looked up as service names.
  const long n = std::strtol(text.c_str(), nullptr, 10);
  if (n > 0 && n < 65536) return {static_cast<unsigned>(n)};
  const std::string name = text.empty() ? "mysql" : text;
  struct servent entry, *found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    // The services database keeps the port in network byte order.
    return {ntohs(static_cast<uint16_t>(found->s_port))};
  }
  // The default service has a well-known port, so a host without a services entry for it can still
  // connect. For other names the empty list makes connect_endpoint return -1 without an attempt.
  if (name == "mysql") return {3306};
  xlog(XLOG_ERROR, "%s: Service lookup failure: %s\n", "db_mysql_connect", name.c_str());
  return {};
}

struct Attempt {
  DBH *dbh;
  // Tells a failed attempt from none at all: it stays false when url_perform never called
  // connect_endpoint.
  bool tried = false;
};

// One connection attempt on an endpoint (NULL: the local socket only). The profile's lock is
// held.
int connect_endpoint(url_t *endpoint, void *arg) {
  auto a = static_cast<Attempt *>(arg);
  a->tried = true;
  DBH *dbh = a->dbh;
  dbprofile_t *p = dbh->profile;
  const bool local = p->socket != nullptr;
  std::string host, user, password, dbname, port_text;
  if (endpoint) {
    // The values are copied into strings before anything is changed, because the profile's own
    // fields, which may be their source, are freed after a successful connection. What the
    // endpoint leaves empty comes from the profile.
    host = text_or(endpoint->host, nullptr);
    port_text = text_or(endpoint->port, vbuf_notnull(&p->port));
    user = text_or(endpoint->username, p->username);
    password = text_or(endpoint->password, p->password);
    // The path's leading slash is dropped: "/crm" names the database crm. An empty path or a lone
    // "/" falls back to the profile's database.
    dbname = endpoint->path.len > 1 ? std::string(endpoint->path.ptr + 1, endpoint->path.len - 1)
                                    : std::string(p->dbname ? p->dbname : "");
  } else {
    user = p->username ? p->username : "";
    password = p->password ? p->password : "";
    dbname = p->dbname ? p->dbname : "";
  }
  // A socket needs no port; the single 0 makes the loop run once.
  std::vector<unsigned> ports = local ? std::vector<unsigned>{0} : ports_of(port_text);
  for (unsigned port : ports) {
    MYSQL *c = mysql_init(nullptr);
    if (!c) {
      xlog(XLOG_ERROR, "%s: can't initialize mysql\n", __func__);
      return -1;
    }
    // The driver reconnects itself (and says so): the client's silent reconnect would repeat
    // statements behind its back and lose session state.
    my_bool off = 0;
    mysql_optionsv(c, MYSQL_OPT_RECONNECT, &off);
    // Set before connecting, so that the session starts in this character set. It matches the
    // CHARSET_UTF8 recorded below, by which make_result converts values.
    mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // These timeouts are in seconds. They bound how long a dead server can keep a call waiting
    // while the handle's lock is held.
    unsigned t = static_cast<unsigned>(params.connect_timeout);
    mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    t = static_cast<unsigned>(params.read_timeout);
    mysql_optionsv(c, MYSQL_OPT_READ_TIMEOUT, &t);
    t = static_cast<unsigned>(params.write_timeout);
    mysql_optionsv(c, MYSQL_OPT_WRITE_TIMEOUT, &t);
    // With SOCKET the server is local: no host, so the client takes the socket.
    const char *h = local || host.empty() ? nullptr : host.c_str();
    xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%u, %s/%s, socket `%s'\n", __func__, user.c_str(),
         h ? h : "localhost", port, password.empty() ? "" : "***", dbname.c_str(),
         local ? p->socket : "");
    if (!mysql_real_connect(c, h, user.empty() ? nullptr : user.c_str(),
                            password.empty() ? nullptr : password.c_str(),
                            dbname.empty() ? nullptr : dbname.c_str(), port,
                            local ? p->socket : nullptr, 0)) {
      xlog(XLOG_ERROR, "%s: profile %s could not be opened, errno=%u, error=%s\n", __func__,
           p->name, mysql_errno(c), mysql_error(c));
      // A handle whose connection failed is discarded; the next port would start with a fresh one.
      mysql_close(c);
      continue;
    }
    dbh->dbh = c;
    // make_result reads this field without the profile's lock, hence the atomic access. The store
    // is skipped when the value is already right.
    if (__atomic_load_n(&p->charset, __ATOMIC_RELAXED) != CHARSET_UTF8) {
      __atomic_store_n(&p->charset, CHARSET_UTF8, __ATOMIC_RELAXED);
    }
    if (!local) {
      // Records where the connection went, under the profile's lock. Later attempts take the port
      // from here when their endpoint names none.
      ovk_free(p->host);
      p->host = xstrdup(host.c_str());
      vbuf_init(&p->port);
      vbuf_appendint(&p->port, static_cast<long>(port));
    }
    for (auto [field, value] : {std::pair{&p->username, &user}, std::pair{&p->password, &password},
                                std::pair{&p->dbname, &dbname}}) {
      // The credentials and database that worked become the profile's own, and so the fallback for
      // endpoints that leave them out. An empty value is stored as NULL.
      ovk_free(*field);
      *field = value->empty() ? nullptr : xstrdup(value->c_str());
    }
    return 0;
  }
  return -1;
}

// Opens the handle's connection; 0 or -1.
int open_conn(DBH *dbh) {
  // Any old connection goes first, so a failure leaves the handle without one. The caller holds
  // the handle's lock, and the profile's lock is taken after it, as the lock order asks. It is
  // held through the network attempts, so other handles of the profile open one after another.
  close_conn(dbh);
  dbprofile_t *p = dbh->profile;
  kyt::MutexLock g(p->lock);
  Attempt a{dbh};
  url_t *first = static_cast<url_t *>(pbuf_getat(&p->addresses, 0));
  int rc = -1;
  if (p->socket) {
    // With a socket there is one attempt, outside url_perform; the first address, if there is one,
    // only supplies credentials and the database name.
    rc = connect_endpoint(first, &a);
  } else {
    for (int i = 0; i < pbuf_size(&p->addresses) && rc != 0; i++) {
      // url_perform returns nonzero on success, while connect_endpoint returns 0. The addresses
      // are tried in order until one connects.
      if (url_perform(static_cast<url_t *>(pbuf_getat(&p->addresses, i)), connect_endpoint, &a)) {
        rc = 0;
      }
    }
    // Every circuit open: the circuits steer between servers, they must not keep a profile from
    // reconnecting to the only one it has.
    if (rc != 0 && !a.tried && first) {
      url_t *target = first;
      if (first->alternatives && pbuf_size(first->alternatives) > 0) {
        target = static_cast<url_t *>(pbuf_getat(first->alternatives, 0));
      }
      // Called directly, so no circuit can hold this attempt back. It runs only if the loop above
      // made no attempt; after a real failure the caller decides when to try again.
      rc = connect_endpoint(target, &a);
    }
  }
  if (rc == 0) xlog(XLOG_DEBUG, "%s profile %s ok\n", __func__, p->name);
  return rc;
}

[[noreturn]] void panic_exit(const dbprofile_t *p) {
  xlog(XLOG_CRITICAL, "%s: DB profile %s can't be reopened. Panic exit.\n", "db_mysql_ensure",
       p->name);
  // _exit runs no exit handlers or destructors, which could hang or crash while other threads
  // still run. Log lines still waiting must therefore be flushed first.
  logserver_flush();
  _exit(1);
}

// Takes the handle's lock and returns its open connection, reopening it (a second apart) when it
// is closed or flagged; ends the process when that fails for longer than the panic limit.
MYSQL *ensure(DBH *dbh) {
  // The lock is still held on return, and every caller must release it. The result is never NULL:
  // either a connection is open or the process has ended.
  mutex_lock(dbh->lock);
  bool flagged = false;
  if (dbh->flags & DBH_FLAG_REOPEN) {
    // Cleared before reopening, so that one request closes the connection only once.
    dbh->flags &= ~DBH_FLAG_REOPEN;
    close_conn(dbh);
    flagged = true;
  }
  if (MYSQL *c = conn_of(dbh)) return c;
  // A requested reopen is routine; a connection found missing deserves a warning.
  xlog(flagged ? XLOG_DEBUG : XLOG_WARNING, "%s: NULL database handle, trying to reopen\n",
       "db_mysql_ensure");
  const long long start = get_timing_ms();
  while (open_conn(dbh) != 0) {
    // Checked only after a failed attempt. With a limit of 15000 ms, a failure at 14900 ms still
    // gets a pause and another attempt, so the process may end somewhat later than the limit.
    if (get_timing_ms() - start > params.panic_ms) panic_exit(dbh->profile);
    // The lock is dropped for the pause so that db_mysql_close, for one, need not wait for it. If
    // another thread opened a connection meanwhile, open_conn closes it before opening its own.
    mutex_unlock(dbh->lock);
    xpause(params.reopen_pause_ms);
    mutex_lock(dbh->lock);
  }
  dbh->state = DB_STATE_BOUND;
  dbh->opened_at = get_timing_secs(nullptr);
  return conn_of(dbh);
}

// One execution; 0 or the error number.
unsigned run_query(MYSQL *c, const vbuf_t *sql) {
  if (db_mysql_fault_t f = fault_hook.load()) {
    // A nonzero answer from the hook stands for the server's error and the statement is not sent;
    // 0 lets it run. The pointer is loaded once, so a change in between cannot turn it into NULL
    // before the call.
    if (const int e = f(sql->ptr)) return static_cast<unsigned>(e);
  }
  if (mysql_real_query(c, sql->ptr, sql->len) == 0) return 0;
  const unsigned e = mysql_errno(c);
  // A failure without an error number must not return 0, which would read as success. It counts as
  // a lost connection, so db_mysql_exec reconnects.
  return e ? e : kErrServerLost;
}

// The result of the statement just run, converted to `charcode`; NULL after a failed fetch.
dbresult_t *make_result(DBH *dbh, MYSQL *c, int charcode) {
  dbresult_t *r = dbresult_create();
  const unsigned nf = mysql_field_count(c);
  // No result columns: an INSERT, UPDATE or the like. The insert id is 0 when the statement
  // generated none.
  if (nf == 0) {
    r->lastid = static_cast<int64_t>(mysql_insert_id(c));
    return r;
  }
  // Fetches the whole set into memory, so the number of rows is known before they are copied and
  // the connection is free for the next statement. NULL here means failure, as the statement does
  // have columns.
  MYSQL_RES *rs = mysql_store_result(c);
  if (!rs) {
    xlog(XLOG_ERROR, "%s: Resultset error\n", "db_mysql_exec");
    dbresult_free(r);
    return nullptr;
  }
  r->rs = rs;
  MYSQL_FIELD *fields = mysql_fetch_fields(rs);
  // The names belong to the driver's result, freed below, so the list gets copies.
  for (unsigned j = 0; j < nf; j++) pbuf_append(r->colnames, xstrdup(fields[j].name));
  const int from = __atomic_load_n(&dbh->profile->charset, __ATOMIC_RELAXED);
  dbresult_setrows(r, static_cast<int>(mysql_num_rows(rs)), static_cast<int>(nf));
  for (int i = 0; i < r->nrows; i++) {
    MYSQL_ROW row = mysql_fetch_row(rs);
    unsigned long *lens = row ? mysql_fetch_lengths(rs) : nullptr;
    if (!row || !lens) break;
    for (unsigned j = 0; j < nf; j++) {
      // SQL NULL and empty values both stay NULL in the row, so readers of the result cannot tell
      // them apart. Lengths come from the driver because a value may contain zero bytes.
      if (!row[j] || lens[j] == 0) continue;
      vbuf_t *v = vbuf_create(static_cast<int>(lens[j]) + 1, 0);
      xstrcharset2(row[j], static_cast<int>(lens[j]), from, charcode, v);
      r->rows[i][j] = v;
    }
  }
  mysql_free_result(rs);
  r->rs = nullptr;
  xlog(XLOG_DEBUG, "%s: fetched %d rows\n", "db_mysql_exec", r->nrows);
  return r;
}

// One attempt without the waiting and the panic exit of ensure, so the pool's creator gets the
// failure back at once.
int db_mysql_init(DBH *dbh) {
  int rc;
  {
    kyt::MutexLock g(dbh->lock);
    rc = open_conn(dbh);
  }
  if (rc == 0) dbh->opened_at = get_timing_secs(nullptr);
  return rc;
}

void db_mysql_close(DBH *dbh) {
  kyt::MutexLock g(dbh->lock);
  close_conn(dbh);
}

int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charcode, int *err) {
  xlog(XLOG_DEBUG2, "db_mysql_exec: enter\n");
  if (!dbh) {
    xlog(XLOG_ERROR, "db_mysql_exec: No database handle\n");
    return -1;
  }
  // Each kind of error has its own allowance: retries_1047 repeats for 1047, one for a deadlock
  // and one for a lost connection. With retries_1047 at 5 a statement is sent at most 1 + 5 + 1 +
  // 1 = 8 times. Any other error, or a used-up allowance, ends the loop.
  const char *name = dbh->profile->name;
  MYSQL *c = ensure(dbh);
  int retries_1047 = params.retries_1047;
  bool deadlock_repeated = false;
  bool reconnected = false;
  unsigned first = 0;
  unsigned e;
  char room[64];
  const char *shown = db_shown_sql(dbh, sql, room, sizeof room);
  while ((e = run_query(c, sql)) != 0) {
    // The first error is kept for the final log line, since a repeat may fail with a different
    // one.
    if (!first) first = e;
    xlog(XLOG_INFO, "%s: got error %u for query `%s'\n", name, e, shown);
    if (e == kErrUnknownCommand && retries_1047 > 0) {
      xlog(XLOG_WARNING, "%s: got error 1047, will attempt %d more times, sql `%s'\n", name,
           retries_1047, shown);
      retries_1047--;
      // A new connection is opened for the repeat. The lock must be released before ensure, which
      // takes it again, and c must be replaced because the old handle is freed.
      close_conn(dbh);
      mutex_unlock(dbh->lock);
      xpause(params.retry_1047_pause_ms);
      c = ensure(dbh);
    } else if (e == kErrDeadlock && !deadlock_repeated) {
      xlog(XLOG_DEBUG, "%s: Got a deadlock, retrying operation.\n", name);
      // The connection is still good after a deadlock, so the statement is repeated on it at once.
      deadlock_repeated = true;
    } else if (connection_lost(e) && !reconnected) {
      reconnected = true;
      close_conn(dbh);
      mutex_unlock(dbh->lock);
      c = ensure(dbh);
      xlog(XLOG_WARNING, "db_mysql_exec: Database reopened.\n");
    } else {
      break;
    }
  }
  if (e != 0) {
    xlog(XLOG_ERROR, "%s: err=%u errno=%u: `%s', sql=`%s'\n", name, e, first, mysql_error(c),
         shown);
    // Reports the last error, not the first. On this path dbh->dbresult is left as it was.
    if (err) *err = static_cast<int>(e);
    mutex_unlock(dbh->lock);
    return -1;
  }
  if (err) *err = 0;
  dbresult_t *r = make_result(dbh, c, charcode);
  // The error number must be read before the lock is released, while the connection is still this
  // thread's.
  if (!r && err) *err = static_cast<int>(mysql_errno(c));
  mutex_unlock(dbh->lock);
  if (!r) return -1;
  // Set after unlocking, which is sound because a handle is used by one thread at a time. The
  // caller takes the result over.
  dbh->dbresult = r;
  return 0;
}

void db_mysql_appendtext(DBH *dbh, vbuf_t *out, const char *text, int len, int charcode) {
  kyt::StackVbuf<256> utf8;
  const char *src = text;
  int n = len;
  if (charcode != CHARSET_UTF8) {
    // Text of unknown code is taken as ISO-8859-1. Conversion comes before escaping, because
    // escaping follows the connection's character set.
    xstrcharset2(text, len, charcode == CHARSET_UNKNOWN ? CHARSET_LATIN1 : charcode, CHARSET_UTF8,
                 utf8.get());
    src = utf8.data();
    n = utf8.len();
  }
  kyt::StackVbuf<512> escaped;
  // The client library's worst case: every byte escaped, and the terminator. Three bytes need 7.
  vbuf_ensure(escaped.get(), 2 * n + 1);
  MYSQL *c = ensure(dbh);
  // The connection's rules: its character set, and NO_BACKSLASH_ESCAPES when the server has it.
  const unsigned long m = mysql_real_escape_string(c, escaped.get()->ptr, src, n);
  mutex_unlock(dbh->lock);
  vbuf_appendbyte(out, '\'');
  // The library wrote straight into the buffer, so the length comes from its return value. The
  // value -1 means failure and leaves an empty literal.
  if (m != static_cast<unsigned long>(-1)) vbuf_append2(out, escaped.get()->ptr, m);
  vbuf_appendbyte(out, '\'');
}

// The rule the server last reported for the connection (its status carries NO_BACKSLASH_ESCAPES
// with every answer), which mysql_real_escape_string follows as well.
int db_mysql_backslash_escapes(DBH *dbh) {
  // May reopen the connection first; the answer then describes the new one.
  MYSQL *c = ensure(dbh);
  unsigned int status = 0;
  if (c) mariadb_get_infov(c, MARIADB_CONNECTION_SERVER_STATUS, &status);
  mutex_unlock(dbh->lock);
  return (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) ? 0 : 1;
}

void registrar(dbprofile_t *p) {
  if (!p) {
    // The counterpart of mysql_library_init in db_mysql_register, run when the registrar list is
    // freed; no connection may be used after it.
    mysql_library_end();
    return;
  }
  p->charset = CHARSET_UTF8;
  p->func_init = db_mysql_init;
  p->func_close = db_mysql_close;
  p->func_exec = db_mysql_exec;
  p->func_appendtext = db_mysql_appendtext;
  p->func_backslash_escapes = db_mysql_backslash_escapes;
  // Numbers and times are quoted generically, strings through func_appendtext.
  p->func_appendquoted = nullptr;
  // NULL because this driver supplies no words or id expression of its own.
  p->func_appendsql = nullptr;
  p->func_appendid = nullptr;
}

}  // namespace

extern "C" {

void db_mysql_register(void) {
  // To be called before other threads exist: mysql_init would otherwise do this initialization
  // itself, which is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);
  db_add_registrar(DB_TYPE_MYSQL, "MYSQL", registrar);
}

// Copies the values, so the caller's structure need not outlive the call; NULL restores the
// defaults.
void db_mysql_set_params(const db_mysql_params_t *p) { params = p ? *p : kDefaults; }

void db_mysql_get_params(db_mysql_params_t *p) {
  if (p) *p = params;
}

// Takes effect from the next statement run on any handle; NULL removes the hook.
void db_mysql_set_fault(db_mysql_fault_t fault) { fault_hook.store(fault); }

}  // extern "C"
