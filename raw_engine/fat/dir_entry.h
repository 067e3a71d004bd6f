// Directory entries: the 32-byte short entry and its VFAT long-name entries as stored,
// where an entry lies on the volume, and reading and writing entries through a folder
// stream.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "raw_engine/fat/entry_locator.h"
#include "raw_engine/fat/fat_datetime.h"

namespace VespRawDetail {

class FatVolume;
class IFatStream;

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrFolder = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kEntryDeleted = 0xE5;
constexpr uint8_t kEntryEnd = 0x00;
// Byte 12 of a short entry: the base / the extension is shown in lower case.
constexpr uint8_t kCaseLowerBase = 0x08;
constexpr uint8_t kCaseLowerExt = 0x10;
constexpr size_t kMaxLongNameChars = 255;

// Field offsets inside a 32-byte short entry.
namespace entry_field {
constexpr size_t kName = 0;  // 8 bytes
constexpr size_t kExt = 8;   // 3 bytes
constexpr size_t kAttr = 11;
constexpr size_t kCaseFlags = 12;
constexpr size_t kCreateTenths = 13;
constexpr size_t kCreateTime = 14;
constexpr size_t kCreateDate = 16;
constexpr size_t kAccessDate = 18;
constexpr size_t kClusterHigh = 20;
constexpr size_t kWriteTime = 22;
constexpr size_t kWriteDate = 24;
constexpr size_t kClusterLow = 26;
constexpr size_t kSize = 28;
}  // namespace entry_field

using ShortEntryBytes = std::array<uint8_t, 32>;

struct DirEntry {
  FatVolume* volume = nullptr;
  ShortEntryBytes bytes{};  // bytes[0] == 0: the empty entry
  EntryLocator locator;     // of the short entry
  // The long-name slots right before its short entry, disk order: those of its long name,
  // and those of a run that is broken (out of sequence, another checksum) alike.
  std::vector<EntryLocator> longNameSlots;
  std::u16string longName;  // empty when none

  bool IsEmpty() const { return bytes[0] == kEntryEnd; }
  bool IsDeleted() const { return bytes[0] == kEntryDeleted; }
  uint8_t Attributes() const { return bytes[entry_field::kAttr]; }
  bool IsFolder() const { return (Attributes() & kAttrFolder) != 0; }
  bool IsVolumeLabel() const { return Attributes() == kAttrVolumeLabel; }
  bool IsRoot() const { return locator.IsEmpty() && !IsEmpty(); }
  uint32_t FirstCluster() const;
  void SetFirstCluster(uint32_t cluster);
  uint32_t Size() const;
  void SetSize(uint32_t size);
};

// Checksum of the 11 name bytes that ties long-name entries to their short entry.
uint8_t ShortNameChecksum(const uint8_t* name11);

// Date fields of an entry; selector 0 creation, 1 last access (date only), 2 last write.
TWLDateTime EntryDateTime(const ShortEntryBytes& e, uint32_t selector);
void PackCreationTime(ShortEntryBytes& e, const TWLDateTime& t);
void PackWriteTime(ShortEntryBytes& e, const TWLDateTime& t);
void PackAccessDate(ShortEntryBytes& e, const TWLDateTime& t);

// A new entry with the current time in all its stamps. name11: the 8.3 name bytes.
DirEntry NewDirEntry(FatVolume& volume, uint8_t attribute, uint32_t firstCluster,
                     const std::array<uint8_t, 11>& name11, const std::u16string& longName);

// The root's own entry (there is none on disk): name of spaces, the root's cluster,
// the current time, an empty locator.
DirEntry RootDirEntry(FatVolume& volume);

// Reads the next entry in use or deleted at the stream's position, with its long name
// when a matching run of long-name entries precedes it (checksum and order numbers
// checked; anything else is ignored). The empty entry at the end of the folder or on a
// read failure. Never grows the folder.
DirEntry ReadDirEntry(FatVolume& volume, IFatStream& stream);
// The same into an existing entry (reusing its storage); false at the empty entry.
bool ReadDirEntryInto(FatVolume& volume, IFatStream& stream, DirEntry& out);

// Writes the entry's long-name entries (when it has a long name) and its short entry
// at the stream's position (the folder grows as needed), then records where they lie.
bool WriteDirEntry(DirEntry& entry, IFatStream& stream);

// Number of 32-byte slots an entry with this long name takes (long-name entries + 1).
uint32_t SlotsForLongName(const std::u16string& longName);

// Writes `count` bytes at a locator by reading, patching and writing back each sector;
// a failure sets code 5.
bool WriteEntryBytes(FatVolume& volume, const EntryLocator& at, const void* bytes, uint32_t count);

// Marks the short entry and every long-name slot right before it deleted.
bool MarkEntryDeleted(FatVolume& volume, const DirEntry& entry);

}  // namespace VespRawDetail
