/*
 * Holds the file list's icons as one growing list addressed by index: five style icons at fixed
 * indexes come first, and icons found later are appended. A program's icon is read from the
 * container through readProgramIcon, within a per-listing read budget. Other files get the desktop
 * theme's icon for the MIME type their extension maps to, and both kinds of result are cached by
 * key. Clear cuts the list back to the first icons and empties both caches, since their indexes
 * would point past the end.
 */
#include "browser/ui/panes/ListIcons.h"

#include "browser/model/base/VolumePath.h"
#include "browser/model/session/FolderView.h"
#include "browser/model/session/ProgramIcon.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeDatabase>
#include <QPixmap>
#include <QStyle>

#include <algorithm>

namespace vesp::browser {

TListIcons::TListIcons() {
  QStyle* style = QApplication::style();
  images_ = {style->standardIcon(QStyle::SP_DirIcon),                  // 0 folder
             style->standardIcon(QStyle::SP_DirOpenIcon),              // 1 open folder
             style->standardIcon(QStyle::SP_FileIcon),                 // 2 generic file
             style->standardIcon(QStyle::SP_DriveHDIcon),              // 3 volume
             style->standardIcon(QStyle::SP_FileDialogContentsView)};  // 4 search
  // designImages_ counts the style icons, so Clear keeps exactly these five.
  designImages_ = static_cast<int>(images_.size());
  UseDesktopIconThemes();
  const QIcon generic = QIcon::fromTheme(QStringLiteral("application-x-generic"));
  if (!generic.isNull()) images_[kImageFile] = generic;
}

void UseDesktopIconThemes() {
  QStringList paths = QIcon::themeSearchPaths();
  QStringList dataDirs;
  const QByteArray home = qgetenv("XDG_DATA_HOME");
  // An XDG_DATA_HOME that is not absolute is ignored in favour of ~/.local/share. Relative entries
  // of XDG_DATA_DIRS are skipped below in the same way.
  dataDirs << (home.startsWith('/') ? QFile::decodeName(home)
                                    : QDir::homePath() + QStringLiteral("/.local/share"));
  QByteArray dirs = qgetenv("XDG_DATA_DIRS");
  if (dirs.isEmpty()) dirs = "/usr/local/share:/usr/share";
  for (const QByteArray& d : dirs.split(':')) {
    if (d.startsWith('/')) dataDirs << QFile::decodeName(d);
  }
  bool added = false;
  for (const QString& d : dataDirs) {
    const QString icons = QDir::cleanPath(d + QStringLiteral("/icons"));
    // Only existing icons folders that are not yet searched are added, and the search paths are
    // reset only if one was added.
    if (!paths.contains(icons) && QFileInfo(icons).isDir()) {
      paths << icons;
      added = true;
    }
  }
  if (added) QIcon::setThemeSearchPaths(paths);
  // Without a desktop session Qt knows no icon theme; the desktop's default one serves then.
  if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
  if (QIcon::fallbackThemeName().isEmpty() ||
      QIcon::fallbackThemeName() == QStringLiteral("hicolor")) {
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    // Icons looked up before (the window's own) left the themes cached without the
    // fallback; setting the search paths again makes Qt read them anew.
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths());
  }
}

QIcon DesktopIconForType(const QString& iconName, const QString& genericIconName) {
  for (const QString& name : {iconName, genericIconName, QStringLiteral("application-x-generic")}) {
    if (name.isEmpty()) continue;
    const QIcon icon = QIcon::fromTheme(name);
    if (!icon.isNull()) return icon;
  }
  return QIcon();
}

void TListIcons::Clear() {
  images_ = images_.mid(0, designImages_);
  FExeIcons.clear();
  FExtIcons.clear();
}

const QIcon& TListIcons::Image(int index) const {
  // An out-of-range index, such as -1, gives the generic file icon instead.
  return images_[index >= 0 && index < images_.size() ? index : kImageFile];
}

int TListIcons::AddImage(const QIcon& icon) {
  images_.push_back(icon);
  return static_cast<int>(images_.size()) - 1;
}

int TListIcons::GetItemImageIndex(const TFatItem& item) {
  if (item.isFolder) return kImageFolder;
  if (item.extension.compare(QStringLiteral("exe"), Qt::CaseInsensitive) == 0 && readProgramIcon) {
    // One read per program and container: a program without a usable icon is noted too.
    const QString key = JoinPath(item.folder, item.name).toLower();
    const auto cached = FExeIcons.constFind(key);
    if (cached != FExeIcons.constEnd()) {
      if (*cached >= 0) return *cached;
    } else {
      // This case is not cached: once the listing's budget is spent, the program gets the
      // extension icon now and is read again in a later listing.
      if (listingReadsLeft_ == 0) return ExtensionImage(item.extension);  // next listing
      int index = -1;
      ++programReads_;
      uint32_t reads = std::min(kProgramIconReads, listingReadsLeft_);
      const uint32_t granted = reads;
      const std::vector<uint8_t> file = readProgramIcon(JoinPath(item.folder, item.name), &reads);
      // The reader lowers reads by what it used, and the difference comes off the budget, clamped
      // so it never wraps. For example, 10 granted and 4 left after the read take 6 from
      // listingReadsLeft_.
      listingReadsLeft_ -= std::min(granted - std::min(reads, granted), listingReadsLeft_);
      if (!file.empty()) {
        QImage image;
        // The bytes are decoded as an ICO file; a failed decode leaves index -1, which is then
        // cached.
        if (image.loadFromData(file.data(), static_cast<int>(file.size()), "ICO") &&
            !image.isNull()) {
          index = AddImage(QIcon(QPixmap::fromImage(image)));
        }
      }
      FExeIcons.insert(key, index);
      if (index >= 0) return index;
    }
  }
  return ExtensionImage(item.extension);
}

int TListIcons::ExtensionImage(const QString& extension) {
  const QString key = QLatin1Char('.') + extension.toLower();
  const auto cached = FExtIcons.constFind(key);
  if (cached != FExtIcons.constEnd()) return *cached;
  int index = kImageFile;
  if (!extension.isEmpty()) {
    static const QMimeDatabase mimes;
    // The file name "x" plus key lets QMimeDatabase match by extension alone. The default type
    // means no match and keeps the generic file icon.
    const QMimeType type =
        mimes.mimeTypeForFile(QStringLiteral("x") + key, QMimeDatabase::MatchExtension);
    if (!type.isDefault()) {
      const QIcon icon = DesktopIconForType(type.iconName(), type.genericIconName());
      if (!icon.isNull()) index = AddImage(icon);
    }
  }
  // Every result is cached, the generic icon too, so each extension is looked up once until Clear.
  FExtIcons.insert(key, index);
  return index;
}

}  // namespace vesp::browser
