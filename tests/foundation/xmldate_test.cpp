/*
 * Tests the parsing of XML date-times and durations and the adding of a duration to a date. A
 * parsed text yields either a point in time, with its fields in local time, or a relative amount,
 * with its fields as signed counts; the relative flag tells the two apart. The adding tests chain
 * both halves: a helper parses the duration text, and its fields then go to xml_dateadd. Where
 * local time matters, a scoped zone is set before the first conversion.
 */
#include "foundation/xmldate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/clocks.h"
#include "support/process.h"

namespace {

using kyt::test::kDebianPython;
using kyt::test::run_process;
using kyt::test::ScopedTz;

// Clocks go from UTC+1 to UTC+2 on the last Sunday of March at 02:00 and back on the last Sunday
// of October at 03:00.
constexpr const char *kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(XmlDate, DateTimesApplyTheirZone) {
  ScopedTz zone(kCentralEurope);
  struct {
    const char *text;
    time_t want;
  } cases[] = {
      {"2024-06-01T12:00:00Z", 1717243200},
      {"2024-06-01T12:00:00", 1717243200},  // no zone: read as UTC
      {"2024-06-01T12:00:00.75Z", 1717243200},
      {"2024-06-01T12:00:00+02:00", 1717243200 - 7200},
      {"2024-06-01T12:00:00.5-05:30", 1717243200 + 19800},
      {"2024-01-01T00:00:00+14:00", 1704067200 - 50400},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-06-01T12:00:60Z", 1717243260},
  };
  for (const auto &c : cases) {
    struct tm tm;
    EXPECT_EQ(xml_parse_time2(c.text, &tm), c.want) << c.text;
    // 12:00Z in June must come out as 14:00 in the fields, which mktime turns back into the same
    // second.
    EXPECT_EQ(mktime(&tm), c.want) << c.text << ": the fields are the local time of that second";
    EXPECT_EQ(xml_parse_time(c.text), c.want) << c.text;
    struct tm tm2;
    int relative = -1, usec = -1;
    // For 1969-12-31T23:59:59Z the calls above return -1 as a valid time, the same value as a
    // failure; the status 0 here shows that the text was accepted.
    EXPECT_EQ(xml_parse_date(c.text, &tm2, &relative, &usec), 0) << c.text;
    EXPECT_EQ(relative, 0);
    EXPECT_EQ(usec, 0);
    EXPECT_EQ(mktime(&tm2), c.want) << c.text;
  }
  struct tm tm;
  EXPECT_EQ(xml_parse_time2("2024-06-01T12:00", &tm), -1);
  EXPECT_EQ(xml_parse_time2("2024-06-01", &tm), -1);
  EXPECT_EQ(xml_parse_time2(nullptr, &tm), -1);
  int relative;
  EXPECT_EQ(xml_parse_date("tomorrow", &tm, &relative, nullptr), -1);
}

// Python's datetime reads the same texts to the same seconds.
TEST(XmlDate, DateTimesAgreeWithPython) {
  std::mt19937 rng(6);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string texts, ours;
  for (int i = 0; i < 40; i++) {
    char text[64];
    const int offset = static_cast<int>(pick(1681)) - 840;  // -14:00 to +14:00 in minutes
    // Days stop at 28 so that each month has them. The sign is printed apart from the digits
    // because an offset of -30 minutes divides to 0 hours and would lose it; it becomes -00:30.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", 1971 + pick(120),
                  1 + pick(12), 1 + pick(28), pick(24), pick(60), pick(60), offset < 0 ? '-' : '+',
                  std::abs(offset) / 60, std::abs(offset) % 60);
    texts += std::string(text) + "\n";
    ours += std::to_string(xml_parse_time(text)) + "\n";
  }
  const auto r = run_process({kDebianPython, "-c",
                              "import sys, datetime\n"
                              "for t in sys.stdin.read().split():\n"
                              "  print(int(datetime.datetime.fromisoformat(t).timestamp()))\n"},
                             texts);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ours);
}

TEST(XmlDate, Durations) {
  struct {
    const char *text;
    int result;
    // The expected fields hold for failures as well: P1D2M returns -1 but leaves day 1. A leading
    // minus negates each field, so in -P1Y-2M the months become +2.
    int year, month, day, hour, minute, second, usec;
  } cases[] = {
      {"P1DT12H", 0, 0, 0, 1, 12, 0, 0, 0},
      {"P1Y2M3DT4H5M6S", 0, 1, 2, 3, 4, 5, 6, 0},
      {"PT1M1H", 0, 0, 0, 0, 1, 1, 0, 0},  // hours anywhere in the time part
      {"PT1S1H", 0, 0, 0, 0, 1, 0, 1, 0},
      {"PT1.5S", 0, 0, 0, 0, 0, 0, 1, 500000},
      {"PT1.25S", 0, 0, 0, 0, 0, 0, 1, 250000},
      {"PT0.1234567S", 0, 0, 0, 0, 0, 0, 0, 123456},
      {"P1DT", 0, 0, 0, 1, 0, 0, 0, 0},  // a "T" without time fields is ignored
      {"P", 0, 0, 0, 0, 0, 0, 0, 0},
      {"P2Y1Y", 0, 1, 0, 0, 0, 0, 0, 0},   // a repeated designator replaces
      {"P1DZ5H", 0, 0, 0, 1, 0, 0, 0, 0},  // "Z" ends the reading
      {"-P1Y2M", 0, -1, -2, 0, 0, 0, 0, 0},
      {"-P1Y-2M", 0, -1, 2, 0, 0, 0, 0, 0},
      {"P-3D", 0, 0, 0, -3, 0, 0, 0, 0},
      {"-PT1.5S", 0, 0, 0, 0, 0, 0, -1, -500000},
      {"PT1H1D", -1, 0, 0, 0, 1, 0, 0, 0},  // the time part before the day
      {"P1H", -1, 0, 0, 0, 0, 0, 0, 0},
      {"P1S", -1, 0, 0, 0, 0, 0, 0, 0},
      {"PT1Y", -1, 0, 0, 0, 0, 0, 0, 0},
      {"PTT1H", -1, 0, 0, 0, 0, 0, 0, 0},
      {"PP1D", -1, 0, 0, 0, 0, 0, 0, 0},
      {"P1X", -1, 0, 0, 0, 0, 0, 0, 0},
      {"P1.2.3S", -1, 0, 0, 0, 0, 0, 0, 0},
      {"P1Y2M1Y", -1, 1, 2, 0, 0, 0, 0, 0},  // out of order; what came before stays
      {"P1D2M", -1, 0, 0, 1, 0, 0, 0, 0},
      {"PT1S2M", -1, 0, 0, 0, 0, 0, 1, 0},
      {"P99999999999D", -1, 0, 0, 0, 0, 0, 0, 0},
      {"", -1, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    struct tm tm {};
    int relative = -1, usec = -1;
    EXPECT_EQ(xml_parse_date(c.text, &tm, &relative, &usec), c.result) << c.text;
    // For an empty text only the return value is checked; the other texts, refused ones included,
    // must set the relative flag.
    if (c.text[0] == '\0') continue;
    EXPECT_EQ(relative, 1) << c.text;
    EXPECT_EQ(tm.tm_year, c.year) << c.text;
    EXPECT_EQ(tm.tm_mon, c.month) << c.text;
    EXPECT_EQ(tm.tm_mday, c.day) << c.text;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.text;
    EXPECT_EQ(tm.tm_min, c.minute) << c.text;
    EXPECT_EQ(tm.tm_sec, c.second) << c.text;
    EXPECT_EQ(usec, c.usec) << c.text;
  }
  EXPECT_EQ(xml_parse_date(nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(xml_parse_date("P1D", nullptr, nullptr, nullptr), 0);
}

struct tm fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime work out whether daylight-saving time applies.
  t.tm_isdst = -1;
  return t;
}

// Parses a duration that must be valid. The fields are plain counts without the 1900 or month
// offset, so P1Y2M gives tm_year 1 and tm_mon 2; a fraction of a second is dropped.
struct tm duration(const char *text) {
  struct tm d {};
  int relative = 0;
  EXPECT_EQ(xml_parse_date(text, &d, &relative, nullptr), 0) << text;
  EXPECT_EQ(relative, 1);
  return d;
}

// The examples of XML Schema 1.0 Appendix E and the day clamping at month ends.
TEST(XmlDate, AddingDurations) {
  // Adding months keeps the day only where the new month has it: 1999-12-31 plus P1Y2M reaches
  // February 2001, where 31 becomes 28. The span of 146097 days is 400 Gregorian years.
  struct {
    struct tm base;
    const char *duration;
    struct tm want;
  } cases[] = {
      {fields(2000, 1, 12, 12, 13, 14), "P1Y3M5DT7H10M3.3S", fields(2001, 4, 17, 19, 23, 17)},
      {fields(2000, 1, 15), "-P3M", fields(1999, 10, 15)},
      {fields(2000, 1, 12), "PT33H", fields(2000, 1, 13, 9)},
      {fields(2000, 1, 31), "P1M", fields(2000, 2, 29)},
      {fields(2001, 1, 31), "P1M", fields(2001, 2, 28)},
      {fields(2000, 3, 31), "-P1M", fields(2000, 2, 29)},
      {fields(2000, 3, 1), "-PT1S", fields(2000, 2, 29, 23, 59, 59)},
      {fields(2000, 12, 31, 23, 59, 59), "PT1S", fields(2001, 1, 1)},
      {fields(2000, 1, 1), "P146097D", fields(2400, 1, 1)},
      {fields(2000, 1, 1), "-P146097D", fields(1600, 1, 1)},
      {fields(1999, 12, 31), "P1Y2M", fields(2001, 2, 28)},
  };
  for (const auto &c : cases) {
    struct tm got;
    const struct tm d = duration(c.duration);
    xml_dateadd(&c.base, &d, &got);
    char g[64], w[64];
    // Comparing as text covers the six date and time fields and leaves out the weekday, day of
    // year and daylight-saving flag.
    std::strftime(g, sizeof g, "%Y-%m-%dT%H:%M:%S", &got);
    std::strftime(w, sizeof w, "%Y-%m-%dT%H:%M:%S", &c.want);
    EXPECT_STREQ(g, w) << c.duration;
  }
}

// Durations that do not depend on month lengths move the time by exactly their seconds, across a
// daylight-saving change too, and long day counts agree with the C library's calendar.
TEST(XmlDate, AddingMatchesTheCalendar) {
  ScopedTz zone(kCentralEurope);
  struct {
    const char *duration;
    long long seconds;
  } cases[] = {
      {"PT1H", 3600},
      {"PT36H", 129600},
      {"-PT90M", -5400},
      {"PT59S", 59},
      {"P1DT1H1M1S", 90061},
      {"-P2DT3H", -183600},
      {"P1000000D", 86400000000LL},
      {"-P400000D", -34560000000LL},
  };
  // The first base lies 30 minutes before the clocks go forward, so PT1H must land on 03:30; the
  // second is a local time that occurs twice that night.
  const struct tm bases[] = {fields(2024, 3, 31, 1, 30), fields(2024, 10, 27, 2, 30),
                             fields(2023, 12, 31, 23, 59, 59), fields(2024, 2, 29, 12)};
  for (struct tm base : bases) {
    // Must run before the adding: without the flag, 02:30 on the October night could mean either
    // of two seconds an hour apart.
    const time_t start = mktime(&base);  // fills in the daylight-saving flag of the base
    for (const auto &c : cases) {
      struct tm got;
      const struct tm d = duration(c.duration);
      xml_dateadd(&base, &d, &got);
      EXPECT_EQ(static_cast<long long>(mktime(&got)), start + c.seconds) << c.duration;
    }
  }
  struct tm out {};
  // A null base or a null result must be tolerated; these calls only have to return.
  xml_dateadd(nullptr, &out, &out);
  xml_dateadd(&out, &out, nullptr);
}

}  // namespace
