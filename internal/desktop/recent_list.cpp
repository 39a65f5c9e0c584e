/*
 * Keeps a copy of the recent downloads beside the list widget, row i for entry i, so that Show can
 * skip unchanged snapshots and Activate can turn a clicked row back into its target.
 */
#include "internal/desktop/recent_list.h"

#include <QVBoxLayout>

#include "internal/desktop/widgets.h"
#include "internal/texts/words.h"
#include "internal/view/lines.h"

namespace loomcrest::desktop {

namespace {
constexpr int kVisibleLines = 5;  // the list scrolls beyond these
}  // namespace

RecentList::RecentList(OpenFunc open, QWidget* parent)
    : QWidget(parent), open_(std::move(open)), title_(PlainLabel(Q(texts::kRecentTitle))), list_(new QListWidget) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 6, 0, 0);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideMiddle);
  // Five lines plus both frame edges and 8 pixels: with a line spacing of 16 and a frame width of
  // 1 that is 80 + 2 + 8 = 90.
  list_->setMaximumHeight(list_->fontMetrics().lineSpacing() * kVisibleLines + 2 * list_->frameWidth() + 8);
  box->addWidget(title_);
  box->addWidget(list_);
  QObject::connect(list_, &QListWidget::itemDoubleClicked,
                   [this](QListWidgetItem* item) { Activate(list_->row(item)); });
  hide();
}

void RecentList::Show(const std::vector<observe::RecentDownload>& recent) {
  if (recent == shown_) return;
  shown_ = recent;
  list_->clear();
  for (const observe::RecentDownload& d : recent) {
    const view::RecentLine line = view::recentLine(d);
    // Passing list_ as the parent appends the item, and the list then owns it.
    auto* item = new QListWidgetItem(Q(line.text), list_);
    item->setToolTip(Q(line.text));
  }
  setVisible(!recent.empty());
}

void RecentList::Activate(int i) {
  // An index without a row, such as -1, and an empty open_ are ignored.
  if (i < 0 || static_cast<size_t>(i) >= shown_.size() || !open_) return;
  open_(shown_[static_cast<size_t>(i)].Target);
}

}  // namespace loomcrest::desktop
