// The main window's part of the import, the wiping of exported copies at close and the
// file watcher: the commands, the timer and the hooks into the close command.
#include "browser/ui/mainwindow/MainWindow.h"

#include "browser/ui/panes/FolderPane.h"

#include <QAction>
#include <QButtonGroup>
#include <QTextBrowser>
#include <QTimer>

namespace vesp::browser {

void TfmVBMain::BindImportWipeWatch() {
  auto logChanged = [this] {
    if (exportJobs_) exportJobs_->logChanged();
  };
  importJob_ = std::make_unique<TImportJob>(*session_, *FRawEngine, log_, FExportedFiles);
  importJob_->logChanged = logChanged;
  wipeJob_ = std::make_unique<TWipeJob>(*session_, prompter_, log_, FExportedFiles);
  wipeJob_->logChanged = logChanged;
  wipeJob_->wipeSetting = [this] { return WipeChoice(); };
  wipeJob_->privateFolder = [this] {
    return exportJobs_ ? exportJobs_->PrivateTempFolder() : QString();
  };
  wipeJob_->finished = [this] {
    WipeFinished();
    alMainUpdate();
  };
  watcher_ = std::make_unique<TFileWatcher>(*session_, *FRawEngine, prompter_, log_, FExportedFiles,
                                            *importJob_);
  watcher_->logChanged = logChanged;
  watcher_->reimportSetting = [this] {
    return static_cast<TriChoice>(std::max(0, rgReimport->checkedId()));
  };
  FExportedFiles.container = [this] { return session_->State().containerPath; };
  FExportedFiles.entryStamp = [this](const QString& volumePath) {
    return ReadEntryStamp(*FRawEngine, session_->State().volume, volumePath);
  };

  tmrFileWatcher = new QTimer(this);
  tmrFileWatcher->setObjectName(QStringLiteral("tmrFileWatcher"));
  tmrFileWatcher->setInterval(1000);
  connect(tmrFileWatcher, &QTimer::timeout, this, [this] {
    watcher_->Tick();
    alMainUpdate();
  });
  tmrFileWatcher->start();
  FExportedFiles.stopWatcher = [this] { tmrFileWatcher->stop(); };
  FExportedFiles.startWatcher = [this] { tmrFileWatcher->start(); };

  session_->startWipeJob = [this] { return wipeJob_->Start(); };
  session_->beforeClose = [this] {
    tmrFileWatcher->stop();
    const bool goOn = watcher_->FinalPass();
    // A close the user stopped leaves the container open and watched.
    if (!goOn) tmrFileWatcher->start();
    return goOn;
  };
  session_->volumeListsCleared = [this] {
    FExportedFiles.Clear();
    // The close restarts the watcher; it has nothing to watch until the next export.
    tmrFileWatcher->start();
  };
}

void TfmVBMain::acImportMultiExecute() {
  if (!session_ || session_->State().busy || importJob_->Running()) return;
  const std::optional<QStringList> files =
      prompter_.ChooseOpenFiles(QStringLiteral("Dateien importieren"), QString());
  if (!files || files->isEmpty()) return;
  importJob_->StartWith(*files);
  alMainUpdate();
}

void TfmVBMain::acImportDirectoryExecute() {
  if (!session_ || session_->State().busy || importJob_->Running()) return;
  const std::optional<QString> folder =
      prompter_.ChooseFolder(QStringLiteral("Verzeichnis auswählen"), QString(), false);
  if (!folder || folder->trimmed().isEmpty()) return;
  importJob_->StartWith({*folder});
  alMainUpdate();
}

}  // namespace vesp::browser
