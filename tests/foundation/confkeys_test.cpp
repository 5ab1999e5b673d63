/*
 * Guards the table of configuration keys from three sides. One test compares each registration
 * with a golden text file, one checks rules that must hold whatever the table contains, and one
 * pins chosen key numbers at compile time and looks up names at run time. The section and type
 * names here are indexed by the numbers in the table, so their order has to follow those numbers.
 */
#include "foundation/confkeys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/dynconf3.h"

namespace {

// Section types and value types as the golden list writes them, by number.
constexpr const char *kSections[] = {"GENERAL", "CONNECTOR", "CONNECTORGROUP", "DB",      "DOMAIN",
                                     "PLUGIN",  "SATPOOL",   "SERVICE",        "THROTTLE"};
constexpr const char *kTypes[] = {"ADDRESS",
                                  "BOOLEAN",
                                  "CHARCODE",
                                  "DATABASE_PROFILE",
                                  "DIRECTORY_NAME",
                                  "EXECUTABLE_FILE",
                                  "FILE_NAME",
                                  "FLOAT",
                                  "INTEGER",
                                  "LOGLEVEL",
                                  "NON_NEGATIVE_INTEGER",
                                  "NON_ZERO_INTEGER",
                                  "PORT",
                                  "SSL_VERSION",
                                  "STATUS",
                                  "OPTIONAL_STRING",
                                  "STRING",
                                  "CONNECTOR_NAME",
                                  "TON",
                                  "NPI"};
// These stop the build when a section or type is added without a name here, which would otherwise
// read past the end of an array. They count entries only; a wrong order shows up as a mismatch
// with the golden list.
static_assert(std::size(kSections) == CONF_SECTION_COUNT);
static_assert(std::size(kTypes) == CONF_TYPE_NPI + 1);

// Every registration as a line of the golden list.
std::vector<std::string> registrations() {
  std::vector<std::string> out;
  for (int i = 0; i < conf_keys_count; i++) {
    const conf_key_t &k = conf_keys[i];
    // One line holds the section, key number, key name and type, separated by single blanks, and
    // must match the golden file character for character.
    out.push_back(std::string(kSections[k.section_no]) + " " + std::to_string(k.key) + " " +
                  k.name + " " + kTypes[k.type]);
  }
  return out;
}

// The golden list pins every key's section, number, name and type as stored configurations and
// other programs know them: a key renamed, renumbered, retyped or dropped shows here by name.
TEST(ConfKeys, TableMatchesTheGoldenList) {
  std::ifstream in(KYT_SOURCE_DIR "/tests/foundation/confkeys.golden");
  // Without the file, every key would be reported as not in the list, so the test ends here
  // instead.
  ASSERT_TRUE(in.good());
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') golden.push_back(line);
  }
  const std::vector<std::string> table = registrations();
  // The sets come first so that each missing or extra line is reported by name. The vectors
  // compared at the end keep order and repetition, which the sets lose.
  const std::set<std::string> want(golden.begin(), golden.end()), have(table.begin(), table.end());
  for (const std::string &line : want) EXPECT_TRUE(have.count(line)) << "missing: " << line;
  for (const std::string &line : have) EXPECT_TRUE(want.count(line)) << "not in the list: " << line;
  EXPECT_TRUE(table == golden) << "the same lines in another order";
}

// What keeps the table sound whatever it holds: every number from 1 up is one key of one section
// type, named once in it; a second name follows its key's first and shares its type.
TEST(ConfKeys, TableInvariants) {
  std::map<int, int> section_of;              // key number -> its section
  std::map<int, int> type_of;                 // key number -> its type
  std::map<int, std::set<std::string>> seen;  // section -> names, each once
  std::set<std::string> mandatory, unused, secrets;
  for (int i = 0; i < conf_keys_count; i++) {
    const conf_key_t &k = conf_keys[i];
    // Both limits are exclusive: CONF_NO_NAME and CONF_NAME_COUNT are not keys themselves.
    ASSERT_GT(k.key, CONF_NO_NAME);
    ASSERT_LT(k.key, CONF_NAME_COUNT);
    EXPECT_TRUE(seen[k.section_no].insert(k.name).second) << k.name << " twice";
    // emplace leaves an existing entry alone, so for a second name it points to the section stored
    // with the first one, and fresh is false.
    auto [it, fresh] = section_of.emplace(k.key, k.section_no);
    EXPECT_EQ(it->second, k.section_no) << k.name << ": one number, two section types";
    auto [t, first] = type_of.emplace(k.key, k.type);
    EXPECT_EQ(t->second, k.type) << k.name << ": a second name of another type";
    const std::string where = std::string(kSections[k.section_no]) + ":" + k.name;
    // Collected before the second names are skipped, so a secret is listed under each name it is
    // registered with. Mandatory and unused keys are listed by their first name only.
    if (k.secret) secrets.insert(where);
    if (!fresh) {
      // Index i - 1 is always valid here, since the first entry of the table is necessarily fresh.
      // Equal neighbours mean that the names of one key stand together.
      EXPECT_EQ(conf_keys[i - 1].key, k.key) << k.name << " follows its key's first name";
      continue;
    }
    if (k.importance == CONF_MANDATORY) mandatory.insert(where);
    if (k.importance == CONF_UNUSED) unused.insert(where);
  }
  // Every number lies between 1 and CONF_NAME_COUNT - 1, so having that many different ones leaves
  // no gap. With a count of 5, four different keys can only be 1, 2, 3 and 4.
  EXPECT_EQ(section_of.size(), static_cast<size_t>(CONF_NAME_COUNT - 1)) << "numbers without gaps";

  EXPECT_EQ(mandatory, (std::set<std::string>{
                           "CONNECTORGROUP:CONNECTOR", "DB:TYPE", "SATPOOL:ADDRESSRANGE",
                           "SERVICE:URL", "THROTTLE:KEYS", "THROTTLE:TIMESPAN", "THROTTLE:LIMIT"}));
  EXPECT_EQ(unused,
            (std::set<std::string>{
                "GENERAL:DNSTHREADS", "GENERAL:FESK_SOCKET_DIR", "GENERAL:FESK_SOCKET_PORT",
                "GENERAL:LOGFLUSHSIZE", "GENERAL:NOTIMESERVER", "GENERAL:TTLMESSAGE",
                "CONNECTOR:DEFAULT_CHARCODE", "CONNECTOR:MSGRETRYTIME", "CONNECTOR:OPS_MAXINCOMING",
                "CONNECTOR:OPS_MAXOUTGOING", "CONNECTOR:PREFIX", "CONNECTOR:QUEUE_USER"}));
  // Values never logged or shown in clear: passwords and the login code.
  EXPECT_EQ(secrets, (std::set<std::string>{"GENERAL:SSL_PASSWORD", "CONNECTOR:AUTHCODE",
                                            "CONNECTOR:PASSWORD", "CONNECTOR:SSL_PASSWORD",
                                            "CONNECTOR:XAUTHPASSWORD", "DB:PASSWORD"}));
}

TEST(ConfKeys, NamesAndNumbers) {
  // Fixes a sample of numbers across the enumeration at compile time, so inserting a key in the
  // middle, which would shift the later ones, breaks the build.
  static_assert(CONF_CONNECTOR_ACCESS == 1 && CONF_CONNECTOR_INHERIT == 129 &&
                CONF_CONNECTOR_QUEUE_USER == 305 && CONF_CONNECTORGROUP_CONNECTOR == 306 &&
                CONF_SAT_ADDRESSRANGE == 334 && CONF_THROTTLE_REASON == 347 &&
                CONF_BACKEND == 348 && CONF_GENERAL_CONNECTOR_LOGLEVEL == 387 &&
                CONF_FESK_SOCKET_DIRECTORY == 382 && CONF_PDULOG == 410 &&
                CONF_CONNECTOR_PDULOGDB == 182 && CONF_TIME_OFFSET == 439 &&
                CONF_WHITELIST == 444 && CONF_CONNECTOR_SSL_VERIFY == 445);
  dynconf3_init();
  // Covers keys with a second name, keys whose constant differs from their name, and the two
  // values just outside the valid range, which must give null.
  struct {
    conf_name_t key;
    const char *name;
  } table[] = {
      {CONF_CONNECTOR_DEFAULT_PROTOCOLID, "REPLACEPID"},  // the second name is reported
      {CONF_CONNECTOR_DCS_FOR_IA5, "DCS_FOR_GSM7"},
      {CONF_PDULOG, "PDULOG"},
      {CONF_CONNECTOR_PDULOGDB, "PDULOGDB"},
      {CONF_GENERAL_CONNECTOR_LOGLEVEL, "CONNECTOR_LOGLEVEL"},
      {CONF_FESK_SOCKET_DIRECTORY, "FESK_SOCKET_DIR"},
      {CONF_SAT_THREADED, "THREADED"},
      {CONF_NO_NAME, nullptr},
      {CONF_NAME_COUNT, nullptr},
  };
  for (const auto &c : table) {
    if (c.name) {
      EXPECT_STREQ(dynconf3_get_keyname(c.key), c.name);
    } else {
      EXPECT_EQ(dynconf3_get_keyname(c.key), nullptr);
    }
  }
  // Looks up every valid number, so a key that exists in the enumeration but has no name is
  // reported with its number.
  for (int key = 1; key < CONF_NAME_COUNT; key++) {
    EXPECT_NE(dynconf3_get_keyname(static_cast<conf_name_t>(key)), nullptr) << key;
  }
  dynconf3_destroy();
}

}  // namespace
