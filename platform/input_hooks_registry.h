// The storage of the input-hook registry, shared by every library copy of the registry
// code in a process. Plain C layout on purpose: it must depend on nothing but the C ABI
// and the thread library.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/input_hooks.h"

namespace vesp::platform {

struct InputHookEntry {
  MouseHookFunction mouse;
  KeyHookFunction key;
  void* context;
  uint32_t used;
};

struct InputHookRegistryData {
  pthread_mutex_t lock;  // recursive: a hook may remove itself while it runs
  InputHookEntry entries[kMaxInputHooks];
};

}  // namespace vesp::platform

// Defined in its own translation unit (input_hooks_registry.cpp) so that no compiler
// binds a call to it locally: the dynamic linker must be free to resolve every module's
// calls to the program's definition.
extern "C" __attribute__((visibility("default"))) vesp::platform::InputHookRegistryData*
VespInputHookRegistry();
