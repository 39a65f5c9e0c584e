#include "internal/desktop/download_events.h"

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/texts/words.h"

namespace loomcrest::desktop {
namespace {

using observe::DownloadState;

bool Runs(const observe::Snapshot& s, const std::string& target) {
  return s.ActiveDownload.has_value() && s.LastDownload == target && s.LastDownloadState == DownloadState::kRunning;
}

}  // namespace

std::optional<DownloadEvent> DownloadWatcher::Outcome(const observe::Snapshot& s) const {
  const std::string& t = *target_;
  if (s.LastDownload == t && s.LastDownloadState == DownloadState::kDone) {
    return DownloadEvent{DownloadEvent::Kind::finished, t, {}};
  }
  // The engine's error is the only one set while a download runs.
  const bool newError = !core::IsBlank(s.LastError) && s.LastError != errorAtStart_;
  const bool vanished = s.LastDownload == t && s.LastDownloadState == DownloadState::kRunning && !s.ActiveDownload;
  if (newError || vanished) {
    return DownloadEvent{DownloadEvent::Kind::failed, t, core::TrimSpace(s.LastError)};
  }
  return std::nullopt;
}

std::optional<DownloadEvent> DownloadWatcher::Next(const observe::Snapshot& s) {
  std::optional<DownloadEvent> ev;
  if (target_ && !reported_) {
    ev = Outcome(s);
    reported_ = ev.has_value();
  }
  // A failed download stays in the snapshot until the next lease clears it.
  if (target_ && !Runs(s, *target_)) target_.reset();
  if (!target_ && s.ActiveDownload && s.LastDownloadState == DownloadState::kRunning && !s.LastDownload.empty()) {
    target_ = s.LastDownload;
    errorAtStart_ = s.LastError;
    reported_ = false;
  }
  return ev;
}

NotificationText notificationText(const DownloadEvent& ev) {
  if (ev.kind == DownloadEvent::Kind::finished) return {std::string(texts::kDownloadFinishedTitle), ev.target};
  if (core::IsBlank(ev.code)) return {std::string(texts::kDownloadFailedTitle), ev.target};
  return {std::string(texts::kDownloadFailedTitle),
          fmt::format(texts::kFailedWithCode, ev.target, core::TrimSpace(ev.code))};
}

}  // namespace loomcrest::desktop
