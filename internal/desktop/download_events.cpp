/*
 * Finds ended downloads by walking each snapshot's recent list past the last sequence number
 * looked at, and words them as notifications.
 */
#include "internal/desktop/download_events.h"

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/texts/words.h"

namespace loomcrest::desktop {
std::optional<DownloadEvent> DownloadWatcher::Next(const observe::Snapshot& s) {
  const auto& recent = s.RecentDownloads;  // newest first
  if (!seen_) {
    // An empty first list counts as 0, so later entries with a higher Seq are new.
    seen_ = recent.empty() ? 0 : recent.front().Seq;
    return std::nullopt;
  }
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (it->Seq <= *seen_) continue;
    // Moves on before the state is judged, so entries of other states are passed over for good.
    // With 5 and 6 both done, this call returns 5 and the next one 6.
    seen_ = it->Seq;
    if (it->State == observe::DownloadState::kDone) return DownloadEvent{DownloadEvent::Kind::finished, it->Target, {}};
    if (it->State == observe::DownloadState::kFailed) {
      return DownloadEvent{DownloadEvent::Kind::failed, it->Target, it->Error};
    }
  }
  return std::nullopt;
}

NotificationText notificationText(const DownloadEvent& ev) {
  if (ev.kind == DownloadEvent::Kind::finished) return {std::string(texts::kDownloadFinishedTitle), ev.target};
  if (core::IsBlank(ev.code)) return {std::string(texts::kDownloadFailedTitle), ev.target};
  return {std::string(texts::kDownloadFailedTitle),
          fmt::format(texts::kFailedWithCode, ev.target, core::TrimSpace(ev.code))};
}

}  // namespace loomcrest::desktop
