#include "driver_engine/driver/mount_service.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string.h>

#include "driver_engine/driver/container_volume.h"
#include "driver_engine/driver/fat_fuse_session.h"
#include "driver_engine/driver/host_target.h"
#include "driver_engine/protocol/device_map.h"
#include "driver_engine/protocol/mounted_drives.h"
#include "driver_engine/protocol/record_path.h"
#include "platform/password_bytes.h"
#include "platform/secure_memory.h"

namespace vesp::driver {

using namespace protocol;

void NoMountService::Mount(protocol::MountRecord& record) { record.status = 5000; }

// No drive is mounted, so none can be unmounted: "not found".
void NoMountService::Unmount(protocol::UnmountRecord& record) { record.status = 6; }

void NoMountService::ListMounted(uint8_t* buffer) {
  std::memset(buffer, 0, protocol::kMountedDrivesBytes);
}

bool NoMountService::KillPasswordCache() { return true; }

namespace {

constexpr int32_t kStatusBadLetter = 5;
constexpr int32_t kStatusNotFound = 6;
constexpr int32_t kStatusAlreadyMounted = 32;
constexpr int32_t kStatusPasswordLength = 53;
constexpr int32_t kStatusGeneral = -99;
constexpr int kUnmountWaitMs = 3000;
constexpr int kShutdownWaitMs = 500;

}  // namespace

struct FuseMountService::Drive {
  std::unique_ptr<FatFuseSession> session;
  uint8_t recordPath[kPathBytes] = {};
};

FuseMountService::FuseMountService(std::string deviceMapPath,
                                   std::optional<std::string> mountRoot)
    : deviceMapPath_(std::move(deviceMapPath)), mountRoot_(std::move(mountRoot)) {}

FuseMountService::~FuseMountService() { Shutdown(); }

void FuseMountService::Mount(MountRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    record.status = MountLocked(record);
  } catch (...) {
    record.status = 2;
  }
}

bool FuseMountService::ContainerInUse(dev_t device, ino_t inode) const {
  for (const auto& drive : drives_) {
    if (drive && drive->session->containerDevice() == device &&
        drive->session->containerInode() == inode) {
      return true;
    }
  }
  for (const auto& session : draining_) {
    if (session->containerDevice() == device && session->containerInode() == inode) return true;
  }
  return false;
}

int32_t FuseMountService::MountLocked(MountRecord& record) {
  ReapEnded();
  if (record.driveIndex >= kDriveCount) return kStatusBadLetter;
  size_t passwordLength = strnlen(reinterpret_cast<const char*>(record.password), sizeof record.password);
  if (passwordLength == 0 || passwordLength > platform::kMaxPasswordBytes) return kStatusPasswordLength;
  std::optional<std::string> path = DecodeRecordPath(record.path);
  if (!path) return kStatusNotFound;
  DeviceMap map = deviceMapPath_.empty() ? DeviceMap() : DeviceMap::Load(deviceMapPath_);
  std::optional<HostTarget> target = ResolveHostTarget(*path, map);
  if (!target) return kStatusNotFound;
  if (drives_[record.driveIndex]) return kStatusAlreadyMounted;
  struct stat container {};
  if (stat(target->hostPath.c_str(), &container) != 0) return kStatusNotFound;
  if (ContainerInUse(container.st_dev, container.st_ino)) return kStatusAlreadyMounted;

  bool readOnly = record.option == 1;
  uint64_t offset = static_cast<uint64_t>(record.offsetHigh) << 32 | record.offsetLow;
  platform::SecretBytes password(platform::kMaxPasswordBytes + 1);
  if (!password.valid()) return 2;
  std::memcpy(password.data(), record.password, passwordLength);
  int32_t status = 0;
  std::unique_ptr<ContainerVolume> volume =
      ContainerVolume::Open(target->hostPath, offset, password.data(), passwordLength, readOnly, status);
  password.Reset();
  if (!volume) return status;
  // The same file under another name is still the same container.
  if (ContainerInUse(volume->device(), volume->inode())) return kStatusAlreadyMounted;

  std::optional<std::string> folder = PrepareMountFolder(record.driveIndex);
  if (!folder) return kStatusGeneral;
  auto drive = std::make_unique<Drive>();
  drive->session = FatFuseSession::Start(std::move(volume), *folder, readOnly, status);
  if (!drive->session) {
    rmdir(folder->c_str());
    return status;
  }
  std::memcpy(drive->recordPath, record.path, kPathBytes);
  drives_[record.driveIndex] = std::move(drive);
  return 0;
}

// <root>/<letter>, made (0700) inside the private runtime folder and used only when it is
// a real folder of ours, never through a link. A mount left behind by a driver that was
// killed is taken away first.
std::optional<std::string> FuseMountService::PrepareMountFolder(uint32_t driveIndex) {
  if (!mountRoot_) return std::nullopt;
  std::string folder = *mountRoot_ + "/" + static_cast<char>('A' + driveIndex);
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOTCONN) {
      umount2(folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    } else if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::nullopt;
    }
    if (lstat(folder.c_str(), &info) != 0) return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return std::nullopt;
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

void FuseMountService::Unmount(UnmountRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    ReapEnded();
    if (record.driveIndex >= kDriveCount || !drives_[record.driveIndex]) {
      record.status = kStatusNotFound;
      return;
    }
    std::unique_ptr<Drive>& drive = drives_[record.driveIndex];
    int32_t status = drive->session->Unmount(record.force != 0);
    if (status != 0) {
      record.status = status;
      return;
    }
    std::string folder = drive->session->mountPoint();
    std::unique_ptr<FatFuseSession> session = std::move(drive->session);
    drive.reset();
    if (session->WaitForEnd(kUnmountWaitMs)) {
      session.reset();
    } else {
      draining_.push_back(std::move(session));
    }
    rmdir(folder.c_str());
    record.status = 0;
  } catch (...) {
    record.status = 1;
  }
}

void FuseMountService::ListMounted(uint8_t* buffer) {
  std::lock_guard<std::mutex> guard(lock_);
  MountedDrivesList list{};
  for (uint32_t i = 0; i < kDriveCount; ++i) {
    if (!drives_[i]) continue;
    list.mountedMask |= 1u << i;
    std::memcpy(list.containerPath[i], drives_[i]->recordPath, kPathBytes);
  }
  std::memcpy(buffer, &list, sizeof list);
}

void FuseMountService::ReapEnded() {
  std::erase_if(draining_, [](const std::unique_ptr<FatFuseSession>& s) { return s->Ended(); });
}

void FuseMountService::Shutdown() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::unique_ptr<FatFuseSession>> stopping = std::move(draining_);
  draining_.clear();
  for (auto& drive : drives_) {
    if (!drive) continue;
    std::string folder = drive->session->mountPoint();
    drive->session->Unmount(true);
    rmdir(folder.c_str());
    stopping.push_back(std::move(drive->session));
    drive.reset();
  }
  for (auto& session : stopping) {
    // A session whose files are still open is flushed and left to the process's end,
    // which cuts its connection; its mount is detached already.
    if (!session->StopForExit(kShutdownWaitMs)) (void)session.release();
  }
}

}  // namespace vesp::driver
