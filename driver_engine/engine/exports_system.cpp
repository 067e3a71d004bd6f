// System queries and the processor-AES switch.
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/system/engine_flags.h"
#include "driver_engine/system/system_queries.h"

using vesp::driver::RunGuarded;

namespace {

// Size, removable and letter are copied out whatever the status, but partitionType only on status
// 0, so after a failure it keeps the caller's value; the status is returned unchanged.
int32_t AnswerResolved(int32_t status, const vesp::driver::ResolvedDevice& device, uint64_t* size,
                       int32_t* removable, char* letter, uint8_t* partitionType) {
  *size = device.size;
  *removable = device.removable;
  *letter = device.letter;
  if (status == 0) *partitionType = device.partitionType;
  return status;
}

}  // namespace

extern "C" {

int32_t IsSystemSupported(void) {
  // With the one-code form, a failed allocation also answers -1.
  return RunGuarded<int32_t>(-1, [] { return vesp::driver::SystemSupportLevel(); });
}

int32_t CurrentUserIsAdmin(void) {
  // Any exception answers TWL_STATUS_GENERAL_FAILURE.
  return RunGuarded<int32_t>(TWL_STATUS_GENERAL_FAILURE,
                             [] { return vesp::driver::IsUserAdmin(); });
}

int32_t GetDriverVersion(void) {
  // Any exception answers 0 as the version.
  return RunGuarded<int32_t>(0, [] { return vesp::driver::QueryDriverVersion(); });
}

int32_t GetDriverStatus(void) {
  // Any exception, allocation or other, answers TWL_STATUS_NO_MEMORY.
  return RunGuarded<int32_t>(TWL_STATUS_NO_MEMORY,
                             [] { return vesp::driver::QueryDriverStatus(); });
}

int32_t GetNumProcessors(void) {
  // Any exception answers 0 processors.
  return RunGuarded<int32_t>(0, [] { return vesp::driver::QueryProcessorCount(); });
}

int32_t TWLIsDevicePresent(const char* path) {
  // Any exception answers 0, the same as a device that is not present.
  return RunGuarded<int32_t>(0, [&] { return vesp::driver::QueryDevicePresent(path); });
}

int32_t TWLResolveSymlink(int32_t diskNumber, int32_t partitionNumber, uint64_t* size,
                          int32_t* removable, char* letter, uint8_t* partitionType) {
  return RunGuarded<int32_t>(TWL_STATUS_NO_MEMORY, TWL_STATUS_NO_MEMORY, [&]() -> int32_t {
    // All four out-pointers are checked first, since AnswerResolved writes three of them whatever
    // the status.
    if (size == nullptr || removable == nullptr || letter == nullptr || partitionType == nullptr) {
      return TWL_STATUS_MISSING_ARGUMENT;
    }
    vesp::driver::ResolvedDevice device;
    // The signed numbers are cast to uint32_t, so -1 reaches ResolvePartitionSymlink as
    // 4294967295.
    int32_t status = vesp::driver::ResolvePartitionSymlink(
        static_cast<uint32_t>(diskNumber), static_cast<uint32_t>(partitionNumber), device);
    return AnswerResolved(status, device, size, removable, letter, partitionType);
  });
}

int32_t TWLResolveSymlinkVista(int32_t volumeNumber, uint64_t* size, int32_t* removable,
                               char* letter, uint8_t* partitionType) {
  return RunGuarded<int32_t>(TWL_STATUS_NO_MEMORY, TWL_STATUS_NO_MEMORY, [&]() -> int32_t {
    if (size == nullptr || removable == nullptr || letter == nullptr || partitionType == nullptr) {
      return TWL_STATUS_MISSING_ARGUMENT;
    }
    vesp::driver::ResolvedDevice device;
    // The same cast applies here: volume -1 arrives as 4294967295.
    int32_t status =
        vesp::driver::ResolveVolumeSymlink(static_cast<uint32_t>(volumeNumber), device);
    return AnswerResolved(status, device, size, removable, letter, partitionType);
  });
}

int32_t TWLIsAesNiHardwarePresent(void) {
  // Any exception answers 0, the same as no hardware support.
  return RunGuarded<int32_t>(0, [] { return vesp::driver::AesNiHardwarePresent(); });
}

int32_t TWLIsAesNiEnabled(void) {
  // Any exception answers 0.
  return RunGuarded<int32_t>(0, [] { return vesp::driver::AesNiEnabled(); });
}

int32_t TWLEnDisableNiSupport(int32_t enable) {
  // enable goes unchanged to EnableOrDisableAesNi; any exception answers
  // TWL_STATUS_GENERAL_FAILURE.
  return RunGuarded<int32_t>(TWL_STATUS_GENERAL_FAILURE,
                             [&] { return vesp::driver::EnableOrDisableAesNi(enable); });
}

}  // extern "C"
