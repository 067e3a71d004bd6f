// The container's tail (its last 10240 bytes, where a glued container keeps its trailer) is
// never volume space, whatever the boot sector claims: a table of claimed sizes on plain
// and glued containers, opened by the driverless engine's file source and by the
// stand-in's volume (which the mount and the raw view serve), each written at every sector
// from just before its end to past the tail. The served size is the same for both, a
// claim of 0xFFFFFFFF sectors serves what a volume without a size does, and the tail's
// bytes never change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto_core/testing/container_builder.h"
#include "driver_engine/driver/container_volume.h"
#include "raw_engine/fat/testing/fat_tools.h"
#include "raw_engine/source/file_source.h"

namespace vesp::driver {
namespace {

namespace ft = vesp::fat_testing;

constexpr uint64_t kImageSectors = 2048;  // a 1 MiB FAT12 volume
constexpr uint64_t kTailBytes = 10240;
constexpr const char* kPassword = "Schwanz 36";

struct Claim {
  const char* what;
  uint16_t small;  // the 16-bit sector count
  uint32_t large;  // the 32-bit one, used when the 16-bit one is 0
};

const Claim kClaims[] = {
    {"the volume's own size", static_cast<uint16_t>(kImageSectors), 0},
    {"one sector more", static_cast<uint16_t>(kImageSectors + 1), 0},
    {"the tail's 20 sectors more", static_cast<uint16_t>(kImageSectors + 20), 0},
    {"past the file's end", static_cast<uint16_t>(kImageSectors + 21), 0},
    {"0xFFFF sectors", 0xFFFF, 0},
    {"0xFFFFFFFF sectors", 0, 0xFFFFFFFF},
    {"no size at all", 0, 0},
};

struct Made {
  std::string path;
  uint64_t volumeStart = 0;
  uint64_t fileSize = 0;
};

// The FAT image with the claim written into its boot sector, wrapped into a container,
// glued behind a carrier when asked.
Made MakeClaimed(const ft::TempDir& dir, const Claim& claim, bool glued, int n) {
  Made made;
  const std::string image = dir.File("image" + std::to_string(n) + ".img");
  EXPECT_TRUE(ft::MakeFatImage(image, kImageSectors * 512, {}));
  std::vector<uint8_t> bytes = ft::ReadWholeFile(image);
  bytes[19] = static_cast<uint8_t>(claim.small);
  bytes[20] = static_cast<uint8_t>(claim.small >> 8);
  for (int i = 0; i < 4; ++i) bytes[32 + i] = static_cast<uint8_t>(claim.large >> (8 * i));
  EXPECT_TRUE(ft::WriteWholeFile(image, bytes));

  vesp::testing::ContainerRecipe recipe;
  recipe.passwords = {{1, kPassword, 0}};
  if (glued) {
    recipe.carrierPath = dir.File("carrier" + std::to_string(n) + ".bin");
    std::vector<uint8_t> front(50000);
    std::mt19937 random(36);
    for (uint8_t& b : front) b = static_cast<uint8_t>(random());
    EXPECT_TRUE(ft::WriteWholeFile(recipe.carrierPath, front));
  }
  made.path = dir.File(std::to_string(n) + ".twly");
  vesp::testing::ContainerFacts facts;
  std::string error;
  EXPECT_TRUE(vesp::testing::MakeContainer(recipe, image, made.path, &error, &facts)) << error;
  made.volumeStart = facts.containerStart + facts.dataOffset;
  made.fileSize = facts.fileSize;
  return made;
}

std::vector<uint8_t> TailOf(const Made& made) {
  const std::vector<uint8_t> bytes = ft::ReadWholeFile(made.path);
  if (bytes.size() < kTailBytes) return {};
  return std::vector<uint8_t>(bytes.end() - kTailBytes, bytes.end());
}

// Writes every sector from a few before the served end to past the tail, one at a time and
// across the end; only the served ones may be written.
void WriteAroundTheEnd(IRawVespVolume& volume, uint32_t served) {
  const std::vector<uint8_t> sector(1024, 0xA5);
  for (uint32_t s = served - 3; s < served + 25; ++s) {
    EXPECT_EQ(volume.WriteSectors(s, 1, sector.data()), s < served) << "sector " << s;
  }
  EXPECT_FALSE(volume.WriteSectors(served - 1, 2, sector.data()));
}

TEST(ContainerTail, NoClaimedSizeReachesTheTail) {
  ft::TempDir dir;
  int n = 0;
  for (const bool glued : {false, true}) {
    uint64_t unsized = 0;  // what the stand-in serves for a volume without a size
    uint64_t widest = 0;   // and for the claim of 0xFFFFFFFF sectors
    for (const Claim& claim : kClaims) {
      SCOPED_TRACE(std::string(glued ? "glued, " : "plain, ") + claim.what);
      const Made made = MakeClaimed(dir, claim, glued, ++n);
      const std::vector<uint8_t> tail = TailOf(made);
      ASSERT_EQ(tail.size(), kTailBytes);
      const uint64_t room = (made.fileSize - kTailBytes - made.volumeStart) / 512;
      ASSERT_EQ(room, kImageSectors);
      const uint64_t claimed = claim.small != 0 ? claim.small : claim.large;

      {
        VespRawDetail::CVespVolumeFileSource source(made.path.c_str(), kPassword, false, 0, 0);
        ASSERT_TRUE(source.IsOpen()) << source.OpenError();
        EXPECT_EQ(source.SectorCount(), std::min<uint64_t>(claimed, room));
        if (source.SectorCount() > 3) WriteAroundTheEnd(source, source.SectorCount());
      }
      EXPECT_TRUE(TailOf(made) == tail) << "the driverless engine wrote into the tail";

      int32_t status = -1;
      std::unique_ptr<ContainerVolume> volume =
          ContainerVolume::Open(made.path, 0, reinterpret_cast<const uint8_t*>(kPassword),
                                std::string(kPassword).size(), false, status);
      if (claimed == 0 && glued) {
        // A glued volume without a size is not served at all.
        EXPECT_EQ(volume, nullptr);
      } else {
        ASSERT_NE(volume, nullptr) << status;
        EXPECT_EQ(volume->SectorCount(), claimed == 0 ? room : std::min<uint64_t>(claimed, room));
        if (claimed == 0) unsized = volume->SectorCount();
        if (claimed == 0xFFFFFFFF) widest = volume->SectorCount();
        WriteAroundTheEnd(*volume, volume->SectorCount());
        EXPECT_TRUE(volume->Sync());
        volume.reset();
      }
      EXPECT_TRUE(TailOf(made) == tail) << "the stand-in wrote into the tail";
      EXPECT_EQ(ft::ReadWholeFile(made.path).size(), made.fileSize);
    }
    if (!glued) {
      EXPECT_EQ(widest, unsized) << "0xFFFFFFFF sectors are served as more than a volume with "
                                    "no size";
    }
  }
}

}  // namespace
}  // namespace vesp::driver
