// The queue-entry store: hooks and dispatchers, the record shared by the local back-ends, the
// Tokyo Cabinet and LevelDB back-ends, loading, export and saving all queued entries again. The
// tools link a null twin of this module.
#include "message/qe-db.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/storage.h"
#include "message/storeutil.h"

namespace {

constexpr char kName[] = "qe";

struct Hooks {
  int (*init)();
  void (*shutdown)();
  int (*save)(connector_s *, QE *, vbuf_t *);
  int (*remove)(QE *);
  void (*release)(QE *);
  int (*loadall)();
  void (*cleanup)();
  void (*export_)(FILE *);
  QE *(*next)(qe_match_s *);
  int (*queuesize)(connector_s *);
  int (*queuesize_cc)(connectorchild_s *);
  int (*collect)(qe_match_s *);
  QE *(*extractid)(const char *, connector_s **);
  QE *(*find)(const char *);
  int (*move)(QE *, connector_s *);
  int (*expire)(connector_s *, time_t);
  int (*reroute)(connector_s *);
};

// Set at start-up, before connector threads run; read without a lock afterwards.
Hooks hooks = {qe_tc_init, qe_tc_shutdown, qe_tc_save, qe_tc_remove, nullptr, qe_tc_loadall,
               nullptr,    qe_tc_export,   nullptr,    nullptr,      nullptr, nullptr,
               nullptr,    nullptr,        nullptr,    nullptr,      nullptr};
int queue_internally = 1;
std::atomic<const qe_db_connectors_t *> connectors{nullptr};
std::atomic<const qe_db_service_t *> service_ops{nullptr};
std::atomic<int> saves_until_failure{0};  // qe_db_fail_save's countdown; 0: none set

kyt::store::TcFile tc(kName);
kyt::store::LdbStore ldb(kName);

const qe_db_connectors_t *core() { return connectors.load(std::memory_order_acquire); }

const char *name_of(const connector_s *c) {
  const qe_db_connectors_t *t = core();
  const char *name = c && t && t->name ? t->name(c) : nullptr;
  return name ? name : "";
}

// The record's key: the id text.
std::string_view key_of(const QE *qe) { return std::string_view(qe_id_s(qe)); }

// A text id that is not the decimal form of the numeric id (a UUID) leaves the number to the
// record: an ID option of type INT64 after the entry's options. Readers that know no such option
// skip ID, which the key holds.
void pack_numeric_id(vbuf_t *buf, const QE *qe) {
  const int64_t number = qe_id_i(qe);
  if (number <= 0) return;
  char decimal[24];
  const char *end = std::to_chars(decimal, decimal + sizeof decimal, number).ptr;
  if (key_of(qe) == std::string_view(decimal, static_cast<size_t>(end - decimal))) return;
  dorv_option_t id;
  dorv_option_init_with_key(&id, DORV_KEY_ID);
  dorv_option_setint64(&id, number);
  storage_packoption(buf, &id);
  dorv_option_clear(&id);
}

// Every record of qe.hdb, rebuilt and handed on (qe_db_load_add); true when every one held an
// entry. Start-up only: the walk does not hold the store's mutex, so that a load function may
// save.
bool load_records_tc(qe_load_one_t load, void *arg) {
  qe_db_load_t *l = qe_db_load_begin(load, arg, QE_FLAG_STORED_TC);
  const bool walked = tc.walk([l](std::string_view key, std::string_view value) {
    qe_db_load_add(l, key.data(), static_cast<int>(key.size()), value.data(),
                   static_cast<int>(value.size()));
  });
  return qe_db_load_finish(l) == 0 && walked;
}

bool add_record_ldb(const char *key, size_t keylen, const char *value, size_t valuelen, time_t,
                    void *arg) {
  qe_db_load_add(static_cast<qe_db_load_t *>(arg), key, static_cast<int>(keylen), value,
                 static_cast<int>(valuelen));
  return true;
}

// Every record of the LevelDB database, rebuilt and handed on; undecodable ones are skipped.
void load_records_ldb(qe_load_one_t load, void *arg) {
  qe_db_load_t *l = qe_db_load_begin(load, arg, QE_FLAG_STORED_LEVELDB);
  ldb.foreach (add_record_ldb, l);
  qe_db_load_finish(l);
}

void print_orphan(QE *qe, void *arg) { queue_printxml(static_cast<FILE *>(arg), qe); }

// Stores an orphan again as orphans are stored, under no connector; a failure becomes *arg.
void save_orphan(QE *qe, void *arg) {
  if (qe_db_save(nullptr, qe, nullptr) != 0) *static_cast<int *>(arg) = -1;
}

// The registered load of an entry read back; NULL frees it (qe_db_add_from_data).
qe_load_one_t load_one() {
  const qe_db_connectors_t *t = core();
  return t ? t->load_one : nullptr;
}

// Whether the save is the one qe_db_fail_save asked to fail (its ERROR line given).
bool failed_for_test(const QE *qe) {
  int left = saves_until_failure.load(std::memory_order_relaxed);
  while (left > 0 && !saves_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 1) return false;
  xlog(XLOG_ERROR, "%s: could not save qe %s: the store refused the write\n", "qe_db_save",
       qe_id_s(qe));
  return true;
}

// The entry's record into `buf`: 0, or -1 (ERROR line) for an entry without id.
int pack(connector_s *connector, QE *qe, vbuf_t *buf);

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Hooks and dispatchers

void qe_db_setbackend(backend_t backend) {
  switch (backend) {
    case BACKEND_TC:
      hooks = Hooks{qe_tc_init, qe_tc_shutdown, qe_tc_save, qe_tc_remove, nullptr, qe_tc_loadall,
                    nullptr,    qe_tc_export,   nullptr,    nullptr,      nullptr, nullptr,
                    nullptr,    nullptr,        nullptr,    nullptr,      nullptr};
      queue_internally = 1;
      break;
    case BACKEND_LEVELDB:
      hooks = Hooks{qe_leveldb_init, qe_leveldb_shutdown,
                    qe_leveldb_save, qe_leveldb_remove,
                    nullptr,         qe_leveldb_loadall,
                    nullptr,         qe_leveldb_export,
                    nullptr,         nullptr,
                    nullptr,         nullptr,
                    nullptr,         nullptr,
                    nullptr,         nullptr,
                    nullptr};
      queue_internally = 1;
      break;
    case BACKEND_SERVICE: {
      const qe_db_service_t *ops = service_ops.load(std::memory_order_acquire);
      hooks = Hooks{};
      if (ops) {
        hooks.save = ops->save;
        hooks.remove = ops->remove;
        hooks.release = ops->release;
        hooks.cleanup = ops->cleanup;
        hooks.next = ops->next;
        hooks.queuesize = ops->queuesize;
      }
      queue_internally = 0;
      break;
    }
    default:
      break;
  }
}

void qe_db_set_service(const qe_db_service_t *ops) {
  service_ops.store(ops, std::memory_order_release);
}

int qe_db_init(void) { return hooks.init ? hooks.init() : 0; }

void qe_db_shutdown(void) {
  if (hooks.shutdown) hooks.shutdown();
}

int qe_db_save(connector_s *connector, QE *qe, vbuf_t *buf) {
  if (!qe || (qe->flags & QE_FLAG_NEVER_STORE)) return 0;
  if (!hooks.save) return -1;
  if (failed_for_test(qe)) return -1;
  if (buf) return hooks.save(connector, qe, buf);
  kyt::StackVbuf<4096> local;
  return hooks.save(connector, qe, local.get());
}

int qe_db_save_gathers(void) {
  return hooks.save == qe_leveldb_save && kyt::store::Gathering::open() ? 1 : 0;
}

void qe_db_save_then(connector_s *connector, QE *qe, void (*then)(void *, int), void *arg) {
  if (!qe || (qe->flags & QE_FLAG_NEVER_STORE) || !qe_db_save_gathers()) {
    then(arg, qe_db_save(connector, qe, nullptr));
    return;
  }
  if (failed_for_test(qe)) {
    then(arg, -1);
    return;
  }
  kyt::StackVbuf<4096> record;
  if (pack(connector, qe, record.get()) != 0) {
    then(arg, -1);
    return;
  }
  const std::string_view key = key_of(qe);
  const ldb_record_t r{key.data(), static_cast<int>(key.size()), record.data(), record.len()};
  qe->flags |= QE_FLAG_STORED_LEVELDB;
  ldb.write_then(&r, 1, then, arg);
}

void qe_db_fail_save(int nth) { saves_until_failure.store(nth > 0 ? nth : 0); }

int qe_db_remove(QE *qe) {
  if (!qe || !(qe->flags & QE_FLAGS_STORED)) return 0;
  return hooks.remove ? hooks.remove(qe) : 0;
}

int qe_db_loadall(void) { return hooks.loadall ? hooks.loadall() : 0; }

void qe_export(FILE *stream) {
  if (hooks.export_) hooks.export_(stream);
}

int qe_db_queue_internally(void) { return queue_internally; }

QE *qe_db_next(qe_match_s *match) { return hooks.next ? hooks.next(match) : nullptr; }

void qe_db_release(QE *qe) {
  if (hooks.release) hooks.release(qe);
}

int qe_db_queuesize(connector_s *connector) {
  return hooks.queuesize ? hooks.queuesize(connector) : 0;
}

void qe_db_cleanup(void) {
  if (hooks.cleanup) hooks.cleanup();
}

int qe_db_queuesize_cc(connectorchild_s *instance) {
  return hooks.queuesize_cc ? hooks.queuesize_cc(instance) : 0;
}

int qe_db_collect(qe_match_s *match) { return hooks.collect ? hooks.collect(match) : 0; }

QE *qe_db_extractid(const char *id, connector_s **connector) {
  return hooks.extractid ? hooks.extractid(id, connector) : nullptr;
}

QE *qe_db_find(const char *id) { return hooks.find ? hooks.find(id) : nullptr; }

int qe_db_move(QE *qe, connector_s *connector) {
  return hooks.move ? hooks.move(qe, connector) : 0;
}

int qe_db_expire(connector_s *connector, time_t now) {
  return hooks.expire ? hooks.expire(connector, now) : 0;
}

int qe_db_reroute(connector_s *connector) { return hooks.reroute ? hooks.reroute(connector) : 0; }

int qe_db_getid(QE *qe) {
  if (!qe || qe_id_s(qe)[0]) return 0;
  int64_t id = 0;
  char text[SEQNO_IDTEXT_SIZE];
  const int r = xgetseqno(&id, text);
  if (r == 0) qe_set_id(qe, id, text);
  return r;
}

// ---------------------------------------------------------------------------------------------
// The record

}  // extern "C"

namespace {

int pack(connector_s *connector, QE *qe, vbuf_t *buf) {
  const std::string_view id = key_of(qe);
  if (id.empty()) {
    xlog(XLOG_ERROR, "%s: entry without id not saved\n", "qe_db_pack_and_store");
    return -1;
  }
  vbuf_init(buf);
  if (connector) vbuf_append(buf, name_of(connector));
  vbuf_appendbyte(buf, '\0');
  storage_pack_qe(buf, qe);
  pack_numeric_id(buf, qe);
  if (connector) {
    xlog(XLOG_CONNECTOR | XLOG_DEBUG2, "%s: %s save %d bytes with key with %d bytes\n",
         "qe_db_pack_and_store", name_of(connector), static_cast<int>(buf->len),
         static_cast<int>(id.size()));
  } else {
    xlog(XLOG_DEBUG2, "%s: save %d bytes with key with %d bytes\n", "qe_db_pack_and_store",
         static_cast<int>(buf->len), static_cast<int>(id.size()));
  }
  return 0;
}

}  // namespace

extern "C" {

int qe_db_pack_and_store(connector_s *connector, QE *qe, vbuf_t *buf, qe_db_store_func_t store) {
  if (pack(connector, qe, buf) != 0) return -1;
  return store(connector, qe, buf);
}

QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *connector) {
  if (!value || len <= 0) return nullptr;
  const auto nul = static_cast<const char *>(std::memchr(value, '\0', static_cast<size_t>(len)));
  if (!nul) return nullptr;
  const int at = static_cast<int>(nul - value);
  // The NUL and the reserved word: shorter values hold no entry.
  if (len - at < 1 + STORAGE_QE_RESERVED) return nullptr;
  QE *qe = qe_create_at(now);
  const int options = at + 1 + STORAGE_QE_RESERVED;
  if (qe_unpack_options(qe, value + options, len - options) != 0) {
    qe_free0(qe);
    return nullptr;
  }
  // The reserved word is little-endian: its first byte holds the mark.
  if (static_cast<unsigned char>(value[at + 1]) & STORAGE_QE_UNROUTED) {
    qe->flags |= QE_FLAG_UNROUTED;
  }
  if (connector) {
    vbuf_init(connector);
    vbuf_append2(connector, value, at);
  }
  return qe;
}

void qe_db_set_connectors(const qe_db_connectors_t *table) {
  connectors.store(table, std::memory_order_release);
}

const qe_db_connectors_t *qe_db_connectors(void) { return core(); }

int qe_db_save_all(void) {
  xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
  const qe_db_connectors_t *t = core();
  return t && t->save_all ? t->save_all() : 0;
}

// ---------------------------------------------------------------------------------------------
// Tokyo Cabinet

int qe_tc_init2(int flags) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  return tc.open(flags);
}

int qe_tc_init(void) { return qe_tc_init2(0); }

void qe_tc_shutdown(void) { tc.close(); }

int qe_tc_save(connector_s *connector, QE *qe, vbuf_t *buf) {
  return qe_db_pack_and_store(connector, qe, buf, qe_tc_store_qe);
}

int qe_tc_store_qe(connector_s *connector, QE *qe, const vbuf_t *record) {
  const char *why = nullptr;
  if (tc.put(key_of(qe), record->ptr, static_cast<int>(record->len), &why) != 0) {
    if (connector) {
      xlog(XLOG_CONNECTOR | XLOG_ERROR, "%s: %s could not save qe %s, errmsg='%s'\n", __func__,
           name_of(connector), qe_id_s(qe), why);
    } else {
      xlog(XLOG_ERROR, "%s: could not save qe %s, errmsg='%s'\n", __func__, qe_id_s(qe), why);
    }
    return -1;
  }
  qe->flags |= QE_FLAG_STORED_TC;
  return 0;
}

int qe_tc_remove(QE *qe) {
  if (!qe || !tc.is_open()) return 0;
  xlog(XLOG_DEBUG2, "%s: enter id %s\n", __func__, qe_id_s(qe));
  if (tc.out(key_of(qe)) != 0) {
    xlog(XLOG_ERROR, "%s: could not remove qe `%s'\n", __func__, qe_id_s(qe));
    return -1;
  }
  return 0;
}

void qe_tc_remove_if_empty(void) { tc.remove_if_empty(); }

int qe_tc_loadall_with(qe_load_one_t load, void *arg) {
  if (!tc.is_open() || load_records_tc(load, arg)) return 0;
  const int r = tc.recreate();
  if (r != 0) return r;
  // Entries of rejected records are gone; the rest are in the queues, or orphans, and go into the
  // new file.
  int saved = qe_db_save_all();
  const qe_db_connectors_t *t = core();
  if (t && t->foreach_orphan) t->foreach_orphan(save_orphan, &saved, 1);
  return saved;
}

int qe_tc_loadall(void) { return qe_tc_loadall_with(load_one(), nullptr); }

int qe_tc_export_one(QE *qe, const char *, void *arg) {
  queue_printxml(static_cast<FILE *>(arg), qe);
  qe_free2(qe, 0);
  return 0;
}

void qe_tc_export(FILE *stream) {
  // Only read: the export runs before the queues are loaded, so starting a damaged file afresh
  // here would write back nothing and leave the next start with an empty store.
  load_records_tc(qe_tc_export_one, stream);
  const qe_db_connectors_t *t = core();
  if (t && t->foreach_orphan) t->foreach_orphan(print_orphan, stream, 1);
}

// ---------------------------------------------------------------------------------------------
// LevelDB

int qe_leveldb_init(void) {
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  const int r = qe_tc_init2(TC_INIT_EXISTING);
  if (r != 0) return r;
  if (ldb.open() != 0) return -1;
  qe_tc_remove_if_empty();
  return 0;
}

void qe_leveldb_shutdown(void) {
  qe_tc_shutdown();
  xlog(XLOG_DEBUG, "%s: enter with db at %p\n", __func__, ldb.handle());
  ldb.close();
}

int qe_leveldb_save(connector_s *connector, QE *qe, vbuf_t *buf) {
  return qe_db_pack_and_store(connector, qe, buf, qe_leveldb_store_qe);
}

int qe_leveldb_store_qe(connector_s *, QE *qe, const vbuf_t *record) {
  const int r = ldb.write(key_of(qe), record);
  if (r == 0) qe->flags |= QE_FLAG_STORED_LEVELDB;
  return r;
}

int qe_leveldb_remove(QE *qe) {
  if (!qe || !ldb.is_open() || key_of(qe).empty()) return -1;
  xlog(XLOG_DEBUG, "%s: enter for qe `%s'\n", __func__, qe_id_s(qe));
  if (qe->flags & QE_FLAG_STORED_TC) {
    qe_tc_remove(qe);
    qe_tc_remove_if_empty();
  }
  // Inside a gathering, posted once what it wrote is written: the removal must not reach the
  // database before what the same run wrote elsewhere for the entry (its report's update), and a
  // removal lost in a crash only sends the entry again. The entry is finished: its key is not
  // written again.
  if (kyt::store::Gathering::open()) return ldb.post_remove(key_of(qe));
  return ldb.remove(key_of(qe));
}

int qe_leveldb_loadall_with(qe_load_one_t load, void *arg) {
  qe_tc_loadall_with(load, arg);
  // A damaged old file was started afresh and its entries saved here: it may be empty now.
  qe_tc_remove_if_empty();
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  load_records_ldb(load, arg);
  return 0;
}

int qe_leveldb_loadall(void) { return qe_leveldb_loadall_with(load_one(), nullptr); }

void qe_leveldb_export(FILE *stream) {
  load_records_ldb(qe_tc_export_one, stream);
  qe_tc_export(stream);
}

}  // extern "C"
