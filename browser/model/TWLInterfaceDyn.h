// The binder of the driver-based engine (util.so): 46 exports bound by name in a fixed
// order. The program calls only the quick detached creation; the others are bound so
// that an incomplete library is found at start.
#pragma once

#include "browser/model/DynamicLibrary.h"
#include "driver_engine/include/TWLEngine.h"

#include <QString>

#include <string>
#include <vector>

namespace vesp::browser {

// Owns the driver engine's library and one function pointer per export.
class TTWLEngine {
 public:
  // Takes the library's path; the outcome is read afterwards through IsLoaded, BindError and
  // LoadError.
  explicit TTWLEngine(const std::string& libraryPath);
  TTWLEngine(const TTWLEngine&) = delete;
  // Not copyable: the bound pointers are valid only while this object's library stays loaded.
  TTWLEngine& operator=(const TTWLEngine&) = delete;

  // True only when both the binder's own flag and the library report loaded.
  bool IsLoaded() const { return loaded_ && library_.IsLoaded(); }
  void Unload();
  // BindError holds an Entry's error text, which here is the export's name. LoadError is the
  // library's own message when the file could not be loaded.
  const std::string& BindError() const { return bindError_; }
  const std::string& LoadError() const { return library_.LoadError(); }

  // German text of a status, with its code; needs no loaded library.
  static QString ErrorText(int32_t status);

  // One row of the binding table: the symbol to look up, and a function that stores the address
  // found into the matching member of a TTWLEngine.
  struct Entry {
    const char* name;   // the error text is the name itself
    void (*assign)(TTWLEngine&, void*);
  };
  // Static, so the table is shared by every instance and can be read without loading anything.
  static const std::vector<Entry>& LookupOrder();

  // Each of the 46 pointers starts null; calling one before binding has set it is undefined.
  GetMaxVolumeSizeInKByteFn GetMaxVolumeSizeInKByte = nullptr;
  GetMaxVolumeSizeInKByteExFn GetMaxVolumeSizeInKByteEx = nullptr;
  GetMaxAllowedVolumeSizeInByteFn GetMaxAllowedVolumeSizeInByte = nullptr;
  GetDriverVersionFn GetDriverVersion = nullptr;
  GetDriverStatusFn GetDriverStatus = nullptr;
  GetMountedDrivesFn GetMountedDrives = nullptr;
  MountWithOffsetFn MountWithOffset = nullptr;
  MountWithOffsetFixedFn MountWithOffsetFixed = nullptr;
  NETMountWithOffsetFn NETMountWithOffset = nullptr;
  NETMountWithOffsetFixedFn NETMountWithOffsetFixed = nullptr;
  KillDriverPasswordCacheFn KillDriverPasswordCache = nullptr;
  UnMountFn UnMount = nullptr;
  TWLIsDevicePresentFn TWLIsDevicePresent = nullptr;
  TWLResolveSymlinkFn TWLResolveSymlink = nullptr;
  CreateNewVolumeFn CreateNewVolume = nullptr;
  CreateNewVolumeQuickDetachedFn CreateNewVolumeQuickDetached = nullptr;
  CreateHiddenVolumeWithOffsetFn CreateHiddenVolumeWithOffset = nullptr;
  CreateNewRawDeviceFn CreateNewRawDevice = nullptr;
  ChangeTWLVolumePasswordWithOffsetFn ChangeTWLVolumePasswordWithOffset = nullptr;
  CheckTWLVolumePasswordWithOffsetFn CheckTWLVolumePasswordWithOffset = nullptr;
  GetPasswordKindWithOffsetFn GetPasswordKindWithOffset = nullptr;
  ClearTWLVolumePasswordWithOffsetFn ClearTWLVolumePasswordWithOffset = nullptr;
  TWLGetContainerContentsWithOffsetFn TWLGetContainerContentsWithOffset = nullptr;
  TWLSetContainerContentsWithOffsetFn TWLSetContainerContentsWithOffset = nullptr;
  TWLGetNamedPropertyWithOffsetFn TWLGetNamedPropertyWithOffset = nullptr;
  TWLSetNamedPropertyWithOffsetFn TWLSetNamedPropertyWithOffset = nullptr;
  TWLDeleteNamedPropertyWithOffsetFn TWLDeleteNamedPropertyWithOffset = nullptr;
  TWLClearAllNamedPropertiesWithOffsetFn TWLClearAllNamedPropertiesWithOffset = nullptr;
  TWLTryFindVolumeOffsetFn TWLTryFindVolumeOffset = nullptr;
  TWLGlueFilesFn TWLGlueFiles = nullptr;
  TWLPartitionToFileFn TWLPartitionToFile = nullptr;
  TWLFileToPartitionFn TWLFileToPartition = nullptr;
  TWLBackupKeyFn TWLBackupKey = nullptr;
  TWLRestoreKeyFn TWLRestoreKey = nullptr;
  TWLOpenDriverFn TWLOpenDriver = nullptr;
  TWLCloseDriverFn TWLCloseDriver = nullptr;
  CurrentUserIsAdminFn CurrentUserIsAdmin = nullptr;
  GetNumProcessorsFn GetNumProcessors = nullptr;
  TWLFormatDriveNTFSFn TWLFormatDriveNTFS = nullptr;
  CreateNewVolumeExFn CreateNewVolumeEx = nullptr;
  CreateNewRawDeviceExFn CreateNewRawDeviceEx = nullptr;
  CreateHiddenVolumeWithOffsetExFn CreateHiddenVolumeWithOffsetEx = nullptr;
  TWLCopyExpandableVespVolumeFn TWLCopyExpandableVespVolume = nullptr;
  TWLMeasureSpeedFn TWLMeasureSpeed = nullptr;
  TWLDoesDriveSupportExpandableFn TWLDoesDriveSupportExpandable = nullptr;
  DriverDetachFn DriverDetach = nullptr;

 private:
  DynamicLibrary library_;
  // This flag is kept apart from library_'s own state, and IsLoaded needs both.
  bool loaded_ = false;
  std::string bindError_;
};

}  // namespace vesp::browser
