// The exported copies of the open container: what the watcher takes back and what the
// wiping job removes when the container closes.
#pragma once

#include "browser/model/transfers/LocalTree.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vesp::browser {

// What a container entry looked like: a re-import asks before it replaces an entry that
// changed inside the container since the copy was made.
struct TEntryStamp {
  bool present = false;
  uint32_t size = 0;
  TWLDateTime lastWrite{};
  bool operator==(const TEntryStamp& o) const;
};

struct TFileModifiedStructure {
  QString LocalPath;        // the copy on disk
  QString VolumePath;       // the entry it was copied from
  QDateTime LastWrite;      // the copy's last write as last seen
  TEntryStamp Entry;        // the entry as it was when the copy was made or last taken back
  bool KeepOnWipe = false;  // a change could not be taken back: the copy is not wiped
  bool Detached = false;    // the entry is gone from the container: nothing to take back
  // The folder the export wrote into, held since then; empty for a copy made by path.
  std::shared_ptr<const TLocalTree> Root = nullptr;
  bool Diverted = false;   // its path was found leading elsewhere (reported once)
  QString Container = {};  // the container it was copied from (its path or address)
  int64_t Size = -1;       // the copy's size, seen together with LastWrite
  // LocalPath below Root.
  QString Relative() const { return Root ? Root->Relative(LocalPath) : QString(); }
};

// What a new single export finds at its local path.
enum class CopyAtPath {
  Ours,         // our copy of the entry, as it was exported: it may be replaced
  OursChanged,  // our copy of this entry with the user's newest version: it is opened
  Foreign,      // anything else (another entry's changed copy, a file we did not write)
};

class TExportRegistry {
 public:
  // Opens a copy with its application; the window passes the desktop's opener.
  std::function<bool(const QString& path)> openFile = [](const QString&) { return false; };
  // The watcher's timer, stopped while a record is added.
  std::function<void()> stopWatcher = [] {};
  std::function<void()> startWatcher = [] {};
  // The entry's state at the moment of the export.
  std::function<TEntryStamp(const QString& volumePath)> entryStamp = [](const QString&) {
    return TEntryStamp{};
  };
  // The open container's path or address, noted with each copy.
  std::function<QString()> container = [] { return QString(); };

  // Records a copy that exists on disk; a newer export of the same local path takes the
  // new volume path and time. Opens it when asked.
  void RegisterExportedFile(const QString& localPath, const QString& volumePath, bool open,
                            std::shared_ptr<const TLocalTree> root = {});

  // The same for many copies at once (local path, volume path), none opened.
  void RegisterExportedFiles(const std::vector<std::pair<QString, QString>>& copies,
                             const std::shared_ptr<const TLocalTree>& root);

  // The copies the watcher looks at: those of this opening of the container, and those an
  // earlier close of the same container kept, which may still be changed and taken back.
  std::vector<TFileModifiedStructure> Watched() const;
  // One of them; nullptr when localPath is none of them.
  TFileModifiedStructure* FindWatched(const QString& localPath);
  // A watched copy that is gone from the disk is forgotten.
  void ForgetWatched(const QString& localPath);

  // Whether a single export of volumePath may replace what lies at localPath.
  CopyAtPath ExistingCopy(const QString& localPath, const QString& volumePath) const;
  // Opens a copy found OursChanged as it stands, watched again; its last seen write stays,
  // so only a change the user was not asked about yet offers the re-import.
  void ReopenCopy(const QString& localPath);

  const std::vector<TFileModifiedStructure>& Files() const { return FExportedFiles; }
  std::vector<TFileModifiedStructure>& Files() { return FExportedFiles; }
  // The close of the container: the copies are no longer watched. Copies kept by an
  // earlier close stay kept.
  void Clear() {
    FExportedFiles.clear();
    ++generation_;
  }
  // The wiping: every watched copy joins the kept ones, and kept copies that are gone
  // from the disk are forgotten. What the wiping removes it takes out with ForgetKept.
  void KeepAll();
  // Copies a close did not wipe (not chosen, changed, held, or the wiping declined):
  // shown again at every later close of the run while they exist.
  const std::vector<TFileModifiedStructure>& Kept() const { return FKeptFiles; }
  void AddKept(TFileModifiedStructure record);
  void ForgetKept(const QString& localPath);
  // Changes with every Clear: a walk over a copy of the list knows the container closed.
  uint64_t Generation() const { return generation_; }
  TFileModifiedStructure* Find(const QString& localPath);
  void Remove(const QString& localPath);

  // Changes made inside the container: the records follow their entries, those kept from
  // an earlier opening of it too.
  void EntryRenamed(const QString& oldVolumePath, const QString& newVolumePath);
  void EntryDeleted(const QString& volumePath);

 private:
  // Records one copy that exists on disk, into existing when it is registered already;
  // false when the copy is no regular file.
  bool Record(const QString& localPath, const QString& volumePath,
              const std::shared_ptr<const TLocalTree>& root, TFileModifiedStructure* existing);
  // A kept copy made from the open container.
  bool OfOpenContainer(const TFileModifiedStructure& f) const;

  std::vector<TFileModifiedStructure> FExportedFiles;
  std::vector<TFileModifiedStructure> FKeptFiles;
  uint64_t generation_ = 0;
};

// The copy holds something its container does not: a change the user was not asked about
// yet (its last write or size differ from what was last seen, and what was last seen
// is what last reached the container), or one answered without taking it back.
bool HoldsUnsavedChange(const TFileModifiedStructure& f);

// The last-write time of a local file as local time; invalid when it cannot be read.
QDateTime GetLocalFileTime(const QString& path, int kind);

}  // namespace vesp::browser
