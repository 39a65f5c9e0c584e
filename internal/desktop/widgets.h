// Small widget helpers shared by the window, the tray and the dialogs.
#pragma once

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QStyle>

namespace loomcrest::desktop {

// A label that shows its text literally: names, paths and messages from the
// service or a peer never render as markup (nor load images).
inline QLabel* PlainLabel(const QString& text = QString()) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The desktop theme's icon by name, or the style's standard icon when the
// theme has none (there is no theme outside a desktop session).
inline QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
  return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

}  // namespace loomcrest::desktop
