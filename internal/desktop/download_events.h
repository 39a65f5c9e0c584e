// Finished and failed downloads, told apart from consecutive snapshots: the
// view sees only snapshots, taken every 250 ms.
#pragma once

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

// Follows one running download at a time. A download ends as finished when
// its state turns done; as failed when the last error changes while it runs,
// or when it disappears while still running. Pauses and cancellations are no
// events. Outcomes that begin and end
// between two snapshots are not seen.
class DownloadWatcher {
 public:
  std::optional<DownloadEvent> Next(const observe::Snapshot& s);

 private:
  std::optional<DownloadEvent> Outcome(const observe::Snapshot& s) const;

  std::optional<std::string> target_;  // the running download followed
  std::string errorAtStart_;           // LastError when it was first seen
  bool reported_ = false;              // its outcome was told already
};

struct NotificationText {
  std::string title;
  std::string body;
};
// "Download abgeschlossen" with the file name; "Download fehlgeschlagen" with
// the file name and the error code.
NotificationText notificationText(const DownloadEvent& ev);

}  // namespace loomcrest::desktop
