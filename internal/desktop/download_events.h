// Finished and failed downloads, told apart from consecutive snapshots: the
// view sees only snapshots, taken every 250 ms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/observe/state.h"

namespace loomcrest::desktop {

struct DownloadEvent {
  enum class Kind { finished, failed };
  Kind kind = Kind::finished;
  std::string target;
  std::string code;  // the error code of a failure; may be empty
};

// Tells the downloads that ended, from the snapshots' recent list: a done
// one as finished, a failed one as failed with its code; pauses and
// cancellations are no events. What the first snapshot lists is history.
// Several ends between two snapshots come out one per call, oldest first.
class DownloadWatcher {
 public:
  std::optional<DownloadEvent> Next(const observe::Snapshot& s);

 private:
  std::optional<uint64_t> seen_;  // the newest entry looked at; none before the first snapshot
};

struct NotificationText {
  std::string title;
  std::string body;
};
// "Download abgeschlossen" with the file name; "Download fehlgeschlagen" with
// the file name and the error code.
NotificationText notificationText(const DownloadEvent& ev);

}  // namespace loomcrest::desktop
