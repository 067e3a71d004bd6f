/*
 * Runs a MountJob's requests to the driver over its one link: mount, unmount, the mounted-drives
 * list and the password-cache reset. Each step stores its result in status_ and returns it. A
 * mount checks its arguments and that the container exists, copies the password and path into the
 * job, builds the record from them and sends it with retries. The password leaves password_ as
 * soon as the record holds it.
 */
#include "driver_engine/mount/mount_job.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string.h>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"

namespace vesp::driver {

using namespace protocol;

namespace {

void Wait(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// explicit_bzero clears the bytes even when nothing reads them afterwards.
void WipeTwice(void* bytes, size_t length) {
  explicit_bzero(bytes, length);
  explicit_bzero(bytes, length);
}

// The second character is read only after the first is a backslash, so a one-character path stops
// at its zero.
bool IsUncPath(const char* path) { return path[0] == '\\' && path[1] == '\\'; }

}  // namespace

// For "e:" the letter becomes 'E' and the index 4; only the first character counts.
uint32_t DriveIndexOf(const char* drive) {
  unsigned char letter = static_cast<unsigned char>(drive[0]);
  if (letter >= 'a' && letter <= 'z') letter = static_cast<unsigned char>(letter - 'a' + 'A');
  return static_cast<uint32_t>(letter) - 'A';
}

void BroadcastDriveChange(DriveEvent, uint32_t) {}

MountJob::MountJob() {
  // The job holds a password for a while: keep it out of swap (where the limit allows).
  mlock(this, sizeof *this);
}

// password_ is wiped here too, since a mount that stopped before building its record still holds
// the copied password.
MountJob::~MountJob() {
  WipeTwice(password_, sizeof password_);
  WipeTwice(path_, sizeof path_);
  WipeTwice(&record_, sizeof record_);
  link().Close();
  munlock(this, sizeof *this);
}

int32_t MountJob::MountContainer(uint32_t offsetLow, uint32_t offsetHigh, const char* drive,
                                 const char* path, const int32_t* option,
                                 const int32_t* networkOption, const char* password,
                                 uint32_t removable) {
  if (path == nullptr || option == nullptr || password == nullptr || drive == nullptr) {
    return status_ = TWL_STATUS_MISSING_ARGUMENT;
  }
  option_ = *option;
  networkOption_ = networkOption != nullptr ? *networkOption : 0;
  removable_ = static_cast<int32_t>(removable);
  // Counting stops one byte past the longest password, so an overlong password shows up as
  // kMountPasswordBytes + 1 without being read to its end.
  size_t passwordLength = strnlen(password, kMountPasswordBytes + 1);
  if (passwordLength == 0 || passwordLength > kMountPasswordBytes)
    return status_ = TWL_STATUS_PASSWORD_LENGTH;
  // A path the record cannot hold is refused rather than cut short.
  if (!RequestPathFits(path, true) || std::strlen(path) >= kMountPathChars)
    return status_ = TWL_STATUS_MISSING_ARGUMENT;

  // A path that is no existing file is taken for a device path and checked with the driver; the
  // link is closed after asking.
  if (FileExists(path)) {
    if (IsCompressedFile(path)) return status_ = TWL_STATUS_COMPRESSED;
  } else {
    if (!OpenDriverDevice(link())) return status_ = link().status();
    bool present = IsDevicePathPresent(path, link());
    link().Close();
    if (!present) return status_ = TWL_STATUS_NOT_FOUND;
  }

  offsetLow_ = offsetLow;
  offsetHigh_ = offsetHigh;
  // Zeroing first leaves every byte after the password zero, which the strnlen in BuildMountRecord
  // relies on.
  explicit_bzero(password_, sizeof password_);
  std::memcpy(password_, password, passwordLength);
  std::memcpy(path_, path, std::strlen(path) + 1);
  BuildMountRecord(drive, path);

  if (!OpenDriverDevice(link())) return status_ = link().status();
  if (!SendMountRecord()) return status_;
  BroadcastDriveChange(DriveEvent::kArrival, record_.driveIndex);
  return status_ = TWL_STATUS_OK;
}

// The record is zeroed first, so unused path and password bytes reach the driver as zeros, and its
// status starts as a general failure.
void MountJob::BuildMountRecord(const char* drive, const char* path) {
  driveLetter_ = static_cast<char>(DriveIndexOf(drive) + 'A');
  remote_ = IsUncPath(path) ? 1 : 0;
  std::memset(&record_, 0, sizeof record_);
  record_.status = TWL_STATUS_GENERAL_FAILURE;
  record_.driveIndex = DriveIndexOf(drive);
  record_.one1 = 1;
  std::memcpy(record_.password, password_, kMountPasswordBytes);
  record_.password[kMountPasswordBytes] = 0;
  record_.passwordLength = static_cast<uint32_t>(
      strnlen(reinterpret_cast<const char*>(record_.password), sizeof record_.password));
  WipeTwice(password_, sizeof password_);
  // Any flag other than exactly 1 is sent as 0, so an option of 2 turns the feature off.
  record_.option = option_ == 1 ? 1 : 0;
  record_.offsetLow = offsetLow_;
  record_.offsetHigh = offsetHigh_;
  record_.networkOption = networkOption_ == 1 ? 1 : 0;
  record_.removable = removable_ == 1 ? 1 : 0;
  record_.one2 = 1;
  record_.remote = static_cast<uint32_t>(remote_);
  // Checked before: the path fits.
  FillRequestPath(path_, record_.path, true);
}

// Each attempt sends a copy, so record_ stays whole for the next attempt and the copy holding the
// answer can be wiped. Only failed exchanges are retried, five times at most with 250 ms between
// them. A link that will not reopen just fails that attempt.
bool MountJob::SendMountRecord() {
  for (uint32_t attempt = 1; attempt <= kMountAttempts; ++attempt) {
    // A failed exchange closes the link; the next attempt opens it again.
    if (!link().IsOpen()) OpenDriverDevice(link());
    MountRecord answer = record_;
    bool sent = link().Send(kIoctlMount, answer);
    int32_t driverStatus = answer.status;
    explicit_bzero(&answer, sizeof answer);
    if (sent) {
      // The driver's own answer decides at once, without retrying.
      status_ = driverStatus;
      return driverStatus == 0;
    }
    Wait(kMountRetryWaitMs);
  }
  status_ = TWL_STATUS_MOUNT_FAILED;
  return false;
}

int32_t MountJob::UnmountDrive(const char* drive, const int32_t* force) {
  if (drive == nullptr || force == nullptr) return status_ = TWL_STATUS_MISSING_ARGUMENT;
  if (!OpenDriverDevice(link())) return status_ = link().status();
  driveLetter_ = static_cast<char>(DriveIndexOf(drive) + 'A');
  uint32_t driveIndex = DriveIndexOf(drive);
  BroadcastDriveChange(DriveEvent::kRemovePending, driveIndex);
  // The request is rebuilt on each turn because the answer overwrites it. A busy drive is asked
  // again after 100 ms, eleven requests in all. Any other status, or a failed exchange, ends the
  // loop at once.
  for (uint32_t retry = 0;; ++retry) {
    UnmountRecord request{0, driveIndex, *force};
    if (!link().Send(kIoctlUnmount, request)) return status_ = TWL_STATUS_REQUEST_FAILED;
    if (request.status == TWL_STATUS_OK) {
      BroadcastDriveChange(DriveEvent::kRemoveComplete, driveIndex);
      return status_ = TWL_STATUS_OK;
    }
    if (request.status != TWL_STATUS_DRIVE_BUSY || retry == kUnmountBusyRetries)
      return status_ = request.status;
    Wait(kUnmountRetryWaitMs);
  }
}

int32_t MountJob::ListMountedDrives(void* buffer) {
  if (buffer == nullptr) return status_ = TWL_STATUS_MISSING_ARGUMENT;
  if (!OpenDriverDevice(link())) return status_ = link().status();
  // The caller's buffer is both the request and the answer; the status tells only whether the
  // exchange succeeded.
  bool sent = link().DeviceIo(kIoctlMountedDrives, buffer, kMountedDrivesBytes, buffer,
                              kMountedDrivesBytes);
  return status_ = sent ? TWL_STATUS_OK : TWL_STATUS_DRIVER_NOT_ANSWERING;
}

int32_t MountJob::KillPasswordCache() {
  // Unlike the other steps, a link that will not open gives DRIVER_NOT_ANSWERING rather than the
  // link's own status.
  if (!OpenDriverDevice(link())) return status_ = TWL_STATUS_DRIVER_NOT_ANSWERING;
  return status_ = link().DeviceIo(kIoctlKillPasswordCache, nullptr, 0, nullptr, 0)
                       ? TWL_STATUS_OK
                       : TWL_STATUS_DRIVER_NOT_ANSWERING;
}

}  // namespace vesp::driver
