/*
 * Opens, logs in and closes connector sessions, and decides what a failure costs. A connect runs
 * from connector_connect2 into ct_make_connection, then through the TLS handshake, an optional
 * wait for a greeting and the login. Failures meet in update_and_fail, which first stores retry
 * values on the instance and then has handle_failed read them to close the session, count the
 * failure and pause; a failure raised on the reader thread is only marked for later. Pauses are
 * kept twice: per instance in maxfailedtime, and connector-wide in holduntil_us.
 * connector_gentlecloseall winds down the sessions of all connectors in timed rounds.
 */
#include "connector/connectorconnect.h"

#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <kyt/memory.h>
#include "connector/connectorcontrol.h"
#include "connector/connectorlog.h"
#include "connector/connectormerge.h"
#include "connector/connectornext.h"
#include "connector/connectorpriv.h"
#include "connector/connectorqueue.h"
#include "connector/connectorresponse.h"
#include "connector/connectorsend.h"
#include "connector/connectorsplit.h"
#include "connector/connectorstate-db.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/csm.h"
#include "connector/driver.h"
#include "connector/modem.h"
#include "connector/proxy.h"
#include "connector/sessionuser.h"
#include "foundation/config_reader.h"
#include "foundation/dns.h"
#include "foundation/errorfilter.h"
#include "foundation/io.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "policy/dlrtype.h"

namespace {

using kyt::connector::name_of;

// Upper bound for the wait in connector_gentleclose, which spends it in steps of 250 ms.
std::atomic<int> gentleclose_wait_ms{9000};
// A counter and not a flag: when two calls of connector_gentlecloseall overlap,
// connector_closing_all stays true until the later one ends.
std::atomic<int> closing_all{0};
// Zero turns off the delay that connector_disconnect puts on new connections.
std::atomic<int> refresh_sleep_secs{0};

constexpr int kTcpSourcePortKey = 68; /* TCPSOURCEPORT */
constexpr int kTcpSourceIpKey = 148;  /* TCPSOURCEIP */

constexpr connector_connect_timing_t kDefaultTiming = {30000, 60, 15, 50, 200, 100};
// Guards timing_values, which is read and replaced as a whole, so a reader never sees half of an
// update.
std::mutex timing_mutex;
connector_connect_timing_t timing_values = kDefaultTiming;

// Returns a copy: a connect or a close under way keeps the values it began with even if they are
// replaced meanwhile.
connector_connect_timing_t current_timing() {
  std::lock_guard<std::mutex> guard(timing_mutex);
  return timing_values;
}

// Reads "*", "N" or "N-M" (automatic base, split at the first "-").
bool parse_range(const std::string &text, int32_t *low, int32_t *high, bool *any) {
  *any = false;
  // The star leaves 0..0 in the range, which alone would match just the value 0; callers must
  // honour `any` as well.
  if (text == "*") {
    *low = 0;
    *high = 0;
    *any = true;
    return true;
  }
  // The search starts at the second character so that a leading minus stays a sign: "-5--1" splits
  // into "-5" and "-1". A single number such as "8" becomes the range 8..8.
  const size_t dash = text.find('-', 1);
  const std::string a = dash == std::string::npos ? text : text.substr(0, dash);
  const std::string b = dash == std::string::npos ? text : text.substr(dash + 1);
  // strtol reads an empty string as 0 without complaint, so "5-" has to be refused here.
  if (a.empty() || b.empty()) return false;
  char *end = nullptr;
  *low = static_cast<int32_t>(std::strtol(a.c_str(), &end, 0));
  // Anything left after the number, such as the "x" in "12x", makes the whole field invalid.
  if (*end) return false;
  *high = static_cast<int32_t>(std::strtol(b.c_str(), &end, 0));
  // The order of the two ends is not checked: "9-5" parses, and then matches no value.
  return *end == '\0';
}

// The failure paths ask this before closing anything, because a close joins the reader thread and
// a thread cannot join itself.
bool on_reader_thread(connectorchild_t *cc) {
  kyt::MutexLock guard(cc->readerlock);
  return cc->readerthread && cc->readerthread->thread &&
         pthread_equal(*cc->readerthread->thread, pthread_self());
}

int64_t now_secs() { return static_cast<int64_t>(get_timing_secs(nullptr)); }

bool reader_alive(connectorchild_t *cc) {
  const thread_state_t state = cc_getreaderstate(cc);
  return state != OVKTHREADSTATE_NULL && state != OVKTHREADSTATE_DEAD;
}

// Raises the connector's hold to the given time unless it is already later, without a lock. A
// failed exchange reloads `was`, so the loop ends when the new value is stored or another thread
// has stored one at least as late. For example, 5 s and 250000 us become 5250000, which replaces
// 5000000 but not 6000000.
void raise_holduntil(connector_t *c, int64_t until_sec, long until_usec) {
  const int64_t until = until_sec * 1000000 + until_usec;
  int64_t was = c->holduntil_us.load(std::memory_order_relaxed);
  while (was < until && !c->holduntil_us.compare_exchange_weak(was, until)) {
  }
}

// Parses one line and adds a heap copy to the list behind `obj`. A line that does not parse
// returns -1 and adds nothing.
int load_line_cb(void *obj, const vbuf_t *line) {
  auto list = static_cast<list_t **>(obj);
  retryinfo_t ri;
  if (connector_retryscheme_load_line(vbuf_notnull(line), &ri) != 0) return -1;
  xlog(XLOG_DEBUG,
       "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, "
       "maxsleep=%d, holddelay=%ld.%06ld, flags=%d\n",
       "connector_retryscheme_load_line", 7, ri.level, ri.command_low, ri.command_high,
       ri.error_low, ri.error_high, ri.retrytime, ri.connects, ri.maxsleep,
       static_cast<long>(ri.holddelay.tv_sec), static_cast<long>(ri.holddelay.tv_usec), ri.flags);
  // The list is made at the first good line, so input without one leaves the pointer null. Its
  // destructor ovk_free pairs with the ovk_malloc of the copies.
  if (!*list) *list = list_create(LISTTYPE_LL, nullptr, ovk_free);
  auto copy = static_cast<retryinfo_t *>(ovk_malloc(sizeof ri));
  *copy = ri;
  list_insert(*list, copy);
  return 0;
}

// The search key for a retry scheme, packed in a struct because list_search hands the predicate a
// single pointer.
struct MatchArg {
  int level, command, status;
};

int match_pred(void *item, void *arg) {
  auto m = static_cast<MatchArg *>(arg);
  return connector_match_retryinfo(static_cast<retryinfo_t *>(item), m->level, m->command,
                                   m->status);
}

constexpr int kMsgtypeRaw = 19;
constexpr int kTlsFailed = 13;   /* status of a failed TLS handshake */
constexpr int kNoMailDomain = 1; /* status when the mail domain has no live address */
constexpr int kOpLogin = 0x1;    /* opsent_t flags */
constexpr int kOpLogout = 0x2;
constexpr int kCsmEventUnbindResponse = 9;

// The instance's current entry; it stays the instance's.
QE *current_qe(connectorchild_t *cc) { return cc->qe.load(std::memory_order_acquire); }

// One TCP attempt on one address alternative, run through the alternative's circuit breaker.
struct ConnectArg {
  connectorchild_t *cc;
  const char *srcaddr;
  int srcport;
  int timeout;
  // Stays -1 until an attempt succeeds.
  int fd;
  // A positive errno value; the connect log gets it negated, the retry logic as it is.
  int err;
  // Owns its `name` buffer, which is freed before each new attempt and by ct_make_connection on
  // both outcomes.
  kyt_ipaddr_t addr;
  int tried;        // alternatives whose breaker let the attempt through
  std::string why;  // the operator's text of the last attempt's failure
};

// Connect tries that found every address of a connector paused, by connector name, since the
// connector's last try that reached an address: a pause is logged once, with its count, instead
// of once per try. Bounded by the connectors configured.
std::mutex paused_lock;
std::unordered_map<std::string, int> paused_tries;  // guarded by paused_lock

// Counts a try that found every address paused.
void count_paused_try(connector_t *c) {
  std::lock_guard<std::mutex> guard(paused_lock);
  // A first use creates the entry at zero, so the count starts at 1. Connectors without a name
  // share the empty key.
  paused_tries[c->name ? c->name : ""]++;
}

// A try reached an address: the tries of the pause before it, if any, get their one line.
void end_of_pause(connectorchild_t *cc) {
  connector_t *c = cc->connector;
  int tries = 0;
  {
    // The lock covers only the map, so the log line below is written without it.
    std::lock_guard<std::mutex> guard(paused_lock);
    const auto it = paused_tries.find(c->name ? c->name : "");
    // No pause came before this connect, so there is nothing to report.
    if (it == paused_tries.end()) return;
    tries = it->second;
    // Erasing the entry makes the next pause count from 1 again and keeps this one from being
    // logged twice.
    paused_tries.erase(it);
  }
  const std::string reason = "every address paused, " + std::to_string(tries) + " tries";
  connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc,
                logdata_create2(0, EHOSTUNREACH, reason.c_str()));
}

// Called by url_perform for an alternative it lets through. Zero ends the walk, -1 moves on to the
// next alternative. Counting the attempt first lets ct_make_connection tell "all paused" (tried is
// 0) from "tried and failed".
int connect_endpoint(url_t *endpoint, void *p) {
  auto arg = static_cast<ConnectArg *>(p);
  connectorchild_t *cc = arg->cc;
  arg->tried++;
  const char *host = vbuf_notnull(&endpoint->host);
  // Frees the name left by the previous alternative before the struct is reset, which would lose
  // the pointer.
  vbuf_freeptr(&arg->addr.name);
  arg->addr = kyt_ipaddr_t{};
  // Cleared so that a value left by some earlier call is not taken for the cause of this attempt's
  // failure.
  errno = 0;
  arg->fd =
      tcp_make_connection_unblocked(host, &endpoint->port, arg->srcaddr, arg->srcport, nullptr,
                                    &arg->addr, arg->timeout, connector_shouldterminate_cb, cc);
  // The stop case at the end also returns zero, but with fd still -1, so the caller must test
  // arg.fd besides url_perform's result.
  if (arg->fd >= 0) return 0;
  // A failure that set no errno is reported as EHOSTUNREACH, and the text on the next line then
  // comes from that code, not from tcp_connect_error.
  arg->err = errno ? errno : EHOSTUNREACH;
  arg->why = errno ? tcp_connect_error() : tcp_strerror(arg->err);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -arg->err, host, nullptr,
                              vbuf_notnull(&endpoint->port), nullptr);
  const std::string reason = std::string(host) + ": " + arg->why;
  connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc,
                logdata_create2(0, -arg->err, reason.c_str()));
  // Once the instance is told to stop, the remaining alternatives are not worth a try.
  return connector_shouldterminate(cc) ? 0 : -1;
}

// Mail-exchanger mode: the addresses of the instance's mail domain in turn. The socket, or -1
// after the failure was reported.
// TODO(stand-in): the mail-domain issue takes over the choice of addresses and the domain's
// pause; this is the least that delivers to a domain's exchangers.
int connect_mail_domain(connectorchild_t *cc, const char *srcaddr, int srcport, int timeout,
                        std::string *host, std::string *port) {
  // The instance holds this domain until connector_disconnect or connector_connect_ct releases it.
  domaininfo_t *d = cc->domaininfo;
  if (!d) {
    connector_connect_error_text(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, kNoMailDomain,
                                 "no mail domain");
    return -1;
  }
  kyt_ipaddr_t addr{};
  if (!domain_get_first(d, &addr)) {
    vbuf_freeptr(&addr.name);
    return -1;
  }
  // One port serves every address of the domain.
  vbuf_t *domainport = &d->port;
  int fd = -1;
  char text[INET6_ADDRSTRLEN + 8] = "";
  do {
    xinet_ntoa(reinterpret_cast<const struct sockaddr *>(&addr.addr), text, sizeof text);
    kyt_ipaddr_t reached{};
    // The address is passed in ready-made with a null host, so there is no name to look up.
    // `reached` only receives the call's output, and its name is freed at once.
    fd = tcp_make_connection_unblocked(nullptr, domainport, srcaddr, srcport, &addr, &reached,
                                       timeout, connector_shouldterminate_cb, cc);
    vbuf_freeptr(&reached.name);
    if (fd >= 0) break;
    connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, kTlsFailed, text, &addr,
                                vbuf_notnull(domainport), nullptr);
    // Leaves with fd still -1, so a stop request ends in the failure report below like an
    // exhausted list.
    if (connector_shouldterminate(cc)) break;
  } while (domain_get_next(d, &addr));
  // The loop broke before domain_get_next, so `addr` and `text` still describe the address that
  // answered.
  if (fd >= 0) {
    ipaddr_copy(&cc->inaddr, &addr);
    *host = text;
    *port = vbuf_notnull(domainport);
    vbuf_freeptr(&addr.name);
    return fd;
  }
  vbuf_freeptr(&addr.name);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s Domain %s is dead, disabling for %d seconds\n", __func__,
         name_of(cc), d->domainname ? d->domainname : "", d->retrytime);
  // Built as a string of its own before the report: the failure path may disconnect, which
  // releases the domain that `d` points to.
  const std::string reason = std::string("every address of ") +
                             (d->domainname ? d->domainname : "") +
                             " failed, the last: " + tcp_connect_error();
  // The domain counts as one failure however many addresses were tried, with the text of the last
  // one.
  connector_connect_error_text(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, kNoMailDomain,
                               reason.c_str());
  return -1;
}

// A connected session failed before it was usable: no disconnection line for it, the failure
// reported, the connection closed when the failure path left it open.
// The entry reported is the instance's current one: an entry handed in by a caller (connectorqe)
// stays that caller's to report.
void fail_connected(connectorchild_t *cc, int event, int status, const char *reason = nullptr) {
  // connector_disconnect writes its disconnection line only if its own cc_unregister_instance call
  // returns true. Taking the instance out first is what keeps that line away.
  cc_unregister_instance(cc);
  connector_connect_error_text(cc, current_qe(cc), event, 0, status, reason);
  // handle_failed returns without closing when the error limit is not reached or a proxy partner
  // is involved; this closes the socket in those cases.
  if (cc->FD && cc->FD->fd >= 0) connector_disconnect(cc);
}

}  // namespace

extern "C" {

// Fields in order: command range, error range, retrytime, connects, maxsleep, hold delay in
// seconds, flags. The first three are required. "C* 5-9 60 4 300 2.5" gives level 0, any command,
// errors 5 to 9, retrytime 60, 4 connects, maxsleep 300 and a hold of 2 s and 500000 us.
int connector_retryscheme_load_line(const char *line, retryinfo_t *ri) {
  *ri = retryinfo_t{};
  char f[2][1024] = {};
  int retrytime = 0, connects = 0, maxsleep = 0, flags = 0;
  char hold[64] = "";
  // The widths leave room for the terminating zero in each buffer. Scanning stops at the first
  // field that does not fit its type, and the fields from there on keep their zero defaults.
  const int n = std::sscanf(line, "%1023s %1023s %d %d %d %63s %d", f[0], f[1], &retrytime,
                            &connects, &maxsleep, hold, &flags);
  if (n < 3) return -1;
  const char *cmd = f[0];
  // Without a prefix the level is 1, the same as with M; only C selects level 0, the level connect
  // failures are reported on.
  ri->level = 1;
  if (*cmd == 'C' || *cmd == 'c') {
    ri->level = 0;
    cmd++;
  } else if (*cmd == 'M' || *cmd == 'm') {
    cmd++;
  }
  bool any_cmd, any_err;
  if (!parse_range(cmd, &ri->command_low, &ri->command_high, &any_cmd)) return -1;
  if (!parse_range(f[1], &ri->error_low, &ri->error_high, &any_err)) return -1;
  ri->retrytime = retrytime;
  ri->connects = connects;
  ri->maxsleep = maxsleep;
  if (n >= 6) {
    // Text that is no number gives 0 and, like a negative value, leaves the entry without a hold.
    const double d = std::strtod(hold, nullptr);
    if (d > 0) {
      ri->holddelay.tv_sec = static_cast<time_t>(d);
      ri->holddelay.tv_usec =
          static_cast<suseconds_t>((d - static_cast<double>(ri->holddelay.tv_sec)) * 1e6 + 0.5);
      // Rounding can reach a full second: 1.9999999 gives 1 s and 1000000 us, which this turns
      // into 2 s and 0 us, keeping tv_usec below one million.
      if (ri->holddelay.tv_usec >= 1000000) {
        ri->holddelay.tv_sec++;
        ri->holddelay.tv_usec -= 1000000;
      }
    }
  }
  // The stars become flag bits here, beside those written in the line, since their 0..0 ranges
  // mean nothing by themselves.
  ri->flags = flags | (any_err ? RETRY_FLAG_ANY_ERROR : 0) | (any_cmd ? RETRY_FLAG_ANY_COMMAND : 0);
  return 0;
}

// Adds to the list it is given. Entries go in as lines are read, so a non-zero status does not
// mean that nothing was added.
int connector_retryscheme_load(list_t **list, const char *filename) {
  config_reader_t r;
  config_reader_init(&r, load_line_cb, CONFIG_READER_LINES_SAFE);
  const int rc = config_reader_read(&r, filename, list);
  xlog(XLOG_DEBUG, "%s: loading `%s' ended with status %d\n", __func__, filename ? filename : "",
       rc);
  return rc;
}

// Gathers several files into one list. A status other than zero from one file is only logged and
// the next is still read. The result is null when no file held a valid line; otherwise the caller
// releases it with connector_retryscheme_destroy.
list_t *connector_retryscheme_loadlist(const pbuf_t *names) {
  list_t *list = nullptr;
  const int n = pbuf_size(names);
  for (int i = 0; i < n; i++) {
    auto name = static_cast<const char *>(names->ptr[i]);
    if (name && *name) connector_retryscheme_load(&list, name);
  }
  return list;
}

void connector_retryscheme_destroy(list_t *list) {
  if (list) list_destroy(list);
}

// Both ends of a range are included. An entry for level 1, commands 4..7 and errors 10..20 matches
// command 7 with status 10, but not command 8 or status 21. A null entry matches nothing.
int connector_match_retryinfo(const retryinfo_t *ri, int level, int command, int status) {
  if (!ri || ri->level != level) return 0;
  if (!(ri->flags & RETRY_FLAG_ANY_COMMAND) &&
      (command < ri->command_low || command > ri->command_high)) {
    return 0;
  }
  return (ri->flags & RETRY_FLAG_ANY_ERROR) ||
         (status >= ri->error_low && status <= ri->error_high);
}

// Fills the retry fields of the instance for one failure. It must run before handle_failed, which
// takes its decisions from retryflags, holddelay, retrytime, maxfailedconnects and maxfailedsleep
// as they stand.
void connector_update_retries(connectorchild_t *cc, int level, int command, int status) {
  if (!cc || !cc->connector) return;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  cc->retryflags = 0;
  cc->holddelay = {0, 0};
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s level %d cmd/status %d/%d with proxy state %d\n", __func__,
         name_of(cc), level, command, status, static_cast<int>(cc_getproxystate(cc)));
  // handle_failed reads the level back to decide whether the whole connector is held.
  cc->lastlevel = level;
  cc->lastcommand = command;
  cc->lasterror = status;
  const bool mx = (connector_getflags(c, 0) & CONNECTOR_FLAG_MX) != 0;
  // Connect failures are retried by default. An MX connector leaves out the FAILEDCONNECT bit, so
  // a dead mail domain does not count towards the instance's maximum of failed connects.
  if (level == 0) {
    cc->retryflags = mx ? (RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN)
                        : (RETRY_FLAG_RETRY | RETRY_FLAG_FAILEDCONNECT);
    cc->holddelay.tv_sec = cf->retrytime;
  }
  MatchArg m{level, command, status};
  auto ri = cf->retryscheme
                ? static_cast<retryinfo_t *>(list_search(cf->retryscheme, match_pred, &m))
                : nullptr;
  if (ri) {
    cc->retrytime = ri->retrytime;
    cc->maxfailedconnects = ri->connects;
    cc->maxfailedsleep = ri->maxsleep;
    cc->holddelay = ri->holddelay;
    // The entry's flags replace the defaults above: an entry without the FAILEDCONNECT bit stops
    // the counting even on level 0. The ANY bits only serve the matching and are masked out.
    cc->retryflags =
        ri->flags & (RETRY_FLAG_RETRY | RETRY_FLAG_PAUSE_DOMAIN | RETRY_FLAG_FAILEDCONNECT);
    CC_LOG(cc, XLOG_DEBUG,
           "%s: %s Using retry values for command %d..%d on level %d, error %d..%d "
           "holddelay=%ld.%06ld flags=%d\n",
           __func__, name_of(cc), ri->command_low, ri->command_high, ri->level, ri->error_low,
           ri->error_high, static_cast<long>(ri->holddelay.tv_sec),
           static_cast<long>(ri->holddelay.tv_usec), ri->flags);
  } else {
    cc->retrytime = cf->retrytime;
    cc->maxfailedconnects = cf->maxfailedconnects;
    cc->maxfailedsleep = cf->maxfailedsleep;
    cc->holddelay = {static_cast<time_t>(cf->retrytime), 0};
    // Called after the configured defaults are in place, so the hook can adjust single fields and
    // leave the rest.
    if (c->func_update_retries) {
      c->func_update_retries(cc, level, command, status);
    } else {
      CC_LOG(cc, XLOG_DEBUG,
             "%s: %s Using default retry values for command %d (0x%x) on level %d, error %d "
             "(0x%x) retryflags=%d\n",
             __func__, name_of(cc), command, command, level, status, status, cc->retryflags);
    }
  }
  // TODO(stand-in): the mail-domain issue pauses the domain here when retryflags has 0x2.
  // The connector-wide hold waits for connector_handle_failed, past the ERROR_LIMIT check.
}

// Parks a failure on the instance for the session thread to act on. A status of 0 is no failure
// and is ignored. `qe` may be null when no entry is involved.
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status) {
  if (!cc || status == 0) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s delaying handling event %d status %d for qe `%s'\n", __func__,
         name_of(cc), event, status, qe_id_s(qe));
  QE *old = nullptr;
  {
    // Entry, status and flag change under one lock, so a thread that sees CC_FLAG_FAILED under it
    // also sees the fields that belong to it. The displaced entry is dealt with after the lock is
    // gone.
    kyt::MutexLock guard(cc->threadlock);
    old = cc->failedqe;
    cc->failedqe = qe;
    cc->failedlevel = level;
    cc->failedevent = event;
    cc->failedflags = 0;
    cc->failedstatus = status;
    cc->flags |= CC_FLAG_FAILED;
  }
  // A second failure before the session thread looked: the first entry still needs a verdict.
  if (old && old != qe) connector_retry_or_terminate(cc, old, 0, event, 0, status, nullptr);
}

}  // extern "C"

namespace {

// Common end of the failure paths: log, error limit, connector hold, close, then count and pause.
// Each step can end the sequence, so their order decides what a failure costs.
void handle_failed(connectorchild_t *cc, int event, int flags, int status, const char *reason) {
  if (!cc || !cc->connector) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x\n",
         "connector_handle_failed", name_of(cc), event, flags, status,
         static_cast<int>(cc_getproxystate(cc)), 0);
  if (on_reader_thread(cc)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
           "connector_handle_failed", name_of(cc));
    // There is no entry to hand over at this point, so null is marked; an entry marked earlier
    // then gets its verdict inside connector_mark_fail.
    connector_mark_fail(cc, nullptr, 0, event, status);
    return;
  }
  connector_t *c = cc->connector;
  // Send and receive failures are not logged at this point, and neither is a connect that found
  // every address paused, which comes in with the QUIET flag.
  if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE &&
      !(flags & CONNECTOR_FAIL_QUIET)) {
    connector_log(XLOG_ERROR, static_cast<connector_event_t>(event), cc,
                  logdata_create2(0, status, reason));
  }
  // Below the limit the session stays open and nothing is counted or paused.
  if (!error_filter(cc->error_limit, static_cast<time_t>(now_secs()))) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s error limit not reached\n", "connector_handle_failed",
           name_of(cc));
    return;
  }
  // Only a reached limit holds the connector: fewer errors leave every instance working.
  if (cc->lastlevel == 0 && c->type == CONNECTOR_TYPE_OUTGOING &&
      (cc->holddelay.tv_sec > 0 || cc->holddelay.tv_usec > 0)) {
    struct timeval now;
    get_timing_tv(&now);
    struct timeval until;
    timeradd(&now, &cc->holddelay, &until);
    // The hold belongs to the connector, so it concerns all its instances, and a longer one
    // already set stays.
    raise_holduntil(c, until.tv_sec, until.tv_usec);
  }
  // A paired session is taken down through its proxy; closing, counting and pausing are skipped on
  // this path.
  if (cc_getproxystate(cc) != PROXY_FREE) {
    proxy_disconnect_me(cc);
    return;
  }
  connector_gentleclose(cc);
  // An incoming connector does not dial, so it has no failed connects to count.
  if (c->type == CONNECTOR_TYPE_INCOMING) return;
  // TODO(stand-in): the mail-domain issue drops the failed address when retryflags has 0x2.
  if (!(cc->retryflags & RETRY_FLAG_FAILEDCONNECT) || (flags & CONNECTOR_FAIL_NOCOUNT)) return;
  // With a maximum of 3, failures 1 and 2 pause for retrytime and the third goes to
  // connector_handle_maxfailed. A maximum of 0 or less never gets there.
  cc->failedconnects++;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s failedconnects %d currmaxfailedconnects %d\n",
         "connector_handle_failed", name_of(cc), cc->failedconnects, cc->maxfailedconnects);
  // Has to follow the close, which sets the instance idle. connector_maxfailsleep and
  // connector_connect2 look for this state to sit out the pause.
  cc_setstate(cc, OVKTHREADSTATE_ERROR);
  if (cc->maxfailedconnects <= 0 || cc->failedconnects < cc->maxfailedconnects) {
    connector_pause(cc, cc->retrytime);
  } else {
    connector_handle_maxfailed(cc);
  }
}

// Reports a failure together with the entry it hit. The order matters: retry values first, then
// the entry goes back for another try, and the session is closed last, when the entry is no longer
// on the instance.
void update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status,
                     const char *reason) {
  if (!cc) return;
  if (on_reader_thread(cc)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
           "connector_update_and_fail", name_of(cc));
    // Marked here and not left to handle_failed, which would lose the entry and the level.
    connector_mark_fail(cc, qe, level, event, status);
    return;
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s qe '%s' level %d event 0x%02x flags %d status %d\n",
         "connector_update_and_fail", name_of(cc), qe_id_s(qe), level, event, flags, status);
  connector_update_retries(cc, level, event, status);
  if (qe) {
    connector_clearcurrent(cc, qe);
    retryornotbusy(qe, cc);
  }
  handle_failed(cc, event, flags, status, reason);
}

// Level 0 is what gives a failure the connect defaults and allows the connector-wide hold.
void connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status,
                   const char *reason) {
  if (!cc) return;
  if (on_reader_thread(cc)) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
           "connector_connect_error", name_of(cc));
    connector_mark_fail(cc, qe, 0, event, status);
    return;
  }
  update_and_fail(cc, qe, 0, event, flags, status, reason);
}

}  // namespace

extern "C" {

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status) {
  update_and_fail(cc, qe, level, event, flags, status, nullptr);
}

void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status) {
  connect_error(cc, qe, event, flags, status, nullptr);
}

// The reason only reaches the log line. On a reader thread it is dropped, because
// connector_mark_fail stores no text.
void connector_connect_error_text(connectorchild_t *cc, QE *qe, int event, int flags, int status,
                                  const char *reason) {
  connect_error(cc, qe, event, flags, status, reason);
}

// Does not sleep: it records when the pause ends, for this instance and for the connector, and the
// connect loop waits it out through connector_maxfailsleep or connector_connect2.
void connector_pause(connectorchild_t *cc, int seconds) {
  if (!cc || !cc->connector) return;
  cc->maxfailedtime = now_secs() + seconds;
  raise_holduntil(cc->connector, cc->maxfailedtime, 0);
}

void connector_handle_maxfailed(connectorchild_t *cc) {
  if (!cc || !cc->connector) return;
  // The count starts over, so after the long pause the instance has its full number of attempts
  // again.
  cc->failedconnects = 0;
  connector_disconnect(cc);
  // connector_disconnect leaves the instance idle, so the error state has to be set after it.
  cc_setstate(cc, OVKTHREADSTATE_ERROR);
  char reason[128];
  std::snprintf(reason, sizeof reason, "maxfailedconnects reached, sleeping for %d seconds",
                cc->maxfailedsleep);
  connector_log(XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, reason));
  {
    // A long pause always reroutes, however recent the last reroute was.
    kyt::MutexLock guard(cc->connector->reroutelock);
    cc->connector->last_reroute = 0;
  }
  connector_reroute_queue(cc->connector, 0);
  connector_pause(cc, cc->maxfailedsleep);
}

void connector_handle_failed(connectorchild_t *cc, int event, int flags, int status) {
  handle_failed(cc, event, flags, status, nullptr);
}

// Returns 1 after sleeping one second while the pause lasts, and 0 once the caller may go on.
// Sleeping in short steps lets the caller look at stop requests between calls.
int connector_maxfailsleep(connectorthread_t *ct) {
  if (!ct || !ct->cc) return 0;
  connectorchild_t *cc = ct->cc;
  if (cc_getstate(cc) != OVKTHREADSTATE_ERROR) return 0;
  const int64_t now = now_secs();
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n", __func__,
         name_of(cc), static_cast<long>(cc->maxfailedtime), static_cast<long>(now),
         static_cast<long>(cc->maxfailedtime - now));
  if (now < cc->maxfailedtime) {
    xpause(1000);
    return 1;
  }
  // The pause is over: the instance goes back to idle, so the next call returns 0 at once.
  cc_clear_error(cc);
  cc_setstate(cc, OVKTHREADSTATE_IDLE);
  return 0;
}

// Marks a connection as proven. Only the first call after a connect has an effect, since
// ct_make_connection sets the flag and this clears it. A peer that accepts connections and drops
// them unproven therefore still runs up failedconnects.
void connector_readok(connectorchild_t *cc) {
  if (!cc) return;
  kyt::MutexLock guard(cc->threadlock);
  if (!(cc->flags & CC_FLAG_UNCONFIRMED)) return;
  cc->flags &= ~CC_FLAG_UNCONFIRMED;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s\n", __func__, name_of(cc));
  cc->failedconnects = 0;
}

// Takes a session down and can be called without an open socket; the steps that need one test for
// it. It does not stop the reader thread, which connector_gentleclose ends first.
void connector_disconnect(connectorchild_t *cc) {
  if (!cc || !cc->connector) return;
  connector_t *c = cc->connector;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n",
         __func__, name_of(cc), static_cast<int>(cc_getproxystate(cc)), cc_getproxyflags(cc),
         static_cast<int>(cc_getstate(cc)), cc_getflags(cc));
  connector_clearcurrent(cc, nullptr);
  // Tells others that a paired session is on its way down; cleared near the end, once the socket
  // and the domain are gone.
  if (cc_getproxystate(cc) != PROXY_FREE) cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
  connector_ccops_flush(cc);
  // Only now: a slave left idle and unpaired by its master may be claimed by another master as
  // soon as its abort bit is clear, and the flush above must not take the entries the new master
  // queues for it (its login first) for those of the session that ended.
  cc_clearflags(cc, CC_FLAG_ABORT | CC_FLAG_CLOSE_AFTER_REPLIES);
  std::string remote;
  {
    kyt::MutexLock guard(cc->userlock);
    ovk_free(cc->systemid);
    cc->systemid = nullptr;
    // Copied before it is freed, because the disconnection line further down still needs the
    // address.
    if (cc->remoteip) remote = cc->remoteip;
    ovk_free(cc->remoteip);
    cc->remoteip = nullptr;
    ovk_free(cc->remoteport);
    cc->remoteport = nullptr;
    kyt::connector::session_user_changed_locked(cc);
  }
  connector_logout(cc);
  cc_setidle(cc);
  cc->nopssentsession = 0;
  // Remembered before the socket is closed, since the logging below has to know whether there was
  // one.
  const bool had_connection = cc->FD && cc->FD->fd >= 0;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s close fd %d\n", __func__, name_of(cc),
         had_connection ? cc->FD->fd : -1);
  const connectorconf_t *cf = connector_conf(c);
  if (cf->conntype == CONNECTOR_CONNTYPE_MODEM) {
    // An incoming line stays open for the next call (its thread lets it go when it ends), and is
    // hung up only while a call is up: once more would cost seconds and could take the next
    // call's RING.
    if (c->type != CONNECTOR_TYPE_INCOMING) {
      if (had_connection) modem_disconnect(cc, 0);
    } else if (had_connection && cc->sessionid > 0) {
      modem_disconnect(cc, 1);
    }
  } else if (had_connection) {
    fd_fb_release(cc->FD);
  }
  dlr_clear_unmatched(cc);
  // A connect that never reached the peer was counted in use too, but has nothing to close.
  if (cc_unregister_instance(cc) && had_connection &&
      !(connector_caps(c) & CONNECTOR_DRIVER_PROGRAM)) {
    connector_logpdu_connection(cc, CONNECTOR_EVENT_DISCONNECT, c->type == CONNECTOR_TYPE_INCOMING,
                                0, remote.empty() ? nullptr : remote.c_str(), nullptr, nullptr,
                                nullptr);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc,
                  logdata_create2(LOGDATA_OK, 0, remote.empty() ? nullptr : remote.c_str()));
  }
  if (cc->domaininfo) {
    // The null pointer afterwards keeps connector_connect_ct from releasing the same domain a
    // second time.
    dns_domainrelease(cc->domaininfo);
    cc->domaininfo = nullptr;
  }
  cc_clearproxyflag(cc, PROXY_FLAG_DISCONNECTING);
  // Applies to a listening connector or one with a fixed source port, where closed sockets can
  // keep the local port busy for a while. A connector with a system-chosen port is not delayed.
  const int refresh_sleep = refresh_sleep_secs.load();
  if ((c->type == CONNECTOR_TYPE_INCOMING ||
       connector_option_getint(c, kTcpSourcePortKey, 0) > 0) &&
      refresh_sleep > 0) {
    CC_LOG(cc, XLOG_DEBUG,
           "%s: %s delaying new connections %d seconds, waiting for sockets to close\n", __func__,
           name_of(cc), refresh_sleep);
    struct timeval now;
    get_timing_tv(&now);
    connector_set_holduntil(c, timeval{now.tv_sec + refresh_sleep, now.tv_usec});
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s done\n", __func__, name_of(cc));
}

// Asks the reader to stop, waits for it, joins it and only then disconnects, so the socket is not
// closed under a reader still using it. Because of the join it must not run on the reader thread.
void connector_gentleclose(connectorchild_t *cc) {
  if (!cc) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s enter readerstate %d\n", __func__, name_of(cc),
         static_cast<int>(cc_getreaderstate(cc)));
  if (reader_alive(cc)) {
    cc_setflags(cc, CC_FLAG_ABORT);
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s before pause-loop\n", __func__, name_of(cc));
    // The default of 9000 gives 36 rounds, and as the loop includes the last index it pauses at
    // most 37 times, a little over 9 s.
    const int rounds = gentleclose_wait_ms.load() / 250;
    for (int i = 0; i <= rounds && connector_isconnected(cc); i++) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s state %d readerstate %d flags 0x%02x\n", __func__, name_of(cc),
             static_cast<int>(cc_getstate(cc)), static_cast<int>(cc_getreaderstate(cc)),
             cc_getflags(cc));
      // A dead reader has nothing more to wait for, even if the connection still counts as open.
      if (cc_getreaderstate(cc) == OVKTHREADSTATE_DEAD) break;
      // TODO(next): a refresh asking to pause is honoured here once the session loop's callers
      // hold no configuration pointer across a close (connector_checkrefresh renews the pins).
      xpause(250);
    }
    // Also reached when the wait ran out, so the join does not depend on the reader having stopped
    // in time.
    cc_closereader(cc);
    CC_LOG(cc, XLOG_DEBUG, "%s: %s reader joined\n", __func__, name_of(cc));
  }
  connector_disconnect(cc);
}

// Zero or a negative value restores the default.
void connector_set_gentleclose_wait(int ms) { gentleclose_wait_ms.store(ms > 0 ? ms : 9000); }

// Null restores the defaults. Operations already running keep the copy they took.
void connector_set_connect_timing(const connector_connect_timing_t *t) {
  std::lock_guard<std::mutex> guard(timing_mutex);
  timing_values = t ? *t : kDefaultTiming;
}

// Negative values are stored as 0, which means no delay.
void connector_set_refresh_sleep(int seconds) { refresh_sleep_secs.store(std::max(seconds, 0)); }

// Ends an entry that was made for this connection only, a login or raw one. An ordinary message
// stays on the instance, to be sent or retried. Callers run it before they report a failure, so
// that a spent login is not put up for another try.
void connector_clear_connect_qe(connectorchild_t *cc) {
  if (!cc) return;
  QE *qe = current_qe(cc);
  // Entries live in memory here: a login or raw entry is never one the store hands back.
  if (!qe) return;
  // An entry without the key counts as a normal message and is kept.
  const int msgtype = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s clear qe %s with msgtype %d\n", __func__, name_of(cc),
         qe_id_s(qe), msgtype);
  if (msgtype != DORV_MSGTYPE_LOGIN && msgtype != kMsgtypeRaw) return;
  // Taken off the instance, nobody holds it any more: it ends here.
  connector_clearcurrent(cc, qe);
  connector_queue_delete(cc, qe);
  qe_free(qe);
}

// Like connector_connect_error, but for several entries that fail together: the retry values are
// worked out once and the failure counts once. The list is emptied but remains the caller's.
void connector_connect_error_list(connectorchild_t *cc, list_t *qes, int event, int flags,
                                  int status) {
  if (!cc) return;
  connector_update_retries(cc, 0, event, status);
  if (qes) {
    while (QE *qe = static_cast<QE *>(list_extractfirst(qes))) {
      connector_clearcurrent(cc, qe);
      retryornotbusy(qe, cc);
    }
  }
  connector_handle_failed(cc, event, flags, status);
}

// Returns the socket, or -1. On success `host` and `port` receive heap strings that the caller
// must free; on failure they stay null. A modem, a mail domain and a plain URL each take their own
// branch and meet again at the end.
int ct_make_connection(connectorthread_t *ct, url_t *url, char **host, char **port) {
  if (host) *host = nullptr;
  if (port) *port = nullptr;
  if (!ct || !ct->cc || !ct->cc->connector) return -1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  const connector_connect_timing_t t = current_timing();
  std::string peer_host, peer_port;
  int fd = -1;
  if (cf->conntype == CONNECTOR_CONNTYPE_MODEM) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s before connect\n", __func__, name_of(cc));
    // Cleared so that a modem failure without an errno is reported as EIO and not as some older
    // error.
    errno = 0;
    const int rc = modem_connect(cc, nullptr);
    CC_LOG(cc, XLOG_ERROR, "%s: %s modem %d\n", __func__, name_of(cc), rc);
    if (rc != 1) {
      const int err = errno ? errno : EIO;
      // Done before current_qe is read for the report, so a login entry is already gone by then.
      connector_clear_connect_qe(cc);
      connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, nullptr, nullptr, nullptr,
                                  nullptr);
      connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, err);
      return -1;
    }
    // The modem code has put its descriptor in cc->FD, so it is only read back here.
    fd = cc->FD ? cc->FD->fd : -1;
    if (cc->FD && cc->FD->line) peer_host = cc->FD->line;
  } else {
    const char *srcaddr = connector_option_get(c, kTcpSourceIpKey);
    int srcport = connector_option_getint(c, kTcpSourcePortKey, 0);
    // Instances cannot share one fixed local port, so each adds its number: base 5000 gives
    // instance 3 port 5003. Zero is left alone and lets the system choose.
    if (srcport > 0) srcport += cc->instance;
    if (connector_getflags(c, 0) & CONNECTOR_FLAG_MX) {
      fd = connect_mail_domain(cc, srcaddr, srcport, t.mx_timeout, &peer_host, &peer_port);
      if (fd < 0) return -1;
    } else {
      // Initialised by position, so these values must follow the order of the fields in
      // ConnectArg.
      ConnectArg arg{cc, srcaddr, srcport, t.connect_timeout, -1, 0, {}, 0, {}};
      url_t *reached = url_perform(url, connect_endpoint, &arg);
      // A URL was given but no alternative was let through. Such a try is counted and reported
      // quietly, so a long pause does not fill the log.
      const bool paused = url && arg.tried == 0;
      if (paused) {
        count_paused_try(c);
      } else if (arg.tried > 0) {
        end_of_pause(cc);
      }
      // Both tests are needed: a stop request ends url_perform as if it had succeeded, but without
      // a socket.
      if (!reached || arg.fd < 0) {
        // EHOSTUNREACH stands in when no attempt ran and there is no error to pass on.
        const int err = arg.err ? arg.err : EHOSTUNREACH;
        vbuf_freeptr(&arg.addr.name);
        connector_clear_connect_qe(cc);
        connector_connect_error_text(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT,
                                     paused ? CONNECTOR_FAIL_QUIET : 0, err,
                                     arg.why.empty() ? tcp_strerror(err) : arg.why.c_str());
        // Set last, because the reporting above may change errno and the caller should see the
        // cause of the failure.
        errno = err;
        return -1;
      }
      fd = arg.fd;
      peer_host = vbuf_notnull(&reached->host);
      peer_port = vbuf_notnull(&reached->port);
      // Copied before the name in `arg` is freed on the next line.
      ipaddr_copy(&cc->inaddr, &arg.addr);
      vbuf_freeptr(&arg.addr.name);
    }
    {
      // The peer's address changes under userlock, and the change is announced before the lock is
      // released.
      kyt::MutexLock guard(cc->userlock);
      ovk_free(cc->remoteip);
      cc->remoteip = xstrdup(peer_host.c_str());
      ovk_free(cc->remoteport);
      cc->remoteport = xstrdup(peer_port.c_str());
      kyt::connector::session_user_changed_locked(cc);
    }
    CC_LOG(cc, XLOG_DEBUG2, "%s: %s Connected with fd %d to %s:%s\n", __func__, name_of(cc), fd,
           peer_host.c_str(), peer_port.c_str());
  }
  if (host) *host = xstrdup(peer_host.c_str());
  if (port) *port = xstrdup(peer_port.c_str());
  // An open connection proves little; failedconnects is not reset until connector_readok clears
  // this flag.
  cc_setflags(cc, CC_FLAG_UNCONFIRMED);
  const char *reason = peer_host.c_str();
  if ((connector_getflags(c, 0) & CONNECTOR_FLAG_MX) && cc->domaininfo) {
    reason = cc->domaininfo->domainname;
  }
  connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(LOGDATA_OK, 0, reason));
  // A new connection measures its window afresh.
  cc_windowsize_init(
      cc, (connector_getflags(c, 1) & CONNECTOR_FLAG2_WINDOWSIZE_AUTO) ? CC_WINDOWSIZE_RESET : 0);
  return fd;
}

// Brings a session up to the connected state, login included, and returns 0, or -1 if it is not
// usable. `qe` is the entry handed to the login hook.
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe) {
  if (!ct || !ct->cc || !ct->cc->connector) return -1;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x\n", __func__, name_of(cc),
         static_cast<int>(cc_getstate(cc)));
  const bool modem = cf->conntype == CONNECTOR_CONNTYPE_MODEM;
  // Without any peer address the connect is skipped, but the state changes and the login below
  // still run.
  const bool has_host = modem || (url && vbuf_length(&url->host) > 0) || cc->domaininfo ||
                        (connector_getflags(c, 0) & CONNECTOR_FLAG_MX);
  char *host = nullptr, *port = nullptr;
  if (!has_host) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s no host defined, returning ok anyway\n", __func__, name_of(cc));
  } else {
    // Still in a pause: sleeps one second and fails, which lets the caller ask again without
    // spinning.
    if (cc_getstate(cc) == OVKTHREADSTATE_ERROR) {
      if (now_secs() < cc->maxfailedtime) {
        xpause(1000);
        return -1;
      }
      cc_setstate(cc, OVKTHREADSTATE_IDLE);
    }
    cc_setlastop(cc, now_secs());
    cc->nopssentsession = 0;
    // Counted in use before the attempt, so each failure path has to unregister the instance
    // again.
    cc_register_instance(cc);
    if (cc->FD && cc->FD->fd >= 0) {
      // A connection left over from an earlier session goes, but the entry that made us connect
      // stays.
      QE *keep = cc_swap_qe(cc, nullptr);
      connector_disconnect(cc);
      // The disconnect took the instance off the count, so it has to be registered a second time.
      cc_register_instance(cc);
      cc_swap_qe(cc, keep);
    }
    // An abort meant for the previous session must not end the new one.
    cc_clearflags(cc, CC_FLAG_ABORT);
    if (cf->waitbeforeconnect > 0) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s pausing before connect %d ms\n", __func__, name_of(cc),
             cf->waitbeforeconnect * 100);
      // The setting is in tenths of a second: 5 gives 500 ms.
      xpause(cf->waitbeforeconnect * 100);
    }
    const int fd = ct_make_connection(ct, url, &host, &port);
    if (fd < 0) {
      cc_unregister_instance(cc);
      return -1;
    }
    // From here the instance owns the socket, so later failures go through fail_connected, which
    // closes it.
    cc_new_connection(cc, fd);
    // The handshake comes before anything is read or sent, and only when `tls` is 0. A connect is
    // logged as successful after it, so a failed handshake does not first appear as a success.
    if (cf->sslinfo && cf->tls == 0 && !modem) {
      kyt::Vbuf version;
      if (!fd_ssl_new(cc->FD, cf->sslinfo, 1, host, version.get(), connector_shouldterminate_cb,
                      cc)) {
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, kTlsFailed, host, &cc->inaddr,
                                    port, nullptr);
        fail_connected(cc, CONNECTOR_EVENT_CONNECT, kTlsFailed, ssl_last_error());
        ovk_free(host);
        ovk_free(port);
        return -1;
      }
      connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host, &cc->inaddr, port,
                                  vbuf_notnull(version.get()));
    } else {
      connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, host, &cc->inaddr, port,
                                  nullptr);
    }
    if (cf->waitdelay > 0) xpause(cf->waitdelay * 100);
    if (cf->waitfor && *cf->waitfor) {
      CC_LOG(cc, XLOG_DEBUG, "%s: %s Waiting for `%s'\n", __func__, name_of(cc), cf->waitfor);
      const int ms = current_timing().waitfor_ms;
      deadline_t deadline;
      // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
      deadline_init_usecs(ms / 1000, (ms % 1000) * 1000L, &deadline);
      errno = 0;
      if (mwait_for_message(cc->FD, cf->waitfor, &deadline) != 0) {
        // An expired deadline takes precedence over errno. If neither explains the failure, it is
        // taken as a connection closed by the peer.
        const int err = deadline_remains(&deadline, nullptr) < 0 ? ETIMEDOUT
                        : errno                                  ? errno
                                                                 : ECONNRESET;
        connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, host, &cc->inaddr, port,
                                    nullptr);
        CC_LOG(cc, XLOG_ERROR, "%s: %s waitfor failed, `%s'\n", __func__, name_of(cc), cf->waitfor);
        const std::string reason = std::string("waitfor: ") + tcp_strerror(err);
        fail_connected(cc, CONNECTOR_EVENT_CONNECT, err, reason.c_str());
        ovk_free(host);
        ovk_free(port);
        return -1;
      }
    }
    ovk_free(host);
    ovk_free(port);
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s setstate connected, proxy state %d proxy flags 0x%02x\n",
         __func__, name_of(cc), static_cast<int>(cc_getproxystate(cc)), cc_getproxyflags(cc));
  // The state is kept both in the thread record and on the instance, and the two are set together.
  ct->state = OVKTHREADSTATE_CONNECTED;
  cc_setstate(cc, OVKTHREADSTATE_CONNECTED);
  {
    kyt::MutexLock guard(cc->threadlock);
    // Only a pairing that was waiting for this connect moves on; other proxy states stay as they
    // are. The thread's copy is taken under the same lock so that it matches.
    if (cc->proxy_state == PROXY_CONNECTING) cc->proxy_state = PROXY_CONNECTED;
    ct->proxy_state = cc->proxy_state;
  }
  // A session paired with a proxy partner skips the login hook. A connector without the hook
  // counts as logged in at this point.
  if (c->func_login && cc_getproxystate(cc) == PROXY_FREE) {
    const int rc = c->func_login(ct, qe);
    // The login entry is spent whatever the answer was, so it goes before a failure is reported
    // and is not retried.
    connector_clear_connect_qe(cc);
    if (rc != 0) {
      fail_connected(cc, CONNECTOR_EVENT_LOGIN, rc);
      return -1;
    }
  }
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s done\n", __func__, name_of(cc));
  return 0;
}

int connector_connect_ct(connectorthread_t *ct) {
  if (!ct || !ct->cc || !ct->cc->connector) return -1;
  connectorchild_t *cc = ct->cc;
  const int rc = connector_connect2(ct, connector_conf(cc->connector)->full_url, current_qe(cc));
  // Catches the failures that did not pass through connector_disconnect, for example one below the
  // error limit or an attempt refused during a pause.
  if (rc != 0 && cc->domaininfo) {
    dns_domainrelease(cc->domaininfo);
    cc->domaininfo = nullptr;
  }
  return rc;
}

int connector_connectqe(connectorthread_t *ct, QE *qe) {
  if (!ct || !ct->cc || !ct->cc->connector) return -1;
  return connector_connect2(ct, connector_conf(ct->cc->connector)->full_url, qe);
}

// A null URL means the configured one.
int connector_connecturl(connectorthread_t *ct, url_t *url) {
  if (!ct || !ct->cc || !ct->cc->connector) return -1;
  return connector_connect2(ct, url ? url : connector_conf(ct->cc->connector)->full_url,
                            current_qe(ct->cc));
}

// For callers that have an instance but no thread record. The temporary record is freed
// afterwards, while the connected state lives on in the instance.
int connector_connect(connectorchild_t *cc) {
  if (!cc) return -1;
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  ct_update(ct);
  const int rc = connector_connect_ct(ct);
  connectorthread_free(ct);
  return rc;
}

// Only raises the flag; nothing is closed in this call.
void cc_bounce(connectorchild_t *cc) {
  if (!cc) return;
  CC_LOG(cc, XLOG_DEBUG2, "%s: %s signalling a bounce\n", __func__, name_of(cc));
  cc_setflags(cc, CC_FLAG_BOUNCE);
}

// Mode 0 lets the connector connect again, mode 1 closes it until then, mode 2 bounces sessions
// and leaves it open. Returns 0, or 5 for a null connector, an unknown mode or an instance that
// does not exist.
int connector_force_close(connector_t *c, int mode, int instance, const char *username) {
  if (!c) return 5;
  xlog(XLOG_DEBUG2, "%s: enter connector `%s' mode %d instance %d userName `%s'\n", __func__,
       name_of(c), mode, instance, username ? username : "");
  switch (mode) {
    case 0:
      connector_clearflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
      connector_wakeup(c, CSM_EVENT_OK_TO_CONNECT);
      break;
    case 1:
      // Set before the queue is rerouted and the sessions are woken, so that both already find the
      // connector closed.
      connector_setflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
      connector_reroute_queue(c, 0);
      connector_wakeup(c, CSM_EVENT_UNBIND);
      break;
    case 2: {
      // The flag stands only while the sessions are marked. It is cleared before the state is
      // saved, so a bounce is not stored as a lasting close.
      connector_setflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
      int rc = 0;
      // A negative number means all instances, or those logged in under `username` if one is
      // given. With a definite instance the name is ignored.
      if (instance < 0) {
        kyt::MutexLock guard(c->childlock);
        const int n = pbuf_size(c->children);
        for (int i = 0; i < n; i++) {
          auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
          if (!cc) continue;
          if (username) {
            // userlock is taken inside childlock; code that needs both should keep this order. It
            // is released again before the bounce.
            kyt::MutexLock user(cc->userlock);
            if (!cc->username || std::strcmp(cc->username, username) != 0) continue;
          }
          cc_bounce(cc);
        }
      } else if (connectorchild_t *cc = connector_getchild(c, instance)) {
        cc_bounce(cc);
      } else {
        rc = 5;
      }
      connector_clearflags(c, 1, CONNECTOR_FLAG2_FORCED_CLOSE);
      connectorstate_save(c);
      return rc;
    }
    default:
      return 5;
  }
  connectorstate_save(c);
  return 0;
}

}  // extern "C"

namespace {

bool removed(connector_t *c) { return (connector_getflags(c, 1) & CONNECTOR_FLAG2_REMOVED) != 0; }

// An outgoing instance paired with a proxy partner ends with its partner, never on its own.
bool outgoing_proxy(connectorchild_t *cc) {
  return cc->connector->type == CONNECTOR_TYPE_OUTGOING && cc_getproxystate(cc) != PROXY_FREE;
}

// Every instance record of every connector not removed, `childlock` held around each call.
template <class Func>
void for_each_instance(Func func) {
  // Works on a copy of the connector list, freed at the end. As `func` runs under childlock, it
  // should return quickly and leave the waiting to the caller.
  pbuf_t *all = connectors_copy();
  const int n = pbuf_size(all);
  for (int i = 0; i < n; i++) {
    auto c = static_cast<connector_t *>(pbuf_getat(all, i));
    if (!c || removed(c)) continue;
    kyt::MutexLock guard(c->childlock);
    const int m = pbuf_size(c->children);
    for (int j = 0; j < m; j++) {
      if (auto cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, j))) func(cc);
    }
  }
  pbuf_free(all);
}

// Drops the operations awaiting responses whose flags have any of `drop` (kOpLogin, kOpLogout: a
// close waits for no login's answer; a dropped logout tells the state machine its unbind was
// answered) and returns how many messages and other requests still await one, those queued
// behind a full window included: they are written as answers come. A logout left in place is the
// session closing itself and is not counted.
int drop_and_count(connectorchild_t *cc, int drop) {
  int outstanding = 0;
  bool logout_dropped = false;
  {
    kyt::connector::OpListLock guard(cc, kyt::connector::OpList::sent);
    const int n = pbuf_size(cc->opssent);
    // Walks from the end so that removing an entry does not shift those still to be visited.
    for (int i = n - 1; i >= 0; i--) {
      auto op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
      if (!op) continue;
      // With `drop` set to 0x1 and flags 0, 0x1 and 0x2 in the list, the first is counted, the
      // second is dropped, and the third stays uncounted. Two pending messages would make the
      // result 3.
      if (!(op->flags & drop)) {
        if (!(op->flags & (kOpLogin | kOpLogout))) outstanding++;
        continue;
      }
      logout_dropped |= (op->flags & kOpLogout) != 0;
      pbuf_remove(cc->opssent, op);
      qepdu_free(op->qepdu);
      // Needs op->trn, so it must come before the operation is freed.
      if (cc->connector->func_clear_trn) cc->connector->func_clear_trn(cc, op->trn);
      profiling_release(&op->profdata);
      ovk_free(op);
    }
  }
  // Raised once and after the list lock is released, however many logouts were dropped.
  if (logout_dropped) csm_handle_event(cc->csm, kCsmEventUnbindResponse, nullptr);
  kyt::MutexLock guard(cc->pending_messages_lock);
  return outstanding + pbuf_size(cc->pending_messages);
}

// Ends a session at once: the abort bit, or the unbind event under a state machine.
void abort_session(connectorchild_t *cc) {
  // The state machine is asked only for sessions that are not incoming. If it does not take the
  // event, the abort bit is used as for an incoming one.
  if (cc->connector->type == CONNECTOR_TYPE_INCOMING ||
      !csm_handle_event(cc->csm, CSM_EVENT_UNBIND, nullptr)) {
    cc_setflags(cc, CC_FLAG_ABORT);
  }
}

}  // namespace

extern "C" {

// Splits the stored microseconds: 5250000 gives 5 s and 250000 us.
struct timeval connector_holduntil(const connector_t *c) {
  const int64_t us = c->holduntil_us.load(std::memory_order_acquire);
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Stores the time as given, unlike raise_holduntil, which keeps a later one.
void connector_set_holduntil(connector_t *c, struct timeval until) {
  c->holduntil_us.store(static_cast<int64_t>(until.tv_sec) * 1000000 + until.tv_usec,
                        std::memory_order_release);
}

int connector_closing_all(void) { return closing_all.load() > 0 ? 1 : 0; }

// Closes sessions in phases: ask, wait for outstanding answers, close outgoing before incoming,
// wait until idle, then cut what is left. With `terminate` it is a shutdown, without it a refresh.
// The initiator's session is neither asked to close nor waited for.
void connector_gentlecloseall(int terminate, connectorchild_t *initiator) {
  const connector_connect_timing_t t = current_timing();
  const int event = terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE;
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  closing_all++;
  // Lowers the counter on every way out, including the early return from the idle wait.
  struct Reopen {
    ~Reopen() { closing_all--; }
  } reopen;
  for_each_instance([&](connectorchild_t *cc) {
    connector_t *c = cc->connector;
    if (outgoing_proxy(cc)) {
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy with proxy state %d\n", __func__,
             name_of(cc), static_cast<int>(cc_getproxystate(cc)));
      return;
    }
    connector_clearflags(c, 0, CONNECTOR_FLAG_STATIC);
    // The state machine gets the event first; the bounce flag is for sessions where it does not
    // take it.
    if (cc != initiator && c->type == CONNECTOR_TYPE_OUTGOING &&
        !csm_handle_event(cc->csm, event, nullptr)) {
      cc_bounce(cc);
    }
  });
  xpause(t.closeall_round_ms);
  // A refresh lets each outgoing session close itself once its window is answered: it logs out and
  // reads on until the logout is answered, so receipts the peer wrote before that are read and
  // answered. Only at shutdown are logouts dropped unanswered.
  const int drop_at_count = terminate ? kOpLogin | kOpLogout : kOpLogin;
  // Ends as soon as nothing is outstanding, and after closeall_op_rounds goes on regardless, so a
  // silent peer cannot hold up the close.
  for (int round = 0; round < t.closeall_op_rounds; round++) {
    int outstanding = 0;
    for_each_instance([&](connectorchild_t *cc) {
      if (!cc_is_paused(cc)) outstanding += drop_and_count(cc, drop_at_count);
    });
    xlog(XLOG_DEBUG2, "%s: outstanding ops: %d\n", __func__, outstanding);
    if (outstanding == 0) break;
    xpause(t.closeall_round_ms);
  }
  // The session each instance had when it was asked to close: a session that begins after it (a
  // client that connects again at once) is not waited for, it is paused with the others.
  std::unordered_map<connectorchild_t *, uint32_t> asked;
  // Bounced sessions still open: each closes itself (window answered, logout answered), waited
  // for below and cut only when the wait is over.
  std::unordered_map<connectorchild_t *, uint32_t> draining;
  // Outgoing sessions go first, and the pause at the end of the pass gives them a round before the
  // incoming ones are closed.
  for (int type : {CONNECTOR_TYPE_OUTGOING, CONNECTOR_TYPE_INCOMING}) {
    for_each_instance([&](connectorchild_t *cc) {
      // The session that asked for the refresh answers it when the refresh is done.
      if (cc == initiator || cc->connector->type != type) return;
      asked[cc] = cc_session_generation(cc);  // a proxy partner ends with its partner
      if (outgoing_proxy(cc)) return;
      CC_LOG(cc, XLOG_DEBUG, "%s: enter %s\n", __func__, name_of(cc));
      // A connection closed on purpose is no failed connect.
      cc_clearflags(cc, CC_FLAG_UNCONFIRMED);
      // Only a connected session without a state machine may finish on its own, and only in a
      // refresh. The rest is signalled or aborted below.
      if (!terminate && !cc->csm && connector_isconnected(cc)) {
        if (type == CONNECTOR_TYPE_OUTGOING) {
          draining[cc] = asked[cc];
          CC_LOG(cc, XLOG_DEBUG2, "%s: %s closes itself once its operations are answered\n",
                 __func__, name_of(cc));
          return;
        }
        if (reader_alive(cc)) {
          // The reader reads no further request, and the session ends once the answers to
          // those read are written: a request taken in is never left unanswered.
          draining[cc] = asked[cc];
          cc_setflags(cc, CC_FLAG_CLOSE_AFTER_REPLIES);
          CC_LOG(cc, XLOG_DEBUG2, "%s: %s closes once its replies are written\n", __func__,
                 name_of(cc));
          return;
        }
      }
      // This session is ended right away, so the bounce asked for earlier is withdrawn.
      cc_clearflags(cc, CC_FLAG_BOUNCE);
      if (terminate) {
        cc_signalone(cc);
      } else {
        abort_session(cc);
      }
      CC_LOG(cc, XLOG_DEBUG, "%s: abort %s\n", __func__, name_of(cc));
      if (terminate && cc_getstate(cc) == OVKTHREADSTATE_ERROR) cc_signalone(cc);
    });
    if (type == CONNECTOR_TYPE_OUTGOING) xpause(t.closeall_round_ms);
  }
  {
    pbuf_t *all = connectors_copy();
    const int n = pbuf_size(all);
    for (int i = 0; i < n; i++) {
      auto c = static_cast<connector_t *>(pbuf_getat(all, i));
      if (c && !removed(c)) connector_wakeup(c, event);
    }
    pbuf_free(all);
  }
  // Whether the session an instance was asked to close is still open.
  auto still_open = [](const std::unordered_map<connectorchild_t *, uint32_t> &sessions,
                       connectorchild_t *cc) {
    // A session counts only while its generation is the recorded one: asked at 7 and now at 8
    // means the old session ended and a new one began. Paused instances and those waiting for a
    // lock are not waited for either.
    const auto closing = sessions.find(cc);
    return closing != sessions.end() && closing->second == cc_session_generation(cc) &&
           connector_isconnected(cc) && !(cc_getflags(cc) & CC_FLAG_WAITING_LOCK) &&
           !cc_is_paused(cc);
  };
  // In a refresh nothing is dropped during this wait, since a session closing itself still needs
  // the answer to its logout.
  const int drop_at_wait = terminate ? kOpLogout : 0;
  for (int round = 0; round < t.closeall_idle_rounds; round++) {
    int count = 0;
    for_each_instance([&](connectorchild_t *cc) {
      if (cc == initiator) return;
      drop_and_count(cc, drop_at_wait);
      if (!still_open(asked, cc)) return;
      CC_LOG(cc, XLOG_DEBUG2, "%s: %s not idle yet\n", __func__, name_of(cc));
      count++;
    });
    xlog(XLOG_DEBUG, "%s: count=%d\n", __func__, count);
    // The draining sessions are also in `asked`, so a count of zero means there is nothing left to
    // cut below.
    if (count == 0) return;
    xpause(t.closeall_round_ms);
  }
  for_each_instance([&](connectorchild_t *cc) {
    if (!still_open(draining, cc)) return;
    CC_LOG(cc, XLOG_DEBUG, "%s: %s did not close in time, aborting\n", __func__, name_of(cc));
    // The logout goes first, so the aborted session has no answer left to wait for.
    drop_and_count(cc, kOpLogout);
    cc_clearflags(cc, CC_FLAG_BOUNCE);
    abort_session(cc);
  });
}

}  // extern "C"
