// The NTFS exports of util.so: formatting a mounted drive, and the three chains of
// creation, mount, format and unmount.
#include <initializer_list>
#include <memory>
#include <new>

#include "driver_engine/create/creation_run.h"
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/ntfs/elevation.h"
#include "driver_engine/ntfs/ntfs_formatter.h"
#include "driver_engine/operation/progress.h"
#include "driver_engine/system/file_system_kind.h"

namespace {

using vesp::creation::CreationRequest;
using vesp::creation::ProgressSink;

constexpr int kFormatAttempts = 5;

struct PassThrough {
  uint32_t values[6];
};

ProgressSink SinkFor(VolumeProgressCallback callback, const PassThrough& pass) {
  const uint32_t* v = pass.values;
  return vesp::driver::SinkOf(callback, v[0], v[1], v[2], v[3], v[4], v[5]);
}

// What every chain checks first, in this order: createOnly, the rights a format needs
// (only when a format follows), then the chain's other pointers.
int32_t CheckChainStart(const int32_t* createOnly, std::initializer_list<const void*> required) {
  if (createOnly == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  if (*createOnly <= 0 && vesp::ntfs::IsElevationNeeded()) return TWL_STATUS_ELEVATION_NEEDED;
  for (const void* pointer : required) {
    if (pointer == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  }
  return TWL_STATUS_OK;
}

int32_t FormatDrive(const char* drive, const int32_t* fullFormat, VolumeProgressCallback callback,
                    const PassThrough& pass) {
  if (drive == nullptr || fullFormat == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  if (vesp::ntfs::IsElevationNeeded()) return TWL_STATUS_ADMIN_REQUIRED;
  const bool quick = *fullFormat <= 0;
  return vesp::driver::RunGuarded<int32_t>(
      vesp::ntfs::kStatusFormatFailed, TWL_STATUS_NO_MEMORY, [&] {
        std::unique_ptr<vesp::ntfs::NtfsFormatter> formatter(
            new (std::nothrow) vesp::ntfs::NtfsFormatter(callback, pass.values));
        if (!formatter) return static_cast<int32_t>(TWL_STATUS_NO_MEMORY);
        return formatter->Format(drive, quick);
      });
}

// Mount, format (up to five tries; missing rights are not retried), then unmount unless
// the drive is to stay.
int32_t MountAndFormat(const char* drive, const char* path, const char* password,
                       const int32_t* fullFormat, bool keepMounted, VolumeProgressCallback callback,
                       const PassThrough& pass) {
  const int32_t plainMount = 0;
  const int32_t mounted = MountFixed(drive, path, &plainMount, password);
  if (mounted != 0) return mounted;
  int32_t status = 0;
  for (int attempt = 0; attempt < kFormatAttempts; ++attempt) {
    status = FormatDrive(drive, fullFormat, callback, pass);
    if (status == 0) {
      if (keepMounted) return 0;
      const int32_t force = 1;
      return UnMount(drive, &force);
    }
    if (status == TWL_STATUS_ADMIN_REQUIRED) break;
  }
  const int32_t noForce = 0;
  (void)UnMount(drive, &noForce);
  return status;
}

}  // namespace

extern "C" {

TWL_API int32_t TWLFormatDriveNTFS(const char* drive, const int32_t* fullFormat,
                                   VolumeProgressCallback callback, TWL_PASS6) {
  return FormatDrive(drive, fullFormat, callback,
                     PassThrough{{pass1, pass2, pass3, pass4, pass5, pass6}});
}

TWL_API int32_t CreateNewVolumeEx(const char* path, const char* password, const char* drive,
                                  const uint64_t* sizeKB, VolumeProgressCallback callback,
                                  int32_t cipher, TWL_PASS6, const int32_t* createOnly,
                                  const int32_t* fullFormat, const int32_t* quick,
                                  const int32_t* keepMounted, const int32_t* expandable) {
  return vesp::driver::RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    const int32_t start =
        CheckChainStart(createOnly, {sizeKB, fullFormat, quick, keepMounted, expandable});
    if (start != TWL_STATUS_OK) return start;
    const bool onlyCreate = *createOnly > 0;
    const PassThrough pass{{pass1, pass2, pass3, pass4, pass5, pass6}};
    const bool stay = *keepMounted > 0;
    CreationRequest request;
    request.path = path;
    request.password = password;
    request.cipher = cipher;
    request.sizeKB = *sizeKB;
    request.quick = *quick > 0;
    request.noFileSystem = !onlyCreate;  // a volume that is to be formatted gets no FAT
    request.progress = SinkFor(callback, pass);
    if (request.quick) {
      if (path == nullptr) return static_cast<int32_t>(TWL_STATUS_MISSING_ARGUMENT);
      request.expandable = *expandable > 0;
      if (request.expandable && vesp::driver::DriveSupportsSparseFiles(path) != 0) {
        return static_cast<int32_t>(TWL_STATUS_NOT_EXPANDABLE);
      }
    }
    const int32_t created = vesp::creation::RunNewVolumeCreation(request);
    if (onlyCreate || created != 0) return created;
    return MountAndFormat(drive, path, password, fullFormat, stay, callback, pass);
  });
}

TWL_API int32_t CreateNewRawDeviceEx(const char* devicePath, const char* password,
                                     const char* drive, VolumeProgressCallback callback,
                                     int32_t cipher, TWL_PASS6, const int32_t* createOnly,
                                     const int32_t* fullFormat, const int32_t* quick,
                                     const int32_t* keepMounted) {
  return vesp::driver::RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    const int32_t start = CheckChainStart(createOnly, {fullFormat, quick, keepMounted});
    if (start != TWL_STATUS_OK) return start;
    const bool onlyCreate = *createOnly > 0;
    const PassThrough pass{{pass1, pass2, pass3, pass4, pass5, pass6}};
    const bool stay = *keepMounted > 0;
    // A partition receives its FAT first; the format replaces it.
    CreationRequest request;
    request.path = devicePath;
    request.password = password;
    request.cipher = cipher;
    request.quick = *quick > 0;
    request.progress = SinkFor(callback, pass);
    const int32_t created = vesp::creation::RunNewVolumeCreation(request);
    if (onlyCreate || created != 0) return created;
    return MountAndFormat(drive, devicePath, password, fullFormat, stay, callback, pass);
  });
}

TWL_API int32_t CreateHiddenVolumeWithOffsetEx(const char* path, const char* password,
                                               const char* hiddenPassword, const char* drive,
                                               const uint64_t* hiddenSizeKB,
                                               VolumeProgressCallback callback, TWL_PASS6,
                                               uint32_t offsetLow, uint32_t offsetHigh,
                                               const int32_t* createOnly, const int32_t* fullFormat,
                                               const int32_t* keepMounted) {
  return vesp::driver::RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    const int32_t start = CheckChainStart(createOnly, {hiddenSizeKB, fullFormat, keepMounted});
    if (start != TWL_STATUS_OK) return start;
    const bool onlyCreate = *createOnly > 0;
    const PassThrough pass{{pass1, pass2, pass3, pass4, pass5, pass6}};
    const bool stay = *keepMounted > 0;
    // The hidden volume is written as FAT first; the format replaces it.
    CreationRequest request;
    request.path = path;
    request.password = password;
    request.hiddenPassword = hiddenPassword;
    request.cipher = TWL_CIPHER_AES256;  // the existing header names the real one
    request.containerOffset = (uint64_t{offsetHigh} << 32) | offsetLow;
    request.hiddenSizeKB = *hiddenSizeKB;
    request.quick = true;
    request.progress = SinkFor(callback, pass);
    const int32_t created = vesp::creation::RunHiddenVolumeCreation(request);
    if (onlyCreate || created != 0) return created;
    return MountAndFormat(drive, path, hiddenPassword, fullFormat, stay, callback, pass);
  });
}

}  // extern "C"
