// The delivery-report store: hooks and dispatchers, the Tokyo Cabinet file with its rebuild at
// load, and the LevelDB database with the migration from an old file. The tools link a null twin
// of this module.
#include "policy/dlr-db.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/storage.h"
#include "message/storeutil.h"
#include "policy/storage2.h"

namespace {

constexpr char kName[] = "dlr";
constexpr char kRebuild[] = "dlr-rebuild";
constexpr char kSummary[] = "loading DLRs from the database";
constexpr int kNotFound = TCENOREC;  // 22: the record was gone already, not worth a line

struct Hooks {
  int (*init)();
  void (*shutdown)();
  int (*save)(dlr_t *);
  int (*remove)(dlr_t *);
  int (*loadall)(int);
  dlr_t *(*extract)(void *, const char *, int);
  dlr_t *(*extractbyid)(const char *);
  void (*expire)();
  void (*delete_)(void *);
  void (*delete_for_user)(connectorchild_s *, void *);
  void (*cleanup)();
};

// Set at start-up; read without a lock afterwards.
Hooks hooks{
    dlr_tc_init, dlr_tc_shutdown, dlr_tc_save, dlr_tc_remove, dlr_tc_loadall, dlr_extract_in_kwmap,
    nullptr,     nullptr,         nullptr,     nullptr,       nullptr};

kyt::store::TcFile tc(kName);

kyt::store::LdbStore ldb(kName);

std::string_view id_of(const dlr_t *d) { return d && d->id ? d->id : ""; }

// Counts of one load, reported in the repeated-message summary after each record.
struct LoadCounts {
  int loaded = 0;
  int skipped = 0;
  void report() const {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log(kSummary, suffix);
  }
};

// A report built from one record, or NULL when the value does not decode.
dlr_t *decode(const char *key, int keylen, const char *value, int valuelen) {
  dlr_t *d = dlr_create();
  d->id = static_cast<char *>(ovk_malloc(static_cast<size_t>(keylen) + 1));
  std::memcpy(d->id, key, static_cast<size_t>(keylen));
  d->id[keylen] = '\0';
  if (storage_unpack_dlr(d, value, valuelen) != 0) {
    dlr_free(d);
    return nullptr;
  }
  // The record keeps the flags the report had when it was written; where it is stored now is for
  // the load to say.
  d->flags &= ~(DLR_FLAG_STORED | DLR_FLAG_STORED_TC | DLR_FLAG_STORED_LEVELDB);
  return d;
}

struct LdbLoad {
  int readonly;
  time_t now;
  LoadCounts counts;
  std::vector<std::string> refused;
};

bool load_record_ldb(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                     void *arg) {
  auto l = static_cast<LdbLoad *>(arg);
  dlr_t *d = decode(key, static_cast<int>(keylen), value, static_cast<int>(valuelen));
  if (!d) {
    // Kept: a later version may read what this one cannot.
    xlog(XLOG_DLR | XLOG_WARNING, "%s: record `%.*s' does not decode, skipped\n", __func__,
         static_cast<int>(keylen < 64 ? keylen : 64), key);
  } else if (dlr_allow_load(d, l->now)) {
    d->flags |= DLR_FLAG_STORED | DLR_FLAG_STORED_LEVELDB;
    dlr_cache_from_load(d);
    l->counts.loaded++;
  } else {
    dlr_free(d);
    l->counts.skipped++;
    if (!l->readonly) l->refused.emplace_back(key, keylen);
  }
  l->counts.report();
  return true;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Hooks and dispatchers

void dlr_db_setbackend(backend_t backend) {
  hooks.cleanup = nullptr;
  if (backend == BACKEND_TC) {
    hooks.init = dlr_tc_init;
    hooks.shutdown = dlr_tc_shutdown;
    hooks.save = dlr_tc_save;
    hooks.remove = dlr_tc_remove;
    hooks.loadall = dlr_tc_loadall;
    hooks.extract = dlr_extract_in_kwmap;
  } else if (backend == BACKEND_LEVELDB) {
    hooks.init = dlr_leveldb_init;
    hooks.shutdown = dlr_leveldb_shutdown;
    hooks.save = dlr_leveldb_save;
    hooks.remove = dlr_leveldb_remove;
    hooks.loadall = dlr_leveldb_loadall;
    hooks.extract = dlr_extract_in_kwmap;
  }
}

int dlr_db_init(void) { return hooks.init ? hooks.init() : 0; }

void dlr_db_shutdown(void) {
  if (hooks.shutdown) hooks.shutdown();
}

int dlr_db_save(dlr_t *dlr) {
  if (!dlr || !hooks.save) return 0;
  const int r = hooks.save(dlr);
  if (r == 0) {
    dlr->flags |= DLR_FLAG_STORED;
    dlr->flags &= ~DLR_FLAG_SAVE;
  }
  return r;
}

int dlr_db_remove(dlr_t *dlr) {
  if (!dlr || !(dlr->flags & DLR_FLAG_STORED)) return 0;
  return hooks.remove ? hooks.remove(dlr) : 0;
}

int dlr_db_loadall(int readonly) { return hooks.loadall ? hooks.loadall(readonly) : 0; }

dlr_t *dlr_db_extract(void *find, const char *keyword, int keywordlen) {
  return hooks.extract ? hooks.extract(find, keyword, keywordlen) : nullptr;
}

dlr_t *dlr_db_extractbyid(const char *id) {
  return hooks.extractbyid ? hooks.extractbyid(id) : nullptr;
}

void dlr_db_expire(void) {
  if (hooks.expire) hooks.expire();
}

void dlr_db_delete(void *query) {
  if (hooks.delete_) hooks.delete_(query);
}

void dlr_db_delete_for_user(connectorchild_s *instance, void *list) {
  if (hooks.delete_for_user) hooks.delete_for_user(instance, list);
}

void dlr_db_cleanup(void) {
  if (hooks.cleanup) hooks.cleanup();
}

int dlr_db_queue_internally(void) { return 1; }

// ---------------------------------------------------------------------------------------------
// Tokyo Cabinet

int dlr_tc_init2(int flags) { return tc.open(flags); }

int dlr_tc_init(void) { return dlr_tc_init2(0); }

void dlr_tc_shutdown(void) { tc.close(); }

int dlr_tc_save(dlr_t *dlr) {
  if (!dlr || !tc.is_open()) return 0;
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id ? dlr->id : "");
  kyt::StackVbuf<1024> packed;
  storage_pack_dlr(packed.get(), dlr);
  const char *why = nullptr;
  const int code = tc.put(id_of(dlr), packed.data(), packed.len(), &why);
  if (code == kyt::store::TcFile::kNotOpen) return 0;
  if (code != 0) {
    // Not marked: the report stays due for saving and is not counted as stored.
    xlog(XLOG_DLR | XLOG_ERROR, "%s: could not save dlr %s: error %d: %s\n", __func__,
         dlr->id ? dlr->id : "", code, why);
    return -1;
  }
  dlr->flags |= DLR_FLAG_STORED_TC;
  return 0;
}

int dlr_tc_remove(dlr_t *dlr) {
  if (!dlr || !(dlr->flags & DLR_FLAG_STORED_TC) || !tc.is_open()) return 0;
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id ? dlr->id : "");
  const int code = tc.out(id_of(dlr));
  if (code == TCESUCCESS || code == kNotFound) return 0;
  xlog(XLOG_DLR | XLOG_ERROR, "%s: could not remove dlr %s: error %d: %s\n", __func__,
       dlr->id ? dlr->id : "", code, tchdberrmsg(code));
  return -1;
}

void dlr_tc_remove_if_empty(void) { tc.remove_if_empty(); }

int dlr_tc_loadall(int readonly) {
  // Start-up only: the walk runs without the store's mutex, which the in-memory tables may need.
  TCHDB *hdb = tc.handle();
  if (!hdb) return 0;
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: dlr database has %lld entries\n", __func__,
       static_cast<long long>(tchdbrnum(hdb)));
  kyt::store::TcFile rebuild_file(kRebuild);
  bool rebuild = false;
  if (!readonly) {
    // A rebuild file left by a crash holds reports that may have been dropped since.
    tc_remove(kRebuild);
    // Without it the reports load all the same and dlr.hdb stays as it is.
    rebuild = rebuild_file.open(TC_INIT_KEEP_BROKEN) == 0;
    if (!rebuild) tc_remove(kRebuild);
  }
  const time_t now = xgetsecs2(__func__);
  bool failed = false, rebuild_failed = false;
  LoadCounts counts;
  const bool complete = tc.walk([&](std::string_view key, std::string_view value) {
    dlr_t *d = decode(key.data(), static_cast<int>(key.size()), value.data(),
                      static_cast<int>(value.size()));
    if (!d) {
      xlog(XLOG_DLR | XLOG_WARNING, "%s: record `%.*s' does not decode, dropped\n",
           "dlr_tc_loadall", static_cast<int>(key.size() < 64 ? key.size() : 64), key.data());
      failed = true;
    } else if (dlr_allow_load(d, now)) {
      const char *why = nullptr;
      if (rebuild &&
          rebuild_file.put(key, value.data(), static_cast<int>(value.size()), &why) != 0) {
        rebuild_failed = true;
      }
      d->flags |= DLR_FLAG_STORED | DLR_FLAG_STORED_TC;
      dlr_cache_from_load(d);
      counts.loaded++;
    } else {
      dlr_free(d);
      counts.skipped++;
    }
    counts.report();
  });
  if (!complete) {
    failed = true;
    // What follows the damage was never read: replacing the file would drop it.
    rebuild_failed = true;
  }
  int r = 0;
  if (rebuild && rebuild_failed) {
    // The rebuilt file would lack reports still waiting: keep the old one as it is.
    xlog(XLOG_DLR | XLOG_ERROR, "%s: could not write every report to %s, keeping %s\n", __func__,
         kRebuild, kName);
    rebuild_file.close();
    tc_remove(kRebuild);
  } else if (rebuild) {
    kyt::StackVbuf<512> from, to;
    tc_getdbpath(kRebuild, from.get());
    tc_getdbpath(kName, to.get());
    tc.close_file();
    rebuild_file.close();
    // A file with a damaged record is kept for inspection, as a recreated one is.
    if (failed) tc_move(to.get());
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      xlog(XLOG_DLR | XLOG_ERROR, "%s: could not rename `%s' to `%s': %s\n", __func__, from.c_str(),
           to.c_str(), std::strerror(errno));
    }
    r = dlr_tc_init();
  } else if (failed) {
    r = tc.recreate();
    if (r == 0) dlr_flush(1);
  }
  xlog(XLOG_DLR | XLOG_INFO, "%s: loaded %lld entries\n", __func__,
       static_cast<long long>(tc.records()));
  return r;
}

// ---------------------------------------------------------------------------------------------
// LevelDB

int dlr_leveldb_init(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  const int r = dlr_tc_init2(TC_INIT_EXISTING);
  if (r != 0) return r;
  return ldb.open() == 0 ? 0 : -1;
}

void dlr_leveldb_shutdown(void) {
  dlr_tc_shutdown();
  xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, ldb.handle());
  ldb.close();
}

int dlr_leveldb_save(dlr_t *dlr) {
  if (!dlr) return 0;
  kyt::StackVbuf<1024> packed;
  storage_pack_dlr(packed.get(), dlr);
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id ? dlr->id : "");
  // Gathered when it can be: the record is the cache's, the copy only for a restart. A gathered
  // write that fails gives its ERROR line when the gathering settles, and the record stays
  // marked stored.
  const std::string_view key = id_of(dlr);
  const ldb_record_t record{key.data(), static_cast<int>(key.size()), packed.data(), packed.len()};
  const int r = ldb.write_then(&record, 1, nullptr, nullptr);
  if (r != 0) return r;
  dlr->flags |= DLR_FLAG_STORED_LEVELDB;
  if (dlr->flags & DLR_FLAG_STORED_TC) {
    dlr_tc_remove(dlr);
    dlr_tc_remove_if_empty();
  }
  return 0;
}

int dlr_leveldb_remove(dlr_t *dlr) {
  if (!dlr) return 0;
  if (dlr->flags & DLR_FLAG_STORED_TC) {
    dlr_tc_remove(dlr);
    dlr_tc_remove_if_empty();
  }
  if (!(dlr->flags & DLR_FLAG_STORED_LEVELDB)) return 0;
  xlog(XLOG_DLR | XLOG_DEBUG, "%s: enter id %s\n", __func__, dlr->id ? dlr->id : "");
  // Not waited for: a removal lost in a crash leaves a finished record to expire.
  return ldb.post_remove(id_of(dlr));
}

int dlr_leveldb_loadall(int readonly) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  dlr_tc_loadall(readonly);
  dlr_tc_remove_if_empty();
  LdbLoad l{readonly, xgetsecs2(__func__), {}, {}};
  ldb.foreach (load_record_ldb, &l);
  // Refused records go after the walk: a write may have to reopen the database.
  for (const std::string &key : l.refused) ldb.remove(key);
  return 0;
}

}  // extern "C"
