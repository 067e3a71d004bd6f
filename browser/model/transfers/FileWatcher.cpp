#include "browser/model/transfers/FileWatcher.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/Texts.h"
#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineHandles.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vesp::browser {

namespace {

constexpr uint64_t kMaxImportSize = 4294967295u;

// Opens the copy for reading: through the folder the export kept open when there is one,
// never through a link. -1 when it is gone or not a regular file.
int OpenCopy(const TFileModifiedStructure& record) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int fd = record.Root ? record.Root->OpenFile(record.Relative(), kFlags)
                             : ::open(QFile::encodeName(record.LocalPath).constData(), kFlags);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Exists(const TFileModifiedStructure& record) {
  if (record.Root) {
    QByteArray name;
    const int dir = record.Root->OpenParent(record.Relative(), &name);
    if (dir < 0) return false;
    struct stat st {};
    const bool there = ::fstatat(dir, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(dir);
    return there;
  }
  struct stat st {};
  return ::lstat(QFile::encodeName(record.LocalPath).constData(), &st) == 0;
}

std::string NameOf(const QString& path) {
  return QFile::encodeName(QFileInfo(path).fileName()).toStdString();
}

struct CopyState {
  QDateTime lastWrite;  // invalid when it cannot be read
  int64_t size = -1;
};

CopyState StateOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(st.st_mtim.tv_sec) * 1000 +
                                         st.st_mtim.tv_nsec / 1000000),
          static_cast<int64_t>(st.st_size)};
}

QString PathMovedLine(const QString& folder) {
  return QStringLiteral(
             "Der Pfad %1 führt nicht mehr zum Verzeichnis des Exports; die Kopien darin "
             "werden über das beim Export geöffnete Verzeichnis übernommen!")
      .arg(HtmlEscape(folder));
}

}  // namespace

QString ReimportQuestion(const QString& fileName) {
  return QStringLiteral("Möchte Sie die geänderte Datei %1 in das Vesp Laufwerk übernehmen?")
      .arg(fileName);
}

QString ChangedInContainerQuestion(const QString& volumePath, const QString& fileName) {
  return QStringLiteral(
             "Die Datei %1 wurde seit dem Export auch im Vesp Laufwerk geändert.\r\n"
             "Soll sie mit der geänderten Kopie %2 überschrieben werden?")
      .arg(volumePath, fileName);
}

QString GoneFromContainerQuestion(const QString& volumePath, const QString& fileName) {
  return QStringLiteral(
             "Die Datei %1 ist im Vesp Laufwerk nicht mehr vorhanden.\r\n"
             "Soll sie aus der geänderten Kopie %2 neu angelegt werden?")
      .arg(volumePath, fileName);
}

bool CanOpenExclusively(const QString& path) {
  // O_NONBLOCK: an open that would have to break someone else's lease fails at once.
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool free = !HeldByOtherPrograms(fd, NameOf(path));
  ::close(fd);
  return free;
}

bool CopyHeldOpen(const TFileModifiedStructure& record) {
  return CopiesHeldOpen(std::span<const TFileModifiedStructure>(&record, 1)).front();
}

std::vector<bool> CopiesHeldOpen(std::span<const TFileModifiedStructure> records) {
  std::vector<bool> held(records.size(), false);
  std::vector<TFileIdentity> ask;
  std::vector<size_t> asked;
  for (size_t i = 0; i < records.size(); ++i) {
    const int fd = OpenCopy(records[i]);
    if (fd < 0) {
      // Someone's lease on the file refuses our open at once: that program holds it.
      held[i] = errno == EWOULDBLOCK;
      continue;
    }
    struct stat st {};
    if (const std::optional<bool> leased = HeldPerLease(fd)) {
      held[i] = *leased;
    } else if (::fstat(fd, &st) == 0) {
      ask.push_back({st.st_dev, st.st_ino, NameOf(records[i].LocalPath)});
      asked.push_back(i);
    }
    ::close(fd);
  }
  const std::vector<bool> seen = HeldByOtherProcesses(ask);
  for (size_t k = 0; k < asked.size(); ++k) held[asked[k]] = seen[k];
  return held;
}

TEntryStamp ReadEntryStamp(TTWLFlatEngine& engine, TWLVolumeHandle volume,
                           const QString& volumePath) {
  TEntryStamp stamp;
  if (volume == TWL_INVALID_VOLUME) return stamp;
  // One walk of the folder, with the name as the mask: an export of many files registers
  // each of them, and a lookup per field would walk the folder three times.
  const PathSplit split = SplitLastComponent(volumePath);
  const QByteArray folder = split.first.toUtf8();
  const QByteArray mask = split.rest.toUtf8();
  TWLFindData* find = engine.TWLFindFirstExA(volume, folder.constData(), mask.constData(), 0);
  if (!find) return stamp;
  FindGuard guard{engine, find};
  for (int n = 0; find->status == TWL_FIND_ENTRY && n < 64; ++n) {
    char16_t text[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(
        text, reinterpret_cast<const unsigned char*>(find) + offsetof(TWLFindData, displayName));
    const uint32_t attributes = find->attributes;
    if (QString::fromUtf16(text).compare(split.rest, Qt::CaseInsensitive) == 0 &&
        (attributes & (TWL_ATTR_FOLDER | TWL_ATTR_VOLUME_LABEL)) == 0) {
      stamp.present = true;
      stamp.size = find->fileSize;
      std::memcpy(&stamp.lastWrite,
                  reinterpret_cast<const unsigned char*>(find) + offsetof(TWLFindData, lastWrite),
                  sizeof stamp.lastWrite);
      break;
    }
    engine.TWLFindNext(find);
  }
  return stamp;
}

TFileWatcher::TFileWatcher(TBrowserSession& session, TTWLFlatEngine& engine, IPrompter& prompter,
                           LogBook& log, TExportRegistry& registry, TImportJob& importJob)
    : session_(session),
      engine_(engine),
      prompter_(prompter),
      log_(log),
      registry_(registry),
      importJob_(importJob) {}

bool TFileWatcher::StillValid(uint64_t generation) const {
  return registry_.Generation() == generation && session_.State().volumeOpen &&
         !session_.State().readOnly && !session_.State().busy && !importJob_.Running();
}

MessageAnswer TFileWatcher::Ask(MessageKind kind, MessageButtons buttons, const QString& text) {
  MessageRequest r;
  r.kind = kind;
  r.buttons = buttons;
  r.text = text;
  return prompter_.ShowMessage(r);
}

QString UnreadableCopyLine(const QString& path) {
  return QStringLiteral("Die geänderte Datei %1 kann nicht gelesen werden und wird nicht gelöscht!")
      .arg(HtmlEscape(path));
}

void TFileWatcher::Tick() { Pass(false); }

bool TFileWatcher::Pass(bool closing) {
  if (ticking_ || session_.State().busy || session_.State().readOnly ||
      !session_.State().volumeOpen || importJob_.Running()) {
    return true;
  }
  ticking_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{ticking_};
  const uint64_t generation = registry_.Generation();
  importJob_.FImportActions.clear();
  importJob_.FImportPrepared = false;
  // The walk is over a copy: a question lets the window run, and the list may change.
  const std::vector<TFileModifiedStructure> snapshot = registry_.Watched();
  const TriChoice setting = reimportSetting();
  std::vector<TFatAction> steps;
  // A change that does not reach the container stays with its copy alone, whether the
  // question came during the session or at the close: the wiping shows it as changed and
  // never wipes it unasked.
  auto notTakenBack = [&](const QString& localPath) {
    if (TFileModifiedStructure* live = registry_.FindWatched(localPath)) live->KeepOnWipe = true;
  };
  // "Abbrechen" at the close undoes what this last look noted, so every change stays
  // pending: the next close, or the watcher's next look, asks again.
  auto undoThisLook = [&] {
    for (const TFileModifiedStructure& f : snapshot) {
      if (TFileModifiedStructure* live = registry_.FindWatched(f.LocalPath)) {
        live->LastWrite = f.LastWrite;
        live->Size = f.Size;
        live->KeepOnWipe = f.KeepOnWipe;
      }
    }
  };
  // While the container stays open a copy is left to the program that holds it; at the
  // close there is no later look, so a saved change is taken back even then. One walk
  // over /proc at most, for the copies whose file system grants no lease.
  const std::vector<bool> held =
      closing ? std::vector<bool>(snapshot.size(), false) : CopiesHeldOpen(snapshot);
  for (size_t i = snapshot.size(); i-- > 0;) {
    const TFileModifiedStructure& record = snapshot[i];
    if (!Exists(record)) {
      registry_.ForgetWatched(record.LocalPath);
      continue;
    }
    if (record.Detached) continue;
    if (record.Root && !record.Diverted && !record.Root->PathLeadsHere()) {
      // The folder's path now leads elsewhere: what lies there is not ours to take in.
      if (TFileModifiedStructure* live = registry_.FindWatched(record.LocalPath))
        live->Diverted = true;
      log_.LogEntry(QStringLiteral("<b>Fehler</b>"), PathMovedLine(record.Root->Root()), kLogRed);
      logChanged();
    }
    const int copy = OpenCopy(record);
    const bool free = copy >= 0 && !held[i];
    const CopyState seen =
        copy >= 0 ? StateOf(copy) : CopyState{GetLocalFileTime(record.LocalPath, 1), -1};
    const QDateTime& t = seen.lastWrite;
    if (copy >= 0) ::close(copy);
    if (!closing && !free) continue;
    if (!t.isValid() || (record.LastWrite.isValid() && t <= record.LastWrite)) continue;
    if (closing && copy < 0) {
      // The change cannot be taken back: the copy holds it alone and outlives the wiping.
      if (TFileModifiedStructure* live = registry_.FindWatched(record.LocalPath)) {
        live->LastWrite = t;
        live->Size = seen.size;
        live->KeepOnWipe = true;
      }
      log_.LogEntry(QStringLiteral("<b>Fehler</b>"), UnreadableCopyLine(record.LocalPath), kLogRed);
      logChanged();
      continue;
    }
    // Noted before any question, so that one change is handled once.
    if (TFileModifiedStructure* live = registry_.FindWatched(record.LocalPath)) {
      live->LastWrite = t;
      live->Size = seen.size;
    }
    if (setting == TriChoice::Never) {
      notTakenBack(record.LocalPath);
      if (closing) continue;  // every changed copy is marked, not only the first
      break;
    }
    const QString fileName = QFileInfo(record.LocalPath).fileName();
    if (setting == TriChoice::Ask) {
      const MessageAnswer a =
          Ask(MessageKind::Confirmation, MessageButtons::YesNoCancel, ReimportQuestion(fileName));
      if (!StillValid(generation)) return true;
      if (a == MessageAnswer::Cancel || a == MessageAnswer::Ok) {
        if (closing) {
          // The container stays open, as it was before the close began.
          undoThisLook();
          return false;
        }
        notTakenBack(record.LocalPath);
        break;
      }
      if (a == MessageAnswer::No) {
        notTakenBack(record.LocalPath);
        continue;
      }
    }
    const uint64_t size = GetFileSize64(record.LocalPath);
    if (size > kMaxImportSize) {
      if (setting == TriChoice::Ask) {
        Ask(MessageKind::Error, MessageButtons::Ok,
            QStringLiteral("Die Größe der Datei %1 überschreitet das Maximum von 4GB")
                .arg(record.LocalPath));
        if (!StillValid(generation)) return true;
      } else {
        log_.LogEntry(QStringLiteral("<b>Fehler</b>"), TooLargeLine(record.LocalPath), kLogRed);
        logChanged();
      }
      notTakenBack(record.LocalPath);
      continue;
    }
    // The entry changed inside the container since the copy was made: the user decides.
    const TEntryStamp now = ReadEntryStamp(engine_, session_.State().volume, record.VolumePath);
    if (!(now == record.Entry)) {
      const QString text = now.present ? ChangedInContainerQuestion(record.VolumePath, fileName)
                                       : GoneFromContainerQuestion(record.VolumePath, fileName);
      const MessageAnswer a = Ask(MessageKind::Confirmation, MessageButtons::YesNo, text);
      if (!StillValid(generation)) return true;
      if (a != MessageAnswer::Yes) {
        notTakenBack(record.LocalPath);
        continue;
      }
    }
    steps.push_back(TFatAction::Create(false, record.VolumePath, record.LocalPath,
                                       static_cast<uint32_t>(size)));
  }
  if (steps.empty() || !StillValid(generation)) return true;
  importJob_.FImportActions = std::move(steps);
  importJob_.FImportPrepared = true;
  importJob_.Start();
  return true;
}

bool TFileWatcher::FinalPass() {
  if (ticking_) return true;
  const bool goOn = Pass(true);
  // The re-import runs on its worker; the window keeps serving its calls (and "Abbruch").
  while (importJob_.Running()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (importJob_.Running()) QThread::msleep(2);
  }
  return goOn;
}

}  // namespace vesp::browser
