// The front door of TWLRawEngine.so: open a container file, a web address or the host's
// own sector source, mount its FAT file system and hand out a volume handle; close it.
#include <memory>
#include <new>
#include <type_traits>

#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fsapi/volume_registry.h"
#include "raw_engine/include/TWLRawEngine.h"
#include "raw_engine/source/file_source.h"
#include "raw_engine/source/http_source.h"

namespace {

using VespRawDetail::CVespVolumeFileSource;
using VespRawDetail::CVespVolumeHTTPSource;

// A container file takes changes of a few bytes of a sector without the whole sector
// being encrypted again; other sources are written whole sectors only.
void UseSectorParts(VespRawDetail::FatVolume&, IRawVespVolume&) {}
void UseSectorParts(VespRawDetail::FatVolume& volume, CVespVolumeFileSource& source) {
  volume.SetSectorPartWriter(
      [&source](uint32_t sector, uint32_t offset, uint32_t length, const uint8_t* bytes) {
        return source.WriteSectorPart(sector, offset, length, bytes);
      });
}

// The engine owns the source from here on: it goes with the volume, or now when the
// mount fails.
template <class Source>
TWLVolumeHandle MountAndRegister(std::unique_ptr<Source> source) {
  if (!source) return TWL_INVALID_VOLUME;
  std::unique_ptr<VespRawDetail::FatVolume> volume = VespRawDetail::MountFatVolume(source.get());
  if (!volume) return TWL_INVALID_VOLUME;
  UseSectorParts(*volume, *source);
  volume->SetOwnedSource(std::move(source));
  return VespRawDetail::RegisterVolume(std::move(volume));
}

// Builds the source, reports its open error and mounts it when it opened. A null error
// pointer is tolerated.
template <class Source, class... Args>
TWLVolumeHandle OpenWith(int32_t* error, Args... args) noexcept {
  int32_t ignored = 0;
  int32_t& result = error != nullptr ? *error : ignored;
  try {
    std::unique_ptr<Source> source(new (std::nothrow) Source(args...));
    if (!source) {
      result = VespRawDetail::kOpenNoSourceMemory;
      return TWL_INVALID_VOLUME;
    }
    result = source->OpenError();
    if (!source->IsOpen()) return TWL_INVALID_VOLUME;
    return MountAndRegister(std::move(source));
  } catch (...) {
    result = VespRawDetail::kOpenNoSourceMemory;
    return TWL_INVALID_VOLUME;
  }
}

}  // namespace

extern "C" {

TWL_RAW_API TWLVolumeHandle VespOpenA(const char* path, const char* password, int32_t readOnly,
                                      uint32_t offsetLow, uint32_t offsetHigh, int32_t* error) {
  const bool ro = (readOnly & 0xFF) != 0;
  return OpenWith<CVespVolumeFileSource>(error, path, password, ro, offsetLow, offsetHigh);
}

TWL_RAW_API TWLVolumeHandle VespOpenW(const char16_t* path, const char16_t* password,
                                      int32_t readOnly, uint32_t offsetLow, uint32_t offsetHigh,
                                      int32_t* error) {
  const bool ro = (readOnly & 0xFF) != 0;
  return OpenWith<CVespVolumeFileSource>(error, path, password, ro, offsetLow, offsetHigh);
}

TWL_RAW_API TWLVolumeHandle VespOpenUrlA(const char* address, const char* password, int32_t,
                                         uint32_t offsetLow, uint32_t offsetHigh, int32_t* error) {
  return OpenWith<CVespVolumeHTTPSource>(error, address, password, offsetLow, offsetHigh);
}

TWL_RAW_API TWLVolumeHandle VespOpenUrlW(const char16_t* address, const char16_t* password, int32_t,
                                         uint32_t offsetLow, uint32_t offsetHigh, int32_t* error) {
  return OpenWith<CVespVolumeHTTPSource>(error, address, password, offsetLow, offsetHigh);
}

TWL_RAW_API TWLVolumeHandle VespOpenRaw(IRawVespVolume* source) {
  try {
    return MountAndRegister(std::unique_ptr<IRawVespVolume>(source));
  } catch (...) {
    return TWL_INVALID_VOLUME;
  }
}

TWL_RAW_API void VespClose(TWLVolumeHandle volume) {
  try {
    VespRawDetail::UnregisterVolume(volume);
  } catch (...) {}
}

}  // extern "C"

// Each export has exactly the type the program binds it with.
#define TWL_CHECK_EXPORT_TYPE(name) \
  static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name);
TWL_CHECK_EXPORT_TYPE(VespOpenA)
TWL_CHECK_EXPORT_TYPE(VespOpenW)
TWL_CHECK_EXPORT_TYPE(VespOpenUrlA)
TWL_CHECK_EXPORT_TYPE(VespOpenUrlW)
TWL_CHECK_EXPORT_TYPE(VespOpenRaw)
TWL_CHECK_EXPORT_TYPE(VespClose)
#undef TWL_CHECK_EXPORT_TYPE
