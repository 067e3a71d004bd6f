// The file allocation table of one volume in its three widths. Every change is written
// through at once to the first FAT and mirrored into the second; reading any entry is
// served from the volume's sector cache (FAT12 keeps its whole table in memory).
#pragma once

#include <cstdint>
#include <memory>

#include "raw_engine/fat/fat_geometry.h"

namespace VespRawDetail {

// The sectors a table lives in: the volume's, its metadata through the volume's
// write-through cache. Every range is checked against the volume.
class FatTableSectors {
 public:
  virtual const FatGeometry& Geometry() const = 0;
  virtual const uint8_t* CachedSector(uint32_t sector) = 0;  // null on read failure
  virtual bool WriteMetaSector(uint32_t sector, const void* data) = 0;
  virtual bool ReadSectors(uint64_t first, uint64_t count, void* buffer) = 0;
  virtual bool WriteSectors(uint64_t first, uint64_t count, const void* buffer) = 0;
  // Called before a change computes the sectors it writes (so that what the call itself
  // writes is in them); false: the change must not be made.
  virtual bool BeforeFatChange() = 0;

 protected:
  ~FatTableSectors() = default;
};

class IFatTable {
 public:
  virtual ~IFatTable();
  // The entry of `cluster` as stored (FAT32: its low 28 bits). An entry outside the table
  // reads as the width's bad-cluster mark (0xFF7, 0xFFF7, 0x0FFFFFF7) and sets no flag; a
  // FAT sector that cannot be read gives 0 and sets IoFailed().
  virtual uint32_t GetEntry(uint32_t cluster) = 0;
  virtual void SetEntry(uint32_t cluster, uint32_t value) = 0;
  // Links clusters first .. first+count-1 one to the next and stores `lastValue` in the
  // last one, writing every FAT sector it touches once.
  virtual void SetRun(uint32_t first, uint32_t count, uint32_t lastValue) = 0;
  // Marks clusters first .. first+count-1 free, writing every FAT sector once.
  virtual void ClearRun(uint32_t first, uint32_t count) = 0;

  // Raw sector writes changed FAT sectors behind the table's back: whatever it holds of
  // the FAT is read again (or dropped).
  virtual void Reload() {}

  // Set by any failed FAT sector read or write; a change that met a failed read writes
  // nothing, and a sector that could not be written into every copy is put back as it
  // was in the copies already written, so the copies never differ. Callers test it after their
  // changes, clear it and fail with code 5.
  bool IoFailed() const { return ioFailed_; }
  void ClearIoFailure() { ioFailed_ = false; }

 protected:
  bool ioFailed_ = false;
};

// fatType 12, 16 or 32. Returns none when a FAT12 table cannot be read at construction.
std::unique_ptr<IFatTable> MakeFatTable(FatTableSectors& volume, int fatType);

}  // namespace VespRawDetail
