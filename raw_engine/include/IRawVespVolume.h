// The sector source: the seam between whatever holds a volume's sectors (a container
// file, an HTTP server, a host program's own source) and the FAT layer, which only ever
// asks for numbered sectors of the plain volume. Sector 0 is the volume's boot sector.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define TWL_RAW_API __attribute__((visibility("default")))
#else
#define TWL_RAW_API
#endif

class TWL_RAW_API IRawVespVolume {
 public:
  // Exported from the engine so a host's own source links against them; they only
  // install the table of virtual operations and copy nothing.
  IRawVespVolume();
  IRawVespVolume(const IRawVespVolume&);
  IRawVespVolume& operator=(const IRawVespVolume&);
  virtual ~IRawVespVolume();

  virtual uint16_t BytesPerSector() = 0;
  virtual uint32_t SectorCount() = 0;
  virtual bool IsReadOnly() = 0;
  // True only when all `count` sectors were read / written.
  virtual bool ReadSectors(uint32_t first, uint32_t count, void* buffer) = 0;
  virtual bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) = 0;
};
