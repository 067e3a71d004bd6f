#include "browser/model/transfers/ImportJob.h"

#include "browser/model/session/FolderView.h"
#include "browser/model/transfers/FileOperations.h"

#include "platform/whole_io.h"

#include "platform/unique_fd.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/RandomSource.h"
#include "browser/model/base/Texts.h"
#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineDates.h"
#include "browser/model/engines/EngineHandles.h"
#include "browser/model/engines/EngineTexts.h"
#include "browser/model/transfers/ExportJobs.h"
#include "browser/model/transfers/LocalExport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>

namespace vesp::browser {

namespace {

constexpr uint64_t kMaxImportSize = 4294967295u;  // 2^32 - 1
constexpr uint32_t kMaxImportBlock = 655360;      // 640 KiB
constexpr int kMaxScanDepth = 64;
constexpr size_t kMaxScanSteps = size_t{1} << 22;

int PercentOf(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(
      std::ceil(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
}

QDateTime FromTimestamp(const struct statx_timestamp& t) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

using Fd = platform::UniqueFd;

QByteArray Utf8(const QString& text) { return text.toUtf8(); }

QString EngineText(TTWLFlatEngine& engine, TWLVolumeHandle volume) {
  return RawEngineErrorText(engine.TWLGetLastError(volume));
}

// A name for the new data beside the entry it replaces, free in that folder.
QString TemporaryEntryPath(TTWLFlatEngine& engine, TWLVolumeHandle volume, const QString& path) {
  const QString folder = SplitLastComponent(path).first;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint32_t random = DefaultRandom().Random(0xFFFFFFFFu);
    const QString name = QStringLiteral("~vesp%1.tmp").arg(random, 8, 16, QLatin1Char('0'));
    const QString candidate = JoinPath(folder, name);
    if (engine.TWLFileGetAttrA(volume, Utf8(candidate).constData()) == 0xFF) return candidate;
  }
  return QString();
}

}  // namespace

QString TooLargeLine(const QString& path) {
  return QStringLiteral("Die Größe der Datei %1 überschreitet das Maximum von 4GB")
      .arg(HtmlEscape(path));
}
QString ScanTooLargeLine(const QString& name) {
  return QStringLiteral("Datei %1 ist zu groß").arg(HtmlEscape(name));
}
QString CannotCreateLine(const QString& volumePath, const QString& reason) {
  return QStringLiteral("Kann Datei %1 nicht erstellen! Fehlermeldung: %2")
      .arg(HtmlEscape(volumePath), reason);
}
QString WriteFailedLine(const QString& volumePath, const QString& reason) {
  return QStringLiteral("Fehler bei %1 ! Fehlermeldung: %2").arg(HtmlEscape(volumePath), reason);
}
QString NoSpaceLine(const QString& localPath) {
  return QStringLiteral("Nicht genügend freier Speicher auf dem Laufwerk! %1")
      .arg(HtmlEscape(localPath));
}
QString BackslashNameLine(const QString& localPath) {
  return QStringLiteral("Der Name %1 enthält einen Backslash und kann nicht übernommen werden!")
      .arg(HtmlEscape(localPath));
}
QString CaseDuplicateLine(const QString& localPath, const QString& volumePath) {
  return QStringLiteral(
             "Die Datei %1 unterscheidet sich von %2 nur in der Groß-/Kleinschreibung "
             "und wird nicht übernommen!")
      .arg(HtmlEscape(localPath), HtmlEscape(volumePath));
}
QString KeptUnderTemporaryNameLine(const QString& volumePath, const QString& temporary) {
  return QStringLiteral("Die neue Fassung von %1 liegt unter dem Namen %2 im Laufwerk!")
      .arg(HtmlEscape(volumePath), HtmlEscape(temporary));
}
QString OldKeptUnderTemporaryNameLine(const QString& volumePath, const QString& temporary) {
  return QStringLiteral("Die alte Fassung von %1 liegt noch unter dem Namen %2 im Laufwerk!")
      .arg(HtmlEscape(volumePath), HtmlEscape(temporary));
}
QString SteppedAsideKeptLine(const QString& volumePath, const QString& temporary) {
  return QStringLiteral("Der Eintrag %1 liegt unter dem Namen %2 im Laufwerk!")
      .arg(HtmlEscape(volumePath), HtmlEscape(temporary));
}
QString LinkedFolderLine(const QString& localPath) {
  return QStringLiteral("Das Verzeichnis %1 ist ein Verweis und wird nicht übernommen!")
      .arg(HtmlEscape(localPath));
}
QString LinkedFileLine(const QString& localPath) {
  return QStringLiteral("Die Datei %1 ist ein Verweis und wird nicht übernommen!")
      .arg(HtmlEscape(localPath));
}
QString FolderNotCreatedLine(const QString& volumePath, const QString& reason) {
  return CreateFolderFailedText(HtmlEscape(volumePath), reason);
}
QString ParentNotCreatedLine(const QString& volumePath) {
  return CannotCreateLine(volumePath,
                          QStringLiteral("Das Verzeichnis konnte nicht erstellt werden"));
}
QString SourceChangedLine(const QString& localPath) {
  return QStringLiteral(
             "Die Datei %1 wurde während des Kopierens verändert und wird nicht übernommen!")
      .arg(HtmlEscape(localPath));
}

namespace {

LocalFileTimes ReadTimesAt(int dirFd, const char* path, int flags) {
  LocalFileTimes t;
  const QDateTime now = QDateTime::currentDateTime();
  t.created = t.lastWrite = t.lastAccess = now;
  struct statx sx {};
  if (::statx(dirFd, path, flags, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx) != 0) return t;
  if (sx.stx_mask & STATX_MTIME) t.lastWrite = FromTimestamp(sx.stx_mtime);
  if (sx.stx_mask & STATX_ATIME) t.lastAccess = FromTimestamp(sx.stx_atime);
  // Without a birth time the last write is the nearest truth.
  t.created = (sx.stx_mask & STATX_BTIME) ? FromTimestamp(sx.stx_btime) : t.lastWrite;
  for (QDateTime* v : {&t.created, &t.lastWrite, &t.lastAccess}) {
    if (!v->isValid()) *v = now;
  }
  return t;
}

// A file time as the engine's record, converted with the C library's local time: Qt's
// conversion reads the time zone again for each value, which costs more than the rest of a
// small file's import.
TWLDateTime FatDateOf(time_t seconds) {
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) {
    const time_t now = ::time(nullptr);
    ::localtime_r(&now, &local);
  }
  TWLDateTime out{};
  out.year = static_cast<uint16_t>(local.tm_year + 1900);
  out.month = static_cast<uint16_t>(local.tm_mon + 1);
  out.day = static_cast<uint16_t>(local.tm_mday);
  out.hour = static_cast<uint16_t>(local.tm_hour);
  out.minute = static_cast<uint16_t>(local.tm_min);
  out.second = static_cast<uint16_t>(std::min(local.tm_sec, 59));
  // Held inside the range a FAT entry can store, as ToFatDate does.
  // The record is packed: its fields are read by value into one ordered number.
  const auto key = [](const TWLDateTime& v) {
    return ((((uint64_t{v.year} * 13 + v.month) * 32 + v.day) * 24 + v.hour) * 60 + v.minute) * 60 +
           v.second;
  };
  static constexpr TWLDateTime kFirst{1980, 1, 1, 0, 0, 0, 0};
  static constexpr TWLDateTime kLast{2107, 12, 31, 23, 59, 58, 0};
  if (local.tm_year + 1900 < 1980 || key(out) < key(kFirst)) return kFirst;
  if (local.tm_year + 1900 > 2107 || key(out) > key(kLast)) return kLast;
  return out;
}

}  // namespace

FatTimes FatTimesOf(const struct statx& sx, time_t now) {
  FatTimes t;
  t.lastWrite = FatDateOf((sx.stx_mask & STATX_MTIME) ? sx.stx_mtime.tv_sec : now);
  t.lastAccess = FatDateOf((sx.stx_mask & STATX_ATIME) ? sx.stx_atime.tv_sec : now);
  // Without a birth time the last write is the nearest truth.
  t.created = (sx.stx_mask & STATX_BTIME) ? FatDateOf(sx.stx_btime.tv_sec) : t.lastWrite;
  return t;
}

LocalFileTimes ReadLocalFileTimes(const QString& path) {
  return ReadTimesAt(AT_FDCWD, QFile::encodeName(path).constData(), 0);
}

TWLDateTime ToFatDate(const QDateTime& value) {
  static const QDateTime first(QDate(1980, 1, 1), QTime(0, 0, 0));
  static const QDateTime last(QDate(2107, 12, 31), QTime(23, 59, 58));
  QDateTime v = value.isValid() ? value : QDateTime::currentDateTime();
  if (v < first) v = first;
  if (v > last) v = last;
  return DateTimeToEngineDate(v);
}

TImportJob::TImportJob(TBrowserSession& session, TTWLFlatEngine& engine, LogBook& log,
                       TExportRegistry& registry)
    : session_(session), engine_(engine), log_(log), registry_(registry) {
  refreshList = [this] { session_.View().FillFileList(); };
  thrdImportMulti = std::make_unique<TTransferJob>(TTransferJob::Steps{
      [this] { return thrdImportMultiStart(); }, [this] { thrdImportMultiExecute(); },
      [this] { thrdImportMultiTerminate(); },
      [this](const QString& line) { errors_ << HtmlEscape(line); }});
}

TImportJob::~TImportJob() { thrdImportMulti.reset(); }

void TImportJob::Log(const QString& title, const QString& text, uint32_t colour) {
  data_->PendingLog.push_back({title, text, colour});
}

void TImportJob::FlushLog() {
  if (!data_ || data_->PendingLog.empty()) return;
  log_.LogBatch(data_->PendingLog);
  data_->PendingLog.clear();
  logChanged();
}

bool TImportJob::SyncWhenDue() {
  if (sinceSync_.isValid() && sinceSync_.elapsed() < 50) return true;
  return SyncFromSystemToImage();
}

bool TImportJob::SyncFromSystemToImage() {
  TImportThreadData& d = *data_;
  sinceSync_.start();
  return thrdImportMulti->Synchronize([this, &d] {
    d.Cancel = session_.State().cancelJob;
    FlushLog();
    session_.SetAction(QStringLiteral("<b>Aktion: %1</b>").arg(HtmlEscape(d.Status)));
    session_.SetDetail(d.CurrentFile);
    session_.SetProgress(d.Percent);
    session_.viewChanged();
  });
}

bool TImportJob::thrdImportMultiStart() {
  if (session_.State().readOnly) {
    log_.LogEntry(QStringLiteral("Fehler:"), QStringLiteral("Laufwerk schreibgeschützt"), kLogRed);
    logChanged();
    return false;
  }
  if (!session_.State().volumeOpen) {
    log_.LogEntry(QStringLiteral("Fehler:"), QStringLiteral("Kein Laufwerk geöffnet"), kLogRed);
    logChanged();
    return false;
  }
  session_.BeginJob();
  errors_.clear();
  data_ = std::make_unique<TImportThreadData>();
  data_->Status = QStringLiteral("Initialisiere");
  volumeFolder_ = session_.State().currentPath;
  copyRoots_.clear();
  if (FImportPrepared) {
    for (const TFatAction& step : FImportActions) {
      const TFileModifiedStructure* r = registry_.FindWatched(step.LocalPath);
      if (r && r->Root && !r->Relative().isEmpty()) copyRoots_[step.LocalPath] = r->Root;
    }
  }
  session_.viewChanged();
  return true;
}

bool TImportJob::AddStep(TFatAction step, const QString& name) {
  if (name.contains(QLatin1Char('\\'))) {
    errors_ << BackslashNameLine(step.LocalPath);
    return false;
  }
  // The container does not tell names apart by case: two such names would become one entry.
  const QString folded = step.VolumePath.toCaseFolded();
  if (const auto seen = seenNames_.find(folded); seen != seenNames_.end()) {
    if (*seen == step.VolumePath) return true;  // the same entry once more
    errors_ << CaseDuplicateLine(step.LocalPath, *seen);
    return false;
  }
  if (FImportActions.size() >= kMaxScanSteps) return false;
  seenNames_.insert(folded, step.VolumePath);
  FImportActions.push_back(std::move(step));
  return true;
}

void TImportJob::ScanFolder(const QString& folder, const QString& volumeFolder, int depth) {
  TImportThreadData& d = *data_;
  if (d.Cancel || depth > kMaxScanDepth) return;
  const QByteArray path = QFile::encodeName(folder);
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    errors_ << CannotReadLine(folder, SystemErrorText(errno));
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    errors_ << CannotReadLine(folder, SystemErrorText(errno));
    return;
  }
  struct Entry {
    QString name;
    bool folder;
    uint64_t size;
  };
  std::vector<Entry> entries;
  while (struct dirent* e = ::readdir(dir)) {
    const QByteArray raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    const QString name = QFile::decodeName(raw);
    struct stat st {};
    if (::fstatat(::dirfd(dir), raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A linked folder could lead back into the tree being copied, a linked file out of
      // it to anything the user can read: neither is followed.
      struct stat target {};
      const bool toFolder =
          ::fstatat(::dirfd(dir), raw.constData(), &target, 0) == 0 && S_ISDIR(target.st_mode);
      errors_ << (toFolder ? LinkedFolderLine(JoinLocalPath(folder, name))
                           : LinkedFileLine(JoinLocalPath(folder, name)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({name, true, 0});
    } else if (S_ISREG(st.st_mode)) {
      entries.push_back({name, false, static_cast<uint64_t>(st.st_size)});
    }
    if (entries.size() > kMaxScanSteps) break;
  }
  ::closedir(dir);
  // Files of a folder first, then its subfolders, each sorted by name. A name written
  // like a generated short name ("ABCDEF~1.TXT") goes before the others: made later, a
  // long name's generated short name could take it, and the two would be one entry.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return !a.folder;
    const bool aTilde = a.name.contains(QLatin1Char('~'));
    const bool bTilde = b.name.contains(QLatin1Char('~'));
    if (aTilde != bTilde) return aTilde;
    return a.name < b.name;
  });
  for (const Entry& e : entries) {
    const QString local = JoinLocalPath(folder, e.name);
    if (e.folder) continue;
    if (e.size >= kMaxImportSize) {
      Log(QStringLiteral("Fehler"), ScanTooLargeLine(e.name), kLogRed);
      continue;
    }
    if (AddStep(TFatAction::Create(false, JoinPath(volumeFolder, e.name), local,
                                   static_cast<uint32_t>(e.size)),
                e.name)) {
      scannedLocal_.insert(local);
    }
  }
  for (const Entry& e : entries) {
    if (!e.folder || d.Cancel) continue;
    const QString local = JoinLocalPath(folder, e.name);
    const QString volumePath = JoinPath(volumeFolder, e.name);
    TFatAction step = TFatAction::CreateFolderAction(true, volumePath);
    step.LocalPath = local;
    if (AddStep(std::move(step), e.name)) ScanFolder(local, volumePath, depth + 1);
  }
}

void TImportJob::thrdImportMultiExecute() {
  TImportThreadData& d = *data_;
  d.Status = QStringLiteral("Initialisiere");
  d.Percent = 0;
  if (!SyncFromSystemToImage()) return;
  seenNames_.clear();
  folderNames_.clear();
  freeSpaceKnown_ = false;
  failedFolders_.clear();
  scannedLocal_.clear();
  if (!FImportPrepared) {
    FImportActions.clear();
    for (const QString& chosen : FImportSources) {
      if (d.Cancel) return;
      const QString source = QDir::cleanPath(chosen);
      const QFileInfo info(source);
      const QString name = info.fileName();
      if (name.isEmpty()) {
        errors_ << CannotReadLine(source, SystemErrorText(EINVAL));
        continue;
      }
      if (info.isDir()) {
        d.Status = QStringLiteral("Scanne Verzeichnis");
        d.CurrentFile = source;
        if (!SyncFromSystemToImage()) return;
        const QString volumePath = JoinPath(volumeFolder_, name);
        TFatAction folder = TFatAction::CreateFolderAction(true, volumePath);
        folder.LocalPath = source;
        if (AddStep(std::move(folder), name)) ScanFolder(source, volumePath, 0);
        continue;
      }
      const uint64_t size = GetFileSize64(source);
      if (size > kMaxImportSize) {
        errors_ << TooLargeLine(source);
        continue;
      }
      AddStep(TFatAction::Create(false, JoinPath(volumeFolder_, name), source,
                                 static_cast<uint32_t>(size)),
              name);
    }
  }
  uint64_t total = 0;
  for (const TFatAction& step : FImportActions) total += step.Size;
  uint64_t done = 0;
  int last = 0;
  for (const TFatAction& step : FImportActions) {
    d.Status = QStringLiteral("Kopiere:");
    d.CurrentFile = step.VolumePath;
    if (!SyncWhenDue() || d.Cancel) return;
    if (InFailedFolder(step.VolumePath)) {
      // Its folder is missing: the line says why, rather than the engine's "invalid name".
      errors_ << ParentNotCreatedLine(step.VolumePath);
      if (step.IsFolder) failedFolders_.insert(step.VolumePath.toCaseFolded());
      continue;
    }
    if (step.IsFolder) {
      Log(QStringLiteral("Erstelle Verzeichnis"), HtmlEscape(step.VolumePath), kLogBlue);
      MakeFolder(step.VolumePath);
      TakeSpace(0);
      continue;
    }
    Log(QStringLiteral("Erstelle Datei"), HtmlEscape(step.VolumePath), kLogBlue);
    if (ImportFile(step, done, total, last) == StepEnd::EndJob) return;
  }
}

bool TImportJob::InFailedFolder(const QString& volumePath) const {
  for (QString folder = SplitLastComponent(volumePath).first; !folder.isEmpty();
       folder = SplitLastComponent(folder).first) {
    if (failedFolders_.count(folder.toCaseFolded()) != 0) return true;
    if (!folder.contains(QLatin1Char('\\'))) break;
  }
  return false;
}

void TImportJob::MakeFolder(const QString& volumePath) {
  const TWLVolumeHandle volume = session_.State().volume;
  const QByteArray path = Utf8(volumePath);
  if (engine_.TWLMakeDirectoryA(volume, path.constData())) return;
  QString reason = EngineText(engine_, volume);
  const uint8_t attributes = engine_.TWLFileGetAttrA(volume, path.constData());
  if (attributes != 0xFF) {
    if (HoldsEntryNamed(volumePath)) {
      // A folder of that name exists already: no error, its files go into it. A file of
      // that name keeps it.
      if ((attributes & TWL_ATTR_FOLDER) != 0) return;
    } else if (const std::optional<QString> holder = ShortNameHolder(volumePath)) {
      // The name is only another entry's short name: that entry is not this folder.
      const QString holderPath = JoinPath(SplitLastComponent(volumePath).first, *holder);
      const QString aside = StepAside(volumePath, holderPath, reason);
      if (aside.isEmpty()) {
        errors_ << FolderNotCreatedLine(volumePath, reason);
        failedFolders_.insert(volumePath.toCaseFolded());
        return;
      }
      const bool made = engine_.TWLMakeDirectoryA(volume, path.constData());
      if (!made) reason = EngineText(engine_, volume);
      PutBack(aside, holderPath);
      if (made) return;
    }
  }
  errors_ << FolderNotCreatedLine(volumePath, reason);
  failedFolders_.insert(volumePath.toCaseFolded());
}

std::optional<QString> TImportJob::ShortNameHolder(const QString& volumePath) {
  const PathSplit split = SplitLastComponent(volumePath);
  const QByteArray folder = Utf8(split.first);
  TWLFindData* find = engine_.TWLFindFirstA(session_.State().volume, folder.constData());
  if (!find) return std::nullopt;
  FindGuard guard{engine_, find};
  std::optional<QString> holder;
  for (int n = 0; find->status == TWL_FIND_ENTRY && n < (1 << 20); ++n) {
    char16_t text[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(
        text, reinterpret_cast<const unsigned char*>(find) + offsetof(TWLFindData, displayName));
    const QString display = QString::fromUtf16(text);
    // An entry that carries the name itself is that name's entry, whatever else matches.
    if (display.compare(split.rest, Qt::CaseInsensitive) == 0) return std::nullopt;
    char shortName[TWL_FIND_SHORT_NAME_BYTES + 1] = {};
    std::memcpy(shortName, find->shortName, TWL_FIND_SHORT_NAME_BYTES);
    if (!holder && QString::fromLatin1(shortName).compare(split.rest, Qt::CaseInsensitive) == 0)
      holder = display;
    engine_.TWLFindNext(find);
  }
  return holder;
}

QString TImportJob::StepAside(const QString& volumePath, const QString& holderPath,
                              QString& reason) {
  const TWLVolumeHandle volume = session_.State().volume;
  const QString aside = TemporaryEntryPath(engine_, volume, volumePath);
  if (aside.isEmpty()) {
    reason = RawEngineErrorText(TWL_ERROR_NAME_EXISTS);
    return QString();
  }
  engine_.TWLRenameA(volume, Utf8(volumePath).constData(),
                     Utf8(SplitLastComponent(aside).rest).constData());
  // Judged by what the container shows: the entry went aside, and the name is free.
  if (!EntryExists(aside)) {
    reason = EngineText(engine_, volume);
    return QString();
  }
  if (EntryExists(volumePath)) {
    // Yet another entry answers to the name: nothing is made, the one moved goes back.
    reason = RawEngineErrorText(TWL_ERROR_NAME_EXISTS);
    PutBack(aside, holderPath);
    return QString();
  }
  return aside;
}

void TImportJob::PutBack(const QString& aside, const QString& volumePath) {
  const TWLVolumeHandle volume = session_.State().volume;
  const QString name = SplitLastComponent(volumePath).rest;
  engine_.TWLRenameA(volume, Utf8(aside).constData(), Utf8(name).constData());
  if (!EntryExists(aside)) return;
  // It keeps its data under the temporary name; the user is told where.
  errors_ << WriteFailedLine(volumePath, EngineText(engine_, volume));
  errors_ << SteppedAsideKeptLine(volumePath, aside);
}

bool TImportJob::EntryExists(const QString& volumePath) {
  return engine_.TWLFileGetAttrA(session_.State().volume, Utf8(volumePath).constData()) != 0xFF;
}

bool TImportJob::HoldsEntryNamed(const QString& volumePath) {
  // The engine finds a name also as another entry's short name ("JAHRES~1.TXT" for
  // "Jahresbericht.txt"); only the entry that carries the name itself is that file.
  const PathSplit split = SplitLastComponent(volumePath);
  const QByteArray folder = Utf8(split.first);
  const QByteArray mask = Utf8(split.rest);
  TWLFindData* find =
      engine_.TWLFindFirstExA(session_.State().volume, folder.constData(), mask.constData(), 0);
  if (!find) return false;
  FindGuard guard{engine_, find};
  bool found = false;
  for (int n = 0; find->status == TWL_FIND_ENTRY && n < 64 && !found; ++n) {
    char16_t text[TWL_FIND_NAME_CHARS];
    TWLCopyFindText(
        text, reinterpret_cast<const unsigned char*>(find) + offsetof(TWLFindData, displayName));
    found = QString::fromUtf16(text).compare(split.rest, Qt::CaseInsensitive) == 0;
    if (!found) engine_.TWLFindNext(find);
  }
  return found;
}

Fd TImportJob::OpenSource(const TFatAction& step, SourceState& state) {
  // O_NONBLOCK: a FIFO put in place of the file must not stall the job.
  // A scanned file swapped for a link since the scan is not followed either; an exported
  // copy is read from the folder the export wrote into, whatever its path leads to now.
  const int noFollow = scannedLocal_.contains(step.LocalPath) ? O_NOFOLLOW : 0;
  const auto root = copyRoots_.find(step.LocalPath);
  Fd local(root != copyRoots_.end() ? root->second->OpenFile(root->second->Relative(step.LocalPath),
                                                             O_RDONLY | O_NONBLOCK)
                                    : ::open(QFile::encodeName(step.LocalPath).constData(),
                                             O_RDONLY | O_CLOEXEC | O_NONBLOCK | noFollow));
  // One look at the open file gives its kind, size and times: the times of the file that
  // is read, not of whatever its name leads to later.
  struct statx sx {};
  constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME;
  const bool looked =
      local.get() >= 0 && ::statx(local.get(), "", AT_EMPTY_PATH, kWanted, &sx) == 0;
  constexpr unsigned kNeeded = STATX_TYPE | STATX_SIZE | STATX_MTIME;
  if (local.get() < 0 || !looked || (sx.stx_mask & kNeeded) != kNeeded || !S_ISREG(sx.stx_mode)) {
    const int error = local.get() < 0 ? errno : looked ? EINVAL : errno;
    errors_ << CannotReadLine(step.LocalPath, SystemErrorText(error));
    return Fd();
  }
  state.size = static_cast<int64_t>(sx.stx_size);
  state.mtime = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  state.times = FatTimesOf(sx, ::time(nullptr));
  // O_NONBLOCK stays: it has no effect on a regular file's reads.
  return local;
}

TImportJob::CopyEnd TImportJob::CopyIntoEntry(const TFatAction& step, int local, uint64_t expected,
                                              TWLFileHandle file, uint64_t& written, uint64_t& done,
                                              uint64_t total, int& last) {
  TImportThreadData& d = *data_;
  QStringList& errors = errors_;
  const TWLVolumeHandle volume = session_.State().volume;
  const uint32_t block = step.Size == 0 ? 65536u : std::min<uint32_t>(step.Size, kMaxImportBlock);
  if (buffer_.size() < block) buffer_.resize(block);
  char* const buffer = buffer_.data();
  for (;;) {
    // Once the size the source had when it was opened is read, the next read could only
    // find growth, which the check at the end finds as well.
    if (written == expected) return CopyEnd::Copied;
    const ssize_t n = platform::ReadUpTo(local, buffer, block);
    if (n < 0) {
      errors << CannotReadLine(step.LocalPath, SystemErrorText(errno));
      return CopyEnd::Failed;
    }
    if (n == 0) return CopyEnd::Copied;
    if (written + static_cast<uint64_t>(n) > kMaxImportSize) {
      errors << TooLargeLine(step.LocalPath);
      return CopyEnd::Failed;
    }
    const uint32_t count = static_cast<uint32_t>(n);
    if (engine_.TWLFileWrite(file, buffer, count) != count) {
      errors << WriteFailedLine(step.VolumePath, EngineText(engine_, volume));
      return CopyEnd::Failed;
    }
    written += count;
    done += count;
    if (d.Cancel) return CopyEnd::Cancelled;
    const int percent = PercentOf(done, total);
    if (percent != last) {
      last = percent;
      d.Status = QStringLiteral("Kopiere");
      d.CurrentFile = step.LocalPath;
      d.Percent = percent;
      // Within a file the window shows each whole percent; at a file's end at most every
      // 50 ms, as the next step's own call shows it soon enough: small files do not each
      // wait for the window.
      const bool fileDone = written >= expected;
      if (!(fileDone ? SyncWhenDue() : SyncFromSystemToImage())) d.Cancel = true;
      if (d.Cancel) return CopyEnd::Cancelled;
    }
  }
}

bool TImportJob::CopyArrivedWhole(const TFatAction& step, int local, const SourceState& before,
                                  const QString& target, uint64_t written) {
  QStringList& errors = errors_;
  const TWLVolumeHandle volume = session_.State().volume;
  // A source that grew or shrank while it was read gave neither its old nor its new
  // content: such an entry is not kept.
  struct stat end {};
  if (::fstat(local, &end) != 0 || static_cast<uint64_t>(before.size) != written ||
      static_cast<uint64_t>(end.st_size) != written || end.st_mtim.tv_sec != before.mtime.tv_sec ||
      end.st_mtim.tv_nsec != before.mtime.tv_nsec) {
    errors << SourceChangedLine(step.LocalPath);
    return false;
  }
  // The size reaches the entry only when the file is closed: what arrived is checked.
  if (engine_.TWLFileGetSizeA(volume, Utf8(target).constData()) != written) {
    errors << WriteFailedLine(step.VolumePath, EngineText(engine_, volume));
    return false;
  }
  return true;
}

TImportJob::StepEnd TImportJob::ImportFile(const TFatAction& step, uint64_t& done, uint64_t total,
                                           int& last) {
  TImportThreadData& d = *data_;
  QStringList& errors = errors_;
  const TWLVolumeHandle volume = session_.State().volume;
  bool failed = true;
  struct Outcome {
    TImportThreadData& d;
    const TFatAction& step;
    bool& failed;
    bool prepared;
    ~Outcome() {
      if (prepared) (failed ? d.FailedLocal : d.DoneLocal) << step.LocalPath;
    }
  } outcome{d, step, failed, FImportPrepared};

  SourceState st;
  Fd local = OpenSource(step, st);
  if (local.get() < 0) return StepEnd::Next;
  const FatTimes& times = st.times;
  if (!RoomFor(step.Size)) {
    errors << NoSpaceLine(step.LocalPath);
    return StepEnd::EndJob;
  }
  const QByteArray finalPath = Utf8(step.VolumePath);
  // A name the folder does not hold needs no lookup: the folder was listed once.
  const uint8_t oldAttributes = FolderMayHold(step.VolumePath)
                                    ? engine_.TWLFileGetAttrA(volume, finalPath.constData())
                                    : uint8_t{0xFF};
  bool replacing = oldAttributes != 0xFF;
  // An entry that holds the name only as its short name is not the file this one
  // replaces: it steps aside while the new entry takes the name, then takes its own name
  // back (and a fresh short name).
  QString aside, holderPath;
  if (replacing && !HoldsEntryNamed(step.VolumePath)) {
    const std::optional<QString> holder = ShortNameHolder(step.VolumePath);
    if (!holder) {
      errors << CannotCreateLine(step.VolumePath, RawEngineErrorText(TWL_ERROR_NAME_EXISTS));
      return StepEnd::Next;
    }
    holderPath = JoinPath(SplitLastComponent(step.VolumePath).first, *holder);
    QString reason;
    aside = StepAside(step.VolumePath, holderPath, reason);
    if (aside.isEmpty()) {
      errors << CannotCreateLine(step.VolumePath, reason);
      return StepEnd::Next;
    }
    replacing = false;
  } else if (replacing && (oldAttributes & TWL_ATTR_FOLDER) != 0) {
    // A folder of that name is not replaced by a file.
    errors << CannotCreateLine(step.VolumePath, RawEngineErrorText(TWL_ERROR_NAME_EXISTS));
    return StepEnd::Next;
  }
  // New data goes to a temporary entry when an old one exists; only that entry is ever
  // removed on a failure.
  const QString target =
      replacing ? TemporaryEntryPath(engine_, volume, step.VolumePath) : step.VolumePath;
  if (target.isEmpty()) {
    errors << CannotCreateLine(step.VolumePath, RawEngineErrorText(TWL_ERROR_NAME_EXISTS));
    return StepEnd::Next;
  }
  const QByteArray targetPath = Utf8(target);
  VolumeFile file{engine_, engine_.TWLFileOpenA(volume, targetPath.constData(), TWL_OPEN_WRITE)};
  const QString openFailure =
      file.handle == TWL_INVALID_FILE ? EngineText(engine_, volume) : QString();
  // The entry that stepped aside goes back at once: the new entry holds the name now.
  if (!aside.isEmpty()) PutBack(aside, holderPath);
  if (file.handle == TWL_INVALID_FILE) {
    errors << CannotCreateLine(step.VolumePath, openFailure);
    return StepEnd::Next;
  }
  TakeSpace(step.Size);
  uint64_t written = 0;
  const CopyEnd copied = CopyIntoEntry(step, local.get(), static_cast<uint64_t>(st.size),
                                       file.handle, written, done, total, last);
  const bool cancelled = copied == CopyEnd::Cancelled;
  bool writeFailed = copied == CopyEnd::Failed;
  file.Close();
  if (!writeFailed && !cancelled && !CopyArrivedWhole(step, local.get(), st, target, written))
    writeFailed = true;
  if (cancelled || writeFailed) {
    engine_.TWLFileDeleteA(volume, targetPath.constData());
    if (cancelled) {
      errors << QStringLiteral("Abbruch durch Nutzer");
      return StepEnd::EndJob;
    }
    return StepEnd::Next;
  }
  failed = !SetUpNewEntry(step, target,
                          replacing ? std::optional<uint8_t>(oldAttributes) : std::nullopt, times);
  return StepEnd::Next;
}

bool TImportJob::SetUpNewEntry(const TFatAction& step, const QString& target,
                               std::optional<uint8_t> oldAttributes, const FatTimes& times) {
  const TWLVolumeHandle volume = session_.State().volume;
  const QByteArray targetPath = Utf8(target);
  engine_.TWLFileSetDateTimeA(volume, targetPath.constData(), TWL_TIME_CREATED, &times.created);
  engine_.TWLFileSetDateTimeA(volume, targetPath.constData(), TWL_TIME_LAST_WRITE,
                              &times.lastWrite);
  // The entry holds only the date of the last access, mostly today's already: a look
  // costs far less than writing the entry once more.
  TWLDateTime accessed{};
  engine_.TWLFileGetDateTimeA(volume, targetPath.constData(), TWL_TIME_LAST_ACCESS, &accessed);
  if (accessed.year != times.lastAccess.year || accessed.month != times.lastAccess.month ||
      accessed.day != times.lastAccess.day) {
    engine_.TWLFileSetDateTimeA(volume, targetPath.constData(), TWL_TIME_LAST_ACCESS,
                                &times.lastAccess);
  }
  if (oldAttributes) {
    // The replaced entry keeps its attributes, as an entry rewritten in place would.
    engine_.TWLFileSetAttrA(volume, targetPath.constData(),
                            *oldAttributes & ~(TWL_ATTR_FOLDER | TWL_ATTR_VOLUME_LABEL));
    if (!SwapInNewEntry(step.VolumePath, target)) return false;
  }
  return true;
}

bool TImportJob::RoomFor(uint64_t size) {
  // The engine is asked only when the count kept since its last answer no longer shows
  // room: that count never claims more room than there is, so the answer is the same.
  if (freeSpaceKnown_ && size <= freeSpace_) return true;
  freeSpace_ = engine_.TWLGetVolumeFreeSpace(session_.State().volume);
  freeSpaceKnown_ = true;
  return size <= freeSpace_;
}

void TImportJob::TakeSpace(uint64_t size) {
  // Counted in the largest cluster (64 KiB): the data, a folder's own first cluster, and
  // the growth of the folder by the up to three entries a step writes (made, stepped
  // aside, renamed into place; each at most 672 bytes).
  constexpr uint64_t kCluster = 65536;
  const uint64_t taken = (size + kCluster - 1) / kCluster * kCluster + 3 * kCluster;
  freeSpace_ = freeSpace_ > taken ? freeSpace_ - taken : 0;
}

bool TImportJob::FolderMayHold(const QString& volumePath) {
  const PathSplit split = SplitLastComponent(volumePath);
  auto it = folderNames_.find(split.first);
  if (it == folderNames_.end()) {
    QSet<QString> names;
    const QByteArray folder = Utf8(split.first);
    TWLFindData* find = engine_.TWLFindFirstA(session_.State().volume, folder.constData());
    if (!find) return true;
    FindGuard guard{engine_, find};
    for (int n = 0; find->status == TWL_FIND_ENTRY && n < (1 << 20); ++n) {
      char16_t text[TWL_FIND_NAME_CHARS];
      TWLCopyFindText(
          text, reinterpret_cast<const unsigned char*>(find) + offsetof(TWLFindData, displayName));
      names.insert(QString::fromUtf16(text).toCaseFolded());
      char shortName[TWL_FIND_SHORT_NAME_BYTES + 1] = {};
      std::memcpy(shortName, find->shortName, TWL_FIND_SHORT_NAME_BYTES);
      names.insert(QString::fromLatin1(shortName).toCaseFolded());
      engine_.TWLFindNext(find);
    }
    const bool complete = find->status == TWL_FIND_NO_MORE;
    if (!complete) return true;
    it = folderNames_.insert(split.first, std::move(names));
  }
  // Short names the engine makes for new entries carry a "~": such a name is looked up.
  if (split.rest.contains(QLatin1Char('~'))) return true;
  const QString folded = split.rest.toCaseFolded();
  // Names this job writes are added, so a later step of the same name looks it up.
  if (it->contains(folded)) return true;
  it->insert(folded);
  return false;
}

bool TImportJob::SwapInNewEntry(const QString& volumePath, const QString& temporary) {
  // The old entry steps aside under a free name, the new one takes its name, and only then
  // does the old one go: at every moment one of them holds the name's data. Each step is
  // judged by what the container shows afterwards, since a failed write may have
  // completed part of it.
  QStringList& errors = errors_;
  const TWLVolumeHandle volume = session_.State().volume;
  auto exists = [&](const QString& path) {
    return engine_.TWLFileGetAttrA(volume, Utf8(path).constData()) != 0xFF;
  };
  const QString folder = SplitLastComponent(volumePath).first;
  const QString name = SplitLastComponent(volumePath).rest;
  const QString aside = TemporaryEntryPath(engine_, volume, volumePath);
  const QString asideName = SplitLastComponent(aside).rest;
  if (aside.isEmpty()) {
    errors << WriteFailedLine(volumePath, RawEngineErrorText(TWL_ERROR_NAME_EXISTS));
    engine_.TWLFileDeleteA(volume, Utf8(temporary).constData());
    return false;
  }
  engine_.TWLRenameA(volume, Utf8(volumePath).constData(), Utf8(asideName).constData());
  if (exists(volumePath) || !exists(aside)) {
    errors << WriteFailedLine(volumePath, EngineText(engine_, volume));
    if (exists(volumePath)) engine_.TWLFileDeleteA(volume, Utf8(temporary).constData());
    return false;
  }
  engine_.TWLRenameA(volume, Utf8(temporary).constData(), Utf8(name).constData());
  if (!exists(volumePath) || exists(temporary)) {
    errors << WriteFailedLine(volumePath, EngineText(engine_, volume));
    if (!exists(volumePath)) {
      engine_.TWLRenameA(volume, Utf8(aside).constData(), Utf8(name).constData());
    }
    if (exists(volumePath)) {
      engine_.TWLFileDeleteA(volume, Utf8(temporary).constData());
    } else {
      // Neither could take the name back: both versions stay, and the user is told where.
      errors << OldKeptUnderTemporaryNameLine(volumePath, aside);
      errors << KeptUnderTemporaryNameLine(volumePath, temporary);
    }
    return false;
  }
  if (!engine_.TWLFileDeleteA(volume, Utf8(aside).constData()) && exists(aside)) {
    errors << WriteFailedLine(JoinPath(folder, asideName), EngineText(engine_, volume));
    errors << OldKeptUnderTemporaryNameLine(volumePath, aside);
  }
  return true;
}

void TImportJob::thrdImportMultiTerminate() {
  // The block held plain file data; the next job may serve another container.
  platform::WipeAndRelease(buffer_);
  FlushLog();
  session_.ClearJobDisplay();
  if (data_ && !errors_.isEmpty()) {
    session_.SetAction(QStringLiteral("Fehler"));
    log_.LogLines(QStringLiteral("Fehler"), errors_, kLogRed);
    logChanged();
  }
  if (data_) {
    // A copy whose change could not be taken back must survive the wiping.
    for (const QString& path : data_->FailedLocal) {
      if (TFileModifiedStructure* r = registry_.FindWatched(path)) r->KeepOnWipe = true;
    }
    for (const QString& path : data_->DoneLocal) {
      if (TFileModifiedStructure* r = registry_.FindWatched(path)) {
        r->KeepOnWipe = false;
        r->Entry = registry_.entryStamp(r->VolumePath);
      }
    }
    // Steps never reached (a cancel or a full container) were not taken back either.
    if (FImportPrepared) {
      for (const TFatAction& step : FImportActions) {
        if (!data_->DoneLocal.contains(step.LocalPath) &&
            !data_->FailedLocal.contains(step.LocalPath)) {
          if (TFileModifiedStructure* r = registry_.FindWatched(step.LocalPath))
            r->KeepOnWipe = true;
        }
      }
    }
  }
  data_.reset();
  FImportActions.clear();
  FImportPrepared = false;
  session_.SetBusy(false);
  if (refreshList) refreshList();
  session_.viewChanged();
}

}  // namespace vesp::browser
