// The image list of the file list and its two caches: program icons read from the
// container by program path, and the desktop's icons by extension.
#pragma once

#include "browser/model/BrowserSession.h"

#include <QHash>
#include <QIcon>
#include <QList>

#include <functional>

namespace vesp::browser {

class TListIcons {
 public:
  TListIcons();

  // The icon file of a program, by its volume path; empty when it has none.
  std::function<std::vector<uint8_t>(const QString&)> readProgramIcon;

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
  QHash<QString, int> FExeIcons;   // lower-case volume path -> image, -1: none
  QHash<QString, int> FExtIcons;   // "." + lower-case extension -> image
  int designImages_ = 0;
  int programReads_ = 0;
};

}  // namespace vesp::browser
