/*
 * Reads a FAT volume's geometry from the boot sector of an image held in memory, then edits that
 * image in place through a reference, so the caller's vector must outlive the editor and must not
 * be resized while it is in use. The constructor derives the FAT type from the data-cluster count,
 * and every other method relies on those derived fields. Fat and SetFat address table entries.
 * FolderSlots lists the byte offset of every 32-byte slot of a folder, which FindEntry and
 * FreeSlot scan. The entry helpers read or write fields of one short entry at such an offset, and
 * 0 stands for "not found".
 */
#include "raw_engine/fat/testing/fat_editor.h"

#include <cstring>

namespace vesp::fat_testing {

namespace {

// Little-endian readers and writers over raw bytes; Put16 and Put32 store only the low 16 or 32
// bits of v.
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

}  // namespace

FatEditor::FatEditor(std::vector<uint8_t>& image) : image_(image) {
  const uint8_t* b = image.data();
  bytesPerSector_ = Le16(b + 11);
  sectorsPerCluster_ = b[13];
  reserved_ = Le16(b + 14);
  fats_ = b[16];
  rootEntries_ = Le16(b + 17);
  // The 16-bit total and FAT-size fields are used when nonzero, otherwise the 32-bit fields at 32
  // and 36, which FAT32 and large volumes fill instead.
  const uint32_t total = Le16(b + 19) != 0 ? Le16(b + 19) : Le32(b + 32);
  fatSectors_ = Le16(b + 22) != 0 ? Le16(b + 22) : Le32(b + 36);
  // Root sectors round up: 512 entries * 32 bytes / 512 gives 32 sectors, so with 1 reserved
  // sector and 2 FATs of 9 sectors, data starts at sector 51; FAT32 declares 0 entries and so 0
  // sectors.
  const uint32_t rootSectors = (rootEntries_ * 32 + bytesPerSector_ - 1) / bytesPerSector_;
  firstDataSector_ = reserved_ + fats_ * fatSectors_ + rootSectors;
  clusters_ = (total - firstDataSector_) / sectorsPerCluster_;
  // The type follows from the cluster count alone, so 4084 clusters is FAT12 and 4085 is FAT16,
  // whatever the label says.
  fatType_ = clusters_ < 4085 ? 12 : clusters_ < 65525 ? 16 : 32;
  // Only FAT32 keeps its root in a cluster chain; 0 stands for the fixed root area of FAT12/16.
  rootCluster_ = fatType_ == 32 ? Le32(b + 44) : 0;
}

// Data clusters are numbered from 2, so cluster 2 starts at firstDataSector_; cluster 5 with 4
// sectors per cluster lies 12 sectors further.
uint64_t FatEditor::ClusterOffset(uint32_t cluster) const {
  return (uint64_t(firstDataSector_) + uint64_t(cluster - 2) * sectorsPerCluster_) *
         bytesPerSector_;
}

uint32_t FatEditor::Fat(uint32_t n) const {
  const uint8_t* fat = image_.data() + uint64_t(reserved_) * bytesPerSector_;
  if (fatType_ == 12) {
    // FAT12 packs two 12-bit entries in three bytes, so entry n starts at byte n*3/2: entry 3
    // reads bytes 4-5 and takes the top 12 bits, and entry 2 reads bytes 3-4 and takes the low 12.
    const uint32_t w = Le16(fat + n + n / 2);
    return (n & 1) ? w >> 4 : w & 0xFFF;
  }
  if (fatType_ == 16) return Le16(fat + n * 2);
  // The top four bits of a FAT32 entry are reserved, so they are masked off.
  return Le32(fat + n * 4) & 0x0FFFFFFF;
}

// Writes every FAT copy so that all copies stay equal; Fat reads only the first.
void FatEditor::SetFat(uint32_t n, uint32_t value) {
  for (uint32_t copy = 0; copy < fats_; ++copy) {
    uint8_t* fat =
        image_.data() + (uint64_t(reserved_) + uint64_t(copy) * fatSectors_) * bytesPerSector_;
    if (fatType_ == 12) {
      uint8_t* p = fat + n + n / 2;
      uint32_t w = Le16(p);
      // Keeps the nibble that belongs to the neighbouring entry: odd n keeps the low 4 bits of the
      // word, and even n keeps the high 4.
      w = (n & 1) ? (w & 0x000F) | (value & 0xFFF) << 4 : (w & 0xF000) | (value & 0xFFF);
      Put16(p, w);
    } else if (fatType_ == 16) {
      Put16(fat + n * 2, value);
    } else {
      // Keeps the reserved top four bits already in the image and replaces only the low 28.
      Put32(fat + n * 4, (Le32(fat + n * 4) & 0xF0000000u) | (value & 0x0FFFFFFF));
    }
  }
}

uint32_t FatEditor::CountFree() const {
  uint32_t count = 0;
  // Entries 0 and 1 are not clusters, so the scan covers 2..clusters_+1.
  for (uint32_t n = 2; n < clusters_ + 2; ++n) count += Fat(n) == 0 ? 1 : 0;
  return count;
}

std::vector<uint64_t> FatEditor::FolderSlots(uint32_t folderCluster) const {
  std::vector<uint64_t> slots;
  // A FAT12/16 root is a fixed run of rootEntries_ slots right after the FAT copies, not a chain.
  if (folderCluster == 0 && fatType_ != 32) {
    const uint64_t start = uint64_t(reserved_ + fats_ * fatSectors_) * bytesPerSector_;
    for (uint32_t i = 0; i < rootEntries_; ++i) slots.push_back(start + i * 32ull);
    return slots;
  }
  uint32_t cluster = folderCluster == 0 ? rootCluster_ : folderCluster;
  // The step bound ends a looping chain, and any value outside the data cluster range, such as 0,
  // stops the walk.
  for (uint32_t steps = 0; steps < clusters_ && cluster >= 2 && cluster < clusters_ + 2; ++steps) {
    for (uint32_t i = 0; i < ClusterBytes() / 32; ++i)
      slots.push_back(ClusterOffset(cluster) + i * 32ull);
    const uint32_t next = Fat(cluster);
    // Values at or above the end mark with its low three bits cleared (0xFF8 for FAT12) end the
    // folder.
    if (next >= (EndOfChain() & ~7u)) break;
    cluster = next;
  }
  return slots;
}

uint64_t FatEditor::FindEntry(const std::string& name11, uint32_t folderCluster) const {
  for (const uint64_t slot : FolderSlots(folderCluster)) {
    const uint8_t* e = image_.data() + slot;
    // A first byte of 0 ends the folder, so later slots are not searched; long-name slots
    // (attribute 0x0F) never match.
    if (e[0] == 0) break;
    if (e[11] != 0x0F && std::memcmp(e, name11.data(), 11) == 0) return slot;
  }
  return 0;
}

uint64_t FatEditor::FreeSlot(uint32_t folderCluster) const {
  for (const uint64_t slot : FolderSlots(folderCluster)) {
    // Only a never-used slot (first byte 0) counts; deleted slots are not reused.
    if (image_[slot] == 0) return slot;
  }
  return 0;
}

uint32_t FatEditor::EntryCluster(uint64_t entry) const {
  // The cluster is split into a high word at byte 20 and a low word at byte 26.
  return Le16(image_.data() + entry + 20) << 16 | Le16(image_.data() + entry + 26);
}

void FatEditor::SetEntryCluster(uint64_t entry, uint32_t cluster) {
  Put16(image_.data() + entry + 20, cluster >> 16);
  Put16(image_.data() + entry + 26, cluster);
}

void FatEditor::SetEntryHighWord(uint64_t entry, uint16_t high) {
  Put16(image_.data() + entry + 20, high);
}

uint32_t FatEditor::EntrySize(uint64_t entry) const { return Le32(image_.data() + entry + 28); }

void FatEditor::SetEntrySize(uint64_t entry, uint32_t size) {
  Put32(image_.data() + entry + 28, size);
}

void FatEditor::WriteShortEntry(uint64_t slot, const std::string& name11, uint8_t attribute,
                                uint32_t cluster, uint32_t size) {
  uint8_t* e = image_.data() + slot;
  // Zeroing the slot first leaves every field not set here, such as the times, at zero.
  std::memset(e, 0, 32);
  std::memcpy(e, name11.data(), 11);
  e[11] = attribute;
  // A fixed date in FAT's packed year<<9 | month<<5 | day form at bytes 16 and 24 keeps crafted
  // images reproducible.
  Put16(e + 16, (46u << 9) | (1u << 5) | 1u);  // 2026-01-01
  Put16(e + 24, (46u << 9) | (1u << 5) | 1u);
  SetEntryCluster(slot, cluster);
  SetEntrySize(slot, size);
}

uint64_t FatEditor::WriteLongNamedEntry(uint64_t slot, const std::u16string& name,
                                        const std::string& name11, uint8_t attribute,
                                        uint32_t cluster, uint32_t size) {
  // Byte offsets of the 13 UTF-16 characters inside one long-name slot, in name order.
  static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  uint8_t sum = 0;
  // The checksum of the 11 short-name bytes, a rotate right by one bit before each add, ties each
  // long-name slot to its short entry.
  for (int i = 0; i < 11; ++i)
    sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(name11[size_t(i)]));
  // 13 characters per slot, rounded up: 255 characters need 20 slots, 13 need 1, and an empty name
  // needs none.
  const uint32_t parts = uint32_t((name.size() + 12) / 13);
  for (uint32_t k = 0; k < parts; ++k) {
    // The highest part is written first and carries the 0x40 flag; the slot just before the short
    // entry holds part 1.
    const uint32_t order = parts - k;
    uint8_t* e = image_.data() + slot + k * 32ull;
    std::memset(e, 0, 32);
    e[0] = uint8_t(order | (k == 0 ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = sum;
    for (size_t i = 0; i < 13; ++i) {
      const size_t at = size_t(order - 1) * 13 + i;
      // After the name comes one 0 terminator, then 0xFFFF padding; a length that is an exact
      // multiple of 13 gets no terminator.
      Put16(e + kOffsets[i], at < name.size() ? name[at] : at == name.size() ? 0 : 0xFFFF);
    }
  }
  // The caller must provide parts+1 free, contiguous slots starting at slot.
  const uint64_t entry = slot + parts * 32ull;
  WriteShortEntry(entry, name11, attribute, cluster, size);
  return entry;
}

}  // namespace vesp::fat_testing
