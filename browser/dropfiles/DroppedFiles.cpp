/*
 * Takes, in list order, the local path of each file URL that starts with "/" and holds no zero
 * character; null data or data without URLs give an empty list.
 */
#include "browser/dropfiles/DroppedFiles.h"

#include <QUrl>

namespace vesp::browser {

QStringList LocalFilesOf(const QMimeData* data) {
  QStringList files;
  if (!data || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(u'\0'))) continue;
    files << path;
  }
  return files;
}

}  // namespace vesp::browser
