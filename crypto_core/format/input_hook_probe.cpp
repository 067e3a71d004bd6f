// A loadable module standing in for an engine library: it registers an input hook the
// way the random pool does, with its own copy of the platform code linked in.
#include "platform/input_hooks.h"

namespace {

int g_mouseEvents = 0;
vesp::platform::InputHookId g_hook = vesp::platform::kNoInputHook;

void CountMouse(void*, const vesp::platform::MouseInputEvent&) { ++g_mouseEvents; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void ProbeRegister() {
  g_hook = vesp::platform::AddInputHook(CountMouse, nullptr, nullptr);
}
extern "C" __attribute__((visibility("default"))) void ProbeUnregister() {
  vesp::platform::RemoveInputHook(g_hook);
}
extern "C" __attribute__((visibility("default"))) int ProbeMouseEvents() { return g_mouseEvents; }
