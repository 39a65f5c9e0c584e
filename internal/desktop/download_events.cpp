#include "internal/desktop/download_events.h"

#include "internal/core/format.h"

namespace loomcrest::desktop {
namespace {

constexpr std::string_view kFinished = observe::kDownloadDone;

// Waiting in the source's queue counts as running.
bool Runs(const observe::Snapshot& s, const std::string& target) {
  return s.ActiveDownload.has_value() && s.LastDownload == target && observe::DownloadUnderway(s.LastDownloadStatus);
}

}  // namespace

std::optional<DownloadEvent> DownloadWatcher::Outcome(const observe::Snapshot& s) const {
  const std::string& t = *target_;
  if (s.LastDownload == t && s.LastDownloadStatus == kFinished) {
    return DownloadEvent{DownloadEvent::Kind::finished, t, {}};
  }
  // The engine's error is the only one set while a download runs.
  const bool newError = !core::IsBlank(s.LastError) && s.LastError != errorAtStart_;
  const bool vanished = s.LastDownload == t && observe::DownloadUnderway(s.LastDownloadStatus) && !s.ActiveDownload;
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
  if (!target_ && s.ActiveDownload && observe::DownloadUnderway(s.LastDownloadStatus) && !s.LastDownload.empty()) {
    target_ = s.LastDownload;
    errorAtStart_ = s.LastError;
    reported_ = false;
  }
  return ev;
}

}  // namespace loomcrest::desktop
