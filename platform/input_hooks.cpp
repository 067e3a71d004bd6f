#include "platform/input_hooks.h"

#include "platform/input_hooks_registry.h"

#include <dlfcn.h>

namespace vesp::platform {

namespace {

// An engine library built with a version script keeps its own copy of the accessor
// local, so its direct calls would bind to its own registry. Asking the dynamic linker
// for the program's exported accessor first makes every module share one registry; a
// process whose program exports none falls back to the module's own.
InputHookRegistryData* SharedRegistry() {
  static InputHookRegistryData* const registry = [] {
    using Accessor = InputHookRegistryData* (*)();
    if (void* symbol = dlsym(RTLD_DEFAULT, "VespInputHookRegistry")) {
      return reinterpret_cast<Accessor>(symbol)();
    }
    return VespInputHookRegistry();
  }();
  return registry;
}

class RegistryLock {
 public:
  explicit RegistryLock(InputHookRegistryData* registry) : registry_(registry) {
    pthread_mutex_lock(&registry_->lock);
  }
  ~RegistryLock() { pthread_mutex_unlock(&registry_->lock); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  InputHookRegistryData* registry_;
};

}  // namespace

uint32_t KeyEventWord(const KeyInputEvent& event) {
  uint32_t word = event.repeatCount;
  word |= (event.scanCode & 0xFFu) << 16;
  if (event.extended) word |= 1u << 24;
  if (event.altHeld) word |= 1u << 29;
  if (event.wasDown) word |= 1u << 30;
  if (event.released) word |= 1u << 31;
  return word;
}

InputHookId AddInputHook(MouseHookFunction mouse, KeyHookFunction key, void* context) {
  InputHookRegistryData* registry = SharedRegistry();
  RegistryLock lock(registry);
  for (int i = 0; i < kMaxInputHooks; ++i) {
    InputHookEntry& entry = registry->entries[i];
    if (entry.used == 0) {
      entry = InputHookEntry{mouse, key, context, 1};
      return i;
    }
  }
  return kNoInputHook;
}

void RemoveInputHook(InputHookId id) {
  if (id < 0 || id >= kMaxInputHooks) return;
  InputHookRegistryData* registry = SharedRegistry();
  // Feeds hold the lock for their whole dispatch, so taking it here waits for any
  // call of the hook on another thread to finish.
  RegistryLock lock(registry);
  registry->entries[id] = InputHookEntry{nullptr, nullptr, nullptr, 0};
}

void FeedMouseEvent(const MouseInputEvent& event) {
  InputHookRegistryData* registry = SharedRegistry();
  RegistryLock lock(registry);
  for (int i = 0; i < kMaxInputHooks; ++i) {
    const InputHookEntry entry = registry->entries[i];
    if (entry.used != 0 && entry.mouse != nullptr) entry.mouse(entry.context, event);
  }
}

void FeedKeyEvent(const KeyInputEvent& event) {
  InputHookRegistryData* registry = SharedRegistry();
  RegistryLock lock(registry);
  for (int i = 0; i < kMaxInputHooks; ++i) {
    const InputHookEntry entry = registry->entries[i];
    if (entry.used != 0 && entry.key != nullptr) entry.key(entry.context, event);
  }
}

}  // namespace vesp::platform
