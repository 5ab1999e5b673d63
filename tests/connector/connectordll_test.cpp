// Driver libraries bound into connector configurations, with C11 drivers compiled beside this
// test: the entry table and the HTTP transport default, refusals, a binding kept by a session
// across passes until its last user leaves; library use counts and the refusal of libraries that
// others may write.
#include "connector/connectordll.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "connector/urlhandlers.h"
#include "plugin/dll.h"
#include "plugin/plugin.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"
#include "web/http.h"

namespace {

std::string lib(const char *name) { return std::string(KYT_TEST_DRIVER_DIR) + "/" + name + ".so"; }

class DriverBinding : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    c = make("dll", CONNECTOR_TYPE_OUTGOING, PROTOCOL_DLL);
    connector_set_instances(c, 1);
  }
  void TearDown() override {
    plugin_set_perl_server(nullptr);
    ConnectorFixture::TearDown();
  }

  // One configuration pass binding `library`: published when bound, dropped when refused.
  int bind(const std::string &library, const char *config = nullptr) {
    connector_conf_begin(c);
    const int r = connector_openlibrary(c, library.c_str(), config);
    if (r == 1) {
      connector_conf_publish(c);
    } else {
      connector_conf_discard(c);
    }
    connector_conf_unpin();
    return r;
  }
  // The published binding, read without keeping a pin.
  protodriver_t table() {
    protodriver_t pd = *connector_conf(c)->protodriver;
    connector_conf_unpin();
    return pd;
  }
  void *handle() {
    void *h = connector_conf(c)->dllhandle;
    connector_conf_unpin();
    return h;
  }
  // A counter a test driver exports.
  static int counter(void *h, const char *name) {
    auto f = reinterpret_cast<int (*)()>(dlsym(h, name));
    return f ? f() : -1;
  }

  connector_t *c = nullptr;
};

TEST_F(DriverBinding, EntryTableAndTransport) {
  struct Case {
    const char *why;
    const char *library;
    const char *config;
    int flags;
    std::vector<int> present;  // function numbers 26..39 that exist
    bool http;                 // the HTTP transport is installed
  } cases[] = {
      {"flags 0 without transport entries: the HTTP transport",
       "driver_plain",
       "0",
       0,
       {DLL_FUNCNO_ENCODE_LOGIN, DLL_FUNCNO_ENCODE_MESSAGE, DLL_FUNCNO_TRANSPORT_INIT,
        DLL_FUNCNO_TRANSPORT_FREE, DLL_FUNCNO_TRANSPORT_WRITE2, DLL_FUNCNO_TRANSPORT_READ2},
       true},
      {"flags 4 (no connector log) still gets the HTTP transport",
       "driver_plain",
       "4",
       4,
       {DLL_FUNCNO_ENCODE_LOGIN, DLL_FUNCNO_ENCODE_MESSAGE, DLL_FUNCNO_TRANSPORT_INIT,
        DLL_FUNCNO_TRANSPORT_FREE, DLL_FUNCNO_TRANSPORT_WRITE2, DLL_FUNCNO_TRANSPORT_READ2},
       true},
      {"flags 1 without transport entries: no transport at all, no fallback",
       "driver_plain",
       "1",
       1,
       {DLL_FUNCNO_ENCODE_LOGIN, DLL_FUNCNO_ENCODE_MESSAGE},
       false},
      {"own transport through the second-generation entries",
       "driver_transport",
       nullptr,
       1,
       {DLL_FUNCNO_ENCODE_POLL, DLL_FUNCNO_ENCODE_LOGOUT, DLL_FUNCNO_TRANSPORT_INIT,
        DLL_FUNCNO_TRANSPORT_FREE, DLL_FUNCNO_TRANSPORT_WRITE2, DLL_FUNCNO_TRANSPORT_READ2},
       false},
  };
  for (const Case &k : cases) {
    ASSERT_EQ(bind(lib(k.library), k.config), 1) << k.why;
    const protodriver_t pd = table();
    EXPECT_EQ(pd.flags, k.flags) << k.why;
    for (int f = DLL_FUNCNO_DRIVER_INIT; f < DLL_FUNCNO_LAST; f++) {
      const bool want = std::find(k.present.begin(), k.present.end(), f) != k.present.end();
      EXPECT_EQ(pd.funcexists[f], want ? 1 : 0) << k.why << ": function " << f;
    }
    EXPECT_EQ(pd.write, nullptr) << k.why;
    EXPECT_EQ(pd.read, nullptr) << k.why;
    EXPECT_EQ(pd.write2 == httptransport_write, k.http) << k.why;
    EXPECT_EQ(pd.read2 == httptransport_read, k.http) << k.why;
    EXPECT_EQ(pd.transport_init == httptransport_init, k.http) << k.why;
    EXPECT_EQ(pd.setmessagestatus2, nullptr) << k.why;
    EXPECT_EQ(pd.setmessagestatus, nullptr) << k.why;
  }
}

TEST_F(DriverBinding, Refusals) {
  void *before = nullptr;
  ASSERT_EQ(bind(lib("driver_plain"), "0"), 1);
  before = handle();

  testing::internal::CaptureStderr();
  EXPECT_EQ(bind(lib("driver_nosetup")), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Can't find driver_setup: "), std::string::npos) << err;
  EXPECT_EQ(dlopen(lib("driver_nosetup").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "released again";

  EXPECT_EQ(bind(lib("nosuch")), 0);
  EXPECT_EQ(count_general("connector_openlibrary: dll Can't open library: "), 1u);

  EXPECT_EQ(bind("/opt/drivers/smsc.pl"), 0);
  EXPECT_EQ(
      count_general("connector_openlibrary: dll uses perl which requires PERL_SERVER to be set"),
      1u);
  plugin_set_perl_server("/usr/bin/wuxa-server");
  EXPECT_EQ(bind("/opt/drivers/smsc.pl"), 0) << "the script server does not start";

  // A refused pass leaves the binding of the last good one.
  EXPECT_EQ(handle(), before);

  // No instances: nothing is opened, and the old binding goes with its configuration.
  connector_set_instances(c, 0);
  EXPECT_EQ(bind(lib("nosuch")), 1);
  EXPECT_EQ(handle(), nullptr);
  EXPECT_EQ(dll_uses(before), 0);
  EXPECT_EQ(dlopen(lib("driver_plain").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "unloaded";
}

// A driver is code: one that root or the server's user alone could have put in place is bound,
// any other is refused with an ERROR naming the file and the reason, and never loaded. A bare
// name, which the loader would look up in directories nobody checked, is refused too.
TEST_F(DriverBinding, DriversOthersCouldHaveChangedAreRefused) {
  kyt::test::TempDir dir;
  const std::string file = dir.file("driver.so");
  std::filesystem::copy_file(lib("driver_plain"), file);
  const uid_t me = geteuid();
  constexpr uid_t kStranger = 4242;
  struct Row {
    const char *why;
    mode_t file_mode, dir_mode;
    uid_t file_owner, dir_owner;
    const char *reason;
  } rows[] = {
      {"its group may write it", 0775, 0700, me, me,
       "the file is writable by its group or by others"},
      {"others may write it", 0757, 0700, me, me, "the file is writable by its group or by others"},
      {"others may write its directory", 0755, 0777, me, me,
       "its directory is writable by its group or by others"},
      {"another user's file", 0755, 0700, kStranger, me,
       "the file belongs to user 4242, neither root nor the server's own"},
      {"another user's directory", 0755, 0755, me, kStranger,
       "its directory belongs to user 4242, neither root nor the server's own"},
  };
  for (const Row &r : rows) {
    chmod(file.c_str(), r.file_mode);
    chmod(dir.path().c_str(), r.dir_mode);
    const bool owned = chown(file.c_str(), r.file_owner, -1) == 0 &&
                       chown(dir.path().c_str(), r.dir_owner, -1) == 0;
    if (!owned) continue;  // only root gives files away
    const std::string line =
        "connector_openlibrary: dll driver `" + file + "' " + r.reason + ", refused";
    const size_t before = count_general(line);
    EXPECT_EQ(bind(file, "0"), 0) << r.why;
    EXPECT_EQ(count_general(line), before + 1) << r.why;
    EXPECT_EQ(dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << r.why << ": never loaded";
    ASSERT_EQ(chown(file.c_str(), me, -1), 0);
    ASSERT_EQ(chown(dir.path().c_str(), me, -1), 0);
  }
  EXPECT_EQ(bind("driver_plain.so", "0"), 0);
  EXPECT_EQ(count_general("connector_openlibrary: dll driver `driver_plain.so' cannot be examined"),
            1u);
  chmod(file.c_str(), 0755);
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(bind(file, "0"), 1) << "only its owner may change it";
}

TEST_F(DriverBinding, SessionKeepsItsBindingAcrossPasses) {
  ASSERT_EQ(bind(lib("driver_plain"), "0 first"), 1);
  void *h = handle();
  EXPECT_STREQ(reinterpret_cast<const char *(*)()>(dlsym(h, "test_config"))(), "0 first");
  const protodriver_t *session_table = nullptr;
  refobj_t *session = connector_driver_hold(c, &session_table);
  ASSERT_NE(session, nullptr);
  ASSERT_NE(session_table, nullptr);
  EXPECT_NE(session_table->encodelogin, nullptr);

  // The next pass binds again while the session runs: the old binding stays whole.
  ASSERT_EQ(bind(lib("driver_plain"), "0 second"), 1);
  EXPECT_EQ(handle(), h) << "the same library, one more use";
  EXPECT_EQ(dll_uses(h), 2);
  EXPECT_EQ(counter(h, "test_setups"), 2);
  EXPECT_EQ(counter(h, "test_shutdowns"), 0);
  EXPECT_EQ(session_table->encodelogin(nullptr, nullptr), 0) << "still callable";

  // The session's end is the old binding's last user: its shutdown runs, one use goes.
  connector_driver_release(session);
  EXPECT_EQ(counter(h, "test_shutdowns"), 1);
  EXPECT_EQ(dll_uses(h), 1);

  // Without a session the next pass ends the old binding at once.
  ASSERT_EQ(bind(lib("driver_plain"), "0 third"), 1);
  EXPECT_EQ(counter(h, "test_shutdowns"), 2);
  EXPECT_EQ(dll_uses(h), 1);
}

// A session thread calls into its binding while passes bind the driver again and again: no call
// ever runs in an unloaded library, and every old binding is shut down once.
TEST_F(DriverBinding, SessionsCallWhilePassesBindAgain) {
  ASSERT_EQ(bind(lib("driver_plain"), "0"), 1);
  void *h = handle();
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread session([&] {
    while (!done.load()) {
      const protodriver_t *pd = nullptr;
      refobj_t *hold = connector_driver_hold(c, &pd);
      if (pd && pd->encodelogin && pd->encodelogin(nullptr, nullptr) == 0) calls++;
      connector_driver_release(hold);
    }
  });
  constexpr int kPasses = 200;
  for (int i = 0; i < kPasses; i++) ASSERT_EQ(bind(lib("driver_plain"), "0"), 1);
  EXPECT_TRUE(kyt::test::eventually([&] { return calls.load() > 0; }));
  done = true;
  session.join();
  EXPECT_EQ(dll_uses(h), 1);
  EXPECT_EQ(counter(h, "test_shutdowns"), kPasses) << "each replaced binding, once";
}

TEST_F(DriverBinding, SetDefaultInstallsHttpOnlyWithoutTransport) {
  connector_conf_begin(c);
  connector_protodriver_setdefault(c);
  protodriver_t *pd = c->newconf->protodriver;
  EXPECT_EQ(pd->write2, httptransport_write);
  EXPECT_EQ(pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2], 1);
  EXPECT_EQ(pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE], 0);
  EXPECT_EQ(count("neither transport_init nor transport_write found, using http"), 1u);
  *pd = protodriver_t{};
  pd->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = 1;
  connector_protodriver_setdefault(c);
  EXPECT_EQ(pd->write2, nullptr) << "a script with its own transport keeps it";
  connector_conf_discard(c);
}

TEST(Libraries, UseCountsAndTheLoader) {
  EXPECT_EQ(dll_open2(nullptr, 1), nullptr);
  EXPECT_EQ(dll_open2("/nonexistent/x.so", 1), nullptr);
  EXPECT_NE(std::string(dll_error()).find("/nonexistent/x.so"), std::string::npos);
  void *h = dll_open(lib("driver_transport").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dll_open(lib("driver_transport").c_str()), h);
  EXPECT_EQ(dll_uses(h), 2);
  EXPECT_EQ(dll_hold(h), 0);
  EXPECT_EQ(dll_hold(nullptr), -1);
  dll_close(h);
  dll_close(h);
  EXPECT_NE(dlopen(lib("driver_transport").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "a held library stays loaded";
  dlclose(h);  // the probe's own reference
  dll_close(h);
  EXPECT_EQ(dll_uses(h), 0);
  EXPECT_EQ(dlopen(lib("driver_transport").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  dll_close(h);  // unknown by now: ignored
}

TEST(Libraries, FilesOthersMayWriteAreRefused) {
  kyt::test::TempDir dir;
  const std::string file = dir.file("h.so");
  std::filesystem::copy_file(lib("urlhandler"), file);
  struct Case {
    const char *why;
    mode_t file_mode;
    mode_t dir_mode;
    int refused;
  } cases[] = {
      {"owner only", 0755, 0755, 0},
      {"group may write the file", 0775, 0755, 1},
      {"others may write the file", 0757, 0755, 1},
      {"others may write the directory", 0755, 0777, 1},
      {"group may write the directory", 0755, 0775, 1},
  };
  for (const Case &k : cases) {
    chmod(file.c_str(), k.file_mode);
    chmod(dir.path().c_str(), k.dir_mode);
    EXPECT_EQ(dll_file_writable_by_others(file.c_str()), k.refused) << k.why;
  }
  chmod(dir.path().c_str(), 0700);
  chmod(file.c_str(), 0755);
  if (chown(file.c_str(), 4242, -1) == 0) {  // only root gives files away
    EXPECT_EQ(dll_file_writable_by_others(file.c_str()), 1) << "another user's file";
    ASSERT_EQ(chown(file.c_str(), geteuid(), -1), 0);
  }
  EXPECT_EQ(dll_file_writable_by_others(dir.file("missing.so").c_str()), 1);
  // A link is judged by what it leads to.
  chmod(file.c_str(), 0757);
  std::filesystem::create_symlink(file, dir.file("link.so"));
  EXPECT_EQ(dll_file_writable_by_others(dir.file("link.so").c_str()), 1);
}

}  // namespace

// ---- URL handlers installed over passes ----

namespace {

class UrlHandlers : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    chmod(dir.path().c_str(), 0700);
    library = dir.file("handlers.so");
    std::filesystem::copy_file(lib("urlhandler"), library);
    chmod(library.c_str(), 0755);
    c = make("web", CONNECTOR_TYPE_INCOMING, PROTOCOL_HTTP);
    connector_set_instances(c, 2);
  }

  // A handler as the section's parser makes it: its library opened (or marked unusable).
  http_pluginconfig_t *handler(const char *prefix, const char *func = "handle",
                               const std::string &file = "") {
    http_pluginconfig_t *h =
        http_pluginconfig_create(file.empty() ? library.c_str() : file.c_str(), func, prefix);
    if (!http_pluginconfig_open(h)) h->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
    return h;
  }
  // One pass installing these handlers, as the configuration pass does: under the flag lock.
  int install(std::vector<http_pluginconfig_t *> handlers) {
    pbuf_t *a = pbuf_create(4, 0, nullptr);
    for (http_pluginconfig_t *h : handlers) pbuf_append(a, h);
    kyt::MutexLock guard(c->flaglock);
    return connector_set_pluginconfigs(c, &c->urlhandlers, a);
  }
  std::vector<http_pluginconfig_t *> list() const {
    std::vector<http_pluginconfig_t *> out;
    for (int i = 0; c->urlhandlers && i < pbuf_size(c->urlhandlers); i++) {
      out.push_back(static_cast<http_pluginconfig_t *>(pbuf_getat(c->urlhandlers, i)));
    }
    return out;
  }
  static bool usable(const http_pluginconfig_t *h) {
    return !(h->flags & HTTP_PLUGINCONFIG_UNUSABLE);
  }

  kyt::test::TempDir dir;
  std::string library;
  connector_t *c = nullptr;
};

TEST_F(UrlHandlers, KeptAcrossAPassWithANewPrefixWhileARequestRuns) {
  ASSERT_EQ(install({handler("/api")}), 0);
  ASSERT_EQ(list().size(), 1u);
  http_pluginconfig_t *entry = list()[0];
  void *h = entry->dllhandle;
  ASSERT_NE(h, nullptr);
  entry->loglevel = 5;  // something only the kept entry carries

  // A request runs in the handler while a refresh changes its prefix.
  http_plugin_callback_t callback = nullptr;
  void *request = http_pluginconfig_hold(entry, &callback);
  ASSERT_EQ(request, h);
  ASSERT_EQ(install({handler("/v2")}), 0);
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0], entry) << "the same entry, with what it carries";
  EXPECT_EQ(entry->loglevel, 5);
  EXPECT_STREQ(entry->prefix, "/v2");
  EXPECT_TRUE(usable(entry));
  EXPECT_EQ(entry->dllhandle, nullptr) << "the library is bound again before the next call";
  EXPECT_EQ(dll_uses(h), 1) << "only the running request holds the library";
  EXPECT_EQ(callback(nullptr), 0);
  dll_close(request);
  EXPECT_EQ(dll_uses(h), 0);

  // The next call opens the library again.
  EXPECT_EQ(http_pluginconfig_hold(entry, &callback), nullptr);
  ASSERT_EQ(http_pluginconfig_open(entry), 1);
  request = http_pluginconfig_hold(entry, &callback);
  ASSERT_NE(request, nullptr);
  dll_close(request);
}

// Requests call a handler while passes release its library and calls open it again: the library
// a request runs in is never unloaded under it.
TEST_F(UrlHandlers, RequestsRunWhilePassesReleaseTheLibrary) {
  ASSERT_EQ(install({handler("/api")}), 0);
  http_pluginconfig_t *entry = list()[0];
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread requests([&] {
    while (!done.load()) {
      http_plugin_callback_t callback = nullptr;
      void *held = http_pluginconfig_hold(entry, &callback);
      if (!held) {
        http_pluginconfig_open(entry);  // as the call path binds a released library again
        continue;
      }
      if (callback(nullptr) == 0) calls++;
      dll_close(held);
    }
  });
  for (int i = 0; i < 200; i++) ASSERT_EQ(install({handler("/api")}), 0);
  EXPECT_TRUE(kyt::test::eventually([&] { return calls.load() > 0; }));
  done = true;
  requests.join();
  EXPECT_EQ(list(), std::vector<http_pluginconfig_t *>{entry});
  EXPECT_LE(dll_uses(entry->dllhandle), 1);
}

TEST_F(UrlHandlers, AddedHandlersAppendAndDroppedOnesStopServing) {
  ASSERT_EQ(install({handler("/a", "handle")}), 0);
  http_pluginconfig_t *a = list()[0];
  http_pluginconfig_t *missing = handler("/x", "nosuch");
  EXPECT_FALSE(usable(missing)) << "the library has no such function";
  // The same library with another function is another handler, appended after the first.
  http_pluginconfig_t *b = handler("/b", "handle2");
  ASSERT_EQ(install({handler("/a"), missing, b, handler("/n", nullptr)}), 0);
  EXPECT_EQ(list(), (std::vector<http_pluginconfig_t *>{a, b})) << "unusable additions dropped";

  ASSERT_EQ(install({handler("/b", "handle2"), handler("/a"), handler("/c", "handle", library)}),
            0);
  EXPECT_EQ(list(), (std::vector<http_pluginconfig_t *>{a, b}))
      << "kept handlers keep their places; an equal handler listed twice is kept once";

  // Dropped from the configuration: still in the list for requests in it, but unusable; listed
  // again, it serves again.
  ASSERT_EQ(install({handler("/b", "handle2")}), 0);
  EXPECT_EQ(list(), (std::vector<http_pluginconfig_t *>{a, b}));
  EXPECT_FALSE(usable(a));
  EXPECT_TRUE(usable(b));
  EXPECT_EQ(a->dllhandle, nullptr);
  ASSERT_EQ(install({handler("/again")}), 0);
  EXPECT_EQ(list(), (std::vector<http_pluginconfig_t *>{a, b}));
  EXPECT_TRUE(usable(a));
  EXPECT_FALSE(usable(b));
  EXPECT_STREQ(a->prefix, "/again");
}

TEST_F(UrlHandlers, LibrariesOthersMayWriteAreRefused) {
  const std::string open_dir = dir.file("shared");
  std::filesystem::create_directory(open_dir);
  chmod(open_dir.c_str(), 0777);
  const std::string shared = open_dir + "/h.so";
  std::filesystem::copy_file(library, shared);
  chmod(shared.c_str(), 0755);
  ASSERT_EQ(install({handler("/shared", "handle", shared), handler("/own")}), 0);
  ASSERT_EQ(list().size(), 1u);
  EXPECT_STREQ(list()[0]->prefix, "/own");
  EXPECT_EQ(dlopen(shared.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "never loaded";
  EXPECT_EQ(count_general("may be changed by others than its owner, refused"), 1u);

  // A kept handler whose library became group-writable stops serving.
  chmod(library.c_str(), 0775);
  ASSERT_EQ(install({http_pluginconfig_create(library.c_str(), "handle", "/own")}), 0);
  EXPECT_FALSE(usable(list()[0]));
  EXPECT_EQ(count_general("url handler file `" + library + "' may be changed by others"), 1u);
}

TEST_F(UrlHandlers, RefusalsAndConnectorsWithoutInstances) {
  ASSERT_EQ(install({handler("/a")}), 0);
  http_pluginconfig_t *a = list()[0];

  // A vanished library makes the kept handler unusable.
  std::filesystem::rename(library, library + ".gone");
  ASSERT_EQ(install({http_pluginconfig_create(library.c_str(), "handle", "/a")}), 0);
  EXPECT_FALSE(usable(a));
  EXPECT_EQ(count_general("file `" + library + "' disappeared!"), 1u);
  std::filesystem::rename(library + ".gone", library);

  // Without instances the list stays as it is and the new handlers go.
  connector_set_instances(c, 0);
  ASSERT_EQ(install({handler("/b")}), 0);
  EXPECT_EQ(list(), std::vector<http_pluginconfig_t *>{a});
  connector_set_instances(c, 2);

  // An old entry with a call queue but no instances refuses the pass.
  a->queue = static_cast<pluginq_t *>(ovk_calloc(1, sizeof(pluginq_t)));
  a->queue->name = xstrdup("wuxa");
  EXPECT_EQ(install({handler("/b")}), -1);
  EXPECT_EQ(count_general("plugin `wuxa' is used, despite having no instances."), 1u);
  EXPECT_EQ(list(), std::vector<http_pluginconfig_t *>{a});

  // Its queue takes the instance count of the new handler's.
  a->queue->instances = 1;
  http_pluginconfig_t *again = handler("/a");
  again->queue = static_cast<pluginq_t *>(ovk_calloc(1, sizeof(pluginq_t)));
  again->queue->instances = 4;
  ASSERT_EQ(install({again}), 0);
  EXPECT_EQ(a->queue->instances, 4);
}

}  // namespace
