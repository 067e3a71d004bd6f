// One mounted drive's decrypted sectors served as one file through FUSE: what a format
// program writes there is encrypted into the container with its sector mode, what it
// reads is decrypted. Only the driver's own user can open it (no allow_other); the
// session serves it by itself, one call at a time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "driver_engine/driver/container_volume.h"

struct fuse;

namespace vesp::driver {

class RawViewSession {
 public:
  // Serves the source at filePath (an existing regular file of the driver's, which the
  // mount covers). nullptr with status -99 when FUSE refuses.
  static std::unique_ptr<RawViewSession> Start(std::shared_ptr<ContainerVolume> source,
                                               const std::string& filePath, bool readOnly,
                                               int32_t& status);
  // Ends the session (lazily when it is still mounted) and waits for its loop.
  ~RawViewSession();
  RawViewSession(const RawViewSession&) = delete;
  RawViewSession& operator=(const RawViewSession&) = delete;

  const std::string& path() const { return path_; }
  // 0 done, 7 the file is still open (only without force), 1 when the system refused.
  int32_t Unmount(bool force);
  bool WaitForEnd(int timeoutMs);

  struct Impl;

 private:
  RawViewSession() = default;

  std::unique_ptr<Impl> impl_;
  std::string path_;
  dev_t mountDevice_ = 0;
  fuse* fuse_ = nullptr;
  std::thread loop_;
  bool unmounted_ = false;
};

// True when the volume's first sector is an NTFS boot sector.
bool HoldsNtfs(ContainerVolume& volume);

}  // namespace vesp::driver
