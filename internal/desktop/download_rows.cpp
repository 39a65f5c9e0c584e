/*
 * Keeps one box of widgets per running download and reuses the boxes between calls. Show first
 * matches the number of boxes to the data, then fills them by position, so a box belongs to a
 * place in the list and not to a certain download.
 */
#include "internal/desktop/download_rows.h"

#include <QFont>

#include "internal/desktop/widgets.h"

namespace loomcrest::desktop {

namespace {
constexpr int kRowProgressSteps = 1000;  // the page's per mille
}  // namespace

DownloadRows::DownloadRows(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  hide();
}

void DownloadRows::Show(const std::vector<view::DownloadLines>& rows) {
  while (rows_.size() > rows.size()) {
    // Deleting the box also deletes its labels and bar and takes it out of the layout.
    delete rows_.back().box;
    rows_.pop_back();
  }
  while (rows_.size() < rows.size()) {
    row r{new QWidget(this), PlainLabel(), new QProgressBar, PlainLabel()};
    auto* box = new QVBoxLayout(r.box);
    box->setContentsMargins(0, 6, 0, 0);
    r.file->setWordWrap(true);
    r.bar->setRange(0, kRowProgressSteps);
    QFont small = r.rate->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    r.rate->setFont(small);
    box->addWidget(r.file);
    box->addWidget(r.bar);
    box->addWidget(r.rate);
    layout_->addWidget(r.box);
    rows_.push_back(r);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const view::DownloadLines& d = rows[i];
    const row& r = rows_[i];
    r.file->setText(Q(d.file));
    // An unknown size has no progress value and leaves the bar at 0.
    r.bar->setValue(d.progress.value_or(0));
    r.bar->setTextVisible(d.progress.has_value());  // no "0%" while the size is unknown
    r.rate->setText(Q(d.facts));
  }
  setVisible(!rows.empty());
}

}  // namespace loomcrest::desktop
