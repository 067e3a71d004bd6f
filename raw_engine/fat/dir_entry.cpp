#include "raw_engine/fat/dir_entry.h"

#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "platform/secure_memory.h"
#include "raw_engine/fat/fat_stream.h"
#include "raw_engine/fat/fat_volume.h"
#include "raw_engine/fat/folder_names.h"

namespace VespRawDetail {

using vesp::platform::LoadLe16;
using vesp::platform::LoadLe32;
using vesp::platform::StoreLe16;
using vesp::platform::StoreLe32;

namespace {

// Byte offsets of the 13 characters inside a long-name entry.
constexpr size_t kLongNameCharOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr size_t kLongNameOrder = 0;
constexpr size_t kLongNameChecksum = 13;
constexpr uint8_t kLastLongNamePart = 0x40;
constexpr uint32_t kMaxLongNameParts = 20;  // 255 characters

}  // namespace

uint32_t DirEntry::FirstCluster() const {
  const uint32_t low = LoadLe16(bytes.data() + entry_field::kClusterLow);
  // The high word is FAT32's alone; elsewhere other systems leave anything in it.
  if (volume && !volume->Width().highClusterWord) return low;
  return (uint32_t(LoadLe16(bytes.data() + entry_field::kClusterHigh)) << 16) | low;
}
void DirEntry::SetFirstCluster(uint32_t cluster) {
  StoreLe16(bytes.data() + entry_field::kClusterHigh, uint16_t(cluster >> 16));
  StoreLe16(bytes.data() + entry_field::kClusterLow, uint16_t(cluster));
}
uint32_t DirEntry::Size() const { return LoadLe32(bytes.data() + entry_field::kSize); }
void DirEntry::SetSize(uint32_t size) { StoreLe32(bytes.data() + entry_field::kSize, size); }

uint8_t ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

TWLDateTime EntryDateTime(const ShortEntryBytes& e, uint32_t selector) {
  using namespace entry_field;
  switch (selector) {
    case 0:
      return UnpackDosDateTime(LoadLe16(&e[kCreateDate]), LoadLe16(&e[kCreateTime]),
                               e[kCreateTenths]);
    case 1:
      return UnpackDosDateTime(LoadLe16(&e[kAccessDate]), 0, 0);
    default:
      return UnpackDosDateTime(LoadLe16(&e[kWriteDate]), LoadLe16(&e[kWriteTime]), 0);
  }
}

void PackCreationTime(ShortEntryBytes& e, const TWLDateTime& t) {
  const DosStamp s = PackDosDateTime(t);
  StoreLe16(&e[entry_field::kCreateDate], s.date);
  StoreLe16(&e[entry_field::kCreateTime], s.time);
  e[entry_field::kCreateTenths] = s.tenths;
}

void PackWriteTime(ShortEntryBytes& e, const TWLDateTime& t) {
  const DosStamp s = PackDosDateTime(t);
  StoreLe16(&e[entry_field::kWriteDate], s.date);
  StoreLe16(&e[entry_field::kWriteTime], s.time);
}

void PackAccessDate(ShortEntryBytes& e, const TWLDateTime& t) {
  StoreLe16(&e[entry_field::kAccessDate], PackDosDateTime(t).date);
}

DirEntry NewDirEntry(FatVolume& volume, uint8_t attribute, uint32_t firstCluster,
                     const std::array<uint8_t, 11>& name11, const std::u16string& longName) {
  DirEntry entry;
  entry.volume = &volume;
  std::memcpy(entry.bytes.data(), name11.data(), 11);
  // A name that starts with the byte of a deleted entry is stored with 0x05 in its place.
  if (entry.bytes[0] == kEntryDeleted) entry.bytes[0] = 0x05;
  entry.bytes[entry_field::kAttr] = attribute;
  const TWLDateTime now = NowDateTime();
  PackCreationTime(entry.bytes, now);
  PackWriteTime(entry.bytes, now);
  PackAccessDate(entry.bytes, now);
  entry.SetFirstCluster(firstCluster);
  entry.longName = longName;
  entry.locator.sectorSize = volume.BytesPerSector();
  return entry;
}

DirEntry RootDirEntry(FatVolume& volume) {
  DirEntry entry;
  entry.volume = &volume;
  std::memset(entry.bytes.data(), ' ', 11);
  entry.bytes[entry_field::kAttr] = 0;
  const TWLDateTime now = NowDateTime();
  PackCreationTime(entry.bytes, now);
  PackWriteTime(entry.bytes, now);
  PackAccessDate(entry.bytes, now);
  entry.SetFirstCluster(volume.RootFolderCluster());
  return entry;
}

bool ReadDirEntryInto(FatVolume& volume, IFatStream& stream, DirEntry& out) {
  out.volume = &volume;
  out.longName.clear();
  out.longNameSlots.clear();
  out.locator = EntryLocator{};
  out.locator.sectorSize = volume.BytesPerSector();

  // The long-name run being collected: its parts come last part first, order numbers
  // counting down to 1, all with the same checksum.
  char16_t parts[kMaxLongNameParts * 13];
  uint32_t partCount = 0;      // parts of the run (from the first entry's order number)
  uint32_t expectedOrder = 0;  // order number the next part must have; 0: no run
  uint8_t checksum = 0;
  // Every slot of a folder is looked at once at most: the stream ends at its last byte.
  for (;;) {
    const uint32_t position = stream.Position();
    const uint8_t* raw = stream.NextSlot();
    if (!raw || raw[0] == kEntryEnd) {
      out.bytes[0] = kEntryEnd;
      return false;
    }
    if (raw[entry_field::kAttr] == kAttrLongName) {
      const uint8_t order = raw[kLongNameOrder] & 0x3F;
      if (raw[0] == kEntryDeleted) {
        expectedOrder = 0;
        out.longNameSlots.clear();
        continue;
      }
      // Every long-name slot right before the short entry is the entry's, whatever its
      // number or checksum: deleting the entry frees them all.
      out.longNameSlots.push_back(stream.LocateAt(position));
      if (order == 0 || order > kMaxLongNameParts) {
        expectedOrder = 0;
        continue;
      }
      if (raw[kLongNameOrder] & kLastLongNamePart) {
        partCount = order;
        checksum = raw[kLongNameChecksum];
      } else if (expectedOrder == 0 || order != expectedOrder ||
                 raw[kLongNameChecksum] != checksum) {
        expectedOrder = 0;
        continue;
      }
      for (size_t i = 0; i < 13; ++i)
        parts[(order - 1) * 13 + i] = char16_t(LoadLe16(raw + kLongNameCharOffsets[i]));
      expectedOrder = order - 1;  // 0 after the part numbered 1: the run is complete
      if (expectedOrder == 0) expectedOrder = 0x100;  // complete, waiting for its short entry
      continue;
    }
    std::memcpy(out.bytes.data(), raw, kEntryBytes);
    out.locator = stream.LocateAt(position);
    if (expectedOrder == 0x100 && ShortNameChecksum(raw) == checksum) {
      size_t length = 0;
      while (length < size_t(partCount) * 13 && parts[length] != 0) ++length;
      // A longer name than FAT allows would be cut wherever it is shown and then name
      // another entry: such an entry goes by its short name.
      if (length <= kMaxLongNameChars) out.longName.assign(parts, length);
    }
    return true;
  }
}

DirEntry ReadDirEntry(FatVolume& volume, IFatStream& stream) {
  DirEntry entry;
  ReadDirEntryInto(volume, stream, entry);
  return entry;
}

uint32_t SlotsForLongName(const std::u16string& longName) {
  return uint32_t((longName.size() + 12) / 13) + 1;
}

bool WriteDirEntry(DirEntry& entry, IFatStream& stream) {
  const size_t length = std::min(entry.longName.size(), kMaxLongNameChars);
  const uint32_t parts = uint32_t((length + 12) / 13);
  vesp::platform::WipedBytes slots(size_t(parts + 1) * kEntryBytes, 0);
  const uint8_t sum = ShortNameChecksum(entry.bytes.data());
  for (uint32_t k = 0; k < parts; ++k) {
    const uint32_t order = parts - k;  // disk order: the last part first
    uint8_t* slot = slots.data() + size_t(k) * kEntryBytes;
    slot[kLongNameOrder] = uint8_t(order | (k == 0 ? kLastLongNamePart : 0));
    slot[entry_field::kAttr] = kAttrLongName;
    slot[kLongNameChecksum] = sum;
    for (size_t i = 0; i < 13; ++i) {
      const size_t at = size_t(order - 1) * 13 + i;
      const uint16_t ch = at < length    ? uint16_t(entry.longName[at])
                          : at == length ? 0x0000
                                         : 0xFFFF;
      StoreLe16(slot + kLongNameCharOffsets[i], ch);
    }
  }
  std::memcpy(slots.data() + size_t(parts) * kEntryBytes, entry.bytes.data(), kEntryBytes);
  const uint32_t start = stream.Position();
  if (!stream.Write(slots.data(), uint32_t(slots.size()))) return false;
  entry.longNameSlots.clear();
  for (uint32_t k = 0; k < parts; ++k)
    entry.longNameSlots.push_back(stream.LocateAt(start + k * kEntryBytes));
  entry.locator = stream.LocateAt(start + parts * kEntryBytes);
  return !entry.locator.IsEmpty();
}

bool WriteEntryBytes(FatVolume& volume, const EntryLocator& at, const void* bytes, uint32_t count) {
  const EntryPoint call(volume);
  const uint32_t sectorSize = volume.BytesPerSector();
  const auto* in = static_cast<const uint8_t*>(bytes);
  uint64_t offset = at.byteOffset;
  uint8_t sector[kSectorBytes];
  const vesp::platform::ScopedWipe wipeSector(sector, sizeof sector);
  while (count > 0) {
    const uint64_t number = offset / sectorSize;
    const uint32_t within = uint32_t(offset % sectorSize);
    const uint32_t take = std::min(count, sectorSize - within);
    const uint8_t* current =
        number <= 0xFFFFFFFFu ? volume.CachedSector(uint32_t(number)) : nullptr;
    if (!current) {
      volume.SetLastError(kFatIoError);
      return false;
    }
    std::memcpy(sector, current, sectorSize);
    std::memcpy(sector + within, in, take);
    if (!volume.WriteMetaSector(uint32_t(number), sector)) {
      volume.NoteWriteFailure();
      return false;
    }
    in += take;
    offset += take;
    count -= take;
  }
  return true;
}

namespace {

// Marks deleted every slot of `slots` that lies in sector `number` (one write of that
// sector), and flags those slots done.
bool MarkSlotsInSector(FatVolume& volume, uint64_t number, const std::vector<EntryLocator>& slots,
                       std::vector<bool>& done) {
  const uint32_t sectorSize = volume.BytesPerSector();
  const uint8_t* current = number <= 0xFFFFFFFFu ? volume.CachedSector(uint32_t(number)) : nullptr;
  if (!current) {
    volume.SetLastError(kFatIoError);
    return false;
  }
  uint8_t sector[kSectorBytes];
  const vesp::platform::ScopedWipe wipeSector(sector, sizeof sector);
  std::memcpy(sector, current, sectorSize);
  for (size_t k = 0; k < slots.size(); ++k) {
    if (done[k] || slots[k].byteOffset / sectorSize != number) continue;
    sector[slots[k].byteOffset % sectorSize] = kEntryDeleted;
    done[k] = true;
  }
  if (!volume.WriteMetaSector(uint32_t(number), sector)) {
    volume.NoteWriteFailure();
    return false;
  }
  return true;
}

}  // namespace

bool MarkEntryDeleted(FatVolume& volume, const DirEntry& entry) {
  const EntryPoint call(volume);
  // Every slot of the entry, the short entry first; each sector they lie in is written
  // once, the short entry's first: a crash in between leaves only unattached long-name
  // parts, which every reader ignores.
  std::vector<EntryLocator> slots = {entry.locator};
  for (const EntryLocator& slot : entry.longNameSlots) {
    if (!slot.IsEmpty()) slots.push_back(slot);
  }
  std::vector<bool> done(slots.size(), false);
  const uint32_t sectorSize = volume.BytesPerSector();
  if (!MarkSlotsInSector(volume, entry.locator.byteOffset / sectorSize, slots, done)) {
    NoteEntryDeleted(volume, entry, false);
    return false;
  }
  bool ok = true;
  // Bounded: each round marks at least the slot it starts from.
  for (size_t k = 1; k < slots.size(); ++k) {
    if (!done[k] && !MarkSlotsInSector(volume, slots[k].byteOffset / sectorSize, slots, done)) {
      done[k] = true;
      ok = false;
    }
  }
  NoteEntryDeleted(volume, entry, ok);
  return ok;
}

}  // namespace VespRawDetail
