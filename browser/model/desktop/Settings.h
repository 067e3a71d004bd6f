// The settings file "VespZuvo.xml": every setting is an attribute of the document element
// "VespZuvo". Each attribute that does not convert falls back to its own default, so one
// bad value never blanks the others; the file is written atomically (0600 in a 0700 folder).
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace vesp::browser {

enum class TriChoice : int {
  Never = 0,
  Ask = 1,
  Automatic = 2
};  // "nie", "nach Rückfrage", "automatisch"

struct WindowBounds {
  std::optional<int> left, top, height, width;  // absent: the window's own
};

struct ZuvoSettings {
  WindowBounds mainBounds;
  int nameWidth = 200, sizeWidth = 80, typeWidth = 60, modifiedWidth = 100, pathWidth = 120;
  std::optional<int> splitTreePos;     // absent: the design width 275
  std::optional<int> splitLogBuchPos;  // absent: the design height 125
  QString keyDiskPath;
  QString tempFilePath;  // "anwendung" in portable mode when absent
  bool checkForUpdates = false;
  bool firstStart = false;  // FirstStart absent in the file
  QString ftpAddress;
  QString ftpUser;
  bool ftpPassive = true;
  TriChoice reimport = TriChoice::Ask;
  TriChoice wipe = TriChoice::Ask;  // attribute "Delete"
};

constexpr int kDesignTreeWidth = 275;
constexpr int kDesignLogHeight = 125;
constexpr int kMaxColumnWidth = 16384;

// The document as read from disk: attributes in their order, so that a save keeps
// attributes this version does not know and the order a reader saw.
class SettingsDocument {
 public:
  enum class LoadResult { Loaded, Missing, Unreadable };

  // Missing: an empty document with the element "VespZuvo" is active.
  // Unreadable (not well-formed, wrong element, no access): the document stays inactive
  // and the file must stay untouched.
  LoadResult Load(const QString& fileName);
  // The file's bytes as Load reads them (Loaded or Unreadable).
  LoadResult Parse(QByteArray xml);
  bool IsActive() const { return active_; }
  void MakeEmpty();

  std::optional<QString> Get(const QString& name) const;
  void Set(const QString& name, const QString& value);

  // Writes the whole document to fileName through a temporary file in the same folder
  // (fsync, rename, fsync of the folder). False when any step fails; the old file stays.
  bool Save(const QString& fileName) const;
  // The bytes Save writes; nullopt when they would not read back.
  std::optional<QByteArray> Text() const;

 private:
  bool active_ = false;
  std::vector<std::pair<QString, QString>> attributes_;
};

// Reading of one attribute; nullopt when absent or not convertible.
std::optional<int> ParseSettingInt(const QString& text);
std::optional<bool> ParseSettingBool(const QString& text);  // "true"/"false" any case, or a number

ZuvoSettings ReadSettings(const SettingsDocument& doc, bool portable);
void WriteSettings(const ZuvoSettings& settings, SettingsDocument& doc);

// Creates the folder and its parents with mode 0700. False when it cannot be created.
bool EnsurePrivateFolder(const QString& folder);

}  // namespace vesp::browser
