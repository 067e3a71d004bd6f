/*
 * Builds a forward-only QWizard of seven pages that runs the update check and then the download
 * and install on one worker thread, each result coming back to the window thread through a queued
 * invokeMethod. The pages are StepPage objects: initializePage starts the check or the download,
 * and isComplete follows running_ or the licence radio button, so Next waits for them. nextId
 * skips the what's-new and licence pages when their text is empty, and it ends at the check page
 * once outcome_ is set. The atomic cancel_ is what the worker's callbacks poll; reject and the
 * destructor set it and join before touching shared state.
 */
#include "browser/ui/commands/UpdateWizard.h"

#include "browser/model/network/FtpUpload.h"
#include "browser/ui/commands/DesktopOpener.h"
#include "platform/runtime_dir.h"
#include "platform/whole_io.h"

#include <QAbstractButton>
#include <QAction>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QProgressBar>
#include <QRadioButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWizardPage>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vesp::browser {

const QString WebUpdateWizardGerman1::Welcome =
    QStringLiteral("Klicken Sie auf Starten, um mit der Updateprüfung zu beginnen...");
const QString WebUpdateWizardGerman1::StartButton = QStringLiteral("Start");
const QString WebUpdateWizardGerman1::NextButton = QStringLiteral("Weiter");
const QString WebUpdateWizardGerman1::ExitButton = QStringLiteral("Schließen");
const QString WebUpdateWizardGerman1::RestartButton = QStringLiteral("Neu starten");
const QString WebUpdateWizardGerman1::CancelButton = QStringLiteral("Abbrechen");
const QString WebUpdateWizardGerman1::FailedDownload = QStringLiteral("Failed to download updates");
const QString WebUpdateWizardGerman1::GetUpdateButton = QStringLiteral("Weiter");
const QString WebUpdateWizardGerman1::NewVersionFound =
    QStringLiteral("Es wurde eine neue Version gefunden");
const QString WebUpdateWizardGerman1::NewVersion = QStringLiteral("Neue Version");
const QString WebUpdateWizardGerman1::NoNewVersionAvail =
    QStringLiteral("Keine neue Version verfügbar.");
const QString WebUpdateWizardGerman1::NewVersionAvail =
    QStringLiteral("Es ist eine neue Version verfügbar");
const QString WebUpdateWizardGerman1::CurrentVersion = QStringLiteral("Ihre Version");
const QString WebUpdateWizardGerman1::NoFilesFound =
    QStringLiteral("Auf dem Server wurden keine Dateien gefunden.");
const QString WebUpdateWizardGerman1::NoUpdateOnServer =
    QStringLiteral("Kein Update vorhanden auf Server ...");
const QString WebUpdateWizardGerman1::CannotConnect =
    QStringLiteral("Die Verbindung zum Server konnte nicht hergestellt werden");
const QString WebUpdateWizardGerman1::WhatsNew = QStringLiteral("Was ist neu?");
const QString WebUpdateWizardGerman1::License = QStringLiteral("Lizenzvereinbarung");
const QString WebUpdateWizardGerman1::AcceptLicense =
    QStringLiteral("Ich akzeptiere die Vereinbarung");
const QString WebUpdateWizardGerman1::NotAcceptLicense =
    QStringLiteral("Ich lehne die Vereinbarung ab");
const QString WebUpdateWizardGerman1::ComponentsAvail =
    QStringLiteral("Verfügbare Anwendungskomponenten");
const QString WebUpdateWizardGerman1::DownloadingFiles = QStringLiteral("Lade Dateien");
const QString WebUpdateWizardGerman1::CurrentProgress = QStringLiteral("Dateidownload:");
const QString WebUpdateWizardGerman1::TotalProgress = QStringLiteral("Gesamter Updateverlauf:");
const QString WebUpdateWizardGerman1::UpdateComplete =
    QStringLiteral("Der Download des Updates ist komplett ...");
const QString WebUpdateWizardGerman1::RestartInfo =
    QStringLiteral("Bestätigen Sie den Neustart,\num das Update zu starten.");
const QString WebUpdateWizardGerman1::WhatsNewPopup = QStringLiteral("View in Notepad");
const QString WebUpdateWizardGerman1::LicensePopup = QStringLiteral("View in Notepad");

// A page whose "Weiter" waits for what the wizard says (a worker done, a licence accepted)
// and that starts its step when it is shown.
class TWebUpdateWizard::StepPage : public QWizardPage {
 public:
  using QWizardPage::QWizardPage;
  // Left empty, the page counts as complete at once; the check and download pages bind it to
  // !running_, the licence page to the accept button.
  std::function<bool()> complete;
  std::function<void()> shown;
  bool isComplete() const override { return !complete || complete(); }
  void initializePage() override {
    if (shown) shown();
  }
  // QWizard asks isComplete again only when completeChanged is emitted, so each change of running_
  // or of the licence choice must be followed by this call, or Next keeps its old state.
  void Changed() { emit completeChanged(); }
};

namespace {

using T = WebUpdateWizardGerman1;

QLabel* Text(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  return l;
}

// A zero total counts as finished: Percent(0, 0) gives 100, so an empty file fills its bar instead
// of dividing by zero; any other total goes to UploadPercent as signed values.
int Percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  return UploadPercent(static_cast<int64_t>(done), static_cast<int64_t>(total));
}

// A new file of our own (0600, made with O_EXCL) in the session's private temporary
// folder, holding the text as UTF-8; its ".txt" makes it plain text to the desktop. Empty
// when it cannot be made.
QString WriteViewFile(const QString& text) {
  const std::optional<std::string> folder = platform::SessionTempDirectory();
  if (!folder) return QString();
  // mkostemps replaces the six X characters and, with a suffix length of 4, keeps ".txt" at the
  // end of the name.
  std::string name = *folder + "/Update-XXXXXX.txt";
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return QString();
  const QByteArray bytes = text.toUtf8();
  const bool written = platform::WriteFully(fd, bytes.constData(), bytes.size());
  // Close is checked as well as the write, and on either failure the file is removed, so no
  // partial file is handed to the editor.
  if (::close(fd) != 0 || !written) {
    ::unlink(name.c_str());
    return QString();
  }
  return QFile::decodeName(QByteArray::fromStdString(name));
}

}  // namespace

TWebUpdateWizard::TWebUpdateWizard(UpdateTrust trust, std::string runningVersion,
                                   std::string programDir, QWidget* parent)
    : QWizard(parent),
      trust_(std::move(trust)),
      runningVersion_(std::move(runningVersion)),
      programDir_(std::move(programDir)) {
  setObjectName(QStringLiteral("Wizard"));
  // The default opener ignores the message OpenWithDesktop passes to its callback, so a failure to
  // open shows nothing.
  openInEditor = [](const QString& path) { return OpenWithDesktop(path, [](const QString&) {}); };
  // finished fires on accept and on reject, so the viewed files go as soon as the dialog closes,
  // not only when it is destroyed.
  connect(this, &QDialog::finished, this, [this] { RemoveViewFiles(); });
  setWindowTitle(QStringLiteral("Tarnwillow Vesp Zuvo"));
  QFont font(QStringLiteral("Verdana"));
  font.setPixelSize(12);
  font.setBold(true);
  setFont(font);
  setWizardStyle(QWizard::ClassicStyle);
  // The wizard only goes forward: a step once done is not repeated from its page.
  setButtonLayout({QWizard::Stretch, QWizard::CustomButton1, QWizard::NextButton,
                   QWizard::CommitButton, QWizard::FinishButton, QWizard::CancelButton});
  setButtonText(QWizard::NextButton, T::NextButton);
  setButtonText(QWizard::CommitButton, T::NextButton);
  setButtonText(QWizard::FinishButton, T::ExitButton);
  setButtonText(QWizard::CancelButton, T::CancelButton);
  setButtonText(QWizard::CustomButton1, T::RestartButton);
  // Only CustomButton1, shown as Neu starten, sets restartChosen_ before accept; Finish accepts
  // without it, so RestartChosen() tells the two apart.
  connect(this, &QWizard::customButtonClicked, this, [this](int which) {
    if (which != QWizard::CustomButton1) return;
    restartChosen_ = true;
    accept();
  });
  // Runs on every page change: the restart button is on only on the done page after an install,
  // and hidden everywhere else.
  connect(this, &QWizard::currentIdChanged, this, [this](int id) {
    const bool restartOffered = id == kDone && outcome_ == Outcome::Installed;
    setOption(QWizard::HaveCustomButton1, restartOffered);
    // A button layout of our own shows every button it names; this one only on success.
    button(QWizard::CustomButton1)->setVisible(restartOffered);
  });

  auto* welcome = new StepPage(this);
  welcome->setButtonText(QWizard::NextButton, T::StartButton);
  (new QVBoxLayout(welcome))->addWidget(Text(T::Welcome, welcome));
  setPage(kWelcome, welcome);

  checkPage_ = new StepPage(this);
  checkPage_->setButtonText(QWizard::NextButton, T::GetUpdateButton);
  checkText_ = Text(QString(), checkPage_);
  checkText_->setObjectName(QStringLiteral("checkText"));
  (new QVBoxLayout(checkPage_))->addWidget(checkText_);
  checkPage_->complete = [this] { return !running_; };
  checkPage_->shown = [this] { StartCheck(); };
  setPage(kCheck, checkPage_);

  auto* news = new StepPage(this);
  news->setTitle(T::WhatsNew);
  whatsNewText_ = new QTextBrowser(news);
  AddViewPopup(whatsNewText_, QStringLiteral("WhatsNewPopup"), T::WhatsNewPopup);
  (new QVBoxLayout(news))->addWidget(whatsNewText_);
  setPage(kWhatsNew, news);

  licensePage_ = new StepPage(this);
  licensePage_->setTitle(T::License);
  licenseText_ = new QTextBrowser(licensePage_);
  AddViewPopup(licenseText_, QStringLiteral("LicensePopup"), T::LicensePopup);
  accept_ = new QRadioButton(T::AcceptLicense, licensePage_);
  refuse_ = new QRadioButton(T::NotAcceptLicense, licensePage_);
  // Refuse starts checked, so the licence page is incomplete until the user picks accept.
  refuse_->setChecked(true);
  auto* lv = new QVBoxLayout(licensePage_);
  lv->addWidget(licenseText_);
  lv->addWidget(accept_);
  lv->addWidget(refuse_);
  licensePage_->complete = [this] { return accept_->isChecked(); };
  connect(accept_, &QRadioButton::toggled, this, [this] { licensePage_->Changed(); });
  setPage(kLicense, licensePage_);

  auto* components = new StepPage(this);
  components->setTitle(T::ComponentsAvail);
  componentsText_ = Text(QString(), components);
  (new QVBoxLayout(components))->addWidget(componentsText_);
  // Once the download starts there is no way back to the pages before it.
  components->setCommitPage(true);
  setPage(kComponents, components);

  downloadPage_ = new StepPage(this);
  downloadPage_->setTitle(T::DownloadingFiles);
  fileBar_ = new QProgressBar(downloadPage_);
  fileBar_->setObjectName(QStringLiteral("fileProgress"));
  totalBar_ = new QProgressBar(downloadPage_);
  totalBar_->setObjectName(QStringLiteral("totalProgress"));
  auto* dv = new QVBoxLayout(downloadPage_);
  dv->addWidget(Text(T::CurrentProgress, downloadPage_));
  dv->addWidget(fileBar_);
  dv->addWidget(Text(T::TotalProgress, downloadPage_));
  dv->addWidget(totalBar_);
  downloadPage_->complete = [this] { return !running_; };
  downloadPage_->shown = [this] { StartDownload(); };
  // As a commit page, the download page cannot be left backwards once Next moves past it.
  downloadPage_->setCommitPage(true);
  setPage(kDownload, downloadPage_);

  donePage_ = new StepPage(this);
  doneText_ = Text(QString(), donePage_);
  doneText_->setObjectName(QStringLiteral("doneText"));
  (new QVBoxLayout(donePage_))->addWidget(doneText_);
  setPage(kDone, donePage_);
  setStartId(kWelcome);
}

TWebUpdateWizard::~TWebUpdateWizard() {
  // cancel_ is set before the join so the worker's callbacks return false and it stops at its next
  // poll; the join must come before the members the worker uses are destroyed.
  cancel_ = true;
  JoinWorker();
  RemoveViewFiles();
}

void TWebUpdateWizard::AddViewPopup(QTextBrowser* page, const QString& name, const QString& entry) {
  auto* popup = new QMenu(page);
  popup->setObjectName(name);
  // The action reads the page's text when triggered, so it shows whatever CheckDone last put
  // there.
  connect(popup->addAction(entry), &QAction::triggered, this,
          [this, page] { ViewInEditor(page->toPlainText()); });
  page->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(page, &QWidget::customContextMenuRequested, popup,
          [page, popup](const QPoint& at) { popup->popup(page->viewport()->mapToGlobal(at)); });
}

void TWebUpdateWizard::ViewInEditor(const QString& text) {
  const QString file = WriteViewFile(text);
  if (file.isEmpty()) return;
  // The file is remembered before the editor is asked for, so it is removed on close even when no
  // editor starts.
  viewFiles_ << file;
  if (openInEditor) openInEditor(file);
}

void TWebUpdateWizard::RemoveViewFiles() {
  // unlink errors are ignored; clearing the list makes a second call, from the destructor after
  // finished, do nothing.
  for (const QString& f : std::as_const(viewFiles_)) ::unlink(QFile::encodeName(f).constData());
  viewFiles_.clear();
}

void TWebUpdateWizard::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

void TWebUpdateWizard::RunOnWorker(std::function<void()> work) {
  // Assigning to a std::thread that is still joinable calls std::terminate, so the earlier worker
  // is joined first.
  JoinWorker();
  cancel_ = false;
  // running_ is set on the window thread before the worker exists, so the page's isComplete sees
  // the work as running at once.
  running_ = true;
  worker_ = std::thread(std::move(work));
}

// Example: a check that found files, with empty whatsNew and a non-empty licence, falls through
// from kCheck to the kWhatsNew case and returns kLicense, then kComponents, kDownload and kDone. A
// check that set outcome_ returns -1, which makes the check page the last one.
int TWebUpdateWizard::nextId() const {
  switch (currentId()) {
    case kWelcome:
      return kCheck;
    case kCheck:
      if (outcome_ != Outcome::NotRun) return -1;  // nothing to install: "Schließen"
      if (!check_.control.whatsNew.empty()) return kWhatsNew;
      [[fallthrough]];
    case kWhatsNew:
      return check_.control.license.empty() ? kComponents : kLicense;
    case kLicense:
      return kComponents;
    case kComponents:
      return kDownload;
    case kDownload:
      return kDone;
    default:
      return -1;
  }
}

void TWebUpdateWizard::StartCheck() {
  checkText_->clear();
  checkPage_->setTitle(QString());
  // outcome_ goes back to NotRun so nextId cannot end the wizard on an earlier result while this
  // check runs.
  outcome_ = Outcome::NotRun;
  RunOnWorker([this] {
    // The continue callback returns !cancel_, which is how reject or the destructor stop the
    // check; the result is moved into the queued call, so CheckDone runs on the window thread with
    // its own copy.
    UpdateCheckResult r =
        CheckForNewerVersion(trust_, runningVersion_, [this] { return !cancel_; });
    QMetaObject::invokeMethod(
        this, [this, r = std::move(r)] { CheckDone(r); }, Qt::QueuedConnection);
  });
  checkPage_->Changed();
}

void TWebUpdateWizard::CheckDone(const UpdateCheckResult& result) {
  running_ = false;
  check_ = result;
  const QString ours = QString::fromStdString(runningVersion_);
  QString text;
  switch (result.status) {
    // Of the cases handled here, Available with files is the only one that leaves outcome_ at
    // NotRun, which nextId and setFinalPage read as going on to the install.
    case UpdateStatus::Available:
      if (result.control.files.empty()) {
        outcome_ = Outcome::CheckFailed;
        text = T::NoFilesFound;
        break;
      }
      checkPage_->setTitle(T::NewVersionFound);
      text = T::NewVersionAvail + QStringLiteral("\n\n") + T::NewVersion + QStringLiteral(": ") +
             QString::fromStdString(result.control.versionText) + QStringLiteral("\n") +
             T::CurrentVersion + QStringLiteral(": ") + ours;
      break;
    case UpdateStatus::NoUpdate:
      outcome_ = Outcome::NoUpdate;
      text = T::NoNewVersionAvail + QStringLiteral("\n\n") + T::CurrentVersion +
             QStringLiteral(": ") + ours;
      break;
    case UpdateStatus::NetworkError:
      outcome_ = Outcome::CheckFailed;
      why_ = result.detail;
      text = T::CannotConnect;
      break;
    case UpdateStatus::Invalid:
      outcome_ = Outcome::CheckFailed;
      why_ = result.detail;
      text = T::NoUpdateOnServer;
      break;
  }
  checkText_->setText(text);
  // The what's-new, licence and component texts are filled from result.control whatever the
  // status; nextId only visits their pages when outcome_ is NotRun.
  whatsNewText_->setPlainText(QString::fromStdString(result.control.whatsNew));
  licenseText_->setPlainText(QString::fromStdString(result.control.license));
  QStringList names;
  for (const UpdateFile& f : result.control.files) {
    // Names are HTML-escaped because the label shows them joined with <br>, which makes it read
    // its text as rich text; a name with < or & would otherwise be read as markup.
    names << QString::fromStdString(f.name).toHtmlEscaped();
  }
  componentsText_->setText(names.join(QStringLiteral("<br>")));
  checkPage_->setFinalPage(outcome_ != Outcome::NotRun);
  checkPage_->Changed();
}

void TWebUpdateWizard::StartDownload() {
  fileBar_->setValue(0);
  totalBar_->setValue(0);
  // Reset to Cancelled, so a reject before the worker finishes reports Cancelled unless the worker
  // got as far as Installed.
  installResult_ = InstallResult::Cancelled;
  RunOnWorker([this] {
    std::string why;
    const InstallResult r = DownloadAndInstallUpdate(
        trust_, check_.control, programDir_, &why, [this](const UpdateProgress& p) {
          // Each report is posted to the window thread for the bars; the returned !cancel_ is
          // where the worker learns it must stop.
          QMetaObject::invokeMethod(
              this, [this, p] { ShowProgress(p); }, Qt::QueuedConnection);
          return !cancel_;
        });
    installResult_ = r;  // read after a join when the wizard is cancelled meanwhile
    QMetaObject::invokeMethod(
        this, [this, r, why] { DownloadDone(r, why); }, Qt::QueuedConnection);
  });
  downloadPage_->Changed();
}

void TWebUpdateWizard::ShowProgress(const UpdateProgress& p) {
  fileBar_->setValue(Percent(p.fileDone, p.fileSize));
  totalBar_->setValue(Percent(p.totalDone, p.totalSize));
}

void TWebUpdateWizard::DownloadDone(InstallResult result, const std::string& why) {
  if (!running_) return;  // already taken by reject()
  running_ = false;
  why_ = why;
  switch (result) {
    // Installed and Failed both fill the done page, emit Changed and move on to it; Cancelled
    // returns before that, so the page stays incomplete.
    case InstallResult::Installed:
      outcome_ = Outcome::Installed;
      fileBar_->setValue(100);
      totalBar_->setValue(100);
      doneText_->setText(T::UpdateComplete + QStringLiteral("\n\n") + T::RestartInfo);
      break;
    case InstallResult::Cancelled:
      outcome_ = Outcome::Cancelled;
      return;
    case InstallResult::Failed:
      outcome_ = Outcome::Failed;
      doneText_->setText(T::FailedDownload);
      break;
  }
  downloadPage_->Changed();
  // Moves on only while the wizard is shown and still on the download page, so a late result does
  // not jump pages.
  if (isVisible() && currentId() == kDownload) next();
}

void TWebUpdateWizard::reject() {
  if (running_) {
    // The worker stops at its next progress report; whatever it finished with counts.
    cancel_ = true;
    // The join comes before installResult_ is read, so the worker's last write is seen.
    JoinWorker();
    // Clearing running_ here makes the DownloadDone call still queued from the worker return at
    // once.
    running_ = false;
    if (currentId() == kDownload) {
      // A download the worker finished as Installed still counts as Installed; on the check page
      // outcome_ is left as it is.
      outcome_ =
          installResult_ == InstallResult::Installed ? Outcome::Installed : Outcome::Cancelled;
    }
  }
  QWizard::reject();
}

}  // namespace vesp::browser
