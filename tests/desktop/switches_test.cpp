// Qt-free parts of the desktop's notifications and start at login: telling
// finished from failed downloads, the autostart entry and desktop.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/version.h"
#include "internal/desktop/download_events.h"
#include "internal/desktop/platform.h"
#include "internal/desktop/switches.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::desktop {
namespace {

using observe::DownloadState;
using observe::Snapshot;
constexpr DownloadState kDone = DownloadState::kDone;
constexpr DownloadState kPaused = DownloadState::kPaused;
constexpr DownloadState kCancelled = DownloadState::kCancelled;

using observe::RecentDownload;
constexpr DownloadState kFailed = DownloadState::kFailed;

// A snapshot whose recent list holds ends, given oldest first.
Snapshot Ended(const std::vector<RecentDownload>& oldest_first) {
  Snapshot s;
  s.Paired = true;
  s.RecentDownloads.assign(oldest_first.rbegin(), oldest_first.rend());
  return s;
}

RecentDownload End(uint64_t seq, const std::string& target, DownloadState state, const std::string& code = "") {
  RecentDownload r;
  r.Seq = seq;
  r.Target = target;
  r.State = state;
  r.Error = code;
  return r;
}

std::string Describe(const std::optional<DownloadEvent>& ev) {
  if (!ev) return "-";
  return (ev->kind == DownloadEvent::Kind::finished ? "finished " : "failed ") + ev->target +
         (ev->code.empty() ? "" : " " + ev->code);
}

TEST(DownloadWatcher, ToldFromTheRecentList) {
  struct Case {
    const char* name;
    std::vector<Snapshot> steps;
    std::vector<std::string> want;  // one entry per step
  };
  const RecentDownload a = End(1, "a.mkv", kDone);
  const RecentDownload b = End(2, "b.iso", kFailed, "http_404");
  const RecentDownload d = End(3, "d.mkv", kPaused);
  const RecentDownload e = End(4, "e.mkv", kCancelled);
  const RecentDownload later = End(5, "c.iso", kFailed, "http_503");
  const Case cases[] = {
      {"finished", {Ended({}), Ended({a})}, {"-", "finished a.mkv"}},
      {"failed with its code", {Ended({a}), Ended({a, b})}, {"-", "failed b.iso http_404"}},
      {"paused and cancelled downloads are no events", {Ended({}), Ended({d, e})}, {"-", "-"}},
      {"what the first snapshot lists is history", {Ended({a, b}), Ended({a, b})}, {"-", "-"}},
      {"an entry that stays is told once", {Ended({}), Ended({a}), Ended({a})}, {"-", "finished a.mkv", "-"}},
      {"several ends at once: one per call, oldest first",
       {Ended({}), Ended({a, d, later}), Ended({a, d, later}), Ended({a, d, later})},
       {"-", "finished a.mkv", "failed c.iso http_503", "-"}},
  };
  for (const auto& c : cases) {
    DownloadWatcher w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(Describe(w.Next(c.steps[i])), c.want[i]) << c.name << ", step " << i;
    }
  }
}

TEST(NotificationText, GermanTitleFileAndCode) {
  NotificationText done = notificationText({DownloadEvent::Kind::finished, "Demo/film.mkv", ""});
  EXPECT_EQ(done.title, "Download abgeschlossen");
  EXPECT_EQ(done.body, "Demo/film.mkv");
  NotificationText failed = notificationText({DownloadEvent::Kind::failed, "film.mkv", "http_404"});
  EXPECT_EQ(failed.title, "Download fehlgeschlagen");
  EXPECT_EQ(failed.body, "film.mkv\nFehlercode: http_404");
  EXPECT_EQ(notificationText({DownloadEvent::Kind::failed, "film.mkv", " "}).body, "film.mkv");
}

TEST(AutostartEntry, ExecQuotesTheProgramPath) {
  struct Case {
    const char* program;
    const char* exec;  // nullptr: rejected
  };
  const Case cases[] = {
      {"/usr/bin/loomcrest-gui", R"(Exec="/usr/bin/loomcrest-gui")"},
      {"/opt/loom crest/gui", R"(Exec="/opt/loom crest/gui")"},
      {R"(/tmp/a"b$c`d)", R"(Exec="/tmp/a\\"b\\$c\\`d")"},
      {R"(/tmp/back\slash)", R"(Exec="/tmp/back\\\\slash")"},
      {"/tmp/100%", R"(Exec="/tmp/100%%")"},
      {"/tmp/new\nline", nullptr},
  };
  for (const auto& c : cases) {
    auto entry = platform::AutostartEntry(c.program);
    if (c.exec == nullptr) {
      EXPECT_FALSE(entry.has_value()) << c.program;
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << c.program;
    EXPECT_NE(entry->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *entry;
    EXPECT_EQ(entry->rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << *entry;
  }
}

class SwitchesTest : public testing::IsolatedHomeTest {};

TEST_F(SwitchesTest, AutostartEntryFollowsXdgConfigHome) {
  const auto entry = config_home_ / "autostart" / (std::string(core::kAppID) + ".desktop");
  EXPECT_FALSE(AutostartEnabled());
  ASSERT_TRUE(SetAutostart(true, "/usr/bin/loomcrest-gui").IsNil());
  EXPECT_TRUE(AutostartEnabled());
  EXPECT_NE(testing::ReadFile(entry).find("\nExec=\"/usr/bin/loomcrest-gui\"\n"), std::string::npos);
  ASSERT_TRUE(SetAutostart(false, "").IsNil());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(SetAutostart(false, "").IsNil()) << "removing a missing entry is fine";

  // Without XDG_CONFIG_HOME (or with a relative one) the entry goes to ~/.config.
  env_.Set("XDG_CONFIG_HOME", "relative/dir");
  ASSERT_TRUE(SetAutostart(true, "/usr/bin/loomcrest-gui").IsNil());
  EXPECT_TRUE(std::filesystem::exists(home_ / ".config" / "autostart" / (std::string(core::kAppID) + ".desktop")));
}

TEST_F(SwitchesTest, PrefsFileDefaultsAndRoundTrip) {
  EXPECT_TRUE(LoadDesktopPrefs().Notifications) << "on by default";
  const std::filesystem::path file = config_home_ / "loomcrest" / "desktop.json";
  EXPECT_EQ(DesktopPrefsPath(), file.string());
  ASSERT_TRUE(SaveDesktopPrefs(DesktopPrefs{.Notifications = false}).IsNil());
  EXPECT_EQ(testing::ReadFile(file), "{\n  \"notifications\": false\n}\n");
  EXPECT_FALSE(LoadDesktopPrefs().Notifications);
  for (const char* broken : {"{", "[]", R"({"notifications": "no"})"}) {
    testing::WriteFile(file, broken);
    EXPECT_TRUE(LoadDesktopPrefs().Notifications) << broken;
  }
  EXPECT_FALSE(std::filesystem::exists(config_home_ / "loomcrest" / "client.json")) << "client.json stays untouched";
}

}  // namespace
}  // namespace loomcrest::desktop
