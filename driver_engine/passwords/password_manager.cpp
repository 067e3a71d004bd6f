/*
 * Each public step checks its arguments, then works through FindOpeningSlot, ClearSlot or
 * WriteSlotPassword, which open the driver link, lock and read the whole header into header_,
 * change it in place and write it back in one request. Finish ends every public step that got past
 * SetTarget: it wipes the buffers, frees the key context, closes the link and records the status.
 * KindOf is the one check that leaves the link open, so a clear or change can test the master
 * password and then write through the same connection. served_ ties every later read of one call
 * to the file its first read reached.
 */
#include "driver_engine/passwords/password_manager.h"

#include <cstddef>
#include <cstring>

#include "crypto_core/cipher/cipher_dispatch.h"
#include "crypto_core/cipher/pbkdf2.h"
#include "crypto_core/format/header_signature.h"
#include "crypto_core/format/key_slot.h"
#include "crypto_core/format/random_pool.h"
#include "crypto_core/format/slot_key_derivation.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"
#include "platform/byte_order.h"
#include "platform/password_bytes.h"
#include "platform/secure_memory.h"

namespace vesp::driver {

using crypto::ContainerHeader;
using crypto::kContainerHeaderSize;
using crypto::KeyBlock;

namespace {

// Negative so they are never taken for a slot number 1..5; KindOf maps -1 to slot 1 and never sees
// -2 on success.
constexpr int32_t kNoSlot = -2;
constexpr int32_t kVersionTwoSlot = -1;
// One key block's size: the bytes copied from the start of a version-2 header, and the random fill
// of a cleared slot.
constexpr size_t kBlockBytes = sizeof(KeyBlock);

// A password is valid with minimum..100 characters; longer ones are never measured past 101.
bool LengthValid(const char* password, size_t minimum) {
  size_t length = platform::MeasurePassword(password);
  // With minimum 0 an empty password passes; only ChangePassword's hidden password is checked that
  // way.
  return length >= minimum && length <= platform::kMaxPasswordBytes;
}

// Slot 1 is in range here; ClearPassword refuses it separately.
bool SlotInRange(int32_t slot) { return slot >= crypto::kFirstSlot && slot <= crypto::kSlotCount; }

// Slots are 1-based in the exports and 0-based in the header arrays: slot 4 is index 3.
size_t SlotIndex(int32_t slot) { return static_cast<size_t>(slot - 1); }

}  // namespace

// Sized once: every step reads the whole header into header_ and builds key blocks in block_.
PasswordManager::PasswordManager() : header_(kContainerHeaderSize), block_(kBlockBytes) {}

PasswordManager::~PasswordManager() {
  WipeWork();
  link_.Close();
  // Overwrites the path's characters in place before the string is freed.
  path_.assign(path_.size(), '\0');
}

void PasswordManager::WipeWork() {
  // Twice: the buffers held header copies and plain key blocks.
  for (int pass = 0; pass < 2; ++pass) {
    header_.Wipe();
    block_.Wipe();
  }
  // context_ is reset to null after each free, so a later WipeWork never frees the same context
  // again.
  crypto::FreeKeyContext(context_);
  context_ = nullptr;
}

// Ends each public step; the stored status is what status() reports afterwards.
int32_t PasswordManager::Finish(int32_t status) {
  WipeWork();
  link_.Close();
  status_ = status;
  return status;
}

int32_t PasswordManager::SetTarget(const char* path, uint32_t offsetLow, uint32_t offsetHigh) {
  // notReady_ stays true until every check passes, so after a failed SetTarget every later step
  // returns that status without touching the header.
  status_ = TWL_STATUS_OK;
  notReady_ = true;
  if (path == nullptr) return status_ = TWL_STATUS_MISSING_ARGUMENT;
  // A path no request can carry is refused here rather than cut short later.
  if (path[0] != '\0' && !RequestPathFits(path, true)) return status_ = TWL_STATUS_MISSING_ARGUMENT;
  path_ = path;
  // A new target forgets the file identity of the previous one, so this call's first read records
  // it anew.
  served_.reset();
  // Not a file: the path may still name a device, which only the driver can confirm.
  if (!FileExists(path)) {
    OpenDriverDevice(link_);  // a missing driver shows as a device that is not there
    bool present = IsDevicePathPresent(path, link_);
    link_.Close();
    if (!present) return status_ = TWL_STATUS_NOT_FOUND;
  }
  offsetLow_ = offsetLow;
  offsetHigh_ = offsetHigh;
  notReady_ = false;
  return status_;
}

int32_t PasswordManager::ReadHeader(HeaderLock& lock, HeaderLock::Mode mode, int32_t readFailure) {
  // Every read of one call, and its write, reach the file the first read reached: a file
  // put at the path in between (or a link there) is never read or written instead.
  if (lock.AcquireServed(path_.c_str(), mode, link_) != HeaderLock::Result::kLocked) {
    // A lock that cannot be had is reported as a failed read, with the caller's status.
    return readFailure;
  }
  // E.g. KindOf's read reaches file A; if ClearSlot's read then reaches file B, it answers
  // readFailure instead of reading B.
  if (served_ && lock.identity() != served_) return readFailure;
  served_ = lock.identity();
  // The whole header, read at the target's offset.
  if (!DriverReadFile(path_.c_str(), header_.data(), kContainerHeaderSize, offsetLow_, offsetHigh_,
                      link_)) {
    return readFailure;
  }
  return TWL_STATUS_OK;
}

bool PasswordManager::WriteHeader() {
  // The driver syncs the bytes before it answers, so a success here is on the disk.
  return DriverWriteFile(path_.c_str(), header_.data(), kContainerHeaderSize, offsetLow_,
                         offsetHigh_, link_);
}

int32_t PasswordManager::FindOpeningSlot(const char* password, int32_t& slot) {
  slot = kNoSlot;
  // A failed open answers the link's own status, with slot left at -2.
  if (!OpenDriverDevice(link_)) return link_.status();
  HeaderLock lock;
  int32_t status = ReadHeader(lock, HeaderLock::Mode::kShared, TWL_STATUS_GENERAL_FAILURE);
  // The shared lock is dropped right after the read, since this step writes nothing.
  lock.Release();
  int32_t version = 0;
  int32_t cipher = 0;
  if (status == TWL_STATUS_OK)
    status = crypto::ParseHeaderSignature(header_.data(), &version, &cipher);
  if (status == TWL_STATUS_OK && version == crypto::HEADER_V2) {
    // Only a key block's worth of a version-2 header is copied to block_ and opened there, so
    // header_ keeps the bytes as read.
    std::memcpy(block_.data(), header_.data(), kBlockBytes);
    int32_t opened = 0;
    status = crypto::OpenV2Header(block_.data(), kBlockBytes, password, &opened, &context_);
    if (status == TWL_STATUS_OK) slot = kVersionTwoSlot;
  } else if (status == TWL_STATUS_OK) {
    int32_t opened = 0;
    int found = 0;
    uint32_t dataStart[2] = {0, 0};
    status = crypto::FindOpeningKeySlot(header_.data(), password, cipher, &found, &opened,
                                        &context_, dataStart);
    // Finding which slot opens needs no key context afterwards, so the one a version-1 slot opened
    // is freed at once.
    crypto::FreeKeyContext(context_);
    context_ = nullptr;
    if (status == crypto::kSlotOk) slot = found;
  }
  // Because of this wipe, a KindOf before a clear or change leaves no key material behind; the
  // writing step reads and opens the header again.
  WipeWork();
  return status;
}

int32_t PasswordManager::CheckPassword(const char* password) {
  if (notReady_) return status_;
  if (password == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  if (!LengthValid(password, 1)) return Finish(TWL_STATUS_PASSWORD_LENGTH);
  int32_t slot = kNoSlot;
  // The slot found is dropped: only whether some slot opened matters here.
  return Finish(FindOpeningSlot(password, slot));
}

int32_t PasswordManager::PasswordKindOf(const char* password) {
  if (notReady_) return status_;
  return Finish(KindOf(password));
}

int32_t PasswordManager::KindOf(const char* password) {
  if (password == nullptr) return TWL_STATUS_MISSING_ARGUMENT;
  if (!LengthValid(password, 1)) return TWL_STATUS_PASSWORD_LENGTH;
  int32_t slot = kNoSlot;
  int32_t status = FindOpeningSlot(password, slot);
  if (status != TWL_STATUS_OK) return status;
  // A version-2 header counts as the master's slot: -1 becomes 1, giving 1024; slot 3 gives 1024 +
  // 3 - 1 = 1026.
  if (slot == kVersionTwoSlot) slot = 1;
  return PASSWORD_KIND_MASTER + slot - 1;
}

int32_t PasswordManager::ClearPassword(const char* master, int32_t slot) {
  if (notReady_) return status_;
  if (master == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  if (!LengthValid(master, 1)) return Finish(TWL_STATUS_PASSWORD_LENGTH);
  if (!SlotInRange(slot)) return Finish(TWL_STATUS_OUT_OF_RANGE);
  // Slot 1 is never cleared, whatever the master password.
  if (slot == 1) return Finish(TWL_STATUS_SLOT_1_FIXED);
  // The check, the read and the write of one call share the driver connection, so that
  // they all reach one file.
  int32_t kind = KindOf(master);
  // Only a password that opens slot 1 or a version-2 header goes on; another kind such as 1026, or
  // a failure status, becomes the step's status as it is.
  if (kind != PASSWORD_KIND_MASTER) return Finish(kind);
  return Finish(ClearSlot(slot));
}

int32_t PasswordManager::ClearSlot(int32_t slot) {
  // The random pool is checked before any read, so no lock is taken when fresh bytes cannot be
  // had.
  if (crypto::CheckRandomPoolFresh() != 0) return TWL_STATUS_NO_ENTROPY;
  if (!OpenDriverDevice(link_)) return link_.status();
  HeaderLock lock;
  // Exclusive from the read to the write, unlike FindOpeningSlot's shared read.
  int32_t status = ReadHeader(lock, HeaderLock::Mode::kExclusive, TWL_STATUS_REQUEST_FAILED);
  int32_t version = 0;
  int32_t cipher = 0;
  if (status == TWL_STATUS_OK)
    status = crypto::ParseHeaderSignature(header_.data(), &version, &cipher);
  // A version-2 header has no numbered slots to clear.
  if (status == TWL_STATUS_OK && version == crypto::HEADER_V2) status = TWL_STATUS_VERSION_2;
  const size_t index = SlotIndex(slot);
  auto* header = reinterpret_cast<ContainerHeader*>(header_.data());
  // The salt is replaced as well, so the cleared slot keeps none of its old salt.
  if (status == TWL_STATUS_OK &&
      (crypto::GetRandomBytes(block_.data(), kBlockBytes) != 0 ||
       crypto::GetRandomBytes(header->slotSalt[index], crypto::kSaltLength) != 0)) {
    status = TWL_STATUS_NO_ENTROPY;  // nothing is written without fresh random bytes
  }
  if (status == TWL_STATUS_OK) {
    // A cleared slot looks like an unused one: random salt, check and block.
    std::memcpy(header->keyBlock[index], block_.data(), kBlockBytes);
    // The check bytes are random block bytes 255 and 254, the positions WriteSlotPassword takes
    // from the derived key.
    header->slotCheck[index][0] = block_[255];
    header->slotCheck[index][1] = block_[254];
    status = WriteHeader() ? TWL_STATUS_OK : TWL_STATUS_HEADER_WRITE_FAILED;
  }
  // Released on every path, after the write or after the first failure.
  lock.Release();
  WipeWork();
  return status;
}

int32_t PasswordManager::ChangePassword(const char* master, const char* hidden,
                                        const char* newPassword, int32_t slot) {
  if (notReady_) return status_;
  if (master == nullptr || hidden == nullptr || newPassword == nullptr) {
    return Finish(TWL_STATUS_MISSING_ARGUMENT);
  }
  // The hidden password alone may be empty.
  if (!LengthValid(master, 1) || !LengthValid(newPassword, 1) || !LengthValid(hidden, 0)) {
    return Finish(TWL_STATUS_PASSWORD_LENGTH);
  }
  if (!SlotInRange(slot)) return Finish(TWL_STATUS_OUT_OF_RANGE);
  int32_t kind = KindOf(master);
  if (kind != PASSWORD_KIND_MASTER) return Finish(kind);
  int32_t hiddenSlot = kNoSlot;
  // Searching with the hidden password decides the source slot; a wrong-password answer means it
  // opens none.
  int32_t found = FindOpeningSlot(hidden, hiddenSlot);
  // Any other failure, e.g. an unreadable header, ends the change before anything is written.
  if (found != TWL_STATUS_OK && found != TWL_STATUS_WRONG_PASSWORD) return Finish(found);
  if (found == TWL_STATUS_WRONG_PASSWORD) {
    // Slot 2 belongs to the hidden volume, so it cannot be written without a hidden password that
    // opens a slot.
    if (slot == 2) return Finish(TWL_STATUS_HIDDEN_PASSWORD_NEEDED);
    return Finish(WriteSlotPassword(master, newPassword, slot));
  }
  // For slot 2 the hidden password is the source, so the new slot-2 block carries the hidden
  // volume's key.
  if (slot == 2) return Finish(WriteSlotPassword(hidden, newPassword, 2));
  // For every other slot the master password opening slot 1 is the source, even when the hidden
  // password opened a slot too.
  return Finish(WriteSlotPassword(master, newPassword, slot));
}

int32_t PasswordManager::WriteSlotPassword(const char* source, const char* newPassword,
                                           int32_t slot) {
  if (crypto::CheckRandomPoolFresh() != 0) return TWL_STATUS_NO_ENTROPY;
  if (!OpenDriverDevice(link_)) return link_.status();
  // Held from the read to the write: a header written by someone else in between would
  // otherwise be undone by this write.
  HeaderLock lock;
  int32_t status = ReadHeader(lock, HeaderLock::Mode::kExclusive, TWL_STATUS_GENERAL_FAILURE);
  int32_t version = 0;
  int32_t cipher = 0;
  if (status == TWL_STATUS_OK)
    status = crypto::ParseHeaderSignature(header_.data(), &version, &cipher);
  if (status == TWL_STATUS_OK && version == crypto::HEADER_V2) status = TWL_STATUS_VERSION_2;

  // The new slot opens the volume its source slot opens: the hidden one for slot 2, the
  // outer one for every other slot.
  uint32_t dataStart[2] = {0, 0};
  if (status == TWL_STATUS_OK) {
    // Slot 2 copies from slot 2; slots 1, 3, 4 and 5 copy from slot 1.
    const int32_t sourceSlot = slot == 2 ? 2 : 1;
    int32_t opened = 0;
    // Opening the source slot fills context_ with its key material and dataStart with its volume's
    // data start; any status but OK stops the step here.
    status = crypto::OpenKeySlot(header_.data(), sourceSlot, source, cipher, &opened, &context_,
                                 dataStart);
  }
  uint8_t salt[crypto::kSaltLength] = {};
  // Salt and derived key are wiped when the function returns, on every path.
  const platform::ScopedWipe wipeSalt(salt, sizeof salt);
  uint8_t derived[crypto::kDerivedKeyLength] = {};
  const platform::ScopedWipe wipeDerived(derived, sizeof derived);
  // A new salt for each write, so the same new password in two slots derives two different keys.
  if (status == TWL_STATUS_OK && crypto::GetRandomBytes(salt, sizeof salt) != 0) {
    status = TWL_STATUS_NO_ENTROPY;
  }
  if (status == TWL_STATUS_OK) {
    // The key from the new password and the fresh salt, which encrypts the block and supplies the
    // slot's check bytes.
    crypto::DeriveHeaderKey(reinterpret_cast<const uint8_t*>(newPassword),
                            platform::MeasurePassword(newPassword), salt, derived, sizeof derived);

    uint8_t* block = block_.data();
    // Zeroed first, so every byte not set below is 0 before encryption.
    std::memset(block, 0, kBlockBytes);
    // The volume's key material is carried over unchanged: the new password opens the same data.
    std::memcpy(block + offsetof(KeyBlock, keyMaterial), context_->keyMaterial,
                sizeof context_->keyMaterial);
    // The data start is stored big-endian, low word and high word at their fixed places.
    platform::StoreBe32(block + offsetof(KeyBlock, dataStartLow), dataStart[0]);
    platform::StoreBe32(block + offsetof(KeyBlock, dataStartHigh), dataStart[1]);
    // The slot byte is 9 plus the slot: slot 4 stores 13.
    block[offsetof(KeyBlock, slotByte)] = static_cast<uint8_t>(9 + slot);

    // The opened context's schedules are not needed any more: they are keyed again with
    // the new slot key, in locked memory.
    crypto::SetupCipherKey(cipher, derived, &context_->blowfishSchedule, context_->dataKeySchedule);
    // Only whole cipher blocks are encrypted, kBlockBytes / blockSize of them.
    const int blockSize = crypto::CipherBlockSize(cipher);
    crypto::EncryptCipherBlocks(cipher, block, &context_->blowfishSchedule,
                                context_->dataKeySchedule,
                                static_cast<uint32_t>(kBlockBytes / blockSize));

    auto* header = reinterpret_cast<ContainerHeader*>(header_.data());
    const size_t index = SlotIndex(slot);
    // Key block, check bytes and salt of this one slot are replaced together in header_, then the
    // whole header goes out in one write.
    std::memcpy(header->keyBlock[index], block, kBlockBytes);
    // Check bytes from the derived key, in reverse order: byte 255 first, then byte 254.
    header->slotCheck[index][0] = derived[255];
    header->slotCheck[index][1] = derived[254];
    std::memcpy(header->slotSalt[index], salt, sizeof salt);
    status = WriteHeader() ? TWL_STATUS_OK : TWL_STATUS_HEADER_WRITE_FAILED;
  }
  lock.Release();
  WipeWork();
  return status;
}

}  // namespace vesp::driver
