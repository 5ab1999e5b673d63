// The list-valued and structured CONNECTOR keywords, and the transport-security and login steps of
// a section: parser tables, addresses, TLS contexts with the test PKI, users, XAUTH and the
// consistency checks that close a section.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "connector/connectorlists.h"

#include <gtest/gtest.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connector/connectorssl.h"
#include "connector/connectortype.h"
#include "connector/sublist.h"
#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "plugin/plugin.h"
#include "plugin/plugintype.h"
#include "policy/accesstype.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/sectionfixture.h"
#include "support/tempdir.h"
#include "support/tlscert.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Values as a configuration key hands them over.
pbuf_t *values(const std::vector<std::string> &texts) {
  pbuf_t *p = pbuf_create(2, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
  for (const std::string &t : texts) pbuf_append(p, vbuf_createbuf(t.c_str()));
  return p;
}

Pairs pairs_of(list_t *list) {
  Pairs out;
  list_foreach(
      list,
      [](void *item, void *arg) {
        auto r = static_cast<replace_t *>(item);
        static_cast<Pairs *>(arg)->emplace_back(vbuf_notnull(&r->oldstr), vbuf_notnull(&r->newstr));
        return 0;
      },
      &out);
  return out;
}

// A section's steps run as the configuration pass runs them: flag lock held, the connector's
// configuration being built and published at the end.
class Sections : public kyt::test::SectionFixture {
 protected:
  void TearDown() override {
    plugin_remove_local();
    SectionFixture::TearDown();
  }

  // Runs `step` for the connector's section `name` as one pass would; returns its result.
  int pass(connector_t *c, const char *name, const std::function<int(conf_section_t *)> &step) {
    cr.connector = c;
    cr.rc = 0;
    connector_conf_begin(c);
    connector_resetflags(c);
    int rc;
    {
      kyt::MutexLock guard(c->flaglock);
      rc = step(section(name));
    }
    connector_conf_publish(c);
    return rc;
  }

  // Address, TLS, users, credentials, XAUTH and the closing checks, in the pass's order; the
  // first refusal ends the section.
  int whole_section(connector_t *c, const char *name, int *wants_tls = nullptr) {
    int tls = wants_tls ? *wants_tls : 0;
    const int rc = pass(c, name, [&](conf_section_t *s) {
      if (!s) return -9;
      if (connector_setaddress(s, &cr, &tls) != 0) return -1;
      if (connector_settls(s, &cr, &tls) != 0) return -2;
      if (connector_setusers(s, &cr) != 0) return -3;
      if (connector_setcredentials(s, &cr) != 0) return -4;
      if (connector_setxauth(s, &cr) != 0) return -5;
      return connector_checklogins(&cr) != 0 ? -6 : 0;
    });
    if (wants_tls) *wants_tls = tls;
    return rc;
  }
};

TEST(ConnectorLists, ReplacePrefixPairs) {
  list_register_defaults();
  const struct {
    std::vector<std::string> values;
    Pairs pairs;
    const char *why;
  } rows[] = {
      {{"0046/0, 0047/  \\/x"}, {{"0046", "0"}, {"0047", "/x"}}, "blanks skipped, escaped slash"},
      {{"abc"}, {}, "no slash: no pair"},
      {{"/+"}, {{"", "+"}}, "empty old prefix puts + in front"},
      {{"a/b,c,d/e"}, {{"a", "b"}, {"d", "e"}}, "a comma inside the old prefix drops the pair"},
      {{"a\\,b/c"}, {{"a,b", "c"}}, "escaped comma"},
      {{"a\\ b/c d"}, {{"a b", "cd"}}, "escaped blank kept, plain blank skipped"},
      {{"a/b/c/d"}, {{"a", "b"}, {"c", "d"}}, "a slash in the new prefix ends the pair"},
      {{"a/b\\"}, {}, "unfinished escape drops the pair"},
      {{"1/2", "3/4"}, {{"1", "2"}, {"3", "4"}}, "values in order"},
      {{""}, {}, "empty value"},
  };
  for (const auto &r : rows) {
    pbuf_t *v = values(r.values);
    list_t *list = connector_parsereplacelist(v);
    EXPECT_EQ(pairs_of(list), r.pairs) << r.why;
    EXPECT_EQ(list == nullptr, r.pairs.empty()) << r.why << ": no pair is no list";
    connector_clear_replacements(list);
    list_destroy(list);
    pbuf_free(v);
  }
}

TEST_F(Sections, ValidDestinationsAndSubstitutions) {
  connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
  pbuf_t *v = values({"46", "47"});
  auto re = static_cast<pcre2_code *>(connector_compile_regexplist(c, v));
  pbuf_free(v);
  ASSERT_NE(re, nullptr);
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
  const struct {
    const char *destination;
    bool accepted;
  } rows[] = {{"46701234", true}, {"4712", true}, {"4846", false}, {"", false}, {"0046", false}};
  for (const auto &r : rows) {
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(r.destination),
                               std::strlen(r.destination), 0, 0, md, nullptr);
    EXPECT_EQ(rc > 0, r.accepted) << r.destination;
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  EXPECT_EQ(count("valid destaddr `47'"), 1u);

  v = values({"4(6"});
  EXPECT_EQ(connector_compile_regexplist(c, v), nullptr);
  pbuf_free(v);
  EXPECT_EQ(count("compiled regexp `(4(6)' failed"), 1u);
  EXPECT_EQ(connector_compile_regexplist(c, nullptr), nullptr);

  v = values({"s/^00/+/", "no substitution"});
  sublist_t *subs = connector_parseregexplist(v);
  ASSERT_NE(subs, nullptr);
  EXPECT_EQ(sublist_size(subs), 1) << "the value that is no substitution is dropped";
  kyt::Vbuf out;
  sublist_exec(subs, "0046", 4, out.get());
  EXPECT_EQ(out.str(), "+46");
  sublist_free(subs);
  pbuf_free(v);
}

TEST(ConnectorLists, LocalDomainsAndIps) {
  kyt::test::LogFixture log;
  log.apply_loglevel(XLOG_DEBUG2);
  pbuf_t *domains = connector_parsedomains("a.example, b.example\tc.example,");
  ASSERT_EQ(pbuf_size(domains), 3);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(domains, 2)), "c.example");
  pbuf_free(domains);
  EXPECT_EQ(connector_parsedomains(" , "), nullptr);

  const struct {
    const char *text;
    int entries;  // -1: refused
    const char *error;
  } rows[] = {
      {"10.0.0.0/8, 192.168.1.1", 2, nullptr},
      {"::1 fe80::/10", 2, nullptr},
      {"mailhost", -1, "Parse error at pos 0 in `mailhost'"},
      {"10.0.0.1 10.0.0.x", -1, "Parse error at pos 16 in `10.0.0.1 10.0.0.x'"},
      {"10.0.0.1/", -1, "Parse error at pos 9"},
      {"abc", -1, "Can't parse address abc"},
      {"", -1, nullptr},
  };
  for (const auto &r : rows) {
    pbuf_t *ips = connector_parseips(r.text);
    EXPECT_EQ(ips ? pbuf_size(ips) : -1, r.entries) << r.text;
    pbuf_free(ips);
    if (!r.error) continue;
    size_t n = 0;
    for (const std::string &line : log.lines("debug")) n += line.find(r.error) != std::string::npos;
    EXPECT_EQ(n, 1u) << r.error;
  }
}

TEST(ConnectorLists, ProxyPartners) {
  const struct {
    const char *text;
    std::vector<std::string> names;
    int flags;
  } rows[] = {
      {"A,B", {"A", "B"}, PROXYCONFIG_FAILOVER},
      {"A,B/LB", {"A", "B"}, PROXYCONFIG_LB},
      {"A/MULTI", {"A"}, PROXYCONFIG_MULTI},
      {"A B/OTHER", {"A", "B"}, PROXYCONFIG_FAILOVER},
      {"A", {"A"}, 0},
  };
  for (const auto &r : rows) {
    proxyconfig_t *pc = proxy_parse(r.text);
    ASSERT_NE(pc, nullptr) << r.text;
    std::vector<std::string> names;
    for (int i = 0; i < pbuf_size(pc->entries); i++) {
      names.emplace_back(static_cast<proxyentry_t *>(pbuf_getat(pc->entries, i))->name);
    }
    EXPECT_EQ(names, r.names) << r.text;
    EXPECT_EQ(pc->flags, r.flags) << r.text;
    proxy_clear(pc);
  }
  EXPECT_EQ(proxy_parse(""), nullptr);
  EXPECT_EQ(proxy_parse(" , /LB"), nullptr);
}

int no_call(void *, pluginrequest_t *, pluginresponse_t *) { return 0; }

TEST_F(Sections, PluginChains) {
  connector_t *c = make("out");
  plugin_add_local("p1", 1ull << 6, no_call, nullptr, 1);
  plugin_add_local("p3", 1ull << 1, no_call, nullptr, 1);
  const struct {
    std::vector<std::string> values;
    std::vector<std::string> args;  // empty: refused
    int flags;
  } rows[] = {
      {{"p1:x:y", "p3"}, {"x:y", ""}, 1},
      {{"p3,p3:z"}, {"", "z"}, 0},
      {{"p1:x,p2"}, {}, 0},
  };
  for (const auto &r : rows) {
    pbuf_t *v = values(r.values);
    int flags = 0;
    pbuf_t *chain = connector_loadplugins(c, v, &flags);
    std::vector<std::string> args;
    for (int i = 0; i < pbuf_size(chain); i++) {
      auto u = static_cast<pluginusage_t *>(pbuf_getat(chain, i));
      args.emplace_back(u->arg ? u->arg : "");
    }
    EXPECT_EQ(args, r.args) << r.values[0];
    EXPECT_EQ(flags, r.flags) << r.values[0];
    pbuf_free(chain);
    pbuf_free(v);
  }
  EXPECT_EQ(count("Connector out, can't load plugin p2"), 1u);
}

TEST_F(Sections, ProxiesLocalAddressesAndSatPools) {
  ASSERT_TRUE(
      load("CONNECTOR proxy <\nPROXY=A,B\n>\n"
           "CONNECTOR raw <\nPROXY=A,B\nPROXYRAW=C\n>\n"
           "CONNECTOR local <\nLOCALDOMAINS=a.example, b.example\nLOCALIPS=10.0.0.0/8\n>\n"
           "CONNECTOR domainsonly <\nLOCALDOMAINS=a.example\n>\n"
           "CONNECTOR mailhost <\nLOCALDOMAINS=a.example\nLOCALIPS=mailhost\n>\n"
           "CONNECTOR lookup <\nSATPOOL_LOOKUP=nosuch\nSATPOOL_LOOKUP_IN=x\n>\n"
           "CONNECTOR create <\nSATPOOL_CREATE=nosuch\n>\n"));
  connector_t *smpp = make("smpp", CONNECTOR_TYPE_INCOMING);
  EXPECT_EQ(pass(smpp, "raw", [&](conf_section_t *s) { return connector_setproxies(s, &cr); }), 0);
  const proxyconfig_t *pc = conf(smpp)->proxies;
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pbuf_size(pc->entries), 1) << "PROXYRAW replaces PROXY";
  EXPECT_EQ(pc->flags, PROXYCONFIG_RAW);
  EXPECT_TRUE(connector_getflags(smpp, 0) & CONNECTOR_FLAG_CMR);
  connector_t *out = make("out");
  EXPECT_EQ(pass(out, "proxy", [&](conf_section_t *s) { return connector_setproxies(s, &cr); }), 0);
  EXPECT_EQ(conf(out)->proxies, nullptr);
  EXPECT_FALSE(connector_getflags(out, 0) & CONNECTOR_FLAG_CMR);
  EXPECT_EQ(count("connector `out' has option `PROXY', which can only be used with incoming"), 1u);

  connector_t *smtp = make("smtp", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMTP);
  auto local = [&](const char *name) {
    return pass(smtp, name, [&](conf_section_t *s) { return connector_setlocal(s, &cr); });
  };
  EXPECT_EQ(local("local"), 0);
  EXPECT_EQ(pbuf_size(conf(smtp)->localdomains), 2);
  EXPECT_EQ(pbuf_size(conf(smtp)->localips), 1);
  EXPECT_EQ(local("domainsonly"), -1);
  EXPECT_EQ(count("Connector smtp must use both LOCALDOMAINS and LOCALIPS, or neither"), 1u);
  EXPECT_EQ(local("mailhost"), -1);
  EXPECT_EQ(local("proxy"), 0) << "neither key";

  auto pools = [&](const char *name) {
    return pass(smtp, name, [&](conf_section_t *s) { return connector_setsatpools(s, &cr); });
  };
  EXPECT_EQ(pools("lookup"), 0);
  EXPECT_EQ(pbuf_size(conf(smtp)->satpool_lookup), 1) << "a missing pool keeps its slot";
  EXPECT_EQ(pbuf_getat(conf(smtp)->satpool_lookup, 0), nullptr);
  EXPECT_EQ(count("smtp can't find SAT pool nosuch"), 1u);
  EXPECT_EQ(pools("create"), -1);
  EXPECT_EQ(count("Connector smtp, can't find satpool nosuch"), 1u);
}

TEST_F(Sections, UrlHandlers) {
  ASSERT_EQ(mkdir(dir.file("lib").c_str(), 0755), 0);
  for (const char *f : {"lib/handler.so", "open.so", "script.pl"}) {
    kyt::test::write_file(dir.file(f), "");
    chmod(dir.file(f).c_str(), 0644);
  }
  chmod(dir.file("open.so").c_str(), 0666);
  connector_t *web = make("web", CONNECTOR_TYPE_INCOMING, PROTOCOL_HTTP);
  cr.connector = web;
  pbuf_t *v = values({"/api:lib/handler.so:handle", "/w:open.so:f", "/s:script.pl:g", "bad"});
  struct Want {
    std::string filename, funcname, prefix;
    int flags;
    http_plugin_lang_t lang;
  };
  auto handlers = [](pbuf_t *array) {
    std::vector<Want> out;
    for (int i = 0; i < pbuf_size(array); i++) {
      auto p = static_cast<http_pluginconfig_t *>(pbuf_getat(array, i));
      out.push_back({p->filename, p->funcname, p->prefix, p->flags, p->lang});
    }
    return out;
  };
  pbuf_t *array = connector_parse_urlhandlers(&cr, v);
  std::vector<Want> got = handlers(array);
  ASSERT_EQ(got.size(), 3u) << "a value without library and function is no handler";
  EXPECT_EQ(got[0].filename, dir.file("lib/handler.so"));
  EXPECT_EQ(got[0].funcname, "handle");
  EXPECT_EQ(got[0].prefix, "/api");
  EXPECT_EQ(got[0].lang, HTTP_PLUGIN_LANG_C);
  EXPECT_EQ(got[1].flags & HTTP_PLUGINCONFIG_UNUSABLE, HTTP_PLUGINCONFIG_UNUSABLE)
      << "a library others may change is never loaded";
  EXPECT_EQ(got[1].lang, HTTP_PLUGIN_LANG_NONE);
  EXPECT_EQ(got[2].lang, HTTP_PLUGIN_LANG_WUXA);
  EXPECT_EQ(got[2].flags & HTTP_PLUGINCONFIG_UNUSABLE, HTTP_PLUGINCONFIG_UNUSABLE)
      << "a script without PERL_SERVER";
  pbuf_free(array);
  EXPECT_EQ(count("is in perl which requires PERL_SERVER to be set"), 1u);
  EXPECT_EQ(count("URL-handler library `" + dir.file("open.so") + "' is writable by others"), 1u);

  vbuf_append(&cr.perl_server, "/usr/bin/wuxa-server");
  array = connector_parse_urlhandlers(&cr, v);
  got = handlers(array);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].flags, 0);
  EXPECT_STREQ(static_cast<http_pluginconfig_t *>(pbuf_getat(array, 2))->wuxa_server,
               "/usr/bin/wuxa-server");
  pbuf_free(array);

  cr.connector = make("smpp", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMPP);
  cr.test = 1;
  EXPECT_EQ(connector_parse_urlhandlers(&cr, v), nullptr);
  EXPECT_EQ(cr.rc, -1);
  EXPECT_EQ(count("Invalid option URLHANDLER on connector smpp, supported for incoming HTTP only"),
            1u);
  cr.connector = make("out", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMPP);
  array = connector_parse_urlhandlers(&cr, v);
  EXPECT_EQ(pbuf_size(array), 3) << "outgoing connectors of any protocol";
  pbuf_free(array);
  pbuf_free(v);
}

TEST_F(Sections, Addresses) {
  ASSERT_TRUE(load(
      "CONNECTOR mx <\nADDRESS=MX\n>\n"
      "CONNECTOR web <\nADDRESS=https://user:secret@web.example:8443/send?a=1\n>\n"
      "CONNECTOR websub <\nADDRESS=http://web.example/\nSUBADDRESS=https://u2:p2@other.example/"
      "path2\n>\n"
      "CONNECTOR noport <\nADDRESS=smsc.example\n>\n"
      "CONNECTOR smpp <\nADDRESS=smsc.example:2775\n>\n"
      "CONNECTOR bad <\nADDRESS=http://user:hidden@[::1]x/\n>\n"
      "CONNECTOR mail465 <\nADDRESS=mail.example:465\n>\n"
      "CONNECTOR mail587 <\nADDRESS=mail.example:587\nTLS=ALLOW\n>\n"
      "CONNECTOR mail2525 <\nADDRESS=mail.example:2525\n>\n"
      "CONNECTOR empty <\nINSTANCES=1\n>\n"));
  struct Row {
    const char *section;
    int type;
    protocol_t protocol;
    int result;
    int wants_tls;
    const char *why;
  } rows[] = {
      {"mx", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMTP, -1, 0, "MX is for outgoing connectors"},
      {"mx", CONNECTOR_TYPE_OUTGOING, PROTOCOL_FESK, -1, 0, "MX only for six protocols"},
      {"mx", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP, 0, 0, "mail-exchanger mode"},
      {"web", CONNECTOR_TYPE_OUTGOING, PROTOCOL_HTTP, 0, 1, "https wants TLS"},
      {"websub", CONNECTOR_TYPE_OUTGOING, PROTOCOL_HTTP, 0, 1, "SUBADDRESS replaces the URL"},
      {"noport", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMPP, -1, 0, "a port is needed"},
      {"smpp", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMPP, 0, 0, "host and port"},
      {"bad", CONNECTOR_TYPE_OUTGOING, PROTOCOL_HTTP, -1, 0, "no URL"},
      {"mail465", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP, 0, 1, "port 465: TLS"},
      {"mail587", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP, 0, 1, "port 587: STARTTLS"},
      {"empty", CONNECTOR_TYPE_OUTGOING, PROTOCOL_GSM, 0, 0, "GSM needs no address"},
      {"empty", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMPP, -1, 0, "SMPP needs one"},
  };
  int n = 0;
  for (const Row &r : rows) {
    connector_t *c = make(("c" + std::to_string(n++)).c_str(), r.type, r.protocol);
    int tls = 0;
    EXPECT_EQ(
        pass(c, r.section, [&](conf_section_t *s) { return connector_setaddress(s, &cr, &tls); }),
        r.result)
        << r.why;
    EXPECT_EQ(tls, r.wants_tls) << r.why;
    const connectorconf_t *cf = conf(c);
    const std::string what = r.section;
    if (what == "mx" && r.result == 0) {
      EXPECT_TRUE(connector_getflags(c, 0) & CONNECTOR_FLAG_MX);
      EXPECT_STREQ(cf->address, "localhost:25");
    } else if (what == "web") {
      EXPECT_STREQ(cf->url, "/send?a=1");
      EXPECT_STREQ(cf->urlhost, "web.example");
      EXPECT_STREQ(connector_option_get(c, DORV_KEY_USERNAME), "user");
      EXPECT_STREQ(connector_option_get(c, DORV_KEY_PASSWORD), "secret");
    } else if (what == "websub") {
      EXPECT_STREQ(cf->url, "/path2");
      EXPECT_STREQ(cf->urlhost, "other.example");
      EXPECT_STREQ(connector_option_get(c, DORV_KEY_USERNAME), "u2");
    } else if (what == "mail465") {
      EXPECT_EQ(connector_getflags(c, 2) & CONNECTOR_FLAG3_MAILPORT_465,
                CONNECTOR_FLAG3_MAILPORT_465);
      EXPECT_EQ(cf->tls, 0) << "TLS from the first byte";
    } else if (what == "mail587") {
      EXPECT_EQ(cf->tls, 1);
      // A later pass on another port and without TLS keeps STARTTLS: the port was learnt.
      int again = 0;
      EXPECT_EQ(pass(c, "mail2525",
                     [&](conf_section_t *s) {
                       return connector_setaddress(s, &cr, &again) |
                              connector_settls(s, &cr, &again);
                     }),
                0);
      EXPECT_EQ(conf(c)->tls, 1);
      EXPECT_EQ(again, 1);
    }
  }
  EXPECT_EQ(count("ADDRESS=MX only used for outgoing connectors"), 1u);
  EXPECT_EQ(count("ADDRESS=MX can only be used with SMTP, HTTP, CIMD2, UCP, SMPP and OIS"), 1u);
  EXPECT_EQ(count("SUBADDRESS is obsolete"), 1u);
  EXPECT_EQ(count("has an ADDRESS without a port number"), 1u);
  EXPECT_EQ(count("ADDRESS is missing, connectorname c11, exiting"), 1u);
  EXPECT_EQ(count("invalid address format `http://***@"), 1u);
  EXPECT_EQ(count("hidden"), 0u) << "a password in a refused address is never logged";
  EXPECT_EQ(count("uses port 587, enabling STARTTLS"), 1u);
}

// The program a FESK connector runs lies under the installation directory unless absolute; one
// that others than its owner may change is refused.
TEST_F(Sections, FeskProgram) {
  const std::string prog = dir.file("prog.sh"), open_dir = dir.file("open");
  kyt::test::write_file(prog, "#!/bin/sh\n");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  chmod(open_dir.c_str(), 0777);
  kyt::test::write_file(open_dir + "/prog.sh", "#!/bin/sh\n");
  ASSERT_TRUE(load("CONNECTOR rel <\nADDRESS=prog.sh\n>\nCONNECTOR opendir <\nADDRESS=" + open_dir +
                   "/prog.sh\n>\n"));
  connector_t *c = make("fesk", CONNECTOR_TYPE_OUTGOING, PROTOCOL_FESK);
  auto address = [&](const char *name) {
    return pass(c, name, [&](conf_section_t *s) { return connector_setaddress(s, &cr, nullptr); });
  };
  chmod(prog.c_str(), 0755);
  EXPECT_EQ(address("rel"), 0);
  EXPECT_EQ(std::string(conf(c)->address), prog);
  chmod(prog.c_str(), 0757);
  EXPECT_EQ(address("rel"), -1) << "world-writable program";
  chmod(prog.c_str(), 0775);
  EXPECT_EQ(address("rel"), -1) << "group-writable program";
  EXPECT_EQ(address("opendir"), -1) << "in a world-writable directory";
  EXPECT_EQ(count("is writable by others than its owner"), 3u);
}

TEST_F(Sections, TransportSecurity) {
  const kyt::test::TestPki &pki = kyt::test::shared_test_pki();
  ASSERT_TRUE(load("CONNECTOR parent <\nSSL_KEYFILE=" + pki.server + "\n>\n" +
                   "CONNECTOR child <\nINHERIT=parent\n>\n"
                   "CONNECTOR bare <\nINSTANCES=1\n>\n"
                   "CONNECTOR allow <\nTLS=ALLOW\n>\n"
                   "CONNECTOR two <\nTLS=2\n>\n"
                   "CONNECTOR zero <\nTLS=0\n>\n"
                   "CONNECTOR lower <\nTLS=allow\n>\n"
                   "CONNECTOR locked <\nSSL_KEYFILE=" +
                   pki.server_locked + "\nSSL_PASSWORD=" + kyt::test::TestPki::kPassphrase +
                   "\n>\n" + "CONNECTOR wrong <\nSSL_KEYFILE=" + pki.server_locked +
                   "\nSSL_PASSWORD=not the phrase\n>\n"
                   "CONNECTOR general <\nSSL=1\n>\n"));
  const struct {
    const char *section;
    int type;
    protocol_t protocol;
    int wants_tls;  // as the PROTOCOL word or address left it
    int result;
    bool context;
    int tls;
    const char *why;
    bool general_key = true;  // the general SSL_KEYFILE is set
  } rows[] = {
      {"bare", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMPP, 1, -1, false, 0, "SMPPS without a key",
       false},
      {"bare", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMPP, 1, 0, true, 0, "a client needs none", false},
      {"bare", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMPP, 0, 0, false, 0, "plain SMPP"},
      {"child", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMPP, 0, 0, true, 0, "inherited key: TLS only"},
      {"allow", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP, 0, 0, true, 1, "TLS=ALLOW"},
      {"two", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP, 0, 0, true, 2, "TLS=2"},
      {"zero", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP, 0, -1, false, 0, "TLS=0"},
      {"lower", CONNECTOR_TYPE_OUTGOING, PROTOCOL_SMTP, 0, -1, false, 0, "TLS=allow"},
      {"locked", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMPP, 0, 0, true, 0, "encrypted key"},
      {"wrong", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMPP, 0, -1, false, 0, "wrong pass phrase"},
      {"general", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP, 0, 0, true, 0, "SSL with the general key"},
  };
  int n = 0;
  for (const auto &r : rows) {
    vbuf_init(&cr.ssl_keyfile);
    if (r.general_key) vbuf_append(&cr.ssl_keyfile, pki.server.c_str());
    connector_t *c = make(("t" + std::to_string(n++)).c_str(), r.type, r.protocol);
    int tls = r.wants_tls;
    EXPECT_EQ(pass(c, r.section, [&](conf_section_t *s) { return connector_settls(s, &cr, &tls); }),
              r.result)
        << r.why;
    EXPECT_EQ(conf(c)->sslinfo != nullptr, r.context) << r.why;
    EXPECT_EQ(conf(c)->tls, r.tls) << r.why;
  }
  EXPECT_EQ(count("Can't use SSL or TLS on an incoming connector without SSL_KEYFILE"), 1u);
  EXPECT_EQ(count("TLS type `0' invalid"), 1u);
  EXPECT_EQ(count("TLS type `allow' invalid"), 1u);
  EXPECT_EQ(count("SSL configuration was not ok, skipping t9"), 1u);
  EXPECT_EQ(count("and password `(set)'"), 2u);
  EXPECT_EQ(count(kyt::test::TestPki::kPassphrase), 0u) << "the pass phrase is never logged";
  EXPECT_EQ(count("not the phrase"), 0u);
}

// Outgoing sessions check the server as the section says, against openssl s_server holding a
// certificate for localhost signed by the test CA.
TEST_F(Sections, ServerChecksAgainstSServer) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const kyt::test::TestPki &pki = kyt::test::shared_test_pki();
  const int port = kyt::test::free_tcp_port();
  kyt::test::BackgroundProcess server(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       pki.server_cert, "-key", pki.server_key, "-rev"},
      dir.file("s_server.out"));
  ASSERT_TRUE(server.wait_for_output("ACCEPT")) << server.output();
  ASSERT_TRUE(load("CONNECTOR ca <\nADDRESS=h.example:2775\nSSL=1\nSSL_CAFILE=" + pki.ca + "\n>\n" +
                   "CONNECTOR system <\nADDRESS=h.example:2775\nSSL=1\n>\n"
                   "CONNECTOR noverify <\nADDRESS=h.example:2775\nSSL=1\nSSL_VERIFY=0\n>\n"
                   "CONNECTOR mx <\nADDRESS=MX\nTLS=ALLOW\nDOMAIN=d.example\n>\n"));
  const struct {
    const char *section;
    protocol_t protocol;
    const char *host;
    bool accepted;
    const char *why;
  } rows[] = {
      {"ca", PROTOCOL_SMPP, "other.example", false, "a certificate for another name"},
      {"ca", PROTOCOL_SMPP, "localhost", true, "SSL_CAFILE names the test CA"},
      {"system", PROTOCOL_SMPP, "localhost", false, "the system's CAs do not know the test CA"},
      {"noverify", PROTOCOL_SMPP, "other.example", true, "SSL_VERIFY=0"},
      {"mx", PROTOCOL_SMTP, "other.example", true, "mail exchangers are not verified"},
  };
  int n = 0;
  for (const auto &r : rows) {
    connector_t *c = make(("s" + std::to_string(n++)).c_str(), CONNECTOR_TYPE_OUTGOING, r.protocol);
    int tls = 0;
    ASSERT_EQ(pass(c, r.section,
                   [&](conf_section_t *s) {
                     return connector_setaddress(s, &cr, &tls) | connector_settls(s, &cr, &tls);
                   }),
              0)
        << r.why;
    sslinfo_t *info = conf(c)->sslinfo;
    ASSERT_NE(info, nullptr) << r.why;
    kyt::Vbuf p;
    vbuf_appendint(p.get(), port);
    const int fd = tcp_make_connection("127.0.0.1", p.get());
    ASSERT_GE(fd, 0) << r.why;
    struct ssl_st *ssl = ssl_new(info, fd, 1, r.host, nullptr, nullptr, nullptr);
    EXPECT_EQ(ssl != nullptr, r.accepted) << r.why;
    ssl_destroy(ssl);
    close(fd);
  }
}

TEST_F(Sections, UsersAndAccess) {
  kyt::test::write_file(dir.file("users.txt"), "alice secret\nbob s3cret # comment\n\n");
  ASSERT_TRUE(
      load("CONNECTOR parent <\nUSERS=users.txt\n>\n"
           "CONNECTOR both <\nINHERIT=parent\nUSERDB=profile\n>\n"
           "CONNECTOR forced <\nINHERIT=parent\nUSERDB_FORCE=profile\n>\n"
           "CONNECTOR forcedfile <\nUSERDB=profile\nUSERS_FORCE=users.txt\n>\n"
           "CONNECTOR forcedboth <\nUSERS_FORCE=users.txt\nUSERDB_FORCE=profile\n>\n"
           "CONNECTOR open <\nINSTANCES=1\n>\n"
           "CONNECTOR guarded <\nACCESS=127.0.0.1\nACCESS=10.0.0.0/8\n>\n"));
  connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
  EXPECT_EQ(pass(c, "both", [&](conf_section_t *s) { return connector_setusers(s, &cr); }), -1);
  EXPECT_EQ(count("Can't use both USERS and USERDB in connector <in>"), 1u);
  EXPECT_EQ(pass(c, "parent", [&](conf_section_t *s) { return connector_setusers(s, &cr); }), 0);
  EXPECT_EQ(accessuserholder_count(c->auh), 2);
  EXPECT_EQ(pass(c, "forced", [&](conf_section_t *s) { return connector_setusers(s, &cr); }), 0);
  EXPECT_EQ(accessuserholder_count(c->auh), 0) << "the profile replaces the file's users";
  ASSERT_NE(c->auh, nullptr);
  EXPECT_STREQ(accessuserholder_dbname(c->auh), "profile");
  EXPECT_EQ(pass(c, "forcedfile", [&](conf_section_t *s) { return connector_setusers(s, &cr); }),
            0);
  EXPECT_EQ(accessuserholder_count(c->auh), 2) << "a forced file replaces USERDB";
  EXPECT_EQ(pass(c, "forcedboth", [&](conf_section_t *s) { return connector_setusers(s, &cr); }),
            0);
  EXPECT_STREQ(accessuserholder_dbname(c->auh), "profile") << "a forced profile wins";

  // Without users or ACCESS the section still works, with a WARNING at every pass. A section
  // that drops USERS leaves the connector without users, as if it had never had any: a user of
  // the file read before logs in no more, and one in session keeps it to its end.
  EXPECT_EQ(pass(c, "parent", [&](conf_section_t *s) { return connector_setusers(s, &cr); }), 0);
  connectorchild_t *alice = connector_createchild(c);
  ASSERT_EQ(accessuser_login(alice, "alice", "secret"), 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(pass(c, "open", [&](conf_section_t *s) { return connector_setusers(s, &cr); }), 0);
  }
  EXPECT_EQ(count("Connector in has neither USERS nor USERDB set, access does not require "
                  "authentication. Consider restricting access using the ACCESS option."),
            2u);
  EXPECT_EQ(c->auh, nullptr);
  connectorchild_t *later = connector_createchild(c);
  EXPECT_EQ(accessuser_login(later, "bob", "s3cret"), ACCESS_DENIED) << "bob is nobody's user";
  EXPECT_EQ(access_getpermission(alice), ACCESS_PERMS_USER) << "the session's user stays whole";
  connector_logout(alice);
  EXPECT_EQ(pass(c, "parent", [&](conf_section_t *s) { return connector_setusers(s, &cr); }), 0);
  EXPECT_EQ(accessuser_login(later, "bob", "s3cret"), 0) << "USERS again: its users again";
  connector_logout(later);
  EXPECT_EQ(pass(c, "guarded", [&](conf_section_t *s) { return connector_setusers(s, &cr); }), 0);
  EXPECT_EQ(pbuf_size(conf(c)->aah), 2) << "every ACCESS value";
  EXPECT_EQ(count("Connector in has neither USERS nor USERDB set, access does not require "
                  "authentication."),
            3u);
}

TEST_F(Sections, CredentialsXauthAndChecks) {
  const std::string cfg =
      "CONNECTOR smtp587 <\nADDRESS=mail.example:587\nUSERNAME=u\nPASSWORD=p\n>\n"
      "CONNECTOR smtp25 <\nADDRESS=mail.example:25\nUSERNAME=u\nPASSWORD=p\n>\n"
      "CONNECTOR smtpdigest <\nADDRESS=mail.example:25\nUSERNAME=u\nXAUTH=DIGEST\n>\n"
      "CONNECTOR smtpplain <\nADDRESS=mail.example:25\nUSERNAME=u\nXAUTH=plain\n>\n"
      "CONNECTOR httpdigest <\nADDRESS=http://h.example/\nUSERNAME=u\nXAUTH=digest\n>\n"
      "CONNECTOR httpempty <\nADDRESS=http://h.example/\nPASSWORD=p\nXAUTH=\n>\n"
      "CONNECTOR xuser <\nADDRESS=h.example:2775\nXAUTHUSERNAME=x\n>\n"
      "CONNECTOR xcolon <\nADDRESS=h.example:2775\nXAUTHUSERNAME=x:y\nXAUTHPASSWORD=z\n>\n"
      "CONNECTOR xboth <\nADDRESS=http://h.example/\nXAUTHUSERNAME=x\nXAUTHPASSWORD=z\n"
      "PASSWORD=p\nXAUTH=BASIC\n>\n"
      "CONNECTOR xnocred <\nADDRESS=http://h.example/\nXAUTH=BASIC\n>\n"
      "CONNECTOR ucpslash <\nADDRESS=h.example:5000\nUSERNAME=a/b\n>\n"
      "CONNECTOR cimdtab <\nADDRESS=h.example:9971\nUSERNAME=a\tb\n>\n"
      "CONNECTOR smppxauth <\nADDRESS=h.example:2775\nXAUTH=BASIC\n>\n"
      "CONNECTOR cmg <\nADDRESS=http://h.example/\n>\n"
      "CONNECTOR inxauth <\nADDRESS=:8080\nXAUTH=BASIC\n>\n"
      "CONNECTOR inusers <\nADDRESS=:2525\nUSERS=users.txt\n>\n"
      "CONNECTOR mxnodomain <\nADDRESS=MX\n>\n";
  kyt::test::write_file(dir.file("users.txt"), "alice pw\n");
  ASSERT_TRUE(load(cfg));
  const int in = CONNECTOR_TYPE_INCOMING, out = CONNECTOR_TYPE_OUTGOING;
  const struct {
    const char *section;
    int type;
    protocol_t protocol;
    int test;           // verification mode
    int result;         // of the section
    const char *xauth;  // nullptr: none
    int instances;      // 2 before the section
    const char *why;
  } rows[] = {
      {"smtp587", out, PROTOCOL_SMTP, 0, 0, "LOGIN", 2, "credentials over STARTTLS"},
      {"smtp25", out, PROTOCOL_SMTP, 0, 0, "CRAM-MD5", 2, "user name without XAUTH"},
      {"smtp25", out, PROTOCOL_SMTP, 1, -6, "CRAM-MD5", 2, "the same refused in verify mode"},
      {"smtpdigest", out, PROTOCOL_SMTP, 0, 0, "CRAM-MD5", 2, "unknown SMTP method forced"},
      {"smtpdigest", out, PROTOCOL_SMTP, 1, -5, nullptr, 2, "refused in verify mode"},
      {"smtpplain", out, PROTOCOL_SMTP, 0, 0, "plain", 2, "stored as given"},
      {"httpdigest", out, PROTOCOL_HTTP, 0, 0, "BASIC", 2, "HTTP knows BASIC only"},
      {"httpempty", out, PROTOCOL_HTTP, 0, 0, "BASIC", 2, "empty XAUTH is BASIC"},
      {"xuser", out, PROTOCOL_SMPP, 0, 0, "", 0, "XAUTHUSERNAME without password: disabled"},
      {"xuser", out, PROTOCOL_SMPP, 1, -6, "", 0, "disabled and refused in verify mode"},
      {"xcolon", out, PROTOCOL_SMPP, 0, -5, nullptr, 2, "':' in XAUTHUSERNAME"},
      {"xboth", out, PROTOCOL_HTTP, 0, 0, "BASIC", 2, "PASSWORD ignored beside XAUTH*"},
      {"xnocred", out, PROTOCOL_HTTP, 0, 0, "BASIC", 0, "XAUTH without credentials"},
      {"ucpslash", out, PROTOCOL_UCP, 0, -4, nullptr, 2, "'/' in a UCP user name"},
      {"cimdtab", out, PROTOCOL_CIMD2, 0, -4, nullptr, 2, "tab in a CIMD2 user name"},
      {"smppxauth", out, PROTOCOL_SMPP, 0, -5, nullptr, 2, "no XAUTH for SMPP"},
      {"cmg", out, PROTOCOL_CMGPAP, 0, 0, nullptr, 0, "CMGPAP needs XAUTH"},
      {"inxauth", in, PROTOCOL_HTTP, 0, 0, "BASIC", 0, "XAUTH without users"},
      {"inusers", in, PROTOCOL_SMTP, 0, 0, "CRAM-MD5", 2, "SMTP users need a method"},
      {"mxnodomain", out, PROTOCOL_SMTP, 0, 0, nullptr, 2, "MX without DOMAIN"},
      {"mxnodomain", out, PROTOCOL_SMTP, 1, -4, nullptr, 2, "refused in verify mode"},
  };
  int n = 0;
  for (const auto &r : rows) {
    connector_t *c = make(("x" + std::to_string(n++)).c_str(), r.type, r.protocol);
    c->instances = 2;
    cr.test = r.test;
    EXPECT_EQ(whole_section(c, r.section), r.result) << r.why;
    const char *xauth = conf(c)->xauth;
    if (r.xauth) {
      EXPECT_STREQ(xauth ? xauth : "(none)", r.xauth) << r.why;
    } else {
      EXPECT_EQ(xauth, nullptr) << r.why;
    }
    EXPECT_EQ(c->instances, r.instances) << r.why;
  }
  cr.test = 0;
  for (const char *line :
       {"No XAUTH given for connector x0, defaulting to LOGIN as TLS is set.",
        "Must use XAUTH for x1 when USERNAME present. Using default CRAM-MD5.",
        "Invalid XAUTH=DIGEST for connector x3, forcing CRAM-MD5",
        "Invalid XAUTH=digest for connector x6, forcing BASIC",
        "Must use XAUTHPASSWORD for x8 when XAUTHUSERNAME present. Connector disabled.",
        "Invalid character in XAUTHUSERNAME x:y, connector x10",
        "PASSWORD ignored for x11 when XAUTHUSERNAME/XAUTHPASSWORD present.",
        "Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for x12 when XAUTH present.",
        "x13 UCP usernames can't contain '/' characters",
        "x14 CIMD2 usernames can't contain tab characters", "x15 Invalid xauth BASIC",
        "Must use XAUTH for CMGPAP connector x16. Connector disabled.",
        "Must use USERS/USERDB for x17 when XAUTH present. Connector disabled.",
        "Must use XAUTH for x18 when USERS/USERDB present. Using default CRAM-MD5.",
        "Missing default domain for MX connector x19"}) {
    EXPECT_EQ(count(line), 1u) << line;
  }
}

}  // namespace
