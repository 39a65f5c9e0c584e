// The settings dialog's switches that live outside client.json: start at
// login (an autostart entry) and notifications (desktop.json).
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace loomcrest::desktop {

// Whether the start-at-login entry exists.
bool AutostartEnabled();
// Writes the entry that starts program at login, or removes it.
core::Error SetAutostart(bool on, std::string_view program);

struct DesktopPrefs {
  bool Notifications = true;
};

// <per-user configuration directory>/loomcrest/desktop.json.
std::string DesktopPrefsPath();
// The stored switches; the defaults when the file is missing or unreadable.
DesktopPrefs LoadDesktopPrefs();
core::Error SaveDesktopPrefs(const DesktopPrefs& prefs);

}  // namespace loomcrest::desktop
