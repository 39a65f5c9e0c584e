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
inline constexpr std::array<int, 5> kAppIconSides = {16, 24, 32, 48, 64};

// The application icon in the sizes a window icon is mostly shown at (title
// bars, task bars); launchers take the installed icon files of the desktop
// entry, up to 512 px, and larger uses of the window icon scale the 64 px
// render. Every size of a window's icon is decoded and sent to the display
// before the window appears: the 1024 × 1024 picture alone cost a third of
// the start-up time and a 4 MB window property, a 256 px render 7-8 ms, a
// 128 px render still 4 ms.
QIcon AppIcon();
// The tray picture for "okay", "pending" or "fail" (anything else: "pending"),
// rendered to square pixmaps in the usual tray sizes. Cached; UI thread only.
QIcon TrayPicture(std::string_view key);

}  // namespace loomcrest::desktop::assets
