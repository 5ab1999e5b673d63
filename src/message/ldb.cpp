// LevelDB databases of the stores: paths, the threads of their background work, opening with a
// check of the table files, reads, writes and walks.
#include "message/ldb.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/storesettings.h"

namespace {

// The pool that runs the databases' flushes and compactions (see ldb.h); files, locks, clocks and
// the log go to the default environment. Threads start as jobs come and leave after a while
// without one, so that a process with no store writes keeps none.
//
// It derives from Env itself rather than from the library's EnvWrapper, whose constructor is
// inline: a reference from here to that class's virtual table would be copied into kytd and
// exported beside the plug-in interface.
class BackgroundEnv final : public leveldb::Env {
 public:
  void Schedule(void (*function)(void *arg), void *arg) override {
    std::unique_lock hold(lock_);
    jobs_.emplace_back(function, arg);
    // Each job waiting is one an idle thread takes once it runs again: another thread starts when
    // the jobs outnumber the idle threads.
    if (jobs_.size() <= static_cast<size_t>(idle_) || threads_ >= kThreads) {
      work_.notify_one();
      return;
    }
    threads_++;
    try {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "ldb-background");
        run();
      }).detach();
    } catch (const std::system_error &) {
      // No thread to be had (a resource limit). A busy thread takes the job when it is done; with
      // none, the default environment's own thread runs it. A job left queued with no thread to
      // take it would keep its database from ever closing.
      threads_--;
      if (threads_ > 0) {
        work_.notify_one();  // an idle one takes it now rather than when its wait times out
        return;
      }
      jobs_.pop_back();
      hold.unlock();
      base_->Schedule(function, arg);
    }
  }

  using Status = leveldb::Status;
  Status NewSequentialFile(const std::string &f, leveldb::SequentialFile **r) override {
    return base_->NewSequentialFile(f, r);
  }
  Status NewRandomAccessFile(const std::string &f, leveldb::RandomAccessFile **r) override {
    return base_->NewRandomAccessFile(f, r);
  }
  Status NewWritableFile(const std::string &f, leveldb::WritableFile **r) override {
    return base_->NewWritableFile(f, r);
  }
  Status NewAppendableFile(const std::string &f, leveldb::WritableFile **r) override {
    return base_->NewAppendableFile(f, r);
  }
  bool FileExists(const std::string &f) override { return base_->FileExists(f); }
  Status GetChildren(const std::string &dir, std::vector<std::string> *r) override {
    return base_->GetChildren(dir, r);
  }
  Status RemoveFile(const std::string &f) override { return base_->RemoveFile(f); }
  Status CreateDir(const std::string &d) override { return base_->CreateDir(d); }
  Status RemoveDir(const std::string &d) override { return base_->RemoveDir(d); }
  Status GetFileSize(const std::string &f, uint64_t *size) override {
    return base_->GetFileSize(f, size);
  }
  Status RenameFile(const std::string &from, const std::string &to) override {
    return base_->RenameFile(from, to);
  }
  Status LockFile(const std::string &f, leveldb::FileLock **l) override {
    return base_->LockFile(f, l);
  }
  Status UnlockFile(leveldb::FileLock *l) override { return base_->UnlockFile(l); }
  void StartThread(void (*function)(void *arg), void *arg) override {
    base_->StartThread(function, arg);
  }
  Status GetTestDirectory(std::string *path) override { return base_->GetTestDirectory(path); }
  Status NewLogger(const std::string &f, leveldb::Logger **r) override {
    return base_->NewLogger(f, r);
  }
  uint64_t NowMicros() override { return base_->NowMicros(); }
  void SleepForMicroseconds(int micros) override { base_->SleepForMicroseconds(micros); }

 private:
  // Three stores take most writes (queue, reports, route log); a fourth thread serves the rest.
  static constexpr int kThreads = 4;
  static constexpr std::chrono::seconds kIdleFor{10};

  void run() {
    std::unique_lock hold(lock_);
    for (;;) {
      idle_++;
      const bool woken = work_.wait_for(hold, kIdleFor, [&] { return !jobs_.empty(); });
      idle_--;
      if (!woken) break;
      const auto [function, arg] = jobs_.front();
      jobs_.pop_front();
      hold.unlock();
      function(arg);
      hold.lock();
    }
    threads_--;
  }

  leveldb::Env *const base_ = leveldb::Env::Default();
  std::mutex lock_;
  std::condition_variable work_;
  std::deque<std::pair<void (*)(void *), void *>> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

// Never destroyed: its detached threads may still wait on it while the process ends.
leveldb::Env *background_env() {
  static BackgroundEnv *env = new BackgroundEnv;
  return env;
}

// A key as it may be shown in a log line: printable bytes as they are, others as \xNN.
std::string shown_key(const char *key, size_t len) {
  std::string out;
  for (size_t i = 0; i < len && out.size() < 200; i++) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (std::isprint(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Why the table files of an open database differ from what its manifest records, or "" when they
// match. LevelDB opens a table only when a record in it is read, so a truncated or vanished table
// would otherwise show only later, as records missing from a walk.
std::string table_damage(ldb_t *db, const std::string &dir) {
  // A compaction started by the open may replace tables meanwhile: a file gone from the disk is
  // damage only while a fresh listing still names it.
  std::string why;
  for (int attempt = 0; attempt < 3; attempt++) {
    std::string tables;
    if (!db->GetProperty("leveldb.sstables", &tables)) return "";
    const char *listing = tables.c_str();
    why.clear();
    bool only_missing = true;
    // Lines of files read " <number>:<size>[<smallest> .. <largest>]".
    for (const char *line = listing; *line && why.empty();) {
      const char *eol = std::strchr(line, '\n');
      const std::string_view l(line, eol ? static_cast<size_t>(eol - line) : std::strlen(line));
      line = eol ? eol + 1 : line + l.size();
      unsigned long long number = 0, size = 0;
      if (l.empty() || l[0] != ' ' ||
          std::sscanf(std::string(l).c_str(), " %llu:%llu[", &number, &size) != 2) {
        continue;
      }
      struct stat st;
      std::string found;
      for (const char *suffix : {"ldb", "sst"}) {
        char name[64];
        std::snprintf(name, sizeof name, "/%06llu.%s", number, suffix);
        if (stat((dir + name).c_str(), &st) == 0) {
          found = dir + name;
          break;
        }
      }
      if (found.empty()) {
        char text[128];
        std::snprintf(text, sizeof text, "table %06llu is missing", number);
        why = text;
      } else if (static_cast<unsigned long long>(st.st_size) != size) {
        char text[128];
        std::snprintf(text, sizeof text, "%llu bytes where %llu were written",
                      static_cast<unsigned long long>(st.st_size), size);
        why = found + " holds " + text;
        only_missing = false;
      }
    }
    if (why.empty() || !only_missing) return why;
  }
  return why;
}

// The library's own account of the damage: a full walk that checks every block.
std::string library_error(ldb_t *db) {
  leveldb::ReadOptions ro;
  ro.verify_checksums = true;
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
  }
  return it->status().ok() ? "" : it->status().ToString();
}

const char *key_of(const char *key, int *keylen) {
  if (key && *keylen < 0) *keylen = static_cast<int>(std::strlen(key));
  return key;
}

// `func` names the caller in the failure's line.
int update_record(const char *func, ldb_t *db, bool synced, const char *key, int keylen,
                  const void *data, int len) {
  if (!db) return 0;
  if (!key) return -1;
  key_of(key, &keylen);
  leveldb::WriteOptions options;
  options.sync = synced;
  const leveldb::Slice k(key, static_cast<size_t>(keylen));
  const bool save = data && len > 0;
  const leveldb::Status st =
      save ? db->Put(options, k,
                     leveldb::Slice(static_cast<const char *>(data), static_cast<size_t>(len)))
           : db->Delete(options, k);
  if (st.ok()) return 0;
  xlog(XLOG_ERROR, "%s: could not %s record: %s\n", func, save ? "save" : "delete",
       st.ToString().c_str());
  return -1;
}

}  // namespace

void ldb_build_path(vbuf_t *path, const char *name) {
  vbuf_init(path);
  if (spooldir && *spooldir) {
    vbuf_append(path, spooldir);
    vbuf_append(path, "/leveldb");
    if (mkdir(path->ptr, 0770) != 0 && errno != EEXIST) {
      xlog(XLOG_ERROR, "%s: could not create `%s': %s\n", __func__, path->ptr,
           std::strerror(errno));
    }
    vbuf_appendbyte(path, '/');
  }
  vbuf_append(path, name ? name : "");
}

ldb_t *ldb_open2(const char *name, const leveldb::Comparator *cmp, bool create) {
  kyt::StackVbuf<512> path;
  ldb_build_path(path.get(), name);
  struct stat st;
  if (!create && stat(path.c_str(), &st) != 0) return nullptr;

  leveldb::Options options;
  options.create_if_missing = create;
  if (cmp) options.comparator = cmp;
  options.env = background_env();
  ldb_t *db = nullptr;
  const leveldb::Status opened = leveldb::DB::Open(options, path.str(), &db);
  std::string err = opened.ok() ? "" : opened.ToString();
  if (!opened.ok()) db = nullptr;
  xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name ? name : "",
       static_cast<void *>(db), path.c_str());
  if (db) {
    const std::string damage = table_damage(db, path.str());
    if (!damage.empty()) {
      err = library_error(db);
      if (err.empty()) err = "Corruption: " + damage;
    }
  }
  if (!err.empty()) {
    // The directory is left as it is: what LevelDB cannot read is for the operator to look at.
    xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__, err.c_str(),
         path.c_str());
    delete db;
    return nullptr;
  }
  return db;
}

ldb_t *ldb_open(const char *name) { return ldb_open2(name, nullptr, true); }

void ldb_close(ldb_t *db) { delete db; }

int ldb_read_vbuf2(ldb_t *db, const char *key, int keylen, vbuf_t *out) {
  if (!db || !key) return 0;
  key_of(key, &keylen);
  vbuf_init(out);
  std::string value;
  const leveldb::Status st =
      db->Get(leveldb::ReadOptions(), leveldb::Slice(key, static_cast<size_t>(keylen)), &value);
  if (st.ok()) {
    vbuf_append2(out, value.data(), static_cast<int>(value.size()));
    return 0;
  }
  if (st.IsNotFound()) return 0;
  xlog(XLOG_ERROR, "%s: leveldb_get for `%s' returned error `%s'\n", __func__,
       shown_key(key, static_cast<size_t>(keylen)).c_str(), st.ToString().c_str());
  return -1;
}

int ldb_read_vbuf(ldb_t *db, const vbuf_t *key, vbuf_t *out) {
  if (!key) return 0;
  return ldb_read_vbuf2(db, key->ptr, static_cast<int>(key->len), out);
}

int ldb_update_record3(ldb_t *db, const char *key, int keylen, const void *data, int len) {
  return update_record(__func__, db, false, key, keylen, data, len);
}

int ldb_update_record_synced(ldb_t *db, const char *key, int keylen, const void *data, int len) {
  return update_record(__func__, db, true, key, keylen, data, len);
}

bool ldb_records_have_keys(const ldb_record_t *records, int n) {
  for (int i = 0; i < n; i++) {
    if (!records[i].key) return false;
  }
  return true;
}

bool ldb_batch_add(leveldb::WriteBatch *batch, const ldb_record_t *records, int n) {
  bool deletes_only = true;
  for (int i = 0; i < n; i++) {
    const ldb_record_t &r = records[i];
    int keylen = r.keylen;
    key_of(r.key, &keylen);
    const leveldb::Slice key(r.key, static_cast<size_t>(keylen));
    if (r.data && r.len > 0) {
      batch->Put(key,
                 leveldb::Slice(static_cast<const char *>(r.data), static_cast<size_t>(r.len)));
      deletes_only = false;
    } else {
      batch->Delete(key);
    }
  }
  return deletes_only;
}

int ldb_write_records(ldb_t *db, const ldb_record_t *records, int n) {
  if (!db || n <= 0) return 0;
  if (!records || !ldb_records_have_keys(records, n)) return -1;
  leveldb::WriteBatch batch;
  ldb_batch_add(&batch, records, n);
  const leveldb::Status st = db->Write(leveldb::WriteOptions(), &batch);
  if (st.ok()) return 0;
  xlog(XLOG_ERROR, "%s: could not save %d records: %s\n", __func__, n, st.ToString().c_str());
  return -1;
}

int ldb_write_batch(ldb_t *db, leveldb::WriteBatch *batch, std::string *why) {
  why->clear();
  if (!db) return 0;
  const leveldb::Status st = db->Write(leveldb::WriteOptions(), batch);
  if (st.ok()) return 0;
  *why = st.ToString();
  return -1;
}

int ldb_update_record2(ldb_t *db, const char *key, int keylen, const vbuf_t *data) {
  return ldb_update_record3(db, key, keylen, data ? data->ptr : nullptr,
                            data ? static_cast<int>(data->len) : 0);
}

int ldb_update_record(ldb_t *db, const vbuf_t *key, const vbuf_t *data) {
  if (!key) return db ? -1 : 0;
  return ldb_update_record2(db, key->ptr, static_cast<int>(key->len), data);
}

int ldb_foreach(ldb_t *db, ldb_foreach_t callback, void *arg) {
  if (!db) return 0;
  const time_t now = xgetsystime();
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  int count = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    count++;
    if (!callback) continue;
    const leveldb::Slice key = it->key();
    const leveldb::Slice value = it->value();
    if (!callback(key.data(), key.size(), value.data(), value.size(), now, arg)) break;
  }
  if (it->status().ok()) return count;
  xlog(XLOG_ERROR, "%s: leveldb iterator returned error `%s' after %d records\n", __func__,
       it->status().ToString().c_str(), count);
  return -1;
}
