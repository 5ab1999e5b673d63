// The protocol rows as kytd registers them: every protocol of the table has one, each word names
// one row, the list registers once, and a protocol's configuration block comes and goes with the
// configurations of its connectors.
#include "connector/driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "connector/connectorkeywords.h"
#include "connector/connectortype.h"
#include "foundation/protocol.h"
#include "server/drivers.h"
#include "smsc/smpp.h"
#include "smsc/smpp_driver.h"
#include "smsc/ucptype.h"
#include "support/connectorfixture.h"

namespace {

// A text field of a block, where a keyword row's target says.
const char *text_at(const void *block, int offset) {
  return *reinterpret_cast<char *const *>(static_cast<const char *>(block) + offset);
}

TEST(DriverTable, EveryProtocolOfTheTableHasARowThatItsWordsFind) {
  struct Entry {
    int number;
    const char *name;
  };
  const Entry table[] = {
#define PROTOCOL(id, number, name) {number, name},
#include "foundation/protocols.def"
#undef PROTOCOL
  };
  std::set<std::string> words;
  int rows = 0;
  for (const Entry &e : table) {
    SCOPED_TRACE(e.name);
    const connector_driver_t *d = connector_driver_by_protocol(e.number);
    if (e.number == 0) {
      EXPECT_EQ(d, nullptr) << "NONE is no protocol to serve";
      continue;
    }
    ASSERT_NE(d, nullptr) << "protocol " << e.number << " has no registered row";
    rows++;
    EXPECT_EQ(d->protocol, e.number);
    EXPECT_STREQ(connector_driver_name(d), e.name);
    for (int i = 0; i < d->nwords; i++) {
      const connector_word_t *found = nullptr;
      EXPECT_EQ(connector_driver_by_word(d->words[i].word, &found), d) << d->words[i].word;
      EXPECT_EQ(found, &d->words[i]);
      EXPECT_TRUE(words.insert(d->words[i].word).second) << d->words[i].word << " twice";
    }
  }
  EXPECT_EQ(connector_driver_count(), rows) << "a row for no protocol of the table";
  EXPECT_EQ(connector_driver_by_protocol(12), nullptr) << "\"cdr\" is a name, no protocol";
  EXPECT_EQ(connector_driver_by_word("smpp", nullptr), nullptr) << "words are case-sensitive";
}

TEST(DriverTable, TheListRegistersOnceAndRefusesAClash) {
  const int before = connector_driver_count();
  kytd_register_drivers();
  EXPECT_EQ(connector_driver_count(), before) << "registering the list again changes nothing";

  const connector_driver_t *smpp = connector_driver_by_protocol(PROTOCOL_SMPP);
  ASSERT_NE(smpp, nullptr);
  EXPECT_EQ(connector_driver_register(smpp), 0) << "the same row again";
  const connector_driver_t twin = *smpp;
  EXPECT_EQ(connector_driver_register(&twin), -1) << "a second row for SMPP";

  const connector_word_t taken[] = {{"UCP", 0, 0, 0, nullptr}};
  const connector_driver_t stranger = {.protocol = 63, .words = taken, .nwords = 1};
  EXPECT_EQ(connector_driver_register(&stranger), -1) << "a word another row has";
  EXPECT_EQ(connector_driver_by_protocol(63), nullptr);
  const connector_driver_t nowhere = {.protocol = 0};
  EXPECT_EQ(connector_driver_register(&nowhere), -1) << "NONE";
  EXPECT_EQ(connector_driver_count(), before);
  EXPECT_EQ(connector_driver_by_protocol(PROTOCOL_SMPP), smpp);
}

class DriverBlocks : public kyt::test::ConnectorFixture {};

// Each configuration of a connector has its protocol's block with the block's defaults; only the
// row that made a block reads it; freeing a configuration frees its block (the leak checker
// watches).
TEST_F(DriverBlocks, ABlockComesAndGoesWithItsConfiguration) {
  connector_t *mail = make("mail", CONNECTOR_TYPE_INCOMING, PROTOCOL_SMTP);
  const connector_keyword_t *separator = connector_keyword_find(CONF_CONNECTOR_SEPARATOR);
  ASSERT_NE(separator, nullptr);
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass ? "a configuration of a pass" : "the one of creation");
    const connectorconf_t *cf = connector_conf(mail);
    const void *block = connectorconf_driverconf(cf, mail->driver);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(text_at(block, separator->target), " ") << "SEPARATOR's default";
    EXPECT_EQ(connectorconf_driverconf(cf, connector_driver_by_protocol(PROTOCOL_SMPP)), nullptr);
    reconfigure(mail, [](connectorconf_t *) {});
  }

  // A protocol set again at creation: the new row's block replaces the old one's.
  connector_t *c = connector_create("changed");
  connector_set_protocol(c, PROTOCOL_SMPP, 0);
  smpp_conf_t *smpp = smpp_conf_edit(const_cast<connectorconf_t *>(connector_conf(c)));
  ASSERT_NE(smpp, nullptr);
  populate_ucp_to_smpp_map(&smpp->ucp_to_smpp_map);
  connector_set_protocol(c, PROTOCOL_UCP, 0);
  connector_conf_unpin();
  EXPECT_EQ(smpp_conf_edit(const_cast<connectorconf_t *>(connector_conf(c))), nullptr);
  EXPECT_NE(ucp_conf_edit(const_cast<connectorconf_t *>(connector_conf(c))), nullptr);
  connector_conf_unpin();
  connector_free(c);

  // A connector of no protocol has no block: the SMPP driver's slots read its defaults.
  connector_t *bare = make("bare", CONNECTOR_TYPE_OUTGOING, PROTOCOL_NONE);
  EXPECT_EQ(bare->driver, nullptr);
  EXPECT_EQ(connector_conf(bare)->driverconf, nullptr);
  const smpp_conf_t *defaults = smpp_conf(connector_conf(bare));
  EXPECT_EQ(defaults->ussd_service_op, -1);
  EXPECT_EQ(defaults->replace_if_present, -1);
  EXPECT_EQ(static_cast<uint8_t>(defaults->billing_prefix), 0x80);
  EXPECT_EQ(defaults->ucp_to_smpp_map, nullptr);
}

}  // namespace
