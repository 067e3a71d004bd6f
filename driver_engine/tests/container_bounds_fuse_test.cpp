// The stand-in's mounts of containers that hold less than their boot sector claims, and
// what the stand-in keeps in its memory once a mount is gone.
//
// Every test unmounts in its teardown, also when it fails; a watchdog kills the stand-in
// and detaches the mounts under the test's folder when a test runs too long.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_core/cipher/key_context.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/testing/container_builder.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/testing/mounting_test.h"
#include "driver_engine/testing/test_environment.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/open/testing/crafted_containers.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define VESP_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESP_UNDER_ASAN 1
#endif
#endif

namespace vesp::driver {
namespace {

namespace ft = vesp::fat_testing;
using testing::MountsUnder;
using testing::RunBounded;
using testing::StandIn;
using testing::TempEnvironment;

constexpr int kWatchdogSeconds = 120;

class StandInMountTest : public testing::MountingTest {
 protected:
  StandInMountTest() : MountingTest(kWatchdogSeconds) {}

  std::string DriveE() const { return environment_.runtime() + "/E"; }

  int32_t MountE(const std::string& path, const std::string& password) {
    int32_t option = 0;
    return Mount("E", path.c_str(), &option, password.c_str());
  }

  int32_t UnmountE() {
    const int32_t force = 0;
    return UnMount("E", &force);
  }
};

// Mounted and written until full: the writes past what the container holds fail (ENOSPC
// or EIO), the file's size and every byte outside the volume stay as they were.
TEST_F(StandInMountTest, WritesUntilFullNeverLeaveWhatTheContainerHolds) {
  std::vector<vesp::testing::CraftedContainer> cases;
  std::string error;
  ASSERT_TRUE(vesp::testing::MakeCraftedContainers(environment_.Path(""), &cases, &error)) << error;
  for (const vesp::testing::CraftedContainer& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> before = ft::ReadWholeFile(c.path);
    ASSERT_EQ(MountE(c.path, c.password), 0);
    const std::string fill = DriveE() + "/FILL.BIN";
    EXPECT_NE(RunBounded({"dd", "if=/dev/zero", "of=" + fill, "bs=64k", "count=400", "conv=fsync",
                          "status=none"}),
              0)
        << "more was written than the container holds";
    struct stat written {};
    EXPECT_EQ(stat(fill.c_str(), &written), 0);
    EXPECT_GT(written.st_size, 0);
    ASSERT_EQ(UnmountE(), 0);
    EXPECT_EQ(vesp::testing::OutsideChanges(c, before), "");
  }
}

// A volume the stand-in serves as its raw view (no FAT in it) reaches to the container's
// tail and no further: a boot sector that claims 0xFFFFFFFF sectors gives the view the
// size of one that claims nothing, the view is written to its last byte and refuses a
// byte more, and the container's last 10240 bytes stay as they were.
TEST_F(StandInMountTest, ARawViewEndsWhereTheTailBegins) {
  constexpr size_t kVolume = 1u << 20;
  constexpr size_t kTail = 10240;
  const std::string password = "Schwanz 36";
  vesp::testing::ContainerRecipe recipe;
  recipe.passwords = {{1, password, 0}};
  std::vector<off_t> sizes;
  for (const bool claims : {false, true}) {
    SCOPED_TRACE(claims ? "a boot sector claiming 0xFFFFFFFF sectors" : "no boot sector");
    std::vector<uint8_t> plain(kVolume, 0);
    if (claims) {
      plain[11] = 0x00;  // 512 bytes per sector
      plain[12] = 0x02;
      for (int i = 0; i < 4; ++i) plain[32 + i] = 0xFF;
    }
    const std::string image = environment_.Path(claims ? "claims.img" : "empty.img");
    const std::string container = environment_.Path(claims ? "claims.twly" : "empty.twly");
    ASSERT_TRUE(ft::WriteWholeFile(image, plain));
    std::string error;
    ASSERT_TRUE(vesp::testing::MakeContainer(recipe, image, container, &error)) << error;
    const std::vector<uint8_t> before = ft::ReadWholeFile(container);
    const std::vector<uint8_t> tail(before.end() - kTail, before.end());

    ASSERT_EQ(MountE(container, password), 0);
    const std::string view = environment_.runtime() + "/E.raw";
    struct stat info {};
    ASSERT_EQ(stat(view.c_str(), &info), 0) << "not served as a raw view";
    EXPECT_EQ(static_cast<size_t>(info.st_size), kVolume);
    sizes.push_back(info.st_size);
    const int fd = open(view.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> ones(4096, 0xFF);
    EXPECT_EQ(pwrite(fd, ones.data(), ones.size(), info.st_size - 4096), 4096);
    EXPECT_LT(pwrite(fd, ones.data(), 512, info.st_size), 1) << "a byte past the view";
    close(fd);
    ASSERT_EQ(UnmountE(), 0);

    const std::vector<uint8_t> after = ft::ReadWholeFile(container);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::vector<uint8_t>(after.end() - kTail, after.end()) == tail)
        << "the tail changed";
  }
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], sizes[1]);
}

// Counts the places in `pid`'s memory that hold one of `patterns` (each at least 16
// bytes); -1 when the memory cannot be read.
int CountInMemory(pid_t pid, const std::vector<std::vector<uint8_t>>& patterns,
                  std::string* where) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    if (mem >= 0) close(mem);
    return -1;
  }
  size_t longest = 0;
  for (const auto& p : patterns) longest = std::max(longest, p.size());
  constexpr size_t kChunk = 1 << 20;
  std::vector<uint8_t> buffer(kChunk + longest);
  int found = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || line.find("[vvar") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos)
      continue;
    for (unsigned long long at = start; at < end; at += kChunk) {
      const size_t want =
          static_cast<size_t>(std::min<unsigned long long>(end - at, kChunk + longest));
      const ssize_t got = pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      for (size_t which = 0; which < patterns.size(); ++which) {
        const std::vector<uint8_t>& p = patterns[which];
        const uint8_t* from = buffer.data();
        const uint8_t* stop =
            buffer.data() + std::min<size_t>(static_cast<size_t>(got), kChunk + p.size() - 1);
        while (from < stop) {
          const void* hit = memmem(from, static_cast<size_t>(stop - from), p.data(), p.size());
          if (hit == nullptr) break;
          const size_t offset = static_cast<const uint8_t*>(hit) - buffer.data();
          if (offset < kChunk) {
            ++found;
            if (where->size() < 4000) {
              char place[96];
              std::snprintf(place, sizeof place, "pattern %zu at %llx in ", which,
                            at + static_cast<unsigned long long>(offset));
              where->append(place + line + "\n");
            }
          }
          from = static_cast<const uint8_t*>(hit) + 1;
        }
      }
    }
  }
  close(mem);
  return found;
}

// The data key's round keys 0 and 14 (the first and last of both schedules) and those of
// the tweak key, as they lie in memory.
std::vector<std::vector<uint8_t>> RoundKeysOf(const std::string& container,
                                              const std::string& password) {
  std::vector<uint8_t> header = ft::ReadWholeFile(container);
  header.resize(5632);
  int32_t version = 0, cipher = 0;
  if (vesp::crypto::ParseHeaderSignature(header.data(), &version, &cipher) != 0) return {};
  vesp::crypto::KeyContext* context = nullptr;
  uint32_t dataStart[2] = {0, 0};
  const int opened =
      vesp::crypto::OpenKeySlot(header.data(), 1, reinterpret_cast<const uint8_t*>(password.data()),
                                password.size(), cipher, &version, &context, dataStart);
  std::vector<std::vector<uint8_t>> keys;
  if (opened == 0) {
    for (const vesp::crypto::AesSchedule* s :
         {&context->dataKeySchedule[0], &context->tweakKeySchedule[0]}) {
      for (int round : {0, 14}) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(s->words + 4 * round);
        std::vector<uint8_t> key(bytes, bytes + 16);
        if (std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; }))
          keys.push_back(key);
      }
    }
  }
  vesp::crypto::FreeKeyContext(context);
  return keys;
}

// After an unmount no round key of the volume and no sector of a file written and read
// through the mount is left anywhere in the stand-in's memory (its stacks, heap, libfuse's
// buffers). Under a sanitizer the stand-in runs on the sanitizer's allocator, so the scan
// says nothing there.
TEST_F(StandInMountTest, NothingOfTheVolumeStaysInMemoryAfterUnmount) {
#if defined(VESP_UNDER_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks as they are";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "reading the stand-in's memory needs root";
  const std::string image = environment_.Path("plain.img");
  ASSERT_TRUE(ft::MakeFatImage(image, 8u << 20, {"-F", "16", "-s", "1"}));
  const std::string password = "Speicher 24";
  for (const int32_t cipher : {VESP_CIPHER_AES, VESP_CIPHER_AES_XTS}) {
    SCOPED_TRACE(cipher);
    const std::string container = environment_.Path("memory" + std::to_string(cipher) + ".twly");
    vesp::testing::ContainerRecipe recipe;
    recipe.cipherCode = cipher;
    recipe.passwords = {{1, password, 0}};
    std::string error;
    ASSERT_TRUE(vesp::testing::MakeContainer(recipe, image, container, &error)) << error;
    const std::vector<std::vector<uint8_t>> keys = RoundKeysOf(container, password);
    ASSERT_FALSE(keys.empty());

    // A text no other process has: 64 random bytes, repeated to fill a file.
    std::mt19937 random(static_cast<uint32_t>(cipher) * 7919u);
    std::vector<uint8_t> marker(64);
    for (uint8_t& b : marker) b = static_cast<uint8_t>(random());
    std::string text;
    for (int i = 0; i < 16384; ++i) text.append(marker.begin(), marker.end());

    ASSERT_EQ(MountE(container, password), 0);
    const std::string secret = DriveE() + "/secret.bin";
    {
      std::ofstream out(secret, std::ios::binary);
      out << text;
    }
    std::stringstream back;
    back << std::ifstream(secret, std::ios::binary).rdbuf();
    EXPECT_EQ(back.str(), text);
    std::string where;
    // The scan finds the keys while the volume is mounted: it looks in the right places.
    EXPECT_GT(CountInMemory(standIn_->pid(), keys, &where), 0);
    ASSERT_EQ(UnmountE(), 0);

    where.clear();
    const int keysLeft = CountInMemory(standIn_->pid(), keys, &where);
    ASSERT_GE(keysLeft, 0) << "the stand-in's memory cannot be read";
    EXPECT_EQ(keysLeft, 0) << "round keys left in:\n" << where;
    where.clear();
    EXPECT_EQ(CountInMemory(standIn_->pid(), {marker}, &where), 0) << "plain text left in:\n"
                                                                   << where;
  }
}

}  // namespace
}  // namespace vesp::driver
