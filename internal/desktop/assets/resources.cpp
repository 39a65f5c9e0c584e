/*
 * Builds the window and tray icons from the compiled-in pictures. The application icon is put
 * together from ready PNG renders, while tray pictures are drawn from SVG at several sizes and
 * kept by name.
 */
#include "internal/desktop/assets/resources.h"

#include <map>
#include <string>

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace loomcrest::desktop::assets {
namespace {

QIcon RenderSquare(const QString& svg_path) {
  QSvgRenderer renderer(svg_path);
  QIcon icon;
  const QSizeF native = renderer.defaultSize();
  for (int side : {16, 22, 24, 32, 48, 64, 128}) {
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter painter(&pm);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the wide emblem's proportions, centred in the square.
    QSizeF fit = native.scaled(side, side, Qt::KeepAspectRatio);
    // A 2:1 picture in a 32 px square is fitted to 32 × 16 and drawn 8 px from the top.
    renderer.render(&painter, QRectF((side - fit.width()) / 2, (side - fit.height()) / 2, fit.width(), fit.height()));
    // Painting must end before the pixmap is copied into the icon.
    painter.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

QIcon AppIcon() {
  QIcon icon;
  for (int side : kAppIconSides) {
    icon.addFile(QStringLiteral(":/loomcrest/Icon-%1.png").arg(side), QSize(side, side));
  }
  return icon;
}

QIcon TrayPicture(std::string_view key) {
  // Never destroyed: pixmaps must not outlive the application object.
  static auto* cache = new std::map<std::string, QIcon, std::less<>>();
  // Unknown keys become "pending" before the lookup, so the cache never holds more than three
  // icons.
  std::string_view name = (key == "okay" || key == "fail") ? key : std::string_view("pending");
  if (auto it = cache->find(name); it != cache->end()) return it->second;
  QIcon icon = RenderSquare(QStringLiteral(":/loomcrest/tray-%1.svg")
                                .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))));
  cache->emplace(std::string(name), icon);
  return icon;
}

}  // namespace loomcrest::desktop::assets
