/*
 * Exercises HandleTable and HandleSlots only through their public calls. A handle is a positive
 * int32_t that finds its object until it is removed, and it stays refused afterwards even when its
 * slot holds a new object. Insert returns -1 for a full table or a null object. A table refuses
 * values issued by a table of another kind.
 */
#include "platform/handle_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

using vesp::platform::HandleKind;
using vesp::platform::HandleSlots;
using vesp::platform::HandleTable;

namespace {

TEST(HandleTable, LiveHandleFindsItsObjectAndNeverLooksLikeNone) {
  HandleTable<std::string> table(HandleKind::File);
  const int32_t a = table.Insert(std::make_shared<std::string>("a"));
  const int32_t b = table.Insert(std::make_shared<std::string>("b"));
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(*table.Find(a), "a");
  EXPECT_EQ(*table.Find(b), "b");
  EXPECT_EQ(table.Size(), 2u);
}

TEST(HandleTable, ClosedHandleIsRefusedAlsoAfterItsSlotIsReused) {
  // With a capacity of one, the second Insert must reuse the first handle's slot, so the checks
  // below show that a stale handle does not reach the new object.
  HandleTable<int> table(HandleKind::Volume, 1);
  const int32_t first = table.Insert(std::make_shared<int>(1));
  ASSERT_NE(table.Remove(first), nullptr);
  EXPECT_EQ(table.Find(first), nullptr);
  EXPECT_EQ(table.Remove(first), nullptr);  // closing twice does nothing

  const int32_t second = table.Insert(std::make_shared<int>(2));  // the same single slot
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(table.Find(first), nullptr);
  EXPECT_EQ(*table.Find(second), 2);
}

TEST(HandleTable, ForeignAndMadeUpValuesAreRefused) {
  HandleTable<int> volumes(HandleKind::Volume);
  HandleTable<int> files(HandleKind::File);
  const int32_t volume = volumes.Insert(std::make_shared<int>(7));
  const int32_t file = files.Insert(std::make_shared<int>(8));
  EXPECT_EQ(volumes.Find(file), nullptr);
  EXPECT_EQ(files.Find(volume), nullptr);
  // The list mixes values never issued (negative, zero, one, the largest int32_t) with near misses
  // of a real handle: one more than it, and it with bit 14 flipped.
  for (int32_t bad : {-1, 0, 1, 0x7FFFFFFF, INT32_MIN, volume + 1, volume ^ (1 << 14)})
    EXPECT_EQ(volumes.Find(bad), nullptr) << bad;
}

TEST(HandleTable, FullTableRefusesAndRecoversAfterARelease) {
  HandleTable<int> table(HandleKind::Other, 3);
  std::vector<int32_t> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(table.Insert(std::make_shared<int>(i)));
  // Three inserts filled a table of three, so -1 is returned; a null object is refused with the
  // same value.
  EXPECT_EQ(table.Insert(std::make_shared<int>(9)), -1);
  EXPECT_EQ(table.Insert(nullptr), -1);
  table.Remove(handles[1]);
  EXPECT_GT(table.Insert(std::make_shared<int>(9)), 0);
}

TEST(HandleTable, ValuesOfOneSlotDoNotRepeatForManyReuses) {
  HandleSlots slots(HandleKind::File, 1);
  std::set<int32_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const auto acquired = slots.Acquire();
    ASSERT_TRUE(acquired);
    // set::insert reports false for a value already seen, so any repeat across the 10000
    // acquire-release rounds on the single slot fails the test.
    EXPECT_TRUE(seen.insert(acquired->handle).second);
    ASSERT_TRUE(slots.Release(acquired->handle));
  }
}

TEST(HandleTable, RemoveIfRetiresTheMatchingHandles) {
  HandleTable<int> table(HandleKind::File);
  const int32_t even = table.Insert(std::make_shared<int>(2));
  const int32_t odd = table.Insert(std::make_shared<int>(3));
  const auto removed = table.RemoveIf([](const int& v) { return v % 2 == 0; });
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(*removed[0], 2);
  EXPECT_EQ(table.Find(even), nullptr);
  EXPECT_NE(table.Find(odd), nullptr);
}

TEST(HandleTable, ConcurrentInsertsAndRemovesKeepEveryHandleDistinct) {
  HandleTable<int> table(HandleKind::File);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 2000; ++i) {
        const int32_t h = table.Insert(std::make_shared<int>(t));
        ASSERT_GT(h, 0);
        // Each thread looks up its own handle before removing it; a handle shared between threads
        // would show another thread's value or already be gone.
        ASSERT_EQ(*table.Find(h), t);
        ASSERT_NE(table.Remove(h), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All 8000 inserts were removed again, so the table ends empty.
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
