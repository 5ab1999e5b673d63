// Connector queues against the real stores in a temporary spool: the queue-entry store on LevelDB,
// the status-info store the route log writes, the id generator. Keys and order, the queueing step
// with its results and rollback, restarts, sizes and limits, the current entry, and threads.
#include "connector/connectorqueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorload.h"
#include "connector/connectorlog.h"
#include "connector/connectorroute.h"
#include "connector/connectortype.h"
#include "connector/proxy.h"
#include "connector/queue.h"
#include "foundation/dynconf3.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/qeinfo-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "policy/dlrtype.h"
#include "server/kytd.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace {

using kyt::test::FakeClocks;

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

// The entries of a list in queue order.
std::vector<QE *> entries(list_t *list) {
  std::vector<QE *> out;
  list_foreach(
      list,
      [](void *item, void *arg) {
        static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
        return 0;
      },
      &out);
  return out;
}

// The list of a connector's key, NULL when it has none.
list_t *list_of(connector_t *c, const std::string &key) {
  kyt::MutexLock guard(c->queuelock);
  return static_cast<list_t *>(tree_getvalue(c->queues, kyt::Vbuf(key).get()));
}

std::vector<QE *> queued(connector_t *c, const std::string &key = " ") {
  return entries(list_of(c, key));
}

// The route log's status of an id (the status-info store's record), -1 without one.
int route_status(const std::string &id) {
  qeinfo_t qi;
  qeinfo_init(&qi);
  const int status = qeinfo_db_find(id.c_str(), &qi) ? qi.status : -1;
  qeinfo_destroy(&qi);
  return status;
}

// Delivery-report wait records: id -> requested bits.
std::map<std::string, int> wait_records() {
  std::map<std::string, int> out;
  dlr_cache_foreach(
      [](dlr_t *d, void *arg) {
        (*static_cast<std::map<std::string, int> *>(arg))[d->id] = d->status;
      },
      &out);
  return out;
}

std::string text_of_id(const QE *qe) { return text(qe, DORV_KEY_ORIGINAL_ID); }

// A received message of the instance's connector.
QE *message(const char *dest = "46701234567") {
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, dest);
  qe_option_add(qe, DORV_KEY_MESSAGE, "hello");
  qe_option_add(qe, DORV_KEY_CONNECTOR, "in");
  return qe;
}

class Queues : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    configure("");
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    in = make("in", CONNECTOR_TYPE_INCOMING);
    out = make("out");
    cc = connector_createchild(in);
    connector_set_username(cc, "alice");
  }

  void TearDown() override {
    ConnectorFixture::TearDown();
    orphans_flush(0);
    dlr_cache_clear();
    qe_seqno_shutdown();
    qeinfo_db_shutdown();
    qeinfo_db_setbackend(BACKEND_TC);
    qe_db_setbackend(BACKEND_LEVELDB);
    store.reset();
    configure("");
    orphans_refresh(conf);
    persistfiles = 1;
    connectors_set_maxtotalqueuesize(-1, -1);
    kyt::test::close_installation(conf);
  }

  void configure(const std::string &server_cfg) {
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, server_cfg), nullptr);
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::test::QeStore> store;
  connector_t *in = nullptr;
  connector_t *out = nullptr;
  connectorchild_t *cc = nullptr;  // instance 0 of `in`, alice logged in
};

TEST_F(Queues, Keys) {
  for (int i = 1; i <= 2; i++) connector_createchild(in);
  struct Row {
    const char *why;
    connector_t *c;
    int instance;
    const char *fetcher;  // XUSERNAME
    const char *key;
  } rows[] = {
      {"incoming, not bound: the user who fetches it", in, -1, "alice", "alice"},
      {"incoming, bound to instance 2: the shared list", in, 2, "alice", " "},
      {"incoming without a user", in, -1, "", " "},
      {"outgoing: always the shared list", out, -1, "bob", " "},
  };
  persistfiles = 0;
  for (const Row &r : rows) {
    QE *qe = message();
    if (r.instance >= 0) qe_option_addint(qe, DORV_KEY_INSTANCE, r.instance);
    qe_option_add(qe, DORV_KEY_XUSERNAME, r.fetcher);
    kyt::Vbuf key;
    EXPECT_NE(connector_getqueue(r.c->dummychild, qe, 1, nullptr, key.get()), nullptr) << r.why;
    EXPECT_EQ(key.str(), r.key) << r.why;
    ASSERT_EQ(connector_add_to_user(r.c, qe, 0, 0), 0) << r.why;
    const std::vector<QE *> list = queued(r.c, r.key);
    EXPECT_TRUE(std::find(list.begin(), list.end(), qe) != list.end()) << r.why;
  }

  // Without an entry: the list of the instance's user and the shared one beside it; a user
  // without a list of his own reads the shared one alone.
  list_t *second = nullptr;
  kyt::Vbuf key;
  EXPECT_EQ(connector_getqueue(cc, nullptr, 0, &second, key.get()), list_of(in, "alice"));
  EXPECT_EQ(second, list_of(in, " "));
  EXPECT_EQ(key.str(), "alice");
  connector_set_username(cc, "carol");
  EXPECT_EQ(connector_getqueue(cc, nullptr, 0, &second, nullptr), list_of(in, " "));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(connector_getqueue_for(out, nullptr, 0, "carol", &second), nullptr)
      << "an outgoing connector has no shared fallback for users";
  EXPECT_EQ(connector_getqueue_for(in, nullptr, 0, "carol", nullptr), list_of(in, " "));

  // Only instance 2 takes the entry bound to it. These instances have no user, so they may not
  // send: a clearing take, which still honours the binding, looks.
  connectorchild_t *one = connector_getchild(in, 1);
  connectorchild_t *two = connector_getchild(in, 2);
  constexpr int kClearing = CONNECTOR_TAKE_CLEARING;
  QE *unbound = connector_getqeorwait(one, kClearing, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(unbound, nullptr);
  EXPECT_EQ(unbound->instance, -1);
  qe_free(unbound);
  EXPECT_EQ(connector_getqeorwait(one, kClearing, nullptr, nullptr, nullptr, nullptr), nullptr);
  QE *bound = connector_getqeorwait(two, kClearing, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->instance, 2);
  qe_free(bound);
}

// A thread finds a user's list again without the queue lock: what it remembers must follow the
// lists. A list made by another thread after this one found none is found; lists destroyed by a
// flush are not given out again; each connector has its own.
TEST_F(Queues, ListsFoundAgainFollowTheirConnector) {
  list_t *dave = connector_getqueue_for(in, nullptr, 1, "dave", nullptr);
  ASSERT_NE(dave, nullptr);
  EXPECT_EQ(connector_getqueue_for(in, nullptr, 0, "dave", nullptr), dave);
  EXPECT_NE(connector_getqueue_for(out, nullptr, 1, "dave", nullptr), dave);

  EXPECT_EQ(connector_getqueue_for(out, nullptr, 0, "erin", nullptr), nullptr);
  list_t *erin = nullptr;
  std::thread([&] { erin = connector_getqueue_for(out, nullptr, 1, "erin", nullptr); }).join();
  ASSERT_NE(erin, nullptr);
  EXPECT_EQ(connector_getqueue_for(out, nullptr, 0, "erin", nullptr), erin);

  list_t *shared = connector_getqueue_for(in, nullptr, 1, " ", nullptr);
  list_t *second = nullptr;
  EXPECT_EQ(connector_getqueue_for(in, nullptr, 0, "dave", &second), dave);
  EXPECT_EQ(second, shared);

  queues_flush(0);
  EXPECT_EQ(connector_getqueue_for(in, nullptr, 0, "dave", nullptr), nullptr);
  EXPECT_EQ(connector_getqueue_for(out, nullptr, 0, "erin", nullptr), nullptr);
  list_t *again = connector_getqueue_for(in, nullptr, 1, "dave", nullptr);
  EXPECT_EQ(again, list_of(in, "dave"));
  EXPECT_EQ(connector_getqueue_for(in, nullptr, 0, "dave", &second), again);
  EXPECT_EQ(second, nullptr) << "the shared list is made again only when an entry needs it";
}

// Queue order: priority, then hold-until, retry offset and id; an entry equal to queued ones
// (the same id) goes after them.
TEST_F(Queues, Order) {
  struct Row {
    const char *name;
    int64_t id;
    int priority;
    time_t hold;
    int64_t offset;
  } rows[] = {
      {"A", 10, 3, 100, 0}, {"B", 11, 1, 500, 0},  // a lower QPRIORITY goes first
      {"C", 12, 3, 50, 0},                         // an earlier hold-until
      {"D", 13, 3, 100, 0},                        // same time and offset: the id
      {"E", 9, 3, 100, 5},                         // a later retry offset before a lower id
      {"F", 10, 3, 100, 0},                        // A again (the same id): right after A
      {"G", 10, 3, 100, 0},                        // and once more: after F
  };
  for (const Row &r : rows) {
    QE *qe = qe_create();
    qe_set_id(qe, r.id, std::to_string(r.id).c_str());
    qe_option_replaceint(qe, DORV_KEY_QPRIORITY, r.priority);
    qe->holduntil.tv_sec = r.hold;
    qe->retry_offset = r.offset;
    qe_option_add(qe, DORV_KEY_NOTE, r.name);
    ASSERT_EQ(connector_add_to_user(out, qe, 0, 0), 0);
  }
  std::string order;
  for (QE *qe : queued(out)) order += text(qe, DORV_KEY_NOTE);
  EXPECT_EQ(order, "BCAFGDE");
}

// A run of entries added at once (the start's load) lands exactly where adding them one by one
// puts them: the same lists in the same order, the same marks (an entry bound to an instance kept
// in memory on the shared list), the same earliest expiry.
TEST_F(Queues, AddingManyMatchesAddingOneByOne) {
  connector_t *in2 = make("in2", CONNECTOR_TYPE_INCOMING);
  // Instances 0 to 2 on both (`in` has its first already).
  for (int i = 1; i <= 2; i++) connector_createchild(in);
  for (int i = 0; i <= 2; i++) connector_createchild(in2);
  for (connector_t *c : {in, in2}) {
    kyt::MutexLock guard(c->expire_at_lock);
    c->expire_at = 0x7fffffff;
  }
  const time_t now = FakeClocks::now();
  struct Row {
    const char *note;
    const char *fetcher;  // XUSERNAME
    int instance;         // -1: none
    int priority;
    int vp;  // 0: none
  } rows[] = {
      {"a", "alice", -1, 3, 0},  {"b", "bob", -1, 3, 100}, {"c", "alice", -1, 1, 0},
      {"d", "", -1, 3, 50},      {"e", "alice", 2, 3, 0},  {"f", "bob", -1, 2, 0},
      {"g", "alice", -1, 3, 20}, {"h", "", -1, 1, 0},      {"i", "alice", -1, 3, 0},
  };
  std::vector<QE *> many;
  int64_t id = 7000;
  for (const Row &r : rows) {
    QE *pair[2];
    for (QE *&qe : pair) {
      qe = message();
      qe_set_id(qe, id, std::to_string(id).c_str());
      qe_option_add(qe, DORV_KEY_NOTE, r.note);
      qe_option_add(qe, DORV_KEY_XUSERNAME, r.fetcher);
      if (r.instance >= 0) qe_option_addint(qe, DORV_KEY_INSTANCE, r.instance);
      qe_option_replaceint(qe, DORV_KEY_QPRIORITY, r.priority);
      qe_option_addtime(qe, DORV_KEY_STARTSECS, now);
      if (r.vp) qe_option_addint(qe, DORV_KEY_VP, r.vp);
    }
    id++;
    ASSERT_EQ(connector_add_to_user(in, pair[0], 0, 0), 0) << r.note;
    many.push_back(pair[1]);
  }
  connector_add_many(in2, many.data(), static_cast<int>(many.size()));

  for (const char *key : {" ", "alice", "bob"}) {
    std::string one, batch;
    for (QE *qe : queued(in, key)) one += text(qe, DORV_KEY_NOTE) + std::to_string(qe->flags) + " ";
    for (QE *qe : queued(in2, key)) {
      batch += text(qe, DORV_KEY_NOTE) + std::to_string(qe->flags) + " ";
    }
    EXPECT_FALSE(one.empty()) << key;
    EXPECT_EQ(batch, one) << "list `" << key << "'";
  }
  for (connector_t *c : {in, in2}) {
    kyt::MutexLock guard(c->expire_at_lock);
    EXPECT_EQ(c->expire_at, now + 20) << c->name;
  }
}

// Queued entries are stored, leave the store when taken, and come back after a restart, a login
// excepted, which is never stored and, stored by an older version, never restored.
TEST_F(Queues, StoredAndRestored) {
  qeid_t id{};
  QE *first = message();
  ASSERT_EQ(connector_addqe_and_log(cc, out, first, LOGDATA_OK, &id), 0);
  EXPECT_EQ(std::string(id.s), std::to_string(id.i));
  EXPECT_EQ(store->ids(), std::set<std::string>{id.s});
  EXPECT_EQ(route_status(id.s), DORV_STATUS_QUEUED);
  // The line carries the entry.
  EXPECT_EQ(events("in", std::string(" (0) RECEIVE OK 001:") + id.s + " "), 1u);
  ASSERT_EQ(queued(out).size(), 1u);
  EXPECT_EQ(qe_option_getint(queued(out)[0], DORV_KEY_STATUS, 0), DORV_STATUS_QUEUED);

  QE *taken = connector_getqeorwait(out->dummychild, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(taken, first);
  qe_free(taken);
  EXPECT_TRUE(store->ids().empty());

  std::set<std::string> kept;
  for (int i = 0; i < 3; i++) {
    qeid_t each{};
    ASSERT_EQ(connector_addqe_and_log(cc, out, message(), LOGDATA_OK, &each), 0);
    kept.insert(each.s);
  }
  QE *login = message();
  qe_option_replaceint(login, DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN);
  qe_option_add(login, DORV_KEY_PASSWORD, "secret");
  qeid_t login_id{};
  ASSERT_EQ(connector_addqe_and_log(cc, out, login, LOGDATA_OK, &login_id), 0);
  EXPECT_EQ(store->ids(), kept) << "a login carries a password: never stored";
  EXPECT_EQ(queued(out).size(), 4u);
  // An older version stored logins.
  QE *old_login = message();
  qe_set_id(old_login, 4000000000000001, "4000000000000001");
  qe_option_replaceint(old_login, DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN);
  ASSERT_EQ(qe_db_save(out, old_login, nullptr), 0);
  qe_free2(old_login, 0);

  // Restart: the queues go, the store is read back into them.
  qe_db_shutdown();
  queues_flush(0);
  EXPECT_TRUE(queued(out).empty());
  ASSERT_EQ(qe_db_init(), 0);
  log_capture();
  ASSERT_EQ(qe_db_loadall(), 0);
  const std::vector<std::string> warnings = kyt::test::captured_texts();
  std::set<std::string> back;
  for (QE *qe : queued(out)) back.insert(qe_id_s(qe));
  EXPECT_EQ(back, kept);
  EXPECT_EQ(store->ids(), kept) << "the login's record is gone";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "connector_load_one: qe 4000000000000001 has message type login, which should not be "
            "restored\n");
}

// Without a route: refused with 20 under ORPHANSSIZE -1 (one summarised line), else an orphan.
TEST_F(Queues, Unroutable) {
  periodic_init();
  configure("ORPHANSSIZE=-1\n");
  orphans_refresh(conf);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(connector_addqe_and_log(cc, nullptr, message(), 1, nullptr), 20);
  EXPECT_EQ(orphans_size(), 0);
  EXPECT_TRUE(store->ids().empty());
  EXPECT_EQ(count("message received on connector `in' instance 0 by user `alice' from `4670000000' "
                  "has no valid route and is therefore rejected"),
            1u)
      << "repeats are counted, not written";
  periodic_clear();

  configure("");
  orphans_refresh(conf);
  qeid_t id{};
  EXPECT_EQ(connector_addqe_and_log(cc, nullptr, message(), LOGDATA_OK, &id), 0);
  ASSERT_EQ(orphans_size(), 1);
  orphans_foreach([](QE *qe, void *) { EXPECT_EQ(qe_option_getint(qe, DORV_KEY_STATUS, 0), 9); },
                  nullptr, 1);
  EXPECT_EQ(route_status(id.s), DORV_STATUS_ORPHANED);
  EXPECT_EQ(store->ids(), std::set<std::string>{id.s});
  EXPECT_EQ(events("in", "RECEIVE OK (orphaned)"), 1u);
}

// The report wish: registered with the wish; EXTRA_DESTADDR drops it. No id: 7.
TEST_F(Queues, ReportWishAndIds) {
  struct Row {
    const char *why;
    bool extra;
    int dlr_after;  // -1: no DLR
    bool record;
  } rows[] = {
      {"a report is wanted: the wait record", false, 1, true},
      {"with EXTRA_DESTADDR: DLR 0 and no record", true, 0, false},
  };
  for (const Row &r : rows) {
    QE *qe = message();
    qe_option_addint(qe, DORV_KEY_DLR, 1);
    qe->wants_dlr = 1;
    if (r.extra) qe_option_add(qe, DORV_KEY_EXTRA_DESTADDR, "46709999999");
    qeid_t id{};
    ASSERT_EQ(connector_addqe_and_log(cc, out, qe, LOGDATA_OK | LOGDATA_DLR, &id), 0) << r.why;
    QE *q = queued(out).back();
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_DLR, -1), r.dlr_after) << r.why;
    EXPECT_EQ(wait_records().count(id.s), r.record ? 1u : 0u) << r.why;
  }
  EXPECT_EQ(wait_records().begin()->second, 1);

  qe_seqno_shutdown();
  const size_t before = queued(out).size();
  EXPECT_EQ(connector_addqe_and_log(cc, out, message(), LOGDATA_OK, nullptr), 7);
  EXPECT_EQ(connector_addqe_and_log(cc, nullptr, message(), LOGDATA_OK, nullptr), 7);
  EXPECT_EQ(queued(out).size(), before);
  EXPECT_EQ(orphans_size(), 0);
  ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
}

// COPY_TO: a copy with an id of its own, ORIGINAL_ID and ORIGINAL_DLR of the first and no DLR;
// the flags that suppress the logs and the copy.
TEST_F(Queues, CopyTo) {
  connector_t *copies = make("copies");
  reconfigure(in, [](connectorconf_t *cf) { cf->copy_to = xstrdup("copies"); });
  QE *qe = message();
  qe_option_addint(qe, DORV_KEY_DLR, 3);
  qe->wants_dlr = 3;
  qeid_t id{};
  ASSERT_EQ(connector_addqe_and_log(cc, out, qe, LOGDATA_OK, &id), 0);
  ASSERT_EQ(queued(copies).size(), 1u);
  QE *copy = queued(copies)[0];
  EXPECT_NE(std::string(qe_id_s(copy)), "");
  EXPECT_NE(std::string(qe_id_s(copy)), id.s);
  EXPECT_EQ(text(copy, DORV_KEY_ORIGINAL_ID), id.s);
  EXPECT_EQ(qe_option_getint(copy, DORV_KEY_ORIGINAL_DLR, 0), 3);
  EXPECT_EQ(qe_option_getint(copy, DORV_KEY_DLR, -1), -1);
  EXPECT_EQ(text(copy, DORV_KEY_MESSAGE), "hello");
  EXPECT_EQ(store->ids(), (std::set<std::string>{id.s, qe_id_s(copy)}));
  EXPECT_EQ(wait_records().size(), 1u) << "the copy asks for no report";

  struct Row {
    const char *why;
    int flags;
    size_t receive_lines, copies;
    int route;
  } rows[] = {
      {"0x100: no receive line, no route log, no copy", 0x100 | LOGDATA_OK, 0, 0, -1},
      {"0x400: no route log", 0x400 | LOGDATA_OK, 1, 1, -1},
      {"neither", LOGDATA_OK, 1, 1, DORV_STATUS_QUEUED},
  };
  for (const Row &r : rows) {
    const size_t lines = events("in", "RECEIVE OK");
    const size_t made = queued(copies).size();
    qeid_t each{};
    ASSERT_EQ(connector_addqe_and_log(cc, out, message(), r.flags, &each), 0) << r.why;
    EXPECT_EQ(events("in", "RECEIVE OK") - lines, r.receive_lines) << r.why;
    EXPECT_EQ(queued(copies).size() - made, r.copies) << r.why;
    EXPECT_EQ(route_status(each.s), r.route) << r.why;
  }

  reconfigure(in, [](connectorconf_t *cf) { cf->copy_to = xstrdup("nowhere"); });
  const size_t made = queued(copies).size();
  EXPECT_EQ(connector_addqe_and_log(cc, out, message(), LOGDATA_OK, nullptr), 0);
  EXPECT_EQ(queued(copies).size(), made);
  EXPECT_EQ(count_general("cannot find connector nowhere"), 1u);
}

// An entry bound to an instance on a receiving connector with proxy partners: 11 while the
// partner is free or closing, else queued for it with the report bit 0x20. Bound to an instance
// that does not exist (also without partners): failed at once.
TEST_F(Queues, BoundToAnInstance) {
  reconfigure(in, [](connectorconf_t *cf) {
    cf->proxies = static_cast<proxyconfig_t *>(ovk_calloc(1, sizeof(proxyconfig_t)));
    cf->proxies->lock = mutex_create();
    cf->proxies->entries = pbuf_create(1, 0, PBUF_NOFREE);
  });
  connectorchild_t *partner = connector_createchild(out);
  auto bound = [](int instance) {
    QE *qe = message();
    qe_option_addint(qe, DORV_KEY_INSTANCE, instance);
    qe_option_addint(qe, DORV_KEY_DLR, 1);
    qe->wants_dlr = 1;
    return qe;
  };
  EXPECT_EQ(connector_addqe_and_log(cc, out, bound(0), LOGDATA_OK, nullptr), 11) << "free";
  {
    kyt::MutexLock guard(partner->threadlock);
    partner->proxy_state = PROXY_CONNECTED;
  }
  qeid_t id{};
  ASSERT_EQ(connector_addqe_and_log(cc, out, bound(0), LOGDATA_OK, &id), 0);
  ASSERT_EQ(queued(out).size(), 1u);
  EXPECT_EQ(queued(out)[0]->instance, 0);
  EXPECT_EQ(wait_records()[id.s], DLRVALUE_FINAL | DLRVALUE_PROXY_KILLED);
  proxyinfo_setflags(partner->proxyinfo, 0x100);
  EXPECT_EQ(connector_addqe_and_log(cc, out, bound(0), LOGDATA_OK, nullptr), 11) << "closing";

  for (connector_t *receiving : {in, out}) {
    connectorchild_t *r = receiving == in ? cc : out->dummychild;
    qeid_t gone{};
    ASSERT_EQ(connector_addqe_and_log(r, out, bound(7), LOGDATA_OK, &gone), 0);
    size_t messages = 0;  // the failure's delivery report aside
    for (QE *qe : queued(out)) {
      messages += qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL) != DORV_MSGTYPE_DLR;
    }
    EXPECT_EQ(messages, 1u);
    EXPECT_EQ(route_status(gone.s), DORV_STATUS_FAILED);
    EXPECT_EQ(store->ids().count(gone.s), 0u);
  }
  EXPECT_EQ(events("out", "SEND ERR (info=\"11 instance gone\")"), 2u);
}

// A target, or the orphan queue for an entry without one, whose store refuses the entry: 1 (the
// peer is not told it is accepted), the route log says failed, the wait record and the copy are
// gone, nothing is queued or left behind.
TEST_F(Queues, RefusedAddRollsBack) {
  connector_t *copies = make("copies");
  reconfigure(in, [](connectorconf_t *cf) { cf->copy_to = xstrdup("copies"); });
  for (connector_t *target : {out, static_cast<connector_t *>(nullptr)}) {
    SCOPED_TRACE(target ? "a target" : "the orphan queue");
    qe_db_setbackend(BACKEND_TC);  // its file is not open: every save fails
    QE *qe = message();
    qe_option_addint(qe, DORV_KEY_DLR, 1);
    qe->wants_dlr = 1;
    qeid_t id{};
    EXPECT_EQ(connector_addqe_and_log(cc, target, qe, LOGDATA_OK, &id), 1);
    EXPECT_NE(std::string(id.s), "");
    EXPECT_EQ(route_status(id.s), DORV_STATUS_FAILED);
    EXPECT_TRUE(wait_records().empty());
    EXPECT_TRUE(queued(out).empty());
    EXPECT_EQ(orphans_size(), 0);
    EXPECT_TRUE(queued(copies).empty());
    qe_db_setbackend(BACKEND_LEVELDB);
    EXPECT_TRUE(store->ids().empty());
  }
}

// An entry the system held already is not refused when its save fails: routed again by a route
// worker or a ROUTE connector (it has a stored record) or without a receive line (an orphan routed
// again), it is queued unsaved, in the record it has, with an ERROR line. Refused, it would be
// freed, record and all, after a peer was told it is accepted.
TEST_F(Queues, AnEntryHeldAlreadyIsKeptWhenItsSaveFails) {
  struct Row {
    const char *why;
    bool stored;
    int flags;
    connector_t *target;  // NULL: the orphan queue
  } rows[] = {
      {"stored before, to a target", true, LOGDATA_OK, out},
      {"stored before, no route", true, LOGDATA_OK, nullptr},
      {"routed again without a receive line, never stored", false,
       LOGDATA_OK | ADDQE_NO_RECEIVE_LOG, out},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    QE *qe = message();
    ASSERT_EQ(qe_db_getid(qe), 0);
    const std::string id = qe_id_s(qe);
    if (r.stored) {
      ASSERT_EQ(qe_db_save(in, qe, nullptr), 0);
    }
    const size_t errors = count("could not be saved");
    qe_db_fail_save(1);
    EXPECT_EQ(connector_addqe_and_log(cc, r.target, qe, r.flags, nullptr), ADDQE_QUEUED);
    qe_db_fail_save(0);
    EXPECT_EQ(count("could not be saved") - errors, 1u);
    QE *kept = r.target ? static_cast<QE *>(list_extractfirst(list_of(out, " ")))
                        : orphans_extract([](void *, void *) { return 1; }, nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(qe_id_s(kept), id);
    EXPECT_EQ(store->ids(), r.stored ? std::set<std::string>{id} : std::set<std::string>{})
        << "the record it had, as it was";
    qe_free(kept);
  }
}

// With the remote queue store an entry goes there whatever PERSISTFILES says and leaves memory
// (the store that is not there refuses it: 14, freed); entries bound to an instance, queries and
// entries no store may hold (a login) stay in memory.
TEST_F(Queues, RemoteStore) {
  connector_createchild(out);
  qe_db_setbackend(BACKEND_SERVICE);
  struct Row {
    const char *why;
    int instance, type, result;
  } rows[] = {
      {"an ordinary entry", -1, DORV_MSGTYPE_NORMAL, 14},
      {"bound to an instance", 0, DORV_MSGTYPE_NORMAL, 0},
      {"a query", -1, DORV_MSGTYPE_QUERY, 0},
      {"a query response", -1, DORV_MSGTYPE_QUERY_RESP, 0},
      {"a login", -1, DORV_MSGTYPE_LOGIN, 0},
  };
  size_t kept = 0;
  for (const Row &r : rows) {
    QE *qe = message();
    qe_option_replaceint(qe, DORV_KEY_MSGTYPE, r.type);
    if (r.instance >= 0) qe_option_addint(qe, DORV_KEY_INSTANCE, r.instance);
    EXPECT_EQ(connector_add_to_user(out, qe, 0, 0), r.result) << r.why;
    kept += r.result == 0;
    EXPECT_EQ(queued(out).size(), kept) << r.why;
  }
  for (QE *qe : queued(out)) EXPECT_TRUE(qe->flags & QE_FLAG_SESSION_QUEUE);
  qe_db_setbackend(BACKEND_LEVELDB);
  EXPECT_TRUE(store->ids().empty());
}

TEST_F(Queues, ExpireAt) {
  {
    kyt::MutexLock guard(out->expire_at_lock);
    out->expire_at = 0x7fffffff;
  }
  const time_t now = FakeClocks::now();
  struct Row {
    const char *why;
    int vp;  // 0: none
    time_t want;
  } rows[] = {
      {"a validity lowers it", 100, now + 100},
      {"no validity leaves it", 0, now + 100},
      {"a later end leaves it", 1000, now + 100},
      {"an earlier end lowers it", 10, now + 10},
  };
  for (const Row &r : rows) {
    QE *qe = message();
    qe_option_addtime(qe, DORV_KEY_STARTSECS, now);
    if (r.vp) qe_option_addint(qe, DORV_KEY_VP, r.vp);
    ASSERT_EQ(connector_add_to_user(out, qe, 0, 0), 0);
    kyt::MutexLock guard(out->expire_at_lock);
    EXPECT_EQ(out->expire_at, r.want) << r.why;
  }
}

TEST_F(Queues, SizesAndLimits) {
  persistfiles = 0;
  auto add = [](connector_t *c, const char *fetcher, int n) {
    for (int i = 0; i < n; i++) {
      QE *qe = message();
      qe_option_add(qe, DORV_KEY_XUSERNAME, fetcher);
      ASSERT_EQ(connector_add_to_user(c, qe, 0, 0), 0);
    }
  };
  add(in, "alice", 2);
  add(in, "bob", 1);
  add(in, "", 3);
  add(out, "", 2);
  connector_t *gone = make("gone");
  add(gone, "", 5);
  connector_setflags(gone, 1, CONNECTOR_FLAG2_REMOVED);

  EXPECT_EQ(connector_queuesize(in, 100, 0), 6);
  EXPECT_EQ(connectorchild_queuesize(cc), 5) << "alice's list and the shared one";
  connector_set_username(cc, "carol");
  EXPECT_EQ(connectorchild_queuesize(cc), 3) << "the shared one, once";
  EXPECT_EQ(connectorchild_queuesize(out->dummychild), 2);
  EXPECT_EQ(connectors_totalqueuesize(100), 8) << "removed connectors do not count";

  // The store's count is asked at most once per interval: what it said stands until then.
  EXPECT_EQ(connector_queuesize(in, 100, 1), 6);
  EXPECT_EQ(in->recount_at, 101);
  {
    kyt::MutexLock guard(in->queuesizelock);
    in->queue_size = 4;  // as a remote store would have answered
  }
  EXPECT_EQ(connector_queuesize(in, 101, 1), 10);
  EXPECT_EQ(in->recount_at, 101);
  EXPECT_EQ(connector_queuesize(in, 102, 1), 6) << "asked again: a local store holds none";
  EXPECT_EQ(in->recount_at, 103);

  struct Limit {
    const char *why;
    int hard, soft;
    int reached;
    bool paused;
  } limits[] = {
      {"no limits", -1, -1, 0, false},
      {"at the hard limit", 2, -1, 1, false},
      {"below the hard limit", 3, -1, 0, false},
      {"at the soft limit: a pause, then accepted", -1, 2, 0, true},
      {"below the soft limit", -1, 3, 0, false},
  };
  for (const Limit &l : limits) {
    reconfigure(out, [&l](connectorconf_t *cf) {
      cf->maxqueuesize = l.hard;
      cf->maxqueuesize_soft = l.soft;
    });
    const size_t pauses = count("current queue size 2 >= soft max 2, pausing");
    time_t now = 0;
    EXPECT_EQ(connector_maxqueuesize_reached(out, &now), l.reached) << l.why;
    EXPECT_EQ(count("current queue size 2 >= soft max 2, pausing") - pauses, l.paused ? 1u : 0u)
        << l.why;
    if (l.hard >= 0 || l.soft >= 0) {
      EXPECT_EQ(now, FakeClocks::monotonic_secs()) << l.why;
    }
  }

  // The total: refused only above the hard limit, counted once per monotonic second.
  connectors_set_maxtotalqueuesize(8, -1);
  connector_totalqueuesize_init();
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, nullptr), 0) << "8 is not above 8";
  add(out, "", 1);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, nullptr), 0) << "not counted again yet";
  FakeClocks::advance_monotonic(FakeClocks::kSecond);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, nullptr), 1);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
  ct_update(ct);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, ct), 1) << "the context's second";
  connector_setflags(in, 0, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, nullptr), 0);
  ct_update(ct);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, ct), 0);
  connectorthread_free(ct);
  connector_clearflags(in, 0, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE);
  connectors_set_maxtotalqueuesize(-1, 5);
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, nullptr), 0);
  EXPECT_EQ(count("Total size 9, sleeping 0.1 second"), 1u);
  connector_totalqueuesize_clear();
}

// Received entries waiting on a connector's list for a route worker count towards
// MAXTOTALQUEUESIZE: the ones read back at start and the ones accepted while the workers are
// busy. Counted nowhere, a stalled worker would let the peers fill the system past any limit.
TEST_F(Queues, EntriesWaitingForRoutingCountTowardsTheTotal) {
  connector_setflags(in, 1, CONNECTOR_FLAG2_BEFORE_ROUTE);  // routed later, by a worker
  for (int i = 0; i < 6; i++) connector_unrouted_add(in, message());
  for (int i = 0; i < 5; i++) ASSERT_EQ(connector_doroute(cc, message(), LOGDATA_OK, nullptr), 0);
  EXPECT_EQ(list_size(in->unrouted), 11) << "no worker: all still waiting";
  EXPECT_EQ(connectors_totalqueuesize(100), 11);
  connectors_set_maxtotalqueuesize(10, -1);
  connector_totalqueuesize_init();
  EXPECT_EQ(connectors_totalqueuesizeexceeded(in, nullptr), 1) << "11 are above 10";
  connector_totalqueuesize_clear();
}

TEST_F(Queues, CurrentEntry) {
  QE *a = message(), *b = message();
  EXPECT_EQ(cc_swap_qe(cc, a), nullptr);
  EXPECT_EQ(cc_swap_qe(cc, b), a);
  connector_clearcurrent(cc, a);
  EXPECT_EQ(cc->qe, b) << "another entry leaves the slot alone";
  connector_clearcurrent(cc, b);
  EXPECT_EQ(cc->qe, nullptr);
  qe_free(a);
  qe_free(b);

  // Cleared without naming it, or failed for its domain: retried or finished.
  qeid_t id{};
  ASSERT_EQ(connector_addqe_and_log(cc, out, message(), LOGDATA_OK, &id), 0);
  cc_swap_qe(cc, connector_getqeorwait(out->dummychild, 0, nullptr, nullptr, nullptr, nullptr));
  ASSERT_NE(cc->qe, nullptr);
  connector_clearcurrent(cc, nullptr);
  EXPECT_EQ(cc->qe, nullptr);
  EXPECT_EQ(route_status(id.s), DORV_STATUS_FAILED);
  ASSERT_EQ(connector_addqe_and_log(cc, out, message(), LOGDATA_OK, &id), 0);
  cc_swap_qe(cc, connector_getqeorwait(out->dummychild, 0, nullptr, nullptr, nullptr, nullptr));
  connector_failcurrent(cc);
  EXPECT_EQ(cc->qe, nullptr);
  EXPECT_EQ(events("in", "SEND ERR (info=\"501 Domain Missing\")"), 1u);
  connector_failcurrent(cc);  // nothing current: nothing happens
  EXPECT_TRUE(store->ids().empty());
}

// A proxy partner's session ended: its entries go without a trace, those of others stay.
TEST_F(Queues, ClearQueue) {
  connectorchild_t *zero = connector_createchild(out);
  connector_createchild(out);
  std::set<std::string> others;
  for (int instance : {0, 1, 0}) {
    QE *qe = message();
    qe_option_addint(qe, DORV_KEY_INSTANCE, instance);
    qe->holduntil.tv_sec += 3600;  // hold times do not matter
    qeid_t id{};
    ASSERT_EQ(connector_addqe_and_log(cc, out, qe, LOGDATA_OK, &id), 0);
    if (instance == 1) others.insert(id.s);
  }
  EXPECT_EQ(store->ids().size(), 3u);
  const std::set<std::string> all = store->ids();
  connector_clear_queue(zero);
  ASSERT_EQ(queued(out).size(), 1u);
  EXPECT_EQ(queued(out)[0]->instance, 1);
  EXPECT_EQ(store->ids(), others);
  for (const std::string &id : all) EXPECT_EQ(route_status(id), DORV_STATUS_QUEUED) << id;
  EXPECT_EQ(count("kill qe"), 2u);
}

// queues.dat and the XML import: routed again from the receiving connector and saved; without a
// route an orphan (route log 9, saved); a store that refuses keeps the entry queued unsaved.
TEST_F(Queues, QueuesInsert) {
  auto loaded = [](int64_t n, const char *route) {
    QE *qe = message();
    qe_set_id(qe, n, std::to_string(n).c_str());
    if (route) qe_option_add(qe, DORV_KEY_ROUTE, route);
    return qe;
  };
  log_capture();
  EXPECT_EQ(queues_insert(loaded(5000000000000001, "out")), 1);
  EXPECT_EQ(queues_insert(loaded(5000000000000002, nullptr)), 0);
  EXPECT_EQ(queues_insert(loaded(5000000000000003, "nowhere")), 0);
  connector_option_add(in, DORV_KEY_ROUTE, "out");
  EXPECT_EQ(queues_insert(loaded(5000000000000004, nullptr)), 1) << "the receiving connector's";
  EXPECT_EQ(kyt::test::captured_texts(),
            (std::vector<std::string>{"queues_insert: orphaned id=5000000000000002\n",
                                      "queues_insert: orphaned id=5000000000000003\n"}));
  EXPECT_EQ(queued(out).size(), 2u);
  EXPECT_EQ(orphans_size(), 2);
  EXPECT_EQ(route_status("5000000000000002"), DORV_STATUS_ORPHANED);
  EXPECT_EQ(store->ids(), (std::set<std::string>{"5000000000000001", "5000000000000002",
                                                 "5000000000000003", "5000000000000004"}));

  qe_db_setbackend(BACKEND_TC);  // refuses every save
  EXPECT_EQ(queues_insert(loaded(5000000000000005, "out")), 1);
  qe_db_setbackend(BACKEND_LEVELDB);
  EXPECT_EQ(queued(out).size(), 3u);
  EXPECT_EQ(count_general("queues_insert: qe 5000000000000005 could not be saved"), 1u);
}

// Eight threads add to one connector while others count its sizes and read expire_at: no entry
// lost or counted twice.
TEST_F(Queues, ThreadsAddWhileOthersCount) {
  persistfiles = 0;
  {
    kyt::MutexLock guard(in->expire_at_lock);
    in->expire_at = 0x7fffffff;
  }
  constexpr int kThreads = 8;
  constexpr int kEach = 1500;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([this, &done] {
      connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_READER);
      while (!done) {
        connector_queuesize(in, 1, 1);
        connectorchild_queuesize(cc);
        connectors_totalqueuesize(1);
        ct_update(ct);
        connectors_totalqueuesizeexceeded(in, ct);
        kyt::MutexLock guard(in->expire_at_lock);
        EXPECT_GE(in->expire_at, FakeClocks::now() + 1000);
      }
      connectorthread_free(ct);
      connector_conf_unpin();
    });
  }
  connectors_set_maxtotalqueuesize(1000000, -1);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([this, t] {
      const std::string user = "user" + std::to_string(t % 4);
      for (int i = 0; i < kEach; i++) {
        QE *qe = message();
        qe_option_add(qe, DORV_KEY_XUSERNAME, i % 2 ? user.c_str() : "");
        qe_option_addtime(qe, DORV_KEY_STARTSECS, FakeClocks::now());
        qe_option_addint(qe, DORV_KEY_VP, 1000 + i);
        ASSERT_EQ(connector_add_to_user(in, qe, 0, 0), 0);
      }
    });
  }
  for (std::thread &w : writers) w.join();
  done = true;
  for (std::thread &r : readers) r.join();
  EXPECT_EQ(connector_queuesize(in, 1, 0), kThreads * kEach);
  for (int u = 0; u < 4; u++) {
    EXPECT_EQ(list_size(list_of(in, "user" + std::to_string(u))), 2 * kEach / 2);
  }
  EXPECT_EQ(list_size(list_of(in, " ")), kThreads * kEach / 2);
  kyt::MutexLock guard(in->expire_at_lock);
  EXPECT_EQ(in->expire_at, FakeClocks::now() + 1000) << "the earliest end of all";
}

// Fills the file system that holds `file` to its last byte.
void fill(const std::string &file) {
  for (size_t block : {size_t{65536}, size_t{1}}) {
    FILE *f = std::fopen(file.c_str(), "a");
    const std::string bytes(block, 'x');
    while (f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
           std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
  }
}

class QueuesOnAFullDisk : public kyt::test::ConnectorFixture {};

// In a process of its own: the queue-entry store on a tiny tmpfs at `dir`, the route log and the
// id generator in `state`. Adds until the store refuses one and checks what that one left; then
// makes room. The report of each step, or "SKIP " and why.
std::string full_disk(const std::string &dir, const std::string &state) {
  const std::string error = kyt::test::tiny_tmpfs(dir, "24m");
  if (!error.empty()) return "SKIP " + error;
  kyt::test::open_installation(state);
  dynconf3_t *conf = nullptr;
  kyt::test::configure_installation(state, conf, "");
  spooldir = xstrdup(state.c_str());
  qeinfo_db_setbackend(BACKEND_LEVELDB);
  if (qeinfo_db_init() != 0 || qe_seqno_init(conf, BACKEND_LEVELDB) != 0) return "no state";
  ovk_free(spooldir);
  spooldir = xstrdup(dir.c_str());
  qe_db_setbackend(BACKEND_LEVELDB);
  if (qe_db_init() != 0) return "no store";
  connector_t *in = connector_create("in");
  in->type = CONNECTOR_TYPE_INCOMING;
  connector_add(in);
  connector_t *out = connector_create("out");
  connector_add(out);
  connector_t *copies = connector_create("copies");
  connector_add(copies);
  connectorconf_t *cf = connector_conf_begin(in);
  cf->copy_to = xstrdup("copies");
  connector_conf_publish(in);
  connector_conf_unpin();
  connectorchild_t *cc = connector_createchild(in);
  const std::string text(4000, 't');
  auto submit = [&](qeid_t *id) {
    QE *qe = message();
    qe_option_replace(qe, DORV_KEY_MESSAGE, text.c_str());
    qe_option_addint(qe, DORV_KEY_DLR, 1);
    qe->wants_dlr = 1;
    return connector_addqe_and_log(cc, out, qe, LOGDATA_OK, id);
  };
  std::ostringstream report;
  qeid_t id{};
  report << "before " << submit(&id) << "\n";
  fill(dir + "/filler");
  int r = 0;
  for (int i = 0; i < 20000 && r == 0; i++) r = submit(&id);
  bool copied = false;
  for (QE *qe : queued(copies)) copied |= text_of_id(qe) == id.s;
  bool queued_out = false;
  for (QE *qe : queued(out)) queued_out |= std::string(qe_id_s(qe)) == id.s;
  report << "full " << r << " route " << route_status(id.s) << " waiting "
         << wait_records().count(id.s) << " queued " << queued_out << " copied " << copied << "\n";
  unlink((dir + "/filler").c_str());
  FakeClocks::advance_monotonic(2 * FakeClocks::kSecond);  // the store opens again after a failure
  report << "room " << submit(&id);
  report << " stored " << kyt::test::QeStore::ids().count(id.s) << "\n";
  connectors_clear();
  dlr_cache_clear();
  qe_db_shutdown();
  qe_seqno_shutdown();
  qeinfo_db_shutdown();
  kyt::test::close_installation(conf);
  ovk_free(spooldir);
  spooldir = nullptr;
  return report.str();
}

// A full file system under the queue-entry store: the add fails with 1 and rolls back (route log
// failed, no wait record, no copy, nothing queued), and adds work again once there is room.
TEST_F(QueuesOnAFullDisk, RefusedAddRollsBack) {
  if (const char *role = kyt::test::test_child_role()) {
    std::istringstream words(role);
    std::string dir, state, report;
    words >> dir >> state >> report;
    kyt::test::write_file(report, full_disk(dir, state));
    return;
  }
  kyt::test::TempDir work;
  std::filesystem::create_directories(work.file("spool"));
  std::filesystem::create_directories(work.file("state"));
  const kyt::test::TestChildReport child =
      kyt::test::run_test_child(work.file("spool") + " " + work.file("state"), 60000);
  if (child.skipped()) {
    if (kyt::test::running_in_ci()) FAIL() << child.report;
    GTEST_SKIP() << child.report;
  }
  ASSERT_EQ(child.status, 0) << "the child's output:\n" << child.output;
  EXPECT_EQ(child.report,
            "before 0\n"
            "full 1 route 3 waiting 0 queued 0 copied 0\n"
            "room 0 stored 1\n");
}

}  // namespace
