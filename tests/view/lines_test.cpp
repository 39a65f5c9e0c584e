// The German lines of a snapshot, as window and page show them, and the
// pairing page address.
#include "internal/view/lines.h"

#include <gtest/gtest.h>

#include "internal/core/clock.h"
#include "internal/core/format.h"
#include "internal/core/timefmt.h"
#include "internal/texts/format.h"
#include "internal/view/url.h"

namespace loomcrest::view {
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
  queued.LastDownloadState = observe::DownloadState::kRunning;
  queued.QueuePlace = 3;
  Snapshot queued_with_bytes = WithDownload({.Target = "x", .Downloaded = 10});
  queued_with_bytes.LastDownloadState = observe::DownloadState::kRunning;
  queued_with_bytes.QueuePlace = 0;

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

// Several downloads at once: the status line sums them up, the page lists
// each in start order; with one it reads as it always did.
TEST(StatusLine, SeveralDownloadsAreSummedUp) {
  const DownloadSnapshot a{.Target = "a.mkv", .Downloaded = 250, .Total = 1000, .SpeedBps = 1024, .ETASeconds = 75};
  const DownloadSnapshot b{.Target = "b.mkv", .Downloaded = 10, .Total = 0, .SpeedBps = 2048, .ETASeconds = 0};
  const DownloadSnapshot c{.Target = "c.mkv", .Downloaded = 0, .Total = 0, .SpeedBps = 0, .ETASeconds = 0};
  Snapshot s = WithDownload(a);
  s.ActiveDownloads = {{"j1", a}};
  EXPECT_EQ(buildStatusLine(s), "Download · a.mkv · 25% · 1.0 KB/s · ETA 1 min 15 s");

  s.ActiveDownloads = {{"j1", a}, {"j2", b}, {"j3", c}};
  EXPECT_EQ(buildStatusLine(s), "3 Downloads · 3.0 KB/s");
  s.ActiveDownloads = {{"j2", c}, {"j3", c}};
  EXPECT_EQ(buildStatusLine(s), "2 Downloads") << "no speed yet";

  s.ActiveDownloads = {{"j1", a}, {"j2", b}, {"j3", c}};
  EXPECT_EQ(trayToolTip(s, "loomcrest"), "loomcrest\n3 Downloads · 3.0 KB/s");
  s.ActiveDownloads = {{"j1", a}};
  EXPECT_EQ(trayToolTip(s, "loomcrest"), "loomcrest");
  Snapshot queued = WithDownload(c);  // waiting in a bot's queue: the tooltip says so
  queued.ActiveDownloads = {{"j4", c}};
  queued.QueuePlace = 2;
  EXPECT_EQ(trayToolTip(queued, "loomcrest"), "loomcrest\nIn Warteschlange (Position 2) · c.mkv");

  s.ActiveDownloads = {{"j1", a}, {"j2", b}, {"j3", c}};
  const PageLines p = pageLines(s, core::FakeClock::DefaultStart());
  EXPECT_EQ(p.file, "a.mkv");
  ASSERT_EQ(p.downloads.size(), 3u);
  EXPECT_EQ(p.downloads[0].file, "a.mkv");
  EXPECT_EQ(p.downloads[0].progress, 250);
  EXPECT_EQ(p.downloads[1].file, "b.mkv");
  EXPECT_EQ(p.downloads[1].rate, "2.0 KB/s");
  EXPECT_EQ(p.downloads[1].progress, std::nullopt);
  EXPECT_EQ(p.downloads[2].file, "c.mkv");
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

TEST(StartLabel, ResumeOnlyAfterAnErrorWhileNothingRuns) {
  Snapshot error = Paired();
  error.LastError = "http_503";
  Snapshot running = error;
  running.Running = true;
  Snapshot downloading = error;
  downloading.ActiveDownload = DownloadSnapshot{.Target = "x"};
  Snapshot unpaired = error;
  unpaired.Paired = false;
  Snapshot blank = Paired();
  blank.LastError = " ";
  EXPECT_EQ(startLabel(error), "Resume");
  EXPECT_EQ(startLabel(running), "Start");
  EXPECT_EQ(startLabel(downloading), "Start");
  EXPECT_EQ(startLabel(unpaired), "Start");
  EXPECT_EQ(startLabel(blank), "Start");
  EXPECT_EQ(startLabel(Paired()), "Start");
}

TEST(PairingLink, OnlyWebAddresses) {
  EXPECT_EQ(pairingLink("", "AB"), "https://loomcrest.example/clients/new?pairing_code=AB");
  EXPECT_EQ(pairingLink("http://svc.test/p", ""), "http://svc.test/p");
  EXPECT_EQ(pairingLink("javascript:alert(1)", "AB"), "");
  EXPECT_EQ(pairingLink("file:///etc/passwd", "AB"), "");
  EXPECT_EQ(pairingLink("https://exa mple.test/p", "AB"), "") << "an address that does not parse";
}

TEST(PageLines, DownloadAndPairing) {
  const core::TimePoint now = core::FakeClock::DefaultStart();
  Snapshot download =
      WithDownload({.Target = " film.mkv ", .Downloaded = 250, .Total = 1000, .SpeedBps = 1536.9, .ETASeconds = 75});
  download.ClientName = " Büro ";
  PageLines d = pageLines(download, now);
  EXPECT_EQ(d.title, "Büro");
  EXPECT_EQ(d.status, "Download · film.mkv · 25% · 1.5 KB/s · ETA 1 min 15 s");
  EXPECT_EQ(d.file, "film.mkv");
  EXPECT_EQ(d.percent, "25%");
  EXPECT_EQ(d.rate, "1.5 KB/s · noch 1 min 15 s");
  EXPECT_EQ(d.progress, 250);
  EXPECT_EQ(d.start_label, "Start");

  struct Case {
    const char* name;
    DownloadSnapshot d;
    const char* percent;
    const char* rate;
    std::optional<int> progress;
  };
  const Case cases[] = {
      {"unknown total", {.Target = "x", .Downloaded = 10}, "", "", std::nullopt},
      {"beyond total", {.Target = "x", .Downloaded = 3000, .Total = 1000, .ETASeconds = 5}, "100%", "noch 5 s", 1000},
      {"speed only", {.Target = "x", .Total = 8, .SpeedBps = 2048}, "0%", "2.0 KB/s", 0},
      {"per mille rounds", {.Target = "x", .Downloaded = 1, .Total = 3}, "33%", "", 333},
  };
  for (const auto& c : cases) {
    PageLines p = pageLines(WithDownload(c.d), now);
    EXPECT_EQ(p.percent, c.percent) << c.name;
    EXPECT_EQ(p.rate, c.rate) << c.name;
    EXPECT_EQ(p.progress, c.progress) << c.name;
  }

  Snapshot pairing;
  pairing.PairingCode = " AB12 ";
  pairing.PairingURL = "https://svc.test/clients/new";
  pairing.PairingExpiry = core::FormatRFC3339(core::Time::WithOffset(now + 10min, 0));
  PageLines p = pageLines(pairing, now);
  EXPECT_EQ(p.title, "loomcrest-client");
  EXPECT_EQ(p.pairing_code, "AB12");
  EXPECT_TRUE(p.pairing_expiry.starts_with("Gültig bis ")) << p.pairing_expiry;
  EXPECT_TRUE(p.pairing_expiry.ends_with(" (noch 10 min)")) << p.pairing_expiry;
  EXPECT_EQ(p.pairing_link, "https://svc.test/clients/new?pairing_code=AB12");
  EXPECT_EQ(p.file, "");
  EXPECT_EQ(p.progress, std::nullopt);
  EXPECT_EQ(pageLines(Snapshot{}, now).pairing_code, "—");
  EXPECT_EQ(pageLines(Snapshot{}, now).pairing_expiry, "Gültigkeit wird ermittelt …");
}

TEST(ProxyLine, SettingEnvironmentAndProxyOnly) {
  const std::pair<observe::ProxyInfo, std::string> cases[] = {
      {{}, "keiner"},
      {{"socks5://ann:***@vpn:1080", false, false}, "socks5://ann:***@vpn:1080"},
      {{"http://p:3128", true, false}, "http://p:3128 (aus der Umgebung)"},
      {{"socks5h://vpn:1080", false, true}, "socks5h://vpn:1080 · nur über Proxy"},
      {{"", false, true}, "keiner · nur über Proxy"},
  };
  for (const auto& [info, want] : cases) {
    EXPECT_EQ(proxyLine(info), want);
  }
  Snapshot s = Paired();
  s.Proxy = {"http://p:3128", false, true};
  EXPECT_EQ(pageLines(s, core::TimePoint{}).proxy, "http://p:3128 · nur über Proxy");
}

}  // namespace
}  // namespace loomcrest::view

namespace loomcrest::view {
namespace {

// A running download's texts with and without a known total.
TEST(DownloadLines, AmountPercentAndRate) {
  struct Case {
    observe::DownloadSnapshot d;
    const char* amount;
    const char* percent;
    const char* rate;
    std::optional<int> progress;
    const char* facts;
  };
  const Case cases[] = {
      {{"a.mkv", 12897484, 67108864, 1536, 75},
       "12.3 MB von 64.0 MB",
       "19%",
       "1.5 KB/s · noch 1 min 15 s",
       192,
       "12.3 MB von 64.0 MB · 1.5 KB/s · noch 1 min 15 s"},
      {{"b.mkv", 12897484, 0, 1536, 0}, "12.3 MB", "", "1.5 KB/s", std::nullopt, "12.3 MB · 1.5 KB/s"},
      {{" c.mkv ", 0, 0, 0, 0}, "0 B", "", "", std::nullopt, "0 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.Target);
    const DownloadLines l = downloadLines(c.d);
    EXPECT_EQ(l.file, core::TrimSpace(c.d.Target));
    EXPECT_EQ(l.amount, c.amount);
    EXPECT_EQ(l.percent, c.percent);
    EXPECT_EQ(l.rate, c.rate);
    EXPECT_EQ(l.progress, c.progress);
    EXPECT_EQ(l.facts, c.facts);
  }
}

// Each state's word, the size reached and a failure's plain reason.
TEST(RecentLines, EachStateAndFailureReasons) {
  const std::string at = core::FormatRFC3339(core::Time::UTC(core::FakeClock::DefaultStart()).InLocal());
  const std::string clock = texts::formatClock(at);
  ASSERT_EQ(clock.size(), 5u);
  struct Case {
    observe::DownloadState state;
    int64_t done;
    int64_t total;
    const char* code;
    std::string want;
  };
  using enum observe::DownloadState;
  const Case cases[] = {
      {kDone, 67108864, 67108864, "", "fertig · f · 64.0 MB · " + clock},
      {kDone, 2048, 0, "", "fertig · f · 2.0 KB · " + clock},
      {kPaused, 1024, 4096, "", "pausiert · f · 1.0 KB von 4.0 KB · " + clock},
      {kCancelled, 1024, 0, "", "abgebrochen · f · 1.0 KB · " + clock},
      {kFailed, 0, 0, "http_404", "fehlgeschlagen · f · 0 B · " + clock + " · Datei auf dem Server nicht gefunden"},
      {kFailed, 10, 20, "http_stalled", "fehlgeschlagen · f · 10 B von 20 B · " + clock + " · Server antwortet nicht"},
      {kFailed, 0, 0, "dcc_stalled", "fehlgeschlagen · f · 0 B · " + clock + " · Server antwortet nicht"},
      {kFailed, 0, 0, "disk_full", "fehlgeschlagen · f · 0 B · " + clock + " · Festplatte voll"},
      {kFailed, 0, 0, "checksum_mismatch", "fehlgeschlagen · f · 0 B · " + clock + " · Prüfsumme falsch"},
      {kFailed, 0, 0, "xdcc_refused: You already requested that pack",
       "fehlgeschlagen · f · 0 B · " + clock + " · Bot hat abgelehnt: You already requested that pack"},
      {kFailed, 0, 0, "proxy_auth_failed: CONNECT tunnel failed, response 407",
       "fehlgeschlagen · f · 0 B · " + clock + " · Proxy lehnt die Anmeldung ab"},
      {kFailed, 0, 0, "proxy_required: a passive DCC offer needs a connection from the bot",
       "fehlgeschlagen · f · 0 B · " + clock + " · Nur über Proxy erlaubt, hier nicht möglich"},
      {kFailed, 0, 0, "weird_code 7", "fehlgeschlagen · f · 0 B · " + clock + " · weird_code 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    observe::RecentDownload d;
    d.Target = " f ";
    d.State = c.state;
    d.Downloaded = c.done;
    d.Total = c.total;
    d.EndedAt = at;
    d.Error = c.code;
    EXPECT_EQ(recentLine(d).text, c.want);
  }
  observe::RecentDownload bad;
  bad.EndedAt = "not a time";
  EXPECT_EQ(recentLine(bad).text, "fertig · 0 B") << "no target, no time";
}

TEST(PageLines, RecentListNewestFirst) {
  Snapshot s = Paired();
  s.RecentDownloads = {{2, "b", observe::DownloadState::kFailed, 0, 0, "", "http_404"},
                       {1, "a", observe::DownloadState::kDone, 1, 1, "", ""}};
  const PageLines p = pageLines(s, core::TimePoint{});
  ASSERT_EQ(p.recent.size(), 2u);
  EXPECT_EQ(p.recent[0].file, "b");
  EXPECT_EQ(p.recent[0].reason, "Datei auf dem Server nicht gefunden");
  EXPECT_EQ(p.recent[1].state, "fertig");
}

}  // namespace
}  // namespace loomcrest::view
