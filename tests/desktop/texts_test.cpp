#include "internal/desktop/texts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/core/timefmt.h"
#include "internal/desktop/url.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::desktop {
namespace {

using observe::DownloadSnapshot;
using observe::Snapshot;
using namespace std::chrono_literals;

Snapshot Paired() {
  Snapshot s;
  s.Paired = true;
  return s;
}

Snapshot WithDownload(DownloadSnapshot d) {
  Snapshot s = Paired();
  s.Connected = true;
  s.LastError = "old error";
  s.ActiveDownload = std::move(d);
  return s;
}

TEST(StatusLine, Cases) {
  struct Case {
    const char* name;
    Snapshot snap;
    std::string want;
  };
  Snapshot unpaired_blank;
  unpaired_blank.PairingStatus = "  ";
  unpaired_blank.Connected = true;
  Snapshot unpaired_waiting;
  unpaired_waiting.PairingStatus = " Warte auf Bestätigung ";
  Snapshot error = Paired();
  error.Connected = true;
  error.LastError = "  http_503 \n";
  Snapshot connected = Paired();
  connected.Connected = true;
  connected.Running = true;
  Snapshot running = Paired();
  running.Running = true;
  Snapshot queued = WithDownload({.Target = "x"});
  queued.LastDownloadStatus = "In Warteschlange (Position 3)";
  Snapshot queued_with_bytes = WithDownload({.Target = "x", .Downloaded = 10});
  queued_with_bytes.LastDownloadStatus = "In Warteschlange";

  const Case cases[] = {
      {"unpaired blank status", unpaired_blank, "Nicht gekoppelt"},
      {"unpaired waiting", unpaired_waiting, "Warte auf Bestätigung"},
      {"connecting download", WithDownload({.Target = " x "}), "Verbinden · x"},
      {"waiting in a bot's queue", queued, "In Warteschlange (Position 3) · x"},
      {"bytes arrived: the download runs", queued_with_bytes, "Download · x"},
      {"running download",
       WithDownload({.Target = "x", .Downloaded = 250, .Total = 1000, .SpeedBps = 1536.9, .ETASeconds = 75}),
       "Download · x · 25% · 1.5 KB/s · ETA 1 min 15 s"},
      {"done beyond total, tiny speed",
       WithDownload({.Target = "x", .Downloaded = 1500, .Total = 1000, .SpeedBps = 0.5}),
       "Download · x · 100% · 0 B/s"},
      {"unknown total, no target",
       WithDownload({.Target = "", .Downloaded = 10, .Total = 0, .SpeedBps = 0, .ETASeconds = 3600}),
       "Download · ETA 1 h"},
      {"percent rounds half to even", WithDownload({.Target = "x", .Downloaded = 1, .Total = 8}), "Download · x · 12%"},
      {"error wins over connected", error, "Fehler · http_503"},
      {"connected", connected, "Verbunden"},
      {"running not connected", running, "Verbindung wird aufgebaut"},
      {"idle", Paired(), "Bereit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildStatusLine(c.snap), c.want) << c.name;
  }
}

TEST(SettingsPairingStatus, Cases) {
  Snapshot unpaired;
  Snapshot waiting;
  waiting.PairingStatus = " Warte auf Bestätigung ";
  waiting.Connected = true;
  Snapshot paired = Paired();
  Snapshot connected = Paired();
  connected.Connected = true;
  EXPECT_EQ(settingsPairingStatus(unpaired), "Nicht gekoppelt");
  EXPECT_EQ(settingsPairingStatus(waiting), " Warte auf Bestätigung ");  // unchanged, not trimmed
  EXPECT_EQ(settingsPairingStatus(paired), "Gekoppelt");
  EXPECT_EQ(settingsPairingStatus(connected), "Gekoppelt und verbunden");
}

TEST(PairingURL, Cases) {
  struct Case {
    const char* url;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "https://loomcrest.example/clients/new"},
      {"  ", " AB CD ", "https://loomcrest.example/clients/new?pairing_code=AB+CD"},
      {"https://svc.test/clients/new?pairing_code=OLD&pairing_code=OLDER&b=2&a=1", "NEW",
       "https://svc.test/clients/new?a=1&b=2&pairing_code=NEW"},
      {"HTTPS://svc.test:8443/p?x=a+b#frag", "a&b=c", "https://svc.test:8443/p?pairing_code=a%26b%3Dc&x=a+b#frag"},
      {"https://svc.test/p?keep=1", "  ", "https://svc.test/p?keep=1"},
      {"https://svc.test/p?bad=%zz&ok=%C3%A4", "K", "https://svc.test/p?ok=%C3%A4&pairing_code=K"},
      // Addresses that do not parse come back trimmed and unchanged.
      {" https://exa mple.test/p ", "K", "https://exa mple.test/p"},
      {"https://svc.test:80x/p", "K", "https://svc.test:80x/p"},
      {":no-scheme", "K", ":no-scheme"},
      {"https://svc.test/%zz", "K", "https://svc.test/%zz"},
      {"https://svc.test/\x7f", "K", "https://svc.test/\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildPairingURL(c.url, c.code), c.want) << c.url << " / " << c.code;
  }
}

TEST(ParseURL, ErrorsNameTheAddress) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://a b/", "parse \"https://a b/\": invalid character \" \" in host name"},
      {":x", "parse \":x\": missing protocol scheme"},
      {"https://h:12a/", "parse \"https://h:12a/\": invalid port \":12a\" after host"},
      {"a:b/c", ""},  // scheme "a", opaque
      {"x:y@z", ""},
      {"rel/a:b", ""},
      {"a:b:c", ""},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
      {"https://[::1]:8080/x", ""},
      {"http://u\x01@h/", "parse \"http://u\\x01@h/\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.url);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(u.has_value()) << c.url << ": " << u.error();
    } else {
      ASSERT_FALSE(u.has_value()) << c.url;
      EXPECT_EQ(u.error().Message(), c.want);
    }
  }
}

TEST(RemainingTimestamp, Cases) {
  const core::TimePoint now = core::FakeClock::DefaultStart();
  auto at = [&](core::Duration d) { return core::FormatRFC3339Nano(core::Time::WithOffset(now + d, 3600)); };
  struct Case {
    std::string text;
    const char* want;
  };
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
    env_.Set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
  }
  void TearDown() override {
    env_.Unset("TZ");
    tzset();
  }
};

TEST_F(TimestampTest, LocalDayMonthYear) {
  struct Case {
    const char* text;
    const char* want;
  };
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
  EXPECT_EQ(orDash(" \t"), "—");
  EXPECT_EQ(orDash(" Büro-PC "), "Büro-PC");
}

}  // namespace
}  // namespace loomcrest::desktop
