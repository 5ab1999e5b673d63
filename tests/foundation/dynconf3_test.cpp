#include "foundation/dynconf3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/url.h"
#include "message/dorv.h"
#include "support/logfixture.h"
#include "support/tempdir.h"
#include "support/timing.h"

namespace {

std::string host_file() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return std::string("server.cfg.") + host;
}

std::string str(const vbuf_t *b) { return b ? std::string(vbuf_notnull(b)) : "<none>"; }

// The general text value of a key ("<none>" when the key has no value).
std::string text(dynconf3_t *conf, conf_name_t key) {
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, key, &v);
  std::string s = vbuf_length(v) ? str(v) : "<none>";
  vbuf_destroy(v);
  return s;
}

std::string text(conf_section_t *s, conf_name_t key) {
  vbuf_t *v = nullptr;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, key, &v, &found);
  std::string out = found ? str(v) : "<none>";
  vbuf_destroy(v);
  return out;
}

// Every value of a key as texts, gathered by one of the list readers.
std::vector<std::string> texts(const std::function<void(pbuf_t *)> &append) {
  pbuf_t list;
  pbuf_init(&list, 4, 0, [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
  append(&list);
  std::vector<std::string> out;
  for (int i = 0; i < pbuf_size(&list); i++) out.push_back(str(static_cast<vbuf_t *>(list.ptr[i])));
  pbuf_destroy(&list);
  return out;
}

std::vector<std::string> all_texts(dynconf3_t *conf, conf_name_t key) {
  return texts([&](pbuf_t *list) { dynconf3_append_pbuf(conf, key, CONF_TYPE_STRING, list); });
}

std::vector<std::string> all_texts(conf_section_t *s, conf_name_t key) {
  return texts([&](pbuf_t *list) { dynconf3_section_append_pbuf(s, key, CONF_TYPE_STRING, list); });
}

class Dynconf : public ::testing::Test {
 protected:
  kyt::test::TempDir dir;
  dynconf3_t *conf = nullptr;

  // As kytd starts: the message subsystem registers its state names before the first load.
  void SetUp() override {
    setenv("KYTDIR", dir.path().c_str(), 1);
    dorv_init_options();
    dynconf3_init();
  }
  void TearDown() override {
    dynconf3_discard(conf);
    dynconf3_destroy();
    unsetenv("KYTDIR");
  }
  // Writes server.cfg (and the per-host file when given) and reads a store from them.
  dynconf3_t *load(const std::string &server_cfg, const std::string &host_cfg = "") {
    dynconf3_discard(conf);
    kyt::test::write_file(dir.file("server.cfg"), server_cfg);
    std::filesystem::remove(dir.file(host_file()));
    if (!host_cfg.empty()) kyt::test::write_file(dir.file(host_file()), host_cfg);
    conf = dynconf3_new();
    return conf;
  }
  conf_section_t *section(conf_section_no_t no, const char *name) {
    return dynconf3_find_section(conf, no, name);
  }
  // Loads a configuration that must be refused and says why: the failing row as printed on
  // standard error, then the log lines of the attempt.
  std::string refusal(const std::string &server_cfg, const std::string &host_cfg = "") {
    kyt::test::LogFixture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(server_cfg, host_cfg), nullptr) << server_cfg << host_cfg;
    return testing::internal::GetCapturedStderr() + log.content("general");
  }
};

// The file grammar, line by line: what loads and what each line leaves in the store.
TEST_F(Dynconf, LineGrammar) {
  ASSERT_NE(load("# a comment\n"
                 "LOGLEVEL=INFO # trailing comment\n"
                 "SERVERNAME=a#b\n"
                 "TABLE_PREFIX=x # c # d\n"
                 "DEBUG\n"
                 "NOFLUSH # a key alone, then a comment\n"
                 "SMPPTZ=\n"
                 "=a line starting with = is ignored\n"
                 "IP_ALLOW=a = b\n"
                 ">\n"
                 "DNSTHREADS=4\n"),
            nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), 4);
  EXPECT_EQ(text(conf, CONF_SERVERNAME), "a#b");
  EXPECT_EQ(text(conf, CONF_TABLE_PREFIX), "x # c");
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DEBUG, -1), 1);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NOFLUSH, -1), 1);
  EXPECT_EQ(all_texts(conf, CONF_SMPPTZ), (std::vector<std::string>{""}));
  EXPECT_EQ(text(conf, CONF_IP_ALLOW), "a = b");
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DNSTHREADS, -1), -1);  // unused: not stored

  // Refused files say why: `why` is in the log line of the refusal or in the failing row.
  struct {
    const char *cfg;
    const char *why;  // nullptr: the file loads
  } table[] = {
      {"LOGLEVEL = INFO\n", "unknown keyword `LOGLEVEL '"},  // the key is "LOGLEVEL "
      {" LOGLEVEL=INFO\n", "unknown keyword ` LOGLEVEL'"},   // an indented key
      // Only booleans and optional strings may stand alone.
      {"TIME_OFFSET\n", "option `TIME_OFFSET' cannot be empty"},
      {"TIME_OFFSET=\n", nullptr},                     // the empty text is the integer 0
      {"USERNAME=x\n", "unknown keyword `USERNAME'"},  // a connector key outside a section
      {"CONNECTOR a <\nLOGLEVEL=INFO\n>\n", nullptr},
      // A general key inside a section.
      {"CONNECTOR a <\nTIME_OFFSET=1\n>\n", "unknown keyword `TIME_OFFSET'"},
      {"GATEWAY a <\n>\n", "Parse failed on row 1 in file "},  // an unknown section type
      {"connector a <\n", "unknown keyword `connector a <'"},
      {"NO_SUCH_KEY=1\n", "unknown keyword `NO_SUCH_KEY'"},
      {"TIME_OFFSET=12x\n", "option `TIME_OFFSET' has invalid integer value `12x'"},
      {"CONNECTOR a < trailing words\nINSTANCES=1\n> more words\nLOGLEVEL=INFO\n", nullptr},
      {">\nLOGLEVEL=INFO\n", nullptr},  // ">" outside sections is harmless
      {"BLACKLIST=missing.lst\n", "option `BLACKLIST' refers to file"},
  };
  for (const auto &c : table) {
    if (!c.why) {
      EXPECT_NE(load(c.cfg), nullptr) << c.cfg;
      continue;
    }
    const std::string why = refusal(c.cfg);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.cfg << why;
  }
  EXPECT_NE(load(""), nullptr);  // an empty file is a configuration
  std::filesystem::remove(dir.file("server.cfg"));
  EXPECT_EQ(dynconf3_new(), nullptr);  // a missing server.cfg is not
}

TEST_F(Dynconf, RepeatedKeysAndNumberedNames) {
  ASSERT_NE(load("LOGLEVEL=INFO\n"
                 "LOGLEVEL=DEBUG\n"
                 "CONNECTOR a <\n"
                 "ROUTE_7=r7\n"
                 "ROUTE_0x1=r1\n"
                 "ROUTE=plain\n"
                 "ROUTE_=empty-number\n"
                 ">\n"),
            nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), 4);  // the first value wins
  EXPECT_EQ(all_texts(conf, CONF_LOGLEVEL), (std::vector<std::string>{"INFO", "DEBUG"}));
  // Numbered names add values in file order; their numbers do not order them.
  EXPECT_EQ(all_texts(section(CONF_SECTION_CONNECTOR, "a"), CONF_CONNECTOR_ROUTE),
            (std::vector<std::string>{"r7", "r1", "plain", "empty-number"}));
  EXPECT_NE(refusal("CONNECTOR a <\nROUTE_x=r\n>\n").find("unknown keyword `ROUTE_x'"),
            std::string::npos);
  // A single-valued key takes a number too; a number that is not one is no key.
  EXPECT_NE(refusal("LOGLEVEL_1=INFO\nSERVERNAME_2x=a\n").find("unknown keyword `SERVERNAME_2x'"),
            std::string::npos);
}

TEST_F(Dynconf, PerHostFileContinuesServerCfg) {
  ASSERT_NE(load("LOGLEVEL=INFO\n"
                 "CONNECTOR a <\n"
                 "INSTANCES=1\n",
                 "ROUTE=b\n"
                 ">\n"
                 "LOGLEVEL=DEBUG\n"
                 "SERVERNAME=from-host\n"),
            nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), 4);  // server.cfg wins
  EXPECT_EQ(all_texts(conf, CONF_LOGLEVEL), (std::vector<std::string>{"INFO", "DEBUG"}));
  EXPECT_EQ(text(conf, CONF_SERVERNAME), "from-host");
  conf_section_t *a = section(CONF_SECTION_CONNECTOR, "a");
  EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_INSTANCES, -1), 1);
  EXPECT_EQ(text(a, CONF_CONNECTOR_ROUTE), "b");
  // A failing host file fails all.
  const std::string why = refusal("LOGLEVEL=INFO\n", "BROKEN\n");
  EXPECT_NE(why.find("Parse failed on row 1 in file " + dir.file(host_file()) + ": `BROKEN'"),
            std::string::npos)
      << why;

  // One more file read into a store, and a missing one.
  kyt::test::write_file(dir.file("extra.cfg"), "SPOOLDIR=/spool\nCONNECTOR a <\nINSTANCES=9\n>\n");
  ASSERT_NE(load("SPOOLDIR=/first\n"), nullptr);
  EXPECT_EQ(dynconf3_parsefile(conf, "extra.cfg", 0), 0);
  EXPECT_EQ(text(conf, CONF_SPOOLDIR), "/first");
  EXPECT_EQ(dynconf3_section_get_long_value(section(CONF_SECTION_CONNECTOR, "a"),
                                            CONF_CONNECTOR_INSTANCES, -1),
            9);
  EXPECT_EQ(dynconf3_parsefile(conf, "gone.cfg", 1), 0);
  EXPECT_EQ(dynconf3_parsefile(conf, "gone.cfg", 0), -1);
  EXPECT_EQ(dynconf3_parsefile(nullptr, "extra.cfg", 0), -1);
}

TEST_F(Dynconf, MandatoryOptions) {
  struct {
    const char *cfg, *why;
  } table[] = {
      {"THROTTLE t <\nKEYS=src\n>\n", "section `t' is missing the mandatory option `TIMESPAN'"},
      {"DB main <\nHOST=h\n>\n", "section `main' is missing the mandatory option `TYPE'"},
      {"SERVICE s <\nINSTANCES=2\n>\n", "section `s' is missing the mandatory option `URL'"},
  };
  for (const auto &c : table) {
    const std::string why = refusal(c.cfg);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.cfg << why;
  }
  EXPECT_NE(load("THROTTLE t <\nKEYS=src\nTIMESPAN=1m\nLIMIT=5\n>\n"), nullptr);
}

TEST_F(Dynconf, Inheritance) {
  ASSERT_NE(load("CONNECTOR base <\nINSTANCES=1\nROUTE=x\nSSL\n>\n"
                 "CONNECTOR mid <\nINHERIT=base\nROUTE=y\nSSL=0\n>\n"
                 "CONNECTOR leaf <\nINHERIT=mid\n>\n"
                 "CONNECTOR a <\nINHERIT=b\n>\n"
                 "CONNECTOR b <\nINHERIT=a\n>\n"
                 "CONNECTOR c <\nINHERIT=a\n>\n"
                 "CONNECTOR orphan <\nINHERIT=nowhere\nROUTE=z\n>\n"),
            nullptr);
  conf_section_t *leaf = section(CONF_SECTION_CONNECTOR, "leaf");
  EXPECT_EQ(dynconf3_section_get_long_value(leaf, CONF_CONNECTOR_INSTANCES, -1), 1);
  EXPECT_EQ(dynconf3_section_get_long_value(leaf, CONF_CONNECTOR_SSL, -1), 0);  // nearest wins
  EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(leaf, CONF_CONNECTOR_INSTANCES, -1),
            -1);
  int found = -1;
  EXPECT_EQ(dynconf3_section_get_long_value_or_empty(leaf, CONF_CONNECTOR_MAXTRIES, 7, &found), 7);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(text(leaf, CONF_CONNECTOR_ROUTE), "y");
  // Lists gather the most distant ancestor's values first.
  EXPECT_EQ(all_texts(leaf, CONF_CONNECTOR_ROUTE), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(all_texts(section(CONF_SECTION_CONNECTOR, "orphan"), CONF_CONNECTOR_ROUTE),
            (std::vector<std::string>{"z"}));

  // A loop ends the walk with the default; each section of the loop is reported once, also
  // when the walk enters the loop from outside.
  conf_section_t *a = section(CONF_SECTION_CONNECTOR, "a");
  conf_section_t *b = section(CONF_SECTION_CONNECTOR, "b");
  conf_section_t *c = section(CONF_SECTION_CONNECTOR, "c");
  EXPECT_EQ(dynconf3_section_get_long_value(c, CONF_CONNECTOR_INSTANCES, -2), -2);
  EXPECT_EQ(b->flags & CONF_SECTION_LOOP_REPORTED, CONF_SECTION_LOOP_REPORTED);
  EXPECT_EQ(a->flags & CONF_SECTION_LOOP_REPORTED, 0u);
  EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_INSTANCES, -2), -2);
  EXPECT_EQ(dynconf3_section_get_long_value(b, CONF_CONNECTOR_INSTANCES, -2), -2);
  EXPECT_EQ(a->flags & CONF_SECTION_LOOP_REPORTED, CONF_SECTION_LOOP_REPORTED);
  EXPECT_EQ(c->flags & CONF_SECTION_LOOP_REPORTED, 0u);
  EXPECT_TRUE(all_texts(a, CONF_CONNECTOR_ROUTE).empty());

  // Other section types do not inherit.
  ASSERT_NE(load("PLUGIN p <\nINSTANCES=2\n>\n"), nullptr);
  EXPECT_EQ(
      dynconf3_section_get_long_value(section(CONF_SECTION_PLUGIN, "p"), CONF_PLUGIN_INSTANCES, -1),
      2);
  EXPECT_EQ(dynconf3_section_get_long_value(nullptr, CONF_PLUGIN_INSTANCES, -1), -1);
}

struct Visit {
  std::vector<std::string> names;
  std::vector<std::string> values;
};

void on_section(const char *name, conf_section_t *s, void *arg) {
  auto v = static_cast<Visit *>(arg);
  v->names.push_back(std::to_string(s->section_no) + ":" + name);
}

void on_typed_section(const char *name, conf_section_t *s, void *arg) {
  auto typed = static_cast<dynconf3_foreach_section_type_t *>(arg);
  EXPECT_EQ(typed->section_no, s->section_no);
  on_section(name, s, typed->arg);
}

void on_value(conf_value_t *value, conf_value_info_t *info) {
  static_cast<Visit *>(info->arg)->values.push_back(
      vbuf_notnull(&info->entry->name) + std::string("=") + str(value->original_value) +
      (value->flags & CONF_VALUE_FROM_ENV ? " (env)" : ""));
}

TEST_F(Dynconf, IterationAndLookups) {
  ASSERT_NE(load("LOGLEVEL=INFO\n"
                 "CONNECTOR zeta <\nROUTE=r1\nINSTANCES=2775\nLOGPDU\n>\n"
                 "CONNECTOR alpha <\n>\n"
                 "CONNECTOR zeta <\nROUTE=r2\nREPLACEPID=0x7f\n>\n"
                 "DOMAIN * <\nSESSIONS=3\n>\n"),
            nullptr);
  Visit v;
  dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, on_section, &v);
  dynconf3_foreach_section(conf, CONF_SECTION_GENERAL, on_section, &v);
  EXPECT_EQ(v.names, (std::vector<std::string>{"1:zeta", "1:alpha", "0:general"}));

  dynconf3_section_foreach_value(section(CONF_SECTION_CONNECTOR, "zeta"), on_value, &v);
  EXPECT_EQ(v.values, (std::vector<std::string>{"REPLACEPID=0x7f", "INSTANCES=2775",
                                                "PDULOG=<none>", "ROUTE=r1", "ROUTE=r2"}));

  EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "ZETA"), nullptr);
  EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_GENERAL, "general"), nullptr);
  EXPECT_EQ(dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, nullptr), nullptr);
  EXPECT_NE(dynconf3_find_section_locked(conf, CONF_SECTION_DOMAIN, "*"), nullptr);

  // The text-or-default reader.
  conf_section_t *alpha = section(CONF_SECTION_CONNECTOR, "alpha");
  vbuf_t *def = vbuf_createbuf("fallback");
  vbuf_t *work = nullptr;
  char *s = dynconf3_section_get_string_value_or(alpha, CONF_CONNECTOR_ROUTE, def, &work);
  EXPECT_STREQ(s, "fallback");
  free(s);
  s = dynconf3_section_get_string_value_or(section(CONF_SECTION_CONNECTOR, "zeta"),
                                           CONF_CONNECTOR_ROUTE, def, &work);
  EXPECT_STREQ(s, "r1");
  free(s);
  EXPECT_EQ(dynconf3_section_get_string_value_or(alpha, CONF_CONNECTOR_ROUTE, nullptr, nullptr),
            nullptr);
  vbuf_destroy(def);
  vbuf_destroy(work);

  // Missing objects are tolerated.
  dynconf3_get_string_value(conf, CONF_LOGLEVEL, nullptr);
  EXPECT_EQ(dynconf3_get_url_value(nullptr, CONF_QUORIX_PEER), nullptr);
  dynconf3_section_foreach_value(nullptr, on_value, &v);
  dynconf3_foreach_section(nullptr, CONF_SECTION_CONNECTOR, on_section, &v);
}

TEST_F(Dynconf, ValuesAndAddresses) {
  ASSERT_NE(load("TIME_OFFSET=0x10\n"
                 "DLR_DELAY=2.5\n"
                 "QUORIX_PEER=|a:1|b:2|RR\n"
                 "QUORIX_PEER=c:3\n"
                 "QUORIX_ME=[::1]x\n"
                 "DB main <\nTYPE=MYSQL\nADDRESS=mysql://kyt:pw@db1\nPASSWORD=hunter2\n>\n"),
            nullptr);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_TIME_OFFSET, -1), 16);
  EXPECT_DOUBLE_EQ(dynconf3_get_float_value(conf, CONF_DLR_DELAY, -1), 2.5);
  EXPECT_DOUBLE_EQ(dynconf3_get_float_value(conf, CONF_PROFILING_THRESHOLD, -1), -1);

  url_t *peer = nullptr;
  refobj_t *ref = refcounter_get(dynconf3_get_url_value(conf, CONF_QUORIX_PEER),
                                 reinterpret_cast<void **>(&peer));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(pbuf_size(peer->alternatives), 2);
  refobj_release(ref);
  // An unparsable address loads with an empty holder.
  EXPECT_EQ(refcounter_get(dynconf3_get_url_value(conf, CONF_QUORIX_ME), nullptr), nullptr);

  pbuf_t urls;
  pbuf_init(&urls, 4, 0, [](void *p) { url_free(static_cast<url_t *>(p)); });
  dynconf3_append_pbuf(conf, CONF_QUORIX_PEER, CONF_TYPE_ADDRESS, &urls);
  ASSERT_EQ(pbuf_size(&urls), 2);
  EXPECT_STREQ(vbuf_notnull(&static_cast<url_t *>(urls.ptr[1])->host), "c");
  dynconf3_append_pbuf(conf, CONF_TIME_OFFSET, CONF_TYPE_INTEGER, &urls);  // no such list
  EXPECT_EQ(pbuf_size(&urls), 2);
  pbuf_destroy(&urls);

  conf_section_t *db = section(CONF_SECTION_DB, "main");
  url_t *addr = nullptr;
  ref = refcounter_get(dynconf3_section_get_url_value(db, CONF_DB_ADDRESS),
                       reinterpret_cast<void **>(&addr));
  ASSERT_NE(addr, nullptr);
  EXPECT_STREQ(vbuf_notnull(&addr->password), "pw");
  refobj_release(ref);
  EXPECT_EQ(text(db, CONF_DB_PASSWORD), "hunter2");

  // The text as written is kept beside the parsed value; a key alone has none.
  Visit v;
  dynconf3_foreach_section(
      conf, CONF_SECTION_GENERAL,
      [](const char *, conf_section_t *s, void *arg) {
        dynconf3_section_foreach_value(s, on_value, arg);
      },
      &v);
  EXPECT_EQ(v.values[0], "DLR_DELAY=2.5");
  EXPECT_EQ(v.values.back(), "TIME_OFFSET=0x10");
}

// A failing line is printed with secrets masked, addresses redacted and the values of unknown
// keys left out.
TEST_F(Dynconf, FailingLinesHideSecrets) {
  struct {
    const char *cfg, *shown, *hidden;
  } table[] = {
      {"PASSWORD=hunter2\n", "`PASSWORD=***'", "hunter2"},  // a connector key outside sections
      {"CONNECTOR a <\nSSL_PASSWORD=pp\nSHMKEY=0\n", "`SHMKEY=0'", nullptr},
      {"ADDRESS=http://u:pw@h/\n", "`ADDRESS=http://***@h/'", "pw"},
      {"SERVERNAME=u:pw@h\nBAD\n", "`BAD'", nullptr},
      {"PASSWROD=hunter2\n", "`PASSWROD=***'", "hunter2"},  // an unknown key: its value hidden
      {"CONNECTOR a <\nPASS WORD=hunter2\n", "`PASS WORD=***'", "hunter2"},
      {"LOGLEVEL=INFO\nSERVERNAME\n", "`SERVERNAME'", nullptr},  // a known key without a value
  };
  for (const auto &c : table) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(c.cfg), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.shown), std::string::npos) << err;
    if (c.hidden) {
      EXPECT_EQ(err.find(c.hidden), std::string::npos) << err;
    }
  }
}

// The DEBUG2 trace of a load names every key and value it sets; secrets show as "***" and
// addresses without their user information, in the trace and in the address checks.
TEST_F(Dynconf, SecretsNeverReachTheDebugTrace) {
  kyt::test::LogFixture log;
  log.apply_loglevel(XLOG_DEBUG2);
  ASSERT_NE(load("SSL_PASSWORD=gen-secret\n"
                 "CONNECTOR c <\n"
                 "PASSWORD=conn-secret\n"
                 "AUTHCODE=auth-secret\n"
                 "XAUTHPASSWORD=xauth-secret\n"
                 "SSL_PASSWORD=key-secret\n"
                 "ADDRESS=http://user:addr-secret@smsc.example:8080/x\n"
                 ">\n"
                 "DB main <\n"
                 "TYPE=MYSQL\n"
                 "PASSWORD=db-secret\n"
                 "ADDRESS=mysql://kyt:list-secret@db1|mysql://db2|RR\n"
                 ">\n"
                 "SERVICE s <\nURL=u:bad-secret@[::1]x\n>\n"),
            nullptr)
      << log.content("general");
  const std::string debug = log.content("debug");
  for (const char *needle :
       {"set `SSL_PASSWORD' (key 434) to `***'", "set `PASSWORD' (key 180) to `***'",
        "set `AUTHCODE' (key 12) to `***'", "set `PASSWORD' (key 313) to `***'",
        "to `http://***@smsc.example:8080/x'", "to `mysql://***@db1|mysql://db2|RR'",
        "has invalid address `***@[::1]x'"}) {
    EXPECT_NE(debug.find(needle), std::string::npos) << needle;
  }
  for (const char *secret :
       {"gen-secret", "conn-secret", "auth-secret", "xauth-secret", "key-secret", "addr-secret",
        "db-secret", "list-secret", "bad-secret"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Dynconf, ActiveStore) {
  EXPECT_EQ(dynconf3_activated_at(), 0);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, -1), -1);
  ASSERT_NE(load("LOGLEVEL=ERROR\nSERVERNAME=one\nCONNECTOR c <\n>\n"), nullptr);
  dynconf3_use(conf);
  dynconf3_t *first = conf;
  conf = nullptr;
  EXPECT_GT(dynconf3_activated_at(), 0);
  EXPECT_EQ(first->activated_at, dynconf3_activated_at());
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, -1), 2);
  EXPECT_EQ(text(static_cast<dynconf3_t *>(nullptr), CONF_SERVERNAME), "one");
  Visit v;
  dynconf3_foreach_section_type(on_typed_section, &v);
  EXPECT_EQ(v.names, (std::vector<std::string>{"0:general", "1:c"}));
  dynconf3_use(first);  // making the active store active again keeps it
  EXPECT_EQ(text(static_cast<dynconf3_t *>(nullptr), CONF_SERVERNAME), "one");

  // A refresh that fails leaves the running store; a good one replaces it.
  EXPECT_NE(refusal("LOGLEVEL\n").find("option `LOGLEVEL' cannot be empty"), std::string::npos);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, -1), 2);
  ASSERT_NE(load("LOGLEVEL=INFO\n"), nullptr);
  dynconf3_use(conf);
  conf = nullptr;
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_LOGLEVEL, -1), 4);
  dynconf3_use(nullptr);
  EXPECT_EQ(dynconf3_activated_at(), 0);
  EXPECT_EQ(text(static_cast<dynconf3_t *>(nullptr), CONF_SERVERNAME), "<none>");
  dynconf3_foreach_section_type(on_typed_section, &v);
  EXPECT_EQ(v.names.size(), 2u);
}

// Readers of the active store on eight threads while it is swapped again and again.
TEST_F(Dynconf, SwapWhileReading) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&] {
      vbuf_t *name = nullptr;
      while (!stop.load()) {
        const long offset = dynconf3_get_long_value(nullptr, CONF_TIME_OFFSET, -1);
        dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &name);
        const std::string s = str(name);
        EXPECT_TRUE(offset == -1 || (offset >= 0 && offset < 40)) << offset;
        EXPECT_TRUE(s.empty() || s.rfind("node", 0) == 0) << s;
        dynconf3_activated_at();
        Visit v;
        dynconf3_foreach_section_type(on_typed_section, &v);
        reads++;
      }
      vbuf_destroy(name);
    });
  }
  for (int i = 0; i < 20; i++) {
    dynconf3_t *next = load("TIME_OFFSET=" + std::to_string(i) + "\nSERVERNAME=node" +
                            std::to_string(i) + "\nCONNECTOR c" + std::to_string(i) + " <\n>\n");
    ASSERT_NE(next, nullptr);
    dynconf3_use(next);
    conf = nullptr;
  }
  EXPECT_TRUE(kyt::test::eventually([&] { return reads.load() >= 100; }));
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_TIME_OFFSET, -1), 19);
}

// ---- the environment: read once per process, so every scenario runs in a process of its own.

// Runs `body` in the death-test child with the given variables set, then reports through the
// exit status whether every expectation held.
void in_own_process(const std::vector<std::pair<std::string, std::string>> &vars,
                    const std::function<void()> &body, const std::string &dir) {
  for (const auto &[name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  body();
  dynconf3_destroy();
  std::filesystem::remove_all(dir);
  // The parent sees only the exit status and standard error: list the failures there.
  const testing::TestResult *result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); i++) {
    const testing::TestPartResult &part = result->GetTestPartResult(i);
    if (part.failed())
      fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(Dynconf, EnvironmentOverrides) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      in_own_process(
          {{"KYT_LOGLEVEL", "DEBUG"},
           {"KYT_CONNECTOR_smpp_DASH_out__INSTANCES", "2775"},
           {"KYT_CONNECTOR_in__ROUTE", "env-route"},
           {"KYT_SPOOLDIR", "/a_b__c=d"},
           {"KYT_CONNECTOR_web__ADDRESS", "http://h/?a__b=c"},
           {"KYT_TIME_OFFSET", "not-a-number"},
           {"KYT_NO_SUCH_KEY", "1"},
           {"KYT_GATEWAY_x__PORT", "1"},
           {"KYT_DEBUG", ""}},
          [this] {
            ASSERT_NE(load("LOGLEVEL=INFO\n"
                           "TIME_OFFSET=5\n"
                           "CONNECTOR in <\nROUTE=file-1\nROUTE=file-2\nINSTANCES=1\n>\n"),
                      nullptr);
            // The environment's value comes first, and a file's value of the same key is
            // dropped: a list from the environment replaces the file's list.
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), 5);
            EXPECT_EQ(all_texts(conf, CONF_LOGLEVEL), (std::vector<std::string>{"DEBUG"}));
            conf_section_t *in = section(CONF_SECTION_CONNECTOR, "in");
            EXPECT_EQ(all_texts(in, CONF_CONNECTOR_ROUTE), (std::vector<std::string>{"env-route"}));
            EXPECT_EQ(dynconf3_section_get_long_value(in, CONF_CONNECTOR_INSTANCES, -1), 1);
            EXPECT_EQ(dynconf3_section_get_long_value(section(CONF_SECTION_CONNECTOR, "smpp-out"),
                                                      CONF_CONNECTOR_INSTANCES, -1),
                      2775);
            // Values holding "_", "__" or "=" belong to the name before the first "=".
            EXPECT_EQ(text(conf, CONF_SPOOLDIR), "/a_b__c=d");
            EXPECT_EQ(text(section(CONF_SECTION_CONNECTOR, "web"), CONF_CONNECTOR_ADDRESS),
                      "http://h/?a__b=c");
            Visit v;
            dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, on_section, &v);
            EXPECT_EQ(v.names, (std::vector<std::string>{"1:smpp-out", "1:in", "1:web"}));
            // A failing or unknown environment value is dropped; the file's value stands.
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_TIME_OFFSET, -1), 5);
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DEBUG, -1), 1);
            v.values.clear();
            dynconf3_section_foreach_value(in, on_value, &v);
            EXPECT_EQ(v.values, (std::vector<std::string>{"INSTANCES=1", "ROUTE=env-route (env)"}));
            // The snapshot is taken once: later changes to the environment are not seen.
            setenv("KYT_SERVERNAME", "late", 1);
            ASSERT_NE(load("LOGLEVEL=INFO\n"), nullptr);
            EXPECT_EQ(text(conf, CONF_SERVERNAME), "<none>");
            dynconf3_discard(conf);
            conf = nullptr;
          },
          dir.path()),
      ::testing::ExitedWithCode(0), "");
}

// main hands its envp over; only entries beginning with "KYT" are read.
TEST_F(Dynconf, EnvironmentFromMain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(in_own_process(
                  {{"KYT_SERVERNAME", "from-environ"}},
                  [this] {
                    std::string dir_var = "KYTDIR=" + dir.path();
                    char server[] = "KYT_SERVERNAME=from-main";
                    char other[] = "XKYT_LOGLEVEL=DEBUG";
                    char *envp[] = {dir_var.data(), other, server, nullptr};
                    kyt_envp = envp;
                    ASSERT_NE(load(""), nullptr);
                    EXPECT_EQ(text(conf, CONF_SERVERNAME), "from-main");
                    EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), -1);
                    dynconf3_discard(conf);
                    conf = nullptr;
                    kyt_envp = nullptr;
                  },
                  dir.path()),
              ::testing::ExitedWithCode(0), "");
}

// A realistic installation: every section type, a per-host file and environment overrides.
TEST_F(Dynconf, RealisticConfiguration) {
  kyt::test::write_file(dir.file("routing.lst"), "49 smpp-out\n");
  kyt::test::write_file(dir.file("retry.scheme"), "60\n");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      in_own_process(
          {{"KYT_NODEID", "3"}, {"KYT_DB_main__PASSWORD", "env-secret"}},
          [this] {
            ASSERT_NE(load("# kytd configuration\n"
                           "SPOOLDIR=spool\n"
                           "LOGLEVEL=INFO\n"
                           "CONNECTOR_LOGLEVEL=DEBUG\n"
                           "NODEID=1\n"
                           "ROUTING=routing.lst\n"
                           "ROTATELOGS=1d\n"
                           "LOGPDU\n"
                           "SSL_MIN_PROTO=TLS1_2\n"
                           "DLR_EXPIRES_STATUS=expired\n"
                           "DEFAULT_CHARCODE_TEXT=UTF-8\n"
                           "DBPROFILE=main\n"
                           "IP_ALLOW=127.0.0.1\n"
                           "IP_ALLOW=::1\n"
                           "\n"
                           "DB main <\n"
                           "TYPE=MYSQL\n"
                           "ADDRESS=mysql://db1|mysql://db2|RR\n"
                           "USERNAME=kyt\n"
                           "PASSWORD=file-secret\n"
                           "PORT=mysql\n"
                           ">\n"
                           "CONNECTOR smpp-out <\n"
                           "TYPE=SMPP\n"
                           "ADDRESS=smsc.example:2775\n"
                           "USERNAME=esme\n"
                           "PASSWORD\n"
                           "INSTANCES=2\n"
                           "RETRYSCHEME=retry.scheme\n"
                           "DEFAULT_SOURCEADDRTON=5\n"
                           "DEFAULT_SOURCEADDRNPI=0\n"
                           "REPLACEPID=0x41\n"
                           "DLR_EXPIRES_STATUS=3\n"
                           ">\n"
                           "CONNECTOR smpp-in <\n"
                           "INHERIT=smpp-out\n"
                           "TYPE=SMPPSERVER\n"
                           "ROUTE_1=smpp-out\n"
                           "ROUTE_2=group1\n"
                           "LOGLEVEL=DEBUG2\n"
                           ">\n"
                           "CONNECTORGROUP group1 <\nCONNECTOR=smpp-out\nTYPE=failover\n>\n"
                           "DOMAIN * <\nSESSIONS=2\nPORT=smtp\n>\n"
                           "PLUGIN acct <\nURL=http://plug:8080/acct\nINSTANCES=4\nCONNECTORS\n>\n"
                           "SATPOOL pool <\nADDRESSRANGE=4900-4999\nTHREADED\n>\n"
                           "SERVICE credit <\nURL=https://u:p@credit.example/api\n>\n"
                           "THROTTLE perminute <\nKEYS=SOURCEADDR\nTIMESPAN=1m\nLIMIT=100\n>\n",
                           // The per-host file.
                           "LOGLEVEL=DEBUG\n"
                           "SERVERNAME=node-b\n"
                           "CONNECTOR smpp-out <\nINSTANCES=8\nWINDOWSIZE=10\n>\n"),
                      nullptr);
            EXPECT_EQ(text(conf, CONF_SPOOLDIR), "spool");
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_LOGLEVEL, -1), 4);
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_GENERAL_CONNECTOR_LOGLEVEL, -1), 5);
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_NODEID, -1), 3);  // environment
            EXPECT_EQ(text(conf, CONF_ROUTING), dir.file("routing.lst"));
            EXPECT_EQ(text(conf, CONF_ROTATELOGS), "1d");
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_PDULOG, -1), 1);
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_SSL_MIN_PROTO, -1), 0x303);
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_STATUS, -1), 5);
            EXPECT_EQ(dynconf3_get_long_value(conf, CONF_DEFAULT_CHARCODE_TEXT, -1), 32);
            EXPECT_EQ(text(conf, CONF_DBPROFILE), "main");
            EXPECT_EQ(all_texts(conf, CONF_IP_ALLOW),
                      (std::vector<std::string>{"127.0.0.1", "::1"}));
            EXPECT_EQ(text(conf, CONF_SERVERNAME), "node-b");

            conf_section_t *db = section(CONF_SECTION_DB, "main");
            EXPECT_EQ(text(db, CONF_DB_TYPE), "MYSQL");
            EXPECT_EQ(text(db, CONF_DB_PASSWORD), "env-secret");
            EXPECT_EQ(dynconf3_section_get_long_value(db, CONF_DB_PORT, -1), 3306);
            url_t *addr = nullptr;
            refobj_t *ref = refcounter_get(dynconf3_section_get_url_value(db, CONF_DB_ADDRESS),
                                           reinterpret_cast<void **>(&addr));
            ASSERT_NE(addr, nullptr);
            EXPECT_TRUE(addr->flags & URL_FLAG_ROUND_ROBIN);
            EXPECT_EQ(pbuf_size(addr->alternatives), 2);
            refobj_release(ref);

            conf_section_t *out = section(CONF_SECTION_CONNECTOR, "smpp-out");
            EXPECT_EQ(text(out, CONF_CONNECTOR_TYPE), "SMPP");
            EXPECT_EQ(text(out, CONF_CONNECTOR_PASSWORD), "");
            EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_INSTANCES, -1), 2);
            EXPECT_EQ(text(out, CONF_CONNECTOR_WINDOWSIZE), "10");
            EXPECT_EQ(text(out, CONF_CONNECTOR_RETRYSCHEME), dir.file("retry.scheme"));
            EXPECT_EQ(
                dynconf3_section_get_long_value(out, CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, -1), 5);
            EXPECT_EQ(text(out, CONF_CONNECTOR_DEFAULT_PROTOCOLID), "0x41");
            EXPECT_EQ(dynconf3_section_get_long_value(out, CONF_CONNECTOR_DLR_EXPIRES_STATUS, -1),
                      3);
            conf_section_t *in = section(CONF_SECTION_CONNECTOR, "smpp-in");
            EXPECT_EQ(text(in, CONF_CONNECTOR_TYPE), "SMPPSERVER");
            EXPECT_EQ(text(in, CONF_CONNECTOR_ADDRESS), "smsc.example:2775");  // inherited
            EXPECT_EQ(dynconf3_section_get_long_value(in, CONF_CONNECTOR_LOGLEVEL, -1), 6);
            EXPECT_EQ(all_texts(in, CONF_CONNECTOR_ROUTE),
                      (std::vector<std::string>{"smpp-out", "group1"}));

            EXPECT_EQ(
                text(section(CONF_SECTION_CONNECTORGROUP, "group1"), CONF_CONNECTORGROUP_CONNECTOR),
                "smpp-out");
            conf_section_t *domain = section(CONF_SECTION_DOMAIN, "*");
            EXPECT_EQ(dynconf3_section_get_long_value(domain, CONF_DOMAIN_SESSIONS, -1), 2);
            EXPECT_EQ(dynconf3_section_get_long_value(domain, CONF_DOMAIN_PORT, -1), 25);
            conf_section_t *plugin = section(CONF_SECTION_PLUGIN, "acct");
            EXPECT_EQ(dynconf3_section_get_long_value(plugin, CONF_PLUGIN_INSTANCES, -1), 4);
            EXPECT_EQ(text(plugin, CONF_PLUGIN_CONNECTORS), "");
            EXPECT_EQ(dynconf3_section_get_long_value(section(CONF_SECTION_SATPOOL, "pool"),
                                                      CONF_SAT_THREADED, -1),
                      1);
            url_t *service = nullptr;
            ref = refcounter_get(dynconf3_section_get_url_value(
                                     section(CONF_SECTION_SERVICE, "credit"), CONF_SERVICE_URL),
                                 reinterpret_cast<void **>(&service));
            ASSERT_NE(service, nullptr);
            EXPECT_EQ(service->ssl, 1);
            EXPECT_STREQ(vbuf_notnull(&service->path), "/api");
            refobj_release(ref);
            conf_section_t *throttle = section(CONF_SECTION_THROTTLE, "perminute");
            EXPECT_EQ(dynconf3_section_get_long_value(throttle, CONF_THROTTLE_LIMIT, -1), 100);
            EXPECT_EQ(text(throttle, CONF_THROTTLE_TIMESPAN), "1m");

            Visit v;
            for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++) {
              dynconf3_foreach_section(conf, static_cast<conf_section_no_t>(no), on_section, &v);
            }
            EXPECT_EQ(v.names, (std::vector<std::string>{"1:smpp-out", "1:smpp-in", "2:group1",
                                                         "3:main", "4:*", "5:acct", "6:pool",
                                                         "7:credit", "8:perminute"}));
            dynconf3_discard(conf);
            conf = nullptr;
          },
          dir.path()),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
