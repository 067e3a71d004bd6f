/*
 * Serves a container file's plain volume as 512-byte sectors. A constructor joins the two 32-bit
 * offset halves into the container start, copies or narrows the password into wiped memory and
 * calls Open. Open opens the file, takes an exclusive flock, locates the container and unlocks it
 * into opened_. Sector calls map sector numbers to file positions through PositionOf, then decrypt
 * after reading or encrypt a copy before writing; with no key the bytes pass through unchanged. A
 * failed Open leaves fileHandle_ at -1, so every sector call refuses.
 */
#include "raw_engine/source/file_source.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/checked_open.h"
#include "platform/password_bytes.h"
#include "platform/secure_memory.h"
#include "platform/utf16.h"
#include "platform/whole_io.h"
#include "raw_engine/container/sector_crypto.h"
#include "raw_engine/source/file_bytes.h"

namespace VespRawDetail {

CVespVolumeFileSource::CVespVolumeFileSource(const char* path, const char* password, bool readOnly,
                                             uint32_t offsetLow, uint32_t offsetHigh)
    : readOnly_(readOnly) {
  // The shift is done on a 64-bit value, so the high half survives: offsetHigh 1 and offsetLow
  // 0x200 give 0x100000200.
  opened_.layout.containerStart = (uint64_t{offsetHigh} << 32) | offsetLow;
  const vesp::platform::SecretBytes p = vesp::platform::CopyPassword(password);
  // Running out of memory stops before the file is touched, so IsOpen stays false with this
  // distinct error.
  if (!p.valid()) {
    openError_ = kOpenNoMemory;
    return;
  }
  // A null path leaves openError_ at 0, the same as a file that could not be opened.
  if (path != nullptr) Open(path, p.data(), p.size());
}

CVespVolumeFileSource::CVespVolumeFileSource(const char16_t* path, const char16_t* password,
                                             bool readOnly, uint32_t offsetLow, uint32_t offsetHigh)
    : readOnly_(readOnly) {
  opened_.layout.containerStart = (uint64_t{offsetHigh} << 32) | offsetLow;
  const vesp::platform::SecretBytes p = vesp::platform::NarrowUtf16Password(password);
  if (!p.valid()) {
    openError_ = kOpenNoMemory;
    return;
  }
  // A null path, or one that fails to convert to UTF-8 below, leaves openError_ at 0.
  if (path == nullptr) return;
  const std::optional<std::string> utf8 = vesp::platform::Utf16ToUtf8(std::u16string_view(path));
  if (utf8) Open(utf8->c_str(), p.data(), p.size());
}

CVespVolumeFileSource::~CVespVolumeFileSource() { Close(); }

void CVespVolumeFileSource::Close() {
  // Closing the descriptor also releases the flock taken in Open.
  if (fileHandle_ >= 0) close(fileHandle_);  // the lock goes with the descriptor
  fileHandle_ = -1;
}

void CVespVolumeFileSource::Open(const char* path, const uint8_t* password, size_t passwordLength) {
  // Only what holds a container's bytes is opened (no FIFOs, sockets or terminals), and a
  // writable open goes through nobody else's links.
  const int fd = vesp::platform::OpenContainerFile(path, !readOnly_, nullptr);
  // A refused open leaves openError_ at its initial 0, which callers read as "the file itself
  // could not be opened".
  if (fd < 0) return;
  fileHandle_ = fd;
  // Nobody else may have the container open while it is served.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another program holds it (a mount, another engine): said, so the caller knows why.
    if (errno == EWOULDBLOCK) openError_ = kOpenInUse;
    // Any other flock failure keeps openError_ at 0.
    Close();
    return;
  }
  FileBytes bytes(fd);
  vesp::crypto::ContainerLocation where;
  if (!vesp::crypto::LocateContainer(bytes, &where)) {
    openError_ = kOpenNoHeader;
    Close();
    return;
  }
  // OpenLocatedContainer's result becomes the reported error, and anything but kOpenOk closes the
  // file so IsOpen turns false.
  openError_ = OpenLocatedContainer(bytes, where, password, passwordLength, !readOnly_, opened_);
  if (openError_ != kOpenOk) Close();
}

bool CVespVolumeFileSource::PositionOf(uint32_t first, uint32_t count, uint64_t& position) const {
  // Any other sector size is refused, including 0, so a source that opened without a usable boot
  // sector serves nothing.
  if (fileHandle_ < 0 || opened_.sectorSize != kServedSectorBytes) return false;
  // The sum is taken in 64 bits: first 0xFFFFFFFF with count 2 gives 4294967297 rather than
  // wrapping to 1.
  if (uint64_t{first} + count > opened_.sectorCount) return false;
  return opened_.layout.PositionOfPlainByte(uint64_t{first} * kServedSectorBytes, position);
}

bool CVespVolumeFileSource::ReadSectors(uint32_t first, uint32_t count, void* buffer) {
  uint64_t position = 0;
  if (!PositionOf(first, count, position)) return false;
  const size_t bytes = static_cast<size_t>(count) * kServedSectorBytes;
  auto* out = static_cast<uint8_t*>(buffer);
  if (!vesp::platform::ReadFullyAt(fileHandle_, position, out, bytes)) return false;
  // Decryption runs in place in the caller's buffer and is keyed by the file position.
  return !opened_.key || DecryptAt(opened_, position, out, count);
}

bool CVespVolumeFileSource::WriteSectors(uint32_t first, uint32_t count, const void* buffer) {
  uint64_t position = 0;
  // A read-only source is refused before any file access.
  if (readOnly_ || !PositionOf(first, count, position)) return false;
  const auto* in = static_cast<const uint8_t*>(buffer);
  if (!opened_.key) {
    return vesp::platform::WriteFullyAt(fileHandle_, position, in,
                                        static_cast<size_t>(count) * kServedSectorBytes);
  }
  // The caller's buffer never receives cipher text: encrypt a copy, in pieces so that a
  // large write needs no buffer of its size.
  constexpr size_t kPieceSectors = 256;
  // writeBuffer_ is kept between calls and grows once to 256 * 512 = 131072 bytes; an allocation
  // failure becomes a plain false.
  try {
    if (writeBuffer_.size() < kPieceSectors * kServedSectorBytes)
      writeBuffer_.resize(kPieceSectors * kServedSectorBytes);
  } catch (...) {
    return false;
  }
  for (uint32_t done = 0; done < count;) {
    // Pieces are at most 256 sectors: count 600 is written as 256, 256 and 88.
    const uint32_t n =
        count - done < kPieceSectors ? count - done : static_cast<uint32_t>(kPieceSectors);
    const size_t pieceBytes = static_cast<size_t>(n) * kServedSectorBytes;
    // Each piece is encrypted at its own file position, so it gets the same result as encrypting
    // the whole run at once.
    const uint64_t at = position + uint64_t{done} * kServedSectorBytes;
    std::memcpy(writeBuffer_.data(), in + static_cast<size_t>(done) * kServedSectorBytes,
                pieceBytes);
    // A failure here returns after earlier pieces have already reached the file.
    if (!EncryptAt(opened_, at, writeBuffer_.data(), n)) return false;
    if (!vesp::platform::WriteFullyAt(fileHandle_, at, writeBuffer_.data(), pieceBytes))
      return false;
    done += n;
  }
  return true;
}

bool CVespVolumeFileSource::WriteSectorPart(uint32_t sector, uint32_t offset, uint32_t length,
                                            const uint8_t* sectorBytes) {
  constexpr uint32_t kBlock = 16;
  uint64_t position = 0;
  // The check is written as length > 512 - offset, so offset + length cannot overflow: offset 496
  // with length 16 passes, but 496 with length 32 fails.
  if (readOnly_ || !PositionOf(sector, 1, position) || offset % kBlock != 0 ||
      length % kBlock != 0 || offset > kServedSectorBytes || length > kServedSectorBytes - offset)
    return false;
  if (!opened_.key)
    return vesp::platform::WriteFullyAt(fileHandle_, position + offset, sectorBytes + offset,
                                        length);
  // Only the changed blocks are copied, so the file's other blocks are never rewritten.
  uint8_t blocks[kServedSectorBytes];
  std::memcpy(blocks, sectorBytes + offset, length);
  // Block indices count from the start of the sector: offset 48 with length 32 encrypts blocks 3
  // and 4.
  if (!EncryptBlocksAt(opened_, position, offset / kBlock, length / kBlock, blocks)) {
    vesp::platform::SecureWipe(blocks, length);
    // sectorBytes holds the whole new plain sector, so when blocks cannot be encrypted alone, the
    // full sector is written instead.
    return WriteSectors(sector, 1, sectorBytes);
  }
  return vesp::platform::WriteFullyAt(fileHandle_, position + offset, blocks, length);
}

}  // namespace VespRawDetail
