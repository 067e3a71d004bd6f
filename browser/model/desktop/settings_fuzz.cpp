// The settings file as any program of the user could leave it: loaded, read into the
// settings, written back and saved, then loaded again.
//
// What it reaches: SettingsDocument::Parse over QXmlStreamReader (the document element,
// attributes with and without namespaces, every way a file is not well-formed), every
// setting's conversion in ReadSettings (numbers, truth values, widths and positions out
// of range), WriteSettings and the read-back check of what Save writes. What was loaded and saved
// must load again with the same values: a save that cannot be read back would freeze the settings,
// as an unreadable file is never overwritten.
//
// Links QtCore only, and works on the file's bytes in memory: Parse is what Load does with
// what it read, Text what Save writes (after its read-back check), so no disk is touched.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "browser/model/desktop/Settings.h"

using namespace vesp::browser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SettingsDocument doc;
  if (doc.Parse(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))) !=
      SettingsDocument::LoadResult::Loaded)
    return 0;
  const ZuvoSettings portable = ReadSettings(doc, true);
  const ZuvoSettings settings = ReadSettings(doc, false);
  (void)portable;
  WriteSettings(settings, doc);
  const std::optional<QByteArray> saved = doc.Text();
  if (!saved) return 0;
  SettingsDocument again;
  if (again.Parse(*saved) != SettingsDocument::LoadResult::Loaded) __builtin_trap();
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
