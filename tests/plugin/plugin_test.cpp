// Plug-ins: the registry read from PLUGIN sections, calls through worker threads and state pools,
// the reload signal, the stop, the library opener and the exported C interface. The plug-in is
// the C11 test library of tests/support (testplugin.c), loaded by this program, which exports
// the server's C interface as kytd does.
#include "plugin/plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "message/queuetype.h"
#include "plugin/dll.h"
#include "plugin/pluginpriv.h"
#include "support/connectorfixture.h"
#include "support/kytdfixture.h"
#include "support/tempdir.h"

namespace {

using kyt::test::TempDir;

const std::string kDir = KYT_TEST_PLUGIN_DIR;
const std::string kLib = kDir + "/testplugin.so";
const std::string kLib2 = kDir + "/testplugin2.so";
const std::string kLibSend = kDir + "/testplugin_send.so";
const std::string kLibHidden = kDir + "/testplugin_hidden.so";

enum { kCreate, kDestroy, kThreadStart, kThreadStop, kReload, kCalls, kSlots };

// The test library's own counters (shared by every section that loads it).
struct Lib {
  void *h = dlopen(kLib.c_str(), RTLD_NOW | RTLD_GLOBAL);
  Lib() { reset(); }
  ~Lib() { dlclose(h); }
  template <class F>
  F fn(const char *name) const {
    return reinterpret_cast<F>(dlsym(h, name));
  }
  std::vector<int> counts() const {
    std::vector<int> out(kSlots);
    fn<void (*)(int *, int)>("testplugin_counts")(out.data(), kSlots);
    return out;
  }
  int count(int slot) const { return counts()[slot]; }
  std::vector<int> order() const {
    std::vector<int> out(64);
    const int n = fn<int (*)(int *, int)>("testplugin_order")(out.data(), 64);
    out.resize(n < 64 ? n : 64);
    return out;
  }
  void reset() const { fn<void (*)()>("testplugin_reset")(); }
};

using kyt::test::eventually;

class Plugins : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    // Waits of 20 ms: PLUGIN_TIMEOUT=N then means N * 20 ms.
    plugin_set_timing(20, 5, 1, 3000, 300);
  }
  void TearDown() override {
    plugin_stop_all();
    plugin_shutdown();
    http_plugin_set_script(nullptr);
    for (dynconf3_t *s : stores) dynconf3_discard(s);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    plugin_set_timing(1000, 100, 10, 45000, 300);
    ovkthread_joinzombies();
    ConnectorFixture::TearDown();
  }

  // Reads server.cfg holding `text`, then creates and starts the plug-ins: the result of
  // plugin_createall (plugins_start runs only after 0).
  int load(const std::string &text) {
    std::ofstream(dir.file("server.cfg")) << text;
    dynconf3_t *store = dynconf3_new();
    if (!store) return -99;
    stores.push_back(store);
    const int rc = plugin_createall(store);
    if (rc == 0) {
      EXPECT_EQ(plugins_start(store), 0);
    }
    return rc;
  }

  static std::string section(const std::string &name, const std::string &body) {
    return "PLUGIN " + name + " <\n" + body + ">\n";
  }
  static std::string library(const std::string &name, const std::string &config,
                             const std::string &more = "", const std::string &lib = kLib) {
    return section(name, "LIBRARY=" + lib + "\nCONFIG=" + config + "\n" + more);
  }

  // One call of `function` with value1 and value2 set; *response (when given) gets the answer.
  static int call(const char *name, int function, int value1 = 0, int value2 = 0,
                  pluginresponse_t **response = nullptr, QE *qe = nullptr) {
    pluginrequest_t *r = pluginrequest_create();
    r->function = function;
    r->value1 = value1;
    r->value2 = value2;
    r->qe = qe;
    return plugin_call(plugin_find(name), r, response);
  }

  std::string not_a_library() {
    std::ofstream(dir.file("nothing.so")) << "not a library\n";
    return dir.file("nothing.so");
  }

  static int threads(const char *name) {
    pluginq_t *q = plugin_find(name)->queue;
    kyt::MutexLock g(q->lock);
    return pbuf_size(q->threads);
  }
  static size_t queued(const char *name) {
    pluginq_t *q = plugin_find(name)->queue;
    std::lock_guard g(q->queue->m);
    return q->queue->jobs.size();
  }

  TempDir dir;
  std::vector<dynconf3_t *> stores;
  Lib lib;
};

TEST_F(Plugins, FunctionNames) {
  const struct {
    int no;
    const char *name;
    int back;  // plugin_function_no of the name
  } rows[] = {
      {0, "unknown", -1},
      {1, "before_receive", 1},
      {5, "route", 5},
      {7, "after_reload", 7},
      {8, "before_dlr", -1},
      {10, "destroy_config", 10},
      {11, "unknown", -1},
      {19, "unknown", -1},
      {20, "db_init", -1},
      {25, "db_appendid", -1},
      {26, "driver_init", 26},
      {31, "unknown", -1},
      {32, "driver_set_message_status", 32},
      {36, "transport_write", 35},
      {38, "transport_read", 37},
      {39, "url_handler", 39},
      {40, "unknown", -1},
      {-1, "unknown", -1},
  };
  for (const auto &r : rows) {
    EXPECT_STREQ(plugin_function_name(r.no), r.name) << r.no;
    if (std::string(r.name) != "unknown") {
      EXPECT_EQ(plugin_function_no(r.name, -1), r.back);
    }
  }
  EXPECT_EQ(plugin_function_no("routexyz", 5), 5) << "compared over the given length";
  EXPECT_EQ(plugin_function_no("rout", -1), -1) << "a prefix is not a name";
}

// Every row is a call on a plug-in of one configuration; the comment says what it shows.
TEST_F(Plugins, CallTable) {
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("send", "result=9", "", kLibSend) +
                 library("none", "result=9", "INSTANCES=0\n") +
                 section("web", "URL=http://127.0.0.1:9/p\nINSTANCES=0\n") +
                 library("o100", "result=3;errorcode=5", "OFFSET=100\n") +
                 library("o100zero", "result=0;errorcode=0", "OFFSET=100\n") +
                 library("o100neg", "result=-1;errorcode=-1", "OFFSET=100\n") +
                 library("o1000", "result=7", "OFFSET=1000\n") +
                 library("missing", "", "", not_a_library())),
            0);
  const struct {
    const char *plugin;
    int function;
    int result;
    int errorcode;  // -99: no response expected
    const char *why;
  } rows[] = {
      {"send", PLUGIN_BEFORE_RECEIVE, 0, -99, "entry missing: passes, nothing called"},
      {"send", PLUGIN_BEFORE_SEND, 9, 0, "the one entry the library has"},
      {"none", PLUGIN_BEFORE_SEND, 0, -99, "INSTANCES 0 with LIBRARY: no kind, passes"},
      {"web", PLUGIN_BEFORE_SEND, 17, -99, "INSTANCES 0 with URL: no instances"},
      {"o100", PLUGIN_BEFORE_SEND, 103, 205, "OFFSET once on the result, twice on the code"},
      {"o100zero", PLUGIN_BEFORE_SEND, 0, 0, "zero stays"},
      {"o100neg", PLUGIN_BEFORE_SEND, -1, -1, "negative values stay"},
      {"o1000", PLUGIN_ROUTE, 1007, 0, "7 with OFFSET 1000"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    const int before = lib.count(kCalls);
    pluginresponse_t *resp = nullptr;
    EXPECT_EQ(call(r.plugin, r.function, 0, 0, &resp), r.result);
    if (r.errorcode == -99) {
      EXPECT_EQ(resp, nullptr);
      if (r.result == 0) {
        EXPECT_EQ(lib.count(kCalls), before);
      }
    } else {
      ASSERT_NE(resp, nullptr);
      EXPECT_EQ(resp->result, r.result);
      EXPECT_EQ(resp->errorcode, r.errorcode);
    }
    pluginresponse_free(resp);
  }
  EXPECT_EQ(plugin_find("missing"), nullptr) << "an unopenable library leaves the registry";
  EXPECT_EQ(count("plugin missing left out"), 1u);
  // pluginconfig_have of a library exporting before_send alone (with its configuration object).
  http_pluginconfig_t *send = plugin_find("send");
  for (int f = 0; f <= 40; f++) {
    EXPECT_EQ(pluginconfig_have(send, f), f == 2 || f == 9 || f == 10 ? 1 : 0) << f;
  }
  EXPECT_EQ(pluginconfig_have(plugin_find("none"), 3), 1) << "no kind: every function up to 25";
  EXPECT_EQ(pluginconfig_have(plugin_find("none"), 26), 0);
  EXPECT_EQ(count("which has no instances"), 1u);
  // PLUGIN_TIMEOUT 0: only a last look, too early for any answer. The worker frees request and
  // response once it is done.
  ASSERT_EQ(load("PLUGIN_TIMEOUT=0\n" + library("slow", "result=1;delay_ms=200")), 0);
  EXPECT_EQ(call("slow", PLUGIN_BEFORE_SEND), 17);
  EXPECT_TRUE(eventually([&] { return count("caller timedout, destroying") >= 1; }));
}

// A library built with hidden visibility and no entry marked KYT_PLUGIN_EXPORT exports nothing a
// plug-in is called through: every call would pass unseen, a filter would let everything by. It
// is refused when loaded, with an ERROR, and left out like a library that cannot be opened.
TEST_F(Plugins, ALibraryExportingNoEntryIsRefused) {
  ASSERT_EQ(load(library("filter", "result=10", "", kLibHidden) + library("marked", "result=10")),
            0);
  EXPECT_EQ(plugin_find("filter"), nullptr);
  EXPECT_EQ(count("http_pluginconfig_open: library `" + kLibHidden +
                  "' exports none of the plug-in entries"),
            1u);
  EXPECT_EQ(count("plugin filter left out"), 1u);
  EXPECT_EQ(call("marked", PLUGIN_BEFORE_RECEIVE), 10) << "the same code with its entries marked";
}

TEST_F(Plugins, PerlWithoutServerFailsTheLoad) {
  std::ofstream(dir.file("x.pl")) << "1;\n";
  EXPECT_EQ(load(section("perl", "LIBRARY=" + dir.file("x.pl") + "\n")), -1);
  EXPECT_EQ(count("requires PERL_SERVER to be set"), 1u);
}

TEST_F(Plugins, RemovedSectionStaysCallable) {
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "result=4")), 0);
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n"), 0);
  EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND), 4);
  EXPECT_EQ(lib.count(kCreate), 1) << "create_config is not asked again";
}

// One worker takes jobs in the order they came; a caller that gives up gets 17 while the worker
// still works on its entry, which stays valid; a job whose caller left before it ran never runs.
TEST_F(Plugins, WorkerOrderTimeoutsAndAbandonedJobs) {
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "result=1;option=22:late")), 0);
  std::vector<std::thread> callers;
  std::atomic<pid_t> first{0};
  callers.emplace_back([&first] {  // occupies the worker
    first = kyt::test::thread_id();
    call("p", PLUGIN_BEFORE_SEND, 100, 300);
  });
  // The first caller waits for its answer, its job taken from the list by the worker.
  ASSERT_TRUE(eventually([&] {
    return first && kyt::test::thread_sleeps(first) && lib.count(kCalls) == 0 && queued("p") == 0;
  }));
  for (int i = 0; i < 4; i++) {
    callers.emplace_back([i] { EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND, i, -1), 1); });
    ASSERT_TRUE(eventually([&] { return queued("p") == static_cast<size_t>(i + 1); }));
  }
  for (auto &t : callers) t.join();
  EXPECT_EQ(lib.order(), (std::vector<int>{100, 0, 1, 2, 3})) << "first in, first out";

  // PLUGIN_TIMEOUT 3: 60 ms. The entry is the caller's only reference, dropped at once.
  ASSERT_EQ(load("PLUGIN_TIMEOUT=3\n" + library("p", "result=1;option=22:late")), 0);
  lib.reset();
  QE *qe = qe_create();
  pluginresponse_t *resp = nullptr;
  EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND, 1, 300, &resp, qe), 17);
  EXPECT_EQ(resp, nullptr);
  qe_free0(qe);  // the worker's reference keeps it until the plug-in is done with it
  EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND, 2, -1), 17) << "queued behind, abandoned";
  ASSERT_TRUE(eventually([&] { return count("caller timedout, destroying") >= 2; }));
  EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND, 3, -1), 1) << "the next job is served normally";
  EXPECT_EQ(lib.order(), (std::vector<int>{1, 3})) << "the abandoned job never ran";
  EXPECT_GE(count("caller timedout, destroying the request and response objects"), 2u);
  EXPECT_EQ(count("didn't return properly!"), 2u);
}

TEST_F(Plugins, TimelyAnswerCopiesBackTextAndReport) {
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "mcc=244")), 0);
  dlrinfo_t *dlr = dlrinfo_create();
  vbuf_append(&dlr->sourceaddr, "123");
  pluginrequest_t *r = pluginrequest_create();
  r->function = PLUGIN_BEFORE_DLR;
  r->dlrinfo = dlr;
  EXPECT_EQ(plugin_call(plugin_find("p"), r, nullptr), 0);
  EXPECT_STREQ(vbuf_tostring(&dlr->mcc), "244");
  dlrinfo_free(dlr);
}

// INSTANCES lowered by a refresh ends the surplus workers after their jobs; raised, it starts
// them again. create_config runs once; every worker runs after_reload once per start or refresh
// before its next job; thread states come in pairs.
TEST_F(Plugins, InstancesFollowRefreshes) {
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "result=2", "INSTANCES=4\n")), 0);
  EXPECT_EQ(threads("p"), 4);
  EXPECT_EQ(lib.count(kReload), 4) << "plugins_start waits for every worker's after_reload";
  EXPECT_EQ(lib.count(kThreadStart), 4);
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "result=2", "INSTANCES=2\n")), 0);
  EXPECT_TRUE(eventually([] { return threads("p") == 2; }));
  EXPECT_EQ(count("only wants 2 instances, so instance 2 exits"), 1u);
  EXPECT_EQ(count("only wants 2 instances, so instance 3 exits"), 1u);
  EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND), 2);
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "result=2", "INSTANCES=4\n")), 0);
  EXPECT_EQ(threads("p"), 4);
  EXPECT_EQ(lib.count(kCreate), 1);
  EXPECT_EQ(lib.count(kReload), 4 + 2 + 4);
  plugin_stop_all();
  auto c = lib.counts();
  EXPECT_EQ(c[kDestroy], 1);
  EXPECT_EQ(c[kThreadStart], c[kThreadStop]) << "every thread state made is stopped";
  EXPECT_EQ(c[kThreadStart], 6);
}

// A worker renews its thread state after a job that ends more than 300 + n seconds after the
// last renewal; an idle worker keeps it.
TEST_F(Plugins, RenewalAfterAJobPastTheAge) {
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "", "INSTANCES=1\n")), 0);
  EXPECT_EQ(lib.count(kThreadStart), 1);
  log.advance_monotonic(300 * kyt::test::FakeClocks::kSecond);
  call("p", PLUGIN_BEFORE_SEND);
  EXPECT_EQ(lib.count(kThreadStart), 1) << "300 s is not more than 300 + 0";
  log.advance_monotonic(1 * kyt::test::FakeClocks::kSecond);
  EXPECT_EQ(lib.count(kThreadStart), 1) << "idle: no renewal";
  call("p", PLUGIN_BEFORE_SEND);
  // The worker past its age ends after answering; its successor starts in its own time.
  EXPECT_TRUE(
      eventually([&] { return lib.count(kThreadStart) == 2 && lib.count(kThreadStop) == 1; }));
  EXPECT_EQ(lib.count(kThreadStart), 2);
  EXPECT_EQ(lib.count(kThreadStop), 1);
}

// A refresh waits for busy workers only up to its pause, then names them; they run after_reload
// before their next job.
TEST_F(Plugins, RefreshWaitIsBounded) {
  plugin_set_timing(20, 5, 1, 100, 300);
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "result=1", "INSTANCES=1\n")), 0);
  std::thread busy([] { call("p", PLUGIN_BEFORE_SEND, 0, 600); });
  ASSERT_TRUE(eventually([] { return queued("p") == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("p", "result=1", "INSTANCES=1\n")), 0);
  EXPECT_EQ(count("workers 0 still busy"), 1u);
  EXPECT_EQ(lib.count(kReload), 1);
  busy.join();
  EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND, 0, -1), 1);
  EXPECT_EQ(lib.count(kReload), 2) << "after_reload ran before the next job";
}

// HTTP plug-ins (stand-in kind) run in the callers' threads on at most INSTANCES states.
std::atomic<int> inside{0}, most{0}, starts{0}, stops{0};
std::atomic<bool> hold{false};
int scripted(http_pluginconfig_t *, pluginthread_t *, pluginrequest_t *r, pluginresponse_t *) {
  if (r->function == PLUGIN_AFTER_RELOAD) return 0;
  const int now = ++inside;
  for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
  }
  while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  --inside;
  return 5;
}
void *state_start(void *, void *) {
  ++starts;
  return new int(0);
}
void state_stop(void *p) {
  ++stops;
  delete static_cast<int *>(p);
}

TEST_F(Plugins, PooledStates) {
  inside = most = starts = stops = 0;
  http_plugin_set_script(scripted);
  ASSERT_EQ(load(section("web", "URL=http://127.0.0.1:9/p\nINSTANCES=2\n")), 0);
  http_pluginconfig_t *p = plugin_find("web");
  {
    kyt::MutexLock g(p->lock);
    p->queue->thread_start = state_start;
    p->queue->thread_stop = state_stop;
  }
  hold = true;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; i++) {
    callers.emplace_back([] { EXPECT_EQ(call("web", PLUGIN_BEFORE_SEND), 5); });
  }
  ASSERT_TRUE(eventually([] { return inside == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inside, 2) << "the third caller waits for a state";
  hold = false;
  for (auto &t : callers) t.join();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(starts, 2);

  // One state busy at the signal: the idle one is renewed at once, the busy one when released.
  hold = true;
  std::thread busy([] { call("web", PLUGIN_BEFORE_SEND); });
  ASSERT_TRUE(eventually([] { return inside == 1; }));
  ASSERT_EQ(plugins_start(stores.back()), 0);
  EXPECT_EQ(stops, 1);
  hold = false;
  busy.join();
  EXPECT_TRUE(eventually([] { return stops == 2; }));
  EXPECT_EQ(starts, 4);
}

TEST_F(Plugins, ForeachConnector) {
  for (const char *name : {"a", "b", "c", "d"}) make(name);
  auto visit = [](const char *names) {
    std::vector<std::string> seen;
    plugin_foreach_connector(
        names,
        [](connector_t *c, void *arg) {
          static_cast<std::vector<std::string> *>(arg)->push_back(connector_name(c));
        },
        &seen);
    return seen;
  };
  EXPECT_EQ(visit("a, b  c,,x"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(visit(nullptr), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(visit(""), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(DllOpener, CountsUsesAndUnloadsAtTheLast) {
  const std::string path = kLib2;
  void *a = dll_open(path.c_str());
  void *b = dll_open(path.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(dll_uses(a), 2);
  dll_close(a);
  EXPECT_NE(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
  dlclose(a);  // the probe's own count
  dll_close(b);
  EXPECT_EQ(dll_uses(a), 0);
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the last close unloads";
}

TEST(DllOpener, ThreadsOpenAndClose) {
  const std::string path = kLib2;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; k++) {
        void *h = dll_open(path.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_NE(dlsym(h, "testplugin_helper"), nullptr);
        dll_close(h);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// The names a program exports (nm -D), without the system libraries' versioned names (copied
// data) and the sanitizers' own (their option hooks included).
std::set<std::string> exported_by(const std::string &program) {
  std::set<std::string> exported;
  FILE *nm = popen(("nm -D --defined-only '" + program + "'").c_str(), "r");
  if (!nm) return exported;
  char line[512];
  while (fgets(line, sizeof line, nm)) {
    std::istringstream in(line);
    std::string addr, type, name;
    in >> addr >> type >> name;
    if (name.empty() || name.find('@') != std::string::npos) continue;
    bool sanitizer = false;
    for (const char *prefix : {"__asan_", "__ubsan_", "__tsan_", "__lsan_"}) {
      sanitizer = sanitizer || name.rfind(prefix, 0) == 0;
    }
    if (!sanitizer) exported.insert(name);
  }
  pclose(nm);
  return exported;
}

// kytd exports exactly the C interface of its map, and so does this program, which loads the
// test plug-ins as kytd loads plug-ins.
TEST(Interface, ExportsExactlyTheMap) {
  std::set<std::string> listed;
  std::ifstream map(KYT_EXPORT_MAP);
  for (std::string line; std::getline(map, line);) {
    if (line.rfind("    ", 0) == 0 && line.back() == ';')
      listed.insert(line.substr(4, line.size() - 5));
  }
  ASSERT_GT(listed.size(), 100u);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  EXPECT_EQ(exported_by(kyt::test::Kytd::kytd_path()), listed) << "kytd";
  EXPECT_EQ(exported_by(self), listed) << "this program";
}

TEST_F(Plugins, LayoutAndOwnNames) {
  size_t c_view[12];
  lib.fn<void (*)(size_t *)>("testplugin_offsets")(c_view);
  const size_t cpp_view[12] = {
      offsetof(pluginrequest_t, qe),
      offsetof(pluginrequest_t, ci),
      offsetof(pluginrequest_t, threadlocal),
      offsetof(pluginrequest_t, route),
      offsetof(pluginrequest_t, dlrinfo),
      sizeof(pluginrequest_t),
      offsetof(pluginresponse_t, errormessage),
      offsetof(pluginresponse_t, route),
      offsetof(pluginresponse_t, data2),
      sizeof(pluginresponse_t),
      offsetof(dlrinfo_t, mcc),
      sizeof(connectorinfo_t),
  };
  for (int i = 0; i < 12; i++) EXPECT_EQ(c_view[i], cpp_view[i]) << i;

  // Two libraries define testplugin_helper, and both define a name the server has: each calls
  // its own.
  ASSERT_EQ(load("PLUGIN_TIMEOUT=100\n" + library("one", "result=1") +
                 library("two", "result=1", "", kLib2)),
            0);
  EXPECT_EQ(call("one", PLUGIN_BEFORE_SEND), 1);
  EXPECT_EQ(call("two", PLUGIN_BEFORE_SEND), 2);
  void *two = dlopen(kLib2.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(lib.fn<int (*)()>("testplugin_own_names")(), 11);
  EXPECT_EQ(reinterpret_cast<int (*)()>(dlsym(two, "testplugin_own_names"))(), 21);
  dlclose(two);
  EXPECT_STREQ(plugin_function_name(1), "before_receive") << "the server keeps its own";
}

// 16 callers, 4 workers, calls that time out, INSTANCES changed by refreshes under the calls,
// and a stop while callers wait.
TEST_F(Plugins, ManyCallersRefreshesAndStop) {
  auto cfg = [](int instances) {
    return "PLUGIN_TIMEOUT=5\n" +
           library("p", "result=1", "INSTANCES=" + std::to_string(instances) + "\n");
  };
  ASSERT_EQ(load(cfg(4)), 0);
  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, late{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; i++) {
    callers.emplace_back([&, i] {
      QE *qe = qe_create();
      for (int k = 0; !done; k++) {
        // Every seventh call outlasts the 100 ms a caller waits.
        const int rc = call("p", PLUGIN_BEFORE_SEND, i, k % 7 == 0 ? 150 : -1, nullptr, qe);
        (rc == 1 ? ok : rc == 17 ? late : other)++;
      }
      qe_free0(qe);
    });
  }
  for (int round = 0; round < 4; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(load(cfg(round % 2 ? 4 : 2)), 0);
  }
  plugin_stop_all();
  done = true;
  for (auto &t : callers) t.join();
  EXPECT_GT(ok, 0);
  EXPECT_GT(late, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(call("p", PLUGIN_BEFORE_SEND), 17) << "stopped: no instances";
  auto c = lib.counts();
  EXPECT_EQ(c[kThreadStart], c[kThreadStop]);
  EXPECT_EQ(c[kDestroy], 1);
}

}  // namespace
