/*
 * Runs the create-container command. It checks the target path, asks before replacing a file, then
 * runs the creation as a transfer job whose Start, Execute and Terminate steps share the job
 * record data_. acCreateVespDriveExecute sets pending_ only around job_->Start(), so Start must
 * take the request over within that call. Execute calls the engine's quick detached creation, and
 * the engine reports to the static CreateVolumeProgress, which finds its object through
 * thread-local pointers. Progress and the cancel flag cross to the window through
 * job_->Synchronize. Terminate logs the outcome and offers to open the new container.
 */
#include "browser/model/volume/VolumeCreation.h"

#include <sys/stat.h>

#include <QFile>
#include <cerrno>

#include "browser/model/base/Texts.h"

namespace vesp::browser {
namespace {

// The creation that runs on this worker thread: the engine calls the progress callback
// on the thread that called it, and the callback's six passed values cannot carry a
// pointer.
thread_local TVolumeCreation* tCreating = nullptr;
thread_local TCreateVolumeThreadData* tCreatingData = nullptr;

// Compares device and inode after following links, so two different paths to one file match. An
// empty path, or one that stat cannot reach, never matches.
bool SameFile(const QString& a, const QString& b) {
  struct stat sa {
  }, sb{};
  if (a.isEmpty() || b.isEmpty()) return false;
  if (::stat(QFile::encodeName(a).constData(), &sa) != 0) return false;
  if (::stat(QFile::encodeName(b).constData(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

QString TargetNotAFileText(const QString& fileName) {
  return QStringLiteral(
             "%1 ist keine gewöhnliche Datei. Ein Vesp Laufwerk kann nur als neue Datei oder "
             "anstelle einer vorhandenen Datei angelegt werden.")
      .arg(fileName);
}

QString TargetIsOpenContainerText(const QString& fileName) {
  return QStringLiteral("%1 ist das geöffnete Vesp Laufwerk und kann nicht ersetzt werden.")
      .arg(fileName);
}

QString TargetIsUploadingText(const QString& fileName) {
  return QStringLiteral("%1 wird gerade hochgeladen und kann nicht ersetzt werden.").arg(fileName);
}

QString ReplaceExistingFileQuestion(const QString& fileName) {
  return QStringLiteral(
             "Die Datei %1 existiert bereits.\r\n\r\nSoll sie durch das neue Vesp Laufwerk "
             "ersetzt werden? Ihr bisheriger Inhalt geht dabei verloren.")
      .arg(fileName);
}

QString LoadNewContainerQuestion() {
  return QStringLiteral("Möchten Sie das neue Vesp Laufwerk direkt laden?");
}

TVolumeCreation::TVolumeCreation(TBrowserSession& session, TTWLEngine& engine,
                                 TTWLFlatEngine& rawEngine, IPrompter& prompter, LogBook& log)
    : session_(session), engine_(engine), rawEngine_(rawEngine), prompter_(prompter), log_(log) {
  // The fourth step, on a job error, forces the record's status to failure, so Terminate logs an
  // error rather than success.
  job_ = std::make_unique<TTransferJob>(TTransferJob::Steps{
      [this] { return Start(); }, [this] { Execute(); }, [this] { Terminate(); },
      [this](const QString&) {
        if (data_) data_->status = -1;
      }});
}

TVolumeCreation::~TVolumeCreation() {
  // A worker still writing is stopped at its next progress report and joined here.
  job_.reset();
}

// *exists is cleared first, so every early return reports the target as not existing.
QString TVolumeCreation::CheckTarget(const QString& fileName, bool* exists) const {
  *exists = false;
  const QByteArray native = QFile::encodeName(fileName);
  struct stat st {};
  // lstat looks at the link itself; the following check then resolves it.
  if (::lstat(native.constData(), &st) != 0) {
    // Absent (or not reachable: the engine's status tells why).
    return QString();
  }
  // A link counts by what it points to; a dangling one would create a file elsewhere.
  if (S_ISLNK(st.st_mode) && ::stat(native.constData(), &st) != 0) {
    return TargetNotAFileText(fileName);
  }
  // Directories, devices, pipes and sockets are all refused.
  if (!S_ISREG(st.st_mode)) return TargetNotAFileText(fileName);
  // Only a locally sourced open container is compared with the target.
  if (session_.State().volumeOpen && session_.State().localSource &&
      SameFile(fileName, session_.State().containerPath)) {
    return TargetIsOpenContainerText(fileName);
  }
  // The default callback returns an empty path, which SameFile never matches.
  if (SameFile(fileName, uploadingFile())) return TargetIsUploadingText(fileName);
  *exists = true;
  return QString();
}

void TVolumeCreation::acCreateVespDriveExecute() {
  // Without the dialog callback the command cannot run and returns silently.
  if (Running() || session_.State().busy || session_.State().uploading || !askNewVolume) return;
  std::optional<NewVolumeRequest> request = askNewVolume();
  // A cancelled dialog or an empty password ends the command without a message.
  if (!request || request->password.empty()) return;
  bool exists = false;
  const QString problem = CheckTarget(request->fileName, &exists);
  if (!problem.isEmpty()) {
    prompter_.ShowMessage(MakeMessage(MessageKind::Error, MessageButtons::Ok, problem));
    return;
  }
  // When the save dialog already asked about replacing, the question is not repeated.
  if (exists && !request->overwriteConfirmed) {
    const MessageAnswer a =
        prompter_.ShowMessage(MakeMessage(MessageKind::Confirmation, MessageButtons::YesNo,
                                          ReplaceExistingFileQuestion(request->fileName)));
    if (a != MessageAnswer::Yes) return;
  }
  pending_ = std::move(request);
  job_->Start();
  // Start has already moved the password out; clearing the request leaves nothing pending for a
  // later Start.
  pending_.reset();
}

bool TVolumeCreation::Start() {
  // Without a request, the job is refused.
  if (!pending_) return false;
  data_ = std::make_unique<TCreateVolumeThreadData>();
  data_->fileName = pending_->fileName;
  data_->path = QFile::encodeName(pending_->fileName);
  // Moved rather than copied, so after this only the job record holds the password.
  data_->password = std::move(pending_->password);
  data_->keyFileUsed = pending_->keyFileUsed;
  data_->sizeKB = pending_->sizeKB;
  // Paired with EndJob in Terminate, which runs however the creation ends.
  session_.BeginJob();
  session_.SetAction(QStringLiteral("<b>Aktion: Laufwerk erstellen</b>"));
  session_.SetDetail(HtmlEscape(data_->fileName));
  session_.viewChanged();
  return true;
}

void TVolumeCreation::Execute() {
  TCreateVolumeThreadData& data = *data_;
  // Set for the length of the engine call and cleared after it, so a callback arriving outside
  // Execute finds null and returns 0.
  tCreating = this;
  tCreatingData = &data;
  // The engine gets a pointer to this local copy, so the call never alters the record's size.
  uint64_t sizeKB = data.sizeKB;
  data.status = engine_.CreateNewVolumeQuickDetached(
      data.path.constData(), data.password.c_str(), &sizeKB, &TVolumeCreation::CreateVolumeProgress,
      kCipherAesXts, 0, 0, 0, 0, 0, 0);
  tCreating = nullptr;
  tCreatingData = nullptr;
}

int32_t TVolumeCreation::CreateVolumeProgress(int32_t value, int32_t kind, uint32_t, uint32_t,
                                              uint32_t, uint32_t, uint32_t, uint32_t) {
  TVolumeCreation* self = tCreating;
  TCreateVolumeThreadData* data = tCreatingData;
  if (!self || !data) return 0;
  // The window learns of each new percent; the cancel request comes back with it.
  const bool report =
      kind == TWL_PROGRESS_START || (kind == TWL_PROGRESS_PERCENT && value != data->Percent);
  if (kind == TWL_PROGRESS_PERCENT) data->Percent = value;
  // A failed synchronization also counts as cancel. From then on the callback returns 1 on every
  // call.
  if (report && !self->SyncCreateProgress()) data->Cancel = true;
  return data->Cancel ? 1 : 0;
}

bool TVolumeCreation::SyncCreateProgress() {
  return job_->Synchronize([this] {
    // Percent starts at -1, so the start report shows 0.
    session_.SetProgress(std::max(0, data_->Percent));
    data_->Cancel = session_.State().cancelJob;
    session_.viewChanged();
  });
}

void TVolumeCreation::Terminate() {
  session_.EndJob();
  session_.viewChanged();
  // Taking ownership leaves data_ empty; the record and its password are freed when Terminate
  // returns.
  std::unique_ptr<TCreateVolumeThreadData> data = std::move(data_);
  if (!data) {
    stateChanged();
    return;
  }
  // Status stays at -1 unless the engine returned, so a creation that never reached the engine is
  // logged as an error.
  if (data->status != 0) {
    log_.LogEntry(QStringLiteral("Fehler beim Erstellen"), TTWLEngine::ErrorText(data->status),
                  kLogRed);
    logChanged();
    stateChanged();
    return;
  }
  log_.LogEntry(QStringLiteral("Laufwerk"), QStringLiteral("erfolgreich erstellt"), kLogGreen);
  logChanged();
  stateChanged();
  // Asked after stateChanged, so the window already shows the job as ended while the question is
  // open.
  const MessageAnswer a = prompter_.ShowMessage(
      MakeMessage(MessageKind::Confirmation, MessageButtons::YesNo, LoadNewContainerQuestion()));
  if (a == MessageAnswer::Yes) OpenNewContainer(*data);
  // Called again because the open may have replaced the container.
  stateChanged();
}

void TVolumeCreation::OpenNewContainer(const TCreateVolumeThreadData& data) {
  // Either the open flag or a still-valid handle triggers the close.
  if (session_.State().volumeOpen || session_.State().volume != TWL_INVALID_VOLUME) {
    if (closeContainer) {
      closeContainer();
    } else {
      session_.acUnmountExecute();
    }
  }
  // The handle is checked again because the close may have been refused, and opening over a live
  // volume is not attempted.
  if (session_.State().volume != TWL_INVALID_VOLUME) return;  // the open one could not be closed
  // The current password lives only as long as this open, as with every other open.
  session_.FContainerPassword = data.password.Clone();
  // Resets the session's copy of the password on every return below, including a failed open.
  struct Wiper {
    SecretBytes& password;
    ~Wiper() { password.Reset(); }
  } wiper{session_.FContainerPassword};
  int32_t error = 0;
  // Opens by the engine path that the creation used, with the session's copy of the password.
  const TWLVolumeHandle handle = rawEngine_.VespOpenA(
      data.path.constData(), session_.FContainerPassword.c_str(), 0, 0, 0, &error);
  if (handle == TWL_INVALID_VOLUME) {
    ShowOpenFailure(prompter_, error);
    session_.OpenFailed();
    return;
  }
  TOpenedVolume created;
  created.handle = handle;
  created.path = data.fileName;
  created.keyFileUsed = data.keyFileUsed;
  session_.AttachVolume(created);
}

}  // namespace vesp::browser
