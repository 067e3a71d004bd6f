// The image list of the file list and its two caches: program icons read from the
// container by program path, and the desktop's icons by extension.
#pragma once

#include "browser/model/session/BrowserSession.h"

#include <QHash>
#include <QIcon>
#include <QList>

#include <functional>

namespace vesp::browser {

class TListIcons {
 public:
  TListIcons();

  // The icon file of a program, by its volume path; empty when it has none. Each read of
  // the file takes one from *readsLeft.
  std::function<std::vector<uint8_t>(const QString&, uint32_t* readsLeft)> readProgramIcon;

  // Engine reads all program icons of one listing may cost together: the list never
  // waits long for icons, however many programs a folder holds.
  static constexpr uint32_t kListingIconReads = 2048;
  // A new listing: its own budget of icon reads.
  void StartListing() { listingReadsLeft_ = kListingIconReads; }

  int GetItemImageIndex(const TFatItem& item);
  const QIcon& Image(int index) const;
  int Count() const { return static_cast<int>(images_.size()); }
  // Back to the design images; called when a container is closed.
  void Clear();

  int ProgramIconReads() const { return programReads_; }

 private:
  int AddImage(const QIcon& icon);
  int ExtensionImage(const QString& extension);

  QList<QIcon> images_;
  QHash<QString, int> FExeIcons;  // lower-case volume path -> image, -1: none
  QHash<QString, int> FExtIcons;  // "." + lower-case extension -> image
  int designImages_ = 0;
  int programReads_ = 0;
  uint32_t listingReadsLeft_ = kListingIconReads;
};

// The desktop's icon for a MIME type: its own icon name, then its generic icon name, then
// the theme's generic file icon; null when the theme has none of them.
QIcon DesktopIconForType(const QString& iconName, const QString& genericIconName);

// Makes the desktop's icon themes reachable where Qt does not look for them itself (the
// offscreen platform, a session without a desktop).
void UseDesktopIconThemes();

}  // namespace vesp::browser
