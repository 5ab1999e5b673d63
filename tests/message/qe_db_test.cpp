// The queue-entry store on both back-ends: the record as tchmgr and plyvel read it, restarts into
// the connector queues (today's store files, many records rebuilt at once), marks, removal, the
// migration from an old qe.hdb, damaged records and files, saving every queued entry again, the
// XML export and the selection of back-ends.
#include <gtest/gtest.h>
#include <tchdb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/connectorqueuemgmt.h"
#include "connector/connectortype.h"
#include "connector/queue.h"
#include "foundation/dynconf3.h"
#include "foundation/tree.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "message/storage.h"
#include "support/hooks.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;
using kyt::test::Records;

namespace {

// The packed options of an entry: what a record holds after the connector name and NUL.
std::string packed_qe(QE *qe) {
  kyt::Vbuf b;
  storage_pack_qe(b.get(), qe);
  return b.str();
}

QE *entry(const char *id, const char *text = "hello") {
  QE *qe = qe_create_at(1700000000);
  qe_set_id_text(qe, id, static_cast<int>(std::strlen(id)));
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_MESSAGE, text);
  qe_option_addint(qe, DORV_KEY_DLR, 1);
  qe_option_add(qe, DORV_KEY_BILLINGID, "campaign");
  return qe;
}

// What a load handed on: the entry's id, connector name, marks and packed options.
struct Loaded {
  std::string connector;
  int flags;
  std::string options;
  bool operator==(const Loaded &) const = default;
};
using LoadedMap = std::map<std::string, Loaded>;

int collect(QE *qe, const char *connector, void *arg) {
  (*static_cast<LoadedMap *>(arg))[qe_id_s(qe)] = {connector, qe->flags, packed_qe(qe)};
  qe_free2(qe, 0);
  return 0;
}

// What qe_export prints.
std::string exported() {
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  qe_export(out);
  std::fclose(out);
  const std::string xml(text, len);
  std::free(text);
  return xml;
}

// Today's record of a queue entry, from its documented layout: the connector's name, a NUL, a
// little-endian reserved word (bit 0: stored before it was routed), then per option its key byte,
// a type byte (0 INT, 1 STRING, 2 TIME, 3 INT64) and its value (4 or 8 bytes little-endian, or a
// 4-byte little-endian length and the bytes).
class OldRecord {
 public:
  OldRecord(const std::string &connector, bool unrouted) {
    out_ = connector + '\0';
    le(unrouted ? 1 : 0, 4);
  }
  OldRecord &integer(int key, int32_t v) { return option(key, 0).le(v, 4); }
  OldRecord &time(int key, int64_t v) { return option(key, 2).le(v, 8); }
  OldRecord &int64(int key, int64_t v) { return option(key, 3).le(v, 8); }
  OldRecord &text(int key, const std::string &v) {
    option(key, 1).le(static_cast<int64_t>(v.size()), 4);
    out_ += v;
    return *this;
  }
  const std::string &bytes() const { return out_; }

 private:
  OldRecord &option(int key, int type) {
    out_ += static_cast<char>(key);  // every key used here is below 255
    out_ += static_cast<char>(type);
    return *this;
  }
  OldRecord &le(int64_t v, int n) {
    for (int i = 0; i < n; i++)
      out_ += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    return *this;
  }
  std::string out_;
};

// Where an entry must be after the load.
enum class Place { kQueue, kOrphan, kUnrouted, kGone, kRejected };

// One stored entry and what the load must make of it.
struct Stored {
  std::string id;
  int64_t number;  // its numeric id
  std::string connector;
  Place place;
  int qpriority;
  std::string destaddr, message, billing;
  int dlr;
  int64_t startsecs;
  bool udh;
};

constexpr int kEntries = 3 * QE_DB_LOAD_RUN + 517;  // several full runs and a part

// The fixture's entries, with shapes chosen by the index: every shape lands in every run.
std::vector<Stored> fixture() {
  std::vector<Stored> out;
  for (int i = 0; i < kEntries; i++) {
    Stored s;
    const bool uuid = i % 7 == 3;
    s.number = 4000000000000000LL + i;
    s.id = uuid ? "5b0e1c2a-0000-4000-8000-" + std::to_string(100000000000LL + i)
                : std::to_string(s.number);
    s.connector = i % 50 == 3 ? "" : i % 50 == 4 ? "gone" : i % 3 == 0 ? "smsc2" : "smsc1";
    s.place = s.connector == "smsc1" || s.connector == "smsc2" ? Place::kQueue : Place::kOrphan;
    if (s.place == Place::kQueue && i % 13 == 5) s.place = Place::kUnrouted;
    if (i % 97 == 1) s.place = Place::kGone;  // a login: never restored
    if (i % 400 == 7) s.place = Place::kRejected;
    s.qpriority = i % 4;
    s.destaddr = "4670" + std::to_string(1000000 + i);
    // Long texts live outside the entry's small inline room; some hold NUL bytes.
    s.message = i % 3 == 1 ? std::string(300, static_cast<char>('a' + i % 26)) + '\0' + "end"
                           : "message " + std::to_string(i);
    s.billing = "campaign-" + std::to_string(i % 10);
    s.dlr = i % 2;
    s.startsecs = 1700000000LL + i;
    s.udh = i % 11 == 0;
    out.push_back(s);
  }
  return out;
}

std::string value_of(const Stored &s) {
  OldRecord r(s.connector, s.place == Place::kUnrouted);
  r.text(DORV_KEY_SOURCEADDR, "4670000000").text(DORV_KEY_DESTADDR, s.destaddr);
  if (s.udh) r.text(DORV_KEY_UDH, std::string("\x05\x00\x03\x2a\x02\x01", 6));
  r.text(DORV_KEY_MESSAGE, s.message)
      .integer(DORV_KEY_DLR, s.dlr)
      .integer(DORV_KEY_MSGTYPE, s.place == Place::kGone ? DORV_MSGTYPE_LOGIN : 1)
      .integer(DORV_KEY_STATUS, DORV_STATUS_QUEUED)
      .time(DORV_KEY_STARTSECS, s.startsecs)
      .integer(DORV_KEY_QPRIORITY, s.qpriority)
      .text(DORV_KEY_BILLINGID, s.billing);
  // A UUID's number travels as an INT64 ID option after the others.
  if (s.id != std::to_string(s.number)) r.int64(DORV_KEY_ID, s.number);
  std::string v = r.bytes();
  // Cut inside the last option: the record holds no entry.
  if (s.place == Place::kRejected) v.resize(v.size() - 3);
  return v;
}

Records records_of(const std::vector<Stored> &entries) {
  Records out;
  for (const Stored &s : entries) out[s.id] = value_of(s);
  return out;
}

// Many records at once: plyvel reading them from standard input, Tokyo Cabinet's own library.
void ldb_write(const std::string &dir, const Records &records) {
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
  std::string in;
  for (const auto &[key, value] : records) {
    in += kyt::test::hex_lower(key) + ' ' + kyt::test::hex_lower(value) + '\n';
  }
  const kyt::test::ProcessResult r =
      kyt::test::run_process({kyt::test::kDebianPython, "-c",
                              "import plyvel, sys\n"
                              "db = plyvel.DB(sys.argv[1], create_if_missing=True)\n"
                              "with db.write_batch() as b:\n"
                              "    for line in sys.stdin:\n"
                              "        k, v = line.split()\n"
                              "        b.put(bytes.fromhex(k), bytes.fromhex(v))\n"
                              "db.close()\n",
                              dir},
                             in);
  ASSERT_EQ(r.status, 0) << r.err;
}

void tc_write(const std::string &path, const Records &records) {
  TCHDB *hdb = tchdbnew();
  ASSERT_TRUE(tchdbopen(hdb, path.c_str(), HDBOWRITER | HDBOCREAT | HDBOTRUNC));
  for (const auto &[key, value] : records) {
    ASSERT_TRUE(tchdbput(hdb, key.data(), static_cast<int>(key.size()), value.data(),
                         static_cast<int>(value.size())));
  }
  tchdbclose(hdb);
  tchdbdel(hdb);
}

std::string text_of(QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : std::string();
}

class QeStore : public kyt::test::SpoolTest {
 protected:
  static void SetUpTestSuite() {
    list_register_defaults();
    dorv_init_options();
  }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void TearDown() override {
    queues_flush(0);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
    connectors_clear();
    kyt::test::SpoolTest::TearDown();
  }
  connector_t *add_connector(const char *name) {
    connector_t *c = connector_create(name);
    connector_add(c);
    return c;
  }
  // The entries of a list in list order.
  static std::vector<QE *> items_of(list_t *list) {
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
  // The entries in a connector's queue of `user` (" ": none).
  static std::vector<QE *> queued(connector_t *c, const char *user = " ") {
    kyt::Vbuf key(user);
    return items_of(static_cast<list_t *>(tree_getvalue(c->queues, key.get())));
  }
  // The records as the libraries' own tools read them; closes the store (LevelDB allows one user).
  Records stored(backend_t backend) {
    qe_db_shutdown();
    return backend == BACKEND_TC ? kyt::test::tc_records(path("qe.hdb"))
                                 : kyt::test::ldb_records(ldb_dir("qe"));
  }
};

class QeBackends : public QeStore, public ::testing::WithParamInterface<backend_t> {};

// A stored value, as it is found in a record, and what loading it hands on.
TEST_F(QeStore, RecordShapes) {
  QE *ref = entry("1");
  const std::string options = packed_qe(ref);
  qe_free0(ref);
  // What a new entry holds of itself (message type, status, queue priority).
  QE *bare = qe_create_at(1700000000);
  const std::string defaults = packed_qe(bare).substr(STORAGE_QE_RESERVED);
  qe_free0(bare);
  const std::string word(STORAGE_QE_RESERVED, '\0');
  struct Case {
    const char *why;
    std::string key, value;
    int result;
    std::string connector;  // when loaded
    std::string options;
  } cases[] = {
      {"connector, NUL, word, options", "11", std::string("smsc1") + '\0' + options, 0, "smsc1",
       options.substr(STORAGE_QE_RESERVED)},
      {"no connector: the value starts with the NUL", "12", std::string(1, '\0') + options, 0, "",
       options.substr(STORAGE_QE_RESERVED)},
      {"exactly name, NUL and the word: an entry with only its id", "13",
       std::string("smsc1") + '\0' + word, 0, "smsc1", defaults},
      {"one byte of the word missing", "14", std::string("smsc1") + '\0' + word.substr(1), -1, "",
       ""},
      {"only the NUL", "15", std::string("smsc1") + '\0', -1, "", ""},
      {"no NUL at all", "16", "smsc1", -1, "", ""},
      {"an option of an unknown type", "17",
       std::string(1, '\0') + word + std::string("\x02\x09\x00\x00\x00\x00", 6), -1, "", ""},
      {"a key longer than any id", std::string(QE_ID_SIZE, '9'), std::string(1, '\0') + word, -1,
       "", ""},
      {"an empty key", "", std::string(1, '\0') + word, -1, "", ""},
  };
  for (const Case &c : cases) {
    LoadedMap loaded;
    EXPECT_EQ(qe_db_add_from_data(c.key.data(), static_cast<int>(c.key.size()), c.value.data(),
                                  static_cast<int>(c.value.size()), 1700000000, collect, &loaded,
                                  QE_FLAG_STORED_LEVELDB),
              c.result)
        << c.why;
    if (c.result != 0) {
      EXPECT_TRUE(loaded.empty()) << c.why;
      EXPECT_TRUE(has_line(logged(), "holds no queue entry, skipped")) << c.why;
      continue;
    }
    ASSERT_EQ(loaded.size(), 1u) << c.why;
    EXPECT_EQ(loaded.begin()->first, c.key) << c.why;
    EXPECT_EQ(loaded.begin()->second.connector, c.connector) << c.why;
    EXPECT_EQ(loaded.begin()->second.flags, QE_FLAG_STORED_LEVELDB) << c.why;
    EXPECT_EQ(loaded.begin()->second.options.substr(STORAGE_QE_RESERVED), c.options) << c.why;
  }
}

// Save, restart into the queues, remove; the records as the libraries' own tools read them.
TEST_P(QeBackends, RestartRoundTrip) {
  const backend_t backend = GetParam();
  const int mark = backend == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
  connector_t *smsc = add_connector("smsc1");
  qe_db_setbackend(backend);
  ASSERT_EQ(qe_db_init(), 0);

  QE *queued_on_smsc = entry("3000000000000001");
  QE *no_connector = entry("3000000000000002", "an orphan");
  QE *never = entry("3000000000000003");
  never->flags |= QE_FLAG_NEVER_STORE;
  QE *no_id = entry("");
  kyt::Vbuf buf;
  EXPECT_EQ(qe_db_save(smsc, queued_on_smsc, buf.get()), 0);
  EXPECT_EQ(buf.str(), std::string("smsc1") + '\0' + packed_qe(queued_on_smsc))
      << "the caller's buffer receives the record";
  EXPECT_EQ(qe_db_save(nullptr, no_connector, nullptr), 0);
  EXPECT_EQ(qe_db_save(smsc, never, nullptr), 0);
  EXPECT_EQ(qe_db_save(smsc, no_id, nullptr), -1);
  EXPECT_TRUE(has_line(logged(), "entry without id not saved"));
  EXPECT_EQ(queued_on_smsc->flags, mark);
  EXPECT_EQ(never->flags, QE_FLAG_NEVER_STORE);
  const Records want{
      {"3000000000000001", std::string("smsc1") + '\0' + packed_qe(queued_on_smsc)},
      {"3000000000000002", std::string(1, '\0') + packed_qe(no_connector)},
  };
  qe_db_shutdown();
  EXPECT_EQ(stored(backend), want);

  // A restart: the entry goes back into its connector's queue, the one without a connector to the
  // orphans, both with the store's mark and their ids; one in the Tokyo Cabinet file is kept in
  // memory (0x40) whatever the store.
  ASSERT_EQ(qe_db_init(), 0);
  ASSERT_EQ(qe_db_loadall(), 0);
  const std::vector<QE *> back = queued(smsc);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_STREQ(qe_id_s(back[0]), "3000000000000001");
  EXPECT_EQ(qe_id_i(back[0]), 3000000000000001LL);
  EXPECT_EQ(back[0]->flags, mark | (backend == BACKEND_TC ? QE_FLAG_SESSION_QUEUE : 0));
  EXPECT_EQ(packed_qe(back[0]), packed_qe(queued_on_smsc));
  EXPECT_EQ(orphans_size(), 1);
  EXPECT_EQ(logged(),
            std::vector<std::string>{"connector_load_one: qe 3000000000000002 is orphaned\n"});

  // Leaving the queue removes the record; freeing without unlinking keeps it.
  QE *taken = static_cast<QE *>(
      list_extractfirst(static_cast<list_t *>(tree_getvalue(smsc->queues, kyt::Vbuf(" ").get()))));
  qe_free(taken);
  qe_db_shutdown();
  EXPECT_EQ(stored(backend), (Records{*want.rbegin()}));
  for (QE *q : {queued_on_smsc, no_connector, never, no_id}) qe_free2(q, 0);
}

// UUID text ids: the record keeps the numeric id beside the text, as an INT64 option ID (1) after
// the options (a decimal id's record is as it always was), and a restart gives the entry both; a
// number lost there would leave the entry's route-log updates without the id they go by.
TEST_P(QeBackends, UuidIdsKeepTheirNumberAcrossARestart) {
  const backend_t backend = GetParam();
  connector_t *smsc = add_connector("smsc1");
  qe_db_setbackend(backend);
  ASSERT_EQ(qe_db_init(), 0);
  const char *uuid = "6f1c2a5e-0000-4000-8000-000000000017";
  QE *u = entry(uuid);
  qe_set_id(u, 3000000000000017LL, uuid);
  QE *d = entry("3000000000000018");
  EXPECT_EQ(qe_db_save(smsc, u, nullptr), 0);
  EXPECT_EQ(qe_db_save(smsc, d, nullptr), 0);
  // Key 1, type 3 (INT64), the number little-endian.
  const std::string number("\x01\x03\x11\x80\x53\xee\x7b\xa8\x0a\x00", 10);
  EXPECT_EQ(stored(backend),
            (Records{{uuid, std::string("smsc1") + '\0' + packed_qe(u) + number},
                     {"3000000000000018", std::string("smsc1") + '\0' + packed_qe(d)}}));

  ASSERT_EQ(qe_db_init(), 0);
  ASSERT_EQ(qe_db_loadall(), 0);
  std::map<std::string, int64_t> ids;
  for (QE *q : queued(smsc)) ids[qe_id_s(q)] = qe_id_i(q);
  EXPECT_EQ(ids, (std::map<std::string, int64_t>{{uuid, 3000000000000017LL},
                                                 {"3000000000000018", 3000000000000018LL}}));
  EXPECT_TRUE(logged().empty());
  qe_free2(u, 0);
  qe_free2(d, 0);
}

// With LevelDB selected, an old qe.hdb (written here by tchmgr) is loaded with the Tokyo Cabinet
// mark, drained as its entries leave and deleted with the last one; new entries go to LevelDB.
TEST_F(QeStore, MigrationFromOldFile) {
  connector_t *smsc = add_connector("smsc1");
  QE *a = entry("3000000000000011");
  QE *b = entry("3000000000000012");
  kyt::test::tc_put(path("qe.hdb"),
                    {{"3000000000000011", std::string("smsc1") + '\0' + packed_qe(a)},
                     {"3000000000000012", std::string("smsc1") + '\0' + packed_qe(b)}});
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  ASSERT_EQ(qe_db_loadall(), 0);
  std::vector<QE *> back = queued(smsc);
  ASSERT_EQ(back.size(), 2u);
  for (QE *q : back) {
    EXPECT_EQ(q->flags, QE_FLAG_STORED_TC | QE_FLAG_SESSION_QUEUE) << qe_id_s(q);
  }
  QE *fresh = entry("3000000000000013");
  EXPECT_EQ(qe_db_save(smsc, fresh, nullptr), 0);
  EXPECT_EQ(fresh->flags, QE_FLAG_STORED_LEVELDB);

  list_t *queue = static_cast<list_t *>(tree_getvalue(smsc->queues, kyt::Vbuf(" ").get()));
  qe_free(static_cast<QE *>(list_extractfirst(queue)));
  EXPECT_TRUE(fs::exists(path("qe.hdb")));
  EXPECT_EQ(kyt::test::tc_records(path("qe.hdb")).size(), 1u);
  qe_free(static_cast<QE *>(list_extractfirst(queue)));
  EXPECT_FALSE(fs::exists(path("qe.hdb"))) << "the old file goes with its last entry";
  qe_free(fresh);
  qe_db_shutdown();
  EXPECT_TRUE(kyt::test::ldb_records(ldb_dir("qe")).empty());
  EXPECT_TRUE(logged().empty());

  // An old file that is empty already is deleted when the store opens.
  kyt::test::tc_put(path("qe.hdb"), {});
  ASSERT_TRUE(fs::exists(path("qe.hdb")));
  ASSERT_EQ(qe_db_init(), 0);
  EXPECT_FALSE(fs::exists(path("qe.hdb")));
  qe_free2(a, 0);
  qe_free2(b, 0);
}

// A record that does not decode: a Tokyo Cabinet file is started afresh with exactly the entries
// held in memory (the damaged file kept aside): the queued ones, one waiting for a route and an
// orphan (stored again as orphans are, under no connector); LevelDB skips the record and keeps it.
// Both log it.
TEST_P(QeBackends, UndecodableRecord) {
  const backend_t backend = GetParam();
  connector_t *smsc = add_connector("smsc1");
  qe_db_setbackend(backend);
  ASSERT_EQ(qe_db_init(), 0);
  QE *good[2] = {entry("3000000000000021"), entry("3000000000000022")};
  for (QE *q : good) ASSERT_EQ(qe_db_save(smsc, q, nullptr), 0);
  QE *unrouted = entry("3000000000000024");
  unrouted->flags |= QE_FLAG_UNROUTED;
  ASSERT_EQ(qe_db_save(smsc, unrouted, nullptr), 0);
  QE *orphan = entry("3000000000000025");
  ASSERT_EQ(qe_db_save(nullptr, orphan, nullptr), 0);
  qe_db_shutdown();
  const Records junk{{"3000000000000023", std::string("smsc1") + '\0' + "\x01\x02"}};
  if (backend == BACKEND_TC) {
    kyt::test::tc_put(path("qe.hdb"), junk);
  } else {
    kyt::test::ldb_put(ldb_dir("qe"), junk);
  }
  ASSERT_EQ(qe_db_init(), 0);
  ASSERT_EQ(qe_db_loadall(), 0);
  EXPECT_EQ(queued(smsc).size(), 2u);
  EXPECT_TRUE(has_line(logged(), "holds no queue entry, skipped"));
  qe_db_shutdown();
  Records want;
  for (QE *q : {good[0], good[1], unrouted}) {
    want[qe_id_s(q)] = std::string("smsc1") + '\0' + packed_qe(q);
  }
  want[qe_id_s(orphan)] = std::string(1, '\0') + packed_qe(orphan);
  if (backend == BACKEND_TC) {
    EXPECT_EQ(kyt::test::tc_records(path("qe.hdb")), want);
    EXPECT_EQ(kyt::test::tc_records(path("qe.hdb.broken")).size(), 5u)
        << "the damaged file is kept for inspection";
  } else {
    want.insert(*junk.begin());
    EXPECT_EQ(kyt::test::ldb_records(ldb_dir("qe")), want);
  }
  for (QE *q : {good[0], good[1], unrouted, orphan}) qe_free2(q, 0);
  orphans_flush(0);
}

// A store file cut short: a truncated qe.hdb is moved aside and the start refused with an ERROR; a
// LevelDB table file cut short refuses the start and leaves the data files as they are.
TEST_P(QeBackends, FileCutShort) {
  const backend_t backend = GetParam();
  qe_db_setbackend(backend);
  ASSERT_EQ(qe_db_init(), 0);
  for (int i = 0; i < 200; i++) {
    QE *q = entry(std::to_string(3000000000000100LL + i).c_str());
    ASSERT_EQ(qe_db_save(nullptr, q, nullptr), 0);
    qe_free2(q, 0);
  }
  qe_db_shutdown();
  std::string cut;
  if (backend == BACKEND_TC) {
    cut = path("qe.hdb");
  } else {
    // A reopen writes the log into a table file.
    ASSERT_EQ(qe_db_init(), 0);
    qe_db_shutdown();
    for (const auto &e : fs::directory_iterator(ldb_dir("qe"))) {
      if (e.path().extension() == ".ldb") cut = e.path();
    }
    ASSERT_FALSE(cut.empty());
  }
  fs::resize_file(cut, fs::file_size(cut) / 2);
  // The data files and their sizes (LevelDB's open writes its own manifest and log afresh).
  auto data_files = [this] {
    std::map<std::string, uintmax_t> out;
    for (const auto &e : fs::recursive_directory_iterator(spool.path())) {
      const std::string ext = e.path().extension();
      if (ext == ".ldb" || ext == ".hdb" || ext == ".broken") out[e.path()] = e.file_size();
    }
    return out;
  };
  const std::map<std::string, uintmax_t> before = data_files();
  logged();
  EXPECT_EQ(qe_db_init(), -1);
  const std::vector<std::string> lines = logged();
  if (backend == BACKEND_TC) {
    EXPECT_TRUE(has_line(lines, "could not open qe database")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(path("qe.hdb")));
    EXPECT_TRUE(fs::exists(path("qe.hdb.broken")));
  } else {
    EXPECT_TRUE(has_line(lines, "leveldb_open returned error")) << ::testing::PrintToString(lines);
    EXPECT_EQ(data_files(), before);
  }
}

// Every queued entry of every connector that a refresh did not remove is saved again.
TEST_F(QeStore, SaveAll) {
  connector_t *kept = add_connector("kept");
  connector_t *gone = add_connector("gone");
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  int n = 0;
  for (connector_t *c : {kept, gone}) {
    for (const char *user : {"alice", "bob"}) {
      QE *q = entry(std::to_string(3000000000000200LL + n++).c_str());
      qe_option_add(q, DORV_KEY_USERNAME, user);
      qe_option_add(q, DORV_KEY_CONNECTOR, c->name);
      ASSERT_EQ(connector_add_to_user(c, q, 0, 0), 0);
    }
  }
  gone->flags2 |= CONNECTOR_FLAG2_REMOVED;
  EXPECT_EQ(qe_db_save_all(), 0);
  const Records records = stored(BACKEND_LEVELDB);
  ASSERT_EQ(records.size(), 2u);
  for (const auto &[id, value] : records)
    EXPECT_EQ(value.substr(0, 5), std::string("kept\0", 5)) << id;
  // A save that fails makes the result.
  ASSERT_EQ(qe_db_init(), 0);
  QE *no_id = entry("");
  qe_option_add(no_id, DORV_KEY_CONNECTOR, "kept");
  ASSERT_EQ(connector_add_to_user(kept, no_id, 0, 0), 0);
  EXPECT_EQ(qe_db_save_all(), -1);
  gone->flags2 = 0;
}

// The store on its own, without the connector core's table: a record names no connector, a
// restart frees what it reads back (nothing queued, no orphan), saving every queued entry saves
// nothing, and the export prints the stored entries without the orphans.
TEST_F(QeStore, WithoutTheConnectorCore) {
  kyt::test::HooksRestored restored;
  qe_db_set_connectors(nullptr);
  connector_t *smsc = add_connector("smsc1");
  qe_db_setbackend(BACKEND_LEVELDB);
  ASSERT_EQ(qe_db_init(), 0);
  QE *queued_unsaved = entry("3000000000000501");
  qe_option_add(queued_unsaved, DORV_KEY_CONNECTOR, "smsc1");
  ASSERT_EQ(connector_add_to_user(smsc, queued_unsaved, 0, 0), 0);
  QE *saved = entry("3000000000000502");
  ASSERT_EQ(qe_db_save(smsc, saved, nullptr), 0);
  orphan_add(entry("3000000000000503"), 0);
  EXPECT_EQ(qe_db_save_all(), 0);

  const std::string xml = exported();
  EXPECT_NE(xml.find("<id>3000000000000502</id>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("3000000000000503"), std::string::npos) << "no orphans: " << xml;
  EXPECT_EQ(stored(BACKEND_LEVELDB),
            (Records{{"3000000000000502", std::string(1, '\0') + packed_qe(saved)}}))
      << "only the entry saved by itself, under no connector name";

  ASSERT_EQ(qe_db_init(), 0);
  ASSERT_EQ(qe_db_loadall(), 0);
  EXPECT_EQ(queued(smsc).size(), 1u) << "the restart queued nothing";
  EXPECT_EQ(orphans_size(), 1) << "nor orphaned anything";
  qe_free2(saved, 0);
}

// The export prints every stored entry and every orphan as a kyt.xml record, on both back-ends,
// the LevelDB one with an old file's entries too. It only reads: a record that does not decode
// stays, and the file is not started afresh (the queues are empty while the export runs).
TEST_P(QeBackends, Export) {
  const backend_t backend = GetParam();
  const Records junk{{"3000000000000399", std::string(1, '\0') + "\x01\x02"}};
  if (backend == BACKEND_LEVELDB) {
    QE *old = entry("3000000000000301");
    kyt::test::tc_put(path("qe.hdb"), {{qe_id_s(old), std::string("x") + '\0' + packed_qe(old)}});
    qe_free2(old, 0);
  } else {
    kyt::test::tc_put(path("qe.hdb"), junk);
  }
  qe_db_setbackend(backend);
  ASSERT_EQ(qe_db_init(), 0);
  QE *stored_entry = entry("3000000000000302");
  ASSERT_EQ(qe_db_save(nullptr, stored_entry, nullptr), 0);
  qe_free2(stored_entry, 0);
  QE *orphan = entry("3000000000000303");
  orphan_add(orphan, 0);
  const std::string xml = exported();
  std::vector<std::string> ids;
  for (size_t at = xml.find("<id>"); at != std::string::npos; at = xml.find("<id>", at + 1)) {
    ids.push_back(xml.substr(at + 4, 16));
  }
  std::vector<std::string> want{"3000000000000302", "3000000000000303"};
  if (backend == BACKEND_LEVELDB)
    want = {"3000000000000302", "3000000000000301", "3000000000000303"};
  EXPECT_EQ(ids, want) << xml;
  const Records after = stored(backend);
  EXPECT_EQ(after.count("3000000000000302"), 1u) << "the export leaves the store as it is";
  if (backend == BACKEND_TC) {
    EXPECT_EQ(after.count("3000000000000399"), 1u);
    EXPECT_FALSE(fs::exists(path("qe.hdb.broken")));
    EXPECT_TRUE(has_line(logged(), "holds no queue entry, skipped"));
  }
}

// Back-end numbers: an unsupported one changes nothing; the remote service keeps the entries out
// of the connector queues and takes the saves.
TEST_F(QeStore, SelectingBackends) {
  qe_db_setbackend(BACKEND_LEVELDB);
  qe_db_setbackend(BACKEND_MYSQL);
  qe_db_setbackend(BACKEND_NONE);
  ASSERT_EQ(qe_db_init(), 0);
  QE *q = entry("3000000000000401");
  EXPECT_EQ(qe_db_save(nullptr, q, nullptr), 0);
  EXPECT_EQ(q->flags, QE_FLAG_STORED_LEVELDB);
  EXPECT_EQ(qe_db_queue_internally(), 1);
  qe_db_shutdown();
  qe_db_setbackend(BACKEND_SERVICE);
  EXPECT_EQ(qe_db_queue_internally(), 0);
  EXPECT_EQ(qe_db_init(), 0);
  EXPECT_EQ(qe_db_loadall(), 0);
  EXPECT_EQ(qe_db_next(nullptr), nullptr);
  EXPECT_EQ(qe_db_queuesize(nullptr), 0);
  // No service is reachable here: the save fails with the service's code.
  EXPECT_EQ(qe_db_save(nullptr, q, nullptr), 14);
  qe_db_setbackend(BACKEND_TC);
  EXPECT_EQ(qe_db_queue_internally(), 1);
  qe_free2(q, 0);
}

// An entry without id gets the next one of the generator; one with an id keeps it.
TEST_F(QeStore, GetId) {
  kyt::test::TempDir kytdir;
  setenv("KYTDIR", kytdir.path().c_str(), 1);
  dynconf3_init();
  kyt::test::write_file(kytdir.file("server.cfg"), "");
  dynconf3_t *conf = dynconf3_new();
  ASSERT_NE(conf, nullptr);
  QE *q = qe_create();
  EXPECT_EQ(qe_db_getid(q), -1) << "no generator running";
  EXPECT_STREQ(qe_id_s(q), "");
  ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
  EXPECT_EQ(qe_db_getid(q), 0);
  EXPECT_STREQ(qe_id_s(q), "1");
  EXPECT_EQ(qe_db_getid(q), 0);
  EXPECT_STREQ(qe_id_s(q), "1");
  qe_seqno_shutdown();
  qe_free2(q, 0);
  dynconf3_discard(conf);
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

// Today's store files load whole: every entry where it belongs, with its attributes and its
// store's mark, each queue in queue order; undecodable records and login entries as before.
TEST_P(QeBackends, TodaysStoreFilesLoadWhole) {
  const backend_t backend = GetParam();
  const int mark = backend == BACKEND_TC ? QE_FLAG_STORED_TC : QE_FLAG_STORED_LEVELDB;
  std::map<std::string, connector_t *> connectors;
  for (const char *name : {"smsc1", "smsc2"}) connectors[name] = add_connector(name);
  const std::vector<Stored> entries = fixture();
  if (backend == BACKEND_TC) {
    tc_write(path("qe.hdb"), records_of(entries));
  } else {
    ldb_write(ldb_dir("qe"), records_of(entries));
  }
  qe_db_setbackend(backend);
  ASSERT_EQ(qe_db_init(), 0);
  ASSERT_EQ(qe_db_loadall(), 0);

  // Where each id was found.
  std::map<std::string, std::pair<Place, QE *>> found;
  std::map<std::string, std::string> found_on;
  for (const auto &[name, c] : connectors) {
    const std::vector<QE *> queue = queued(c);
    for (size_t i = 0; i < queue.size(); i++) {
      found[qe_id_s(queue[i])] = {Place::kQueue, queue[i]};
      found_on[qe_id_s(queue[i])] = name;
      if (i > 0) {
        EXPECT_LE(queuecompare(queue[i - 1], queue[i]), 0)
            << name << ": " << qe_id_s(queue[i - 1]) << " before " << qe_id_s(queue[i]);
      }
    }
    for (QE *q : items_of(c->unrouted)) {
      found[qe_id_s(q)] = {Place::kUnrouted, q};
      found_on[qe_id_s(q)] = name;
    }
  }
  std::vector<QE *> orphans;
  orphans_foreach([](QE *q, void *arg) { static_cast<std::vector<QE *> *>(arg)->push_back(q); },
                  &orphans, 1);
  for (QE *q : orphans) found[qe_id_s(q)] = {Place::kOrphan, q};

  int rejected = 0;
  for (const Stored &s : entries) {
    const auto f = found.find(s.id);
    if (s.place == Place::kGone || s.place == Place::kRejected) {
      EXPECT_EQ(f, found.end()) << s.id;
      rejected += s.place == Place::kRejected;
      continue;
    }
    ASSERT_NE(f, found.end()) << s.id;
    EXPECT_EQ(f->second.first, s.place) << s.id;
    if (s.place != Place::kOrphan) {
      EXPECT_EQ(found_on[s.id], s.connector) << s.id;
    }
    QE *q = f->second.second;
    EXPECT_EQ(qe_id_i(q), s.number) << s.id;
    EXPECT_EQ(q->flags & mark, mark) << s.id;
    EXPECT_EQ(text_of(q, DORV_KEY_SOURCEADDR), "4670000000") << s.id;
    EXPECT_EQ(text_of(q, DORV_KEY_DESTADDR), s.destaddr) << s.id;
    EXPECT_EQ(text_of(q, DORV_KEY_MESSAGE), s.message) << s.id;
    EXPECT_EQ(text_of(q, DORV_KEY_BILLINGID), s.billing) << s.id;
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_DLR, -1), s.dlr) << s.id;
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_QPRIORITY, -1), s.qpriority) << s.id;
    EXPECT_EQ(qe_option_gettime(q, DORV_KEY_STARTSECS, -1), s.startsecs) << s.id;
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSREF, -1), s.udh ? 0x2a : -1) << s.id;
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSMAX, -1), s.udh ? 2 : -1) << s.id;
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_CONCATSMSSEQ, -1), s.udh ? 1 : -1) << s.id;
  }
  EXPECT_EQ(found.size(), entries.size() - static_cast<size_t>(rejected) -
                              std::count_if(entries.begin(), entries.end(), [](const Stored &s) {
                                return s.place == Place::kGone;
                              }));

  const std::vector<std::string> lines = logged();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) {
                            return l.find("holds no queue entry, skipped") != std::string::npos;
                          }),
            rejected);
  EXPECT_TRUE(has_line(lines, "has message type login, which should not be restored"));

  // What the store holds now: LevelDB keeps every record but the login entries' (undecodable
  // ones stay for inspection); a damaged Tokyo Cabinet file was started afresh and holds every
  // queued entry again, and neither the undecodable records nor the logins.
  qe_db_shutdown();
  const Records now = backend == BACKEND_TC ? kyt::test::tc_records(path("qe.hdb"))
                                            : kyt::test::ldb_records(ldb_dir("qe"));
  for (const Stored &s : entries) {
    const bool kept = now.count(s.id) == 1;
    if (s.place == Place::kGone || (s.place == Place::kRejected && backend == BACKEND_TC)) {
      EXPECT_FALSE(kept) << s.id;
    } else if (s.place == Place::kQueue || backend == BACKEND_LEVELDB) {
      EXPECT_TRUE(kept) << s.id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, QeBackends, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

}  // namespace
