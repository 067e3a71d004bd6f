#include "driver_engine/driver/mount_service.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver_engine/driver/container_volume.h"
#include "driver_engine/driver/fat_fuse_session.h"
#include "driver_engine/driver/fuse_unmount.h"
#include "driver_engine/driver/host_target.h"
#include "driver_engine/driver/ntfs_mount.h"
#include "driver_engine/driver/raw_view_session.h"
#include "driver_engine/protocol/device_map.h"
#include "driver_engine/protocol/mounted_drives.h"
#include "driver_engine/protocol/record_path.h"
#include "platform/password_bytes.h"
#include "platform/secure_memory.h"

namespace vesp::driver {

using namespace protocol;

void NoMountService::Mount(protocol::MountRecord& record) {
  record.status = TWL_STATUS_NOT_AVAILABLE;
}

// No drive is mounted, so none can be unmounted: "not found".
void NoMountService::Unmount(protocol::UnmountRecord& record) {
  record.status = TWL_STATUS_NOT_FOUND;
}

void NoMountService::ListMounted(uint8_t* buffer) {
  std::memset(buffer, 0, protocol::kMountedDrivesBytes);
}

bool NoMountService::KillPasswordCache() { return true; }

void NoMountService::DriveView(protocol::DriveViewRecord& record) { record.status = 6; }

namespace {

constexpr int32_t kStatusBadLetter = TWL_STATUS_BAD_DRIVE_LETTER;
constexpr int32_t kStatusNotFound = TWL_STATUS_NOT_FOUND;
constexpr int32_t kStatusNoFat = TWL_STATUS_UNSUPPORTED_HEADER;
constexpr int32_t kStatusBadView = TWL_STATUS_BAD_OPTIONS;
constexpr int32_t kStatusAlreadyMounted = TWL_STATUS_ALREADY_MOUNTED;
constexpr int32_t kStatusPasswordLength = TWL_STATUS_PASSWORD_LENGTH;
constexpr int32_t kStatusGeneral = TWL_STATUS_GENERAL_FAILURE;
constexpr int kUnmountWaitMs = 3000;
constexpr int kShutdownWaitMs = 500;
constexpr int kMaxStaleLayers = 64;

}  // namespace

// At most one of session (FAT at the folder) and raw (the sectors as one file) serves the
// container at a time; ntfs (at the folder) only ever runs on top of raw.
struct FuseMountService::Drive {
  std::shared_ptr<ContainerVolume> container;
  bool readOnly = false;
  std::string folder;
  std::unique_ptr<FatFuseSession> session;
  std::unique_ptr<RawViewSession> raw;
  std::unique_ptr<NtfsMount> ntfs;
  uint8_t recordPath[kPathBytes] = {};
};

FuseMountService::FuseMountService(std::string deviceMapPath, std::optional<std::string> mountRoot)
    : deviceMapPath_(std::move(deviceMapPath)), mountRoot_(std::move(mountRoot)) {}

FuseMountService::~FuseMountService() { Shutdown(); }

void FuseMountService::Mount(MountRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    record.status = MountLocked(record);
  } catch (...) {
    record.status = TWL_STATUS_NO_MEMORY;
  }
}

void FuseMountService::MountPassed(MountRecord& record, platform::UniqueFd container) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    record.status = MountLocked(record, &container);
  } catch (...) {
    record.status = TWL_STATUS_NO_MEMORY;
  }
}

bool FuseMountService::ContainerInUse(dev_t device, ino_t inode) const {
  for (const auto& drive : drives_) {
    if (drive && drive->container->device() == device && drive->container->inode() == inode) {
      return true;
    }
  }
  for (const auto& session : draining_) {
    if (session->containerDevice() == device && session->containerInode() == inode) return true;
  }
  return false;
}

int32_t FuseMountService::MountLocked(MountRecord& record, platform::UniqueFd* passed) {
  ReapEnded();
  if (record.driveIndex >= kDriveCount) return kStatusBadLetter;
  size_t passwordLength =
      strnlen(reinterpret_cast<const char*>(record.password), sizeof record.password);
  if (passwordLength == 0 || passwordLength > platform::kMaxPasswordBytes)
    return kStatusPasswordLength;
  std::optional<std::string> path = DecodeRecordPath(record.path);
  if (!path) return kStatusNotFound;
  DeviceMap map = deviceMapPath_.empty() ? DeviceMap() : DeviceMap::Load(deviceMapPath_);
  std::optional<HostTarget> target = ResolveHostTarget(*path, map);
  if (!target) return kStatusNotFound;
  if (drives_[record.driveIndex]) return kStatusAlreadyMounted;
  // The engine's own open of the path, when it passed one, is the container.
  const bool given = passed != nullptr && passed->ok();
  struct stat container {};
  if ((given ? fstat(passed->get(), &container) : stat(target->hostPath.c_str(), &container)) != 0)
    return kStatusNotFound;
  if (ContainerInUse(container.st_dev, container.st_ino)) return kStatusAlreadyMounted;

  bool readOnly = record.option == 1;
  uint64_t offset = static_cast<uint64_t>(record.offsetHigh) << 32 | record.offsetLow;
  platform::SecretBytes password(platform::kMaxPasswordBytes + 1);
  if (!password.valid()) return TWL_STATUS_NO_MEMORY;
  std::memcpy(password.data(), record.password, passwordLength);
  int32_t status = 0;
  std::unique_ptr<ContainerVolume> volume =
      given ? ContainerVolume::OpenDescriptor(passed->Release(), offset, password.data(),
                                              passwordLength, readOnly, status)
            : ContainerVolume::Open(target->hostPath, offset, password.data(), passwordLength,
                                    readOnly, status);
  password.Reset();
  if (!volume) return status;
  // The same file under another name is still the same container.
  if (ContainerInUse(volume->device(), volume->inode())) return kStatusAlreadyMounted;

  std::optional<std::string> folder = PrepareMountFolder(record.driveIndex);
  if (!folder) return kStatusGeneral;
  auto drive = std::make_unique<Drive>();
  drive->container = std::move(volume);
  drive->readOnly = readOnly;
  drive->folder = *folder;
  drive->session = FatFuseSession::Start(drive->container, *folder, readOnly, status);
  // No FAT file system: the sectors are served as they are (for a format, or for NTFS).
  if (!drive->session && status == kStatusNoFat) status = ServeRaw(*drive, record.driveIndex, true);
  if (status != 0) {
    rmdir(folder->c_str());
    return status;
  }
  if (!RemoveUnservedFolder(*drive)) {
    StopRaw(*drive, true);
    return kStatusGeneral;
  }
  std::memcpy(drive->recordPath, record.path, kPathBytes);
  drives_[record.driveIndex] = std::move(drive);
  return TWL_STATUS_OK;
}

namespace {

// A mount still at <root>/<name> is left from a stand-in that ended without unmounting (no
// drive of this one is on the letter). Its attributes may still be cached, so the
// system's mount table says whether one is there, not a look at the path; the table
// lists resolved paths. Each round takes the top layer away; the count only bounds the
// loop. False when a layer stays.
bool DetachStaleMounts(const std::string& root, const std::string& name) {
  std::string path = root + "/" + name;
  std::string listed = path;
  if (char* real = realpath(root.c_str(), nullptr)) {
    listed = std::string(real) + "/" + name;
    free(real);
  }
  for (int layer = 0; layer < kMaxStaleLayers && MountCountAt(listed) > 0; ++layer) {
    if (SystemUnmount(path, true) != 0) return false;
  }
  return MountCountAt(listed) == 0;
}

}  // namespace

// <root>/<letter>.raw: the file the raw view covers, a regular 0600 file of ours inside
// the private runtime folder, never reached through a link. A view left behind by a
// driver that was killed is taken away first.
std::optional<std::string> FuseMountService::PrepareRawFile(uint32_t driveIndex) {
  if (!mountRoot_) return std::nullopt;
  std::string file = *mountRoot_ + "/" + static_cast<char>('A' + driveIndex) + ".raw";
  if (!DetachStaleMounts(*mountRoot_, file.substr(file.rfind('/') + 1))) return std::nullopt;
  struct stat info {};
  int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::nullopt;
  bool ours = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
              ((info.st_mode & 077) == 0 || fchmod(fd, 0600) == 0);
  close(fd);
  if (!ours) return std::nullopt;
  return file;
}

int32_t FuseMountService::ServeRaw(Drive& drive, uint32_t driveIndex, bool withFileSystem) {
  if (!drive.raw) {
    std::optional<std::string> file = PrepareRawFile(driveIndex);
    if (!file) return kStatusGeneral;
    int32_t status = 0;
    drive.raw = RawViewSession::Start(drive.container, *file, drive.readOnly, status);
    if (!drive.raw) {
      unlink(file->c_str());
      return status;
    }
  }
  // ntfs-3g is the best this system has for NTFS; when it cannot serve the volume the
  // drive still shows its raw view.
  if (withFileSystem && !drive.ntfs && HoldsNtfs(*drive.container)) {
    drive.ntfs = NtfsMount::Start(drive.raw->path(), drive.folder, drive.readOnly);
  }
  return 0;
}

int32_t FuseMountService::StopRaw(Drive& drive, bool force) {
  if (drive.ntfs) {
    if (int32_t status = drive.ntfs->Unmount(force); status != 0) return status;
    drive.ntfs.reset();
  }
  if (drive.raw) {
    if (int32_t status = drive.raw->Unmount(force); status != 0) return status;
    std::string file = drive.raw->path();
    drive.raw.reset();  // waits for the loop; pending calls are cut after a while
    unlink(file.c_str());
  }
  return 0;
}

// Takes the FAT session away. With force its files still open keep it going (draining);
// without, it must end here, as the container is used again right after.
int32_t FuseMountService::StopFat(Drive& drive, bool force) {
  if (!drive.session) return 0;
  int32_t status = drive.session->Unmount(force);
  if (status != 0) return status;
  std::unique_ptr<FatFuseSession> session = std::move(drive.session);
  if (session->WaitForEnd(kUnmountWaitMs)) {
    session.reset();
  } else if (force) {
    draining_.push_back(std::move(session));
  } else if (session->StopForExit(kShutdownWaitMs)) {
    session.reset();
  } else {
    // Something still holds it: it may still write, so the container is not used again.
    draining_.push_back(std::move(session));
    return 1;
  }
  return 0;
}

// A drive's folder exists only while a file system is served in it: a plain folder in its
// place would take what the user writes there onto the host disk unencrypted.
bool FuseMountService::RemoveUnservedFolder(const Drive& drive) {
  if (drive.session || drive.ntfs) return true;
  return rmdir(drive.folder.c_str()) == 0 || errno == ENOENT;
}

void FuseMountService::DriveView(DriveViewRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    record.status = DriveViewLocked(record);
  } catch (...) {
    record.status = 2;
  }
}

int32_t FuseMountService::DriveViewLocked(DriveViewRecord& record) {
  ReapEnded();
  std::memset(record.viewPath, 0, sizeof record.viewPath);
  if (record.driveIndex >= kDriveCount || !drives_[record.driveIndex]) return kStatusNotFound;
  Drive& drive = *drives_[record.driveIndex];
  if (record.view == kViewRaw) {
    if (drive.ntfs) {
      if (int32_t status = drive.ntfs->Unmount(false); status != 0) return status;
      drive.ntfs.reset();
    }
    if (int32_t status = StopFat(drive, false); status != 0) return status;
    if (int32_t status = ServeRaw(drive, record.driveIndex, false); status != 0) return status;
    if (!RemoveUnservedFolder(drive)) return kStatusGeneral;
    return EncodeRecordPath(drive.raw->path(), record.viewPath) ? 0 : kStatusGeneral;
  }
  if (record.view != kViewFileSystem) return kStatusBadView;
  if (drive.session || drive.ntfs) return 0;
  if (!PrepareMountFolder(record.driveIndex)) return kStatusGeneral;
  int32_t status = ServeFileSystem(drive, record.driveIndex);
  if (!RemoveUnservedFolder(drive) && status == 0) status = kStatusGeneral;
  return status;
}

int32_t FuseMountService::ServeFileSystem(Drive& drive, uint32_t driveIndex) {
  if (drive.raw && HoldsNtfs(*drive.container)) return ServeRaw(drive, driveIndex, true);
  // FAT (or nothing known) in the sectors: the raw view makes way for a FAT session; when
  // none mounts the raw view comes back.
  if (int32_t status = StopRaw(drive, false); status != 0) return status;
  int32_t status = 0;
  drive.session = FatFuseSession::Start(drive.container, drive.folder, drive.readOnly, status);
  if (drive.session) return 0;
  return ServeRaw(drive, driveIndex, true);
}

// <root>/<letter>, made (0700) inside the private runtime folder and used only when it is
// a real folder of ours, never through a link. A mount left behind by a driver that was
// killed is taken away first.
std::optional<std::string> FuseMountService::PrepareMountFolder(uint32_t driveIndex) {
  if (!mountRoot_) return std::nullopt;
  std::string folder = *mountRoot_ + "/" + static_cast<char>('A' + driveIndex);
  if (!DetachStaleMounts(*mountRoot_, folder.substr(folder.rfind('/') + 1))) return std::nullopt;
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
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
    const bool force = record.force != 0;
    int32_t status = StopRaw(*drive, force);
    if (status == TWL_STATUS_OK) status = StopFat(*drive, force);
    if (status != TWL_STATUS_OK) {
      record.status = status;
      return;
    }
    std::string folder = drive->folder;
    drive.reset();
    // A folder that stays (something was put into it while nothing was mounted there) is
    // reported: its files are on the host disk as they are.
    const bool removed = rmdir(folder.c_str()) == 0 || errno == ENOENT;
    record.status = removed ? TWL_STATUS_OK : TWL_STATUS_REQUEST_FAILED;
  } catch (...) {
    record.status = TWL_STATUS_REQUEST_FAILED;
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
    StopRaw(*drive, true);
    if (drive->session) {
      drive->session->Unmount(true);
      stopping.push_back(std::move(drive->session));
    }
    rmdir(drive->folder.c_str());
    drive.reset();
  }
  for (auto& session : stopping) {
    // A session whose files are still open is flushed and left to the process's end,
    // which cuts its connection; its mount is detached already.
    if (!session->StopForExit(kShutdownWaitMs)) (void)session.release();
  }
}

}  // namespace vesp::driver
