// What the driver does with mount, unmount, list and password-cache requests. The
// stand-in answers them through this interface so that a service which serves mounted
// containers (through FUSE) can take its place without touching the request handling.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver_engine/protocol/driver_protocol.h"
#include "platform/unique_fd.h"

namespace vesp::driver {

class ContainerVolume;
class FatFuseSession;

class MountService {
 public:
  virtual ~MountService() = default;
  // Fills record.status: 0 mounted, else the failure status for the caller.
  virtual void Mount(protocol::MountRecord& record) = 0;
  // The same for the container file the engine opened and passed along (the record's
  // path is not walked again). A service that serves no mounts answers as Mount does.
  virtual void MountPassed(protocol::MountRecord& record, platform::UniqueFd container) {
    container.Close();
    Mount(record);
  }
  // Fills record.status: 0 unmounted, 7 busy, else a failure.
  virtual void Unmount(protocol::UnmountRecord& record) = 0;
  // Fills the caller's buffer of kMountedDrivesBytes bytes.
  virtual void ListMounted(uint8_t* buffer) = 0;
  // True when the cached passwords were dropped.
  virtual bool KillPasswordCache() = 0;
  // Fills record.status (and the raw view's path): what the mounted drive shows.
  virtual void DriveView(protocol::DriveViewRecord& record) = 0;
};

// Serves no mounts: every mount is refused with 5000 (not available), no drive is mounted.
class NoMountService final : public MountService {
 public:
  void Mount(protocol::MountRecord& record) override;
  void Unmount(protocol::UnmountRecord& record) override;
  void ListMounted(uint8_t* buffer) override;
  bool KillPasswordCache() override;
  void DriveView(protocol::DriveViewRecord& record) override;
};

// Mounts containers as folders: drive letter L at <runtime folder>/L, one FUSE session
// each, served with the FAT layer of the driverless engine. A container without a FAT
// file system is served as its raw view instead: its decrypted sectors as the one file
// <runtime folder>/L.raw; when those hold NTFS, ntfs-3g serves it at the folder. The raw
// view of a FAT drive is asked for (DriveView) before a format and replaces its folder
// until the file system is asked for again.
//
// Statuses of a mount: 0; 5 a drive index outside A to Z; 53 no password or one over
// 100 bytes; 6 the container is not there; 32 the letter is taken or the container is
// mounted already; 55 another process holds the container; 3, 4, 40 and 2 from opening
// it; -99 when the mount folder cannot be made or FUSE refuses. The option value 1
// mounts read-only. A forced unmount detaches the folder at once; files still open keep
// the volume until they are closed.
class FuseMountService final : public MountService {
 public:
  FuseMountService(std::string deviceMapPath, std::optional<std::string> mountRoot);
  // Stops every mount (Shutdown).
  ~FuseMountService() override;
  FuseMountService(const FuseMountService&) = delete;
  FuseMountService& operator=(const FuseMountService&) = delete;

  void Mount(protocol::MountRecord& record) override;
  void MountPassed(protocol::MountRecord& record, platform::UniqueFd container) override;
  void Unmount(protocol::UnmountRecord& record) override;
  void ListMounted(uint8_t* buffer) override;
  // The stand-in keeps no password past the mount request that carried it.
  bool KillPasswordCache() override { return true; }
  // 0 with the path; 6 the drive is not mounted here; 7 files are open on its folder (or
  // on the raw view when the file system is asked for); 93 an unknown view; -99 when the
  // view cannot be served.
  void DriveView(protocol::DriveViewRecord& record) override;

  // Unmounts every drive (forced) and ends the sessions; for the driver's own end.
  void Shutdown();

 private:
  struct Drive;
  int32_t MountLocked(protocol::MountRecord& record, platform::UniqueFd* passed = nullptr);
  int32_t DriveViewLocked(protocol::DriveViewRecord& record);
  std::optional<std::string> PrepareMountFolder(uint32_t driveIndex);
  std::optional<std::string> PrepareRawFile(uint32_t driveIndex);
  // The raw view of the drive, with NTFS at its folder when the sectors hold it.
  int32_t ServeRaw(Drive& drive, uint32_t driveIndex, bool withFileSystem);
  // The file system the sectors now hold at the drive's folder (which exists), or the raw
  // view again when there is none.
  int32_t ServeFileSystem(Drive& drive, uint32_t driveIndex);
  bool RemoveUnservedFolder(const Drive& drive);
  int32_t StopRaw(Drive& drive, bool force);
  int32_t StopFat(Drive& drive, bool force);
  void ReapEnded();
  bool ContainerInUse(dev_t device, ino_t inode) const;

  std::string deviceMapPath_;
  std::optional<std::string> mountRoot_;
  std::mutex lock_;
  std::array<std::unique_ptr<Drive>, 26> drives_;
  // Sessions unmounted by force whose files are still open.
  std::vector<std::unique_ptr<FatFuseSession>> draining_;
};

}  // namespace vesp::driver
