// One mounted drive: the container's FAT volume served through FUSE at the drive's mount
// folder, by a session loop of its own on one thread. Every file-system call takes the
// volume's one lock, so the FAT layer sees one caller at a time; the kernel caches
// attributes and pages, as nobody but this session changes the volume while it is
// mounted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver_engine/driver/container_volume.h"

struct fuse;

namespace VespRawDetail {
class FatVolume;
}

namespace vesp::driver {

class FatFuseSession {
 public:
  // Mounts the volume on the source at mountPoint (an existing empty folder) and starts
  // serving it. nullptr when the FAT volume does not mount (status 4) or FUSE refuses
  // (status -99). The session keeps the source until it ends.
  static std::unique_ptr<FatFuseSession> Start(std::shared_ptr<ContainerVolume> source,
                                               const std::string& mountPoint, bool readOnly,
                                               int32_t& status);
  // Ends the session (lazily when it is still mounted) and waits for its loop.
  ~FatFuseSession();
  FatFuseSession(const FatFuseSession&) = delete;
  FatFuseSession& operator=(const FatFuseSession&) = delete;

  const std::string& mountPoint() const { return mountPoint_; }
  dev_t containerDevice() const { return containerDevice_; }
  ino_t containerInode() const { return containerInode_; }

  // Takes the mount away from the folder: 0 done, 7 files are still open on it (only
  // without force), 1 when the system refused. With force the mount is detached at once
  // and the files still open keep working until they are closed.
  int32_t Unmount(bool force);
  // True once the loop has ended (nothing references the mount any more).
  bool Ended() const { return ended_.load(); }
  // Waits up to timeoutMs for the loop to end; true when it did.
  bool WaitForEnd(int timeoutMs);
  // Writes every open file's size and the free-space counters and syncs the container;
  // for a stop that cannot wait for the files to be closed.
  void FlushAll();
  // Cuts the connection to the kernel (where the system's fuse control folder is
  // mounted): calls still pending on the mount fail.
  void Abort();
  // For the driver's own end: detaches the mount and waits up to waitMs for the files on
  // it to be closed. False when some are still open: everything is flushed then, and the
  // caller must let the session go with the process (whose end cuts the connection)
  // instead of destroying it.
  bool StopForExit(int waitMs);

  // The file-system operations reach the session through this.
  struct Impl;

 private:
  FatFuseSession() = default;
  void Loop();

  std::unique_ptr<Impl> impl_;
  std::string mountPoint_;
  dev_t containerDevice_ = 0;
  ino_t containerInode_ = 0;
  dev_t mountDevice_ = 0;  // the mount's own device number (its connection)
  fuse* fuse_ = nullptr;
  std::thread loop_;
  std::atomic<bool> ended_{false};
  bool unmounted_ = false;
};

}  // namespace vesp::driver
