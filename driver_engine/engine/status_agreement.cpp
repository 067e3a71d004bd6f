// Code sets that other layers define on their own but that reach the engine's callers
// unchanged: each must agree with the engine's status header.
#include "crypto_core/format/header_records.h"
#include "driver_engine/create/file_target.h"
#include "driver_engine/glue/glue_job.h"
#include "driver_engine/images/partition_copy.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/ntfs/ntfs_formatter.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "raw_engine/include/TWLRawStatus.h"

// The key-slot opener's answers are returned by the password exports as they are.
static_assert(vesp::crypto::kSlotOk == TWL_STATUS_OK);
static_assert(vesp::crypto::kSlotNoMemory == TWL_STATUS_NO_MEMORY);
static_assert(vesp::crypto::kSlotWrongPassword == TWL_STATUS_WRONG_PASSWORD);
static_assert(vesp::crypto::kSlotUnsupported == TWL_STATUS_UNSUPPORTED_HEADER);
static_assert(vesp::crypto::kSlotByteMismatch == TWL_STATUS_SLOT_MISMATCH);
static_assert(vesp::crypto::kStatusRandomPoolNotReady == TWL_STATUS_NO_ENTROPY);

// The stand-in opens containers with the driverless engine's opener; a read-only key on a
// writable mount is answered with the same number.
static_assert(TWL_OPEN_READ_ONLY_KEY == TWL_STATUS_READ_ONLY_KEY);
// A container another program holds has one number for both engines.
static_assert(TWL_OPEN_IN_USE == TWL_STATUS_CONTAINER_IN_USE);

// The operations' own statuses are the header's, which the browser's texts are keyed by.
static_assert(vesp::driver::kStatusFrontMissing == TWL_STATUS_GLUE_FRONT_MISSING);
static_assert(vesp::driver::kStatusBackMissing == TWL_STATUS_GLUE_BACK_MISSING);
static_assert(vesp::driver::kStatusTargetFailed == TWL_STATUS_GLUE_TARGET_FAILED);
static_assert(vesp::driver::kStatusPartitionBusy == TWL_STATUS_DISMOUNT_FAILED);
static_assert(vesp::creation::kStatusPartitionInUse == TWL_STATUS_DISMOUNT_FAILED);
static_assert(vesp::ntfs::kStatusFormatRoutineMissing == TWL_STATUS_FORMAT_LIBRARY_MISSING);
static_assert(vesp::ntfs::kStatusFormatFailed == TWL_STATUS_FORMAT_FAILED);

// The driver fills the caller's GetMountedDrives buffer in one answer.
static_assert(vesp::driver::protocol::kMountedDrivesBytes == TWL_MOUNTED_DRIVES_BUFFER_SIZE);

#define VESP_COUNT_EXPORT(result, name, params) +1
static_assert(0 TWL_ENGINE_EXPORTS(VESP_COUNT_EXPORT) == TWL_ENGINE_EXPORT_COUNT,
              "the export list and its count agree");
#undef VESP_COUNT_EXPORT
