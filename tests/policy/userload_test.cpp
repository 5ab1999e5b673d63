// Users of incoming connectors from users files and from the user tables of a MariaDB database
// (support/mariadb.h): the file grammar with its errors, automatic-login keys, the user SELECT at
// several schema versions, the reloadable fields, IP rows, login records, the lock statement and
// the quoting of names that try to leave their literal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/charset.h"
#include "foundation/config_reader.h"
#include "foundation/periodic.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/storesettings.h"
#include "policy/accessload.h"
#include "policy/accesstype.h"
#include "policy/routelisttype.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/sectionfixture.h"

namespace {

using kyt::test::MariaDbAddress;
using kyt::test::TestDatabase;

// Copies the list's strings into a vector in list order, so a test can compare content and order
// in one EXPECT_EQ. It relies on the entries being plain C strings.
std::vector<std::string> sources_of(const accessuser_t *au) {
  std::vector<std::string> out;
  const pbuf_t *list = au->valid_source_addresses;
  for (int i = 0; i < pbuf_size(list); i++) out.emplace_back(static_cast<char *>(list->ptr[i]));
  return out;
}

// Building a std::string from a null pointer is undefined, so an unset field becomes "(none)" and
// a comparison fails with readable text instead of crashing.
std::string text_of(const char *s) { return s ? s : "(none)"; }

// An IPv4 peer address (port included) as an accepted socket gives it.
void set_peer(connectorchild_t *cc, const char *ip, int port) {
  // The peer is stored in two forms, the binary address with its port and the text in remoteip.
  // Both are set here from the same ip, so code reading either one sees the same peer.
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin_addr);
  ipaddr_set(&cc->remoteaddr, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
  // The text form is swapped under userlock, which is held until the function returns. The old
  // string is freed before the new one is copied, so ip must not point at cc->remoteip itself.
  kyt::MutexLock guard(cc->userlock);
  ovk_free(cc->remoteip);
  cc->remoteip = xstrdup(ip);
}

// Asks whether an access list admits one IPv4 address; the port stays 0. Only a result of exactly
// 1 counts as covered, so any other return value reads as "not covered".
bool covers(const pbuf_t *list, const char *ip) {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return ipaccess_isok(list, reinterpret_cast<struct sockaddr *>(&sa)) == 1;
}

// Fixture with one incoming connector named "in" and one instance of it. Tests feed it a users
// file through load_users, then look at the connector's user holder or at the user attached to the
// instance.
class UserFiles : public kyt::test::SectionFixture {
 protected:
  // The base class comes first because make() and dir belong to it; the instance needs the
  // connector, so it is created last.
  void SetUp() override {
    SectionFixture::SetUp();
    c = make("in", CONNECTOR_TYPE_INCOMING);
    cc = connectorchild_create(c, 0);
  }
  // Undoes SetUp backwards. The instance is logged out before it is destroyed, so it no longer
  // holds a user, and route lists go after the instance and before the base fixture.
  void TearDown() override {
    connector_logout(cc);
    connectorchild_destroy(cc);
    routelist_shutdown();
    SectionFixture::TearDown();
  }
  // Each call overwrites the same users.txt, so the loader sees just the text given here. The file
  // is written under the test directory but loaded by its bare name, so the loader has to resolve
  // that name against the same directory. The result is the loader's own: 0, or -1 when a line
  // stops it.
  int load_users(const std::string &text) {
    kyt::test::write_file(dir.file("users.txt"), text);
    return accessuser_load(c, "users.txt");
  }
  // The current user of that name, or NULL.
  accessuser_t *user(const char *name) { return accessuserholder_get(c->auh, name); }
  // The user that automatic login attaches for a peer, or "" when none.
  std::string autologin(const char *ip, int port) {
    // Logging out first keeps a user attached by an earlier call from being taken for the result
    // of this one.
    connector_logout(cc);
    set_peer(cc, ip, port);
    access_autologin(cc, port);
    // The user's name is copied into the returned string while userlock is still held, because the
    // guard is released only after the return value is built.
    kyt::MutexLock guard(cc->userlock);
    return cc->au ? cc->au->user : "";
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
};

TEST_F(UserFiles, LinesKeywordsAndErrors) {
  // Each row is one users file with the expected return code and one user to inspect. Rows
  // expecting -1 still name a user, since a failing file keeps the lines before the fault, and in
  // these rows the user of the faulty line with the items read so far.
  const struct {
    const char *file;
    int rc;
    const char *name;  // the user checked
    // A nullptr in this column gives an empty std::function, which the loop tests for and skips.
    std::function<void(const accessuser_t *)> check;
    const char *logged;  // a log text the load writes, or NULL
    const char *absent;  // a user that must not be loaded, or NULL
    const char *why;
  } rows[] = {
      {"alice secret USER,ROUTE=smsc1 MAXSESSIONS=2\n", 0, "alice",
       [](const accessuser_t *a) {
         EXPECT_EQ(a->perms, 39);
         EXPECT_EQ(text_of(a->route), "smsc1");
         EXPECT_EQ(a->maxsessions, 2);
       },
       nullptr, nullptr, "a comma and a blank both separate items"},
      {"alice s\nbob\ncarol s\n", -1, "alice", nullptr, "Parse failed on row 2", "carol",
       "a line with a name alone stops the file at its row"},
      {"a s ADMIN GUEST\n", 0, "a", [](const accessuser_t *u) { EXPECT_EQ(u->perms, 3); }, nullptr,
       nullptr, "the last permission keyword wins"},
      {"a s INTERNAL\n", 0, "a", [](const accessuser_t *u) { EXPECT_EQ(u->perms, 0xfffff); },
       nullptr, nullptr, "INTERNAL"},
      {"a s ROUTE=x MODE=TX ROUTEDLR=y\nb s\n", -1, "a",
       [](const accessuser_t *u) {
         // Items apply from left to right. ROUTE=x stands before the bad MODE=TX and is kept,
         // ROUTEDLR=y stands after it and is never set, and bit 0x40, which MODE=RX sets in the
         // next row, stays clear.
         EXPECT_EQ(text_of(u->route), "x");
         EXPECT_EQ(u->routedlr, nullptr);
         EXPECT_EQ(u->flags & 0x40, 0);
       },
       "invalid MODE `TX' for user `a'", "b",
       "a bad MODE keeps the items before it and the user, and stops the file"},
      {"a s MODE=RX ROUTESAT=sat FORCE_SOURCEADDR_IN=123 CLIENTCONFIG=cc THROTTLE=t ROUTING=u.rl\n",
       0, "a",
       [](const accessuser_t *u) {
         // The test never writes a file u.rl, yet the load returns 0: naming a route list is
         // enough for the user to get one that carries this file name.
         EXPECT_EQ(text_of(routelist_filename(u->routelist)), "u.rl");
         EXPECT_EQ(u->flags & 0x40, 0x40);
         EXPECT_EQ(text_of(u->routesat), "sat");
         EXPECT_EQ(text_of(u->forcesourceaddr), "123");
         EXPECT_EQ(text_of(u->clientconfig), "cc");
         EXPECT_EQ(text_of(u->throttleName), "t");
       },
       nullptr, nullptr, "text keywords"},
      {"a s FOO\n", -1, "a", nullptr, "Invalid keyword `FOO' for user a", nullptr,
       "keywords are compared exactly"},
      {"a s route=x\n", -1, "a", nullptr, "Invalid keyword `route' for user a", nullptr,
       "keywords are upper case"},
      {"a s =x\n", -1, "a", nullptr, "Invalid parameter `=x' for user a", nullptr,
       "an item without a keyword"},
      {"a s ROUTE=\n", -1, "a", nullptr, "missing value for parameter `ROUTE', for user `a'",
       nullptr, "a keyword that needs a value"},
      {"a s VALID_SOURCES=111|222|333\n", 0, "a",
       [](const accessuser_t *u) {
         EXPECT_EQ(sources_of(u), (std::vector<std::string>{"111", "222", "333"}));
       },
       nullptr, nullptr, "in order"},
      {"a s VALID_SOURCES=111||222\n", -1, "a",
       [](const accessuser_t *u) { EXPECT_TRUE(sources_of(u).empty()); }, "VALID_SOURCES", nullptr,
       "an empty element inside"},
      {"a s VALID_SOURCES=111|\n", -1, "a", nullptr, "VALID_SOURCES", nullptr,
       "an empty element at the end"},
      {"a s VALID_SOURCES=111 | 222\n", -1, "a",
       [](const accessuser_t *u) { EXPECT_EQ(sources_of(u), std::vector<std::string>{"111"}); },
       "Invalid parameter `|' for user a", nullptr, "items end at blanks"},
      {"a s DLR_DELAY=-1\n", 0, "a",
       [](const accessuser_t *u) { EXPECT_EQ(u->dlr_delay.tv_sec, -1); }, nullptr, nullptr,
       "a negative delay leaves it unset"},
      {"a s DLR_DELAY=1.5\n", 0, "a",
       [](const accessuser_t *u) {
         // The value is split into whole seconds and microseconds: 1.5 becomes 1 and 0.5 * 1000000
         // = 500000.
         EXPECT_EQ(u->dlr_delay.tv_sec, 1);
         EXPECT_EQ(u->dlr_delay.tv_usec, 500000);
       },
       nullptr, nullptr, "decimal seconds"},
      {"a s MIN_VP=abc MAX_VP=10x\n", 0, "a",
       [](const accessuser_t *u) {
         // Reading stops at the first character that is no digit: "abc" has none in front and
         // gives 0, "10x" gives 10. Neither makes the line fail.
         EXPECT_EQ(u->min_vp, 0);
         EXPECT_EQ(u->max_vp, 10);
       },
       nullptr, nullptr, "integers read from the start of the value"},
      {"a s CERT_FINGERPRINT=ab:cd:0f\n", 0, "a",
       [](const accessuser_t *u) { EXPECT_EQ(text_of(u->cert_fp), "ABCD0F"); }, nullptr, nullptr,
       "a fingerprint as openssl prints it"},
      {"a md5:5EF50BDFAEBA5BE9DABDC9804099A663\n", 0, "a",
       [](const accessuser_t *u) {
         // The md5: prefix is taken off and shows up as flag bit 0x10, while the digest is kept in
         // the password field. The database test expects the same bit for a row with md5password.
         EXPECT_EQ(u->flags & 0x10, 0x10);
         EXPECT_EQ(text_of(u->password), "5EF50BDFAEBA5BE9DABDC9804099A663");
       },
       nullptr, nullptr, "an MD5 digest"},
      {"a s1 ROUTE=x\na s2\n", 0, "a",
       [](const accessuser_t *u) {
         // The second line builds a new user instead of changing the first, so the ROUTE of the
         // first line does not carry over.
         EXPECT_EQ(text_of(u->password), "s2");
         EXPECT_EQ(u->route, nullptr);
       },
       nullptr, nullptr, "a later line replaces the user"},
      {"  # only a comment\n\n a s # and a trailing one\n", 0, "a",
       [](const accessuser_t *u) { EXPECT_EQ(text_of(u->password), "s"); }, nullptr, nullptr,
       "comments and blank lines"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(load_users(r.file), r.rc);
    accessuser_t *au = user(r.name);
    // The check functions dereference the user, so a missing one has to end the test here. The
    // rows after it are then not run.
    ASSERT_NE(au, nullptr);
    if (r.check) r.check(au);
    if (r.logged) {
      // At least once rather than exactly once, because rows share texts: two of them look for
      // VALID_SOURCES, for example.
      EXPECT_GE(count(r.logged), 1u);
    }
    if (r.absent) {
      EXPECT_EQ(user(r.absent), nullptr);
    }
  }
}

TEST_F(UserFiles, FailingLineShowsNoPassword) {
  // MODE=TX is refused at the end of the line, after both secrets have been read, so the error
  // report has to print a line that contains them. The plain password and the CRYPT_PASSWORD value
  // must come out as ***, while ROUTE and MODE stay readable.
  EXPECT_EQ(load_users("alice topsecret ROUTE=x CRYPT_PASSWORD=$6$salt$hash MODE=TX\n"), -1);
  EXPECT_EQ(count("Parse failed on row 1 in file " + dir.file("users.txt") +
                  ": `alice *** ROUTE=x CRYPT_PASSWORD=*** MODE=TX'"),
            1u);
  // The masked texts alone would not rule out a second message with the secret in it, so both are
  // also searched for by themselves.
  EXPECT_EQ(count("topsecret"), 0u);
  EXPECT_EQ(count("$6$salt$hash"), 0u);
  EXPECT_EQ(count("user=alice, password=***, extra=ROUTE=x"), 1u);
}

// A password longer than the connector's protocol can carry in its login is loaded but warned
// about, with the user, row and file, never the password itself; a protocol without a limit (and
// one that fits) says nothing.
TEST_F(UserFiles, PasswordsTheLoginCannotCarryAreWarnedAbout) {
  // Fields not named in the initializer are zero, so password_max is 0 in the second driver, and
  // the test expects that to mean no limit. With the limit of 8, "8charsok" just fits and
  // "nine-char" is one character too long.
  const connector_driver_t limited = {.protocol = PROTOCOL_SMPP, .password_max = 8};
  const connector_driver_t unlimited = {.protocol = PROTOCOL_SMPP};
  const struct {
    const char *why;
    const connector_driver_t *row;
    const char *name;
    const char *file;
    const char *warned;  // after the file name; nullptr: no warning
  } cases[] = {
      {"the limit itself fits", &limited, "alice", "alice 8charsok\n", nullptr},
      {"one more than a bind carries", &limited, "bob", "# comment\nbob nine-char ROUTE=x\n",
       " has a password of 9 characters; a SMPP login carries at most 8, so this user cannot log "
       "in"},
      {"no limit on the protocol", &unlimited, "carol", "carol a-much-longer-password\n", nullptr},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.why);
    // The connector borrows a driver that lives on this test's stack, for the length of the load.
    // The original pointer goes back right after it, so that teardown does not meet a dangling
    // one.
    const connector_driver_t *before = c->driver;
    c->driver = t.row;
    EXPECT_EQ(load_users(t.file), 0);
    c->driver = before;
    EXPECT_NE(user(t.name), nullptr) << "loaded all the same";
    const std::string who = std::string("in: user `") + t.name + "' on row ";
    // The text searched for ends before the row number, so a warning about this user on any row is
    // counted, including in the cases that must stay silent.
    EXPECT_EQ(count_general(who), t.warned ? 1u : 0u);
    if (t.warned) {
      // Row 2 can be fixed here because the one warned case puts its user on the second line,
      // below a comment. Comment lines therefore count as rows.
      EXPECT_EQ(count_general(who + "2 of " + dir.file("users.txt") + t.warned), 1u);
    }
  }
  EXPECT_EQ(count("nine-char"), 0u) << "the password is never shown";
}

// A refused line is named for the operator as the file, row and key (the login) with the reason,
// never the password or a keyword's value.
TEST_F(UserFiles, RefusedLinesNameTheirReason) {
  const struct {
    const char *file;
    const char *said;  // after "<file> line 2, key `"
  } cases[] = {
      {"alice s\nbob\n", "bob': a user needs a login and a password"},
      {"alice s\nbob s3cret NOSUCH=x\n", "bob': unknown keyword NOSUCH"},
      {"alice s\nbob s3cret ROUTE\n", "bob': keyword ROUTE needs a value"},
      {"alice s\nbob s3cret MODE=TX\n", "bob': MODE can only be RX"},
      {"alice s\nbob s3cret =x\n", "bob': an item that is no KEYWORD or KEYWORD=value"},
  };
  // This c hides the fixture's connector inside the loop. load_users is a member function and
  // still uses the connector.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // The last failure is remembered between loads; clearing it makes sure the text compared below
    // comes from this row's load.
    config_reader_clear_failure();
    EXPECT_EQ(load_users(c.file), -1);
    // The whole text is compared, not searched for a part, so a password such as s3cret appended
    // anywhere would fail the test. The bad line comes second in each file, which shows that the
    // line number is counted and not a constant.
    EXPECT_EQ(std::string(config_reader_last_failure()),
              dir.file("users.txt") + " line 2, key `" + c.said);
  }
}

// A named file that cannot be found is an error, -1. A null name means that the connector has no
// users file, which is valid and returns 0.
TEST_F(UserFiles, MissingFileAndNoFile) {
  EXPECT_EQ(accessuser_load(c, "nosuch.txt"), -1);
  EXPECT_EQ(accessuser_load(c, nullptr), 0);
  EXPECT_GE(count("No file"), 1u);
}

TEST_F(UserFiles, AutomaticLoginKeys) {
  ASSERT_EQ(load_users("A s AUTHIP=10.0.0.1:2775\nB s AUTHIP=10.0.0.1;[::1]:80;10.0.0.9:x\n"), 0);
  // The exact port is tried first and port 0 second: 2775 finds A, while 4000 has no key of its
  // own and falls back to B.
  EXPECT_EQ(autologin("10.0.0.1", 2775), "A");
  EXPECT_EQ(autologin("10.0.0.1", 4000), "B");
  EXPECT_EQ(autologin("10.0.0.9", 1234), "B") << "a port that is no number is any port";
  EXPECT_EQ(autologin("10.0.0.2", 2775), "");

  // A third user claiming A's key: the key becomes ambiguous and the file stops at that line.
  ASSERT_EQ(load_users("A s AUTHIP=10.0.0.1:2775\nB s AUTHIP=10.0.0.1\n"
                       "C s AUTHIP=10.0.0.1:2775\nD s\n"),
            -1);
  EXPECT_EQ(count("duplicate AUTHIP value 10.0.0.1:2775 for user C"), 1u);
  EXPECT_EQ(count("the first user with IP:port 10.0.0.1:2775 is A"), 1u);
  EXPECT_EQ(user("D"), nullptr);
  EXPECT_EQ(autologin("10.0.0.1", 2775), "B") << "an ambiguous key falls back to port 0";

  // A bracketed address without a port is skipped with a message; the line goes on.
  ASSERT_EQ(load_users("E s AUTHIP=[::1];10.0.0.3\n"), 0);
  EXPECT_GE(count("Can't parse IP:host `[::1]'"), 1u);
  // The address after the skipped element still became a key, so one bad element does not cost the
  // user the rest of the list.
  EXPECT_EQ(autologin("10.0.0.3", 1), "E");
}

TEST_F(UserFiles, ReplacedUserLeavesItsKeys) {
  // The replaced user is freed: a key left behind would attach freed memory (ASan).
  ASSERT_EQ(load_users("A s AUTHIP=10.0.0.5\nA s2\n"), 0);
  // The second line has no AUTHIP, so after the replacement nobody may be found under the old
  // address.
  EXPECT_EQ(autologin("10.0.0.5", 1), "");
  // The same name again claims its key anew, without a duplicate.
  ASSERT_EQ(load_users("A s AUTHIP=10.0.0.5\nA s2 AUTHIP=10.0.0.5\n"), 0);
  // No duplicate is reported because the old user's key is gone by the time the new one claims it.
  EXPECT_EQ(count("duplicate AUTHIP"), 0u);
  EXPECT_EQ(autologin("10.0.0.5", 1), "A");
}

// ---------------------------------------------------------------------------------------------
// Database users.

// The user table at a schema version: 40 lacks expires_at, crypt_password, valid_sources and
// throttle; 41 adds expires_at; 47 has everything.
std::string user_table(int schema) {
  // lockeduntil is a text column on purpose of the reload test's needs: it can hold a zero date, a
  // time without seconds or plain garbage, which a DATETIME column would refuse or rewrite. The
  // columns added below depend on the schema number and build on each other, so 47 gets all four
  // and 40 gets none.
  std::string t =
      "CREATE TABLE kyt_kytuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) NOT "
      "NULL, password VARCHAR(64), md5password VARCHAR(64), creditssend INT DEFAULT 0, "
      "creditssenddec INT, charge_balance DECIMAL(20,9), usergroup VARCHAR(16), routing "
      "VARCHAR(255), clientconfig VARCHAR(255), charges VARCHAR(64), mode VARCHAR(8), "
      "cert_fingerprint VARCHAR(64), min_vp INT, max_vp INT, dlr_delay VARCHAR(16), satpoolcreate "
      "VARCHAR(64), route VARCHAR(64), routedlr VARCHAR(64), routesat VARCHAR(64), "
      "forcesourceaddr VARCHAR(32), throughput INT, maxsessions INT, idletimeout INT, lockeduntil "
      "VARCHAR(32), failedlogins INT DEFAULT 0, lastlogin DATETIME, lastfailedlogin DATETIME, "
      "lastipstr VARCHAR(64)";
  if (schema > 40) t += ", expires_at DATETIME";
  if (schema > 41) t += ", crypt_password VARCHAR(255)";
  if (schema > 45) t += ", valid_sources VARCHAR(255)";
  if (schema > 46) t += ", throttle VARCHAR(64)";
  return t + ")";
}

// An address can be stored as a number in ipaddress or as text in ipstr. The tests fill one or the
// other; 167772161 is 10 * 16777216 + 1, that is 10.0.0.1.
constexpr const char *kAccessTable =
    "CREATE TABLE kyt_kytuseraccess (userid INT, connector VARCHAR(64), ipaddress BIGINT, "
    "ipwidth INT, ipstr VARCHAR(64))";

// Adds a database of its own to the connector fixture. A test calls start() to create the tables
// and connect the profile, fills rows through a separate client connection, and then reads users
// through the code under test.
class UserDb : public UserFiles {
 protected:
  void SetUp() override {
    // Has to stay the first step. TearDown takes a null server as the sign that nothing else was
    // set up.
    KYT_REQUIRE_MARIADB(server);
    UserFiles::SetUp();
    db_mysql_register();
    db = std::make_unique<TestDatabase>(*server);
    periodic_init();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early. With no server, c and cc were never
    // created, so the base teardown must not run either.
    if (!server) return;
    periodic_clear();
    // The session is logged out and destroyed while the connection pool still exists. The pool
    // goes next, and the test database object after it.
    UserFiles::TearDown();
    if (created) db_destroy();
    db_clear_registrars();
    db.reset();
    // The schema number is global; resetting it keeps one test's version from reaching the next.
    globalprofile_schema = -1;
  }
  // The tables at `schema`, the profile "main" with one connection and the connector's holder.
  void start(int schema, const std::string &general = "") {
    // The schema is set before any profile or user is read, because the SELECT chooses its columns
    // by it. The ASSERTs here leave only this function, not the calling test.
    globalprofile_schema = schema;
    ASSERT_TRUE(sql(user_table(schema)));
    ASSERT_TRUE(sql(kAccessTable));
    // The general text goes in front of the DB section, so its lines are general settings, and it
    // has to end with a newline. INSTANCES=1 matters to on_pool: with a single connection, a
    // session setting made there also applies to the lookups that follow.
    ASSERT_TRUE(load("TABLE_PREFIX=kyt_\n" + general +
                     "DB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=" + std::to_string(server->port) +
                     "\nDBNAME=" + db->name() + "\nUSERNAME=" + server->user +
                     "\nPASSWORD=" + server->password + "\nINSTANCES=1\n>\n"));
    ASSERT_EQ(db_createall(store), 0);
    // Set only after the pool was created, so TearDown does not destroy one that never came up.
    created = true;
    connector_set_userdb(c, "main");
    set_peer(cc, "10.0.0.1", 40000);
  }
  // Runs on the test's own client connection, not on the pool, so changes of the pool's sql_mode
  // do not affect it. A failure is reported with the statement and the server's error, and the
  // result lets start() stop.
  bool sql(const std::string &s) {
    const bool ok = db->client().exec(s);
    EXPECT_TRUE(ok) << s << ": " << db->client().error();
    return ok;
  }
  std::string value(const std::string &s) { return db->client().value(s); }
  // A user row; `extra` are further "column=value" assignments.
  void add_user(const std::string &name, const std::string &extra = "") {
    // mysql_real_escape_string needs room for twice the length plus a terminator and returns the
    // length written. For the five characters o'b\r the buffer is 11 and the result 7, since the
    // quote and the backslash each gain one. extra is inserted as raw SQL.
    MYSQL *m = db->client().handle();
    std::string quoted(name.size() * 2 + 1, '\0');
    quoted.resize(mysql_real_escape_string(m, quoted.data(), name.data(), name.size()));
    sql("INSERT INTO kyt_kytuser SET username='" + quoted + "'" +
        (extra.empty() ? "" : ", " + extra));
  }
  int id_of(const std::string &name) {
    // The name goes into the statement unescaped, so this helper and allow() suit plain names
    // without quotes or backslashes.
    return std::stoi(value("SELECT userid FROM kyt_kytuser WHERE username='" + name + "'"));
  }
  void allow(const std::string &name, const std::string &connector, const std::string &ip) {
    // ip is raw SQL too. Columns it leaves out become NULL, which is how the test for a missing
    // ipwidth gets its row.
    sql("INSERT INTO kyt_kytuseraccess SET userid=" + std::to_string(id_of(name)) +
        ", connector='" + connector + "', " + ip);
  }
  // Runs a statement on the profile's one connection (its session settings stay).
  void on_pool(const std::string &s) {
    kyt::DbHandle h(db_findprofile("main"));
    ASSERT_NE(h.get(), nullptr);
    kyt::Vbuf q(s);
    dbresult_t *r = dbh_fetch_sql(h.get(), q.get(), CHARSET_LATIN1);
    EXPECT_NE(r, nullptr) << s;
    dbresult_free(r);
  }
  struct UserFree {
    void operator()(accessuser_t *au) const { accessuser_free(au); }
  };
  using User = std::unique_ptr<accessuser_t, UserFree>;
  // A null password also switches the password check off through the last argument, which makes it
  // a lookup by name alone. The caller owns the returned user, and the smart pointer frees it.
  User getau(const char *name, const char *password, bool checkip = false) {
    return User(accessuser_getau_db(cc, name, password, checkip, password != nullptr));
  }

  const MariaDbAddress *server = nullptr;
  std::unique_ptr<TestDatabase> db;
  bool created = false;
};

TEST_F(UserDb, SelectAtSchema47) {
  start(47);
  // The hash comes from openssl itself, so the check runs against an independent implementation.
  // Its output ends in a newline, which is cut off before the value goes into the row.
  const kyt::test::ProcessResult crypted =
      kyt::test::run_process({"openssl", "passwd", "-6", "-salt", "saltsalt", "cpw"});
  ASSERT_EQ(crypted.status, 0) << crypted.err;
  add_user("alice",
           "password='apw', usergroup='admin', creditssend=12, creditssenddec=5, route='r1', "
           "routing='db.rl', "
           "mode='RX', cert_fingerprint='ab:cd', min_vp=60, dlr_delay='2.25', maxsessions=2, "
           "idletimeout=30, valid_sources='1|2'");
  add_user("md5", "password='ignored', md5password='5eb65d433a752f20d1da4eb86c784c8a'");
  add_user("crypt", "password='ignored', crypt_password='" +
                        crypted.out.substr(0, crypted.out.find('\n')) + "'");
  add_user("badcrypt", "password='x', crypt_password='nodollars'");
  // The server computes the time, so the row is expired by the same clock that NOW() reads,
  // whatever the time zone of the test process.
  add_user("expired", "password='x', expires_at=NOW() - INTERVAL 1 DAY");
  add_user("balance", "password='x', charge_balance=3.5");
  const struct {
    const char *name;
    const char *password;
    bool found;
    const char *why;
  } rows[] = {
      {"alice", "apw", true, "plain password"},
      {"alice", "wrong", false, "wrong plain password"},
      {"ALICE", "apw", false, "the name must match in case too"},
      {"alice", nullptr, true, "by name alone"},
      {"md5", "secret", true, "md5password decides"},
      {"md5", "ignored", false, "the plain column is not used beside md5password"},
      {"crypt", "cpw", true, "crypt_password from openssl passwd -6"},
      {"crypt", "ignored", false, "crypt_password alone decides"},
      {"badcrypt", "x", false, "a crypt_password without the dollar shape"},
      {"badcrypt", nullptr, false, "also by name alone"},
      {"expired", "x", false, "expires_at in the past"},
      {"nobody", "x", false, "no row"},
  };
  for (const auto &r : rows) {
    // Compared as found or not found. The temporary user is freed at the end of the statement, so
    // the rows do not influence each other.
    EXPECT_EQ(getau(r.name, r.password) != nullptr, r.found) << r.why;
  }
  EXPECT_GE(count("crypt_password has incorrect format for user `badcrypt', please see 'man 3 "
                  "crypt' for details."),
            1u);

  User a = getau("alice", "apw");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->perms, 0xbffff);
  // The whole flags value is compared, so this also shows that no other bit, such as 0x10 for an
  // MD5 password, is set for this row.
  EXPECT_EQ(a->flags, 0x01 | 0x40) << "credits mode and receive only";
  EXPECT_EQ(a->userid, id_of("alice"));
  EXPECT_EQ(a->creditssend.i, 12);
  EXPECT_EQ(a->creditssend.d, 5);
  EXPECT_EQ(text_of(a->route), "r1");
  EXPECT_EQ(text_of(routelist_filename(a->routelist)), "db.rl");
  EXPECT_EQ(text_of(a->cert_fp), "ABCD");
  EXPECT_EQ(a->min_vp, 60);
  // An absent limit is negative here and not 0, so code reading the field can tell "none" from a
  // real zero.
  EXPECT_LT(a->max_vp, 0) << "NULL is none";
  EXPECT_EQ(a->dlr_delay.tv_sec, 2);
  EXPECT_EQ(a->dlr_delay.tv_usec, 250000);
  EXPECT_EQ(a->maxsessions, 2);
  EXPECT_EQ(a->idletimeout, 30);
  EXPECT_EQ(sources_of(a.get()), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(text_of(a->password), "apw");
  User m = getau("md5", "secret");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->flags & 0x10, 0x10);
  User b = getau("balance", "x");
  ASSERT_NE(b, nullptr);
  // Of the two bits, alice has 0x01 with a NULL charge_balance, and this row with
  // charge_balance=3.5 has 0x20 instead.
  EXPECT_EQ(b->flags & (0x01 | 0x20), 0x20);
  EXPECT_GE(count("user balance has positive charge_balance? `1'"), 1u);

  // The rows carry password columns: the database log shows them masked.
  const std::string dblog = log.content("db.main");
  // The masked form must be present as well as the secrets absent; otherwise an empty log would
  // pass. The first 2000 characters are printed on failure only.
  EXPECT_NE(dblog.find("\"password\": \"***\""), std::string::npos) << dblog.substr(0, 2000);
  EXPECT_EQ(dblog.find("apw"), std::string::npos);
  EXPECT_EQ(dblog.find("5ebe2294"), std::string::npos);
}

TEST_F(UserDb, OlderSchemasReadFewerColumns) {
  // start() creates the tables without IF NOT EXISTS and builds a new pool, so each pass first
  // drops the tables and destroys the pool of the pass before. On the first pass there is nothing
  // to drop and created is still false.
  for (const int schema : {40, 41}) {
    SCOPED_TRACE(schema);
    sql("DROP TABLE IF EXISTS kyt_kytuser");
    sql("DROP TABLE IF EXISTS kyt_kytuseraccess");
    if (created) db_destroy();
    start(schema);
    // At 40 the column expires_at does not exist, so the INSERT must not name it and the user is
    // found. At 41 the row is already expired and the lookup must find nobody.
    add_user("u", schema > 40 ? "password='x', expires_at=NOW() - INTERVAL 1 DAY" : "password='x'");
    EXPECT_EQ(getau("u", "x") != nullptr, schema == 40) << "expires_at is read from 41 on";
  }
}

TEST_F(UserDb, IpRowsOfTheConnector) {
  start(47, "PERMIT_LOCALHOST=1\n");
  add_user("numeric", "password='x'");
  allow("numeric", "in", "ipaddress=167772161, ipwidth=32, ipstr=''");
  add_user("star", "password='x'");
  allow("star", "*", "ipstr='10.0.0.0', ipwidth=24");
  add_user("other", "password='x'");
  allow("other", "elsewhere", "ipstr='10.0.0.1', ipwidth=32");
  add_user("norow", "password='x'");
  add_user("nowidth", "password='x'");
  allow("nowidth", "in", "ipstr='10.0.0.1'");

  User n = getau("numeric", "x", true);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(covers(n->access, "10.0.0.1"));
  EXPECT_FALSE(covers(n->access, "10.0.0.2"));
  User s = getau("star", "x", true);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(covers(s->access, "10.0.0.77"));
  EXPECT_EQ(getau("other", "x", true), nullptr) << "a row for another connector only";
  EXPECT_EQ(getau("norow", "x", true), nullptr) << "no row at all";
  EXPECT_NE(getau("norow", "x", false), nullptr) << "without the IP check";
  ipaccess_refresh(store);
  set_peer(cc, "127.0.0.1", 40000);
  EXPECT_NE(getau("norow", "x", true), nullptr) << "PERMIT_LOCALHOST drops the IP check";
  // Drops the setting again and restores the usual peer, so that the next lookup passes through
  // its IP row and not through the localhost exception.
  ipaccess_refresh(nullptr);
  set_peer(cc, "10.0.0.1", 40000);
  User w = getau("nowidth", "x", true);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(covers(w->access, "10.0.0.2")) << "a NULL width is the whole address";

  // Refreshed at most once per monotonic second.
  sql("UPDATE kyt_kytuseraccess SET ipaddress=167772162 WHERE userid=" +
      std::to_string(id_of("numeric")));
  const time_t now = n->access_loaded_at;
  accessuser_load_ipaccess(c, n.get(), now);
  EXPECT_TRUE(covers(n->access, "10.0.0.1")) << "read in this second already";
  accessuser_load_ipaccess(c, n.get(), now + 1);
  EXPECT_FALSE(covers(n->access, "10.0.0.1"));
  EXPECT_TRUE(covers(n->access, "10.0.0.2"));
}

TEST_F(UserDb, NamesThatTryToLeaveTheLiteral) {
  start(47);
  add_user("x", "password='p'");
  add_user("o'b\\r", "password='p'");
  add_user("caf\xc3\xa9", "password='p'");
  // Each name would change the statement if its quote or backslash were taken as syntax: by making
  // the condition true for any row, by swallowing the closing quote, or by adding an UPDATE. The
  // 0xbf byte tests a quote that follows a byte which some multi-byte character sets join with an
  // added backslash.
  const char *attacks[] = {
      "x' OR '1'='1",
      "x\\' OR 1=1 -- ",
      "x\\",
      "\xbf' OR 1=1 -- ",
      "x'; UPDATE kyt_kytuser SET password='owned' -- ",
  };
  // In the default mode a backslash escapes the next character; under NO_BACKSLASH_ESCAPES it is
  // an ordinary one. Quoting that suits one mode can break in the other, so the same names run in
  // both.
  for (const char *mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    SCOPED_TRACE(mode);
    on_pool(std::string("SET SESSION sql_mode='") + mode + "'");
    for (const char *name : attacks) {
      // The lookup by name alone is the stricter one, since no password check could hide a row
      // that was wrongly matched.
      EXPECT_EQ(getau(name, nullptr), nullptr) << name;
      EXPECT_EQ(getau(name, "p"), nullptr) << name;
    }
    // Real names have to be found in both modes too, which rules out quoting that merely drops or
    // changes the awkward characters.
    EXPECT_NE(getau("o'b\\r", "p"), nullptr) << "a real name with a quote and a backslash";
    EXPECT_NE(getau("caf\xe9", "p"), nullptr) << "Latin-1 text of a UTF-8 name";
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM kyt_kytuser WHERE password='owned'"), "0");
}

TEST_F(UserDb, ReloadableFields) {
  start(47);
  // Blanks around the bar are trimmed here, so 'a | b' gives a and b. In a users file the same
  // blanks would end the item.
  add_user("u",
           "password='x', valid_sources='a | b', lockeduntil='0000-00-00 00:00:00', "
           "failedlogins=2, maxsessions=1, throttle='t1', route='r'");
  User u = getau("u", "x");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->lockeduntil, 0) << "a zero date is no lock";
  EXPECT_EQ(u->failedlogins, 2);
  EXPECT_EQ(sources_of(u.get()), (std::vector<std::string>{"a", "b"}));

  sql("UPDATE kyt_kytuser SET valid_sources='c', lockeduntil='2030-01-02 03:04:05', "
      "failedlogins=0, maxsessions=5, throttle=NULL, route='' WHERE username='u'");
  // The reload updates the same user object in place, so the session's pointer stays valid while
  // its fields change.
  EXPECT_EQ(accessuser_reload(cc, u.get(), nullptr), 0);
  EXPECT_EQ(sources_of(u.get()), std::vector<std::string>{"c"});
  // The stored text is local time, so the value is turned back with localtime_r and compared as
  // text. That makes the check independent of the machine's time zone.
  struct tm tm = {};
  localtime_r(&u->lockeduntil, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_STREQ(text, "2030-01-02 03:04:05");
  EXPECT_EQ(u->maxsessions, 5);
  EXPECT_EQ(u->throttleName, nullptr);
  EXPECT_EQ(u->route, nullptr) << "an empty column is none";
  EXPECT_GE(count("fails=0, timeout=0, maxsessions=5"), 1u);

  // The user enters this loop with the lock of 2030 still set, so the first text, which lacks the
  // seconds, also shows that an unreadable value clears an earlier lock.
  for (const char *lock : {"'2030-01-02 03:04'", "NULL", "'garbage text here!!'"}) {
    sql(std::string("UPDATE kyt_kytuser SET lockeduntil=") + lock);
    EXPECT_EQ(accessuser_reload(cc, u.get(), nullptr), 0);
    EXPECT_EQ(u->lockeduntil, 0) << lock;
  }

  // The credit query: its first column decides.
  EXPECT_EQ(accessuser_reload(cc, u.get(), "u.maxsessions > 3"), 0);
  // maxsessions is 5 by now: 5 > 3 yields 1 and the reload passes, 5 > 7 yields 0 and it returns
  // 16, a code of its own beside the 10 for a user that is gone or expired.
  EXPECT_EQ(accessuser_reload(cc, u.get(), "u.maxsessions > 7"), 16);
  EXPECT_GE(count("query `u.maxsessions > 7' returns `0' instead of `1' on connector in for user "
                  "u, so the message is rejected"),
            1u);

  sql("UPDATE kyt_kytuser SET expires_at=NOW() - INTERVAL 1 SECOND");
  EXPECT_EQ(accessuser_reload(cc, u.get(), nullptr), 10) << "expired";
  sql("DELETE FROM kyt_kytuser");
  EXPECT_EQ(accessuser_reload(cc, u.get(), nullptr), 10) << "row gone";
}

TEST_F(UserDb, LoginRecordAndLock) {
  start(47);
  add_user("u", "password='x'");
  User u = getau("u", "x");
  ASSERT_NE(u, nullptr);
  // These two are changed in memory only. The update below has to write them to the row together
  // with the time column it is given by name.
  u->failedlogins = 3;
  u->lockeduntil = 1900000000;
  EXPECT_EQ(smsc_updateuser_login(cc, u.get(), "lastfailedlogin", 1800000000), 0);
  char expect[32];
  struct tm tm = {};
  const time_t t = 1800000000;
  localtime_r(&t, &tm);
  strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S", &tm);
  // The time is stored as local time, so the expected text is built with localtime_r instead of
  // being a fixed string.
  EXPECT_EQ(value("SELECT lastfailedlogin FROM kyt_kytuser"), expect);
  EXPECT_EQ(value("SELECT lastipstr FROM kyt_kytuser"), "10.0.0.1");
  EXPECT_EQ(value("SELECT failedlogins FROM kyt_kytuser"), "3");
  EXPECT_EQ(accessuser_reload(cc, u.get(), nullptr), 0);
  EXPECT_EQ(u->lockeduntil, 1900000000) << "read back as written";
  EXPECT_EQ(smsc_updateuser_login(cc, u.get(), "password", 1), -1) << "only the two columns";

  // The lock statement, on the user logged in on the instance.
  connector_set_au(cc, u.get());
  access_lock_user(cc, 30);
  {
    // u is owned by the smart pointer and freed when the test body ends, before TearDown logs the
    // instance out. Detaching it by hand keeps that logout from touching freed memory.
    kyt::MutexLock guard(cc->userlock);
    cc->au = nullptr;
  }
  // A lock of 30 seconds is checked with five seconds of slack either way, because some time
  // passes between the two statements.
  EXPECT_EQ(value("SELECT lockeduntil BETWEEN NOW() + INTERVAL 25 SECOND AND NOW() + INTERVAL 35 "
                  "SECOND FROM kyt_kytuser"),
            "1");
}

TEST_F(UserDb, MissingProfile) {
  start(47);
  add_user("u", "password='x'");
  // The user is read while the profile is still valid, since the reload and the login record below
  // need one to work on.
  User u = getau("u", "x");
  ASSERT_NE(u, nullptr);
  connector_set_userdb(c, "nosuch");
  EXPECT_EQ(getau("u", "x"), nullptr);
  EXPECT_EQ(accessuser_reload(cc, u.get(), nullptr), 10);
  EXPECT_GE(count("Can't find dbqueue `nosuch'!"), 1u);
  EXPECT_EQ(smsc_updateuser_login(cc, u.get(), "lastlogin", 1), -1);
}

// One line of what a program prints, without its line end.
std::string first_line(const std::vector<std::string> &argv, const std::string &input = "") {
  const kyt::test::ProcessResult r = kyt::test::run_process(argv, input);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  // Cuts at the first blank as well as at the newline, because md5sum prints a file name after the
  // digest.
  return r.out.substr(0, r.out.find_first_of(" \n"));
}

TEST_F(UserDb, LoginsOfDatabaseUsers) {
  start(47);
  std::string md5 = first_line({"md5sum"}, "m");
  // toupper is undefined for negative char values, hence the cast. The other MD5 row in these
  // tests is lower case, so both spellings of a digest are covered.
  for (char &ch : md5) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  add_user("plain", "password='p'");
  add_user("md5up", "md5password='" + md5 + "'");
  add_user("sha", "crypt_password='" + first_line({"mkpasswd", "-m", "sha-512", "s"}) + "'");
  add_user("yes", "crypt_password='" + first_line({"mkpasswd", "-m", "yescrypt", "y"}) + "'");
  add_user("ossl", "crypt_password='" + first_line({"openssl", "passwd", "-6", "o"}) + "'");
  add_user("bad", "password='b', crypt_password='$6'");
  add_user("exp", "password='e', expires_at=NOW() - INTERVAL 1 MINUTE");
  add_user("norow", "password='n'");
  add_user("numeric", "password='x'");
  for (const char *name : {"plain", "md5up", "sha", "yes", "ossl", "bad", "exp"}) {
    allow(name, "*", "ipstr='10.0.0.0', ipwidth=8");
  }
  allow("numeric", "in", "ipaddress=167772161, ipwidth=32, ipstr=NULL");
  const struct {
    const char *name;
    const char *password;
    const char *peer;
    int code;
    const char *why;
  } rows[] = {
      {"plain", "p", "10.0.0.1", 0, "plain password, a \"*\" row"},
      {"plain", "q", "10.0.0.1", 10, "a wrong password of a database user"},
      {"md5up", "m", "10.0.0.1", 0, "upper-case md5sum digest"},
      {"sha", "s", "10.0.0.1", 0, "mkpasswd -m sha-512"},
      {"yes", "y", "10.0.0.1", 0, "mkpasswd -m yescrypt"},
      {"ossl", "o", "10.0.0.1", 0, "openssl passwd -6"},
      {"ossl", "s", "10.0.0.1", 10, "another crypt password"},
      {"bad", "b", "10.0.0.1", 10, "a malformed crypt_password"},
      {"exp", "e", "10.0.0.1", 10, "an expired row"},
      {"norow", "n", "10.0.0.1", 10, "no kytuseraccess row"},
      {"numeric", "x", "10.0.0.1", 0, "ipaddress 167772161/32"},
      {"numeric", "x", "10.0.0.2", 10, "another address"},
  };
  for (const auto &r : rows) {
    set_peer(cc, r.peer, 40000);
    // Refusals of different kinds share the code 10, so the caller cannot tell a wrong password
    // from an expired row or a foreign address.
    EXPECT_EQ(accessuser_login(cc, r.name, r.password), r.code) << r.why;
    connector_logout(cc);
  }
  EXPECT_EQ(accessuserholder_count(c->auh), 0) << "temporary users go with their sessions";
  EXPECT_EQ(value("SELECT CONCAT(lastipstr, ' ', failedlogins, ' ', lastfailedlogin IS NOT NULL) "
                  "FROM kyt_kytuser WHERE username='numeric'"),
            "10.0.0.2 1 1")
      << "the refused address is recorded with the count";
  EXPECT_EQ(value("SELECT lastlogin IS NOT NULL FROM kyt_kytuser WHERE username='plain'"), "1");

  connector_set_userdb(c, "nosuch");
  // A USERDB without a profile gives 3 and not 10, which keeps a configuration fault apart from a
  // refused login.
  EXPECT_EQ(accessuser_login(cc, "plain", "p"), 3) << "USERDB naming no profile";
}

TEST_F(UserDb, TemporaryUserFreedAndReadAgain) {
  start(47);
  add_user("t", "password='x', route='r1'");
  allow("t", "*", "ipstr='10.0.0.1'");
  accessuser_t *first = accessuser_getau(cc, "t");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->flags & 0x08, 0x08);
  EXPECT_EQ(text_of(first->route), "r1");
  sql("UPDATE kyt_kytuser SET route='r2'");
  accessuser_t *again = accessuser_getau(cc, "t");
  // The second request returns the same object and does not read the row again, so the route
  // changed to r2 is not seen while a session holds the user.
  EXPECT_EQ(again, first) << "held while in use";
  // Each accessuser_getau needs its own release. After the first one the user is still counted;
  // the second frees it, and neither first nor again may be used from then on.
  accessuser_release(cc, again);
  EXPECT_EQ(accessuserholder_count(c->auh), 1);
  accessuser_release(cc, first);
  EXPECT_EQ(accessuserholder_count(c->auh), 0) << "freed with its last session";
  accessuser_t *reread = accessuser_getau(cc, "t");
  ASSERT_NE(reread, nullptr);
  // With the old object gone the row is read afresh, which is how a change in the database reaches
  // the next session.
  EXPECT_EQ(text_of(reread->route), "r2");
  accessuser_release(cc, reread);
}

}  // namespace
