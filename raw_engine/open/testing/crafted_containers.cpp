#include "raw_engine/open/testing/crafted_containers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "crypto_core/testing/container_builder.h"
#include "raw_engine/fat/testing/fat_tools.h"

namespace vesp::testing {

namespace {

namespace ft = vesp::fat_testing;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kHeaderBytes = 5632;
constexpr uint64_t kTailBytes = 10240;

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// An mkfs.fat FAT16 image of `bytes`, kept only up to `keptBytes`.
bool CutImage(const std::string& path, uint64_t bytes, uint64_t keptBytes, std::string* error) {
  if (!ft::MakeFatImage(path, bytes, {"-F", "16", "-s", "1"})) {
    *error = "mkfs.fat failed for " + path;
    return false;
  }
  if (keptBytes < bytes && truncate(path.c_str(), static_cast<off_t>(keptBytes)) != 0) {
    *error = "cannot cut " + path;
    return false;
  }
  return true;
}

}  // namespace

bool MakeCraftedContainers(const std::string& folder, std::vector<CraftedContainer>* out,
                           std::string* error) {
  out->clear();
  const std::string password = "Grenzen 24";
  const uint64_t claimed = 8 * kMiB / 512;
  const std::string cut = folder + "/cut.img";
  const std::string whole = folder + "/whole.img";
  if (!CutImage(cut, 8 * kMiB, 4 * kMiB, error) || !CutImage(whole, 8 * kMiB, 8 * kMiB, error))
    return false;
  ContainerRecipe recipe;
  recipe.passwords = {{1, password, 0}};

  {
    CraftedContainer c{"boot sector larger than the container", folder + "/larger.twly", password};
    if (!MakeContainer(recipe, cut, c.path, error)) return false;
    c.volumeStart = kHeaderBytes;
    c.volumeEnd = FileSize(c.path) - kTailBytes;  // the tail is never volume space
    c.claimedSectors = claimed;
    out->push_back(c);
  }
  {
    CraftedContainer c{"truncated file", folder + "/truncated.twly", password};
    if (!MakeContainer(recipe, whole, c.path, error)) return false;
    if (truncate(c.path.c_str(), static_cast<off_t>(3 * kMiB)) != 0) {
      *error = "cannot truncate " + c.path;
      return false;
    }
    c.volumeStart = kHeaderBytes;
    c.volumeEnd = 3 * kMiB - kTailBytes;  // a cut file's last bytes count as its tail
    c.claimedSectors = claimed;
    out->push_back(c);
  }
  {
    CraftedContainer c{"container glued behind other data", folder + "/glued.twly", password};
    const std::string carrier = folder + "/carrier.bin";
    std::vector<uint8_t> front(100000);
    std::mt19937 random(24);
    for (uint8_t& b : front) b = static_cast<uint8_t>(random());
    if (!ft::WriteWholeFile(carrier, front)) {
      *error = "cannot write " + carrier;
      return false;
    }
    ContainerRecipe glued = recipe;
    glued.carrierPath = carrier;
    ContainerFacts facts;
    if (!MakeContainer(glued, cut, c.path, error, &facts)) return false;
    c.volumeStart = facts.containerStart + kHeaderBytes;
    c.volumeEnd = facts.fileSize - kTailBytes;  // the trailer finds the container again
    c.claimedSectors = claimed;
    out->push_back(c);
  }
  {
    CraftedContainer c{"hidden volume with a crafted inner boot sector", folder + "/hidden.twly",
                       "Versteckt 24"};
    const std::string inner = folder + "/inner.img";
    if (!CutImage(inner, 4 * kMiB, 1 * kMiB, error)) return false;
    ContainerRecipe hidden = recipe;
    hidden.hidden = HiddenVolumeRecipe{inner, c.password, 0};
    ContainerFacts facts;
    if (!MakeContainer(hidden, whole, c.path, error, &facts)) return false;
    // At the end of the outer volume, followed by the container's tail.
    c.volumeStart = facts.fileSize - kTailBytes - 1 * kMiB;
    c.volumeEnd = facts.fileSize - kTailBytes;
    c.claimedSectors = 4 * kMiB / 512;
    out->push_back(c);
  }
  return true;
}

std::string OutsideChanges(const CraftedContainer& c, const std::vector<uint8_t>& before) {
  const std::vector<uint8_t> after = ft::ReadWholeFile(c.path);
  if (after.size() != before.size()) {
    return "the file's size changed from " + std::to_string(before.size()) + " to " +
           std::to_string(after.size());
  }
  for (uint64_t i = 0; i < after.size(); ++i) {
    if (i == c.volumeStart) i = c.volumeEnd;
    if (i >= after.size()) break;
    if (after[i] != before[i]) return "byte " + std::to_string(i) + " outside the volume changed";
  }
  return "";
}

}  // namespace vesp::testing
