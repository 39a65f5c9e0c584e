/*
 * Folds a detail widget under a checkable header button. The button's checked state is the only
 * record of open or closed; clicks and direct calls both end in setOpen.
 */
#include "internal/desktop/accordion.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace loomcrest::desktop {

Accordion::Accordion(const QString& title, QWidget* detail, QWidget* parent)
    : QWidget(parent), header_(new QToolButton), detail_(detail) {
  header_->setText(title);
  header_->setCheckable(true);
  header_->setAutoRaise(true);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(header_);
  layout->addWidget(detail_, 1);
  layout->addStretch(0);
  QObject::connect(header_, &QToolButton::toggled, this, [this](bool open) { setOpen(open); });
  setOpen(false);
}

void Accordion::setOpen(bool open) {
  // setChecked emits toggled, which calls setOpen again; that inner call finds the state equal, so
  // the recursion ends there.
  if (header_->isChecked() != open) header_->setChecked(open);
  header_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  detail_->setVisible(open);
}

bool Accordion::isOpen() const { return header_->isChecked(); }

}  // namespace loomcrest::desktop
