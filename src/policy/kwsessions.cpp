// The keyword-session table: lookup, renewal and holds for routing, the sweep, loading at start,
// the export and shutdown.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dirinfo.h"
#include "message/storesettings.h"
#include "policy/kwsession-db.h"
#include "policy/kwsession.h"
#include "policy/kwsessionpriv.h"

namespace {

using kyt::kwsession::Node;
using kyt::kwsession::node_of;
using kyt::kwsession::Retired;

// The table, made by kwsessions_init or the first insertion and freed at shutdown. Its list lock
// (list_lock) guards the sessions, `due` and every node's fields.
std::atomic<list_t *> table{nullptr};
std::mutex making;  // serialises making the table

// The linked sessions by expiry, so that a sweep meets only those due.
kyt::kwsession::ExpiryOrder due;

int compare(const void *a, const void *b) {
  auto x = static_cast<const Node *>(a);
  auto y = static_cast<const Node *>(b);
  if (const int c = kyt::view(x->s.sourceaddr).compare(kyt::view(y->s.sourceaddr))) return c;
  if (const int c = kyt::view(x->s.destaddr).compare(kyt::view(y->s.destaddr))) return c;
  // Two sessions of one pair (loaded twice) are told apart, so that taking one out never takes
  // the other; a key finds either.
  if (x->key || y->key || x == y) return 0;
  return std::less<const Node *>()(x, y) ? -1 : 1;
}

list_t *get_table() {
  list_t *t = table.load(std::memory_order_acquire);
  if (t) return t;
  std::lock_guard<std::mutex> hold(making);
  t = table.load(std::memory_order_relaxed);
  if (!t) {
    t = list_create(LISTTYPE_AVL_VOREL, compare,
                    [](void *s) { kwsession_destroy(static_cast<kwsession_t *>(s)); });
    table.store(t, std::memory_order_release);
  }
  return t;
}

class TableLock {
 public:
  explicit TableLock(list_t *t) : t_(t) { list_lock(t_); }
  ~TableLock() { list_unlock(t_); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  list_t *t_;
};

// A lookup key for the pair; it borrows the texts.
struct Key {
  Node n{};
  Key(const char *source, const char *destination) {
    n.key = true;
    n.s.sourceaddr.ptr = const_cast<char *>(source);
    n.s.sourceaddr.len = static_cast<uint32_t>(std::strlen(source));
    n.s.destaddr.ptr = const_cast<char *>(destination);
    n.s.destaddr.len = static_cast<uint32_t>(std::strlen(destination));
  }
};

// REQUIRES: the table's lock held.
void set_expires(Node *n, time_t expires) {
  n->s.expires = expires;
  if (!n->linked || n->at->first == expires) return;
  auto handle = due.extract(n->at);
  handle.key() = expires;
  // A renewal is usually the latest expiry of all: the hint makes that insertion constant time.
  n->at = due.insert(due.end(), std::move(handle));
}

// REQUIRES: the table's lock held.
void link(list_t *t, Node *n) {
  list_insert(t, &n->s);
  n->linked = true;
  n->at = due.emplace_hint(due.end(), n->s.expires, n);
}

// Takes the session out of the table and its store. REQUIRES: the table's lock held.
void unlink(list_t *t, Node *n) {
  list_extract(t, &n->s);
  due.erase(n->at);
  n->linked = false;
  kwsession_db_remove(&n->s);
}

// True when nothing keeps an unlinked session any more. REQUIRES: the table's lock held.
bool unheld(const Node *n) {
  return !n->linked && n->s.busy <= 0 && n->target_holds == 0 && !n->retired;
}

bool persisting() { return __atomic_load_n(&persistfiles, __ATOMIC_RELAXED) != 0; }

// Result of insert for a session it discarded (store results are 0 and -1).
constexpr int kDiscarded = 1;

// Inserts a loaded session; with `store` it is written to the store as well: 0, or the store's
// result; kDiscarded when the session routes nowhere.
int insert(kwsession_t *s, bool store) {
  if (!s) return kDiscarded;
  if (s->target && !kyt::kwsession::has_outs(s->target)) {
    xlog(XLOG_WARNING, "%s: No connectors found, session %s -> %s discarded\n",
         "kwsessions_add_entry", vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr));
    kwsession_free2(s, 0);
    return kDiscarded;
  }
  xlog(XLOG_DEBUG2, "%s: storing session %s -> %s\n", "kwsessions_add_entry",
       vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr));
  list_t *t = get_table();
  TableLock hold(t);
  link(t, node_of(s));
  return store ? kwsession_db_save(s) : 0;
}

// Frees the table and every session in it without touching the store.
void free_table() {
  std::lock_guard<std::mutex> making_hold(making);
  list_t *t = table.exchange(nullptr);
  if (!t) return;
  {
    TableLock hold(t);
    due.clear();
  }
  list_destroy(t);
}

// Reads kwsessions.dat when there is one; deleted once its sessions are stored.
void load_datfile() {
  const std::string path = kyt::installation_path("kwsessions.dat");
  FILE *fp = std::fopen(path.c_str(), "re");
  if (!fp) return;
  xlog(XLOG_INFO, "%s: Loading sessions from %s.\n", "kwsessions_load", path.c_str());
  pbuf_t *read = pbuf_create(16, 0, PBUF_NOFREE);
  kyt::kwsession::read_datfile(fp, path.c_str(), xgetsecs2(__func__), read);
  std::fclose(fp);
  bool stored = true;
  for (int i = 0; i < pbuf_size(read); i++) {
    const int r = insert(static_cast<kwsession_t *>(pbuf_getat(read, i)), true);
    if (r != 0 && r != kDiscarded) stored = false;
  }
  pbuf_free(read);
  // With PERSISTFILES 0 nothing else would store them before shutdown: the file stays the only
  // copy until the store holds every session.
  if (!stored) {
    xlog(XLOG_ERROR, "%s: kept %s: a session could not be stored\n", "kwsessions_load",
         path.c_str());
    return;
  }
  if (ovk_unlink(path.c_str()) != 0 && errno != ENOENT) {
    xlog(XLOG_ERROR, "%s: Can't remove %s: %s\n", "kwsessions_load", path.c_str(),
         std::strerror(errno));
  }
}

}  // namespace

extern "C" {

int kwsessions_init(void) {
  get_table();
  return kwsession_db_init();
}

kwsession_t *kwsession_find(const char *source, const char *destination) {
  if (!source || !destination) return nullptr;
  list_t *t = table.load(std::memory_order_acquire);
  if (!t) {
    xlog(XLOG_INFO, "%s: We have no sessions at all yet!\n", __func__);
    return nullptr;
  }
  const Key key(source, destination);
  Node *dead = nullptr;
  {
    TableLock hold(t);
    xlog(XLOG_DEBUG2, "%s: source=%s destaddr=%s, %d sessions\n", __func__, source, destination,
         list_size(t));
    auto s = static_cast<kwsession_t *>(list_find(t, &key.n.s));
    if (!s) return nullptr;
    Node *n = node_of(s);
    if (s->expires >= xgetsecs2(__func__)) {
      s->busy++;
      return s;
    }
    xlog(XLOG_INFO, "%s: expired source=%s\n", __func__, source);
    // Other routing calls may still hold it: it is freed at their last release.
    unlink(t, n);
    if (unheld(n)) dead = n;
  }
  if (dead) kwsession_destroy(&dead->s);
  return nullptr;
}

void kwsession_add(const char *source, const char *destination, const routetarget_t *target,
                   int lifetime) {
  if (!source || !destination) return;
  // Made before the lock; dropped when the pair has a session already.
  kwsession_t *fresh = kwsession_create(source, destination);
  routetarget_t *copy = routetarget_dup(target);
  // A line that routes to a group: the session follows the group (a copy leaves it out).
  if (target && !kyt::kwsession::has_outs(copy)) copy->group = target->group;
  routetarget_t *replaced = nullptr;
  list_t *t = get_table();
  {
    const Key key(source, destination);
    TableLock hold(t);
    auto s = static_cast<kwsession_t *>(list_find(t, &key.n.s));
    if (s) {
      xlog(XLOG_INFO, "%s: Update an existing session for %s/%s\n", __func__, source, destination);
    } else {
      xlog(XLOG_INFO, "%s: Creating a new session for %s/%s\n", __func__, source, destination);
      s = fresh;
      fresh = nullptr;
      link(t, node_of(s));
    }
    Node *n = node_of(s);
    s->lifetime = lifetime;
    set_expires(n, xgetsecs2(__func__) + lifetime);
    // Routing calls that hold the old target keep reading it: it goes at their last release.
    if (n->target_holds > 0) {
      n->retired = new Retired{s->target, n->target_holds, n->retired};
      n->target_holds = 0;
    } else {
      replaced = s->target;
    }
    s->target = copy;
    if (persisting()) kwsession_db_save(s);
  }
  routetarget_free(replaced);
  kwsession_destroy(fresh);
}

routetarget_t *kwsession_target_hold(kwsession_t *session) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!session || !t) return nullptr;
  TableLock hold(t);
  if (!session->target) return nullptr;
  node_of(session)->target_holds++;
  return session->target;
}

void kwsession_target_release(kwsession_t *session, routetarget_t *target) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!session || !target || !t) return;
  Node *n = node_of(session);
  routetarget_t *done = nullptr;
  {
    TableLock hold(t);
    if (target == session->target) {
      if (n->target_holds > 0) n->target_holds--;
    } else {
      for (Retired **p = &n->retired; *p; p = &(*p)->next) {
        if ((*p)->target != target) continue;
        if (--(*p)->holds == 0) {
          Retired *r = *p;
          *p = r->next;
          done = r->target;
          delete r;
        }
        break;
      }
    }
  }
  routetarget_free(done);
}

void kwsession_update(kwsession_t *session) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!session || !t) return;
  Node *n = node_of(session);
  bool last = false;
  {
    TableLock hold(t);
    if (n->linked) {
      set_expires(n, xgetsecs2(__func__) + session->lifetime);
      if (persisting()) kwsession_db_save(session);
    }
    if (session->busy > 0) session->busy--;
    last = unheld(n);
  }
  if (last) kwsession_destroy(session);
}

void kwsession_release(kwsession_t *session) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!session || !t) return;
  Node *n = node_of(session);
  bool last = false;
  {
    TableLock hold(t);
    if (session->busy > 0) session->busy--;
    last = unheld(n);
  }
  if (last) kwsession_destroy(session);
}

void kwsessions_expire(void) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!t) return;
  const time_t now = xgetsecs2(__func__);
  std::vector<Node *> gone;
  {
    TableLock hold(t);
    for (auto it = due.begin(); it != due.end() && it->first < now;) {
      Node *n = it->second;
      ++it;
      if (n->s.busy > 0) continue;
      unlink(t, n);
      if (unheld(n)) gone.push_back(n);
    }
  }
  for (Node *n : gone) kwsession_destroy(&n->s);
  if (!gone.empty()) xlog(XLOG_INFO, "%s: %d expired\n", __func__, static_cast<int>(gone.size()));
}

int kwsessions_add_entry(kwsession_t *session) { return insert(session, false) == 0 ? 0 : -1; }

int kwsessions_save_all(void) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!t) return 0;
  int result = 0;
  TableLock hold(t);
  list_foreach(
      t,
      [](void *s, void *arg) {
        const int r = kwsession_db_save(static_cast<kwsession_t *>(s));
        if (r != 0) *static_cast<int *>(arg) = r;
        return 0;
      },
      &result);
  return result;
}

int kwsessions_count(void) { return list_size(table.load(std::memory_order_acquire)); }

void kwsessions_foreach(void (*func)(kwsession_t *session, void *arg), void *arg) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!t || !func) return;
  struct Call {
    void (*func)(kwsession_t *, void *);
    void *arg;
  } call{func, arg};
  TableLock hold(t);
  list_foreach(
      t,
      [](void *s, void *c) {
        auto call = static_cast<Call *>(c);
        call->func(static_cast<kwsession_t *>(s), call->arg);
        return 0;
      },
      &call);
}

void kwsessions_clear(void) { free_table(); }

int kwsessions_load(void) {
  const int before = kwsessions_count();
  const int r = kwsession_db_loadall();
  if (r != 0) return r;
  xlog(XLOG_INFO, "%s: loaded %d records\n", __func__, kwsessions_count() - before);
  load_datfile();
  return 0;
}

void kwsession_load(const char *path, struct dirinfo_s *dirinfo) {
  if (!path) return;
  FILE *fp = std::fopen(path, "re");
  if (!fp) {
    xlog(XLOG_DEBUG, "%s: could not open keyword session file %s\n", __func__, path);
    return;
  }
  kwsession_t *s = kyt::kwsession::read_spoolfile(fp, path, xgetsecs2(__func__));
  std::fclose(fp);
  s->dirinfo = dirinfo;
  // Stored before the file goes, whatever PERSISTFILES says: the file is its only copy.
  const int r = insert(s, true);
  if (r == 0 || r == kDiscarded) {
    dirinfo_unlink(dirinfo, path);
  } else {
    xlog(XLOG_ERROR, "%s: kept %s: the session could not be stored\n", __func__, path);
  }
  periodic_log("loaded keyword session", nullptr);
}

void kwsessions_shutdown(void) {
  list_t *t = table.load(std::memory_order_acquire);
  if (t && !persisting()) {
    xlog(XLOG_INFO, "%s: Flushing %d sessions.\n", __func__, list_size(t));
    kwsessions_save_all();
  }
  xlog(XLOG_INFO, "%s: Clearing all sessions\n", __func__);
  free_table();
  kwsession_db_shutdown();
}

void kwsession_export(FILE *fp) {
  list_t *t = table.load(std::memory_order_acquire);
  if (!t || !fp) return;
  TableLock hold(t);
  list_foreach(
      t,
      [](void *s, void *f) {
        kyt::StackVbuf<1024> b;
        kyt::kwsession::append_xml(b.get(), static_cast<kwsession_t *>(s));
        std::fwrite(b.data(), 1, static_cast<size_t>(b.len()), static_cast<FILE *>(f));
        return 0;
      },
      fp);
}

}  // extern "C"
