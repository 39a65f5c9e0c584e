// The pictures carried inside the program (compiled in as Qt resources).
#pragma once

#include <string_view>

#include <QIcon>
#include <QString>

namespace loomcrest::desktop::assets {

// Resource paths.
inline const QString kAppIconPath = QStringLiteral(":/loomcrest/Icon-1024.png");
inline const QString kMetadataIconPath = QStringLiteral(":/loomcrest/Icon-512.png");
inline const QString kEmblemPath = QStringLiteral(":/loomcrest/emblem.svg");

// The 1024 × 1024 application icon, with the 512 × 512 one as a smaller size.
QIcon AppIcon();
// The tray picture for "okay", "pending" or "fail" (anything else: "pending"),
// rendered to square pixmaps in the usual tray sizes. Cached; UI thread only.
QIcon TrayPicture(std::string_view key);

}  // namespace loomcrest::desktop::assets
