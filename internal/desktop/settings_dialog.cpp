// The settings dialog: name, service, pairing status and the download folder.
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "internal/config/config.h"
#include "internal/core/format.h"
#include "internal/desktop/main_view.h"
#include "internal/desktop/widgets.h"
#include "internal/texts/format.h"
#include "internal/texts/words.h"
#include "internal/view/lines.h"

namespace loomcrest::desktop {
namespace {

using namespace Qt::StringLiterals;

QCheckBox* Switch(std::string_view text, const char* name, bool checked) {
  auto* box = new QCheckBox(Q(text));
  box->setObjectName(QString::fromLatin1(name));
  box->setChecked(checked);
  return box;
}

QLabel* ValueLabel(const std::string& text) {
  auto* l = PlainLabel(Q(text));
  l->setWordWrap(true);
  return l;
}

// The native dialog returns an empty string when the user cancels, which becomes nullopt. This
// chooser itself reports no error.
core::Result<std::optional<std::string>> NativeFolderChooser(QWidget* parent, const std::string& current) {
  QString dir = QFileDialog::getExistingDirectory(parent, Q(texts::kChooseFolderLabel), Q(current));
  if (dir.isEmpty()) return std::nullopt;
  return dir.toStdString();
}

}  // namespace

// Reads the snapshot, the folder and the switches once, so the values shown are those at the time
// of opening. Since open() returns at once, the lambdas below run after this method has ended;
// they capture the view and child widgets of the dialog, not locals by reference.
void mainView::openSettingsDialog(QWidget* window) {
  observe::Snapshot s = snapshot();
  std::string dir = service_ ? core::TrimSpace(service_->DownloadDir()) : std::string();
  // The service this client actually talks to; the built-in default only when
  // the status does not name one.
  std::string server = core::TrimSpace(s.ServerURL);
  if (server.empty()) server = std::string(config::kDefaultServerBaseURL);

  auto* dialog = new QDialog(window);
  dialog->setObjectName(u"settingsDialog"_s);
  dialog->setWindowTitle(Q(texts::kSettingsLabel));
  // The dialog has no other owner that would free it on closing; each opening builds a new one,
  // and its widgets go with it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->resize(620, 420);

  auto* folderField = new QLineEdit(Q(dir));
  folderField->setObjectName(u"downloadDirField"_s);
  folderField->setPlaceholderText(Q(texts::kFolderPlaceholder));
  auto* chooseButton = new QPushButton(ThemeIcon("folder-open", QStyle::SP_DirOpenIcon), Q(texts::kChooseFolderLabel));
  chooseButton->setObjectName(u"chooseFolderButton"_s);
  auto* folderBox = new QVBoxLayout;
  folderBox->addWidget(folderField);
  folderBox->addWidget(chooseButton);
  folderBox->addWidget(ValueLabel(std::string(texts::kDownloadFolderHint)));

  auto* form = new QFormLayout;
  form->setContentsMargins(8, 8, 8, 8);
  auto* nameLabel = ValueLabel(texts::orDash(s.ClientName));
  nameLabel->setObjectName(u"clientNameValue"_s);
  form->addRow(PlainLabel(Q(texts::kClientNameRow)), nameLabel);
  auto* serverLabel = ValueLabel(server);
  serverLabel->setObjectName(u"serverValue"_s);
  form->addRow(PlainLabel(Q(texts::kServerRow)), serverLabel);
  auto* proxyLabel = ValueLabel(view::proxyLine(s.Proxy));
  proxyLabel->setObjectName(u"proxyValue"_s);
  form->addRow(PlainLabel(Q(texts::kProxyRow)), proxyLabel);
  auto* statusLabel = ValueLabel(view::settingsPairingStatus(s));
  statusLabel->setObjectName(u"statusValue"_s);
  form->addRow(PlainLabel(Q(texts::kStatusRow)), statusLabel);
  form->addRow(PlainLabel(Q(texts::kDownloadFolderRow)), folderBox);
  auto* autostart = Switch(texts::kAutostartLabel, "autostartSwitch", AutostartEnabled());
  auto* notifications = Switch(texts::kNotificationsLabel, "notificationsSwitch", prefs_.Notifications);
  form->addRow(QString(), autostart);
  form->addRow(QString(), notifications);

  auto* cancel = new QPushButton(ThemeIcon("dialog-cancel", QStyle::SP_DialogCancelButton), Q(texts::kCancelLabel));
  cancel->setObjectName(u"cancelButton"_s);
  auto* save = new QPushButton(ThemeIcon("dialog-ok", QStyle::SP_DialogApplyButton), Q(texts::kSaveLabel));
  save->setObjectName(u"saveButton"_s);
  // Enter triggers this button.
  save->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(save);

  auto* box = new QVBoxLayout(dialog);
  box->addLayout(form);
  box->addStretch(1);
  box->addLayout(buttons);

  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(save, &QPushButton::clicked, dialog, &QDialog::accept);
  // With the dialog as context, the connection ends when the dialog is destroyed.
  QObject::connect(chooseButton, &QPushButton::clicked, dialog, [this, dialog, folderField] {
    FolderChooser choose = chooseFolder_ ? chooseFolder_ : FolderChooser(NativeFolderChooser);
    // The chooser starts from the text now in the field, which may be edited and not yet saved.
    auto picked = choose(dialog, folderField->text().toStdString());
    if (!picked) {
      setActionText(picked.error().Message());
      return;
    }
    // Two levels: the result holds an optional, which is empty after a cancel and then leaves the
    // field as it was. A picked folder only fills the field; it is stored when the dialog is
    // accepted.
    if (*picked) folderField->setText(Q(**picked));
  });
  // The fields are read here, while the dialog still exists, and handed on by value, because the
  // save thread may outlive it.
  QObject::connect(dialog, &QDialog::accepted, &uiContext_, [this, folderField, autostart, notifications] {
    // The switches take effect at once on the UI thread, before the folder is tried. A folder that
    // is refused later does not undo them, and their error travels along to be shown with the
    // outcome of the save.
    core::Error switchesErr = applySwitches(autostart->isChecked(), notifications->isChecked());
    runSave(folderField->text().toStdString(), switchesErr);
  });
  dialog->open();
}

// Stores the folder on a thread of its own, so a slow UpdateDownloadDir does not block the window,
// and posts the outcome back to the UI thread.
void mainView::runSave(std::string path, const core::Error& switchesErr) {
  if (!service_) return;
  // Removing a task joins its thread. Only tasks that have set done are removed, so the UI thread
  // hardly waits here.
  saveTasks_.remove_if([](const SaveTask& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held weakly, so a running save does not keep the poster alive; once it is gone, the outcome is
  // dropped.
  std::weak_ptr<UiPoster> weak = poster_;
  std::jthread thread([service = service_, weak, done, path = std::move(path), switchesErr, this] {
    core::Error err = service->UpdateDownloadDir(path);
    // One message is shown at most, and the folder's error comes before that of the switches.
    if (!err) err = switchesErr;
    if (auto poster = weak.lock()) {
      poster->Post([this, err] {
        if (err) {
          setActionText(err.Message());
          return;
        }
        setActionText(texts::kSettingsSaved);
        refresh();
      });
    }
    // Last step of the thread, so that a task marked done has nothing left to do but return.
    done->store(true);
  });
  // Keeping the thread in the list lets this method return while the save runs; a local jthread
  // would join at the end of the scope and block the UI thread.
  saveTasks_.push_back(SaveTask{done, std::move(thread)});
}

}  // namespace loomcrest::desktop
