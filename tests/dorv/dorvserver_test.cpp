// The DORV server in process, every thread real: an incoming DORV connector on loopback serves a
// client that speaks the frames through its own codec (support/dorvclient), with users of every
// group from a users file, and an outgoing connector without instances whose queue holds what
// the tests queue, so that listing, query, delete, move and reschedule find real entries.
#include "dorv/dorvserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connectorcontrol.h"
#include "connector/connectorcreate.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "connector/routelog.h"
#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/dorv.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/accesstype.h"
#include "server/kytd.h"
#include "support/connectorfixture.h"
#include "support/dorvclient.h"
#include "support/hooks.h"
#include "support/installation.h"
#include "support/loopback.h"
#include "support/mariadb.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace {

using kyt::test::DorvClient;
using kyt::test::DorvFrame;

constexpr int kRetcode = 40;

DorvFrame op(int number) { return DorvFrame{number, {}}; }

// The client's own codec on the two frames the wire layout documents, and the server's encoder
// on the same sets: both give these bytes.
TEST(DorvClientCodec, GoldenFrames) {
  struct Row {
    const char *why;
    DorvFrame frame;
    std::string bytes;
  } rows[] = {
      {"LOGON for user u and password p", DorvFrame{1, {{22, "u"}, {23, "p"}}},
       std::string("\x02"
                   "001\n022:u\n023:p\n\x03")},
      {"SENDMESSAGE_RESP with RETCODE 0 and ID 17 in that order",
       DorvFrame{102, {{40, "0"}, {1, "17"}}},
       std::string("\x02"
                   "102\n040:0\n001:17\n\x03")},
  };
  dorv_init_options();
  for (const Row &r : rows) {
    EXPECT_EQ(kyt::test::dorv_frame_bytes(r.frame), r.bytes) << r.why;
    DorvFrame back;
    EXPECT_EQ(kyt::test::dorv_frame_parse(r.bytes, &back), static_cast<long>(r.bytes.size()))
        << r.why;
    EXPECT_EQ(back.op, r.frame.op) << r.why;
    EXPECT_EQ(back.options, r.frame.options) << r.why;
    dorv_oh_t *oh = dorv_options_alloc(4);
    for (const auto &[k, v] : r.frame.options) dorv_option_add(oh, k, v.c_str());
    kyt::Vbuf buf;
    dorv_encode(r.frame.op, oh, buf.get());
    EXPECT_EQ(buf.str(), r.bytes) << r.why;
    dorv_options_free(oh);
  }
  EXPECT_EQ(kyt::test::dorv_frame_parse(std::string("\x02"
                                                    "001\n022:u\n"),
                                        nullptr),
            0)
      << "incomplete";
  EXPECT_EQ(kyt::test::dorv_frame_parse("A001\n\x03", nullptr), -1) << "no STX";
  dorv_options_shutdown();
}

class DorvServer : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    xtime_set_clocks(nullptr, nullptr);
    connector_set_timing(&kPatient);
    kyt::test::open_installation(kytdir);
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    qeinfo_db_setbackend(BACKEND_LEVELDB);
  }

  void TearDown() override {
    clients.clear();
    connectors_clear();
    kyt::test::eventually([&] { return ovkthread_running() == 0; });
    ovkthread_joinzombies();
    connector_init();
    routelog_destroy();
    globalprofile = nullptr;
    db_destroy();
    db_clear_registrars();
    qeinfo_db_setbackend(BACKEND_TC);
    qe_seqno_shutdown();
    store.reset();
    dorvserver_set_frame_tenths(0);
    dorvserver_set_logon_seconds(0);
    dorv_set_read_tenths(0);
    kyt::test::close_installation(conf);
    ConnectorFixture::TearDown();
  }

  // The DORV connector `dorv` (with `extra` keys) and the outgoing `hold` without instances.
  void start(const std::string &extra = "", int instances = 4, const std::string &general = "") {
    port = kyt::test::free_tcp_port();
    kyt::test::write_file(kytdir.file("users"),
                          "guest pw GUEST\n"
                          "user pw USER\n"
                          "bob pw USER\n"
                          "admin pw ADMIN\n"
                          "internal pw INTERNAL\n");
    const std::string cfg =
        general +
        "CONNECTOR dorv <\nPROTOCOL=DORV\nTYPE=INCOMING\nINSTANCES=" + std::to_string(instances) +
        "\nADDRESS=127.0.0.1:" + std::to_string(port) + "\n" + users + "\nROUTE=hold\nLOGPDU=1\n" +
        extra +
        ">\n"
        "CONNECTOR hold <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=0\n"
        "ADDRESS=127.0.0.1:9\n>\n"
        "CONNECTOR other <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=0\n"
        "ADDRESS=127.0.0.1:9\n>\n";
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, cfg), nullptr);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    if (!general.empty()) {
      ASSERT_EQ(db_createall(conf), 0);
      globalprofile = db_findprofile("main");
    }
    ASSERT_EQ(routelog_init(conf), 0);
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    connector_conf_unpin();
    dorv = connector_getbyname("dorv");
    hold = connector_getbyname("hold");
    ASSERT_NE(dorv, nullptr);
    ASSERT_NE(hold, nullptr);
    connector_start_threads();
  }

  // A new connection, logged on as `user` unless empty.
  DorvClient &client(const std::string &user = "") {
    clients.push_back(std::make_unique<DorvClient>(port));
    DorvClient &c = *clients.back();
    EXPECT_TRUE(c.connected());
    if (!user.empty()) {
      const auto answer = c.logon(user, "pw");
      EXPECT_TRUE(answer && answer->retcode() == 0) << user;
    }
    return c;
  }

  // Queues an entry `owner` sent through the connector `from` on `target`, as routing would: its
  // id.
  std::string queue_entry(connector_t *target, const std::string &owner,
                          const char *from = "dorv") {
    QE *qe = qe_create();
    qe_option_replace(qe, DORV_KEY_CONNECTOR, from);
    qe_option_replace(qe, DORV_KEY_SOURCEADDR, "4670000001");
    qe_option_replace(qe, DORV_KEY_DESTADDR, "4670000002");
    qe_option_replace(qe, DORV_KEY_MESSAGE, "hello");
    qe_option_replace(qe, DORV_KEY_USERNAME, owner.c_str());
    qe_option_replace(qe, DORV_KEY_XUSERNAME, owner.c_str());
    qeid_t id{};
    connector_addqe_and_log(connector_getdummychild(dorv), target, qe, 0, &id);
    return id.s;
  }

  std::vector<std::string> pdu_lines(const std::string &what) const {
    std::vector<std::string> out;
    for (const std::string &l : log.lines("pdu.dorv")) {
      if (l.find(what) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  kyt::test::TempDir kytdir;
  std::unique_ptr<kyt::test::QeStore> store;
  struct dynconf3_s *conf = nullptr;
  connector_t *dorv = nullptr;
  connector_t *hold = nullptr;
  int port = 0;
  // Where the DORV connector's users come from.
  std::string users = "USERS=users";
  std::vector<std::unique_ptr<DorvClient>> clients;
};

// Who may do what: before LOGON nothing but LOGON; each group's mask decides the guarded
// operations; a refusal of a logged-on user leaves the session running (the next operation is
// answered; before LOGON, where a few refusals end the session, each operation has a connection
// of its own). No daemon gives the server its refresh here: a permitted REFRESH or RELOAD is
// answered -1.
TEST_F(DorvServer, OperationsByUserGroup) {
  kyt::test::HooksRestored restored;
  dorvserver_set_refresh(nullptr);
  start("", 8);                // connections before logon come and go
  constexpr int kServed = -1;  // answered by the operation itself, not refused
  struct Op {
    const char *name;
    DorvFrame frame;
    int served;  // the code the operation gives when it runs
  } ops[] = {
      {"GETCONNECTORINFO of an unknown connector", DorvFrame{6, {{59, "nope"}}}, 5},
      {"CONNECTORHOLD without CONNECTOR", op(27), 2},
      {"DBREQUEST without DBNAME", op(28), 5},
      {"FORCECLOSE of an unknown connector", DorvFrame{34, {{59, "nope"}}}, 5},
      {"MOVEMESSAGE to an unknown connector", DorvFrame{33, {{59, "hold"}, {60, "nope"}}}, 5},
      {"GETCONNECTORQUEUE without CONNECTOR", op(8), 2},
      {"QUERYMESSAGE without ID", op(10), 7},
      {"GETROUTELOG", op(14), 6},
      {"KEEPALIVE", op(13), 6},
      {"MODIFYMESSAGE", op(12), 6},
      {"ENDBATCH outside a batch", op(5), 6},
      {"operation 39", op(39), 6},
      {"CONFIRMMESSAGE without a held entry", DorvFrame{30, {{1, "1"}}}, 6},
      {"PBCREATE (phonebooks not built)", op(20), 14},
      {"REFRESH without a refresh", op(7), -1},
      {"RELOAD without a refresh", op(32), -1},
  };
  (void)kServed;
  struct Who {
    std::string user;
    int perms;  // 0 before logon
  } whos[] = {{"", 0}, {"guest", 0x3}, {"user", 0x27}, {"admin", 0xbffff}, {"internal", 0xfffff}};
  const std::map<std::string, int> needs = {
      {"CONNECTORHOLD without CONNECTOR", 256},     {"DBREQUEST without DBNAME", 512},
      {"FORCECLOSE of an unknown connector", 4096}, {"MOVEMESSAGE to an unknown connector", 8192},
      {"REFRESH without a refresh", 128},           {"RELOAD without a refresh", 128},
  };
  for (const Who &w : whos) {
    DorvClient *session = &client(w.user);
    for (const Op &o : ops) {
      if (w.user.empty()) {
        session->close();
        session = &client();
      }
      DorvClient &c = *session;
      int want = o.served;
      const bool unknown = o.served == 6 && o.frame.op != 14 && o.frame.op != 30;
      if (w.user.empty() && !unknown) {
        want = 10;
      } else if (auto n = needs.find(o.name); n != needs.end() && (w.perms & n->second) == 0) {
        want = 10;
      }
      const auto a = c.call(o.frame);
      ASSERT_TRUE(a.has_value()) << (w.user.empty() ? "nobody" : w.user) << ": " << o.name;
      EXPECT_EQ(a->op, o.frame.op + 100) << o.name;
      EXPECT_EQ(a->retcode(), want) << (w.user.empty() ? "nobody" : w.user) << ": " << o.name;
    }
    // LOGOFF: 6 before logon (the session goes on), else 0 and the server closes.
    DorvClient &c = *session;
    const auto off = c.call(op(3));
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->retcode(), w.user.empty() ? 6 : 0);
    if (w.user.empty()) {
      EXPECT_FALSE(c.closed_by_peer(2000)) << "the session goes on";
    } else {
      EXPECT_TRUE(c.closed_by_peer());
    }
  }
}

// An unknown operation is answered 6 under its number plus 100; from 900 on that number has no
// three digits, so the answer comes as 999, the highest a frame carries, and the session goes on
// (before and after LOGON alike). A client that has not logged on is let go after a few refused
// operations, so each of its rows has a session of its own.
TEST_F(DorvServer, UnknownOperationsAreAnsweredUnderANumberAFrameCarries) {
  start();
  const struct {
    int op;
    int answer;
  } rows[] = {{39, 139}, {899, 999}, {900, 999}, {950, 999}, {999, 999}};
  for (const std::string user : {"", "user"}) {
    DorvClient *c = &client(user);
    for (const auto &row : rows) {
      if (user.empty()) {
        clients.clear();  // a session that is let go frees its instance
        c = &client(user);
      }
      const auto a = c->call(op(row.op));
      ASSERT_TRUE(a.has_value()) << user << ": operation " << row.op << " unanswered";
      EXPECT_EQ(a->op, row.answer) << user << ": operation " << row.op;
      EXPECT_EQ(a->retcode(), 6) << user << ": operation " << row.op;
    }
    const auto info = c->call(DorvFrame{6, {{59, "nope"}}});
    ASSERT_TRUE(info.has_value()) << user << ": the session goes on";
    EXPECT_EQ(info->retcode(), user.empty() ? 10 : 5);
  }
}

// Users of a MariaDB user table: the usergroup column gives the mask (an unknown group that of
// USER), which decides the guarded operations and ISADMIN as for file users. A group cannot lack
// a single bit, so the held record of a logged-on user loses one: a second session of that user
// is served by that record, without ISADMIN and refused the one operation.
TEST_F(DorvServer, DatabaseUsers) {
  const kyt::test::MariaDbAddress *server = nullptr;
  KYT_REQUIRE_MARIADB(server);
  db_mysql_register();
  kyt::test::TestDatabase db(*server);
  for (const char *sql : {
           "CREATE TABLE kyt_kytuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) "
           "NOT NULL, password VARCHAR(64), md5password VARCHAR(64), creditssend INT DEFAULT 0, "
           "creditssenddec INT, charge_balance DECIMAL(20,9), usergroup VARCHAR(16), routing "
           "VARCHAR(255), clientconfig VARCHAR(255), charges VARCHAR(64), mode VARCHAR(8), "
           "cert_fingerprint VARCHAR(64), min_vp INT, max_vp INT, dlr_delay VARCHAR(16), "
           "satpoolcreate VARCHAR(64), route VARCHAR(64), routedlr VARCHAR(64), routesat "
           "VARCHAR(64), forcesourceaddr VARCHAR(32), throughput INT, maxsessions INT, "
           "idletimeout INT, lockeduntil VARCHAR(32), failedlogins INT DEFAULT 0, lastlogin "
           "DATETIME, lastfailedlogin DATETIME, lastipstr VARCHAR(64))",
           "CREATE TABLE kyt_kytuseraccess (userid INT, connector VARCHAR(64), ipaddress BIGINT, "
           "ipwidth INT, ipstr VARCHAR(64))",
           "INSERT INTO kyt_kytuser (username, password, usergroup) VALUES ('guest', 'pw', "
           "'GUEST'), ('user', 'pw', 'user'), ('admin', 'pw', 'Admin'), ('internal', 'pw', "
           "'INTERNAL'), ('other', 'pw', 'operators')",
           "INSERT INTO kyt_kytuseraccess (userid, connector, ipstr, ipwidth) SELECT userid, "
           "'dorv', '127.0.0.0', 8 FROM kyt_kytuser",
       }) {
    ASSERT_TRUE(db.client().exec(sql)) << sql << ": " << db.client().error();
  }
  users = "USERDB=main";
  start("", 8,
        "TABLE_PREFIX=kyt_\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" +
            std::to_string(server->port) + "\nDBNAME=" + db.name() + "\nUSERNAME=" + server->user +
            "\nPASSWORD=" + server->password + "\nINSTANCES=2\n>\n");
  // Guarded operations that fail on their own arguments once allowed: 10 tells the refusal.
  const struct {
    DorvFrame frame;
    int perm, served;
  } guarded[] = {
      {op(27), 256, 2},
      {op(28), 512, 5},
      {DorvFrame{34, {{59, "nope"}}}, 4096, 5},
      {DorvFrame{33, {{59, "hold"}, {60, "nope"}}}, 8192, 5},
  };
  auto check = [&](DorvClient &c, const std::string &who, int mask) {
    for (const auto &g : guarded) {
      const auto a = c.call(g.frame);
      ASSERT_TRUE(a.has_value()) << who << " op " << g.frame.op;
      EXPECT_EQ(a->retcode(), (mask & g.perm) == g.perm ? g.served : 10)
          << who << " op " << g.frame.op;
    }
  };
  const struct {
    const char *user;
    int mask;
    bool admin;
  } rows[] = {
      {"guest", 0x3, false},       {"user", 0x27, false},  {"admin", 0xbffff, true},
      {"internal", 0xfffff, true}, {"other", 0x27, false},
  };
  for (const auto &r : rows) {
    DorvClient &c = client();
    const auto a = c.logon(r.user, "pw");
    ASSERT_TRUE(a.has_value()) << r.user;
    ASSERT_EQ(a->retcode(), 0) << r.user;
    EXPECT_EQ(a->has(105), r.admin) << r.user;
    EXPECT_EQ(a->get(46), std::to_string(r.mask)) << r.user;
    check(c, r.user, r.mask);
  }
  const auto wrong = client().logon("admin", "nope");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_NE(wrong->retcode(), 0) << "the row's password is checked";

  DorvClient &first = client("admin");
  accessuser_t *au = accessuserholder_get(dorv->auh, "admin");
  ASSERT_NE(au, nullptr) << "the logged-on database user is held";
  {
    // Sessions read the mask under their instance's user lock, logons under the user's lock too.
    pbuf_t *kids = connector_get_children(dorv);
    std::vector<std::unique_ptr<kyt::MutexLock>> users;
    for (int i = 0; i < pbuf_size(kids); i++) {
      auto cc = static_cast<connectorchild_t *>(pbuf_getat(kids, i));
      users.push_back(std::make_unique<kyt::MutexLock>(cc->userlock));
    }
    pbuf_free(kids);
    kyt::MutexLock guard(au->lock);
    au->perms &= ~512;
  }
  DorvClient &second = client();
  const auto a = second.logon("admin", "pw");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->retcode(), 0);
  EXPECT_FALSE(a->has(105)) << "one bit short of 0xbffff";
  EXPECT_EQ(a->get(46), std::to_string(0xbffff & ~512));
  check(second, "admin without 512", 0xbffff & ~512);
  check(first, "the first session of that record", 0xbffff & ~512);
}

// The logon answer's fields in their order; ISADMIN only with every bit of 0xbffff.
TEST_F(DorvServer, LogonAnswerFields) {
  start();
  struct Row {
    const char *user;
    std::vector<int> keys;
    std::string mask;
  } rows[] = {
      {"admin", {40, 35, 28, 34, 105, 46}, "786431"},
      {"internal", {40, 35, 28, 34, 105, 46}, "1048575"},
      {"user", {40, 35, 28, 34, 46}, "39"},
      {"guest", {40, 35, 28, 34, 46}, "3"},
  };
  for (const Row &r : rows) {
    DorvClient &c = client();
    const auto a = c.logon(r.user, "pw");
    ASSERT_TRUE(a.has_value()) << r.user;
    EXPECT_EQ(a->op, 101);
    EXPECT_EQ(a->keys(), r.keys) << r.user;
    EXPECT_EQ(a->get(35), "KYT8.0.10.5489vo");
    EXPECT_EQ(a->get(28), "UTF-8");
    EXPECT_EQ(a->get(34), "127.0.0.1");
    EXPECT_EQ(a->get(46), r.mask) << r.user;
  }
}

// A wrong password gets its code and the server closes; a second LOGON is refused with 6 and the
// session keeps its user.
TEST_F(DorvServer, FailedAndSecondLogon) {
  start();
  DorvClient &bad = client();
  const auto refused = bad.logon("admin", "wrong");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->retcode(), 3);
  EXPECT_EQ(refused->keys(), std::vector<int>{kRetcode});
  EXPECT_TRUE(bad.closed_by_peer());

  DorvClient &c = client("user");
  const auto again = c.logon("admin", "pw");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->retcode(), 6);
  const auto hold_op = c.call(op(27));
  ASSERT_TRUE(hold_op.has_value());
  EXPECT_EQ(hold_op->retcode(), 10) << "still the user, not the admin";
}

// Before its logon a client holds an instance only for a while, however it behaves: its third
// refused request (unknown operations included) ends the session once answered, a frame longer
// than a logon needs ends the connection unanswered, and one that sends nothing is let go at the
// logon deadline. A client that logged on in time keeps its session, long frames and all.
TEST_F(DorvServer, ClientsThatDoNotLogOnHoldNoInstance) {
  dorvserver_set_logon_seconds(2);
  start();
  const std::string long_frame =
      kyt::test::dorv_frame_bytes(DorvFrame{2, {{8, "4670000002"}, {16, std::string(8192, 'A')}}});
  {
    DorvClient &c = client();
    for (int i = 0; i < 3; i++) {
      const auto a = c.call(op(39));
      ASSERT_TRUE(a.has_value()) << "request " << i + 1 << " is answered";
      EXPECT_EQ(a->retcode(), 6);
    }
    EXPECT_TRUE(c.closed_by_peer()) << "the third refusal ends the session";
  }
  {
    DorvClient &c = client();
    ASSERT_TRUE(c.send_bytes(long_frame));
    EXPECT_FALSE(c.read().has_value()) << "no answer";
    EXPECT_TRUE(c.closed_by_peer()) << "a frame longer than a logon ends the connection";
  }
  {
    DorvClient &c = client();
    EXPECT_TRUE(c.closed_by_peer(10000)) << "a silent client is let go at the logon deadline";
  }
  DorvClient &c = client("admin");
  ASSERT_TRUE(c.send_bytes(long_frame));
  const auto a = c.read();
  ASSERT_TRUE(a.has_value()) << "a logged-on client's long frame is read";
  EXPECT_EQ(a->retcode(), 0);
  EXPECT_FALSE(c.closed_by_peer(3000)) << "past the logon deadline the session goes on";
}

// The server's reading against a client that dribbles: a frame split across the one-second poll
// arrives whole; a frame that stops past the frame deadline ends the session.
TEST_F(DorvServer, FramesAcrossThePoll) {
  // The pause below crosses the one-second poll and stays well within the frame's deadline, even
  // on a loaded machine.
  dorvserver_set_frame_tenths(40);
  start();
  DorvClient &c = client("admin");
  const std::string bytes = kyt::test::dorv_frame_bytes(DorvFrame{6, {{59, "nope"}}});
  ASSERT_TRUE(c.send_bytes(bytes.substr(0, 7)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE(c.send_bytes(bytes.substr(7)));
  const auto a = c.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->op, 106);
  EXPECT_EQ(a->retcode(), 5);

  ASSERT_TRUE(c.send_bytes(bytes.substr(0, 7)));
  EXPECT_TRUE(c.closed_by_peer()) << "a frame that stalls past its deadline";
}

// Batches: BEGINBATCH answers at once; ENDBATCH is read through its ETX so the session goes on;
// an oversized frame is skipped and refused with 11; a stalled batch still answers.
TEST_F(DorvServer, BatchesAndTheSessionAfterThem) {
  // Sixteen megabytes take a while on a loaded machine: no byte may wait past the deadline.
  dorvserver_set_frame_tenths(50);
  start();
  DorvClient &c = client("admin");
  const auto begin = c.call(op(4));
  ASSERT_TRUE(begin.has_value());
  EXPECT_EQ(begin->op, 104);
  EXPECT_EQ(begin->retcode(), 0);
  // An oversized frame, then ENDBATCH.
  std::string big =
      "\x02"
      "002\n016:";
  big.append(DORV_MAX_FRAME, 'A');
  big += "\n\x03";
  ASSERT_TRUE(c.send_bytes(big));
  ASSERT_TRUE(c.send(op(5)));
  const auto end = c.read();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->op, 105);
  EXPECT_EQ(end->retcode(), 11);
  // The session goes on: the next operation is answered.
  const auto info = c.call(DorvFrame{6, {{59, "nope"}}});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->op, 106);

  // A batch that stalls: the answer comes after the byte deadline, and the session goes on.
  dorvserver_set_frame_tenths(8);
  ASSERT_TRUE(c.call(op(4)).has_value());
  const auto stalled = c.read();
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->op, 105);
  const auto after = c.call(DorvFrame{6, {{59, "nope"}}});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->op, 106);
}

// PDU lines: LOGON with its password masked, answers written, nothing of a batch's frames.
TEST_F(DorvServer, PduLines) {
  start();
  DorvClient &c = client("admin");
  ASSERT_TRUE(c.call(op(14)).has_value());
  ASSERT_TRUE(c.call(op(4)).has_value());
  ASSERT_TRUE(c.send(DorvFrame{2, {{2, "BATCHFRAME"}}}));
  ASSERT_TRUE(c.call(op(5)).has_value());
  // A pulled message goes out with MESSAGE in hexadecimal; the client's answer to a pushed one
  // is not logged.
  queue_entry(dorv, "admin");
  queue_entry(dorv, "admin");
  const auto first = c.call(op(29));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(c.call(DorvFrame{30, {{1, first->get(1)}, {40, "0"}}})->retcode(), 0);
  ASSERT_TRUE(c.call(DorvFrame{26, {{86, "1"}}}).has_value());
  ASSERT_TRUE(c.read().has_value());
  ASSERT_TRUE(c.send(DorvFrame{102, {{40, "0"}, {170, "CLIENTANSWER"}}}));
  ASSERT_TRUE(c.call(op(3)).has_value());
  c.closed_by_peer();
  const auto pulled = pdu_lines("op:129 (GETFIRSTMESSAGE_RESP)");
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_NE(pulled[0].find(" MESSAGE:68656C6C6F"), std::string::npos) << pulled[0];
  EXPECT_EQ(pdu_lines("op:2 (SENDMESSAGE)").size(), 1u) << "the pushed message";
  EXPECT_TRUE(pdu_lines("CLIENTANSWER").empty());
  const auto logon = pdu_lines(" op:");
  std::vector<std::string> ops;
  for (const std::string &l : logon) ops.push_back(l.substr(l.find(") ") + 2));
  const std::vector<std::string> want = {
      " Read op:1 (LOGON) USERNAME:admin PASSWORD:***",
      " Write op:101 (LOGON_RESP) RETCODE:0 SYSTEMTYPE:KYT8.0.10.5489vo CHARCODE:UTF-8 "
      "REMOTEIP:127.0.0.1 ISADMIN:1 USERRESPONSECODE:786431",
      " Read op:14 (GETROUTELOG)",
      " Write op:114 (GETROUTELOG_RESP) RETCODE:6",
      " Read op:4 (BEGINBATCH)",
      " Write op:104 (BEGINBATCH_RESP) RETCODE:0",
      " Write op:105 (ENDBATCH_RESP) RETCODE:",
      " Read op:29 (GETFIRSTMESSAGE)",
      " Write op:129 (GETFIRSTMESSAGE_RESP) RETCODE:0 ",
      " Read op:30 (CONFIRMMESSAGE) ID:",
      " Write op:130 (CONFIRMMESSAGE_RESP) RETCODE:0",
      " Read op:26 (REQUESTMESSAGE) QUEUESIZE:1",
      " Write op:126 (REQUESTMESSAGE_RESP) RETCODE:0 QUEUESIZE:",
      " Write op:2 (SENDMESSAGE) RETCODE:0 ",
      " Read op:3 (LOGOFF)",
      " Write op:103 (LOGOFF_RESP) RETCODE:0",
  };
  ASSERT_EQ(ops.size(), want.size()) << testing::PrintToString(logon);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(ops[i].substr(0, want[i].size()), want[i]);
  EXPECT_TRUE(pdu_lines("BATCHFRAME").empty());
}

// Pulling: GETFIRSTMESSAGE holds the entry, a second one before the confirmation is refused,
// CONFIRMMESSAGE with another id is 7, with the held id 0 and the entry is finished.
TEST_F(DorvServer, PullingWithConfirmation) {
  start();
  DorvClient &c = client("bob");
  const std::string id = queue_entry(dorv, "bob");
  ASSERT_FALSE(id.empty());
  const auto first = c.call(op(29));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->retcode(), 0);
  EXPECT_EQ(first->get(1), id);
  EXPECT_EQ(first->get(16), kyt::test::dorv_hex("hello"));
  EXPECT_EQ(first->keys().back(), 86) << "QUEUESIZE last";
  const auto again = c.call(op(29));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->retcode(), 6);
  const auto wrong = c.call(DorvFrame{30, {{1, "999999"}, {40, "0"}}});
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->retcode(), 7);
  const auto confirmed = c.call(DorvFrame{30, {{1, id}, {40, "0"}}});
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(confirmed->retcode(), 0);
  routelogentry_t *e = routelog_find(id.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_STATUS, -1), DORV_STATUS_DELIVERED);
  routelogentry_free(e);
  const auto none = c.call(op(29));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->keys(), (std::vector<int>{40, 86})) << "nothing left to take";
}

// Another user's queued message: a user without the widening permission neither sees, lists,
// deletes nor reschedules it; its owner and an administrator do.
TEST_F(DorvServer, OtherUsersMessages) {
  start();
  struct Row {
    const char *why;
    const char *user;
    int op;
    bool own_id;  // the request names the queued entry's id
    std::vector<std::pair<int, std::string>> extra;
    int code;      // RETCODE
    int listed;    // QUEUESIZE of a listing, -1 when not a listing
    bool remains;  // the entry is still queued afterwards
  } rows[] = {
      {"query by another user", "user", 10, true, {}, 10, -1, true},
      {"query by the owner", "bob", 10, true, {}, 0, -1, true},
      {"query by an administrator", "admin", 10, true, {}, 0, -1, true},
      {"listing by another user naming the owner",
       "user",
       8,
       false,
       {{59, "hold"}, {22, "bob"}},
       0,
       0,
       true},
      {"listing by the owner", "bob", 8, false, {{59, "hold"}}, 0, 1, true},
      {"listing by an administrator naming the owner",
       "admin",
       8,
       false,
       {{59, "hold"}, {22, "bob"}},
       0,
       1,
       true},
      {"listing by an administrator naming someone else",
       "admin",
       8,
       false,
       {{59, "hold"}, {22, "user"}},
       0,
       0,
       true},
      {"reschedule by another user", "user", 35, true, {{20, "60"}}, 7, -1, true},
      {"reschedule by an administrator", "admin", 35, true, {{20, "60"}}, 0, -1, true},
      {"delete by another user", "user", 11, true, {}, 7, -1, true},
      {"delete of a connector's queue by another user",
       "user",
       11,
       false,
       {{59, "hold"}},
       0,
       -1,
       true},
      {"delete by an administrator", "admin", 11, true, {}, 0, -1, false},
  };
  for (const Row &r : rows) {
    const std::string id = queue_entry(hold, "bob");
    ASSERT_FALSE(id.empty());
    DorvClient &c = client(r.user);
    DorvFrame f{r.op, {}};
    if (r.own_id) f.add(1, id);
    for (const auto &[k, v] : r.extra) f.add(k, v);
    const auto a = c.call(f);
    ASSERT_TRUE(a.has_value()) << r.why;
    EXPECT_EQ(a->retcode(), r.code) << r.why;
    if (r.op == 10 && r.code == 0) {
      EXPECT_EQ(a->get(22), "bob") << r.why;
    }
    if (r.op == 10 && r.code != 0) {
      EXPECT_EQ(a->keys(), std::vector<int>{40}) << r.why;
    }
    if (r.listed >= 0) {
      EXPECT_EQ(a->get(86), std::to_string(r.listed)) << r.why;
      EXPECT_EQ(static_cast<int>(a->all(1).size()), r.listed) << r.why;
      if (r.listed > 0) {
        EXPECT_EQ(a->get(1), id) << r.why;
      }
    }
    // Whether it is still there, as the administrator's query sees it.
    DorvClient &admin = client("admin");
    const auto q = admin.call(DorvFrame{8, {{59, "hold"}, {22, "bob"}}});
    ASSERT_TRUE(q.has_value());
    const auto ids = q->all(1);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), id) != ids.end(), r.remains) << r.why;
    // Leave the queue empty and the instances free for the next row.
    ASSERT_EQ(admin.call(DorvFrame{11, {{59, "hold"}}})->retcode(), 0);
    clients.clear();
  }
}

// A DORV user is not the SMPP user of the same name: bob of the DORV users finds the queued
// message that bob of an SMPP connector's users file sent as not his (query 10, delete 7, not in
// his listing), while his own, sent through DORV, is his.
TEST_F(DorvServer, ASmppUserOfTheSameNameIsAnotherUser) {
  kyt::test::write_file(kytdir.file("smpp-users"), "bob b0bpass\n");
  start("", 4,
        "CONNECTOR smpp-in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
            std::to_string(kyt::test::free_tcp_port()) + "\nUSERS=smpp-users\nROUTE=hold\n>\n");
  const std::string theirs = queue_entry(hold, "bob", "smpp-in");
  const std::string mine = queue_entry(hold, "bob");
  DorvClient &bob = client("bob");
  struct Row {
    const char *why;
    DorvFrame frame;
    int code;
  } rows[] = {
      {"query of the SMPP bob's message", DorvFrame{10, {{1, theirs}}}, 10},
      {"query of his own", DorvFrame{10, {{1, mine}}}, 0},
      {"delete of the SMPP bob's message", DorvFrame{11, {{1, theirs}}}, 7},
  };
  for (const Row &r : rows) {
    const auto a = bob.call(r.frame);
    ASSERT_TRUE(a.has_value()) << r.why;
    EXPECT_EQ(a->retcode(), r.code) << r.why;
  }
  const auto listing = bob.call(DorvFrame{8, {{59, "hold"}}});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->all(1), std::vector<std::string>{mine}) << "his listing";
  DorvClient &admin = client("admin");
  const auto all = admin.call(DorvFrame{8, {{59, "hold"}}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->all(1), (std::vector<std::string>{theirs, mine})) << "both still queued";
}

// GETCONNECTORINFO: every connector by name, with its instances that are not idle; a named one
// alone.
TEST_F(DorvServer, ConnectorInformation) {
  start();
  DorvClient &c = client("admin");
  const auto all = c.call(op(6));
  ASSERT_TRUE(all.has_value());
  EXPECT_FALSE(all->has(40));
  EXPECT_EQ(all->all(59), (std::vector<std::string>{"dorv", "hold", "other"}));
  EXPECT_EQ(all->all(84), (std::vector<std::string>{"DORV", "UCP", "UCP"}));
  // The session itself is the one instance of `dorv` that is not idle.
  EXPECT_EQ(all->all(91).size(), 1u);
  EXPECT_EQ(all->all(22), std::vector<std::string>{"admin"});
  EXPECT_EQ(all->get(88), "0.00");
  const auto one = c.call(DorvFrame{6, {{59, "other"}}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->all(59), std::vector<std::string>{"other"});
}

// REQUESTMESSAGE: the answer first, then the entry as a SENDMESSAGE; the client's code settles
// it: 0 delivered, another code retried.
TEST_F(DorvServer, RequestMessageSettlesByTheClientsAnswer) {
  start();
  DorvClient &c = client("bob");
  const std::string id = queue_entry(dorv, "bob");
  const auto a = c.call(DorvFrame{26, {{86, "1"}}});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->op, 126);
  EXPECT_EQ(a->keys(), (std::vector<int>{40, 86}));
  const auto pushed = c.read();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->op, 2);
  EXPECT_EQ(pushed->keys().front(), 40);
  EXPECT_EQ(pushed->get(1), id);
  ASSERT_TRUE(c.send(DorvFrame{102, {{40, "0"}}}));
  // The next operation is answered once the entry is settled.
  ASSERT_TRUE(c.call(op(14)).has_value());
  routelogentry_t *e = routelog_find(id.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_STATUS, -1), DORV_STATUS_DELIVERED);
  routelogentry_free(e);
  // Another code goes to the connector's retry rules: without a retry scheme the entry ends as
  // failed, never as delivered.
  const std::string again = queue_entry(dorv, "bob");
  ASSERT_TRUE(c.call(DorvFrame{26, {{86, "1"}}}).has_value());
  const auto second = c.read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(1), again);
  ASSERT_TRUE(c.send(DorvFrame{102, {{40, "5"}}}));
  ASSERT_TRUE(c.call(op(14)).has_value());
  e = routelog_find(again.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(dorv_oh_getint(&e->oh, DORV_KEY_STATUS, -1), DORV_STATUS_FAILED);
  routelogentry_free(e);
  // Without QUEUESIZE nothing is taken.
  queue_entry(dorv, "bob");
  const auto none = c.call(op(26));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->get(86), "1");
  EXPECT_FALSE(c.read(300).has_value());
}

DorvFrame text_message(const std::string &dest, const std::string &hex = "48656C6C6F") {
  DorvFrame f{2, {}};
  f.add(2, "4670000001").add(8, dest).add(16, hex);
  return f;
}

// SENDMESSAGE through the send job: accepted with its id (the entry queued where the connector
// routes it), refused with the job's code, refused with 17 once the server-wide limit is reached.
TEST_F(DorvServer, SendMessage) {
  start();
  DorvClient &c = client("user");
  const auto ok = c.call(text_message("4670000002"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->op, 102);
  EXPECT_EQ(ok->retcode(), 0);
  const std::string id = ok->get(1);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ok->keys(), (std::vector<int>{40, 1}));
  const auto listed = c.call(DorvFrame{8, {{59, "hold"}}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->all(1), std::vector<std::string>{id}) << "queued where the connector routes";

  const auto bad = c.call(text_message("4670000002", "4G"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->retcode(), 11) << "invalid hexadecimal text";
  EXPECT_FALSE(bad->has(1));

  // Two entries queued, a limit of one: the next submission is refused.
  queue_entry(hold, "user");
  connectors_set_maxtotalqueuesize(1, -1);
  connector_totalqueuesize_init();
  const auto full = c.call(text_message("4670000003"));
  connectors_set_maxtotalqueuesize(-1, -1);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->retcode(), 17);
}

// A batch of three whose second frame is refused answers with that code; the other two are
// queued all the same.
TEST_F(DorvServer, BatchKeepsTheFirstRefusal) {
  start();
  DorvClient &c = client("user");
  ASSERT_TRUE(c.call(op(4)).has_value());
  ASSERT_TRUE(c.send(text_message("4670000001")));
  ASSERT_TRUE(c.send(text_message("4670000002", "XYZ")));
  ASSERT_TRUE(c.send(text_message("4670000003")));
  const auto end = c.call(op(5));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->op, 105);
  EXPECT_EQ(end->retcode(), 11);
  const auto listed = c.call(DorvFrame{8, {{59, "hold"}}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->get(86), "2");
}

// Eight sessions submit batches side by side while a ninth asks for connector information and
// listings: every message arrives once (ThreadSanitizer watches the shared records).
TEST_F(DorvServer, ConcurrentBatches) {
  start("", 10);
  constexpr int kSessions = 8, kBatches = 4, kFrames = 25;
  std::string frames;
  for (int i = 0; i < kFrames; i++) frames += kyt::test::dorv_frame_bytes(text_message("46700"));
  frames += kyt::test::dorv_frame_bytes(op(5));
  std::vector<DorvClient *> senders;
  for (int t = 0; t < kSessions; t++) senders.push_back(&client("user"));
  DorvClient &watcher = client("admin");
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (DorvClient *c : senders) {
    threads.emplace_back([&, c] {
      for (int b = 0; b < kBatches; b++) {
        const auto begin = c->call(op(4));
        if (!begin || !c->send_bytes(frames)) return;
        const auto end = c->read(10000);
        if (end && end->op == 105 && end->retcode() == 0) accepted += kFrames;
      }
    });
  }
  std::thread watching([&] {
    while (!done) {
      watcher.call(op(6));
      watcher.call(DorvFrame{8, {{59, "hold"}, {86, "5"}}});
    }
  });
  for (std::thread &t : threads) t.join();
  done = true;
  watching.join();
  EXPECT_EQ(accepted.load(), kSessions * kBatches * kFrames);
  const auto listed = watcher.call(DorvFrame{8, {{59, "hold"}, {86, "1"}}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->get(86), std::to_string(kSessions * kBatches * kFrames));
}

// DBREQUEST and GETDBINFO on a MariaDB profile: an INSERT's id, column names, cells in
// hexadecimal (binary and NULL ones too), a failing statement's code, unknown profiles.
TEST_F(DorvServer, DatabaseRequests) {
  const kyt::test::MariaDbAddress *server = nullptr;
  KYT_REQUIRE_MARIADB(server);
  db_mysql_register();
  kyt::test::TestDatabase db(*server);
  ASSERT_TRUE(db.client().exec(
      "CREATE TABLE pdulog (id INT AUTO_INCREMENT PRIMARY KEY, created DATETIME, msecs INT, "
      "rw CHAR(1), connector TEXT, instance INT, operation TEXT, trn INT, status INT, pdu TEXT)"))
      << db.client().error();
  start("LOGPDUDB=1\n", 4,
        "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port) +
            "\nDBNAME=" + db.name() + "\nUSERNAME=" + server->user +
            "\nPASSWORD=" + server->password + "\nINSTANCES=1\n>\n");
  DorvClient &c = client("admin");
  auto request = [&](const std::string &profile, const std::string &sql) {
    const auto a = c.call(DorvFrame{28, {{125, profile}, {124, sql}}});
    EXPECT_TRUE(a.has_value()) << sql;
    return a.value_or(DorvFrame{});
  };
  EXPECT_EQ(request("main",
                    "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, b VARBINARY(8), "
                    "n VARCHAR(8))")
                .retcode(),
            0);
  const DorvFrame insert = request("main", "INSERT INTO t (b, n) VALUES (0x00FF0A, NULL)");
  EXPECT_EQ(insert.retcode(), 0);
  EXPECT_EQ(insert.get(1), "1") << "the inserted id";
  const DorvFrame select = request("main", "SELECT id, b, n FROM t");
  EXPECT_EQ(select.retcode(), 0);
  EXPECT_EQ(select.get(1), "0") << "a result with columns";
  EXPECT_EQ(select.all(125), (std::vector<std::string>{"id", "b", "n"}));
  EXPECT_EQ(select.all(126), (std::vector<std::string>{"31", "00FF0A", ""}));
  EXPECT_EQ(select.keys().back(), 40);
  const DorvFrame failing = request("main", "SELECT * FROM no_such_table");
  EXPECT_NE(failing.retcode(), 0);
  EXPECT_FALSE(failing.has(126));
  EXPECT_EQ(request("nope", "SELECT 1").keys(), std::vector<int>{40});
  EXPECT_EQ(request("nope", "SELECT 1").retcode(), 5);
  EXPECT_EQ(request("main", "").retcode(), 5);

  const auto info = c.call(DorvFrame{31, {{125, "main"}}});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->get(100), "main");
  EXPECT_EQ(info->get(87), "MYSQL");
  EXPECT_EQ(info->get(125), db.name());
  EXPECT_EQ(info->get(85), "1");
  EXPECT_FALSE(info->has(40));
  const auto unknown = c.call(DorvFrame{31, {{125, "nope"}}});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->retcode(), 5);

  // The PDU table holds the same texts as the file lines.
  const auto rows = db.client().query(
      "SELECT rw, connector, operation, pdu FROM pdulog WHERE operation IN ('1 (LOGON)', "
      "'101 (LOGON_RESP)') ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"R", "dorv", "1 (LOGON)", "USERNAME:admin PASSWORD:***"}));
  EXPECT_EQ(rows[1][0], "W");
  EXPECT_EQ(rows[1][2], "101 (LOGON_RESP)");
  EXPECT_EQ(rows[1][3].substr(0, 37), "RETCODE:0 SYSTEMTYPE:KYT8.0.10.5489vo");
}

}  // namespace
