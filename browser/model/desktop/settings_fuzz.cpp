// The settings file as any program of the user could leave it: loaded, read into the
// settings, written back and saved, then loaded again.
//
// What it reaches: SettingsDocument::Load over QXmlStreamReader (the document element,
// attributes with and without namespaces, every way a file is not well-formed), every
// setting's conversion in ReadSettings (numbers, truth values, widths and positions out
// of range), WriteSettings and Save's own read-back check. What was loaded and saved must
// load again with the same values: a save that cannot be read back would freeze the
// settings, as an unreadable file is never overwritten.
//
// Links QtCore only; the file lives in a private folder removed when the run ends.
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "browser/model/desktop/Settings.h"

namespace {

using namespace vesp::browser;

std::string g_folder;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

bool MakeFolder() {
  char folder[] = "/tmp/settings-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) return false;
  g_folder = folder;
  atexit(RemoveFolder);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = MakeFolder();
  if (!ready) __builtin_trap();
  const QString file = QString::fromStdString(g_folder + "/VespZuvo.xml");
  {
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    out.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  SettingsDocument doc;
  if (doc.Load(file) != SettingsDocument::LoadResult::Loaded) return 0;
  const ZuvoSettings portable = ReadSettings(doc, true);
  const ZuvoSettings settings = ReadSettings(doc, false);
  (void)portable;
  WriteSettings(settings, doc);
  if (!doc.Save(file)) return 0;
  SettingsDocument again;
  if (again.Load(file) != SettingsDocument::LoadResult::Loaded) __builtin_trap();
  const ZuvoSettings reread = ReadSettings(again, false);
  if (reread.keyDiskPath != settings.keyDiskPath || reread.ftpAddress != settings.ftpAddress ||
      reread.ftpUser != settings.ftpUser || reread.tempFilePath != settings.tempFilePath ||
      reread.nameWidth != settings.nameWidth ||
      reread.mainBounds.left != settings.mainBounds.left || reread.reimport != settings.reimport ||
      reread.wipe != settings.wipe || reread.ftpPassive != settings.ftpPassive) {
    __builtin_trap();
  }
  return 0;
}
