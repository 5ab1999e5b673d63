// External HTTP services against a real HTTP server on loopback (tests/support/httpstub.py):
// alternatives with round robin and circuit pauses, results of failing services, the handle pool
// (waiting, resizing, stopping), aborted requests, the always-written service log; and the remote
// queue-entry store: entries of every kind through /qe/store and back through /qe/next byte for
// byte, the replies it must refuse or trim, queue sizes and removes the store did not take.
// Bodies are checked as Python's json module reads them, never through our own decoder.
#include "policy/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorconnect.h"
#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/periodic.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/httpstub.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "support/timing.h"

namespace kyt::test {
namespace {

constexpr const char *kPing = "/ping";

class Services : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    dorv_init_options();
    services_init();
    service_set_timeouts(2000, 20000);
  }
  void TearDown() override {
    services_stop_all();
    services_cleanup();
    service_set_timeouts(0, 0);
    if (conf) dynconf3_discard(conf);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Reads SERVICE sections (text of server.cfg) and creates or updates their services.
  void configure(const std::string &text) {
    write_file(dir.file("server.cfg"), text);
    if (conf) dynconf3_discard(conf);
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    services_create_all(conf);
  }
  static std::string section(const std::string &name, const std::string &url, int instances = 1) {
    return "SERVICE " + name + " <\nURL=" + url + "\nINSTANCES=" + std::to_string(instances) +
           "\n>\n";
  }
  // A service of one section, found by name.
  service_t *service(const std::string &url, int instances = 1) {
    configure(section("svc", url, instances));
    return service_find("svc");
  }
  // Request lines of the service's own log that name `port`.
  size_t tries_on(int port) const {
    size_t n = 0;
    const std::string needle = "127.0.0.1:" + std::to_string(port) + "/";
    for (const std::string &l : log.lines("service.svc")) {
      n += l.find("service_instance_perform: ") != std::string::npos &&
           l.find(needle) != std::string::npos;
    }
    return n;
  }

  TempDir dir;
  dynconf3_t *conf = nullptr;
};

// A port on which nothing listens: connections are refused.
int refusing_port() { return free_tcp_port(); }

TEST_F(Services, RoundRobinSpreadsRequestsOverBothAlternatives) {
  HttpStub a, b;
  ASSERT_TRUE(a.started() && b.started());
  // A list whose first address has a port begins with "|".
  service_t *s = service("|" + a.url() + "|" + b.url() + "|RR");
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 6; i++)
    ASSERT_EQ(service_perform(s, nullptr, kPing, "", nullptr, nullptr), 0);
  EXPECT_EQ(a.requests(kPing).size(), 3u);
  EXPECT_EQ(b.requests(kPing).size(), 3u);
}

// A refusing alternative opens its circuit: later requests go to the other one, and it is tried
// again only after its pause, which doubles with every failure up to 300 seconds.
TEST_F(Services, ARefusingAlternativeIsRetriedAfterGrowingPauses) {
  HttpStub good;
  ASSERT_TRUE(good.started());
  const int bad = refusing_port();
  service_t *s = service("|http://127.0.0.1:" + std::to_string(bad) + "|" + good.url() + "|RR");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(tries_on(bad), 1u);
  size_t tries = 1;
  for (const int pause : {20, 40, 80, 160, 300, 300}) {
    SCOPED_TRACE(pause);
    log.advance_monotonic(pause * FakeClocks::kSecond);
    EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tries_on(bad), tries) << "still paused at the end of its pause";
    log.advance_monotonic(FakeClocks::kSecond);
    EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(tries_on(bad), ++tries) << "tried again once the pause is over";
  }
  EXPECT_EQ(good.requests(kPing).size(), 13u);
}

// What a caller gets from a service that fails, and what a failure leaves for the next request.
TEST_F(Services, FailuresGiveTheirCodesAndOpenTheCircuit) {
  struct Case {
    const char *why;
    std::vector<std::string> stub;
    int first;   // the first request's result
    int second;  // at once after it: nothing can be tried while the circuit is open
  };
  const Case cases[] = {
      {"500 is minus the status", {"--status", "/ping=500"}, -500, CURLE_OPERATION_TIMEDOUT},
      {"404 likewise", {"--status", "/ping=404"}, -404, CURLE_OPERATION_TIMEDOUT},
      {"a closed connection without answer",
       {"--close", "/ping"},
       CURLE_GOT_NOTHING,
       CURLE_OPERATION_TIMEDOUT},
      {"a redirect is not followed and counts as done", {"--status", "/ping=302"}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    HttpStub stub(c.stub);
    ASSERT_TRUE(stub.started());
    service_t *s = service(stub.url());
    EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr), c.first);
    EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr), c.second);
    services_cleanup();
    services_init();
  }
  // A refused connection, and a time-out.
  service_t *s = service("http://127.0.0.1:" + std::to_string(refusing_port()));
  EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr), CURLE_COULDNT_CONNECT);
  HttpStub slow({"--delay", "/ping=3"});
  service_set_timeouts(2000, 300);
  s = service(slow.url());
  EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr),
            CURLE_OPERATION_TIMEDOUT);
}

TEST_F(Services, ABodyAboveTheCapFailsTheTransfer) {
  HttpStub stub({"--big", "/ping=" + std::to_string(SERVICE_MAX_RESPONSE + 1), "--big",
                 "/fits=" + std::to_string(SERVICE_MAX_RESPONSE)});
  ASSERT_TRUE(stub.started());
  service_t *s = service(stub.url());
  Vbuf reply;
  EXPECT_EQ(service_perform(s, nullptr, "/fits", nullptr, nullptr, reply.get()), 0);
  EXPECT_EQ(reply.len(), SERVICE_MAX_RESPONSE);
  EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, reply.get()), CURLE_WRITE_ERROR);
}

// With profiling on, every request leaves its line: what it asked and how it ended.
TEST_F(Services, ProfilingNamesTheRequestAndItsEnd) {
  profiling_set_threshold(0);
  HttpStub stub({"--delay", "/slow=3"});
  ASSERT_TRUE(stub.started());
  const int refused = refusing_port();
  service_set_timeouts(2000, 300);
  configure(section("ok", stub.url()) +
            section("down", "http://127.0.0.1:" + std::to_string(refused)));
  EXPECT_EQ(service_perform(service_find("ok"), nullptr, kPing, nullptr, "{ }", nullptr), 0);
  EXPECT_EQ(service_perform(service_find("ok"), nullptr, "/slow", nullptr, nullptr, nullptr),
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(service_perform(service_find("down"), nullptr, kPing, nullptr, nullptr, nullptr),
            CURLE_COULDNT_CONNECT);
  profiling_set_threshold(-1);
  const std::vector<std::string> wanted = {
      "on: service ok POST " + stub.url() + "/ping returning HTTP status 200",
      "on: service ok GET " + stub.url() + "/slow failing with code 28 (timed out)",
      "on: service down GET http://127.0.0.1:" + std::to_string(refused) +
          "/ping failing with code 7 (could not connect)",
  };
  std::vector<std::string> seen;
  for (const std::string &l : log.lines("profiling")) {
    const size_t at = l.find("on: service ");
    if (at != std::string::npos) seen.push_back(l.substr(at));
  }
  EXPECT_EQ(seen, wanted);
}

// Requests on behalf of an instance end early when the instance is told to end or its connector
// leaves the configuration.
TEST_F(Services, AnEndingInstanceAbortsItsRequest) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "connector removed" : "instance terminating");
    HttpStub stub({"--delay", "/slow=30"});
    ASSERT_TRUE(stub.started());
    service_t *s = service(stub.url());
    connector_t *c = make(removed ? "gone" : "ending");
    connectorchild_t *cc = connector_createchild(c);
    std::atomic<int> rc{-1};
    std::thread caller([&] { rc = service_perform(s, cc, "/slow", nullptr, "{ }", nullptr); });
    ASSERT_TRUE(stub.wait_requests("/slow", 1));
    if (removed) {
      connector_setflags(c, 1, CONNECTOR_FLAG2_REMOVED);
    } else {
      cc_setflags(cc, CC_FLAG_TERMINATE);
    }
    caller.join();
    EXPECT_EQ(rc.load(), CURLE_ABORTED_BY_CALLBACK);
    services_cleanup();
    services_init();
  }
}

// INSTANCES bounds the requests in flight: a second caller waits for the one handle.
TEST_F(Services, ACallerWaitsForABusyHandle) {
  HttpStub stub({"--delay", "/slow=1"});
  ASSERT_TRUE(stub.started());
  service_t *s = service(stub.url(), 1);
  std::atomic<int> first{-1}, second{-1};
  std::atomic<pid_t> second_tid{0};
  std::thread one([&] { first = service_perform(s, nullptr, "/slow", nullptr, nullptr, nullptr); });
  ASSERT_TRUE(stub.wait_requests("/slow", 1));
  std::thread two([&] {
    second_tid = thread_id();
    second = service_perform(s, nullptr, "/slow", nullptr, nullptr, nullptr);
  });
  ASSERT_TRUE(eventually([&] { return second_tid != 0 && thread_sleeps(second_tid); }));
  EXPECT_EQ(stub.requests("/slow").size(), 1u) << "the second request waits for the handle";
  one.join();
  two.join();
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(stub.requests("/slow").size(), 2u);
}

// A section read again replaces the URL and the pool's size while a request runs on the old URL.
TEST_F(Services, ASectionReadAgainReplacesURLAndPoolSize) {
  HttpStub old_one({"--delay", "/slow=1"}), new_one({"--delay", "/slow=1"});
  ASSERT_TRUE(old_one.started() && new_one.started());
  service_t *s = service(old_one.url(), 1);
  std::atomic<int> running{-1};
  std::thread t([&] { running = service_perform(s, nullptr, "/slow", nullptr, nullptr, nullptr); });
  ASSERT_TRUE(old_one.wait_requests("/slow", 1));
  configure(section("svc", new_one.url(), 3));
  EXPECT_EQ(service_find("svc"), s) << "the same service, updated";
  std::vector<std::thread> more;
  std::atomic<int> failures{0};
  for (int i = 0; i < 3; i++) {
    more.emplace_back([&] {
      if (service_perform(s, nullptr, "/slow", nullptr, nullptr, nullptr) != 0) failures++;
    });
  }
  // Three handles now: all three new requests are in flight at once beside the old one.
  EXPECT_TRUE(new_one.wait_requests("/slow", 3));
  t.join();
  for (std::thread &m : more) m.join();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(old_one.requests("/slow").size(), 1u);
  EXPECT_EQ(new_one.requests("/slow").size(), 3u);
}

TEST_F(Services, StoppingWaitsForRunningRequestsAndSendsWaitersAway) {
  HttpStub stub({"--delay", "/slow=1"});
  ASSERT_TRUE(stub.started());
  service_t *s = service(stub.url(), 1);
  std::atomic<int> running{-1}, waiting{-1};
  std::atomic<pid_t> waiter{0};
  std::thread one(
      [&] { running = service_perform(s, nullptr, "/slow", nullptr, nullptr, nullptr); });
  ASSERT_TRUE(stub.wait_requests("/slow", 1));
  std::thread two([&] {
    waiter = thread_id();
    waiting = service_perform(s, nullptr, "/slow", nullptr, nullptr, nullptr);
  });
  ASSERT_TRUE(eventually([&] { return waiter != 0 && thread_sleeps(waiter); }));
  services_stop_all();
  EXPECT_EQ(pool_size(s->instances), 0) << "every handle is gone once stopping returns";
  one.join();
  two.join();
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(waiting.load(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr),
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(stub.requests("/slow").size(), 1u);
}

// Sixteen callers share four handles while the URL is replaced under them and one alternative
// refuses every connection: each request ends on a working alternative, none is lost.
TEST_F(Services, ManyCallersShareHandlesWhileTheURLChanges) {
  HttpStub a, b;
  ASSERT_TRUE(a.started() && b.started());
  const std::string refusing = "|http://127.0.0.1:" + std::to_string(refusing_port());
  service_t *s = service(refusing + "|" + a.url() + "|RR", 4);
  constexpr int kCallers = 16, kEach = 10;
  std::atomic<int> failures{0}, done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&] {
      for (int k = 0; k < kEach; k++) {
        if (service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr) != 0) failures++;
        done++;
      }
    });
  }
  for (int swap = 0; done < kCallers * kEach; swap++) {
    configure(section("svc", refusing + "|" + (swap % 2 ? a.url() : b.url()) + "|RR", 4));
  }
  for (std::thread &c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(a.requests(kPing).size() + b.requests(kPing).size(),
            static_cast<size_t>(kCallers * kEach));
}

// The lines every request leaves in the service's log, with the secrets masked.
TEST_F(Services, TheServiceLogShowsRequestsAndResultsWithoutSecrets) {
  HttpStub stub({"--body", "/base/login=" + hex_lower("{ \"AUTHCODE\": \"secret-reply\" }")});
  ASSERT_TRUE(stub.started());
  const std::string host = "127.0.0.1:" + std::to_string(stub.port());
  service_t *s = service("http://kyt:letmein@" + host + "/base/");
  connector_t *c = make("client");
  connectorchild_t *cc = connector_createchild(c);
  ASSERT_EQ(service_perform(s, cc, "/login", "?a=1",
                            "{ \"user\": \"u\", \"PASSWORD\": \"hunter2\", \"newpassword\": 7 }",
                            nullptr),
            0);
  ASSERT_EQ(service_perform(s, nullptr, kPing, nullptr, nullptr, nullptr), 0);
  const std::string url = "http://***@" + host + "/base";
  const std::vector<std::string> golden = {
      std::string(cc->nameno) + " POST " + url +
          "/login?a=1 POSTDATA:{ \"user\": \"u\", \"PASSWORD\": \"***\", \"newpassword\": *** }",
      std::string(cc->nameno) + " HTTP_STATUS:200 RESPONSE:{\\x20\"AUTHCODE\":\\x20\"***\"\\x20}",
      "GET " + url + "/ping",
      "HTTP_STATUS:200 RESPONSE:{}",
  };
  std::vector<std::string> texts;
  for (const std::string &l : log.lines("service.svc")) {
    const size_t at = l.find("service_instance_perform: ");
    if (at != std::string::npos) texts.push_back(l.substr(at + 26));
  }
  EXPECT_EQ(texts, golden);
  const std::string all = log.content("service.svc") + log.content("debug");
  EXPECT_EQ(all.find("letmein"), std::string::npos);
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
  EXPECT_EQ(all.find("secret-reply"), std::string::npos);
}

// ---- The remote queue-entry store ----

class RemoteStore : public Services {
 protected:
  void use(HttpStub &stub) {
    store = service(stub.url(), 2);
    ASSERT_NE(store, nullptr);
    qe_db_use_service(store);
  }
  void TearDown() override {
    qe_db_setbackend(BACKEND_TC);
    Services::TearDown();
  }
  // What the store hands out next to an instance of `c`.
  static QE *next_for(connector_t *c) {
    connectorchild_t *cc = connector_getchild(c, 0);
    if (!cc) cc = connector_createchild(c);
    qe_match_t m;
    qe_match_init(&m, cc, nullptr, 0, nullptr);
    QE *qe = qe_db_next(&m);
    qe_match_clear(&m);
    return qe;
  }
  static std::string body_of(QE *qe) {
    Vbuf b;
    qe_service_encode(b.get(), "x", qe);
    return b.str();
  }
  service_t *store = nullptr;
};

std::string every_byte() {
  std::string s = "a \"quoted\" back\\slash";
  for (int b = 0; b < 256; b++) s += static_cast<char>(b);
  return s;
}

// An entry with options of every type and awkward values leaves as JSON that Python reads back as
// the same bytes, and the store's reply gives the same entry back.
TEST_F(RemoteStore, EntriesGoThroughTheStoreByteForByte) {
  HttpStub stub;
  ASSERT_TRUE(stub.started());
  use(stub);
  connector_t *c = make("out");
  QE *qe = qe_create_at(1709640000);
  qe_set_id(qe, 4242, "4242");
  qe->retry_offset = 17;
  qe->holduntil.tv_sec = 1709640300;
  const std::string text = every_byte();
  qe_option_add2(qe, DORV_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
  qe_option_add(qe, DORV_KEY_DESTADDR, "4670123456");
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "");
  qe_option_addint(qe, DORV_KEY_DLR, 3);
  qe_option_addint64(qe, DORV_KEY_MESSAGEIDIN, 0x123456789LL);
  qe_option_replacetime(qe, DORV_KEY_DELTIME, 1709650000);
  const unsigned char udh[] = {0x05, 0x00, 0x03, 0xA7, 0x02, 0x01};
  int used = 0;
  qe_update_udh(qe, udh, &used, sizeof udh, 0);
  qe_option_add(qe, 250, "no keyword");  // a key without name leaves as its number
  const std::string sent = body_of(qe);

  ASSERT_EQ(qe_db_save(c, qe, nullptr), 0);
  const std::vector<StubRequest> stored = stub.requests("/qe/store");
  ASSERT_EQ(stored.size(), 1u);
  const StubRequest &r = stored[0];
  EXPECT_TRUE(r.body_ok);
  EXPECT_EQ(r.text("connector"), "s:out");
  EXPECT_EQ(r.text("qe.retry_offset"), "s:17");
  EXPECT_EQ(r.text("qe.hold_until"), "s:1709640300");
  EXPECT_EQ(r.text("qe.ID"), "s:4242");
  EXPECT_EQ(r.text("qe.MESSAGE"), "s:" + text);
  EXPECT_EQ(r.text("qe.DLR"), "s:3");
  EXPECT_EQ(r.text("qe.250"), "s:no keyword");
  EXPECT_EQ(r.text("qe.UDH"), "s:" + std::string(reinterpret_cast<const char *>(udh), sizeof udh));
  qe_free2(qe, 0);

  EXPECT_EQ(qe_db_queuesize(c), 1);
  QE *back = next_for(c);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(body_of(back), sent) << "every option, the retry offset and hold-until come back";
  EXPECT_TRUE(back->flags & QE_FLAG_STORED_SERVICE);
  EXPECT_STREQ(qe_fetched_for(back), "out");
  EXPECT_EQ(back->retry_offset, 17);
  EXPECT_EQ(back->holduntil.tv_sec, 1709640300);
  EXPECT_EQ(qe_db_queuesize(c), 0) << "handed out";
  EXPECT_EQ(next_for(c), nullptr) << "nothing more";

  qe_option_add(back, DORV_KEY_XUSERNAME, "alice");
  qe_free(back);  // finished: removed from the store
  const std::vector<StubRequest> removed = stub.requests("/qe/remove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].text("qeid"), "s:4242");
  EXPECT_EQ(removed[0].text("connector"), "s:out");
  EXPECT_EQ(removed[0].text("username"), "s:alice");
}

TEST_F(RemoteStore, StoreFailuresGive14) {
  HttpStub stub({"--status", "/qe/store=503"});
  ASSERT_TRUE(stub.started());
  use(stub);
  QE *qe = qe_create();
  qe_set_id(qe, 1, "1");
  EXPECT_EQ(qe_service_save(make("out"), qe, nullptr), 14);
  qe_free2(qe, 0);
}

// Replies of /qe/next: what becomes of each member, and the replies that give no entry.
TEST_F(RemoteStore, RepliesOfNextBecomeEntriesOrNothing) {
  struct Case {
    const char *why;
    std::string reply;  // the body the store answers
    bool entry;
    std::string message;  // MESSAGE of the entry ("<absent>": none)
    int64_t retry_offset;
    time_t hold_until;
    std::string destaddr;
    int dlr;
  };
  const std::string big(SERVICE_MAX_RESPONSE, ' ');
  const Case cases[] = {
      {"texts and an integer member",
       R"({"ID": "77", "retry_offset": "2", "hold_until": "1709650000", "DESTADDR": "4670",
          "DLR": 1, "NOSUCHNAME": "x", "MESSAGE": "hi"})",
       true, "hi", 2, 1709650000, "4670", 1},
      {"members by number; nested objects and arrays are skipped",
       R"({"1": 78, "8": {"a": 1}, "16": ["x"], "19": "2", "2": null, "22": true})", true,
       "<absent>", 0, 0, "", 2},
      {"Latin-1 sent as UTF-8 comes back as single bytes",
       "{\"ID\": \"5\", \"MESSAGE\": \"\xc3\xa9\\u00ff\\u0000!\"}", true,
       std::string("\xe9\xff\0!", 4), 0, 0, "", 0},
      {"a character beyond one byte skips the member",
       R"({"ID": "5", "MESSAGE": "\u20ac", "DESTADDR": "1"})", true, "<absent>", 0, 0, "1", 0},
      {"numbers out of range skip their members",
       R"({"ID": "5", "retry_offset": "99999999999999999999", "hold_until": "-4",
          "DLR": 99999999999999999999})",
       true, "<absent>", 0, 0, "", 0},
      {"not JSON", "{\"ID\": \"5\"", false, "", 0, 0, "", 0},
      {"no object", "[1, 2]", false, "", 0, 0, "", 0},
      {"an empty object", "{}", false, "", 0, 0, "", 0},
      {"an entry without ID", R"({"DESTADDR": "4670"})", false, "", 0, 0, "", 0},
  };
  connector_t *c = make("out");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    HttpStub stub({"--body", "/qe/next=" + hex_lower(k.reply)});
    ASSERT_TRUE(stub.started());
    use(stub);
    QE *qe = next_for(c);
    ASSERT_EQ(qe != nullptr, k.entry);
    if (!qe) continue;
    Vbuf v;
    qe_option_to_vbuf(qe, DORV_KEY_MESSAGE, v.get());
    EXPECT_EQ(v.empty() ? std::string("<absent>") : v.str(), k.message);
    EXPECT_EQ(qe->retry_offset, k.retry_offset);
    if (k.hold_until) {
      EXPECT_EQ(qe->holduntil.tv_sec, k.hold_until);
    }
    qe_option_to_vbuf(qe, DORV_KEY_DESTADDR, v.get());
    EXPECT_EQ(v.str(), k.destaddr);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DLR, 0), k.dlr);
    qe_db_release(qe);
  }
  // A reply above the size cap is a failed request.
  HttpStub stub({"--big", "/qe/next=" + std::to_string(SERVICE_MAX_RESPONSE + 10)});
  use(stub);
  EXPECT_EQ(next_for(c), nullptr);
}

TEST_F(RemoteStore, QueueSizesNameTheConnectorEncoded) {
  HttpStub stub;
  ASSERT_TRUE(stub.started());
  use(stub);
  const std::string name = "a b&c=d/\xe9+%";
  connector_t *c = make(name.c_str());
  EXPECT_EQ(qe_db_queuesize(c), 0);
  for (int i = 1; i <= 3; i++) {
    QE *qe = qe_create();
    qe_set_id(qe, i, std::to_string(i).c_str());
    ASSERT_EQ(qe_db_save(c, qe, nullptr), 0);
    qe_free2(qe, 0);
  }
  EXPECT_EQ(qe_db_queuesize(c), 3);
  const std::vector<StubRequest> asked = stub.requests("/qe/queuesize");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].method, "GET");
  EXPECT_EQ(asked[1].args.at("connector"), name);

  struct Case {
    const char *reply;
    int size;
  };
  for (const Case &k : {Case{"12", 12},
                        {" 7\n", 7},
                        {"-1", 0},
                        {"99999999999", 0},
                        {"3x", 0},
                        {"", 0},
                        {"{}", 0}}) {
    SCOPED_TRACE(k.reply);
    EXPECT_EQ(qe_service_parse_queuesize(k.reply, static_cast<int>(strlen(k.reply))), k.size);
  }
}

// A remove the store did not take is retried with a growing pause until it is taken. (Each
// failure also pauses the service's URL: retries that fall into that pause try nothing and wait
// longer still.)
TEST_F(RemoteStore, AFailedRemoveIsRetriedUntilTaken) {
  HttpStub stub({"--fail", "/qe/remove=3"});
  ASSERT_TRUE(stub.started());
  use(stub);
  QE *qe = qe_create();
  qe_set_id(qe, 9, "9");
  qe->flags |= QE_FLAG_STORED_SERVICE;
  qe_rare(qe)->fetched_for = xstrdup("out");
  EXPECT_EQ(qe_service_remove(qe), 0) << "the caller never sees the failure";
  qe_free2(qe, 0);
  EXPECT_EQ(qe_service_pending_removes(), 1);
  qe_db_cleanup();
  EXPECT_EQ(stub.requests("/qe/remove").size(), 1u) << "not due before its first pause";
  int seconds = 0;
  while (qe_service_pending_removes() > 0 && seconds < 3600) {
    log.advance_monotonic(FakeClocks::kSecond);
    seconds++;
    qe_db_cleanup();
  }
  EXPECT_EQ(qe_service_pending_removes(), 0);
  const std::vector<StubRequest> removes = stub.requests("/qe/remove");
  EXPECT_EQ(removes.size(), 4u) << "three refused, the fourth taken, none after";
  for (const StubRequest &r : removes) EXPECT_EQ(r.text("qeid"), "s:9");
}

// ---- The road with the remote store ----

// A client submits over the test line protocol to an incoming connector; the routed entries are
// kept by the stub's queue store (BACKEND_QE naming the service), taken by the four instances of
// the outgoing connector, delivered to a scripted centre and removed from the store once each.
class RemoteStoreRoad : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);  // read deadlines and holds must pass
    connector_set_timing(&kPatient);
    connector_set_gentleclose_wait(500);
    dorv_init_options();
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    spooldir = xstrdup(kytdir.path().c_str());
    dynconf3_init();
    services_init();
  }
  void TearDown() override {
    client.reset();
    centre.reset();
    connectors_clear();
    eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    linedriver_uninstall(in);
    linedriver_uninstall(out);
    connector_init();
    routelog_destroy();
    qe_seqno_shutdown();
    services_stop_all();
    services_cleanup();
    qe_db_setbackend(BACKEND_TC);
    if (conf) dynconf3_discard(conf);
    dynconf3_destroy();
    ovk_free(spooldir);
    spooldir = nullptr;
    unsetenv("KYTDIR");
    persistfiles = 1;
    connector_set_gentleclose_wait(0);
    dorv_options_shutdown();
    ConnectorFixture::TearDown();
  }

  TempDir kytdir;
  dynconf3_t *conf = nullptr;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  std::unique_ptr<LinePeer> centre, client;
};

TEST_F(RemoteStoreRoad, MessagesAreStoredTakenDeliveredAndRemovedOnce) {
  HttpStub stub;
  ASSERT_TRUE(stub.started());
  centre = std::make_unique<LinePeer>(LinePeer::Role::kCentre);
  ASSERT_TRUE(centre->connected());
  const int in_port = free_tcp_port();
  const std::string cfg =
      "IDWINDOW=10000\nBACKEND_QE=queuestore\n"
      "SERVICE queuestore <\nURL=" +
      stub.url() +
      "/\nINSTANCES=4\n>\n"
      "CONNECTOR in <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
      std::to_string(in_port) +
      "\nROUTE=out\n>\n"
      "CONNECTOR out <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=4\nWINDOWSIZE=10\n"
      "ADDRESS=127.0.0.1:" +
      std::to_string(centre->port()) +
      "\nUSERNAME=kyt\nPASSWORD=secret\nRETRYTIME=1\nKEEPALIVE=0\nDLR_SUPPORT=0\n>\n";
  write_file(kytdir.file("server.cfg"), cfg);
  conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  services_create_all(conf);
  ASSERT_EQ(
      kyt_backend_set(conf, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service, qe_db_setbackend),
      0);
  ASSERT_EQ(qe_db_queue_internally(), 0);
  ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
  ASSERT_EQ(routelog_init(conf), 0);
  ASSERT_EQ(connector_createall(conf, 0, 0), 0);
  connector_conf_unpin();
  in = connector_getbyname("in");
  out = connector_getbyname("out");
  ASSERT_TRUE(in && out);
  LineDriverOptions receiving;
  receiving.receive = true;
  linedriver_install(in, receiving);
  linedriver_install(out);
  connector_start_threads();
  client = std::make_unique<LinePeer>(LinePeer::Role::kClient, in_port);
  ASSERT_TRUE(client->connected());
  const auto login = client->wait_answer(client->send_login("alice", "pw"));
  ASSERT_TRUE(login && login->status == 0);

  constexpr int kMessages = 40;
  std::map<int, std::string> trns;
  for (int i = 0; i < kMessages; i++) {
    const std::string text = "message \"" + std::to_string(i) + "\" \\";
    trns[client->send_submit("4670" + std::to_string(100000 + i), "4671000000", text)] = text;
  }
  std::map<std::string, std::string> ids;  // by text
  for (const auto &[trn, text] : trns) {
    const auto answer = client->wait_answer(trn, 5000);
    ASSERT_TRUE(answer.has_value()) << text;
    EXPECT_EQ(answer->status, 0) << text;
    ids[text] = answer->id;
  }
  ASSERT_TRUE(wait_finished(" SEND OK", kMessages));
  ASSERT_TRUE(stub.wait_requests("/qe/remove", kMessages));

  std::map<std::string, int> at_centre;
  for (const auto &l : centre->lines()) {
    if (l.parsed && l.line.kind == lineproto::Kind::kSubmit) at_centre[l.line.text]++;
  }
  std::map<std::string, int> stored, removed;
  for (const StubRequest &r : stub.requests("/qe/store")) {
    EXPECT_EQ(r.text("connector"), "s:out");
    stored[r.text("qe.ID")]++;
  }
  for (const StubRequest &r : stub.requests("/qe/remove")) {
    EXPECT_EQ(r.text("connector"), "s:out");
    removed[r.text("qeid")]++;
  }
  const std::map<std::string, int> ok = finished(" SEND OK");
  for (const auto &[text, id] : ids) {
    SCOPED_TRACE(text + " as " + id);
    EXPECT_EQ(at_centre[text], 1);
    EXPECT_EQ(stored["s:" + id], 1);
    EXPECT_EQ(removed["s:" + id], 1);
    EXPECT_EQ(ok.count(id) ? ok.at(id) : 0, 1);
  }
  EXPECT_EQ(removed.size(), ids.size()) << "nothing else removed";
  EXPECT_EQ(qe_db_queuesize(out), 0);
}

}  // namespace
}  // namespace kyt::test
