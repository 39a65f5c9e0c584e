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
// theme has none. Outside a desktop session the theme is "hicolor", which
// holds application icons only: the lookup would find nothing and its first
// use costs start-up time.
inline QIcon ThemeIcon(const char* name, QStyle::StandardPixmap fallback) {
  QIcon standard = QApplication::style()->standardIcon(fallback);
  const QString theme = QIcon::themeName();
  if (theme.isEmpty() || theme == QLatin1String("hicolor")) return standard;
  return QIcon::fromTheme(QString::fromLatin1(name), standard);
}

}  // namespace loomcrest::desktop
