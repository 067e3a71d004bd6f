// MountJob: the operation object of the mount, unmount and mounted-drives exports, and the
// steps they run. Each export call makes one job with its own driver link; the job holds
// the password only until it is copied into the mount record, and wipes both (and the
// path) before it goes.
#pragma once

#include <cstdint>

#include "driver_engine/io/container_detection.h"
#include "driver_engine/io/file_attributes.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "platform/password_bytes.h"

namespace vesp::driver {

inline constexpr uint32_t kMountAttempts = 5;
inline constexpr int kMountRetryWaitMs = 250;
inline constexpr uint32_t kUnmountBusyRetries = 10;
inline constexpr int kUnmountRetryWaitMs = 100;
inline constexpr size_t kMountPasswordBytes = platform::kMaxPasswordBytes;
static_assert(sizeof(protocol::MountRecord::password) == kMountPasswordBytes + 1,
              "the record holds the longest password and its zero");
inline constexpr size_t kMountPathChars = 260;

// Drive notices around mounts and unmounts.
enum class DriveEvent : uint32_t {
  kArrival = 0x8000,
  kRemovePending = 0x8003,
  kRemoveComplete = 0x8004,
};

class MountJob {
 public:
  MountJob();
  ~MountJob();
  MountJob(const MountJob&) = delete;
  MountJob& operator=(const MountJob&) = delete;

  // The whole mount: argument checks, the record, up to five requests. The status
  // (also kept in status()).
  int32_t MountContainer(uint32_t offsetLow, uint32_t offsetHigh, const char* drive,
                         const char* path, const int32_t* option, const int32_t* networkOption,
                         const char* password, uint32_t removable);
  // The whole unmount with its busy retries.
  int32_t UnmountDrive(const char* drive, const int32_t* force);
  // The driver fills the caller's buffer of kMountedDrivesBytes bytes.
  int32_t ListMountedDrives(void* buffer);
  // Asks the driver to forget its cached passwords: 0 or 17.
  int32_t KillPasswordCache();

  int32_t status() const { return status_; }
  const protocol::MountRecord& record() const { return record_; }

 private:
  void BuildMountRecord(const char* drive, const char* path);
  bool SendMountRecord();

  DriverLink& link() { return query_.link; }

  DriverQuery query_;  // its link is the job's one link
  protocol::MountRecord record_{};
  uint32_t offsetLow_ = 0;
  uint32_t offsetHigh_ = 0;
  uint8_t password_[kMountPasswordBytes] = {};
  char path_[kMountPathChars] = {};
  char driveLetter_ = 0;
  int32_t option_ = 0;
  int32_t networkOption_ = 0;
  int32_t removable_ = 0;
  int32_t remote_ = 0;
  int32_t status_ = 0;
};

// Tells whoever listens that a drive arrived or is leaving. Nothing on this system waits
// for such notices (file managers watch the mount table themselves), so it only marks the
// place where they are sent.
void BroadcastDriveChange(DriveEvent event, uint32_t driveIndex);

// The drive index of a drive string: its first character upper-cased, A = 0. Not checked:
// the driver refuses an index outside 0 to 25.
uint32_t DriveIndexOf(const char* drive);

}  // namespace vesp::driver
