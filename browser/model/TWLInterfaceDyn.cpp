#include "browser/model/TWLInterfaceDyn.h"

#include "browser/model/EngineTexts.h"

namespace vesp::browser {

#define VESP_ENGINE_ENTRY(field)                                  \
  TTWLEngine::Entry {                                             \
    #field, [](TTWLEngine& e, void* p) {                          \
      e.field = reinterpret_cast<decltype(e.field)>(p);           \
    }                                                             \
  }

const std::vector<TTWLEngine::Entry>& TTWLEngine::LookupOrder() {
  static const std::vector<Entry> kOrder = {
      VESP_ENGINE_ENTRY(GetMaxVolumeSizeInKByte),
      VESP_ENGINE_ENTRY(GetMaxVolumeSizeInKByteEx),
      VESP_ENGINE_ENTRY(TWLResolveSymlink),
      VESP_ENGINE_ENTRY(DriverDetach),
      VESP_ENGINE_ENTRY(TWLOpenDriver),
      VESP_ENGINE_ENTRY(TWLCloseDriver),
      VESP_ENGINE_ENTRY(GetDriverVersion),
      VESP_ENGINE_ENTRY(GetDriverStatus),
      VESP_ENGINE_ENTRY(GetMountedDrives),
      VESP_ENGINE_ENTRY(MountWithOffset),
      VESP_ENGINE_ENTRY(MountWithOffsetFixed),
      VESP_ENGINE_ENTRY(NETMountWithOffset),
      VESP_ENGINE_ENTRY(NETMountWithOffsetFixed),
      VESP_ENGINE_ENTRY(KillDriverPasswordCache),
      VESP_ENGINE_ENTRY(UnMount),
      VESP_ENGINE_ENTRY(CreateNewVolume),
      VESP_ENGINE_ENTRY(CreateHiddenVolumeWithOffset),
      VESP_ENGINE_ENTRY(CreateNewRawDevice),
      VESP_ENGINE_ENTRY(ChangeTWLVolumePasswordWithOffset),
      VESP_ENGINE_ENTRY(CheckTWLVolumePasswordWithOffset),
      VESP_ENGINE_ENTRY(GetPasswordKindWithOffset),
      VESP_ENGINE_ENTRY(ClearTWLVolumePasswordWithOffset),
      VESP_ENGINE_ENTRY(TWLGetContainerContentsWithOffset),
      VESP_ENGINE_ENTRY(TWLSetContainerContentsWithOffset),
      VESP_ENGINE_ENTRY(TWLGetNamedPropertyWithOffset),
      VESP_ENGINE_ENTRY(TWLSetNamedPropertyWithOffset),
      VESP_ENGINE_ENTRY(TWLDeleteNamedPropertyWithOffset),
      VESP_ENGINE_ENTRY(TWLClearAllNamedPropertiesWithOffset),
      VESP_ENGINE_ENTRY(TWLTryFindVolumeOffset),
      VESP_ENGINE_ENTRY(TWLGlueFiles),
      VESP_ENGINE_ENTRY(TWLIsDevicePresent),
      VESP_ENGINE_ENTRY(TWLPartitionToFile),
      VESP_ENGINE_ENTRY(TWLFileToPartition),
      VESP_ENGINE_ENTRY(TWLBackupKey),
      VESP_ENGINE_ENTRY(TWLRestoreKey),
      VESP_ENGINE_ENTRY(GetMaxAllowedVolumeSizeInByte),
      VESP_ENGINE_ENTRY(CurrentUserIsAdmin),
      VESP_ENGINE_ENTRY(CreateNewVolumeQuickDetached),
      VESP_ENGINE_ENTRY(TWLMeasureSpeed),
      VESP_ENGINE_ENTRY(TWLCopyExpandableVespVolume),
      VESP_ENGINE_ENTRY(TWLDoesDriveSupportExpandable),
      VESP_ENGINE_ENTRY(TWLFormatDriveNTFS),
      VESP_ENGINE_ENTRY(CreateNewVolumeEx),
      VESP_ENGINE_ENTRY(CreateNewRawDeviceEx),
      VESP_ENGINE_ENTRY(CreateHiddenVolumeWithOffsetEx),
      VESP_ENGINE_ENTRY(GetNumProcessors),
  };
  return kOrder;
}

#undef VESP_ENGINE_ENTRY

TTWLEngine::TTWLEngine(const std::string& libraryPath) {
  // No path names the engine's default file in the program's own folder.
  const std::string path = libraryPath.empty() ? ProgramFolder() + "TWLEngine.so" : libraryPath;
  // Loading runs the library's own start-up (its entropy pool) on this, the window thread.
  if (!library_.Load(path)) return;
  loaded_ = true;
  for (const Entry& entry : LookupOrder()) {
    void* address = library_.Symbol(entry.name);
    if (!address) {
      Unload();
      bindError_ = entry.name;
      return;
    }
    entry.assign(*this, address);
  }
}

void TTWLEngine::Unload() {
  library_.Unload();
  loaded_ = false;
  for (const Entry& entry : LookupOrder()) entry.assign(*this, nullptr);
}

QString TTWLEngine::ErrorText(int32_t status) { return EngineErrorText(status); }

}  // namespace vesp::browser
