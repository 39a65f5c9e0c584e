/*
 * Keeps two desktop switches on disk: start at login is the mere presence of an autostart entry,
 * notifications a boolean in a small JSON file. Nothing is cached, so a call works out its path
 * and goes to the file system again. Both kinds of write end in WriteReplacing, which creates the
 * parent folder before the file.
 */
#include "internal/desktop/switches.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/core/file.h"
#include "internal/core/path.h"
#include "internal/desktop/platform.h"

namespace loomcrest::desktop {
namespace {

// Writes content to path through a temporary file, creating the folder first.
core::Error WriteReplacing(const std::string& path, const std::string& content) {
  if (core::Error err = core::MkdirAll(core::path::Dir(path))) return err;
  return core::WriteFileAtomic(path, content, 0644);
}

}  // namespace

bool AutostartEnabled() {
  auto path = platform::AutostartPath();
  std::error_code ec;
  // An unknown path or a failed lookup reads as off; the error_code overload keeps exists from
  // throwing.
  return path && std::filesystem::exists(*path, ec);
}

core::Error SetAutostart(bool on, std::string_view program) {
  auto path = platform::AutostartPath();
  if (!path) return path.error();
  if (!on) {
    std::error_code ec;
    // Removing a missing file sets no error, so switching off twice succeeds.
    std::filesystem::remove(*path, ec);
    return ec ? core::Errorf("remove {}: {}", *path, ec.message()) : core::Error();
  }
  auto entry = platform::AutostartEntry(program);
  if (!entry) return entry.error();
  return WriteReplacing(*path, *entry);
}

std::string DesktopPrefsPath() {
  auto dir = config::UserConfigDir();
  if (!dir || dir->empty()) return "./desktop.json";
  return core::path::Join({*dir, "loomcrest", "desktop.json"});
}

DesktopPrefs LoadDesktopPrefs() {
  DesktopPrefs prefs;
  auto text = core::ReadWholeFile(DesktopPrefsPath());
  if (!text) return prefs;
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // defaults stay.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_object() && doc.contains("notifications") && doc["notifications"].is_boolean()) {
    prefs.Notifications = doc["notifications"].get<bool>();
  }
  return prefs;
}

core::Error SaveDesktopPrefs(const DesktopPrefs& prefs) {
  nlohmann::ordered_json doc{{"notifications", prefs.Notifications}};
  return WriteReplacing(DesktopPrefsPath(), doc.dump(2) + "\n");
}

}  // namespace loomcrest::desktop
