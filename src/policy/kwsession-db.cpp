// The keyword-session store: hooks and dispatchers, the Tokyo Cabinet file and the LevelDB
// database with the migration from an old file.
#include "policy/kwsession-db.h"

#include <uuid/uuid.h>

#include <cstring>
#include <string_view>

#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dirinfo.h"
#include "message/storage.h"
#include "message/storeutil.h"
#include "policy/storage2.h"

namespace {

// Both stores are constructed from this one name, so changing it moves the hash file and the
// LevelDB database together.
constexpr char kName[] = "kwsession";

// A null entry means the back-end has nothing to do for that operation; the dispatchers test each
// pointer and answer 0 instead of calling it.
struct Hooks {
  int (*init)();
  int (*shutdown)();
  int (*save)(kwsession_t *);
  int (*remove)(kwsession_t *);
  int (*loadall)();
  void (*cleanup)();
};

constexpr Hooks kTc{kwsession_tc_init,   kwsession_tc_shutdown, kwsession_tc_save,
                    kwsession_tc_remove, kwsession_tc_loadall,  nullptr};
constexpr Hooks kLevelDb{kwsession_leveldb_init,    kwsession_leveldb_shutdown,
                         kwsession_leveldb_save,    kwsession_leveldb_remove,
                         kwsession_leveldb_loadall, nullptr};

// Set at start-up; read without a lock afterwards.
Hooks hooks = kTc;

kyt::store::TcFile tc(kName);

kyt::store::LdbStore ldb(kName);

// The view points into the session itself, so it must not outlive it. The explicit length matters
// because a uuid may contain zero bytes.
std::string_view key_of(const kwsession_t *s) {
  return std::string_view(reinterpret_cast<const char *>(s->uuid), KWSESSION_UUID_SIZE);
}

// The key is made once and then kept, so a second save overwrites the session's record instead of
// adding another. A session read from a store already carries the key it was stored under.
void give_uuid(kwsession_t *s) {
  if (!kwsession_has_uuid(s)) uuid_generate(s->uuid);
}

// Walks the hash file (start-up only, without the store's mutex) and rebuilds each record; true
// when every record was read.
bool load_tc() {
  bool complete = true;
  const bool walked = tc.walk([&](std::string_view key, std::string_view value) {
    // A record that fails does not end the walk: the others are still loaded, and the false result
    // tells kwsession_tc_loadall that the file needs rebuilding.
    if (kwsession_db_add_from_data(key.data(), static_cast<int>(key.size()), value.data(),
                                   static_cast<int>(value.size()), KWSESSION_FLAG_TC) != 0) {
      complete = false;
    }
  });
  return walked && complete;
}

// A stored session with its key and marks, or NULL (logged) for a value that does not decode.
kwsession_t *decode(const char *key, int keylen, const char *value, int valuelen, int marks) {
  // The key length is checked first because the copy below reads exactly 16 bytes from the key.
  kwsession_t *s =
      keylen == KWSESSION_UUID_SIZE ? storage_unpack_kwsession(value, valuelen) : nullptr;
  if (!s) {
    xlog(XLOG_WARNING, "%s: record `%s' holds no keyword session, skipped\n",
         "kwsession_db_add_from_data", kyt::store::hex_of(key, keylen < 64 ? keylen : 64).c_str());
    return nullptr;
  }
  // Taking the uuid from the key makes a later save or removal reach this same record.
  std::memcpy(s->uuid, key, KWSESSION_UUID_SIZE);
  // The mark records which store the session came from; without it kwsession_db_remove would leave
  // the record behind.
  s->flags |= marks;
  return s;
}

// Collects the decoded sessions: they go to the session table once the walk has let go of the
// database, as the table's lock is taken before the database's when a session is saved.
bool load_record_ldb(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                     void *loaded) {
  // A record that does not decode is skipped and kept.
  kwsession_t *s = decode(key, static_cast<int>(keylen), value, static_cast<int>(valuelen),
                          KWSESSION_FLAG_LEVELDB);
  if (s) pbuf_append(static_cast<pbuf_t *>(loaded), s);
  return true;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Hooks and dispatchers

void kwsession_db_setbackend(backend_t backend) {
  // The whole table is replaced at once, so this has to run before kwsession_db_init; a later
  // switch would send shutdown and saves to a back-end that was not the one opened.
  if (backend == BACKEND_TC) hooks = kTc;
  if (backend == BACKEND_LEVELDB) hooks = kLevelDb;
}

int kwsession_db_init(void) { return hooks.init ? hooks.init() : 0; }

int kwsession_db_shutdown(void) { return hooks.shutdown ? hooks.shutdown() : 0; }

int kwsession_db_loadall(void) { return hooks.loadall ? hooks.loadall() : 0; }

int kwsession_db_save(kwsession_t *session) {
  if (!session) return 0;
  return hooks.save ? hooks.save(session) : 0;
}

int kwsession_db_remove(kwsession_t *session) {
  if (!session) return 0;
  // Both places are cleared in turn. With flags 3 (file and Tokyo Cabinet) the file goes first,
  // its mark is cleared, and the remaining 2 leads on to the hook; with flags 1 nothing is left
  // after the file and the hook is not called.
  if (session->flags & KWSESSION_FLAG_FILE) kwsession_file_remove(session);
  if (!(session->flags & (KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB))) return 0;
  return hooks.remove ? hooks.remove(session) : 0;
}

int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen,
                               int marks) {
  kwsession_t *s = decode(key, keylen, value, valuelen, marks);
  if (!s) return -1;
  // The session belongs to the table from here and may already be freed, so it must not be touched
  // again. The 0 below says only that the value decoded, not that the table kept the session.
  kwsessions_add_entry(s);
  periodic_log("loaded kwsession entry from the database", "");
  return 0;
}

void kwsession_db_cleanup(void) {
  if (hooks.cleanup) hooks.cleanup();
}

void kwsession_file_remove(kwsession_t *session) {
  if (!session) return;
  dirinfo_unlink(session->dirinfo, session->filename);
  session->flags &= ~KWSESSION_FLAG_FILE;
}

// ---------------------------------------------------------------------------------------------
// Tokyo Cabinet

int kwsession_tc_init2(int flags) {
  xlog(XLOG_DEBUG2, "%s: enter db at %p\n", __func__, static_cast<void *>(tc.handle()));
  return tc.open(flags);
}

int kwsession_tc_init(void) { return kwsession_tc_init2(0); }

int kwsession_tc_shutdown(void) {
  tc.close();
  return 0;
}

int kwsession_tc_save(kwsession_t *session) {
  // A closed file is not an error here: the session gets no mark, so a later removal does not look
  // for a record.
  if (!session || !tc.is_open()) return 0;
  give_uuid(session);
  xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", __func__, session->sourceaddr.ptr,
       session->destaddr.ptr);
  kyt::StackVbuf<1024> packed;
  storage_pack_kwsession(packed.get(), session);
  const char *why = nullptr;
  const int code = tc.put(key_of(session), packed.data(), packed.len(), &why);
  // The file can be closed between the test above and the write, so the write reports that case
  // separately and it is treated the same way.
  if (code == kyt::store::TcFile::kNotOpen) return 0;
  if (code != 0) {
    xlog(XLOG_ERROR, "%s: could not save kwsession %s\n", __func__,
         kyt::store::hex_of(session->uuid, KWSESSION_UUID_SIZE).c_str());
    return -1;
  }
  // The mark is set only after the write succeeded, since removal trusts it.
  session->flags |= KWSESSION_FLAG_TC;
  return 0;
}

int kwsession_tc_remove(kwsession_t *session) {
  // The mark stays set after a successful removal; kwsession_leveldb_save clears it itself.
  if (!session || !kwsession_has_uuid(session) || !(session->flags & KWSESSION_FLAG_TC) ||
      !tc.is_open()) {
    return 0;
  }
  xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__, static_cast<void *>(session->uuid));
  if (tc.out(key_of(session)) != 0) {
    xlog(XLOG_ERROR, "%s: could not remove kwsession\n", __func__);
    return -1;
  }
  return 0;
}

void kwsession_tc_remove_if_empty(void) { tc.remove_if_empty(); }

int kwsession_tc_loadall(void) {
  if (!tc.is_open()) return 0;
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  if (load_tc()) return 0;
  // Order matters: the readable sessions are already in the table, which is their only copy once
  // the file is recreated. With ten records of which one does not decode, at most nine are written
  // back and the tenth is gone.
  const int r = tc.recreate();
  if (r != 0) return r;
  return kwsessions_save_all();
}

// ---------------------------------------------------------------------------------------------
// LevelDB

int kwsession_leveldb_init(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  // The old hash file is opened only if it exists, so that its sessions can be loaded and moved
  // over.
  const int r = kwsession_tc_init2(TC_INIT_EXISTING);
  if (r != 0) return r;
  return ldb.open() == 0 ? 0 : -1;
}

int kwsession_leveldb_shutdown(void) {
  xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, ldb.handle());
  kwsession_tc_shutdown();
  ldb.close();
  return 0;
}

int kwsession_leveldb_save(kwsession_t *session) {
  if (!session) return 0;
  // Unlike the Tokyo Cabinet save, a closed database is reported as a failure here.
  if (!ldb.is_open()) {
    xlog(XLOG_ERROR, "%s: could not save kwsession from %s to %s: database not open\n", __func__,
         session->sourceaddr.ptr, session->destaddr.ptr);
    return -1;
  }
  give_uuid(session);
  xlog(XLOG_DEBUG2, "%s: save entry from %s to %s\n", __func__, session->sourceaddr.ptr,
       session->destaddr.ptr);
  kyt::StackVbuf<1024> packed;
  storage_pack_kwsession(packed.get(), session);
  // The new record is written before the old one is deleted, so a failed write leaves the session
  // in the hash file with its mark intact.
  const int r = ldb.write(key_of(session), packed.get());
  if (r != 0) return r;
  // This is how the migration proceeds, one saved session at a time: flags 2 become 4, and the
  // hash file is deleted when its last record has gone.
  if (session->flags & KWSESSION_FLAG_TC) {
    kwsession_tc_remove(session);
    kwsession_tc_remove_if_empty();
  }
  session->flags |= KWSESSION_FLAG_LEVELDB;
  session->flags &= ~KWSESSION_FLAG_TC;
  return 0;
}

int kwsession_leveldb_remove(kwsession_t *session) {
  if (!session) return 0;
  xlog(XLOG_DEBUG, "%s: enter uuid at %p\n", __func__, static_cast<void *>(session->uuid));
  if (!kwsession_has_uuid(session)) return 0;
  // A session loaded from the hash file but not saved since still has its record there and none in
  // LevelDB; with flags 2 the work ends at the test below.
  if (session->flags & KWSESSION_FLAG_TC) {
    kwsession_tc_remove(session);
    kwsession_tc_remove_if_empty();
  }
  if (!(session->flags & KWSESSION_FLAG_LEVELDB) || !ldb.is_open()) return 0;
  return ldb.remove(key_of(session));
}

int kwsession_leveldb_loadall(void) {
  // Sessions from the old file enter the table with the Tokyo Cabinet mark and stay in that file
  // until each is next saved. The call after it deletes a file that holds nothing.
  kwsession_tc_loadall();
  kwsession_tc_remove_if_empty();
  // The list only borrows the sessions: by the time it is freed, each has been handed to the
  // table.
  pbuf_t *loaded = pbuf_create(64, 0, PBUF_NOFREE);
  ldb.foreach (load_record_ldb, loaded);
  for (int i = 0; i < pbuf_size(loaded); i++) {
    kwsessions_add_entry(static_cast<kwsession_t *>(pbuf_getat(loaded, i)));
    periodic_log("loaded kwsession entry from the database", "");
  }
  pbuf_free(loaded);
  return 0;
}

}  // extern "C"
