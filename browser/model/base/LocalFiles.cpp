/*
 * Local file helpers over stat, mkostemp and QFile. They give sizes, the configuration and
 * temporary folders from XDG_CONFIG_HOME, TMPDIR and HOME, a new unique temporary file, and
 * whole-file reads and writes. GetTempDir ends its folder with "/" through AddBackslash, and
 * MakeTempFileName builds on GetTempDir.
 */
#include "browser/model/base/LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace vesp::browser {

int64_t GetFileSizeOf(const QString& fileName) {
  struct stat st {};
  const QByteArray path = QFile::encodeName(QFileInfo(fileName).absoluteFilePath());
  // An empty name would resolve to the working folder, so it is refused before stat counts; a
  // folder gives 0, not its entry size.
  if (fileName.isEmpty() || ::stat(path.constData(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

uint64_t GetFileSize64(const QString& fileName) {
  const int64_t size = GetFileSizeOf(fileName);
  // -1 becomes 0, so a missing file and an empty one look the same.
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

uint64_t TotalFileSize(const QStringList& fileNames) {
  uint64_t total = 0;
  for (const QString& name : fileNames) {
    // Only regular files count; folders and missing names add nothing.
    if (QFileInfo(name).isFile()) total += GetFileSize64(name);
  }
  return total;
}

QString GetAppDataDir() {
  const QByteArray config = qgetenv("XDG_CONFIG_HOME");
  // A relative value is ignored and HOME is used; without HOME the result is empty.
  if (!config.isEmpty() && config.startsWith('/'))
    return QDir::cleanPath(QFile::decodeName(config));
  const QByteArray home = qgetenv("HOME");
  if (home.isEmpty()) return QString();
  return QDir::cleanPath(QFile::decodeName(home) + QStringLiteral("/.config"));
}

QString GetTempDir() {
  const QByteArray tmp = qgetenv("TMPDIR");
  QString dir =
      (!tmp.isEmpty() && tmp.startsWith('/')) ? QFile::decodeName(tmp) : QStringLiteral("/tmp");
  return AddBackslash(QDir::cleanPath(dir));
}

QString MakeTempFileName(const QString& prefix) {
  const QString dir = GetTempDir();
  QByteArray templ = QFile::encodeName(dir + prefix) + "XXXXXX";
  // mkostemp replaces the six X's with unique characters and creates the file, so the name is
  // reserved; the descriptor is closed and the empty file stays.
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return QString();
  ::close(fd);
  return QFile::decodeName(templ);
}

QByteArray ReadFileToString(const QString& fileName, bool* ok) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    if (ok) *ok = false;
    return QByteArray();
  }
  if (ok) *ok = true;
  return file.readAll();
}

bool WriteStringToFile(const QString& fileName, const QByteArray& text) {
  QFile file(fileName);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // A short write counts as failure, and the file may be left truncated or partly written.
  return file.write(text) == text.size();
}

QString AddBackslash(const QString& text) {
  if (text.isEmpty() || text.endsWith(QLatin1Char('/'))) return text;
  return text + QLatin1Char('/');
}

QString StripBackslash(const QString& text) {
  // "/tmp/" becomes "/tmp", while "/" and "a/" (two characters or fewer) stay as they are.
  if (text.size() > 2 && text.endsWith(QLatin1Char('/'))) return text.left(text.size() - 1);
  return text;
}

}  // namespace vesp::browser
