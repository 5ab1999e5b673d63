// The cluster credit link: settings, links of two and three nodes in one process with private keys
// and pinned peer keys (reports, counters converging, confirmations ending the traffic, a silent
// node paused and greeted again, a stop while frames are still being read), a keyless peer in
// clear, and the merge rules of received counters as a table. Frames the tests send are written by
// hand here; the Python frame tool (tests/support/quorix_frames.py) checks our frames and sends its
// own through nngcat.
#include "policy/quorix.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "policy/quorix-int.h"
#include "support/clocks.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/timing.h"

namespace {

using kyt::test::eventually;
using kyt::test::free_tcp_port;
using kyt::test::run_process;
using kyt::test::TempDir;

constexpr const char *kUser = "alice/charge_balance";

// Key pairs made once for the whole program: priv(i), pub(i).
class Keys {
 public:
  static Keys &get() {
    static Keys k;
    return k;
  }
  std::string priv(int i) const { return dir_.file("k" + std::to_string(i) + ".pem"); }
  std::string pub(int i) const { return dir_.file("k" + std::to_string(i) + ".pub"); }
  const std::string &dir() const { return dir_.path(); }

 private:
  Keys() {
    for (int i = 0; i < 3; i++) {
      made_ &= run_process({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                            "rsa_keygen_bits:2048", "-out", priv(i)})
                   .status == 0;
      made_ &=
          run_process({"openssl", "pkey", "-in", priv(i), "-pubout", "-out", pub(i)}).status == 0;
    }
  }
  TempDir dir_;
  bool made_ = true;
};

// One node of a test cluster.
struct Node {
  quorix_t *zq = nullptr;
  int port = 0;
  uint32_t id = 0;
  int key = -1;  // index of its key pair, -1 none
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port); }
  std::string me() const {
    std::string v = "127.0.0.1:" + std::to_string(port);
    if (key >= 0) v += ",rsa=" + Keys::get().priv(key);
    return v;
  }
  void start(const char *listen = nullptr) {
    zq = zq_init(me().c_str(), id, listen);
    ASSERT_NE(zq, nullptr);
  }
  // Configures `other` as a peer, with its public key when `pin`.
  void contact(const Node &other, bool pin) {
    std::string v = "127.0.0.1:" + std::to_string(other.port);
    if (pin) v += ",rsa=" + Keys::get().pub(other.key);
    ASSERT_EQ(zq_contact(zq, v.c_str()), 0);
  }
  int state_of(const Node &other) const {
    return zq_test_peer(zq, other.url().c_str(), nullptr, nullptr);
  }
  ~Node() { zq_shutdown(&zq); }
};

Node make_node(uint32_t id, int key) {
  Node n;
  n.port = free_tcp_port();
  n.id = id;
  n.key = key;
  return n;
}

// The report as "key=value" lines in order.
std::vector<std::string> report(quorix_t *zq) {
  dorv_oh_t *oh = dorv_options_alloc(16);
  zq_generate_dorv(zq, oh);
  std::vector<std::string> out;
  for (int i = 0; i < oh->noptions; i++) {
    const char *v = dorv_option_get(oh->options[i]);
    out.push_back(std::to_string(oh->options[i]->key) + "=" + (v ? v : ""));
  }
  dorv_options_free(oh);
  return out;
}

std::string mode_of(quorix_t *zq, const Node &peer) {
  const auto r = report(zq);
  for (size_t i = 0; i + 1 < r.size(); i++)
    if (r[i] == "224=" + peer.url())
      for (size_t j = i + 1; j < r.size(); j++)
        if (r[j].rfind("123=", 0) == 0) return r[j].substr(4);
  return "";
}

bool has_counter(quorix_t *zq, const char *name, uint32_t node, double p, double n) {
  double gp = 0, gn = 0;
  return zq_test_counter(zq, name, node, &gp, &gn) == 0 && fabs(gp - p) < 1e-9 &&
         fabs(gn - n) < 1e-9;
}

void publish(quorix_t *zq, const char *name, uint32_t node, double p, double n) {
  const zq_counter_value_t v = {name, node, 0, p, n};
  zq_set_counter(zq, &v);
}

// True once the link sent `passes` more frames without another `credit` field.
bool credits_quiet(quorix_t *zq, uint64_t passes) {
  return eventually([&] {
    const zq_stats_t a = zq_test_stats(zq);
    if (!eventually([&] { return zq_test_stats(zq).messages_sent >= a.messages_sent + passes; }))
      return false;
    return zq_test_stats(zq).credit_fields_sent == a.credit_fields_sent;
  });
}

// Frames written by hand, as a peer would: little-endian words, fields of number, length, data.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string f64(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string field(uint32_t num, const std::string &data) {
  return u32(num) + u32(static_cast<uint32_t>(data.size())) + data;
}
struct Record {
  uint32_t node, flags;
  double p, n;
};
std::string credit(const std::string &name, const std::vector<Record> &recs,
                   const std::string &tail = "") {
  std::string d = name + std::string(1, '\0');
  for (const Record &r : recs) d += u32(r.node) + u32(r.flags) + f64(r.p) + f64(r.n);
  return field(11, d + tail);
}
std::string greeting(const std::string &url, uint32_t nodeid) {
  return field(0, url + std::string(1, '\0') + u32(nodeid) + field(3, std::string(1, '\0')));
}

// A link (node 1) with one keyless peer at 127.0.0.1 whose frames the test hands in; the peer's
// port has a pull socket, so that what the link sends is taken. The system clock is the test's:
// a pass sends counters once the test moved the clock on.
class ClearPeer {
 public:
  explicit ClearPeer(uint32_t peer_id) : peer_port_(free_tcp_port()), node_(make_node(1, -1)) {
    nng_pull0_open(&sink_);
    nng_listen(sink_, peer_url().c_str(), nullptr, 0);
    zq_set_timing(1000, 5000, 600000, 600000);
    node_.start();
    zq_set_timing(50, 2000, 300, 1200);
    zq_contact(node_.zq, ("127.0.0.1:" + std::to_string(peer_port_)).c_str());
    hand_in(greeting(peer_url(), peer_id));
    active_ = eventually([&] {
      next_pass();
      return zq_test_peer(node_.zq, peer_url().c_str(), nullptr, nullptr) == ZQ_PEER_STATE_ACTIVE;
    });
  }
  ~ClearPeer() {
    zq_shutdown(&node_.zq);
    nng_close(sink_);
  }
  bool active() const { return active_; }
  quorix_t *zq() { return node_.zq; }
  std::string peer_url() const { return "tcp://127.0.0.1:" + std::to_string(peer_port_); }
  // A clear frame from the peer's host: its greeting, then `fields`.
  void hand_in(const std::string &fields) {
    const std::string frame =
        std::string(1, '\0') + field(0, peer_url() + std::string(1, '\0')) + fields;
    nng_sockaddr from = {};
    from.s_in.sa_family = NNG_AF_INET;
    from.s_in.sa_addr = htonl(INADDR_LOOPBACK);
    zq_handle_message(node_.zq, reinterpret_cast<const uint8_t *>(frame.data()), frame.size(),
                      &from);
  }
  // One more second and a pass; the `credit` fields it sent.
  uint64_t next_pass() {
    const uint64_t before = zq_test_stats(node_.zq).credit_fields_sent;
    kyt::test::FakeClocks::advance(1);
    zq_test_pass(node_.zq);
    return zq_test_stats(node_.zq).credit_fields_sent - before;
  }

 private:
  kyt::test::FakeClocks clocks_;
  int peer_port_;
  nng_socket sink_ = NNG_SOCKET_INITIALIZER;
  Node node_;
  bool active_ = false;
};

class QuorixTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Keys::get();
    zq_set_timing(50, 2000, 300, 1200);
  }
};

TEST_F(QuorixTest, SettingsTable) {
  setenv("KYTDIR", "/opt/kyt", 1);
  struct Row {
    const char *value;
    int rc;
    const char *address;
    const char *rsa;
    const char *why;
  } rows[] = {
      {"127.0.0.1:7000", 0, "127.0.0.1:7000", "", "host and port"},
      {"node-b.example:7001,rsa=/etc/k.pem", 0, "node-b.example:7001", "/etc/k.pem",
       "absolute key file"},
      {"[::1]:7002,rsa=keys/a.pem", 0, "[::1]:7002", "/opt/kyt/keys/a.pem",
       "bracketed IPv6, key under the installation directory"},
      {"h:7003,colour=blue,rsa=k.pem", 0, "h:7003", "/opt/kyt/k.pem",
       "an unsupported option is passed over"},
      {"h", -1, "", "", "no port"},
      {"h:", -1, "", "", "empty port"},
      {"h:0", -1, "", "", "port 0"},
      {"h:70000", -1, "", "", "port out of range"},
      {"h:70a", -1, "", "", "port not a number"},
      {":7000", -1, "", "", "no host"},
      {"[::1]7000", -1, "", "", "bracket without colon"},
      {"::1:7000", 0, "", "", "bare IPv6 is not an address"},
  };
  for (const Row &r : rows) {
    std::string addr, rsa;
    const int rc = zq_parse_config(r.value, &addr, &rsa);
    if (std::string(r.why) == "bare IPv6 is not an address") {
      EXPECT_TRUE(rc == -1 || addr != "::1:7000") << r.why;
      continue;
    }
    EXPECT_EQ(rc, r.rc) << r.why;
    EXPECT_EQ(addr, r.address) << r.why;
    EXPECT_EQ(rsa, r.rsa) << r.why;
  }
  unsetenv("KYTDIR");

  EXPECT_EQ(zq_init(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(zq_init("", 1, nullptr), nullptr);
  EXPECT_EQ(zq_init("127.0.0.1:7000", 0, nullptr), nullptr) << "node id 0 runs no link";
  Node a = make_node(1, -1);
  a.start();
  EXPECT_EQ(zq_contact(a.zq, "no-port"), -1);
  EXPECT_EQ(zq_contact(nullptr, "127.0.0.1:7000"), -1);
  // A link that cannot listen is no link.
  Node b = make_node(2, -1);
  b.port = a.port;
  EXPECT_EQ(zq_init(b.me().c_str(), 2, nullptr), nullptr);
}

TEST_F(QuorixTest, TwoKeyedNodesTradeKeysAndConvergeCounters) {
  Node a = make_node(1, 0), b = make_node(2, 1);
  a.start();
  b.start();
  a.contact(b, true);
  b.contact(a, true);
  static std::mutex seen_lock;
  static std::vector<std::string> seen;
  seen.clear();
  zq_set_counter_cb(b.zq, [](quorix_t *, const zq_counter_value_t *v) {
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back(std::string(v->name) + "@" + std::to_string(v->nodeid));
  });
  ASSERT_TRUE(eventually([&] {
    return mode_of(a.zq, b) == "RSA/AES" && mode_of(b.zq, a) == "RSA/AES" &&
           a.state_of(b) == ZQ_PEER_STATE_ACTIVE && b.state_of(a) == ZQ_PEER_STATE_ACTIVE;
  }));
  EXPECT_EQ(zq_cluster_size(a.zq), 2);
  EXPECT_EQ(zq_cluster_size(nullptr), 0);

  // The report: this node, then per peer ID, ADDRESS, STATE, seconds since data, MODE.
  const auto r = report(a.zq);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], "224=" + a.url());
  EXPECT_EQ(r[1], "1=1");
  EXPECT_EQ(r[2], "85=1");
  EXPECT_EQ(r[3], "1=2");
  EXPECT_EQ(r[4], "224=" + b.url());
  EXPECT_EQ(r[5], "83=ACTIVE");
  EXPECT_EQ(r[6].rfind("225=", 0), 0u);
  EXPECT_EQ(r[7], "123=RSA/AES");

  publish(a.zq, kUser, 1, 10, 2);
  publish(b.zq, kUser, 2, 4, 1);
  ASSERT_TRUE(eventually(
      [&] { return has_counter(b.zq, kUser, 1, 10, 2) && has_counter(a.zq, kUser, 2, 4, 1); }));
  {
    std::lock_guard<std::mutex> g(seen_lock);
    EXPECT_EQ(seen, std::vector<std::string>{std::string(kUser) + "@1"});
  }
  // Once both sides confirmed, pings go on and credit fields stop.
  EXPECT_TRUE(credits_quiet(a.zq, 10));
  EXPECT_TRUE(credits_quiet(b.zq, 10));
  // A grown total is offered again and merged.
  publish(a.zq, kUser, 1, 12, 2);
  EXPECT_TRUE(eventually([&] { return has_counter(b.zq, kUser, 1, 12, 2); }));
  zq_set_counter_cb(b.zq, nullptr);
}

TEST_F(QuorixTest, ThreeNodesMeetThroughIntroductions) {
  // b and c know only a; a introduces them to each other with their keys.
  Node a = make_node(1, 0), b = make_node(2, 1), c = make_node(3, 2);
  a.start();
  b.start();
  c.start();
  a.contact(b, true);
  a.contact(c, true);
  b.contact(a, true);
  c.contact(a, true);
  ASSERT_TRUE(eventually([&] {
    return zq_cluster_size(a.zq) == 3 && zq_cluster_size(b.zq) == 3 && zq_cluster_size(c.zq) == 3 &&
           mode_of(b.zq, c) == "RSA/AES" && mode_of(c.zq, b) == "RSA/AES";
  }));
  publish(a.zq, kUser, 1, 1, 0);
  publish(b.zq, kUser, 2, 2, 0);
  publish(c.zq, kUser, 3, 3, 0);
  ASSERT_TRUE(eventually([&] {
    for (quorix_t *zq : {a.zq, b.zq, c.zq})
      for (uint32_t id = 1; id <= 3; id++)
        if (!has_counter(zq, kUser, id, id, 0)) return false;
    return true;
  }));
  for (quorix_t *zq : {a.zq, b.zq, c.zq}) EXPECT_TRUE(credits_quiet(zq, 10));
}

TEST_F(QuorixTest, KeylessPeerTalksInClear) {
  Node a = make_node(1, 0), b = make_node(2, -1);
  a.start();
  b.start();
  a.contact(b, false);
  b.contact(a, false);
  ASSERT_TRUE(eventually([&] { return zq_cluster_size(a.zq) == 2 && zq_cluster_size(b.zq) == 2; }));
  EXPECT_EQ(mode_of(a.zq, b), "-");
  EXPECT_EQ(mode_of(b.zq, a), "-");
  publish(b.zq, kUser, 2, 7, 3);
  EXPECT_TRUE(eventually([&] { return has_counter(a.zq, kUser, 2, 7, 3); }));
  EXPECT_TRUE(credits_quiet(a.zq, 10));
}

TEST_F(QuorixTest, SilentNodeIsPausedAndMeetsAgainAfterRestart) {
  Node a = make_node(1, 0), b = make_node(2, 1);
  a.start();
  b.start();
  a.contact(b, true);
  b.contact(a, true);
  ASSERT_TRUE(eventually([&] {
    return a.state_of(b) == ZQ_PEER_STATE_ACTIVE && b.state_of(a) == ZQ_PEER_STATE_ACTIVE;
  }));
  zq_shutdown(&b.zq);
  ASSERT_TRUE(eventually([&] { return a.state_of(b) == ZQ_PEER_STATE_KELPIN; })) << [&] {
    int f = 0;
    const int s = zq_test_peer(a.zq, b.url().c_str(), nullptr, &f);
    return std::to_string(s) + " flags " + std::to_string(f);
  }();
  b.start();
  b.contact(a, true);
  ASSERT_TRUE(eventually([&] {
    return a.state_of(b) == ZQ_PEER_STATE_ACTIVE && b.state_of(a) == ZQ_PEER_STATE_ACTIVE &&
           mode_of(a.zq, b) == "RSA/AES" && mode_of(b.zq, a) == "RSA/AES";
  }));
  publish(b.zq, kUser, 2, 5, 0);
  EXPECT_TRUE(eventually([&] { return has_counter(a.zq, kUser, 2, 5, 0); }));
}

TEST_F(QuorixTest, ReceivedCountersTable) {
  static std::atomic<int> calls{0};
  const double nan = std::nan(""), inf = INFINITY;
  const std::string big(300, 'x');
  struct Row {
    const char *why;
    bool stored;                              // 5/1 published for node 5 first
    std::vector<std::vector<Record>> frames;  // one credit field per frame
    std::string tail;                         // bytes after the last frame's records
    bool entry;                               // an entry for the record's node afterwards
    double p, n;
    int callbacks;
    uint64_t sent_next;  // credit fields in the pass after
    std::string name = kUser;
  } rows[] = {
      {"larger p is taken, answered as confirmation", true, {{{5, 0, 6, 1}}}, "", true, 6, 1, 1, 1},
      {"a difference of 0.00004 is equal: confirms, no callback",
       true,
       {{{5, 0, 5.00004, 1}}},
       "",
       true,
       5,
       1,
       0,
       0},
      {"a smaller value does not confirm: ours is sent again",
       true,
       {{{5, 0, 4, 1}}},
       "",
       true,
       5,
       1,
       0,
       1},
      {"a confirmation for a confirmed entry gets no reply",
       true,
       {{{5, 0, 5, 1}}, {{5, 1, 5, 1}}},
       "",
       true,
       5,
       1,
       0,
       0},
      {"a plain resend of a confirmed entry is answered",
       true,
       {{{5, 0, 5, 1}}, {{5, 0, 5, 1}}},
       "",
       true,
       5,
       1,
       0,
       1},
      {"a new node's entry, trailing partial record ignored",
       false,
       {{{6, 0, 2, 0.5}}},
       std::string(10, '\7'),
       true,
       2,
       0.5,
       1,
       1},
      {"NaN refused", false, {{{5, 0, nan, 0}}}, "", false, 0, 0, 0, 0},
      {"infinity refused", false, {{{5, 0, 1, inf}}}, "", false, 0, 0, 0, 0},
      {"a negative total refused", false, {{{5, 0, -1, 0}}}, "", false, 0, 0, 0, 0},
      {"node id 0 refused", false, {{{0, 0, 1, 1}}}, "", false, 0, 0, 0, 0},
      {"node id 9000 refused", false, {{{9000, 0, 1, 1}}}, "", false, 0, 0, 0, 0},
      {"a 300-byte name refused", false, {{{5, 0, 1, 1}}}, "", false, 0, 0, 0, 0, big},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    ClearPeer link(2);
    ASSERT_TRUE(link.active());
    calls = 0;
    zq_set_counter_cb(link.zq(), [](quorix_t *, const zq_counter_value_t *) { calls++; });
    if (r.stored) publish(link.zq(), r.name.c_str(), 5, 5, 1);
    for (size_t i = 0; i < r.frames.size(); i++)
      link.hand_in(credit(r.name, r.frames[i], i + 1 == r.frames.size() ? r.tail : ""));
    const uint32_t node = r.frames[0][0].node;
    double p = 0, n = 0;
    const bool entry = zq_test_counter(link.zq(), r.name.c_str(), node, &p, &n) == 0;
    EXPECT_EQ(entry, r.entry);
    if (entry) {
      EXPECT_DOUBLE_EQ(p, r.p);
      EXPECT_DOUBLE_EQ(n, r.n);
    }
    EXPECT_EQ(calls.load(), r.callbacks);
    EXPECT_EQ(link.next_pass(), r.sent_next);
  }

  // A peer whose node id is unknown gets no counters, however many passes.
  ClearPeer unknown(0);
  ASSERT_TRUE(unknown.active());
  publish(unknown.zq(), kUser, 1, 3, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(unknown.next_pass(), 0u);
}

// The frame tool under tests/support plays peer x of node n: it reads what n sent to an nngcat
// listener and writes x's frames, which nngcat sends to n.
class FrameTool {
 public:
  FrameTool(const Node &n, int x_port) : n_(n), x_port_(x_port) {}
  std::vector<std::string> args(const std::string &what, const std::string &arg) const {
    std::vector<std::string> v = {"/usr/bin/python3",
                                  std::string(KYT_SOURCE_DIR) + "/tests/support/quorix_frames.py",
                                  what,
                                  arg,
                                  "--peer-priv",
                                  Keys::get().priv(1),
                                  "--node-pub",
                                  Keys::get().pub(0),
                                  "--peer-url",
                                  x_url(),
                                  "--node-url",
                                  n_.url(),
                                  "--peer-key",
                                  kPeerKey,
                                  "--other-priv",
                                  Keys::get().priv(2)};
    if (!node_key.empty()) v.insert(v.end(), {"--node-key", node_key});
    return v;
  }
  std::string x_url() const { return "tcp://127.0.0.1:" + std::to_string(x_port_); }
  // The decoded capture.
  std::string decode(const std::string &capture) {
    const auto r = run_process(args("decode", capture));
    const size_t at = r.out.find("node_key=");
    if (at != std::string::npos) node_key = r.out.substr(at + 9, 32);
    return r.out + r.err;
  }
  // Builds the frame of `name` and sends it to n; false when either step failed.
  bool send(const std::string &name, const std::string &dir) {
    const std::string file = dir + "/" + name + ".bin";
    auto b = args("build", name);
    b.insert(b.end(), {"--out", file});
    const auto r = run_process(b);
    if (r.status != 0) {
      ADD_FAILURE() << name << ": " << r.err;
      return false;
    }
    return resend(file);
  }
  bool resend(const std::string &file) {
    return run_process({"nngcat", "--push0", "--dial", n_.url(), "--file", file}).status == 0;
  }
  static constexpr const char *kPeerKey = "00112233445566778899aabbccddeeff";
  std::string node_key;

 private:
  const Node &n_;
  int x_port_;
};

TEST_F(QuorixTest, IndependentPeerReadsOurFramesAndItsFramesAreJudged) {
  TempDir dir;
  const int x_port = free_tcp_port();
  Node n = make_node(1, 0);
  FrameTool tool(n, x_port);
  kyt::test::BackgroundProcess x({"nngcat", "--pull0", "--listen", tool.x_url(), "--msgpack"},
                                 dir.file("capture"));
  ASSERT_TRUE(x.started());
  zq_set_timing(50, 600000, 600000, 600000);  // x speaks only when the test says
  n.start();
  zq_set_timing(50, 2000, 300, 1200);
  ASSERT_EQ(
      zq_contact(n.zq,
                 ("127.0.0.1:" + std::to_string(x_port) + ",rsa=" + Keys::get().pub(1)).c_str()),
      0);
  const std::string capture = dir.file("capture");
  std::string seen;
  auto captured = [&](const std::string &text) {
    return eventually(
        [&] { return (seen = tool.decode(capture)).find(text) != std::string::npos; });
  };

  // n's key offer: its greeting with its key, 16 key bytes under x's key, signed with n's key.
  ASSERT_TRUE(captured("node_key=")) << seen;
  EXPECT_NE(seen.find("frame op=1 offer key_len=16 signature=valid | me url=" + n.url() +
                      " nodeid=1 rsa_key=node"),
            std::string::npos)
      << seen;
  // x offers its key: n confirms both keys (op 2) under a MAC keyed from x's key.
  ASSERT_TRUE(tool.send("offer", dir.path()));
  ASSERT_TRUE(captured("frame op=2")) << seen;
  EXPECT_NE(seen.find("frame op=2 sender_digest=node_key | recipient_digest=peer_key | mac=valid"),
            std::string::npos)
      << seen;
  ASSERT_TRUE(tool.send("confirm", dir.path()));
  ASSERT_TRUE(eventually([&] {
    uint32_t id = 0;
    int flags = 0;
    return zq_test_peer(n.zq, tool.x_url().c_str(), &id, &flags) == ZQ_PEER_STATE_ACTIVE &&
           id == 2 && (flags & ZQ_PF_KEY_CONFIRMED);
  }));
  EXPECT_EQ(mode_of(n.zq, Node{nullptr, x_port}), "RSA/AES");
  // n's counters travel encrypted: P, the zero padding, the MAC and the records.
  publish(n.zq, kUser, 1, 3, 1);
  ASSERT_TRUE(captured("credit alice/charge_balance 1 0 3.0000 1.0000")) << seen;
  const size_t op3 = seen.find("frame op=3 sender_digest=node_key | mac=valid | me url=" + n.url());
  ASSERT_NE(op3, std::string::npos) << seen;
  EXPECT_NE(seen.find("size=ok padding=zero", op3), std::string::npos) << seen;
  // And x's, the same way.
  ASSERT_TRUE(tool.send("credit", dir.path()));
  ASSERT_TRUE(eventually([&] { return has_counter(n.zq, kUser, 2, 5, 1); }));

  // Frames that must change nothing: no state, flag, key, node id or counter; no peer made.
  auto snapshot = [&] {
    uint32_t id = 0;
    int flags = 0;
    const int state = zq_test_peer(n.zq, tool.x_url().c_str(), &id, &flags);
    double p = 0, q = 0;
    const bool probe = zq_test_counter(n.zq, "probe/charge_balance", 2, &p, &q) == 0;
    zq_test_counter(n.zq, kUser, 2, &p, &q);
    const auto r = report(n.zq);
    return std::to_string(state) + "/" + std::to_string(id) + "/" + std::to_string(flags) + "/" +
           std::to_string(p) + "/" + std::to_string(q) + "/" + (probe ? "probe" : "-") + "/" + r[2];
  };
  const std::string before = snapshot();
  const char *refused[] = {"one_byte",
                           "op4_without_me",
                           "p_beyond_data",
                           "p_ffffffff",
                           "digest_matches_nothing",
                           "url_without_zero",
                           "field_past_data",
                           "op5",
                           "unknown_url_greeting",
                           "spoofed_greeting",
                           "unsigned_offer",
                           "forged_signature",
                           "stale_offer",
                           "bad_mac",
                           "clear_credit",
                           "mac_then_more",
                           "replayed_offer"};
  for (const char *name : refused) {
    SCOPED_TRACE(name);
    const uint64_t frames = zq_test_stats(n.zq).frames_received;
    if (std::string(name) == "replayed_offer")
      ASSERT_TRUE(tool.resend(dir.file("offer.bin")));
    else
      ASSERT_TRUE(tool.send(name, dir.path()));
    ASSERT_TRUE(eventually([&] { return zq_test_stats(n.zq).frames_received > frames; }));
    EXPECT_EQ(snapshot(), before);
  }

  ASSERT_TRUE(tool.send("unknown_field", dir.path()));
  EXPECT_TRUE(eventually([&] { return has_counter(n.zq, "probe/charge_balance", 2, 1, 0); }))
      << "a field of an unknown number is passed over, the rest is read";
}

TEST_F(QuorixTest, PublishingReportingAndStoppingWhileFramesFlow) {
  Node a = make_node(1, 0), b = make_node(2, 1);
  a.start();
  b.start();
  a.contact(b, true);
  b.contact(a, true);
  std::atomic<bool> stop{false};
  // Publishing as the credit flush does, and reports as the management server asks for them.
  std::thread publisher([&] {
    for (int i = 1; !stop; i++) {
      const std::string name = "user" + std::to_string(i % 50) + "/charge_balance";
      publish(a.zq, name.c_str(), 1, i, 0);
    }
  });
  std::thread reporter([&] {
    while (!stop) {
      dorv_oh_t *oh = dorv_options_alloc(16);
      EXPECT_EQ(dorv_genquorixinfo(oh), 0);
      dorv_options_free(oh);
      zq_cluster_size(a.zq);
    }
  });
  ASSERT_TRUE(eventually([&] { return zq_test_stats(b.zq).credit_fields_received > 20; }));
  zq_shutdown(&b.zq);  // while a still sends to it and its receive is running
  stop = true;
  publisher.join();
  reporter.join();
  zq_shutdown(&a.zq);
  EXPECT_EQ(a.zq, nullptr);
  zq_shutdown(&a.zq);  // a second stop finds nothing to do
}

TEST_F(QuorixTest, StoppingWhileAFloodArrives) {
  // Each round stops a node while it still reads what four raw senders wrote to it, so that the
  // stop comes in the middle of reading a frame, again and again. Every other node listens on all
  // addresses.
  for (int round = 0; round < 20; round++) {
    Node n = make_node(1, -1);
    n.start(round % 2 ? ("0.0.0.0:" + std::to_string(n.port)).c_str() : nullptr);
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; s++)
      senders.emplace_back([&] {
        // A push peer written by hand (the protocol header, then length-prefixed frames), so
        // that writes are large and frames straddle reads.
        const int fd = kyt::test::connect_loopback(n.port);
        if (fd < 0) return;
        const timeval tv = {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out("\0SP\0\0\x50\0\0", 8);
        for (int f = 0; f < 64; f++) {
          const uint64_t len = 200 + f;
          for (int b = 7; b >= 0; b--) out += static_cast<char>(len >> (8 * b));
          out += std::string(len, 'x');
        }
        const std::string handshake = out.substr(0, 8);
        char theirs[8];
        bool ok = ::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) == 8 &&
                  ::recv(fd, theirs, sizeof theirs, MSG_WAITALL) == 8;
        // About 30 kB each: still being read when the stop comes.
        for (int batch = 0; ok && batch < 2; batch++)
          ok = ::send(fd, out.data() + 8, out.size() - 8, MSG_NOSIGNAL) > 0;
        // The connection stays until the node ends it.
        if (ok)
          eventually([&] {
            const ssize_t got = ::recv(fd, theirs, sizeof theirs, MSG_DONTWAIT);
            return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          });
        ::close(fd);
      });
    const bool reading = eventually([&] { return zq_test_stats(n.zq).refused > 50; });
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      zq_shutdown(&n.zq);
      stopped = true;
    });
    if (!eventually([&] { return stopped.load(); })) {
      // The stop is stuck inside the library for good: report it rather than wait for the
      // suite's timeout.
      ADD_FAILURE() << "the stop of round " << round << " never ended";
      fflush(nullptr);
      std::_Exit(1);
    }
    stopper.join();
    for (auto &t : senders) t.join();
    ASSERT_TRUE(reading) << "round " << round;
  }
}

}  // namespace
