// The pictures carried inside the program (compiled in as Qt resources).
#pragma once

#include <array>
#include <string_view>

#include <QIcon>
#include <QString>

namespace loomcrest::desktop::assets {

// Resource paths.
inline const QString kAppIconPath = QStringLiteral(":/loomcrest/Icon-1024.png");
inline const QString kMetadataIconPath = QStringLiteral(":/loomcrest/Icon-512.png");
inline const QString kEmblemPath = QStringLiteral(":/loomcrest/emblem.svg");

// The sides of the renders of the application icon that go into AppIcon,
// carried as ":/loomcrest/Icon-<side>.png".
inline constexpr std::array<int, 7> kAppIconSides = {16, 24, 32, 48, 64, 128, 256};

// The application icon in the sizes a window icon is shown at. Every size of
// a window's icon is decoded and sent to the display at start, so the
// 1024 × 1024 picture is not among them: it alone cost a third of the
// window's start-up time and a 4 MB window property.
QIcon AppIcon();
// The tray picture for "okay", "pending" or "fail" (anything else: "pending"),
// rendered to square pixmaps in the usual tray sizes. Cached; UI thread only.
QIcon TrayPicture(std::string_view key);

}  // namespace loomcrest::desktop::assets
