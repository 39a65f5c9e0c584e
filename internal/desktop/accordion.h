// A collapsible section with one item, the log's fold in the idle view.
#pragma once

#include <QString>
#include <QWidget>

class QToolButton;

namespace loomcrest::desktop {

// A collapsible section with one item: a header that folds its detail.
class Accordion : public QWidget {
 public:
  Accordion(const QString& title, QWidget* detail, QWidget* parent = nullptr);
  void setOpen(bool open);
  [[nodiscard]] bool isOpen() const;
  [[nodiscard]] QToolButton* header() const { return header_; }

 private:
  QToolButton* header_;
  QWidget* detail_;
};

}  // namespace loomcrest::desktop
