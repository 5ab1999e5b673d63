// A protocol row that kytd's list does not have, as a new driver brings it: its connectors are
// configured by the pass like any others, and a keyword of its own rows that the pass's order does
// not name is still applied. A program of its own: the row stays registered once added.
#include <gtest/gtest.h>

#include <cstddef>

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "support/sectionfixture.h"

namespace {

// The new protocol's block.
struct LineConf {
  char *waitfor;  // its own WAITFOR
};

void *line_create() { return ovk_calloc(1, sizeof(LineConf)); }
void line_free(void *p) {
  ovk_free(static_cast<LineConf *>(p)->waitfor);
  ovk_free(p);
}

constexpr connector_word_t kWords[] = {{"TESTLINE", 0, 0, 0, nullptr}};
// WAITFOR is a key the order's own steps read, never one it hands to keyword rows.
constexpr connector_keyword_t kKeywords[] = {
    CONNECTOR_KEYWORD(WAITFOR, CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_ANY, KW_STR,
                      offsetof(LineConf, waitfor), 0, KW_CHECK_NONE, nullptr),
};
constexpr int kProtocol = 21;  // the next free number, as a new protocol would take
const connector_driver_t kRow = {
    .protocol = kProtocol,
    .words = kWords,
    .nwords = 1,
    .caps = CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_NO_ADDRESS,
    .conf_create = line_create,
    .conf_free = line_free,
    .keywords = kKeywords,
    .nkeywords = 1,
};

class NewProtocol : public kyt::test::SectionFixture {};

TEST_F(NewProtocol, ItsOwnKeywordsApplyThoughTheOrderDoesNotNameThem) {
  ASSERT_EQ(connector_driver_register(&kRow), 0);
  ASSERT_TRUE(
      load("CONNECTOR line <\nPROTOCOL=TESTLINE\nTYPE=OUTGOING\nWAITFOR=ok>\n>\n"
           "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:1\n"
           "WAITFOR=ok>\n>\n"));
  for (const char *name : {"line", "smpp"}) connector_createone(name, section(name), &cr);
  EXPECT_EQ(cr.rc, 0);

  connector_t *line = connector_getbyname("line");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->driver, &kRow);
  const auto *block = static_cast<const LineConf *>(connectorconf_driverconf(conf(line), &kRow));
  ASSERT_NE(block, nullptr);
  ASSERT_NE(block->waitfor, nullptr);
  EXPECT_STREQ(block->waitfor, "ok>");

  // Another protocol's connector reads the key its own way and has no block of the new row.
  connector_t *smpp = connector_getbyname("smpp");
  ASSERT_NE(smpp, nullptr);
  EXPECT_STREQ(conf(smpp)->waitfor, "ok>");
  EXPECT_EQ(connectorconf_driverconf(conf(smpp), &kRow), nullptr);
}

}  // namespace
