// A CONNECTOR section read from a real server.cfg through the configuration store, for tests of
// the steps a configuration pass runs on it.
#ifndef KYT_TESTS_SUPPORT_SECTIONFIXTURE_H
#define KYT_TESTS_SUPPORT_SECTIONFIXTURE_H

#include <cstdlib>
#include <string>

#include "connector/connectorcreate.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "support/connectorfixture.h"
#include "support/tempdir.h"

namespace kyt::test {

class SectionFixture : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    setenv("KYTDIR", dir.path().c_str(), 1);
    dynconf3_init();
    creation_init(&cr);
  }
  void TearDown() override {
    creation_clear(&cr);
    if (store) dynconf3_discard(store);
    dynconf3_destroy();
    unsetenv("KYTDIR");
    ConnectorFixture::TearDown();
  }

  // Reads server.cfg holding `text` and makes it the pass's configuration; false when the store
  // refuses it.
  bool load(const std::string &text) {
    write_file(dir.file("server.cfg"), text);
    if (store) dynconf3_discard(store);
    store = dynconf3_new();
    cr.dc3 = store;
    return store != nullptr;
  }
  conf_section_t *section(const std::string &name) {
    return store ? dynconf3_find_section(store, CONF_SECTION_CONNECTOR, name.c_str()) : nullptr;
  }
  // The published configuration as a new pass's reader sees it.
  const connectorconf_t *conf(connector_t *c) {
    connector_conf_unpin();
    return connector_conf(c);
  }

  TempDir dir;
  dynconf3_t *store = nullptr;
  creation_t cr;
};

}  // namespace kyt::test

#endif
