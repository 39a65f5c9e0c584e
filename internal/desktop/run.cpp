/*
 * Ties the service, the main view, the window and the tray together and runs the Qt event loop
 * around them. Run prepares the application and then builds a Shell, whose constructor starts the
 * service and a ticker thread. That thread touches no widget itself; it posts refresh calls
 * through the view's poster to the UI thread. A close request goes through handleClose, which
 * hides the window while there is a tray, so quitting_ has to be set before a close that is meant
 * to go through.
 */
#include "internal/desktop/run.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLibraryInfo>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include "internal/core/ready.h"
#include "internal/desktop/assets/resources.h"
#include "internal/desktop/widgets.h"
#include "internal/texts/words.h"

namespace loomcrest::desktop {

using namespace Qt::StringLiterals;

bool InstallGermanTranslations() {
  static QTranslator* installed = nullptr;
  if (installed != nullptr) return true;
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  // Only a successful load is remembered, so after a failure the next call tries again.
  installed = translator;
  return true;
}

void SkipFallbackIconTheme() {
  if (QIcon::themeName() == QLatin1String("hicolor")) QIcon::setThemeSearchPaths({QStringLiteral(":/icons")});
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Without a handler the window closes normally. When the handler answers false the event is
  // ignored, and what happens to the window is up to the handler.
  if (onClose && !onClose()) {
    event->ignore();
    return;
  }
  event->accept();
}

Shell::Shell(const core::ContextPtr& ctx, app::ServiceControlPtr service, ShellOptions options)
    : service_(std::move(service)), window_(std::make_unique<MainWindow>()) {
  std::shared_ptr<core::Clock> clock = options.clock ? options.clock : core::RealClock();

  window_->setWindowTitle(QString::fromUtf8(kWindowTitle.data(), kWindowTitle.size()));
  window_->resize(700, 420);
  // The empty last option leaves the program path unset, so applySwitches writes the running
  // executable into the autostart entry.
  view_ = newMainView(window_.get(), service_, ViewOptions{clock, std::move(options.chooseFolder), {}});
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_->root);
  window_->onClose = [this] { return handleClose(); };

  bool trayAvailable = options.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
  if (trayAvailable) {
    menu_ = std::make_unique<QMenu>(QString::fromUtf8(kTrayMenuTitle.data(), kTrayMenuTitle.size()));
    QObject::connect(menu_->addAction(Q(texts::kOpenWindowLabel)), &QAction::triggered, [this] { showWindow(); });
    QObject::connect(menu_->addAction(Q(texts::kOpenDownloadFolder)), &QAction::triggered,
                     [this] { view_->openDownloadFolder(); });
    menu_->addSeparator();
    QObject::connect(menu_->addAction(Q(texts::kStartLabel)), &QAction::triggered, [this] { view_->startOrResume(); });
    QObject::connect(menu_->addAction(Q(texts::kPauseLabel)), &QAction::triggered, [this] { view_->stopOrPause(); });
    QObject::connect(menu_->addAction(Q(texts::kSettingsLabel)), &QAction::triggered,
                     [this] { view_->openSettingsDialog(window_.get()); });
    QObject::connect(menu_->addAction(Q(texts::kRePairLabel)), &QAction::triggered,
                     [this] { view_->confirmRePair(window_.get()); });
    menu_->addSeparator();
    QObject::connect(menu_->addAction(Q(texts::kQuitLabel)), &QAction::triggered, [this] { quit(); });

    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setToolTip(QString::fromUtf8(kTrayMenuTitle.data(), kTrayMenuTitle.size()));
    // newMainView did its one refresh while trayApp was still null, so this picture stands until a
    // later refresh sets the one for the snapshot.
    tray_->setIcon(assets::TrayPicture("pending"));
    tray_->setContextMenu(menu_.get());
    // A plain click on the tray icon opens the window as well.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      // Other reasons, such as the right click that opens the context menu, leave the window as it
      // is.
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showWindow();
    });
    QObject::connect(tray_.get(), &QSystemTrayIcon::messageClicked, [this] { view_->notificationClicked(); });
    tray_->show();
    view_->trayApp = tray_.get();
    view_->notify = [tray = tray_.get()](const std::string& title, const std::string& body) {
      tray->showMessage(QString::fromStdString(title), QString::fromStdString(body), QSystemTrayIcon::Information);
    };
  }

  if (service_) {
    // A failed start does not end the shell: the message goes to the status bar, and window and
    // tray stay up.
    if (core::Error err = service_->Start()) view_->setActionText(err.Message());
  }

  // Derived from ctx, so the ticker ends with the program's context as well as through
  // stopTicker_.
  auto [tickCtx, cancel] = core::WithCancel(ctx);
  stopTicker_ = cancel;
  ticker_ = std::jthread([tickCtx, clock, poster = view_->poster(), view = view_.get()] {
    // Sleep gives no error after a full interval and an error once tickCtx is cancelled, which
    // ends the loop and the thread.
    while (clock->Sleep(tickCtx, kRefreshInterval).IsNil()) {
      poster->Post([view] { view->refresh(); });
    }
  });
}

Shell::~Shell() {
  // The ticker holds a raw pointer to the view, so it is cancelled and joined before the members
  // are destroyed. Cancelling comes first because the join would otherwise wait on a loop that
  // keeps running.
  stopTicker_();
  if (ticker_.joinable()) ticker_.join();
  if (tray_) tray_->hide();
}

void Shell::showWindow() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void Shell::quit() {
  // Set before close(), because handleClose would otherwise take the tray path and only hide the
  // window.
  quitting_ = true;
  if (service_) (void)service_->Stop();
  window_->close();
  QCoreApplication::quit();
}

bool Shell::handleClose() {
  // True lets closeEvent accept the close. With a tray and no quit under way the answer is false,
  // and the service keeps running behind the hidden window.
  if (quitting_) return true;
  if (!tray_) {
    // Without a tray a hidden window could never come back: closing quits.
    quitting_ = true;
    if (service_) (void)service_->Stop();
    QCoreApplication::quit();
    return true;
  }
  window_->hide();
  view_->setActionText("Fenster wurde in den Tray minimiert.");
  return false;
}

core::Error Run(const core::ContextPtr& ctx, const app::ServiceControlPtr& service, ShellOptions options) {
  // QApplication keeps references to argc and argv, so both must live at least as long as it does;
  // hence the static storage.
  static int argc = 1;
  static char arg0[] = "loomcrest-gui";
  static char* argv[] = {arg0, nullptr};
  std::unique_ptr<QApplication> app;
  if (QApplication::instance() == nullptr) app = std::make_unique<QApplication>(argc, argv);
  // The event loop has to go on while the window is hidden in the tray; quit and handleClose end
  // it explicitly.
  QApplication::setQuitOnLastWindowClosed(false);
  InstallGermanTranslations();
  SkipFallbackIconTheme();
  QApplication::setWindowIcon(assets::AppIcon());
  {
    // The inner block destroys the shell with its window and tray while the QApplication still
    // exists.
    Shell shell(ctx, service, std::move(options));
    shell.window()->show();
    // The end of ctx (SIGTERM, SIGINT) quits like "Beenden". Queued to the UI
    // thread; the window as context drops the call once the shell is gone.
    const core::CancelRegistration quitOnCancel = ctx->OnCancel([window = shell.window(), &shell] {
      QMetaObject::invokeMethod(
          window, [&shell] { shell.quit(); }, Qt::QueuedConnection);
    });
    // Runs once the event loop has started, that is with the window on screen.
    QTimer::singleShot(0, [] { core::NotifyReady(); });
    QApplication::exec();
  }
  // quit and a close without a tray have already stopped the service; this call also covers an
  // event loop that ended in another way.
  if (service) (void)service->Stop();
  return {};
}

}  // namespace loomcrest::desktop
