/*
 * Keeps one growing list of icons that the file list addresses by number: the style's standard
 * icons first, then icons added on demand. GetItemImageIndex gives folders the folder icon and
 * tries a program file's own icon through readProgramIcon. Any other item, or a program without a
 * usable icon, gets an icon for its extension from the MIME database and the icon theme. Two
 * hashes make sure each program path and each extension is looked up only once. Clear trims the
 * list back to the standard icons and empties both caches.
 */
#include "browser/ui/ListIcons.h"

#include "browser/model/FolderView.h"
#include "browser/model/Utilities.h"

#include <QApplication>
#include <QImage>
#include <QMimeDatabase>
#include <QPixmap>
#include <QStyle>

namespace vesp::browser {

TListIcons::TListIcons() {
  QStyle* style = QApplication::style();
  images_ = {style->standardIcon(QStyle::SP_DirIcon),             // 0 folder
             style->standardIcon(QStyle::SP_DirOpenIcon),         // 1 open folder
             style->standardIcon(QStyle::SP_FileIcon),            // 2 generic file
             style->standardIcon(QStyle::SP_DriveHDIcon),         // 3 volume
             style->standardIcon(QStyle::SP_FileDialogContentsView)};   // 4 search
  // The count of fixed icons, five here, is the length Clear cuts the list back to.
  designImages_ = static_cast<int>(images_.size());
  // Without a desktop session Qt knows no icon theme; the desktop's default one serves then.
  if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QStringLiteral("hicolor")) {
    QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
  }
}

void TListIcons::Clear() {
  images_ = images_.mid(0, designImages_);
  FExeIcons.clear();
  FExtIcons.clear();
}

const QIcon& TListIcons::Image(int index) const {
  // A number past the end, such as 7 after Clear left five icons, shows the generic file icon.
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
      // A cached -1 skips a second read and goes straight to the extension icon.
      if (*cached >= 0) return *cached;
    } else {
      int index = -1;
      ++programReads_;
      const std::vector<uint8_t> file = readProgramIcon(JoinPath(item.folder, item.name));
      if (!file.empty()) {
        QImage image;
        // Only data that decodes as ICO counts; anything else caches -1 for this path.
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
  // Lower-casing lets "TXT" and "txt" share one entry; an empty extension caches kImageFile under
  // ".".
  const QString key = QLatin1Char('.') + extension.toLower();
  const auto cached = FExtIcons.constFind(key);
  if (cached != FExtIcons.constEnd()) return *cached;
  int index = kImageFile;
  if (!extension.isEmpty()) {
    static const QMimeDatabase mimes;
    // The made-up name "x.txt" lets the database match on the extension alone, without reading any
    // file.
    const QMimeType type = mimes.mimeTypeForFile(QStringLiteral("x") + key, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    // An unknown extension maps to the default MIME type and keeps the generic icon, so it adds no
    // image.
    if (!icon.isNull() && !type.isDefault()) index = AddImage(icon);
  }
  FExtIcons.insert(key, index);
  return index;
}

}  // namespace vesp::browser
