// The exported copies of the open container: what the watcher takes back and what the
// wiping job removes when the container closes.
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

namespace vesp::browser {

struct TFileModifiedStructure {
  QString LocalPath;    // the copy on disk
  QString VolumePath;   // the entry it was copied from
  QDateTime LastWrite;  // the copy's last write as last seen
};

class TExportRegistry {
 public:
  // Opens a copy with its application; the window passes the desktop's opener.
  std::function<bool(const QString& path)> openFile = [](const QString&) { return false; };
  // The watcher's timer, stopped while a record is added.
  std::function<void()> stopWatcher = [] {};
  std::function<void()> startWatcher = [] {};

  // Records a copy that exists on disk; a newer export of the same local path takes the
  // new volume path and time. Opens it when asked.
  void RegisterExportedFile(const QString& localPath, const QString& volumePath, bool open);

  // True when localPath is one of our registered copies.
  bool IsRegisteredCopy(const QString& localPath) const;

  const std::vector<TFileModifiedStructure>& Files() const { return FExportedFiles; }
  std::vector<TFileModifiedStructure>& Files() { return FExportedFiles; }
  void Clear() { FExportedFiles.clear(); }

 private:
  std::vector<TFileModifiedStructure> FExportedFiles;
};

// The last-write time of a local file as local time; invalid when it cannot be read.
QDateTime GetLocalFileTime(const QString& path, int kind);

}  // namespace vesp::browser
