// Small widget helpers shared by the window, the tray and the dialogs.
#pragma once

#include <string_view>

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QStyle>

namespace loomcrest::desktop {

// UTF-8 text (the text table, values from the core) as a QString.
inline QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A label that shows its text literally: names, paths and messages from the
// service or a peer never render as markup (nor load images).
inline QLabel* PlainLabel(const QString& text = QString()) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The desktop theme's icon by name, or the style's standard icon when the
// theme has none (outside a desktop session, see SkipFallbackIconTheme).
inline QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
  return QIcon::fromTheme(QString::fromLatin1(name), QApplication::style()->standardIcon(fallback));
}

}  // namespace loomcrest::desktop
