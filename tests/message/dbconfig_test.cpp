// The database-held configuration against a real MariaDB server: export of the cfg_* tables, the
// configuration step's fallbacks, and the --initdbconfig import.
#include "message/dbconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/db_mysql.h"
#include "message/dbprofile.h"
#include "message/storesettings.h"
#include "support/logfixture.h"
#include "support/mariadb.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using kyt::test::MariaDbAddress;
using kyt::test::read_file;
using kyt::test::TestDatabase;

// Each array element is one statement, because SetUp() passes them to exec() one at a time.
// Adjacent literals join, so a lost comma would fuse two statements into one. `updated` may be
// NULL in the cfg_ tables, and the tests rely on that: a NULL row is still exported but does not
// count as a change. `offset` needs its backquotes because the word is a keyword in MariaDB's SQL.
const char *const kSchema[] = {
    "CREATE TABLE cfg_connectors (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), note TEXT, "
    "disabled INT NOT NULL DEFAULT 0, connector_order INT NOT NULL DEFAULT 0, updated DATETIME)",
    "CREATE TABLE cfg_connectoroptions (connectorid INT, keyorder INT, keyname VARCHAR(64), "
    "value TEXT, note TEXT, disabled INT NOT NULL DEFAULT 0, updated DATETIME)",
    "CREATE TABLE cfg_plugins (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), instances "
    "VARCHAR(16), `offset` INT DEFAULT 0, library VARCHAR(255), config TEXT, note TEXT, dbprofile "
    "VARCHAR(64), disabled INT NOT NULL DEFAULT 0, updated DATETIME)",
    "CREATE TABLE cfg_satpools (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), threaded INT "
    "DEFAULT 0, quoted_reply INT DEFAULT 0, ignore_destaddr INT DEFAULT 0, random INT DEFAULT 0, "
    "expire INT DEFAULT 0, addressrange VARCHAR(255), note TEXT, softfail INT DEFAULT 0, "
    "disabled INT NOT NULL DEFAULT 0, updated DATETIME)",
    "CREATE TABLE cfg_general (keyname VARCHAR(64), value TEXT, keyorder INT, updated DATETIME)",
    "CREATE TABLE kytsystem (keyname VARCHAR(64) PRIMARY KEY, value TEXT)",
};

// The newest change of the rows below.
constexpr const char *kChanged = "'2024-03-05 12:30:45'";

// Passed to apply() through the update's void pointer, to carry the test's wishes in and what
// apply() saw out. A test may reuse one object for several refreshes; `calls` then adds up while
// `loglevel` holds the last store's value.
struct Applied {
  int calls = 0;
  long loglevel = 0;
  // With the default, a store with a connector section named "broken" is rejected; the fallback
  // test depends on this being true.
  bool refuse_broken = true;
};

// Stands in for the server's applying of a configuration: reads the general settings, and
// refuses a store holding a connector named "broken", as connectors that cannot be created.
int apply(dynconf3_t *store, void *arg) {
  auto a = static_cast<Applied *>(arg);
  // Counted before the check below, so a refused store counts as a call too.
  a->calls++;
  foundation_settings_t s;
  foundation_settings_load(&s, store);
  // Copied out because the settings are freed on the next line, and the test reads the level after
  // the update has returned.
  a->loglevel = s.loglevel;
  foundation_settings_free(&s);
  // Nonzero tells the update that this configuration was refused. The settings are already freed
  // here, so the early return has nothing to clean up.
  if (a->refuse_broken && dynconf3_find_section(store, CONF_SECTION_CONNECTOR, "broken")) return 1;
  return 0;
}

// Gives each test its own database, configuration directory and store. A test fills the cfg_
// tables with SQL, writes server.cfg through load(), runs the update or the import, then checks
// the files, tables and store. load() discards the store and the update receives the address of
// `conf`, so a section pointer from before either call must not be used afterwards; connector()
// looks it up afresh.
class DbConfig : public ::testing::Test {
 protected:
  // Set by KYT_REQUIRE_MARIADB. load() dereferences it, so that macro has to come first in
  // SetUp().
  const MariaDbAddress *server = nullptr;
  kyt::test::TempDir dir;
  std::unique_ptr<kyt::test::LogFixture> log;
  std::unique_ptr<TestDatabase> db;
  dynconf3_t *conf = nullptr;

  // The order matters: logging is up before the code that logs, the database exists before load()
  // writes its name into server.cfg, and KYTDIR is set before a store is created. DEBUG2 is chosen
  // so that the import test can prove that a password stays out of even detailed logs.
  void SetUp() override {
    KYT_REQUIRE_MARIADB(server);
    log = std::make_unique<kyt::test::LogFixture>();
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = XLOG_DEBUG2;
    log->apply(s);
    db = std::make_unique<TestDatabase>(*server);
    for (const char *sql : kSchema) ASSERT_TRUE(db->client().exec(sql)) << db->client().error();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    db_mysql_register();
    ASSERT_NE(load(""), nullptr);
    // Needs the store from the line above, since the profile "main" is defined in server.cfg.
    ASSERT_EQ(db_createall(conf), 0);
  }
  // Undoes SetUp() roughly backwards: connections close before their database goes, the store is
  // discarded before dynconf3_destroy(), and the log goes last so that the earlier steps can still
  // write to it. GoogleTest also runs this after a failed SetUp(), when `conf` may still be null.
  void TearDown() override {
    db_destroy();
    dynconf3_discard(conf);
    dynconf3_destroy();
    db_clear_registrars();
    unsetenv("KYTDIR");
    // A process-wide variable that the export test changes; without the reset its value would
    // carry over into later tests.
    globalprofile_schema = -1;
    db.reset();
    log.reset();
  }
  // server.cfg: the profile, DBPROFILE and DBCONFIG, then `extra`.
  dynconf3_t *load(const std::string &extra) {
    const MariaDbAddress &a = *server;
    // `extra` sits between the global keys and the DB section, so it can hold more global keys,
    // whole sections, or both in that order. The file is complete before dynconf3_new() runs,
    // which is given no path and depends on KYTDIR.
    kyt::test::write_file(dir.file("server.cfg"),
                          "DBCONFIG=1\nDBPROFILE=main\n" + extra + "DB main <\nTYPE=MYSQL\n" +
                              "HOST=127.0.0.1\nPORT=" + std::to_string(a.port) +
                              "\nDBNAME=" + db->name() + "\nUSERNAME=" + a.user +
                              "\nPASSWORD=" + a.password + "\n>\n");
    // The first call passes null here. If the new store cannot be made, `conf` becomes null, which
    // is why callers assert on the returned pointer.
    dynconf3_discard(conf);
    conf = dynconf3_new();
    return conf;
  }
  // Reports a failing statement with its text but does not stop the test, as EXPECT_TRUE is not
  // fatal.
  bool sql(const std::string &text) {
    const bool ok = db->client().exec(text);
    EXPECT_TRUE(ok) << text << ": " << db->client().error();
    return ok;
  }
  std::string value(const std::string &text) { return db->client().value(text); }
  // The export's name: the local time of the change, as the server's time zone reads it.
  std::string export_name() {
    // The server turns the literal into an absolute time using its own time zone, and
    // localtime_r() turns that into this process's zone. With the server on UTC and the test on
    // UTC+1, 12:30:45 is expected as 2024-03-05_13:30:45. Using the literal directly would fail
    // whenever the zones differ.
    const time_t t =
        std::atol(value(std::string("SELECT UNIX_TIMESTAMP(") + kChanged + ")").c_str());
    struct tm tm {};
    localtime_r(&t, &tm);
    // The formatted name takes 19 characters and the terminator.
    char name[32];
    strftime(name, sizeof name, "%Y-%m-%d_%H:%M:%S", &tm);
    return name;
  }
  // Looks in the directory named after kChanged, so it fits only tests whose newest `updated`
  // value is kChanged.
  std::string exported(const std::string &file) {
    return read_file(dir.file("dbconfig/" + export_name() + "/" + file));
  }
  // `lastok` is a symbolic link whose target is the bare name of an export directory. The
  // error_code overload makes a missing link read as an empty string rather than throw.
  std::string lastok() {
    std::error_code ec;
    return fs::read_symlink(dir.file("dbconfig/lastok"), ec).string();
  }
  // One connector with options (name, value or NULL, note).
  void add_connector(int id, const std::string &name, int order, const std::string &note,
                     const std::vector<std::vector<std::string>> &options) {
    // The name is put between quotes here, but `note` and the option's value and note are inserted
    // as raw SQL. Callers therefore write "NULL" for a null and "'SMPP'" for a text. A "\\n" in a
    // C++ literal reaches MariaDB as a backslash escape and is stored as a real newline.
    sql("INSERT INTO cfg_connectors (id, name, note, connector_order, updated) VALUES (" +
        std::to_string(id) + ", '" + name + "', " + note + ", " + std::to_string(order) + ", " +
        kChanged + ")");
    // Options are numbered from 1 in the order listed, which fixes their order in the exported
    // section.
    int k = 0;
    for (const auto &o : options) {
      sql("INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, note, updated)"
          " VALUES (" +
          std::to_string(id) + ", " + std::to_string(++k) + ", '" + o[0] + "', " + o[1] + ", " +
          o[2] + ", " + kChanged + ")");
    }
  }
  conf_section_t *connector(const char *name) {
    return dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, name);
  }
  std::string option(conf_section_t *s, conf_name_t key) {
    vbuf_t *v = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(s, key, &v, &found);
    std::string out = found ? std::string(vbuf_notnull(v)) : "<none>";
    vbuf_destroy(v);
    return out;
  }
};

TEST_F(DbConfig, EmptyTablesExportNothingAndAMissingLastokIsFine) {
  // Starts non-empty to prove that the call clears the name when there is nothing to export.
  kyt::Vbuf name("stale");
  log_capture();
  EXPECT_EQ(dynconf_load_from_db(conf, name.get()), 0);
  kyt::test::captured_texts();
  EXPECT_TRUE(name.empty());
  EXPECT_NE(log->content("general").find("Found no entries with column 'updated' set"),
            std::string::npos);
  Applied applied;
  EXPECT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
  // The configuration is still applied once, from server.cfg alone.
  EXPECT_EQ(applied.calls, 1);
  EXPECT_FALSE(fs::exists(dir.file("dbconfig/lastok")));
}

TEST_F(DbConfig, ExportWritesTheFilesAndRemembersTheGoodOne) {
  ASSERT_NE(load("NODEID=3\n"), nullptr);
  globalprofile_schema = 47;
  // The order values run against the ids, so http-in has to come first in the file. The options
  // cover a plain value, a value with a note, a NULL value, exported as a key alone, and an empty
  // text, exported as "SYSTEMTYPE=".
  add_connector(1, "smsc-out", 2, "'first line\\nsecond line'",
                {{"PROTOCOL", "'SMPP'", "NULL"},
                 {"INSTANCES", "'2'", "'the SMSC\\'s limit'"},
                 {"CHARCODE_CONVERT", "NULL", "NULL"},
                 {"SYSTEMTYPE", "''", "NULL"}});
  add_connector(2, "http-in", 1, "NULL", {{"PROTOCOL", "'HTTP'", "NULL"}});
  sql("INSERT INTO cfg_connectors (id, name, connector_order, updated) VALUES (3, 'no-options', "
      "3, " +
      std::string(kChanged) + ")");
  // `updated` stays NULL in these rows and the next two inserts, so the connectors' kChanged
  // remains the newest change and names the export.
  sql("INSERT INTO cfg_general (keyname, value, keyorder, updated) VALUES ('LOGLEVEL', 'DEBUG', "
      "1, NULL), ('ROTATELOGS', '1d', 2, NULL)");
  sql("INSERT INTO cfg_plugins (name, instances, `offset`, library, config, note, updated) VALUES "
      "('filter', '2', 5, 'lib-filter.so', 'mode=strict', 'spam filter', NULL)");
  sql("INSERT INTO cfg_satpools (name, threaded, random, expire, addressrange, softfail, updated) "
      "VALUES ('pool1', 1, 1, 3600, '4915100000-4915199999', 1, NULL)");

  kyt::test::write_file(dir.file("lib-filter.so"), "");
  ::umask(0);
  Applied applied;
  applied.refuse_broken = false;
  EXPECT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
  ::umask(022);
  EXPECT_EQ(exported("connectors.cfg"),
            "CONNECTOR http-in <\n"
            "PROTOCOL=HTTP\n"
            ">\n\n"
            "# first line\n"
            "# second line\n"
            "CONNECTOR smsc-out <\n"
            "PROTOCOL=SMPP\n"
            "# the SMSC's limit\n"
            "INSTANCES=2\n"
            "CHARCODE_CONVERT\n"
            "SYSTEMTYPE=\n"
            ">\n\n");
  EXPECT_EQ(exported("general.cfg"), "LOGLEVEL=DEBUG\nROTATELOGS=1d\n");
  EXPECT_EQ(exported("plugins.cfg"),
            "# spam filter\nPLUGIN filter <\nINSTANCES=2\nOFFSET=5\nLIBRARY=lib-filter.so\n"
            "CONFIG=mode=strict\n>\n\n");
  // Flags set to 1 become keys without a value, while those left at 0, such as quoted_reply, are
  // not written.
  EXPECT_EQ(exported("satpools.cfg"),
            "SATPOOL pool1 <\nTHREADED\nRANDOM\nEXPIRE=3600\nADDRESSRANGE=4915100000-4915199999\n"
            "SOFTFAIL\n>\n\n");
  EXPECT_EQ(lastok(), export_name());
  // The name is also kept in the database. NODEID=3 adds the suffix "_3" to the key; without a
  // NODEID the key is plain dbconfig_lastok, as the fallback test shows.
  EXPECT_EQ(value("SELECT value FROM kytsystem WHERE keyname='dbconfig_lastok_3'"), export_name());
  // They hold passwords: private whatever the umask.
  EXPECT_EQ(fs::status(dir.file("dbconfig")).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.file("dbconfig/" + std::string(export_name()))).permissions(),
            fs::perms::owner_all);
  EXPECT_EQ(
      fs::status(dir.file("dbconfig/" + std::string(export_name()) + "/general.cfg")).permissions(),
      fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_NE(connector("smsc-out"), nullptr);
  EXPECT_EQ(option(connector("smsc-out"), CONF_CONNECTOR_SYSTEMTYPE), "")
      << "an empty value stays the empty text, not a key alone";
  EXPECT_EQ(connector("no-options"), nullptr) << "a connector without options is not exported";

  // The next refresh finds the export in place and reads lastok.
  ASSERT_NE(load(""), nullptr);
  kyt::Vbuf name;
  // As with empty tables, 0 with an empty name means there is no new export to try. The store was
  // just rebuilt from a bare server.cfg, so http-in below can only come from the existing export.
  EXPECT_EQ(dynconf_load_from_db(conf, name.get()), 0);
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
  EXPECT_NE(connector("http-in"), nullptr);
}

TEST_F(DbConfig, TheFilesWinOverTheDatabase) {
  ASSERT_NE(load("LOGLEVEL=INFO\nCONNECTOR smsc-out <\nINSTANCES=9\n>\n"), nullptr);
  add_connector(1, "smsc-out", 1, "NULL",
                {{"INSTANCES", "'2'", "NULL"}, {"PROTOCOL", "'SMPP'", "NULL"}});
  // NOW() is later than kChanged, so this export has another name and exported() would not find
  // it.
  sql("INSERT INTO cfg_general (keyname, value, keyorder, updated) VALUES ('LOGLEVEL', 'DEBUG', "
      "1, NOW())");
  Applied applied;
  ASSERT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
  // apply() recorded INFO, not the table's DEBUG, so the file's value already held when the
  // callback ran.
  EXPECT_EQ(applied.loglevel, XLOG_INFO) << "server.cfg's LOGLEVEL";
  EXPECT_EQ(option(connector("smsc-out"), CONF_CONNECTOR_INSTANCES), "9");
  EXPECT_EQ(option(connector("smsc-out"), CONF_CONNECTOR_PROTOCOL), "SMPP") << "the sections merge";
}

TEST_F(DbConfig, RowsThatWouldInjectConfigurationLinesAreRefused) {
  // Only PROTOCOL is acceptable. The others hold a newline in the value, a "<" in the key, a "="
  // and a space in the key, and a carriage return in the value. Written as it stands, the
  // SYSTEMTYPE value would end its own line and open a section for a connector "evil".
  add_connector(1, "ok", 1, "NULL",
                {{"PROTOCOL", "'SMPP'", "NULL"},
                 {"SYSTEMTYPE", "'x\\nCONNECTOR evil <\\nPROTOCOL=HTTP\\n>'", "NULL"},
                 {"NOTE<", "'y'", "NULL"},
                 {"INSTANCES=1 ", "'2'", "NULL"},
                 {"ADDRESS", "'a\\rb'", "NULL"}});
  add_connector(2, "bad name", 2, "NULL", {{"PROTOCOL", "'SMPP'", "NULL"}});
  add_connector(3, "x\\n>\\nCONNECTOR evil2", 3, "NULL", {{"PROTOCOL", "'SMPP'", "NULL"}});
  sql("INSERT INTO cfg_general (keyname, value, keyorder, updated) VALUES ('ROTATELOGS', "
      "'1d\\nLOGLEVEL=DEBUG2', 1, NULL)");
  log_capture();
  Applied applied;
  EXPECT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
  int skipped = 0;
  for (const std::string &w : kyt::test::captured_texts()) {
    if (w.find("skipping") != std::string::npos) skipped++;
  }
  EXPECT_EQ(skipped, 7) << "four options, two connectors, one general option";
  // Refusal works per row: "ok" loses four options but keeps its section and its good option,
  // while a connector with a bad name is dropped with its options.
  EXPECT_EQ(exported("connectors.cfg"), "CONNECTOR ok <\nPROTOCOL=SMPP\n>\n\n");
  EXPECT_EQ(exported("general.cfg"), "") << "created only for a row that is written";
  EXPECT_EQ(connector("evil"), nullptr);
  EXPECT_EQ(connector("evil2"), nullptr);
  EXPECT_NE(applied.loglevel, XLOG_DEBUG2);
}

TEST_F(DbConfig, AFailedExportFallsBackToLastokInAFreshStore) {
  // A good export first.
  add_connector(1, "good", 1, "NULL", {{"PROTOCOL", "'SMPP'", "NULL"}});
  Applied applied;
  ASSERT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
  ASSERT_EQ(lastok(), export_name());

  // Each case is a newer change: a new export that fails.
  struct Case {
    const char *why;
    std::string rows;
  } cases[] = {
      {"an export whose files do not read",
       "INSERT INTO cfg_general (keyname, value, keyorder, updated) VALUES ('NO_SUCH_KEY', '1', 1, "
       "'2024-03-06 00:00:01')"},
      {"an export whose connectors cannot be applied",
       "INSERT INTO cfg_connectors (id, name, connector_order, updated) VALUES (9, 'broken', 9, "
       "'2024-03-07 00:00:01')"},
  };
  // Each case carries its own later date, so its export gets a new name, and the update must try
  // it before falling back.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    sql(c.rows);
    // Connector 9 needs an option, because connectors without options are not exported and
    // "broken" would never reach apply(). In the first case no connector 9 exists, so its option
    // belongs to nothing.
    sql("INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value) VALUES "
        "(9, 1, 'PROTOCOL', 'HTTP'), (4, 1, 'PROTOCOL', 'SMPP')");
    // A valid connector placed in the failing export: if it turned up afterwards, the fallback
    // would have reused the half-filled store. `updated` stays NULL so that the case's own row
    // sets the export's name.
    sql("INSERT INTO cfg_connectors (id, name, connector_order) VALUES (4, 'newer', 4)");
    ASSERT_NE(load(""), nullptr);
    // Success, because the fallback to lastok was applied even though the newest export failed.
    EXPECT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
    ASSERT_NE(conf, nullptr);
    EXPECT_NE(connector("good"), nullptr) << "lastok's connector";
    EXPECT_EQ(connector("newer"), nullptr) << "nothing of the failed export";
    EXPECT_EQ(connector("broken"), nullptr);
    EXPECT_EQ(lastok(), export_name());
    EXPECT_EQ(value("SELECT value FROM kytsystem WHERE keyname='dbconfig_lastok'"), export_name());
    // Removes the case's rows so that the next one starts from the good connector alone and can
    // insert id 4 again without a duplicate key.
    sql("DELETE FROM cfg_general");
    sql("DELETE FROM cfg_connectors WHERE id<>1");
    sql("DELETE FROM cfg_connectoroptions WHERE connectorid<>1");
  }
}

TEST_F(DbConfig, UnreadableTableFailsTheExport) {
  sql("DROP TABLE cfg_satpools");
  kyt::Vbuf name;
  log_capture();
  // The remaining tables are empty, which alone would give 0, so the nonzero result comes from the
  // missing table.
  EXPECT_EQ(dynconf_load_from_db(conf, name.get()), 14);
  bool said = false;
  for (const std::string &line : kyt::test::captured_texts()) {
    said = said || line.find("Can't access database table `cfg_satpools'") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

TEST_F(DbConfig, ImportCopiesSectionsAndReadsBackAsConfigured) {
  kyt::test::write_file(dir.file("black.lst"), "");
  kyt::test::write_file(dir.file("filter.so"), "");
  const std::string sections =
      "CONNECTOR smsc <\nPROTOCOL=SMPP\nADDRESS=smsc.example:2775\nPASSWORD=s3cret\n"
      "LOGLEVEL=DEBUG\nSSL_MIN_PROTO=TLS1_2\nBLACKLIST=black.lst\nINSTANCES=4\nCHARCODE_CONVERT\n>"
      "\n"
      "CONNECTOR web <\nPROTOCOL=HTTP\n>\n"
      "PLUGIN filter <\nLIBRARY=filter.so\nINSTANCES=2\nCONFIG=mode=strict\n>\n"
      "SATPOOL pool1 <\nADDRESSRANGE=100-199\nTHREADED\nEXPIRE=60\n>\n";
  ASSERT_NE(load(sections), nullptr);
  ASSERT_EQ(dynconf_init_dbconfig(conf), 0);
  // connector_order is the section's position in server.cfg, counted from 1.
  EXPECT_EQ(value("SELECT GROUP_CONCAT(name, ':', connector_order ORDER BY id) FROM "
                  "cfg_connectors"),
            "smsc:1,web:2");
  // The options are stored sorted by key name, not in file order: ADDRESS precedes PROTOCOL here
  // although the file has them the other way round. CHARCODE_CONVERT, a key without a value, is
  // stored as 1.
  EXPECT_EQ(value("SELECT GROUP_CONCAT(keyname, '=', value ORDER BY keyorder SEPARATOR ' ') FROM "
                  "cfg_connectoroptions WHERE connectorid=1"),
            "ADDRESS=smsc.example:2775 BLACKLIST=black.lst CHARCODE_CONVERT=1 INSTANCES=4 "
            "LOGLEVEL=DEBUG PASSWORD=s3cret PROTOCOL=SMPP SSL_MIN_PROTO=TLS1_2");
  // The section sets no OFFSET, so the column holds 0.
  EXPECT_EQ(value("SELECT CONCAT_WS(',', instances, `offset`, library, config) FROM cfg_plugins"),
            "2,0,filter.so,mode=strict");
  EXPECT_EQ(value("SELECT CONCAT_WS(',', threaded, expire, addressrange) FROM cfg_satpools"),
            "1,60,100-199");
  EXPECT_EQ(log->content("debug").find("store string `s3cret'"), std::string::npos);
  EXPECT_NE(log->content("debug").find("store string `***'"), std::string::npos);

  // Again, changed: the options are replaced, the order and ids stay.
  std::string changed = sections;
  // 14 is the length of "PROTOCOL=HTTP\n". The text occurs once, in "web", as smsc uses SMPP.
  changed.replace(changed.find("PROTOCOL=HTTP\n"), 14, "PROTOCOL=HTTP\nINSTANCES=3\n");
  ASSERT_NE(load(changed), nullptr);
  ASSERT_EQ(dynconf_init_dbconfig(conf), 0);
  EXPECT_EQ(value("SELECT GROUP_CONCAT(name, ':', connector_order, ':', id ORDER BY id) FROM "
                  "cfg_connectors"),
            "smsc:1:1,web:2:2");
  EXPECT_EQ(value("SELECT GROUP_CONCAT(keyname, '=', value ORDER BY keyorder) FROM "
                  "cfg_connectoroptions WHERE connectorid=2"),
            "INSTANCES=3,PROTOCOL=HTTP");
  EXPECT_EQ(value("SELECT COUNT(*) FROM cfg_plugins"), "1");

  // What was imported exports and reads back as configured.
  sql("UPDATE cfg_connectors SET updated='2024-03-05 12:30:45'");
  // The sections are gone from server.cfg now, so smsc below has to come out of the database.
  ASSERT_NE(load(""), nullptr);
  Applied applied;
  ASSERT_EQ(dynconf_update_from_db(&conf, apply, &applied), 0);
  ASSERT_NE(connector("smsc"), nullptr);
  EXPECT_EQ(option(connector("smsc"), CONF_CONNECTOR_LOGLEVEL), "DEBUG");
  // The level came back as the text DEBUG, and it must still convert to the numeric constant.
  EXPECT_EQ(dynconf3_section_get_long_value(connector("smsc"), CONF_CONNECTOR_LOGLEVEL, 0),
            XLOG_DEBUG);
  EXPECT_EQ(option(connector("smsc"), CONF_CONNECTOR_SSL_MIN_PROTO), "TLS1_2");

  // The password went into the database and back at DEBUG2 without reaching any log file: the
  // statements of the import and the rows of the export are not shown.
  logserver_flush();
  // Relies on the flush just before: lines still waiting to be written would escape the search.
  for (const auto &entry : std::filesystem::directory_iterator(log->dir())) {
    EXPECT_EQ(kyt::test::read_file(entry.path().string()).find("s3cret"), std::string::npos)
        << entry.path();
  }
}

TEST_F(DbConfig, FailingImportChangesNothing) {
  sql("DROP TABLE cfg_satpools");
  // The connector's tables exist and only the pool's is missing, so part of this import could be
  // stored.
  ASSERT_NE(load("CONNECTOR smsc <\nPROTOCOL=SMPP\n>\nSATPOOL pool1 <\nADDRESSRANGE=1-2\n>\n"),
            nullptr);
  EXPECT_EQ(dynconf_init_dbconfig(conf), -1);
  // Both counts at zero show that no half-finished import is left behind when a later section
  // fails.
  EXPECT_EQ(value("SELECT COUNT(*) FROM cfg_connectors"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM cfg_connectoroptions"), "0");
}

}  // namespace
