#include "browser/model/transfers/ExportJobs.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/Texts.h"
#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineHandles.h"
#include "browser/model/engines/EngineTexts.h"
#include "browser/model/transfers/LocalExport.h"
#include "browser/model/transfers/LocalTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vesp::browser {

namespace {

int PercentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(
      std::ceil(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
}

enum class PathKind { Missing, Folder, File, Other };

PathKind KindOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return PathKind::Missing;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  return PathKind::Other;
}

// A folder of ours that nobody else may enter: a real folder, owned by us, mode 0700.
bool IsPrivateFolder(const QString& path) {
  struct stat st {};
  if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

QString CannotCreateFolderLine(const QString& localPath, int error) {
  return QStringLiteral("Kann Verzeichnis %1 nicht anlegen! Fehlermeldung: %2")
      .arg(HtmlEscape(localPath), SystemErrorText(error));
}

QString IncompleteLine(const QString& volumePath) {
  return QStringLiteral(
             "Datei %1 wurde nicht vollständig exportiert, die Teilkopie wurde gelöscht!")
      .arg(HtmlEscape(volumePath));
}

QString NotOurFileLine(const QString& localPath) {
  return QStringLiteral("Datei %1 existiert bereits und wird nicht überschrieben!")
      .arg(HtmlEscape(localPath));
}

}  // namespace

QString ExportedLine(const QString& localPath) {
  return QStringLiteral("Datei %1 erfolgreich exportiert").arg(HtmlEscape(localPath));
}

QString CannotOpenLine(const QString& volumePath, const QString& reason) {
  return QStringLiteral("Kann Datei %1 nicht öffnen! Fehlermeldung: %2")
      .arg(HtmlEscape(volumePath), reason);
}

QString NotExportedLine(qsizetype files) {
  return files == 1
             ? QStringLiteral("Von der Auswahl wurde 1 Datei nicht exportiert!")
             : QStringLiteral("Von der Auswahl wurden %1 Dateien nicht exportiert!").arg(files);
}

QString CannotReadLine(const QString& path, const QString& reason) {
  return QStringLiteral("Kann Datei %1 nicht lesen! Fehlermeldung: %2")
      .arg(HtmlEscape(path), reason);
}

TExportJobs::TExportJobs(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter,
                         LogBook& log, TExportRegistry& registry)
    : session_(session), engine_(engine), prompter_(prompter), log_(log), registry_(registry) {
  thrdExportMulti = std::make_unique<TTransferJob>(TTransferJob::Steps{
      [this] { return thrdExportMultiStart(); }, [this] { thrdExportMultiExecute(); },
      [this] { thrdExportMultiTerminate(); },
      [this](const QString& line) { FJobErrors << HtmlEscape(line); }});
  thrdExportSingle = std::make_unique<TTransferJob>(TTransferJob::Steps{
      [this] { return thrdExportSingleStart(); }, [this] { thrdExportSingleExecute(); },
      [this] { thrdExportSingleTerminate(); },
      [this](const QString& line) { FJobErrors << HtmlEscape(line); }});
}

TExportJobs::~TExportJobs() {
  // The workers stop at their next synchronised call; the records outlive them. A worker
  // reaches its job through these pointers until the job has waited for it, so they keep
  // pointing at the job while it is torn down (reset would clear them first).
  for (std::unique_ptr<TTransferJob>* job : {&thrdExportMulti, &thrdExportSingle}) {
    delete job->get();
    (void)job->release();
  }
}

void TExportJobs::JobStarted() {
  session_.BeginJob();
  FJobErrors.clear();
  session_.viewChanged();
}

void TExportJobs::FinishCommon(QStringList* errors) {
  session_.ClearJobDisplay();
  if (errors && !errors->isEmpty()) {
    session_.SetAction(QStringLiteral("Fehler"));
    log_.LogLines(QStringLiteral("Fehler"), *errors, kLogRed);
    errors->clear();
    logChanged();
  }
  session_.SetBusy(false);
  session_.viewChanged();
}

void TExportJobs::LogSuccess(const QString& localPath) {
  log_.LogEntry(QStringLiteral("Datenexport"), ExportedLine(localPath), kLogGreen);
  logChanged();
}

// ---- Multi export -------------------------------------------------------------------

bool TExportJobs::thrdExportMultiStart() {
  std::vector<TFatItem> items = selectedItems();
  std::vector<TFatItem> chosen;
  for (TFatItem& item : items) {
    if (item.name != QStringLiteral("..")) chosen.push_back(std::move(item));
  }
  if (chosen.empty() || !session_.State().volumeOpen) return false;
  JobStarted();
  const std::optional<QString> folder =
      prompter_.ChooseFolder(QStringLiteral("Verzeichnis auswählen"), QString(), true);
  if (!folder || folder->trimmed().isEmpty()) return false;
  QDir().mkpath(*folder);
  multi_ = std::make_unique<TExportMultiFileThreadData>();
  multi_->TargetFolder = *folder;
  multi_->Items = std::move(chosen);
  multi_->Errors = &FJobErrors;
  FJobErrors.clear();
  session_.SetProgress(0);
  session_.ShowProgressText(true);
  session_.viewChanged();
  return true;
}

bool TExportJobs::SyncMultiCopy() {
  TExportMultiFileThreadData& d = *multi_;
  d.SinceSync.start();
  return thrdExportMulti->Synchronize([this, &d] {
    session_.SetDetail(d.CurrentFile);
    session_.SetAction(QStringLiteral("Kopiere"));
    session_.SetProgress(d.Percent);
    d.Cancel = session_.State().cancelJob;
    session_.viewChanged();
  });
}

TExportJobs::Overwrite TExportJobs::AskOverwrite(const QString& localPath) {
  // The question is asked on the window thread: widgets live there only. The worker waits.
  Overwrite answer = Overwrite::Cancel;
  const bool asked = thrdExportMulti->Synchronize([&] {
    MessageRequest r;
    r.kind = MessageKind::Confirmation;
    r.buttons = MessageButtons::YesNoCancel;
    r.caption = QStringLiteral("Auswahl");
    r.text = QStringLiteral("Datei %1 existiert bereits. Überschreiben?").arg(localPath);
    r.withoutOwner = true;
    switch (prompter_.ShowMessage(r)) {
      case MessageAnswer::Yes:
        answer = Overwrite::Yes;
        break;
      case MessageAnswer::No:
        answer = Overwrite::No;
        break;
      case MessageAnswer::Ok:
      case MessageAnswer::Cancel:
        answer = Overwrite::Cancel;
        break;
    }
  });
  return asked ? answer : Overwrite::Cancel;
}

std::vector<TFatAction> TExportJobs::PlanMultiExport(uint64_t& total) {
  TExportMultiFileThreadData& d = *multi_;
  QStringList& errors = *d.Errors;
  std::vector<TFatAction> steps;
  TFolderWalk walk{engine_, session_.State().volume, errors, {}, 0};
  for (const TFatItem& item : d.Items) {
    const QString volumePath = JoinPath(item.folder, item.name);
    if (!IsSafeLocalName(item.name)) {
      errors << UnsafeNameError(volumePath);
      continue;
    }
    const QString localPath = JoinLocalPath(d.TargetFolder, item.name);
    if (item.isFolder) {
      steps.push_back(TFatAction::CreateFolderAction(true, localPath));
      CollectFolderActions(steps, volumePath, total, localPath, walk);
    } else {
      steps.push_back(TFatAction::Create(false, volumePath, localPath, item.size));
      total += item.size;
    }
  }
  return steps;
}

bool TExportJobs::ExportFileStep(const TFatAction& step, const TLocalTree& tree,
                                 TFolderCursor& cursor, const QString& relative, uint64_t& done,
                                 uint64_t total, int& last) {
  TExportMultiFileThreadData& d = *multi_;
  QStringList& errors = *d.Errors;
  const QByteArray volumePath = step.VolumePath.toUtf8();
  VolumeFile file{engine_, engine_.TWLFileOpenA(session_.State().volume, volumePath.constData(),
                                                TWL_OPEN_READ)};
  if (file.handle == TWL_INVALID_FILE) {
    errors << CannotOpenLine(step.VolumePath,
                             RawEngineErrorText(engine_.TWLGetLastError(session_.State().volume)));
    return false;
  }
  const uint32_t block = ExportBlockSize(session_.State().localSource, step.Size);
  bool stopped = false;
  const uint64_t before = done;
  const CopyOutcome out = CopyVolumeFileWith(
      engine_, session_.State().volume, file.handle, step.Size,
      [&cursor, &relative] {
        QByteArray name;
        const int folder = cursor.ParentOf(relative, &name);
        return folder < 0 ? -1 : CreatePrivateFileAt(folder, name.constData());
      },
      [&tree, &relative] { tree.WipeFile(relative); }, block,
      [&](uint64_t written) {
        done = before + written;
        if (d.Cancel) return true;
        const int percent = PercentOf(done, total);
        if (percent != last) {
          last = percent;
          d.CurrentFile = step.VolumePath;
          d.Percent = percent;
          // Within a file each whole percent shows at once; at a file's end at most every
          // 50 ms, so small files do not each wait for the window.
          const bool due =
              written < step.Size || !d.SinceSync.isValid() || d.SinceSync.elapsed() >= 50;
          if (due && !SyncMultiCopy()) stopped = true;
        }
        return d.Cancel || stopped;
      });
  switch (out.result) {
    case CopyResult::Cancelled:
      return false;
    case CopyResult::CreateFailed:
      errors << CannotReadLine(step.LocalPath, SystemErrorText(out.systemError));
      break;
    case CopyResult::WriteFailed:
      errors << CannotReadLine(step.LocalPath, SystemErrorText(out.systemError));
      errors << IncompleteLine(step.VolumePath);
      break;
    case CopyResult::ReadFailed:
      errors << CannotReadLine(step.VolumePath, RawEngineErrorText(out.engineError));
      errors << IncompleteLine(step.VolumePath);
      break;
    case CopyResult::Complete: {
      d.Exported.emplace_back(step.LocalPath, step.VolumePath);
      if (d.SinceHandOver.isValid() && d.SinceHandOver.elapsed() < 50) break;
      d.SinceHandOver.start();
      // The window registers and logs them while the worker goes on; copies not handed
      // over here are handed over by the finishing step, after these.
      thrdExportMulti->Post(
          [this, copies = std::move(d.Exported), root = d.ExportRoot] { HandOver(copies, root); });
      d.Exported.clear();
      break;
    }
  }
  return true;
}

void TExportJobs::thrdExportMultiExecute() {
  TExportMultiFileThreadData& d = *multi_;
  QStringList& errors = *d.Errors;
  uint64_t total = 1;
  const std::vector<TFatAction> steps = PlanMultiExport(total);

  // Every step is made from a descriptor of the chosen folder, never by its path name: a
  // folder swapped for a link while the job runs cannot redirect a write.
  // The records keep the descriptor: wiping and re-import walk from it as well.
  const auto shared = std::make_shared<const TLocalTree>(d.TargetFolder);
  const TLocalTree& tree = *shared;
  d.ExportRoot = shared;
  if (!tree.IsOpen()) {
    errors << CannotCreateFolderLine(d.TargetFolder, errno);
    return;
  }
  uint64_t done = 0;
  int last = 0;
  TFolderCursor cursor(tree);
  // An error that ends the job says how much of the selection it left behind: the files
  // from the one in hand to the last.
  auto endedEarly = [&](size_t at) {
    qsizetype left = 0;
    for (size_t k = at; k < steps.size(); ++k) left += steps[k].IsFolder ? 0 : 1;
    if (left > 0) errors << NotExportedLine(left);
  };
  for (size_t at = 0; at < steps.size(); ++at) {
    const TFatAction& step = steps[at];
    const QString relative = tree.Relative(step.LocalPath);
    if (step.IsFolder) {
      const LocalKind kind = relative.isEmpty() ? LocalKind::Other : cursor.KindOf(relative);
      if (kind == LocalKind::Folder) continue;
      // Only a real folder of ours is entered: a link there could lead out of the target.
      if (kind != LocalKind::Missing || !tree.MakeFolder(relative)) {
        errors << CannotCreateFolderLine(step.LocalPath,
                                         kind == LocalKind::Missing ? errno : EEXIST);
        endedEarly(at);
        return;
      }
      continue;
    }
    if (relative.isEmpty() || cursor.KindOf(relative) != LocalKind::Missing) {
      const Overwrite answer = AskOverwrite(step.LocalPath);
      if (answer == Overwrite::Cancel) return;
      if (answer == Overwrite::No) {
        done += step.Size;
        continue;
      }
    }
    if (!ExportFileStep(step, tree, cursor, relative, done, total, last)) {
      // A cancel was the user's; a file that cannot be opened ends the job here.
      if (!d.Cancel) endedEarly(at);
      return;
    }
  }
}

void TExportJobs::HandOverExported(TExportMultiFileThreadData& d) {
  HandOver(d.Exported, d.ExportRoot);
  d.Exported.clear();
}

void TExportJobs::HandOver(const std::vector<std::pair<QString, QString>>& copies,
                           const std::shared_ptr<const TLocalTree>& root) {
  if (copies.empty()) return;
  registry_.RegisterExportedFiles(copies, root);
  for (const auto& [local, volume] : copies)
    log_.LogEntry(QStringLiteral("Datenexport"), ExportedLine(local), kLogGreen);
  logChanged();
}

void TExportJobs::thrdExportMultiTerminate() {
  // Every copy on disk is registered, also when the work step ended early: the wiping
  // must know them all.
  if (multi_) HandOverExported(*multi_);
  FinishCommon(multi_ ? multi_->Errors : nullptr);
  multi_.reset();
}

// ---- Single export ------------------------------------------------------------------

QString TExportJobs::SingleExportFolder() {
  QString t = tempFilePathSetting();
  if (!t.trimmed().isEmpty() && t.compare(QStringLiteral("anwendung"), Qt::CaseInsensitive) == 0) {
    t = programDir + QStringLiteral("temp");
    if (!QFileInfo(t).isDir() && !QDir().mkpath(t)) t.clear();
  }
  QString base = (!t.trimmed().isEmpty() && QFileInfo(t).isDir()) ? t : GetTempDir();
  if (IsPrivateFolder(privateFolder_) &&
      QFileInfo(privateFolder_).absolutePath() ==
          QFileInfo(JoinLocalPath(base, QStringLiteral("x"))).absolutePath()) {
    return privateFolder_;
  }
  // A fresh folder only we can enter: nobody can plant a link or a file for the copy.
  QByteArray pattern = QFile::encodeName(JoinLocalPath(base, QStringLiteral("vesp-export-XXXXXX")));
  if (::mkdtemp(pattern.data()) == nullptr) return QString();
  privateFolder_ = QFile::decodeName(pattern);
  return privateFolder_;
}

QString TExportJobs::ContainerFolder(const QString& privateFolder) {
  // Each container's copies apart: a copy an earlier close kept of one container never
  // stands in the way of the same name from another. Numbered, so that no name of a
  // container shows in the temporary folder.
  const QString container = session_.State().containerPath;
  auto at = containerFolders_.constFind(container);
  if (at == containerFolders_.cend())
    at = containerFolders_.insert(container, QString::number(containerFolders_.size() + 1));
  const QString folder = JoinLocalPath(privateFolder, *at);
  // mkdir never follows a link; what is already there must be our own private folder.
  if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
    return QString();
  if (!IsPrivateFolder(folder)) {
    errno = EEXIST;
    return QString();
  }
  return folder;
}

bool TExportJobs::thrdExportSingleStart() {
  JobStarted();
  if (!session_.State().volumeOpen) return false;
  const std::vector<TFatItem> items =
      clickedItem_ ? std::vector<TFatItem>{*clickedItem_} : selectedItems();
  if (items.empty() || items.front().isFolder) return false;
  const TFatItem& item = items.front();
  single_ = std::make_unique<TExportSingleFileThreadData>();
  single_->VolumePath = JoinPath(item.folder, item.name);
  single_->Errors = &FJobErrors;
  FJobErrors.clear();
  if (!IsSafeLocalName(item.name)) {
    FJobErrors << UnsafeNameError(single_->VolumePath);
    single_->SkipWork = true;
    return true;
  }
  const QString shared = SingleExportFolder();
  const QString folder = shared.isEmpty() ? QString() : ContainerFolder(shared);
  if (folder.isEmpty()) {
    FJobErrors << CannotCreateFolderLine(JoinLocalPath(GetTempDir(), QStringLiteral("vesp-export")),
                                         errno);
    single_->SkipWork = true;
    return true;
  }
  single_->LocalPath = JoinLocalPath(folder, item.name);
  // Our folder holds only our copies; anything else there is not overwritten, and a copy
  // with changes that are not in the container is opened as it stands.
  if (KindOf(single_->LocalPath) != PathKind::Missing) {
    switch (registry_.ExistingCopy(single_->LocalPath, single_->VolumePath)) {
      case CopyAtPath::Ours:
        break;
      case CopyAtPath::OursChanged:
        single_->Reopen = true;
        single_->SkipWork = true;
        break;
      case CopyAtPath::Foreign:
        FJobErrors << NotOurFileLine(single_->LocalPath);
        single_->SkipWork = true;
        break;
    }
  }
  return true;
}

bool TExportJobs::SyncSingleCopy() {
  TExportSingleFileThreadData& d = *single_;
  return thrdExportSingle->Synchronize([this, &d] {
    d.Cancel = session_.State().cancelJob;
    session_.SetDetail(d.LocalPath);
    session_.SetAction(QStringLiteral("Kopiere"));
    session_.SetProgress(d.Percent);
    session_.viewChanged();
  });
}

void TExportJobs::thrdExportSingleExecute() {
  TExportSingleFileThreadData& d = *single_;
  if (d.SkipWork) return;
  const QByteArray volumePath = d.VolumePath.toUtf8();
  const uint32_t size = engine_.TWLFileGetSizeA(session_.State().volume, volumePath.constData());
  // 64 bits: a file of 4 GiB - 1 must not wrap the total to 0.
  const uint64_t total = uint64_t{size} + 1;
  const uint32_t block = ExportBlockSize(session_.State().localSource, total);
  VolumeFile file{engine_, engine_.TWLFileOpenA(session_.State().volume, volumePath.constData(),
                                                TWL_OPEN_READ)};
  if (file.handle == TWL_INVALID_FILE) {
    *d.Errors << CannotOpenLine(
        d.VolumePath, RawEngineErrorText(engine_.TWLGetLastError(session_.State().volume)));
    return;
  }
  bool stopped = false;
  const CopyOutcome out = CopyVolumeFile(engine_, session_.State().volume, file.handle, size,
                                         d.LocalPath, block, [&](uint64_t written) {
                                           if (d.Cancel) return true;
                                           d.Percent = PercentOf(written, total);
                                           if (!SyncSingleCopy()) stopped = true;
                                           return d.Cancel || stopped;
                                         });
  switch (out.result) {
    case CopyResult::Complete:
      d.Complete = true;
      break;
    case CopyResult::Cancelled:
      break;
    case CopyResult::CreateFailed:
      *d.Errors << SystemErrorText(out.systemError);
      break;
    case CopyResult::WriteFailed:
      *d.Errors << CannotReadLine(d.LocalPath, SystemErrorText(out.systemError));
      *d.Errors << IncompleteLine(d.VolumePath);
      break;
    case CopyResult::ReadFailed:
      *d.Errors << CannotReadLine(d.VolumePath, RawEngineErrorText(out.engineError));
      *d.Errors << IncompleteLine(d.VolumePath);
      break;
  }
}

void TExportJobs::thrdExportSingleTerminate() {
  session_.ClearJobDisplay();
  if (single_) {
    if (single_->Reopen) {
      registry_.ReopenCopy(single_->LocalPath);
    } else if (single_->Errors->isEmpty() && single_->Complete && !single_->Cancel) {
      if (single_->Percent >= 100) LogSuccess(single_->LocalPath);
      registry_.RegisterExportedFile(single_->LocalPath, single_->VolumePath, true);
    } else if (!single_->Errors->isEmpty()) {
      session_.SetAction(QStringLiteral("Fehler"));
      log_.LogLines(QStringLiteral("Fehler"), *single_->Errors, kLogRed);
      single_->Errors->clear();
      logChanged();
    }
  }
  single_.reset();
  session_.ClearCancel();
  session_.SetBusy(false);
  session_.viewChanged();
}

}  // namespace vesp::browser
