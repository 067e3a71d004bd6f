/*
 * Extracts the first icon image from a PE program file. IconSearch reads the DOS header to find
 * the PE header, takes the section count and optional-header size from it, finds the .rsrc
 * section, then finds the icon type's subdirectory in the root resource directory and walks down
 * to the first data entry. Every read passes through Read, which bounds it by the file size before
 * asking the program source. entriesRead_ is one budget shared by all directory reads. The image
 * found gets a 22-byte icon-file header built from its bitmap fields; MakeIconFile builds the same
 * header for an image passed in.
 */
#include "browser/peicon/PeIconReader.h"

#include "platform/byte_order.h"

#include <array>
#include <cstring>

namespace vesp::browser {
namespace {

using platform::LoadLe16;
using platform::LoadLe32;
using platform::StoreLe16;
using platform::StoreLe32;

// Record sizes of the program format.
constexpr uint32_t kDosHeaderBytes = 64;
// The DOS header field holding the file offset of the PE signature.
constexpr uint32_t kDosPeOffsetField = 60;
constexpr uint32_t kPeHeaderBytes = 24;
constexpr uint32_t kSectionHeaderBytes = 40;
constexpr uint32_t kResourceDirectoryBytes = 16;
constexpr uint32_t kResourceEntryBytes = 8;
constexpr uint32_t kResourceDataBytes = 16;
// In a resource entry's offset, this high bit marks the target as a subdirectory rather than a
// data entry.
constexpr uint32_t kSubdirectoryBit = 0x80000000u;
// Below the type level come the name and the language levels; nothing deeper is walked.
constexpr int kLevelsBelowType = 2;
// The image fields the icon header copies end here.
constexpr uint32_t kImageFieldsBytes = 16;

// rawOffset is the section's file position and virtualAddress its address once loaded; together
// they convert data-entry addresses to file offsets.
struct ResourceSection {
  uint64_t rawOffset = 0;
  uint32_t virtualAddress = 0;
};

class IconSearch {
 public:
  IconSearch(IProgramBytes& program, const ProgramIconLimits& limits)
      : program_(program), limits_(limits), size_(program.Size()) {}

  std::vector<uint8_t> Run() {
    const uint64_t peOffset = ReadDosHeader();
    // Zero covers a failed read, a missing MZ signature and a zero offset field alike.
    if (peOffset == 0) return {};
    uint16_t sections = 0, optionalBytes = 0;
    if (!ReadPeHeader(peOffset, sections, optionalBytes)) return {};
    ResourceSection rsrc;
    // The section table follows the PE header and the optional header; the 64-bit sum cannot
    // overflow.
    if (!FindResourceSection(peOffset + kPeHeaderBytes + optionalBytes, sections, rsrc)) return {};
    const uint64_t iconDirectory = FindIconTypeDirectory(rsrc.rawOffset);
    if (iconDirectory == 0) return {};
    WalkIconDirectory(rsrc, iconDirectory, 1);
    return std::move(icon_);
  }

 private:
  bool Read(uint64_t offset, void* out, uint32_t count) {
    // Bounded without computing offset+count. For size 100, offset 90 and count 20, 20 > 10
    // rejects the read.
    if (offset > size_ || count > size_ - offset) return false;
    return program_.ReadAt(offset, out, count);
  }

  uint64_t ReadDosHeader() {
    std::array<uint8_t, kDosHeaderBytes> dos{};
    if (!Read(0, dos.data(), kDosHeaderBytes) || dos[0] != 'M' || dos[1] != 'Z') return 0;
    return LoadLe32(&dos[kDosPeOffsetField]);
  }

  bool ReadPeHeader(uint64_t offset, uint16_t& sections, uint16_t& optionalBytes) {
    std::array<uint8_t, kPeHeaderBytes> pe{};
    if (!Read(offset, pe.data(), kPeHeaderBytes)) return false;
    if (std::memcmp(pe.data(), "PE\0\0", 4) != 0) return false;
    // After the 4-byte signature, the COFF header holds the section count at byte 6 and the
    // optional-header size at byte 20.
    sections = LoadLe16(&pe[6]);
    optionalBytes = LoadLe16(&pe[20]);
    return true;
  }

  bool FindResourceSection(uint64_t offset, uint16_t sections, ResourceSection& out) {
    // The section count read from the file is capped by the limit before any header is read.
    const uint32_t count = sections < limits_.maxSections ? sections : limits_.maxSections;
    for (uint32_t i = 0; i < count; ++i) {
      std::array<uint8_t, kSectionHeaderBytes> header{};
      if (!Read(offset + uint64_t{i} * kSectionHeaderBytes, header.data(), kSectionHeaderBytes)) {
        return false;
      }
      // Six bytes include the terminating NUL, so a longer name such as ".rsrcX" does not match.
      if (std::memcmp(header.data(), ".rsrc\0", 6) == 0) {
        out.virtualAddress = LoadLe32(&header[12]);
        // The section header holds the virtual address at byte 12 and the raw data pointer at byte
        // 20.
        out.rawOffset = LoadLe32(&header[20]);
        return true;
      }
    }
    return false;
  }

  // Reads one directory and its entries; false when a read fails or the budget is spent.
  bool ReadDirectory(uint64_t offset, std::vector<std::array<uint32_t, 2>>& entries) {
    std::array<uint8_t, kResourceDirectoryBytes> dir{};
    if (!Read(offset, dir.data(), kResourceDirectoryBytes)) return false;
    // Named entries plus ID entries; each count has 16 bits, so the 32-bit sum cannot overflow.
    const uint32_t n = uint32_t{LoadLe16(&dir[12])} + LoadLe16(&dir[14]);
    // entriesRead_ never exceeds the limit, so the subtraction cannot wrap. Filling the budget
    // here also stops the walk in every caller.
    if (n > limits_.maxEntriesRead - entriesRead_) {
      entriesRead_ = limits_.maxEntriesRead;
      return false;
    }
    entriesRead_ += n;
    entries.clear();
    entries.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      std::array<uint8_t, kResourceEntryBytes> e{};
      if (!Read(offset + kResourceDirectoryBytes + uint64_t{i} * kResourceEntryBytes, e.data(),
                kResourceEntryBytes)) {
        return false;
      }
      entries.push_back({LoadLe32(&e[0]), LoadLe32(&e[4])});
    }
    return true;
  }

  uint64_t FindIconTypeDirectory(uint64_t base) {
    std::vector<std::array<uint32_t, 2>> entries;
    if (!ReadDirectory(base, entries)) return 0;
    for (const auto& [id, offset] : entries) {
      // A named entry has the high bit set in its id, so only an ID entry of the icon type that
      // points to a subdirectory matches.
      if (id == kIconResourceType && (offset & kSubdirectoryBit) != 0) {
        // The offset is relative to the section's start, which is how WalkIconDirectory adds it to
        // rawOffset.
        return offset & ~kSubdirectoryBit;
      }
    }
    return 0;
  }

  void WalkIconDirectory(const ResourceSection& rsrc, uint64_t directory, int level) {
    std::vector<std::array<uint32_t, 2>> entries;
    if (!ReadDirectory(rsrc.rawOffset + directory, entries) || entries.empty()) return;
    for (const auto& entry : entries) {
      const uint32_t offset = entry[1];
      if ((offset & kSubdirectoryBit) != 0) {
        // Level 1 is the name level and level 2 the language level; subdirectories below level 2
        // are skipped.
        if (level < kLevelsBelowType)
          WalkIconDirectory(rsrc, offset & ~kSubdirectoryBit, level + 1);
      } else {
        std::array<uint8_t, kResourceDataBytes> data{};
        if (Read(rsrc.rawOffset + offset, data.data(), kResourceDataBytes)) {
          // The data entry holds a loaded address, not a file offset. With address 0x5100, section
          // address 0x5000 and raw offset 0x4000, the file offset is 0x4100. An address below the
          // section gives a negative value, which is rejected.
          const int64_t fileOffset = int64_t{LoadLe32(&data[0])} +
                                     static_cast<int64_t>(rsrc.rawOffset) -
                                     int64_t{rsrc.virtualAddress};
          LoadIconImage(fileOffset, LoadLe32(&data[4]));
        }
      }
      // The walk stops once an image is loaded or the budget is spent; a rejected image lets it
      // try the next entry.
      if (!icon_.empty() || entriesRead_ >= limits_.maxEntriesRead) return;
    }
  }

  void LoadIconImage(int64_t offset, uint32_t size) {
    // At least 16 bytes are required, so FillIconHeader can read the bitmap fields up to the bit
    // count.
    if (offset < 0 || size < kImageFieldsBytes || size > limits_.maxImageBytes) return;
    // Room for the header is left in front, and the image is read straight behind it.
    std::vector<uint8_t> buffer(size_t{size} + kIconFileHeaderBytes);
    if (!Read(static_cast<uint64_t>(offset), buffer.data() + kIconFileHeaderBytes, size)) return;
    FillIconHeader(buffer.data(), buffer.data() + kIconFileHeaderBytes, size);
    icon_ = std::move(buffer);
  }

 public:
  // Writes the icon file header: reserved 0, type 1 and one image, then the directory entry for
  // that image.
  static void FillIconHeader(uint8_t* header, const uint8_t* image, uint32_t size) {
    StoreLe16(header + 0, 0);
    StoreLe16(header + 2, 1);
    StoreLe16(header + 4, 1);
    header[6] = static_cast<uint8_t>(LoadLe32(image + 4));
    // The bitmap's height covers both the image and its mask, so it is halved.
    header[7] = static_cast<uint8_t>(LoadLe32(image + 8) / 2);
    const uint16_t bitCount = LoadLe16(image + 14);
    // The colour count is 2 to the bit count, kept to one byte; a bit count of 4 gives 16.
    header[8] = static_cast<uint8_t>(uint64_t{1} << (bitCount % 32));
    header[9] = 0;
    StoreLe16(header + 10, LoadLe16(image + 12));
    StoreLe16(header + 12, bitCount);
    StoreLe32(header + 14, size);
    // The image starts right after the 22-byte header.
    StoreLe32(header + 18, kIconFileHeaderBytes);
  }

 private:
  IProgramBytes& program_;
  const ProgramIconLimits limits_;
  const uint64_t size_;
  uint32_t entriesRead_ = 0;
  std::vector<uint8_t> icon_;
};

}  // namespace

bool ProgramBytesInMemory::ReadAt(uint64_t offset, void* out, uint32_t count) {
  // The same overflow-free bound as IconSearch::Read. A zero-byte read inside the data succeeds
  // without copying.
  if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
  if (count > 0) std::memcpy(out, bytes_.data() + offset, count);
  return true;
}

std::vector<uint8_t> ReadFirstProgramIcon(IProgramBytes& program, const ProgramIconLimits& limits) {
  // Each call uses a fresh search, so the entry budget never carries over between programs.
  return IconSearch(program, limits).Run();
}

std::vector<uint8_t> MakeIconFile(std::span<const uint8_t> image) {
  // The upper bound keeps the file size within 32 bits, so the header's size field holds it
  // exactly.
  if (image.size() < kImageFieldsBytes || image.size() > UINT32_MAX - kIconFileHeaderBytes)
    return {};
  std::vector<uint8_t> file(image.size() + kIconFileHeaderBytes);
  std::memcpy(file.data() + kIconFileHeaderBytes, image.data(), image.size());
  IconSearch::FillIconHeader(file.data(), image.data(), static_cast<uint32_t>(image.size()));
  return file;
}

}  // namespace vesp::browser
