// Routing lists over the connectors of a configuration pass: an incoming smppin, outgoing smsc1 to
// smsc3 with one idle instance each, the groups grp1 and grp2, lists read from the installation
// directory, plug-ins of routing lines, and messages routed through a list.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectorgroup.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/refcount.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "plugin/plugin.h"
#include "policy/kwsession.h"
#include "policy/routelistpriv.h"
#include "policy/routelisttype.h"
#include "support/connectorfixture.h"
#include "support/installation.h"
#include "support/tempdir.h"

namespace kyt::test {

inline std::string outgoing(const char *name, const std::string &extra = "") {
  return std::string("CONNECTOR ") + name +
         " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n" + extra + ">\n";
}

// A plug-in of the routing lines, answering as the test says.
struct RoutePlugin {
  int result = 0;
  std::string route;  // empty: answers without a route
  std::atomic<int> calls{0};
};

inline int serve_route(void *state, pluginrequest_t *, pluginresponse_t *resp) {
  auto p = static_cast<RoutePlugin *>(state);
  p->calls++;
  if (!p->route.empty()) resp->route = xstrdup(p->route.c_str());
  return p->result;
}

class RoutingList : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    kyt::test::open_installation(kytdir);
    ASSERT_EQ(routelist_init(0), 0);
    pass("");
  }

  void TearDown() override {
    kyt::routelist::set_indexing(true);
    routelist_shutdown();
    kwsessions_clear();
    plugin_remove_local();
    connectorgroups_cleanup();
    ConnectorFixture::TearDown();
    kyt::test::close_installation(conf);
  }

  // The configuration pass over server.cfg: the incoming smppin, the outgoing smsc1 to smsc3 (each
  // with one idle instance), the groups grp1 (smsc3) and grp2 (smsc2), and `extra` after them.
  void pass(const std::string &extra) {
    const std::string text =
        "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n>\n" +
        outgoing("smsc1") + outgoing("smsc2") + outgoing("smsc3") +
        "CONNECTORGROUP grp1 <\nTYPE=FAILOVER\nCONNECTOR=smsc3\n>\n"
        "CONNECTORGROUP grp2 <\nTYPE=FAILOVER\nCONNECTOR=smsc2\n>\n" +
        extra;
    ASSERT_NE(kyt::test::configure_installation(kytdir, conf, text), nullptr);
    ASSERT_EQ(connector_createall(conf, passes++ > 0, 0), 0);
    connector_conf_unpin();
    for (const char *n : {"smsc1", "smsc2", "smsc3"}) {
      connector_t *c = connector_getbyname(n);
      ASSERT_NE(c, nullptr) << n;
      if (!connector_getchild(c, 0)) connector_createchild(c);
      cc_setstate(connector_getchild(c, 0), OVKTHREADSTATE_IDLE);
      limit(n, -1);
    }
    in = connector_getbyname("smppin");
    if (!connector_getchild(in, 0)) connector_createchild(in);
    cc = connector_getchild(in, 0);
  }

  // The hard queue limit of the connector; 0 makes its (empty) queue full.
  static void limit(const char *name, int size) {
    connector_t *c = connector_getbyname(name);
    connector_conf_begin(c)->maxqueuesize = size;
    connector_conf_publish(c);
    connector_conf_unpin();
  }
  static void state(const char *name, thread_state_t s) {
    cc_setstate(connector_getchild(connector_getbyname(name), 0), s);
  }

  // The list of that file holding `text`, read (again) now.
  routelist_t *read(const std::string &text, const char *file = "routes.txt") {
    kyt::test::write_file(kytdir.file(file), text);
    routelist_t *list = routelist_load(nullptr, file);
    routelist_load(list, file);  // read again if it was read before
    last_read = routelist_loadit(list);
    return list;
  }

  // The lines of the list's current reading (no refresh runs while a test looks at them).
  static std::vector<routelistentry_t *> lines(routelist_t *list) {
    void *object = nullptr;
    refobj_t *ref = refcounter_get(list->lines, &object);
    std::vector<routelistentry_t *> out;
    if (auto l = static_cast<routelistlines_t *>(object)) {
      for (int i = 0; i < pbuf_size(l->entries); i++) {
        out.push_back(static_cast<routelistentry_t *>(pbuf_getat(l->entries, i)));
      }
    }
    refobj_release(ref);
    return out;
  }

  RoutePlugin *plugin(const char *name) {
    route_plugins.push_back(std::make_unique<RoutePlugin>());
    plugin_add_local(name, 1u << PLUGIN_ROUTE, serve_route, route_plugins.back().get(), 1);
    return route_plugins.back().get();
  }

  struct Message {
    const char *dest = "46701234567";
    const char *source = "4670000000";
    const char *keyword = nullptr;
    const char *connector = "smppin";
    const char *network = nullptr;
  };
  static QE *message(const Message &m) {
    QE *qe = qe_create();
    if (m.source) qe_option_add(qe, DORV_KEY_SOURCEADDR, m.source);
    if (m.dest) qe_option_add(qe, DORV_KEY_DESTADDR, m.dest);
    if (m.keyword) qe_option_add(qe, DORV_KEY_KEYWORD, m.keyword);
    if (m.connector) qe_option_add(qe, DORV_KEY_CONNECTOR, m.connector);
    if (m.network) qe_option_add(qe, DORV_KEY_DESTNETWORK, m.network);
    return qe;
  }

  // Routes a message through the list: the outgoing connector's name ("-" for none) and the error
  // code (0 when left alone).
  std::pair<std::string, int> route(routelist_t *list, const Message &m, QE **keep = nullptr) {
    QE *qe = message(m);
    int err = 0;
    connector_t *out = routelist_route(cc, list, qe, &err);
    if (keep) {
      *keep = qe;
    } else {
      qe_free(qe);
    }
    return {out ? out->name : "-", err};
  }

  // Where the debug file ends now, and the lines after such a mark that contain `text`.
  size_t mark() const { return log.lines("debug").size(); }
  size_t count_since(size_t from, const std::string &text) const {
    const std::vector<std::string> all = log.lines("debug");
    size_t n = 0;
    for (size_t i = from; i < all.size(); i++) n += all[i].find(text) != std::string::npos;
    return n;
  }

  kyt::test::TempDir kytdir;
  dynconf3_t *conf = nullptr;
  int passes = 0;
  connector_t *in = nullptr;
  connectorchild_t *cc = nullptr;  // instance 0 of smppin
  int last_read = -1;
  std::vector<std::unique_ptr<RoutePlugin>> route_plugins;
};

}  // namespace kyt::test
