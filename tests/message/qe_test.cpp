#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/qe-db.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "support/completionrecord.h"
#include "support/logfixture.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace {

class Qe : public ::testing::Test {
 protected:
  void SetUp() override { dorv_init_options(); }
  void TearDown() override { dorv_options_shutdown(); }
};

// An entry that frees itself (memory only).
struct Entry {
  QE *qe;
  Entry() : qe(qe_create_at2(1000, 500)) {}
  explicit Entry(QE *q) : qe(q) {}
  ~Entry() { qe_free0(qe); }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
  QE *operator->() { return qe; }
};

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

// Counted in the set's option objects (a set still in its block is unpacked for it).
int generic_count(QE *qe, int key, bool deleted) {
  const dorv_oh_t *oh = qe_generic_options(qe);
  int n = 0;
  for (int i = 0; i < oh->noptions; i++) {
    const dorv_option_t *o = oh->options[i];
    if (o->key == key && dorv_option_isdeleted(o) == (deleted ? 1 : 0)) n++;
  }
  return n;
}

// Where the keyword rules put each key, written out from the rules rather than from the code.
enum class Place { kGeneric, kCachedInt, kCachedText, kUdh, kField, kFieldAndGeneric };

Place expected_place(int key) {
  static const std::set<int> ints = {3,  4,  9,  10, 18, 19, 25,  27,  28,
                                     32, 36, 42, 61, 93, 94, 113, 118, 133};
  static const std::set<int> texts = {2, 5, 8, 16, 22, 38, 59, 64, 134, 135, 191, 192, 201};
  static const std::set<int> udh = {6, 12, 73, 74, 75};
  static const std::set<int> fields = {1, 14, 17, 34, 95, 96, 119};
  if (ints.count(key)) return Place::kCachedInt;
  if (texts.count(key)) return Place::kCachedText;
  if (udh.count(key)) return Place::kUdh;
  if (fields.count(key)) return Place::kField;
  if (key == 20 || key == 91) return Place::kFieldAndGeneric;
  return Place::kGeneric;
}

enum class How { kText, kInt, kObject };

void set_seven(QE *qe, int key, How how) {
  switch (how) {
    case How::kText:
      qe_option_add(qe, key, "7");
      break;
    case How::kInt:
      qe_option_addint(qe, key, 7);
      break;
    case How::kObject:
      qe_option_add0(qe, expected_place(key) == Place::kCachedText || key == 34 || key == 119
                             ? dorv_option_create_string(key, "7", -1)
                             : dorv_option_create_int(key, 7));
      break;
  }
}

// Every keyword number set to 7 three ways, read back by every getter, then deleted.
TEST_F(Qe, EveryKeywordGoesToItsPlace) {
  for (int key = 1; key <= 229; key++) {
    if (key == DORV_KEY_UDH || key == DORV_KEY_MESSAGELEN) continue;  // own tests below
    for (How how : {How::kText, How::kInt, How::kObject}) {
      SCOPED_TRACE("key " + std::to_string(key) + " how " + std::to_string(static_cast<int>(how)));
      Entry e;
      const int generic_before = e->oh.noptions;
      set_seven(e.qe, key, how);
      const Place place = expected_place(key);
      EXPECT_EQ(qe_option_getint(e.qe, key, -99), 7);
      EXPECT_EQ(qe_option_getint64(e.qe, key, -99), 7);
      EXPECT_EQ(qe_option_gettime(e.qe, key, -99), 7);
      switch (place) {
        case Place::kCachedInt:
          EXPECT_EQ(text(e.qe, key), "<none>");  // integer places have no text
          EXPECT_EQ(qe_option_gettype(e.qe, key), DORV_TYPE_INT);
          EXPECT_EQ(e->oh.noptions, generic_before);
          {
            dorv_option_t o;
            EXPECT_EQ(qe_cached_option_copy(e.qe, key, &o), 0);
            EXPECT_EQ(o.key, key);
            EXPECT_EQ(dorv_option_getint(&o, -99), 7);
            dorv_option_clear(&o);
          }
          break;
        case Place::kCachedText:
          EXPECT_EQ(text(e.qe, key), "7");
          EXPECT_EQ(qe_option_gettype(e.qe, key), DORV_TYPE_STRING);
          EXPECT_EQ(e->oh.noptions, generic_before);
          break;
        case Place::kUdh:
          ASSERT_NE(e->udh, nullptr);
          EXPECT_EQ(qe_option_gettype(e.qe, key), DORV_TYPE_INT);
          EXPECT_EQ(e->oh.noptions, generic_before);
          break;
        case Place::kField:
          if (key == DORV_KEY_ID) {
            EXPECT_EQ(qe_id_i(e.qe), 7);
            EXPECT_STREQ(qe_id_s(e.qe), "7");
          } else if (key == DORV_KEY_REMOTEIP || key == DORV_KEY_XUSERNAME) {
            EXPECT_EQ(text(e.qe, key), "7");
            EXPECT_EQ(qe_option_gettype(e.qe, key), DORV_TYPE_STRING);
          } else {
            EXPECT_EQ(qe_option_gettype(e.qe, key), DORV_TYPE_INT);
          }
          EXPECT_EQ(e->oh.noptions, generic_before);
          break;
        case Place::kFieldAndGeneric:
          EXPECT_EQ(generic_count(e.qe, key, false), 1);
          EXPECT_EQ(dorv_oh_getint(&e->oh, key, -1), 7);
          break;
        case Place::kGeneric:
          EXPECT_EQ(text(e.qe, key), "7");
          EXPECT_EQ(qe_option_gettype(e.qe, key),
                    how == How::kText ? DORV_TYPE_STRING : DORV_TYPE_INT);
          EXPECT_EQ(generic_count(e.qe, key, false), 1);
          break;
      }

      qe_option_delete(e.qe, key);
      if (key == DORV_KEY_ID) continue;  // the id stays: it keys the stored record
      EXPECT_EQ(text(e.qe, key), "<none>");
      if (key == DORV_KEY_MSGTYPE) {
        EXPECT_EQ(qe_option_getint(e.qe, key, -99), DORV_MSGTYPE_NORMAL);
      } else if (key == DORV_KEY_MESSAGEMODE || place == Place::kUdh || key == 20) {
        EXPECT_EQ(qe_option_getint(e.qe, key, -99), -1);  // unset, whatever the default
      } else if (key == DORV_KEY_INSTANCE) {
        EXPECT_EQ(qe_option_getint(e.qe, key, -99), 7);  // the field keeps its value
      } else {
        EXPECT_EQ(qe_option_getint(e.qe, key, -99), -99);
      }
      if (place == Place::kGeneric) {
        EXPECT_EQ(qe_option_gettype(e.qe, key), DORV_TYPE_NONE);
        EXPECT_EQ(e->oh.noptions, generic_before);  // a never stored option is removed
      }
    }
  }
}

TEST_F(Qe, NewEntryDefaults) {
  Entry e;
  EXPECT_EQ(e->holduntil.tv_sec, 1000);
  EXPECT_EQ(e->holduntil.tv_usec, 500);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_MSGTYPE, 0), DORV_MSGTYPE_NORMAL);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_STATUS, 0), DORV_STATUS_QUEUED);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_MESSAGEMODE, 9), -1);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_PRIORITY, 9), 0);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_QPRIORITY, 9), 3);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_DELTIME, 9), -1);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_INSTANCE, 9), -1);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_ENDSECS, 9), 9);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_ENDMSECS, 9), 9);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_DLR, 9), 9);
  EXPECT_STREQ(qe_id_s(e.qe), "");
  EXPECT_EQ(qe_id_i(e.qe), 0);
  EXPECT_EQ(qe_option_gettype(e.qe, 133), DORV_TYPE_INT);
  EXPECT_EQ(qe_option_get2(e.qe, DORV_KEY_MSGTYPE, nullptr), nullptr);
  EXPECT_EQ(qe_option_gettype(nullptr, 2), DORV_TYPE_NONE);
  EXPECT_EQ(qe_option_getint(nullptr, 2, 4), 4);
}

// The cases the keyword rules single out, one row each.
TEST_F(Qe, SettingFromText) {
  struct Row {
    int key;
    const char *text;
    int getint_default;
    int expected;  // qe_option_getint after setting
    const char *why;
  } rows[] = {
      {DORV_KEY_DLR, "", 7, 7, "an empty value deletes"},
      {DORV_KEY_DLR, "x5", 7, 7, "a value that is no number is dropped"},
      {DORV_KEY_DLR, " 5", 7, 5, "leading white space is skipped"},
      {DORV_KEY_DLR, "0x1F", 7, 31, "hexadecimal"},
      {DORV_KEY_DLR, "010", 7, 8, "leading zero is octal"},
      {DORV_KEY_DLR, "99999999999", 7, INT_MAX, "beyond int saturates"},
      {DORV_KEY_CHARCODE, "UCS2", 0, 4, "charset by name"},
      {DORV_KEY_CHARCODE, "klingon", 0, 3, "no charset reads as ISO-8859-1"},
      {DORV_KEY_SOURCEPORT, "2948", 5, 2948, "a port creates the header"},
      {DORV_KEY_ENDMSECS, "250", 5, 250, "end milliseconds"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    Entry e;
    qe_option_add(e.qe, DORV_KEY_DLR, "3");  // a value that must go or stay
    qe_option_add(e.qe, r.key, r.text);
    EXPECT_EQ(qe_option_getint(e.qe, r.key, r.getint_default), r.expected);
  }

  Entry id;
  qe_option_add(id.qe, DORV_KEY_ID, "0x10");
  EXPECT_EQ(qe_id_i(id.qe), 16);
  EXPECT_STREQ(qe_id_s(id.qe), "16");
  qe_option_add(id.qe, DORV_KEY_ID, "letters");
  EXPECT_EQ(qe_id_i(id.qe), 0);
  EXPECT_STREQ(qe_id_s(id.qe), "0");

  Entry del;
  qe_option_add(del.qe, DORV_KEY_DELTIME, "100");
  EXPECT_EQ(del->deltime, 100);
  EXPECT_EQ(qe_option_getint(del.qe, DORV_KEY_DELTIME, 0), 100);
  EXPECT_EQ(generic_count(del.qe, DORV_KEY_DELTIME, false), 1);
  qe_option_add(del.qe, DORV_KEY_DELTIME, "200");  // replaces, does not pile up
  EXPECT_EQ(generic_count(del.qe, DORV_KEY_DELTIME, false), 1);
  EXPECT_EQ(dorv_oh_getint(&del->oh, DORV_KEY_DELTIME, 0), 200);
  dorv_oh_saved(qe_generic_options(del.qe));
  qe_option_delete(del.qe, DORV_KEY_DELTIME);
  EXPECT_EQ(qe_option_getint(del.qe, DORV_KEY_DELTIME, 0), -1);
  EXPECT_EQ(generic_count(del.qe, DORV_KEY_DELTIME, true), 1);  // stored: marked, kept

  // Repeated generic keys accumulate, and a deleted stored one is reused.
  Entry rep;
  qe_option_add(rep.qe, DORV_KEY_EXTRA_DESTADDR, "1");
  qe_option_add(rep.qe, DORV_KEY_EXTRA_DESTADDR, "2");
  EXPECT_EQ(generic_count(rep.qe, DORV_KEY_EXTRA_DESTADDR, false), 2);
  dorv_oh_saved(qe_generic_options(rep.qe));
  qe_option_delete(rep.qe, DORV_KEY_EXTRA_DESTADDR);
  qe_option_add(rep.qe, DORV_KEY_EXTRA_DESTADDR, "3");
  EXPECT_EQ(rep->oh.noptions, 2);
  EXPECT_EQ(text(rep.qe, DORV_KEY_EXTRA_DESTADDR), "3");
  EXPECT_EQ(dorv_option_get0(&rep->oh, DORV_KEY_EXTRA_DESTADDR)->state, DORV_STATE_UPDATED);
}

TEST_F(Qe, UdhKeywords) {
  Entry bare;
  EXPECT_EQ(qe_option_getint(bare.qe, DORV_KEY_DESTPORT, 5), 5);  // no header: the default

  Entry e;
  qe_option_addint(e.qe, DORV_KEY_SOURCEPORT, 9200);
  ASSERT_NE(e->udh, nullptr);
  EXPECT_EQ(e->udh->flags, UDH_FLAG_FORCE_CONCAT);
  EXPECT_EQ(e->udh->concatref, -1);
  EXPECT_EQ(e->udh->concatmax, -1);
  EXPECT_EQ(e->udh->concatseq, -1);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_DESTPORT, 5), -1);  // the header exists
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_SOURCEPORT, 5), 9200);

  // A port deleted is unset: the generated header carries no port element for it.
  qe_option_addint(e.qe, DORV_KEY_DESTPORT, 2948);
  qe_option_delete(e.qe, DORV_KEY_DESTPORT);
  kyt::Vbuf bytes;
  udh_generate(e->udh, bytes.get());
  EXPECT_EQ(bytes.len(), 0) << "deleting a port wrote one";

  const unsigned char wap[] = {0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0};
  qe_option_add2(e.qe, DORV_KEY_UDH, reinterpret_cast<const char *>(wap), sizeof wap);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_DESTPORT, 0), 2948);
  qe_option_add2(e.qe, DORV_KEY_UDH, "\x09", 1);  // does not parse: no header left
  EXPECT_EQ(e->udh, nullptr);

  // qe_update_udh keeps the header's state for the stores.
  int consumed = 0;
  qe_update_udh(e.qe, wap, &consumed, sizeof wap, 0);
  EXPECT_EQ(consumed, 7);
  EXPECT_EQ(e->udh_state, DORV_STATE_NEW);
  e->udh_state = DORV_STATE_SAVED;
  qe_update_udh(e.qe, wap, &consumed, sizeof wap, 0);
  EXPECT_EQ(e->udh_state, DORV_STATE_UPDATED);
  EXPECT_EQ(e->udh_flags & QE_UDH_FLAG_PARSE_FAILED, 0);
  qe_update_udh(e.qe, wap, &consumed, 3, 0);  // longer than allowed
  EXPECT_EQ(e->udh, nullptr);
  EXPECT_EQ(e->udh_flags & QE_UDH_FLAG_PARSE_FAILED, QE_UDH_FLAG_PARSE_FAILED);
  qe_option_delete(e.qe, DORV_KEY_UDH);
  EXPECT_EQ(e->udh, nullptr);
}

TEST_F(Qe, MessageLenIsRefused) {
  kyt::test::LogFixture logs;
  log_capture();
  Entry e;
  qe_option_add(e.qe, DORV_KEY_MESSAGE, "hello");
  e->id_private = 5;
  std::snprintf(e->id_s, sizeof e->id_s, "5");
  const int before = e->oh.noptions;
  qe_option_add(e.qe, DORV_KEY_MESSAGELEN, "99");
  qe_option_addint(e.qe, DORV_KEY_MESSAGELEN, 98);
  qe_option_add0(e.qe, dorv_option_create_int(DORV_KEY_MESSAGELEN, 97));
  EXPECT_EQ(e->oh.noptions, before);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_MESSAGELEN, 0), 5);
  const std::vector<std::string> w = kyt::test::captured_texts();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "qe_option_add2: Trying to set message len to 99 on message 5\n");
  EXPECT_EQ(w[1], "qe_option_addint: Trying to set message len to 98 on message 5\n");
  EXPECT_EQ(w[2], "qe_option_add0: Trying to set message len to 97 on message 5\n");
}

TEST_F(Qe, ReadsAndReplaces) {
  Entry e;
  qe_option_add2(e.qe, DORV_KEY_MESSAGE, "a\0b", 3);
  int len = 0, flags = 0;
  const char *m = qe_get_message(e.qe, &len, &flags);
  EXPECT_EQ(std::string(m, len), std::string("a\0b", 3));
  EXPECT_EQ(flags & 1, 0);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_MESSAGELEN, 0), 3);
  qe_option_add(e.qe, DORV_KEY_MESSAGE_NOT_PERSISTED, "sent text");
  m = qe_get_message(e.qe, &len, &flags);
  EXPECT_EQ(std::string(m, len), "sent text");
  EXPECT_EQ(flags & 1, 1);
  EXPECT_EQ(text(e.qe, DORV_KEY_MESSAGE), "sent text");

  qe_set_message_from_hex(e.qe, "48690A", 6);
  qe_option_delete(e.qe, DORV_KEY_MESSAGE_NOT_PERSISTED);
  EXPECT_EQ(text(e.qe, DORV_KEY_MESSAGE), "Hi\n");

  // A 64-bit value reads back whole through the 64-bit getter.
  qe_option_addint64(e.qe, DORV_KEY_ORIGID, 5000000000LL);
  EXPECT_EQ(qe_option_getint64(e.qe, DORV_KEY_ORIGID, 0), 5000000000LL);
  EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_ORIGID, 0), INT_MAX);
  qe_option_replaceint(e.qe, DORV_KEY_ORIGID, 4);
  EXPECT_EQ(qe_option_getint64(e.qe, DORV_KEY_ORIGID, 0), 4);

  qe_option_addtime(e.qe, DORV_KEY_STARTSECS, 1000000);
  qe_option_addint(e.qe, DORV_KEY_VP, 3600);
  EXPECT_EQ(qe_expire_at(e.qe), 1003600);
  qe_option_addint(e.qe, DORV_KEY_VP, 0);
  EXPECT_EQ(qe_expire_at(e.qe), 0);

  qe_option_add_custom(e.qe, "colour", -1, "dark red", -1);
  const dorv_option_t *c = dorv_option_get0(&e->oh, DORV_CUSTOM_OPTION);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(kyt::view(c->vbuf), std::string_view("\x06"
                                                 "colourdark red",
                                                 15));
  qe_option_add_int_custom(e.qe, 300, "x", 1);
  EXPECT_EQ(generic_count(e.qe, DORV_CUSTOM_OPTION, false), 2);

  kyt::Vbuf empty;
  qe_option_set_vbuf(e.qe, DORV_KEY_ROUTE, empty.get());
  EXPECT_EQ(text(e.qe, DORV_KEY_ROUTE), "<none>");
  qe_option_replace(e.qe, DORV_KEY_ROUTE, "smsc1");
  qe_option_replace(e.qe, DORV_KEY_ROUTE, "smsc2");
  EXPECT_EQ(text(e.qe, DORV_KEY_ROUTE), "smsc2");
  qe_option_replace(e.qe, DORV_KEY_ROUTE, nullptr);
  EXPECT_EQ(text(e.qe, DORV_KEY_ROUTE), "<none>");
}

TEST_F(Qe, DeleteNonSystemKeepsTheServersOwn) {
  Entry e;
  qe_option_add(e.qe, DORV_KEY_DESTADDR, "123");
  qe_option_add(e.qe, DORV_KEY_SOURCEADDR, "456");
  qe_option_add(e.qe, DORV_KEY_CHARGE, "1");
  qe_option_add(e.qe, DORV_KEY_ROUTE, "r");    // system, cached
  qe_option_add(e.qe, DORV_KEY_SUBJECT, "s");  // not system, generic
  qe_option_add(e.qe, DORV_KEY_HEADER, "h");   // system, generic
  qe_option_add(e.qe, 230, "unknown");         // no keyword: not system
  qe_delete_nonsystem(e.qe);
  EXPECT_EQ(text(e.qe, DORV_KEY_DESTADDR), "<none>");
  EXPECT_EQ(text(e.qe, DORV_KEY_SOURCEADDR), "<none>");
  EXPECT_EQ(text(e.qe, DORV_KEY_CHARGE), "<none>");
  EXPECT_EQ(text(e.qe, DORV_KEY_ROUTE), "r");
  EXPECT_EQ(text(e.qe, DORV_KEY_SUBJECT), "<none>");
  EXPECT_EQ(text(e.qe, DORV_KEY_HEADER), "h");
  EXPECT_EQ(text(e.qe, 230), "<none>");
}

// The keys qe_foreach_option2 visits, in order.
std::vector<int> visited(QE *qe, int deleted) {
  std::vector<int> keys;
  qe_foreach_option2(
      qe,
      [](dorv_option_t *o, void *arg) {
        EXPECT_TRUE(o->key > 0);
        static_cast<std::vector<int> *>(arg)->push_back(o->key);
      },
      &keys, deleted);
  return keys;
}

TEST_F(Qe, RecordOrder) {
  Entry e;
  // Set in scrambled order: the record order does not depend on it.
  qe_option_add(e.qe, DORV_KEY_SUBJECT, "generic first");
  for (int key : {201, 192, 191, 135, 134, 133, 118, 113, 94, 93, 64, 61, 59, 42, 38, 36,
                  32,  28,  27,  25,  22,  19,  18,  16,  10, 9,  8,  5,  4,  3,  2}) {
    qe_option_addint(e.qe, key, 2);
  }
  qe_option_add(e.qe, DORV_KEY_XUSERNAME, "x");
  qe_option_add(e.qe, DORV_KEY_REMOTEIP, "127.0.0.1");
  qe_option_addint(e.qe, DORV_KEY_ENDSECS, 1700000000);
  qe_option_addint(e.qe, DORV_KEY_ENDMSECS, 0);
  qe_option_addint(e.qe, DORV_KEY_SOURCEPORT, 1);
  qe_option_addint(e.qe, DORV_KEY_DESTPORT, 2);
  qe_option_addint(e.qe, DORV_KEY_INSTANCE, 0);
  qe_option_add(e.qe, DORV_KEY_MESSAGE_NOT_PERSISTED, "never stored");
  qe_option_add(e.qe, DORV_KEY_ID, "42");
  EXPECT_EQ(visited(e.qe, 0), (std::vector<int>{1,   2,
                                                3,   4,
                                                5,   8,
                                                9,   10,
                                                14,  16,
                                                18,  19,
                                                22,  25,
                                                27,  28,
                                                32,  34,
                                                36,  38,
                                                42,  59,
                                                61,  64,
                                                93,  94,
                                                95,  96,
                                                113, 118,
                                                119, 133,
                                                134, 135,
                                                191, 192,
                                                201, DORV_KEY_SUBJECT,
                                                91}));
  EXPECT_EQ(visited(e.qe, 1), (std::vector<int>{}));

  // Not live: deleted options, PRIORITY other than 1 or 2, MESSAGEMODE and PDUSEQMAX not above 0,
  // empty buffers, no id, no header, unset end times; deleted stored generic options.
  Entry f;
  qe_option_add(f.qe, DORV_KEY_SUBJECT, "s");
  dorv_oh_saved(qe_generic_options(f.qe));
  qe_option_delete(f.qe, DORV_KEY_SUBJECT);
  EXPECT_EQ(visited(f.qe, 0), (std::vector<int>{25, 61, 118}));
  EXPECT_EQ(visited(f.qe, 1), (std::vector<int>{1,   2,   3,   4,   5,   8,   9,
                                                10,  14,  16,  18,  19,  22,  27,
                                                28,  32,  34,  36,  38,  42,  59,
                                                64,  93,  94,  95,  96,  113, 119,
                                                133, 134, 135, 191, 192, 201, DORV_KEY_SUBJECT}));

  dorv_oh_t copy;
  dorv_oh_init(&copy, 8);
  qe_copy_to_oh(e.qe, &copy);
  EXPECT_EQ(copy.noptions, 39);
  EXPECT_STREQ(dorv_oh_get(&copy, DORV_KEY_ID), "42");
  EXPECT_STREQ(dorv_oh_get(&copy, DORV_KEY_REMOTEIP), "127.0.0.1");
  dorv_oh_destroy(&copy);
}

// The visitor's state on the UDH option is the header's state afterwards.
TEST_F(Qe, RecordOrderKeepsTheUdhState) {
  Entry e;
  qe_option_addint(e.qe, DORV_KEY_DESTPORT, 80);
  qe_foreach_option(
      e.qe,
      [](dorv_option_t *o, void *) {
        if (o->key == DORV_KEY_UDH) dorv_option_setstate(o, DORV_STATE_SAVED);
      },
      nullptr);
  EXPECT_EQ(e->udh_state, DORV_STATE_SAVED);
}

// A visitor's state on a cached option is the option's state afterwards, and the setters then
// keep the stored-option rules: the same value leaves it SAVED, a new value makes it UPDATED, a
// deletion is seen by a visit of the deleted ones with the value it had.
TEST_F(Qe, RecordOrderKeepsCachedStates) {
  struct Row {
    int key;
    void (*set)(QE *, int key, int n);
    const char *why;
  };
  const Row rows[] = {
      {DORV_KEY_DESTADDR,
       [](QE *q, int k, int n) { qe_option_replace(q, k, std::to_string(4670 + n).c_str()); },
       "a text"},
      {DORV_KEY_DLR, [](QE *q, int k, int n) { qe_option_replaceint(q, k, n); }, "a number"},
      {DORV_KEY_STARTSECS, [](QE *q, int k, int n) { qe_option_replacetime(q, k, 1700000000 + n); },
       "a time"},
      {DORV_KEY_CHARGE_COST,
       [](QE *q, int k, int n) { qe_option_replace(q, k, std::string(60 + n, 'c').c_str()); },
       "a text too long for the entry's arena"},
  };
  auto state_of = [](QE *q, int key, int deleted) {
    struct Seen {
      int key;
      int state = 0;
      std::string text;
    } seen{key, 0, {}};
    qe_foreach_option2(
        q,
        [](dorv_option_t *o, void *arg) {
          auto s = static_cast<Seen *>(arg);
          if (o->key != s->key) return;
          s->state = o->state;
          s->text = dorv_option_get(o) ? dorv_option_get(o) : "<deleted>";
          if (!dorv_option_isdeleted(o)) dorv_option_setstate(o, DORV_STATE_SAVED);
        },
        &seen, deleted);
    return std::make_pair(seen.state, seen.text);
  };
  // The value as the cached option holds it, deleted or not.
  auto value_of = [](QE *q, int key) {
    dorv_option_t o;
    qe_cached_option_copy(q, key, &o);
    std::string v(kyt::view(o.vbuf));
    dorv_option_clear(&o);
    return v;
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    Entry e;
    r.set(e.qe, r.key, 1);
    const std::string first = value_of(e.qe, r.key);
    EXPECT_EQ(state_of(e.qe, r.key, 0).first, DORV_STATE_NEW);  // and now SAVED
    r.set(e.qe, r.key, 1);
    EXPECT_EQ(state_of(e.qe, r.key, 0).first, DORV_STATE_SAVED) << "the same value";
    r.set(e.qe, r.key, 2);
    EXPECT_EQ(state_of(e.qe, r.key, 0).first, DORV_STATE_UPDATED) << "a new value";
    qe_option_delete(e.qe, r.key);
    EXPECT_EQ(state_of(e.qe, r.key, 0).first, 0) << "not visited once deleted";
    const auto gone = state_of(e.qe, r.key, 1);
    EXPECT_EQ(gone.first, DORV_STATE_SAVED);
    EXPECT_EQ(gone.second, "<deleted>");
    dorv_option_t o;
    ASSERT_EQ(qe_cached_option_copy(e.qe, r.key, &o), 0);
    EXPECT_TRUE(dorv_option_isdeleted(&o));
    dorv_option_clear(&o);
    const std::string kept = value_of(e.qe, r.key);
    EXPECT_NE(kept, first);
    r.set(e.qe, r.key, 2);
    EXPECT_EQ(value_of(e.qe, r.key), kept) << "the deleted value was the last one";
  }
}

// Whether the entry was written before is read in place; it says what a walk of option objects
// says, for every place an attribute lives in and the walk's own rules of what is live.
TEST_F(Qe, PastNewIsWhatTheWalkSees) {
  // Marks the option of `key` as a store's write does.
  auto save = [](QE *q, int key) {
    qe_foreach_option(
        q,
        [](dorv_option_t *o, void *arg) {
          if (o->key == *static_cast<int *>(arg)) dorv_option_setstate(o, DORV_STATE_SAVED);
        },
        &key);
  };
  auto walked = [](QE *q) {
    bool any = false;
    qe_foreach_option(
        q,
        [](dorv_option_t *o, void *arg) {
          if (o->state != DORV_STATE_NEW) *static_cast<bool *>(arg) = true;
        },
        &any);
    return any;
  };
  struct Row {
    const char *why;
    std::function<void(QE *)> make;
    bool past;
  };
  const std::function<void(QE *)> some = [](QE *q) {
    qe_option_add(q, DORV_KEY_DESTADDR, "4670");
    qe_option_add(q, DORV_KEY_MESSAGEIDIN, "abc");
    qe_option_addint(q, DORV_KEY_DESTPORT, 80);
  };
  const Row rows[] = {
      {"nothing written", some, false},
      {"a cached option written",
       [&](QE *q) {
         some(q);
         save(q, DORV_KEY_DESTADDR);
       },
       true},
      {"a generic option written",
       [&](QE *q) {
         some(q);
         save(q, DORV_KEY_MESSAGEIDIN);
       },
       true},
      {"the UDH written",
       [&](QE *q) {
         some(q);
         save(q, DORV_KEY_UDH);
       },
       true},
      {"written, then deleted",
       [&](QE *q) {
         some(q);
         save(q, DORV_KEY_MESSAGEIDIN);
         save(q, DORV_KEY_DESTADDR);
         qe_option_delete(q, DORV_KEY_MESSAGEIDIN);
         qe_option_delete(q, DORV_KEY_DESTADDR);
       },
       false},
      {"a UDH state without a UDH",
       [](QE *q) {
         qe_option_add(q, DORV_KEY_DESTADDR, "4670");
         q->udh_state = DORV_STATE_SAVED;
       },
       false},
      {"PRIORITY written, then 0, which the walk leaves out",
       [&](QE *q) {
         qe_option_replaceint(q, DORV_KEY_PRIORITY, 1);
         save(q, DORV_KEY_PRIORITY);
         qe_option_replaceint(q, DORV_KEY_PRIORITY, 0);
       },
       false},
      {"read back from a stored record",
       [&](QE *q) {
         Entry written;
         some(written.qe);
         save(written.qe, DORV_KEY_MESSAGEIDIN);
         kyt::Vbuf record;
         storage_pack_qe(record.get(), written.qe);
         ASSERT_EQ(qe_unpack_options(q, record.data() + 4, record.len() - 4), 0);
         ASSERT_EQ(text(q, DORV_KEY_MESSAGEIDIN), "abc");
       },
       false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    Entry e;
    r.make(e.qe);
    EXPECT_EQ(walked(e.qe), r.past) << "the row itself";
    EXPECT_EQ(qe_any_option_past_new(e.qe), r.past ? 1 : 0);
  }
}

// A look for a generic key skips the walk of the set when the entry's summary of its keys says
// the key is not there; every change of the set, whichever way it comes, shows in later looks.
TEST_F(Qe, GenericLooksSeeEveryChangeOfTheSet) {
  // Generic keys, two of them sharing a bit of the summary (keys 47 apart).
  std::vector<int> keys;
  for (int k = 1; k < 250 && keys.size() < 4; k++) {
    if (qe_option_place(k) == QE_PLACE_GENERIC && qe_option_place(k + 47) == QE_PLACE_GENERIC &&
        k != DORV_KEY_MESSAGEIDIN && k + 47 != DORV_KEY_MESSAGEIDIN && k != DORV_CUSTOM_OPTION &&
        k + 47 != DORV_CUSTOM_OPTION) {
      keys.push_back(k);
    }
  }
  ASSERT_GE(keys.size(), 4u);
  const int x = keys[0], twin = keys[0] + 47, y = keys[1], z = keys[2], w = keys[3];
  Entry e;
  qe_option_add(e.qe, x, "x");
  EXPECT_EQ(qe_option_get(e.qe, y), nullptr);
  EXPECT_EQ(qe_option_get(e.qe, twin), nullptr) << "a key sharing x's bit, not there";
  qe_option_add(e.qe, y, "y");
  EXPECT_EQ(text(e.qe, y), "y");
  // Removed, and another added in its place with no look between: the set's size is what it
  // was at the last look.
  qe_option_delete(e.qe, x);
  qe_option_add(e.qe, z, "z");
  EXPECT_EQ(text(e.qe, z), "z");
  EXPECT_EQ(qe_option_get(e.qe, x), nullptr);
  EXPECT_EQ(qe_option_getint(e.qe, z, -1), -1) << "a text, not a number";
  // Through the set itself, taken again after the look between.
  dorv_option_add(qe_generic_options(e.qe), x, "7");
  EXPECT_EQ(qe_option_getint(e.qe, x, 0), 7);
  dorv_option_delete(qe_generic_options(e.qe), y);
  dorv_option_add(qe_generic_options(e.qe), w, "w");
  EXPECT_EQ(text(e.qe, w), "w");
  EXPECT_EQ(qe_option_get(e.qe, y), nullptr);
  dorv_option_add(qe_generic_options(e.qe), twin, "t");
  EXPECT_EQ(text(e.qe, twin), "t");
  // A copy, and an entry read back from its record, answer as the original.
  Entry copy(qe_duplicate(e.qe));
  qe_option_add(copy.qe, y, "y2");
  EXPECT_EQ(text(copy.qe, y), "y2");
  EXPECT_EQ(qe_option_get(e.qe, y), nullptr) << "the original's set is its own";
  kyt::Vbuf record;
  storage_pack_qe(record.get(), e.qe);
  Entry back;
  ASSERT_EQ(qe_unpack_options(back.qe, record.data() + 4, record.len() - 4), 0);
  for (int k : {x, twin, z, w}) EXPECT_EQ(text(back.qe, k), text(e.qe, k)) << k;
  EXPECT_EQ(qe_option_get(back.qe, y), nullptr);
  qe_option_add(back.qe, y, "y3");
  EXPECT_EQ(text(back.qe, y), "y3");
}

// A text read from an entry stays valid until that attribute changes, however the others
// change (short texts share one allocation per entry, long ones have their own); a text set from
// a part of itself, and a copy's texts, are whole.
TEST_F(Qe, TextsStayValidWhileOthersChange) {
  Entry e;
  const std::string message(200, 'm');
  const std::pair<int, std::string> held[] = {
      {DORV_KEY_SOURCEADDR, "46700000001"},
      {DORV_KEY_MESSAGE, message},
      {DORV_KEY_REMOTEIP, "192.0.2.10"},
      {DORV_KEY_XUSERNAME, "smppclient1"},
  };
  for (const auto &[key, value] : held) qe_option_add(e.qe, key, value.c_str());
  std::vector<const char *> pointers;
  for (const auto &[key, value] : held) pointers.push_back(qe_option_get(e.qe, key));
  // Others set, replaced (the last text in the shared area first), grown past what is shared.
  for (int round = 0; round < 40; round++) {
    qe_option_replace(e.qe, DORV_KEY_ROUTE,
                      std::string(static_cast<size_t>(round % 9 + 1), 'r').c_str());
    qe_option_replace(e.qe, DORV_KEY_SMSCID, std::to_string(round * 7919).c_str());
    qe_option_replace(e.qe, DORV_KEY_USERNAME,
                      std::string(static_cast<size_t>(round), 'u').c_str());
  }
  for (size_t i = 0; i < std::size(held); i++) {
    EXPECT_EQ(std::string(pointers[i]), held[i].second) << held[i].first;
  }
  EXPECT_EQ(text(e.qe, DORV_KEY_ROUTE), std::string(39 % 9 + 1, 'r'));
  EXPECT_EQ(text(e.qe, DORV_KEY_SMSCID), std::to_string(39 * 7919));
  EXPECT_EQ(text(e.qe, DORV_KEY_USERNAME), std::string(39, 'u'));

  int len = 0;
  const char *dest = "4670123456789";
  qe_option_add(e.qe, DORV_KEY_DESTADDR, dest);
  const char *own = qe_option_get2(e.qe, DORV_KEY_DESTADDR, &len);
  qe_option_replace2(e.qe, DORV_KEY_DESTADDR, own + 3, len - 3);
  EXPECT_EQ(text(e.qe, DORV_KEY_DESTADDR), "0123456789");
  own = qe_option_get2(e.qe, DORV_KEY_MESSAGE, &len);
  qe_option_replace2(e.qe, DORV_KEY_MESSAGE, own + 150, len - 150);
  EXPECT_EQ(text(e.qe, DORV_KEY_MESSAGE), std::string(50, 'm'));

  Entry copy(qe_duplicate(e.qe));
  qe_option_replace(e.qe, DORV_KEY_DESTADDR, "1");
  qe_option_replace(e.qe, DORV_KEY_XUSERNAME, "other");
  EXPECT_EQ(text(copy.qe, DORV_KEY_DESTADDR), "0123456789");
  EXPECT_EQ(text(copy.qe, DORV_KEY_XUSERNAME), "smppclient1");
  EXPECT_EQ(text(copy.qe, DORV_KEY_USERNAME), std::string(39, 'u'));
  EXPECT_EQ(text(copy.qe, DORV_KEY_MESSAGE), std::string(50, 'm'));
}

// Values that do not fit a cached option's 4 bytes (numbers beyond 32 bits, texts too long for
// the shared area, more of them than the entry has room for inline) and long text ids keep
// their values through reads, narrower values set over them, copies, a visitor's changes and a
// stored record.
TEST_F(Qe, WideValuesAndLongIdsKeepTheirValues) {
  const int64_t big = (int64_t{1} << 40) + 7;
  const struct {
    int key;
    int64_t number;     // for the numbers
    size_t text_bytes;  // for the texts: that many bytes of the key's letter
  } wide[] = {
      {DORV_KEY_VP, big, 0},         {DORV_KEY_STARTSECS, -(int64_t{1} << 35), 0},
      {DORV_KEY_DLR, INT64_MIN, 0},  {DORV_KEY_MESSAGE, 0, 300},
      {DORV_KEY_SOURCEADDR, 0, 130},
  };
  auto text_of = [](int key, size_t n) {
    return std::string(n, static_cast<char>('a' + key % 26));
  };
  const QE *loaded_qe = nullptr;
  auto check = [&](const QE *qe, const char *what) {
    for (const auto &w : wide) {
      if (w.text_bytes) {
        EXPECT_EQ(text(qe, w.key), text_of(w.key, w.text_bytes)) << what << " key " << w.key;
      } else {
        // A record's cached numbers other than STARTSECS load as ints.
        const bool as_int = qe == loaded_qe && w.key != DORV_KEY_STARTSECS;
        EXPECT_EQ(qe_option_getint64(qe, w.key, 0),
                  as_int ? std::clamp<int64_t>(w.number, INT_MIN, INT_MAX) : w.number)
            << what << " key " << w.key;
      }
    }
  };
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string &id : {std::string(23, '7'), std::string(24, '8'), uuid}) {
    Entry e;
    qe_set_id_text(e.qe, id.c_str(), static_cast<int>(id.size()));
    for (const auto &w : wide) {
      if (w.text_bytes) {
        qe_option_add(e.qe, w.key, text_of(w.key, w.text_bytes).c_str());
      } else if (w.key == DORV_KEY_STARTSECS) {
        qe_option_addtime(e.qe, w.key, static_cast<time_t>(w.number));
      } else {
        qe_option_replaceint64(e.qe, w.key, w.number);
      }
    }
    qe_option_add(e.qe, DORV_KEY_DESTADDR, "46701234567");
    EXPECT_EQ(std::string(qe_id_s(e.qe)), id);
    EXPECT_EQ(text(e.qe, DORV_KEY_ID), id);
    check(e.qe, "set");

    Entry copy(qe_duplicate(e.qe));
    check(copy.qe, "copy");
    EXPECT_EQ(std::string(qe_id_s(copy.qe)), "");

    kyt::Vbuf record;
    vbuf_appendbyte(record.get(), '\0');
    storage_pack_qe(record.get(), e.qe);
    Entry loaded(qe_db_unpack_qe(record.data(), record.len(), 1000, nullptr));
    ASSERT_NE(loaded.qe, nullptr);
    loaded_qe = loaded.qe;
    check(loaded.qe, "loaded");
    EXPECT_EQ(text(loaded.qe, DORV_KEY_DESTADDR), "46701234567");

    // Narrow values over the wide ones give their room back; wide ones set again find room.
    for (int round = 0; round < 3; round++) {
      for (const auto &w : wide) qe_option_replaceint(e.qe, w.key, round);
      for (const auto &w : wide) EXPECT_EQ(qe_option_getint(e.qe, w.key, -1), round) << w.key;
      for (const auto &w : wide) qe_option_replaceint64(e.qe, w.key, big + w.key);
      for (const auto &w : wide) EXPECT_EQ(qe_option_getint64(e.qe, w.key, 0), big + w.key);
    }
    // A visitor that gives numbers texts and texts numbers.
    qe_foreach_option(
        e.qe,
        [](dorv_option_t *o, void *) {
          if (o->key == DORV_KEY_VP) dorv_option_setstring(o, "77", 2);
          if (o->key == DORV_KEY_MESSAGE) dorv_option_setint(o, 5);
        },
        nullptr);
    EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_VP, 0), 77);
    EXPECT_EQ(qe_option_getint(e.qe, DORV_KEY_MESSAGE, 0), 5);
    EXPECT_EQ(qe_option_getint64(e.qe, DORV_KEY_DLR, 0), big + DORV_KEY_DLR);
    qe_set_id(e.qe, 42, "42");
    EXPECT_EQ(std::string(qe_id_s(e.qe)), "42");
    EXPECT_EQ(std::string(qe_id_s(copy.qe)), "");
  }
}

// The five rules written out independently of the comparison.
auto order_key(const QE *q) {
  return std::make_tuple(qe_option_getint(q, DORV_KEY_QPRIORITY, 3), q->holduntil.tv_sec,
                         q->holduntil.tv_usec, q->retry_offset, q->id_private);
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

TEST_F(Qe, QueueOrderIsAStrictWeakOrder) {
  std::mt19937 rng(14);
  for (int round = 0; round < 20; round++) {
    std::vector<QE *> qes;
    std::set<int64_t> ids;
    for (int i = 0; i < 40; i++) {
      QE *q = qe_create_at2(100 + rng() % 3, rng() % 2 * 500);
      qe_option_addint(q, DORV_KEY_QPRIORITY, 1 + static_cast<int>(rng() % 3));
      q->retry_offset = rng() % 3;
      int64_t id;
      do id = 1 + rng() % 1000;
      while (!ids.insert(id).second);
      q->id_private = id;
      qes.push_back(q);
    }
    for (QE *a : qes) {
      EXPECT_EQ(queuecompare(a, a), 0);
      for (QE *b : qes) {
        const int ab = sign(queuecompare(a, b));
        EXPECT_EQ(ab, -sign(queuecompare(b, a)));
        const auto ka = order_key(a), kb = order_key(b);
        EXPECT_EQ(ab, ka < kb ? -1 : kb < ka ? 1 : 0);
        for (QE *c : {qes[0], qes[17], qes[39]}) {
          if (ab < 0 && queuecompare(b, c) < 0) {
            EXPECT_LT(queuecompare(a, c), 0);
          }
        }
      }
    }
    for (QE *q : qes) qe_free0(q);
  }

  // Equal numeric ids are one entry; reloaded text ids without a number stay apart.
  Entry a, b;
  a->id_private = b->id_private = 9;
  qe_option_addint(a.qe, DORV_KEY_QPRIORITY, 1);
  EXPECT_EQ(queuecompare(a.qe, b.qe), 0);
  Entry u1, u2;
  qe_set_id_text(u1.qe, "6f1c2a5e-0000-4000-8000-000000000001", 36);
  qe_set_id_text(u2.qe, "6f1c2a5e-0000-4000-8000-000000000002", 36);
  EXPECT_EQ(qe_id_i(u1.qe), 0);
  EXPECT_STREQ(qe_id_s(u1.qe), "6f1c2a5e-0000-4000-8000-000000000001");
  EXPECT_LT(queuecompare(u1.qe, u2.qe), 0);
  EXPECT_GT(queuecompare(u2.qe, u1.qe), 0);
  qe_set_id_text(u2.qe, "3000000000000017", 16);
  EXPECT_EQ(qe_id_i(u2.qe), 3000000000000017LL);
}

TEST_F(Qe, FreeRemovesOnlyStoredEntries) {
  kyt::test::QeStore store;
  ASSERT_TRUE(store.opened());
  // Each entry has a record; only the marks say whether freeing it removes the record.
  QE *plain = qe_create();
  QE *stored = qe_create();
  QE *kept = qe_create();
  int n = 0;
  for (QE *q : {plain, stored, kept}) {
    ++n;
    qe_set_id(q, n, std::to_string(n).c_str());
    ASSERT_EQ(qe_db_save(nullptr, q, nullptr), 0);
  }
  plain->flags = 0;
  qe_free(plain);
  qe_free(stored);
  qe_free2(kept, 0);
  EXPECT_EQ(store.ids(), (std::set<std::string>{"1", "3"}));
}

// A sent operation or an instance slot holds its own reference: finishing removes the record at
// once, the memory stays readable until the last holder lets go, and a second finishing is inert.
TEST_F(Qe, ReferencesKeepAFinishedEntryReadable) {
  kyt::test::QeStore store;
  ASSERT_TRUE(store.opened());
  QE *qe = qe_create();
  qe_set_id(qe, 5, "5");
  qe_option_add(qe, DORV_KEY_DESTADDR, "4670");
  ASSERT_EQ(qe_db_save(nullptr, qe, nullptr), 0);
  qe_ref(qe);
  qe_ref(qe);
  EXPECT_EQ(qe_is_finished(qe), 0);
  qe_free(qe);
  EXPECT_EQ(qe_is_finished(qe), 1);
  EXPECT_TRUE(store.ids().empty());
  EXPECT_EQ(text(qe, DORV_KEY_DESTADDR), "4670");
  qe_free(qe);  // finished already: must not drop a holder's reference
  qe_free0(qe);
  qe_unref(qe);
  EXPECT_EQ(text(qe, DORV_KEY_DESTADDR), "4670");
  // A copy of a shared entry is a fresh one with its own single owner, and no instance lists an
  // operation of it yet.
  qe_count_sent_record(qe, 2);
  QE *copy = qe_duplicate(qe);
  EXPECT_EQ(qe_is_finished(copy), 0);
  EXPECT_EQ(qe_sent_records(copy), 0);
  EXPECT_EQ(qe_sent_records(qe), 2);
  qe_count_sent_record(qe, -2);
  qe_free0(copy);
  qe_unref(qe);  // the last: ASan reports a leak or a second free
}

// The fields few entries use live in a block made on first use: an SMS rebuilt from its record
// and read the way the send path reads it has none, its copies neither; threads racing to make
// the block get one and the same (ASan reports a lost one as a leak); the block's objects go with
// the entry, the operation through its own free function.
TEST_F(Qe, RareFieldsComeOnDemand) {
  Entry sms;
  qe_set_id(sms.qe, 7, "7");
  qe_option_add(sms.qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(sms.qe, DORV_KEY_MESSAGE, "Your code is 123456. It expires in 5 min");
  qe_option_add(sms.qe, DORV_KEY_SERVICETYPE, "CMT");
  kyt::Vbuf record;
  vbuf_appendbyte(record.get(), '\0');
  storage_pack_qe(record.get(), sms.qe);
  Entry loaded(qe_db_unpack_qe(record.data(), record.len(), 1000, nullptr));
  ASSERT_NE(loaded.qe, nullptr);
  EXPECT_EQ(qe_url(loaded.qe), nullptr);
  EXPECT_EQ(qe_mms(loaded.qe), nullptr);
  EXPECT_EQ(qe_op(loaded.qe), nullptr);
  EXPECT_EQ(qe_merged_parts(loaded.qe), nullptr);
  EXPECT_EQ(qe_fetched_for(loaded.qe), nullptr);
  EXPECT_EQ(qe_profiling(loaded.qe), nullptr);
  EXPECT_EQ(loaded->rare, nullptr) << "reading never makes the block";
  Entry copy(qe_duplicate(loaded.qe));
  EXPECT_EQ(copy->rare, nullptr);
  EXPECT_NE(copy->lock, loaded->lock);
  mutex_lock(copy->lock);  // each entry's lock is its own and works
  mutex_lock(loaded->lock);
  mutex_unlock(loaded->lock);
  mutex_unlock(copy->lock);

  std::vector<std::thread> threads;
  std::vector<qe_rare_t *> seen(4);
  for (size_t i = 0; i < seen.size(); i++) {
    threads.emplace_back([&, i] { seen[i] = qe_rare(loaded.qe); });
  }
  for (auto &t : threads) t.join();
  for (qe_rare_t *r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(qe_rare(loaded.qe), seen[0]);

  static int freed;
  freed = 0;
  qe_rare_t *r = seen[0];
  r->op = xstrdup("operation");
  r->op_dup = [](const void *p) -> void * { return xstrdup(static_cast<const char *>(p)); };
  r->op_free = [](void *p) {
    freed++;
    ovk_free(p);
  };
  r->fetched_for = xstrdup("smsc1");
  r->merged_parts = pbuf_create(2, 0, ovk_free);
  pbuf_append(r->merged_parts, xstrdup("part"));
  {
    Entry dup(qe_duplicate(loaded.qe));
    ASSERT_NE(qe_op(dup.qe), nullptr);
    EXPECT_NE(qe_op(dup.qe), r->op);
    EXPECT_STREQ(static_cast<char *>(qe_op(dup.qe)), "operation");
    EXPECT_EQ(qe_fetched_for(dup.qe), nullptr) << "what the original owns alone stays with it";
    EXPECT_EQ(qe_merged_parts(dup.qe), nullptr);
  }
  EXPECT_EQ(freed, 1) << "the copy's operation goes through its free function";
  EXPECT_STREQ(qe_fetched_for(loaded.qe), "smsc1");
}

// Holders on other threads drop their references while the owner finishes: exactly one frees.
TEST_F(Qe, LastReferenceFreesOnceAcrossThreads) {
  for (int round = 0; round < 50; round++) {
    QE *qe = qe_create();
    constexpr int kHolders = 4;
    for (int i = 0; i < kHolders; i++) qe_ref(qe);
    std::vector<std::thread> threads;
    for (int i = 0; i < kHolders; i++) {
      threads.emplace_back([qe] {
        mutex_lock(qe->lock);
        qe->tries++;  // a holder's write, seen by whoever frees
        const int finished = qe_is_finished(qe);
        mutex_unlock(qe->lock);
        (void)finished;
        qe_unref(qe);
      });
    }
    qe_free(qe);
    for (auto &t : threads) t.join();
  }
}

TEST_F(Qe, XmlRecordParsesWithAnIndependentReader) {
  kyt::test::TempDir dir;
  const std::string path = dir.file("kyt.xml");
  FILE *fp = std::fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fputs("<kyt>\n", fp);
  Entry e;
  qe_option_add(e.qe, DORV_KEY_ID, "77");
  qe_option_add(e.qe, DORV_KEY_DESTADDR, "4670<&>\"'");
  qe_option_add2(e.qe, DORV_KEY_MESSAGE, "\x01\x02 binary", 9);
  qe_option_add_custom(e.qe, "tag", -1, "a b", -1);          // length byte 3
  qe_option_add2(e.qe, DORV_KEY_SUBJECT, "bell\x07", 5);     // a control byte
  qe_option_add2(e.qe, DORV_KEY_NOTE, "tab\tlf\ncr\r", 10);  // allowed in XML
  qe_option_add(e.qe, 230, "numbered");
  e->tries = 2;
  queue_printxml(fp, e.qe);
  std::fputs("</kyt>\n", fp);
  std::fclose(fp);

  const kyt::test::ProcessResult r = kyt::test::run_process({"xmllint", "--noout", path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string xml = kyt::test::read_file(path);
  EXPECT_NE(xml.find(" <id>77</id>\n"), std::string::npos);
  EXPECT_NE(xml.find(" <destaddr>4670&lt;&amp;&gt;&quot;&apos;</destaddr>\n"), std::string::npos);
  EXPECT_NE(xml.find(" <message encoding='hex'>01022062696E617279</message>\n"), std::string::npos);
  EXPECT_NE(xml.find(" <custom_option encoding='hex'>03746167612062</custom_option>\n"),
            std::string::npos);
  EXPECT_NE(xml.find(" <subject encoding='hex'>62656C6C07</subject>\n"), std::string::npos);
  EXPECT_NE(xml.find(" <num_230>numbered</num_230>\n"), std::string::npos);
  EXPECT_NE(xml.find(" <holduntil>1000</holduntil>\n <tries>2</tries>\n</qe>\n"),
            std::string::npos);
}

TEST_F(Qe, SideRecords) {
  qeinfo_t *qi = qeinfo_create();
  Entry e;
  qe_option_addtime(e.qe, DORV_KEY_STARTSECS, 1234);
  qe_option_add(e.qe, DORV_KEY_USERNAME, "user");
  qeinfo_update(qi, DORV_STATUS_DELIVERED, e.qe);
  EXPECT_EQ(qi->startsecs, 1234);
  EXPECT_EQ(kyt::view(qi->username), "user");
  qe_option_add(e.qe, DORV_KEY_XUSERNAME, "xuser");
  qe_option_addtime(e.qe, DORV_KEY_STARTSECS, 99);
  qeinfo_update(qi, DORV_STATUS_FAILED, e.qe);
  EXPECT_EQ(qi->status, DORV_STATUS_FAILED);
  EXPECT_EQ(qi->startsecs, 1234);  // the first start stays
  EXPECT_EQ(kyt::view(qi->username), "xuser");
  Entry anonymous;
  qeinfo_update(qi, DORV_STATUS_EXPIRED, anonymous.qe);
  EXPECT_EQ(kyt::view(qi->username), "xuser");
  qeinfo_free(qi);

  EXPECT_LT(qeinfo_compare("9", 1, "10", 2), 0);  // shorter first: decimal ids in number order
  EXPECT_LT(qeinfo_compare("10", 2, "11", 2), 0);
  EXPECT_EQ(qeinfo_compare("11", 2, "11", 2), 0);

  message_t *m = message_create();
  EXPECT_EQ(m->vp, INT_MIN);
  EXPECT_EQ(m->destport, -1);
  EXPECT_EQ(m->concatsmsref, -1);
  EXPECT_EQ(m->sourceaddr_ton, -1);
  vbuf_append(&m->message, "a text longer than the inline area of a buffer");
  m->id = xstrdup("1");
  dorv_option_add(&m->oh, 2, "x");
  message_free_ptr(&m);
  EXPECT_EQ(m, nullptr);

  dlrinfo_t *d = dlrinfo_create();
  EXPECT_EQ(d->bufferedstatus, -1);
  EXPECT_EQ(d->network_error, -1);
  EXPECT_EQ(d->npdus, -1);
  vbuf_append(&d->part_id, "a part id longer than the inline area");
  d->proxydata = kyt::test::counted_record();
  const int released = kyt::test::released_records;
  dlrinfo_free_ptr(&d);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(kyt::test::released_records - released, 1) << "the record goes with the report";

  address_t *a = address_create();
  EXPECT_EQ(a->addrtype, DORV_ADDRTYPE_PN);
  EXPECT_EQ(a->msgtype, -1);
  address_free(a);

  EXPECT_TRUE(qe_statusok(DORV_STATUS_DELIVERED));
  EXPECT_TRUE(qe_statusok(DORV_STATUS_RELAYED));
  EXPECT_FALSE(qe_statusok(DORV_STATUS_FAILED));
}

}  // namespace
