/*
 * Tests the locked-page allocator, the wipe helpers and SecretBytes on Linux. Dump exclusion and
 * the lock are read from the kernel's per-mapping flags in /proc/self/smaps. The lock is checked
 * only in builds without the sanitizer and when the lock limit leaves room; otherwise the test
 * prints a note and goes on. Other tests cover refused sizes, allocation above the lock limit,
 * moves, shrinking and the zero after the bytes.
 */
#include "platform/secure_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace vesp::platform {
namespace {

// The VmFlags line of the mapping that holds `address`, from /proc/self/smaps.
std::string FlagsOfMapping(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto target = reinterpret_cast<uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    // A mapping header starts with a hex address range and has its first space before any colon.
    // Field lines fail this check and are only looked at while inside is set.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      // Every header starts a new mapping, so inside is set again on each one; the end of the
      // range is exclusive.
      inside = target >= from && target < to;
      continue;
    }
    // rfind with position 0 matches only at the start of the line.
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  // Empty when no mapping holds the address, so the flag searches in the caller then fail.
  return {};
}

// AddressSanitizer replaces mlock with a no-op, so a sanitized build cannot see the lock.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLockIsVisible = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLockIsVisible = false;
#else
constexpr bool kLockIsVisible = true;
#endif
#else
constexpr bool kLockIsVisible = true;
#endif

bool LockingAllowed(size_t bytes) {
  if (!kLockIsVisible) return false;
  rlimit limit{};
  // The soft limit must reach four times the bytes: 65536 when asked for 16384.
  return getrlimit(RLIMIT_MEMLOCK, &limit) == 0 &&
         (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= bytes * 4);
}

TEST(LockedPages, AreZeroedPrivateAndLeftOutOfCoreDumps) {
  // With 4096-byte pages, 12500 bytes round to 16384, the size passed to LockingAllowed below.
  auto* p = static_cast<uint8_t*>(AllocateLockedPages(12500));
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < 12500; ++i) ASSERT_EQ(p[i], 0) << i;
  std::memset(p, 0xA5, 12500);
  const std::string flags = FlagsOfMapping(p);
  // In smaps, "dd" marks a mapping left out of core dumps and "lo" marks one with locked pages.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  if (LockingAllowed(16384))
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  else
    std::printf("the lock cannot be checked here (lock limit or sanitizer): pages used unlocked\n");
  FreeLockedPages(p, 12500);
}

TEST(LockedPages, RefuseNothingToAllocate) {
  EXPECT_EQ(AllocateLockedPages(0), nullptr);
  // SIZE_MAX fails the size bound before any mapping is tried.
  EXPECT_EQ(AllocateLockedPages(SIZE_MAX), nullptr);
  FreeLockedPages(nullptr, 100);  // does nothing
}

// More than the lock limit still gives memory: the lock is refused silently.
TEST(LockedPages, WorkUnlockedWhenTheLockIsRefused) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no lock limit to exceed";
  // One MiB beyond the soft limit, so the lock asks for more than the limit allows while the
  // mapping itself can still be made.
  const size_t size = static_cast<size_t>(limit.rlim_cur) + (1 << 20);
  auto* p = static_cast<uint8_t*>(AllocateLockedPages(size));
  ASSERT_NE(p, nullptr);
  // Touching the first and the last byte shows that the whole length is mapped.
  p[0] = 1;
  p[size - 1] = 2;
  FreeLockedPages(p, size);
}

TEST(SecureWipe, ZeroesTheBytes) {
  uint8_t buffer[37];
  std::memset(buffer, 0xFF, sizeof buffer);
  SecureWipe(buffer, sizeof buffer);
  for (uint8_t b : buffer) EXPECT_EQ(b, 0);
  SecureWipe(nullptr, 10);  // does nothing
  {
    // The wipe runs at the closing brace, after the 0x11 fill.
    ScopedWipe wipe(buffer, sizeof buffer);
    std::memset(buffer, 0x11, sizeof buffer);
  }
  for (uint8_t b : buffer) EXPECT_EQ(b, 0);
}

TEST(SecretBytes, OwnsZeroedLockedBytesAndMovesWithoutCopying) {
  static_assert(!std::is_copy_constructible_v<SecretBytes>);
  static_assert(!std::is_copy_assignable_v<SecretBytes>);
  SecretBytes a(100);
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(a.size(), 100u);
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], 0);
  a[5] = 42;
  const uint8_t* where = a.data();
  // The move hands over the same pages: the address is kept, and the source is left invalid with
  // size 0.
  SecretBytes b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(b[5], 42);
  b.Wipe();
  EXPECT_EQ(b[5], 0);
  SecretBytes c;
  EXPECT_FALSE(c.valid());
  c = std::move(b);
  EXPECT_TRUE(c.valid());
  c.Reset();
  EXPECT_FALSE(c.valid());
  // Size 0 makes no allocation at all.
  EXPECT_FALSE(SecretBytes(0).valid());
}

TEST(SecretBytes, CopiesShrinksAndClonesWithAZeroAfterTheBytes) {
  const char text[] =
      "Gr\xF6\xDF"
      "e";
  // Only the five bytes are copied, without the terminator; the spare byte supplies it.
  SecretBytes a = SecretBytes::CopyOf(text, 5);
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(a.size(), 5u);
  EXPECT_STREQ(a.c_str(), text);
  const uint8_t* where = a.data();
  a.Shrink(2);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_STREQ(a.c_str(), "Gr");
  // where still points into a's pages after Shrink, so the wiped byte can be read through it.
  EXPECT_EQ(where[2], 0) << "the cut-off bytes are wiped";
  // 9 is not less than the current size of 2, so Shrink leaves the bytes as they are.
  a.Shrink(9);
  EXPECT_EQ(a.size(), 2u) << "never grows";
  const SecretBytes b = a.Clone();
  EXPECT_NE(b.data(), a.data());
  EXPECT_STREQ(b.c_str(), "Gr");

  // An empty copy still owns memory, so that "no password" and "no memory" differ.
  const SecretBytes none = SecretBytes::CopyOf(nullptr, 0);
  EXPECT_TRUE(none.valid());
  EXPECT_TRUE(none.empty());
  EXPECT_STREQ(none.c_str(), "");
  EXPECT_STREQ(SecretBytes().c_str(), "");
  EXPECT_FALSE(SecretBytes().Clone().valid());

  // A size that fills whole pages still has its zero after the bytes.
  SecretBytes page(4096);
  ASSERT_TRUE(page.valid());
  std::memset(page.data(), 'x', page.size());
  // strlen stops at the spare byte in the second page, right after the 4096 'x' bytes.
  EXPECT_EQ(std::strlen(page.c_str()), 4096u);
}

}  // namespace
}  // namespace vesp::platform
