#include "browser/model/TWLFlatEngine.h"

#include "browser/model/EngineTexts.h"

namespace vesp::browser {

#define VESP_FLAT_ENTRY(field, text)                              \
  TTWLFlatEngine::Entry {                                         \
    #field, text, [](TTWLFlatEngine& e, void* p) {                \
      e.field = reinterpret_cast<decltype(e.field)>(p);           \
    }                                                             \
  }

const std::vector<TTWLFlatEngine::Entry>& TTWLFlatEngine::LookupOrder() {
  // Seven texts lack the final "A"; they are the texts users and logs have always seen.
  static const std::vector<Entry> kOrder = {
      VESP_FLAT_ENTRY(VespOpenA, "VespOpenA"),
      VESP_FLAT_ENTRY(VespOpenUrlA, "VespOpenUrlA"),
      VESP_FLAT_ENTRY(TWLGetVolumeLabelA, "TWLGetVolumeLabelA"),
      VESP_FLAT_ENTRY(TWLFindFirstA, "TWLFindFirst"),
      VESP_FLAT_ENTRY(TWLFindClose, "TWLFindClose"),
      VESP_FLAT_ENTRY(TWLFindNext, "TWLFindNext"),
      VESP_FLAT_ENTRY(VespClose, "VespClose"),
      VESP_FLAT_ENTRY(TWLFileOpenA, "TWLFileOpenA"),
      VESP_FLAT_ENTRY(TWLFileRead, "TWLFileRead"),
      VESP_FLAT_ENTRY(TWLFileWrite, "TWLFileWrite"),
      VESP_FLAT_ENTRY(TWLFileSeek, "TWLFileSeek"),
      VESP_FLAT_ENTRY(TWLFileClose, "TWLFileClose"),
      VESP_FLAT_ENTRY(TWLGetVolumeFreeSpace, "TWLGetVolumeFreeSpace"),
      VESP_FLAT_ENTRY(TWLFindFirstExA, "TWLFindFirstEx"),
      VESP_FLAT_ENTRY(TWLFileGetSizeA, "TWLFileGetSize"),
      VESP_FLAT_ENTRY(TWLMakeDirectoryA, "TWLMakeDirectory"),
      VESP_FLAT_ENTRY(TWLFileDeleteA, "TWLFileDelete"),
      VESP_FLAT_ENTRY(TWLFileGetAttrA, "TWLFileGetAttr"),
      VESP_FLAT_ENTRY(TWLMoveA, "TWLMove"),
      VESP_FLAT_ENTRY(TWLGetLastError, "TWLGetLastError"),
      VESP_FLAT_ENTRY(TWLRemoveDirectoryA, "TWLRemoveDirectoryA"),
      VESP_FLAT_ENTRY(TWLFileGetDateTimeA, "TWLFileGetDateTimeA"),
      VESP_FLAT_ENTRY(TWLFileSetDateTimeA, "TWLFileSetDateTimeA"),
      VESP_FLAT_ENTRY(TWLFileSetAttrA, "TWLFileSetAttrA"),
      VESP_FLAT_ENTRY(TWLRenameA, "TWLRenameA"),
  };
  return kOrder;
}

#undef VESP_FLAT_ENTRY

TTWLFlatEngine::TTWLFlatEngine(const std::string& libraryPath) {
  // No path names the engine's default file in the program's own folder.
  const std::string path = libraryPath.empty() ? ProgramFolder() + "TWLEngine.so" : libraryPath;
  if (!library_.Load(path)) return;
  loaded_ = true;
  for (const Entry& entry : LookupOrder()) {
    void* address = library_.Symbol(entry.name);
    if (!address) {
      Unload();
      bindError_ = entry.errorText;
      return;
    }
    entry.assign(*this, address);
  }
}

void TTWLFlatEngine::Unload() {
  library_.Unload();
  loaded_ = false;
  ClearFields();
}

void TTWLFlatEngine::ClearFields() {
  for (const Entry& entry : LookupOrder()) entry.assign(*this, nullptr);
}

QString FormatEngineDateTime(const TWLDateTime& value) {
  return FormatEngineDateTime(value.year, value.month, value.day, value.hour, value.minute);
}

}  // namespace vesp::browser
