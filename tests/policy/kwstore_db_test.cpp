// The keyword store: KWSTORE_ROTATE_SIZE in both forms, appending and reading on both back-ends
// (records as tchmgr and plyvel read them), KWSTORE_MAXENTRIES, updates searched through the older
// files, rotation by size, count and age (file times set with utimensat), and the opening of the
// current file. Its policy: the entry layout with the owner, the record step, the keys by the
// receiving protocol, failed adds, and queries with their owner checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tchdb.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/mutex.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/accesstype.h"
#include "policy/dlrtype.h"
#include "policy/kwstore-db.h"
#include "policy/storage2.h"
#include "support/storefiles.h"

namespace fs = std::filesystem;
using kyt::test::Records;

namespace {

constexpr time_t kNow = 1709640000;  // the log fixture's clock

// An entry of a sent message: the id its sender was given and, once answered, the next hop's.
kwentry_t *sent(const char *kw, const char *kw_out = nullptr) {
  kwentry_t *e = kwentry_create_with_key(nullptr);
  e->kw = xstrdup(kw);
  if (kw_out) e->kw_out = xstrdup(kw_out);
  e->dest_out = xstrdup("46701234567");
  e->dlr = 1;
  e->sent_at = kNow;
  vbuf_append(&e->qeid_s, kw);
  return e;
}

std::string packed(const std::vector<kwentry_t *> &entries) {
  kyt::Vbuf b;
  for (kwentry_t *e : entries) storage_pack_kwentry(b.get(), e);
  return b.str();
}

// The (kw, kw_out) pairs of a list the store handed out, which it frees.
std::vector<std::pair<std::string, std::string>> pairs(pbuf_t *list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < pbuf_size(list); i++) {
    auto e = static_cast<kwentry_t *>(pbuf_getat(list, i));
    out.emplace_back(e->kw ? e->kw : "", e->kw_out ? e->kw_out : "");
  }
  pbuf_free(list);
  return out;
}

class KwStore : public kyt::test::SpoolTest {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void TearDown() override {
    kwstore_db_shutdown();
    kwstore_db_setbackend(BACKEND_NONE);
    kwstore_maxentries = -1;
    kwstore_expires = 259200;
    kwstore_rotate_size = 536870912;
    kwstore_rotate_count = 5;
    for (kwentry_t *e : owned) kwentry_free(e);
    kyt::test::SpoolTest::TearDown();
  }
  void open(backend_t backend) {
    kwstore_db_setbackend(backend);
    ASSERT_EQ(kwstore_db_init(), 0);
  }
  kwentry_t *keep(kwentry_t *e) {
    owned.push_back(e);
    return e;
  }
  // Adds an entry for the key "4670000000-4555".
  int add(kwentry_t *e, const char *keyword = nullptr) {
    return kwstore_db_add(keep(e), "4670000000", "4555", keyword, 1);
  }
  std::string extent(int n) const { return path("kwstore-" + std::to_string(n) + ".hdb"); }

  std::vector<kwentry_t *> owned;
};

// KWSTORE_ROTATE_SIZE as the configuration reader takes it: a size alone keeps the count, a count
// of 0 or less becomes 1, text that is no rotation value keeps the defaults.
TEST_F(KwStore, RotationSettings) {
  kyt::test::TempDir kytdir;
  setenv("KYTDIR", kytdir.path().c_str(), 1);
  dynconf3_init();
  struct Case {
    const char *line;
    int64_t size;
    int count;
  } cases[] = {
      {"", 524288000, 5},                           // the default "500M:5"
      {"KWSTORE_ROTATE_SIZE=1G\n", 1073741824, 5},  // a size alone
      {"KWSTORE_ROTATE_SIZE=100M:0\n", 104857600, 1},
      {"KWSTORE_ROTATE_SIZE=2k:3\n", 2048, 3},
      {"KWSTORE_ROTATE_SIZE=2000000\n", 2000000, 5},  // a bare number, as the key once was
      {"KWSTORE_ROTATE_SIZE=lots\n", 536870912, 5},   // no rotation value: 512 MiB and 5
  };
  kwstore_db_setbackend(BACKEND_TC);
  for (const Case &c : cases) {
    kyt::test::write_file(kytdir.file("server.cfg"), c.line);
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr) << "the configuration refused " << c.line;
    kwstore_rotate_size = 1;
    kwstore_rotate_count = 1;
    kwstore_db_refresh(conf);
    EXPECT_EQ(kwstore_rotate_size, c.size) << c.line;
    EXPECT_EQ(kwstore_rotate_count, c.count) << c.line;
    dynconf3_discard(conf);
  }
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

// Appending keeps the record in insertion order; a read takes one keyword or all; an answer
// replaces the entry of its keyword; a restart reads them back. Both back-ends, records read by the
// libraries' own tools.
class KwStoreBackends : public KwStore, public ::testing::WithParamInterface<backend_t> {};

TEST_P(KwStoreBackends, AppendGetUpdate) {
  open(GetParam());
  kwentry_t *one = sent("id1"), *two = sent("id2");
  EXPECT_EQ(add(one), 0);
  EXPECT_EQ(add(two), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", nullptr, 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id1", ""}, {"id2", ""}}));
  EXPECT_EQ(kwstore_db_get("4670000000", "4555", "id9", 1), nullptr);
  EXPECT_EQ(kwstore_db_get("other", "4555", nullptr, 1), nullptr);
  kwentry_t *answered = sent("id1", "smsc-77");
  EXPECT_EQ(add(answered, "id1"), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", "id1", 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id1", "smsc-77"}}));
  kwstore_db_remove("4670000000", "4555", "id1", 1);  // does nothing
  kwstore_db_shutdown();
  const Records want{{"4670000000-4555", packed({answered, two})}};
  if (GetParam() == BACKEND_TC) {
    EXPECT_EQ(kyt::test::tc_records(extent(1)), want);
  } else {
    EXPECT_EQ(kyt::test::ldb_records(ldb_dir("kwstore")), want);
    EXPECT_TRUE(fs::exists(extent(1))) << "opened, not used";
    EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());
  }
  // A restart reads the same entries back.
  ASSERT_EQ(kwstore_db_init(), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", nullptr, 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id1", "smsc-77"}, {"id2", ""}}));
  EXPECT_TRUE(logged().empty());
}

INSTANTIATE_TEST_SUITE_P(Both, KwStoreBackends, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

// With KWSTORE_MAXENTRIES 2 a third entry for a key is refused with a DEBUG line.
TEST_F(KwStore, MaxEntries) {
  open(BACKEND_TC);
  kwstore_maxentries = 2;
  log_setlevels_fromcmd(XLOG_DEBUG);
  EXPECT_EQ(add(sent("id1")), 0);
  EXPECT_EQ(add(sent("id2")), 0);
  EXPECT_EQ(add(sent("id3")), -1);
  EXPECT_EQ(kwstore_db_add(keep(sent("id4")), "x", "4555", nullptr, 0), 0) << "another key";
  logserver_flush();
  const std::string debug = log.content("debug");
  log_setlevels_fromcmd(XLOG_INFO);
  EXPECT_NE(debug.find("kwstore_add_record: already 2 records for key 4670000000-4555, new entry "
                       "ignored\n"),
            std::string::npos);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", nullptr, 1)).size(), 2u);
}

// An update whose keyword is only in kwstore-3 is applied there, after kwstore-1 and kwstore-2
// were searched; a read without keyword collects the pair from every file.
TEST_F(KwStore, UpdateInOlderFile) {
  kwentry_t *in2 = keep(sent("id2")), *in3 = keep(sent("id3")), *other = keep(sent("idx"));
  kyt::test::tc_put(extent(2), {{"4670000000-4555", packed({in2})}});
  kyt::test::tc_put(extent(3), {{"4670000000-4555", packed({other, in3})}});
  open(BACKEND_TC);
  add(sent("id1"));
  kwentry_t *answered = sent("id3", "smsc-33");
  EXPECT_EQ(add(answered, "id3"), 0);
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", "id3", 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id3", "smsc-33"}}));
  // Without a sender id every file is read: all messages of the pair, newest file first.
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", nullptr, 1)),
            (std::vector<std::pair<std::string, std::string>>{
                {"id1", ""}, {"id2", ""}, {"idx", ""}, {"id3", "smsc-33"}}));
  kwstore_db_shutdown();
  EXPECT_EQ(kyt::test::tc_records(extent(3)),
            (Records{{"4670000000-4555", packed({other, answered})}}));
  EXPECT_EQ(kyt::test::tc_records(extent(2)), (Records{{"4670000000-4555", packed({in2})}}));
  EXPECT_EQ(kyt::test::tc_records(extent(1)).size(), 1u);
}

// A rotation with kwstore-1 to kwstore-5 and count 5 deletes kwstore-5, moves 1 to 4 up one
// extent with their companions, and starts an empty kwstore-1; a file older than KWSTORE_EXPIRES
// goes whatever the count. Tested at most once in five seconds, and only when the current file
// has reached the size.
TEST_F(KwStore, RotationByCountAndAge) {
  for (int n = 2; n <= 5; n++) {
    kyt::test::tc_put(extent(n), {{"k", "file " + std::to_string(n)}});
    kyt::test::write_file(extent(n) + ".idx.sourcedest.lex", "companion " + std::to_string(n));
  }
  open(BACKEND_TC);
  add(sent("in the current file"));
  kwstore_rotate_size = static_cast<int64_t>(fs::file_size(extent(1))) * 2;
  kwstore_check_rotate(kNow);
  EXPECT_FALSE(fs::exists(extent(6))) << "below the size";
  kwstore_rotate_size = 1;
  kwstore_check_rotate(kNow + 4);
  EXPECT_FALSE(fs::exists(extent(6))) << "tested less than five seconds ago";
  kwstore_check_rotate(kNow + 5);
  EXPECT_FALSE(fs::exists(extent(6)));
  EXPECT_EQ(kyt::test::tc_records(extent(5)), (Records{{"k", "file 4"}}));
  EXPECT_EQ(kyt::test::read_file(extent(5) + ".idx.sourcedest.lex"), "companion 4");
  EXPECT_EQ(kyt::test::tc_records(extent(3)), (Records{{"k", "file 2"}}));
  EXPECT_EQ(kyt::test::tc_records(extent(2)).size(), 1u) << "the old current file";
  EXPECT_FALSE(fs::exists(extent(2) + ".idx.sourcedest.lex"));
  EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());

  // kwstore-4 has not been written for longer than KWSTORE_EXPIRES: it goes at the next rotation.
  kwstore_expires = 3600;
  const struct timespec old_times[2] = {{kNow - 3700, 0}, {kNow - 3700, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, extent(4).c_str(), old_times, 0), 0);
  const struct timespec recent[2] = {{kNow, 0}, {kNow, 0}};
  for (int n : {2, 3, 5}) ASSERT_EQ(utimensat(AT_FDCWD, extent(n).c_str(), recent, 0), 0);
  kwstore_check_rotate(kNow + 10);
  EXPECT_FALSE(fs::exists(extent(5))) << "kwstore-4 expired; the old kwstore-5 reached the count";
  EXPECT_EQ(kyt::test::tc_records(extent(4)), (Records{{"k", "file 2"}}));
  EXPECT_TRUE(logged().empty());
}

// Rotation by size through the add path: an answered entry tests the size of the current file.
TEST_F(KwStore, RotationBySize) {
  open(BACKEND_TC);
  kwstore_rotate_size = static_cast<int64_t>(fs::file_size(extent(1))) + 4096;
  for (int i = 0; i < 200; i++) add(sent(("id" + std::to_string(i)).c_str()));
  EXPECT_EQ(add(sent("id5", "smsc-5"), "id5"), 0);
  EXPECT_TRUE(fs::exists(extent(2)));
  EXPECT_EQ(pairs(kwstore_db_get("4670000000", "4555", "id5", 1)),
            (std::vector<std::pair<std::string, std::string>>{{"id5", "smsc-5"}}))
      << "found in the rotated file";
  EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());
}

// The current file: a file that does not open is moved aside once, after the last attempt with
// mapped memory, so the copy kept is the damaged file itself, and a new file takes its place; when
// not even that opens, the process ends.
TEST_F(KwStore, OpeningTheCurrentFile) {
  kyt::test::write_file(extent(1), "not a Tokyo Cabinet file");
  open(BACKEND_TC);
  EXPECT_EQ(kyt::test::read_file(extent(1) + ".broken"), "not a Tokyo Cabinet file");
  EXPECT_TRUE(kyt::test::tc_records(extent(1)).empty());
  kwstore_db_shutdown();

  // A directory in its place that cannot be moved aside either.
  fs::remove(extent(1));
  fs::remove(extent(1) + ".broken");
  fs::create_directory(extent(1));
  fs::create_directory(extent(1) + ".broken");
  kyt::test::write_file(extent(1) + ".broken/keep", "");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs the test again in a new process, whose directories its exit leaves.
  const kyt::test::TempDir child_dirs;
  const kyt::test::TmpdirIn in(child_dirs.path());
  EXPECT_EXIT(kwstore_db_init(), ::testing::ExitedWithCode(1), "");
}

// ---------------------------------------------------------------------------------------------
// The policy

// One stored field of the entry layout: key byte, little-endian length, bytes.
std::string field(int key, const std::string &value) {
  const auto n = static_cast<uint32_t>(value.size());
  return std::string(1, static_cast<char>(key)) + static_cast<char>(n & 0xFF) +
         static_cast<char>((n >> 8) & 0xFF) + static_cast<char>((n >> 16) & 0xFF) +
         static_cast<char>(n >> 24) + value;
}

// The owner's USERNAME (22) and CONNECTOR (59) come last before the end field; an entry written
// before owners were kept reads back without one, and keys a reader does not know are skipped.
TEST(KwEntryLayout, OwnerBeforeTheEndField) {
  dorv_init_options();
  kwentry_t *e = sent("12", "7000001");
  e->source_out = xstrdup("111");
  e->username = xstrdup("alice");
  e->connector = xstrdup("smpp-in");
  const std::string want = field(1, "12") + field(163, "12") + field(2, "111") +
                           field(8, "46701234567") + field(64, "7000001") + field(19, "1") +
                           field(95, "1709640000") + field(22, "alice") + field(59, "smpp-in") +
                           field(0, "X");
  EXPECT_EQ(packed({e}), want);
  kwentry_free(e);

  const std::string older = field(163, "13") + field(200, "later field") + field(0, "X");
  const std::string both = want + older;
  kyt::Vbuf key("111-46701234567");
  pbuf_t *list =
      storage_unpack_kwstore_entries(both.data(), static_cast<int>(both.size()), key.get());
  ASSERT_EQ(pbuf_size(list), 2);
  auto first = static_cast<kwentry_t *>(pbuf_getat(list, 0));
  auto second = static_cast<kwentry_t *>(pbuf_getat(list, 1));
  EXPECT_STREQ(first->username, "alice");
  EXPECT_STREQ(first->connector, "smpp-in");
  EXPECT_STREQ(second->kw, "13");
  EXPECT_EQ(second->username, nullptr);
  EXPECT_EQ(second->connector, nullptr);
  kwentry_t *copy = kwentry_clone(first);
  EXPECT_STREQ(copy->username, "alice") << "a copy keeps the owner";
  EXPECT_STREQ(copy->connector, "smpp-in");
  kwentry_free(copy);
  pbuf_free(list);
  dorv_options_shutdown();
}

// The record step on one record [a:1, b:2, c:1, d:(no id)] of a hash file: per operation and
// keyword the result, what stays in the record and what is found. A record of 3000 entries or
// more warns at every multiple of 1000.
TEST_F(KwStore, RecordStep) {
  kwstore_db_setbackend(BACKEND_TC);
  const std::string file = path("step.hdb");
  kwentry_t *a = keep(sent("1")), *b = keep(sent("2")), *c = keep(sent("1"));
  kwentry_t *d = keep(sent("x"));
  ovk_free(d->kw);
  d->kw = nullptr;
  kwentry_t *fresh = keep(sent("1", "smsc-1"));
  vbuf_append(&a->qeid_s, "a");
  vbuf_append(&c->qeid_s, "c");
  struct Case {
    const char *why;
    int op;
    const char *keyword;
    int result;
    std::vector<kwentry_t *> kept;
    std::vector<std::string> found;  // qeid_s of what was found
  } cases[] = {
      {"an update replaces every entry of the id",
       PROCESS_UPDATE,
       "1",
       1,
       {fresh, b, fresh, d},
       {}},
      {"an update without id changes nothing", PROCESS_UPDATE, nullptr, 0, {a, b, c, d}, {}},
      {"an unknown id changes nothing", PROCESS_UPDATE, "9", 0, {a, b, c, d}, {}},
      {"a remove drops every entry of the id", PROCESS_REMOVE, "1", 1, {b, d}, {}},
      {"a remove without id empties the record", PROCESS_REMOVE, nullptr, 0, {}, {}},
      {"a get takes the entries of the id", PROCESS_GET, "1", 1, {a, b, c, d}, {"1a", "1c"}},
      {"a get without id takes all", PROCESS_GET, nullptr, 0, {a, b, c, d}, {"1a", "2", "1c", "x"}},
  };
  for (const Case &k : cases) {
    std::filesystem::remove(file);
    kyt::test::tc_put(file, {{"k", packed({a, b, c, d})}});
    TCHDB *hdb = tchdbnew();
    ASSERT_TRUE(tchdbopen(hdb, file.c_str(), HDBOWRITER));
    kyt::Vbuf key("k");
    pbuf_t *found = nullptr;
    EXPECT_EQ(kwstore_process_record(hdb, k.op, key.get(), k.keyword, fresh, &found), k.result)
        << k.why;
    tchdbclose(hdb);
    tchdbdel(hdb);
    const kyt::test::Records want =
        k.kept.empty() ? kyt::test::Records{} : kyt::test::Records{{"k", packed(k.kept)}};
    EXPECT_EQ(kyt::test::tc_records(file), want) << k.why;
    std::vector<std::string> ids;
    for (int i = 0; i < pbuf_size(found); i++) {
      ids.emplace_back(kyt::view(static_cast<kwentry_t *>(pbuf_getat(found, i))->qeid_s));
    }
    pbuf_free(found);
    EXPECT_EQ(ids, k.found) << k.why;
  }

  // Large records: a warning at 3000 and 4000 entries, none at 2000 or 3001.
  for (const auto &[size, warns] : std::vector<std::pair<int, bool>>{
           {2000, false}, {3000, true}, {3001, false}, {4000, true}}) {
    std::filesystem::remove(file);
    std::string record;
    const std::string one = packed({b});
    for (int i = 0; i < size; i++) record += one;
    TCHDB *hdb = tchdbnew();
    ASSERT_TRUE(tchdbopen(hdb, file.c_str(), HDBOWRITER | HDBOCREAT));
    ASSERT_TRUE(tchdbput(hdb, "k", 1, record.data(), static_cast<int>(record.size())));
    kyt::Vbuf key("k");
    logged();
    kwstore_process_record(hdb, PROCESS_GET, key.get(), "none", nullptr, nullptr);
    tchdbclose(hdb);
    tchdbdel(hdb);
    const bool warned =
        has_line(logged(),
                 "kwstore_process_record: large kwentries for key k, size=" + std::to_string(size));
    EXPECT_EQ(warned, warns) << size;
  }
}

// The policy over real connectors: an SMPP and a CIMD2 receiving connector, an instance of each.
class KwStorePolicy : public KwStoreBackends {
 protected:
  void SetUp() override {
    KwStoreBackends::SetUp();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    smpp = make("smpp-in", PROTOCOL_SMPP);
    cimd = make("cimd-in", PROTOCOL_CIMD2);
    smpp_cc = connectorchild_create(smpp, 0);
    cimd_cc = connectorchild_create(cimd, 0);
    open(GetParam());
  }
  void TearDown() override {
    for (QE *qe : entries) qe_free0(qe);
    for (connectorchild_t *cc : {smpp_cc, cimd_cc}) {
      {
        kyt::MutexLock guard(cc->userlock);
        ovk_free(cc->username);
        cc->username = nullptr;
        cc->au = nullptr;
      }
      connectorchild_destroy(cc);
    }
    for (accessuser_t *au : users) accessuser_free(au);
    connectors_clear();
    KwStoreBackends::TearDown();
  }
  static connector_t *make(const char *name, protocol_t protocol) {
    connector_t *c = connector_create(name);
    c->type = CONNECTOR_TYPE_INCOMING;
    connector_set_protocol(c, protocol, 0);
    connector_add(c);
    return c;
  }
  // A message of `user` received on `on` from 111 to 222, which its sender knows as `kw`.
  QE *message(const char *kw, const char *on = "smpp-in", const char *user = nullptr) {
    QE *qe = qe_create();
    ++last_id;
    qe_set_id(qe, last_id, std::to_string(last_id).c_str());
    qe_option_replace(qe, DORV_KEY_ORIGSOURCEADDR, "111");
    qe_option_replace(qe, DORV_KEY_ORIGDESTADDR, "222");
    if (kw) qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, kw);
    qe_option_replace(qe, DORV_KEY_CONNECTOR, on);
    if (user) qe_option_replace(qe, DORV_KEY_USERNAME, user);
    qe_option_replaceint(qe, DORV_KEY_DLR, 1);
    entries.push_back(qe);
    return qe;
  }
  // Logs the instance in as `name` with the permissions.
  void login(connectorchild_t *cc, const char *name, int perms) {
    accessuser_t *au = accessuser_create(name, "", perms);
    users.push_back(au);
    kyt::MutexLock guard(cc->userlock);
    cc->au = au;
    cc->username = xstrdup(name);
  }
  static std::vector<std::string> texts(pbuf_t *list) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++)
      out.emplace_back(static_cast<char *>(pbuf_getat(list, i)));
    pbuf_free(list);
    return out;
  }
  static std::vector<std::string> forwarded_ids(pbuf_t *list) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(list); i++) {
      auto m = static_cast<dlr_messageinfo_t *>(pbuf_getat(list, i));
      out.emplace_back(std::string(m->id) + ">" + m->keyword);
    }
    pbuf_free(list);
    return out;
  }

  connector_t *smpp = nullptr, *cimd = nullptr;
  connectorchild_t *smpp_cc = nullptr, *cimd_cc = nullptr;
  std::vector<QE *> entries;
  std::vector<accessuser_t *> users;
  int64_t last_id = 100;
};

// A CIMD2 connector's messages are keyed by recipient alone, at the add by the receiving instance
// and at the update by the entry's CONNECTOR, wherever the answer comes in; an SMPP session's
// look-up for the same pair does not find them. Without MESSAGEIDIN the update finds nothing.
TEST_P(KwStorePolicy, KeysByTheReceivingProtocol) {
  ASSERT_EQ(kwstore_add(smpp_cc, message("s1"), nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(kwstore_add(cimd_cc, message("c1", "cimd-in"), nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(kwstore_add(smpp_cc, message(nullptr), nullptr, nullptr, nullptr), 0);
  // Answers come in on an outgoing instance: none here.
  EXPECT_EQ(kwstore_add(nullptr, entries[1], "111", "222", "out-c1"), 0);
  EXPECT_EQ(kwstore_add(nullptr, entries[0], "111", "222", "out-s1"), 0);
  EXPECT_EQ(kwstore_add(nullptr, entries[2], "111", "222", "out-none"), 0);
  EXPECT_EQ(pairs(kwstore_get(smpp_cc, "111", "222", nullptr)),
            (std::vector<std::pair<std::string, std::string>>{{"s1", "out-s1"}, {"", ""}}));
  EXPECT_EQ(pairs(kwstore_get(cimd_cc, nullptr, "222", nullptr)),
            (std::vector<std::pair<std::string, std::string>>{{"c1", "out-c1"}}));
  EXPECT_EQ(kwstore_get(smpp_cc, "111", "222", "c1"), nullptr);
  EXPECT_EQ(kwstore_get(smpp_cc, nullptr, "222", nullptr), nullptr) << "the key needs the source";
  EXPECT_EQ(kwstore_get(cimd_cc, nullptr, nullptr, nullptr), nullptr);
}

// A failed add marks the entry, whose later update is skipped; KWSTORE_MAXENTRIES binds both
// back-ends. An entry without the addresses its key needs is refused unmarked.
TEST_P(KwStorePolicy, FailedAddsMarkTheEntry) {
  kwstore_maxentries = 2;
  QE *one = message("m1"), *two = message("m2"), *three = message("m3");
  EXPECT_EQ(kwstore_add(smpp_cc, one, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(kwstore_add(smpp_cc, two, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(kwstore_add(smpp_cc, three, nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(three->flags & QE_FLAG_KWSTORE_FAILED);
  EXPECT_EQ(kwstore_add(nullptr, three, "111", "222", "out-3"), -1) << "skipped";
  EXPECT_EQ(kwstore_add(nullptr, one, "111", "222", "out-1"), 0);
  EXPECT_FALSE(one->flags & QE_FLAG_KWSTORE_FAILED);
  EXPECT_EQ(pairs(kwstore_get(smpp_cc, "111", "222", nullptr)),
            (std::vector<std::pair<std::string, std::string>>{{"m1", "out-1"}, {"m2", ""}}));

  QE *bare = message("m4");
  qe_option_delete(bare, DORV_KEY_ORIGSOURCEADDR);
  EXPECT_EQ(kwstore_add(smpp_cc, bare, nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(bare->flags & QE_FLAG_KWSTORE_FAILED);
  EXPECT_EQ(kwstore_add(cimd_cc, bare, nullptr, nullptr, nullptr), 0) << "the recipient suffices";
}

// Queries: what left is forwarded under the next hop's id, what is queued is answered (and, with
// deleteit, deleted); a session sees its user's messages, and others' only with the permission
// for them; entries from before owners were kept are open.
TEST_P(KwStorePolicy, QueriesAndTheirOwners) {
  QE *left = message("a-left", "smpp-in", "alice");
  QE *queued = message("a-queued", "smpp-in", "alice");
  QE *bobs = message("b-queued", "smpp-in", "bob");
  for (QE *qe : {left, queued, bobs})
    ASSERT_EQ(kwstore_add(smpp_cc, qe, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(kwstore_add(nullptr, left, "111", "222", "out-left"), 0);
  kwentry_t *old = keep(sent("old"));
  ASSERT_EQ(kwstore_db_add(old, "111", "222", nullptr, 1), 0);

  login(smpp_cc, "alice", 0);
  pbuf_t *forwarded = nullptr;
  EXPECT_EQ(texts(kwstore_query(smpp_cc, "111", "222", nullptr, &forwarded, 0)),
            (std::vector<std::string>{"a-queued", "old"}));
  EXPECT_EQ(forwarded_ids(forwarded), std::vector<std::string>{"a-left>out-left"});
  EXPECT_EQ(texts(kwstore_query(smpp_cc, "111", "222", nullptr, nullptr, 0)),
            (std::vector<std::string>{"a-left", "a-queued", "old"}))
      << "without a forwarded list every message counts as here";
  EXPECT_EQ(kwstore_query(smpp_cc, "111", "222", "b-queued", nullptr, 0), nullptr);
  EXPECT_EQ(pairs(kwstore_get(smpp_cc, "111", "222", "b-queued")).size(), 0u);

  // Another session of no user sees only the open entry; a user with the permission to see
  // others' messages sees bob's in a query but may not delete it.
  connectorchild_t *nobody = connectorchild_create(smpp, 1);
  EXPECT_EQ(texts(kwstore_query(nobody, "111", "222", nullptr, nullptr, 0)),
            std::vector<std::string>{"old"});
  connectorchild_destroy(nobody);
  connectorchild_t *carol = connectorchild_create(smpp, 2);
  login(carol, "carol", ACCESS_PERM_OTHERS);
  EXPECT_EQ(texts(kwstore_query(carol, "111", "222", "b-queued", nullptr, 0)),
            std::vector<std::string>{"b-queued"});
  EXPECT_EQ(kwstore_query(carol, "111", "222", "b-queued", nullptr, 1), nullptr);
  {
    kyt::MutexLock guard(carol->userlock);
    ovk_free(carol->username);
    carol->username = nullptr;
    carol->au = nullptr;
  }
  connectorchild_destroy(carol);

  // Deleting: the queued entry leaves its connector's queue.
  entries.erase(std::find(entries.begin(), entries.end(), queued));
  ASSERT_EQ(connector_addqe(smpp, queued), 0);
  EXPECT_EQ(connector_queuesize(smpp, 0, 0), 1);
  pbuf_t *gone = nullptr;
  EXPECT_EQ(texts(kwstore_query(smpp_cc, "111", "222", "a-queued", &gone, 1)),
            std::vector<std::string>{"a-queued"});
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(connector_queuesize(smpp, 0, 0), 0);
}

// Eight threads add messages to three shared pairs and answer each right after: every message
// ends in its pair's record once, with its own next hop's id.
TEST_P(KwStorePolicy, ThreadsShareKeys) {
  constexpr int kThreads = 8, kEach = 40, kPairs = 3;
  std::vector<std::vector<QE *>> mine(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kEach; i++) {
      const std::string kw = std::to_string(t) + "." + std::to_string(i);
      QE *qe = message(kw.c_str());
      qe_option_replace(qe, DORV_KEY_ORIGDESTADDR, std::to_string(i % kPairs).c_str());
      mine[t].push_back(qe);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, &mine, t] {
      for (QE *qe : mine[t]) {
        EXPECT_EQ(kwstore_add(smpp_cc, qe, nullptr, nullptr, nullptr), 0);
        const std::string out = std::string("out-") + qe_option_get(qe, DORV_KEY_MESSAGEIDIN);
        EXPECT_EQ(kwstore_add(nullptr, qe, "111", "222", out.c_str()), 0);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  size_t total = 0;
  for (int p = 0; p < kPairs; p++) {
    const auto got = pairs(kwstore_get(smpp_cc, "111", std::to_string(p).c_str(), nullptr));
    std::set<std::string> seen;
    for (const auto &[kw, out] : got) {
      EXPECT_EQ(out, "out-" + kw);
      EXPECT_TRUE(seen.insert(kw).second) << kw << " twice";
    }
    total += got.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kEach));
}

INSTANTIATE_TEST_SUITE_P(Both, KwStorePolicy, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         kyt::test::BackendName());

}  // namespace
