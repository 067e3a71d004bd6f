// The main window's part in creating containers and reading key files: it shows the
// dialogs and hands their answers to the model.
#include <QAction>
#include <QLineEdit>
#include <QTextBrowser>

#include "browser/ui/dialogs/KeyDiskDlg.h"
#include "browser/ui/dialogs/NewVolumeDlg.h"
#include "browser/ui/dialogs/QtPrompter.h"
#include "browser/ui/mainwindow/MainWindow.h"

namespace vesp::browser {

// Each callback below is how the volume model talks to the window: it asks for the new-container
// answers, closes the open container, reads the upload field, shows the log and updates the
// actions.
void TfmVBMain::BindVolumeCreation() {
  volumeCreation_ =
      std::make_unique<TVolumeCreation>(*session_, *FEngine, *FRawEngine, prompter_, log_);
  // Runs the new-container dialog modally. A cancel gives no request; otherwise each answer of the
  // dialog is copied into the request the model works with.
  volumeCreation_->askNewVolume = [this]() -> std::optional<NewVolumeRequest> {
    TfmNewPwd dialog(prompter_, this);
    dialog.SetKeyFileReader([this](QWidget* parent) { return ReadKeyFile(parent); });
    dialog.exec();
    if (dialog.IsCancelled()) return std::nullopt;
    NewVolumeRequest request;
    request.fileName = dialog.GetVolumeFileName();
    request.password = dialog.GetPassword();
    request.keyFileUsed = dialog.KeyFileUsed();
    request.sizeKB = dialog.GetVolumeSizeKB();
    request.overwriteConfirmed = dialog.OverwriteConfirmed();
    return request;
  };
  volumeCreation_->closeContainer = [this] {
    alMainUpdate();
    Action(ActionId::acUnmount)->trigger();
  };
  volumeCreation_->uploadingFile = [this] {
    // The model sees the local file field only while an upload runs; at any other time it gets an
    // empty string.
    return session_->State().uploading ? edtFTPLocalFile->text() : QString();
  };
  volumeCreation_->logChanged = [this] { Logbuch->setHtml(log_.Html()); };
  volumeCreation_->stateChanged = [this] { alMainUpdate(); };
}

// The key-file prompt starts in the folder that the key disk path field holds at the time of the
// call. A key file whose effective size is too small is noted in red in the log, and help requests
// go to ShowHelp.
SecretBytes TfmVBMain::ReadKeyFile(QWidget* parent) {
  return ReadKeyFileForPrompt(
      prompter_, parent, edtKeyDiskPath->text(), [this](int context) { ShowHelp(context); },
      [this](std::size_t effective) {
        LogEntry(QStringLiteral("Schlüsseldatei"), WeakKeyFileText(effective), kLogRed);
      });
}

void TfmVBMain::BindKeyFileReader() {
  // Only the Qt prompter takes a key-file reader; with any other prompter nothing is installed.
  auto* dialogs = dynamic_cast<QtPrompter*>(&prompter_);
  if (!dialogs) return;
  // The prompt names the folder itself (the setting as it was when it opened).
  dialogs->keyFileReader = [this](QWidget* parent, const QString& folder) {
    return ReadKeyFileForPrompt(
        prompter_, parent, folder, [this](int context) { ShowHelp(context); },
        [this](std::size_t effective) {
          LogEntry(QStringLiteral("Schlüsseldatei"), WeakKeyFileText(effective), kLogRed);
        });
  };
}

}  // namespace vesp::browser
