/*
 * Keeps the list of exported copies. RegisterExportedFile stops the watcher's timer, checks that
 * the local path is a regular file, and then either updates the record with the same path or
 * appends a new one; the timer is restarted on every way out. GetLocalFileTime reads one of three
 * stat times, and IsRegisteredCopy matches paths exactly.
 */
#include "browser/model/ExportRegistry.h"

#include <QFile>

#include <sys/stat.h>

namespace vesp::browser {

QDateTime GetLocalFileTime(const QString& path, int kind) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
  // Kind 0 picks the status-change time, 1 the modification time, and any other value the access
  // time.
  const struct timespec& t = kind == 0 ? st.st_ctim : kind == 1 ? st.st_mtim : st.st_atim;
  // Sub-millisecond time is dropped: tv_sec 10 and tv_nsec 999999999 give 10999 ms.
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

void TExportRegistry::RegisterExportedFile(const QString& localPath, const QString& volumePath,
                                           bool open) {
  stopWatcher();
  // The guard's destructor restarts the watcher on every return, including the early one for a
  // missing or non-regular file.
  struct Restart {
    TExportRegistry& r;
    ~Restart() { r.startWatcher(); }
  } restart{*this};
  struct stat st {};
  // lstat does not follow links, so a symbolic link or a directory is never recorded.
  if (::lstat(QFile::encodeName(localPath).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const QDateTime lastWrite = GetLocalFileTime(localPath, 1);
  // Paths on this system differ by case: two copies that differ only by case are two
  // copies, and each must be wiped.
  bool found = false;
  // The comparison is exact and case-sensitive, and only the first match is updated.
  for (TFileModifiedStructure& f : FExportedFiles) {
    if (f.LocalPath == localPath) {
      f.VolumePath = volumePath;
      f.LastWrite = lastWrite;
      found = true;
      break;
    }
  }
  if (!found) FExportedFiles.push_back({localPath, volumePath, lastWrite});
  if (open) openFile(localPath);
}

bool TExportRegistry::IsRegisteredCopy(const QString& localPath) const {
  for (const TFileModifiedStructure& f : FExportedFiles) {
    if (f.LocalPath == localPath) return true;
  }
  return false;
}

}  // namespace vesp::browser
