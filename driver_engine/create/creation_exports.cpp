// The creation exports of util.so: each runs one VolumeCreator and returns its status.
#include <memory>
#include <new>

#include "driver_engine/create/creation_run.h"
#include "driver_engine/create/volume_creator.h"
#include "driver_engine/engine/export_guard.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/system/file_system_kind.h"

namespace {

using vesp::creation::CreationRequest;
using vesp::creation::ProgressSink;
using vesp::creation::VolumeCreator;
using vesp::driver::SinkOf;

// Chooses which VolumeCreator steps RunCreation calls.
enum class Kind { NewVolume, Hidden };

// Every export ends here. The body runs inside RunGuarded, which is also handed
// TWL_STATUS_REQUEST_FAILED and TWL_STATUS_NO_MEMORY. The lambda captures the request by
// reference, so the request must outlive the call, and the unique_ptr deletes the creator on each
// way out of the lambda.
int32_t RunCreation(const CreationRequest& request, Kind kind) {
  return vesp::driver::RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, TWL_STATUS_NO_MEMORY, [&] {
    // A nothrow new gives null instead of throwing. The next line turns that into
    // TWL_STATUS_NO_MEMORY before any step runs.
    std::unique_ptr<VolumeCreator> creator(new (std::nothrow) VolumeCreator());
    if (!creator) return static_cast<int32_t>(TWL_STATUS_NO_MEMORY);
    // The steps run one after another with no status check between them. Whatever status() reports
    // after the last step is the result.
    creator->SetUpCreation(request);
    // A hidden volume is only added to an existing container, so neither the new-volume
    // preparation nor the layout write runs for it.
    if (kind == Kind::Hidden) {
      creator->AddHiddenVolume();
    } else {
      creator->PrepareNewVolume();
      creator->WriteVolumeLayout();
    }
    return creator->status();
  });
}

// Fills only the new-volume fields; hiddenPassword, hiddenSizeKB and containerOffset keep
// CreationRequest's defaults. The raw-device exports pass a size of 0 here.
CreationRequest NewVolumeRequest(const char* path, const char* password, uint64_t sizeKB,
                                 int32_t cipher, bool quick, bool expandable,
                                 const ProgressSink& sink) {
  CreationRequest r;
  r.path = path;
  r.password = password;
  r.cipher = cipher;
  r.sizeKB = sizeKB;
  r.quick = quick;
  r.expandable = expandable;
  r.progress = sink;
  return r;
}

// Shared by both hidden exports. A null size pointer is refused before any request is built, but a
// size of zero is passed on to the creator. The cipher is fixed and quick is always set.
int32_t CreateHidden(const char* path, const char* password, const char* hiddenPassword,
                     const uint64_t* hiddenSizeKB, uint64_t offset, const ProgressSink& sink) {
  if (hiddenSizeKB == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  CreationRequest r;
  r.path = path;
  r.password = password;
  r.hiddenPassword = hiddenPassword;
  r.cipher = TWL_CIPHER_AES256;  // the existing header names the real one
  r.containerOffset = offset;
  r.hiddenSizeKB = *hiddenSizeKB;
  r.quick = true;
  r.progress = sink;
  return RunCreation(r, Kind::Hidden);
}

}  // namespace

namespace vesp::creation {

// For callers that build their own CreationRequest; each runs the same path as the C exports of
// its kind.
int32_t RunNewVolumeCreation(const CreationRequest& request) {
  return RunCreation(request, Kind::NewVolume);
}

int32_t RunHiddenVolumeCreation(const CreationRequest& request) {
  return RunCreation(request, Kind::Hidden);
}

}  // namespace vesp::creation

extern "C" {

// Full, not quick, creation of a fixed-size file. Only sizeKB is checked for null here; path and
// password reach the creator as given. The six pass values travel with the callback through
// SinkOf.
TWL_API int32_t CreateNewVolume(const char* path, const char* password, const uint64_t* sizeKB,
                                VolumeProgressCallback callback, int32_t cipher, TWL_PASS6) {
  if (sizeKB == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  return RunCreation(NewVolumeRequest(path, password, *sizeKB, cipher, false, false,
                                      SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6)),
                     Kind::NewVolume);
}

// Forwards every argument unchanged, so it behaves exactly as CreateNewVolume.
TWL_API int32_t CreateNewVolumeDetached(const char* path, const char* password,
                                        const uint64_t* sizeKB, VolumeProgressCallback callback,
                                        int32_t cipher, TWL_PASS6) {
  return CreateNewVolume(path, password, sizeKB, callback, cipher, pass1, pass2, pass3, pass4,
                         pass5, pass6);
}

TWL_API int32_t CreateNewVolumeQuick(const char* path, const char* password, const uint64_t* sizeKB,
                                     VolumeProgressCallback callback, int32_t cipher,
                                     const int32_t* expandable, TWL_PASS6) {
  // This is the only export that checks path itself, because the sparse-file check below uses path
  // before any creator exists.
  if (sizeKB == nullptr || expandable == nullptr || path == nullptr) {
    return TWL_STATUS_MISSING_ARGUMENT;
  }
  // Any value above zero asks for an expandable file; zero or a negative value means fixed size.
  const bool sparse = *expandable > 0;
  // Asked only when sparse. A nonzero answer from the guarded check refuses with
  // TWL_STATUS_NOT_EXPANDABLE before a creator is made.
  if (sparse && vesp::driver::RunGuarded<int32_t>(TWL_STATUS_REQUEST_FAILED, [&] {
                  return vesp::driver::DriveSupportsSparseFiles(path);
                }) != 0) {
    return TWL_STATUS_NOT_EXPANDABLE;
  }
  return RunCreation(NewVolumeRequest(path, password, *sizeKB, cipher, true, sparse,
                                      SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6)),
                     Kind::NewVolume);
}

// Quick and never expandable. As in CreateNewVolume, only the size pointer is checked.
TWL_API int32_t CreateNewVolumeQuickDetached(const char* path, const char* password,
                                             const uint64_t* sizeKB,
                                             VolumeProgressCallback callback, int32_t cipher,
                                             TWL_PASS6) {
  if (sizeKB == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  return RunCreation(NewVolumeRequest(path, password, *sizeKB, cipher, true, false,
                                      SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6)),
                     Kind::NewVolume);
}

TWL_API int32_t CreateHiddenVolume(const char* path, const char* password,
                                   const char* hiddenPassword, const uint64_t* hiddenSizeKB,
                                   VolumeProgressCallback callback, TWL_PASS6) {
  // Same as the offset form with a container offset of 0.
  return CreateHidden(path, password, hiddenPassword, hiddenSizeKB, 0,
                      SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6));
}

TWL_API int32_t CreateHiddenVolumeWithOffset(const char* path, const char* password,
                                             const char* hiddenPassword,
                                             const uint64_t* hiddenSizeKB,
                                             VolumeProgressCallback callback, TWL_PASS6,
                                             uint32_t offsetLow, uint32_t offsetHigh) {
  // The 64-bit offset arrives as two 32-bit halves. For example, offsetHigh 1 and offsetLow 0x200
  // give 0x100000200.
  return CreateHidden(path, password, hiddenPassword, hiddenSizeKB,
                      (uint64_t{offsetHigh} << 32) | offsetLow,
                      SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6));
}

TWL_API int32_t CreateNewRawDevice(const char* devicePath, const char* password,
                                   VolumeProgressCallback callback, int32_t cipher, TWL_PASS6) {
  // The request carries size 0, and the device path takes the place of a file path.
  return RunCreation(NewVolumeRequest(devicePath, password, 0, cipher, false, false,
                                      SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6)),
                     Kind::NewVolume);
}

TWL_API int32_t CreateNewRawDeviceQuick(const char* devicePath, const char* password,
                                        VolumeProgressCallback callback, int32_t cipher,
                                        TWL_PASS6) {
  // Same as CreateNewRawDevice, with quick set.
  return RunCreation(NewVolumeRequest(devicePath, password, 0, cipher, true, false,
                                      SinkOf(callback, pass1, pass2, pass3, pass4, pass5, pass6)),
                     Kind::NewVolume);
}

}  // extern "C"
