// Users of a connector and the login decision: the user records, the holder of a connector's
// users (current, retired, automatic-login keys), password checks, logins with their lock-out and
// guessing delay, automatic logins, lookups by name and sessions.
#include <crypt.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectorreceive.h"
#include "connector/connectortype.h"
#include "connector/sessionuser.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/ssl.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "policy/accesstype.h"
#include "policy/credit.h"
#include "policy/throttling.h"

namespace {

constexpr int kLockoutFailures = 3;
constexpr time_t kLockoutSeconds = 60;
// Guessing delay per (user, remote address).
constexpr int kGuessFreeRefusals = 2;
constexpr int64_t kGuessFirstDelayMs = 1000;
constexpr int64_t kGuessMaxDelayMs = 60000;
constexpr int kGuessDefaultPairs = 10000;
// A login whose user was replaced by a reload while it was checked starts over this often.
constexpr int kLoginTries = 3;

std::atomic<int> guess_limit{kGuessDefaultPairs};

// One (user, remote address) pair refused for its credentials.
struct Guess {
  int refusals = 0;
  int64_t until_ms = 0;  // monotonic; attempts before it are refused unchecked
  int64_t delay_ms = 0;
  std::list<std::string>::iterator age;  // place in the table's age order
};

// The bounded table of pairs; the pair touched longest ago leaves first when it is full.
class GuessTable {
 public:
  bool blocked(const std::string &key, int64_t now_ms) {
    kyt::MutexLock guard(lock_);
    auto it = pairs_.find(key);
    return it != pairs_.end() && now_ms < it->second.until_ms;
  }

  void refused(const std::string &key, int64_t now_ms) {
    kyt::MutexLock guard(lock_);
    auto it = pairs_.find(key);
    if (it == pairs_.end()) {
      const size_t limit = static_cast<size_t>(std::max(1, guess_limit.load()));
      while (pairs_.size() >= limit) {
        pairs_.erase(age_.back());
        age_.pop_back();
      }
      age_.push_front(key);
      it = pairs_.emplace(key, Guess{}).first;
      it->second.age = age_.begin();
    } else {
      age_.splice(age_.begin(), age_, it->second.age);
    }
    Guess &g = it->second;
    if (++g.refusals <= kGuessFreeRefusals) return;
    g.delay_ms = g.delay_ms == 0 ? kGuessFirstDelayMs : std::min(g.delay_ms * 2, kGuessMaxDelayMs);
    g.until_ms = now_ms + g.delay_ms;
  }

  void clear(const std::string &key) {
    kyt::MutexLock guard(lock_);
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return;
    age_.erase(it->second.age);
    pairs_.erase(it);
  }

  GuessTable() : lock_(mutex_create()) {}
  ~GuessTable() { mutex_destroy(lock_); }
  GuessTable(const GuessTable &) = delete;
  GuessTable &operator=(const GuessTable &) = delete;

 private:
  mutex_t *lock_;
  std::unordered_map<std::string, Guess> pairs_;
  std::list<std::string> age_;  // newest first
};

// What an automatic-login key names: the user that claimed it first, and whether another one
// claimed it too.
struct AuthIp {
  accessuser_t *first = nullptr;
  bool ambiguous = false;
};

struct DbSource {
  std::string name;
  bool named = false;
  struct dbprofile_s *profile = nullptr;
};
const DbSource kNoDatabase;
const std::string kNoSource;

}  // namespace

struct accessuserholder_s {
  mutex_t *lock = mutex_create();
  // The users new logins and lookups see, by name; the holder frees them.
  std::unordered_map<std::string, accessuser_t *> current;
  // Users replaced or cleared while in session (or pinned): they serve only the sessions they
  // have and are freed at the last one.
  std::unordered_set<accessuser_t *> retired;
  std::unordered_map<std::string, AuthIp> authip;
  // The database the users come from. Read without the holder's lock (from under a user's lock
  // too), so each setting is a record of its own that stays until the holder goes.
  std::atomic<const DbSource *> db{&kNoDatabase};
  std::vector<std::unique_ptr<DbSource>> dbsources;  // guarded by lock
  // Where the users come from, as the owner checks compare it: "file:" and the users file's path,
  // "db:" and the profile's name; empty while none is set. Read without the holder's lock like
  // `db`, and kept the same way.
  std::atomic<const std::string *> source{&kNoSource};
  std::vector<std::unique_ptr<std::string>> sources;  // guarded by lock
  GuessTable guesses;

  ~accessuserholder_s() { mutex_destroy(lock); }
};

namespace {

// The connector's holder; set while the configuration is applied, read by instance threads.
accessuserholder_t *holder_of(const struct connector_s *c) {
  if (!c) return nullptr;
  return std::atomic_ref<accessuserholder_t *const>(c->auh).load(std::memory_order_acquire);
}

void free_text(char **p) {
  ovk_free(*p);
  *p = nullptr;
}

// A user name or address from a peer, fit for a log line: bounded, control bytes as "\xNN".
std::string shown(const char *text) {
  std::string out;
  if (!text) return out;
  constexpr size_t kShownMax = 64;
  for (size_t i = 0; text[i]; i++) {
    if (out.size() >= kShownMax) {
      out += "...";
      break;
    }
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x20 || ch == 0x7f || ch == '\\') {
      char hex[8];
      snprintf(hex, sizeof hex, ch == '\\' ? "\\\\" : "\\x%02x", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::string guess_key(const char *user, const char *ip) {
  std::string key(user ? user : "");
  key.push_back('\0');
  key.append(ip ? ip : "");
  return key;
}

// The bytes differ anywhere: the time taken depends on the lengths only.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

bool md5_matches(const char *entered, const char *digest) {
  md5_ctx_t ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, entered, static_cast<unsigned>(strlen(entered)));
  unsigned char raw[16];
  MD5Final(raw, &ctx);
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
  std::string stored(digest);
  for (char &ch : stored) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return same_secret(std::string_view(hex, 32), stored);
}

bool crypt_matches(const char *user, const char *entered, const char *stored) {
  // The hashing state is about 32 KiB: never on an instance thread's stack.
  auto data = std::make_unique<struct crypt_data>();
  errno = 0;
  const char *hash = crypt_r(entered, stored, data.get());
  if (!hash || hash[0] == '*') {
    xlog(XLOG_INFO, "%s: crypt for user `%s' failed with errno %d\n", __func__, shown(user).c_str(),
         errno);
    return false;
  }
  return same_secret(hash, stored);
}

// REQUIRES: the holder's lock held. Frees a user nobody uses that is no current file user.
void free_if_unused(accessuserholder_t *auh, accessuser_t *au) {
  if (au->pins > 0) return;
  int sessions;
  {
    kyt::MutexLock guard(au->lock);
    sessions = au->sessions;
  }
  if (sessions > 0) return;
  if (auh->retired.erase(au) > 0) {
    accessuser_free(au);
    return;
  }
  if (!(au->flags & ACCESSUSER_FLAG_TEMPORARY)) return;
  auto it = auh->current.find(au->user);
  if (it != auh->current.end() && it->second == au) auh->current.erase(it);
  accessuser_free(au);
}

// REQUIRES: the holder's lock held. Moves a user out of the current index: freed when unused,
// else retired.
void retire(accessuserholder_t *auh, accessuser_t *au) {
  int sessions;
  {
    kyt::MutexLock guard(au->lock);
    sessions = au->sessions;
  }
  if (sessions > 0 || au->pins > 0) {
    auh->retired.insert(au);
  } else {
    accessuser_free(au);
  }
}

// REQUIRES: the holder's lock held. Makes `text` the holder's user source.
void set_source_locked(accessuserholder_t *auh, std::string text) {
  const std::string *source = nullptr;
  for (const auto &known : auh->sources) {
    if (*known == text) source = known.get();
  }
  if (!source) {
    auh->sources.push_back(std::make_unique<std::string>(std::move(text)));
    source = auh->sources.back().get();
  }
  auh->source.store(source, std::memory_order_release);
}

// The user source of a connector's holder; empty without one.
const std::string &source_of(const struct connector_s *c) {
  const accessuserholder_t *auh = holder_of(c);
  return auh ? *auh->source.load(std::memory_order_acquire) : kNoSource;
}

// REQUIRES: the holder's lock held. Forgets the automatic-login keys a user claimed.
void drop_authip(accessuserholder_t *auh, const accessuser_t *au) {
  for (auto it = auh->authip.begin(); it != auh->authip.end();) {
    if (it->second.first != au) {
      ++it;
    } else if (it->second.ambiguous) {
      it->second.first = nullptr;
      ++it;
    } else {
      it = auh->authip.erase(it);
    }
  }
}

std::string authip_key(const char *host, int port) {
  std::string key(host ? host : "");
  key.push_back(static_cast<char>((port >> 8) & 0xff));
  key.push_back(static_cast<char>(port & 0xff));
  return key;
}

// The instance's peer certificate fingerprint into `out`: 1, or 0 without TLS or certificate.
int peer_fingerprint(struct connectorchild_s *cc, vbuf_t *out) {
  FaxData *fd = cc ? cc->FD : nullptr;
  if (!fd || !fd->ssl_lock) return 0;
  kyt::MutexLock guard(fd->ssl_lock);
  return fd->ssl ? ssl_get_peer_cert(fd->ssl, out) : 0;
}

// REQUIRES: the user's lock held. An account bound to a certificate admits only sessions that
// presented that very certificate.
bool cert_ok(struct connectorchild_s *cc, const accessuser_t *au) {
  if (!au->cert_fp || !*au->cert_fp) return true;
  kyt::Vbuf fp;
  const bool ok = peer_fingerprint(cc, fp.get()) == 1 && same_secret(fp.view(), au->cert_fp);
  if (!ok) xlog(XLOG_WARNING, "Invalid SSL certificate for user `%s'\n", au->user);
  return ok;
}

// A refusal that a client may repeat in a loop: written once, then summarised.
void report(struct connectorchild_s *cc, const std::string &text) {
  kyt::Vbuf buf(text);
  periodic_entry(cc, XLOG_WARNING, buf.get());
}

// REQUIRES: the user's lock held.
bool sessions_ok(struct connectorchild_s *cc, const accessuser_t *au) {
  if (au->maxsessions <= 0 || au->sessions < au->maxsessions) return true;
  report(cc, "Already have " + std::to_string(au->sessions) + " sessions for user " + au->user);
  return false;
}

void remote_ip_of(struct connectorchild_s *cc, char *out, size_t size) {
  out[0] = '\0';
  if (!cc || !cc->userlock) return;
  kyt::MutexLock guard(cc->userlock);
  if (cc->remoteip) snprintf(out, size, "%s", cc->remoteip);
}

const char *connector_name_of(struct connectorchild_s *cc) {
  return cc && cc->connector && cc->connector->name ? cc->connector->name : "";
}

// The lookup of a login: the user found (one session counted) in vi->au, the result in vi->ret.
// `credentials_refused` tells whether the name or password was what failed.
void au_load(validateinfo_t *vi, bool *credentials_refused);

// A user of the holder's database, checked on its row: the held record of that name when there
// is one, else the row's record as a new temporary user. Pinned; NULL when the row refuses.
accessuser_t *pin_db_user(accessuserholder_t *auh, validateinfo_t *vi, int *reload) {
  accessuser_t *row = accessuser_getau_db(vi->cc, vi->user, vi->password, 1, 1);
  if (!row) return nullptr;
  kyt::MutexLock guard(auh->lock);
  auto it = auh->current.find(vi->user);
  if (it != auh->current.end()) {
    // The held record serves; its changeable fields come fresh from the reload.
    accessuser_free(row);
    it->second->pins++;
    *reload = 1;
    return it->second;
  }
  row->flags |= ACCESSUSER_FLAG_TEMPORARY;
  row->pins++;
  auh->current.emplace(row->user, row);
  *reload = 0;
  return row;
}

// The user a held or fresh database user may act as: the database user of that name (a
// temporary user with one session counted), or NULL.
accessuser_t *impersonation_of(accessuserholder_t *auh, validateinfo_t *vi) {
  xlog(XLOG_INFO, "impersonate `%s'\n", shown(vi->impersonated).c_str());
  {
    kyt::MutexLock guard(auh->lock);
    auto it = auh->current.find(vi->impersonated);
    if (it != auh->current.end()) {
      accessuser_addsession(it->second);
      return it->second;
    }
  }
  accessuser_t *other = accessuser_getau_db(vi->cc, vi->impersonated, nullptr, 0, 0);
  if (!other) return nullptr;
  other->flags |= ACCESSUSER_FLAG_TEMPORARY | ACCESSUSER_FLAG_NOPASSWORD;
  kyt::MutexLock guard(auh->lock);
  auto [it, added] = auh->current.emplace(other->user, other);
  if (!added) accessuser_free(other);
  accessuser_addsession(it->second);
  return it->second;
}

void au_load(validateinfo_t *vi, bool *credentials_refused) {
  *credentials_refused = false;
  accessuserholder_t *auh = holder_of(vi->cc ? vi->cc->connector : nullptr);
  const bool named = vi->user && *vi->user;
  if (!auh) {
    vi->ret = named ? ACCESS_DENIED : ACCESS_OK;
    return;
  }
  if (!named || !vi->password || !*vi->password) {
    vi->ret = ACCESS_DENIED;
    return;
  }
  const bool database = accessuserholder_dbprofile(auh) != nullptr;
  for (int attempt = 0; attempt < kLoginTries; attempt++) {
    vi->ret = ACCESS_INVALID_LOGIN;
    accessuser_t *au = nullptr;
    int reload = 1;
    if (database) {
      if (!*vi->remoteip) return;
      au = pin_db_user(auh, vi, &reload);
      if (!au) {
        vi->ret = ACCESS_DENIED;
        *credentials_refused = true;
        return;
      }
    } else {
      {
        kyt::MutexLock guard(auh->lock);
        auto it = auh->current.find(vi->user);
        if (it != auh->current.end()) {
          au = it->second;
          au->pins++;
        }
      }
      if (!au) {
        *credentials_refused = true;
        return;
      }
      // The hash runs pinned, outside the holder's lock: other logins of the connector go on.
      bool ok = !(au->flags & ACCESSUSER_FLAG_NOPASSWORD) &&
                access_password_ok(au->user, vi->password, au->crypt_password, au->password,
                                   au->flags & ACCESSUSER_FLAG_MD5);
      if (!ok) {
        kyt::MutexLock guard(auh->lock);
        au->pins--;
        free_if_unused(auh, au);
        *credentials_refused = true;
        return;
      }
    }
    vi->ret = access_validate2(vi->cc, au, reload, 1);
    bool current;
    {
      kyt::MutexLock guard(auh->lock);
      au->pins--;
      auto it = auh->current.find(au->user);
      current = it != auh->current.end() && it->second == au;
      if (vi->ret != ACCESS_OK) free_if_unused(auh, au);
    }
    if (vi->ret != ACCESS_OK) return;
    if (!current) {
      // A reload replaced the user while it was checked: new logins use the new record.
      accessuser_release(vi->cc, au);
      vi->ret = ACCESS_INVALID_LOGIN;
      continue;
    }
    if (database && vi->impersonated && *vi->impersonated &&
        (au->perms & ACCESS_PERM_IMPERSONATE)) {
      accessuser_t *other = impersonation_of(auh, vi);
      accessuser_release(vi->cc, au);
      if (!other) {
        vi->ret = ACCESS_DENIED;
        return;
      }
      au = other;
    }
    vi->au = au;
    return;
  }
}

}  // namespace

extern "C" {

/* ---- Users ---- */

accessuser_t *accessuser_create(const char *name, const char *password, int perms) {
  auto *au = static_cast<accessuser_t *>(ovk_calloc(1, sizeof(accessuser_t)));
  au->user = xstrdup(name ? name : "");
  if (password && strncasecmp(password, "md5:", 4) == 0) {
    au->flags |= ACCESSUSER_FLAG_MD5;
    password += 4;
  }
  au->password = xstrdup(password ? password : "");
  au->perms = perms;
  au->lock = mutex_create();
  au->dlr_delay.tv_sec = -1;
  au->valid_source_addresses = pbuf_create(0, 0, ovk_free);
  return au;
}

void accessuser_free(accessuser_t *au) {
  if (!au) return;
  free_text(&au->user);
  if (au->password) explicit_bzero(au->password, strlen(au->password));
  free_text(&au->password);
  pbuf_free(au->access);
  free_text(&au->clientconfig);
  free_text(&au->route);
  free_text(&au->routedlr);
  free_text(&au->routesat);
  free_text(&au->forcesourceaddr);
  throttle_destroy(au->throttle);
  mutex_destroy(au->lock);
  free_text(&au->cert_fp);
  free_text(&au->crypt_password);
  pbuf_free(au->valid_source_addresses);
  free_text(&au->throttleName);
  ovk_free(au);
}

void accessuser_addsession(accessuser_t *au) {
  if (!au) return;
  kyt::MutexLock guard(au->lock);
  au->sessions++;
}

int access_password_ok(const char *user, const char *entered, const char *crypt_password,
                       const char *password, int md5) {
  if (!entered) return 0;
  bool ok;
  const char *how;
  if (crypt_password && *crypt_password) {
    ok = crypt_matches(user, entered, crypt_password);
    how = "crypt_password";
  } else if (!password) {
    return 0;
  } else if (md5) {
    ok = md5_matches(entered, password);
    how = "md5password";
  } else {
    ok = same_secret(entered, password);
    how = "password";
  }
  if (!ok) xlog(XLOG_DEBUG, "User %s incorrect %s\n", shown(user).c_str(), how);
  return ok ? 1 : 0;
}

/* ---- Holders ---- */

accessuserholder_t *accessuserholder_create(void) { return new accessuserholder_t; }

void accessuserholder_clear(accessuserholder_t **auhp) {
  if (!auhp) return;
  if (!*auhp) {
    std::atomic_ref<accessuserholder_t *>(*auhp).store(accessuserholder_create(),
                                                       std::memory_order_release);
    return;
  }
  accessuserholder_t *auh = *auhp;
  kyt::MutexLock guard(auh->lock);
  for (auto &[name, au] : auh->current) retire(auh, au);
  auh->current.clear();
  auh->authip.clear();
  auh->db.store(&kNoDatabase, std::memory_order_release);
  auh->source.store(&kNoSource, std::memory_order_release);
}

void connector_unset_users(struct connector_s *c) {
  if (!c || !holder_of(c)) return;
  // Threads may still hold the holder they read (a login under way, sessions of its users): it
  // is parked instead of freed, empty but whole, for as long as the process runs.
  static std::mutex parked_lock;
  static auto *parked = new std::vector<accessuserholder_t *>;  // never destroyed
  accessuserholder_t *auh = holder_of(c);
  std::atomic_ref<accessuserholder_t *>(c->auh).store(nullptr, std::memory_order_release);
  accessuserholder_clear(&auh);
  std::lock_guard guard(parked_lock);
  parked->push_back(auh);
}

void accessuserholder_free(accessuserholder_t *auh) {
  if (!auh) return;
  for (auto &[name, au] : auh->current) accessuser_free(au);
  for (accessuser_t *au : auh->retired) accessuser_free(au);
  delete auh;
}

void accessuserholder_add(accessuserholder_t *auh, accessuser_t *au) {
  if (!auh || !au) return;
  kyt::MutexLock guard(auh->lock);
  auto [it, added] = auh->current.emplace(au->user, au);
  if (added) return;
  drop_authip(auh, it->second);
  retire(auh, it->second);
  it->second = au;
}

int accessuserholder_add_authip(accessuserholder_t *auh, const char *host, int port,
                                accessuser_t *au, vbuf_t *first) {
  if (!auh || !host || !au) return -1;
  kyt::MutexLock guard(auh->lock);
  auto [it, added] = auh->authip.emplace(authip_key(host, port), AuthIp{au, false});
  if (added) return 0;
  AuthIp &entry = it->second;
  if (!entry.ambiguous && entry.first && strcmp(entry.first->user, au->user) == 0) return 1;
  if (first) vbuf_append(first, entry.first ? entry.first->user : "");
  entry.ambiguous = true;
  return 2;
}

void accessuserholder_set_db(accessuserholder_t *auh, const char *dbname,
                             struct dbprofile_s *profile) {
  if (!auh) return;
  kyt::MutexLock guard(auh->lock);
  const std::string_view name = dbname ? dbname : "";
  const DbSource *source = nullptr;
  for (const auto &known : auh->dbsources) {
    if (known->name == name && known->named == (dbname != nullptr) && known->profile == profile) {
      source = known.get();
    }
  }
  if (!source) {
    auh->dbsources.push_back(
        std::make_unique<DbSource>(DbSource{std::string(name), dbname != nullptr, profile}));
    source = auh->dbsources.back().get();
  }
  auh->db.store(source, std::memory_order_release);
  set_source_locked(auh, dbname ? "db:" + std::string(name) : std::string());
}

void accessuserholder_set_file(accessuserholder_t *auh, const char *path) {
  if (!auh || !path) return;
  // One file reached by two names is one source.
  char *real = realpath(path, nullptr);
  std::string text = std::string("file:") + (real ? real : path);
  free(real);
  kyt::MutexLock guard(auh->lock);
  set_source_locked(auh, std::move(text));
}

struct dbprofile_s *accessuserholder_dbprofile(accessuserholder_t *auh) {
  return auh ? auh->db.load(std::memory_order_acquire)->profile : nullptr;
}

const char *accessuserholder_dbname(accessuserholder_t *auh) {
  if (!auh) return nullptr;
  const DbSource *source = auh->db.load(std::memory_order_acquire);
  return source->named ? source->name.c_str() : nullptr;
}

int accessuserholder_count(accessuserholder_t *auh) {
  if (!auh) return 0;
  kyt::MutexLock guard(auh->lock);
  return static_cast<int>(auh->current.size());
}

accessuser_t *accessuserholder_get(accessuserholder_t *auh, const char *name) {
  if (!auh || !name) return nullptr;
  kyt::MutexLock guard(auh->lock);
  auto it = auh->current.find(name);
  return it == auh->current.end() ? nullptr : it->second;
}

int accessuserholder_retired(accessuserholder_t *auh) {
  if (!auh) return 0;
  kyt::MutexLock guard(auh->lock);
  return static_cast<int>(auh->retired.size());
}

/* ---- Logins ---- */

int accessuser_login(struct connectorchild_s *cc, const char *user, const char *password) {
  return accessuser_login2(cc, user, password, nullptr, 0, nullptr);
}

int accessuser_login2(struct connectorchild_s *cc, const char *user, const char *password,
                      const char *impersonate, int flags, const char *column) {
  if (!cc) return ACCESS_DENIED;
  validateinfo_t vi{};
  vi.user = user;
  vi.password = password;
  vi.impersonated = impersonate;
  vi.cc = cc;
  vi.ret = ACCESS_DENIED;
  remote_ip_of(cc, vi.remoteip, sizeof vi.remoteip);
  connector_logout(cc);

  accessuserholder_t *auh = holder_of(cc->connector);
  const std::string key = guess_key(user, vi.remoteip);
  const bool named = user && *user;
  bool credentials_refused = false;
  if (auh && named && auh->guesses.blocked(key, get_timing_ms())) {
    // Too many wrong guesses of this pair: refused like a wrong password, without checking.
    vi.ret = accessuserholder_dbprofile(auh) ? ACCESS_DENIED : ACCESS_INVALID_LOGIN;
  } else {
    au_load(&vi, &credentials_refused);
    std::string routesat;
    if (vi.au) {
      kyt::MutexLock guard(vi.au->lock);
      if (vi.au->routesat) routesat = vi.au->routesat;
    }
    xlog(XLOG_DEBUG, "done checking %s, status %d routesat %s\n", shown(user).c_str(), vi.ret,
         routesat.c_str());
    if (auh && named && credentials_refused) auh->guesses.refused(key, get_timing_ms());
    if (auh && named && vi.ret == ACCESS_OK) auh->guesses.clear(key);
  }

  if (vi.ret == ACCESS_OK && column && *column && vi.au) {
    vi.ret = access_checkcredit_for_au(cc, vi.au, 1, column);
  }
  if (vi.ret != ACCESS_OK) {
    if (vi.au) accessuser_release(cc, vi.au);
    vi.au = nullptr;
    std::string text = std::string(__func__) + ": " +
                       (vi.ret == ACCESS_INVALID_LOGIN     ? "Invalid login/password"
                        : vi.ret == ACCESS_INVALID_CREDITS ? "Invalid credits"
                                                           : "Access denied") +
                       " on connector " + connector_name_of(cc) + " from IP " + vi.remoteip;
    if (named) text += " by username " + shown(user);
    report(cc, text);
  } else {
    if (vi.au) {
      connector_set_au(cc, vi.au);
    } else {
      connector_set_username(cc, user);
    }
    if (!(flags & ACCESS_LOGIN_UNBOUND)) cc_setstate(cc, OVKTHREADSTATE_BOUND);
  }
  if (!(flags & ACCESS_LOGIN_NOLOG)) {
    const std::string reason = shown(user);
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                  logdata_create2(vi.ret == ACCESS_OK ? LOGDATA_OK : 0, vi.ret, reason.c_str()));
  }
  return vi.ret;
}

int access_validate(struct connectorchild_s *cc, accessuser_t *au) {
  return access_validate2(cc, au, 0, 1);
}

int access_validate2(struct connectorchild_s *cc, accessuser_t *au, int reload, int addsession) {
  if (!cc || !au) return ACCESS_DENIED;
  const time_t now = xgetsecs2(__func__);
  kyt::MutexLock guard(au->lock);
  int ret = ACCESS_OK;
  if (!cert_ok(cc, au) || !sessions_ok(cc, au)) ret = ACCESS_DENIED;
  if (ret == ACCESS_OK) {
    accessuser_load_ipaccess(cc->connector, au, get_timing_secs(nullptr));
    if (au->access &&
        !ipaccess_isok(au->access, reinterpret_cast<const sockaddr *>(&cc->remoteaddr.addr))) {
      char ip[64];
      remote_ip_of(cc, ip, sizeof ip);
      xlog(XLOG_WARNING, "Invalid connection from IP `%s' for user `%s'\n", ip, au->user);
      ret = ACCESS_DENIED;
    }
  }
  if (ret == ACCESS_OK && reload) ret = accessuser_reload(cc, au, nullptr);
  if (ret == ACCESS_OK && now < au->lockeduntil) {
    ret = ACCESS_DENIED;  // locked out: refused, not counted
  } else if (ret != ACCESS_OK) {
    // Counted from the third on, so failures during a lock-out lock again once it ends.
    if (++au->failedlogins >= kLockoutFailures && au->lockeduntil < now) {
      au->lockeduntil = now + kLockoutSeconds;
      report(cc, std::string("Third failed login for ") + au->user);
    }
  } else {
    au->failedlogins = 0;
  }
  if (ret != ACCESS_OK) {
    xlog(XLOG_DEBUG, "Locked until %ld, now is %ld, will return %d\n",
         static_cast<long>(au->lockeduntil), static_cast<long>(now), ret);
  }
  smsc_updateuser_login(cc, au, ret == ACCESS_OK ? "lastlogin" : "lastfailedlogin", now);
  if (ret == ACCESS_OK && addsession) au->sessions++;
  return ret;
}

accessuser_t *accessuser_getau(struct connectorchild_s *cc, const char *user) {
  accessuserholder_t *auh = holder_of(cc ? cc->connector : nullptr);
  if (!auh || !user) return nullptr;
  {
    kyt::MutexLock guard(auh->lock);
    auto it = auh->current.find(user);
    if (it != auh->current.end()) {
      accessuser_addsession(it->second);
      return it->second;
    }
    if (!accessuserholder_dbprofile(auh)) return nullptr;
  }
  accessuser_t *au = accessuser_getau_db(cc, user, nullptr, 1, 0);
  if (!au) return nullptr;
  au->flags |= ACCESSUSER_FLAG_TEMPORARY | ACCESSUSER_FLAG_NOPASSWORD;
  kyt::MutexLock guard(auh->lock);
  auto [it, added] = auh->current.emplace(au->user, au);
  if (added) {
    xlog(XLOG_DEBUG, "loaded temporary user %s at %p with flags 0x%02x\n", au->user,
         static_cast<void *>(au), au->flags);
  } else {
    accessuser_free(au);
  }
  accessuser_addsession(it->second);
  return it->second;
}

void accessuser_release(struct connectorchild_s *cc, accessuser_t *au) {
  if (!au) return;
  accessuserholder_t *auh = holder_of(cc ? cc->connector : nullptr);
  if (!auh) {
    kyt::MutexLock guard(au->lock);
    au->sessions--;
    return;
  }
  kyt::MutexLock guard(auh->lock);
  {
    kyt::MutexLock user_guard(au->lock);
    au->sessions--;
    xlog(XLOG_DEBUG, "User %s at %p, sessions now: %d, flags 0x%02x\n", au->user,
         static_cast<void *>(au), au->sessions, au->flags);
  }
  free_if_unused(auh, au);
}

int accessuser_getau_info(struct connectorchild_s *cc, const char *user, accessuser_t *out) {
  accessuserholder_t *auh = holder_of(cc ? cc->connector : nullptr);
  if (!auh || !user || !out) return -1;
  auto copy = [&](const accessuser_t *au) {
    out->userid = au->userid;
    out->flags = au->flags;
    out->charges = au->charges;
    ovk_free(out->user);
    out->user = xstrdup(au->user);
  };
  {
    kyt::MutexLock guard(auh->lock);
    auto it = auh->current.find(user);
    if (it != auh->current.end()) {
      copy(it->second);
      return 0;
    }
    if (!accessuserholder_dbprofile(auh)) return -1;
  }
  accessuser_t *au = accessuser_getau_db(cc, user, nullptr, 0, 0);
  if (!au) return -1;
  copy(au);
  accessuser_free(au);
  return 0;
}

void access_autologin(struct connectorchild_s *cc, int remoteport) {
  accessuserholder_t *auh = holder_of(cc ? cc->connector : nullptr);
  if (!auh) return;
  char ip[64];
  remote_ip_of(cc, ip, sizeof ip);
  accessuser_t *au = nullptr;
  {
    kyt::MutexLock guard(auh->lock);
    if (auh->authip.empty()) return;
    auto it = auh->authip.find(authip_key(ip, remoteport));
    if (it == auh->authip.end() || it->second.ambiguous) it = auh->authip.find(authip_key(ip, 0));
    if (it == auh->authip.end() || it->second.ambiguous || !it->second.first) return;
    au = it->second.first;
    au->pins++;
  }
  bool counted;
  {
    kyt::MutexLock guard(au->lock);
    counted = cert_ok(cc, au) && sessions_ok(cc, au);
    if (counted) au->sessions++;
  }
  {
    kyt::MutexLock guard(auh->lock);
    au->pins--;
    if (!counted) free_if_unused(auh, au);
  }
  if (!counted) return;
  connector_set_au(cc, au);
  cc_setstate(cc, OVKTHREADSTATE_BOUND);
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, logdata_create2(LOGDATA_OK, 0, au->user));
  xlog(XLOG_DEBUG2, "logging in %s automagically\n", au->user);
}

int access_getpermission(struct connectorchild_s *cc) {
  if (!cc || !cc->userlock) return 0;
  kyt::MutexLock guard(cc->userlock);
  return cc->au ? cc->au->perms : 0;
}

int access_haspermission(struct connectorchild_s *cc, int perms) {
  return (access_getpermission(cc) & perms) == perms ? 1 : 0;
}

void accessuser_verify(accessuserholder_t *auh) {
  if (!auh) return;
  struct Route {
    std::string user, kind, target;
  };
  std::vector<Route> routes;
  {
    kyt::MutexLock guard(auh->lock);
    for (auto &[name, au] : auh->current) {
      kyt::MutexLock user_guard(au->lock);
      const std::pair<const char *, const char *> targets[] = {
          {"", au->route}, {" DLR", au->routedlr}, {" SAT replies", au->routesat}};
      for (auto &[kind, target] : targets) {
        if (target && *target) routes.push_back({name, kind, target});
      }
    }
  }
  for (const Route &r : routes) {
    if (!connector_getbyname(r.target.c_str())) {
      xlog(XLOG_WARNING, "Route%s to undefined connector %s for user %s\n", r.kind.c_str(),
           r.target.c_str(), r.user.c_str());
    }
  }
}

/* ---- Whose message it is ---- */

pbuf_t *accessuser_peer_connectors(const struct connector_s *c) {
  if (!c) return nullptr;
  pbuf_t *names = pbuf_create(4, 0, nullptr);
  pbuf_append(names, xstrdup(connector_name(c)));
  const std::string &mine = source_of(c);
  if (mine.empty()) return names;
  pbuf_t *all = connectors_copy();
  for (int i = 0; i < pbuf_size(all); i++) {
    auto other = static_cast<const connector_s *>(pbuf_getat(all, i));
    if (other && other != c && source_of(other) == mine) {
      pbuf_append(names, xstrdup(connector_name(other)));
    }
  }
  pbuf_free(all);
  return names;
}

int access_owner_match(const pbuf_t *peers, const char *me, const char *user,
                       const char *received_on, const char *held_on) {
  if (!me || !*me || !user || strcmp(me, user) != 0) return 0;
  for (int i = 0; i < pbuf_size(peers); i++) {
    auto name = static_cast<const char *>(pbuf_getat(peers, i));
    for (const char *where : {received_on, held_on}) {
      if (name && where && strcmp(name, where) == 0) return 1;
    }
  }
  return 0;
}

int access_owns(struct connectorchild_s *cc, const char *user, const char *received_on,
                const char *held_on) {
  if (!cc || !cc->userlock || !user || !*user) return 0;
  std::string me;
  {
    kyt::MutexLock guard(cc->userlock);
    if (cc->au && cc->username) me = cc->username;
  }
  if (me != user) return 0;
  pbuf_t *peers = accessuser_peer_connectors(cc->connector);
  const int owns = access_owner_match(peers, me.c_str(), user, received_on, held_on);
  pbuf_free(peers);
  return owns;
}

int access_may_touch(struct connectorchild_s *cc, const access_owner_t *o, int perm) {
  if (!cc || !o) return 0;
  if (access_owns(cc, o->username, o->received_on, nullptr) ||
      access_owns(cc, o->xusername, o->received_on, o->held_on)) {
    return 1;
  }
  // Messages of no user belong to the sessions of no user (a connector without USERS).
  const bool anonymous = !(o->username && *o->username) && !(o->xusername && *o->xusername);
  if (anonymous) {
    bool session_anonymous = true;
    if (cc->userlock) {
      kyt::MutexLock guard(cc->userlock);
      session_anonymous = !(cc->username && *cc->username);
    }
    if (session_anonymous) return 1;
  }
  return connector_havepermission(cc, perm) != 0;
}

void access_set_guess_limit(int pairs) {
  guess_limit.store(pairs > 0 ? pairs : kGuessDefaultPairs);
}

/* ---- Credits and charges ---- */

int access_checkcredit_for_pdus(struct connectorchild_s *cc, int parts, const char *column) {
  if (!cc || !cc->userlock) return ACCESS_OK;
  accessuser_t *au = kyt::connector::session_user(cc).au;
  return au ? access_checkcredit_for_au(cc, au, parts, column) : ACCESS_OK;
}

}  // extern "C"
