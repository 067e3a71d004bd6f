/*
 * Plans the export of one container folder into a local folder by listing its entries through the
 * engine's find-first/find-next calls and recursing into subfolders. The folder step is appended
 * before its contents, and file sizes are summed into totalBytes. The TFolderWalk passed down is
 * shared by every level. Its openFolders holds the first clusters of the folders on the current
 * path, and depth counts how far down the walk is. Together they refuse entries that would lead
 * back up or go too deep. Unsafe names, cycles and overflows become error lines, and the walk goes
 * on without that entry.
 */
#include "browser/model/transfers/FatAction.h"

#include "browser/model/base/Texts.h"
#include "browser/model/base/VolumePath.h"
#include "browser/model/engines/EngineHandles.h"

namespace vesp::browser {

// Only the exact names "." and ".." are refused, so "..a" passes, while "a/b" or "a\b" fail on the
// separator.
bool IsSafeLocalName(const QString& name) {
  if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")) return false;
  for (const QChar c : name) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QChar(0)) return false;
  }
  return true;
}

// A trailing slash is not doubled: "/tmp" and "/tmp/" both give "/tmp/x", and an empty folder
// yields the bare name.
QString JoinLocalPath(const QString& folder, const QString& name) {
  if (folder.isEmpty()) return name;
  return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The container path comes from the container's entries, so it is HTML-escaped before it goes into
// the text.
QString UnsafeNameError(const QString& volumePath) {
  return QStringLiteral("Der Name %1 ist als lokaler Dateiname ungültig und wird übersprungen!")
      .arg(HtmlEscape(volumePath));
}

QString FolderCycleError(const QString& volumePath) {
  return QStringLiteral(
             "Das Verzeichnis %1 verweist auf ein übergeordnetes Verzeichnis und wird "
             "übersprungen!")
      .arg(HtmlEscape(volumePath));
}

QString FolderDepthError(const QString& volumePath) {
  return QStringLiteral("Das Verzeichnis %1 ist zu tief verschachtelt und wird übersprungen!")
      .arg(HtmlEscape(volumePath));
}

void CollectFolderActions(std::vector<TFatAction>& list, const QString& volumeFolder,
                          uint64_t& totalBytes, const QString& localFolder, TFolderWalk& walk) {
  const QByteArray folderBytes = volumeFolder.toUtf8();
  // A null find means the folder could not be listed, and nothing is planned for it.
  FindGuard search{walk.engine, walk.engine.TWLFindFirstA(walk.volume, folderBytes.constData())};
  if (!search.find) return;
  // selfCluster stays 0 unless this call itself added its "." cluster to openFolders. The guard's
  // destructor then removes it on every exit, including the early return, so sibling folders never
  // see it.
  uint32_t selfCluster = 0;
  struct SelfForget {
    TFolderWalk& walk;
    uint32_t& cluster;
    ~SelfForget() {
      if (cluster != 0) walk.openFolders.erase(cluster);
    }
  } forget{walk, selfCluster};
  // A listing can never hold more entries than this; a broken engine must not loop forever.
  for (int entries = 0; search.find->status == TWL_FIND_ENTRY && entries < (1 << 20); ++entries) {
    const TWLFindData& d = *search.find;
    // The record is packed: its characters are copied one by one, never read in place.
    QString name;
    // The name ends at the first zero or after TWL_FIND_NAME_CHARS units, whichever comes first.
    for (size_t i = 0; i < TWL_FIND_NAME_CHARS && d.displayName[i] != 0; ++i) {
      name.append(QChar(static_cast<char16_t>(d.displayName[i])));
    }
    // Plain copies: the packed record's fields are never bound to references.
    const uint32_t attributes = d.attributes;
    const uint32_t firstCluster = d.firstCluster;
    const uint32_t fileSize = d.fileSize;
    const bool folder = (attributes & TWL_ATTR_FOLDER) != 0;
    const QString volumePath = JoinPath(volumeFolder, name);
    // Once the limit is reached this folder stops with an error naming it. Each enclosing call
    // then meets the same check on its next entry and reports its own folder too.
    if (list.size() >= kMaxFolderActions) {
      walk.errors << FolderDepthError(volumeFolder);
      return;
    }
    if (folder && (name == QStringLiteral(".") || name == QStringLiteral(".."))) {
      // The folder's own links; "." names this folder's cluster, which nothing below may reuse.
      if (name == QStringLiteral(".") && firstCluster != 0 &&
          walk.openFolders.insert(firstCluster).second) {
        selfCluster = firstCluster;
      }
    } else if (!IsSafeLocalName(name)) {
      walk.errors << UnsafeNameError(volumePath);
    } else if (folder) {
      const QString localPath = JoinLocalPath(localFolder, name);
      // Cluster 0 in a folder entry means the root: a folder below it can only lead back.
      if (firstCluster == 0 || walk.openFolders.count(firstCluster) != 0) {
        walk.errors << FolderCycleError(volumePath);
      } else if (walk.depth >= kMaxFolderDepth) {
        walk.errors << FolderDepthError(volumePath);
      } else {
        // Depth and openFolders are restored right after the recursion, so siblings are checked
        // against their own ancestors only.
        list.push_back(TFatAction::CreateFolderAction(true, localPath));
        list.back().VolumePath = volumePath;
        walk.openFolders.insert(firstCluster);
        ++walk.depth;
        CollectFolderActions(list, volumePath, totalBytes, localPath, walk);
        --walk.depth;
        walk.openFolders.erase(firstCluster);
      }
    } else if ((attributes & TWL_ATTR_VOLUME_LABEL) == 0) {
      // Volume labels are skipped. totalBytes is 64-bit so that many 32-bit sizes add up without
      // wrapping.
      list.push_back(
          TFatAction::Create(false, volumePath, JoinLocalPath(localFolder, name), fileSize));
      totalBytes += fileSize;
    }
    walk.engine.TWLFindNext(search.find);
  }
}

}  // namespace vesp::browser
