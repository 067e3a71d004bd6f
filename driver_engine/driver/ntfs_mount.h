// An NTFS file system served at a drive's folder by the system's ntfs-3g, from the drive's
// raw view: started by fixed path without a shell, visible to the driver's user only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vesp::driver {

class NtfsMount {
 public:
  // Mounts the NTFS volume in rawFile at folder; nullptr when ntfs-3g is missing, refuses
  // the volume or does not mount within a few seconds.
  static std::unique_ptr<NtfsMount> Start(const std::string& rawFile, const std::string& folder,
                                          bool readOnly);
  // Unmounts by force if still mounted and waits for ntfs-3g to end.
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;

  // 0 done (ntfs-3g has written everything and ended), 7 files are open on it (only
  // without force), 1 when the system refused.
  int32_t Unmount(bool force);

 private:
  NtfsMount() = default;
  void Reap(bool force);

  std::string folder_;
  dev_t mountDevice_ = 0;
  pid_t child_ = -1;
};

}  // namespace vesp::driver
