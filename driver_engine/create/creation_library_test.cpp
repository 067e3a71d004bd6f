// The browser's road: util.so loaded by full path, CreateNewVolumeQuickDetached bound by
// name and called as the browser calls it, with no driver running.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "driver_engine/create/testing/container_reader.h"
#include "driver_engine/create/testing/run_tool.h"
#include "driver_engine/include/TWLEngine.h"

namespace vesp::creation {
namespace {

// Counts percent reports for the whole process; the single test reads it once.
int g_calls = 0;
// Always returns 0, so it never asks for a stop.
int32_t Pump(int32_t, int32_t kind, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  if (kind == TWL_PROGRESS_PERCENT) ++g_calls;
  return 0;
}

TEST(UtilLibrary, CreatesAContainerWithoutADriver) {
  // VESP_BINARY_DIR must name the build output that holds bin/util.so.
  const char* binary = std::getenv("VESP_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  const std::string library = std::string(binary) + "/bin/util.so";
  // RTLD_NOW binds every symbol at load, so an unresolved dependency fails here rather than at the
  // call. RTLD_LOCAL keeps the library's symbols out of later lookups.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto create = reinterpret_cast<CreateNewVolumeQuickDetachedFn>(
      dlsym(handle, "CreateNewVolumeQuickDetached"));
  ASSERT_NE(create, nullptr);

  testing::TempFolder folder;
  setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);  // nothing listens here
  const std::string path = folder.File("Neues Laufwerk.twly");
  uint64_t sizeKB = 4096;
  EXPECT_EQ(
      create(path.c_str(), "Passwort", &sizeKB, Pump, TWL_CIPHER_AES256_XTS, 1, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(g_calls, 98);
  const std::string image = folder.File("plain.img");
  // 8192 - 31 = 8161 volume sectors.
  ASSERT_EQ(testing::DecryptVolume(path, 0, "Passwort", 1, sizeKB * 2 - 31, image).slotResult, 0);
  const auto checked = testing::RunTool({"fsck.fat", "-n", image});
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  dlclose(handle);
}

}  // namespace
}  // namespace vesp::creation
