// SPDX-License-Identifier: GPL-3.0-or-later
// The times --since and --until take: each form and the span it stands for, in UTC, at fixed
// offsets and in local time (a zone of the test's own, with and without summer time), and what is
// refused and why. The expected instants were worked out apart from the parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "store/store_time.h"
#include "tests/store/store_fixture.h"

namespace {

using storetest::TimeZone;

constexpr std::int64_t S = 1000000;
constexpr std::int64_t JUNE_1_2025 = 1748736000;  // 2025-06-01T00:00:00Z

struct Case {
  const char* text;
  std::int64_t begin_us;
  std::int64_t length_us;
};

void ExpectSpans(const Case* cases, std::size_t count, const char* zone) {
  for (std::size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    TimeSpan span;
    TimeProblem problem = TimeProblem::NOT_A_TIME;
    ASSERT_TRUE(ParseTimeText(c.text, &span, &problem)) << c.text << " in " << zone;
    EXPECT_EQ(problem, TimeProblem::NONE) << c.text;
    EXPECT_EQ(span.begin_us, c.begin_us) << c.text << " in " << zone;
    EXPECT_EQ(span.end_us - span.begin_us, c.length_us) << c.text << " in " << zone;
  }
}

TEST(TimeText, EachFormStandsForItsSpan) {
  // Whatever the local zone, a written zone decides.
  for (const char* zone : {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0"}) {
    TimeZone tz(zone);
    const Case cases[] = {
        {"2025-06-01T10:00Z", (JUNE_1_2025 + 36000) * S, 60 * S},
        {"2025-06-01t10:00z", (JUNE_1_2025 + 36000) * S, 60 * S},
        {"2025-06-01T10:00:04Z", (JUNE_1_2025 + 36004) * S, S},
        {"2025-06-01 10:00:04.125+08:00", (JUNE_1_2025 + 7204) * S + 125000, 1000},
        {"2025-06-01T10:00:04,5+0800", (JUNE_1_2025 + 7204) * S + 500000, 100000},
        {"2025-06-01T10:00+08", (JUNE_1_2025 + 7200) * S, 60 * S},
        {"2025-06-01T10:00-05:30", (JUNE_1_2025 + 55800) * S, 60 * S},
        {"2025-06-01T00:00:00.000001Z", JUNE_1_2025 * S + 1, 1},
        // Beyond microseconds the digits are cut: the span is the microsecond they fall in.
        {"2025-06-01T00:00:00.123456789Z", JUNE_1_2025 * S + 123456, 1},
        {"2024-02-29T00:00Z", 1709164800 * S, 60 * S},
        {"2000-02-29T12:00Z", 951825600 * S, 60 * S},
        {"1969-12-31T23:59:59Z", -1 * S, S},
    };
    ExpectSpans(cases, sizeof cases / sizeof cases[0], zone);
  }
}

TEST(TimeText, WithoutAZoneItIsLocalTime) {
  TimeZone tz("CST-8");
  const Case cases[] = {
      {"2025-06-01", (JUNE_1_2025 - 8 * 3600) * S, 86400 * S},
      {"2025-06-01T10:00", (JUNE_1_2025 + 7200) * S, 60 * S},
      {"2025-06-01 10:00:04.25", (JUNE_1_2025 + 7204) * S + 250000, 10000},
      {"2025-12-31", (1767139200 - 8 * 3600) * S, 86400 * S},
  };
  ExpectSpans(cases, sizeof cases / sizeof cases[0], "CST-8");
}

TEST(TimeText, SummerTimeDaysAndHoursAreWhatTheClocksShow) {
  // Central European rules: summer time from 02:00 on the last Sunday of March to 03:00 on the last
  // Sunday of October.
  TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const Case cases[] = {
      // The day the clocks go forward has 23 hours, the day they go back 25.
      {"2025-03-30", 1743289200 * S, 23 * 3600 * S},
      {"2025-10-26", 1761429600 * S, 25 * 3600 * S},
      // 02:30 comes twice on 26 October: the first, still in summer time (UTC+2).
      {"2025-10-26T02:30", 1761438600 * S, 60 * S},
      {"2025-06-01T12:00", (JUNE_1_2025 + 36000) * S, 60 * S},
      {"2025-01-15T12:00", (1736942400 - 3600) * S, 60 * S},
  };
  ExpectSpans(cases, sizeof cases / sizeof cases[0], "CET");

  TimeSpan span;
  TimeProblem problem = TimeProblem::NONE;
  // 02:30 on 30 March never shows on a clock there.
  EXPECT_FALSE(ParseTimeText("2025-03-30T02:30", &span, &problem));
  EXPECT_EQ(problem, TimeProblem::NO_SUCH_LOCAL_TIME);
  // With its offset written it is a time like any other.
  EXPECT_TRUE(ParseTimeText("2025-03-30T02:30+01:00", &span, &problem));
  EXPECT_EQ(span.begin_us, 1743298200 * S);  // 01:30Z
}

TEST(TimeText, WhatIsNotATimeIsRefusedWithTheReason) {
  TimeZone tz("UTC0");
  const struct {
    const char* text;
    TimeProblem problem;
  } cases[] = {
      {"", TimeProblem::NOT_A_TIME},
      {"yesterday", TimeProblem::NOT_A_TIME},
      {"2025-6-1", TimeProblem::NOT_A_TIME},
      {"2025/06/01", TimeProblem::NOT_A_TIME},
      {"20250601", TimeProblem::NOT_A_TIME},
      {" 2025-06-01", TimeProblem::NOT_A_TIME},
      {"2025-06-01 ", TimeProblem::NOT_A_TIME},
      {"2025-06-01T", TimeProblem::NOT_A_TIME},
      {"2025-06-01T10", TimeProblem::NOT_A_TIME},
      {"2025-06-01T10:00:", TimeProblem::NOT_A_TIME},
      {"2025-06-01T10:00:00.", TimeProblem::NOT_A_TIME},
      {"2025-06-01Z", TimeProblem::NOT_A_TIME},
      {"2025-06-01T10:00+8", TimeProblem::NOT_A_TIME},
      {"2025-06-01T10:00+08:0", TimeProblem::NOT_A_TIME},
      {"2025-06-01T10:00Zjunk", TimeProblem::NOT_A_TIME},
      {"2025-06-01T10:00:00Z\n", TimeProblem::NOT_A_TIME},
      {"2025-00-10", TimeProblem::NO_SUCH_DATE},
      {"2025-13-01", TimeProblem::NO_SUCH_DATE},
      {"2025-04-31", TimeProblem::NO_SUCH_DATE},
      {"2025-02-29", TimeProblem::NO_SUCH_DATE},
      {"2100-02-29", TimeProblem::NO_SUCH_DATE},
      {"2025-06-00T10:00Z", TimeProblem::NO_SUCH_DATE},
      {"2025-06-01T24:00", TimeProblem::NO_SUCH_TIME},
      {"2025-06-01T10:60Z", TimeProblem::NO_SUCH_TIME},
      {"2025-06-01T23:59:60Z", TimeProblem::NO_SUCH_TIME},
      {"2025-06-01T10:00+24:00", TimeProblem::NO_SUCH_TIME},
      {"2025-06-01T10:00+05:60", TimeProblem::NO_SUCH_TIME},
  };
  for (const auto& c : cases) {
    TimeSpan span;
    TimeProblem problem = TimeProblem::NONE;
    EXPECT_FALSE(ParseTimeText(c.text, &span, &problem)) << '"' << c.text << '"';
    EXPECT_EQ(problem, c.problem) << '"' << c.text << '"';
  }
}

}  // namespace
