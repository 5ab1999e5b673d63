// LevelDB databases of the stores: paths, the shared options, opening with a check of the table
// files, reads, writes and walks.
#include "message/ldb.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/storesettings.h"

namespace {

// The shared options: created with the first open database, freed with the last. Readers use the
// pointers without the lock while their own database is open, which keeps them alive.
std::mutex shared_lock;
int open_count = 0;
std::atomic<leveldb_readoptions_t *> read_options{nullptr};
std::atomic<leveldb_writeoptions_t *> write_options{nullptr};
std::atomic<leveldb_writeoptions_t *> synced_options{nullptr};  // write_options, synced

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
std::string table_damage(leveldb_t *db, const std::string &dir) {
  // A compaction started by the open may replace tables meanwhile: a file gone from the disk is
  // damage only while a fresh listing still names it.
  std::string why;
  for (int attempt = 0; attempt < 3; attempt++) {
    char *listing = leveldb_property_value(db, "leveldb.sstables");
    if (!listing) return "";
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
    leveldb_free(listing);
    if (why.empty() || !only_missing) return why;
  }
  return why;
}

// The library's own account of the damage: a full walk that checks every block.
std::string library_error(leveldb_t *db) {
  leveldb_readoptions_t *ro = leveldb_readoptions_create();
  leveldb_readoptions_set_verify_checksums(ro, 1);
  leveldb_readoptions_set_fill_cache(ro, 0);
  leveldb_iterator_t *it = leveldb_create_iterator(db, ro);
  for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
  }
  char *err = nullptr;
  leveldb_iter_get_error(it, &err);
  leveldb_iter_destroy(it);
  leveldb_readoptions_destroy(ro);
  std::string text = err ? err : "";
  leveldb_free(err);
  return text;
}

const char *key_of(const char *key, int *keylen) {
  if (key && *keylen < 0) *keylen = static_cast<int>(std::strlen(key));
  return key;
}

// `func` names the caller in the failure's line.
int update_record(const char *func, leveldb_t *db, const leveldb_writeoptions_t *options,
                  const char *key, int keylen, const void *data, int len) {
  if (!db) return 0;
  if (!key) return -1;
  key_of(key, &keylen);
  char *err = nullptr;
  const bool save = data && len > 0;
  if (save) {
    leveldb_put(db, options, key, static_cast<size_t>(keylen), static_cast<const char *>(data),
                static_cast<size_t>(len), &err);
  } else {
    leveldb_delete(db, options, key, static_cast<size_t>(keylen), &err);
  }
  if (!err) return 0;
  xlog(XLOG_ERROR, "%s: could not %s record: %s\n", func, save ? "save" : "delete", err);
  leveldb_free(err);
  return -1;
}

}  // namespace

extern "C" {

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

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, bool create) {
  kyt::StackVbuf<512> path;
  ldb_build_path(path.get(), name);
  struct stat st;
  if (!create && stat(path.c_str(), &st) != 0) return nullptr;

  leveldb_options_t *options = leveldb_options_create();
  leveldb_options_set_create_if_missing(options, create);
  if (cmp) leveldb_options_set_comparator(options, cmp);
  char *err = nullptr;
  leveldb_t *db = leveldb_open(options, path.c_str(), &err);
  leveldb_options_destroy(options);
  xlog(XLOG_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name ? name : "",
       static_cast<void *>(db), path.c_str());
  if (db && !err) {
    const std::string damage = table_damage(db, path.str());
    if (!damage.empty()) {
      std::string text = library_error(db);
      if (text.empty()) text = "Corruption: " + damage;
      leveldb_close(db);
      db = nullptr;
      err = static_cast<char *>(std::malloc(text.size() + 1));
      std::memcpy(err, text.c_str(), text.size() + 1);
    }
  }
  if (err) {
    // The directory is left as it is: what LevelDB cannot read is for the operator to look at.
    xlog(XLOG_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__, err,
         path.c_str());
    leveldb_free(err);
    if (db) leveldb_close(db);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(shared_lock);
  if (open_count++ == 0) {
    read_options.store(leveldb_readoptions_create());
    write_options.store(leveldb_writeoptions_create());
    leveldb_writeoptions_t *synced = leveldb_writeoptions_create();
    leveldb_writeoptions_set_sync(synced, 1);
    synced_options.store(synced);
  }
  return db;
}

leveldb_t *ldb_open(const char *name) { return ldb_open2(name, nullptr, true); }

void ldb_close(leveldb_t *db) {
  if (!db) return;
  leveldb_close(db);
  std::lock_guard<std::mutex> hold(shared_lock);
  if (open_count > 0 && --open_count == 0) {
    leveldb_readoptions_destroy(read_options.exchange(nullptr));
    leveldb_writeoptions_destroy(write_options.exchange(nullptr));
    leveldb_writeoptions_destroy(synced_options.exchange(nullptr));
  }
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *out) {
  if (!db || !key) return 0;
  key_of(key, &keylen);
  vbuf_init(out);
  size_t len = 0;
  char *err = nullptr;
  char *value = leveldb_get(db, read_options.load(), key, static_cast<size_t>(keylen), &len, &err);
  if (err) {
    xlog(XLOG_ERROR, "%s: leveldb_get for `%s' returned error `%s'\n", __func__,
         shown_key(key, static_cast<size_t>(keylen)).c_str(), err);
    leveldb_free(err);
    leveldb_free(value);
    return -1;
  }
  if (value) vbuf_append2(out, value, static_cast<int>(len));
  leveldb_free(value);
  return 0;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *out) {
  if (!key) return 0;
  return ldb_read_vbuf2(db, key->ptr, static_cast<int>(key->len), out);
}

int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const void *data, int len) {
  return update_record(__func__, db, write_options.load(), key, keylen, data, len);
}

int ldb_update_record_synced(leveldb_t *db, const char *key, int keylen, const void *data,
                             int len) {
  return update_record(__func__, db, synced_options.load(), key, keylen, data, len);
}

int ldb_write_records(leveldb_t *db, const ldb_record_t *records, int n) {
  if (!db || n <= 0) return 0;
  if (!records) return -1;
  leveldb_writebatch_t *batch = leveldb_writebatch_create();
  for (int i = 0; i < n; i++) {
    const ldb_record_t &r = records[i];
    if (!r.key) {
      leveldb_writebatch_destroy(batch);
      return -1;
    }
    int keylen = r.keylen;
    key_of(r.key, &keylen);
    if (r.data && r.len > 0) {
      leveldb_writebatch_put(batch, r.key, static_cast<size_t>(keylen),
                             static_cast<const char *>(r.data), static_cast<size_t>(r.len));
    } else {
      leveldb_writebatch_delete(batch, r.key, static_cast<size_t>(keylen));
    }
  }
  char *err = nullptr;
  leveldb_write(db, write_options.load(), batch, &err);
  leveldb_writebatch_destroy(batch);
  if (!err) return 0;
  xlog(XLOG_ERROR, "%s: could not save %d records: %s\n", __func__, n, err);
  leveldb_free(err);
  return -1;
}

int ldb_write_batch(leveldb_t *db, leveldb_writebatch_t *batch, char **why) {
  *why = nullptr;
  if (!db) return 0;
  leveldb_write(db, write_options.load(), batch, why);
  return *why ? -1 : 0;
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *data) {
  return ldb_update_record3(db, key, keylen, data ? data->ptr : nullptr,
                            data ? static_cast<int>(data->len) : 0);
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *data) {
  if (!key) return db ? -1 : 0;
  return ldb_update_record2(db, key->ptr, static_cast<int>(key->len), data);
}

int ldb_foreach(leveldb_t *db, ldb_foreach_t callback, void *arg) {
  if (!db) return 0;
  const time_t now = xgetsystime();
  leveldb_iterator_t *it = leveldb_create_iterator(db, read_options.load());
  int count = 0;
  for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
    count++;
    if (!callback) continue;
    size_t klen = 0, vlen = 0;
    const char *key = leveldb_iter_key(it, &klen);
    const char *value = leveldb_iter_value(it, &vlen);
    if (!callback(key, klen, value, vlen, now, arg)) break;
  }
  char *err = nullptr;
  leveldb_iter_get_error(it, &err);
  leveldb_iter_destroy(it);
  if (!err) return count;
  xlog(XLOG_ERROR, "%s: leveldb iterator returned error `%s' after %d records\n", __func__, err,
       count);
  leveldb_free(err);
  return -1;
}

}  // extern "C"
