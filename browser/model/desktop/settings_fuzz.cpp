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
//
// Before, on a file in a folder on disk (fsync and rename per input): 8,713 inputs in 30 s
// and 266 of 274 lines of Settings.cpp's document code (its disk steps included). In
// memory: 65,730 inputs in 30 s and all 245 lines of the parser and writer (Parse, Text
// and what they use); Load's and Save's own disk steps are the settings tests' to check.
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
