/*
 * Builds the main window's content and keeps it in step with the service. Each refresh() takes one
 * snapshot, derives from it whether to show pairing, idle or downloading, swaps the centre only
 * when that state changes, and updates labels, buttons and tray from the same snapshot. The larger
 * widgets are made once and move between the current content and a hidden stash. Button handlers
 * call the service and report through setActionText, whose message covers the normal status line
 * for a while.
 */
#include "internal/desktop/main_view.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>

#include "internal/core/format.h"
#include "internal/desktop/assets/resources.h"
#include "internal/desktop/run.h"
#include "internal/desktop/widgets.h"
#include "internal/texts/format.h"
#include "internal/texts/words.h"
#include "internal/view/lines.h"
#include "internal/view/url.h"

namespace loomcrest::desktop {
namespace {

using namespace Qt::StringLiterals;

constexpr int kPadding = 8;
constexpr int kProgressSteps = 1000;

QLabel* WrappingLabel(const QString& text, Qt::Alignment align) {
  auto* l = PlainLabel(text);
  l->setAlignment(align);
  l->setWordWrap(true);
  return l;
}

// A widget filled with the theme's input-background colour.
QWidget* InputBackground() {
  auto* w = new QWidget;
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  // The fill paints with the Window colour, so the input colour, Base, is copied into that role.
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  w->setPalette(pal);
  return w;
}

QFrame* Separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

// The key comes along with the picture so that refreshTray can tell whether the icon changed
// without comparing pictures.
std::pair<std::string, QIcon> trayIconForSnapshot(const observe::Snapshot& s) {
  std::string_view key = view::trayIconKey(s);
  return {std::string(key), assets::TrayPicture(key)};
}

QString pairCodeRichText(std::string_view code) {
  // Markdown would be "**`code`**", but Qt drops the bold of a code span.
  return QStringLiteral("<b><code>%1</code></b>").arg(Q(code).toHtmlEscaped());
}

mainView::mainView(QWidget* window, app::ServiceControlPtr service, ViewOptions options)
    : window_(window),
      service_(std::move(service)),
      clock_(options.clock ? std::move(options.clock) : core::RealClock()),
      chooseFolder_(std::move(options.chooseFolder)),
      program_(std::move(options.program)),
      poster_(std::make_shared<UiPoster>(&uiContext_)) {
  root = new QWidget;
  // The stash must exist before the build functions below, which park their widgets in it. Being
  // hidden, it keeps them out of sight until a content takes them.
  stash_ = new QWidget(root);
  stash_->hide();
  QWidget* header = buildHeader();
  QWidget* centre = buildCentre();
  QWidget* bottom = buildStatusBar();
  auto* rootBox = new QVBoxLayout(root);
  rootBox->setContentsMargins(0, 0, 0, 0);
  rootBox->setSpacing(0);
  rootBox->addWidget(header);
  rootBox->addWidget(centre, 1);
  rootBox->addWidget(bottom);

  buildPairingCard();
  buildIdleParts();
  buildDownloadParts();
  // Comes last because it connects buttons that the build functions have to create first.
  connectActions();
}

// Name, flexible space, the actions; a line below.
QWidget* mainView::buildHeader() {
  titleLabel = PlainLabel(Q(texts::kDefaultTitle));
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  auto makeAction = [](std::string_view text, const QIcon& icon) {
    auto* b = new QPushButton(icon, Q(text));
    b->setFlat(true);
    return b;
  };
  primaryAction = makeAction(texts::kStartLabel, ThemeIcon("media-playback-start", QStyle::SP_MediaPlay));
  secondaryAction = makeAction(texts::kPauseLabel, ThemeIcon("media-playback-pause", QStyle::SP_MediaPause));
  settingsAction =
      makeAction(texts::kSettingsLabel, ThemeIcon("preferences-system", QStyle::SP_FileDialogDetailedView));
  repairPairingAction = makeAction(texts::kRePairLabel, ThemeIcon("view-refresh", QStyle::SP_BrowserReload));
  openFolderAction = makeAction(texts::kOpenDownloadFolder, ThemeIcon("folder-open", QStyle::SP_DirOpenIcon));
  auto* header = new QWidget;
  auto* headerBox = new QVBoxLayout(header);
  headerBox->setContentsMargins(kPadding, kPadding, kPadding, 0);
  auto* headerRow = new QHBoxLayout;
  headerRow->addWidget(titleLabel);
  headerRow->addStretch(1);
  for (auto* b : {primaryAction, secondaryAction, settingsAction, repairPairingAction, openFolderAction}) {
    headerRow->addWidget(b);
  }
  headerBox->addLayout(headerRow);
  headerBox->addWidget(Separator());
  return header;
}

// The status bar on the input-background colour, one line, cut when too long.
QWidget* mainView::buildStatusBar() {
  statusBar = PlainLabel();
  // With its width ignored by the layout, a long status text cannot force the window wider.
  statusBar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusBar->setMinimumWidth(0);
  auto* bottom = InputBackground();
  auto* bottomBox = new QVBoxLayout(bottom);
  bottomBox->setContentsMargins(kPadding, kPadding / 2, kPadding, kPadding / 2);
  bottomBox->addWidget(statusBar);
  return bottom;
}

// The centre shows one content at a time.
QWidget* mainView::buildCentre() {
  contentHolder = new QWidget;
  contentLayout_ = new QStackedLayout(contentHolder);
  auto* centre = new QWidget;
  auto* centreBox = new QVBoxLayout(centre);
  centreBox->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  centreBox->addWidget(contentHolder);
  return centre;
}

void mainView::buildPairingCard() {
  pairCode = new QLabel(pairCodeRichText(texts::kEmDash));
  pairCode->setTextFormat(Qt::RichText);
  pairCode->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont codeFont = pairCode->font();
  codeFont.setPointSizeF(codeFont.pointSizeF() * 1.6);
  pairCode->setFont(codeFont);
  pairExpiry = WrappingLabel(Q(texts::kEmDash), Qt::AlignCenter);
  copyCodeButton = new QPushButton(ThemeIcon("edit-copy", QStyle::SP_FileDialogContentsView), Q(texts::kCopyCodeLabel));
  openPageButton = new QPushButton(ThemeIcon("computer", QStyle::SP_ComputerIcon), Q(texts::kOpenPairingPageLabel));
  // Starts in the stash; buildPairingView moves it into the centre when needed.
  pairingCard = new QGroupBox(Q(texts::kPairingCardTitle), stash_);
  auto* cardBox = new QVBoxLayout(pairingCard);
  cardBox->addWidget(PlainLabel(Q(texts::kPairingCardHint)));
  auto* codeRow = new QHBoxLayout;
  codeRow->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  codeRow->addStretch(1);
  codeRow->addWidget(pairCode);
  codeRow->addStretch(1);
  cardBox->addLayout(codeRow);
  cardBox->addWidget(pairExpiry);
  auto* grid = new QGridLayout;
  grid->addWidget(copyCodeButton, 0, 0);
  grid->addWidget(openPageButton, 0, 1);
  cardBox->addLayout(grid);
}

void mainView::buildIdleParts() {
  idleMessage = WrappingLabel(Q(texts::kIdleMessage), Qt::AlignCenter);
  QFont bold = idleMessage->font();
  bold.setBold(true);
  idleMessage->setFont(bold);
  idleMessage->setParent(stash_);
  logEntry = new QPlainTextEdit;
  logEntry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  logEntry->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  logEntry->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Room for twelve lines of text, plus the frame and the document margin at both top and bottom.
  logEntry->setMinimumHeight(logEntry->fontMetrics().lineSpacing() * 12 + 2 * logEntry->frameWidth() +
                             static_cast<int>(2 * logEntry->document()->documentMargin()));
  auto* logBack = InputBackground();
  auto* logBox = new QVBoxLayout(logBack);
  logBox->setContentsMargins(kPadding / 2, kPadding / 2, kPadding / 2, kPadding / 2);
  logBox->addWidget(logEntry);
  logAccordion = new Accordion(Q(texts::kShowLogLabel), logBack, stash_);
}

void mainView::buildDownloadParts() {
  progressBar = new QProgressBar(stash_);
  progressBar->setRange(0, kProgressSteps);
  progressBar->setValue(0);
  fileLabel = WrappingLabel(QString(), Qt::AlignCenter);
  fileLabel->setParent(stash_);
  moreDownloads = new DownloadRows(stash_);
  recentList = new RecentList([this](const std::string& target) { openRecentFolder(target); }, stash_);
}

void mainView::connectActions() {
  QObject::connect(primaryAction, &QPushButton::clicked, [this] { startOrResume(); });
  QObject::connect(secondaryAction, &QPushButton::clicked, [this] { stopOrPause(); });
  QObject::connect(settingsAction, &QPushButton::clicked, [this] { openSettingsDialog(window_); });
  QObject::connect(repairPairingAction, &QPushButton::clicked, [this] { confirmRePair(window_); });
  QObject::connect(openFolderAction, &QPushButton::clicked, [this] { openDownloadFolder(); });
  QObject::connect(copyCodeButton, &QPushButton::clicked, [this] { copyPairingCode(); });
  QObject::connect(openPageButton, &QPushButton::clicked, [this] { openPairingPage(); });
}

// The timers' callbacks post closures that hold this, so the poster is closed before the timers
// and save tasks are dropped.
mainView::~mainView() {
  poster_->Close();
  actionTimers_.clear();
  saveTasks_.clear();                                // joins
  if (root->parentWidget() == nullptr) delete root;  // not placed in a window
}

std::unique_ptr<mainView> newMainView(QWidget* window, app::ServiceControlPtr service, ViewOptions options) {
  auto v = std::make_unique<mainView>(window, std::move(service), std::move(options));
  // Fills the view once, so the caller gets it with the present state already shown.
  v->refresh();
  return v;
}

// Without a service the view works from a default Snapshot, so callers need no null check of their
// own.
observe::Snapshot mainView::snapshot() { return service_ ? service_->Snapshot() : observe::Snapshot{}; }

void mainView::refresh() {
  observe::Snapshot s = snapshot();
  notifyDownloadEvent(s);
  refreshTitle(s);
  refreshLogs(s);
  refreshActions(s);
  uiState state = deriveUIState(s);
  // Content is rebuilt only on a change of state. Within one state the same widgets stay and are
  // merely updated, which keeps things like an opened log as the user left them.
  if (state != lastState) {
    switch (state) {
      case uiState::downloading:
        setMainContent(buildDownloadingView(s));
        break;
      case uiState::idle:
        setMainContent(buildIdleView(s));
        break;
      default:
        setMainContent(buildPairingView());
        break;
    }
    lastState = state;
  }
  if (state == uiState::pairing) refreshPairingView(s);
  if (state == uiState::downloading) refreshDownloadView(s);
  // Updated in every state, even while pairing, when the list waits in the stash; it is current
  // when a content takes it.
  recentList->Show(s.RecentDownloads);
  // A message from setActionText wins over the normal line until its timer clears overrideStatus;
  // the next refresh after that shows the normal line again.
  statusBar->setText(Q(core::IsBlank(overrideStatus) ? view::buildStatusLine(s) : overrideStatus));
  refreshTray(s);
}

void mainView::refreshTitle(const observe::Snapshot& s) { titleLabel->setText(Q(view::title(s))); }

void mainView::refreshLogs(const observe::Snapshot& s) {
  std::string joined;
  if (s.Logs) {
    for (size_t i = 0; i < s.Logs->size(); ++i) {
      if (i > 0) joined += '\n';
      joined += (*s.Logs)[i];
    }
  }
  // The joined text is its own change key. Setting unchanged text again would lose the reader's
  // selection and scroll position. Missing logs join to an empty text and so clear the field.
  if (joined == lastLogsKey) return;
  lastLogsKey = std::move(joined);
  logEntry->setPlainText(Q(lastLogsKey));
  // New text puts the scroll position back, so the view moves to the latest lines at the end.
  logEntry->verticalScrollBar()->setValue(logEntry->verticalScrollBar()->maximum());
}

// Settings stay usable in every state. Unpaired, start, pause and re-pair are all off; paired,
// exactly one of start and pause is on.
void mainView::refreshActions(const observe::Snapshot& s) {
  settingsAction->setEnabled(true);
  secondaryAction->setText(Q(texts::kPauseLabel));
  primaryAction->setText(Q(view::startLabel(s)));
  if (!s.Paired) {
    primaryAction->setEnabled(false);
    secondaryAction->setEnabled(false);
    repairPairingAction->setEnabled(false);
    return;
  }
  repairPairingAction->setEnabled(true);
  // An active download counts as busy even when Running is false, so it can still be paused.
  const bool busy = s.ActiveDownload || s.Running;
  primaryAction->setEnabled(!busy);
  secondaryAction->setEnabled(busy);
}

void mainView::refreshPairingView(const observe::Snapshot& s) {
  // A blank code shows as a dash, the same sign the card starts with.
  std::string code = core::TrimSpace(s.PairingCode);
  pairCode->setText(pairCodeRichText(code.empty() ? texts::kEmDash : code));
  std::string a = texts::formatTimestamp(s.PairingExpiry);
  // The time left is worked out from clock_ at each refresh, so it counts down though the expiry
  // stays the same.
  std::string b = texts::formatRemainingTimestamp(s.PairingExpiry, clock_->Now());
  pairExpiry->setText(Q(texts::pairingExpiryLine(a, b)));
}

void mainView::refreshDownloadView(const observe::Snapshot& s) {
  // One download: the big bar with its name below. Several: a uniform row each.
  std::vector<view::DownloadLines> rows = view::pageLines(s, clock_->Now()).downloads;
  const bool several = rows.size() > 1;
  progressBar->setVisible(!several);
  fileLabel->setVisible(!several);
  // An empty list makes DownloadRows drop its rows and hide, leaving the place to the big bar.
  moreDownloads->Show(several ? rows : std::vector<view::DownloadLines>{});
  // Clears the bar and name, so the last download's values do not stay behind.
  if (!s.ActiveDownload) {
    progressBar->setValue(0);
    fileLabel->setText(QString());
    return;
  }
  const auto& d = *s.ActiveDownload;
  double fraction = 0;
  // A total below 1 means the size is unknown; the fraction then stays 0 and nothing is divided by
  // zero.
  if (d.Total >= 1) {
    fraction = std::clamp(static_cast<double>(d.Downloaded) / static_cast<double>(d.Total), 0.0, 1.0);
  }
  // 50 of 200 bytes give 0.25 and step 250. The clamp holds the bar at 1000 if more arrives than
  // announced.
  progressBar->setValue(static_cast<int>(fraction * kProgressSteps));
  progressBar->setTextVisible(d.Total >= 1);  // no "0%" while the size is unknown
  fileLabel->setText(Q(core::TrimSpace(d.Target)));
}

void mainView::refreshTray(const observe::Snapshot& s) {
  if (trayApp == nullptr) return;
  trayApp->setToolTip(Q(view::trayToolTip(s, kTrayMenuTitle)));
  auto [key, picture] = trayIconForSnapshot(s);
  // The tool tip is set on every refresh, the icon only when its key changes; trayIconUpdates
  // counts just those changes.
  if (key == lastTrayIcon) return;
  trayApp->setIcon(picture);
  lastTrayIcon = std::move(key);
  ++trayIconUpdates;
}

uiState mainView::deriveUIState(const observe::Snapshot& s) {
  // Pairing outranks everything: an unpaired snapshot shows the pairing card even if it lists an
  // active download.
  if (!s.Paired) return uiState::pairing;
  return s.ActiveDownload ? uiState::downloading : uiState::idle;
}

QWidget* mainView::buildPairingView() {
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(Separator());
  // Adding the card to this layout makes content its parent and so takes it out of the stash.
  box->addWidget(pairingCard);
  box->addStretch(1);
  // Changing a widget's parent hides it, so it has to be shown again explicitly.
  pairingCard->show();
  return content;
}

QWidget* mainView::buildIdleView(const observe::Snapshot& /*s*/) {
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  box->addSpacing(kPadding);
  box->addWidget(idleMessage);
  box->addWidget(PlainLabel());
  box->addWidget(logAccordion, 1);
  // The downloading view uses the same list; whichever content is built last owns it.
  box->addWidget(recentList);
  idleMessage->show();
  logAccordion->show();
  return content;
}

QWidget* mainView::buildDownloadingView(const observe::Snapshot& s) {
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  // This stretch and the one after the rows centre the progress part vertically and leave the
  // recent list at the bottom.
  box->addStretch(1);
  box->addWidget(progressBar);
  box->addWidget(PlainLabel());
  box->addWidget(fileLabel);
  box->addWidget(moreDownloads);
  box->addStretch(1);
  box->addWidget(recentList);
  // Decides between the big bar and the rows and sets their visibility, which the move from the
  // stash had taken away.
  refreshDownloadView(s);
  return content;
}

// Expects content to be fully built, with the persistent widgets it needs already moved into it.
// Only then does a parent still equal to old mark a widget as left over.
void mainView::setMainContent(QWidget* content) {
  QWidget* old = currentContent_;
  currentContent_ = content;
  contentLayout_->addWidget(content);
  contentLayout_->setCurrentWidget(content);
  if (old != nullptr) {
    contentLayout_->removeWidget(old);
    // Persistent widgets that the new content did not take go back to the stash
    // before the old content is deleted.
    for (QWidget* w : std::initializer_list<QWidget*>{pairingCard, idleMessage, logAccordion, progressBar, fileLabel,
                                                      moreDownloads, recentList}) {
      // From idle to downloading, recentList already belongs to the new content, while idleMessage
      // and logAccordion go back to the stash. A widget left here would be deleted with old, and
      // its member pointer would dangle. A new persistent widget must be added to this list.
      if (w->parentWidget() == old) w->setParent(stash_);
    }
    delete old;
  }
  contentHolder->update();
}

void mainView::startOrResume() {
  if (!service_) return;
  if (core::Error err = service_->Start()) {
    // On failure the service's own message is shown and the view waits for the next refresh.
    setActionText(err.Message());
    return;
  }
  setActionText(texts::kClientStarted);
  // Updates the buttons at once instead of at the next regular refresh; the message set just
  // before stays in the status bar.
  refresh();
}

void mainView::stopOrPause() {
  if (!service_) return;
  if (core::Error err = service_->Stop()) {
    setActionText(err.Message());
    return;
  }
  setActionText(texts::kClientPaused);
  refresh();
}

void mainView::confirmRePair(QWidget* window) {
  auto* box = new QMessageBox(QMessageBox::Question, Q(texts::kRePairTitle), Q(texts::kRePairMessage),
                              QMessageBox::Yes | QMessageBox::No, window);
  box->setObjectName(u"rePairDialog"_s);
  box->setTextFormat(Qt::PlainText);
  box->setDefaultButton(QMessageBox::Yes);
  // Escape or closing the box counts as No.
  box->setEscapeButton(QMessageBox::No);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // With uiContext_ as context the connection ends together with it, so an answer given later does
  // not reach a destroyed view.
  QObject::connect(box, &QMessageBox::finished, &uiContext_, [this, box](int) {
    if (box->standardButton(box->clickedButton()) != QMessageBox::Yes || !service_) return;
    if (core::Error err = service_->StartRePair()) {
      setActionText(err.Message());
      return;
    }
    setActionText(texts::kRePairStarted);
    refresh();
  });
  // open() returns at once and the answer arrives through finished, so the view goes on refreshing
  // behind the question.
  box->open();
}

void mainView::copyPairingCode() {
  // Reads a new snapshot rather than the label, which holds rich text and may be older.
  std::string code = core::TrimSpace(snapshot().PairingCode);
  if (code.empty()) {
    setActionText(texts::kNoPairingCode);
    return;
  }
  QApplication::clipboard()->setText(Q(code));
  setActionText(texts::kPairingCodeCopied);
}

// Each step can end the attempt with its own message: parsing, the web check, Qt's stricter
// reading and the launch itself.
void mainView::openPairingPage() {
  observe::Snapshot s = snapshot();
  std::string address = view::buildPairingURL(s.PairingURL, s.PairingCode);
  auto parsed = view::parseURL(address);  // mustURL
  if (!parsed) {
    setActionText(parsed.error().Message());
    return;
  }
  // The address comes from the service: no file:, smb: or custom-scheme
  // handler is started on its word.
  if (!parsed->IsWeb()) {
    setActionText(texts::kPairingPageNotWeb);
    return;
  }
  // StrictMode refuses a malformed address, where the default mode would try to repair it.
  QUrl url(Q(address), QUrl::StrictMode);
  if (!url.isValid()) {
    setActionText(url.errorString().toStdString());
    return;
  }
  if (!QDesktopServices::openUrl(url)) {
    setActionText(texts::kPairingPageOpenFailed);
    return;
  }
  setActionText(texts::kPairingPageOpened);
}

void mainView::setActionText(std::string_view text) {
  std::string t = core::TrimSpace(text);
  // A blank text changes nothing, so an earlier message keeps its place and its timer.
  if (t.empty()) return;
  overrideStatus = t;
  statusBar->setText(Q(t));
  // Each message gets an id of its own, so its timer can be removed without touching those of
  // other messages.
  uint64_t id = ++nextTimerID_;
  std::weak_ptr<UiPoster> weak = poster_;
  // The callback touches no widget or member itself but posts the work through the poster. It
  // holds the poster weakly, so once the view has let go of it nothing is posted.
  actionTimers_[id] = clock_->AfterFunc(kActionTextDuration, [weak, this, id, t] {
    if (auto poster = weak.lock()) {
      poster->Post([this, id, t] {
        actionTimers_.erase(id);
        // If "started" is followed by "paused", the first timer finds a different text and leaves
        // the newer message alone. The label itself changes only at the next refresh.
        if (overrideStatus == t) overrideStatus.clear();
      });
    }
  });
}

}  // namespace loomcrest::desktop
