// The exports of the speed test and the size limits.
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/speed/size_limits.h"
#include "driver_engine/speed/speed_measurement.h"

using vesp::driver::RunGuarded;

extern "C" {

// The body's status passes through; the tests expect 0 on success and 90 when a rate pointer is
// null, with rates already scaled by the processor count inside MeasureSpeed.
int32_t TWLMeasureSpeed(uint64_t* encryptRate, uint64_t* decryptRate) {
  return RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY,
                             [&] { return vesp::driver::MeasureSpeed(encryptRate, decryptRate); });
}

int32_t TWLMeasureSpeedEx(uint64_t* encryptRate, uint64_t* decryptRate, uint64_t* encryptRateFast,
                          uint64_t* decryptRateFast) {
  return RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    return vesp::driver::MeasureSpeedEx(encryptRate, decryptRate, encryptRateFast, decryptRateFast);
  });
}

// A fixed 2^31 KB, whatever the drive; 2^31 KB is the same size as the 2^41 bytes reported below.
uint64_t GetMaxVolumeSizeInKByte(void) { return vesp::driver::kMaxVolumeSizeKB; }

uint64_t GetMaxVolumeSizeInKByteEx(const char* path) {
  // 90 for a null path, and 1 when the drive cannot be examined (an empty path, a name starting
  // with a backslash); the guard's fallback value is also 1.
  return RunGuarded<uint64_t>(1, [&] { return vesp::driver::MaxVolumeSizeKBOnDrive(path); });
}

int32_t GetMaxAllowedVolumeSizeInByte(uint64_t* maxBytes) {
  // A null out-pointer gives 90 and writes nothing; otherwise 2,199,023,255,552 bytes.
  if (maxBytes == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  *maxBytes = vesp::driver::kMaxAllowedVolumeBytes;
  return TWL_STATUS_OK;
}

}  // extern "C"
