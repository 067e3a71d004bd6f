// Saving a container's header (its password slots still encrypted) to a file and writing
// such a file back into the container. The backup file holds exactly the header bytes:
// 512 for a version-2 container, 5632 for versions 4, 5 and 6.
#pragma once

#include <cstdint>

#include "driver_engine/io/host_file.h"

namespace vesp::driver {

inline constexpr int32_t kStatusNoHeader = 6050;
inline constexpr int32_t kStatusHeaderVersion = 6051;
inline constexpr int32_t kStatusBackupNotWritten = 6054;
inline constexpr int32_t kStatusHeaderNotWritten = 6057;
inline constexpr int32_t kStatusBackupNoHeader = 6058;
inline constexpr int32_t kStatusBackupShort = 6059;
inline constexpr int32_t kStatusHeaderNotRead = 6060;

// 512, 5632, or 0 for a version that has no header here.
uint32_t HeaderLengthOfVersion(int32_t version);

// 0, or 2, 90, 6050, 6051, 6054, 6060 or the driver link's status.
int32_t BackupContainerHeader(const char* containerPath, const char* backupPath,
                              FileTransfer& io = FileTransfer::Direct());
// 0, or -99, 2, 90, 6050, 6051, 6057 to 6059 or the driver link's status. With force > 0 a
// container whose header is no longer found receives the backup at offset 0.
int32_t RestoreContainerHeader(const char* containerPath, const char* backupPath, int32_t force,
                               FileTransfer& io = FileTransfer::Direct());

}  // namespace vesp::driver
