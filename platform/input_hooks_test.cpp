/*
 * Tests the process-wide input-hook registry through its public calls. Every test shares that one
 * registry, so each removes what it added and later tests find all 16 slots free. Small recorder
 * callbacks keep what each hook saw, for comparison with what was fed. Two tests use a second
 * thread or a self-removing hook to check the lock that a feed holds during dispatch.
 */
#include "platform/input_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace vesp::platform;

namespace {

struct Recorder {
  std::vector<int32_t> mouseX;
  std::vector<uint32_t> keyWords;
};

void RecordMouse(void* context, const MouseInputEvent& event) {
  static_cast<Recorder*>(context)->mouseX.push_back(event.x);
}
void RecordKey(void* context, const KeyInputEvent& event) {
  static_cast<Recorder*>(context)->keyWords.push_back(KeyEventWord(event));
}

}  // namespace

TEST(InputHooks, FeedingWithoutHooksDoesNothing) {
  FeedMouseEvent(MouseInputEvent{3, 0, 0, 0, 0});
  FeedKeyEvent(KeyInputEvent{});
  // Nothing was kept for a hook that comes later, and the registry still has all its room.
  Recorder late;
  std::vector<InputHookId> ids = {AddInputHook(RecordMouse, RecordKey, &late)};
  // Filling the remaining slots works only if no hook from an earlier test is still registered.
  for (int i = 1; i < kMaxInputHooks; ++i) ids.push_back(AddInputHook(nullptr, nullptr, nullptr));
  for (InputHookId id : ids) EXPECT_NE(id, kNoInputHook);
  EXPECT_TRUE(late.mouseX.empty());
  EXPECT_TRUE(late.keyWords.empty());
  FeedMouseEvent(MouseInputEvent{4, 0, 0, 0, 0});
  // Only the event fed after registration arrives; the two fed before were not kept.
  EXPECT_EQ(late.mouseX, (std::vector<int32_t>{4}));
  for (InputHookId id : ids) RemoveInputHook(id);
}

TEST(InputHooks, EveryRegisteredHookSeesEachEventUntilRemoved) {
  Recorder first, second;
  const InputHookId a = AddInputHook(RecordMouse, RecordKey, &first);
  const InputHookId b = AddInputHook(RecordMouse, nullptr, &second);
  ASSERT_NE(a, kNoInputHook);
  ASSERT_NE(b, kNoInputHook);
  FeedMouseEvent(MouseInputEvent{7, 8, 0, 0, 0});
  KeyInputEvent key;
  key.scanCode = 0x1E;
  key.released = true;
  FeedKeyEvent(key);
  RemoveInputHook(a);
  FeedMouseEvent(MouseInputEvent{9, 0, 0, 0, 0});
  RemoveInputHook(b);
  FeedMouseEvent(MouseInputEvent{10, 0, 0, 0, 0});

  EXPECT_EQ(first.mouseX, (std::vector<int32_t>{7}));
  // 0x801E0001 is bit 31 for released, scan code 0x1E in bits 16-23 and repeat count 1 in the low
  // bits.
  EXPECT_EQ(first.keyWords, (std::vector<uint32_t>{0x801E0001u}));
  // The second hook saw 9 because it was still registered, and 10 came after both were removed;
  // its null key function kept it from getting key events.
  EXPECT_EQ(second.mouseX, (std::vector<int32_t>{7, 9}));
  EXPECT_TRUE(second.keyWords.empty());
}

TEST(InputHooks, KeyEventWordPutsEachFlagInItsBit) {
  struct Case {
    KeyInputEvent event;
    uint32_t word;
  };
  // Fields are scanCode, repeatCount, released, altHeld, extended, wasDown; the third case sets
  // bits 31, 29 and 30, giving 0xE0 in the top byte above scan code 0x2A.
  const Case cases[] = {
      {{0x10, 1, false, false, false, false}, 0x00100001u},
      {{0x10, 3, false, false, false, true}, 0x40100003u},
      {{0x2A, 1, true, true, false, true}, 0xE02A0001u},
      {{0x1C, 1, true, false, true, true}, 0xC11C0001u},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyEventWord(c.event), c.word);
}

TEST(InputHooks, FullRegistryRefusesAnotherHook) {
  std::vector<InputHookId> ids;
  for (int i = 0; i < kMaxInputHooks; ++i) {
    const InputHookId id = AddInputHook(nullptr, nullptr, nullptr);
    ASSERT_NE(id, kNoInputHook);
    ids.push_back(id);
  }
  EXPECT_EQ(AddInputHook(nullptr, nullptr, nullptr), kNoInputHook);
  for (InputHookId id : ids) RemoveInputHook(id);
  const InputHookId again = AddInputHook(nullptr, nullptr, nullptr);
  EXPECT_NE(again, kNoInputHook);
  RemoveInputHook(again);
  RemoveInputHook(kNoInputHook);  // harmless
}

namespace {

struct SlowHook {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
};

void SlowMouse(void* context, const MouseInputEvent&) {
  auto* hook = static_cast<SlowHook*>(context);
  hook->entered = true;
  // The sleep keeps the hook running long enough for the test thread to reach RemoveInputHook
  // while the call is still in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hook->finished = true;
}

struct SelfRemover {
  InputHookId id = kNoInputHook;
  int calls = 0;
};

void RemoveSelf(void* context, const MouseInputEvent&) {
  auto* self = static_cast<SelfRemover*>(context);
  ++self->calls;
  // This runs on the feeding thread while the feed holds the lock; the mutex is recursive, so the
  // call relocks instead of deadlocking.
  RemoveInputHook(self->id);
}

}  // namespace

TEST(InputHooks, RemovalWaitsForACallRunningOnAnotherThread) {
  SlowHook hook;
  const InputHookId id = AddInputHook(SlowMouse, nullptr, &hook);
  std::thread feeder([] { FeedMouseEvent(MouseInputEvent{}); });
  // The feeder's start may take long on a busy machine; the wait is bounded by the clock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!hook.entered && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(hook.entered);
  // The feeder holds the registry lock for its whole dispatch, so this call blocks until SlowMouse
  // returns and finished is already true below.
  RemoveInputHook(id);
  EXPECT_TRUE(hook.finished);
  feeder.join();
}

TEST(InputHooks, AHookMayRemoveItselfWhileRunning) {
  SelfRemover self;
  self.id = AddInputHook(RemoveSelf, nullptr, &self);
  FeedMouseEvent(MouseInputEvent{});
  FeedMouseEvent(MouseInputEvent{});
  // The first feed cleared the slot from inside the call, so the second feed skips it and the
  // count stays at one.
  EXPECT_EQ(self.calls, 1);
}
