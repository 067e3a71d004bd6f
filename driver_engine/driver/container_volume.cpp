#include "driver_engine/driver/container_volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "format/container_locator.h"
#include "platform/whole_io.h"
#include "raw_engine/container/sector_crypto.h"
#include "raw_engine/source/file_bytes.h"

namespace vesp::driver {

using namespace VespRawDetail;

namespace {

constexpr size_t kPieceSectors = 256;

int32_t MountStatusOf(int32_t openError) {
  switch (openError) {
    case kOpenOk: return 0;
    case kOpenNoMemory: return 2;
    case kOpenWrongPassword: return 3;
    case kOpenReadOnlySlot: return kMountStatusReadOnlySlot;
    case kOpenUnsupported:
    case kOpenBadSignature:
    case kOpenNoHeader: return 4;
    default: return -99;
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

}  // namespace

std::unique_ptr<ContainerVolume> ContainerVolume::Open(const std::string& hostPath,
                                                       uint64_t offset, const uint8_t* password,
                                                       size_t passwordLength, bool readOnly,
                                                       int32_t& status) {
  status = 6;
  // The type is checked before the open: opening a device node can have effects of its
  // own. Non-blocking so that nothing can hang the open.
  struct stat before {};
  if (stat(hostPath.c_str(), &before) != 0 ||
      !(S_ISREG(before.st_mode) || S_ISBLK(before.st_mode))) {
    return nullptr;
  }
  int fd = open(hostPath.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    status = errno == EACCES || errno == EPERM ? 38 : 6;
    return nullptr;
  }
  std::unique_ptr<ContainerVolume> volume(new ContainerVolume(fd, readOnly));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) ||
      info.st_dev != before.st_dev || info.st_ino != before.st_ino) {
    return nullptr;
  }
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
    status = 4;
    return nullptr;
  }
  // No password opens no slot; the driver never serves a container in the clear.
  if (passwordLength == 0) {
    status = 3;
    return nullptr;
  }
  status = MountStatusOf(
      OpenLocatedContainer(bytes, where, password, passwordLength, !readOnly, volume->opened_));
  if (status != 0) return nullptr;
  if (volume->opened_.sectorSize != kServedSectorBytes || volume->opened_.sectorCount == 0) {
    status = 4;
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
