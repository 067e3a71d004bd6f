// The input-hook registry is one per process: a hook registered by a library loaded
// with dlopen (which links its own copy of the registry code) sees the events the
// program feeds, as long as the program exports the registry accessor.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/input_hooks.h"

TEST(InputHookModules, AHookOfALoadedLibrarySeesTheProgramsEvents) {
  const char* binary = std::getenv("VESP_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  const std::string path = std::string(binary) + "/bin/input_hook_probe.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto registerHook = reinterpret_cast<void (*)()>(dlsym(module, "ProbeRegister"));
  auto unregisterHook = reinterpret_cast<void (*)()>(dlsym(module, "ProbeUnregister"));
  auto events = reinterpret_cast<int (*)()>(dlsym(module, "ProbeMouseEvents"));
  ASSERT_TRUE(registerHook && unregisterHook && events);

  registerHook();
  vesp::platform::FeedMouseEvent({1, 2, 0, 0, 0});
  vesp::platform::FeedMouseEvent({3, 4, 0, 0, 0});
  EXPECT_EQ(events(), 2);
  unregisterHook();
  vesp::platform::FeedMouseEvent({5, 6, 0, 0, 0});
  EXPECT_EQ(events(), 2);
  dlclose(module);
}
