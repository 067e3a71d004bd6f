// The update wizard: starts the check, shows what the new version brings and its licence,
// downloads and verifies every file on a worker with its progress and "Abbrechen", installs
// all files or none, and offers "Neu starten". The window thread only draws and answers.
#pragma once

#include "browser/model/network/UpdateCheck.h"

#include <QStringList>
#include <QWizard>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class QLabel;
class QProgressBar;
class QRadioButton;
class QTextBrowser;

namespace vesp::browser {

// The wizard's German texts, one home for every caption it shows.
struct WebUpdateWizardGerman1 {
  static const QString Welcome, StartButton, NextButton, ExitButton, RestartButton, CancelButton,
      FailedDownload, GetUpdateButton, NewVersionFound, NewVersion, NoNewVersionAvail,
      NewVersionAvail, CurrentVersion, NoFilesFound, NoUpdateOnServer, CannotConnect, WhatsNew,
      License, AcceptLicense, NotAcceptLicense, ComponentsAvail, DownloadingFiles, CurrentProgress,
      TotalProgress, UpdateComplete, RestartInfo, WhatsNewPopup, LicensePopup;
};

class TWebUpdateWizard : public QWizard {
  Q_OBJECT
 public:
  enum PageId { kWelcome, kCheck, kWhatsNew, kLicense, kComponents, kDownload, kDone };
  enum class Outcome { NotRun, NoUpdate, CheckFailed, Installed, Failed, Cancelled };

  TWebUpdateWizard(UpdateTrust trust, std::string runningVersion, std::string programDir,
                   QWidget* parent = nullptr);
  ~TWebUpdateWizard() override;

  Outcome Result() const { return outcome_; }
  const std::string& Why() const { return why_; }
  bool RestartChosen() const { return restartChosen_; }
  // True while the check or the download runs on the worker.
  bool WorkerRunning() const { return running_; }

  void reject() override;
  int nextId() const override;

  // Opens a text file in the user's text editor; true when an editor was started. The
  // desktop's handler for plain text unless replaced (tests record the files instead).
  std::function<bool(const QString& path)> openInEditor;

 private:
  class StepPage;
  void StartCheck();
  void CheckDone(const UpdateCheckResult& result);
  void StartDownload();
  void DownloadDone(InstallResult result, const std::string& why);
  void ShowProgress(const UpdateProgress& p);
  void RunOnWorker(std::function<void()> work);
  void JoinWorker();
  // The pop-up of a page's text with its one entry, "View in Notepad".
  void AddViewPopup(QTextBrowser* page, const QString& name, const QString& entry);
  // The page's text as a private temporary file, opened in the text editor; the files
  // go when the wizard closes.
  void ViewInEditor(const QString& text);
  void RemoveViewFiles();

  UpdateTrust trust_;
  std::string runningVersion_, programDir_;
  UpdateCheckResult check_;
  Outcome outcome_ = Outcome::NotRun;
  std::string why_;
  bool restartChosen_ = false;
  bool running_ = false;
  InstallResult installResult_ = InstallResult::Cancelled;
  std::atomic<bool> cancel_{false};
  std::thread worker_;

  StepPage* checkPage_ = nullptr;
  StepPage* licensePage_ = nullptr;
  StepPage* downloadPage_ = nullptr;
  StepPage* donePage_ = nullptr;
  QLabel* checkText_ = nullptr;
  QTextBrowser* whatsNewText_ = nullptr;
  QTextBrowser* licenseText_ = nullptr;
  QRadioButton* accept_ = nullptr;
  QRadioButton* refuse_ = nullptr;
  QLabel* componentsText_ = nullptr;
  QProgressBar* fileBar_ = nullptr;
  QProgressBar* totalBar_ = nullptr;
  QLabel* doneText_ = nullptr;
  QStringList viewFiles_;
};

}  // namespace vesp::browser
