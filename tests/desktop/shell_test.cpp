#include <QAction>
#include <QDesktopServices>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "internal/desktop/run.h"
#include "internal/desktop/widgets.h"
#include "tests/desktop/desktop_fixture.h"

namespace loomcrest::desktop::testing {

bool QtEnvironment::german_ = false;

namespace {
[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using namespace std::chrono_literals;

class ShellTest : public DesktopTest {
 protected:
  std::unique_ptr<Shell> Make(bool tray) {
    ShellOptions opts;
    opts.clock = clock_;
    opts.trayAvailable = tray;
    return std::make_unique<Shell>(core::Background(), svc_, std::move(opts));
  }
  // Lets the refresh task tick until pred holds.
  bool TickUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 100; ++i) {
      clock_->Advance(250ms);
      if (QTest::qWaitFor(pred, 20)) return true;
    }
    return false;
  }
  static QAction* Item(Shell& s, const char* text) {
    for (QAction* a : s.trayMenu()->actions()) {
      if (a->text() == QString::fromUtf8(text)) return a;
    }
    return nullptr;
  }
};

// Only the fallback theme "hicolor" is taken out of the icon search; a real
// desktop theme keeps its paths, and the standard icons stay available.
TEST_F(ShellTest, IconSearchSkipsOnlyTheFallbackTheme) {
  const QString theme = QIcon::themeName();
  const QStringList paths = QIcon::themeSearchPaths();
  const QStringList desktopPaths = {QStringLiteral("/usr/share/icons"), QStringLiteral(":/icons")};
  QIcon::setThemeName(QStringLiteral("Adwaita"));
  QIcon::setThemeSearchPaths(desktopPaths);
  SkipFallbackIconTheme();
  EXPECT_EQ(QIcon::themeSearchPaths(), desktopPaths);

  QIcon::setThemeName(QStringLiteral("hicolor"));
  SkipFallbackIconTheme();
  EXPECT_EQ(QIcon::themeSearchPaths(), QStringList{QStringLiteral(":/icons")});
  EXPECT_TRUE(QIcon::fromTheme(QStringLiteral("media-playback-start")).isNull());
  EXPECT_FALSE(ThemeIcon("media-playback-start", QStyle::SP_MediaPlay).pixmap(16, 16).isNull());

  QIcon::setThemeName(theme);
  QIcon::setThemeSearchPaths(paths);
}

TEST_F(ShellTest, WindowTrayMenuAndClosingToTray) {
  auto shell = Make(true);
  EXPECT_EQ(svc_->starts, 1);
  EXPECT_EQ(Text(shell->window()->windowTitle()), "loomcrest-client");
  EXPECT_EQ(shell->window()->size(), QSize(700, 420));
  ASSERT_NE(shell->tray(), nullptr);
  EXPECT_EQ(shell->view()->trayApp, shell->tray());
  EXPECT_EQ(Text(shell->trayMenu()->title()), "loomcrest");
  std::vector<std::string> items;
  for (QAction* a : shell->trayMenu()->actions()) items.push_back(a->isSeparator() ? "|" : Text(a->text()));
  EXPECT_EQ(items, (std::vector<std::string>{"Fenster öffnen", "Download-Ordner öffnen", "|", "Start", "Pause",
                                             "Einstellungen", "Neu koppeln", "|", "Beenden"}));
  EXPECT_TRUE(shell->view()->notify) << "notifications go to the tray";

  shell->window()->show();
  EXPECT_FALSE(shell->window()->close());
  EXPECT_FALSE(shell->window()->isVisible());
  EXPECT_EQ(Text(shell->view()->statusBar->text()), "Fenster wurde in den Tray minimiert.");
  Item(*shell, "Fenster öffnen")->trigger();
  EXPECT_TRUE(shell->window()->isVisible());

  Item(*shell, "Start")->trigger();
  EXPECT_EQ(svc_->starts, 2);
  Item(*shell, "Pause")->trigger();
  EXPECT_EQ(svc_->stops, 1);

  Item(*shell, "Beenden")->trigger();
  EXPECT_TRUE(shell->quitting());
  EXPECT_EQ(svc_->stops, 2);
  EXPECT_FALSE(shell->window()->isVisible());
}

TEST_F(ShellTest, TrayItemOpensTheDownloadFolder) {
  UrlSink sink;
  QDesktopServices::setUrlHandler("file", &sink, "open");
  svc_->dir = tmp_.str();
  auto shell = Make(true);
  Item(*shell, "Download-Ordner öffnen")->trigger();
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(sink.opened[0], QUrl::fromLocalFile(QString::fromStdString(tmp_.str())));
  QDesktopServices::unsetUrlHandler("file");
}

TEST_F(ShellTest, RefreshTaskRedrawsAndSetsTrayOnlyOnKeyChange) {
  auto shell = Make(true);
  mainView* v = shell->view();
  EXPECT_EQ(v->lastTrayIcon, "");
  ASSERT_TRUE(TickUntil([&] { return v->lastTrayIcon == "pending"; }));
  EXPECT_EQ(v->trayIconUpdates, 1);

  observe::Snapshot s = PairedSnapshot();
  s.ClientName = "Werkstatt";
  s.Connected = true;
  svc_->Set(s);
  ASSERT_TRUE(TickUntil([&] { return Text(v->titleLabel->text()) == "Werkstatt"; }));
  EXPECT_EQ(v->lastTrayIcon, "okay");
  EXPECT_EQ(v->lastState, uiState::idle);
  const int updates = v->trayIconUpdates;
  for (int i = 0; i < 4; ++i) clock_->Advance(250ms);
  QTest::qWait(50);
  EXPECT_EQ(v->trayIconUpdates, updates) << "same key must not set the tray icon again";

  s.Connected = false;
  s.Running = true;
  s.LastError = "http_503";
  svc_->Set(s);
  ASSERT_TRUE(TickUntil([&] { return v->lastTrayIcon == "fail"; }));
  EXPECT_EQ(Text(v->statusBar->text()), "Fehler · http_503");
}

TEST_F(ShellTest, StartFailureShowsUntilTheActionTextEnds) {
  svc_->start_err = core::NewError("Server nicht erreichbar");
  svc_->Set(PairedSnapshot());
  auto shell = Make(true);
  mainView* v = shell->view();
  EXPECT_EQ(Text(v->statusBar->text()), "Server nicht erreichbar");
  clock_->Advance(3s);
  QCoreApplication::processEvents();
  EXPECT_EQ(Text(v->statusBar->text()), "Server nicht erreichbar");
  EXPECT_TRUE(TickUntil([&] { return Text(v->statusBar->text()) == "Bereit"; }));
}

TEST_F(ShellTest, WithoutTrayClosingQuits) {
  auto shell = Make(false);
  EXPECT_EQ(shell->tray(), nullptr);
  EXPECT_EQ(shell->trayMenu(), nullptr);
  shell->window()->show();
  EXPECT_TRUE(shell->window()->close());
  EXPECT_TRUE(shell->quitting());
  EXPECT_EQ(svc_->stops, 1);
}

TEST_F(ShellTest, RunReturnsAfterQuitAndPauses) {
  QTimer::singleShot(100, [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->windowTitle() == "loomcrest-client" && w->isVisible()) {
        EXPECT_TRUE(w->close());  // no tray offscreen: closing quits
      }
    }
  });
  ShellOptions opts;
  opts.trayAvailable = false;
  core::Error err = desktop::Run(core::Background(), svc_, std::move(opts));
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(svc_->starts, 1);
  EXPECT_EQ(svc_->stops, 2) << "the close pauses, and Run pauses again after the loop";
}

}  // namespace
}  // namespace loomcrest::desktop::testing
