// Services on whole entries: copies, data coding both ways, the block handed to external programs,
// queues.dat and the emptying of queues at shutdown, end times and alphanumeric addresses.
#include "connector/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorqueue.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/qecoding.h"
#include "foundation/charset.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "message/dirinfo.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/completionrecord.h"
#include "support/logfixture.h"
#include "support/process.h"
#include "support/qestore.h"
#include "support/tempdir.h"

namespace {

// Services that take a connector need its thread view, so tests build an Instance and ask it for
// view(). Entries and connectors live in process-wide state, which TearDown empties so that one
// test leaves nothing for the next.
class QueueServices : public ::testing::Test {
 protected:
  // As a member, the store is constructed before SetUp and destroyed after TearDown, so it still
  // exists while the flushes below run.
  kyt::test::QeStore store;
  void SetUp() override {
    list_register_defaults();
    dorv_init_options();
    ASSERT_TRUE(store.opened());
  }
  // Order matters: the orphans and connectors, which can still hold entries and options, go first,
  // and the option tables are shut down last. The 0 drops orphans without saving them.
  void TearDown() override {
    orphans_flush(0);
    connectors_clear();
    dorv_options_shutdown();
  }

  // A registered connector with one instance and the instance's thread view.
  struct Instance {
    connector_t *c;
    connectorchild_t *cc;
    // Stays null until view() is called; QueuesFile never calls it, so the destructor then hands
    // null to connectorthread_free.
    connectorthread_t *ct = nullptr;
    Instance(const char *name, protocol_t protocol) {
      c = connector_create(name);
      connector_set_protocol(c, protocol, 0);
      connector_add(c);
      cc = connectorchild_create(c, 0);
    }
    // The thread view goes before the instance it was created from. The connector itself stays
    // registered until connectors_clear in TearDown.
    ~Instance() {
      connectorthread_free(ct);
      connectorchild_destroy(cc);
    }
    // The thread view after the flag words are set.
    connectorthread_t *view() {
      // The old view is dropped and a new one built, so changes to the connector since the last
      // call are picked up. A pointer from an earlier call is dead after this one.
      connectorthread_free(ct);
      ct = connectorthread_create(cc, 2);
      ct_update(ct);
      return ct;
    }
  };
};

std::string text(const QE *qe, int key) {
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t ? std::string(t, static_cast<size_t>(len)) : "<none>";
}

void *dup_op(const void *p) { return xstrdup(static_cast<const char *>(p)); }

TEST_F(QueueServices, DuplicateOwnsItsOwnParts) {
  // Two rounds with the same entry: in one the copy is freed first, in the other the original. A
  // part shared by both would be touched after its release in one of them.
  for (bool copy_first : {true, false}) {
    QE *qe = qe_create_at2(50, 7);
    qe_set_id(qe, 11, "11");
    // The two STORED flags tie the entry to its record and must not reach the copy; the other two
    // must. That is why the expected flags of the copy are just NEVER_STORE and PROXY.
    qe->flags = QE_FLAG_STORED_LEVELDB | QE_FLAG_STORED_TC | QE_FLAG_NEVER_STORE | QE_FLAG_PROXY;
    qe->tries = 3;
    qe->retry_offset = 9;
    qe_option_add(qe, DORV_KEY_DESTADDR, "4670000000000000000000000");  // on the heap
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "gone");
    qe_option_delete(qe, DORV_KEY_SOURCEADDR);
    qe_option_add(qe, DORV_KEY_SUBJECT, "a subject long enough for the heap");
    qe_option_add(qe, DORV_KEY_NOTE, "stored note");
    // Marks the subject and the note as saved. This has to come before the deletion below, because
    // a saved option is kept with a deleted mark, while the unsaved SOURCEADDR above simply goes.
    dorv_oh_saved(qe_generic_options(qe));
    qe_option_delete(qe, DORV_KEY_NOTE);  // stored: stays, marked deleted
    qe_option_addint(qe, DORV_KEY_CONCATSMSREF, 5);
    // Set by hand so that the reset is visible: the copy must come out as DORV_STATE_NEW, since
    // nothing of it has been written yet.
    qe->udh_state = DORV_STATE_SAVED;
    qe_option_add(qe, DORV_KEY_REMOTEIP, "192.0.2.10 with a long text");
    qe_rare(qe)->op = xstrdup("operation");
    qe_rare(qe)->op_dup = dup_op;
    qe->parts = pbuf_create(2, 0, nullptr);
    pbuf_append(qe->parts, xstrdup("part"));
    qe_rare(qe)->fetched_for = xstrdup("smsc1");
    // The unary plus turns the lambda into a plain function pointer, which can be stored in both
    // responses and compared with the copy's hooks afterwards.
    const qe_post_response_t hook = +[](connectorchild_s *, QE *, int) {};
    qe->post_response = {hook, kyt::test::counted_record()};
    qe->dlr_post_response = {hook, kyt::test::counted_record()};
    // The counter runs across both rounds, so its value is noted here and the check at the end of
    // the round looks at the difference.
    const int released = kyt::test::released_records;
    kyt::Vbuf record;
    // Puts the record with id 11 into the store. Freeing the original is later expected to remove
    // it, freeing the copy is not.
    ASSERT_EQ(qe_leveldb_save(nullptr, qe, record.get()), 0);

    QE *copy = qe_duplicate(qe);
    EXPECT_STREQ(qe_id_s(copy), "");
    EXPECT_EQ(qe_id_i(copy), 0);
    EXPECT_EQ(copy->flags, QE_FLAG_NEVER_STORE | QE_FLAG_PROXY);
    EXPECT_EQ(copy->tries, 3);
    EXPECT_EQ(copy->retry_offset, 9);
    EXPECT_EQ(copy->holduntil.tv_sec, 50);
    EXPECT_EQ(text(copy, DORV_KEY_DESTADDR), "4670000000000000000000000");
    EXPECT_EQ(text(copy, DORV_KEY_SOURCEADDR), "<none>");
    // The cached option is read through a copy of its own, which is cleared again once its state
    // has been checked.
    dorv_option_t dest;
    qe_cached_option_copy(copy, DORV_KEY_DESTADDR, &dest);
    EXPECT_EQ(dest.state, DORV_STATE_NEW);
    dorv_option_clear(&dest);
    EXPECT_EQ(text(copy, DORV_KEY_REMOTEIP), "192.0.2.10 with a long text");
    EXPECT_NE(copy->udh, qe->udh);
    EXPECT_EQ(qe_option_getint(copy, DORV_KEY_CONCATSMSREF, 0), 5);
    EXPECT_EQ(copy->udh_state, DORV_STATE_NEW);
    EXPECT_NE(copy->oh.options, qe->oh.options);
    // Only the subject counts here. The address, the remote IP and the concatenation reference
    // were checked above and are not held in this array.
    ASSERT_EQ(copy->oh.noptions, 1);  // the deleted stored note is not copied
    EXPECT_EQ(copy->oh.options[0]->key, DORV_KEY_SUBJECT);
    EXPECT_EQ(copy->oh.options[0]->state, DORV_STATE_NEW);
    EXPECT_NE(copy->lock, qe->lock);
    ASSERT_NE(qe_op(copy), nullptr);
    EXPECT_NE(qe_op(copy), qe_op(qe));
    EXPECT_STREQ(static_cast<char *>(qe_op(copy)), "operation");
    // The parts and the fetched_for name belong to the original's own handling and start out empty
    // in the copy.
    EXPECT_EQ(copy->parts, nullptr);
    EXPECT_EQ(qe_fetched_for(copy), nullptr);
    EXPECT_EQ(copy->post_response.hook, hook) << "the hooks are kept";
    EXPECT_EQ(copy->dlr_post_response.hook, hook);
    EXPECT_EQ(copy->post_response.record, nullptr) << "the records stay the original's";
    EXPECT_EQ(copy->dlr_post_response.record, nullptr);

    // The copy stands alone: either may go first. Only the original was stored.
    if (copy_first) {
      // The copy has neither STORED flag, so its release must leave record 11 alone. Adding an
      // option to the survivor then shows that its own storage is intact.
      qe_free(copy);
      EXPECT_EQ(store.ids(), std::set<std::string>{"11"})
          << "freeing the copy removed the original's record";
      qe_option_add(qe, DORV_KEY_ROUTE, "still usable");
      qe_free(qe);
    } else {
      qe_free(qe);
      qe_option_add(copy, DORV_KEY_ROUTE, "still usable");
      qe_free(copy);
    }
    EXPECT_TRUE(store.ids().empty());
    // One record hangs on post_response and one on dlr_post_response, hence 2. A copy that had
    // taken the pointers along would raise the count to 4.
    EXPECT_EQ(kyt::test::released_records - released, 2) << "the original's records, once each";
  }
  EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

struct DcsRow {
  protocol_t protocol;
  int flags, flags2;
  // Settings of the connector's published configuration; -1 leaves them unset, because 0 is itself
  // a valid data coding.
  int force_dcs, force_dcs_text;
  int dcs, msgclass;  // of the entry; -1 unset
  // The rows give the charset as a number: 0 unknown, 1 GSM, 2 8-bit, 3 Latin-1, 4 UCS-2 and 32
  // UTF-8.
  int charcode;
  int expected;
  const char *why;
};

TEST_F(QueueServices, DataCodingToSend) {
  const int none = -1;
  // Precedence runs from FORCE_DCS over the entry's own DCS to a value computed from class and
  // charset. With a class, UCS-2 gives 0x10 + 0x08 + class, so class 0 is 0x18; 8-bit gives 0xF0 +
  // 0x04 + class, so class 2 is 0xF6. Class 1 is the exception and codes like no class.
  const DcsRow rows[] = {
      {PROTOCOL_SMPP, 0, 0, none, none, none, none, 4, 8, "UCS-2 without class"},
      {PROTOCOL_SMPP, 0, 0, none, none, none, none, 2, 0xF5, "8-bit without class"},
      {PROTOCOL_SMPP, 0, CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT, none, none, none, none, 2, 4,
       "USE_DCS4_FOR_8BIT"},
      {PROTOCOL_SMPP, CONNECTOR_FLAG_CDMA, 0, none, none, none, none, 2, 4, "CDMA"},
      {PROTOCOL_FESK, 0, 0, none, none, none, none, 0, 0, "unknown charset, no class"},
      {PROTOCOL_FESK, 0, 0, none, 5, none, none, 0, 5, "FORCE_DCS_TEXT"},
      {PROTOCOL_SMPP, 0, 0, none, none, none, none, 1, 1, "DCS_FOR_IA5 on SMPP"},
      {PROTOCOL_CIMD2, 0, 0, none, none, none, none, 3, 3, "DCS_FOR_LATIN1 on CIMD2"},
      {PROTOCOL_UCP, 0, 0, none, none, none, none, 1, 0, "no start value on UCP"},
      {PROTOCOL_SMPP, 0, 0, none, none, none, none, 32, 0, "UTF-8 takes the start value"},
      {PROTOCOL_SMPP, 0, 0, none, none, none, 0, 4, 0x18, "UCS-2 class 0"},
      {PROTOCOL_SMPP, 0, 0, none, none, none, 0, 1, 0xF0, "GSM class 0"},
      {PROTOCOL_SMPP, 0, 0, none, none, none, 2, 2, 0xF6, "8-bit class 2"},
      {PROTOCOL_SMPP, 0, 0, none, none, none, 1, 4, 8, "class 1 codes as no class"},
      {PROTOCOL_SMPP, CONNECTOR_FLAG_USESUBUNIT, 0, none, none, none, 2, 4, 8,
       "USESUBUNIT drops the class"},
      {PROTOCOL_SMPP, 0, 0, 0x11, none, 0xC0, 0, 4, 0x11, "FORCE_DCS first"},
      {PROTOCOL_SMPP, 0, 0, none, none, 0xC0, 0, 4, 0xC0, "the entry's DCS next"},
  };
  // One instance serves the whole table. The loop rewrites its protocol, flags and configuration
  // for the row at hand, so a row inherits nothing from the one before.
  Instance in("smsc", PROTOCOL_SMPP);
  for (const DcsRow &r : rows) {
    SCOPED_TRACE(r.why);
    connector_set_protocol(in.c, r.protocol, 0);
    in.c->flags = r.flags;
    in.c->flags2 = r.flags2;
    // The forced values are written between begin and publish, and view() is called after that, so
    // the calculation sees the row's configuration.
    connectorconf_t *cf = connector_conf_begin(in.c);
    cf->force_dcs = r.force_dcs;
    cf->force_dcs_text = r.force_dcs_text;
    connector_conf_publish(in.c);
    QE *qe = qe_create();
    // An unset value must leave the option out entirely. Class 0 and DCS 0 are real values, so the
    // test is for >= 0 and not for non-zero.
    if (r.dcs >= 0) qe_option_addint(qe, DORV_KEY_DCS, r.dcs);
    if (r.msgclass >= 0) qe_option_addint(qe, DORV_KEY_MSGCLASS, r.msgclass);
    EXPECT_EQ(qe_calculate_dcs(in.view(), qe, r.charcode), r.expected);
    qe_free0(qe);
  }
  // Without an entry the result is -1, which cannot be mistaken for a data coding.
  EXPECT_EQ(qe_calculate_dcs(in.view(), nullptr, 1), -1);
}

TEST_F(QueueServices, DataCodingReceived) {
  // In the 0x10 group bits 3-2 select the alphabet and bits 1-0 the class. 0x16 is 0001 0110: bits
  // 3-2 are 01, 8-bit, and bits 1-0 are 10, class 2. Below 0x10 the whole low nibble is read as
  // the charset number or as 8 for UCS-2.
  const struct {
    int dcs;
    int charcode;   // returned and set as CHARCODE; 0 none
    int msgclass;   // MSGCLASS afterwards; -1 unset
    int entry_dcs;  // DCS afterwards; -1 unset
    const char *why;
  } rows[] = {
      {0x00, 0, -1, -1, "default alphabet group: no charset named"},
      {0x01, CHARSET_GSM, -1, -1, "low nibble 1"},
      {0x03, CHARSET_LATIN1, -1, -1, "low nibble 3"},
      {0x04, CHARSET_8BIT, -1, -1, "low nibble 4"},
      {0x08, CHARSET_UCS2, -1, -1, "low nibble 8"},
      {0x10, CHARSET_GSM, 0, -1, "class 0, GSM alphabet"},
      {0x11, CHARSET_GSM, -1, -1, "class 1 reads as no class"},
      {0x12, CHARSET_GSM, 2, -1, "class 2, GSM alphabet: bits 3-2, not the nibble"},
      {0x16, CHARSET_8BIT, 2, -1, "class 2, 8-bit"},
      {0x18, CHARSET_UCS2, 0, -1, "class 0, UCS-2"},
      {0x1B, CHARSET_UCS2, 3, -1, "class 3, UCS-2"},
      {0x1C, 0, 0, -1, "reserved alphabet"},
      {0xF6, CHARSET_8BIT, 2, -1, "data coding group 8-bit class 2"},
      {0xF0, 0, 0, -1, "data coding group GSM"},
      {0xC0, 0, 0, 0xC0, "message waiting: the DCS is kept"},
      {0xD8, 0, 0, 0xD8, "message waiting store"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    QE *qe = qe_create();
    EXPECT_EQ(qe_parsedcs(qe, r.dcs), r.charcode);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_CHARCODE, 0), r.charcode);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_MSGCLASS, -1), r.msgclass);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DCS, -1), r.entry_dcs);
    // The coding as received is recorded in every row, also where DCS stays unset: 0x00 leaves no
    // DCS but an ORIGINAL_DCS of 0. The default of -1 tells that 0 from a missing option.
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_ORIGINAL_DCS, -1), r.dcs);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_ORIGINAL_CHARCODE, 0), r.charcode);
    qe_free0(qe);
  }

  // What is sent with a class reads back as that class and charset.
  Instance in("smsc", PROTOCOL_SMPP);
  // GSM is left out because it does not survive the round trip: with class 0 it is sent as 0xF0,
  // which reads back without a charset.
  for (int charcode : {CHARSET_8BIT, CHARSET_UCS2}) {
    // Class 1 is left out because it is sent as no class and would read back as -1.
    for (int cls : {0, 2, 3}) {
      QE *out = qe_create();
      qe_option_addint(out, DORV_KEY_MSGCLASS, cls);
      QE *back = qe_create();
      EXPECT_EQ(qe_parsedcs(back, qe_calculate_dcs(in.view(), out, charcode)), charcode);
      EXPECT_EQ(qe_option_getint(back, DORV_KEY_MSGCLASS, -1), cls);
      qe_free0(out);
      qe_free0(back);
    }
  }

  // The second argument is the charset wanted instead of the first; 0 asks for none. 8-bit data
  // keeps its charset, and UCS-2 changes to UTF-8 but not to Latin-1.
  EXPECT_EQ(charcode_other(CHARSET_GSM, CHARSET_UTF8), CHARSET_UTF8);
  EXPECT_EQ(charcode_other(CHARSET_LATIN1, 0), CHARSET_LATIN1);
  EXPECT_EQ(charcode_other(CHARSET_UCS2, CHARSET_UTF8), CHARSET_UTF8);
  EXPECT_EQ(charcode_other(CHARSET_UTF8, CHARSET_UCS2), CHARSET_UCS2);
  EXPECT_EQ(charcode_other(CHARSET_8BIT, CHARSET_UTF8), CHARSET_8BIT);
  EXPECT_EQ(charcode_other(CHARSET_UCS2, CHARSET_LATIN1), CHARSET_UCS2);
}

// 250000000 nanoseconds are 250 milliseconds. The two parts turn up in the block below as options
// 95 and 96.
void fixed_clock(struct timespec *now) {
  now->tv_sec = 1700000000;
  now->tv_nsec = 250000000;
}

TEST_F(QueueServices, ExternalProgramBlock) {
  kyt::test::LogFixture logs;
  // The block is logged at debug level, and the masking of the password is checked in that log, so
  // the level has to be raised first.
  log_setlevels_fromcmd(XLOG_DEBUG2);
  xtime_set_clocks(fixed_clock, nullptr);
  Instance in("fesk1", PROTOCOL_FESK);
  // DLR_SUPPORT: the entry's delivery-report request goes into the block.
  in.c->flags2 = CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT | CONNECTOR_FLAG2_DLR_SUPPORT;
  QE *qe = qe_create();
  qe_set_id(qe, 42, "42");
  qe_option_add(qe, DORV_KEY_CONNECTOR, "fesk1");
  qe_option_add(qe, DORV_KEY_DESTADDR, "ignored: the caller's address counts");
  qe_option_addint(qe, DORV_KEY_SOURCEADDRTON, 5);
  qe_option_addint(qe, DORV_KEY_DESTADDRTON, 1);
  qe_option_addint(qe, DORV_KEY_DESTADDRNPI, 1);
  qe_option_add(qe, DORV_KEY_MESSAGE, "Hello");
  qe_option_addint(qe, DORV_KEY_CHARCODE, CHARSET_LATIN1);
  qe_option_addint(qe, DORV_KEY_DLR, 1);
  qe_option_addint(qe, DORV_KEY_PROTOCOLID, 64);
  qe_option_add(qe, DORV_KEY_SUBJECT, "subj");
  qe_option_add(qe, DORV_KEY_HEADER, "system: not shown");
  qe_option_add(qe, DORV_KEY_NEWPASSWORD, "s3cret");
  qe_option_add(qe, DORV_KEY_KEYWORD, "KW");
  // The blank in the value comes out as a plus sign: 199 carries tag=a+b.
  qe_option_add_custom(qe, "tag", -1, "a b", -1);
  // The length is given because the value is binary; the block shows it as 0102.
  qe_option_add2(qe, DORV_KEY_DESTSUBADDRESS, "\x01\x02", 2);
  qe_option_add(qe, DORV_KEY_NOTE, "bad\n61\t1");  // would forge a STATUS line
  qe_option_add(qe, DORV_KEY_ROUTE, "r1");
  qe_option_add(qe, DORV_KEY_USERNAME, "user");
  qe_option_add(qe, DORV_KEY_REMOTEIP, "127.0.0.1");
  qe_option_addtime(qe, DORV_KEY_STARTSECS, 1000);
  qe_option_addint(qe, DORV_KEY_STARTMSECS, 5);
  qe_option_addint(qe, DORV_KEY_VP, 3600);
  // The ports end up in the user data header, option 14: 2948 is 0x0B84 and 9200 is 0x23F0. With
  // element 05 of length 04 that makes six bytes after the length byte, 06 05 04 0B84 23F0.
  qe_option_addint(qe, DORV_KEY_DESTPORT, 2948);
  qe_option_addint(qe, DORV_KEY_SOURCEPORT, 9200);
  qe_addendtime(qe);
  // The real clock is back before the block is printed, so the fixed time in it must have been
  // stored in the entry earlier.
  xtime_set_clocks(nullptr, nullptr);

  log_capture();
  kyt::Vbuf block;
  qe_print(in.view(), qe, block.get(), "sender", "4670");
  const std::vector<std::string> warnings = kyt::test::captured_texts();
  // The whole block is compared, so the order of the lines counts as well as their content. The
  // message is last and in hexadecimal, after its charset in 28. The header and the note are
  // missing: the first needs SYSTEM_OPTIONS, the second has control bytes.
  EXPECT_EQ(block.str(),
            "1\t42\n25\t1\n59\tfesk1\n"
            "11\t0102\n24\ts3cret\n111\tsubj\n116\t4B57\n199\ttag=a+b\n"
            "2\tsender\n3\t5\n8\t4670\n9\t1\n10\t1\n"
            "19\t1\n43\t64\n"
            "14\t0605040B8423F0\n"
            "34\t127.0.0.1\n38\tr1\n22\tuser\n"
            "18\t3600\n61\t8\n93\t1000\n94\t5\n95\t1700000000\n96\t250\n118\t3\n"
            "28\t3\n113\t0\n16\t48656C6C6F\n");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "qe_print: Leaving out option 97 of message 42: its value holds a control byte\n");
  // Flushed first so that the debug file already holds the block when it is read.
  logserver_flush();
  const std::string debug = logs.content("debug");
  EXPECT_NE(debug.find("QE block: `1\t42\n"), std::string::npos);
  EXPECT_EQ(debug.find("s3cret"), std::string::npos) << "a password reached the log";
  EXPECT_NE(debug.find("24\t***"), std::string::npos);

  // Without ALLOW_CUSTOM_OPTIONS_OUT no custom option; with SYSTEM_OPTIONS system keywords too;
  // PRESERVESAR writes the concatenation element of a single part.
  in.c->flags2 = 0;
  in.c->flags = static_cast<int32_t>(CONNECTOR_FLAG_SYSTEM_OPTIONS | CONNECTOR_FLAG_PRESERVESAR);
  // Reference 7, part 1 of 1. The element 00 03 07 01 01 adds five bytes to the six of the ports,
  // so the header's length byte grows from 06 to 0B.
  qe_option_addint(qe, DORV_KEY_CONCATSMSREF, 7);
  qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, 1);
  qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, 1);
  // The same buffer is passed again. The checks that 199 and 2 are absent hold only if the call
  // replaces the old content, since the first block had both.
  qe_print(in.view(), qe, block.get(), "", "");
  EXPECT_EQ(block.str().find("199\t"), std::string::npos);
  EXPECT_NE(block.str().find("\n115\t73797374656D3A"), std::string::npos);  // hexadecimal
  EXPECT_NE(block.str().find("\n14\t0B05040B8423F00003070101\n"), std::string::npos);
  EXPECT_EQ(block.str().find("\n2\t"), std::string::npos);  // no address given
  qe_free0(qe);

  kyt::Vbuf small;
  // An empty string and a number equal to its default add nothing. What is added starts with its
  // line break, even in an empty buffer, so the result begins with one.
  qe_appendnotnull(small.get(), 5, "");
  qe_appendnotnull(small.get(), 5, "x");
  qe_appendnotdefault(small.get(), 6, 3, 3);
  qe_appendnotdefault(small.get(), 6, 4, 3);
  EXPECT_EQ(small.str(), "\n5\tx\n6\t4");
}

// The semi-octet count and packed septets of an alphanumeric originator, as gammu writes them
// into a delivered message's originator field.
std::string gammu_address(const std::string &addr) {
  // The script skips the service centre field, whose length is in the first byte, then moves on
  // until the byte after i is 0xD0, the alphanumeric address type. That leaves i on the semi-octet
  // count. A count of 13 means (13 * 4 + 7) // 8 = 7 bytes of septets. The type byte itself is
  // left out of the output.
  const std::string script =
      "import binascii, gammu, sys\n"
      "a = sys.argv[1]\n"
      "udh = {'Type': 'NoUDH', 'Text': b'', 'ID8bit': 0, 'ID16bit': 0, 'PartNumber': 0,"
      " 'AllParts': 0}\n"
      "sms = {'Number': a, 'SMSC': {'Location': 0, 'Number': '+1234'}, 'Type': 'Deliver',"
      " 'Text': 'x', 'Coding': 'Default_No_Compression', 'Class': -1, 'Folder': 1,"
      " 'Location': 0, 'InboxFolder': 1, 'State': 'Read', 'DateTime': None,"
      " 'SMSCDateTime': None, 'MessageReference': 0, 'ReplyViaSameSMSC': 0,"
      " 'RejectDuplicates': 0, 'DeliveryStatus': 0, 'UDH': udh, 'ValidityPeriod': 0,"
      " 'Name': '', 'Memory': 'SM'}\n"
      "pdu = gammu.EncodePDU(sms)\n"
      "i = pdu[0] + 1\n"
      "while pdu[i + 1] != 0xD0:\n"
      "    i += 1\n"
      "oa = pdu[i:]\n"
      "n = (oa[0] * 4 + 7) // 8\n"
      "print(binascii.hexlify(bytes([oa[0]]) + oa[2:2 + n]).decode().upper())\n";
  // The address travels as a program argument, not inside the script text, so blanks or quotes in
  // it need no escaping.
  const kyt::test::ProcessResult r =
      kyt::test::run_process({kyt::test::kDebianPython, "-c", script, addr});
  EXPECT_EQ(r.status, 0) << r.err;
  // print ends its line with a break, which has to go before the result is compared.
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(QueueServices, AlphanumericAddressMatchesGammu) {
  // The lengths cover different fillings of the last byte: 7 characters are 49 bits, 8 are 56 and
  // fill 7 bytes exactly, 1 leaves one spare bit, and 11 are 77 bits in 10 bytes.
  for (const char *addr : {"KytInfo", "Kyt 2024", "A", "ElevenChars"}) {
    SCOPED_TRACE(addr);
    kyt::Vbuf out;
    // Text already in the buffer must survive, which shows that the encoder appends.
    out.append("prefix:");
    encode_alphanumeric_address(addr, out.get());
    EXPECT_EQ(out.str(), "prefix:" + gammu_address(addr));
  }
  kyt::Vbuf empty;
  encode_alphanumeric_address("", empty.get());
  EXPECT_EQ(empty.str(), "00");
}

// A queue of one connector for one user, as the queues.dat loader fills it.
list_t *user_queue(connector_t *c, const char *user) {
  kyt::Vbuf key(user);
  return static_cast<list_t *>(tree_getvalue(c->queues, key.get()));
}

// Collects pointers only; the entries still belong to the queue and are gone after a flush. The
// vector is passed through arg because a lambda used as a plain callback cannot capture it.
std::vector<QE *> entries(list_t *queue) {
  std::vector<QE *> out;
  list_foreach(
      queue,
      [](void *item, void *arg) {
        static_cast<std::vector<QE *> *>(arg)->push_back(static_cast<QE *>(item));
        return 0;
      },
      &out);
  return out;
}

TEST_F(QueueServices, QueuesFile) {
  kyt::test::LogFixture logs;
  kyt::test::TempDir dir;
  Instance in("smsc1", PROTOCOL_SMPP);
  in.c->type = CONNECTOR_TYPE_INCOMING;
  connector_option_add(in.c, DORV_KEY_ROUTE, "smsc1");     // where its entries are routed again
  connector_option_add(in.c, DORV_KEY_ROUTEDLR, "smsc1");  // and its delivery reports
  // Two digits over the limit, so that the number stays even and the length is the one reason for
  // refusal. The warning below reports 1026 digits, which puts the limit at 1024.
  const std::string long_hex(QUEUES_MAX_HEX_DIGITS + 2, 'A');
  // Three entries, divided by an empty line and by a line of blanks. Key and value may be parted
  // by a tab or by blanks, and a line may end in CR LF. The two lines without a numeric key are
  // skipped and do not spoil their entry.
  kyt::test::write_file(dir.file("queues.dat"),
                        "25\t5\n"
                        "8\t12345\n"
                        "59\tsmsc1\n"
                        "1\t3000000000000016\n"
                        "\n"
                        "1\t3000000000000017\n"
                        "59 smsc1\r\n"
                        "2 \t  sender name with blanks\n"
                        "16\t48656C6C6F\n"
                        "5\t0102\n"
                        "22\t555\n"
                        "119\t555\n"
                        "38\tsmsc1\n"
                        "28\t3\n"
                        "20\t0x10\n"
                        "14\t0605040B8423F0\n"
                        "not a line of the file\n"
                        "x\ty\n"
                        "   \n"
                        "59\tnowhere\n"
                        "1\t6f1c2a5e-0000-4000-8000-000000000001\n"
                        "116\t" +
                            long_hex +
                            "\n"
                            "115\t4142\n");
  log_capture();
  dirinfo_t spool{};
  // The result counts the two entries queued on smsc1, while spool.count also includes the third,
  // which becomes an orphan.
  EXPECT_EQ(queues_loadfile(dir.path().c_str(), "queues.dat", &spool), 2);
  const std::vector<std::string> warnings = kyt::test::captured_texts();
  struct stat st;
  EXPECT_NE(stat(dir.file("queues.dat").c_str(), &st), 0) << "queues.dat is loaded only once";
  EXPECT_EQ(spool.count, 3);

  // Entries without a user are queued under a single blank as key.
  const std::vector<QE *> anonymous = entries(user_queue(in.c, " "));
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(qe_option_getint(anonymous[0], DORV_KEY_MSGTYPE, 0), DORV_MSGTYPE_DLR);
  EXPECT_EQ(text(anonymous[0], DORV_KEY_DESTADDR), "12345");

  const std::vector<QE *> user = entries(user_queue(in.c, "555"));
  ASSERT_EQ(user.size(), 1u);
  QE *qe = user[0];
  EXPECT_EQ(qe_id_i(qe), 3000000000000017LL);
  EXPECT_STREQ(qe_id_s(qe), "3000000000000017");
  EXPECT_EQ(text(qe, DORV_KEY_SOURCEADDR), "sender");  // cut at the blank
  EXPECT_EQ(text(qe, DORV_KEY_MESSAGE), "Hello");
  EXPECT_EQ(text(qe, DORV_KEY_SOURCESUBADDRESS), std::string("\x01\x02", 2));
  EXPECT_EQ(text(qe, DORV_KEY_USERNAME), "555");  // a number, but a text keyword
  EXPECT_EQ(text(qe, DORV_KEY_ROUTE), "smsc1");
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_CHARCODE, 0), 3);
  // The file says 0x10, so numbers with a hexadecimal prefix are accepted.
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DELTIME, 0), 16);
  EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DESTPORT, 0), 2948);
  ASSERT_NE(qe->udh, nullptr);
  EXPECT_EQ(qe->udh->flags, UDH_FLAG_FORCE_CONCAT);

  // The third block names no live connector: an orphan, its UUID id kept as written; the
  // over-long hexadecimal value is refused, the short one decoded.
  ASSERT_EQ(orphans_size(), 1);
  orphans_foreach(
      [](QE *o, void *) {
        EXPECT_STREQ(qe_id_s(o), "6f1c2a5e-0000-4000-8000-000000000001");
        EXPECT_EQ(qe_option_get(o, DORV_KEY_KEYWORD), nullptr);
        EXPECT_STREQ(qe_option_get(o, DORV_KEY_HEADER), "AB");
      },
      nullptr, 1);
  // One warning for the refused value and one for the orphan; the unreadable lines produced none.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("Refusing key 116 of 1026 hexadecimal digits"), std::string::npos);
  EXPECT_EQ(warnings[1], "queues_insert: orphaned id=6f1c2a5e-0000-4000-8000-000000000001\n");

  // Nothing valid in it: gone all the same. No file: nothing.
  kyt::test::write_file(dir.file("queues.dat"), "garbage\n\n \n");
  // Here the directory is null and the name carries the full path. The null in place of the
  // counters is accepted too.
  EXPECT_EQ(queues_loadfile(nullptr, dir.file("queues.dat").c_str(), nullptr), 0);
  EXPECT_NE(stat(dir.file("queues.dat").c_str(), &st), 0);
  EXPECT_EQ(queues_loadfile(dir.path().c_str(), "queues.dat", nullptr), 0);

  // queues_load reads the installation directory.
  kyt::test::write_file(dir.file("queues.dat"), "59\tsmsc1\n119\tloaded\n");
  // Set just for the one call and removed right after, so that later tests in this process do not
  // load from a deleted directory.
  setenv("KYTDIR", dir.path().c_str(), 1);
  queues_load();
  unsetenv("KYTDIR");
  EXPECT_EQ(entries(user_queue(in.c, "loaded")).size(), 1u);
  EXPECT_NE(stat(dir.file("queues.dat").c_str(), &st), 0);

  // Shutdown: every queue and the orphans saved (those with an id), then freed without removal.
  queues_flush(1);
  // The entry loaded for user "loaded" had no id line, so it is freed with the rest but leaves no
  // record.
  EXPECT_EQ(store.ids(), (std::set<std::string>{"3000000000000016", "3000000000000017",
                                                "6f1c2a5e-0000-4000-8000-000000000001"}));
  EXPECT_EQ(orphans_size(), 0);
  EXPECT_EQ(tree_count(in.c->queues), 0);
}

TEST_F(QueueServices, FlushSkipsRemovedConnectors) {
  Instance kept("kept", PROTOCOL_SMPP);
  Instance gone("gone", PROTOCOL_SMPP);
  // The list gets qe_free0 as its release function, so entries still in it are freed along with
  // it.
  gone.c->unrouted =
      list_create(LISTTYPE_LL, nullptr, [](void *q) { qe_free0(static_cast<QE *>(q)); });
  int id = 0;
  for (const char *name : {"kept", "gone"}) {
    QE *qe = qe_create();
    ++id;
    qe_set_id(qe, id, std::to_string(id).c_str());
    qe_option_add(qe, DORV_KEY_CONNECTOR, name);
    // Done while both connectors can still be found by name; once the flag below is set, the
    // lookup of "gone" returns null.
    EXPECT_EQ(connector_add_to_user(connector_getbyname(name), qe, 0, 0), 0);
  }
  QE *unrouted = qe_create();
  qe_set_id(unrouted, 3, "3");
  list_insert(gone.c->unrouted, unrouted);
  gone.c->flags2 |= CONNECTOR_FLAG2_REMOVED;
  EXPECT_EQ(connector_getbyname("gone"), nullptr);
  // Trailing blanks in the name do not prevent a match.
  EXPECT_EQ(connector_getbyname("kept   "), kept.c);
  // With 0 nothing is saved: entry 1 is freed with its queue and leaves no record. The removed
  // connector is passed over, so its queue and its unrouted entry are both still there.
  queues_flush(0);
  EXPECT_TRUE(store.ids().empty());
  EXPECT_EQ(tree_count(kept.c->queues), 0);
  EXPECT_EQ(tree_count(gone.c->queues), 1);
  EXPECT_EQ(list_size(gone.c->unrouted), 1);
  // Clearing the flag makes the connector live again, and the next flush reaches entries 2 and 3,
  // showing that they were skipped before and not lost. Entry 1 is missing from the store because
  // the first flush already dropped it.
  gone.c->flags2 = 0;
  queues_flush(1);
  EXPECT_EQ(store.ids(), (std::set<std::string>{"2", "3"}));
  EXPECT_EQ(list_size(gone.c->unrouted), 0);
}

}  // namespace
