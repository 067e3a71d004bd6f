// The process-wide input-hook registry: the stand-in for the mouse and keyboard window
// hooks. Whoever wants to see the user's input (the engine's entropy pool) registers a
// pair of callbacks; whoever sees the input (the program's application-wide event
// filter) feeds it. Neither side needs the other: with no feeder the callbacks simply
// never run, with no hook a feed does nothing.
//
// One registry serves the whole process even though every engine library links its own
// copy of this code: all copies reach the registry through the default-visibility
// accessor `VespInputHookRegistry`, and the first definition the dynamic linker sees
// wins. The program that loads the engines must therefore export that symbol from its
// executable (-Wl,--export-dynamic-symbol=VespInputHookRegistry, or CMake ENABLE_EXPORTS);
// a library loaded later then binds to the program's registry instead of its own.
#pragma once

#include <cstdint>

namespace vesp::platform {

// The fields of a mouse event that a hook sees; 20 bytes, as the old hook record was
// (position, window, hit-test code, extra information).
struct MouseInputEvent {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t window = 0;
  uint32_t hitTest = 0;
  uint32_t extraInfo = 0;
};
static_assert(sizeof(MouseInputEvent) == 20);

// A key event. `released` is true for the key going up; `repeatCount` counts
// auto-repeats folded into one event (1 for a single event).
struct KeyInputEvent {
  uint32_t scanCode = 0;
  uint16_t repeatCount = 1;
  bool released = false;
  bool altHeld = false;
  bool extended = false;
  bool wasDown = false;
};

// The key event in the 32-bit form the old keyboard hook got: repeat count in bits 0-15,
// scan code in 16-23, extended flag 24, Alt 29, previous state 30, transition 31.
uint32_t KeyEventWord(const KeyInputEvent& event);

using MouseHookFunction = void (*)(void* context, const MouseInputEvent& event);
using KeyHookFunction = void (*)(void* context, const KeyInputEvent& event);

using InputHookId = int32_t;
constexpr InputHookId kNoInputHook = -1;
constexpr int kMaxInputHooks = 16;

// Registers a hook (either function may be null). Returns kNoInputHook when the registry
// is full.
InputHookId AddInputHook(MouseHookFunction mouse, KeyHookFunction key, void* context);

// Removes a hook. When this returns, no call of the hook runs on any other thread and
// none will start, so the hook's context may be released. May be called from inside a
// hook on the feeding thread.
void RemoveInputHook(InputHookId id);

// Hands one event to every registered hook, in registration order, on the calling thread.
void FeedMouseEvent(const MouseInputEvent& event);
void FeedKeyEvent(const KeyInputEvent& event);

}  // namespace vesp::platform
