// The steps of a copy job and the folder walk that plans an export of a container folder.
#pragma once

#include "browser/model/engines/TWLFlatEngine.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace vesp::browser {

// One planned step: an export copies VolumePath to LocalPath, an import the other way.
class TFatAction {
 public:
  static TFatAction Create(bool isFolder, const QString& volumePath, const QString& localPath,
                           uint32_t size) {
    return TFatAction{isFolder, volumePath, localPath, size};
  }
  static TFatAction CreateFolderAction(bool isFolder, const QString& path) {
    return TFatAction{isFolder, path, path, 0};
  }

  bool IsFolder = false;
  QString VolumePath;
  QString LocalPath;
  uint32_t Size = 0;
};

// A container name may become one component of a local path only when it cannot leave
// the folder it is joined to: not empty, not "." or "..", no separator, no zero.
bool IsSafeLocalName(const QString& name);

// Local path of a container entry below a local folder ("/" on this system).
QString JoinLocalPath(const QString& folder, const QString& name);

// Deep enough for any real tree, small enough that a crafted one cannot exhaust the stack.
constexpr int kMaxFolderDepth = 64;
// Bound of the steps one walk may plan.
constexpr size_t kMaxFolderActions = size_t{1} << 22;

// What a walk shares across its folders: the engine, the errors it reports and the first
// clusters of the folders it is inside, so a folder that leads back is refused.
struct TFolderWalk {
  TTWLFlatEngine& engine;
  TWLVolumeHandle volume;
  QStringList& errors;
  std::set<uint32_t> openFolders;
  int depth = 0;
};

// Appends the steps that copy container folder volumeFolder into localFolder, in
// pre-order (each folder before its contents), and adds the file sizes to totalBytes.
void CollectFolderActions(std::vector<TFatAction>& list, const QString& volumeFolder,
                          uint64_t& totalBytes, const QString& localFolder, TFolderWalk& walk);

// The error lines of the walk and the copies.
QString UnsafeNameError(const QString& volumePath);
QString FolderCycleError(const QString& volumePath);
QString FolderDepthError(const QString& volumePath);

}  // namespace vesp::browser
