// The binder of the driverless engine: loads TWLRawEngine.so by its full path and binds,
// in a fixed order, every export the program may call. A missing export unloads the
// library and names the export, so an incomplete engine is found at start, not later.
#pragma once

#include "browser/model/DynamicLibrary.h"
#include "raw_engine/include/TWLRawEngine.h"

#include <QString>

#include <string>
#include <vector>

namespace vesp::browser {

class TTWLFlatEngine {
 public:
  // Loads and binds. A library that does not load leaves IsLoaded false and no bind error;
  // a missing export leaves IsLoaded false and BindError() holding its text.
  explicit TTWLFlatEngine(const std::string& libraryPath);
  TTWLFlatEngine(const TTWLFlatEngine&) = delete;
  TTWLFlatEngine& operator=(const TTWLFlatEngine&) = delete;

  bool IsLoaded() const { return loaded_ && library_.IsLoaded(); }
  void Unload();
  const std::string& BindError() const { return bindError_; }
  const std::string& LoadError() const { return library_.LoadError(); }

  struct Entry {
    const char* name;        // exported symbol
    const char* errorText;   // the text raised when it is missing
    void (*assign)(TTWLFlatEngine&, void*);
  };
  // The 25 bound exports in lookup order.
  static const std::vector<Entry>& LookupOrder();

  PFN_VespOpenA VespOpenA = nullptr;
  PFN_VespClose VespClose = nullptr;
  PFN_VespOpenUrlA VespOpenUrlA = nullptr;
  PFN_TWLGetVolumeLabelA TWLGetVolumeLabelA = nullptr;
  PFN_TWLFindFirstA TWLFindFirstA = nullptr;
  PFN_TWLFindFirstExA TWLFindFirstExA = nullptr;
  PFN_TWLFindNext TWLFindNext = nullptr;
  PFN_TWLFindClose TWLFindClose = nullptr;
  PFN_TWLFileOpenA TWLFileOpenA = nullptr;
  PFN_TWLFileRead TWLFileRead = nullptr;
  PFN_TWLFileWrite TWLFileWrite = nullptr;
  PFN_TWLFileSeek TWLFileSeek = nullptr;
  PFN_TWLFileClose TWLFileClose = nullptr;
  PFN_TWLFileGetSizeA TWLFileGetSizeA = nullptr;
  PFN_TWLMakeDirectoryA TWLMakeDirectoryA = nullptr;
  PFN_TWLRemoveDirectoryA TWLRemoveDirectoryA = nullptr;
  PFN_TWLFileDeleteA TWLFileDeleteA = nullptr;
  PFN_TWLFileGetAttrA TWLFileGetAttrA = nullptr;
  PFN_TWLFileSetAttrA TWLFileSetAttrA = nullptr;
  PFN_TWLFileGetDateTimeA TWLFileGetDateTimeA = nullptr;
  PFN_TWLFileSetDateTimeA TWLFileSetDateTimeA = nullptr;
  PFN_TWLGetVolumeFreeSpace TWLGetVolumeFreeSpace = nullptr;
  PFN_TWLGetLastError TWLGetLastError = nullptr;
  PFN_TWLMoveA TWLMoveA = nullptr;
  PFN_TWLRenameA TWLRenameA = nullptr;

 private:
  void ClearFields();

  DynamicLibrary library_;
  bool loaded_ = false;
  std::string bindError_;
};

// " 5.03.2015 14:07" for the engine's date record.
QString FormatEngineDateTime(const TWLDateTime& value);

}  // namespace vesp::browser

