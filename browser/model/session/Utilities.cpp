/*
 * Formats byte counts as text, reads file sizes and whole files, finds the config and temp folders
 * and makes temporary files, with small text and path helpers beside them. Container paths put "\"
 * between components (JoinPath, SplitFirstComponent, SplitLastComponent), local folder paths use
 * "/" (AddBackslash, StripBackslash, GetTempDir), and FileNamePart accepts either. The functions
 * keep no state; GetTempDir and MakeTempFileName read TMPDIR on each call.
 */
#include "browser/model/session/Utilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace vesp::browser {

// Takes the largest unit that fits, then formats the remainder recursively with the same flags:
// 1536 gives "1 KB 512 B" short and "1 Kilobyte and 512 Byte" long in English. Zero or a negative
// value gives an empty string.
QString FormatByteSize(bool english, bool shortUnits, int64_t value) {
  if (value <= 0) return QString();
  const QString joiner = shortUnits ? QStringLiteral(" ")
                                    : (english ? QStringLiteral(" and ") : QStringLiteral(" und "));
  struct Unit {
    int64_t size;
    const char* shortWord;
    const char* longWord;
  };
  // Largest first, so the loop stops at the first unit with a nonzero quotient; each word carries
  // its own leading space.
  static const Unit kUnits[] = {{int64_t{1} << 30, " GB", " Gigabyte"},
                                {int64_t{1} << 20, " MB", " Megabyte"},
                                {int64_t{1} << 10, " KB", " Kilobyte"},
                                {1, " B", " Byte"}};
  for (const Unit& unit : kUnits) {
    const int64_t quotient = value / unit.size;
    if (quotient <= 0) continue;
    QString text = QString::number(quotient) +
                   QString::fromLatin1(shortUnits ? unit.shortWord : unit.longWord);
    const int64_t remainder = value % unit.size;
    if (remainder != 0) text += joiner + FormatByteSize(english, shortUnits, remainder);
    return text;
  }
  return QString();
}

// Stats the absolute path. A folder reports 0, while a missing file or an empty name reports -1,
// so callers can tell absent from empty.
int64_t GetFileSizeOf(const QString& fileName) {
  struct stat st {};
  const QByteArray path = QFile::encodeName(QFileInfo(fileName).absoluteFilePath());
  if (fileName.isEmpty() || ::stat(path.constData(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

uint64_t GetFileSize64(const QString& fileName) {
  const int64_t size = GetFileSizeOf(fileName);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// Only entries that QFileInfo sees as files add to the sum; folders and missing names add nothing.
uint64_t TotalFileSize(const QStringList& fileNames) {
  uint64_t total = 0;
  for (const QString& name : fileNames) {
    if (QFileInfo(name).isFile()) total += GetFileSize64(name);
  }
  return total;
}

QString GetAppDataDir() {
  // An empty or relative XDG_CONFIG_HOME is ignored. The fallback is $HOME/.config, or empty when
  // HOME is unset.
  const QByteArray config = qgetenv("XDG_CONFIG_HOME");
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
  // The prefix is appended directly to the folder, which already ends in "/". mkostemp replaces
  // the six X with a unique suffix and creates the file, which stays on disk after its descriptor
  // is closed.
  QByteArray templ = QFile::encodeName(dir + prefix) + "XXXXXX";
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
  // True only when every byte was written; a short write gives false.
  return file.write(text) == text.size();
}

// Drops one trailing empty piece: "a,b," gives ["a","b"] and "a,," gives ["a",""]. An empty text
// gives an empty list rather than one empty piece.
QStringList SplitAtChar(const QString& text, QChar delimiter) {
  QStringList pieces = text.split(delimiter);
  if (!pieces.isEmpty() && text.endsWith(delimiter)) pieces.removeLast();
  if (text.isEmpty()) pieces.clear();
  return pieces;
}

QString TrimAtNul(const QString& text) {
  const qsizetype nul = text.indexOf(QChar(0));
  return nul < 0 ? text : text.left(nul);
}

QString ReverseText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = text.size(); i > 0; --i) out += text[i - 1];
  return out;
}

QString AddBackslash(const QString& text) {
  if (text.isEmpty() || text.endsWith(QLatin1Char('/'))) return text;
  return text + QLatin1Char('/');
}

QString StripBackslash(const QString& text) {
  // Only texts longer than two characters lose a trailing "/": "/a/" becomes "/a", while "/" and
  // "a/" stay as they are.
  if (text.size() > 2 && text.endsWith(QLatin1Char('/'))) return text.left(text.size() - 1);
  return text;
}

QString TextBefore(const QString& text, const QString& part) {
  const qsizetype at = text.indexOf(part);
  return at < 0 ? text : text.left(at);
}

QString TextAfter(const QString& text, const QString& part) {
  const qsizetype at = text.indexOf(part);
  return at < 0 ? text : text.mid(at + part.size());
}

QString TextAfterOrEmpty(const QString& text, const QString& part) {
  const qsizetype at = text.indexOf(part);
  return at < 0 ? QString() : text.mid(at + part.size());
}

QString JoinPath(const QString& folder, const QString& name) {
  if (name.isEmpty()) return folder;
  if (folder.isEmpty()) return name;
  if (folder.endsWith(QLatin1Char('\\'))) return folder + name;
  return folder + QLatin1Char('\\') + name;
}

PathSplit SplitFirstComponent(const QString& path) {
  const qsizetype at = path.indexOf(QLatin1Char('\\'));
  if (at < 0) return {path, QString()};
  return {path.left(at), path.mid(at + 1)};
}

PathSplit SplitLastComponent(const QString& path) {
  // "a\b\c" gives {"a\b", "c"}. Without any separator the parent is empty and the whole path is
  // the last component.
  const qsizetype at = path.lastIndexOf(QLatin1Char('\\'));
  if (at < 0) return {QString(), path};
  return {path.left(at), path.mid(at + 1)};
}

NameSplit SplitNameExt(const QString& name) {
  // Splits at the last dot: "x.tar.gz" gives "x.tar" and "gz", and ".cfg" gives an empty base with
  // extension "cfg".
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return {name, QString()};
  return {name.left(dot), name.mid(dot + 1)};
}

QString JoinNameExt(const QString& base, const QString& extension) {
  if (extension.isEmpty()) return base;
  return base + QLatin1Char('.') + extension;
}

QString FileNamePart(const QString& path) {
  qsizetype at = -1;
  for (QChar sep : {QLatin1Char('\\'), QLatin1Char('/'), QLatin1Char(':')}) {
    at = std::max(at, path.lastIndexOf(sep));
  }
  return path.mid(at + 1);
}

QString HtmlEscape(const QString& text) { return text.toHtmlEscaped(); }

QString ListSizeText(uint64_t bytes) {
  // Rounds up to whole kilobytes: 1024 gives "1 KB", 1025 gives "2 KB" and 0 gives "0 KB".
  return QString::number(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0)) + QStringLiteral(" KB");
}

}  // namespace vesp::browser
