/*
 * TWLEngine.h: the one exported interface of util.so, the driver-based container engine.
 *
 * Every export is a C function with default visibility that never lets an exception out;
 * it answers a status (an int32_t, 0 = success) or, where noted, a plain value. The engine
 * and every binder include this header; TWL_ENGINE_EXPORTS is the single list from which
 * the prototypes, the function-pointer typedefs (<name>Fn) and the export list are made.
 *
 * Conventions shared by the exports:
 *  - text arguments are zero-terminated 8-bit strings; paths fit 260-character buffers;
 *  - options and flags come as pointers to 32-bit integers that are only read;
 *  - the WithOffset forms take the container's byte offset in its file as two unsigned
 *    32-bit halves, low half first (last two arguments, first two for the mount forms);
 *  - long operations report through a VolumeProgressCallback and pass the six 32-bit
 *    values that follow it through unchanged.
 */
#ifndef TWL_ENGINE_H
#define TWL_ENGINE_H

#include <stdint.h>

#include "TWLEngineStatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Expands to the GCC and Clang visibility attribute, so a marked name stays in the shared object's
   dynamic symbol table even when the build hides symbols by default, for example with
   -fvisibility=hidden. The attribute syntax belongs to those compilers. It reaches the prototypes
   through TWL_DECLARE_EXPORT, which makes the export list the place that marks what the library
   offers. The function-pointer typedefs made beside each prototype carry no visibility, since a
   typedef names a type and not a symbol. */
#define TWL_API __attribute__((visibility("default")))

/* Progress of long operations: (value, kind, six pass-through values) -> result; a result
 * above 0 asks the operation to stop (status 100). */
typedef int32_t (*VolumeProgressCallback)(int32_t value, int32_t kind, uint32_t pass1,
                                          uint32_t pass2, uint32_t pass3, uint32_t pass4,
                                          uint32_t pass5, uint32_t pass6);

/* The kind argument of a progress call. START carries a total before the work begins. In the
   partition copies, a 2 MiB container announces START with 32, the number of whole 64 KiB chunks,
   and the value is the chunk total, not a byte count. A callback result above 0 on the chunk
   reports that follow makes those copies answer 100 instead of finishing. */
#define TWL_PROGRESS_START 1
/* PERCENT follows once per counted chunk. In the 2 MiB partition copy that is 33 calls, because
   the empty read that finds the end is counted too. The first value is 4 rather than 0, and the
   last is 100. */
#define TWL_PROGRESS_PERCENT 2

/* The statuses and the cipher codes: TWLEngineStatus.h. */

/* Size of the caller's buffer for GetMountedDrives. */
#define TWL_MOUNTED_DRIVES_BUFFER_SIZE 13524

/* The six pass-through values behind a progress callback. */
#define TWL_PASS6 \
  uint32_t pass1, uint32_t pass2, uint32_t pass3, uint32_t pass4, uint32_t pass5, uint32_t pass6

/* X(result type, name, parameter list) for every export, one list per family. */
/* driver service control */
#define TWL_EXPORTS_SERVICE(X)                        \
  X(int32_t, TWLOpenDriver, (const char* driverPath)) \
  X(int32_t, TWLCloseDriver, (const int32_t* unload))

/* container detection */
#define TWL_EXPORTS_DETECTION(X) \
  X(int32_t, TWLTryFindVolumeOffset, (const char* path, uint64_t* offset, int32_t* version))

/* mounting */
#define TWL_EXPORTS_MOUNTING(X)                                                                \
  X(int32_t, Mount,                                                                            \
    (const char* drive, const char* path, const int32_t* option, const char* password))        \
  X(int32_t, MountFixed,                                                                       \
    (const char* drive, const char* path, const int32_t* option, const char* password))        \
  X(int32_t, MountWithOffset,                                                                  \
    (uint32_t offsetLow, uint32_t offsetHigh, const char* drive, const char* path,             \
     const int32_t* option, const char* password))                                             \
  X(int32_t, MountWithOffsetFixed,                                                             \
    (uint32_t offsetLow, uint32_t offsetHigh, const char* drive, const char* path,             \
     const int32_t* option, const char* password))                                             \
  X(int32_t, NETMount,                                                                         \
    (const char* drive, const char* path, const int32_t* option, const int32_t* networkOption, \
     const char* password))                                                                    \
  X(int32_t, NETMountFixed,                                                                    \
    (const char* drive, const char* path, const int32_t* option, const int32_t* networkOption, \
     const char* password))                                                                    \
  X(int32_t, NETMountWithOffset,                                                               \
    (uint32_t offsetLow, uint32_t offsetHigh, const char* drive, const char* path,             \
     const int32_t* option, const int32_t* networkOption, const char* password))               \
  X(int32_t, NETMountWithOffsetFixed,                                                          \
    (uint32_t offsetLow, uint32_t offsetHigh, const char* drive, const char* path,             \
     const int32_t* option, const int32_t* networkOption, const char* password))               \
  X(int32_t, UnMount, (const char* drive, const int32_t* force))                               \
  X(int32_t, UnMountEx, (const char* drive, const int32_t* force))                             \
  X(int32_t, GetMountedDrives, (void* mountedDrivesBuffer))                                    \
  X(int32_t, KillDriverPasswordCache, (void))

/* passwords */
#define TWL_EXPORTS_PASSWORDS(X)                                                                   \
  X(int32_t, CheckTWLVolumePassword, (const char* path, const char* password))                     \
  X(int32_t, CheckTWLVolumePasswordWithOffset,                                                     \
    (const char* path, const char* password, uint32_t offsetLow, uint32_t offsetHigh))             \
  X(int32_t, GetPasswordKind, (const char* path, const char* password))                            \
  X(int32_t, GetPasswordKindWithOffset,                                                            \
    (const char* path, const char* password, uint32_t offsetLow, uint32_t offsetHigh))             \
  X(int32_t, ClearTWLVolumePassword, (const char* path, const char* masterPassword, int32_t slot)) \
  X(int32_t, ClearTWLVolumePasswordWithOffset,                                                     \
    (const char* path, const char* masterPassword, int32_t slot, uint32_t offsetLow,               \
     uint32_t offsetHigh))                                                                         \
  X(int32_t, ChangeTWLVolumePassword,                                                              \
    (const char* path, const char* masterPassword, const char* hiddenPassword,                     \
     const char* newPassword, int32_t slot))                                                       \
  X(int32_t, ChangeTWLVolumePasswordWithOffset,                                                    \
    (const char* path, const char* masterPassword, const char* hiddenPassword,                     \
     const char* newPassword, int32_t slot, uint32_t offsetLow, uint32_t offsetHigh))

/* named properties and contents blocks */
#define TWL_EXPORTS_PROPERTIES(X)                                                                 \
  X(int32_t, TWLGetNamedProperty,                                                                 \
    (const char* path, const char* name, void* value, int32_t* size))                             \
  X(int32_t, TWLGetNamedPropertyWithOffset,                                                       \
    (const char* path, const char* name, void* value, int32_t* size, uint32_t offsetLow,          \
     uint32_t offsetHigh))                                                                        \
  X(int32_t, TWLSetNamedProperty,                                                                 \
    (const char* path, const char* name, const void* value, int32_t* size))                       \
  X(int32_t, TWLSetNamedPropertyWithOffset,                                                       \
    (const char* path, const char* name, const void* value, int32_t* size, uint32_t offsetLow,    \
     uint32_t offsetHigh))                                                                        \
  X(int32_t, TWLDeleteNamedProperty, (const char* path, const char* name))                        \
  X(int32_t, TWLDeleteNamedPropertyWithOffset,                                                    \
    (const char* path, const char* name, uint32_t offsetLow, uint32_t offsetHigh))                \
  X(int32_t, TWLClearAllNamedProperties, (const char* path))                                      \
  X(int32_t, TWLClearAllNamedPropertiesWithOffset,                                                \
    (const char* path, uint32_t offsetLow, uint32_t offsetHigh))                                  \
  X(int32_t, TWLGetContainerContents,                                                             \
    (const char* path, void* buffer, int32_t size, int32_t blockNumber))                          \
  X(int32_t, TWLGetContainerContentsWithOffset,                                                   \
    (const char* path, void* buffer, int32_t size, int32_t blockNumber, uint32_t offsetLow,       \
     uint32_t offsetHigh))                                                                        \
  X(int32_t, TWLSetContainerContents,                                                             \
    (const char* path, const void* buffer, int32_t size, int32_t blockNumber))                    \
  X(int32_t, TWLSetContainerContentsWithOffset,                                                   \
    (const char* path, const void* buffer, int32_t size, int32_t blockNumber, uint32_t offsetLow, \
     uint32_t offsetHigh))

/* system queries and the processor-AES switch */
#define TWL_EXPORTS_SYSTEM(X)                                                           \
  X(int32_t, IsSystemSupported, (void))                                                 \
  X(int32_t, CurrentUserIsAdmin, (void))                                                \
  X(int32_t, GetDriverVersion, (void))                                                  \
  X(int32_t, GetDriverStatus, (void))                                                   \
  X(int32_t, GetNumProcessors, (void))                                                  \
  X(int32_t, TWLIsDevicePresent, (const char* path))                                    \
  X(int32_t, TWLResolveSymlink,                                                         \
    (int32_t diskNumber, int32_t partitionNumber, uint64_t * size, int32_t * removable, \
     char* letter, uint8_t* partitionType))                                             \
  X(int32_t, TWLResolveSymlinkVista,                                                    \
    (int32_t volumeNumber, uint64_t * size, int32_t * removable, char* letter,          \
     uint8_t* partitionType))                                                           \
  X(int32_t, TWLIsAesNiHardwarePresent, (void))                                         \
  X(int32_t, TWLIsAesNiEnabled, (void))                                                 \
  X(int32_t, TWLEnDisableNiSupport, (int32_t enable))

/* container creation */
#define TWL_EXPORTS_CREATION(X)                                                                    \
  X(int32_t, CreateNewVolume,                                                                      \
    (const char* path, const char* password, const uint64_t* sizeKB,                               \
     VolumeProgressCallback callback, int32_t cipher, TWL_PASS6))                                  \
  X(int32_t, CreateNewVolumeDetached,                                                              \
    (const char* path, const char* password, const uint64_t* sizeKB,                               \
     VolumeProgressCallback callback, int32_t cipher, TWL_PASS6))                                  \
  X(int32_t, CreateNewVolumeQuick,                                                                 \
    (const char* path, const char* password, const uint64_t* sizeKB,                               \
     VolumeProgressCallback callback, int32_t cipher, const int32_t* expandable, TWL_PASS6))       \
  X(int32_t, CreateNewVolumeQuickDetached,                                                         \
    (const char* path, const char* password, const uint64_t* sizeKB,                               \
     VolumeProgressCallback callback, int32_t cipher, TWL_PASS6))                                  \
  X(int32_t, CreateHiddenVolume,                                                                   \
    (const char* path, const char* password, const char* hiddenPassword,                           \
     const uint64_t* hiddenSizeKB, VolumeProgressCallback callback, TWL_PASS6))                    \
  X(int32_t, CreateHiddenVolumeWithOffset,                                                         \
    (const char* path, const char* password, const char* hiddenPassword,                           \
     const uint64_t* hiddenSizeKB, VolumeProgressCallback callback, TWL_PASS6, uint32_t offsetLow, \
     uint32_t offsetHigh))                                                                         \
  X(int32_t, CreateNewRawDevice,                                                                   \
    (const char* devicePath, const char* password, VolumeProgressCallback callback,                \
     int32_t cipher, TWL_PASS6))                                                                   \
  X(int32_t, CreateNewRawDeviceQuick,                                                              \
    (const char* devicePath, const char* password, VolumeProgressCallback callback,                \
     int32_t cipher, TWL_PASS6))

/* NTFS formatting and the Create...Ex operations */
#define TWL_EXPORTS_NTFS(X)                                                                        \
  X(int32_t, TWLFormatDriveNTFS,                                                                   \
    (const char* drive, const int32_t* fullFormat, VolumeProgressCallback callback, TWL_PASS6))    \
  X(int32_t, CreateNewVolumeEx,                                                                    \
    (const char* path, const char* password, const char* drive, const uint64_t* sizeKB,            \
     VolumeProgressCallback callback, int32_t cipher, TWL_PASS6, const int32_t* createOnly,        \
     const int32_t* fullFormat, const int32_t* quick, const int32_t* keepMounted,                  \
     const int32_t* expandable))                                                                   \
  X(int32_t, CreateNewRawDeviceEx,                                                                 \
    (const char* devicePath, const char* password, const char* drive,                              \
     VolumeProgressCallback callback, int32_t cipher, TWL_PASS6, const int32_t* createOnly,        \
     const int32_t* fullFormat, const int32_t* quick, const int32_t* keepMounted))                 \
  X(int32_t, CreateHiddenVolumeWithOffsetEx,                                                       \
    (const char* path, const char* password, const char* hiddenPassword, const char* drive,        \
     const uint64_t* hiddenSizeKB, VolumeProgressCallback callback, TWL_PASS6, uint32_t offsetLow, \
     uint32_t offsetHigh, const int32_t* createOnly, const int32_t* fullFormat,                    \
     const int32_t* keepMounted))

/* copying expandable containers */
#define TWL_EXPORTS_EXPANDABLE(X)                                                         \
  X(int32_t, TWLCopyExpandableVespVolume,                                                 \
    (const char* source, const char* target, VolumeProgressCallback callback, TWL_PASS6)) \
  X(int32_t, TWLDoesDriveSupportExpandable, (const char* path))

/* gluing and header backup */
#define TWL_EXPORTS_GLUE_BACKUP(X)                                              \
  X(int32_t, TWLGlueFiles,                                                      \
    (const char* frontFile, const char* backFile, const char* target,           \
     VolumeProgressCallback callback, TWL_PASS6))                               \
  X(int32_t, TWLBackupKey, (const char* containerPath, const char* backupPath)) \
  X(int32_t, TWLRestoreKey, (const char* containerPath, const char* backupPath, int32_t force))

/* file and partition images */
#define TWL_EXPORTS_IMAGES(X)                                                              \
  X(int32_t, TWLFileToPartition,                                                           \
    (const char* file, const char* partition, VolumeProgressCallback callback, TWL_PASS6)) \
  X(int32_t, TWLPartitionToFile,                                                           \
    (const char* partition, const char* file, VolumeProgressCallback callback, TWL_PASS6))

/* speed test and size limits */
#define TWL_EXPORTS_SPEED_LIMITS(X)                                              \
  X(int32_t, TWLMeasureSpeed, (uint64_t * encryptRate, uint64_t * decryptRate))  \
  X(int32_t, TWLMeasureSpeedEx,                                                  \
    (uint64_t * encryptRate, uint64_t * decryptRate, uint64_t * encryptRateFast, \
     uint64_t * decryptRateFast))                                                \
  X(uint64_t, GetMaxVolumeSizeInKByte, (void))                                   \
  X(uint64_t, GetMaxVolumeSizeInKByteEx, (const char* path))                     \
  X(int32_t, GetMaxAllowedVolumeSizeInByte, (uint64_t * maxBytes))

/* not available in this engine: read no argument and answer 5000 */
#define TWL_EXPORTS_UNAVAILABLE(X)           \
  X(int32_t, TWLReEncryptVolume, (void))     \
  X(int32_t, DriverDetach, (void))           \
  X(int32_t, GetContainerProtection, (void)) \
  X(int32_t, SetContainerProtection, (void)) \
  X(int32_t, MountUnprivileged, (void))      \
  X(int32_t, NETMountUnprivileged, (void))   \
  X(int32_t, UnMountUnprivileged, (void))    \
  X(int32_t, SetGlobalTimeOut, (void))       \
  X(int32_t, SetVolumeTimeout, (void))

/* The family order fixes the order of the declarations that follow and of anything else built from
   this list. A new export is one X row added to a family, after which TWL_ENGINE_EXPORT_COUNT must
   be changed by hand. Rows stay valid macro arguments because each parameter list is wrapped in
   its own parentheses, so the commas inside it do not split the row. The WithOffset rows take the
   offset halves low first: a container at byte 4294967808, which is 2^32 + 512, is passed as 512
   and then 1. */
#define TWL_ENGINE_EXPORTS(X) \
  TWL_EXPORTS_SERVICE(X)      \
  TWL_EXPORTS_DETECTION(X)    \
  TWL_EXPORTS_MOUNTING(X)     \
  TWL_EXPORTS_PASSWORDS(X)    \
  TWL_EXPORTS_PROPERTIES(X)   \
  TWL_EXPORTS_SYSTEM(X)       \
  TWL_EXPORTS_CREATION(X)     \
  TWL_EXPORTS_NTFS(X)         \
  TWL_EXPORTS_EXPANDABLE(X)   \
  TWL_EXPORTS_GLUE_BACKUP(X)  \
  TWL_EXPORTS_IMAGES(X)       \
  TWL_EXPORTS_SPEED_LIMITS(X) \
  TWL_EXPORTS_UNAVAILABLE(X)

/* Not derived from the list but the sum of its rows by family: 2 service, 1 detection, 12
   mounting, 8 password, 12 property, 11 system, 8 creation, 4 NTFS, 2 expandable, 3 glue and
   backup, 2 image, 5 speed and limits, and 9 unavailable, which makes 79. Adding or removing a row
   without changing this number leaves it wrong, and nothing in this header notices. */
#define TWL_ENGINE_EXPORT_COUNT 79

/* For the row X(int32_t, TWLFileToPartition, (...)), this writes TWL_API int32_t
   TWLFileToPartition(...); and typedef int32_t (*TWLFileToPartitionFn)(...);. The parenthesised
   list is pasted as it stands into both, so the prototype and the pointer type cannot disagree.
   TWL_PASS6 inside a list expands there to the six uint32_t parameters pass1 to pass6. That is why
   an export definition that writes TWL_PASS6 in its own parameter list can then use pass1 to pass6
   by name. */
#define TWL_DECLARE_EXPORT(result, name, params) \
  TWL_API result name params;                    \
  typedef result(*name##Fn) params;
/* Expanded inside the extern "C" block, so every prototype keeps its plain C name when the header
   is read as C++; this lets exports such as the image ones be defined in C++ files and still be
   found by name. The helper is undefined right after, so a file that includes this header may
   define its own TWL_DECLARE_EXPORT, or any other X macro, and expand TWL_ENGINE_EXPORTS again
   without a redefinition clash. */
TWL_ENGINE_EXPORTS(TWL_DECLARE_EXPORT)
#undef TWL_DECLARE_EXPORT

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TWL_ENGINE_H */
