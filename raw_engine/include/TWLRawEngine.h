/*
 * TWLRawEngine.so: every function the driverless engine exports, with the records that
 * cross the library boundary. The engine implements this header, the program's binder
 * and the tests include it; nothing else of the engine is visible from outside.
 *
 * Conventions of every export:
 * - C linkage, C calling convention; no exception ever leaves an export.
 * - Volume and file handles are 32-bit values from the engine's own tables; -1 is none.
 *   A stale, closed or foreign handle is refused with the function's failure result.
 * - A find handle is the address of the engine-owned TWLFindData record.
 * - Boolean results are one byte: non-zero is true.
 * - ...A forms take zero-terminated UTF-8, ...W forms zero-terminated UTF-16.
 * - Paths separate folders with a backslash; the empty path is the root.
 */
#ifndef TWL_RAW_ENGINE_H
#define TWL_RAW_ENGINE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "TWLRawStatus.h"

#ifdef __cplusplus
class IRawVespVolume;
#else
#include <uchar.h>
typedef struct IRawVespVolume IRawVespVolume;
#endif

#ifndef TWL_RAW_API
#if defined(__GNUC__)
#define TWL_RAW_API __attribute__((visibility("default")))
#else
#define TWL_RAW_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles -------------------------------------------------------------------- */

typedef int32_t TWLVolumeHandle;
typedef int32_t TWLFileHandle;

#define TWL_INVALID_VOLUME ((TWLVolumeHandle)-1)
#define TWL_INVALID_FILE ((TWLFileHandle)-1)

/* ---- Records -------------------------------------------------------------------- */

#pragma pack(push, 1)

/* A date and time as the engine reports it (local time, FAT resolution). */
typedef struct TWLDateTime {
  uint16_t year;      /* 1980 and later */
  uint16_t month;     /* 1..12 */
  uint16_t day;       /* 1..31 */
  uint16_t hour;      /* 0..23 */
  uint16_t minute;    /* 0..59 */
  uint16_t second;    /* 0..59 */
  uint8_t hundredths; /* 0..99 */
} TWLDateTime;

#define TWL_FIND_NAME_CHARS 260
#define TWL_FIND_SHORT_NAME_BYTES 15

/* The record a find returns: at once the result buffer and the find handle. */
typedef struct TWLFindData {
  int32_t status;                            /* TWL_FIND_ENTRY or TWL_FIND_NO_MORE */
  char shortName[TWL_FIND_SHORT_NAME_BYTES]; /* NAME.EXT, zero-terminated */
  char16_t displayName[TWL_FIND_NAME_CHARS]; /* long name, or the short name */
  char16_t folder[TWL_FIND_NAME_CHARS];      /* folder whose listing produced it */
  TWLDateTime created;
  TWLDateTime lastAccess; /* date only */
  TWLDateTime lastWrite;
  uint32_t fileSize;
  uint32_t attributes; /* entry's attribute byte; 0x10 = folder */
  uint32_t firstCluster;
  uint32_t findId; /* engine's id of the search; opaque */
} TWLFindData;

#pragma pack(pop)

/* The UTF-16 fields of the packed record sit at odd offsets, where reading through a
 * char16_t pointer is not allowed: copy a field (displayName or folder) out whole. */
static inline void TWLCopyFindText(char16_t out[TWL_FIND_NAME_CHARS], const void* field) {
  memcpy(out, field, TWL_FIND_NAME_CHARS * sizeof(char16_t));
  out[TWL_FIND_NAME_CHARS - 1] = 0;
}

#define TWL_ATTR_READ_ONLY 0x01u
#define TWL_ATTR_HIDDEN 0x02u
#define TWL_ATTR_SYSTEM 0x04u
#define TWL_ATTR_VOLUME_LABEL 0x08u
#define TWL_ATTR_FOLDER 0x10u
#define TWL_ATTR_ARCHIVE 0x20u

/* Flag of TWLFileOpenA/W: create a missing file, or truncate an existing one. */
#define TWL_OPEN_CREATE_OR_TRUNCATE 4u
#define TWL_OPEN_READ 1u  /* what the program passes to read */
#define TWL_OPEN_WRITE 6u /* what the program passes to write */

/* Selectors of TWLFileGetDateTimeA/W and TWLFileSetDateTimeA/W. */
#define TWL_TIME_CREATED 0u
#define TWL_TIME_LAST_ACCESS 1u
#define TWL_TIME_LAST_WRITE 2u

/* Origins of TWLFileSeek. */
#define TWL_SEEK_FROM_START 0u
#define TWL_SEEK_BACK_FROM_END 1u
#define TWL_SEEK_FROM_CURRENT 2u

/* The find statuses, last-error codes and open errors: TWLRawStatus.h. */

/* ---- Opening and closing volumes ---------------------------------------------- */

/* readOnly: only the low byte counts. The offsets are passed to the source (hosts pass 0).
 * error receives the open error (may be null). */
TWL_RAW_API TWLVolumeHandle VespOpenA(const char* path, const char* password, int32_t readOnly,
                                      uint32_t offsetLow, uint32_t offsetHigh, int32_t* error);
TWL_RAW_API TWLVolumeHandle VespOpenW(const char16_t* path, const char16_t* password,
                                      int32_t readOnly, uint32_t offsetLow, uint32_t offsetHigh,
                                      int32_t* error);
/* Always read-only; the third argument is not read. */
TWL_RAW_API TWLVolumeHandle VespOpenUrlA(const char* address, const char* password, int32_t unused,
                                         uint32_t offsetLow, uint32_t offsetHigh, int32_t* error);
TWL_RAW_API TWLVolumeHandle VespOpenUrlW(const char16_t* address, const char16_t* password,
                                         int32_t unused, uint32_t offsetLow, uint32_t offsetHigh,
                                         int32_t* error);
/* The engine owns the source from this call on, also when the mount fails. */
TWL_RAW_API TWLVolumeHandle VespOpenRaw(IRawVespVolume* source);
TWL_RAW_API void VespClose(TWLVolumeHandle volume);

/* ---- Volume functions ----------------------------------------------------------- */

/* buffer: 12 bytes of room (A) or 12 characters (W). */
TWL_RAW_API void TWLGetVolumeLabelA(TWLVolumeHandle volume, char* buffer);
TWL_RAW_API void TWLGetVolumeLabelW(TWLVolumeHandle volume, char16_t* buffer);
TWL_RAW_API uint64_t TWLGetVolumeFreeSpace(TWLVolumeHandle volume);
TWL_RAW_API int32_t TWLGetLastError(TWLVolumeHandle volume);
TWL_RAW_API uint8_t TWLRefreshFileSysInfo(TWLVolumeHandle volume);
TWL_RAW_API uint8_t TWLGetFileSysParam(TWLVolumeHandle volume, uint32_t* freeClusters,
                                       uint32_t* nextFree);
TWL_RAW_API uint32_t TWLGetRawSectors(TWLVolumeHandle volume, uint32_t firstSector,
                                      uint32_t sectorCount, void* buffer, uint32_t bufferBytes);
TWL_RAW_API uint32_t TWLSetRawSectors(TWLVolumeHandle volume, uint32_t firstSector,
                                      uint32_t sectorCount, const void* buffer,
                                      uint32_t bufferBytes);
/* 12, 16 or 32: the FAT type a new volume of that size and cluster size gets; 0 when the
 * sizes make no sense. */
TWL_RAW_API int32_t TWLCalcType(uint32_t sizeLo, uint32_t sizeHi, uint32_t bytesPerSector,
                                uint32_t bytesPerCluster);

/* ---- Path functions ------------------------------------------------------------- */

TWL_RAW_API TWLFileHandle TWLFileOpenA(TWLVolumeHandle volume, const char* path, uint32_t flags);
TWL_RAW_API TWLFileHandle TWLFileOpenW(TWLVolumeHandle volume, const char16_t* path,
                                       uint32_t flags);
TWL_RAW_API uint8_t TWLFileDeleteA(TWLVolumeHandle volume, const char* path);
TWL_RAW_API uint8_t TWLFileDeleteW(TWLVolumeHandle volume, const char16_t* path);
TWL_RAW_API uint8_t TWLMakeDirectoryA(TWLVolumeHandle volume, const char* path);
TWL_RAW_API uint8_t TWLMakeDirectoryW(TWLVolumeHandle volume, const char16_t* path);
TWL_RAW_API uint8_t TWLRemoveDirectoryA(TWLVolumeHandle volume, const char* path);
TWL_RAW_API uint8_t TWLRemoveDirectoryW(TWLVolumeHandle volume, const char16_t* path);
/* newName: one name, no folder. */
TWL_RAW_API uint8_t TWLRenameA(TWLVolumeHandle volume, const char* path, const char* newName);
TWL_RAW_API uint8_t TWLRenameW(TWLVolumeHandle volume, const char16_t* path,
                               const char16_t* newName);
TWL_RAW_API uint8_t TWLMoveA(TWLVolumeHandle volume, const char* path,
                             const char* destinationFolder);
TWL_RAW_API uint8_t TWLMoveW(TWLVolumeHandle volume, const char16_t* path,
                             const char16_t* destinationFolder);
/* 0xFF when the path does not exist. */
TWL_RAW_API uint8_t TWLFileGetAttrA(TWLVolumeHandle volume, const char* path);
TWL_RAW_API uint8_t TWLFileGetAttrW(TWLVolumeHandle volume, const char16_t* path);
/* attributes: only the low byte counts; all 8 bits of the entry are replaced. */
TWL_RAW_API void TWLFileSetAttrA(TWLVolumeHandle volume, const char* path, uint32_t attributes);
TWL_RAW_API void TWLFileSetAttrW(TWLVolumeHandle volume, const char16_t* path, uint32_t attributes);
TWL_RAW_API void TWLFileGetDateTimeA(TWLVolumeHandle volume, const char* path, uint32_t selector,
                                     TWLDateTime* out);
TWL_RAW_API void TWLFileGetDateTimeW(TWLVolumeHandle volume, const char16_t* path,
                                     uint32_t selector, TWLDateTime* out);
TWL_RAW_API void TWLFileSetDateTimeA(TWLVolumeHandle volume, const char* path, uint32_t selector,
                                     const TWLDateTime* value);
TWL_RAW_API void TWLFileSetDateTimeW(TWLVolumeHandle volume, const char16_t* path,
                                     uint32_t selector, const TWLDateTime* value);
/* 0xFFFFFFFF when the path does not exist. */
TWL_RAW_API uint32_t TWLFileGetSizeA(TWLVolumeHandle volume, const char* path);
TWL_RAW_API uint32_t TWLFileGetSizeW(TWLVolumeHandle volume, const char16_t* path);

/* ---- File-handle functions ------------------------------------------------------ */

TWL_RAW_API uint32_t TWLFileRead(TWLFileHandle file, void* buffer, uint32_t count);
/* count when every byte was written, else 0. */
TWL_RAW_API uint32_t TWLFileWrite(TWLFileHandle file, const void* buffer, uint32_t count);
/* Returns the position before the move. */
TWL_RAW_API uint32_t TWLFileSeek(TWLFileHandle file, int32_t offset, uint32_t origin);
TWL_RAW_API uint8_t TWLFileTruncate(TWLFileHandle file);
TWL_RAW_API void TWLFileClose(TWLFileHandle file);

/* ---- Find functions ------------------------------------------------------------- */

/* Never null: a folder that does not exist gives a record with status TWL_FIND_NO_MORE. */
TWL_RAW_API TWLFindData* TWLFindFirstA(TWLVolumeHandle volume, const char* folder);
TWL_RAW_API TWLFindData* TWLFindFirstW(TWLVolumeHandle volume, const char16_t* folder);
/* recurse: only the low byte counts; non-zero walks all subfolders. */
TWL_RAW_API TWLFindData* TWLFindFirstExA(TWLVolumeHandle volume, const char* folder,
                                         const char* mask, uint32_t recurse);
TWL_RAW_API TWLFindData* TWLFindFirstExW(TWLVolumeHandle volume, const char16_t* folder,
                                         const char16_t* mask, uint32_t recurse);
TWL_RAW_API void TWLFindNext(TWLFindData* find);
TWL_RAW_API void TWLFindClose(TWLFindData* find);

/* ---- One function-pointer type per export --------------------------------------- */

typedef TWLVolumeHandle (*PFN_VespOpenA)(const char*, const char*, int32_t, uint32_t, uint32_t,
                                         int32_t*);
typedef TWLVolumeHandle (*PFN_VespOpenW)(const char16_t*, const char16_t*, int32_t, uint32_t,
                                         uint32_t, int32_t*);
typedef TWLVolumeHandle (*PFN_VespOpenUrlA)(const char*, const char*, int32_t, uint32_t, uint32_t,
                                            int32_t*);
typedef TWLVolumeHandle (*PFN_VespOpenUrlW)(const char16_t*, const char16_t*, int32_t, uint32_t,
                                            uint32_t, int32_t*);
typedef TWLVolumeHandle (*PFN_VespOpenRaw)(IRawVespVolume*);
typedef void (*PFN_VespClose)(TWLVolumeHandle);

typedef void (*PFN_TWLGetVolumeLabelA)(TWLVolumeHandle, char*);
typedef void (*PFN_TWLGetVolumeLabelW)(TWLVolumeHandle, char16_t*);
typedef uint64_t (*PFN_TWLGetVolumeFreeSpace)(TWLVolumeHandle);
typedef int32_t (*PFN_TWLGetLastError)(TWLVolumeHandle);
typedef uint8_t (*PFN_TWLRefreshFileSysInfo)(TWLVolumeHandle);
typedef uint8_t (*PFN_TWLGetFileSysParam)(TWLVolumeHandle, uint32_t*, uint32_t*);
typedef uint32_t (*PFN_TWLGetRawSectors)(TWLVolumeHandle, uint32_t, uint32_t, void*, uint32_t);
typedef uint32_t (*PFN_TWLSetRawSectors)(TWLVolumeHandle, uint32_t, uint32_t, const void*,
                                         uint32_t);
typedef int32_t (*PFN_TWLCalcType)(uint32_t, uint32_t, uint32_t, uint32_t);

typedef TWLFileHandle (*PFN_TWLFileOpenA)(TWLVolumeHandle, const char*, uint32_t);
typedef TWLFileHandle (*PFN_TWLFileOpenW)(TWLVolumeHandle, const char16_t*, uint32_t);
typedef uint8_t (*PFN_TWLFileDeleteA)(TWLVolumeHandle, const char*);
typedef uint8_t (*PFN_TWLFileDeleteW)(TWLVolumeHandle, const char16_t*);
typedef uint8_t (*PFN_TWLMakeDirectoryA)(TWLVolumeHandle, const char*);
typedef uint8_t (*PFN_TWLMakeDirectoryW)(TWLVolumeHandle, const char16_t*);
typedef uint8_t (*PFN_TWLRemoveDirectoryA)(TWLVolumeHandle, const char*);
typedef uint8_t (*PFN_TWLRemoveDirectoryW)(TWLVolumeHandle, const char16_t*);
typedef uint8_t (*PFN_TWLRenameA)(TWLVolumeHandle, const char*, const char*);
typedef uint8_t (*PFN_TWLRenameW)(TWLVolumeHandle, const char16_t*, const char16_t*);
typedef uint8_t (*PFN_TWLMoveA)(TWLVolumeHandle, const char*, const char*);
typedef uint8_t (*PFN_TWLMoveW)(TWLVolumeHandle, const char16_t*, const char16_t*);
typedef uint8_t (*PFN_TWLFileGetAttrA)(TWLVolumeHandle, const char*);
typedef uint8_t (*PFN_TWLFileGetAttrW)(TWLVolumeHandle, const char16_t*);
typedef void (*PFN_TWLFileSetAttrA)(TWLVolumeHandle, const char*, uint32_t);
typedef void (*PFN_TWLFileSetAttrW)(TWLVolumeHandle, const char16_t*, uint32_t);
typedef void (*PFN_TWLFileGetDateTimeA)(TWLVolumeHandle, const char*, uint32_t, TWLDateTime*);
typedef void (*PFN_TWLFileGetDateTimeW)(TWLVolumeHandle, const char16_t*, uint32_t, TWLDateTime*);
typedef void (*PFN_TWLFileSetDateTimeA)(TWLVolumeHandle, const char*, uint32_t, const TWLDateTime*);
typedef void (*PFN_TWLFileSetDateTimeW)(TWLVolumeHandle, const char16_t*, uint32_t,
                                        const TWLDateTime*);
typedef uint32_t (*PFN_TWLFileGetSizeA)(TWLVolumeHandle, const char*);
typedef uint32_t (*PFN_TWLFileGetSizeW)(TWLVolumeHandle, const char16_t*);

typedef uint32_t (*PFN_TWLFileRead)(TWLFileHandle, void*, uint32_t);
typedef uint32_t (*PFN_TWLFileWrite)(TWLFileHandle, const void*, uint32_t);
typedef uint32_t (*PFN_TWLFileSeek)(TWLFileHandle, int32_t, uint32_t);
typedef uint8_t (*PFN_TWLFileTruncate)(TWLFileHandle);
typedef void (*PFN_TWLFileClose)(TWLFileHandle);

typedef TWLFindData* (*PFN_TWLFindFirstA)(TWLVolumeHandle, const char*);
typedef TWLFindData* (*PFN_TWLFindFirstW)(TWLVolumeHandle, const char16_t*);
typedef TWLFindData* (*PFN_TWLFindFirstExA)(TWLVolumeHandle, const char*, const char*, uint32_t);
typedef TWLFindData* (*PFN_TWLFindFirstExW)(TWLVolumeHandle, const char16_t*, const char16_t*,
                                            uint32_t);
typedef void (*PFN_TWLFindNext)(TWLFindData*);
typedef void (*PFN_TWLFindClose)(TWLFindData*);

/* ---- The list of every export, for binders and symbol checks ----------------------
 * TWL_RAW_ENGINE_EXPORTS(X) expands X(name) once per exported function. The exported
 * members of IRawVespVolume (constructors, destructor, assignment, its table of virtual
 * operations) come with IRawVespVolume.h. */
#define TWL_RAW_ENGINE_EXPORTS(X) \
  X(VespOpenA)                    \
  X(VespOpenW)                    \
  X(VespOpenUrlA)                 \
  X(VespOpenUrlW)                 \
  X(VespOpenRaw)                  \
  X(VespClose)                    \
  X(TWLGetVolumeLabelA)           \
  X(TWLGetVolumeLabelW)           \
  X(TWLGetVolumeFreeSpace)        \
  X(TWLGetLastError)              \
  X(TWLRefreshFileSysInfo)        \
  X(TWLGetFileSysParam)           \
  X(TWLGetRawSectors)             \
  X(TWLSetRawSectors)             \
  X(TWLCalcType)                  \
  X(TWLFileOpenA)                 \
  X(TWLFileOpenW)                 \
  X(TWLFileDeleteA)               \
  X(TWLFileDeleteW)               \
  X(TWLMakeDirectoryA)            \
  X(TWLMakeDirectoryW)            \
  X(TWLRemoveDirectoryA)          \
  X(TWLRemoveDirectoryW)          \
  X(TWLRenameA)                   \
  X(TWLRenameW)                   \
  X(TWLMoveA)                     \
  X(TWLMoveW)                     \
  X(TWLFileGetAttrA)              \
  X(TWLFileGetAttrW)              \
  X(TWLFileSetAttrA)              \
  X(TWLFileSetAttrW)              \
  X(TWLFileGetDateTimeA)          \
  X(TWLFileGetDateTimeW)          \
  X(TWLFileSetDateTimeA)          \
  X(TWLFileSetDateTimeW)          \
  X(TWLFileGetSizeA)              \
  X(TWLFileGetSizeW)              \
  X(TWLFileRead)                  \
  X(TWLFileWrite)                 \
  X(TWLFileSeek)                  \
  X(TWLFileTruncate)              \
  X(TWLFileClose)                 \
  X(TWLFindFirstA)                \
  X(TWLFindFirstW)                \
  X(TWLFindFirstExA)              \
  X(TWLFindFirstExW)              \
  X(TWLFindNext)                  \
  X(TWLFindClose)

#define TWL_RAW_ENGINE_EXPORT_COUNT 48

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- Layout checks -------------------------------------------------------------- */

#ifdef __cplusplus
#define TWL_RAW_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define TWL_RAW_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

TWL_RAW_STATIC_ASSERT(sizeof(TWLDateTime) == 13, "TWLDateTime is 13 bytes");
TWL_RAW_STATIC_ASSERT(offsetof(TWLDateTime, hundredths) == 12, "TWLDateTime.hundredths");
TWL_RAW_STATIC_ASSERT(sizeof(TWLFindData) == 1114, "TWLFindData is 1114 bytes");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, shortName) == 4, "TWLFindData.shortName");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, displayName) == 19, "TWLFindData.displayName");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, folder) == 539, "TWLFindData.folder");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, created) == 1059, "TWLFindData.created");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, lastAccess) == 1072, "TWLFindData.lastAccess");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, lastWrite) == 1085, "TWLFindData.lastWrite");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, fileSize) == 1098, "TWLFindData.fileSize");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, attributes) == 1102, "TWLFindData.attributes");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, firstCluster) == 1106, "TWLFindData.firstCluster");
TWL_RAW_STATIC_ASSERT(offsetof(TWLFindData, findId) == 1110, "TWLFindData.findId");
TWL_RAW_STATIC_ASSERT(sizeof(TWLVolumeHandle) == 4 && sizeof(TWLFileHandle) == 4,
                      "handles are 32-bit values");
TWL_RAW_STATIC_ASSERT(sizeof(char16_t) == 2, "UTF-16 code units");

#ifdef __cplusplus
#include <type_traits>
/* Each export has exactly the type of its function-pointer typedef. */
#define TWL_RAW_CHECK_EXPORT_TYPE(name) \
  static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name " matches PFN_" #name);
TWL_RAW_ENGINE_EXPORTS(TWL_RAW_CHECK_EXPORT_TYPE)
#undef TWL_RAW_CHECK_EXPORT_TYPE
#endif

#endif /* TWL_RAW_ENGINE_H */
