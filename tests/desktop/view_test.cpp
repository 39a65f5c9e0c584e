#include <filesystem>
#include <functional>

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "internal/core/timefmt.h"
#include "internal/core/version.h"
#include "internal/desktop/assets/resources.h"
#include "internal/desktop/main_view.h"
#include "internal/texts/format.h"
#include "internal/texts/words.h"
#include "internal/view/lines.h"
#include "tests/desktop/desktop_fixture.h"

namespace loomcrest::desktop::testing {

bool QtEnvironment::german_ = false;
namespace {
[[maybe_unused]] auto* const kQtEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
}  // namespace

namespace {

using namespace std::chrono_literals;

class ViewTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    window_ = std::make_unique<QWidget>();
  }
  void TearDown() override {
    view_.reset();
    window_.reset();
  }
  mainView& Build(ViewOptions opts = {}) {
    if (!opts.clock) opts.clock = clock_;
    view_ = newMainView(window_.get(), svc_, std::move(opts));
    return *view_;
  }
  // The widget currently installed in the centre.
  QWidget* Content() { return view_->contentHolder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).value(0); }
  bool Shows(QWidget* w) { return w != nullptr && Content() != nullptr && Content()->isAncestorOf(w); }
  void Fire(core::Duration d) {
    clock_->Advance(d);
    QCoreApplication::processEvents();
  }
  template <class T>
  T* Dialog(const char* name) {
    T* d = nullptr;
    WaitUntil([&] { return (d = window_->findChild<T*>(name)) != nullptr && d->isVisible(); });
    return d;
  }

  std::unique_ptr<QWidget> window_;
  std::unique_ptr<mainView> view_;
};

TEST_F(ViewTest, PicturesAreCompiledIn) {
  for (const QString& path :
       {assets::kAppIconPath, assets::kMetadataIconPath, assets::kEmblemPath, QString(":/loomcrest/tray-okay.svg"),
        QString(":/loomcrest/tray-pending.svg"), QString(":/loomcrest/tray-fail.svg")}) {
    EXPECT_TRUE(QFile::exists(path)) << Text(path);
  }
  EXPECT_EQ(QImage(assets::kMetadataIconPath).size(), QSize(512, 512));
  EXPECT_EQ(QImage(assets::kAppIconPath).size(), QSize(1024, 1024));
  const QIcon app = assets::AppIcon();
  ASSERT_EQ(app.availableSizes().size(), static_cast<qsizetype>(assets::kAppIconSides.size()));
  for (int side : assets::kAppIconSides) {
    EXPECT_EQ(app.pixmap(side, side).size(), QSize(side, side)) << side;
  }
  EXPECT_LE(app.availableSizes().back().width(), 64);
  EXPECT_FALSE(assets::TrayPicture("fail").pixmap(22, 22).isNull());
}

TEST_F(ViewTest, CentreFollowsStateAndIsRebuiltOnlyOnChange) {
  mainView& v = Build();
  // Unpaired without a code: the pairing card, only "Einstellungen" usable.
  EXPECT_EQ(v.lastState, uiState::pairing);
  EXPECT_TRUE(Shows(v.pairingCard));
  EXPECT_EQ(Text(v.pairingCard->title()), "Client koppeln");
  EXPECT_EQ(Text(v.pairCode->text()), "<b><code>—</code></b>");
  EXPECT_EQ(Text(v.pairExpiry->text()), "Gültigkeit wird ermittelt …");
  EXPECT_FALSE(v.primaryAction->isEnabled());
  EXPECT_FALSE(v.secondaryAction->isEnabled());
  EXPECT_FALSE(v.repairPairingAction->isEnabled());
  EXPECT_TRUE(v.settingsAction->isEnabled());
  EXPECT_EQ(Text(v.statusBar->text()), "Nicht gekoppelt");
  EXPECT_EQ(Text(v.titleLabel->text()), "loomcrest-client");

  // Approved: idle view with the message and the closed log accordion.
  observe::Snapshot s = PairedSnapshot();
  s.ClientName = "  Büro-PC ";
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(v.lastState, uiState::idle);
  EXPECT_TRUE(Shows(v.idleMessage));
  EXPECT_TRUE(Shows(v.logAccordion));
  EXPECT_FALSE(Shows(v.pairingCard));
  EXPECT_FALSE(v.logAccordion->isOpen());
  EXPECT_EQ(Text(v.idleMessage->text()), "Nichts zu tun - warte auf Aufträge.");
  EXPECT_EQ(Text(v.titleLabel->text()), "Büro-PC");
  QWidget* idle = Content();
  v.refresh();
  EXPECT_EQ(Content(), idle) << "same state must keep the installed content";

  // A download starts: progress and file name, no log; a total of 0 keeps the bar at 0.
  s.ActiveDownload =
      observe::DownloadSnapshot{.Target = " film.mkv ", .Downloaded = 500, .Total = 0, .SpeedBps = 0, .ETASeconds = 0};
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(v.lastState, uiState::downloading);
  EXPECT_TRUE(Shows(v.progressBar));
  EXPECT_TRUE(Shows(v.fileLabel));
  EXPECT_FALSE(Shows(v.logAccordion));
  EXPECT_EQ(v.progressBar->value(), 0);
  EXPECT_EQ(Text(v.fileLabel->text()), "film.mkv");
  s.ActiveDownload->Total = 2000;
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(v.progressBar->value(), v.progressBar->maximum() / 4);

  // Done, then a re-pairing: back to idle and to the same pairing card.
  s.ActiveDownload.reset();
  svc_->Set(s);
  v.refresh();
  EXPECT_TRUE(Shows(v.logAccordion));
  svc_->Set(observe::Snapshot{});
  v.refresh();
  EXPECT_EQ(v.lastState, uiState::pairing);
  EXPECT_TRUE(Shows(v.pairingCard));
}

// Three downloads: a uniform row each in start order (name, bar, amount, speed
// and time left) instead of the big bar, and the status line sums them up;
// one alone has the big bar with its name as before.
TEST_F(ViewTest, SeveralDownloadsGetARowEach) {
  mainView& v = Build();
  observe::Snapshot s = PairedSnapshot();
  const observe::DownloadSnapshot a{
      .Target = "a.mkv", .Downloaded = 500, .Total = 1000, .SpeedBps = 1024, .ETASeconds = 5};
  const observe::DownloadSnapshot b{
      .Target = "b.mkv", .Downloaded = 250, .Total = 1000, .SpeedBps = 2048, .ETASeconds = 0};
  const observe::DownloadSnapshot c{.Target = "c.mkv", .Downloaded = 10, .Total = 0, .SpeedBps = 0, .ETASeconds = 0};
  s.ActiveDownload = a;
  s.ActiveDownloads = {{"j1", a}, {"j2", b}, {"j3", c}};
  svc_->Set(s);
  v.refresh();
  EXPECT_TRUE(v.progressBar->isHidden());
  EXPECT_TRUE(v.fileLabel->isHidden());
  EXPECT_TRUE(Shows(v.moreDownloads));
  EXPECT_FALSE(v.moreDownloads->isHidden());
  ASSERT_EQ(v.moreDownloads->Count(), 3);
  struct Row {
    const char* file;
    int progress;
    const char* facts;
  };
  const Row rows[] = {{"a.mkv", 500, "500 B von 1000 B · 1.0 KB/s · noch 5 s"},
                      {"b.mkv", 250, "250 B von 1000 B · 2.0 KB/s"},
                      {"c.mkv", 0, "10 B"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text(v.moreDownloads->File(i)), rows[i].file);
    EXPECT_EQ(v.moreDownloads->Progress(i), rows[i].progress);
    EXPECT_EQ(Text(v.moreDownloads->Rate(i)), rows[i].facts);
  }
  EXPECT_EQ(Text(v.statusBar->text()), "3 Downloads · 3.0 KB/s");

  s.ActiveDownloads = {{"j1", a}};
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(v.moreDownloads->Count(), 0);
  EXPECT_TRUE(v.moreDownloads->isHidden());
  EXPECT_FALSE(v.progressBar->isHidden());
  EXPECT_FALSE(v.fileLabel->isHidden());
  EXPECT_EQ(Text(v.fileLabel->text()), "a.mkv");
  EXPECT_EQ(v.progressBar->value(), v.progressBar->maximum() / 2);
  EXPECT_EQ(Text(v.statusBar->text()), "Download · a.mkv · 50% · 1.0 KB/s · ETA 5 s");
}

// The recent list below the log and below the downloads, newest first; a
// double click opens the folder of that download, the download folder when
// that one is gone or the target leads out of it.
TEST_F(ViewTest, RecentListShowsWhatEndedAndOpensItsFolder) {
  UrlSink sink;
  QDesktopServices::setUrlHandler("file", &sink, "open");
  const auto dir = tmp_ / "downloads";
  std::filesystem::create_directories(dir / "Filme");
  svc_->dir = dir.string();
  mainView& v = Build();
  observe::Snapshot s = PairedSnapshot();
  svc_->Set(s);
  v.refresh();
  EXPECT_TRUE(Shows(v.recentList));
  EXPECT_TRUE(v.recentList->isHidden()) << "nothing ended yet";

  const auto ended = [](const char* target, observe::DownloadState state, const char* code) {
    observe::RecentDownload r;
    r.Target = target;
    r.State = state;
    r.Downloaded = 2048;
    r.Error = code;
    return r;
  };
  s.RecentDownloads = {ended("Filme/b.mkv", observe::DownloadState::kFailed, "http_404"),
                       ended("Filme/a.mkv", observe::DownloadState::kDone, ""),
                       ended("Weg/c.mkv", observe::DownloadState::kDone, ""),
                       ended("../../etc/d.mkv", observe::DownloadState::kDone, "")};
  svc_->Set(s);
  v.refresh();
  EXPECT_FALSE(v.recentList->isHidden());
  ASSERT_EQ(v.recentList->Count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Text(v.recentList->Line(i)), view::recentLine(s.RecentDownloads[static_cast<size_t>(i)]).text);
  }
  EXPECT_NE(Text(v.recentList->Line(0)).find("Datei auf dem Server nicht gefunden"), std::string::npos);

  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString((dir / "Filme").string()));
  const QUrl top = QUrl::fromLocalFile(QString::fromStdString(dir.string()));
  const QUrl want[] = {folder, folder, top, top};
  for (int i = 0; i < 4; ++i) v.recentList->Activate(i);
  ASSERT_EQ(sink.opened.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sink.opened[i], want[i]) << i;

  // The same list under the running downloads.
  s.ActiveDownload = observe::DownloadSnapshot{.Target = "e.mkv", .Downloaded = 1, .Total = 2};
  s.ActiveDownloads = {{"j5", *s.ActiveDownload}};
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(v.lastState, uiState::downloading);
  EXPECT_TRUE(Shows(v.recentList));
  EXPECT_EQ(v.recentList->Count(), 4);
  QDesktopServices::unsetUrlHandler("file");
}

TEST_F(ViewTest, ActionsFollowTheTable) {
  struct Case {
    const char* name;
    observe::Snapshot snap;
    bool primary;
    const char* primaryText;
    bool secondary;
    bool repair;
  };
  observe::Snapshot unpaired;
  unpaired.Running = true;
  observe::Snapshot running = PairedSnapshot();
  running.Running = true;
  running.LastError = "boom";
  observe::Snapshot downloading = PairedSnapshot();
  downloading.ActiveDownload = observe::DownloadSnapshot{};
  observe::Snapshot stoppedWithError = PairedSnapshot();
  stoppedWithError.LastError = " http_503 ";
  const Case cases[] = {
      {"unpaired", unpaired, false, "Start", false, false},
      {"running", running, false, "Start", true, true},
      {"downloading", downloading, false, "Start", true, true},
      {"stopped after an error", stoppedWithError, true, "Resume", false, true},
      {"stopped", PairedSnapshot(), true, "Start", false, true},
  };
  mainView& v = Build();
  for (const auto& c : cases) {
    svc_->Set(c.snap);
    v.refresh();
    EXPECT_EQ(v.primaryAction->isEnabled(), c.primary) << c.name;
    EXPECT_EQ(Text(v.primaryAction->text()), c.primaryText) << c.name;
    EXPECT_EQ(v.secondaryAction->isEnabled(), c.secondary) << c.name;
    EXPECT_EQ(Text(v.secondaryAction->text()), "Pause") << c.name;
    EXPECT_EQ(v.repairPairingAction->isEnabled(), c.repair) << c.name;
    EXPECT_TRUE(v.settingsAction->isEnabled()) << c.name;
  }
}

TEST_F(ViewTest, PairingCardShowsCodeAndExpiry) {
  mainView& v = Build();
  observe::Snapshot s;
  s.PairingCode = " <i>AB-12</i> ";
  s.PairingStatus = "Warte auf Bestätigung";
  s.PairingExpiry = core::FormatRFC3339(core::Time::Local(clock_->Now() + 10min));
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(Text(v.pairCode->text()), "<b><code>&lt;i&gt;AB-12&lt;/i&gt;</code></b>");
  const std::string when = texts::formatTimestamp(s.PairingExpiry);
  EXPECT_EQ(Text(v.pairExpiry->text()), "Gültig bis " + when + " (noch 10 min)");
  EXPECT_EQ(Text(v.statusBar->text()), "Warte auf Bestätigung");

  clock_->Advance(11min);
  v.refresh();
  EXPECT_EQ(Text(v.pairExpiry->text()), "Gültig bis " + when + " (abgelaufen)");

  s.PairingExpiry = "bald";  // does not parse: shown as given
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(Text(v.pairExpiry->text()), "Gültig bis bald");
}

TEST_F(ViewTest, CopyCode) {
  mainView& v = Build();
  QApplication::clipboard()->setText("vorher");
  v.copyCodeButton->click();
  EXPECT_EQ(Text(v.statusBar->text()), "Aktuell ist kein Kopplungscode verfügbar.");
  EXPECT_EQ(Text(QApplication::clipboard()->text()), "vorher");

  observe::Snapshot s;
  s.PairingCode = " K7-Q2 ";
  svc_->Set(s);
  v.copyCodeButton->click();
  EXPECT_EQ(Text(QApplication::clipboard()->text()), "K7-Q2");
  EXPECT_EQ(Text(v.statusBar->text()), "Pairing-Code kopiert.");
}

TEST_F(ViewTest, OpenPairingPage) {
  UrlSink sink;
  QDesktopServices::setUrlHandler("https", &sink, "open");
  mainView& v = Build();
  observe::Snapshot s;
  s.PairingURL = "https://svc.test/clients/new?pairing_code=alt";
  s.PairingCode = "AB 12";
  svc_->Set(s);
  v.openPageButton->click();
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(Text(sink.opened[0].toString(QUrl::FullyEncoded)), "https://svc.test/clients/new?pairing_code=AB+12");
  EXPECT_EQ(Text(v.statusBar->text()), "Pairing-Seite geöffnet.");

  s.PairingURL = "https://svc test/clients/new";
  svc_->Set(s);
  v.openPageButton->click();
  EXPECT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(Text(v.statusBar->text()), "parse \"https://svc test/clients/new\": invalid character \" \" in host name");
  QDesktopServices::unsetUrlHandler("https");
}

TEST_F(ViewTest, PairingPageOpensOnlyWebAddresses) {
  UrlSink sink;
  const char* schemes[] = {"http", "https", "file", "javascript", "smb", "ftp", "loomcrest"};
  for (const char* scheme : schemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &sink, "open");
  struct Case {
    const char* pairingURL;
    const char* opened;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/clients/new", "http://127.0.0.1:8080/clients/new?pairing_code=K7"},
      {"HTTPS://svc.test/clients/new", "https://svc.test/clients/new?pairing_code=K7"},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"smb://nas/share", nullptr},
      {"ftp://svc.test/clients/new", nullptr},
      {"loomcrest://pair", nullptr},
      {"/clients/new", nullptr},
  };
  mainView& v = Build();
  for (const auto& c : cases) {
    sink.opened.clear();
    observe::Snapshot s;
    s.PairingURL = c.pairingURL;
    s.PairingCode = "K7";
    svc_->Set(s);
    v.openPageButton->click();
    if (c.opened != nullptr) {
      ASSERT_EQ(sink.opened.size(), 1u) << c.pairingURL;
      EXPECT_EQ(Text(sink.opened[0].toString(QUrl::FullyEncoded)), c.opened);
      EXPECT_EQ(Text(v.statusBar->text()), texts::kPairingPageOpened);
    } else {
      EXPECT_TRUE(sink.opened.empty()) << c.pairingURL;
      EXPECT_EQ(Text(v.statusBar->text()), texts::kPairingPageNotWeb) << c.pairingURL;
    }
  }
  for (const char* scheme : schemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

observe::Snapshot Edited(observe::Snapshot s, const std::function<void(observe::Snapshot&)>& edit) {
  edit(s);
  return s;
}

// Names, paths, statuses, expiry and log lines come from the service or a
// peer: every label shows them literally, never as markup (an <img> would make
// Qt read a file on the UI thread).
TEST_F(ViewTest, ServiceTextsAreShownLiterally) {
  struct Row {
    const char* where;
    std::function<observe::Snapshot(const std::string&)> snapshot;
    std::function<QLabel*(mainView&)> label;
    std::string prefix;  // what the view writes before the text
  };
  const Row rows[] = {
      {"client name", [](const std::string& t) { return Edited(PairedSnapshot(), [&](auto& s) { s.ClientName = t; }); },
       [](mainView& v) { return v.titleLabel; }, ""},
      {"error", [](const std::string& t) { return Edited(PairedSnapshot(), [&](auto& s) { s.LastError = t; }); },
       [](mainView& v) { return v.statusBar; }, "Fehler · "},
      {"file",
       [](const std::string& t) {
         return Edited(PairedSnapshot(), [&](auto& s) { s.ActiveDownload = observe::DownloadSnapshot{.Target = t}; });
       },
       [](mainView& v) { return v.fileLabel; }, ""},
      {"pairing status", [](const std::string& t) { return Edited({}, [&](auto& s) { s.PairingStatus = t; }); },
       [](mainView& v) { return v.statusBar; }, ""},
      {"expiry", [](const std::string& t) { return Edited({}, [&](auto& s) { s.PairingExpiry = t; }); },
       [](mainView& v) { return v.pairExpiry; }, "Gültig bis "},
  };
  const std::string texts[] = {"big <b>bold</b>.mkv", "<img src=\"/etc/hostname\">", "a &lt; b"};
  mainView& v = Build();
  for (const auto& row : rows) {
    for (const auto& text : texts) {
      svc_->Set(row.snapshot(text));
      v.refresh();
      EXPECT_EQ(row.label(v)->textFormat(), Qt::PlainText) << row.where;
      EXPECT_EQ(Text(row.label(v)->text()), row.prefix + text) << row.where;
    }
  }
  for (const auto& text : texts) {
    svc_->Set(Edited(PairedSnapshot(), [&](auto& s) { s.Logs = std::vector<std::string>{text}; }));
    v.refresh();
    EXPECT_EQ(Text(v.logEntry->toPlainText()), text);
    v.setActionText(text);  // error texts quote service values
    EXPECT_EQ(Text(v.statusBar->text()), text);
    svc_->Set(Edited({}, [&](auto& s) { s.PairingCode = text; }));
    v.refresh();
    EXPECT_EQ(v.pairCode->text(), pairCodeRichText(text));
    EXPECT_EQ(v.pairCode->text().count(u'<'), 4) << "only the code's own tags";
  }
  for (QLabel* l : v.root->findChildren<QLabel*>()) {
    if (l != v.pairCode) {
      EXPECT_EQ(l->textFormat(), Qt::PlainText) << Text(l->text());
    }
  }

  // The settings dialog's rows.
  for (const auto& text : texts) {
    svc_->Set(Edited({}, [&](auto& s) { s.ClientName = s.ServerURL = s.PairingStatus = text; }));
    v.settingsAction->click();
    auto* d = Dialog<QDialog>("settingsDialog");
    ASSERT_NE(d, nullptr);
    for (const char* row : {"clientNameValue", "serverValue", "statusValue"}) {
      EXPECT_EQ(Text(d->findChild<QLabel*>(QString::fromLatin1(row))->text()), text) << row;
    }
    for (QLabel* l : d->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText) << Text(l->text());
    d->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(ViewTest, ActionTextLastsItsOwnFourSeconds) {
  observe::Snapshot s = PairedSnapshot();
  s.Connected = true;
  svc_->Set(s);
  mainView& v = Build();
  EXPECT_EQ(Text(v.statusBar->text()), "Verbunden");
  v.setActionText("  ");
  EXPECT_EQ(Text(v.statusBar->text()), "Verbunden");

  v.setActionText(" eins ");
  EXPECT_EQ(Text(v.statusBar->text()), "eins");
  Fire(2s);
  v.setActionText("zwei");
  Fire(2s);  // the first timer finds another text and leaves it
  v.refresh();
  EXPECT_EQ(Text(v.statusBar->text()), "zwei");
  Fire(2s);
  EXPECT_EQ(Text(v.statusBar->text()), "zwei") << "cleared text stays until the next refresh";
  v.refresh();
  EXPECT_EQ(Text(v.statusBar->text()), "Verbunden");
}

TEST_F(ViewTest, StartAndPauseReportOutcome) {
  svc_->Set(PairedSnapshot());
  mainView& v = Build();
  v.primaryAction->click();
  EXPECT_EQ(svc_->starts, 1);
  EXPECT_EQ(Text(v.statusBar->text()), "Client wurde gestartet.");
  svc_->start_err = core::NewError("start failed");
  v.primaryAction->click();
  EXPECT_EQ(Text(v.statusBar->text()), "start failed");

  observe::Snapshot s = PairedSnapshot();
  s.Running = true;
  svc_->Set(s);
  v.refresh();
  v.secondaryAction->click();
  EXPECT_EQ(svc_->stops, 1);
  EXPECT_EQ(Text(v.statusBar->text()), "Client wurde pausiert.");
  svc_->stop_err = core::NewError("stop failed");
  v.secondaryAction->click();
  EXPECT_EQ(Text(v.statusBar->text()), "stop failed");
}

TEST_F(ViewTest, RePairAsksWithGermanYesNo) {
  ASSERT_TRUE(QtEnvironment::german_) << "qtbase_de.qm missing (package qt6-translations-l10n)";
  svc_->Set(PairedSnapshot());
  mainView& v = Build();

  struct Case {
    QMessageBox::StandardButton answer;
    core::Error err;
    int repairs;
    const char* status;
  };
  const Case cases[] = {
      {QMessageBox::No, {}, 0, "Bereit"},
      {QMessageBox::Yes, {}, 1, "Neues Pairing wurde gestartet."},
      {QMessageBox::Yes, core::NewError("write client.json: disk full"), 2, "write client.json: disk full"},
  };
  for (const auto& c : cases) {
    svc_->repair_err = c.err;
    v.repairPairingAction->click();
    auto* box = Dialog<QMessageBox>("rePairDialog");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Text(box->windowTitle()), "Client neu koppeln?");
    EXPECT_EQ(box->text().toUtf8().size(), 229);
    EXPECT_EQ(Text(box->button(QMessageBox::Yes)->text()).find("Ja") != std::string::npos, true);
    EXPECT_EQ(Text(box->button(QMessageBox::No)->text()).find("Nein") != std::string::npos, true);
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Yes));
    box->button(c.answer)->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(svc_->repairs, c.repairs);
    EXPECT_EQ(Text(v.statusBar->text()), c.status);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(ViewTest, SettingsDialogShowsRowsAndSavesOnlyOnSave) {
  observe::Snapshot s = PairedSnapshot();
  s.Connected = true;
  s.ServerURL = "http://127.0.0.1:18080";
  s.Proxy = {"socks5://ann:***@vpn:1080", false, true};
  svc_->Set(s);
  svc_->dir = "  /srv/downloads ";
  std::vector<std::string> offered;
  ViewOptions opts;
  core::Result<std::optional<std::string>> pick = std::optional<std::string>("/mnt/neu");
  opts.chooseFolder = [&](QWidget*, const std::string& current) {
    offered.push_back(current);
    return pick;
  };
  mainView& v = Build(std::move(opts));

  auto open = [&] {
    v.settingsAction->click();
    return Dialog<QDialog>("settingsDialog");
  };
  QDialog* d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d->windowTitle()), "Einstellungen");
  EXPECT_EQ(d->size(), QSize(620, 420));
  auto* field = d->findChild<QLineEdit*>("downloadDirField");
  EXPECT_EQ(Text(field->text()), "/srv/downloads");
  EXPECT_EQ(Text(field->placeholderText()), "Download-Basisordner");
  EXPECT_EQ(Text(d->findChild<QLabel*>("serverValue")->text()), "http://127.0.0.1:18080");
  EXPECT_EQ(Text(d->findChild<QLabel*>("proxyValue")->text()), "socks5://ann:***@vpn:1080 · nur über Proxy");
  EXPECT_EQ(Text(d->findChild<QLabel*>("statusValue")->text()), "Gekoppelt und verbunden");
  bool nameDash = false;
  for (auto* l : d->findChildren<QLabel*>()) nameDash |= l->text() == "—";
  EXPECT_TRUE(nameDash) << "a blank client name shows an em dash";

  // Choosing fills the field only; "Abbrechen" stores nothing.
  d->findChild<QPushButton*>("chooseFolderButton")->click();
  EXPECT_EQ(offered, std::vector<std::string>{"/srv/downloads"});
  EXPECT_EQ(Text(field->text()), "/mnt/neu");
  pick = std::unexpected(core::NewError("no portal"));
  d->findChild<QPushButton*>("chooseFolderButton")->click();
  EXPECT_EQ(Text(field->text()), "/mnt/neu");
  EXPECT_EQ(Text(v.statusBar->text()), "no portal");
  d->findChild<QPushButton*>("cancelButton")->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(svc_->Updates().empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // "Speichern" with the unchanged folder still saves.
  d = open();
  d->findChild<QPushButton*>("saveButton")->click();
  EXPECT_TRUE(WaitUntil([&] { return Text(v.statusBar->text()) == "Einstellungen gespeichert."; }));
  EXPECT_EQ(svc_->Updates(), std::vector<std::string>{"/srv/downloads"});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // A failing save shows the service's text.
  svc_->update_err = core::NewError("download path missing");
  d = open();
  d->findChild<QLineEdit*>("downloadDirField")->setText("   ");
  d->findChild<QPushButton*>("saveButton")->click();
  EXPECT_TRUE(WaitUntil([&] { return Text(v.statusBar->text()) == "download path missing"; }));
  EXPECT_EQ(svc_->Updates().back(), "   ");
}

TEST_F(ViewTest, SettingsServerRowFallsBackToDefault) {
  mainView& v = Build();
  v.settingsAction->click();
  auto* d = Dialog<QDialog>("settingsDialog");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Text(d->findChild<QLabel*>("serverValue")->text()), "https://loomcrest.example");
  EXPECT_EQ(Text(d->findChild<QLabel*>("proxyValue")->text()), "keiner");
  EXPECT_EQ(Text(d->findChild<QLabel*>("statusValue")->text()), "Nicht gekoppelt");
  d->reject();
}

TEST_F(ViewTest, SettingsSwitchesShowStateAndWriteTheirFiles) {
  svc_->Set(PairedSnapshot());
  svc_->dir = "/srv/downloads";
  const auto entry = config_home_ / "autostart" / (std::string(core::kAppID) + ".desktop");
  const auto prefs = config_home_ / "loomcrest" / "desktop.json";
  ViewOptions opts;
  opts.program = "/opt/loom crest/loomcrest-gui";
  Build(std::move(opts));
  struct Switches {
    QDialog* dialog;
    QCheckBox* autostart;
    QCheckBox* notifications;
  };
  auto open = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view_->settingsAction->click();
    auto* d = Dialog<QDialog>("settingsDialog");
    return Switches{d, d->findChild<QCheckBox*>("autostartSwitch"), d->findChild<QCheckBox*>("notificationsSwitch")};
  };
  auto save = [&](Switches sw) {
    sw.dialog->findChild<QPushButton*>("saveButton")->click();
    return WaitUntil([&] { return Text(view_->statusBar->text()) == "Einstellungen gespeichert."; });
  };

  Switches sw = open();
  EXPECT_EQ(Text(sw.autostart->text()), "Beim Anmelden starten");
  EXPECT_EQ(Text(sw.notifications->text()), "Benachrichtigungen");
  EXPECT_FALSE(sw.autostart->isChecked());
  EXPECT_TRUE(sw.notifications->isChecked());
  // "Abbrechen" writes nothing.
  sw.autostart->setChecked(true);
  sw.notifications->setChecked(false);
  sw.dialog->findChild<QPushButton*>("cancelButton")->click();
  QCoreApplication::processEvents();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(std::filesystem::exists(prefs));

  sw = open();
  sw.autostart->setChecked(true);
  sw.notifications->setChecked(false);
  ASSERT_TRUE(save(sw));
  EXPECT_NE(loomcrest::testing::ReadFile(entry).find("\nExec=\"/opt/loom crest/loomcrest-gui\"\n"), std::string::npos);
  EXPECT_EQ(loomcrest::testing::ReadFile(prefs), "{\n  \"notifications\": false\n}\n");

  // The next start shows both as stored; unticking removes the entry.
  view_.reset();
  Build();
  sw = open();
  EXPECT_TRUE(sw.autostart->isChecked());
  EXPECT_FALSE(sw.notifications->isChecked());
  sw.autostart->setChecked(false);
  ASSERT_TRUE(save(sw));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(std::filesystem::exists(config_home_ / "loomcrest" / "client.json"));
}

TEST_F(ViewTest, NotificationsForFinishedAndFailedDownloads) {
  UrlSink sink;
  QDesktopServices::setUrlHandler("file", &sink, "open");
  svc_->dir = (tmp_ / "downloads").string();
  std::vector<std::string> shown;
  mainView& v = Build();
  v.notify = [&](const std::string& title, const std::string& body) { shown.push_back(title + " | " + body); };
  constexpr auto kDone = observe::DownloadState::kDone;
  constexpr auto kFailed = observe::DownloadState::kFailed;
  observe::Snapshot s = PairedSnapshot();
  s.Running = true;
  auto end = [&](const std::string& target, observe::DownloadState state, const std::string& code) {
    observe::RecentDownload r;
    r.Seq = s.RecentDownloads.size() + 1;
    r.Target = target;
    r.State = state;
    r.Error = code;
    s.RecentDownloads.insert(s.RecentDownloads.begin(), r);
    svc_->Set(s);
    v.refresh();
  };

  end("Demo/a.mkv", kDone, "");
  ASSERT_EQ(shown, std::vector<std::string>{"Download abgeschlossen | Demo/a.mkv"});
  v.notificationClicked();
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(sink.opened[0], QUrl::fromLocalFile(QString::fromStdString(svc_->dir)));

  end("b.iso", kFailed, "http_404");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], "Download fehlgeschlagen | b.iso\nFehlercode: http_404");
  v.notificationClicked();
  EXPECT_EQ(sink.opened.size(), 1u) << "a failure's notification opens nothing";

  // Switched off in the settings: no more notifications.
  v.settingsAction->click();
  auto* d = Dialog<QDialog>("settingsDialog");
  ASSERT_NE(d, nullptr);
  d->findChild<QCheckBox*>("notificationsSwitch")->setChecked(false);
  d->findChild<QPushButton*>("saveButton")->click();
  ASSERT_TRUE(WaitUntil([&] { return Text(v.statusBar->text()) == "Einstellungen gespeichert."; }));
  end("c.mkv", kDone, "");
  EXPECT_EQ(shown.size(), 2u);
  QDesktopServices::unsetUrlHandler("file");
}

TEST_F(ViewTest, OpenDownloadFolderAction) {
  UrlSink sink;
  QDesktopServices::setUrlHandler("file", &sink, "open");
  const auto dir = tmp_ / "neu" / "downloads";
  svc_->dir = " " + dir.string() + " ";
  mainView& v = Build();
  EXPECT_EQ(Text(v.openFolderAction->text()), "Download-Ordner öffnen");
  v.openFolderAction->click();
  ASSERT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(sink.opened[0], QUrl::fromLocalFile(QString::fromStdString(dir.string())));
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "a folder not yet made by a download is created";
  EXPECT_EQ(Text(v.statusBar->text()), "Download-Ordner geöffnet.");

  svc_->dir = "  ";
  v.openFolderAction->click();
  EXPECT_EQ(sink.opened.size(), 1u);
  EXPECT_EQ(Text(v.statusBar->text()), "Download-Ordner konnte nicht geöffnet werden.");
  QDesktopServices::unsetUrlHandler("file");
}

TEST_F(ViewTest, LogIsRewrittenOnlyWhenItChanged) {
  observe::Snapshot s = PairedSnapshot();
  s.Logs = std::vector<std::string>{"2026/01/01 10:00:00 eins", "2026/01/01 10:00:01 zwei"};
  svc_->Set(s);
  mainView& v = Build();
  EXPECT_EQ(Text(v.logEntry->toPlainText()), "2026/01/01 10:00:00 eins\n2026/01/01 10:00:01 zwei");
  v.logEntry->setPlainText("vom Nutzer getippt");
  v.refresh();
  EXPECT_EQ(Text(v.logEntry->toPlainText()), "vom Nutzer getippt");
  s.Logs->push_back("2026/01/01 10:00:02 drei");
  svc_->Set(s);
  v.refresh();
  EXPECT_EQ(Text(v.logEntry->toPlainText()).substr(0, 24), "2026/01/01 10:00:00 eins");
  v.logAccordion->header()->click();
  EXPECT_TRUE(v.logAccordion->isOpen());
}

TEST_F(ViewTest, NoServiceShowsUnpairedView) {
  view_ = newMainView(window_.get(), nullptr, ViewOptions{clock_, {}, {}});
  EXPECT_EQ(view_->lastState, uiState::pairing);
  EXPECT_EQ(Text(view_->statusBar->text()), "Nicht gekoppelt");
  view_->primaryAction->click();  // disabled, and harmless without a service
  EXPECT_TRUE(view_->settingsAction->isEnabled());
}

}  // namespace
}  // namespace loomcrest::desktop::testing
