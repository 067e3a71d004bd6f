#include "browser/model/transfers/ExportRegistry.h"

#include <QFile>
#include <QHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "browser/model/base/VolumePath.h"

namespace vesp::browser {

QDateTime GetLocalFileTime(const QString& path, int kind) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
  const struct timespec& t = kind == 0 ? st.st_ctim : kind == 1 ? st.st_mtim : st.st_atim;
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

void TExportRegistry::RegisterExportedFile(const QString& localPath, const QString& volumePath,
                                           bool open, std::shared_ptr<const TLocalTree> root) {
  stopWatcher();
  struct Restart {
    TExportRegistry& r;
    ~Restart() { r.startWatcher(); }
  } restart{*this};
  if (Record(localPath, volumePath, root, Find(localPath)) && open) openFile(localPath);
}

void TExportRegistry::RegisterExportedFiles(const std::vector<std::pair<QString, QString>>& copies,
                                            const std::shared_ptr<const TLocalTree>& root) {
  if (copies.empty()) return;
  stopWatcher();
  struct Restart {
    TExportRegistry& r;
    ~Restart() { r.startWatcher(); }
  } restart{*this};
  // One look-up table for the whole batch: a search per copy through all the records
  // made so far grows with the square of the copies.
  QHash<QString, size_t> index;
  index.reserve(qsizetype(FExportedFiles.size()));
  for (size_t i = 0; i < FExportedFiles.size(); ++i) index.insert(FExportedFiles[i].LocalPath, i);
  for (const auto& [localPath, volumePath] : copies) {
    const auto at = index.constFind(localPath);
    TFileModifiedStructure* existing = at != index.cend() ? &FExportedFiles[*at] : nullptr;
    const size_t before = FExportedFiles.size();
    Record(localPath, volumePath, root, existing);
    if (FExportedFiles.size() != before) index.insert(localPath, before);
  }
}

bool TExportRegistry::Record(const QString& localPath, const QString& volumePath,
                             const std::shared_ptr<const TLocalTree>& root,
                             TFileModifiedStructure* existing) {
  struct stat st {};
  if (::lstat(QFile::encodeName(localPath).constData(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  // Only ever compared with later times of the copy, so kept in UTC: a local time costs a
  // look at the time zone for each copy.
  const QDateTime lastWrite = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
  // Paths on this system differ by case: two copies that differ only by case are two
  // copies, and each must be wiped.
  const TEntryStamp entry = entryStamp(volumePath);
  // A new export replaces a copy an earlier close kept: it is watched again.
  ForgetKept(localPath);
  if (existing) {
    existing->VolumePath = volumePath;
    existing->LastWrite = lastWrite;
    existing->Entry = entry;
    existing->KeepOnWipe = false;
    existing->Detached = false;
    existing->Root = root;
    existing->Diverted = false;
    existing->Container = container();
    existing->Size = static_cast<int64_t>(st.st_size);
  } else {
    FExportedFiles.push_back({localPath, volumePath, lastWrite, entry, false, false, root, false,
                              container(), static_cast<int64_t>(st.st_size)});
  }
  return true;
}

bool TEntryStamp::operator==(const TEntryStamp& o) const {
  if (present != o.present) return false;
  if (!present) return true;
  const TWLDateTime& a = lastWrite;
  const TWLDateTime& b = o.lastWrite;
  return size == o.size && a.year == b.year && a.month == b.month && a.day == b.day &&
         a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

TFileModifiedStructure* TExportRegistry::Find(const QString& localPath) {
  for (TFileModifiedStructure& f : FExportedFiles) {
    if (f.LocalPath == localPath) return &f;
  }
  return nullptr;
}

void TExportRegistry::Remove(const QString& localPath) {
  for (auto it = FExportedFiles.begin(); it != FExportedFiles.end(); ++it) {
    if (it->LocalPath == localPath) {
      FExportedFiles.erase(it);
      return;
    }
  }
}

void TExportRegistry::EntryRenamed(const QString& oldVolumePath, const QString& newVolumePath) {
  for (TFileModifiedStructure& f : FExportedFiles) {
    f.VolumePath = RebasePath(f.VolumePath, oldVolumePath, newVolumePath);
  }
  for (TFileModifiedStructure& f : FKeptFiles) {
    if (OfOpenContainer(f)) f.VolumePath = RebasePath(f.VolumePath, oldVolumePath, newVolumePath);
  }
}

void TExportRegistry::EntryDeleted(const QString& volumePath) {
  // The copy stays registered so that it is still wiped; it is only no longer taken back.
  for (TFileModifiedStructure& f : FExportedFiles) {
    if (IsSameOrBelowPath(f.VolumePath, volumePath)) f.Detached = true;
  }
  for (TFileModifiedStructure& f : FKeptFiles) {
    if (OfOpenContainer(f) && IsSameOrBelowPath(f.VolumePath, volumePath)) f.Detached = true;
  }
}

bool TExportRegistry::OfOpenContainer(const TFileModifiedStructure& f) const {
  if (f.Container.isEmpty() || f.VolumePath.isEmpty()) return false;
  return f.Container == container();
}

std::vector<TFileModifiedStructure> TExportRegistry::Watched() const {
  std::vector<TFileModifiedStructure> watched = FExportedFiles;
  for (const TFileModifiedStructure& f : FKeptFiles) {
    if (OfOpenContainer(f)) watched.push_back(f);
  }
  return watched;
}

TFileModifiedStructure* TExportRegistry::FindWatched(const QString& localPath) {
  if (TFileModifiedStructure* f = Find(localPath)) return f;
  for (TFileModifiedStructure& f : FKeptFiles) {
    if (f.LocalPath == localPath && OfOpenContainer(f)) return &f;
  }
  return nullptr;
}

void TExportRegistry::ForgetWatched(const QString& localPath) {
  Remove(localPath);
  for (auto it = FKeptFiles.begin(); it != FKeptFiles.end(); ++it) {
    if (it->LocalPath == localPath && OfOpenContainer(*it)) {
      FKeptFiles.erase(it);
      return;
    }
  }
}

namespace {

bool ExistsOnDisk(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

namespace {

// The copy's status, reached through the folder the export kept open when there is one:
// a path that now leads elsewhere does not tell about our copy.
bool StatOfCopy(const TFileModifiedStructure& f, struct stat* st) {
  const QString relative = f.Relative();
  if (!f.Root || relative.isEmpty())
    return ::lstat(QFile::encodeName(f.LocalPath).constData(), st) == 0;
  QByteArray name;
  const int dir = f.Root->OpenParent(relative, &name);
  if (dir < 0) return false;
  const bool there = ::fstatat(dir, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(dir);
  return there;
}

}  // namespace

bool HoldsUnsavedChange(const TFileModifiedStructure& f) {
  if (f.KeepOnWipe) return true;
  struct stat st {};
  if (!StatOfCopy(f, &st)) return false;
  // Whatever was answered earlier: the copy as it is now against what last reached its
  // container. An editor that keeps the old time, or a clock that stepped back, still
  // changes the size or the time.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
  if (!f.LastWrite.isValid()) return false;  // never seen: nothing to compare with
  return now != f.LastWrite || (f.Size >= 0 && static_cast<int64_t>(st.st_size) != f.Size);
}

void TExportRegistry::KeepAll() {
  std::vector<TFileModifiedStructure> kept;
  for (TFileModifiedStructure& f : FKeptFiles) {
    if (ExistsOnDisk(f.LocalPath)) kept.push_back(std::move(f));
  }
  for (TFileModifiedStructure& f : FExportedFiles) {
    if (ExistsOnDisk(f.LocalPath)) kept.push_back(std::move(f));
  }
  FKeptFiles = std::move(kept);
  Clear();
}

void TExportRegistry::AddKept(TFileModifiedStructure record) {
  ForgetKept(record.LocalPath);
  FKeptFiles.push_back(std::move(record));
}

void TExportRegistry::ForgetKept(const QString& localPath) {
  for (auto it = FKeptFiles.begin(); it != FKeptFiles.end(); ++it) {
    if (it->LocalPath == localPath) {
      FKeptFiles.erase(it);
      return;
    }
  }
}

CopyAtPath TExportRegistry::ExistingCopy(const QString& localPath,
                                         const QString& volumePath) const {
  const TFileModifiedStructure* found = nullptr;
  for (const TFileModifiedStructure& f : FExportedFiles) {
    if (f.LocalPath == localPath) found = &f;
  }
  for (const TFileModifiedStructure& f : FKeptFiles) {
    if (!found && f.LocalPath == localPath) found = &f;
  }
  if (!found) return CopyAtPath::Foreign;
  if (!HoldsUnsavedChange(*found)) return CopyAtPath::Ours;
  // The user's newest version of this very entry opens as it stands; that of another
  // entry, or of another container, is never replaced.
  return found->VolumePath == volumePath && found->Container == container()
             ? CopyAtPath::OursChanged
             : CopyAtPath::Foreign;
}

void TExportRegistry::ReopenCopy(const QString& localPath) {
  stopWatcher();
  struct Restart {
    TExportRegistry& r;
    ~Restart() { r.startWatcher(); }
  } restart{*this};
  if (!Find(localPath)) {
    for (auto it = FKeptFiles.begin(); it != FKeptFiles.end(); ++it) {
      if (it->LocalPath != localPath) continue;
      FExportedFiles.push_back(std::move(*it));
      FKeptFiles.erase(it);
      break;
    }
  }
  if (Find(localPath)) openFile(localPath);
}

}  // namespace vesp::browser
