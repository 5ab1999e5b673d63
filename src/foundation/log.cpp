#include "foundation/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "foundation/dirs.h"
#include "foundation/logrotate.h"
#include "foundation/mutex.h"
#include "foundation/periodic.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/version.h"
#include "foundation/xtime.h"

namespace {

// Level names as written: nine characters each.
constexpr const char *levelnames[] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                      "INFO     ", "DEBUG    ", "DEBUG2   "};
constexpr size_t kLevelNameLen = 9;

// A stream not used for longer than this is closed and reopened, so that a file moved or removed
// from outside is created anew.
constexpr time_t kReopenSecs = 5;

struct Layout {
  const char *file;  // file name in the log directory; a named facility appends the name
  bool named;
  bool thread_id;
  bool level_name;
};

// Indexed by facility >> 4. DLR, SAT and the unused values are written as general lines.
constexpr Layout layouts[16] = {
    {"general", false, true, true},     // 0x00
    {"connector.", true, false, true},  // 0x10
    {"wuxa.", true, true, false},       // 0x20
    {nullptr, false, false, false},     // 0x30
    {"plugin.", true, false, true},     // 0x40
    {"pdu.", true, false, true},        // 0x50
    {nullptr, false, false, false},     // 0x60 DLR
    {"profiling", false, true, false},  // 0x70
    {nullptr, false, false, false},     // 0x80 SAT
    {"db.", true, true, false},         // 0x90
    {"service.", true, true, false},    // 0xA0
    {"quorix", false, true, true},      // 0xB0
    {"group.", true, true, false},      // 0xC0
    {"throttle.", true, true, false},   // 0xD0
    {nullptr, false, false, false},     // 0xE0
    {nullptr, false, false, false},     // 0xF0
};

// The file a line of `facility` and `name` goes to: the general files for DLR, SAT and unused
// facilities, and for a named facility called without a name.
int file_facility(int facility, const char *name) {
  const Layout &l = layouts[(facility >> 4) & 0xF];
  if (!l.file || (l.named && !name)) return XLOG_GENERAL;
  return facility & 0xF0;
}

// One log file, or for the general facility the pair "general" and "debug".
struct logqueue_t {
  int facility = 0;
  std::string arg;       // the object's name
  std::string logfile;   // empty: no usable log directory, lines are dropped
  std::string logfile2;  // "debug" beside "general"
  // Held for one buffered write: it spins a little before it sleeps, as writers of one file
  // meet often and leave soon.
  mutex_t lock_storage;
  mutex_t *lock = &lock_storage;
  FILE *fp = nullptr;
  FILE *fp2 = nullptr;
  time_t opened_at = 0;
  time_t rotated_at = 0;  // last time rotation, local-time seconds
  time_t lastwrite_at = 0;
  time_t lastflush_at = 0;
  // Last size rotation, clock seconds. Kept apart from rotated_at: the two are on different
  // scales, and one field would let a time rotation hold off size rotation for the length of
  // the UTC offset.
  time_t size_rotated_at = 0;
  // Bytes handed to each stream since it was opened, beginning with the file's size: the file
  // is examined only when this passes the size limit.
  off_t written = 0;
  off_t written2 = 0;

  logqueue_t() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&lock_storage.mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~logqueue_t() {
    close_streams();
    pthread_mutex_destroy(&lock_storage.mutex);
  }
  logqueue_t(const logqueue_t &) = delete;
  logqueue_t &operator=(const logqueue_t &) = delete;

  void close_streams() {
    if (fp) fclose(fp);
    if (fp2) fclose(fp2);
    fp = fp2 = nullptr;
  }
};

struct Participant {
  log_rotate_participant_t fn;
  void *arg;
};

// The map key of a file: its facility and, for the named facilities, the object's name. Lines
// look a queue up by a view of the caller's name, without building a key.
struct QueueKey {
  int facility;
  std::string name;
};
struct QueueKeyView {
  int facility;
  std::string_view name;
};
struct QueueKeyHash {
  using is_transparent = void;
  size_t operator()(const QueueKeyView &k) const noexcept {
    return std::hash<std::string_view>()(k.name) * 31 + static_cast<size_t>(k.facility);
  }
  size_t operator()(const QueueKey &k) const noexcept {
    return (*this)(QueueKeyView{k.facility, k.name});
  }
};
struct QueueKeyEq {
  using is_transparent = void;
  static QueueKeyView view(const QueueKey &k) { return {k.facility, k.name}; }
  static QueueKeyView view(const QueueKeyView &k) { return k; }
  template <typename A, typename B>
  bool operator()(const A &a, const B &b) const noexcept {
    const QueueKeyView x = view(a), y = view(b);
    return x.facility == y.facility && x.name == y.name;
  }
};

// Rotation parameters that every line reads without the global lock; written under it. A line
// racing a refresh may see the old size with the new count: harmless for one line.
struct SharedParams {
  std::atomic<int> secs{0};
  std::atomic<off_t> size{0};
  std::atomic<int> count{0};
  void store(const rotate_params_t &p) {
    secs.store(p.secs, std::memory_order_relaxed);
    size.store(p.size, std::memory_order_relaxed);
    count.store(p.count, std::memory_order_relaxed);
  }
  rotate_params_t load() const {
    return {secs.load(std::memory_order_relaxed), size.load(std::memory_order_relaxed),
            count.load(std::memory_order_relaxed)};
  }
};

// A running capture: the list collects for the thread that started it.
struct Capture {
  pthread_t owner;
  pbuf_t *list;
};

// Raised by each logserver_alloc: what a thread remembers of an earlier manager is stale.
std::atomic<unsigned> manager_generation{0};

struct LogManager {
  const unsigned generation = manager_generation.fetch_add(1) + 1;
  mutex_t *loglock = mutex_create();
  // Queues are created under loglock and live as long as the manager: a line finds its queue
  // under loglock (or in its thread's cache of them) and writes under the queue's lock alone.
  std::unordered_map<QueueKey, std::unique_ptr<logqueue_t>, QueueKeyHash, QueueKeyEq> logqueues;
  bool have_log_dir = false;
  std::string log_dir;       // $KYTLOGDIR when the manager was created
  int base_state = 0;        // 0 not decided yet, 1 usable, -1 unusable
  std::string logfile_base;  // the log directory
  SharedParams global_rotate_params;
  SharedParams rotate_params_debug;
  time_t rotated_at = 0;  // start of the current global period, local-time seconds; loglock
  std::atomic<int> current_gmt_offset{0};
  // The clock second from which the global period may have ended: lines before it skip the time
  // check and the global lock. Written under loglock.
  std::atomic<time_t> next_turn{0};
  std::vector<Capture> captures;  // loglock
  std::atomic<int> capturing{0};  // captures.size(), read without the lock
  std::string pending_stamp;      // a time rotation whose participants' files are still to rename
  // Rotation participants; reglock is taken before loglock and held while they run.
  mutex_t *reglock = mutex_create();
  std::vector<Participant> participants;

  ~LogManager() {
    logqueues.clear();
    for (const Capture &c : captures) pbuf_free(c.list);
    mutex_destroy(loglock);
    mutex_destroy(reglock);
  }
};

std::atomic<LogManager *> manager{nullptr};

// Settings, read without the lock on every line.
std::atomic<int> xloglevel{4}, cc_loglevel{4}, dlr_loglevel{4}, sat_loglevel{4};
std::atomic<bool> debug_enabled{false}, logyear{true}, flushlogs{false}, flushlogs_forced{true},
    logstdout{false};

std::atomic<xlog_wuxa_reader_t> wuxa_reader{nullptr};

int gmt_offset_at(time_t t) {
  struct tm tm;
  return localtime_r(&t, &tm) ? static_cast<int>(tm.tm_gmtoff) : 0;
}

char *put_digits(char *p, long v, int n) {
  for (int i = n - 1; i >= 0; i--) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// The stamp of a line: "YYYY-MM-DD hh:mm:ss.uuuuuu" (26) or "Mon dd hh:mm:ss.uuuuuu" (22), NUL
// terminated; returns its length.
size_t format_stamp(char *out, time_t secs, long usecs, bool year) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The local time of the second, converted once per second and thread: the conversion takes
  // the C library's global time-zone lock.
  thread_local struct {
    time_t secs = -1;
    unsigned generation = 0;
    struct tm tm;
  } cache;
  // A new manager may run in another time zone: stamps converted before it are stale.
  const unsigned generation = manager_generation.load(std::memory_order_relaxed);
  if (cache.secs != secs || cache.generation != generation) {
    if (!localtime_r(&secs, &cache.tm)) memset(&cache.tm, 0, sizeof cache.tm);
    cache.secs = secs;
    cache.generation = generation;
  }
  const struct tm &tm = cache.tm;
  char *p = out;
  if (year) {
    p = put_digits(p, (tm.tm_year + 1900) % 10000, 4);
    *p++ = '-';
    p = put_digits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = put_digits(p, tm.tm_mday, 2);
  } else {
    memcpy(p, months + 3 * (tm.tm_mon % 12), 3);
    p += 3;
    *p++ = ' ';
    *p++ = tm.tm_mday >= 10 ? static_cast<char>('0' + tm.tm_mday / 10) : ' ';
    *p++ = static_cast<char>('0' + tm.tm_mday % 10);
  }
  *p++ = ' ';
  p = put_digits(p, tm.tm_hour, 2);
  *p++ = ':';
  p = put_digits(p, tm.tm_min, 2);
  *p++ = ':';
  p = put_digits(p, tm.tm_sec, 2);
  *p++ = '.';
  p = put_digits(p, usecs, 6);
  *p = '\0';
  return static_cast<size_t>(p - out);
}

// The calling thread's id, byte by byte in memory order, as 16 upper-case hexadecimal digits.
char *put_thread_hex(char *p) {
  static const char hex[] = "0123456789ABCDEF";
  pthread_t self = pthread_self();
  unsigned char bytes[8] = {};
  static_assert(sizeof self <= sizeof bytes);
  memcpy(bytes, &self, sizeof self);
  for (unsigned char b : bytes) {
    *p++ = hex[b >> 4];
    *p++ = hex[b & 0xF];
  }
  return p;
}

// "|" + the thread id + "| ".
char *put_thread_id(char *p) {
  *p++ = '|';
  p = put_thread_hex(p);
  *p++ = '|';
  *p++ = ' ';
  return p;
}

// One formatted line: the prefix and the message, on the stack unless it is long.
class Line {
 public:
  Line(int facility, int level, bool with_prefix) {
    xgettime2(&now_, &usecs_);
    char *p = stack_;
    if (with_prefix) {
      const Layout &l = layouts[facility >> 4];
      p += format_stamp(p, now_, usecs_, logyear.load(std::memory_order_relaxed));
      *p++ = ' ';
      if (l.thread_id) p = put_thread_id(p);
      if (l.level_name && level >= 0 && level <= XLOG_DEBUG2) {
        memcpy(p, levelnames[level], kLevelNameLen);
        p += kLevelNameLen;
      }
    }
    prefix_len_ = len_ = static_cast<size_t>(p - stack_);
  }

  XLOG_PRINTF(2, 0) bool format(const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(stack_ + prefix_len_, sizeof stack_ - prefix_len_, fmt, ap);
    if (n >= 0 && prefix_len_ + static_cast<size_t>(n) >= sizeof stack_) {
      heap_ = std::make_unique<char[]>(prefix_len_ + n + 1);
      memcpy(heap_.get(), stack_, prefix_len_);
      vsnprintf(heap_.get() + prefix_len_, static_cast<size_t>(n) + 1, fmt, again);
      data_ = heap_.get();
    }
    va_end(again);
    if (n < 0) return false;
    len_ = prefix_len_ + static_cast<size_t>(n);
    return true;
  }

  void set_text(const char *text) {
    size_t n = strlen(text);
    if (prefix_len_ + n >= sizeof stack_) {
      heap_ = std::make_unique<char[]>(prefix_len_ + n + 1);
      memcpy(heap_.get(), stack_, prefix_len_);
      data_ = heap_.get();
    }
    memcpy(data_ + prefix_len_, text, n + 1);
    len_ = prefix_len_ + n;
  }

  const char *data() const { return data_; }
  size_t size() const { return len_; }
  const char *message() const { return data_ + prefix_len_; }
  size_t message_size() const { return len_ - prefix_len_; }
  time_t now() const { return now_; }

 private:
  char stack_[1024];
  std::unique_ptr<char[]> heap_;
  char *data_ = stack_;
  size_t prefix_len_ = 0;
  size_t len_ = 0;
  time_t now_ = 0;
  long usecs_ = 0;
};

FILE *open_append(const std::string &path, off_t *size) {
  // Debug traces and PDU logs hold sensitive data: owner only, and not inherited by children.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "a");
  if (!f) {
    close(fd);
    return nullptr;
  }
  struct stat st;
  *size = fstat(fd, &st) == 0 ? st.st_size : 0;
  return f;
}

// Decides the log directory once: $KYTLOGDIR when absolute, under the installation directory
// when relative, else "log" there; creates it 0700 and proves that files can be made in it.
void log_base_init(LogManager *m) {
  m->logfile_base = kyt::installation_path(m->have_log_dir ? m->log_dir.c_str() : "log");
  const char *base = m->logfile_base.c_str();
  struct stat st;
  if (stat(base, &st) != 0 && mkdir(base, 0700) != 0) {
    fprintf(stderr, "%s: Can't create log directory `%s'\n", __func__, base);
    m->base_state = -1;
    return;
  }
  char tmpl[4096];
  snprintf(tmpl, sizeof tmpl, "%.*s/testXXXXXX", 4080, base);
  int fd = mkstemp(tmpl);
  if (fd < 0) {
    fprintf(stderr, "%s: Can't create files in the log directory `%s'\n", __func__, base);
    m->base_state = -1;
    return;
  }
  close(fd);
  unlink(tmpl);
  m->base_state = 1;
}

std::string file_path(const std::string &base, const char *file, const std::string &name) {
  // The directory part gives way so that the whole name fits a 4096-byte path.
  size_t tail = 1 + strlen(file) + name.size();
  size_t room = tail < 4095 ? 4095 - tail : 0;
  return base.substr(0, room) + "/" + file + name;
}

// Finds or creates the queue of a file; under the global log lock.
logqueue_t *find_queue(LogManager *m, int facility, const char *name) {
  const Layout &l = layouts[facility >> 4];
  const QueueKeyView key{facility, l.named && name ? std::string_view(name) : std::string_view()};
  auto it = m->logqueues.find(key);
  if (it != m->logqueues.end()) return it->second.get();
  if (m->base_state == 0) log_base_init(m);
  auto q = std::make_unique<logqueue_t>();
  q->facility = facility;
  q->arg = key.name;
  if (m->base_state > 0) {
    q->logfile = file_path(m->logfile_base, l.file, q->arg);
    if (facility == XLOG_GENERAL) q->logfile2 = file_path(m->logfile_base, "debug", "");
  }
  return m->logqueues.emplace(QueueKey{facility, q->arg}, std::move(q)).first->second.get();
}

// The queue of a line's file. Each thread remembers the last few queues it wrote to, so that a
// line usually finds its file without the global lock; queues live as long as their manager. The
// thread's own copy of each name spares it reading the queues, which other threads write.
logqueue_t *line_queue(LogManager *m, int facility, const char *name) {
  struct Remembered {
    unsigned generation = 0;
    int facility = 0;
    uint8_t len = 0;
    char name[47];
    logqueue_t *q = nullptr;
  };
  constexpr int kRemembered = 8;
  thread_local Remembered remembered[kRemembered];
  thread_local unsigned next_slot = 0;
  const std::string_view wanted = layouts[facility >> 4].named && name ? name : "";
  if (wanted.size() <= sizeof remembered[0].name) {
    for (const Remembered &r : remembered) {
      if (r.generation == m->generation && r.facility == facility && r.len == wanted.size() &&
          memcmp(r.name, wanted.data(), wanted.size()) == 0) {
        return r.q;
      }
    }
  }
  logqueue_t *q;
  {
    kyt::MutexLock guard(m->loglock);
    q = find_queue(m, facility, name);
  }
  if (wanted.size() <= sizeof remembered[0].name) {
    Remembered &r = remembered[next_slot++ % kRemembered];
    r.generation = m->generation;
    r.facility = facility;
    r.len = static_cast<uint8_t>(wanted.size());
    memcpy(r.name, wanted.data(), wanted.size());
    r.q = q;
  }
  return q;
}

// Renames one file by time (and "debug" with "general"); under the global log lock.
void rename_by_time(LogManager *m, int facility, const char *name, const char *stamp) {
  logqueue_t *q = find_queue(m, facility, name);
  kyt::MutexLock guard(q->lock);
  q->rotated_at = m->rotated_at;
  q->close_streams();
  for (const std::string *f : {&q->logfile, &q->logfile2}) {
    if (!f->empty()) rename(f->c_str(), (*f + "." + stamp).c_str());
  }
  q->opened_at = 0;
}

// The period test of both time checks, on local-time seconds: periods are multiples of `period`
// counted from the epoch, so 1d turns at local midnight and 1h at full hours. When the period of
// *rotated_at has ended, moves it on to now and returns the stamp of the ended period; else
// returns an empty stamp (a first call only starts the clock).
std::string period_ended(time_t *rotated_at, int period, time_t now, int gmt_offset) {
  if (period <= 0) return {};
  const time_t local = now + gmt_offset;
  if (*rotated_at == 0 || *rotated_at / period >= local / period) {
    if (*rotated_at == 0) *rotated_at = local;
    return {};
  }
  kyt::StackVbuf<32> stamp;
  log_rotate_stamp(stamp.get(), *rotated_at, period, gmt_offset);
  *rotated_at = local;
  return stamp.str();
}

// Moves next_turn to the first clock second of the next global period; under the global log lock.
void set_next_turn(LogManager *m) {
  const int period = m->global_rotate_params.secs.load(std::memory_order_relaxed);
  time_t turn = std::numeric_limits<time_t>::max();
  if (period > 0 && m->rotated_at != 0) {
    turn = (m->rotated_at / period + 1) * period - m->current_gmt_offset.load();
  } else if (period > 0) {
    turn = 0;  // the first check starts the clock
  }
  m->next_turn.store(turn, std::memory_order_release);
}

// The global time check; under the global log lock. Renames the manager's own files at once; the
// participants' files follow at the next logserver_flush.
void rotate_bytime(LogManager *m, time_t now) {
  std::string stamp = period_ended(&m->rotated_at, m->global_rotate_params.secs.load(), now,
                                   m->current_gmt_offset.load());
  if (!stamp.empty()) {
    m->current_gmt_offset = gmt_offset_at(now);
    for (int facility : {XLOG_GENERAL, XLOG_PROFILING, XLOG_QUORIX}) {
      rename_by_time(m, facility, nullptr, stamp.c_str());
    }
    m->pending_stamp = std::move(stamp);
  }
  set_next_turn(m);
}

// The time check of a line: the global lock only when the period may have ended.
void rotate_bytime_if_due(LogManager *m, time_t now) {
  if (now < m->next_turn.load(std::memory_order_acquire)) return;
  kyt::MutexLock guard(m->loglock);
  rotate_bytime(m, now);
}

struct ParticipantFiles {
  std::vector<std::pair<int, std::string>> files;
};

void collect_file(int facility, const char *name, void *rotation) {
  if (!name || !rotation) return;
  static_cast<ParticipantFiles *>(rotation)->files.emplace_back(facility & 0xF0, name);
}

// Lets the participants name their files, then renames those. Runs from the housekeeping flush
// without the global log lock, never inside a log call: a participant takes its own locks, and
// its subsystem logs while holding them.
void rotate_participants(LogManager *m) {
  std::string stamp;
  {
    kyt::MutexLock guard(m->loglock);
    stamp.swap(m->pending_stamp);
  }
  if (stamp.empty()) return;
  ParticipantFiles pf;
  {
    kyt::MutexLock guard(m->reglock);
    for (const Participant &p : m->participants) p.fn(p.arg, collect_file, &pf);
  }
  kyt::MutexLock guard(m->loglock);
  for (const auto &[facility, name] : pf.files) {
    rename_by_time(m, file_facility(facility, name.c_str()), name.c_str(), stamp.c_str());
  }
}

// A connector event file's own time check, by its own period or the global one; under the
// file's lock.
void rotate_queue_if_needed(LogManager *m, logqueue_t *q, const rotate_params_t *rp, time_t now) {
  const int period = rp && rp->secs > 0 ? rp->secs : m->global_rotate_params.secs.load();
  const std::string stamp = period_ended(&q->rotated_at, period, now, m->current_gmt_offset.load());
  if (stamp.empty()) return;
  q->close_streams();
  if (!q->logfile.empty()) rename(q->logfile.c_str(), (q->logfile + "." + stamp).c_str());
  q->opened_at = 0;
}

// Whether the file at `path` is larger than `limit`. The file is examined only once the bytes
// written through the stream pass the limit; the examination corrects that count, for a file
// that was truncated or replaced from outside.
bool over_limit(FILE *fp, off_t *written, const std::string &path, off_t limit) {
  if (limit <= 0 || *written <= limit || path.empty()) return false;
  if (fp) fflush(fp);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *written = st.st_size;
  return st.st_size > limit;
}

// The size check after a write; under the file's lock. True when a file was rotated.
bool log_rotate(logqueue_t *q, const rotate_params_t &p, const rotate_params_t &debug, time_t now) {
  if (now <= q->size_rotated_at) return false;
  const bool main = over_limit(q->fp, &q->written, q->logfile, p.size);
  const bool dbg = over_limit(q->fp2, &q->written2, q->logfile2, debug.size);
  if (!main && !dbg) return false;
  q->close_streams();
  if (main) log_rotate_series(q->logfile.c_str(), p.count);
  if (dbg) log_rotate_series(q->logfile2.c_str(), debug.count);
  q->size_rotated_at = now;
  return true;
}

void write_stream(FILE *fp, off_t *written, const Line &line) {
  // The file's lock guards the stream: the stream's own lock would be a second one per line.
  fwrite_unlocked(line.data(), 1, line.size(), fp);
  *written += static_cast<off_t>(line.size());
  if (flushlogs.load(std::memory_order_relaxed) ||
      flushlogs_forced.load(std::memory_order_relaxed)) {
    fflush_unlocked(fp);
  }
}

// Opens what is needed and writes; under the file's lock.
void write_queue(logqueue_t *q, int level, const Line &line) {
  if (q->logfile.empty()) return;
  const time_t now = line.now();
  if (now - q->opened_at > kReopenSecs) q->close_streams();
  if (!q->fp && !(q->fp = open_append(q->logfile, &q->written))) return;
  const bool general = q->facility == XLOG_GENERAL;
  if (general && level > XLOG_INFO) debug_enabled.store(true, std::memory_order_relaxed);
  const bool debug = general && debug_enabled.load(std::memory_order_relaxed);
  if (debug && !q->fp2 && !(q->fp2 = open_append(q->logfile2, &q->written2))) return;
  q->opened_at = now;
  if (debug) write_stream(q->fp2, &q->written2, line);
  if (!general || level <= XLOG_INFO) write_stream(q->fp, &q->written, line);
  q->lastwrite_at = now;
}

struct Target {
  int facility;  // the file's facility (file_facility)
  const char *name;
  const rotate_params_t *rp;  // a connector's own parameters, or none
  int level;
  bool capture;
  bool own_time_check;  // connector event files
  time_t event_time;
};

void emit(LogManager *m, const Target &t, const Line &line) {
  rotate_bytime_if_due(m, line.now());
  if (logstdout.load(std::memory_order_relaxed)) {
    // One call per line: the stream's own lock keeps lines whole.
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
  if (t.capture && t.level <= XLOG_WARNING && m->capturing.load(std::memory_order_acquire) > 0) {
    kyt::MutexLock guard(m->loglock);
    for (const Capture &c : m->captures) {
      pbuf_append(c.list, xstrndup(line.message(), line.message_size()));
    }
  }
  logqueue_t *q = line_queue(m, t.facility, t.name);
  // The file's lock alone guards the write: other files, and the global lock, need not wait for
  // this one.
  bool general_rotated = false;
  {
    kyt::MutexLock guard(q->lock);
    if (t.own_time_check) rotate_queue_if_needed(m, q, t.rp, t.event_time);
    write_queue(q, t.level, line);
    const rotate_params_t global = m->global_rotate_params.load();
    const rotate_params_t debug = m->rotate_params_debug.load();
    const rotate_params_t &p = t.rp && t.rp->size > 0 ? *t.rp : global;
    general_rotated = log_rotate(q, p, debug, line.now()) && q->facility == XLOG_GENERAL;
  }
  if (general_rotated) {
    char version[256];
    xlog(XLOG_INFO, "kytd running (version %s, %s)\n",
         version_get(version, sizeof version, KYT_RELEASE), version_getos());
  }
}

XLOG_PRINTF(3, 0) void vlog(LogManager *m, Target t, const char *fmt, va_list ap) {
  Line line(t.facility, t.level, true);
  if (!fmt) {
    line.set_text("");  // a line of its prefix alone
  } else if (!line.format(fmt, ap)) {
    return;
  }
  emit(m, t, line);
}

// The rotation parameters a connector or PDU file takes from its caller: those that set a size
// or a period. Read once per line into the line's own copy: their owner may change them while
// lines are written (a refresh that changes a connector's ROTATELOGS).
class OwnParams {
 public:
  OwnParams(int facility, const rotate_params_t *rp) {
    if ((facility != XLOG_CONNECTOR && facility != XLOG_PDU) || !rp) return;
    copy_ = log_load_rotate_params(rp);
    set_ = copy_.size > 0 || copy_.secs > 0;
  }
  const rotate_params_t *get() const { return set_ ? &copy_ : nullptr; }

 private:
  rotate_params_t copy_{};
  bool set_ = false;
};

bool by_own_level(int facility, int level) {
  return (facility == XLOG_DLR && level <= dlr_loglevel.load(std::memory_order_relaxed)) ||
         (facility == XLOG_SAT && level <= sat_loglevel.load(std::memory_order_relaxed));
}

void set_levels(int general, int connector, int dlr, int sat) {
  xloglevel.store(general);
  cc_loglevel.store(connector);
  dlr_loglevel.store(dlr);
  sat_loglevel.store(sat);
}

long setting_or(long v, long def) { return v == FOUNDATION_SETTING_UNSET ? def : v; }

// A fork while another thread holds a log lock would leave the child a lock that nobody
// releases, and its first line would hang: the fork waits until every log lock is free and holds
// them across, in the lock order (the rotation lock, which participants hold while they log; the
// repeated-message table; the global lock; each file).
LogManager *forking = nullptr;

void atfork_prepare() {
  forking = manager.load(std::memory_order_acquire);
  if (forking) mutex_lock(forking->reglock);
  periodic_atfork_prepare();
  if (!forking) return;
  mutex_lock(forking->loglock);
  for (auto &entry : forking->logqueues) mutex_lock(entry.second->lock);
}

// In the parent and in the child alike.
void atfork_release() {
  if (forking) {
    for (auto &entry : forking->logqueues) mutex_unlock(entry.second->lock);
    mutex_unlock(forking->loglock);
  }
  periodic_atfork_release();
  if (forking) mutex_unlock(forking->reglock);
  forking = nullptr;
}

}  // namespace

extern "C" {

void xlog(int flags, const char *format, ...) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  const int level = flags & 0x0F, facility = flags & 0xF0;
  if (level > xloglevel.load(std::memory_order_relaxed) && !by_own_level(facility, level) &&
      !(facility == XLOG_PROFILING && profiling_enabled())) {
    return;
  }
  va_list ap;
  va_start(ap, format);
  vlog(m, {file_facility(facility, nullptr), nullptr, nullptr, level, true, false, 0}, format, ap);
  va_end(ap);
}

void xlog_cb(xlog_callback_t cb, const void *object, const rotate_params_t *rp, int flags,
             const char *format, ...) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  const int level = flags & 0x0F, facility = flags & 0xF0;
  if (!by_own_level(facility, level) && cb && cb(object, flags) != 1) return;
  const int file = file_facility(facility, nullptr);
  va_list ap;
  va_start(ap, format);
  const OwnParams own(file, rp);
  vlog(m, {file, nullptr, own.get(), level, true, false, 0}, format, ap);
  va_end(ap);
}

void xlog_cb2(xlog_callback_t cb, const void *object, const char *name, int flags,
              const char *format, ...) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m || (cb && cb(object, flags) != 1)) return;
  va_list ap;
  va_start(ap, format);
  vlog(m, {file_facility(flags & 0xF0, name), name, nullptr, flags & 0x0F, true, false, 0}, format,
       ap);
  va_end(ap);
}

void xlog_cb3(xlog_callback_t cb, const void *object, const char *name, const rotate_params_t *rp,
              int flags, const char *format, ...) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m || (cb && cb(object, flags) != 1)) return;
  const int file = file_facility(flags & 0xF0, name);
  va_list ap;
  va_start(ap, format);
  const OwnParams own(file, rp);
  vlog(m, {file, name, own.get(), flags & 0x0F, true, false, 0}, format, ap);
  va_end(ap);
}

void xlogconnector(int flags, const char *name, const rotate_params_t *rp, const char *line,
                   time_t now) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m || !line) return;
  const int file = file_facility(flags & 0xF0, name);
  Line l(file, flags & 0x0F, false);
  l.set_text(line);
  const OwnParams own(file, rp);
  emit(m, {file, name, own.get(), flags & 0x0F, false, true, now}, l);
}

void xlog_group(const char *name, const char *format, ...) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  va_list ap;
  va_start(ap, format);
  vlog(m, {file_facility(XLOG_GROUP, name), name, nullptr, XLOG_INFO, false, false, 0}, format, ap);
  va_end(ap);
}

void xlog_wuxa(const struct wuxa_client_s *client, int level, const char *format, ...) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  const xlog_wuxa_reader_t reader = wuxa_reader.load(std::memory_order_acquire);
  if (!m || !client || !reader) return;
  int loglevel = -1;
  const char *name = reader(client, &loglevel);
  if (level > loglevel) return;
  va_list ap;
  va_start(ap, format);
  vlog(m, {file_facility(XLOG_WUXA, name), name, nullptr, level, true, false, 0}, format, ap);
  va_end(ap);
}

void xlog_set_wuxa_reader(xlog_wuxa_reader_t reader) {
  wuxa_reader.store(reader, std::memory_order_release);
}

void xlog_throttle(const char *name, int level, const char *format, ...) {
  const kyt::ErrnoKeeper keep;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  va_list ap;
  va_start(ap, format);
  vlog(m, {file_facility(XLOG_THROTTLE, name), name, nullptr, level, true, false, 0}, format, ap);
  va_end(ap);
}

void logserver_alloc(void) {
  if (manager.load()) return;
  static std::once_flag atfork_registered;
  std::call_once(atfork_registered,
                 [] { pthread_atfork(atfork_prepare, atfork_release, atfork_release); });
  auto *m = new LogManager;
  const char *dir = getenv("KYTLOGDIR");
  m->have_log_dir = dir && *dir;
  if (m->have_log_dir) m->log_dir = dir;
  time_t now;
  long usecs;
  xgettime2(&now, &usecs);
  m->current_gmt_offset = gmt_offset_at(now);
  m->rotated_at = now + m->current_gmt_offset;
  set_next_turn(m);
  set_levels(4, 4, 4, 4);
  debug_enabled = false;
  logyear = true;
  flushlogs = false;
  flushlogs_forced = true;
  logstdout = false;
  manager.store(m, std::memory_order_release);
}

void logserver_free(void) {
  if (ovkthread_running() > 0) return;  // threads the shutdown left running still log
  delete manager.exchange(nullptr);
}

void logserver_initvalues_from(const foundation_settings_t *s) {
  foundation_settings_t absent;
  foundation_settings_init(&absent);
  if (!s) s = &absent;
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  kyt::MutexLock guard(m->loglock);
  m->global_rotate_params.store({0, 0, 0});
  set_next_turn(m);
  flushlogs = s->nologserver > 0;
  logyear = s->logyear > 0;
}

void log_setlevels_from(const foundation_settings_t *s, int fromcmd, int first) {
  if (fromcmd && first) return;
  foundation_settings_t absent;
  foundation_settings_init(&absent);
  if (!s) s = &absent;
  const int general = s->debug > 0 ? XLOG_DEBUG2 : static_cast<int>(s->loglevel);
  const int connector = static_cast<int>(setting_or(s->connector_loglevel, general));
  const int dlr = static_cast<int>(setting_or(s->dlr_loglevel, general));
  const int sat = static_cast<int>(setting_or(s->sat_loglevel, general));
  set_levels(general, connector, dlr, sat);
  if (LogManager *m = manager.load(std::memory_order_acquire)) {
    kyt::MutexLock guard(m->loglock);
    debug_enabled =
        general > XLOG_INFO || connector > XLOG_INFO || dlr > XLOG_INFO || sat > XLOG_INFO;
  }
  xlog(XLOG_DEBUG, "%s: loglevels %d/%d/%d/%d\n", __func__, general, connector, dlr, sat);
}

void log_update_rotate_values_from(const foundation_settings_t *s) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  rotate_params_t rp = {0, 1073741824, 10};
  auto parse = [&rp](const char *keyword, const char *text) {
    if (!text || !*text) return;
    const kyt::StackVbuf<64> v(text);
    log_parse_rotate_values(keyword, v.get(), &rp);
  };
  parse("ROTATELOGS", s ? s->rotatelogs : nullptr);
  {
    kyt::MutexLock guard(m->loglock);
    m->global_rotate_params.store(rp);
    set_next_turn(m);
  }
  parse("ROTATELOGS_DEBUG", s ? s->rotatelogs_debug : nullptr);
  kyt::MutexLock guard(m->loglock);
  m->rotate_params_debug.store(rp);
}

// The store readers: the settings they apply, read from the store.
void logserver_initvalues(struct dynconf3_s *store) {
  foundation_settings_t s;
  foundation_settings_load(&s, store);
  logserver_initvalues_from(&s);
  foundation_settings_free(&s);
}

void log_setlevels(struct dynconf3_s *store, int fromcmd, int first) {
  if (fromcmd && first) return;
  foundation_settings_t s;
  foundation_settings_load(&s, store);
  log_setlevels_from(&s, fromcmd, first);
  foundation_settings_free(&s);
}

void log_update_rotate_values(struct dynconf3_s *store) {
  foundation_settings_t s;
  foundation_settings_load(&s, store);
  log_update_rotate_values_from(&s);
  foundation_settings_free(&s);
}

void log_setlevels_fromcmd(int level) { set_levels(level, level, level, sat_loglevel.load()); }

void log_setstdout(int on) { logstdout = on != 0; }

int log_getstdout(void) { return logstdout ? 1 : 0; }

int log_get_xloglevel(void) { return xloglevel.load(std::memory_order_relaxed); }
int log_get_cc_loglevel(void) { return cc_loglevel.load(std::memory_order_relaxed); }
int log_get_dlr_loglevel(void) { return dlr_loglevel.load(std::memory_order_relaxed); }
int log_get_sat_loglevel(void) { return sat_loglevel.load(std::memory_order_relaxed); }

void log_enable_flushlogs(void) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  kyt::MutexLock guard(m->loglock);
  flushlogs_forced = false;
}

void logserver_flush(void) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  xlog(XLOG_DEBUG, "%s: enter\n", __func__);
  time_t now;
  long usecs;
  xgettime2(&now, &usecs);
  std::vector<logqueue_t *> queues;
  {
    kyt::MutexLock guard(m->loglock);
    queues.reserve(m->logqueues.size());
    for (auto &entry : m->logqueues) queues.push_back(entry.second.get());
  }
  // Each file under its own lock only: lines to the other files go on meanwhile.
  for (logqueue_t *q : queues) {
    kyt::MutexLock qguard(q->lock);
    if (now - q->opened_at > kReopenSecs) {
      // Idle: closing lets go of a file that was moved or removed from outside.
      q->close_streams();
    } else {
      if (q->fp) fflush(q->fp);
      if (q->fp2) fflush(q->fp2);
    }
    q->lastflush_at = now;
  }
  {
    kyt::MutexLock guard(m->loglock);
    rotate_bytime(m, now);
  }
  rotate_participants(m);
}

pbuf_t *log_capture(void) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return nullptr;
  kyt::MutexLock guard(m->loglock);
  const pthread_t self = pthread_self();
  for (const Capture &c : m->captures) {
    if (pthread_equal(c.owner, self)) return c.list;  // this thread's capture runs already
  }
  m->captures.push_back({self, pbuf_create(100, 0, nullptr)});
  m->capturing.store(static_cast<int>(m->captures.size()), std::memory_order_release);
  return m->captures.back().list;
}

pbuf_t *log_get_captured(void) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return nullptr;
  kyt::MutexLock guard(m->loglock);
  const pthread_t self = pthread_self();
  for (auto it = m->captures.begin(); it != m->captures.end(); ++it) {
    if (!pthread_equal(it->owner, self)) continue;
    pbuf_t *list = it->list;
    m->captures.erase(it);
    m->capturing.store(static_cast<int>(m->captures.size()), std::memory_order_release);
    return list;
  }
  return nullptr;
}

int getloglevelfromstr(const char *text) {
  if (!text) return -1;
  for (int level = XLOG_DEBUG2; level >= XLOG_CRITICAL; level--) {
    const char *name = levelnames[level];
    size_t n = strcspn(name, " ");
    if (strlen(text) == n && strncmp(text, name, n) == 0) return level;
  }
  return XLOG_WARNING;
}

void xlog_append_escaped(vbuf_t *out, const char *text, int len) {
  if (!out || !text) return;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string_view v(text, len < 0 ? std::strlen(text) : static_cast<size_t>(len));
  size_t start = 0;
  for (size_t i = 0; i < v.size(); i++) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x21 && c != 0x7F && c != '\\') continue;
    vbuf_append2(out, v.data() + start, static_cast<int>(i - start));
    const char esc[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
    vbuf_append2(out, esc, 4);
    start = i + 1;
  }
  vbuf_append2(out, v.data() + start, static_cast<int>(v.size() - start));
}

void log_threadid(char *buffer) {
  if (buffer) *put_thread_hex(buffer) = '\0';
}

int log_gettime(char *buffer, time_t *now) {
  time_t secs;
  long usecs;
  xgettime2(&secs, &usecs);
  bool year;
  {
    LogManager *m = manager.load(std::memory_order_acquire);
    mutex_t *lock = m ? m->loglock : nullptr;
    kyt::MutexLock guard(lock);
    year = logyear.load();
  }
  if (now) *now = secs;
  if (!buffer) return 0;
  return static_cast<int>(format_stamp(buffer, secs, usecs, year)) + 1;
}

void log_lock(void) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (m) mutex_lock(m->loglock);
}

void log_unlock(void) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (m) mutex_unlock(m->loglock);
}

void log_store_rotate_params(rotate_params_t *to, const rotate_params_t *from) {
  if (!to || !from) return;
  std::atomic_ref<int>(to->secs).store(from->secs, std::memory_order_relaxed);
  std::atomic_ref<off_t>(to->size).store(from->size, std::memory_order_relaxed);
  std::atomic_ref<int>(to->count).store(from->count, std::memory_order_relaxed);
}

rotate_params_t log_load_rotate_params(const rotate_params_t *from) {
  if (!from) return {0, 0, 0};
  auto &rp = const_cast<rotate_params_t &>(*from);
  return {std::atomic_ref<int>(rp.secs).load(std::memory_order_relaxed),
          std::atomic_ref<off_t>(rp.size).load(std::memory_order_relaxed),
          std::atomic_ref<int>(rp.count).load(std::memory_order_relaxed)};
}

int log_rotate_register(log_rotate_participant_t participant, void *arg) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m || !participant) return -1;
  kyt::MutexLock guard(m->reglock);
  m->participants.push_back({participant, arg});
  return 0;
}

void log_rotate_unregister(log_rotate_participant_t participant, void *arg) {
  LogManager *m = manager.load(std::memory_order_acquire);
  if (!m) return;
  kyt::MutexLock guard(m->reglock);
  std::erase_if(m->participants,
                [&](const Participant &p) { return p.fn == participant && p.arg == arg; });
}

}  // extern "C"
