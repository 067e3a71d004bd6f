/*
 * Reads and writes the settings file, a single XML element whose attributes are the settings.
 * SettingsDocument keeps those attributes as an ordered name and value list. Load or Parse fill
 * it, after trimming an oversized start tag; Get and Set work on it; Text and Save write it back
 * only when the result reads back as XML. ReadSettings turns the list into a ZuvoSettings, with a
 * default for each missing or unconvertible value. WriteSettings puts a ZuvoSettings back through
 * Set and keeps attributes it does not know. EnsurePrivateFolder creates folders with owner-only
 * access.
 */
#include "browser/model/desktop/Settings.h"

#include "platform/whole_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cstring>

namespace vesp::browser {
namespace {

// Parse rejects any other first element, and Text always writes this one.
const QString kRoot = QStringLiteral("VespZuvo");
// Shared start of the four window-bound attribute names that WriteSettings composes.
const QString kBoundsPrefix = QStringLiteral("fmVBMain");

// Only 0, 1 and 2 map to a choice, by their numeric value. Absent, negative, larger or unparsable
// values all give Ask.
TriChoice ToChoice(std::optional<int> value) {
  if (!value || *value < 0 || *value > 2) return TriChoice::Ask;
  return static_cast<TriChoice>(*value);
}

// The next start must be able to read what we write; otherwise the settings would be
// frozen, since an unreadable file is never overwritten.
bool ReadsBack(const QByteArray& xml) {
  QXmlStreamReader reader(xml);
  while (!reader.atEnd()) reader.readNext();
  return !reader.hasError();
}

QString BoolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The attributes this program reads; every other one is only carried along.
bool IsKnownAttribute(const QByteArray& name) {
  // Matching is exact and case-sensitive on the raw name bytes, against these 22 names.
  static const char* const kKnown[] = {
      "fmVBMain_Left",    "fmVBMain_Top",     "fmVBMain_Height", "fmVBMain_Width",  "Name_Width",
      "Size_Width",       "Type_Width",       "Modified_Width",  "Path_Width",      "SplitTreePos",
      "SplitLogBuchPos",  "KeyDiskPath",      "TempFilePath",    "CheckForUpdates", "FirstStart",
      "FTPAdress",        "FTPUser",          "FTPPassiv",       "Reimport",        "Delete",
      "ToolDriveAddress", "ToolDrivePassword"};
  for (const char* known : kKnown) {
    if (name == known) return true;
  }
  return false;
}

// The four whitespace bytes XML allows between tokens.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Index just past `end` searched from `from`; -1 when absent.
qsizetype PastText(const QByteArray& xml, qsizetype from, const char* end) {
  // Example: in "<?a?>x", searching "?>" from 2 finds it at 3 and returns 5.
  const qsizetype at = xml.indexOf(end, from);
  return at < 0 ? -1 : at + qsizetype(std::strlen(end));
}

// Where the document element's start tag begins: past the declaration, processing
// instructions, comments and a document type; -1 when none is found.
qsizetype RootTagStart(const QByteArray& xml) {
  // A UTF-8 byte order mark is skipped first. Each branch moves i past one prolog item; an
  // unterminated item sets i to -1, which ends the loop.
  qsizetype i = xml.startsWith("\xEF\xBB\xBF") ? 3 : 0;
  while (i >= 0 && i < xml.size()) {
    if (IsXmlSpace(xml[i])) {
      ++i;
    } else if (xml.mid(i, 2) == "<?") {
      i = PastText(xml, i + 2, "?>");
    } else if (xml.mid(i, 4) == "<!--") {
      i = PastText(xml, i + 4, "-->");
    } else if (xml.mid(i, 2) == "<!") {
      // A document type, perhaps with an internal subset in brackets.
      qsizetype depth = 0;
      // Brackets are counted so a '>' inside the internal subset does not end the document type; a
      // '>' ends it only at depth 0 or below.
      qsizetype j = i + 2;
      for (; j < xml.size(); ++j) {
        if (xml[j] == '[') ++depth;
        if (xml[j] == ']') --depth;
        if (xml[j] == '>' && depth <= 0) break;
      }
      i = j < xml.size() ? j + 1 : -1;
    } else {
      // The first byte that starts none of the items above must be '<'; any other text gives -1.
      return xml[i] == '<' ? i : -1;
    }
  }
  return -1;
}

// Cuts the document element's start tag down to the attributes the program knows and
// the first kMaxOtherAttributes others of bounded size, so that a file stuffed with
// attributes costs no more to read than an ordinary one. False when the tag cannot be
// taken apart although it is over the bounds (it is no well-formed tag then).
bool BoundRootAttributes(QByteArray& xml) {
  // Limits for unknown attributes only: how many, and how long their names and values may be in
  // bytes. Known attributes are kept whatever their size.
  constexpr int kMaxOtherAttributes = 256;
  constexpr qsizetype kMaxOtherNameBytes = 256;
  constexpr qsizetype kMaxOtherValueBytes = 16384;
  const qsizetype start = RootTagStart(xml);
  if (start < 0) return true;  // the reader judges it
  // Skips the element name, so i stops at the first space, '/' or '>'.
  qsizetype i = start + 1;
  while (i < xml.size() && !IsXmlSpace(xml[i]) && xml[i] != '/' && xml[i] != '>') ++i;
  const qsizetype nameEnd = i;
  QByteArray kept;
  int others = 0;
  int total = 0;
  bool cut = false;
  for (;;) {
    while (i < xml.size() && IsXmlSpace(xml[i])) ++i;
    // Each early return means the tag breaks off from here on. The bytes are left unchanged for
    // the reader, and the result is true only while at most kMaxOtherAttributes attributes have
    // been seen.
    if (i >= xml.size()) return total <= kMaxOtherAttributes;
    if (xml[i] == '/' || xml[i] == '>') break;
    const qsizetype attrStart = i;
    while (i < xml.size() && xml[i] != '=' && !IsXmlSpace(xml[i]) && xml[i] != '/' &&
           xml[i] != '>') {
      ++i;
    }
    const QByteArray name = xml.mid(attrStart, i - attrStart);
    while (i < xml.size() && IsXmlSpace(xml[i])) ++i;
    if (i >= xml.size() || xml[i] != '=') return total <= kMaxOtherAttributes;
    ++i;
    while (i < xml.size() && IsXmlSpace(xml[i])) ++i;
    if (i >= xml.size() || (xml[i] != '"' && xml[i] != '\'')) return total <= kMaxOtherAttributes;
    // The value runs to the next quote of the same kind; the other kind of quote may appear inside
    // it.
    const qsizetype valueEnd = xml.indexOf(xml[i], i + 1);
    if (valueEnd < 0) return total <= kMaxOtherAttributes;
    const qsizetype valueBytes = valueEnd - i - 1;
    i = valueEnd + 1;
    ++total;
    // A known name is always kept; another is kept only while under the count and within both size
    // limits. ++others > 0 is always true and just counts the kept one. Example: 300 small unknown
    // attributes keep the first 256 and cut 44.
    const bool keep = IsKnownAttribute(name) ||
                      (others < kMaxOtherAttributes && name.size() <= kMaxOtherNameBytes &&
                       valueBytes <= kMaxOtherValueBytes && ++others > 0);
    if (keep) {
      kept += ' ';
      kept += xml.mid(attrStart, i - attrStart);
    } else {
      cut = true;
    }
  }
  // Rebuilds the tag from its name, each kept attribute with one leading space, and everything
  // from the closing '/' or '>' on. The original spacing changes only when something was cut.
  if (cut) xml = xml.left(nameEnd) + kept + xml.mid(i);
  return true;
}

}  // namespace

// Clears the document first, so Unreadable always leaves it inactive and empty.
SettingsDocument::LoadResult SettingsDocument::Load(const QString& fileName) {
  active_ = false;
  attributes_.clear();
  QFile file(fileName);
  // A missing file is no error: an empty active document is ready to be filled and saved.
  if (!file.exists()) {
    MakeEmpty();
    return LoadResult::Missing;
  }
  if (!file.open(QIODevice::ReadOnly)) return LoadResult::Unreadable;
  // Settings are a few hundred bytes; a file far beyond that is not ours to read whole.
  constexpr qint64 kMaxSettingsBytes = qint64{64} << 20;
  // The 64 MiB limit is checked on the open file's size, before any reading.
  if (file.size() > kMaxSettingsBytes) return LoadResult::Unreadable;
  return Parse(file.readAll());
}

// Takes the bytes by value because BoundRootAttributes may rewrite them.
SettingsDocument::LoadResult SettingsDocument::Parse(QByteArray xml) {
  active_ = false;
  attributes_.clear();
  if (!BoundRootAttributes(xml)) return LoadResult::Unreadable;
  QXmlStreamReader reader(xml);
  std::vector<std::pair<QString, QString>> attributes;
  bool sawRoot = false;
  while (!reader.atEnd()) {
    reader.readNext();
    // Only the first start element is checked and read. Later elements are walked for
    // well-formedness, but their content is ignored.
    if (reader.isStartElement() && !sawRoot) {
      if (reader.name() != kRoot) return LoadResult::Unreadable;
      sawRoot = true;
      for (const QXmlStreamAttribute& a : reader.attributes()) {
        // A namespaced attribute would need its declaration to read back; none is ours.
        if (!a.prefix().isEmpty() || !a.namespaceUri().isEmpty()) continue;
        attributes.emplace_back(a.qualifiedName().toString(), a.value().toString());
      }
    }
  }
  // The list is committed only after the whole document has read cleanly, so a late error leaves
  // the document empty and inactive.
  if (reader.hasError() || !sawRoot) return LoadResult::Unreadable;
  attributes_ = std::move(attributes);
  active_ = true;
  return LoadResult::Loaded;
}

void SettingsDocument::MakeEmpty() {
  attributes_.clear();
  active_ = true;
}

// Linear search; the first exact, case-sensitive match wins.
std::optional<QString> SettingsDocument::Get(const QString& name) const {
  for (const auto& [key, value] : attributes_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Replaces the value in place so the attribute keeps its position; a new name is appended at the
// end.
void SettingsDocument::Set(const QString& name, const QString& value) {
  for (auto& [key, old] : attributes_) {
    if (key == name) {
      old = value;
      return;
    }
  }
  attributes_.emplace_back(name, value);
}

std::optional<QByteArray> SettingsDocument::Text() const {
  QByteArray xml;
  {
    // The writer is scoped so it is done with xml before the read-back check. writeStartDocument
    // adds the XML declaration, and auto-formatting adds line breaks and indentation.
    QXmlStreamWriter writer(&xml);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(kRoot);
    for (const auto& [key, value] : attributes_) writer.writeAttribute(key, value);
    writer.writeEndElement();
    writer.writeEndDocument();
  }
  if (!ReadsBack(xml)) return std::nullopt;
  return xml;
}

bool SettingsDocument::Save(const QString& fileName) const {
  // Never replace a good file by one we cannot read.
  const std::optional<QByteArray> text = Text();
  if (!text) return false;
  const QByteArray& xml = *text;
  const QFileInfo info(fileName);
  const QByteArray folder = QFile::encodeName(info.absolutePath());
  const QByteArray target = QFile::encodeName(info.absoluteFilePath());
  // mkostemp replaces the six X's in place with a unique suffix, creating the temporary beside the
  // target so the rename stays on one file system.
  QByteArray temp = target + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  // fchmod sets mode 0600 before any data is written.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            platform::WriteFully(fd, xml.constData(), static_cast<size_t>(xml.size())) &&
            ::fsync(fd) == 0;
  // close runs even after a failure, and its error fails the save too.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.constData(), target.constData()) == 0;
  if (!ok) {
    ::unlink(temp.constData());
    return false;
  }
  // The folder is synced so the rename itself is durable; a folder that cannot be opened or synced
  // does not fail the save.
  const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

// Base 10 after trimming whitespace. " 42 " gives 42, while "4x" or an out-of-range number gives
// nullopt.
std::optional<int> ParseSettingInt(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok, 10);
  if (!ok) return std::nullopt;
  return value;
}

// Example: "TRUE" gives true, "0" false, "-3" true, and "yes" nullopt.
std::optional<bool> ParseSettingBool(const QString& text) {
  const QString t = text.trimmed();
  if (t.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0) return true;
  if (t.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0) return false;
  bool ok = false;
  const qlonglong number = t.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return number != 0;
}

// Each attribute is looked up on its own, so a bad value affects only its own setting.
ZuvoSettings ReadSettings(const SettingsDocument& doc, bool portable) {
  ZuvoSettings s;
  auto intOf = [&](const char* name) -> std::optional<int> {
    const auto text = doc.Get(QString::fromLatin1(name));
    return text ? ParseSettingInt(*text) : std::nullopt;
  };
  auto boolOf = [&](const char* name, bool fallback) {
    const auto text = doc.Get(QString::fromLatin1(name));
    const auto value = text ? ParseSettingBool(*text) : std::nullopt;
    return value.value_or(fallback);
  };
  if (const auto v = doc.Get(QStringLiteral("KeyDiskPath"))) s.keyDiskPath = *v;
  // An empty TempFilePath is kept as empty; only an absent one gets the portable default.
  if (const auto v = doc.Get(QStringLiteral("TempFilePath"))) {
    s.tempFilePath = *v;
  } else if (portable) {
    s.tempFilePath = QStringLiteral("anwendung");
  }
  s.checkForUpdates = boolOf("CheckForUpdates", false);
  // Any FirstStart value, even an empty one, means this is not the first start; WriteSettings
  // always writes "false".
  s.firstStart = !doc.Get(QStringLiteral("FirstStart")).has_value();
  s.reimport = ToChoice(intOf("Reimport"));
  s.wipe = ToChoice(intOf("Delete"));
  if (const auto v = doc.Get(QStringLiteral("FTPAdress"))) s.ftpAddress = *v;
  if (const auto v = doc.Get(QStringLiteral("FTPUser"))) s.ftpUser = *v;
  s.ftpPassive = boolOf("FTPPassiv", true);
  s.mainBounds.left = intOf("fmVBMain_Left");
  s.mainBounds.top = intOf("fmVBMain_Top");
  s.mainBounds.height = intOf("fmVBMain_Height");
  s.mainBounds.width = intOf("fmVBMain_Width");
  // A width no column can have takes that column's own default.
  auto widthOf = [&](const char* name, int fallback) {
    const std::optional<int> w = intOf(name);
    // Example: a Name_Width of "0" or "20000" gives 200, and "150" gives 150.
    return w && *w >= 1 && *w <= kMaxColumnWidth ? *w : fallback;
  };
  s.nameWidth = widthOf("Name_Width", 200);
  s.sizeWidth = widthOf("Size_Width", 80);
  s.typeWidth = widthOf("Type_Width", 60);
  s.modifiedWidth = widthOf("Modified_Width", 100);
  s.pathWidth = widthOf("Path_Width", 120);
  s.splitTreePos = intOf("SplitTreePos");
  s.splitLogBuchPos = intOf("SplitLogBuchPos");
  // A negative splitter position counts as absent, leaving the design size.
  if (s.splitTreePos && *s.splitTreePos < 0) s.splitTreePos.reset();
  if (s.splitLogBuchPos && *s.splitLogBuchPos < 0) s.splitLogBuchPos.reset();
  return s;
}

// Attributes already in the document keep their place; new ones are appended in the order of these
// calls.
void WriteSettings(const ZuvoSettings& s, SettingsDocument& doc) {
  auto setInt = [&](const QString& name, int value) { doc.Set(name, QString::number(value)); };
  // Bounds, then the list layout, then the settings page, as a new file receives them.
  const WindowBounds& b = s.mainBounds;
  // An absent bound is not written, and any earlier value of it in the document stays as it was.
  if (b.left) setInt(kBoundsPrefix + QStringLiteral("_Left"), *b.left);
  if (b.top) setInt(kBoundsPrefix + QStringLiteral("_Top"), *b.top);
  if (b.height) setInt(kBoundsPrefix + QStringLiteral("_Height"), *b.height);
  if (b.width) setInt(kBoundsPrefix + QStringLiteral("_Width"), *b.width);
  setInt(QStringLiteral("Name_Width"), s.nameWidth);
  setInt(QStringLiteral("Size_Width"), s.sizeWidth);
  setInt(QStringLiteral("Type_Width"), s.typeWidth);
  setInt(QStringLiteral("Modified_Width"), s.modifiedWidth);
  setInt(QStringLiteral("Path_Width"), s.pathWidth);
  // Absent splitter positions are written as the design sizes, so after a save they are always
  // present.
  setInt(QStringLiteral("SplitTreePos"), s.splitTreePos.value_or(kDesignTreeWidth));
  setInt(QStringLiteral("SplitLogBuchPos"), s.splitLogBuchPos.value_or(kDesignLogHeight));
  doc.Set(QStringLiteral("KeyDiskPath"), s.keyDiskPath);
  doc.Set(QStringLiteral("TempFilePath"), s.tempFilePath);
  doc.Set(QStringLiteral("CheckForUpdates"), BoolText(s.checkForUpdates));
  // Written on every save, so the next ReadSettings gives firstStart false.
  doc.Set(QStringLiteral("FirstStart"), QStringLiteral("false"));
  doc.Set(QStringLiteral("FTPAdress"), s.ftpAddress);
  doc.Set(QStringLiteral("FTPUser"), s.ftpUser);
  doc.Set(QStringLiteral("FTPPassiv"), BoolText(s.ftpPassive));
  // TriChoice values go out as 0, 1 or 2, the range ToChoice accepts back.
  setInt(QStringLiteral("Reimport"), static_cast<int>(s.reimport));
  setInt(QStringLiteral("Delete"), static_cast<int>(s.wipe));
}

// Returns at once when the folder exists, without changing its mode. Otherwise each component from
// the root down is created with mode 0700, and existing ones are left as they are.
bool EnsurePrivateFolder(const QString& folder) {
  // A relative path is resolved against the current directory and cleaned of ".." and doubled
  // slashes before splitting.
  const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  if (QFileInfo(clean).isDir()) return true;
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString path;
  for (const QString& part : parts) {
    path += QLatin1Char('/') + part;
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted for every component, so a file in the way passes here and fails only at
    // the final isDir check.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
  }
  return QFileInfo(clean).isDir();
}

}  // namespace vesp::browser
