/*
 * Works out at start where the program and its settings live, and marks a running instance.
 * ResolveStartupPaths first checks both portable modes: a settings file beside the program, and
 * the marker that IsU3Build reads at the program file's end. It then picks and creates the
 * settings folder, and refuses it when it is not private to the user. InstanceMarker keeps one
 * open descriptor to a file under the runtime folder until Close or destruction.
 */
#include "browser/model/desktop/StartupEnvironment.h"

#include "browser/model/base/LocalFiles.h"
#include "browser/model/base/Texts.h"
#include "browser/model/desktop/Settings.h"

#include "platform/byte_order.h"
#include "platform/runtime_dir.h"
#include "platform/whole_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vesp::browser {

bool IsU3Build(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool marked = false;
  // Files shorter than four bytes, or whose size cannot be read, count as unmarked; once the open
  // succeeds, the descriptor is closed on every path.
  if (::fstat(fd, &st) == 0 && st.st_size >= 4) {
    unsigned char tail[4];
    if (platform::ReadFullyAt(fd, static_cast<uint64_t>(st.st_size - 4), tail, 4)) {
      marked = static_cast<int32_t>(platform::LoadLe32(tail)) == kU3Marker;
    }
  }
  ::close(fd);
  return marked;
}

StartupPaths ResolveStartupPaths(const QString& programFile, const QString& appDataDir) {
  StartupPaths p;
  p.programFile = programFile;
  p.programDir = AddBackslash(QFileInfo(programFile).absolutePath());
  p.usbMode = QFileInfo::exists(p.programDir + QStringLiteral("VespZuvo.xml"));
  p.u3Mode = IsU3Build(programFile);
  if (p.Portable()) {
    p.configDir = p.programDir;
  } else {
    QString base = AddBackslash(appDataDir);
    // A missing ~/.config is made, as any desktop program would make it.
    if (base.isEmpty() || !EnsurePrivateFolder(base)) base = p.programDir;
    p.configDir = base + QStringLiteral("Tarnwillow Vesp Zuvo/");
  }
  p.noSave = !EnsurePrivateFolder(p.configDir);
  if (!p.Portable() && !p.noSave) {
    // The folder holds the settings of this user alone: a folder of another user, or a
    // link planted in its place, is not used.
    QString folder = p.configDir;
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    if (!vesp::platform::EnsurePrivateDirectory(QFile::encodeName(folder).toStdString())) {
      p.noSave = true;
      p.configRefused = true;
    }
  }
  p.configFile = p.configDir + QStringLiteral("VespZuvo.xml");
  return p;
}

QString SettingsFolderRefusedText(const QString& folder) {
  return QStringLiteral(
             "Der Ordner %1 gehört nicht allein Ihnen oder ist ein Verweis. Die "
             "Einstellungen werden weder gelesen noch gespeichert.")
      .arg(HtmlEscape(folder));
}

bool InstanceMarker::Open(const QString& name) {
  // Closing first means a repeated Open never leaves the earlier descriptor open.
  Close();
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.isEmpty() || !runtime.startsWith('/')) return false;
  path_ = QFile::decodeName(runtime) + QLatin1Char('/') + name;
  const QByteArray native = QFile::encodeName(path_);
  fd_ = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  // The lock's result is ignored: Open reports success as soon as the file is open.
  if (::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
    // Held otherwise: the marker still exists, which is all it has to say.
  }
  return true;
}

void InstanceMarker::Close() {
  // fd_ goes back to -1, so a second Close or the destructor does nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vesp::browser
