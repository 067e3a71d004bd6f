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

// This is how many times MountAndFormat calls FormatDrive before it gives up.
constexpr int kFormatAttempts = 5;

// These are the caller's six values, carried unchanged to every progress callback.
struct PassThrough {
  uint32_t values[6];
};

// Builds the creation's progress sink from the caller's callback and the six values, so the
// creation reports through the same callback as the format.
ProgressSink SinkFor(VolumeProgressCallback callback, const PassThrough& pass) {
  const uint32_t* v = pass.values;
  return vesp::driver::SinkOf(callback, v[0], v[1], v[2], v[3], v[4], v[5]);
}

// What every chain checks first, in this order: createOnly, the rights a format needs
// (only when a format follows), then the chain's other pointers.
int32_t CheckChainStart(const int32_t* createOnly, std::initializer_list<const void*> required) {
  // createOnly is checked before anything else, because the rights check below depends on whether
  // a format follows.
  if (createOnly == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  // Rights are required only when a format follows, that is, when *createOnly is 0 or negative.
  if (*createOnly <= 0 && vesp::ntfs::IsElevationNeeded()) return TWL_STATUS_ELEVATION_NEEDED;
  // Only pointers named in `required` are checked here. For example, CreateNewVolumeEx checks its
  // path later, and only on its quick path.
  for (const void* pointer : required) {
    if (pointer == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  }
  return TWL_STATUS_OK;
}

int32_t FormatDrive(const char* drive, const int32_t* fullFormat, VolumeProgressCallback callback,
                    const PassThrough& pass) {
  // Missing pointers are reported before rights are checked. Missing rights give
  // TWL_STATUS_ADMIN_REQUIRED here, not the ELEVATION_NEEDED of the chains, and MountAndFormat
  // stops retrying on that status.
  if (drive == nullptr || fullFormat == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  if (vesp::ntfs::IsElevationNeeded()) return TWL_STATUS_ADMIN_REQUIRED;
  // Any value of 0 or below means a quick format. Only a positive *fullFormat asks for the full
  // one.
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
  // The mount is a plain one (0). Its failure status goes back to the caller as is, with no format
  // and no unmount.
  const int32_t mounted = MountFixed(drive, path, &plainMount, password);
  if (mounted != 0) return mounted;
  int32_t status = 0;
  // Every attempt runs the whole of FormatDrive again, including its pointer and rights checks.
  for (int attempt = 0; attempt < kFormatAttempts; ++attempt) {
    status = FormatDrive(drive, fullFormat, callback, pass);
    if (status == 0) {
      // On success, a kept drive returns 0 at once. Otherwise the forced unmount's status becomes
      // the chain's result.
      if (keepMounted) return 0;
      const int32_t force = 1;
      return UnMount(drive, &force);
    }
    // Missing rights stay missing, so retrying would only repeat the same answer.
    if (status == TWL_STATUS_ADMIN_REQUIRED) break;
  }
  // After the last failure the drive is unmounted without force and that result is ignored, so the
  // caller sees the last format status. For example, five tries each stopped by the sink give five
  // stopped formats and one final unmount.
  const int32_t noForce = 0;
  (void)UnMount(drive, &noForce);
  return status;
}

// What the three chains share around their own creation step: the first checks, the
// progress sink, then mount and format unless only the container was asked for.
// `create` fills in the rest of the request and runs the creation.
template <typename Create>
int32_t RunChain(const int32_t* createOnly, std::initializer_list<const void*> required,
                 const char* drive, const char* path, const char* formatPassword,
                 const int32_t* fullFormat, const int32_t* keepMounted,
                 VolumeProgressCallback callback, const PassThrough& pass, Create create) {
  // The checks, the creation and the mount and format all run inside one RunGuarded call, with
  // TWL_STATUS_REQUEST_FAILED and TWL_STATUS_NO_MEMORY passed to it.
  return vesp::driver::RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    const int32_t start = CheckChainStart(createOnly, required);
    if (start != TWL_STATUS_OK) return start;
    CreationRequest request;
    request.progress = SinkFor(callback, pass);
    const int32_t created = create(request);
    // Dereferencing createOnly is safe here, since CheckChainStart already rejected a null one.
    // With createOnly positive, the creation's status is returned even when it is 0, and nothing
    // is mounted.
    if (*createOnly > 0 || created != 0) return created;
    return MountAndFormat(drive, path, formatPassword, fullFormat, *keepMounted > 0, callback,
                          pass);
  });
}

}  // namespace

extern "C" {

// TWL_PASS6 declares the parameters pass1 to pass6 that are packed below.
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
  const PassThrough pass{{pass1, pass2, pass3, pass4, pass5, pass6}};
  // keepMounted and fullFormat are in `required` because RunChain dereferences them after the
  // creation, and `quick` and `expandable` because the lambda does.
  return RunChain(createOnly, {sizeKB, fullFormat, quick, keepMounted, expandable}, drive, path,
                  password, fullFormat, keepMounted, callback, pass,
                  [&](CreationRequest& request) -> int32_t {
                    request.path = path;
                    request.password = password;
                    request.cipher = cipher;
                    request.sizeKB = *sizeKB;
                    request.quick = *quick > 0;
                    // A volume that is to be formatted gets no FAT.
                    request.noFileSystem = *createOnly <= 0;
                    // A null path and the expandable option are checked only when quick is set. A
                    // non-quick creation passes `path` on unchecked.
                    if (request.quick) {
                      if (path == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
                      request.expandable = *expandable > 0;
                      // Any nonzero answer from DriveSupportsSparseFiles refuses an expandable
                      // volume before anything is written.
                      if (request.expandable && vesp::driver::DriveSupportsSparseFiles(path) != 0) {
                        return TWL_STATUS_NOT_EXPANDABLE;
                      }
                    }
                    return vesp::creation::RunNewVolumeCreation(request);
                  });
}

TWL_API int32_t CreateNewRawDeviceEx(const char* devicePath, const char* password,
                                     const char* drive, VolumeProgressCallback callback,
                                     int32_t cipher, TWL_PASS6, const int32_t* createOnly,
                                     const int32_t* fullFormat, const int32_t* quick,
                                     const int32_t* keepMounted) {
  const PassThrough pass{{pass1, pass2, pass3, pass4, pass5, pass6}};
  // The device path also serves as the mount path. noFileSystem is left unset here, so the
  // partition receives its FAT.
  return RunChain(createOnly, {fullFormat, quick, keepMounted}, drive, devicePath, password,
                  fullFormat, keepMounted, callback, pass,
                  [&](CreationRequest& request) -> int32_t {
                    // A partition receives its FAT first; the format replaces it.
                    request.path = devicePath;
                    request.password = password;
                    request.cipher = cipher;
                    request.quick = *quick > 0;
                    return vesp::creation::RunNewVolumeCreation(request);
                  });
}

TWL_API int32_t CreateHiddenVolumeWithOffsetEx(const char* path, const char* password,
                                               const char* hiddenPassword, const char* drive,
                                               const uint64_t* hiddenSizeKB,
                                               VolumeProgressCallback callback, TWL_PASS6,
                                               uint32_t offsetLow, uint32_t offsetHigh,
                                               const int32_t* createOnly, const int32_t* fullFormat,
                                               const int32_t* keepMounted) {
  const PassThrough pass{{pass1, pass2, pass3, pass4, pass5, pass6}};
  // The chain mounts with hiddenPassword, so the mount and format that follow the creation open
  // the hidden volume rather than the outer one.
  return RunChain(createOnly, {hiddenSizeKB, fullFormat, keepMounted}, drive, path, hiddenPassword,
                  fullFormat, keepMounted, callback, pass,
                  [&](CreationRequest& request) -> int32_t {
                    // The hidden volume is written as FAT first; the format replaces it.
                    request.path = path;
                    request.password = password;
                    request.hiddenPassword = hiddenPassword;
                    request.cipher = TWL_CIPHER_AES256;  // the existing header names the real one
                    // The offset is built from two 32-bit halves. For example, offsetHigh 1 and
                    // offsetLow 0x200 give 0x100000200.
                    request.containerOffset = (uint64_t{offsetHigh} << 32) | offsetLow;
                    request.hiddenSizeKB = *hiddenSizeKB;
                    // A hidden volume is always created quick; this export has no quick argument.
                    request.quick = true;
                    return vesp::creation::RunHiddenVolumeCreation(request);
                  });
}

}  // extern "C"
