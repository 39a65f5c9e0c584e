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
inline constexpr std::array<int, 6> kAppIconSides = {16, 24, 32, 48, 64, 128};

// The application icon in the sizes a window icon is shown at (title bars,
// task bars and window switchers stay within 128 px). Every size of a
// window's icon is decoded and sent to the display before the window
// appears: the 1024 × 1024 picture alone cost a third of the start-up time
// and a 4 MB window property, a 256 px render still 7-8 ms.
QIcon AppIcon();
// The tray picture for "okay", "pending" or "fail" (anything else: "pending"),
// rendered to square pixmaps in the usual tray sizes. Cached; UI thread only.
QIcon TrayPicture(std::string_view key);

}  // namespace loomcrest::desktop::assets
