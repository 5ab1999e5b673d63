// Reading a whole queue-entry store back: one record rebuilt into its entry, and the load of every
// record, rebuilt on several threads and handed on in store order on the caller's thread. Part of
// the queue-entry store's module (its null twin's target holds it too).
//
// A start with a full store spends its time creating entries (allocation, page faults, decoding
// options); handing them to the queues is cheap beside that. So the walk of the store copies the
// records into runs, threads rebuild the runs, and the caller hands finished runs on in the order
// the walk gave them, each to the queues as one batch. At most two runs per thread are in flight,
// so the copies never hold more than a few megabytes.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storeutil.h"

namespace {

// The entry of one record with the key as its id, or NULL; `connector` receives the stored name.
// Any thread: it touches nothing but the new entry.
QE *rebuild(const char *key, int keylen, const char *value, int valuelen, time_t now,
            vbuf_t *connector) {
  // A key longer than an id could never be removed again: the entry would come back at every
  // start.
  QE *qe = keylen > 0 && keylen < QE_ID_SIZE ? qe_db_unpack_qe(value, valuelen, now, connector)
                                             : nullptr;
  if (!qe) return nullptr;
  // The options gave the numeric id a text id does not hold; the text comes from the key.
  const int64_t number = qe_id_i(qe);
  qe_set_id_text(qe, key, keylen);
  if (number > 0 && qe_id_i(qe) == 0) {
    char text[QE_ID_SIZE];
    std::memcpy(text, key, static_cast<size_t>(keylen));
    text[keylen] = '\0';
    qe_set_id(qe, number, text);
  }
  return qe;
}

void log_rejected(const char *key, int keylen) {
  xlog(XLOG_WARNING, "%s: record `%s' holds no queue entry, skipped\n", "qe_db_add_from_data",
       kyt::store::hex_of(key, keylen < 64 ? keylen : 64).c_str());
}

// What every entry read back gets before it is handed on.
void mark_loaded(QE *qe, const char *key, int keylen, int marks) {
  xlog(XLOG_DEBUG2, "%s: loading qe `%.*s'\n", "qe_db_add_from_data", keylen, key);
  qe->flags |= marks;
  periodic_log("loaded QE from the database", "");
}

void hand_on(QE *qe, const char *connector, qe_load_one_t load, void *arg) {
  if (load) {
    load(qe, connector, arg);
  } else {
    qe_free2(qe, 0);
  }
}

// The registered load_batch when `load` is the registered load_one, else NULL.
qe_load_batch_t batch_of(qe_load_one_t load);

// The threads this process may run on.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Records copied from the walk, then the entries rebuilt from them.
struct Run {
  struct Record {
    uint32_t key, keylen, value, valuelen;  // offsets and lengths in `bytes`
  };
  std::string bytes;
  std::vector<Record> records;
  std::vector<QE *> entries;      // per record: its entry, NULL for none
  std::string names;              // the stored connector names, each followed by a NUL
  std::vector<uint32_t> name_at;  // per record: its name's offset in `names`
  bool done = false;              // rebuilt; guarded by the load's lock while threads run

  const char *key(size_t i) const { return bytes.data() + records[i].key; }
  int keylen(size_t i) const { return static_cast<int>(records[i].keylen); }

  void rebuild_all(time_t now) {
    entries.resize(records.size());
    name_at.resize(records.size());
    kyt::StackVbuf<128> connector;
    for (size_t i = 0; i < records.size(); i++) {
      const Record &r = records[i];
      connector.clear();
      entries[i] = rebuild(bytes.data() + r.key, static_cast<int>(r.keylen), bytes.data() + r.value,
                           static_cast<int>(r.valuelen), now, connector.get());
      name_at[i] = static_cast<uint32_t>(names.size());
      names.append(connector.view());
      names.push_back('\0');
    }
  }
};

}  // namespace

struct qe_db_load_s {
  qe_load_one_t load;
  void *arg;
  int marks;
  time_t now;
  qe_load_batch_t batch;
  int rejected = 0;
  std::unique_ptr<Run> filling = std::make_unique<Run>();
  bool threaded = false;  // the first full run started the threads (or tried to)

  std::mutex lock;
  std::condition_variable work;      // a run to rebuild, or the end
  std::condition_variable finished;  // a run was rebuilt
  std::deque<Run *> todo;            // guarded by lock
  std::deque<std::unique_ptr<Run>>
      in_flight;      // given to the threads, in store order; guarded by lock
  bool stop = false;  // guarded by lock
  std::vector<std::thread> threads;

  qe_db_load_s(qe_load_one_t l, void *a, int m)
      : load(l), arg(a), marks(m), now(xgetsystime()), batch(batch_of(l)) {}

  void worker() {
    for (;;) {
      Run *r;
      {
        std::unique_lock g(lock);
        work.wait(g, [this] { return stop || !todo.empty(); });
        if (todo.empty()) return;
        r = todo.front();
        todo.pop_front();
      }
      r->rebuild_all(now);
      {
        std::lock_guard g(lock);
        r->done = true;
      }
      finished.notify_all();
    }
  }

  void start_threads() {
    threaded = true;
    const int n = std::min(usable_cpus(), QE_DB_LOAD_THREADS);
    if (n < 2) return;
    for (int i = 0; i < n; i++) {
      try {
        threads.emplace_back([this] { worker(); });
      } catch (const std::system_error &e) {
        // Fewer threads, or none: the caller then rebuilds each run itself.
        xlog(XLOG_WARNING, "%s: could not start a thread to read the store: %s\n", "qe_db_load_add",
             e.what());
        break;
      }
    }
  }

  // Hands on the entries of a rebuilt run, in store order.
  void deliver(Run &r) {
    std::vector<QE *> entries;
    std::vector<const char *> names;
    for (size_t i = 0; i < r.records.size(); i++) {
      QE *qe = r.entries[i];
      if (!qe) {
        log_rejected(r.key(i), r.keylen(i));
        rejected++;
        continue;
      }
      mark_loaded(qe, r.key(i), r.keylen(i), marks);
      const char *name = r.names.data() + r.name_at[i];
      if (batch) {
        entries.push_back(qe);
        names.push_back(name);
      } else {
        hand_on(qe, name, load, arg);
      }
    }
    if (batch && !entries.empty()) {
      batch(entries.data(), names.data(), static_cast<int>(entries.size()), arg);
    }
  }

  // Hands on rebuilt runs from the oldest while more than `keep` runs are in flight (waiting for
  // the oldest as needed), and every further one that is rebuilt already.
  void drain(size_t keep) {
    for (;;) {
      std::unique_ptr<Run> r;
      {
        std::unique_lock g(lock);
        if (in_flight.empty()) return;
        if (!in_flight.front()->done) {
          if (in_flight.size() <= keep) return;
          finished.wait(g, [this] { return in_flight.front()->done; });
        }
        r = std::move(in_flight.front());
        in_flight.pop_front();
      }
      deliver(*r);
    }
  }

  void submit(bool last) {
    std::unique_ptr<Run> r = std::move(filling);
    filling = std::make_unique<Run>();
    // A load that fits in one run starts no thread.
    if (!threaded && !last) start_threads();
    if (threads.empty()) {
      r->rebuild_all(now);
      deliver(*r);
      return;
    }
    {
      std::lock_guard g(lock);
      todo.push_back(r.get());
      in_flight.push_back(std::move(r));
    }
    work.notify_one();
    drain(2 * threads.size());
  }

  void add(const char *key, int keylen, const char *value, int valuelen) {
    Run &r = *filling;
    // Room for a run of ordinary records at once: the copy then seldom grows.
    if (r.records.empty()) {
      r.bytes.reserve(QE_DB_LOAD_RUN * 256);
      r.records.reserve(QE_DB_LOAD_RUN);
    }
    const auto at = static_cast<uint32_t>(r.bytes.size());
    r.bytes.append(key, static_cast<size_t>(keylen));
    r.bytes.append(value, static_cast<size_t>(valuelen));
    r.records.push_back({at, static_cast<uint32_t>(keylen), at + static_cast<uint32_t>(keylen),
                         static_cast<uint32_t>(valuelen)});
    if (r.records.size() >= QE_DB_LOAD_RUN) submit(false);
  }

  int finish() {
    if (!filling->records.empty()) submit(true);
    drain(0);
    {
      std::lock_guard g(lock);
      stop = true;
    }
    work.notify_all();
    for (std::thread &t : threads) t.join();
    return rejected;
  }
};

namespace {

qe_load_batch_t batch_of(qe_load_one_t load) {
  const qe_db_connectors_t *t = qe_db_connectors();
  return load && t && t->load_one == load ? t->load_batch : nullptr;
}

}  // namespace

extern "C" {

int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_load_one_t load, void *arg, int marks) {
  kyt::StackVbuf<128> connector;
  QE *qe = rebuild(key, keylen, value, valuelen, now, connector.get());
  if (!qe) {
    log_rejected(key, keylen);
    return -1;
  }
  mark_loaded(qe, key, keylen, marks);
  hand_on(qe, connector.c_str(), load, arg);
  return 0;
}

qe_db_load_t *qe_db_load_begin(qe_load_one_t load, void *arg, int marks) {
  return new qe_db_load_t(load, arg, marks);
}

void qe_db_load_add(qe_db_load_t *l, const char *key, int keylen, const char *value, int valuelen) {
  if (!l || !key || keylen < 0 || (!value && valuelen > 0) || valuelen < 0) return;
  l->add(key, keylen, value ? value : "", valuelen);
}

int qe_db_load_finish(qe_db_load_t *l) {
  if (!l) return 0;
  const int rejected = l->finish();
  delete l;
  return rejected;
}

}  // extern "C"
