// The main window's content: header with name and actions, a centre showing
// the pairing card, the idle view with the log or the download view, and a
// status bar. Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <QIcon>
#include <QObject>
#include <QWidget>

#include "internal/app/control.h"
#include "internal/core/clock.h"
#include "internal/core/error.h"
#include "internal/desktop/accordion.h"
#include "internal/desktop/download_events.h"
#include "internal/desktop/download_rows.h"
#include "internal/desktop/recent_list.h"
#include "internal/desktop/switches.h"
#include "internal/desktop/ui_post.h"
#include "internal/observe/state.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QGroupBox;
class QStackedLayout;
class QSystemTrayIcon;
class QMessageBox;
class QDialog;

namespace loomcrest::desktop {

// The main content installed in the centre; -1 only before the first one.
enum class uiState : int { none = -1, pairing = 0, idle = 1, downloading = 2 };

// Picks a folder for the settings dialog: the chosen path, nullopt when the
// user cancelled, or an error.
using FolderChooser =
    std::function<core::Result<std::optional<std::string>>(QWidget* parent, const std::string& current)>;

struct ViewOptions {
  // Drives the 4-second action texts; RealClock() when null.
  std::shared_ptr<core::Clock> clock;
  // The folder chooser of "Ordner wählen"; a native folder dialog when empty.
  FolderChooser chooseFolder;
  // The program the start-at-login entry starts; the running one when empty.
  std::string program;
};

// Shows a tray notification: the shell's tray in the program, a fake in tests.
using NotifyFunc = std::function<void(const std::string& title, const std::string& body)>;

inline constexpr core::Duration kActionTextDuration = std::chrono::seconds(4);

class mainView {
 public:
  mainView(QWidget* window, app::ServiceControlPtr service, ViewOptions options = {});
  ~mainView();
  mainView(const mainView&) = delete;
  mainView& operator=(const mainView&) = delete;

  // Brings everything up to date from a new snapshot.
  void refresh();
  void refreshTitle(const observe::Snapshot& s);
  void refreshLogs(const observe::Snapshot& s);
  void refreshActions(const observe::Snapshot& s);
  void refreshPairingView(const observe::Snapshot& s);
  void refreshDownloadView(const observe::Snapshot& s);
  // Sets the tray icon when its key changed; nothing without a tray.
  void refreshTray(const observe::Snapshot& s);

  QWidget* buildIdleView(const observe::Snapshot& s);
  QWidget* buildDownloadingView(const observe::Snapshot& s);
  QWidget* buildPairingView();
  void setMainContent(QWidget* content);
  static uiState deriveUIState(const observe::Snapshot& s);

  void startOrResume();
  void stopOrPause();
  // Asks with the standard yes/no buttons; yes starts a new pairing.
  void confirmRePair(QWidget* window);
  // Opens the modal settings dialog on window and returns at once.
  void openSettingsDialog(QWidget* window);
  void copyPairingCode();
  void openPairingPage();
  // Shows text in the status bar for 4 s instead of the status line.
  void setActionText(std::string_view text);
  // "Download-Ordner öffnen": the download folder in the file manager.
  void openDownloadFolder();
  // A line of the recent list: the folder of that download (target is relative
  // to the download folder), or the download folder when that one is gone.
  void openRecentFolder(const std::string& target);
  // A click on the last notification: a finished download opens the folder.
  void notificationClicked();

  // Posts fn to the UI thread (safe from any thread while the view lives).
  [[nodiscard]] const std::shared_ptr<UiPoster>& poster() const { return poster_; }
  [[nodiscard]] const app::ServiceControlPtr& service() const { return service_; }

  QWidget* root = nullptr;
  QSystemTrayIcon* trayApp = nullptr;
  std::string lastTrayIcon;
  QLabel* titleLabel = nullptr;
  QLabel* statusBar = nullptr;
  QPushButton* primaryAction = nullptr;
  QPushButton* secondaryAction = nullptr;
  QPushButton* settingsAction = nullptr;
  QPushButton* repairPairingAction = nullptr;
  QPushButton* openFolderAction = nullptr;
  QWidget* contentHolder = nullptr;
  QLabel* pairCode = nullptr;
  QLabel* pairExpiry = nullptr;
  QGroupBox* pairingCard = nullptr;
  QLabel* idleMessage = nullptr;
  QPlainTextEdit* logEntry = nullptr;
  Accordion* logAccordion = nullptr;
  QProgressBar* progressBar = nullptr;
  QLabel* fileLabel = nullptr;
  DownloadRows* moreDownloads = nullptr;  // every download, while several run
  RecentList* recentList = nullptr;       // what ended in this run
  std::string overrideStatus;
  uiState lastState = uiState::none;
  std::string lastLogsKey;

  QPushButton* copyCodeButton = nullptr;
  QPushButton* openPageButton = nullptr;
  // How often the tray icon was set (it is set only on a change of key).
  int trayIconUpdates = 0;
  // Set by the shell when there is a tray; no notifications without it.
  NotifyFunc notify;

 private:
  // Construction steps, in this order.
  QWidget* buildHeader();
  QWidget* buildCentre();
  QWidget* buildStatusBar();
  void buildPairingCard();
  void buildIdleParts();
  void buildDownloadParts();
  void connectActions();

  observe::Snapshot snapshot();
  void runSave(std::string path, const core::Error& switchesErr);
  // Writes or removes the autostart entry and stores the notification switch.
  core::Error applySwitches(bool autostart, bool notifications);
  void notifyDownloadEvent(const observe::Snapshot& s);
  // Opens dir in the file manager and says so in the status bar.
  void openFolder(const std::string& dir);

  QWidget* window_;
  app::ServiceControlPtr service_;
  std::shared_ptr<core::Clock> clock_;
  FolderChooser chooseFolder_;
  std::string program_;
  DesktopPrefs prefs_ = LoadDesktopPrefs();
  DownloadWatcher watcher_;
  bool lastNotificationFinished_ = false;
  QObject uiContext_;  // target of posted calls; lives on the UI thread
  std::shared_ptr<UiPoster> poster_;
  QStackedLayout* contentLayout_ = nullptr;
  QWidget* stash_ = nullptr;  // hidden parent of persistent widgets not shown
  QWidget* currentContent_ = nullptr;
  uint64_t nextTimerID_ = 0;
  std::map<uint64_t, std::unique_ptr<core::Timer>> actionTimers_;
  struct SaveTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<SaveTask> saveTasks_;
};

// Builds the view (with one refresh) for window and service.
std::unique_ptr<mainView> newMainView(QWidget* window, app::ServiceControlPtr service, ViewOptions options = {});

// The tray picture key ("okay", "pending", "fail") and picture for a snapshot.
std::pair<std::string, QIcon> trayIconForSnapshot(const observe::Snapshot& s);

// Rich text of the pairing code: bold monospace, HTML-escaped.
QString pairCodeRichText(std::string_view code);

}  // namespace loomcrest::desktop
