#include "foundation/confkeys.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>

#include "foundation/dynconf3.h"

namespace {

TEST(ConfKeys, TableInvariants) {
  std::map<int, std::set<int>> keys_of;       // section -> key numbers
  std::map<int, int> names_of;                // section -> registrations
  std::map<int, int> section_of;              // key number -> its section
  std::map<int, std::set<std::string>> seen;  // section -> names, each once
  std::set<std::string> mandatory, unused;
  for (int i = 0; i < conf_keys_count; i++) {
    const conf_key_t &k = conf_keys[i];
    ASSERT_GT(k.key, CONF_NO_NAME);
    ASSERT_LT(k.key, CONF_NAME_COUNT);
    EXPECT_TRUE(seen[k.section_no].insert(k.name).second) << k.name << " twice";
    auto [it, fresh] = section_of.emplace(k.key, k.section_no);
    EXPECT_EQ(it->second, k.section_no) << k.name << ": one number, two section types";
    keys_of[k.section_no].insert(k.key);
    names_of[k.section_no]++;
    if (!fresh) continue;
    const std::string where = std::to_string(k.section_no) + ":" + k.name;
    if (k.importance == CONF_MANDATORY) mandatory.insert(where);
    if (k.importance == CONF_UNUSED) unused.insert(where);
  }
  EXPECT_EQ(conf_keys_count, 451);
  EXPECT_EQ(CONF_NAME_COUNT, 446);
  EXPECT_EQ(section_of.size(), 445u);  // every number 1 to 445, each in one section type
  EXPECT_EQ(section_of.begin()->first, 1);
  EXPECT_EQ(section_of.rbegin()->first, 445);

  const std::map<int, std::pair<size_t, int>> expected = {
      {CONF_SECTION_GENERAL, {97, 99}}, {CONF_SECTION_CONNECTOR, {306, 310}},
      {CONF_SECTION_DB, {11, 11}},      {CONF_SECTION_PLUGIN, {10, 10}},
      {CONF_SECTION_SATPOOL, {7, 7}},   {CONF_SECTION_DOMAIN, {5, 5}},
      {CONF_SECTION_THROTTLE, {5, 5}},  {CONF_SECTION_CONNECTORGROUP, {2, 2}},
      {CONF_SECTION_SERVICE, {2, 2}}};
  size_t small = 0;
  for (const auto &[section, counts] : expected) {
    EXPECT_EQ(keys_of[section].size(), counts.first) << "section " << section;
    EXPECT_EQ(names_of[section], counts.second) << "section " << section;
    if (section >= CONF_SECTION_CONNECTORGROUP) small += keys_of[section].size();
  }
  EXPECT_EQ(small, 42u);
  // Number blocks: connector keys first, then the small sections, then the general keys; keys
  // added later follow them.
  EXPECT_EQ(*std::prev(keys_of[CONF_SECTION_CONNECTOR].end(), 2), 305);
  EXPECT_EQ(*keys_of[CONF_SECTION_CONNECTOR].rbegin(), CONF_CONNECTOR_SSL_VERIFY);
  EXPECT_EQ(*keys_of[CONF_SECTION_GENERAL].begin(), 348);
  EXPECT_EQ(*keys_of[CONF_SECTION_GENERAL].rbegin(), 444);

  EXPECT_EQ(mandatory, (std::set<std::string>{"2:CONNECTOR", "3:TYPE", "6:ADDRESSRANGE", "7:URL",
                                              "8:KEYS", "8:TIMESPAN", "8:LIMIT"}));
  EXPECT_EQ(unused, (std::set<std::string>{
                        "0:DNSTHREADS", "0:FESK_SOCKET_DIR", "0:FESK_SOCKET_PORT", "0:LOGFLUSHSIZE",
                        "0:NOTIMESERVER", "0:TTLMESSAGE", "1:DEFAULT_CHARCODE", "1:MSGRETRYTIME",
                        "1:OPS_MAXINCOMING", "1:OPS_MAXOUTGOING", "1:OPS_MAXPERSESSION", "1:PREFIX",
                        "1:QUEUE_USER", "1:UCS2MAPPING"}));

  // Type counts of two sections spell out the data as read.
  std::map<int, int> connector_types, general_types;
  for (int i = 0; i < conf_keys_count; i++) {
    const conf_key_t &k = conf_keys[i];
    if (i > 0 && conf_keys[i - 1].key == k.key) continue;  // a second name
    if (k.section_no == CONF_SECTION_CONNECTOR) connector_types[k.type]++;
    if (k.section_no == CONF_SECTION_GENERAL) general_types[k.type]++;
  }
  EXPECT_EQ(connector_types, (std::map<int, int>{{CONF_TYPE_ADDRESS, 2},
                                                 {CONF_TYPE_BOOLEAN, 80},
                                                 {CONF_TYPE_CHARCODE, 6},
                                                 {CONF_TYPE_DATABASE_PROFILE, 3},
                                                 {CONF_TYPE_FILE_NAME, 17},
                                                 {CONF_TYPE_INTEGER, 23},
                                                 {CONF_TYPE_LOGLEVEL, 2},
                                                 {CONF_TYPE_NON_NEGATIVE_INTEGER, 43},
                                                 {CONF_TYPE_SSL_VERSION, 1},
                                                 {CONF_TYPE_STATUS, 1},
                                                 {CONF_TYPE_OPTIONAL_STRING, 5},
                                                 {CONF_TYPE_STRING, 92},
                                                 {CONF_TYPE_CONNECTOR_NAME, 9},
                                                 {CONF_TYPE_TON, 11},
                                                 {CONF_TYPE_NPI, 11}}));
  EXPECT_EQ(general_types, (std::map<int, int>{{CONF_TYPE_ADDRESS, 3},
                                               {CONF_TYPE_BOOLEAN, 21},
                                               {CONF_TYPE_CHARCODE, 1},
                                               {CONF_TYPE_DATABASE_PROFILE, 1},
                                               {CONF_TYPE_DIRECTORY_NAME, 1},
                                               {CONF_TYPE_EXECUTABLE_FILE, 1},
                                               {CONF_TYPE_FILE_NAME, 7},
                                               {CONF_TYPE_FLOAT, 2},
                                               {CONF_TYPE_INTEGER, 11},
                                               {CONF_TYPE_LOGLEVEL, 4},
                                               {CONF_TYPE_NON_NEGATIVE_INTEGER, 13},
                                               {CONF_TYPE_NON_ZERO_INTEGER, 1},
                                               {CONF_TYPE_SSL_VERSION, 1},
                                               {CONF_TYPE_STATUS, 1},
                                               {CONF_TYPE_STRING, 28},
                                               {CONF_TYPE_CONNECTOR_NAME, 1}}));
}

TEST(ConfKeys, NamesAndNumbers) {
  static_assert(CONF_CONNECTOR_ACCESS == 1 && CONF_CONNECTOR_INHERIT == 129 &&
                CONF_CONNECTOR_QUEUE_USER == 305 && CONF_CONNECTORGROUP_CONNECTOR == 306 &&
                CONF_SAT_ADDRESSRANGE == 334 && CONF_THROTTLE_REASON == 347 &&
                CONF_BACKEND == 348 && CONF_GENERAL_CONNECTOR_LOGLEVEL == 387 &&
                CONF_FESK_SOCKET_DIRECTORY == 382 && CONF_PDULOG == 410 &&
                CONF_CONNECTOR_PDULOGDB == 182 && CONF_TIME_OFFSET == 439 &&
                CONF_WHITELIST == 444 && CONF_CONNECTOR_SSL_VERIFY == 445);
  dynconf3_init();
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
  for (int key = 1; key < CONF_NAME_COUNT; key++) {
    EXPECT_NE(dynconf3_get_keyname(static_cast<conf_name_t>(key)), nullptr) << key;
  }
  // Secret values: passwords and the login code.
  std::set<std::string> secrets;
  for (int i = 0; i < conf_keys_count; i++) {
    if (conf_keys[i].secret) {
      secrets.insert(std::to_string(conf_keys[i].section_no) + ":" + conf_keys[i].name);
    }
  }
  EXPECT_EQ(secrets, (std::set<std::string>{"0:SSL_PASSWORD", "1:AUTHCODE", "1:PASSWORD",
                                            "1:SSL_PASSWORD", "1:XAUTHPASSWORD", "3:PASSWORD"}));
  dynconf3_destroy();
}

}  // namespace
