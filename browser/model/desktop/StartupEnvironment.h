// Where the program runs from and where its settings live: the program folder, the two
// portable modes (U3 marker at the end of the program file, a settings file beside it),
// the settings folder, and the marker of a running instance.
#pragma once

#include <QString>

#include <cstdint>

namespace vesp::browser {

constexpr int32_t kU3Marker = 4538765;  // bytes 8D 41 45 00 at the end of the program file

// True when the file's last four bytes, little-endian, are the U3 marker.
bool IsU3Build(const QString& fileName);

struct StartupPaths {
  QString programFile;
  QString programDir;  // with a trailing "/"
  QString configDir;   // with a trailing "/"
  QString configFile;  // configDir + "VespZuvo.xml"
  bool u3Mode = false;
  bool usbMode = false;
  bool noSave = false;  // the settings folder cannot be created
  // The settings folder exists but is not ours alone (another owner, a link): it is not
  // used, and the window says so.
  bool configRefused = false;
  bool Portable() const { return u3Mode || usbMode; }
};

// appDataDir: the user's application-data folder, created (0700) when missing; only
// without one (empty, or not creatable) the settings go beside the program. Creates the
// settings folder (0700) unless portable, and uses it only when it is a real folder of
// this user (a wider mode is narrowed to 0700).
StartupPaths ResolveStartupPaths(const QString& programFile, const QString& appDataDir);

// The log line (HTML, the folder escaped) when the settings folder is refused.
QString SettingsFolderRefusedText(const QString& folder);

// The marker that a copy of the program runs: a file under $XDG_RUNTIME_DIR held with a
// shared flock. A second instance is not refused; without a runtime folder there is none.
class InstanceMarker {
 public:
  InstanceMarker() = default;
  ~InstanceMarker() { Close(); }
  InstanceMarker(const InstanceMarker&) = delete;
  InstanceMarker& operator=(const InstanceMarker&) = delete;

  bool Open(const QString& name = QStringLiteral("TWLZV1"));
  void Close();
  bool IsHeld() const { return fd_ >= 0; }
  QString Path() const { return path_; }

 private:
  int fd_ = -1;
  QString path_;
};

}  // namespace vesp::browser
