/*
 * Runs the window's FTP commands against the FTP model's helpers. The connection test and the
 * folder creation block the window in a modal wait box while their step runs on a worker. The
 * upload itself runs on the thread kept in worker_. Each command asks for the password and builds
 * a target from the line edits. It then goes through WithTlsOrConsent, which may ask once to
 * continue without TLS. Worker log lines and progress are posted back as queued calls on this
 * object. UpdateFtpProgress with -1 and -99 shows and hides the bars and ends the session's upload
 * state.
 */
#include "browser/ui/commands/FtpCommands.h"

#include "browser/ui/commands/WorkerWait.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/PasswordText.h"
#include "browser/model/base/Texts.h"
#include "browser/model/session/LogBook.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>

namespace vesp::browser {
namespace {

const QString kNoPassword = QStringLiteral("Sie haben kein Passwort für den FTP Zugang angegeben");
const QString kStatus = QStringLiteral("FTP Status");
const QString kAskPlain = QStringLiteral(
    "Der FTP Server bietet keine verschlüsselte Verbindung (TLS) an.\r\n"
    "Ohne Verschlüsselung gehen Nutzername, Passwort und Daten lesbar über das Netz.\r\n\r\n"
    "Trotzdem unverschlüsselt verbinden?");

// The whole file reached the server but kept its transfer name: where the user finds it.
QString NotRenamedLine(const QString& remotePart) {
  return QStringLiteral(
             "Die Datei wurde vollständig übertragen, aber nicht umbenannt; sie liegt als "
             "\"%1\" auf dem Server.")
      .arg(HtmlEscape(remotePart));
}

}  // namespace

TFtpCommands::TFtpCommands(IPrompter& prompter, TBrowserSession& session, QObject* parent)
    : QObject(parent), prompter_(prompter), session_(session) {}

// Setting the flag makes the upload's progress callback return false, so the step can stop at its
// next report. Joining is needed because destroying a joinable std::thread terminates the program.
TFtpCommands::~TFtpCommands() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
}

void TFtpCommands::Error(const QString& text) {
  MessageRequest r;
  r.kind = MessageKind::Error;
  r.text = text;
  prompter_.ShowMessage(r);
}

// Returns true only for an accepted, decodable, non-empty password. The typed text is wiped right
// after decoding, whatever the outcome. On a refused character the caller still shows kNoPassword
// after this error.
bool TFtpCommands::AskFtpPassword(SecretBytes* password) {
  PasswordRequest request;
  request.hintHtml = QStringLiteral("Passwort für FTP Zugang");
  request.keyFileButtonEnabled = false;
  PasswordAnswer answer = prompter_.AskPassword(request);
  if (!answer.accepted) return false;
  DecodedPassword decoded = DecodePasswordText(answer.typedText);
  WipeQString(answer.typedText);
  if (!decoded.ok) {
    Error(RefusedPasswordCharacterText(decoded.refusedPosition));
    return false;
  }
  *password = std::move(decoded.bytes);
  // An empty password is moved out but counts as none: false makes the caller refuse.
  return !password->empty();
}

// Host and user are trimmed. The password is not part of the target and travels separately.
FtpTarget TFtpCommands::Target() const {
  FtpTarget t;
  t.host = edtFTPAdress->text().trimmed().toStdString();
  t.user = edtFTPUser->text().trimmed().toStdString();
  t.passive = cbPassiv->isChecked();
  t.caFile = caFile;
  return t;
}

// Runs step once, and asks only for a TlsRefused result on a target not yet plain, with the
// question not yet asked. Example: the user says yes, target.plain becomes true and step runs
// again; a second TlsRefused is returned as it is. Because target changes in place, the caller
// keeps the plain target for later steps.
FtpResult TFtpCommands::WithTlsOrConsent(FtpTarget& target,
                                         const std::function<FtpResult(const FtpTarget&)>& step,
                                         bool* asked) {
  FtpResult r = step(target);
  if (r != FtpResult::TlsRefused || target.plain || *asked) return r;
  *asked = true;
  MessageRequest q;
  q.kind = MessageKind::Warning;
  q.buttons = MessageButtons::YesNo;
  q.text = kAskPlain;
  q.defaultNo = true;
  // Any answer but Yes returns the first TlsRefused result.
  if (prompter_.ShowMessage(q) != MessageAnswer::Yes) return r;
  target.plain = true;
  return step(target);
}

// The returned callable runs on the worker. It escapes the line there and queues the log call onto
// this object's thread.
std::function<void(const std::string&, bool)> TFtpCommands::WorkerLog() {
  return [this](const std::string& line, bool error) {
    const QString text = HtmlEscape(QString::fromStdString(line));
    QMetaObject::invokeMethod(
        this,
        [this, text, error] {
          if (log) log(kStatus, text, error ? kLogRed : kLogBlue);
        },
        Qt::QueuedConnection);
  };
}

FtpResult TFtpCommands::OnWorker(const QString& title,
                                 const std::function<FtpResult(FtpEvents&)>& step) {
  std::atomic<bool> stop{false};
  FtpStop stopper;
  FtpResult result = FtpResult::Failed;
  // A range of 0 to 0 makes the dialog a busy indicator. With auto close and reset off, it stays
  // up until this function returns.
  QProgressDialog box(title, QStringLiteral("Abbruch"), 0, 0);
  box.setObjectName(QStringLiteral("ftpWait"));
  box.setWindowTitle(title);
  box.setWindowModality(Qt::ApplicationModal);
  box.setMinimumDuration(0);
  box.setAutoClose(false);
  box.setAutoReset(false);
  // "Abbruch" sets both the flag the progress callback reads and the model's stopper, the two ways
  // the step can be told to stop.
  connect(&box, &QProgressDialog::canceled, &box, [&] {
    stop = true;
    stopper.Stop();
  });
  // wait_ points at this stack box only while it exists, so WaitBox() gives null again afterwards.
  wait_ = &box;
  box.show();
  // The wait ends by the step's own time-outs or by "Abbruch"; the modal box keeps the
  // window's other commands from running meanwhile.
  WaitForWorker([&] {
    FtpEvents e;
    e.log = WorkerLog();
    // The byte count is ignored here; returning false tells the step to stop.
    e.progress = [&](int64_t) { return !stop.load(); };
    e.stop = &stopper;
    result = step(e);
  });
  wait_ = nullptr;
  QCoreApplication::sendPostedEvents(this);  // the step's log lines before its result
  return result;
}

void TFtpCommands::acFTPCheckExecute() {
  SecretBytes password;
  if (!AskFtpPassword(&password)) {
    Error(kNoPassword);
    return;
  }
  FtpTarget target = Target();
  bool asked = false;
  const FtpResult r = WithTlsOrConsent(
      target,
      [&](const FtpTarget& t) {
        return OnWorker(QStringLiteral("Prüft FTP Verbindung"),
                        [&](FtpEvents& e) { return FtpCheckConnection(t, password, e); });
      },
      &asked);
  // Wiped after the last attempt, which may have been the plain retry.
  password.Reset();
  if (r == FtpResult::Cancelled) return;  // the user stopped it: nothing to report
  MessageRequest m;
  if (r == FtpResult::Ok) {
    m.kind = MessageKind::Information;
    m.text = QStringLiteral("Verbindung zum FTP Server kann erfolgreich hergestellt werden!");
  } else {
    m.kind = MessageKind::Error;
    m.text = QStringLiteral(
        "Verbindung zum FTP Server mit diesen Daten nicht möglich!\r\nSiehe Log für Details.");
  }
  prompter_.ShowMessage(m);
}

void TFtpCommands::acFTPUploadExecute() {
  // A second start while an upload runs is ignored.
  if (session_.State().uploading) return;
  SecretBytes password;
  if (!AskFtpPassword(&password)) {
    Error(kNoPassword);
    return;
  }
  if (worker_.joinable()) worker_.join();  // the last upload has ended (the upload is off)
  session_.BeginUpload();
  cancel_ = false;
  const QString localFile = edtFTPLocalFile->text();
  // Kept for the percentages. A size of 0 or less leaves the bars at 0 during the transfer.
  uploadFileSize = GetFileSizeOf(localFile);
  bool folderOk = true;
  // Without the remote-folder field the root "/" is used. A folder that SplitRemoteFolder refuses
  // clears folderOk, and then the server is not contacted at all.
  const std::vector<std::string> folders = SplitRemoteFolder(
      edtRemoteDir ? edtRemoteDir->text().toStdString() : std::string("/"), &folderOk);
  FtpTarget target = Target();
  bool asked = false;
  FtpResult prepared = FtpResult::Failed;
  if (folderOk) {
    prepared = WithTlsOrConsent(
        target,
        [&](const FtpTarget& t) {
          return OnWorker(QStringLiteral("Vesp Laufwerk Upload"),
                          [&](FtpEvents& e) { return FtpCreateFolders(t, password, folders, e); });
        },
        &asked);
  }
  UpdateFtpProgress(-1);
  // Only these cases stop here. Any other result of the folder step lets the upload go ahead with
  // the same folders.
  if (!folderOk || prepared == FtpResult::TlsRefused || prepared == FtpResult::Cancelled) {
    // Without TLS and without the user's consent, or when stopped, nothing is sent.
    if (log) log(kStatus, QStringLiteral("Put failed"), kLogBlue);
    UpdateFtpProgress(-99);
    return;
  }
  if (changed) changed();
  QPointer<TFtpCommands> self(this);
  // The thread gets copies of target and folders and takes the password by move, so it refers to
  // none of this function's locals. file is the name in the local file system's encoding.
  worker_ = std::thread([this, self, target, folders, password = std::move(password),
                         file = QFile::encodeName(localFile).toStdString()]() mutable {
    FtpEvents e;
    e.log = WorkerLog();
    // Runs on the worker. Each report queues the bar update, and that queued call sets cancel_
    // when the session asks to cancel, so the stop shows in the return value of a later report.
    e.progress = [this](int64_t sent) {
      QMetaObject::invokeMethod(
          this,
          [this, sent] {
            UpdateFtpProgress(sent);
            if (session_.State().cancelUpload) cancel_ = true;
          },
          Qt::QueuedConnection);
      return !cancel_.load();
    };
    const FtpResult r = FtpUploadFile(target, password, file, folders, e);
    password.Reset();
    // The server-side name the file has before its rename, decoded back for the log line.
    const QString part =
        QFile::decodeName(QByteArray::fromStdString(RemotePartPath(file, folders)));
    // Queued behind every progress call posted earlier from this thread, so -99 comes after the
    // last percentage.
    QMetaObject::invokeMethod(
        this,
        [this, r, part] {
          if (log) {
            if (r == FtpResult::Ok) {
              log(kStatus, QStringLiteral("Finished ok."), kLogBlue);
            } else if (r == FtpResult::QuitFailed) {
              log(kStatus, QStringLiteral("Quit failed"), kLogBlue);
            } else {
              log(kStatus, QStringLiteral("Put failed"), kLogBlue);
            }
            // NotRenamed first logs "Put failed" from the branch above, then this red line with
            // the name on the server.
            if (r == FtpResult::NotRenamed) log(kStatus, NotRenamedLine(part), kLogRed);
          }
          UpdateFtpProgress(-99);
          if (changed) changed();
        },
        Qt::QueuedConnection);
  });
}

// The caller owns the dialog. Being static, it needs no commands object.
std::unique_ptr<QFileDialog> TFtpCommands::MakeLocalFileDialog(QWidget* parent) {
  auto d = std::make_unique<QFileDialog>(parent, QStringLiteral("Tarnwillow Vesp Laufwerk wählen"));
  d->setAcceptMode(QFileDialog::AcceptOpen);
  d->setFileMode(QFileDialog::ExistingFile);
  d->setDefaultSuffix(QStringLiteral("twly"));
  d->setNameFilters(
      {QStringLiteral("Vesp Laufwerk (*.twly)"), QStringLiteral("Alle Dateien (*.*)")});
  return d;
}

void TFtpCommands::ChooseLocalFile(QWidget* parent) {
  std::unique_ptr<QFileDialog> d = MakeLocalFileDialog(parent);
  if (!edtFTPLocalFile->text().isEmpty()) d->selectFile(edtFTPLocalFile->text());
  if (d->exec() != QDialog::Accepted || d->selectedFiles().isEmpty()) return;
  edtFTPLocalFile->setText(d->selectedFiles().first());
  if (changed) changed();
}

// Two values are signals, not byte counts: -1 resets and shows both bars, and -99 hides them and
// ends the session's upload. Any other value is the bytes sent so far. It becomes a percentage
// only when the file size is known.
void TFtpCommands::UpdateFtpProgress(int64_t value) {
  if (value == -1) {
    prgBarFTP->setValue(0);
    circi->setValue(0);
    prgBarFTP->show();
    circi->show();
  } else if (value == -99) {
    prgBarFTP->hide();
    circi->hide();
    prgBarFTP->setValue(0);
    circi->setValue(0);
    // The upload state ends here on every path: the early return of the upload command and the
    // worker's final queued call.
    session_.EndUpload();
  } else if (uploadFileSize > 0) {
    const int p = UploadPercent(value, uploadFileSize);
    prgBarFTP->setValue(p);
    circi->setValue(p);
  }
}

}  // namespace vesp::browser
