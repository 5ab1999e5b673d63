/*
 * Checks log rotation end to end: real log calls write into a fixture's log directory while the
 * test moves the clock, and the files that result are then inspected. The first two tests cover
 * how a rotation value is read, first into number, unit and count, then into seconds, size and
 * count. The size tests fill files past a limit and look at the numbered series; the time tests
 * step over a period end in a given time zone and look for the stamped names. Order matters
 * throughout: settings are applied before anything is logged, and the clock has to move before a
 * further size rotation can happen.
 */
#include "foundation/logrotate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "support/logfixture.h"

namespace {

using kyt::test::captured_texts;
using kyt::test::LogFixture;
namespace fs = std::filesystem;

// 2024-03-05 00:00:00 UTC.
constexpr time_t kMarch5 = 1709596800;

// Starts from the initialised settings and overrides just the three values that matter here. The
// struct keeps the caller's pointers, so the strings must outlive it; the callers pass literals. A
// null pointer stands for a value that is not set.
foundation_settings_t rotation(const char *rotatelogs, const char *rotatelogs_debug = nullptr,
                               long loglevel = XLOG_INFO) {
  foundation_settings_t s;
  foundation_settings_init(&s);
  s.rotatelogs = rotatelogs;
  s.rotatelogs_debug = rotatelogs_debug;
  s.loglevel = loglevel;
  return s;
}

bool has(const LogFixture &log, const std::string &name) { return fs::exists(log.path(name)); }

TEST(RotateValues, Syntax) {
  LogFixture log;
  struct Case {
    const char *text;
    int result;
    long number, count;
    int parts;
    char unit;
    // The marker sits before the first character that cannot be accepted. For counts the limit is
    // 2147483647: in 2147483648 the final 8 would pass it, so the marker follows 214748364, while
    // 214748365 still fits and only the 0 after it fails. Twenty nines stop after eighteen,
    // because a nineteenth would exceed a signed 64-bit long. After a leading 0, a unit or a blank
    // is an error, yet "0:5" is accepted.
    const char *marked;  // the text with "***" where it went wrong
  } cases[] = {
      {"1d", 0, 1, 0, 1, 'd', nullptr},
      {"100M:5", 0, 100, 5, 2, 'M', nullptr},
      {"30m:4", 0, 30, 4, 2, 'm', nullptr},
      {"  30 ", 0, 30, 0, 1, 0, nullptr},
      {"7 : 3", 0, 7, 3, 2, 0, nullptr},
      {"0", 0, 0, 0, 1, 0, nullptr},
      {"0:5", 0, 0, 5, 2, 0, nullptr},
      {"2h:3", 0, 2, 3, 2, 'h', nullptr},
      {"1:2147483647", 0, 1, 2147483647, 2, 0, nullptr},
      {"0d", -1, 0, 0, 0, 0, "0***d"},
      {"0 ", -1, 0, 0, 0, 0, "0*** "},
      {"10MB", -1, 0, 0, 0, 0, "10M***B"},
      {"10 M", -1, 0, 0, 0, 0, "10 ***M"},
      {"10:", -1, 0, 0, 0, 0, "10:***"},
      {"10:3 ", -1, 0, 0, 0, 0, "10:3*** "},
      {"10:x", -1, 0, 0, 0, 0, "10:***x"},
      {"1:2147483648", -1, 0, 0, 0, 0, "1:214748364***8"},
      {"1:2147483650", -1, 0, 0, 0, 0, "1:214748365***0"},
      {"", -1, 0, 0, 0, 0, "***"},
      {"-5", -1, 0, 0, 0, 0, "***-5"},
      {"1.5h", -1, 0, 0, 0, 0, "1***.5h"},
      {"99999999999999999999", -1, 0, 0, 0, 0, "999999999999999999***99"},
  };
  for (const Case &c : cases) {
    // The starting values are ones that no good row expects, so a success that leaves an output
    // unwritten shows up. "1d", for example, must set the count to 0 and not leave it at -1.
    long values[2] = {-1, -1};
    int parts = -1;
    char unit = 'x';
    // Capturing starts anew for each row, because the checks below compare the whole list of
    // warnings and not just its last entry.
    log_capture();
    EXPECT_EQ(dynconf_parse_rotate_values("ROTATELOGS", c.text, values, &parts, &unit), c.result)
        << c.text;
    std::vector<std::string> warnings = captured_texts();
    if (c.result == 0) {
      EXPECT_EQ(values[0], c.number) << c.text;
      EXPECT_EQ(values[1], c.count) << c.text;
      EXPECT_EQ(parts, c.parts) << c.text;
      EXPECT_EQ(unit, c.unit) << c.text;
      EXPECT_TRUE(warnings.empty()) << c.text;
    } else {
      // Comparing with a one-element list also proves that an error is reported exactly once. The
      // outputs are not checked after a failure.
      EXPECT_EQ(warnings, std::vector<std::string>{std::string("dynconf_parse_rotate_values: "
                                                               "Syntax error in ROTATELOGS: ") +
                                                   c.marked + "\n"});
    }
  }
}

TEST(RotateValues, IntoParameters) {
  LogFixture log;
  // One part is a period and clears the size; two parts are a size with a count and clear the
  // period. So "30m" is 30 * 60 = 1800 seconds, but "30m:4" is 30 * 1048576 = 31457280 bytes. An
  // unknown unit only warns, and the bare number is used. The 4000 weeks of "4000w" would be
  // 2419200000 seconds, more than a signed 32-bit number holds, and are refused, while a size of
  // 3221225472 is accepted.
  struct Case {
    const char *text;
    int parts;
    rotate_params_t want;
    const char *warning;
  } cases[] = {
      {"1d", 1, {86400, 0, 7}, nullptr},
      {"30m", 1, {1800, 0, 7}, nullptr},
      {"2W", 1, {1209600, 0, 7}, nullptr},
      {"45", 1, {45, 0, 7}, nullptr},
      {"100M:5", 2, {0, 104857600, 5}, nullptr},
      {"30m:4", 2, {0, 31457280, 4}, nullptr},
      {"3g:2", 2, {0, 3221225472, 2}, nullptr},
      {"7k:0", 2, {0, 7168, 0}, nullptr},
      {"2h:3", 2, {0, 2, 3}, "dynconf_size_unit: unknown unit 'h'\n"},
      {"5x", 1, {5, 0, 7}, "dynconf_time_unit: unknown unit 'x'\n"},
      {"10MB", 0, {1, 2, 7}, nullptr},
      {"4000w", 0, {1, 2, 7}, "log_parse_rotate_values: Syntax error in KEY: ***4000w\n"},
  };
  for (const Case &c : cases) {
    // These values show what the call leaves alone: with one part the count stays 7, and after a
    // failure all three fields keep what they had.
    rotate_params_t rp = {1, 2, 7};
    const kyt::Vbuf v(c.text);
    log_capture();
    EXPECT_EQ(log_parse_rotate_values("KEY", v.get(), &rp), c.parts) << c.text;
    EXPECT_EQ(rp.secs, c.want.secs) << c.text;
    EXPECT_EQ(rp.size, c.want.size) << c.text;
    EXPECT_EQ(rp.count, c.want.count) << c.text;
    std::vector<std::string> warnings = captured_texts();
    if (c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.text;
    } else if (c.parts) {
      // "10MB" reaches neither branch, since it has no parts and no expected text here; its
      // warning is checked in the syntax test.
      EXPECT_TRUE(warnings.empty()) << c.text;
    }
  }
}

// A general file above the limit becomes general.1, older ones move up, the last drops out; at
// most one rotation per second; each new general file begins with the version line.
TEST(SizeRotation, NumberedSeries) {
  LogFixture log;
  log.apply(rotation("100:3"));
  const std::string line(80, 'a');
  for (int second = 1; second <= 5; second++) {
    // Each message is 93 bytes even before the line prefix. The first line of a second pushes the
    // file over 100 bytes and rotates it; the other two go to the new file, which may then grow
    // past the limit until the clock moves.
    for (int i = 0; i < 3; i++) xlog(XLOG_WARNING, "f: second %d %s\n", second, line.c_str());
    if (second == 1) {
      EXPECT_TRUE(has(log, "general.1"));
      EXPECT_FALSE(has(log, "general.2")) << "one rotation per second";
    }
    log.advance(1);
  }
  // Each rotation happens at the first line of a second: the file it closes ends with that line.
  auto last_text = [&](const std::string &name) {
    std::vector<std::string> lines = log.lines(name);
    // Cuts off the line prefix by searching for "f: " and keeps 11 characters, the length of "f:
    // second 5".
    return lines.empty() ? std::string() : lines.back().substr(lines.back().find("f: "), 11);
  };
  // Five seconds give five rotations, but a count of 3 keeps only the files closed in seconds 5, 4
  // and 3.
  EXPECT_EQ(last_text("general.1"), "f: second 5");
  EXPECT_EQ(last_text("general.2"), "f: second 4");
  EXPECT_EQ(last_text("general.3"), "f: second 3");
  EXPECT_FALSE(has(log, "general.4"));
  const std::vector<std::string> current = log.lines("general");
  // The version line plus the second and third line of second 5; the first line of that second
  // went into general.1.
  ASSERT_EQ(current.size(), 3u);
  EXPECT_NE(current[0].find("INFO     kytd running (version 1.0.0.1/"), std::string::npos)
      << current[0];
  EXPECT_NE(current[0].find(", Linux 64-bit, x86)"), std::string::npos) << current[0];
}

TEST(SizeRotation, DefaultsAndBadValuesKeepOneGibibyteTenFiles) {
  for (const char *value : {static_cast<const char *>(nullptr), "0d", "10MB"}) {
    LogFixture log;
    for (int n = 1; n <= 10; n++) {
      // Each old file holds its own number, so its content tells afterwards which file moved
      // where.
      kyt::test::write_file(log.path("general." + std::to_string(n)), std::to_string(n));
    }
    {
      // Just above 1 GiB, without the blocks.
      FILE *f = fopen(log.path("general").c_str(), "w");
      // Extends the empty file to one byte more than 1 GiB (1073741824) as a hole. This has to
      // happen before the settings are applied and the first line is logged, so that the log finds
      // a file already over the limit.
      ASSERT_EQ(ftruncate(fileno(f), 1073741825), 0);
      fclose(f);
    }
    log.apply(rotation(value));
    xlog(XLOG_WARNING, "f: over the limit\n");
    const char *what = value ? value : "unset";
    // Strictly greater, because the line that triggers the rotation is still appended to the old
    // file before it is renamed.
    EXPECT_GT(fs::file_size(log.path("general.1")), 1073741825u) << what;
    // The former general.9 has moved up, and the old general.10 is gone.
    EXPECT_EQ(log.content("general.10"), "9") << what;
    EXPECT_FALSE(has(log, "general.11"));
    // This has to be an ASSERT: without a rotation the next check would read more than a gibibyte
    // into memory.
    ASSERT_LT(fs::file_size(log.path("general")), 1000u) << what;
    EXPECT_NE(log.content("general").find("kytd running"), std::string::npos) << what;
  }
}

// ROTATELOGS_DEBUG continues from ROTATELOGS: with a period for the files and a size for the
// debug file, only the debug file rotates by size.
TEST(SizeRotation, DebugFileFollowsItsOwnValues) {
  LogFixture log;
  log.apply(rotation("1d", "150:2", XLOG_DEBUG));
  for (int second = 0; second < 3; second++) {
    // Info lines go to both files. The twelve messages come to 324 bytes, so general would also
    // have rotated if the 150 applied to it.
    for (int i = 0; i < 4; i++) xlog(XLOG_INFO, "f: info line %d of second %d\n", i, second);
    log.advance(1);
  }
  EXPECT_TRUE(has(log, "debug.1"));
  EXPECT_TRUE(has(log, "debug.2"));
  EXPECT_FALSE(has(log, "debug.3"));
  EXPECT_FALSE(has(log, "general.1")) << "a period sets no size";
}

// Without ROTATELOGS_DEBUG, or with one that does not parse, the debug file takes the size of
// ROTATELOGS.
TEST(SizeRotation, DebugFileTakesRotatelogsOtherwise) {
  for (const char *debug_value : {static_cast<const char *>(nullptr), "10MB"}) {
    LogFixture log;
    log.apply(rotation("150:2", debug_value, XLOG_DEBUG));
    for (int i = 0; i < 4; i++) xlog(XLOG_DEBUG, "f: debug line %d\n", i);
    EXPECT_TRUE(has(log, "debug.1"));
  }
}

struct TimeCase {
  const char *tz;
  const char *rotatelogs;
  time_t before;  // UTC second of the last line in the old period
  // The local start of the period that ended, not the moment of the rename: a date for days, date
  // and time for shorter periods. 18:59:59 UTC is 13:59:59 in New York, so the hourly file is
  // stamped 130000.
  const char *stamp;
};

TEST(TimeRotation, RenamesAtLocalPeriodEndsWithTheStamp) {
  const TimeCase cases[] = {
      // Local midnight in Central Europe (UTC+1 in March) is 23:00 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "1d", kMarch5 + 23 * 3600 - 1, "20240305"},
      // Local midnight on the US east coast (UTC-5) is 05:00 UTC the next day.
      {"EST5EDT,M3.2.0,M11.1.0", "1d", kMarch5 + 29 * 3600 - 1, "20240305"},
      {"EST5EDT,M3.2.0,M11.1.0", "1h", kMarch5 + 19 * 3600 - 1, "20240305130000"},
      {"UTC", "30m", kMarch5 + 12 * 3600 + 1800 - 1, "20240305120000"},
  };
  for (const TimeCase &c : cases) {
    // Ten minutes before the last second still lies in the old period for every row, even the
    // half-hour one, where it is 12:19:59.
    LogFixture log(c.before - 600, c.tz);
    log.apply(rotation(c.rotatelogs, nullptr, XLOG_DEBUG));
    profiling_set_threshold(0);
    xlog(XLOG_INFO, "f: old period\n");
    xlog(XLOG_PROFILING | XLOG_DEBUG, "f: old profile\n");
    log.set_time(c.before);
    xlog(XLOG_INFO, "f: last second\n");
    EXPECT_FALSE(has(log, std::string("general.") + c.stamp)) << c.tz << " " << c.rotatelogs;
    // The period ends at before + 1, so this is one second past the end.
    log.set_time(c.before + 2);
    xlog(XLOG_INFO, "f: new period\n");
    const std::string old = log.content(std::string("general.") + c.stamp);
    EXPECT_NE(old.find("f: last second"), std::string::npos) << c.tz << " " << c.rotatelogs;
    // Unlike a size rotation, a time rotation comes before the write, so the line that triggers it
    // opens the new file.
    EXPECT_EQ(old.find("f: new period"), std::string::npos);
    EXPECT_NE(log.content(std::string("debug.") + c.stamp).find("f: old period"),
              std::string::npos);
    // No profiling message is written in the new period; the info line alone causes this file to
    // be renamed too.
    EXPECT_NE(log.content(std::string("profiling.") + c.stamp).find("f: old profile"),
              std::string::npos);
    // Just the "new period" line: after a time rotation there is no version line at the top.
    EXPECT_EQ(log.lines("general").size(), 1u);
    // The next period ends one period later, not before.
    log.advance(60);
    xlog(XLOG_INFO, "f: still new\n");
    // A second rotation within the minute would have left only one line here.
    EXPECT_EQ(log.lines("general").size(), 2u);
    profiling_set_threshold(-1);
  }
}

// A time rotation must not hold off size rotation: east of UTC the local-time seconds of the
// time rotation lie ahead of the clock's seconds by the offset.
TEST(TimeRotation, DoesNotDelaySizeRotation) {
  // 09:59:55 UTC is 11:59:55 local time, so ten seconds later the hour that began at 11:00 has
  // ended.
  LogFixture log(kMarch5 + 10 * 3600 - 5, "UTC-2");
  log.apply(rotation("1h", "200:2", XLOG_DEBUG));
  xlog(XLOG_DEBUG, "f: before the hour\n");
  log.advance(10);
  xlog(XLOG_DEBUG, "f: after the hour\n");
  ASSERT_TRUE(has(log, "debug.20240305110000"));
  // One second must be enough to allow a size rotation again. Were the time of the last rotation
  // kept in local seconds, it would lie 7200 seconds ahead and debug.1 would not appear.
  log.advance(1);
  for (int i = 0; i < 5; i++) xlog(XLOG_DEBUG, "f: filling the debug file %d\n", i);
  EXPECT_NE(log.content("debug.1").find("f: filling the debug file"), std::string::npos);
}

TEST(TimeRotation, ConnectorEventFilesFollowTheirOwnPeriod) {
  // Starts at 12:50 UTC; the 1200 seconds added below lead to 13:10, past the hour but not past
  // the day.
  LogFixture log(kMarch5 + 12 * 3600 + 3000);
  log.apply(rotation("1d"));
  const rotate_params_t hourly = {3600, 0, 0};
  const rotate_params_t by_size = {0, 60, 2};
  xlogconnector(XLOG_CONNECTOR | XLOG_INFO, "own", &hourly, "event one\n", log.now());
  // Without parameters of its own the file follows the global setting, here one day, so both
  // events stay together.
  xlogconnector(XLOG_CONNECTOR | XLOG_INFO, "global", nullptr, "event one\n", log.now());
  log.advance(1200);  // past 13:00
  xlogconnector(XLOG_CONNECTOR | XLOG_INFO, "own", &hourly, "event two\n", log.now());
  xlogconnector(XLOG_CONNECTOR | XLOG_INFO, "global", nullptr, "event two\n", log.now());
  EXPECT_EQ(log.content("connector.own.20240305120000"), "event one\n");
  EXPECT_EQ(log.content("connector.own"), "event two\n");
  EXPECT_EQ(log.content("connector.global"), "event one\nevent two\n");

  const std::string event(40, 'e');
  for (int i = 0; i < 3; i++) {
    // Each event takes 41 bytes with its newline: one stays below the limit of 60, two make 82 and
    // exceed it.
    xlogconnector(XLOG_CONNECTOR | XLOG_INFO, "sized", &by_size, (event + "\n").c_str(), log.now());
    log.advance(1);
  }
  EXPECT_TRUE(has(log, "connector.sized.1"));
}

// A rotation callback: it gets the pointer given at registration and calls rename_file once for
// each file it answers for. The last argument is opaque and must be handed on unchanged.
void participant(void *arg, log_rotate_file_t rename_file, void *rotation) {
  const char *name = static_cast<const char *>(arg);
  rename_file(XLOG_CONNECTOR, name, rotation);
  rename_file(XLOG_PDU, name, rotation);
  rename_file(XLOG_GROUP, "grp", rotation);
}

TEST(TimeRotation, ParticipantsNameTheirFilesAtTheNextFlush) {
  LogFixture log(kMarch5 + 23 * 3600 + 1800);
  log.apply(rotation("1d"));
  char name[] = "c1";
  // The name array is used as the callback's argument, so it has to live until the participant is
  // unregistered.
  ASSERT_EQ(log_rotate_register(participant, name), 0);
  xlog(XLOG_INFO, "f: old day\n");
  xlogconnector(XLOG_CONNECTOR | XLOG_INFO, "c1", nullptr, "event\n", log.now());
  xlog_cb3(nullptr, nullptr, "c1", nullptr, XLOG_PDU | XLOG_INFO, "f: pdu\n");
  xlog_group("grp", "f: group\n");
  xlog_cb3(nullptr, nullptr, "svc", nullptr, XLOG_SERVICE | XLOG_INFO, "f: service\n");
  log.set_time(kMarch5 + 24 * 3600 + 1);
  xlog(XLOG_INFO, "f: new day\n");
  EXPECT_TRUE(has(log, "general.20240305"));
  EXPECT_FALSE(has(log, "pdu.c1.20240305")) << "participants wait for the flush";
  logserver_flush();
  for (const char *f : {"connector.c1.20240305", "pdu.c1.20240305", "group.grp.20240305"}) {
    EXPECT_TRUE(has(log, f)) << f;
  }
  EXPECT_FALSE(has(log, "service.svc.20240305")) << "service files rotate by size only";

  log_rotate_unregister(participant, name);
  // Creates a fresh pdu.c1, as the earlier one was renamed; without it the last check would hold
  // even if the callback still ran.
  xlog_cb3(nullptr, nullptr, "c1", nullptr, XLOG_PDU | XLOG_INFO, "f: pdu\n");
  log.set_time(kMarch5 + 48 * 3600 + 1);
  // Nothing is logged on the new day, so this also shows that a flush by itself carries out a time
  // rotation that is due.
  logserver_flush();
  EXPECT_TRUE(has(log, "general.20240306"));
  EXPECT_FALSE(has(log, "pdu.c1.20240306"));
}

}  // namespace
