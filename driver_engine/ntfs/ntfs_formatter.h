// NtfsFormatter: one NTFS format of a mounted drive (one TWLFormatDriveNTFS call). The
// driver serves the drive's decrypted sectors as one file, mkntfs formats that file, and
// what mkntfs prints becomes the caller's progress callbacks; the driver then serves the
// new file system at the drive's folder.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/ntfs/mkntfs_output.h"

namespace vesp::ntfs {

inline constexpr int32_t kStatusFormatRoutineMissing = 141;
inline constexpr int32_t kStatusFormatFailed = 142;

// The kinds of the callback during a format.
enum FormatKind : int32_t {
  kKindStart = 1,
  kKindStructureBegun = 3,
  kKindStructureDone = 4,
  kKindProgressBegun = 5,
  kKindFinished = 6,
  kKindStructureStep = 7,
  kKindPercent = 8,
};

class NtfsFormatter {
 public:
  NtfsFormatter(VolumeProgressCallback callback, const uint32_t (&passThrough)[6]);
  ~NtfsFormatter();
  NtfsFormatter(const NtfsFormatter&) = delete;
  NtfsFormatter& operator=(const NtfsFormatter&) = delete;

  // The whole format of the drive named by drive's first letter: the status.
  int32_t Format(const char* drive, bool quick);

  // One notification of the format routine; true to go on.
  bool OnCommand(FormatCommand command, int32_t value);
  int32_t status() const { return status_; }

 private:
  int32_t Report(int32_t value, int32_t kind);
  void RunMkntfs(int program, const char* viewPath, bool quick);

  VolumeProgressCallback callback_;
  uint32_t pass_[6];
  int32_t status_ = 0;
  uint32_t counter_ = 0;
};

}  // namespace vesp::ntfs
