// The connector event log read back from its files, the PDU-log destinations, the connection
// lines, the rotation of the connectors' files and the first line of a repeated instance text.
#include "connector/connectorlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectoraddress.h"
#include "connector/connectorpriv.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "connector/protodriver.h"
#include "connector/security.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "policy/acl.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"

namespace {

// The stamp of every line: the fixture's clock stands at 2024-03-05 12:00:00 UTC.
const std::string kStamp = "2024-03-05 12:00:00.000000";

using kyt::test::hex_upper;

// The calling thread's id as the log prefixes write it, worked out here on its own.
std::string thread_hex() {
  pthread_t self = pthread_self();
  // Eight zeroed bytes, so an id narrower than that leaves zeros at the end. An id wider than
  // eight bytes would overrun the array.
  char bytes[8] = {};
  memcpy(bytes, &self, sizeof self);
  // The bytes are written in memory order, not as a number: on a little-endian machine the id
  // 0x1234 gives "3412000000000000".
  return hex_upper(std::string(bytes, sizeof bytes));
}

// Gives each test one incoming connector with one instance, and an entry of its own. No database
// is involved; what was logged is read back from the files.
class ConnectorLog : public kyt::test::ConnectorFixture {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }

  void SetUp() override {
    ConnectorFixture::SetUp();
    c = make("smsc1", CONNECTOR_TYPE_INCOMING);
    cc = connector_createchild(c);
  }
  void TearDown() override {
    // The fixture owns this entry, so a test may add options to it but must not free it.
    qe_free0(qe);
    // PduDestinations points this global at something that is not a profile, so it is reset before
    // the base fixture takes anything down.
    globalprofile = nullptr;
    ConnectorFixture::TearDown();
  }

  void configure(const std::function<void(connectorconf_t *)> &fill) {
    // All changes made by fill become visible together at the publish; the configuration in use is
    // not edited directly.
    connectorconf_t *cf = connector_conf_begin(c);
    fill(cf);
    connector_conf_publish(c);
  }

  std::vector<std::string> events(const char *name = "connector.smsc1") {
    // Lines pass through the log server, so they are flushed before the file is read. Otherwise a
    // count could be taken too early.
    logserver_flush();
    return log.lines(name);
  }
  std::vector<std::string> pdulines(const char *name = "pdu.smsc1") {
    logserver_flush();
    return log.lines(name);
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  // Made with the test object, hence before SetUp, and freed in TearDown.
  QE *qe = qe_create();
};

// One event line each, byte for byte.
TEST_F(ConnectorLog, EventLines) {
  const std::string message = "ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 bytes
  // The entry is filled and logged by two separate functions, so a row can leave the entry
  // untouched or choose between the logging calls.
  struct Row {
    const char *why;
    int logmessage;
    bool names;
    std::function<void(QE *)> entry;  // nullptr: no entry attached
    std::function<void(connectorchild_t *, QE *)> log;
    std::string expected;  // after the stamp; "" when nothing is written
  } rows[] = {
      {"an entry's options in record order; LOGMESSAGE 0 leaves the text out", 0, false,
       [&](QE *q) {
         // DESTADDR is added before SOURCEADDR yet is written after it, as 008 after 002: the line
         // does not follow the order of adding. 025:1, 061:8 and 118:3 were not added here; every
         // new entry brings them.
         qe_option_add(q, DORV_KEY_ID, "42");
         qe_option_add(q, DORV_KEY_DESTADDR, "222");
         qe_option_add(q, DORV_KEY_SOURCEADDR, "111");
         qe_option_add2(q, DORV_KEY_MESSAGE, message.data(), 25);
       },
       [](connectorchild_t *i, QE *q) {
         connector_log_qe(i, CONNECTOR_EVENT_RECEIVE, q, logdata_create1(LOGDATA_OK, 8));
       },
       " (0) RECEIVE OK 001:42 002:111 008:222 025:1 061:8 118:3"},
      {"LOGMESSAGE 10 shows 10 bytes of a 25-byte text in hexadecimal, then 017:25", 10, false,
       [&](QE *q) { qe_option_add2(q, DORV_KEY_MESSAGE, message.data(), 25); },
       [](connectorchild_t *i, QE *q) {
         // The first ten letters become twenty hexadecimal digits, "4142" to "494A", and 017 still
         // tells the full length of 25, so a reader can see that the text was cut.
         connector_log_qe(i, CONNECTOR_EVENT_SEND, q, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) SEND OK 016:" + hex_upper(message.substr(0, 10)) + " 017:25 025:1 061:8 118:3"},
      {"LOG_NAMES writes keywords", 0, true,
       [](QE *q) { qe_option_add(q, DORV_KEY_DESTADDR, "4670"); },
       [](connectorchild_t *i, QE *q) {
         // The keywords show what the three options of a new entry are: 025 is MSGTYPE, 061 STATUS
         // and 118 QPRIORITY.
         connector_log_qe(i, CONNECTOR_EVENT_SEND, q, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) SEND OK DESTADDR:4670 MSGTYPE:1 STATUS:8 QPRIORITY:3"},
      {"an ERR line without reason shows its code alone", 0, false, nullptr,
       [](connectorchild_t *i, QE *) {
         // Without LOGDATA_OK the event counts as failed, and its code is shown even though no
         // reason came with it.
         connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, i, logdata_create1(0, 17));
       },
       " (0) RECEIVE ERR (info=\"17\")"},
      {"an OK line without reason shows no info", 0, false, nullptr,
       [](connectorchild_t *i, QE *) {
         // The same code 17 as in the row before, but on success a code without a reason is left
         // out.
         connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, i, logdata_create1(LOGDATA_OK, 17));
       },
       " (0) LOGIN OK"},
      {"the truncation line", 0, false, nullptr,
       [](connectorchild_t *i, QE *q) {
         // A code of 0 is still written on a failure, in front of the reason.
         connector_log(XLOG_INFO, CONNECTOR_EVENT_TRUNCATE, i, logdata_create2(0, 0, "Truncated"));
         (void)q;
       },
       " (0) TRUNCATE ERR (info=\"0 Truncated\")"},
      {"the second unit of three", 0, false, [](QE *q) { qe_option_addint(q, 133, 3); },
       [](connectorchild_t *i, QE *q) {
         // seqno gives the unit and option 133 the total, hence "pdu=2/3". The option is also
         // listed itself, as 133:3.
         qepdu_t pdu{};
         pdu.seqno = 2;
         pdu.qe = q;
         connector_log_qepdu(i, &pdu, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) SEND OK (pdu=2/3) 025:1 061:8 118:3 133:3"},
      {"details in their order, the unit before info", 0, false,
       [](QE *q) { qe_option_addint(q, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR); },
       [](connectorchild_t *i, QE *q) {
         // This entry has no option 133, so the total is written as 0 in "pdu=1/0".
         qepdu_t pdu{};
         pdu.seqno = 1;
         pdu.qe = q;
         // The low ten bits are set except LOGDATA_OK, so the line says ERR and the detail words
         // appear together, which fixes their order.
         connector_log_qepdu(i, &pdu, logdata_create2(0x3FF & ~LOGDATA_OK, 5, "why"));
       },
       " (0) SEND ERR (begin,end,query,delete,modify,dlr,notification,orphaned,pdu=1/0,"
       "info=\"5 why\") 025:5 061:8 118:3"},
      {"a query response, a delete response and a modify add their detail", 0, false,
       [](QE *q) { qe_option_addint(q, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DELETE_RESP); },
       [](connectorchild_t *i, QE *q) {
         // The flags hold nothing but LOGDATA_OK: the word "delete" comes from the entry's message
         // type, 16.
         connector_log_qe(i, CONNECTOR_EVENT_DELETE, q, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) DELETE OK (delete) 025:16 061:8 118:3"},
      {"a tunnelled delivery report is never logged", 0, false,
       [](QE *q) { qe_option_addint(q, DORV_KEY_MSGTYPE, DORV_MSGTYPE_TUNNEL_DLR); },
       [](connectorchild_t *i, QE *q) {
         // The entry's type alone suppresses the line, although the event is a successful receive
         // that would otherwise be logged.
         connector_log_qe(i, CONNECTOR_EVENT_RECEIVE, q, logdata_create1(LOGDATA_OK, 0));
       },
       ""},
      {"secrets keep their keyword, not their value", 0, false,
       [](QE *q) {
         // The three values differ in length but are all written as three asterisks, so not even
         // the length shows.
         qe_option_add(q, DORV_KEY_PASSWORD, "s3cret");
         qe_option_add(q, DORV_KEY_NEWPASSWORD, "n3w");
         qe_option_add(q, DORV_KEY_AUTHCODE, "1234");
       },
       [](connectorchild_t *i, QE *q) {
         connector_log_qe(i, CONNECTOR_EVENT_SEND, q, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) SEND OK 025:1 061:8 118:3 023:*** 024:*** 029:***"},
      {"a login entry shows no value at all", 0, false,
       [](QE *q) {
         // The type LOGIN masks each value, even the harmless status and priority, since the body
         // may hold a password.
         qe_option_addint(q, DORV_KEY_MSGTYPE, DORV_MSGTYPE_LOGIN);
         qe_option_add(q, DORV_KEY_SMPP_PDU_BODY, "alice\0s3cret");
       },
       [](connectorchild_t *i, QE *q) {
         connector_log_qe(i, CONNECTOR_EVENT_LOGIN, q, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) LOGIN OK 025:*** 061:*** 118:*** 196:***"},
      {"an Authorization header loses its credentials, the rest stays, in hexadecimal", 0, false,
       [](QE *q) {
         // The header name is in lower case and must be found all the same. Only its value is
         // replaced; the headers before and after it stay, and the CR LF pairs are why the option
         // is written in hexadecimal.
         qe_option_add(q, DORV_KEY_HTTP_HEADERS,
                       "Accept: */*\r\nauthorization: Basic YWxpY2U6czNjcmV0\r\nX-A: 1\r\n");
       },
       [](connectorchild_t *i, QE *q) {
         connector_log_qe(i, CONNECTOR_EVENT_SEND, q, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) SEND OK 025:1 061:8 118:3 219:" +
           hex_upper("Accept: */*\r\nauthorization: ***\r\nX-A: 1\r\n")},
      {"peer text cannot end the line: control bytes and backslashes escaped", 0, false,
       [](QE *q) { qe_option_add(q, DORV_KEY_SOURCEADDR, "1\r\n2020-01-01 (0) LOGIN OK\\"); },
       [](connectorchild_t *i, QE *q) {
         // Both the reason and an option carry a line feed followed by what looks like a log line
         // of its own. Written as \x0a it stays inside the line, and the doubled backslash keeps a
         // real one apart from an escape.
         connector_log_qe(i, CONNECTOR_EVENT_RECEIVE, q,
                          logdata_create2(0, 3, "bob\n2020-01-01 (0) SEND OK"));
       },
       " (0) RECEIVE ERR (info=\"3 bob\\x0a2020-01-01 (0) SEND OK\") "
       "002:1\\x0d\\x0a2020-01-01 (0) LOGIN OK\\\\ 025:1 061:8 118:3"},
      {"binary keys in hexadecimal without their trailing NULs; a custom option as name=value", 0,
       false,
       [](QE *q) {
         // Four bytes are stored, two of them trailing NULs, and only 6162 is written.
         qe_option_add2(q, DORV_KEY_KEYWORD, "ab\0\0", 4);
         // The space in the custom value is written as "+", so that a space goes on separating the
         // options of the line.
         qe_option_add_custom(q, "colour", 6, "dark red", 8);
       },
       [](connectorchild_t *i, QE *q) {
         connector_log_qe(i, CONNECTOR_EVENT_RECEIVE, q, logdata_create1(LOGDATA_OK, 0));
       },
       " (0) RECEIVE OK 025:1 061:8 118:3 116:6162 199:colour=dark+red"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    configure([&](connectorconf_t *cf) { cf->logmessage = r.logmessage; });
    // The rows share one connector, so the flag is cleared as well as set; otherwise keywords
    // would carry over into the rows that follow.
    if (r.names) {
      connector_setflags(c, 2, CONNECTOR_FLAG3_LOG_NAMES);
    } else {
      connector_clearflags(c, 2, CONNECTOR_FLAG3_LOG_NAMES);
    }
    QE *entry = qe_create();
    if (r.entry) r.entry(entry);
    // The file keeps growing from row to row, so each row is judged by how many lines it adds and
    // by the last of them.
    const size_t before = events().size();
    r.log(cc, entry);
    const std::vector<std::string> lines = events();
    // An empty expectation means that no line may be added, not that an empty one is written.
    if (r.expected.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), kStamp + r.expected);
    }
    qe_free0(entry);
  }
}

TEST_F(ConnectorLog, LongLinesAreCutAndStillEndTheirLine) {
  // The destination and the reason are each longer than the room they get, so the limit on the
  // details and the limit on the whole line are both reached by one event.
  const std::string destination(3000, '7');
  qe_option_add(qe, DORV_KEY_DESTADDR, destination.c_str());
  const std::string reason(1500, 'r');
  connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create2(0, 1, reason.c_str()));
  connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, logdata_create1(LOGDATA_OK, 0));
  logserver_flush();
  const std::string content = log.content("connector.smsc1");
  const size_t first = content.find('\n');
  ASSERT_NE(first, std::string::npos);
  // The newline counts towards the limit: the line is cut early enough for it to fit as the last
  // byte.
  EXPECT_EQ(first + 1, static_cast<size_t>(CONNECTOR_LOG_LINE_MAX));
  // The details stop within their 1024 bytes and close their quote.
  const std::string line = content.substr(0, first);
  const size_t open = line.find(" (info=\"1 ");
  ASSERT_NE(open, std::string::npos);
  // open + 2 is where "info=" starts, just after the space and the bracket. 1023 characters follow
  // before the closing quote: 8 of them are the code's prefix and 1015 come from the 1500 of the
  // reason.
  EXPECT_EQ(line.find("\") 008:777"), open + 2 + 1023);
  // The next event begins on a line of its own, which would fail if the cut had taken the newline
  // away.
  EXPECT_EQ(content.substr(first + 1), kStamp + " (0) LOGOUT OK\n");
}

TEST_F(ConnectorLog, ALevelAdmitsEventLinesAndADriverLibraryMayRefuseThem) {
  connector_set_loglevels(c, XLOG_WARNING, XLOG_WARNING);
  // PDU logging is switched on explicitly, so that the absence of PDU lines further down can only
  // come from the level.
  connector_setflags(c, 0, CONNECTOR_FLAG_LOGPDU);
  // What a connector at WARNING still writes: failures and refused addresses.
  connector_log(XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc,
                logdata_create2(0, 0, "maxfailedconnects reached, sleeping for 5 seconds"));
  connector_log(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, logdata_create2(0, -111, "smsc.example"));
  // connector_check_address() is given a global list that is empty, next to the connector's own
  // black list that holds the refused address.
  security_setlists(acl_create(), nullptr);
  configure([](connectorconf_t *cf) {
    cf->aclblack = acl_create();
    acl_add(cf->aclblack, "666", ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
  });
  // The refusal logs its own REJECT event, with code 3 and the address as its reason; the test
  // does not log it.
  EXPECT_EQ(connector_check_address(cc, "666", ACL_USER_SOURCEADDR), -1);
  // What it does not: messages received and sent, PDU lines even with PDULOG.
  connector_log_qe(cc, CONNECTOR_EVENT_RECEIVE, qe, logdata_create1(LOGDATA_OK, 8));
  connector_log(XLOG_INFO, CONNECTOR_EVENT_SEND, cc, logdata_create1(LOGDATA_OK, 0));
  // The mask only says where PDU lines would go. It still names the file at WARNING, and the level
  // is applied when a line is written.
  EXPECT_EQ(connector_logpdu(cc), CONNECTOR_LOGPDU_FILE);
  connector_logpdu_line(cc, "%s Read op:1\n", cc->nameno);
  connector_logpdu_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1", nullptr, "1", nullptr);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          kStamp + " (0) MAXFAIL ERR (info=\"0 maxfailedconnects reached, "
                                   "sleeping for 5 seconds\")",
                          kStamp + " (0) CONNECT ERR (info=\"-111 smsc.example\")",
                          kStamp + " (0) REJECT ERR (info=\"3 666\")",
                      }));
  EXPECT_TRUE(pdulines().empty());
  // The lists are global, so they are taken out again before the next test.
  security_setlists(nullptr, nullptr);

  // A driver library that silences the event log.
  connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
  configure([](connectorconf_t *cf) { cf->protodriver->flags = PROTODRIVER_NO_CONNECTOR_LOG; });
  connector_log(XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create1(0, 0));
  // Still the three lines from above: the flag holds back even an event logged as an error.
  EXPECT_EQ(events().size(), 3u);

  // A plug-in's record of the connection admits by its own level.
  connectorinfo_t info{0, XLOG_WARNING, nullptr, nullptr, nullptr};
  // The level in the record decides, not that of the connector, which stands at DEBUG2 here.
  EXPECT_EQ(connectorinfo_logcheck(&info, XLOG_PLUGIN | XLOG_WARNING), 1);
  EXPECT_EQ(connectorinfo_logcheck(&info, XLOG_PLUGIN | XLOG_INFO), 0);
  // Without a record there is no level to compare with, and the line is admitted even at DEBUG2.
  EXPECT_EQ(connectorinfo_logcheck(nullptr, XLOG_DEBUG2), 1);
}

// A diagnostic line is built only when it may be written: the connector's level decides at the
// line, as the log's admission would, and the report and address-translation lines, which have a
// level of their own besides, are left to the log.
TEST_F(ConnectorLog, DiagnosticLinesAreBuiltOnlyWhereTheLevelMayAdmitThem) {
  connector_set_loglevels(c, XLOG_INFO, XLOG_INFO);
  int built = 0;
  // The argument counts its own evaluations, which shows whether the macro tested the level before
  // it built the line.
  auto arg = [&built] {
    built++;
    return "built";
  };
  CC_LOG(cc, XLOG_DEBUG, "diagnostic of the instance %s\n", arg());
  C_LOG(c, XLOG_DEBUG2, "diagnostic of the connector %s\n", arg());
  // Both lines are more detailed than INFO, so neither argument may have been evaluated.
  EXPECT_EQ(built, 0);
  CC_LOG(cc, XLOG_INFO, "diagnostic of the instance %s\n", arg());
  C_LOG(c, XLOG_WARNING, "diagnostic of the connector %s\n", arg());
  // More detailed than INFO as well, but a report line has a second level that the macro does not
  // know, so it is built and left to the log. That makes three.
  CC_LOG(cc, XLOG_DLR | XLOG_DEBUG, "report line %s\n", arg());
  EXPECT_EQ(built, 3);
  logserver_flush();
  EXPECT_EQ(count_general("diagnostic of the instance built"), 1u);
  EXPECT_EQ(count_general("diagnostic of the connector built"), 1u);

  // Whatever the log admits, the line's own test lets through.
  for (int level : {XLOG_ERROR, XLOG_INFO, XLOG_DEBUG2}) {
    // The second level runs opposite to the first: ERROR is paired with DEBUG2 and DEBUG2 with
    // ERROR. A test that looked at only one of the two would be caught.
    connector_set_loglevels(c, level, XLOG_DEBUG2 - level + XLOG_ERROR);
    for (int facility : {0, XLOG_PDU, XLOG_PLUGIN, XLOG_DLR, XLOG_SAT}) {
      for (int line = XLOG_ERROR; line <= XLOG_DEBUG2; line++) {
        const int flags = facility | line;
        // The check goes one way only. The quick test may pass a line that the log then refuses,
        // which costs a little time, but it must not stop one that the log would write.
        if (kyt::connector::logcheck_cc(cc, flags) == 1) {
          EXPECT_TRUE(kyt::connector::log_may_pass_cc(cc, flags)) << level << " " << flags;
        }
        if (kyt::connector::logcheck_c(c, flags) == 1) {
          EXPECT_TRUE(kyt::connector::log_may_pass_c(c, flags)) << level << " " << flags;
        }
      }
      // With no instance there is no connector level to decide by, so the line is passed on.
      EXPECT_TRUE(kyt::connector::log_may_pass_cc(nullptr, facility | XLOG_DEBUG2));
    }
  }
}

TEST_F(ConnectorLog, PduDestinations) {
  struct Row {
    int loglevel;
    int32_t flags, flags2;
    bool profile;
    int mask;
    // Whether PDULOGDB is still set after the call, because connector_logpdu() clears the flag
    // itself when there is no profile.
    bool flag2_left;
    const char *why;
  } rows[] = {
      {XLOG_INFO, 0, 0, true, 0, false, "INFO without PDULOG: none"},
      {XLOG_DEBUG, 0, 0, false, CONNECTOR_LOGPDU_FILE, false, "DEBUG logs PDUs to the file"},
      {XLOG_INFO, CONNECTOR_FLAG_LOGPDU, 0, false, CONNECTOR_LOGPDU_FILE, false, "PDULOG"},
      {XLOG_INFO, 0, CONNECTOR_FLAG2_LOGPDUDB, true, CONNECTOR_LOGPDU_DB, true,
       "PDULOGDB with the global profile"},
      {XLOG_INFO, 0, CONNECTOR_FLAG2_LOGPDUDB, false, 0, false,
       "PDULOGDB without the global profile is switched off"},
  };
  // Only whether the pointer is null matters here. It must never be followed, since it points at
  // the table of rows.
  dbprofile_s *profile = reinterpret_cast<dbprofile_s *>(&rows);  // never used: only present
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    connector_set_loglevels(c, r.loglevel, r.loglevel);
    // Both flags are cleared first, so that a row does not inherit what the row before had set.
    connector_clearflags(c, 0, CONNECTOR_FLAG_LOGPDU);
    connector_clearflags(c, 1, CONNECTOR_FLAG2_LOGPDUDB);
    connector_setflags(c, 0, r.flags);
    connector_setflags(c, 1, r.flags2);
    globalprofile = r.profile ? profile : nullptr;
    EXPECT_EQ(connector_logpdu(cc), r.mask);
    EXPECT_EQ((connector_getflags(c, 1) & CONNECTOR_FLAG2_LOGPDUDB) != 0, r.flag2_left);
  }
  // The warning comes once: the bit is gone.
  EXPECT_EQ(connector_logpdu(cc), 0);
  // Two calls ran without a profile, the last row and the one just above, and yet there is one
  // warning.
  EXPECT_EQ(count_general("connector_logpdu: (smsc1,0) LOGPDUDB requires a default DB profile"),
            1u);
  // Without an instance there is no destination.
  EXPECT_EQ(connector_logpdu(nullptr), 0);
}

TEST_F(ConnectorLog, ConnectionLines) {
  connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
  connector_setflags(in, 0, CONNECTOR_FLAG_LOGPDU);
  // Three instances are made so that the lines come from number 2: a prefix "(in,2)" cannot be a
  // default of 0.
  connectorchild_t *i0 = connector_createchild(in);
  connectorchild_t *i1 = connector_createchild(in);
  connectorchild_t *i2 = connector_createchild(in);
  ASSERT_EQ(i2->instance, 2);
  (void)i0;
  (void)i1;
  kyt_ipaddr_t reached{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(2775);
  inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
  // The address actually reached, 192.0.2.7. A line adds it after "at" only when it differs from
  // the host text it was given.
  ipaddr_set(&reached, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
  // The lines are written by the calling thread, so its id can be worked out once for all rows.
  const std::string thread = thread_hex();
  // The meaning of error depends on the direction: an incoming connection is refused with a DORV
  // code, 10 here, while an outgoing one fails with a negative errno, so -111 is written as 111.
  // An IPv6 address gets brackets to keep its colons apart from the port, and an empty tls text
  // counts as no encryption.
  struct Row {
    int event, incoming, error;
    const char *ip;
    const kyt_ipaddr_t *addr;
    const char *port, *tls;
    std::string expected;  // "" for none
  } rows[] = {
      {CONNECTOR_EVENT_CONNECT, 1, 10, "2001:db8::7", nullptr, "40000", nullptr,
       "(in,2) Incoming connection from [2001:db8::7]:40000 rejected with DORV error 10"},
      {CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1", nullptr, "5000", "TLSv1.3",
       "(in,2) Incoming connection from 10.0.0.1:5000 accepted, using SSL protocol `TLSv1.3', "
       "handled by thread " +
           thread},
      {CONNECTOR_EVENT_CONNECT, 0, -111, "smsc.example", nullptr, "2775", nullptr,
       "(in,2) Connection to smsc.example:2775 failed with errno 111"},
      {CONNECTOR_EVENT_CONNECT, 0, 0, "smsc.example", &reached, "2775", nullptr,
       "(in,2) Connected to smsc.example:2775 at 192.0.2.7, handled by thread " + thread},
      {CONNECTOR_EVENT_CONNECT, 0, 0, "192.0.2.7", &reached, nullptr, "",
       "(in,2) Connected to 192.0.2.7, handled by thread " + thread},
      {CONNECTOR_EVENT_DISCONNECT, 1, 0, "10.0.0.1", nullptr, "5000", nullptr,
       "(in,2) Disconnected from 10.0.0.1:5000"},
      {CONNECTOR_EVENT_DISCONNECT, 0, 0, nullptr, nullptr, nullptr, nullptr, "(in,2) Disconnected"},
      {CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1\n2024-03-05", nullptr, nullptr, "TLS\r",
       "(in,2) Incoming connection from 10.0.0.1\\x0a2024-03-05 accepted, using SSL protocol "
       "`TLS\\x0d', handled by thread " +
           thread},
      {CONNECTOR_EVENT_LOGIN, 0, 0, "10.0.0.1", nullptr, nullptr, nullptr, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.expected);
    const size_t before = pdulines("pdu.in").size();
    connector_logpdu_connection(i2, r.event, r.incoming, r.error, r.ip, r.addr, r.port, r.tls);
    const std::vector<std::string> lines = pdulines("pdu.in");
    // Of the events in the table, LOGIN is neither a connect nor a disconnect and adds no line.
    if (r.expected.empty()) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), kStamp + " INFO     " + r.expected);
  }
  // The address can hold a name of its own on the heap, which this test has to release.
  vbuf_freeptr(&reached.name);
  // Without PDU logging nothing is written.
  connector_clearflags(in, 0, CONNECTOR_FLAG_LOGPDU);
  // Clearing the flag is not enough, because a connector at DEBUG logs its PDUs even without
  // PDULOG.
  connector_set_loglevels(in, XLOG_INFO, XLOG_INFO);
  const size_t before = pdulines("pdu.in").size();
  connector_logpdu_connection(i2, CONNECTOR_EVENT_CONNECT, 1, 0, "10.0.0.1", nullptr, "1", nullptr);
  EXPECT_EQ(pdulines("pdu.in").size(), before);
}

TEST_F(ConnectorLog, ConnectorFilesRotateWithTheGlobalPeriodUnlessTheyHaveTheirOwn) {
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.loglevel = XLOG_DEBUG2;
  s.connector_loglevel = XLOG_DEBUG2;
  // The global period of one day, which the connectors without a period of their own follow.
  s.rotatelogs = const_cast<char *>("1d");
  log.apply(s);
  connector_t *own = make("own", CONNECTOR_TYPE_OUTGOING);
  // An hour, in seconds. Set before the connector writes its first line.
  own->rotate_params->secs = 3600;
  connectorchild_t *owncc = connector_createchild(own);
  // Both connectors write to all three of their files, so each file has content that a rotation
  // could move away.
  for (connectorchild_t *i : {cc, owncc}) {
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, i, logdata_create1(LOGDATA_OK, 0));
    connector_logpdu_line(i, "%s Read op:1\n", i->nameno);
    xlog_cb3(nullptr, nullptr, i->connector->name, nullptr, XLOG_WUXA | XLOG_INFO, "w\n");
  }
  logserver_flush();
  // The clock goes from 12:00 on 5 March to 01:00 on 6 March. That is past midnight for the daily
  // period and also more than the hour of the other connector.
  log.advance(13 * 3600);  // past midnight
  logserver_flush();
  for (const char *f : {"connector.smsc1", "pdu.smsc1", "wuxa.smsc1"}) {
    // The rotated file bears the date of the day that its lines belong to, not that of the
    // rotation.
    EXPECT_FALSE(kyt::test::read_file(log.path(std::string(f) + ".20240305")).empty()) << f;
  }
  // The connector with its own period: its PDU and WUXA files rotate by size only, and its event
  // file by its own hour, at its next line.
  for (const char *f : {"connector.own", "pdu.own", "wuxa.own"}) {
    EXPECT_TRUE(kyt::test::read_file(log.path(std::string(f) + ".20240305")).empty()) << f;
    // The current file still holds its lines, so an empty rotated file means that nothing was
    // moved, not that nothing was written.
    EXPECT_FALSE(log.content(f).empty()) << f;
  }
}

TEST_F(ConnectorLog, ARepeatedInstanceTextIsAdmittedByItsConnector) {
  periodic_init();
  kyt::Vbuf text("connector smsc1 refused a login");
  periodic_entry(cc, XLOG_GENERAL | XLOG_INFO, text.get());
  kyt::Vbuf other("connector smsc1 refused a bind");
  // The levels change between the two entries, so each must be judged when it arrives. Judged
  // together at periodic_clear(), both texts would share one fate.
  connector_set_loglevels(c, XLOG_INFO, XLOG_INFO);
  periodic_entry(cc, XLOG_GENERAL | XLOG_INFO, other.get());
  periodic_clear();
  logserver_flush();
  // The first text is a whole line of its own, the second is below the connector's level.
  const std::vector<std::string> lines = lines_with("refused a");
  ASSERT_EQ(lines.size(), 1u);
  // The expected text is 31 characters long; comparing the tail skips whatever prefix the log puts
  // before it.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 31), "connector smsc1 refused a login");
}

// Eight threads log lines of one connector at once: every line arrives whole.
TEST_F(ConnectorLog, ThreadsWritingOneConnectorsLines) {
  constexpr int kThreads = 8, kLines = 200;
  qe_option_add(qe, DORV_KEY_DESTADDR, "4670");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value, since the loop goes on changing it while the threads
    // run.
    threads.emplace_back([this, t] {
      // Each thread fills an entry of its own. Only the instance and its connector's file are
      // shared, and they are what is under test.
      QE *mine = qe_create();
      qe_option_add(mine, DORV_KEY_ID, std::to_string(t + 1).c_str());
      for (int n = 0; n < kLines; n++) {
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, mine, logdata_create1(LOGDATA_OK, n));
        // One step beyond the most detailed level, so it is always refused. It mixes refused lines
        // among the written ones and must not add to the count.
        connector_log(XLOG_DEBUG2 + 1, CONNECTOR_EVENT_SEND, cc, logdata_create1(0, n));
      }
      qe_free0(mine);
      connector_conf_unpin();
    });
  }
  // All threads have to end before the file is read, or the count would be taken while lines are
  // still arriving.
  for (std::thread &t : threads) t.join();
  const std::vector<std::string> lines = events();
  // 8 threads with 200 lines each make 1600. A lost line, or two run together, changes the number.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string &line : lines) {
    // rfind() from position 0 only matches at the very start, so a line that begins with a piece
    // of another fails here; the check below covers its other end.
    ASSERT_EQ(line.rfind(kStamp + " (0) SEND OK 001:", 0), 0u) << line;
    ASSERT_NE(line.find(" 025:1 061:8 118:3"), std::string::npos) << line;
  }
}

}  // namespace
