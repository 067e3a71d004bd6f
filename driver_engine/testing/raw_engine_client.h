// The driverless engine TWLRawEngine.so as the browser loads it, for tests that check
// what the driver-based engine wrote by opening it there. Never linked into a product.
#pragma once

#include <dlfcn.h>

#include <string>

#include "driver_engine/testing/test_environment.h"
#include "raw_engine/include/TWLRawEngine.h"

namespace vesp::driver::testing {

// TWLRawEngine.so as the browser loads it. It stays mapped after dlclose, so that what
// its process-wide tables hold is still reachable for the leak checker.
class RawEngine {
 public:
  RawEngine()
      : library_(dlopen((BinaryDir() + "/TWLRawEngine.so").c_str(),
                        RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~RawEngine() {
    if (library_ != nullptr) dlclose(library_);
  }
  bool loaded() const { return library_ != nullptr; }
  template <typename Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(library_, name));
  }

  // Writes a file into the container's root; false when any step fails.
  bool PutFile(const std::string& container, const char* name, const std::string& bytes) {
    int32_t error = -1;
    const TWLVolumeHandle volume =
        Get<PFN_VespOpenA>("VespOpenA")(container.c_str(), "pw", 0, 0, 0, &error);
    if (volume == TWL_INVALID_VOLUME) return false;
    const TWLFileHandle file = Get<PFN_TWLFileOpenA>("TWLFileOpenA")(volume, name, TWL_OPEN_WRITE);
    bool ok = file != TWL_INVALID_FILE &&
              Get<PFN_TWLFileWrite>("TWLFileWrite")(
                  file, bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
    if (file != TWL_INVALID_FILE) Get<PFN_TWLFileClose>("TWLFileClose")(file);
    Get<PFN_VespClose>("VespClose")(volume);
    return ok;
  }

  // The file's bytes as the engine reads them from the (glued) container, read-only.
  std::string GetFile(const std::string& container, const char* name, int32_t& error,
                      const char* password = "pw") {
    error = -1;
    const TWLVolumeHandle volume =
        Get<PFN_VespOpenA>("VespOpenA")(container.c_str(), password, 1, 0, 0, &error);
    if (volume == TWL_INVALID_VOLUME) return std::string();
    std::string bytes;
    const TWLFileHandle file = Get<PFN_TWLFileOpenA>("TWLFileOpenA")(volume, name, TWL_OPEN_READ);
    if (file != TWL_INVALID_FILE) {
      char chunk[4096];
      for (int turn = 0; turn < 4096; ++turn) {
        const uint32_t n = Get<PFN_TWLFileRead>("TWLFileRead")(file, chunk, sizeof chunk);
        if (n == 0) break;
        bytes.append(chunk, n);
      }
      Get<PFN_TWLFileClose>("TWLFileClose")(file);
    }
    Get<PFN_VespClose>("VespClose")(volume);
    return bytes;
  }

 private:
  void* library_;
};

}  // namespace vesp::driver::testing
