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
constexpr DownloadState kRunning = DownloadState::kRunning;
constexpr DownloadState kDone = DownloadState::kDone;
constexpr DownloadState kPaused = DownloadState::kPaused;
constexpr DownloadState kCancelled = DownloadState::kCancelled;

// One snapshot of a step: the last download with its state, whether it is
// still the active one, and the last error.
Snapshot Step(const std::string& target, DownloadState state, bool active, const std::string& error = "") {
  Snapshot s;
  s.Paired = true;
  s.Running = true;
  s.LastDownload = target;
  s.LastDownloadState = state;
  s.LastError = error;
  if (active) s.ActiveDownload = observe::DownloadSnapshot{.Target = target};
  return s;
}

std::string Describe(const std::optional<DownloadEvent>& ev) {
  if (!ev) return "-";
  return (ev->kind == DownloadEvent::Kind::finished ? "finished " : "failed ") + ev->target +
         (ev->code.empty() ? "" : " " + ev->code);
}

TEST(DownloadWatcher, ToldFromSnapshotSequences) {
  struct Case {
    const char* name;
    std::vector<Snapshot> steps;
    std::vector<std::string> want;  // one entry per step
  };
  const Case cases[] = {
      {"finished", {Step("a.mkv", kRunning, true), Step("a.mkv", kDone, false)}, {"-", "finished a.mkv"}},
      {"engine error while the job is still leased, cleared later: one event",
       {Step("b.iso", kRunning, true, "old"), Step("b.iso", kRunning, true, " http_404 "),
        Step("b.iso", kRunning, false, " http_404 ")},
       {"-", "failed b.iso http_404", "-"}},
      {"same error text as the failure before: seen when the job is cleared",
       {Step("c.iso", kRunning, true, "http_503"), Step("c.iso", kRunning, false, "http_503")},
       {"-", "failed c.iso http_503"}},
      {"paused and cancelled downloads are no events",
       {Step("d.mkv", kRunning, true), Step("d.mkv", kPaused, false), Step("e.mkv", kRunning, true),
        Step("e.mkv", kCancelled, false)},
       {"-", "-", "-", "-"}},
      {"an outcome from before the first snapshot is not told",
       {Step("old.mkv", kDone, false), Step("old.mkv", kDone, false)},
       {"-", "-"}},
      {"the next download started within one tick: no guess, the new one is followed",
       {Step("f.mkv", kRunning, true), Step("g.mkv", kRunning, true), Step("g.mkv", kDone, false)},
       {"-", "-", "finished g.mkv"}},
      {"a finished download that stays in the snapshot is told once",
       {Step("h.mkv", kRunning, true), Step("h.mkv", kDone, false), Step("h.mkv", kDone, false)},
       {"-", "finished h.mkv", "-"}},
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
