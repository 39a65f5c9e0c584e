// The window's list of running downloads while several run: one uniform row
// each, in start order, with name, bar, amount, speed and time left. Empty and
// hidden while one download runs (that one has the big bar above).
#pragma once

#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include "internal/view/lines.h"

namespace loomcrest::desktop {

class DownloadRows final : public QWidget {
 public:
  explicit DownloadRows(QWidget* parent = nullptr);
  // Shows rows (the page's lines of each download), adding or dropping rows as needed.
  void Show(const std::vector<view::DownloadLines>& rows);
  [[nodiscard]] int Count() const { return static_cast<int>(rows_.size()); }
  // The name, bar and facts line of row i, for tests.
  [[nodiscard]] QString File(int i) const { return rows_.at(static_cast<size_t>(i)).file->text(); }
  [[nodiscard]] QString Rate(int i) const { return rows_.at(static_cast<size_t>(i)).rate->text(); }
  [[nodiscard]] int Progress(int i) const { return rows_.at(static_cast<size_t>(i)).bar->value(); }

 private:
  struct row {
    QWidget* box;
    QLabel* file;
    QProgressBar* bar;
    QLabel* rate;  // amount, speed and time left
  };
  QVBoxLayout* layout_;
  std::vector<row> rows_;
};

}  // namespace loomcrest::desktop
