// A container opened for a mount: the file held with the locks that keep every other
// writer out, the key slot unlocked, and the plain volume's sectors served to the FAT layer
// (decrypted on the way in, encrypted on the way out).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_engine/include/TWLEngineStatus.h"
#include "raw_engine/container/container_open.h"
#include "raw_engine/include/IRawVespVolume.h"

namespace vesp::driver {

// Statuses of an open that the driver answers in the mount record.
inline constexpr int32_t kMountStatusBusyContainer =
    TWL_STATUS_CONTAINER_IN_USE;  // another process holds it
inline constexpr int32_t kMountStatusReadOnlySlot = TWL_STATUS_READ_ONLY_KEY;

class ContainerVolume final : public IRawVespVolume {
 public:
  // Opens the container at hostPath whose header starts at offset (0: search the file as
  // the engines do: its first 512 bytes, then a glue trailer). status receives 0, 6 (not
  // found or not a file or block device), 55 (locked by someone else), 3 wrong password,
  // 4 unsupported header, 40 a read-only slot for a writable mount, 2 no memory, -99 when
  // the header cannot be read. A volume whose first sector is no FAT boot sector is
  // served with the size of its place in the container.
  static std::unique_ptr<ContainerVolume> Open(const std::string& hostPath, uint64_t offset,
                                               const uint8_t* password, size_t passwordLength,
                                               bool readOnly, int32_t& status);
  // The same for the file the engine opened and passed along with the mount request: it
  // is used as it is, never reached by a name here. 6 for a descriptor of another kind or
  // one that cannot be read, 38 for one opened for reading only when the mount writes.
  static std::unique_ptr<ContainerVolume> OpenDescriptor(int fd, uint64_t offset,
                                                         const uint8_t* password,
                                                         size_t passwordLength, bool readOnly,
                                                         int32_t& status);
  ~ContainerVolume() override;
  ContainerVolume(const ContainerVolume&) = delete;
  ContainerVolume& operator=(const ContainerVolume&) = delete;

  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  uint16_t BytesPerSector() override { return opened_.sectorSize; }
  uint32_t SectorCount() override { return opened_.sectorCount; }
  bool IsReadOnly() override { return readOnly_; }
  bool ReadSectors(uint32_t first, uint32_t count, void* buffer) override;
  bool WriteSectors(uint32_t first, uint32_t count, const void* buffer) override;

  // Everything written so far reaches the disk.
  bool Sync();

 private:
  ContainerVolume(int fd, bool readOnly) : fd_(fd), readOnly_(readOnly) {}
  // Both opens go on from here with the descriptor (owned from now on) and its inode.
  static std::unique_ptr<ContainerVolume> Opened(int fd, const struct stat& info, uint64_t offset,
                                                 const uint8_t* password, size_t passwordLength,
                                                 bool readOnly, int32_t& status);
  bool PositionOf(uint32_t first, uint32_t count, uint64_t& position) const;
  bool SizeFromExtent(const struct stat& info, bool throughTrailer);

  int fd_;
  bool readOnly_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  VespRawDetail::OpenedContainer opened_;
  std::vector<uint8_t> cipherBuffer_;
};

}  // namespace vesp::driver
