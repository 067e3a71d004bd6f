/*
 * Exercises the pool through its public calls and the testing seam. A fake kernel generator that
 * counts bytes checks how many kernel bytes each request uses and that a failure zeroes the
 * output. A fake that alternates EINTR with half-length reads checks retrying and continuation.
 * Further cases cover mixing, freshness ticks, the input hooks, repeated start and stop, and
 * concurrent use. The fixture starts the pool for each test and restores getrandom in TearDown, so
 * no seam leaks into the next test.
 */
#include "crypto_core/format/random_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto_core/format/random_pool_testing.h"
#include "platform/input_hooks.h"
#include "platform/monotonic.h"

using namespace vesp::crypto;
namespace pool_testing = vesp::crypto::testing;

namespace {

std::atomic<size_t> g_kernelBytes{0};
std::atomic<bool> g_kernelFails{false};

ssize_t CountingKernelRandom(void* buffer, size_t length, unsigned) {
  if (g_kernelFails) {
    errno = EIO;
    return -1;
  }
  // A constant fill, so any difference between outputs comes from the pool alone.
  std::memset(buffer, 0x5C, length);
  g_kernelBytes += length;
  return static_cast<ssize_t>(length);
}

ssize_t InterruptedOnce(void* buffer, size_t length, unsigned) {
  // The counter is static, so odd calls fail with EINTR across fills. A 256-byte fill reads 128,
  // 64, ..., 2, 1, 1: nine reads and nine interruptions, under the limit of 16.
  static int calls = 0;
  if (++calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  const size_t half = length > 1 ? length / 2 : length;  // short reads are continued
  std::memset(buffer, 1, half);
  return static_cast<ssize_t>(half);
}

class RandomPoolTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly allocated and polled pool.
  void SetUp() override { ASSERT_EQ(StartRandomPool(), 0); }
  void TearDown() override {
    StopRandomPool();
    pool_testing::SetKernelRandomForTesting(nullptr);
    g_kernelFails = false;
  }
};

}  // namespace

TEST_F(RandomPoolTest, TwoRequestsInARowDiffer) {
  std::vector<uint8_t> a(300), b(300);
  ASSERT_EQ(GetRandomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(GetRandomBytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
  // The 256-byte chunks of one request differ too: the pool is inverted and polled
  // between them.
  EXPECT_NE(std::memcmp(a.data(), a.data() + 256, 44), 0);
}

TEST_F(RandomPoolTest, TwoRequestsDifferEvenWhenTheKernelAnswersTheSameBytes) {
  pool_testing::SetKernelRandomForTesting(CountingKernelRandom);
  std::vector<uint8_t> a(64), b(64);
  ASSERT_EQ(GetRandomBytes(a.data(), a.size()), 0);
  ASSERT_EQ(GetRandomBytes(b.data(), b.size()), 0);
  EXPECT_NE(a, b);
}

TEST_F(RandomPoolTest, EveryOutputByteTakesFreshKernelBytes) {
  pool_testing::SetKernelRandomForTesting(CountingKernelRandom);
  struct Case {
    size_t length;
    size_t kernelBytes;
  };
  // Each case expects 512 bytes for the two pre-fills plus one per output byte; for example, 1000
  // gives 512 + 3 × 256 + 232 = 1512. The extra 0xEE byte catches writes past length.
  const Case cases[] = {{0, 512}, {1, 513}, {256, 768}, {300, 812}, {1000, 1512}};
  for (const Case& c : cases) {
    g_kernelBytes = 0;
    std::vector<uint8_t> out(c.length + 1, 0xEE);
    ASSERT_EQ(GetRandomBytes(out.data(), c.length), 0);
    EXPECT_EQ(g_kernelBytes.load(), c.kernelBytes) << c.length;
    EXPECT_EQ(out[c.length], 0xEE) << "wrote past the end";
  }
}

TEST_F(RandomPoolTest, FailingKernelGeneratorGives7600AndNoBytes) {
  pool_testing::SetKernelRandomForTesting(CountingKernelRandom);
  g_kernelFails = true;
  std::vector<uint8_t> out(300, 0xEE);
  EXPECT_EQ(GetRandomBytes(out.data(), out.size()), 7600);
  // The output is all zeros even though the buffer started as 0xEE.
  EXPECT_EQ(out, std::vector<uint8_t>(300, 0));
  g_kernelFails = false;
  EXPECT_EQ(GetRandomBytes(out.data(), out.size()), 0);
}

TEST_F(RandomPoolTest, InterruptedAndShortKernelReadsAreContinued) {
  pool_testing::SetKernelRandomForTesting(InterruptedOnce);
  std::vector<uint8_t> out(40);
  EXPECT_EQ(GetRandomBytes(out.data(), out.size()), 0);
}

TEST_F(RandomPoolTest, MixesOnlyWhenAByteIsAddedToAFullPool) {
  const unsigned long before = pool_testing::RandomPoolMixCountForTesting();
  std::vector<uint8_t> out(16);
  ASSERT_EQ(GetRandomBytes(out.data(), out.size()), 0);
  // 512 kernel bytes go in first: at least two full pools.
  EXPECT_GE(pool_testing::RandomPoolMixCountForTesting() - before, 2u);
}

TEST_F(RandomPoolTest, FreshRightAfterStartAndStaysFreshWhilePolling) {
  // StartRandomPool's own poll has already marked the pool fed.
  EXPECT_EQ(CheckRandomPoolFresh(), 0);
  EXPECT_TRUE(RandomPoolEverFed());
  const uint32_t first = LastEntropyTick();
  // The poll thread feeds four times a second; on a busy machine its turn may come much
  // later, and the wait for it is bounded by the clock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LastEntropyTick() == first && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(CheckRandomPoolFresh(), 0);
  EXPECT_NE(LastEntropyTick(), first);  // the poll thread keeps feeding
}

// Runs without the fixture and expects no pool to be running when it begins.
TEST(RandomPoolStopped, RefusesWith7600WhenNotRunning) {
  EXPECT_EQ(CheckRandomPoolFresh(), 7600);
  EXPECT_FALSE(RandomPoolEverFed());
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(GetRandomBytes(out.data(), out.size()), 7600);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0));
  ASSERT_EQ(StartRandomPool(), 0);
  StopRandomPool();
  EXPECT_EQ(CheckRandomPoolFresh(), 7600);
  EXPECT_EQ(GetRandomBytes(out.data(), out.size()), 7600);
  StopRandomPool();  // twice is harmless
}

TEST_F(RandomPoolTest, StartTwiceKeepsOnePool) {
  EXPECT_EQ(StartRandomPool(), 0);
  std::vector<uint8_t> out(8);
  EXPECT_EQ(GetRandomBytes(out.data(), out.size()), 0);
}

TEST_F(RandomPoolTest, InputEventsRefreshTheTickThroughTheRegistry) {
  // The tick is refreshed by every event, also one whose sum repeats.
  for (int i = 0; i < 3; ++i) {
    vesp::platform::FeedMouseEvent({10, 20, 0, 0, 0});
    vesp::platform::KeyInputEvent press;
    press.scanCode = 0x1E;
    // Whether or not the key hook accepts this event, it still refreshes the tick.
    vesp::platform::FeedKeyEvent(press);
    press.released = true;
    vesp::platform::FeedKeyEvent(press);
  }
  const uint32_t age = vesp::platform::TickCount32() - LastEntropyTick();
  EXPECT_LT(age, 1000u);
  std::vector<uint8_t> out(32);
  EXPECT_EQ(GetRandomBytes(out.data(), out.size()), 0);
}

TEST_F(RandomPoolTest, ConcurrentRequestsAndEventsAreSafe) {
  std::atomic<bool> done{false};
  std::thread feeder([&done] {
    // Mouse events compete with the requests below for the pool lock.
    for (int i = 0; i < 2000 && !done; ++i) vesp::platform::FeedMouseEvent({i, -i, 0, 0, 0});
  });
  std::vector<uint8_t> out(100);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(GetRandomBytes(out.data(), out.size()), 0);
  done = true;
  feeder.join();
}

// Restarts the pool five times while a thread keeps feeding mouse events, so hooks are removed
// while hook calls are in flight. After the last stop, the freshness check must report 7600.
TEST(RandomPoolLifecycle, StopWhileEventsArriveEndsCleanly) {
  std::atomic<bool> done{false};
  std::thread feeder([&done] {
    for (int i = 0; i < 200000 && !done; ++i) vesp::platform::FeedMouseEvent({i, i, 0, 0, 0});
  });
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(StartRandomPool(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StopRandomPool();
  }
  done = true;
  feeder.join();
  EXPECT_EQ(CheckRandomPoolFresh(), 7600);
}
