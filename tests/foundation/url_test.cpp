#include "foundation/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "support/clocks.h"
#include "support/logfixture.h"

namespace {

struct Url {
  url_t *u;
  explicit Url(const char *text) : u(url_create(text)) {}
  ~Url() { url_free(u); }
  Url(const Url &) = delete;
  Url &operator=(const Url &) = delete;
  url_t *alt(int i) const { return static_cast<url_t *>(pbuf_getat(u->alternatives, i)); }
};

std::string str(const vbuf_t &b) { return vbuf_notnull(&b); }

TEST(Url, Parsing) {
  struct {
    const char *text;
    int ssl;
    const char *host, *port, *path, *user, *password, *url;
  } table[] = {
      {"https://joe:s3cret@gw.example:8443/api/v1?x=1", 1, "gw.example", "8443", "/api/v1?x=1",
       "joe", "s3cret", "joe:s3cret@gw.example:8443/api/v1?x=1"},
      {"http://[::1]:8080", 0, "::1", "8080", "/", "", "", "[::1]:8080"},
      {"mysql://db1", 0, "db1", "3306", "/", "", "", "db1"},
      {"h:25", 0, "h", "25", "/", "", "", "h:25"},
      {"http://h/a|b", 0, "h", "80", "/a|b", "", "", "h/a|b"},
      {"https://h", 1, "h", "443", "/", "", "", "h"},
      {"http://joe@h/x", 0, "h", "80", "/x", "joe", "", "joe@h/x"},
      {"smtp.example:smtp", 0, "smtp.example", "smtp", "/", "", "", "smtp.example:smtp"},
      {"h:1:2/p", 0, "h", "1:2", "/p", "", "", "h:1:2/p"},  // a further ":" is port text
      {"http://h:/p", 0, "h", "80", "/p", "", "", "h:/p"},  // an empty port keeps the default
      {"h:", 0, "h", "", "/", "", "", "h:"},
      {"http://[::1]", 0, "::1", "80", "/", "", "", "[::1]"},  // "]" last: bracketed host
      {"u:p@[2001:db8::5]:7/", 0, "2001:db8::5", "7", "/", "u", "p", "u:p@[2001:db8::5]:7/"},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.text);
    Url url(c.text);
    ASSERT_NE(url.u, nullptr);
    EXPECT_EQ(url.u->ssl, c.ssl);
    EXPECT_EQ(str(url.u->host), c.host);
    EXPECT_EQ(str(url.u->port), c.port);
    EXPECT_EQ(str(url.u->path), c.path);
    EXPECT_EQ(str(url.u->username), c.user);
    EXPECT_EQ(str(url.u->password), c.password);
    EXPECT_EQ(str(url.u->url), c.url);
    EXPECT_EQ(url.u->alternatives, nullptr);
    EXPECT_EQ(url.u->circuit_state, URL_CIRCUIT_CLOSED);
    EXPECT_EQ(url.u->blocked_for, 10);
  }
  for (const char *bad : {"[::1]x", "http://[::1]/", "[::1", "u@[::1]8"}) {
    EXPECT_EQ(url_create(bad), nullptr) << bad;
  }
  EXPECT_EQ(url_create(nullptr), nullptr);
  EXPECT_EQ(url_create(""), nullptr);
  url_free(nullptr);
  url_t *u = url_create("h");
  url_free_ptr(&u);
  EXPECT_EQ(u, nullptr);
}

TEST(Url, Alternatives) {
  Url rr("|a:1|b:2|RR");
  ASSERT_NE(rr.u, nullptr);
  ASSERT_EQ(pbuf_size(rr.u->alternatives), 2);
  EXPECT_TRUE(rr.u->flags & URL_FLAG_ROUND_ROBIN);
  EXPECT_EQ(str(rr.alt(0)->host), "a");
  EXPECT_EQ(str(rr.alt(1)->port), "2");
  EXPECT_EQ(str(rr.u->host), "a");
  EXPECT_EQ(str(rr.u->port), "1");

  // The piece in front of the first "|" is an endpoint of its own, its scheme kept.
  Url two("https://a|http://b:81/x|");
  ASSERT_EQ(pbuf_size(two.u->alternatives), 2);
  EXPECT_EQ(two.u->flags, 0);
  EXPECT_EQ(two.alt(0)->ssl, 1);
  EXPECT_EQ(str(two.alt(0)->port), "443");
  EXPECT_EQ(str(two.alt(1)->path), "/x");
  EXPECT_EQ(str(two.u->host), "a");
  EXPECT_EQ(str(two.u->port), "443");

  // Pieces that do not parse or are empty make no alternative; after a ":" a "|" is port text.
  Url skip("a||[x]y|c");
  ASSERT_EQ(pbuf_size(skip.u->alternatives), 2);
  EXPECT_EQ(str(skip.alt(1)->host), "c");
  Url port("h:1|2");
  EXPECT_EQ(port.u->alternatives, nullptr);
  EXPECT_EQ(str(port.u->port), "1|2");
}

// An operation whose outcome per endpoint host the test sets.
struct Probe {
  std::vector<std::string> calls;
  std::vector<std::string> failing;
  static int run(url_t *endpoint, void *arg) {
    auto p = static_cast<Probe *>(arg);
    const std::string host = vbuf_notnull(&endpoint->host);
    p->calls.push_back(host);
    for (const std::string &f : p->failing) {
      if (f == host) return 7;
    }
    return 0;
  }
};

// The circuit breakers read the monotonic clock, which stands at second 1000 until a test moves it.
class UrlPerform : public ::testing::Test {
 protected:
  void SetUp() override { at(1000); }
  static void at(time_t second) {
    kyt::test::FakeClocks::set_monotonic(second * kyt::test::FakeClocks::kSecond);
  }

  kyt::test::FakeClocks clocks_;
};

TEST_F(UrlPerform, RoundRobinAndPreference) {
  Url rr("a|b|RR");
  Probe p;
  for (int i = 0; i < 3; i++) EXPECT_NE(url_perform(rr.u, Probe::run, &p), nullptr);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"a", "b", "a"}));

  Url plain("a|b");
  Probe q;
  for (int i = 0; i < 3; i++) EXPECT_EQ(url_perform(plain.u, Probe::run, &q), plain.alt(0));
  EXPECT_EQ(q.calls, (std::vector<std::string>{"a", "a", "a"}));

  EXPECT_EQ(url_perform(nullptr, Probe::run, &q), nullptr);
  EXPECT_EQ(url_perform(plain.u, nullptr, &q), nullptr);
}

TEST_F(UrlPerform, CircuitBreakerPauses) {
  Url single("h:1");
  Probe p;
  p.failing = {"h"};
  EXPECT_EQ(url_perform(single.u, Probe::run, &p), nullptr);
  EXPECT_EQ(single.u->circuit_state, URL_CIRCUIT_OPEN);
  EXPECT_EQ(single.u->blocked_for, 20);
  EXPECT_EQ(single.u->blocked_until, 1020);

  // Not tried while paused: until the pause has passed, not at its last second.
  at(1020);
  EXPECT_EQ(url_perform(single.u, Probe::run, &p), nullptr);
  EXPECT_EQ(p.calls.size(), 1u);

  // Each further failure doubles the pause, up to 300 seconds.
  std::vector<int> pauses;
  for (int i = 0; i < 5; i++) {
    at(single.u->blocked_until + 1);
    url_perform(single.u, Probe::run, &p);
    pauses.push_back(single.u->blocked_for);
  }
  EXPECT_EQ(pauses, (std::vector<int>{40, 80, 160, 300, 300}));

  // Each success halves the pause back towards 10 and closes the circuit.
  p.failing.clear();
  at(single.u->blocked_until + 1);
  pauses.clear();
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(url_perform(single.u, Probe::run, &p), single.u);
    EXPECT_EQ(single.u->circuit_state, URL_CIRCUIT_CLOSED);
    pauses.push_back(single.u->blocked_for);
  }
  EXPECT_EQ(pauses, (std::vector<int>{150, 75, 37, 18, 9, 9}));
}

TEST_F(UrlPerform, FailoverAndAllPaused) {
  Url list("a|b|c");
  Probe p;
  p.failing = {"a", "b"};
  EXPECT_EQ(url_perform(list.u, Probe::run, &p), list.alt(2));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"a", "b", "c"}));
  // a and b are paused now: the next call goes straight to c.
  p.calls.clear();
  EXPECT_EQ(url_perform(list.u, Probe::run, &p), list.alt(2));
  EXPECT_EQ(p.calls, (std::vector<std::string>{"c"}));
  // c fails too: every endpoint is paused and the operation is not called at all.
  p.failing.push_back("c");
  url_perform(list.u, Probe::run, &p);
  p.calls.clear();
  EXPECT_EQ(url_perform(list.u, Probe::run, &p), nullptr);
  EXPECT_TRUE(p.calls.empty());
  // Once the pauses are over, a is preferred again.
  at(kyt::test::FakeClocks::monotonic_secs() + 21);
  p.failing.clear();
  EXPECT_EQ(url_perform(list.u, Probe::run, &p), list.alt(0));
}

int count_call(url_t *, void *arg) {
  static_cast<std::atomic<int> *>(arg)->fetch_add(1);
  return 0;
}

// Threads share one round-robin list: every call succeeds and the start point moves safely.
TEST_F(UrlPerform, ConcurrentRoundRobin) {
  Url rr("a|b|c|RR");
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; i++) EXPECT_NE(url_perform(rr.u, count_call, &calls), nullptr);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(calls.load(), 2000);
  EXPECT_GE(rr.u->next_alternative, 0);
  EXPECT_LT(rr.u->next_alternative, 3);
}

TEST(Url, Redaction) {
  struct {
    const char *text, *shown;
  } table[] = {
      {"https://joe:s3cret@gw:8443/p@x:y", "https://***@gw:8443/p@x:y"},
      {"joe@gw/a", "joe@gw/a"},
      {"|http://a:pw@h1|b:2|mysql://u:p@db|RR", "|http://***@h1|b:2|mysql://***@db|RR"},
      {"h:25", "h:25"},
      {"u:p@[::1]:80", "***@[::1]:80"},
  };
  for (const auto &c : table) {
    kyt::Vbuf out;
    url_append_redacted(out.get(), c.text);
    EXPECT_EQ(out.view(), c.shown) << c.text;
  }
}

// What a URL puts into the log (the parse trace at DEBUG and DEBUG2, the trial of a paused
// endpoint, the summary of a failing one) never shows its password, also inside a list.
TEST(UrlLog, PasswordsNeverReachTheLog) {
  kyt::test::LogFixture log;
  log.apply_loglevel(XLOG_DEBUG2);
  periodic_init();
  {
    Url single("https://joe:hunter2@h:8443/api");
    Url list("|http://ann:swordfish@a:1/x|mysql://bob:letmein@b|RR");
    Url bad("joe:hunter2@[::1]x");
    EXPECT_EQ(bad.u, nullptr);
    Probe p;
    p.failing = {"h", "a", "b"};
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(url_perform(single.u, Probe::run, &p), nullptr);
      EXPECT_EQ(url_perform(list.u, Probe::run, &p), nullptr);
      log.advance_monotonic(400 * kyt::test::FakeClocks::kSecond);  // the pauses end
    }
    periodic_clear();
  }
  const std::string debug = log.content("debug");
  for (const char *needle :
       {"got host `h', port 8443, username `joe', password `***', path `/api'",
        "Parsing `https://***@h:8443/api'", "Parsing `|http://***@a:1/x|mysql://***@b|RR'",
        "url `***@h:8443/api' is worth trying again",
        "URL `***@h:8443/api' is not working correctly, paused for 20 seconds",
        "URL `***@b' is not working correctly"}) {
    EXPECT_NE(debug.find(needle), std::string::npos) << needle;
  }
  for (const char *secret : {"hunter2", "swordfish", "letmein"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
