// Test tool: containers whose boot sector claims more sectors than the container holds,
// each with the byte range its volume may write. Everything outside that range must
// survive any write to the volume unchanged, and so must the file's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesp::testing {

struct CraftedContainer {
  std::string what;
  std::string path;
  std::string password;      // opens the volume under test (the hidden one's for a hidden volume)
  uint64_t volumeStart = 0;  // file offset of the volume's first byte
  uint64_t volumeEnd = 0;    // end of the bytes the volume may write
  uint64_t claimedSectors = 0;  // what its boot sector says
};

// Builds, in `folder`, with mkfs.fat and the container builder:
// - a boot sector larger than the container (an 8 MiB FAT16 cut to 4 MiB, then wrapped);
// - a truncated file (a whole 8 MiB container cut to its first 3 MiB);
// - a container glued behind other data (the cut image again; the glue trailer after it);
// - a hidden volume whose inner boot sector claims 4 MiB where 1 MiB is left to it.
// False with `error` set when a step fails.
bool MakeCraftedContainers(const std::string& folder, std::vector<CraftedContainer>* out,
                           std::string* error);

// The file's bytes outside [volumeStart, volumeEnd) equal those of `before`, and its size
// is unchanged; else a description of the first difference.
std::string OutsideChanges(const CraftedContainer& c, const std::vector<uint8_t>& before);

}  // namespace vesp::testing
