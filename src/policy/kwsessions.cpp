// TODO(stand-in): the in-memory keyword-session list in its smallest form (see kwsession.h).
#include <string_view>

#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "policy/kwsession-db.h"
#include "policy/kwsession.h"

namespace {

mutex_t *list_lock = mutex_create();
pbuf_t *sessions = nullptr;  // owned; guarded by list_lock

pbuf_t *list() {
  if (!sessions) {
    sessions =
        pbuf_create(16, 0, [](void *s) { kwsession_destroy(static_cast<kwsession_t *>(s)); });
  }
  return sessions;
}

// REQUIRES: list_lock held.
kwsession_t *find(const char *source, const char *destination) {
  const std::string_view src(source ? source : ""), dst(destination ? destination : "");
  for (int i = 0; i < pbuf_size(sessions); i++) {
    auto s = static_cast<kwsession_t *>(pbuf_getat(sessions, i));
    if (s && kyt::view(s->sourceaddr) == src && kyt::view(s->destaddr) == dst) return s;
  }
  return nullptr;
}

}  // namespace

extern "C" {

int kwsession_add_internal(const char *source, const char *destination, const routetarget_t *target,
                           int lifetime) {
  kyt::MutexLock hold(list_lock);
  kwsession_t *s = find(source, destination);
  if (!s) {
    s = kwsession_create(source, destination);
    pbuf_append(list(), s);
  }
  s->lifetime = lifetime;
  s->expires = xgetsecs2(__func__) + lifetime;
  routetarget_free(s->target);
  s->target = target ? routetarget_dup(target) : nullptr;
  kwsession_db_save(s);
  return 0;
}

kwsession_t *kwsession_find_internal(const char *source, const char *destination) {
  kyt::MutexLock hold(list_lock);
  kwsession_t *s = find(source, destination);
  if (s && s->expires < xgetsecs2(__func__) && s->busy == 0) {
    pbuf_remove2(sessions, s, PBUF_NOFREE);
    kwsession_db_remove(s);
    kwsession_destroy(s);
    return nullptr;
  }
  if (s) s->busy++;
  return s;
}

void kwsession_update_internal(kwsession_t *session) {
  if (!session) return;
  kyt::MutexLock hold(list_lock);
  kwsession_db_save(session);
  if (session->busy > 0) session->busy--;
}

routetarget_t *kwsession_copy_target(kwsession_t *session) {
  if (!session) return nullptr;
  kyt::MutexLock hold(list_lock);
  return session->target ? routetarget_dup(session->target) : nullptr;
}

void kwsession_release_internal(kwsession_t *session) {
  if (!session) return;
  kyt::MutexLock hold(list_lock);
  if (session->busy > 0) session->busy--;
}

int kwsession_expire_internal(time_t now) {
  kyt::MutexLock hold(list_lock);
  int n = 0;
  for (int i = pbuf_size(sessions) - 1; i >= 0; i--) {
    auto s = static_cast<kwsession_t *>(pbuf_getat(sessions, i));
    if (!s || s->busy > 0 || s->expires >= now) continue;
    pbuf_remove2(sessions, s, PBUF_NOFREE);
    kwsession_db_remove(s);
    kwsession_destroy(s);
    n++;
  }
  return n;
}

int kwsessions_add_entry(kwsession_t *session) {
  if (!session) return 0;
  kyt::MutexLock hold(list_lock);
  pbuf_append(list(), session);
  return 0;
}

int kwsessions_save_all(void) {
  kyt::MutexLock hold(list_lock);
  int result = 0;
  for (int i = 0; i < pbuf_size(sessions); i++) {
    const int r = kwsession_db_save(static_cast<kwsession_t *>(pbuf_getat(sessions, i)));
    if (r != 0) result = r;
  }
  return result;
}

int kwsessions_count(void) {
  kyt::MutexLock hold(list_lock);
  return pbuf_size(sessions);
}

void kwsessions_foreach(void (*func)(kwsession_t *session, void *arg), void *arg) {
  kyt::MutexLock hold(list_lock);
  for (int i = 0; func && i < pbuf_size(sessions); i++) {
    func(static_cast<kwsession_t *>(pbuf_getat(sessions, i)), arg);
  }
}

void kwsessions_clear(void) {
  kyt::MutexLock hold(list_lock);
  pbuf_free_ptr(&sessions);
}

int kwsessions_init(void) {
  {
    kyt::MutexLock hold(list_lock);
    list();
  }
  return kwsession_db_init();
}

int kwsessions_load(void) {
  kwsession_db_loadall();
  return 0;
}

void kwsessions_shutdown(void) {
  kwsessions_clear();
  kwsession_db_shutdown();
}

void kwsessions_expire(void) { kwsession_db_expire(xgetsecs2(__func__)); }

// TODO(stand-in): the XML export of sessions is not built yet; nothing is written.
void kwsession_export(FILE *) {}

kwsession_t *kwsession_find(const char *source, const char *destination) {
  if (!source || !destination) return nullptr;
  return kwsession_db_find(source, destination);
}

void kwsession_add(const char *source, const char *destination, const routetarget_t *target,
                   int lifetime) {
  if (!source || !destination) return;
  kwsession_db_add(source, destination, target, lifetime);
}

void kwsession_update(kwsession_t *session) { kwsession_db_update(session); }
void kwsession_release(kwsession_t *session) { kwsession_db_release(session); }

}  // extern "C"
