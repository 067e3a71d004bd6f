// A small editor of FAT images in memory, for crafting the broken and hostile volumes the
// tests need on top of images made by mkfs.fat and mtools: FAT entries (in every copy),
// short entries found by their 11 name bytes, and raw folder slots. It reads the boot
// sector itself and shares no code with the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesp::fat_testing {

class FatEditor {
 public:
  explicit FatEditor(std::vector<uint8_t>& image);

  int FatType() const { return fatType_; }
  uint32_t ClusterBytes() const { return bytesPerSector_ * sectorsPerCluster_; }
  uint32_t ClusterCount() const { return clusters_; }
  uint32_t RootCluster() const { return rootCluster_; }
  uint64_t ClusterOffset(uint32_t cluster) const;

  uint32_t Fat(uint32_t cluster) const;           // from the first copy
  void SetFat(uint32_t cluster, uint32_t value);  // in every copy
  uint32_t EndOfChain() const {
    return fatType_ == 12 ? 0xFFF : fatType_ == 16 ? 0xFFFF : 0x0FFFFFFF;
  }
  uint32_t CountFree() const;

  // Byte offset of the short entry named `name11` ("FILE    TXT") in the folder that
  // starts at `folderCluster` (0: the root); 0 when there is none.
  uint64_t FindEntry(const std::string& name11, uint32_t folderCluster = 0) const;
  // Byte offset of the first free slot (first byte 0) of a folder, 0 when it is full.
  uint64_t FreeSlot(uint32_t folderCluster = 0) const;
  uint32_t EntryCluster(uint64_t entry) const;  // both words
  void SetEntryCluster(uint64_t entry, uint32_t cluster);
  void SetEntryHighWord(uint64_t entry, uint16_t high);
  uint32_t EntrySize(uint64_t entry) const;
  void SetEntrySize(uint64_t entry, uint32_t size);
  // Writes a short entry (name11, attribute, cluster, size) at a slot.
  void WriteShortEntry(uint64_t slot, const std::string& name11, uint8_t attribute,
                       uint32_t cluster, uint32_t size);
  // Writes long-name slots for `name` (any length, up to 63 parts) followed by the short
  // entry at `slot`; returns the offset of the short entry.
  uint64_t WriteLongNamedEntry(uint64_t slot, const std::u16string& name, const std::string& name11,
                               uint8_t attribute, uint32_t cluster, uint32_t size);

 private:
  std::vector<uint64_t> FolderSlots(uint32_t folderCluster) const;

  std::vector<uint8_t>& image_;
  uint32_t bytesPerSector_ = 0, sectorsPerCluster_ = 0, reserved_ = 0, fats_ = 0, rootEntries_ = 0;
  uint32_t fatSectors_ = 0, firstDataSector_ = 0, clusters_ = 0, rootCluster_ = 0;
  int fatType_ = 0;
};

}  // namespace vesp::fat_testing
