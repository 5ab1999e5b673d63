// The DORV server inside a real kytd on the sample installation directory (etc/), spoken to by
// the tests' own DORV client: submission and query through the sample's "dorv" connector, and
// refresh and reload from a session, from the control segment and their effect on the other
// sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dorvclient.h"
#include "support/kytdfixture.h"
#include "support/loopback.h"
#include "support/tempdir.h"

namespace {

using kyt::test::DorvClient;
using kyt::test::DorvFrame;

// The text of hexadecimal, as MESSAGE travels.
std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

class DorvE2e : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // kytd on the sample with the DORV connector on a free port; `instances` sessions at once.
  void start(int instances = 0) {
    port = kyt::test::free_tcp_port();
    kyt::test::KytdOptions o;
    o.env["KYT_CONNECTOR_dorv__ADDRESS"] = "127.0.0.1:" + std::to_string(port);
    if (instances > 0) o.env["KYT_CONNECTOR_dorv__INSTANCES"] = std::to_string(instances);
    kytd = std::make_unique<kyt::test::Kytd>(o);
    chmod(kytd->file("dorv-users").c_str(), 0600);
    ASSERT_TRUE(kytd->start()) << kytd->log();
  }
  void TearDown() override {
    if (kytd) {
      EXPECT_EQ(kytd->stop(), 0) << kytd->log();
    }
  }

  std::unique_ptr<DorvClient> admin() {
    auto c = std::make_unique<DorvClient>(port);
    const auto a = c->logon("admin", "change-me");
    EXPECT_TRUE(a && a->retcode() == 0);
    return c;
  }

  int port = 0;
  std::unique_ptr<kyt::test::Kytd> kytd;
};

// A message submitted over DORV is queued on the sample's outgoing connector and can be queried.
TEST_F(DorvE2e, SubmitAndQuery) {
  auto c = admin();
  DorvFrame send{2, {}};
  send.add(2, "4670000001").add(8, "4670000002").add(16, kyt::test::dorv_hex("hi"));
  const auto a = c->call(send);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->retcode(), 0) << kytd->log();
  const std::string id = a->get(1);
  ASSERT_FALSE(id.empty());
  const auto q = c->call(DorvFrame{10, {{1, id}}});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->retcode(), 0);
  EXPECT_EQ(q->keys().back(), 40) << "RETCODE after the message's options";
}

// REFRESH and RELOAD of a configuration that does not load: the old one is kept, the answer
// holds the result and the warnings the attempt raised, and both the own and another session run
// on.
TEST_F(DorvE2e, RefreshAndReloadAnswerWithTheCapturedWarnings) {
  auto mine = admin();
  auto other = admin();
  const std::string cfg = kyt::test::read_file(kytd->file("server.cfg"));
  kyt::test::write_file(kytd->file("server.cfg"), cfg + "\nNO_SUCH_KEY_HERE=1\n");
  for (const int op : {32, 7}) {
    SCOPED_TRACE(op == 7 ? "REFRESH" : "RELOAD");
    const auto refused = mine->call(DorvFrame{op, {}});
    ASSERT_TRUE(refused.has_value()) << kytd->log();
    EXPECT_EQ(refused->op, op + 100);
    EXPECT_EQ(refused->keys().front(), 40);
    EXPECT_NE(refused->retcode(), 0) << "the configuration does not load";
    bool named = false;
    for (const std::string &m : refused->all(16)) {
      const std::string text = unhex(m);
      EXPECT_FALSE(text.empty());
      EXPECT_NE(text.back(), '\n') << "trailing white space removed";
      named = named || text.find("NO_SUCH_KEY_HERE") != std::string::npos;
    }
    EXPECT_TRUE(named) << "the warning about the unknown key is among the captured lines";
    ASSERT_TRUE(mine->call(DorvFrame{14, {}}).has_value()) << "own session runs on";
    ASSERT_TRUE(other->call(DorvFrame{14, {}}).has_value()) << "the other too";
  }
  kyt::test::write_file(kytd->file("server.cfg"), cfg);
}

// Another session survives RELOAD and --reload; REFRESH closes it but not its own, which gets
// the answer and goes on. Each leaves the server serving new sessions.
TEST_F(DorvE2e, RefreshClosesOtherSessionsReloadKeepsThem) {
  auto mine = admin();
  auto other = admin();
  const auto reload = mine->call(DorvFrame{32, {}});
  ASSERT_TRUE(reload.has_value()) << kytd->log();
  EXPECT_EQ(reload->op, 132);
  EXPECT_EQ(reload->retcode(), 0);
  ASSERT_TRUE(mine->call(DorvFrame{14, {}}).has_value()) << "own session runs on";
  ASSERT_TRUE(other->call(DorvFrame{14, {}}).has_value()) << "the other survives RELOAD";

  EXPECT_EQ(kytd->run({"--reload"}).status, 0);
  ASSERT_TRUE(other->call(DorvFrame{14, {}}).has_value()) << "the other survives --reload";

  const auto refresh = mine->call(DorvFrame{7, {}});
  ASSERT_TRUE(refresh.has_value()) << "the refresh is answered\n" << kytd->log();
  EXPECT_EQ(refresh->op, 107);
  EXPECT_EQ(refresh->retcode(), 0);
  EXPECT_TRUE(other->closed_by_peer()) << "REFRESH closes the other sessions";
  ASSERT_TRUE(mine->call(DorvFrame{14, {}}).has_value()) << "but not its own";
  const auto query = mine->call(DorvFrame{10, {}});
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->retcode(), 7) << "still logged on (not 10)";
  auto later = admin();
  EXPECT_TRUE(later->call(DorvFrame{14, {}}).has_value()) << "new sessions are served";
}

// A connector dropped by a RELOAD stops listening, and one that takes its address in the same
// RELOAD listens there; the session that reloads runs on throughout.
TEST_F(DorvE2e, RemovedConnectorFreesItsPort) {
  auto mine = admin();
  const std::string base = kyt::test::read_file(kytd->file("server.cfg"));
  const int extra = kyt::test::free_tcp_port();
  auto listening = [&] {
    const int fd = kyt::test::connect_loopback(extra);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  auto reload = [&](const std::string &sections) {
    kyt::test::write_file(kytd->file("server.cfg"), base + sections);
    const auto a = mine->call(DorvFrame{32, {}});
    ASSERT_TRUE(a.has_value()) << kytd->log();
    EXPECT_EQ(a->retcode(), 0) << sections;
  };
  auto connector = [&](const std::string &name) {
    return "CONNECTOR " + name +
           " <\nPROTOCOL=DORV\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
           std::to_string(extra) + "\nUSERS=dorv-users\n>\n";
  };
  reload(connector("more"));
  EXPECT_TRUE(listening()) << "added";
  reload(connector("next"));
  {
    DorvClient on_next(extra);
    const auto a = on_next.logon("admin", "change-me");
    ASSERT_TRUE(a.has_value()) << "the connector that replaced it in one RELOAD serves the port";
    EXPECT_EQ(a->retcode(), 0);
  }
  reload("");
  EXPECT_FALSE(listening()) << "removed: its port is closed";
  kyt::test::write_file(kytd->file("server.cfg"), base);
}

// Eight sessions send batches while a ninth refreshes and the control segment asks for reloads
// at the same time: refreshes cut the batch sessions, which log on again; every refresh is
// answered, batches go on between them, and kytd ends cleanly (under ThreadSanitizer a race
// makes its exit status fail).
class DorvE2eBusy : public DorvE2e {
 protected:
  void SetUp() override { start(12); }
};

TEST_F(DorvE2eBusy, BatchesWhileRefreshing) {
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::vector<std::thread> senders;
  std::string frames;
  for (int i = 0; i < 20; i++) {
    DorvFrame f{2, {}};
    f.add(2, "4670000001").add(8, std::to_string(4670000100 + i)).add(16, "4869");
    frames += kyt::test::dorv_frame_bytes(f);
  }
  frames += kyt::test::dorv_frame_bytes(DorvFrame{5, {}});
  // The senders end before the test does, whatever fails (and before what they use).
  struct Joiner {
    std::atomic<bool> &stop;
    std::vector<std::thread> &threads;
    ~Joiner() {
      stop = true;
      for (std::thread &t : threads) t.join();
    }
  } joiner{stop, senders};
  for (int t = 0; t < 8; t++) {
    senders.emplace_back([&] {
      while (!stop) {
        DorvClient c(port);
        const auto on = c.logon("admin", "change-me");
        if (!on || on->retcode() != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        while (!stop) {
          const auto begin = c.call(DorvFrame{4, {}});
          if (!begin || !c.send_bytes(frames)) break;
          const auto end = c.read();
          if (!end) break;
          if (end->op == 105 && end->retcode() == 0) batches++;
        }
      }
    });
  }
  auto refresher = admin();
  for (int i = 0; i < 2; i++) {
    const int before = batches.load();
    EXPECT_TRUE(kyt::test::eventually([&] { return batches.load() > before; }))
        << "batches are accepted before refresh " << i;
    int reload_status = -1;
    std::thread reload([&] { reload_status = kytd->run({"--reload"}).status; });
    const auto r = refresher->call(DorvFrame{7, {}});
    reload.join();
    ASSERT_TRUE(r.has_value()) << kytd->log();
    EXPECT_EQ(r->op, 107);
    EXPECT_EQ(r->retcode(), 0);
    EXPECT_EQ(reload_status, 0);
  }
}

}  // namespace
