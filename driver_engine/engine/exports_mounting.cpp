// Mounting, unmounting, the mounted drives and the driver's password cache.
#include <memory>
#include <new>

#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/mount/mount_job.h"

using vesp::driver::MountJob;
using vesp::driver::RunGuarded;

namespace {

// One job per call; 2 when it cannot be made (noMemory for the exports that answer
// otherwise).
template <typename Body>
int32_t WithMountJob(int32_t noMemory, Body&& body) noexcept {
  // noMemory is the answer for a failed allocation and for any other exception, so every throw out
  // of a job reaches the caller as that one code.
  return RunGuarded<int32_t>(noMemory, noMemory, [&]() -> int32_t {
    // The nothrow form gives null instead of throwing, which the next line answers with noMemory
    // directly.
    std::unique_ptr<MountJob> job(new (std::nothrow) MountJob());
    if (!job) return noMemory;
    return body(*job);
  });
}

// All eight mount exports pass through here: the offset comes as two 32-bit halves passed on
// unchanged, and removable is 1 for the plain forms and 0 for the Fixed ones.
int32_t MountWith(uint32_t offsetLow, uint32_t offsetHigh, const char* drive, const char* path,
                  const int32_t* option, const int32_t* networkOption, const char* password,
                  uint32_t removable) noexcept {
  static const int32_t kNoNetworkOption = 0;
  // The non-NET forms pass nullptr and get a pointer to a static zero instead, so MountContainer
  // always has an option to read.
  if (networkOption == nullptr) networkOption = &kNoNetworkOption;
  return WithMountJob(TWL_STATUS_NO_MEMORY, [&](MountJob& job) {
    return job.MountContainer(offsetLow, offsetHigh, drive, path, option, networkOption, password,
                              removable);
  });
}

}  // namespace

extern "C" {

// Offset 0 and removable 1.
int32_t Mount(const char* drive, const char* path, const int32_t* option, const char* password) {
  return MountWith(0, 0, drive, path, option, nullptr, password, 1);
}

// Same as Mount, but with removable 0.
int32_t MountFixed(const char* drive, const char* path, const int32_t* option,
                   const char* password) {
  return MountWith(0, 0, drive, path, option, nullptr, password, 0);
}

// The offset halves go through unchanged, with removable 1.
int32_t MountWithOffset(uint32_t offsetLow, uint32_t offsetHigh, const char* drive,
                        const char* path, const int32_t* option, const char* password) {
  return MountWith(offsetLow, offsetHigh, drive, path, option, nullptr, password, 1);
}

int32_t MountWithOffsetFixed(uint32_t offsetLow, uint32_t offsetHigh, const char* drive,
                             const char* path, const int32_t* option, const char* password) {
  return MountWith(offsetLow, offsetHigh, drive, path, option, nullptr, password, 0);
}

// A NET form without its network option pointer has nothing to send: 90, as for the
// other pointers.
int32_t NETMount(const char* drive, const char* path, const int32_t* option,
                 const int32_t* networkOption, const char* password) {
  // Unlike the plain forms, which put 0 in its place, a NET form refuses a null network option
  // before any job is made.
  if (networkOption == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  return MountWith(0, 0, drive, path, option, networkOption, password, 1);
}

int32_t NETMountFixed(const char* drive, const char* path, const int32_t* option,
                      const int32_t* networkOption, const char* password) {
  if (networkOption == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  return MountWith(0, 0, drive, path, option, networkOption, password, 0);
}

int32_t NETMountWithOffset(uint32_t offsetLow, uint32_t offsetHigh, const char* drive,
                           const char* path, const int32_t* option, const int32_t* networkOption,
                           const char* password) {
  if (networkOption == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  return MountWith(offsetLow, offsetHigh, drive, path, option, networkOption, password, 1);
}

int32_t NETMountWithOffsetFixed(uint32_t offsetLow, uint32_t offsetHigh, const char* drive,
                                const char* path, const int32_t* option,
                                const int32_t* networkOption, const char* password) {
  if (networkOption == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  return MountWith(offsetLow, offsetHigh, drive, path, option, networkOption, password, 0);
}

// drive and force go unchanged to UnmountDrive on a fresh job.
int32_t UnMount(const char* drive, const int32_t* force) {
  return WithMountJob(TWL_STATUS_NO_MEMORY,
                      [&](MountJob& job) { return job.UnmountDrive(drive, force); });
}

// Behaves exactly as UnMount.
int32_t UnMountEx(const char* drive, const int32_t* force) { return UnMount(drive, force); }

int32_t GetMountedDrives(void* mountedDrivesBuffer) {
  // The buffer goes on unchanged to ListMountedDrives, since its size is not known here.
  return WithMountJob(TWL_STATUS_NO_MEMORY,
                      [&](MountJob& job) { return job.ListMountedDrives(mountedDrivesBuffer); });
}

int32_t KillDriverPasswordCache(void) {
  // Here the one code for a job that cannot be made and for any exception is
  // TWL_STATUS_MISSING_ARGUMENT, not TWL_STATUS_NO_MEMORY.
  return WithMountJob(TWL_STATUS_MISSING_ARGUMENT,
                      [](MountJob& job) { return job.KillPasswordCache(); });
}

}  // extern "C"
