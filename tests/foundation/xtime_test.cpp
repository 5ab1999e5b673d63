#include "foundation/xtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/protocol.h"
#include "foundation/vbuf.h"
#include "support/logfixture.h"

namespace {

using kyt::test::ScopedTz;

// 2024-03-05 12:34:56 UTC.
constexpr time_t kT = 1709642096;

// The formats as the protocols that write them name them.
constexpr prototime_format_t kUcp = {PROTOTIME_DAY_FIRST, "UCP"};
constexpr prototime_format_t kCimd2 = {PROTOTIME_YEAR_FIRST, "CIMD2"};
constexpr prototime_format_t kSmpp = {PROTOTIME_ZONED, "SMPP"};
constexpr prototime_format_t kGsm = {PROTOTIME_SEMI_OCTETS, "GSM"};
constexpr prototime_format_t kHttp = {PROTOTIME_TEXT, "HTTP"};

std::string prototime(time_t t, const prototime_format_t *f, const char *tz = nullptr,
                      int flags = 0) {
  kyt::Vbuf b;
  calc_prototime(b.get(), t, f, tz, flags);
  return b.str();
}

TEST(ProtoTime, FormatsOfEveryProtocol) {
  struct Case {
    const char *zone;
    const prototime_format_t *format;
    const char *tz;
    int flags;
    time_t t;
    const char *want;
  } cases[] = {
      {"UTC-2", &kUcp, nullptr, 0, kT, "0503241434"},
      {"UTC-2", &kUcp, nullptr, PROTOTIME_SECONDS, kT, "050324143456"},
      {"UTC-2", &kCimd2, nullptr, 0, kT, "240305143456"},
      {"UTC-2", &kSmpp, nullptr, 0, kT, "240305143456008+"},
      {"UTC-2", &kSmpp, "04-", 0, kT, "240305143456004-"},
      {"EST5EDT,M3.2.0,M11.1.0", &kSmpp, nullptr, 0, kT, "240305073456020-"},
      {"IST-5:30", &kSmpp, nullptr, 0, kT, "240305180456022+"},
      {"UTC", &kSmpp, nullptr, 0, kT, "240305123456000+"},
      {"UTC-2", &kSmpp, nullptr, PROTOTIME_RELATIVE, 90061, "000001010101000R"},
      {"UTC-2", &kSmpp, nullptr, PROTOTIME_RELATIVE,
       32140800 + 2 * 2678400 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6, "010203040506000R"},
      {"UTC-2", &kGsm, nullptr, 0, kT, "42305041436500"},
      {"UTC-2", &kGsm, "80", 0, kT, "42305041436580"},
      {"UTC-2", &kHttp, nullptr, 0, kT, "2024-03-05 14:34:56"},
  };
  for (const Case &c : cases) {
    ScopedTz tz(c.zone);
    EXPECT_EQ(prototime(c.t, c.format, c.tz, c.flags), c.want) << c.zone << " " << c.want;
  }
  ScopedTz tz("UTC-2");
  kyt::Vbuf b;
  gettimestamp(b.get(), kT);
  EXPECT_EQ(b.view(), "20240305143456");
}

TEST(ProtoTime, ParsingEveryProtocol) {
  struct Case {
    const char *zone;
    const prototime_format_t *format;
    const char *text;
    time_t want;
  } cases[] = {
      {"UTC-2", &kCimd2, "240305143456", kT},
      {"UTC-2", &kCimd2, "2403051434", 0},
      {"UTC-2", &kUcp, "050324143456", kT},
      {"UTC-2", &kUcp, "0503241434", 0},
      {"UTC-2", &kSmpp, "20240305143456", kT},
      {"UTC-2", &kSmpp, "2403051434", kT - 56},
      {"UTC-2", &kSmpp, "240305143456", kT},
      // A peer's absolute time names its own zone: the instant does not depend on ours.
      {"UTC-2", &kSmpp, "240305123456000+", kT},
      {"UTC-2", &kSmpp, "240305153456004+", kT + 7200},
      {"UTC-2", &kSmpp, "240305073456020-", kT},
      {"UTC-2", &kHttp, "2024-03-05 14:34:56", kT},
      {"UTC-2", &kHttp, "2024-03-05", 0},
      {"UTC-2", &kCimd2, "690101000000", 3124216800},
      {"UTC-2", &kCimd2, "700102000000", 79200},
      {"UTC-2", &kCimd2, "garbage", 0},
      // Summer and winter dates take their own daylight-saving rule, whatever today's is.
      {"CET-1CEST,M3.5.0,M10.5.0/3", &kCimd2, "240715120000", 1721037600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", &kCimd2, "240115120000", 1705316400},
  };
  for (const Case &c : cases) {
    ScopedTz tz(c.zone);
    EXPECT_EQ(calc_parsetime(c.text, c.format), c.want) << c.zone << " " << c.text;
  }
  EXPECT_EQ(calc_parsetime(nullptr, &kSmpp), 0);

  // A relative SMPP time counts from now on the wall clock, in the units it is written with.
  {
    kyt::test::FakeClocks clocks(kT);
    set_time_offset(60);
    EXPECT_EQ(calc_parsetime("000001010101000R", &kSmpp), kT + 60 + 90061);
    EXPECT_EQ(
        calc_parsetime(
            prototime(32140800 + 2678400 + 7, &kSmpp, nullptr, PROTOTIME_RELATIVE).c_str(), &kSmpp),
        kT + 60 + 32140800 + 2678400 + 7);
    EXPECT_EQ(calc_parsetime("0000010101x1000R", &kSmpp), 0);
    set_time_offset(0);
  }

  // Fields that name no time: out of their range, or not plain digits.
  ScopedTz tz("UTC");
  for (const auto &[format, text] :
       std::vector<std::pair<const prototime_format_t *, const char *>>{
           {&kCimd2, "241305143456"},        // month 13
           {&kCimd2, "240005143456"},        // month 0
           {&kCimd2, "230229120000"},        // 29 February of a common year
           {&kCimd2, "240431120000"},        // 31 April
           {&kCimd2, "240300120000"},        // day 0
           {&kUcp, "320324143456"},          // day 32
           {&kSmpp, "240305246000"},         // hour 24
           {&kSmpp, "2403051460"},           // minute 60
           {&kSmpp, "20240305143460"},       // second 60
           {&kSmpp, "240305123456099+"},     // 99 quarter hours from UTC
           {&kHttp, "2024-03-05 14:34:61"},  // second 61
           {&kHttp, "2024/03/05 14:34:56"},  // other separators
           {&kCimd2, "24 305143456"},        // a blank in a field
           {&kCimd2, "-40305143456"},        // a sign
           {&kUcp, "+50324143456"},          // a sign
       }) {
    EXPECT_EQ(calc_parsetime(text, format), 0) << text;
  }
  EXPECT_EQ(calc_parsetime("240229120000", &kCimd2), 1709208000);  // a leap year's day

  // What we write, we read back as the same instant, east and west and in summer.
  for (const char *zone :
       {"UTC-2", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ScopedTz tz(zone);
    for (time_t t : {kT, static_cast<time_t>(1721037600)}) {
      EXPECT_EQ(calc_parsetime(prototime(t, &kSmpp).c_str(), &kSmpp), t) << zone;
      EXPECT_EQ(calc_parsetime(prototime(t, &kCimd2).c_str(), &kCimd2), t) << zone;
      EXPECT_EQ(calc_parsetime(prototime(t, &kUcp, nullptr, PROTOTIME_SECONDS).c_str(), &kUcp), t)
          << zone;
    }
  }
}

// The programs' start sets TZ when it is unset, so that the C library reads the zone once; a TZ
// that is set (even empty, which means UTC) stays as it is.
TEST(ProtoTime, StartSetsTheZoneOnlyWhenUnset) {
  const char *tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  const struct {
    const char *before;  // nullptr: unset
    const char *after;
  } rows[] = {{nullptr, ":/etc/localtime"}, {"", ""}, {"CET-1CEST,M3.5.0,M10.5.0/3", nullptr}};
  for (const auto &r : rows) {
    if (r.before) {
      setenv("TZ", r.before, 1);
    } else {
      unsetenv("TZ");
    }
    xtime_init_zone();
    const char *now = std::getenv("TZ");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, r.after ? r.after : r.before);
  }
  if (tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  xtime_zone_changed();
}

// Receipts are parsed by every reader thread at once, as the programs' start leaves the zone:
// the parses never meet in a reload of the zone (ThreadSanitizer watches this test; conversions
// take no lock of ours).
TEST(ProtoTime, LocalTimesParsedFromManyThreadsAtOnce) {
  const char *tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  unsetenv("TZ");
  xtime_init_zone();
  const time_t want = calc_parsetime("240305143456", &kCimd2);
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&wrong, t, want] {
      for (int i = 0; i < 200; i++) wrong[t] += calc_parsetime("240305143456", &kCimd2) != want;
    });
  }
  for (std::thread &r : readers) r.join();
  if (tz) setenv("TZ", saved.c_str(), 1);
  tzset();
  xtime_zone_changed();
  EXPECT_NE(want, 0);
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// Local times are converted once per minute and thread: around every change of a zone's offset
// (a whole hour, half an hour, and in a zone 5:45 east), and after the zone itself changed, each
// second still reads and writes as the C library converts it. Going back and forth between
// minutes and zones is what a stale conversion would show in.
TEST(ProtoTime, LocalTimesAgreeWithTheCLibraryAcrossZoneChanges) {
  struct Zone {
    const char *tz;
    time_t change;  // an instant of a change of offset in 2024, or any instant
  } zones[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800},            // 2024-03-31 01:00 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1729990800},            // 2024-10-27 01:00 UTC
      {"EST5EDT,M3.2.0,M11.1.0", 1710054000},                // 2024-03-10 07:00 UTC
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1712415600},  // Lord Howe, half an hour back
      {"<+0545>-5:45", kT},
      {"UTC", kT},
  };
  for (const Zone &z : zones) {
    ScopedTz tz(z.tz);
    for (time_t t = z.change - 7200 - 37; t < z.change + 7200; t += 59) {
      for (time_t at : {t, t + 1, t - 60}) {
        struct tm want;
        ASSERT_NE(localtime_r(&at, &want), nullptr);
        char text[80];  // room for any int the fields could hold
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", want.tm_year + 1900,
                      want.tm_mon + 1, want.tm_mday, want.tm_hour, want.tm_min, want.tm_sec);
        ASSERT_EQ(prototime(at, &kHttp), text) << z.tz << " at " << at;
        struct tm fields = want;
        fields.tm_isdst = -1;
        ASSERT_EQ(calc_parsetime(text, &kHttp), mktime(&fields)) << z.tz << " " << text;
      }
    }
  }
}

// The names come from the one protocol table; numbers it does not name show as "".
TEST(Protocols, NamesFromTheTable) {
  EXPECT_EQ(PROTOCOL_SMPP, 8);
  EXPECT_EQ(PROTOCOL_FAX, 13);
  EXPECT_EQ(PROTOCOL_ROUTE, 20);
  const std::string names[] = {"NONE", "DORV", "HTTP", "SMTP", "UCP",  "CIMD", "CIMD2",
                               "TAP",  "SMPP", "OIS",  "GSM",  "FESK", "cdr",  "FAX",
                               "MM1",  "EAIF", "MM7",  "PAP",  "CMG",  "DLL",  "ROUTE"};
  for (int p = 0; p <= 20; p++) EXPECT_EQ(protocol_name(p), names[p]) << p;
  EXPECT_STREQ(protocol_name(21), "");
  EXPECT_STREQ(protocol_name(-1), "");
}

TEST(ValidityPeriod, CodesAndSeconds) {
  const std::pair<int, int> calc[] = {{0, 0},
                                      {599, 0},
                                      {600, 1},
                                      {3600, 11},
                                      {43200, 143},
                                      {44000, 143},
                                      {86400, 167},
                                      {90000, 167},
                                      {172800, 168},
                                      {30 * 86400, 196},
                                      {31 * 86400, 196},
                                      {35 * 86400, 197},
                                      {60 * 604800, 252},
                                      {100 * 604800, 255},
                                      {-5, 0}};
  for (const auto &[seconds, code] : calc) EXPECT_EQ(gsm340_calcvp(seconds), code) << seconds;
  const std::pair<int, int> parse[] = {
      {0, 300},       {143, 43200},   {144, 45000},    {167, 86400}, {168, 172800},
      {196, 2592000}, {197, 3024000}, {255, 38102400}, {256, 0},     {-1, 0}};
  for (const auto &[code, seconds] : parse) EXPECT_EQ(gsm340_parsevp(code), seconds) << code;
  for (int code = 0; code <= 255; code++) EXPECT_EQ(gsm340_calcvp(gsm340_parsevp(code)), code);
}

TEST(Clocks, TimeOffsetShiftsTheWallClockOnly) {
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.time_offset = 60;  // minutes
  set_time_offset_from(&s);
  const time_t plain = time(nullptr);
  const time_t shifted = xgetsecs2(__func__);
  time_t secs = 0;
  long usecs = -1;
  xgettime2(&secs, &usecs);
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const time_t timing = get_timing_secs(nullptr);
  set_time_offset(0);
  EXPECT_NEAR(static_cast<double>(shifted - plain), 3600, 1);
  EXPECT_NEAR(static_cast<double>(secs - plain), 3600, 1);
  EXPECT_TRUE(usecs >= 0 && usecs < 1000000);
  EXPECT_NEAR(static_cast<double>(timing), static_cast<double>(mono.tv_sec), 1);
}

// The seam reaches every reader: the wall clock follows the fake system clock plus the offset,
// and the real clocks come back when it is cleared.
TEST(Clocks, SeamReplacesSystemAndMonotonicClocks) {
  xtime_set_clocks(
      [](timespec *ts) {
        *ts = {1000000000, 250000000};
      },
      [](timespec *ts) {
        *ts = {42, 7000};
      });
  set_time_offset(120);
  time_t secs = 0;
  long usecs = 0;
  xgettime2(&secs, &usecs);
  timespec sys{}, mono{};
  xgetsystime2(&sys);
  const time_t coarse = get_timing_secs(nullptr);
  get_timing_secs(&mono);
  const time_t wall = xgetsecs2(__func__), plain = xgetsystime();
  xtime_set_clocks(nullptr, nullptr);
  set_time_offset(0);
  EXPECT_EQ(secs, 1000000120);
  EXPECT_EQ(usecs, 250000);
  EXPECT_EQ(wall, 1000000120);
  EXPECT_EQ(plain, 1000000000);
  EXPECT_EQ(sys.tv_nsec, 250000000);
  EXPECT_EQ(coarse, 42);
  EXPECT_EQ(mono.tv_nsec, 7000);
  EXPECT_NEAR(static_cast<double>(xgetsystime()), static_cast<double>(time(nullptr)), 1);
}

TEST(TimeValues, ArithmeticAndParsing) {
  timeval a, b, out;
  tv_assign2(&a, 1, 5);
  tv_assign2(&b, 1, 7);
  EXPECT_LT(tv_compare(&a, &b), 0);
  EXPECT_EQ(tv_compare(&a, &a), 0);
  tv_assign(&b, 0, 999);  // 999 ms
  EXPECT_GT(tv_compare(&a, &b), 0);
  EXPECT_EQ(tv_compare(nullptr, &a), -1);
  EXPECT_EQ(tv_compare(&a, nullptr), 1);

  tv_assign2(&a, 1, 500000);
  tv_assign2(&b, 3, 200000);
  tv_diff(&a, &b, &out);
  EXPECT_EQ(out.tv_sec, 1);
  EXPECT_EQ(out.tv_usec, 700000);
  tv_diff(&b, &a, &out);
  EXPECT_EQ(out.tv_sec, -1);
  EXPECT_EQ(out.tv_usec, -700000);
  tv_diff(nullptr, &b, &out);
  EXPECT_EQ(out.tv_sec, 3);
  EXPECT_EQ(out.tv_usec, 200000);
  tv_diff(&a, nullptr, &out);
  EXPECT_EQ(out.tv_sec, -1);
  EXPECT_EQ(out.tv_usec, -500000);

  tv_assign2(&a, 1, 600000);
  tv_assign2(&b, 0, 700000);
  tv_add(&a, &b);
  EXPECT_EQ(a.tv_sec, 2);
  EXPECT_EQ(a.tv_usec, 300000);
  tv_add(&a, nullptr);
  EXPECT_EQ(a.tv_sec, 2);

  EXPECT_EQ(tv_parse(&a, "1.25"), 1);
  EXPECT_EQ(a.tv_sec, 1);
  EXPECT_EQ(a.tv_usec, 250000);
  EXPECT_EQ(tv_parse(&a, "30"), 1);
  EXPECT_EQ(a.tv_sec, 30);
  EXPECT_EQ(a.tv_usec, 0);
  for (const char *bad : {"abc", "-1", "nan", "inf", ""}) EXPECT_EQ(tv_parse(&a, bad), 0) << bad;
  EXPECT_EQ(tv_parse(&a, nullptr), 0);
}

}  // namespace
