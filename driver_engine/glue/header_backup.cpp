#include "driver_engine/glue/header_backup.h"

#include "crypto_core/format/header_records.h"
#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/io/container_detection.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/header_lock.h"
#include "driver_engine/io/output_file.h"
#include "driver_engine/io/safe_open.h"
#include "platform/secure_memory.h"

namespace vesp::driver {
namespace {

constexpr int32_t kStatusMissingArgument = 90;
constexpr int32_t kStatusBackupUnreadable = -99;

uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t High(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

}  // namespace

uint32_t HeaderLengthOfVersion(int32_t version) {
  switch (version) {
    case crypto::HEADER_V2:
      return crypto::kV2HeaderLength;
    case crypto::HEADER_V4:
    case crypto::HEADER_V5:
    case crypto::HEADER_V6:
      return crypto::kContainerHeaderSize;
    default:
      return 0;
  }
}

int32_t BackupContainerHeader(const char* containerPath, const char* backupPath, FileTransfer& io) {
  if (containerPath == nullptr || backupPath == nullptr) return kStatusMissingArgument;
  DriverQuery query;
  if (!OpenDriverDevice(query.link)) return query.link.status();
  // Detection and the read look at the one file the driver serves the path from (when it
  // names one; a path it cannot open fails the read all the same).
  HeaderLock lock;
  lock.AcquireServed(containerPath, HeaderLock::Mode::kShared, query.link);
  query.expected = lock.identity();
  uint64_t offset = 0;
  int32_t version = 0;
  if (DetectContainerType(query, containerPath, offset, version) != 0) return kStatusNoHeader;
  const uint32_t length = HeaderLengthOfVersion(version);
  if (length == 0) return kStatusHeaderVersion;
  // The header's key slots stay encrypted, but the copy is still wiped after use.
  platform::SecretBytes header(length);
  if (!header.valid()) return TWL_STATUS_NO_MEMORY;
  if (!DriverReadFile(containerPath, header.data(), length, Low(offset), High(offset),
                      query.link)) {
    return kStatusHeaderNotRead;
  }
  std::unique_ptr<OutputFile> backup;
  if (OutputFile::Open(backupPath, {lock.identity(), IdentityOfPath(containerPath)}, OutputRules{},
                       backup)
          .status != TargetOpen::kOpened) {
    return kStatusBackupNotWritten;
  }
  if (!io.Write(backup->fd(), header.data(), length, 0) || !io.Sync(backup->fd()) ||
      !backup->Commit()) {
    return kStatusBackupNotWritten;
  }
  return TWL_STATUS_OK;
}

int32_t RestoreContainerHeader(const char* containerPath, const char* backupPath, int32_t force,
                               FileTransfer& io) {
  if (containerPath == nullptr || backupPath == nullptr) return kStatusMissingArgument;
  DriverQuery query;
  if (!OpenDriverDevice(query.link)) return query.link.status();
  // The header goes into the file the driver serves the path from, which detection looks
  // at and which is never another file put at the path meanwhile; a path with no such file,
  // or one behind a link someone else made, gets no header (a failed write).
  HeaderLock lock;
  const bool served = lock.AcquireServed(containerPath, HeaderLock::Mode::kExclusive, query.link) ==
                      HeaderLock::Result::kLocked;
  query.expected = lock.identity();
  uint64_t offset = 0;
  int32_t version = 0;
  const int32_t detected = DetectContainerType(query, containerPath, offset, version);
  query.expected.reset();
  if (detected != 0) {
    if (force <= 0) return kStatusNoHeader;
    // A header that is no longer recognisable is replaced where a header starts; the
    // query must forget the failure to examine the backup next.
    offset = 0;
    query.status = 0;
  }
  // The backup is opened once; its check and the bytes written into the container are of
  // that open file, never of another one put at its name meanwhile. One that does not
  // open holds no header to find.
  HostFile backup = OpenSourceFile(backupPath, false);
  uint64_t backupOffset = 0;
  int32_t backupVersion = 0;
  const int32_t backupDetected =
      DetectContainerInFile(query, backup.fd(), backupOffset, backupVersion);
  // A backup holds the header from its first byte; a file whose header sits further in
  // (a glued file, a container behind other bytes) would give the wrong bytes.
  if (backupDetected != 0 || backupOffset != 0) return kStatusBackupNoHeader;
  const uint32_t length = HeaderLengthOfVersion(backupVersion);
  if (length == 0) return kStatusHeaderVersion;
  platform::SecretBytes header(length);
  if (!header.valid()) return TWL_STATUS_NO_MEMORY;
  const ssize_t read = io.Read(backup.fd(), header.data(), length, 0);
  if (read < 0) return kStatusBackupUnreadable;
  if (static_cast<uint32_t>(read) < length) return kStatusBackupShort;
  if (!served || !DriverWriteFile(containerPath, header.data(), length, Low(offset), High(offset),
                                  query.link)) {
    return kStatusHeaderNotWritten;
  }
  return TWL_STATUS_OK;
}

}  // namespace vesp::driver
