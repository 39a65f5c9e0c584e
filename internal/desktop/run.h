// The desktop shell: application, main window, tray icon and menu, and the
// 250 ms refresh; Run owns the main thread until the user quits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <QIcon>
#include <QWidget>

#include "internal/app/control.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/desktop/main_view.h"

class QApplication;
class QMenu;
class QSystemTrayIcon;

namespace loomcrest::desktop {

inline constexpr core::Duration kRefreshInterval = std::chrono::milliseconds(250);
inline constexpr std::string_view kWindowTitle = "loomcrest-client";
inline constexpr std::string_view kTrayMenuTitle = "loomcrest";

// Loads Qt's own German texts (standard buttons "Ja", "Nein", ...). False when
// qtbase_de.qm is not installed.
bool InstallGermanTranslations();

// Without a desktop icon theme Qt falls back to "hicolor", a theme of
// application icons. The style still asks it for each standard icon, and the
// first lookup parses the theme's whole index (6-10 ms at start) to find
// nothing. Restricting the search to the themes compiled in (none) keeps the
// style's own icons, which are what that lookup ends with.
void SkipFallbackIconTheme();

// The main window: a close request goes to the handler instead of closing.
class MainWindow : public QWidget {
 public:
  std::function<bool()> onClose;  // true: let the window close

 protected:
  void closeEvent(QCloseEvent* event) override;
};

struct ShellOptions {
  // Drives the refresh ticks and the action texts; RealClock() when null.
  std::shared_ptr<core::Clock> clock;
  // Whether to build the tray; the platform's answer when unset.
  std::optional<bool> trayAvailable;
  FolderChooser chooseFolder;
};

// Window, view, tray and refresh task for one service. Construct and use it
// on the UI thread with a QApplication in place.
class Shell {
 public:
  Shell(const core::ContextPtr& ctx, app::ServiceControlPtr service, ShellOptions options = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // "Fenster öffnen": shows the window and gives it the focus.
  void showWindow();
  // "Beenden": pauses the service, closes the window, ends the event loop.
  void quit();

  [[nodiscard]] MainWindow* window() const { return window_.get(); }
  [[nodiscard]] mainView* view() const { return view_.get(); }
  [[nodiscard]] QSystemTrayIcon* tray() const { return tray_.get(); }
  [[nodiscard]] QMenu* trayMenu() const { return menu_.get(); }
  [[nodiscard]] bool quitting() const { return quitting_; }

 private:
  bool handleClose();

  app::ServiceControlPtr service_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<mainView> view_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool quitting_ = false;
  std::function<void()> stopTicker_;
  std::jthread ticker_;
};

// Runs the shell for service until the user quits, then pauses the service.
// Creates the QApplication unless one exists. Always returns no error.
core::Error Run(const core::ContextPtr& ctx, const app::ServiceControlPtr& service, ShellOptions options = {});

}  // namespace loomcrest::desktop
