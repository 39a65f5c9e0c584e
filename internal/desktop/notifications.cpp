// The download folder action and the tray notifications of the main view.
#include <filesystem>
#include <system_error>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/desktop/main_view.h"
#include "internal/texts/words.h"

namespace loomcrest::desktop {

void mainView::openDownloadFolder() {
  const std::string dir = service_ ? core::TrimSpace(service_->DownloadDir()) : std::string();
  // The worker creates the folder with its first download; open it before that too.
  if (dir.empty() || core::MkdirAll(dir)) {
    setActionText(texts::kDownloadFolderFailed);
    return;
  }
  openFolder(dir);
}

void mainView::openRecentFolder(const std::string& target) {
  const std::string dir = service_ ? core::TrimSpace(service_->DownloadDir()) : std::string();
  std::filesystem::path sub = std::filesystem::path(core::TrimSpace(target)).parent_path().lexically_normal();
  // Only a folder inside the download folder; a target that would lead out of it opens the folder itself.
  const bool inside = !sub.empty() && sub.is_relative() && *sub.begin() != "..";
  std::error_code ec;
  if (dir.empty() || !inside || !std::filesystem::is_directory(std::filesystem::path(dir) / sub, ec)) {
    openDownloadFolder();
    return;
  }
  openFolder((std::filesystem::path(dir) / sub).string());
}

void mainView::openFolder(const std::string& dir) {
  const QString absolute = QFileInfo(QString::fromStdString(dir)).absoluteFilePath();
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(absolute))) {
    setActionText(texts::kDownloadFolderFailed);
    return;
  }
  setActionText(texts::kDownloadFolderOpened);
}

void mainView::notificationClicked() {
  if (lastNotificationFinished_) openDownloadFolder();
}

void mainView::notifyDownloadEvent(const observe::Snapshot& s) {
  // The watcher sees every snapshot, so switching notifications on later
  // does not report old outcomes.
  std::optional<DownloadEvent> ev = watcher_.Next(s);
  if (!ev || !prefs_.Notifications || !notify) return;
  lastNotificationFinished_ = ev->kind == DownloadEvent::Kind::finished;
  NotificationText text = notificationText(*ev);
  notify(text.title, text.body);
}

core::Error mainView::applySwitches(bool autostart, bool notifications) {
  std::string program = program_.empty() ? QCoreApplication::applicationFilePath().toStdString() : program_;
  core::Error err = SetAutostart(autostart, program);
  if (notifications != prefs_.Notifications) {
    prefs_.Notifications = notifications;
    core::Error saved = SaveDesktopPrefs(prefs_);
    if (!err) err = saved;
  }
  return err;
}

}  // namespace loomcrest::desktop
