// The exports of util.so the program binds at start, in lookup order; the text raised when
// one is missing is its name. The program calls only the quick detached creation; the
// others are bound so that an incomplete library is found at start. The binder and the
// test stubs read this list.
#pragma once

#define VESP_DRIVER_ENGINE_BINDINGS(X)    \
  X(GetMaxVolumeSizeInKByte)              \
  X(GetMaxVolumeSizeInKByteEx)            \
  X(TWLResolveSymlink)                    \
  X(DriverDetach)                         \
  X(TWLOpenDriver)                        \
  X(TWLCloseDriver)                       \
  X(GetDriverVersion)                     \
  X(GetDriverStatus)                      \
  X(GetMountedDrives)                     \
  X(MountWithOffset)                      \
  X(MountWithOffsetFixed)                 \
  X(NETMountWithOffset)                   \
  X(NETMountWithOffsetFixed)              \
  X(KillDriverPasswordCache)              \
  X(UnMount)                              \
  X(CreateNewVolume)                      \
  X(CreateHiddenVolumeWithOffset)         \
  X(CreateNewRawDevice)                   \
  X(ChangeTWLVolumePasswordWithOffset)    \
  X(CheckTWLVolumePasswordWithOffset)     \
  X(GetPasswordKindWithOffset)            \
  X(ClearTWLVolumePasswordWithOffset)     \
  X(TWLGetContainerContentsWithOffset)    \
  X(TWLSetContainerContentsWithOffset)    \
  X(TWLGetNamedPropertyWithOffset)        \
  X(TWLSetNamedPropertyWithOffset)        \
  X(TWLDeleteNamedPropertyWithOffset)     \
  X(TWLClearAllNamedPropertiesWithOffset) \
  X(TWLTryFindVolumeOffset)               \
  X(TWLGlueFiles)                         \
  X(TWLIsDevicePresent)                   \
  X(TWLPartitionToFile)                   \
  X(TWLFileToPartition)                   \
  X(TWLBackupKey)                         \
  X(TWLRestoreKey)                        \
  X(GetMaxAllowedVolumeSizeInByte)        \
  X(CurrentUserIsAdmin)                   \
  X(CreateNewVolumeQuickDetached)         \
  X(TWLMeasureSpeed)                      \
  X(TWLCopyExpandableVespVolume)          \
  X(TWLDoesDriveSupportExpandable)        \
  X(TWLFormatDriveNTFS)                   \
  X(CreateNewVolumeEx)                    \
  X(CreateNewRawDeviceEx)                 \
  X(CreateHiddenVolumeWithOffsetEx)       \
  X(GetNumProcessors)
