// The formatters of values: times, sizes, durations.
#include "internal/texts/format.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/core/clock.h"
#include "internal/core/timefmt.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::texts {
namespace {

using namespace std::chrono_literals;

TEST(RemainingTimestamp, Cases) {
  const core::TimePoint now = core::FakeClock::DefaultStart();
  // Writes the moment d after now with an offset of +01:00, so a formatter that ignored the offset
  // would be an hour off.
  auto at = [&](core::Duration d) { return core::FormatRFC3339Nano(core::Time::WithOffset(now + d, 3600)); };
  struct Case {
    std::string text;
    const char* want;
  };
  // Remainders are cut, not rounded: 59.9 s gives 59 s and 90 s gives 1 min. Zero minutes are left
  // out after the hours, the exact end counts as expired, and text that is no RFC 3339 time gives
  // an empty string.
  const Case cases[] = {
      {at(59900ms), "noch 59 s"},
      {at(1s), "noch 1 s"},
      {at(90s), "noch 1 min"},
      {at(59min + 59s), "noch 59 min"},
      {at(1h), "noch 1 h"},
      {at(3h + 30s), "noch 3 h"},
      {at(3h + 5min + 10s), "noch 3 h 5 min"},
      {at(0s), "abgelaufen"},
      {at(-2h), "abgelaufen"},
      {" " + at(2min) + "\n", "noch 2 min"},
      {"", ""},
      {"morgen", ""},
      {"2030-01-01 10:00:00", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRemainingTimestamp(c.text, now), c.want) << c.text;
  }
  // Years outside the nanosecond range (the parser takes 0000-9999) do not overflow.
  EXPECT_EQ(formatRemainingTimestamp("0100-01-01T00:00:00-05:00", now), "abgelaufen");
  EXPECT_TRUE(formatRemainingTimestamp("9999-12-31T23:59:59+05:00", now).starts_with("noch "));
}

class TimestampTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    // A POSIX rule that needs no zone database: UTC+1, and UTC+2 from the last Sunday in March to
    // the last in October.
    env_.Set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
  }
  void TearDown() override {
    // env_ still holds the value from before SetUp and restores it when the fixture is destroyed.
    env_.Unset("TZ");
    tzset();
  }
};

TEST_F(TimestampTest, LocalDayMonthYear) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Winter adds one hour and summer two, so 22:00:05Z on 1 July falls on 2 July. 23:30 at -05:00
  // is 04:30Z, thus 05:30 on New Year's Day. Unreadable text comes back trimmed.
  const Case cases[] = {
      {"2024-01-05T10:20:30Z", "05.01.2024 11:20:30"},
      {"2024-07-01T22:00:05Z", "02.07.2024 00:00:05"},
      {" 2024-01-15T10:20:30.999+01:00 ", "15.01.2024 10:20:30"},
      {"2024-12-31T23:30:00-05:00", "01.01.2025 05:30:00"},
      {"0005-03-01T12:00:00Z", "01.03.0005 13:00:00"},
      {"9999-12-31T23:30:00Z", "01.01.10000 00:30:00"},
      {"  nicht lesbar  ", "nicht lesbar"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimestamp(c.text), c.want) << c.text;
  }
}

TEST(FormatBytes, Cases) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // Negative sizes count as 0. Units step by 1024 and end at TB, so 2^50 bytes read 1024.0 TB.
  const Case cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1024.0 TB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
  }
}

TEST(FormatDurationSeconds, Cases) {
  struct Case {
    int64_t s;
    const char* want;
  };
  // From one hour on the seconds are dropped (3661 s is 1 h 1 min), and there is no unit for days:
  // 90061 s is 25 h 1 min.
  const Case cases[] = {
      {-1, ""},
      {0, ""},
      {1, "1 s"},
      {59, "59 s"},
      {60, "1 min"},
      {61, "1 min 1 s"},
      {3599, "59 min 59 s"},
      {3600, "1 h"},
      {3660, "1 h 1 min"},
      {3661, "1 h 1 min"},
      {86400 + 3600 + 60 + 1, "25 h 1 min"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDurationSeconds(c.s), c.want) << c.s;
  }
}

TEST(OrDash, Cases) {
  EXPECT_EQ(orDash(""), "—");
  // Blank text counts as empty; other text loses its outer spaces.
  EXPECT_EQ(orDash(" \t"), "—");
  EXPECT_EQ(orDash(" Büro-PC "), "Büro-PC");
}

}  // namespace
}  // namespace loomcrest::texts
