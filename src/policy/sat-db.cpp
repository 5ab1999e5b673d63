// The SAT store: hooks and dispatchers, the per-pool tables (lists, maps, expiry order), the
// allocation and look-up of translations, the Tokyo Cabinet file and the LevelDB database with
// the migration from an old file.
#include "policy/sat-db.h"

#include <uuid/uuid.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/storage.h"
#include "message/storesettings.h"
#include "message/storeutil.h"
#include "policy/storage2.h"

namespace {

constexpr char kName[] = "sat";
constexpr int kMapBuckets = 102400;
constexpr int kNoAddress = 17;

struct Hooks {
  int (*init)();
  int (*shutdown)();
  int (*save_data)(satentry_t *, const vbuf_t *);
  int (*remove_entry)(satentry_t *);
  int (*loadall)();
  int stored_mark;  // the mark of a translation the selected store holds
};

constexpr Hooks kTc{sat_tc_init,         sat_tc_shutdown, sat_tc_save_data,
                    sat_tc_remove_entry, sat_tc_loadall,  SATENTRY_FLAG_TC};
constexpr Hooks kLevelDb{sat_leveldb_init,         sat_leveldb_shutdown, sat_leveldb_save_data,
                         sat_leveldb_remove_entry, sat_leveldb_loadall,  SATENTRY_FLAG_LEVELDB};

// Set at start-up; read without a lock afterwards. The in-memory operations are the same for
// both back-ends and are called directly by the dispatchers.
Hooks hooks = kTc;

kyt::store::TcFile tc(kName);
kyt::store::LdbStore ldb(kName);

// ---------------------------------------------------------------------------------------------
// Log lines go through SAT_LOG (satpriv.h): the instance's check, else the SAT level's.

const char *text_of(const vbuf_t *b) { return b && b->ptr ? b->ptr : ""; }

// ---------------------------------------------------------------------------------------------
// Maps and expiry lists

// The key of a map entry: the text's length (4 bytes), the text, then the destination key. The
// length keeps "a/b" + "c" apart from "a" + "b/c": addresses come from outside and may hold any
// byte, and a collision would hand one sender's translation to another list.
class MapKey {
 public:
  MapKey(std::string_view text, std::string_view key) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    buf_.append(std::string_view(reinterpret_cast<const char *>(&n), sizeof n));
    buf_.append(text);
    buf_.append(key);
  }
  const char *data() const { return buf_.data(); }
  int size() const { return buf_.len(); }

 private:
  kyt::StackVbuf<128> buf_;
};

TCMAP *map_of(satpool_t *pool, sat_maptype_t map) {
  return map == SAT_MAP_BY_SOURCE ? pool->source_map : pool->sat_map;
}

satentry_t *map_get(TCMAP *map, const MapKey &k) {
  int len = 0;
  const void *v = tcmapget(map, k.data(), k.size(), &len);
  if (!v || len != sizeof(satentry_t *)) return nullptr;
  satentry_t *e;
  std::memcpy(&e, v, sizeof e);
  return e;
}

void map_put(TCMAP *map, const MapKey &k, satentry_t *e) {
  tcmapput(map, k.data(), k.size(), &e, sizeof e);
}

// Deletes the entry only when it is this translation's: a threaded pool keeps several
// translations of one sender, and the map points at the latest.
void map_out_if(TCMAP *map, const MapKey &k, const satentry_t *e) {
  if (map_get(map, k) == e) tcmapout(map, k.data(), k.size());
}

void enter_maps(satpool_t *pool, satentry_t *e, const char *key) {
  map_put(pool->source_map, MapKey(kyt::view(e->sourceaddr), key), e);
  map_put(pool->sat_map, MapKey(kyt::view(e->sat_sourceaddr), key), e);
}

// Expiry order: `expire`, ties by identity.
int compare_expire(const void *a, const void *b) {
  auto x = static_cast<const satentry_t *>(a);
  auto y = static_cast<const satentry_t *>(b);
  if (x->expire != y->expire) return x->expire < y->expire ? -1 : 1;
  const auto px = reinterpret_cast<uintptr_t>(a), py = reinterpret_cast<uintptr_t>(b);
  return px < py ? -1 : px > py ? 1 : 0;
}

void entry_destroy(void *e) { satentry_free(static_cast<satentry_t *>(e)); }

// Off both expiry lists (while it is handled) and back on them (once its `expire` is final).
void take_off_lists(satentry_t *e) {
  list_extract(e->list->pool->list_expires, e);
  list_extract(e->list->list_expires, e);
}

void put_on_lists(satentry_t *e) {
  list_insert(e->list->list_expires, e);
  list_insert(e->list->pool->list_expires, e);
}

satlist_t *satlist_create(satpool_t *pool, const char *key) {
  auto l = static_cast<satlist_t *>(ovk_calloc(1, sizeof(satlist_t)));
  l->pool = pool;
  l->destaddr = xstrdup(key);
  l->list_expires = list_create(LISTTYPE_AVL_VOREL, compare_expire, entry_destroy);
  l->lock = mutex_create();
  const int n = satpool_size(pool);
  if ((pool->flags & SATPOOL_RANDOM) && n > 0) {
    l->current = static_cast<int>(ssl_random() % static_cast<uint64_t>(n));
  }
  return l;
}

void satlist_free(void *item) {
  auto l = static_cast<satlist_t *>(item);
  if (!l) return;
  list_destroy(l->list_expires);
  mutex_destroy(l->lock);
  ovk_free(l->destaddr);
  ovk_free(l);
}

// Whether the selected store holds the translation already (a rewrite would change nothing).
bool stored_in_selected(const satentry_t *e) { return (e->flags & hooks.stored_mark) != 0; }

int64_t now_wall(const char *caller) { return xgetsecs2(caller); }

// ---------------------------------------------------------------------------------------------
// Allocation

// A new translation for the list: a free pool address, else the address of the list's
// translation that expires first (which goes). REQUIRES: the pool's and the list's locks held.
satentry_t *satlist_next(connectorchild_t *cc, satlist_t *list, const char *sender,
                         const char *key) {
  satpool_t *pool = list->pool;
  const int n = satpool_size(pool);
  SAT_LOG(cc, XLOG_DEBUG2, "%s: %s looking for first free sat address to %s, range size = %d\n",
          __func__, sat_cc_name(cc), key, n);
  satentry_t *e = nullptr;
  if (list_size(list->list_expires) < n) {
    int next = list->current;
    const char *address = sat_find_free_number(cc, pool, list->current, &next, sat_tc_get, key);
    if (!address) return nullptr;
    list->current = next;
    e = satentry_create();
    vbuf_append(&e->sourceaddr, sender);
    vbuf_append(&e->sat_sourceaddr, address);
  } else {
    auto old = static_cast<satentry_t *>(list_extractfirst(list->list_expires));
    if (!old) {
      SAT_LOG(cc, XLOG_ERROR, "%s: %s internal error, kytd must be restarted\n", __func__,
              sat_cc_name(cc));
      return nullptr;
    }
    e = satentry_create();
    vbuf_append(&e->sourceaddr, sender);
    vbuf_appendbuf(&e->sat_sourceaddr, &old->sat_sourceaddr);
    satentry_remove(old, 1);
    satentry_free(old);
    SAT_LOG(cc, XLOG_DEBUG, "%s: %s using temporary address %s\n", __func__, sat_cc_name(cc),
            e->sat_sourceaddr.ptr);
  }
  e->expire = now_wall(__func__) + pool->expire;
  e->list = list;
  enter_maps(pool, e, key);
  return e;
}

// The translation a message from `sender` gets under `key`, off both expiry lists, with its list
// locked; NULL (the list unlocked) when the pool has no usable address. REQUIRES: the pool's
// lock held.
satentry_t *sat_find_next(connectorchild_t *cc, satpool_t *pool, const char *sender,
                          const char *key) {
  satlist_t *list = satpool_getlist(pool, key, 1);
  if (list) {
    if (!(pool->flags & SATPOOL_THREADED)) {
      SAT_LOG(cc, XLOG_DEBUG2, "%s: %s looking for existing session with %s in list at %p\n",
              __func__, sat_cc_name(cc), sender, static_cast<void *>(list));
      if (satentry_t *e = sat_tc_get(pool, SAT_MAP_BY_SOURCE, sender, key)) {
        SAT_LOG(cc, XLOG_DEBUG, "%s: %s using existing session as %s\n", __func__, sat_cc_name(cc),
                e->sat_sourceaddr.ptr);
        take_off_lists(e);
        return e;
      }
    }
    SAT_LOG(cc, XLOG_DEBUG2, "%s: %s create new satentry for source `%s' and destination `%s'\n",
            __func__, sat_cc_name(cc), sender, key);
    if (satentry_t *e = satlist_next(cc, list, sender, key)) return e;
    mutex_unlock(list->lock);
    if (list_size(list->list_expires) == 0) {
      kyt::StackVbuf<64> k(key);
      tree_remove(pool->entries, k.get(), nullptr);
    }
  }
  SAT_LOG(cc, XLOG_ERROR,
          "%s: %s pool %s has no usable address for source `%s' and destination `%s'\n", __func__,
          sat_cc_name(cc), text_of(&pool->name), sender, key);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Expiry and persistence

struct ExpireRun {
  time_t now;
};

void expire_pool(satpool_t *pool, void *arg) {
  const time_t now = static_cast<ExpireRun *>(arg)->now;
  kyt::MutexLock hold(pool->lock);
  const int size = list_size(pool->list_expires);
  if (size == 0) return;
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: expire from SAT pool %s with list size %d\n", "sat_tc_expire",
       text_of(&pool->name), size);
  // Only a list that lost a translation can have become empty: those are tested, not the tree.
  std::unordered_set<satlist_t *> touched;
  while (auto e = static_cast<satentry_t *>(list_extractfirst(pool->list_expires))) {
    if (!satentry_isexpired(e, now)) {
      list_insert(pool->list_expires, e);
      break;
    }
    if (e->list) touched.insert(e->list);
    satentry_expire(e);
  }
  const int left = list_size(pool->list_expires);
  if (left > 0) {
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: no more entries in list_expires, list size %d\n",
         "sat_tc_expire", left);
  }
  std::vector<std::string> empty;
  for (satlist_t *l : touched) {
    kyt::MutexLock list_hold(l->lock);
    if (list_size(l->list_expires) != 0) continue;
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: list for addr `%s' is now empty\n", "sat_tc_expire",
         l->destaddr);
    empty.emplace_back(l->destaddr);
  }
  if (empty.empty()) return;
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: removing %d empty satlist entries\n", "sat_tc_expire",
       static_cast<int>(empty.size()));
  for (const std::string &k : empty) {
    kyt::StackVbuf<64> key(k);
    tree_remove(pool->entries, key.get(), nullptr);
  }
}

int persist_one(void *item, void *arg) {
  auto e = static_cast<satentry_t *>(item);
  auto a = static_cast<satarg_t *>(arg);
  a->destaddr = e->list ? e->list->destaddr : "";
  satentry_persist(e, a);
  return 0;
}

void persist_pool(satpool_t *pool, void *arg) {
  auto a = static_cast<satarg_t *>(arg);
  kyt::MutexLock hold(pool->lock);
  a->poolname = text_of(&pool->name);
  list_foreach(pool->list_expires, persist_one, a);
}

std::string_view key_of(const satentry_t *e) {
  return std::string_view(reinterpret_cast<const char *>(e->uuid), SATENTRY_UUID_SIZE);
}

// Whether a stored value is a translation that can never be loaded again: it decodes and its
// expiry has passed.
bool expired_record(const char *value, size_t len, time_t now) {
  satentry_t *e = storage_unpack_sat(value, static_cast<int>(len), nullptr, nullptr);
  const bool expired = e && e->expire <= now;
  satentry_free(e);
  return expired;
}

// The records of the LevelDB database, read before any is added: adding takes the pool's lock,
// which is held around writes to the database, so it must not be taken inside a walk that holds
// the database.
using RawRecords = std::vector<std::pair<std::string, std::string>>;

bool collect_record_ldb(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                        void *arg) {
  static_cast<RawRecords *>(arg)->emplace_back(std::string(key, keylen),
                                               std::string(value, valuelen));
  return true;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Hooks and dispatchers

void sat_db_setbackend(backend_t backend) {
  if (backend == BACKEND_TC) hooks = kTc;
  if (backend == BACKEND_LEVELDB) hooks = kLevelDb;
}

int sat_db_init(void) { return hooks.init ? hooks.init() : 0; }
int sat_db_shutdown(void) { return hooks.shutdown ? hooks.shutdown() : 0; }
int sat_db_loadall(void) { return hooks.loadall ? hooks.loadall() : 0; }
void sat_db_pool_init(satpool_t *pool) { sat_tc_pool_init(pool); }
void sat_db_pool_clear(satpool_t *pool) { sat_tc_pool_clear(pool); }

int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sender, const char *key,
                  const char *destaddr, const char *userroute) {
  return sat_tc_create(cc, qe, pool, sender, key, destaddr, userroute);
}

void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *key) {
  sat_tc_restore(cc, pool, info, key);
}

int sat_db_add_if_new(satpool_t *pool, const char *key, satentry_t *entry) {
  return sat_tc_add_if_new(pool, key, entry);
}

void sat_db_remove(satentry_t *entry, int fromexpire) { sat_tc_remove(entry, fromexpire); }
void sat_db_expire(time_t now) { sat_tc_expire(now); }
void sat_db_persist(satarg_t *arg) { sat_tc_persist(arg); }
int sat_db_save(satentry_t *entry) { return sat_tc_save(entry); }

int sat_db_save_data(satentry_t *entry, const vbuf_t *data) {
  if (!entry) return 0;
  return hooks.save_data ? hooks.save_data(entry, data) : 0;
}

int sat_db_remove_entry(satentry_t *entry) {
  if (!entry) return 0;
  return hooks.remove_entry ? hooks.remove_entry(entry) : 0;
}

void sat_file_remove(satentry_t *entry) {
  if (!entry) return;
  dirinfo_unlink(entry->dirinfo, entry->filename);
  entry->flags &= ~SATENTRY_FLAG_FILE;
}

// ---------------------------------------------------------------------------------------------
// Pools and lists

void sat_tc_pool_init(satpool_t *pool) {
  if (!pool) return;
  if (!pool->list_expires) {
    pool->list_expires = list_create(LISTTYPE_AVL_VOREL, compare_expire, PBUF_NOFREE);
  }
  if (!pool->entries) pool->entries = tree_create(satlist_free);
  if (!pool->source_map) pool->source_map = tcmapnew2(kMapBuckets);
  if (!pool->sat_map) pool->sat_map = tcmapnew2(kMapBuckets);
}

void sat_tc_pool_clear(satpool_t *pool) {
  if (!pool) return;
  // The pool's list only points; the lists in the tree own the translations.
  list_destroy(pool->list_expires);
  pool->list_expires = nullptr;
  tree_free(pool->entries);
  pool->entries = nullptr;
  if (pool->source_map) tcmapdel(pool->source_map);
  if (pool->sat_map) tcmapdel(pool->sat_map);
  pool->source_map = pool->sat_map = nullptr;
}

satlist_t *satpool_getlist(satpool_t *pool, const char *key, int create) {
  if (!pool || !key || !*key || !pool->entries) return nullptr;
  kyt::StackVbuf<64> k(key);
  auto list = static_cast<satlist_t *>(tree_getvalue(pool->entries, k.get()));
  if (!list && create) {
    xlog(XLOG_SAT | XLOG_DEBUG2, "%s: %s create new satlist for %s\n", __func__,
         text_of(&pool->name), key);
    list = satlist_create(pool, key);
    tree_setvalue(pool->entries, k.get(), list);
  }
  if (list) mutex_lock(list->lock);
  return list;
}

satentry_t *sat_tc_get(satpool_t *pool, sat_maptype_t map, const char *text, const char *key) {
  if (!pool || !text || !key) return nullptr;
  TCMAP *m = map_of(pool, map);
  return m ? map_get(m, MapKey(text, key)) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Create, restore, add, remove

int sat_tc_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sender, const char *key,
                  const char *destaddr, const char *userroute) {
  if (!pool || !sender || !key) return kNoAddress;
  const std::string real(kyt::view(sender));
  kyt::MutexLock hold(pool->lock);
  satentry_t *e = sat_find_next(cc, pool, real.c_str(), key);
  if (!e) return kNoAddress;
  satlist_t *list = e->list;
  satentry_populate_from_qe(cc, qe, pool, e, destaddr, userroute);
  if (persistfiles) sat_db_save(e);
  if (qe)
    qe_option_replace2(qe, DORV_KEY_ORIGSOURCEADDR, real.data(), static_cast<int>(real.size()));
  vbuf_init(sender);
  vbuf_appendbuf(sender, &e->sat_sourceaddr);
  put_on_lists(e);
  mutex_unlock(list->lock);
  return 0;
}

void sat_tc_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const char *key) {
  if (!pool || !info) return;
  kyt::MutexLock hold(pool->lock);
  const bool softfail = pool->flags & SATPOOL_SOFTFAIL;
  satlist_t *list = key ? satpool_getlist(pool, key, 0) : nullptr;
  if (!list) {
    SAT_LOG(cc, XLOG_INFO, "%s: %s session with source `%s' not found in pool `%s'\n", __func__,
            sat_cc_name(cc), text_of(info->sourceaddr), text_of(&pool->name));
    if (!softfail) info->rc = 9;
    return;
  }
  satentry_t *e = sat_tc_get(pool, SAT_MAP_BY_SAT, text_of(info->destaddr), key);
  if (e) {
    SAT_LOG(cc, XLOG_DEBUG2,
            "%s: %s found entry with source `%s' sat_source `%s' list-dest `%s' route `%s' "
            "username `%s'\n",
            __func__, sat_cc_name(cc), e->sourceaddr.ptr, e->sat_sourceaddr.ptr, list->destaddr,
            text_of(e->route), e->username.ptr);
    take_off_lists(e);
    e->expire = now_wall(__func__) + pool->expire;
    if (persistfiles) sat_db_save(e);
    satentry_copy_to_qe(cc, pool, info, e);
    put_on_lists(e);
  } else {
    SAT_LOG(cc, XLOG_INFO, "%s: %s session with destination `%s' not found\n", __func__,
            sat_cc_name(cc), text_of(info->destaddr));
    if (!softfail) info->rc = 8;
  }
  mutex_unlock(list->lock);
}

int sat_tc_add_if_new(satpool_t *pool, const char *key, satentry_t *entry) {
  if (!pool || !entry) return -1;
  // The pool's lock as well: the maps and the pool's expiry list are shared by all its lists.
  kyt::MutexLock hold(pool->lock);
  satlist_t *list = satpool_getlist(pool, key, 1);
  if (!list) return -1;
  if (sat_tc_get(pool, SAT_MAP_BY_SAT, entry->sat_sourceaddr.ptr, key)) {
    xlog(XLOG_SAT | XLOG_DEBUG, "%s: read duplicate mapping from %s to %s\n", __func__, key,
         entry->sat_sourceaddr.ptr);
    mutex_unlock(list->lock);
    return -1;
  }
  entry->list = list;
  enter_maps(pool, entry, key);
  if (entry->id == 0 && !stored_in_selected(entry)) sat_db_save(entry);
  if (entry->flags & SATENTRY_FLAG_FILE) {
    // A legacy file has done its work once the record holds the translation; until then it is
    // the only copy that survives a restart.
    if (stored_in_selected(entry)) {
      sat_file_remove(entry);
    } else {
      xlog(XLOG_SAT | XLOG_ERROR, "%s: SAT entry of %s not stored, keeping the file\n", __func__,
           entry->filename ? entry->filename : "");
    }
  }
  put_on_lists(entry);
  mutex_unlock(list->lock);
  return 0;
}

void sat_tc_remove(satentry_t *entry, int fromexpire) {
  if (!entry || !entry->list) return;
  satlist_t *list = entry->list;
  satpool_t *pool = list->pool;
  map_out_if(pool->source_map, MapKey(kyt::view(entry->sourceaddr), list->destaddr), entry);
  map_out_if(pool->sat_map, MapKey(kyt::view(entry->sat_sourceaddr), list->destaddr), entry);
  list_extract(fromexpire ? pool->list_expires : list->list_expires, entry);
  sat_db_remove_entry(entry);
}

void sat_tc_expire(time_t now) {
  ExpireRun run{now};
  sat_for_all_pools(expire_pool, &run);
}

void sat_tc_persist(satarg_t *arg) {
  if (!arg) return;
  sat_for_all_pools(persist_pool, arg);
}

int sat_tc_save(satentry_t *entry) {
  if (!entry) return 0;
  if (!satentry_has_uuid(entry)) uuid_generate(entry->uuid);
  kyt::StackVbuf<4096> packed;
  const satlist_t *list = entry->list;
  storage_pack_sat(packed.get(), entry, list ? list->destaddr : nullptr,
                   list ? text_of(&list->pool->name) : nullptr);
  return sat_db_save_data(entry, packed.get());
}

// ---------------------------------------------------------------------------------------------
// Tokyo Cabinet

int sat_tc_init2(int flags) { return tc.open(flags); }

int sat_tc_init(void) { return sat_tc_init2(0); }

int sat_tc_shutdown(void) {
  tc.close();
  return 0;
}

int sat_tc_save_data(satentry_t *entry, const vbuf_t *data) {
  if (!entry || !data) return 0;
  const char *why = nullptr;
  const int code = tc.put(key_of(entry), data->ptr, static_cast<int>(data->len), &why);
  if (code == kyt::store::TcFile::kNotOpen) return 0;
  if (code != 0) {
    xlog(XLOG_SAT | XLOG_ERROR, "%s: could not save sat from `%s' to `%s'\n", __func__,
         entry->sourceaddr.ptr, entry->list ? entry->list->destaddr : "");
    return -1;
  }
  entry->flags |= SATENTRY_FLAG_TC;
  return 0;
}

int sat_tc_remove_entry(satentry_t *entry) {
  if (!entry || !(entry->flags & SATENTRY_FLAG_TC) || !satentry_has_uuid(entry)) return 0;
  const int code = tc.out(key_of(entry));
  if (code != 0 && code != TCENOREC) {
    xlog(XLOG_SAT | XLOG_ERROR, "%s: could not remove sat\n", __func__);
    return -1;
  }
  entry->flags &= ~SATENTRY_FLAG_TC;
  return 0;
}

int sat_tc_loadall(void) {
  if (!tc.is_open()) {
    const int r = tc.open(TC_INIT_EXISTING);
    if (r != 0) return r;
    if (!tc.is_open()) return 0;
  }
  const time_t now = xgetsecs2(__func__);
  bool complete = true;
  // Start-up only: the walk runs without the file's mutex. Translations loaded here carry the
  // file's mark, so nothing writes to the file during the walk.
  const bool walked = tc.walk([&](std::string_view key, std::string_view value) {
    if (sat_add_loaded(key.data(), static_cast<int>(key.size()), value.data(),
                       static_cast<int>(value.size()), SATENTRY_FLAG_TC, now) != 0) {
      complete = false;
    }
  });
  if (walked && complete) return 0;
  const int r = tc.recreate();
  if (r != 0) return r;
  // The new file is empty: every translation in memory is written to the selected store again.
  sat_for_all_pools(
      [](satpool_t *pool, void *) {
        kyt::MutexLock hold(pool->lock);
        list_foreach(
            pool->list_expires,
            [](void *item, void *) {
              static_cast<satentry_t *>(item)->flags &= ~SATENTRY_FLAG_TC;
              return 0;
            },
            nullptr);
      },
      nullptr);
  satpools_persistall();
  return 0;
}

void sat_tc_remove_if_empty(void) { tc.remove_if_empty(); }

// ---------------------------------------------------------------------------------------------
// LevelDB

int sat_leveldb_init(void) {
  xlog(XLOG_SAT | XLOG_DEBUG, "%s: enter\n", __func__);
  const int r = sat_tc_init2(TC_INIT_EXISTING);
  if (r != 0) return r;
  return ldb.open() == 0 ? 0 : -1;
}

int sat_leveldb_shutdown(void) {
  sat_tc_shutdown();
  xlog(XLOG_SAT | XLOG_DEBUG, "%s: enter with db at %p\n", __func__, ldb.handle());
  ldb.close();
  return 0;
}

int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *data) {
  if (!entry || !data) return 0;
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: save entry from `%s' to `%s' with %d bytes of data\n", __func__,
       entry->sourceaddr.ptr, entry->list ? entry->list->destaddr : "",
       static_cast<int>(data->len));
  if (ldb.write(key_of(entry), data) != 0) return -1;
  entry->flags |= SATENTRY_FLAG_LEVELDB;
  return 0;
}

int sat_leveldb_remove_entry(satentry_t *entry) {
  if (!entry || !satentry_has_uuid(entry)) return 0;
  if (entry->flags & SATENTRY_FLAG_TC) {
    sat_tc_remove_entry(entry);
    sat_tc_remove_if_empty();
  }
  if (!(entry->flags & SATENTRY_FLAG_LEVELDB)) return 0;
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: remove entry\n", __func__);
  if (ldb.remove(key_of(entry)) != 0) return -1;
  entry->flags &= ~SATENTRY_FLAG_LEVELDB;
  return 0;
}

int sat_leveldb_loadall(void) {
  xlog(XLOG_SAT | XLOG_DEBUG2, "%s: enter\n", __func__);
  if (!ldb.is_open() && ldb.open() != 0) return -1;
  sat_tc_loadall();
  sat_tc_remove_if_empty();
  RawRecords records;
  ldb.foreach (collect_record_ldb, &records);
  const time_t now = xgetsecs2(__func__);
  for (auto &[key, value] : records) {
    if (sat_add_loaded(key.data(), static_cast<int>(key.size()), value.data(),
                       static_cast<int>(value.size()), SATENTRY_FLAG_LEVELDB, now) != 0 &&
        expired_record(value.data(), value.size(), now)) {
      // A record that is not taken stays (its pool may come back), except an expired one:
      // nothing would ever remove it.
      ldb.remove(key);
    }
    std::string().swap(key);
    std::string().swap(value);
  }
  return 0;
}

}  // extern "C"
