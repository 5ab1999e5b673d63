#include "foundation/log.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "plugin/wuxa.h"
#include "support/allocs.h"
#include "support/logfixture.h"
#include "support/timing.h"

namespace {

using kyt::test::LogFixture;

// The calling thread's id as the log writes it: its handle's bytes in memory order.
std::string thread_hex() {
  pthread_t self = pthread_self();
  unsigned char bytes[sizeof self];
  memcpy(bytes, &self, sizeof self);
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

foundation_settings_t settings() {
  foundation_settings_t s;
  foundation_settings_init(&s);
  return s;
}

// As kytd starts: the server subsystem tells the log manager how to read a WUXA client.
const auto wuxa_registered = [] {
  xlog_set_wuxa_reader(wuxa_log_reader);
  return true;
}();

int admit(const void *, int) { return 1; }
int refuse(const void *, int) { return 0; }
// What a connector instance's check does with the default connector level.
int by_connector_level(const void *, int flags) { return (flags & 0xF) <= log_get_cc_loglevel(); }

TEST(Log, EveryFacilityWritesItsLayout) {
  for (bool year : {true, false}) {
    LogFixture log;
    log.set_time(1709640000, 123456);  // 2024-03-05 12:00:00.123456 UTC
    foundation_settings_t s = settings();
    s.logyear = year ? 1 : 0;
    s.loglevel = XLOG_INFO;
    log.apply(s);
    profiling_set_threshold(0);
    const std::string stamp = year ? "2024-03-05 12:00:00.123456 " : "Mar  5 12:00:00.123456 ";
    const std::string tid = "|" + thread_hex() + "| ";
    char wuxa_name[] = "w1";
    wuxa_client_t client = {wuxa_name, XLOG_INFO};

    xlog(XLOG_WARNING, "f: general\n");
    xlog(XLOG_DLR | XLOG_ERROR, "f: dlr\n");
    xlog(XLOG_SAT | XLOG_CRITICAL, "f: sat %d\n", 8);
    xlog(XLOG_QUORIX | XLOG_WARNING, "f: quorix\n");
    xlog(XLOG_PROFILING | XLOG_DEBUG, "f: profiling\n");
    xlog_cb3(nullptr, nullptr, "c1", nullptr, XLOG_CONNECTOR | XLOG_INFO, "f: connector\n");
    xlog_cb3(admit, nullptr, "c1", nullptr, XLOG_PDU | XLOG_INFO, "f: pdu\n");
    xlog_cb2(nullptr, nullptr, "p1", XLOG_PLUGIN | XLOG_ERROR, "f: plugin\n");
    xlog_cb3(nullptr, nullptr, "prof", nullptr, XLOG_DB | XLOG_INFO, "f: db\n");
    xlog_cb3(nullptr, nullptr, "svc", nullptr, XLOG_SERVICE | XLOG_INFO, "f: service\n");
    xlog_wuxa(&client, XLOG_INFO, "f: wuxa\n");
    xlog_group("g1", "f: group\n");
    xlog_throttle("t1", XLOG_INFO, "f: throttle\n");
    xlogconnector(XLOG_CONNECTOR | XLOG_INFO, "c2", nullptr, "event line\n", log.now());

    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {"general",
         {stamp + tid + "WARNING  f: general", stamp + tid + "ERROR    f: dlr",
          stamp + tid + "CRITICAL f: sat 8"}},
        {"quorix", {stamp + tid + "WARNING  f: quorix"}},
        {"profiling", {stamp + tid + "f: profiling"}},
        {"connector.c1", {stamp + "INFO     f: connector"}},
        {"pdu.c1", {stamp + "INFO     f: pdu"}},
        {"plugin.p1", {stamp + "ERROR    f: plugin"}},
        {"db.prof", {stamp + tid + "f: db"}},
        {"service.svc", {stamp + tid + "f: service"}},
        {"wuxa.w1", {stamp + tid + "f: wuxa"}},
        {"group.g1", {stamp + tid + "f: group"}},
        {"throttle.t1", {stamp + tid + "f: throttle"}},
        {"connector.c2", {"event line"}},
    };
    for (const auto &[file, lines] : want) EXPECT_EQ(log.lines(file), lines) << file;
    EXPECT_FALSE(std::filesystem::exists(log.path("debug")));
    profiling_set_threshold(-1);
  }
}

TEST(Log, ThreadIdIsSixteenHexDigitsOfTheHandle) {
  LogFixture log;
  log.set_time(1709640000, 7);
  std::string other;
  std::thread t([&] {
    other = thread_hex();
    xlog(XLOG_ERROR, "f: from another thread\n");
  });
  t.join();
  ASSERT_EQ(other.size(), 16u);
  EXPECT_NE(other, thread_hex());
  EXPECT_EQ(log.lines("general"), std::vector<std::string>{"2024-03-05 12:00:00.000007 |" + other +
                                                           "| ERROR    f: from another thread"});
}

TEST(Log, AdmissionByLevelsAndFacilities) {
  struct Case {
    const char *what;
    long loglevel, cc, dlr, sat;
    bool profiling;
    std::function<void()> call;
    bool general, debug;
    const char *other = nullptr;  // another file that must get the line
  };
  const std::vector<Case> cases = {
      {"debug refused at INFO", 4, -1, -1, -1, false, [] { xlog(XLOG_DEBUG, "f: mark\n"); }, false,
       false},
      {"info at INFO", 4, -1, -1, -1, false, [] { xlog(XLOG_INFO, "f: mark\n"); }, true, false},
      {"debug at DEBUG goes to debug only", 5, -1, -1, -1, false,
       [] { xlog(XLOG_DEBUG, "f: mark\n"); }, false, true},
      {"info at DEBUG goes to both", 5, -1, -1, -1, false, [] { xlog(XLOG_INFO, "f: mark\n"); },
       true, true},
      {"DLR debug by its own level", 4, -1, 5, -1, false,
       [] { xlog(XLOG_DLR | XLOG_DEBUG, "f: mark\n"); }, false, true},
      {"DLR debug2 above its level", 4, -1, 5, -1, false,
       [] { xlog(XLOG_DLR | XLOG_DEBUG2, "f: mark\n"); }, false, false},
      {"SAT info by its own level", 3, -1, -1, 4, false,
       [] { xlog(XLOG_SAT | XLOG_INFO, "f: mark\n"); }, true, false},
      {"general info below WARNING", 3, -1, -1, 4, false, [] { xlog(XLOG_INFO, "f: mark\n"); },
       false, false},
      {"callback admits over the general level", 2, -1, -1, -1, false,
       [] { xlog_cb(admit, nullptr, nullptr, XLOG_INFO, "f: mark\n"); }, true, false},
      {"callback refuses under the general level", 6, -1, -1, -1, false,
       [] { xlog_cb(refuse, nullptr, nullptr, XLOG_ERROR, "f: mark\n"); }, false, false},
      {"callback refuses, DLR level admits", 4, -1, 4, -1, false,
       [] { xlog_cb(refuse, nullptr, nullptr, XLOG_DLR | XLOG_INFO, "f: mark\n"); }, true, false},
      {"connector level DEBUG", 4, 5, -1, -1, false,
       [] { xlog_cb(by_connector_level, nullptr, nullptr, XLOG_DEBUG, "f: mark\n"); }, false, true},
      {"connector level INFO refuses DEBUG", 6, 4, -1, -1, false,
       [] { xlog_cb(by_connector_level, nullptr, nullptr, XLOG_DEBUG, "f: mark\n"); }, false,
       false},
      {"cb2 refused", 6, -1, -1, -1, false,
       [] { xlog_cb2(refuse, nullptr, "p", XLOG_PLUGIN | XLOG_ERROR, "f: mark\n"); }, false, false},
      {"profiling off", 4, -1, -1, -1, false,
       [] { xlog(XLOG_PROFILING | XLOG_DEBUG, "f: mark\n"); }, false, false},
      {"profiling on", 4, -1, -1, -1, true, [] { xlog(XLOG_PROFILING | XLOG_DEBUG, "f: mark\n"); },
       false, false, "profiling"},
      {"wuxa above the client's level", 6, -1, -1, -1, false,
       [] {
         char name[] = "w";
         wuxa_client_t c = {name, XLOG_WARNING};
         xlog_wuxa(&c, XLOG_INFO, "f: mark\n");
       },
       false, false},
      {"wuxa at the client's level", 1, -1, -1, -1, false,
       [] {
         char name[] = "w";
         wuxa_client_t c = {name, XLOG_WARNING};
         xlog_wuxa(&c, XLOG_WARNING, "f: mark\n");
       },
       false, false, "wuxa.w"},
  };
  for (const Case &c : cases) {
    LogFixture log;
    foundation_settings_t s = settings();
    s.loglevel = c.loglevel;
    if (c.cc >= 0) s.connector_loglevel = c.cc;
    if (c.dlr >= 0) s.dlr_loglevel = c.dlr;
    if (c.sat >= 0) s.sat_loglevel = c.sat;
    log.apply(s);
    profiling_set_threshold(c.profiling ? 0 : -1);
    c.call();
    EXPECT_EQ(contains(log.content("general"), "f: mark"), c.general) << c.what;
    EXPECT_EQ(contains(log.content("debug"), "f: mark"), c.debug) << c.what;
    if (c.other) {
      EXPECT_TRUE(contains(log.content(c.other), "f: mark")) << c.what;
    }
    profiling_set_threshold(-1);
  }
}

TEST(Log, DebugLineSwitchesTheDebugFileOnUntilLevelsAreApplied) {
  LogFixture log;
  foundation_settings_t s = settings();
  s.loglevel = XLOG_INFO;
  log.apply(s);
  xlog(XLOG_INFO, "f: before\n");
  xlog_cb(admit, nullptr, nullptr, XLOG_DEBUG, "f: admitted by a connector\n");
  xlog(XLOG_INFO, "f: while on\n");
  log_setlevels_from(&s, 0, 0);
  xlog(XLOG_INFO, "f: after\n");
  const std::string debug = log.content("debug");
  EXPECT_FALSE(contains(debug, "f: before"));
  EXPECT_TRUE(contains(debug, "f: admitted by a connector"));
  EXPECT_TRUE(contains(debug, "f: while on"));
  EXPECT_FALSE(contains(debug, "f: after"));
  EXPECT_EQ(log.lines("general").size(), 3u);
}

TEST(Log, LevelSevenHasNoLevelName) {
  LogFixture log;
  xlog_cb2(nullptr, nullptr, nullptr, 0x07, "f: seven\n");
  const std::vector<std::string> lines = log.lines("debug");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(27), "|" + thread_hex() + "| f: seven");
}

TEST(Log, CaptureCollectsWarningsAndWorseWithoutPrefix) {
  LogFixture log;
  xlog(XLOG_ERROR, "f: before capture\n");
  pbuf_t *list = log_capture();
  ASSERT_NE(list, nullptr);
  char name[] = "w";
  wuxa_client_t client = {name, XLOG_DEBUG2};
  xlog(XLOG_WARNING, "f: warning %d\n", 1);
  xlog(XLOG_INFO, "f: info\n");
  xlog(XLOG_DLR | XLOG_ERROR, "f: dlr error\n");
  std::thread([] { xlog(XLOG_FATAL, "f: fatal elsewhere\n"); }).join();
  xlog_wuxa(&client, XLOG_CRITICAL, "f: wuxa critical\n");
  xlog_throttle("t", XLOG_ERROR, "f: throttle error\n");
  xlog_group("g", "f: group\n");
  xlogconnector(XLOG_CONNECTOR | XLOG_ERROR, "c", nullptr, "event\n", log.now());
  pbuf_t *got = log_get_captured();
  xlog(XLOG_ERROR, "f: after capture\n");
  ASSERT_EQ(got, list);
  std::vector<std::string> texts;
  for (int i = 0; i < pbuf_size(got); i++)
    texts.emplace_back(static_cast<char *>(pbuf_getat(got, i)));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"f: warning 1\n", "f: dlr error\n", "f: fatal elsewhere\n",
                                      "f: wuxa critical\n", "f: throttle error\n"}));
  pbuf_free(got);
  EXPECT_EQ(log_get_captured(), nullptr);
}

TEST(Log, FilesAreOwnerOnlyCloseOnExecAndRecreatedAfterRemoval) {
  const mode_t old = umask(0);
  LogFixture log;
  xlog(XLOG_INFO, "f: one\n");
  struct stat st;
  ASSERT_EQ(stat(log.path("general").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool found = false;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) != log.path("general")) continue;
    found = true;
    EXPECT_TRUE(fcntl(std::stoi(fd.path().filename()), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
  umask(old);

  // Within 5 seconds the open stream keeps writing to the removed file; after that the file is
  // created anew.
  unlink(log.path("general").c_str());
  log.advance(3);
  xlog(XLOG_INFO, "f: lost\n");
  EXPECT_FALSE(std::filesystem::exists(log.path("general")));
  log.advance(6);
  xlog(XLOG_INFO, "f: two\n");
  const std::vector<std::string> lines = log.lines("general");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "f: two"));
}

// The descriptors this process holds open on `path` (also after the file was removed).
int open_descriptors(const std::string &path) {
  int n = 0;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target == path || target == path + " (deleted)") n++;
  }
  return n;
}

// A file that gets no more lines is closed by the flush once it has been idle for 5 seconds, so
// that a file removed from outside does not keep its descriptor (and its disk space) forever.
TEST(Log, FlushClosesIdleFiles) {
  LogFixture log;
  xlog_cb3(nullptr, nullptr, "quiet", nullptr, XLOG_CONNECTOR | XLOG_INFO, "f: last line\n");
  xlog(XLOG_INFO, "f: general\n");
  const std::string path = log.path("connector.quiet");
  ASSERT_EQ(open_descriptors(path), 1);
  unlink(path.c_str());
  log.advance(5);
  logserver_flush();
  EXPECT_EQ(open_descriptors(path), 1) << "used within 5 seconds: kept";
  log.advance(1);
  logserver_flush();
  EXPECT_EQ(open_descriptors(path), 0);
  EXPECT_EQ(open_descriptors(log.path("general")), 0);
  xlog_cb3(nullptr, nullptr, "quiet", nullptr, XLOG_CONNECTOR | XLOG_INFO, "f: again\n");
  EXPECT_EQ(log.lines("connector.quiet").size(), 1u);
}

// Two captures at once (a DORV reload and an administration request): each gets its own list,
// with the lines of every thread from its start to its end, and ending one leaves the other on.
TEST(Log, SimultaneousCapturesKeepTheirOwnLists) {
  LogFixture log;
  pbuf_t *first = log_capture();
  xlog(XLOG_ERROR, "f: one\n");
  std::promise<void> started, go_on;
  pbuf_t *second = nullptr;
  std::vector<std::string> second_texts;
  std::thread other([&] {
    second = log_capture();
    EXPECT_EQ(log_capture(), second) << "a thread's second call keeps its capture";
    started.set_value();
    go_on.get_future().wait();
    pbuf_t *got = log_get_captured();
    EXPECT_EQ(got, second);
    for (int i = 0; i < pbuf_size(got); i++) {
      second_texts.emplace_back(static_cast<char *>(pbuf_getat(got, i)));
    }
    pbuf_free(got);
  });
  started.get_future().wait();
  EXPECT_NE(first, second);
  xlog(XLOG_WARNING, "f: two\n");
  EXPECT_EQ(kyt::test::captured_texts(), (std::vector<std::string>{"f: one\n", "f: two\n"}));
  xlog(XLOG_ERROR, "f: three\n");
  go_on.set_value();
  other.join();
  EXPECT_EQ(second_texts, (std::vector<std::string>{"f: two\n", "f: three\n"}));
  EXPECT_EQ(log_get_captured(), nullptr);
}

// A line whose file cannot be written yet (here a FIFO nobody reads, whose open blocks) holds up
// the lines of that file only: the global lock is not held while a line waits for its file.
TEST(Log, AStuckFileDoesNotStopOtherFiles) {
  LogFixture log;
  xlog(XLOG_INFO, "f: the log directory exists\n");
  const std::string fifo = log.path("connector.stuck");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each thread in turn, once the one before sleeps: the writer in the FIFO's open, the others on
  // the file's lock.
  const auto asleep = [](std::atomic<pid_t> &tid) {
    return kyt::test::eventually([&] { return tid != 0 && kyt::test::thread_sleeps(tid); });
  };
  std::atomic<pid_t> ids[3] = {0, 0, 0};
  auto stuck = [&ids](int i) {
    ids[i] = kyt::test::thread_id();
    xlog_cb3(nullptr, nullptr, "stuck", nullptr, XLOG_CONNECTOR | XLOG_INFO, "f: stuck\n");
  };
  std::thread writer(stuck, 0);
  EXPECT_TRUE(asleep(ids[0]));
  std::thread waiter(stuck, 1);  // waits for the file's lock
  EXPECT_TRUE(asleep(ids[1]));
  std::thread flusher([&ids] {  // so does the flush
    ids[2] = kyt::test::thread_id();
    logserver_flush();
  });
  EXPECT_TRUE(asleep(ids[2]));
  std::atomic<bool> done{false};
  std::thread others([&done] {
    xlog(XLOG_INFO, "f: general goes on\n");
    xlog_cb3(nullptr, nullptr, "free", nullptr, XLOG_CONNECTOR | XLOG_INFO, "f: free\n");
    done = true;
  });
  EXPECT_TRUE(kyt::test::eventually([&] { return done.load(); }))
      << "lines to other files waited for the stuck one";
  const int reader = open(fifo.c_str(), O_RDONLY);  // lets the stuck lines through
  writer.join();
  waiter.join();
  flusher.join();
  others.join();
  close(reader);
  EXPECT_TRUE(contains(log.content("general"), "f: general goes on"));
  EXPECT_EQ(log.lines("connector.free").size(), 1u);
}

// Fork handlers of the test's own. Handlers added later prepare first and finish last: the
// test's prepare runs before the log manager's, its parent handler after the manager's.
std::atomic<bool> fork_begun{false}, fork_done{false};

void note_fork() { fork_begun = true; }
void note_forked() { fork_done = true; }

// Whether thread `tid` of this process waits in system call `nr`. Allocates nothing: it runs while
// a fork is under way.
bool in_syscall(pid_t tid, long nr) {
  char path[64], call[32] = "", want[24];
  snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", static_cast<long>(tid));
  snprintf(want, sizeof want, "%ld ", nr);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, call, sizeof call - 1);
  close(fd);
  return n > 0 && strncmp(call, want, strlen(want)) == 0;
}

// A rotation participant still naming its files as the fork begins: it goes on until the fork is
// over, or until the forking thread waits for a lock (for the rotation lock it holds).
std::atomic<bool> naming{false};
std::atomic<pid_t> forking_thread{0};

void slow_participant(void *, log_rotate_file_t, void *) {
  naming = true;
  kyt::test::eventually([] {
    return fork_done.load() || (fork_begun.load() && in_syscall(forking_thread, SYS_futex));
  });
}

void no_participant(void *, log_rotate_file_t, void *) {}

// A fork while other threads hold the log manager's locks: the child can log, flush and register
// a participant (the fork waits until the locks are free) instead of hanging on a lock that
// nobody in it will release. First the locks of lines, the global lock and a file's (a writer
// waiting for its FIFO's reader), let go once the fork has begun; then the rotation lock, held
// by a participant naming its files.
TEST(Log, ForkedChildCanLog) {
  LogFixture log;  // the manager's fork handlers are in place: ours come after them
  static std::once_flag noted;
  std::call_once(noted, [] { pthread_atfork(note_fork, note_forked, nullptr); });
  forking_thread = static_cast<pid_t>(syscall(SYS_gettid));
  foundation_settings_t s = settings();
  s.rotatelogs = const_cast<char *>("1h");
  log.apply(s);
  xlog(XLOG_INFO, "f: the log directory exists\n");
  // The child logs, also to the file of `name`, flushes and registers a participant.
  const auto fork_and_log = [&](const char *why, const char *name) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(5);  // a child that hangs on a lock dies of the alarm
      xlog(XLOG_INFO, "f: from the child\n");
      xlog_cb3(nullptr, nullptr, name, nullptr, XLOG_CONNECTOR | XLOG_INFO, "f: child\n");
      logserver_flush();
      log_rotate_register(no_participant, nullptr);
      log_rotate_unregister(no_participant, nullptr);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why << ": status " << status;
  };

  fork_begun = fork_done = false;
  const std::string fifo = log.path("connector.slow");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> writer{0};
  // The threads that hold the locks stay until the fork is over: a thread of the parent that
  // ended unjoined would pass for a leak in the child.
  const auto stay = [] { kyt::test::eventually([] { return fork_done.load(); }); };
  std::thread file([&] {  // holds the slow file's lock until the reader below opens it
    writer = static_cast<pid_t>(syscall(SYS_gettid));
    xlog_cb3(nullptr, nullptr, "slow", nullptr, XLOG_CONNECTOR | XLOG_INFO, "f: slow\n");
    stay();
  });
  ASSERT_TRUE(kyt::test::eventually([&] { return writer != 0 && in_syscall(writer, SYS_openat); }));
  std::thread reader([&] {
    kyt::test::eventually([] { return fork_begun.load(); });
    const int fd = open(fifo.c_str(), O_RDONLY);
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  });
  std::atomic<bool> locked{false};
  std::thread global([&] {
    log_lock();
    locked = true;
    kyt::test::eventually([] { return fork_begun.load(); });
    log_unlock();
    stay();
  });
  ASSERT_TRUE(kyt::test::eventually([&] { return locked.load(); }));
  fork_and_log("the locks of lines", "slow");
  global.join();
  file.join();

  fork_begun = fork_done = false;
  ASSERT_EQ(log_rotate_register(slow_participant, nullptr), 0);
  log.advance(3600);
  xlog(XLOG_INFO, "f: the hour turned\n");  // the participants' turn comes with the next flush
  std::thread flusher([&] {
    logserver_flush();
    stay();
  });
  ASSERT_TRUE(kyt::test::eventually([] { return naming.load(); }));
  fork_and_log("the rotation lock", "other");  // the FIFO has no reader by now
  flusher.join();
  log_rotate_unregister(slow_participant, nullptr);

  logserver_free();  // closes the FIFO: the reader sees its end
  reader.join();
  logserver_alloc();
  EXPECT_TRUE(contains(log.content("general"), "f: from the child"));
}

// Once its file is open, a line allocates nothing: the file is found by the caller's name as it
// stands, whether the thread remembers it or looks it up among all files (twelve files in turn are
// more than a thread remembers), and the line is built on the stack.
TEST(Log, LinesToOpenFilesAllocateNothing) {
  LogFixture log;
  std::vector<std::string> names;
  for (int i = 0; i < 12; i++) names.push_back("smpp-operator-a-" + std::to_string(i));
  auto lines = [&] {
    xlog(XLOG_WARNING, "f: general %d\n", 1);
    for (const std::string &name : names) {
      xlog_cb3(nullptr, nullptr, name.c_str(), nullptr, XLOG_CONNECTOR | XLOG_INFO,
               "f: submit_sm_resp seq=%d status=%d\n", 7, 0);
      xlog_cb3(nullptr, nullptr, name.c_str(), nullptr, XLOG_PDU | XLOG_INFO, "f: pdu %s\n",
               "submit_sm");
    }
  };
  lines();  // opens the files
  int made = 0;
  {
    kyt::test::ThreadAllocations count;
    lines();
    made = count.count();
  }
  EXPECT_EQ(made, 0);
  EXPECT_EQ(log.lines("pdu.smpp-operator-a-11").size(), 2u);
}

// Every log call leaves errno as it found it: also the first line, which makes the log directory
// and opens the files, an admission check that fails a system call of its own, and a summary
// whose first occurrence goes through a connector's log function.
TEST(Log, EveryLogCallKeepsErrno) {
  const xlog_callback_t failing_check = [](const void *, int) {
    errno = EBADF;
    return 1;
  };
  char name[] = "w";
  const wuxa_client_t client = {name, XLOG_DEBUG2};
  const std::vector<std::pair<const char *, std::function<void()>>> calls = {
      {"xlog", [] { xlog(XLOG_ERROR, "f: %s\n", std::string(3000, 'x').c_str()); }},
      {"xlog_cb", [&] { xlog_cb(failing_check, nullptr, nullptr, XLOG_ERROR, "f: cb\n"); }},
      {"xlog_cb2", [&] { xlog_cb2(failing_check, nullptr, "p", XLOG_PLUGIN, "f: cb2\n"); }},
      {"xlog_cb3", [&] { xlog_cb3(failing_check, nullptr, "d", nullptr, XLOG_DB, "f: cb3\n"); }},
      {"xlogconnector", [] { xlogconnector(XLOG_CONNECTOR, "c", nullptr, "event\n", 1); }},
      {"xlog_group", [] { xlog_group("g", "f: group\n"); }},
      {"xlog_wuxa", [&] { xlog_wuxa(&client, XLOG_ERROR, "f: wuxa\n"); }},
      {"xlog_throttle", [] { xlog_throttle("t", XLOG_ERROR, "f: throttle\n"); }},
      {"periodic_entry",
       [] {
         periodic_set_instance_log([](struct connectorchild_s *, int, const char *text) {
           errno = EBADF;
           xlog(XLOG_ERROR, "%s\n", text);
         });
         periodic_init();
         const kyt::Vbuf text("f: summary");
         periodic_entry(reinterpret_cast<struct connectorchild_s *>(1), XLOG_GENERAL, text.get());
         periodic_clear();
         periodic_set_instance_log(nullptr);
       }},
  };
  for (const auto &[what, call] : calls) {
    LogFixture log;
    // A log directory that does not exist yet: the first line makes it.
    logserver_free();
    setenv("KYTLOGDIR", (log.dir() + "/new").c_str(), 1);
    logserver_alloc();
    errno = EHOSTUNREACH;
    call();
    EXPECT_EQ(errno, EHOSTUNREACH) << what;
    EXPECT_TRUE(std::filesystem::exists(log.dir() + "/new")) << what;
  }
}

TEST(Log, LinesAreBufferedOnceStartUpEndsUnlessNologserver) {
  LogFixture log;
  xlog(XLOG_INFO, "f: start-up\n");
  EXPECT_TRUE(contains(log.content("general"), "f: start-up"));
  log_enable_flushlogs();
  xlog(XLOG_INFO, "f: buffered\n");
  EXPECT_FALSE(contains(log.content("general"), "f: buffered"));
  logserver_flush();
  EXPECT_TRUE(contains(log.content("general"), "f: buffered"));

  foundation_settings_t s = settings();
  s.nologserver = 1;
  log.apply(s);
  xlog(XLOG_INFO, "f: flushed\n");
  EXPECT_TRUE(contains(log.content("general"), "f: flushed"));
}

TEST(Log, LongMessagesAndStdoutCopy) {
  LogFixture log;
  const std::string big(5000, 'x');
  testing::internal::CaptureStdout();
  log_setstdout(1);
  xlog(XLOG_INFO, "f: %s\n", big.c_str());
  log_setstdout(0);
  xlog(XLOG_INFO, "f: quiet\n");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "INFO     f: " + big + "\n"));
  EXPECT_FALSE(contains(out, "quiet"));
  EXPECT_TRUE(contains(log.content("general"), "f: " + big + "\n"));
}

TEST(Log, LogDirectoryChoiceAndUnusableDirectories) {
  kyt::test::TempDir tmp;
  kyt::test::write_file(tmp.file("plain"), "");
  struct Case {
    const char *kytlogdir;  // relative to tmp unless absolute-marked
    bool absolute;
    std::string file;   // where "general" must appear, empty: nowhere
    std::string error;  // expected on standard error
  } cases[] = {
      {nullptr, false, tmp.file("log/general"), ""},
      {"logs", false, tmp.file("logs/general"), ""},
      {"abs", true, tmp.file("abs/general"), ""},
      {"missing/log", true, "", "Can't create log directory `" + tmp.file("missing/log") + "'"},
      {"plain", true, "", "Can't create files in the log directory `" + tmp.file("plain") + "'"},
  };
  setenv("KYTDIR", tmp.path().c_str(), 1);
  for (const Case &c : cases) {
    if (!c.kytlogdir) {
      unsetenv("KYTLOGDIR");
    } else {
      setenv("KYTLOGDIR", c.absolute ? tmp.file(c.kytlogdir).c_str() : c.kytlogdir, 1);
    }
    testing::internal::CaptureStderr();
    logserver_alloc();
    xlog(XLOG_ERROR, "f: where\n");
    xlog(XLOG_ERROR, "f: where again\n");
    logserver_free();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.file.empty()) {
      EXPECT_TRUE(contains(err, c.error)) << err;
      EXPECT_EQ(err.find(c.error), err.rfind(c.error)) << "reported once";
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(kyt::test::read_file(c.file).size() > 0, true) << c.file;
      struct stat st;
      ASSERT_EQ(stat(std::filesystem::path(c.file).parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  unsetenv("KYTDIR");
  unsetenv("KYTLOGDIR");
}

TEST(Log, LevelNamesAndTimeStamp) {
  const std::pair<const char *, int> names[] = {
      {"DEBUG2", 6},   {"DEBUG", 5}, {"INFO", 4},  {"WARNING", 3}, {"ERROR", 2},
      {"CRITICAL", 1}, {"FATAL", 3}, {"debug", 3}, {"5", 3},       {"", 3}};
  for (const auto &[text, level] : names) EXPECT_EQ(getloglevelfromstr(text), level) << text;
  EXPECT_EQ(getloglevelfromstr(nullptr), -1);

  LogFixture log;
  log.set_time(1709640000, 42);
  char buf[27];
  time_t now = 0;
  EXPECT_EQ(log_gettime(buf, &now), 27);
  EXPECT_STREQ(buf, "2024-03-05 12:00:00.000042");
  EXPECT_EQ(now, 1709640000);
  foundation_settings_t s = settings();
  s.logyear = 0;
  log.apply(s);
  EXPECT_EQ(log_gettime(buf, nullptr), 23);
  EXPECT_STREQ(buf, "Mar  5 12:00:00.000042");
}

TEST(Log, EntryPointsDoNothingWithoutTheManager) {
  xlog(XLOG_FATAL, "f: nowhere\n");
  xlog_group("g", "f: nowhere\n");
  xlogconnector(XLOG_CONNECTOR, "c", nullptr, "nowhere\n", 0);
  logserver_flush();
  EXPECT_EQ(log_capture(), nullptr);
  EXPECT_EQ(log_rotate_register([](void *, log_rotate_file_t, void *) {}, nullptr), -1);
}

// Many threads into shared and private files while levels change and a capture runs: every line
// arrives whole, in its file.
TEST(Log, ConcurrentWritersKeepLinesWhole) {
  LogFixture log;
  constexpr int kThreads = 8, kLines = 300;
  log_capture();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      const std::string name = "n" + std::to_string(t);
      for (int i = 0; i < kLines; i++) {
        xlog(XLOG_WARNING, "f: thread %d line %d\n", t, i);
        xlog_cb3(nullptr, nullptr, name.c_str(), nullptr, XLOG_PDU | XLOG_INFO, "f: line %d\n", i);
      }
    });
  }
  threads.emplace_back([] {
    foundation_settings_t s = settings();
    for (int i = 0; i < 50; i++) {
      s.loglevel = 3 + i % 2;
      log_setlevels_from(&s, 0, 0);
      logserver_flush();
    }
  });
  for (auto &th : threads) th.join();
  pbuf_t *captured = log_get_captured();
  EXPECT_EQ(pbuf_size(captured), kThreads * kLines);
  pbuf_free(captured);
  const std::vector<std::string> lines = log.lines("general");
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string &l : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(l.compare(0, 28, "2024-03-05 12:00:00.000000 |"), 0) << l;
    ASSERT_EQ(sscanf(l.c_str() + 46, "WARNING  f: thread %d line %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]++) << "the lines of one thread keep their order";
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(log.lines("pdu.n" + std::to_string(t)).size(), static_cast<size_t>(kLines));
  }
}

}  // namespace
