// The window's list of downloads that ended in this run, newest first: state
// word, name, size, time and a failure's reason, one line each. A double
// click on a line asks for that download's folder. Hidden while empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QLabel>
#include <QListWidget>
#include <QWidget>

#include "internal/observe/state.h"

namespace loomcrest::desktop {

class RecentList final : public QWidget {
 public:
  // Called with the target (relative to the download folder) of a line.
  using OpenFunc = std::function<void(const std::string& target)>;

  explicit RecentList(OpenFunc open, QWidget* parent = nullptr);
  // Shows the snapshot's recent downloads; the lines are rebuilt only when
  // they changed, so a selection survives the refreshes.
  void Show(const std::vector<observe::RecentDownload>& recent);
  [[nodiscard]] int Count() const { return list_->count(); }
  [[nodiscard]] QString Line(int i) const { return list_->item(i)->text(); }
  // As a double click on line i.
  void Activate(int i);

 private:
  OpenFunc open_;
  QLabel* title_;
  QListWidget* list_;
  std::vector<observe::RecentDownload> shown_;
};

}  // namespace loomcrest::desktop
