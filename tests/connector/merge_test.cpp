// Merging of queued parts through the take of a MERGE connector, with the id generator and the
// queue-entry store on LevelDB in a temporary spool; joined texts checked against Python's codecs.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectormerge.h"
#include "connector/connectornext.h"
#include "connector/connectorqueue.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/queue.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/seqno.h"
#include "server/kytd.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace {

using kyt::test::FakeClocks;

// Start of the fake clocks, and the STARTSECS that HeldPartsStayVisible counts a validity from, so
// both lie on one time scale.
constexpr time_t kStart = 1709640000;

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

// Python's UTF-16 big-endian form of a UTF-8 text: what a UCS2 body must hold.
std::string python_ucs2(const std::string &utf8) {
  // Goes through the binary buffers of stdin and stdout, so that Python's locale encoding and
  // newline handling cannot change the bytes.
  const auto r = kyt::test::run_process(
      {kyt::test::kDebianPython, "-c",
       "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8')"
       ".encode('utf-16-be'))"},
      utf8);
  // ASSERT_ macros need a void function, so a failed run is only recorded here and its output
  // still goes back to the caller.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Fixture with one MERGE connector and one child that takes from it. Tests queue parts with feed()
// and look at what the take hands out: null while a message is incomplete, otherwise an entry the
// test must free or queue again.
class Merge : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    persistfiles = 0;
    setenv("KYTDIR", kytdir.path().c_str(), 1);
    dynconf3_init();
    kyt::test::write_file(kytdir.file("server.cfg"), "");
    conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // The store must be open before the id generator starts, which is set up here with the LevelDB
    // backend.
    store = std::make_unique<kyt::test::QeStore>();
    ASSERT_TRUE(store->opened());
    ASSERT_EQ(qe_seqno_init(conf, BACKEND_LEVELDB), 0);
    connector_set_merge_expires(10);
    out = make("out");
    connector_setflags(out, 1, CONNECTOR_FLAG2_MERGE);
    cc = connector_createchild(out);
  }
  void TearDown() override {
    ConnectorFixture::TearDown();
    // The generator stops before the store it works with is closed and before the configuration it
    // was started with is discarded.
    qe_seqno_shutdown();
    store.reset();
    dynconf3_discard(conf);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    persistfiles = 1;
    // These settings outlive the fixture object, so whatever a test changed is put back for the
    // next one in the same process.
    connector_set_merge_expires(10);
    connector_set_default_charcode_text(0);
    set_time_offset(0);
  }

  // Part `seq` of `max` of message `ref`, its text in `code` (-1: no CHARCODE).
  QE *part(int seq, int max, const std::string &body, int code = -1, int ref = 7) {
    QE *qe = qe_create();
    // Counts up from 100, so the first part of each test has id 101; number and string form agree,
    // which lets tests follow a part by qe_id_s.
    const int id = ++ids;
    qe_set_id(qe, id, std::to_string(id).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    // Added with its length because a body may contain zero bytes.
    qe_option_add2(qe, DORV_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
    // The user name differs by sequence number, which shows whose options a merged entry carries.
    qe_option_add(qe, DORV_KEY_USERNAME, ("user" + std::to_string(seq)).c_str());
    // A negative code leaves the option out altogether instead of storing -1.
    if (code >= 0) qe_option_addint(qe, DORV_KEY_CHARCODE, code);
    qe_option_addint(qe, DORV_KEY_CONCATSMSREF, ref);
    qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, max);
    qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, seq);
    return qe;
  }
  // Queues the entry and takes once.
  QE *feed(QE *qe) {
    connector_add_to_user(out, qe, 0, 0);
    return take();
  }
  QE *take() { return connector_getqeorwait(cc, 0, nullptr, nullptr, nullptr, nullptr); }

  FakeClocks clocks{kStart};
  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  std::unique_ptr<kyt::test::QeStore> store;
  connector_t *out = nullptr;
  connectorchild_t *cc = nullptr;
  int ids = 100;
};

TEST_F(Merge, PartsJoinInOrder) {
  QE *p2 = part(2, 2, " world");
  // Copied now, because the entry belongs to the connector once it is fed.
  const std::string id2 = qe_id_s(p2);
  EXPECT_EQ(feed(p2), nullptr) << "held until part 1 comes";
  EXPECT_EQ(connector_merge_count(out), 1);
  QE *merged = feed(part(1, 2, "hello"));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(text(merged, DORV_KEY_MESSAGE), "hello world");
  EXPECT_EQ(text(merged, DORV_KEY_USERNAME), "user1") << "part 1's options";
  EXPECT_STRNE(qe_id_s(merged), "");
  EXPECT_NE(qe_id_s(merged), id2);
  ASSERT_NE(merged->udh, nullptr);
  // With the concatenation fields back at -1 the joined entry no longer describes itself as one
  // part of a longer message.
  EXPECT_EQ(merged->udh->concatref, -1);
  EXPECT_EQ(merged->udh->concatmax, -1);
  EXPECT_EQ(merged->udh->concatseq, -1);
  ASSERT_EQ(pbuf_size(merged->parts), 2);
  // The parts lie in sequence order, not in order of arrival: part 2 came first but sits at index
  // 1.
  EXPECT_EQ(qe_id_s(static_cast<QE *>(pbuf_getat(merged->parts, 1))), id2);
  EXPECT_EQ(connector_merge_count(out), 0);
  qe_free(merged);
}

TEST_F(Merge, NotMergedAndRepeatedParts) {
  struct Row {
    const char *why;
    int seq, max;
  } rows[] = {
      {"one part", 1, 1},
      {"sequence 0", 0, 2},
      {"sequence above the number of parts", 3, 2},
  };
  // None of these can belong to a set of parts, so each must come out of the very take that
  // follows its queuing.
  for (const Row &r : rows) {
    QE *qe = feed(part(r.seq, r.max, "x"));
    ASSERT_NE(qe, nullptr) << r.why;
    EXPECT_FALSE(qe_ismerging(qe)) << r.why;
    EXPECT_EQ(pbuf_size(qe->parts), 0) << r.why;
    qe_free(qe);
  }
  QE *first = part(1, 2, "first");
  const std::string first_id = qe_id_s(first);
  EXPECT_EQ(feed(first), nullptr);
  QE *again = feed(part(1, 2, "again"));
  ASSERT_NE(again, nullptr) << "part 1 seen twice: the earlier copy goes as it is";
  EXPECT_EQ(qe_id_s(again), first_id);
  EXPECT_FALSE(qe_ismerging(again));
  qe_free(again);
  // The repeat took the place of the released copy in the record, so part 2 completes "again" and
  // not "first".
  QE *merged = feed(part(2, 2, "+2"));
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(text(merged, DORV_KEY_MESSAGE), "again+2");
  qe_free(merged);
}

// Parts of a message that stops growing are released one per take once MERGE_EXPIRES passed on the
// system clock, whatever TIME_OFFSET says.
TEST_F(Merge, TimedOutPartsGoOnePerTake) {
  set_time_offset(3600);
  connector_set_merge_expires(5);
  EXPECT_EQ(feed(part(1, 3, "a")), nullptr);
  // With an expiry of 5, part 1 at second 0 would run out at 5. Part 3 at second 3 moves that to
  // 8, so the take at 7 gets nothing and the takes at 9 get both.
  FakeClocks::advance(3);
  EXPECT_EQ(feed(part(3, 3, "c")), nullptr);
  FakeClocks::advance(4);
  EXPECT_EQ(take(), nullptr) << "the second part moved the expiry";
  FakeClocks::advance(2);
  QE *a = take();
  QE *c = take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(text(a, DORV_KEY_MESSAGE), "a");
  EXPECT_EQ(text(c, DORV_KEY_MESSAGE), "c");
  EXPECT_FALSE(qe_ismerging(a));
  EXPECT_EQ(take(), nullptr);
  EXPECT_EQ(connector_merge_count(out), 0);
  qe_free(a);
  qe_free(c);
}

TEST_F(Merge, CharacterCodes) {
  const std::string world = python_ucs2("wörld");
  const std::string cjk = python_ucs2("世界");
  // A code of -1 stands for no CHARCODE, in the parts as well as in the wanted result, where it is
  // the default given to qe_option_getint.
  struct Row {
    const char *why;
    int code1;
    std::string text1;
    int code2;
    std::string text2;
    bool no_downgrade;
    int want_code;
    std::string want;
  } rows[] = {
      {"GSM-7 and UCS2 narrowed back to GSM-7", CHARSET_GSM, "Hello ", CHARSET_UCS2, world, false,
       CHARSET_GSM, "Hello w\x7crld"},
      {"a character outside GSM-7 keeps UCS2", CHARSET_GSM, "Hello ", CHARSET_UCS2, cjk, false,
       CHARSET_UCS2, python_ucs2("Hello 世界")},
      {"DISABLE_UCS2_DOWNGRADE keeps UCS2", CHARSET_GSM, "Hello ", CHARSET_UCS2, world, true,
       CHARSET_UCS2, python_ucs2("Hello wörld")},
      {"8BIT forces plain joining", CHARSET_8BIT, std::string("\x01\x02", 2), CHARSET_UCS2, world,
       false, CHARSET_8BIT, std::string("\x01\x02", 2) + world},
      {"no codes: bytes joined", -1, "ab", -1, "cd", false, -1, "abcd"},
  };
  // The default does not show up in the last row: parts without a code still join into an entry
  // without one.
  connector_set_default_charcode_text(CHARSET_GSM);
  int ref = 1;
  for (const Row &r : rows) {
    // The rows share one connector, so the flag has to be cleared again as well as set.
    if (r.no_downgrade) {
      connector_setflags(out, 1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE);
    } else {
      connector_clearflags(out, 1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE);
    }
    // A reference of its own for each row, 2 to 6, keeps a part left held by a failed row out of
    // the next row's message.
    ref++;
    EXPECT_EQ(feed(part(1, 2, r.text1, r.code1, ref)), nullptr) << r.why;
    QE *merged = feed(part(2, 2, r.text2, r.code2, ref));
    ASSERT_NE(merged, nullptr) << r.why;
    EXPECT_EQ(qe_option_getint(merged, DORV_KEY_CHARCODE, -1), r.want_code) << r.why;
    EXPECT_EQ(text(merged, DORV_KEY_MESSAGE), r.want) << r.why;
    qe_free(merged);
  }
}

// Held parts are queued entries to the rest of the system: the expiry sweep finishes them, the
// shutdown drain saves them, a removal takes them out of their record.
TEST_F(Merge, HeldPartsStayVisible) {
  connector_set_merge_expires(1000);  // nothing is released for timing out here
  QE *old = part(1, 2, "old", -1, 1);
  // Valid for 10 from kStart, so the sweep at 20 finds it expired, while the merge expiry of 1000
  // is still far off. The other held part has no validity set and stays.
  qe_option_addint(old, DORV_KEY_VP, 10);
  qe_option_addint(old, DORV_KEY_STARTSECS, static_cast<int>(kStart));
  EXPECT_EQ(feed(old), nullptr);
  QE *kept = part(1, 2, "kept", -1, 2);
  const std::string kept_id = qe_id_s(kept);
  EXPECT_EQ(feed(kept), nullptr);
  EXPECT_EQ(connector_merge_count(out), 2);
  FakeClocks::advance(20);
  connector_checkexpire();
  EXPECT_EQ(connector_merge_count(out), 1) << "the held part past its validity expired";

  std::vector<std::string> seen;
  // The callback is a plain function pointer, so the lambda captures nothing and reaches the
  // vector through the argument.
  connector_merge_foreach(
      out,
      [](QE *qe, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
      },
      &seen);
  EXPECT_EQ(seen, std::vector<std::string>{kept_id});

  // A merged entry put back unsent: no store may hold it, its parts go back instead.
  QE *p1 = part(1, 2, "p1", -1, 3);
  QE *p2 = part(2, 2, "p2", -1, 3);
  // Ids are noted before feeding hands the entries over. Neither the expired part nor the merged
  // entry's own id may turn up in the store.
  const std::set<std::string> want{kept_id, qe_id_s(p1), qe_id_s(p2)};
  EXPECT_EQ(feed(p1), nullptr);
  QE *merged = feed(p2);
  ASSERT_NE(merged, nullptr);
  connector_addqe(out, merged);

  queues_flush(1);  // PERSISTFILES 0: the shutdown drain saves what is queued
  EXPECT_EQ(connector_merge_count(out), 0);
  EXPECT_EQ(kyt::test::QeStore::ids(), want);
}

TEST_F(Merge, UnmergeEmptiesTheRecord) {
  QE *p = part(1, 2, "x");
  connector_add_to_user(out, p, 0, 0);
  EXPECT_EQ(take(), nullptr);
  ASSERT_TRUE(qe_ismerging(p));
  // Afterwards the part is in no record and belongs to the test again, which therefore frees it.
  connector_unmerge(cc, p);
  EXPECT_FALSE(qe_ismerging(p));
  EXPECT_EQ(connector_merge_count(out), 0);
  qe_free(p);
}

}  // namespace
