#include "driver_engine/driver/container_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "crypto_core/format/container_locator.h"
#include "platform/checked_open.h"
#include "platform/path_walk.h"
#include "platform/whole_io.h"
#include "raw_engine/container/sector_crypto.h"
#include "raw_engine/source/file_bytes.h"

namespace vesp::driver {

using namespace VespRawDetail;

namespace {

constexpr size_t kPieceSectors = 256;

int32_t MountStatusOf(int32_t openError) {
  switch (openError) {
    case kOpenOk:
      return TWL_STATUS_OK;
    case kOpenNoMemory:
      return TWL_STATUS_NO_MEMORY;
    case kOpenWrongPassword:
      return TWL_STATUS_WRONG_PASSWORD;
    case kOpenReadOnlySlot:
      return kMountStatusReadOnlySlot;
    case kOpenUnsupported:
    case kOpenBadSignature:
    case kOpenNoHeader:
      return TWL_STATUS_UNSUPPORTED_HEADER;
    default:
      return TWL_STATUS_GENERAL_FAILURE;
  }
}

// One writer per container, and no writer beside a reader: an open-file-description lock
// (seen by every process that asks with fcntl) and a whole-file flock (what the
// driverless engine takes when it opens a container).
bool LockContainer(int fd, bool readOnly) {
  struct flock lock {};
  lock.l_type = readOnly ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
  return flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
}

// The bytes of the file or device behind fd.
uint64_t ExtentOf(int fd, const struct stat& info) {
  if (S_ISREG(info.st_mode)) return static_cast<uint64_t>(info.st_size);
  uint64_t bytes = 0;
  return ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
}

}  // namespace

// A volume without a FAT boot sector (none written yet, or another file system such as
// NTFS, which keeps its size elsewhere) reaches from its first sector to the container's
// tail, the same bound every volume has. A glued container's end is not the file's, so it gets no
// such size.
bool ContainerVolume::SizeFromExtent(const struct stat& info, bool throughTrailer) {
  uint64_t first = 0;
  if (throughTrailer || !opened_.layout.PositionOfPlainByte(0, first)) return false;
  const uint64_t sectors = SectorsBeforeTail(ExtentOf(fd_, info), first);
  if (sectors == 0 || sectors > UINT32_MAX) return false;
  // Only a first sector that reads is one that holds no FAT (rather than one lost).
  uint8_t probe[kServedSectorBytes];
  const bool readable = platform::ReadFullyAt(fd_, first, probe, sizeof probe);
  explicit_bzero(probe, sizeof probe);
  if (!readable) return false;
  opened_.sectorSize = kServedSectorBytes;
  opened_.sectorCount = static_cast<uint32_t>(sectors);
  return true;
}

std::unique_ptr<ContainerVolume> ContainerVolume::Open(const std::string& hostPath, uint64_t offset,
                                                       const uint8_t* password,
                                                       size_t passwordLength, bool readOnly,
                                                       int32_t& status) {
  status = TWL_STATUS_NOT_FOUND;
  // The type is checked before the open: opening a device node can have effects of its
  // own. A read-write mount writes the container, so a link of another user's on the way
  // refuses it as a file the caller may not write.
  // A path through /proc would name the driver's own descriptors: the engine passes the
  // caller's file instead (OpenDescriptor).
  platform::WalkedPath walked;
  if (!platform::WalkPath(hostPath, true, walked, platform::ProcLinks::kRefuse)) return nullptr;
  struct stat info {};
  const int fd = platform::OpenContainerFile(hostPath, !readOnly, &info);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) status = TWL_STATUS_ACCESS_DENIED;
    return nullptr;
  }
  return Opened(fd, info, offset, password, passwordLength, readOnly, status);
}

std::unique_ptr<ContainerVolume> ContainerVolume::OpenDescriptor(int fd, uint64_t offset,
                                                                 const uint8_t* password,
                                                                 size_t passwordLength,
                                                                 bool readOnly, int32_t& status) {
  status = TWL_STATUS_NOT_FOUND;
  struct stat info {};
  const int access = fcntl(fd, F_GETFL);
  if (fd < 0 || fstat(fd, &info) != 0 || access < 0 || (access & O_ACCMODE) == O_WRONLY ||
      !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  if (!readOnly && (access & O_ACCMODE) != O_RDWR) {
    close(fd);
    status = TWL_STATUS_ACCESS_DENIED;
    return nullptr;
  }
  return Opened(fd, info, offset, password, passwordLength, readOnly, status);
}

std::unique_ptr<ContainerVolume> ContainerVolume::Opened(int fd, const struct stat& info,
                                                         uint64_t offset, const uint8_t* password,
                                                         size_t passwordLength, bool readOnly,
                                                         int32_t& status) {
  std::unique_ptr<ContainerVolume> volume(new ContainerVolume(fd, readOnly));
  volume->device_ = info.st_dev;
  volume->inode_ = info.st_ino;
  if (!LockContainer(fd, readOnly)) {
    status = kMountStatusBusyContainer;
    return nullptr;
  }
  FileBytes bytes(fd);
  vesp::crypto::ContainerLocation where;
  if (offset != 0) {
    where.start = offset;
  } else if (!vesp::crypto::LocateContainer(bytes, &where)) {
    status = TWL_STATUS_UNSUPPORTED_HEADER;
    return nullptr;
  }
  // No password opens no slot; the driver never serves a container in the clear.
  if (passwordLength == 0) {
    status = TWL_STATUS_WRONG_PASSWORD;
    return nullptr;
  }
  const int32_t opened =
      OpenLocatedContainer(bytes, where, password, passwordLength, !readOnly, volume->opened_);
  // A slot opened, but the first sector holds no FAT boot sector (refused for its sector
  // size, or no sector count): such a volume still has the size of its place.
  const bool unlocked = volume->opened_.key && volume->opened_.layout.keyed;
  const bool noFatSize = (opened == kOpenUnreadable && unlocked) ||
                         (opened == kOpenOk && volume->opened_.sectorCount == 0);
  if (noFatSize) {
    if (!volume->SizeFromExtent(info, where.throughTrailer)) {
      status = TWL_STATUS_UNSUPPORTED_HEADER;
      return nullptr;
    }
  } else {
    status = MountStatusOf(opened);
    if (status != TWL_STATUS_OK) return nullptr;
  }
  status = TWL_STATUS_OK;
  if (volume->opened_.sectorSize != kServedSectorBytes || volume->opened_.sectorCount == 0) {
    status = TWL_STATUS_UNSUPPORTED_HEADER;
    return nullptr;
  }
  return volume;
}

ContainerVolume::~ContainerVolume() {
  if (fd_ >= 0) {
    if (!readOnly_) fsync(fd_);
    close(fd_);  // the locks go with the descriptor
  }
  if (!cipherBuffer_.empty()) explicit_bzero(cipherBuffer_.data(), cipherBuffer_.size());
}

bool ContainerVolume::PositionOf(uint32_t first, uint32_t count, uint64_t& position) const {
  if (uint64_t{first} + count > opened_.sectorCount) return false;
  return opened_.layout.PositionOfPlainByte(uint64_t{first} * kServedSectorBytes, position);
}

bool ContainerVolume::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  uint64_t position = 0;
  if (!PositionOf(first, count, position)) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!platform::ReadFullyAt(fd_, position, out, size_t{count} * kServedSectorBytes)) return false;
  return DecryptAt(opened_, position, out, count);
}

bool ContainerVolume::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
  uint64_t position = 0;
  if (readOnly_ || !PositionOf(first, count, position)) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  // The caller's buffer never receives cipher text: a copy is encrypted, piece by piece.
  if (cipherBuffer_.size() < kPieceSectors * kServedSectorBytes) {
    cipherBuffer_.resize(kPieceSectors * kServedSectorBytes);
  }
  for (uint32_t done = 0; done < count;) {
    uint32_t n = count - done < kPieceSectors ? count - done : static_cast<uint32_t>(kPieceSectors);
    size_t bytes = size_t{n} * kServedSectorBytes;
    uint64_t at = position + uint64_t{done} * kServedSectorBytes;
    std::memcpy(cipherBuffer_.data(), in + size_t{done} * kServedSectorBytes, bytes);
    if (!EncryptAt(opened_, at, cipherBuffer_.data(), n)) return false;
    if (!platform::WriteFullyAt(fd_, at, cipherBuffer_.data(), bytes)) return false;
    done += n;
  }
  return true;
}

bool ContainerVolume::Sync() { return readOnly_ || fdatasync(fd_) == 0; }

}  // namespace vesp::driver
