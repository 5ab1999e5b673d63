// Queue management and the orphan queue on connectors with real queues, the LevelDB queue-entry
// store, the route log and the id generator: who may act on an entry, searches by id, query,
// delete, reschedule, move, the listing, the replace search, emptying a failed connector, the
// orphan queue, and threads working on the same queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectormerge.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "policy/routelisttype.h"
#include "server/kytd.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/queuestate.h"
#include "support/tempdir.h"

namespace {

using kyt::test::FakeClocks;

constexpr time_t kStart = 1709640000;

std::vector<QE *> entries_of(connector_t *c) {
  std::vector<QE *> out;
  kyt::MutexLock guard(c->queuelock);
  tree_foreach(
      c->queues,
      [](void *list, void *arg) {
        list_foreach(
            static_cast<list_t *>(list),
            [](void *item, void *a) {
              static_cast<std::vector<QE *> *>(a)->push_back(static_cast<QE *>(item));
              return 0;
            },
            arg);
      },
      &out);
  return out;
}

std::vector<std::string> ids_of(connector_t *c) {
  std::vector<std::string> out;
  for (QE *qe : entries_of(c)) out.push_back(qe_id_s(qe));
  return out;
}

std::vector<std::string> orphan_ids() {
  std::vector<std::string> out;
  orphans_foreach(
      [](QE *qe, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
      },
      &out, 1);
  return out;
}

QE *queued_entry(connector_t *c, const std::string &id) {
  for (QE *qe : entries_of(c)) {
    if (id == qe_id_s(qe)) return qe;
  }
  return nullptr;
}

// The route log's status of an id, -1 without a record.
int route_status(const std::string &id) {
  qeinfo_t qi;
  qeinfo_init(&qi);
  const int status = qeinfo_db_find(id.c_str(), &qi) ? qi.status : -1;
  qeinfo_destroy(&qi);
  return status;
}

class QueueMgmt : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    kyt::test::write_file(kytdir.file("routes.txt"), "");
    configure("");
    ASSERT_NO_FATAL_FAILURE(kyt::test::open_queue_state(conf, store));
    routelist_refresh(conf);
    orphans_init();
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    other = make("other");
    for (connector_t *c : {out, other}) connector_createchild(c);  // idle: usable
    alice = session("alice", ACCESS_PERMS_USER);
    bob = session("bob", ACCESS_PERMS_USER);
    persistfiles = 0;
  }

  void TearDown() override {
    for (auto &u : users) {
      kyt::MutexLock guard(u->cc->userlock);
      u->cc->au = nullptr;
    }
    ConnectorFixture::TearDown();
    connector_set_reroute_guard(-1);
    routelist_shutdown();
    dlr_cache_clear();
    orphans_cleanup();
    kyt::test::close_queue_state(conf, store);
  }

  void configure(const std::string &server_cfg) {
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, "ROUTING=routes.txt\n" + server_cfg),
              nullptr);
  }

  void set_orphanssize(int n) {
    configure("ORPHANSSIZE=" + std::to_string(n) + "\n");
    orphans_refresh(conf);
  }

  struct User {
    std::string name;
    accessuser_t au{};
    connectorchild_t *cc = nullptr;
  };

  // An instance of `c` (default `in`) with the user logged in, holding `perms`.
  connectorchild_t *session(const std::string &name, int perms, connector_t *c = nullptr) {
    users.push_back(std::make_unique<User>());
    User &u = *users.back();
    u.name = name;
    u.au.user = u.name.data();
    u.au.perms = perms;
    u.cc = connector_createchild(c ? c : in);
    connector_set_username(u.cc, name.c_str());
    kyt::MutexLock guard(u.cc->userlock);
    u.cc->au = &u.au;
    return u.cc;
  }
  void set_perms(connectorchild_t *cc, int perms) {
    kyt::MutexLock guard(cc->userlock);
    cc->au->perms = perms;
  }

  // A message received on `in` from `owner`, with an id of its own.
  QE *entry(const char *owner, const char *fetcher = nullptr) {
    QE *qe = qe_create();
    EXPECT_EQ(qe_db_getid(qe), 0);
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
    qe_option_add(qe, DORV_KEY_CONNECTOR, "in");
    if (owner) qe_option_add(qe, DORV_KEY_USERNAME, owner);
    if (fetcher) qe_option_add(qe, DORV_KEY_XUSERNAME, fetcher);
    return qe;
  }
  // Queues a new entry on `c`; its id.
  std::string queue(connector_t *c, const char *owner, const char *fetcher = nullptr) {
    QE *qe = entry(owner, fetcher);
    std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_add_to_user(c, qe, persistfiles, 0), 0);
    return id;
  }
  std::string orphan(const char *owner, int saveit = 0) {
    QE *qe = entry(owner);
    std::string id = qe_id_s(qe);
    qe_option_replaceint(qe, DORV_KEY_STATUS, DORV_STATUS_ORPHANED);
    orphan_add(qe, saveit);
    return id;
  }

  int reschedule(connectorchild_t *cc, const std::string &id, int delay,
                 const char *name = nullptr) {
    connectorthread_t *ct = connectorthread_create(cc, 0);
    const int r = ct_reschedule_message(ct, id.c_str(), delay, name);
    connectorthread_free(ct);
    return r;
  }

  FakeClocks clocks{kStart};
  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::test::QeStore> store;
  std::vector<std::unique_ptr<User>> users;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connector_t *other = nullptr;
  connectorchild_t *alice = nullptr;
  connectorchild_t *bob = nullptr;
};

// Whether a requester may act on an entry: the right comes from the user logged in on the
// requesting instance and the operation's widening bits, never from the caller.
TEST_F(QueueMgmt, WhoMayActOnAnEntry) {
  connectorchild_t *carol = session("carol", ACCESS_PERMS_ADMIN);
  connectorchild_t *dave = session("dave", ACCESS_PERM_DELETE);
  connectorchild_t *nobody = connector_createchild(in);  // no login
  struct Row {
    const char *why;
    connectorchild_t *cc;
    int perm;
    const char *owner;
    const char *fetcher;
    bool match;
  } rows[] = {
      {"the server itself (a pseudo instance)", out->dummychild, 0, "bob", nullptr, true},
      {"an administrator", carol, ACCESS_PERMS_ADMIN, "bob", nullptr, true},
      {"the owner by USERNAME", alice, ACCESS_PERMS_ADMIN, "alice", nullptr, true},
      {"the owner by XUSERNAME", alice, ACCESS_PERMS_ADMIN, "bob", "alice", true},
      {"another user", alice, ACCESS_PERMS_ADMIN, "bob", "carol", false},
      {"one bit of the mask is not the mask", dave, ACCESS_PERMS_ADMIN, "bob", nullptr, false},
      {"the operation's own bit widens", dave, ACCESS_PERM_DELETE, "bob", nullptr, true},
      {"no widening bit: even an administrator owns only his", carol, 0, "bob", nullptr, false},
      {"no login: an empty name owns no entry, even one without user", nobody, 64, "", "", false},
  };
  for (const Row &r : rows) {
    QE *qe = entry(r.owner, r.fetcher);
    isnode_t n;
    isnode_init(&n, r.cc, r.perm, qe_id_s(qe));
    EXPECT_EQ(connector_isnodeid(qe, &n) == 1, r.match) << r.why;
    EXPECT_EQ(n.dorvstatus, r.match ? 0 : 10) << r.why;
    isnode_clear(&n);
    isnode_init(&n, r.cc, r.perm, "another id");
    EXPECT_EQ(connector_isnodeid(qe, &n), 0) << r.why;
    EXPECT_EQ(n.dorvstatus, 0) << "an id that differs is no refusal: " << r.why;
    isnode_clear(&n);
    qe_free(qe);
  }
}

// A user is a name from a user source: the same name logged in on a connector whose users come
// from another users file or from a database is another user, and finds the entry as not there
// (query and delete 7, the entry stays); a second connector reading the same users file, under
// another spelling of its path, shares its users. A report belongs to the user it is for on the
// connector that holds it.
TEST_F(QueueMgmt, AUserIsANameFromOneUserSource) {
  kyt::test::write_file(kytdir.file("users-a"), "alice pw\n");
  kyt::test::write_file(kytdir.file("users-b"), "alice pw\n");
  const auto users_from = [](connector_t *c, const std::string &file) {
    accessuserholder_clear(&c->auh);
    if (!file.empty()) accessuserholder_set_file(c->auh, file.c_str());
  };
  connector_t *twin = make("twin", CONNECTOR_TYPE_INCOMING);
  connector_t *second = make("second", CONNECTOR_TYPE_INCOMING);
  connector_t *database = make("database", CONNECTOR_TYPE_INCOMING);
  users_from(in, kytdir.file("users-a"));
  users_from(twin, kytdir.path() + "/./users-a");
  users_from(second, kytdir.file("users-b"));
  accessuserholder_clear(&database->auh);
  accessuserholder_set_db(database->auh, "main", nullptr);
  connectorchild_t *alice_twin = session("alice", ACCESS_PERMS_USER, twin);
  connectorchild_t *alice_second = session("alice", ACCESS_PERMS_USER, second);
  connectorchild_t *alice_db = session("alice", ACCESS_PERMS_USER, database);
  struct Row {
    const char *why;
    connectorchild_t *cc;
    const char *owner, *fetcher;  // USERNAME, XUSERNAME
    const char *received_on;
    connector_t *queued_on;
    bool mine;
  } rows[] = {
      {"her own message", alice, "alice", nullptr, "in", out, true},
      {"the same users file read by another connector", alice_twin, "alice", nullptr, "in", out,
       true},
      {"another users file", alice_second, "alice", nullptr, "in", out, false},
      {"a database", alice_db, "alice", nullptr, "in", out, false},
      {"a report for her, queued on her connector", alice, "bob", "alice", "out", in, true},
      {"a report for another users file's alice", alice_second, "bob", "alice", "out", in, false},
      {"a report for an alice of a connector without users", alice, "bob", "alice", "out", other,
       false},
  };
  for (const Row &r : rows) {
    for (const bool deleting : {false, true}) {
      QE *qe = entry(r.owner, r.fetcher);
      qe_option_replace(qe, DORV_KEY_CONNECTOR, r.received_on);
      const std::string id = qe_id_s(qe);
      ASSERT_EQ(connector_add_to_user(r.queued_on, qe, 0, 0), 0);
      const int rc = deleting ? connector_delete_message(r.cc, id.c_str())
                              : connector_query(r.cc, id.c_str(), nullptr);
      EXPECT_EQ(rc, r.mine ? 0 : 7) << r.why << (deleting ? ", delete" : ", query");
      EXPECT_EQ(queued_entry(r.queued_on, id) != nullptr, !(deleting && r.mine))
          << r.why << (deleting ? ", delete" : ", query");
      connector_deletemessages(nullptr, r.queued_on, 0);
    }
  }
}

// Delete, reschedule and query of another user's entry: refused as not found (7) and the entry
// stays, unless the requester holds the operation's bit; an unknown connector name gives 5.
TEST_F(QueueMgmt, OperationsOnAnotherUsersEntry) {
  struct Row {
    const char *why;
    std::function<int(const std::string &)> op;
    int perms;
    int result;
    bool stays;
  } rows[] = {
      {"delete by a user", [&](auto &id) { return connector_delete_message(alice, id.c_str()); },
       ACCESS_PERMS_USER, 7, true},
      {"delete with every bit but 0x20000",
       [&](auto &id) { return connector_delete_message(alice, id.c_str()); },
       ACCESS_PERMS_ADMIN & ~ACCESS_PERM_DELETE, 7, true},
      {"delete with 0x20000", [&](auto &id) { return connector_delete_message(alice, id.c_str()); },
       ACCESS_PERM_DELETE, 0, false},
      {"reschedule by a user", [&](auto &id) { return reschedule(alice, id, 10); },
       ACCESS_PERMS_USER, 7, true},
      {"reschedule with 0x10000", [&](auto &id) { return reschedule(alice, id, 10); },
       ACCESS_PERM_RESCHEDULE, 0, true},
      {"query by a user", [&](auto &id) { return connector_query(alice, id.c_str(), nullptr); },
       ACCESS_PERMS_USER, 7, true},
      {"query with 64", [&](auto &id) { return connector_query(alice, id.c_str(), nullptr); },
       ACCESS_PERM_OTHERS, 0, true},
  };
  for (const Row &r : rows) {
    set_perms(alice, r.perms);
    const std::string id = queue(out, "bob");
    EXPECT_EQ(r.op(id), r.result) << r.why;
    EXPECT_EQ(queued_entry(out, id) != nullptr, r.stays) << r.why;
  }
  EXPECT_EQ(events("out", "DELETE"), 1u);

  // Deleting a connector's entries: the widening bit the caller names counts only when the user
  // holds it; a caller that never widens (0) leaves even an administrator his own.
  set_perms(alice, ACCESS_PERMS_USER);
  connectorchild_t *carol = session("carol", ACCESS_PERMS_ADMIN);
  const std::string bobs = queue(other, "bob");
  const std::string alices = queue(other, "alice");
  const std::string carols = queue(other, "carol");
  EXPECT_EQ(connector_deletemessages(alice, other, ACCESS_PERM_DELETE), 0);
  EXPECT_EQ(ids_of(other), (std::vector<std::string>{bobs, carols}));
  EXPECT_EQ(connector_deletemessages(carol, other, 0), 0);
  EXPECT_EQ(ids_of(other), std::vector<std::string>{bobs});
  EXPECT_EQ(connector_deletemessages(carol, other, ACCESS_PERM_DELETE), 0);
  EXPECT_TRUE(ids_of(other).empty());
  EXPECT_EQ(connector_deletemessages(carol, nullptr, 0), -1);

  const std::string own = queue(out, "alice");
  EXPECT_EQ(connector_delete_message(alice, own.c_str()), 0) << "her own entry";
  EXPECT_EQ(queued_entry(out, own), nullptr);
  EXPECT_EQ(connector_delete_message(alice, own.c_str()), 7) << "gone";

  int err = 0;
  int status = 0;
  EXPECT_EQ(connector_extract(out->dummychild, 0, nullptr, &err, &status, nullptr, "nowhere"),
            nullptr);
  EXPECT_EQ(err, 5);
  EXPECT_EQ(connector_queue_extractid_anywhere(nullptr, 0, nullptr, &status, nullptr, "nowhere"),
            nullptr);
  EXPECT_EQ(status, 5);
}

// A query takes the entry out and puts it back where it was, unsaved, with STATUS the status found
// (an orphan's is 9) ahead of the entry's other options.
TEST_F(QueueMgmt, QueryPutsTheEntryBack) {
  persistfiles = 1;
  const std::string queued = queue(out, "alice");
  const std::string orphaned = orphan("alice");
  const std::set<std::string> stored = store->ids();
  for (auto [id, status] :
       {std::pair{queued, DORV_STATUS_QUEUED}, std::pair{orphaned, DORV_STATUS_ORPHANED}}) {
    dorv_oh_t oh_;
    dorv_oh_init(&oh_, 8);
    dorv_oh_t *oh = &oh_;
    ASSERT_EQ(connector_query(alice, id.c_str(), oh), 0) << id;
    int statuses = 0;
    for (int i = 0; i < oh->noptions; i++) statuses += oh->options[i]->key == DORV_KEY_STATUS;
    EXPECT_EQ(statuses, 1);
    EXPECT_EQ(oh->options[0]->key, DORV_KEY_STATUS);
    EXPECT_EQ(dorv_option_getint(oh->options[0], -1), status);
    EXPECT_STREQ(dorv_oh_get(oh, DORV_KEY_DESTADDR), "46701234567");
    dorv_oh_destroy(oh);
  }
  EXPECT_EQ(ids_of(out), std::vector<std::string>{queued});
  EXPECT_EQ(orphan_ids(), std::vector<std::string>{orphaned});
  EXPECT_EQ(store->ids(), stored) << "nothing saved again, nothing removed";
  EXPECT_EQ(connector_query(alice, "1234", nullptr), 7);
}

// Rescheduling sets the hold-until time on the system clock and the DELTIME rule; the entry goes
// back where it was; a named connector limits the search.
TEST_F(QueueMgmt, Reschedule) {
  struct Row {
    const char *why;
    time_t deltime;  // 0: none
    int delay;
    time_t holduntil;
    time_t deltime_after;  // -1: none
  } rows[] = {
      {"no DELTIME", 0, 30, kStart + 30, -1},
      {"DELTIME, delay 0: DELTIME goes", kStart + 500, 0, kStart, -1},
      {"DELTIME, negative delay: DELTIME goes", kStart + 500, -5, kStart - 5, -1},
      {"DELTIME, delay 60: DELTIME follows the hold", kStart + 500, 60, kStart + 60, kStart + 60},
  };
  for (const Row &r : rows) {
    QE *qe = entry("alice");
    if (r.deltime) qe_option_addtime(qe, DORV_KEY_DELTIME, r.deltime);
    const std::string id = qe_id_s(qe);
    connector_add_to_user(out, qe, 0, 0);
    ASSERT_EQ(reschedule(alice, id, r.delay), 0) << r.why;
    qe = queued_entry(out, id);
    ASSERT_NE(qe, nullptr) << r.why;
    EXPECT_EQ(qe->holduntil.tv_sec, r.holduntil) << r.why;
    EXPECT_EQ(qe->deltime, r.deltime_after) << r.why;
    EXPECT_EQ(qe_option_get(qe, DORV_KEY_DELTIME) != nullptr, r.deltime_after != -1) << r.why;
  }
  const std::string here = queue(out, "alice");
  EXPECT_EQ(reschedule(alice, here, 5, "other"), 7) << "only the named connector is searched";
  EXPECT_EQ(reschedule(alice, here, 5, "nowhere"), 7);
  EXPECT_NE(queued_entry(out, here), nullptr);

  const std::string lost = orphan("alice");
  ASSERT_EQ(reschedule(alice, lost, 5), 0);
  EXPECT_EQ(orphan_ids(), std::vector<std::string>{lost});
  EXPECT_TRUE(store->ids().count(lost)) << "an orphan put back is saved";
}

// The listing counts every match and hands over the last `maximum` in queue order; what matches
// depends on permission 64.
TEST_F(QueueMgmt, Listing) {
  std::vector<std::string> alices;
  for (int i = 0; i < 249; i++) alices.push_back(queue(out, "alice"));
  std::vector<std::string> bobs;
  for (int i = 0; i < 5; i++) bobs.push_back(queue(out, "bob"));
  QE *dlr = entry("bob", "alice");
  qe_option_replaceint(dlr, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
  const std::string report = qe_id_s(dlr);
  connector_add_to_user(out, dlr, 0, 0);
  const std::string fetched = queue(out, "bob", "alice");  // not a report: not alice's

  auto list = [&](connectorchild_t *cc, const char *name, const char *user, int max) {
    std::vector<std::string> got;
    connectorthread_t *ct = connectorthread_create(cc, 0);
    const int n = connectorqueue_collect(
        ct, name, user, max,
        [](QE *qe, void *arg) {
          static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
        },
        &got);
    connectorthread_free(ct);
    return std::pair{n, got};
  };

  auto [n, got] = list(alice, "out", nullptr, 100);
  EXPECT_EQ(n, 250) << "her 249 and the report for her";
  std::vector<std::string> last(alices.end() - 99, alices.end());
  last.push_back(report);
  EXPECT_EQ(got, last) << "the last 100 in queue order";

  std::tie(n, got) = list(alice, "out", "bob", 10);
  EXPECT_EQ(n, 250) << "a user's filter is her own name";
  set_perms(alice, ACCESS_PERM_OTHERS);
  std::tie(n, got) = list(alice, "out", "bob", 10);
  EXPECT_EQ(n, 7) << "with 64 the filter names the user";
  std::vector<std::string> bobs_all = bobs;
  bobs_all.push_back(report);
  bobs_all.push_back(fetched);
  EXPECT_EQ(got, bobs_all);
  std::tie(n, got) = list(alice, "out", nullptr, 1000);
  EXPECT_EQ(n, 256) << "no filter: everything";
  EXPECT_EQ(got.size(), 256u);
  std::tie(n, got) = list(alice, "nowhere", nullptr, 10);
  EXPECT_EQ(n, 0);

  const std::string lost = orphan("bob");
  std::tie(n, got) = list(bob, nullptr, nullptr, 10);
  EXPECT_EQ(n, 1) << "the orphan queue";
  EXPECT_EQ(got, std::vector<std::string>{lost});

  dorv_oh_t oh_;
  dorv_oh_init(&oh_, 8);
  dorv_oh_t *oh = &oh_;
  connectorthread_t *ct = connectorthread_create(bob, 0);
  EXPECT_EQ(connectorqueue_collect(ct, "out", nullptr, 2, nullptr, oh), 7);
  connectorthread_free(ct);
  int ids = 0;
  for (int i = 0; i < oh->noptions; i++) ids += oh->options[i]->key == DORV_KEY_ID;
  EXPECT_EQ(ids, 2) << "without a function the options of the window are copied";
  dorv_oh_destroy(oh);
  EXPECT_EQ(ids_of(out).size(), 256u) << "entries stay queued";
}

// Moving routes through connector_routeto without a receive line, route log or copy, follows the
// destination's REDIRECT, moves each id once and, without the ADMIN mask, only the user's own.
TEST_F(QueueMgmt, Move) {
  connector_t *copies = make("copies");
  connector_t *third = make("third");
  connector_createchild(third);
  reconfigure(in, [](connectorconf_t *cf) { cf->copy_to = xstrdup("copies"); });
  reconfigure(other, [](connectorconf_t *cf) { cf->redirect = xstrdup("third"); });
  connectorchild_t *carol = session("carol", ACCESS_PERMS_ADMIN);
  const std::string a = queue(out, "bob");
  const std::string b = queue(out, "alice");
  const std::string c = queue(out, "bob");
  const char *ids[] = {a.c_str(), a.c_str(), b.c_str(), "no such id"};
  EXPECT_EQ(connector_movemessages(carol, out, other, ids, 4), 2);
  EXPECT_EQ(ids_of(third), (std::vector<std::string>{a, b}));
  EXPECT_EQ(ids_of(out), std::vector<std::string>{c});
  EXPECT_TRUE(ids_of(other).empty());
  EXPECT_TRUE(ids_of(copies).empty()) << "no copy";
  EXPECT_EQ(route_status(a), -1) << "no route log";
  EXPECT_EQ(events("in", "RECEIVE"), 0u) << "no receive line";
  EXPECT_EQ(count_general("messages moved 2 by user carol, refused 0"), 1u);

  set_perms(alice, ACCESS_PERM_MOVE);
  queue(out, "alice");
  EXPECT_EQ(connector_movemessages(alice, out, third, nullptr, 0), 1) << "her own only";
  EXPECT_EQ(ids_of(out), std::vector<std::string>{c});
}

// A destination whose store refuses the save: the entry stays on its source, is not counted, and
// the INFO line says so.
TEST_F(QueueMgmt, RefusedMoveStaysOnItsSource) {
  persistfiles = 1;
  const std::string a = queue(out, "alice");
  const std::string b = queue(out, "alice");
  qe_db_setbackend(BACKEND_TC);  // its file is not open: every save fails
  EXPECT_EQ(connector_movemessages(alice, out, other, nullptr, 0), 0);
  qe_db_setbackend(BACKEND_LEVELDB);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(ids_of(other).empty());
  EXPECT_EQ(count_general("messages moved 0 by user alice, refused 2"), 1u);
  EXPECT_EQ(store->ids(), (std::set<std::string>{a, b})) << "their records are where they were";
}

// A move saves the entry once, for the connector that takes it, and hands it over only after that
// save: when it fails the entry stays on its source with its record as it was; a failure of the
// save after it (a hand-over saving again) can no longer touch the entry, which is moved.
TEST_F(QueueMgmt, AMoveHandsOverOnlyWhatItSaved) {
  persistfiles = 1;
  auto stored = [] {
    std::map<std::string, std::string> out;  // id -> the connector its record names
    qe_leveldb_loadall_with(
        [](QE *qe, const char *connector, void *arg) {
          (*static_cast<std::map<std::string, std::string> *>(arg))[qe_id_s(qe)] = connector;
          qe_free2(qe, 0);
          return 0;
        },
        &out);
    return out;
  };
  struct Row {
    const char *why;
    int failing;  // the save from the move's start that fails: 1 the move's own
    connector_t *on;
  } rows[] = {
      {"the move's save fails: kept on its source", 1, out},
      {"the save after it fails: moved all the same", 2, other},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    for (connector_t *bound : {static_cast<connector_t *>(nullptr), out}) {
      SCOPED_TRACE(bound ? "bound to instance 0" : "not bound");
      QE *qe = entry("alice");
      const std::string id = qe_id_s(qe);
      if (bound) qe_option_addint(qe, DORV_KEY_INSTANCE, 0);
      ASSERT_EQ(connector_add_to_user(out, qe, 1, 0), 0);
      qe_db_fail_save(r.failing);
      EXPECT_EQ(connector_movemessages(alice, out, other, nullptr, 0), r.on == other ? 1 : 0);
      qe_db_fail_save(0);
      EXPECT_EQ(ids_of(r.on), std::vector<std::string>{id});
      EXPECT_TRUE(ids_of(r.on == out ? other : out).empty());
      EXPECT_EQ(stored(), (std::map<std::string, std::string>{{id, r.on->name}}));
      connectorchild_t *taker = connector_getchild(r.on, 0);
      QE *back =
          connector_getqeorwait(taker, CONNECTOR_TAKE_CLEARING, nullptr, nullptr, nullptr, nullptr);
      ASSERT_NE(back, nullptr);
      qe_free(back);
    }
  }
}

// Entries that management puts back with a save (a reschedule, on a connector or the orphan queue;
// emptying a failed connector towards its failover target, or orphaning what finds no route) stay
// where they go when that save fails, in the record they already had, with an ERROR line.
TEST_F(QueueMgmt, PutBacksWhoseSaveFailsKeepTheEntry) {
  persistfiles = 1;
  connector_t *backup = make("backup");
  struct Row {
    const char *why;
    bool orphaned;  // starts on the orphan queue, else on `out`
    std::function<void(const std::string &)> act;
    std::function<bool(const std::string &)> kept;
  } rows[] = {
      {"a reschedule on its connector", false,
       [&](const std::string &id) { EXPECT_EQ(reschedule(alice, id, 30), 0); },
       [&](const std::string &id) { return queued_entry(out, id) != nullptr; }},
      {"a reschedule of an orphan", true,
       [&](const std::string &id) { EXPECT_EQ(reschedule(alice, id, 30), 0); },
       [&](const std::string &id) { return orphan_ids() == std::vector<std::string>{id}; }},
      {"a failed connector emptied to its failover target", false,
       [&](const std::string &) {
         reconfigure(out, [](connectorconf_t *cf) { cf->failover_all = xstrdup("backup"); });
         connector_reroute_queue(out, 0);
       },
       [&](const std::string &id) { return queued_entry(backup, id) != nullptr; }},
      {"a failed connector's entry without a route, orphaned", false,
       [&](const std::string &) {
         reconfigure(out, [](connectorconf_t *cf) { cf->failover_all = xstrdup("nowhere"); });
         FakeClocks::advance_monotonic(5 * FakeClocks::kSecond);  // past the reroute guard
         connector_reroute_queue(out, 0);
       },
       [&](const std::string &id) { return orphan_ids() == std::vector<std::string>{id}; }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string id = r.orphaned ? orphan("alice", 1) : queue(out, "alice");
    ASSERT_EQ(store->ids(), std::set<std::string>{id});
    const size_t errors = count("could not be saved");
    qe_db_fail_save(1);
    r.act(id);
    qe_db_fail_save(0);
    EXPECT_TRUE(r.kept(id));
    EXPECT_EQ(store->ids(), std::set<std::string>{id}) << "its record is where it was";
    EXPECT_EQ(count("could not be saved") - errors, 1u);
    int status = 0;
    QE *qe = connector_extract(nullptr, 0, id.c_str(), nullptr, &status, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    qe_free(qe);
    EXPECT_TRUE(store->ids().empty());
  }
}

// The replace and modify search.
TEST_F(QueueMgmt, ReplaceSearch) {
  struct Row {
    const char *why;
    int msgtype;
    const char *idin, *dest, *source;  // the entry's; NULL: none
    const char *want_id, *want_dest, *want_source;
    int flags;
    bool match;
  } rows[] = {
      {"all equal", 1, "X1", "467", "460", "X1", "467", "460", 0, true},
      {"a raw entry never", DORV_MSGTYPE_RAW, "X1", "467", "460", "X1", "467", "460", 0, false},
      {"another MESSAGEIDIN", 1, "X2", "467", "460", "X1", nullptr, nullptr, 0, false},
      {"no MESSAGEIDIN", 1, nullptr, "467", "460", "X1", nullptr, nullptr, 0, true},
      {"no MESSAGEIDIN under 0x4", 1, nullptr, "467", "460", "X1", nullptr, nullptr, 0x4, false},
      {"another destination", 1, "X1", "468", "460", "X1", "467", nullptr, 0, false},
      {"no destination on the entry", 1, "X1", nullptr, "460", "X1", "467", nullptr, 0, true},
      {"another source", 1, "X1", "467", "461", "X1", nullptr, "460", 0, false},
      {"no source on the entry", 1, "X1", "467", nullptr, "X1", nullptr, "460", 0, true},
      {"no source under 0x8", 1, "X1", "467", nullptr, "X1", nullptr, "460", 0x8, false},
  };
  for (const Row &r : rows) {
    QE *qe = qe_create();
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.msgtype);
    if (r.idin) qe_option_add(qe, DORV_KEY_MESSAGEIDIN, r.idin);
    if (r.dest) qe_option_add(qe, DORV_KEY_DESTADDR, r.dest);
    if (r.source) qe_option_add(qe, DORV_KEY_SOURCEADDR, r.source);
    qe_match_t m;
    qe_match_init(&m, nullptr, nullptr, r.flags, nullptr);
    m.id = r.want_id;
    m.dest = r.want_dest;
    m.source = r.want_source;
    EXPECT_EQ(queue_match(qe, &m) == 1, r.match) << r.why;
    qe_match_clear(&m);
    qe_free(qe);
  }

  // Configuration order, first hit; a removed connector is skipped.
  QE *first = entry("alice");
  qe_option_add(first, DORV_KEY_MESSAGEIDIN, "N1");
  connector_add_to_user(other, first, 0, 0);
  QE *second = entry("alice");
  qe_option_add(second, DORV_KEY_MESSAGEIDIN, "N1");
  connector_add_to_user(out, second, 0, 0);
  connector_setflags(out, 1, CONNECTOR_FLAG2_REMOVED);
  qe_match_t m;
  qe_match_init(&m, nullptr, nullptr, 0, nullptr);
  m.id = "N1";
  connector_find_qe(&m);
  EXPECT_EQ(m.qe, first);
  EXPECT_EQ(m.target, other);
  qe_free(m.qe);
  connector_find_qe(&m);
  EXPECT_EQ(m.qe, nullptr) << "the one left is on a removed connector";
  qe_match_clear(&m);
  connector_clearflags(out, 1, CONNECTOR_FLAG2_REMOVED);
}

// Emptying a failed connector: to FAILOVER_ALL with itself as preferred route (taken back once it
// works), to itself with FAILOVER_ALL_TO_SELF, or, with an unknown target, routed again and
// orphaned without a route; the guard lets one reroute act within its seconds.
TEST_F(QueueMgmt, RerouteFailedConnector) {
  connector_t *backup = make("backup");
  connectorchild_t *backup0 = connector_createchild(backup);
  reconfigure(out, [](connectorconf_t *cf) { cf->failover_all = xstrdup("backup"); });
  const std::string a = queue(out, "alice");
  connector_reroute_queue(out, 0);
  EXPECT_TRUE(ids_of(out).empty());
  ASSERT_EQ(ids_of(backup), std::vector<std::string>{a});
  QE *moved = queued_entry(backup, a);
  ASSERT_EQ(pbuf_size(moved->preferredroute), 1);
  EXPECT_EQ(pbuf_getat(moved->preferredroute, 0), out);
  EXPECT_EQ(count("moving message on failed connector out to backup"), 1u);
  // `out` has an idle instance: usable again, so the next take on backup sends the entry home.
  EXPECT_EQ(connector_getqeorwait(backup0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(ids_of(out), std::vector<std::string>{a});

  // Within the guard (monotonic clock): nothing; past it: again.
  EXPECT_EQ(count("leave early"), 0u);
  connector_reroute_queue(out, 0);
  EXPECT_EQ(count("leave early"), 1u);
  EXPECT_EQ(ids_of(out), std::vector<std::string>{a});
  FakeClocks::advance_monotonic(4 * FakeClocks::kSecond);
  connector_reroute_queue(out, 0);
  EXPECT_EQ(count("leave early"), 2u) << "4 seconds is still within";
  connector_set_reroute_guard(1);
  FakeClocks::advance_monotonic(2 * FakeClocks::kSecond);
  connector_setflags(out, 1, CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF);
  connector_reroute_queue(out, 0);
  EXPECT_EQ(count("leave early"), 2u) << "a shorter guard has run out";
  ASSERT_EQ(ids_of(out), std::vector<std::string>{a}) << "to itself";
  EXPECT_LE(pbuf_size(queued_entry(out, a)->preferredroute), 1) << "no second preferred route";
  connector_clearflags(out, 1, CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF);

  reconfigure(out, [](connectorconf_t *cf) { cf->failover_all = xstrdup("nowhere"); });
  QE *routed = entry("alice");
  qe_option_add(routed, DORV_KEY_ROUTE, "other");
  const std::string b = qe_id_s(routed);
  connector_add_to_user(out, routed, 0, 0);
  FakeClocks::advance_monotonic(2 * FakeClocks::kSecond);
  connector_reroute_queue(out, 1);
  EXPECT_EQ(count("invalid FAILOVER_ALL value `nowhere'"), 1u);
  EXPECT_EQ(ids_of(other), std::vector<std::string>{b}) << "routed again by its ROUTE";
  EXPECT_EQ(orphan_ids(), std::vector<std::string>{a}) << "no route: orphaned";
  EXPECT_TRUE(ids_of(out).empty());
}

// Parts held for merging are entries of their connector: found by id, query, delete and listing.
TEST_F(QueueMgmt, HeldPartsAreFound) {
  connector_setflags(out, 1, CONNECTOR_FLAG2_MERGE);
  auto part = [&](int seq) {
    QE *qe = entry("alice");
    qe_option_addint(qe, DORV_KEY_CONCATSMSREF, 7);
    qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, 2);
    qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, seq);
    return qe;
  };
  QE *p1 = part(1);
  const std::string id = qe_id_s(p1);
  connector_add_to_user(out, p1, 0, 0);
  connectorchild_t *out0 = connector_getchild(out, 0);
  auto hold = [&] {
    EXPECT_EQ(connector_getqeorwait(out0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(connector_merge_count(out), 1);
  };
  hold();

  connectorthread_t *ct = connectorthread_create(alice, 0);
  EXPECT_EQ(connectorqueue_collect(
                ct, "out", nullptr, 10, [](QE *, void *) {}, nullptr),
            1);
  connectorthread_free(ct);

  dorv_oh_t oh;
  dorv_oh_init(&oh, 8);
  EXPECT_EQ(connector_query(alice, id.c_str(), &oh), 0);
  dorv_oh_destroy(&oh);
  EXPECT_EQ(connector_merge_count(out), 0);
  EXPECT_EQ(ids_of(out), std::vector<std::string>{id}) << "put back into the queue";
  hold();

  EXPECT_EQ(connector_delete_message(alice, id.c_str()), 0);
  EXPECT_EQ(connector_merge_count(out), 0);
  EXPECT_TRUE(ids_of(out).empty());
  EXPECT_EQ(events("out", "DELETE"), 1u);
}

// ---- The orphan queue ----

// Over ORPHANSSIZE the oldest is finished as orphaned; 0 and -1 finish every entry at once.
TEST_F(QueueMgmt, OrphanOverflow) {
  struct Row {
    int size;
    int added;
    size_t finished;
    size_t left;
  } rows[] = {{2, 3, 1, 2}, {0, 2, 2, 0}, {-1, 2, 2, 0}};
  for (const Row &r : rows) {
    set_orphanssize(r.size);
    std::vector<std::string> ids;
    const size_t before = events("in", "EXPIRE");
    for (int i = 0; i < r.added; i++) ids.push_back(orphan("alice"));
    EXPECT_EQ(events("in", "EXPIRE") - before, r.finished) << r.size;
    EXPECT_EQ(orphan_ids(), std::vector<std::string>(ids.end() - r.left, ids.end())) << r.size;
    EXPECT_EQ(route_status(ids.front()), DORV_STATUS_ORPHANED) << r.size;
    orphans_flush(0);
  }
  // An orphan whose receiving connector is gone is finished on the orphans' own instance.
  set_orphanssize(0);
  QE *qe = entry("alice");
  qe_option_replace(qe, DORV_KEY_CONNECTOR, "gone");
  orphan_add(qe, 0);
  EXPECT_EQ(count("(orphans,-1)"), 0u);
  EXPECT_GE(count("orphans,-1"), 1u);
}

// The expiry sweep acts on its first call and then on every eleventh.
TEST_F(QueueMgmt, OrphanExpiryCadence) {
  auto expiring = [&] {
    QE *qe = entry("alice");
    qe_option_replaceint(qe, DORV_KEY_VP, 10);
    qe_option_addtime(qe, DORV_KEY_STARTSECS, FakeClocks::now());
    std::string id = qe_id_s(qe);
    orphan_add(qe, 0);
    return id;
  };
  const std::string keep = orphan("alice");  // no validity: never expires
  expiring();
  FakeClocks::advance(11);
  orphans_expire();
  EXPECT_EQ(orphan_ids(), std::vector<std::string>{keep}) << "the first call acts";
  const std::string late = expiring();
  FakeClocks::advance(11);
  for (int call = 2; call <= 11; call++) {
    orphans_expire();
    EXPECT_EQ(orphan_ids().size(), 2u) << "call " << call;
  }
  orphans_expire();
  EXPECT_EQ(orphan_ids(), std::vector<std::string>{keep}) << "the twelfth call acts";
  EXPECT_EQ(route_status(late), DORV_STATUS_EXPIRED);
}

// Rerouting keeps orphans held for later (system clock) and routes the others; those without a
// route come back.
TEST_F(QueueMgmt, OrphansReroute) {
  QE *held = entry("alice");
  qe_option_add(held, DORV_KEY_ROUTE, "out");
  held->holduntil.tv_sec = kStart + 60;
  const std::string held_id = qe_id_s(held);
  orphan_add(held, 0);
  QE *due = entry("alice");
  qe_option_add(due, DORV_KEY_ROUTE, "out");
  const std::string due_id = qe_id_s(due);
  orphan_add(due, 0);
  const std::string stuck = orphan("alice");
  set_time_offset(3600);  // the wall clock is not the clock of hold-until times
  orphans_reroute();
  set_time_offset(0);
  EXPECT_EQ(ids_of(out), std::vector<std::string>{due_id});
  EXPECT_EQ(orphan_ids(), (std::vector<std::string>{held_id, stuck}));
  EXPECT_EQ(events("in", "RECEIVE"), 0u) << "routed without a receive line";
}

// An administrator clears every orphan, a user his own; both finish them as orphaned.
TEST_F(QueueMgmt, OrphansClear) {
  const std::string a = orphan("alice");
  const std::string b = orphan("bob");
  QE *fetched = entry("carol", "alice");
  orphan_add(fetched, 0);
  EXPECT_EQ(orphans_clear(alice), 0);
  EXPECT_EQ(orphan_ids(), std::vector<std::string>{b});
  EXPECT_EQ(route_status(a), DORV_STATUS_ORPHANED);
  connectorchild_t *carol = session("carol", ACCESS_PERMS_ADMIN);
  orphan("dave");
  EXPECT_EQ(orphans_clear(carol), 0);
  EXPECT_TRUE(orphan_ids().empty());
}

// Stored orphans come back at a restart.
TEST_F(QueueMgmt, StoredOrphansComeBack) {
  const std::string saved = orphan("alice", 1);
  orphan("alice", 0);
  orphans_flush(0);  // shutdown without saving again
  ASSERT_TRUE(orphan_ids().empty());
  EXPECT_EQ(qe_db_loadall(), 0);
  EXPECT_EQ(orphan_ids(), std::vector<std::string>{saved});
}

// Moves, deletes, queries and listings by operators while instances take entries and receivers
// add them on the same connectors; orphans added while they are rerouted. Every entry ends
// exactly once.
TEST_F(QueueMgmt, Threads) {
  connectorchild_t *carol = session("carol", ACCESS_PERMS_ADMIN);
  connectorchild_t *out0 = connector_getchild(out, 0);
  connectorchild_t *other0 = connector_getchild(other, 0);
  connector_set_idle_wait(20);
  constexpr int kEntries = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; i++) ids.push_back(queue(i % 2 ? out : other, "alice"));
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (connectorchild_t *cc : {out0, other0}) {
    threads.emplace_back([&, cc] {
      while (!stop) {
        if (QE *qe = connector_getqeorwait(cc, CONNECTOR_TAKE_WAIT, nullptr, nullptr, nullptr,
                                           nullptr)) {
          qe_free(qe);
          taken++;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; i++) {
      queue(i % 2 ? out : other, "bob");
      orphan("bob");
      added += 2;
    }
  });
  std::atomic<int> deleted{0};
  threads.emplace_back([&] {
    for (int i = 0; i < 20; i++) {
      connector_movemessages(carol, out, other, nullptr, 0);
      connector_movemessages(carol, other, out, nullptr, 0);
      orphans_reroute();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kEntries; i += 3) {
      deleted += connector_delete_message(carol, ids[i].c_str()) == 0;
      connector_query(carol, ids[i + 1].c_str(), nullptr);
      connectorthread_t *ct = connectorthread_create(carol, 0);
      connectorqueue_collect(
          ct, "out", nullptr, 5, [](QE *qe, void *) { (void)qe_id_s(qe); }, nullptr);
      connectorqueue_collect(
          ct, nullptr, nullptr, 5, [](QE *qe, void *) { (void)qe_id_s(qe); }, nullptr);
      connectorthread_free(ct);
    }
  });
  threads[3].join();
  threads[4].join();
  threads[2].join();
  // What is left once every mover is done: the takers drain the queues.
  EXPECT_TRUE(
      kyt::test::eventually([&] { return entries_of(out).empty() && entries_of(other).empty(); }));
  stop = true;
  threads[0].join();
  threads[1].join();
  connector_set_idle_wait(0);
  const int orphans_left = orphans_size();
  EXPECT_EQ(taken + deleted + orphans_left, kEntries + added)
      << "taken " << taken << " deleted " << deleted << " orphans " << orphans_left;
}

}  // namespace
