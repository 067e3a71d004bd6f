/*
 * Builds two portable copies of the program from its own folder. The first is a plain copy of the
 * program, its engine libraries, its help page and a settings file into a chosen folder. The
 * second is a zip package made from a template archive. Every file goes through CopyFileChecked,
 * which writes to a temporary name, syncs, checks the size and renames, so a target never holds
 * half a file. CopySettingsFile supplies the settings from the saved file or from the
 * PortableSources snapshot. CopyForUsb reports progress by byte share, while BuildU3Package stages
 * everything in a private temporary folder, fills a copy of the template archive and copies the
 * result to its destination.
 */
#include "browser/model/desktop/PortableCopy.h"

#include "browser/model/desktop/StartupEnvironment.h"
#include "platform/byte_order.h"
#include "platform/runtime_dir.h"
#include "platform/whole_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace vesp::browser {
namespace {

// Converts a path to the byte form the POSIX calls in this file take, using Qt's file-name
// encoding.
QByteArray Native(const QString& s) { return QFile::encodeName(s); }

// Size in bytes of a regular file, following symbolic links. It is -1 when the path cannot be
// stat'ed or names a directory or other non-regular object, so callers read -1 as "not there". An
// empty file gives 0 and still counts as present.
int64_t SizeOf(const QString& file) {
  struct stat st {};
  if (::stat(Native(file).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// Removes the private folder of a package build and everything in it.
struct TempFolder {
  // Empty means nothing to remove; BuildU3Package sets it, with a trailing slash, right after the
  // folder is created.
  QString path;
  // Runs on every return from BuildU3Package, failures included, so the staged files never outlive
  // the call.
  ~TempFolder() {
    if (!path.isEmpty()) QDir(path).removeRecursively();
  }
};

}  // namespace

// Names relative to the program folder; BuildU3Package copies these before the manifest and the
// help after it.
QStringList PortableEngineFiles() {
  return {QStringLiteral("TWLRawEngine.so"), QStringLiteral("util.so")};
}

QString PortableHelpFile() { return QStringLiteral("TWLZuvo-help/index.html"); }

// The engines followed by the help page, the order CopyForUsb copies them in.
QStringList PortableCompanionFiles() { return PortableEngineFiles() << PortableHelpFile(); }

QString U3ProgramName() { return QStringLiteral("TWLZuvo"); }

// For 0x1A2B03C4 the high word gives 1A2B and the low word 03C4 (zero-padded to four digits, then
// upper-cased), so the text is "1A2B-03C4".
QString FormatVolumeSerial(uint32_t serial) {
  return QStringLiteral("%1-%2")
      .arg(serial >> 16, 4, 16, QLatin1Char('0'))
      .arg(serial & 0xFFFF, 4, 16, QLatin1Char('0'))
      .toUpper();
}

QString VolumeSerialText(QChar letter) {
  const QChar upper = letter.toUpper();
  const QString invalid =
      QStringLiteral("Invalid drive letter or no disk in drive: %1:\\").arg(upper);
  // Letters outside A to Z after upper-casing get the same text as a drive with no disk.
  if (upper < QLatin1Char('A') || upper > QLatin1Char('Z')) return invalid;
  // The root is <runtime directory>/<letter>, built as bytes; the letter fits a char because it is
  // A to Z here.
  const QByteArray root =
      QFile::encodeName(QString::fromStdString(platform::RuntimeDirectoryPath())) + '/' +
      static_cast<char>(upper.unicode());
  // A drive is there only where a file system is mounted: the folder's device differs
  // from that of the folder holding it. An empty mount folder is no drive.
  struct stat self {
  }, parent{};
  // lstat keeps a symbolic link named like the drive from counting as its folder. The parent is
  // stat'ed through "/.." so the two devices can be compared.
  if (::lstat(root.constData(), &self) != 0 || !S_ISDIR(self.st_mode) ||
      ::stat((root + "/..").constData(), &parent) != 0 || self.st_dev == parent.st_dev) {
    return invalid;
  }
  struct statvfs fs {};
  if (::statvfs(root.constData(), &fs) != 0) return invalid;
  // Only the low 32 bits of the file system identifier are shown; the mask drops any higher bits.
  return FormatVolumeSerial(static_cast<uint32_t>(fs.f_fsid & 0xFFFFFFFFu));
}

// Each failure path closes what it opened. It reports its reason followed by ": " and the target,
// through failure when that is non-null.
bool CopyFileChecked(const QString& source, const QString& target, QString* failure,
                     bool appendMarker) {
  auto fail = [&](const QString& why) {
    if (failure) *failure = why + QStringLiteral(": ") + target;
    return false;
  };
  const int in = ::open(Native(source).constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(QStringLiteral("nicht lesbar"));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(QStringLiteral("keine Datei"));
  }
  // The temporary sits beside the target so the final rename stays within one file system. A
  // leftover of that name is removed first, because O_EXCL would otherwise refuse to create it.
  const QString temp = target + QStringLiteral(".tmp");
  ::unlink(Native(temp).constData());
  // Keeps the source's permission bits and adds owner read and write; O_NOFOLLOW refuses to open
  // through a symbolic link at the temporary name.
  const int out =
      ::open(Native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
             (st.st_mode & 0777) | 0600);
  if (out < 0) {
    ::close(in);
    return fail(QStringLiteral("nicht anlegbar"));
  }
  bool ok = true;
  int64_t written = 0;
  // A 1 MiB heap buffer. A read of 0 ends the loop as end of file; a negative read ends it as a
  // failure.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = platform::ReadUpTo(in, buffer.data(), buffer.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!platform::WriteFully(out, buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
    written += n;
  }
  // The marker goes after the content, little-endian, and only when the content was copied fully.
  if (ok && appendMarker) {
    std::array<uint8_t, 4> marker{};
    platform::StoreLe32(marker.data(), static_cast<uint32_t>(kU3Marker));
    ok = platform::WriteFully(out, marker.data(), marker.size());
    written += 4;
  }
  // Example: a 1000-byte program copied with the marker must end as 1004 bytes, both on disk and
  // by the loop's own count. A source that changed size during the copy fails this check.
  const int64_t expected = st.st_size + (appendMarker ? 4 : 0);
  struct stat done {};
  ok = ok && ::fsync(out) == 0 && ::fstat(out, &done) == 0 && done.st_size == expected &&
       written == expected;
  // close runs even after a failure, and its own error also fails the copy.
  ok = (::close(out) == 0) && ok;
  ::close(in);
  // On any failure the temporary is removed and an existing target is left as it was.
  if (!ok || ::rename(Native(temp).constData(), Native(target).constData()) != 0) {
    ::unlink(Native(temp).constData());
    return fail(QStringLiteral("Kopieren fehlgeschlagen"));
  }
  // The rename itself reaches the disk before the copy counts as done.
  const int dir = ::open(Native(QFileInfo(target).absolutePath()).constData(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced does not fail the copy.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool CopySettingsFile(const PortableSources& from, const QString& target, QString* failure) {
  // Without a settings file beside it the copy would start as an installation and write
  // into the home of whatever machine it runs on.
  if (SizeOf(from.configFile) >= 0) return CopyFileChecked(from.configFile, target, failure);
  // With no saved file, the snapshot in settingsNow is written through Save. An inactive snapshot
  // counts as a failure.
  if (from.settingsNow.IsActive() && from.settingsNow.Save(target)) return true;
  if (failure) *failure = QStringLiteral("nicht anlegbar: ") + target;
  return false;
}

// Compares device and inode, so the same folder reached through another spelling or a symbolic
// link counts as the program folder. If either path cannot be stat'ed, for example a target not
// yet created, the answer is false.
bool IsProgramFolder(const QString& folder, const QString& programDir) {
  struct stat a {
  }, b{};
  if (::stat(Native(folder).constData(), &a) != 0 ||
      ::stat(Native(programDir).constData(), &b) != 0) {
    return false;
  }
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

PortableResult CopyForUsb(const PortableSources& from, const QString& targetFolder,
                          const std::function<bool(const UsbProgress&)>& report, QString* failure) {
  // The trailing slash lets file names be appended directly.
  QString target = targetFolder;
  if (!target.endsWith(QLatin1Char('/'))) target += QLatin1Char('/');
  // Refused before the first report and before anything is written.
  if (IsProgramFolder(target, from.programDir)) {
    if (failure) *failure = QStringLiteral("Das Programmverzeichnis selbst kann nicht Ziel sein.");
    return PortableResult::Failed;
  }
  UsbProgress p;
  p.statusText = QStringLiteral("Initialisiere");
  if (!report(p)) return PortableResult::Cancelled;
  // The total is the program's size plus each companion present; a missing companion adds 0 rather
  // than -1.
  int64_t total = SizeOf(from.programFile);
  if (total < 0) {
    if (failure) *failure = QStringLiteral("nicht lesbar: ") + from.programFile;
    return PortableResult::Failed;
  }
  for (const QString& f : PortableCompanionFiles())
    total += std::max<int64_t>(0, SizeOf(from.programDir + f));
  int64_t copied = 0;
  // Rounds up, so any started share shows at least 1: 1 of 300 bytes gives (100 + 299) / 300 = 1.
  // A total of 0 shows 100.
  auto percent = [&] {
    return total <= 0 ? 100 : static_cast<int>((copied * 100 + total - 1) / total);
  };
  if (!CopyFileChecked(from.programFile, target + QFileInfo(from.programFile).fileName(),
                       failure)) {
    return PortableResult::Failed;
  }
  // Progress moves in whole files, only after each file has been copied.
  copied += SizeOf(from.programFile);
  p.statusText = QStringLiteral("Erzeuge");
  p.currentFile = from.programFile;
  p.percent = percent();
  if (!report(p)) return PortableResult::Cancelled;
  for (const QString& f : PortableCompanionFiles()) {
    const QString source = from.programDir + f;
    if (SizeOf(source) < 0) continue;  // the help pages may be missing from a build
    // mkpath creates the help page's subfolder below the target.
    if (!QDir().mkpath(QFileInfo(target + f).absolutePath()) ||
        !CopyFileChecked(source, target + f, failure)) {
      return PortableResult::Failed;
    }
    copied += SizeOf(source);
    p.currentFile = f;
    p.percent = percent();
    if (!report(p)) return PortableResult::Cancelled;
  }
  // The settings file is written last and adds nothing to the percentage.
  if (!CopySettingsFile(from, target + QStringLiteral("VespZuvo.xml"), failure))
    return PortableResult::Failed;
  p.statusText = QStringLiteral("Finalisiere");
  p.currentFile.clear();
  p.percent = 100;
  // The answer to the final report is ignored, since every file is already in place.
  report(p);
  return PortableResult::Done;
}

PortableResult BuildU3Package(const PortableSources& from, const QString& packageFile,
                              QString* failure,
                              const std::function<void(int percent)>& percentDone) {
  auto fail = [&](const QString& why) {
    if (failure) *failure = why;
    return PortableResult::Failed;
  };
  // TempFolder removes this folder on every return below.
  const auto made = platform::CreatePrivateTempDirectory("u3-");
  if (!made) return fail(QStringLiteral("kein temporäres Verzeichnis"));
  // Decoded back from the native encoding and given a trailing slash so names can be appended.
  TempFolder temp{QFile::decodeName(QByteArray::fromStdString(*made)) + QLatin1Char('/')};
  const QString data = temp.path + QStringLiteral("Data/");
  const QString manifest = temp.path + QStringLiteral("Manifest/");
  // Creating the help subfolder inside Data also creates Data itself.
  if (!QDir().mkpath(data + QStringLiteral("TWLZuvo-help")) || !QDir().mkpath(manifest)) {
    return fail(QStringLiteral("Verzeichnisse nicht anlegbar"));
  }
  // name inside the package -> file on disk, in the package's order: the program, both
  // engines, the manifest, the help and the settings.
  std::vector<std::pair<QString, QString>> entries;
  const QString program = data + U3ProgramName();
  // The program is stored under U3ProgramName with the marker appended, so it is four bytes longer
  // than its source.
  if (!CopyFileChecked(from.programFile, program, failure, true)) return PortableResult::Failed;
  entries.emplace_back(QStringLiteral("Data/") + U3ProgramName(), program);
  // Copies one file from the program folder into Data and records its entry. A missing source is
  // skipped without an entry and still counts as success.
  auto companion = [&](const QString& f) {
    if (SizeOf(from.programDir + f) < 0) return true;  // the help pages may be missing
    if (!CopyFileChecked(from.programDir + f, data + f, failure)) return false;
    entries.emplace_back(QStringLiteral("Data/") + f, data + f);
    return true;
  };
  for (const QString& f : PortableEngineFiles()) {
    if (!companion(f)) return PortableResult::Failed;
  }
  QFile text(from.programDir + QStringLiteral("U3/raw.u3i"));
  if (!text.open(QIODevice::ReadOnly)) return fail(QStringLiteral("U3/raw.u3i fehlt"));
  QByteArray u3i = text.readAll();
  // Every occurrence of the placeholder is replaced by the program's package name; all other bytes
  // pass unchanged.
  u3i.replace("XXXXXXXX", U3ProgramName().toUtf8());
  QFile man(manifest + QStringLiteral("manifest.u3i"));
  // A short write or failed flush ends the build before the manifest is listed.
  if (!man.open(QIODevice::WriteOnly) || man.write(u3i) != u3i.size() || !man.flush()) {
    return fail(QStringLiteral("manifest.u3i nicht schreibbar"));
  }
  man.close();
  entries.emplace_back(QStringLiteral("Manifest/manifest.u3i"),
                       manifest + QStringLiteral("manifest.u3i"));
  if (!companion(PortableHelpFile())) return PortableResult::Failed;
  if (!CopySettingsFile(from, data + QStringLiteral("VespZuvo.xml"), failure))
    return PortableResult::Failed;
  entries.emplace_back(QStringLiteral("Data/VespZuvo.xml"), data + QStringLiteral("VespZuvo.xml"));

  // The template archive is copied into the staging folder, so libzip edits a private copy and
  // never the template in the program folder.
  const QString archive = data + QStringLiteral("temp.u3p");
  if (!CopyFileChecked(from.programDir + QStringLiteral("U3/u3raw.raw"), archive, failure)) {
    return PortableResult::Failed;
  }
  int error = 0;
  // ZIP_CHECKCONS asks libzip to check the archive's consistency on open; a file that is no zip
  // fails here.
  zip_t* z = zip_open(Native(archive).constData(), ZIP_CHECKCONS, &error);
  if (!z) return fail(QStringLiteral("U3/u3raw.raw ist kein Archiv"));
  // Entries are added in the recorded order. ZIP_FL_OVERWRITE replaces an entry of the same name
  // already in the template.
  for (const auto& [name, file] : entries) {
    // The source covers the whole staged file (offset 0, length -1) and is read when zip_close
    // writes the archive, so the staged files must stay until then.
    zip_source_t* src = zip_source_file(z, Native(file).constData(), 0, -1);
    const QByteArray entry = name.toUtf8();
    const zip_int64_t index =
        src ? zip_file_add(z, entry.constData(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    // A source the archive has not taken is freed here, and zip_discard drops every change so
    // nothing is written.
    if (index < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      return fail(QStringLiteral("Archiv: ") + name);
    }
    // Each added entry is compressed with deflate at level 9.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  if (percentDone) {
    // libzip reports the share done while it writes; the callback sees each whole percent once.
    struct Relay {
      const std::function<void(int)>* to;
      int last = -1;
    };
    // With a precision of 0.01, libzip reports roughly every hundredth of the work.
    static constexpr double kPrecision = 0.01;
    // The relay lives on the heap and is handed to libzip, which calls the second lambda to delete
    // it.
    auto* relay = new Relay{&percentDone};
    zip_register_progress_callback_with_state(
        z, kPrecision,
        [](zip_t*, double done, void* state) {
          auto* r = static_cast<Relay*>(state);
          // done is a fraction from 0 to 1, rounded to a whole percent: 0.456 gives 46.
          const int percent = std::clamp(static_cast<int>(done * 100.0 + 0.5), 0, 100);
          if (percent == r->last) return;
          r->last = percent;
          (*r->to)(percent);
        },
        [](void* state) { delete static_cast<Relay*>(state); }, relay);
  }
  // zip_close writes the archive and reads each staged file now. When it fails the handle is still
  // open, so it is discarded.
  if (zip_close(z) != 0) {
    zip_discard(z);
    return fail(QStringLiteral("Archiv nicht schreibbar"));
  }
  // The finished archive reaches packageFile through the same checked copy, so an interrupted
  // build leaves no partial package there.
  if (!CopyFileChecked(archive, packageFile, failure)) return PortableResult::Failed;
  return PortableResult::Done;
}

}  // namespace vesp::browser
