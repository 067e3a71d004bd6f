// Reads the first icon image of a Windows program (a Portable Executable file) and turns it
// into a one-image icon file. The program comes from inside a container and is treated as
// hostile: every offset and size is checked against the file, all arithmetic is 64-bit,
// the image size is capped and the number of directory entries read is budgeted, so a
// crafted file ends the search without an icon and never hangs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesp::browser {

// Random-access reads of the program file; a read counts only when it delivers every byte.
class IProgramBytes {
 public:
  virtual ~IProgramBytes() = default;
  virtual uint64_t Size() const = 0;
  virtual bool ReadAt(uint64_t offset, void* out, uint32_t count) = 0;
};

// A program held in memory.
class ProgramBytesInMemory final : public IProgramBytes {
 public:
  explicit ProgramBytesInMemory(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* out, uint32_t count) override;

 private:
  std::span<const uint8_t> bytes_;
};

struct ProgramIconLimits {
  uint32_t maxImageBytes = 1u << 20;  // larger than any icon image a program carries
  uint32_t maxEntriesRead = 4096;     // directory entries, over the whole search
  uint32_t maxSections = 96;          // the most a program loader accepts
};

constexpr uint32_t kIconFileHeaderBytes = 22;
constexpr uint32_t kIconResourceType = 3;

// The icon file (22-byte header, then the image as the resource holds it), or empty when
// the file is no program, has no icon, or anything in it does not hold together.
std::vector<uint8_t> ReadFirstProgramIcon(IProgramBytes& program,
                                          const ProgramIconLimits& limits = {});

// The icon file for one image as a resource holds it; empty when the image is too short
// to carry the fields the header needs.
std::vector<uint8_t> MakeIconFile(std::span<const uint8_t> image);

}  // namespace vesp::browser
