// The recursive lock of the driver-control object.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "driver_engine/service/synchro.h"

namespace vesp::driver {
namespace {

TEST(CriticalSection, TheOwnerTakesItAgainAndReleasesItByCount) {
  CCriticalSection lock;
  // The owner takes the lock twice, once with Lock and once with LockDefault, so the count is 2
  // and the other thread's CLocker waits until both takes are released.
  EXPECT_TRUE(lock.Lock(-1));
  EXPECT_TRUE(lock.LockDefault(-1));
  EXPECT_EQ(lock.count(), 2u);
  std::atomic<bool> taken{false};
  std::thread other([&] {
    CLocker locker(&lock);
    taken = true;
  });
  lock.Unlock();
  EXPECT_EQ(lock.count(), 1u);
  // One release leaves the count at 1, so the other thread must still be waiting.
  EXPECT_FALSE(taken.load()) << "still held once";
  lock.Unlock();
  // The join comes before the check, so the other thread has surely run.
  other.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(lock.count(), 0u);
  EXPECT_NE(lock.NativeHandle(), nullptr);
}

TEST(CriticalSection, UnlockByAThreadThatDoesNotHoldItChangesNothing) {
  CCriticalSection lock;
  lock.Lock(-1);
  // Unlock from a thread that does not hold the lock returns true but leaves the count and the
  // owner unchanged.
  std::thread([&] { EXPECT_TRUE(lock.Unlock()); }).join();
  EXPECT_EQ(lock.count(), 1u);
  EXPECT_TRUE(lock.HeldByCaller());
  lock.Unlock();
  EXPECT_FALSE(lock.HeldByCaller());
}

TEST(CriticalSection, ALockerOfNothingDoesNothing) {
  // A CLocker given nullptr takes no lock and reports itself as not locked.
  CLocker nothing(nullptr);
  EXPECT_FALSE(nothing.locked());
}

}  // namespace
}  // namespace vesp::driver
