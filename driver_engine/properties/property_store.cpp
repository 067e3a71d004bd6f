/*
 * Serves one call's named-property or contents-block request on a container header held in a file
 * or on a device. Open checks the path and records the container offset and the file or device
 * size. Each request then loads the header area under a HeaderLock, shared for reads and exclusive
 * for changes, and for a large enough version-6 header also the extension at the end of the file.
 * The list is copied into list_, a work buffer spanning both parts, edited with the property_list
 * functions, and copied back into area_ and extension_ before writing. Finish closes the driver
 * link and stores the status, so a non-OK status makes every later call on the store answer it.
 */
#include "driver_engine/properties/property_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "crypto_core/format/header_records.h"
#include "crypto_core/format/header_signature.h"
#include "driver_engine/include/TWLEngine.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"
#include "driver_engine/io/file_attributes.h"
#include "driver_engine/properties/property_list.h"
#include "driver_engine/system/system_queries.h"

namespace vesp::driver {
namespace {

// The static_asserts tie this layout to the header constants, so a changed sector size fails to
// compile instead of misplacing the list.
constexpr size_t kListAreaStart = crypto::kSectorSize;  // the list follows the header sector
constexpr uint32_t kExtensionSectors = kPropertyExtensionBytes / crypto::kSectorSize;
static_assert(kExtensionSectors == kReadSectorsCount);
static_assert(kListAreaStart + kPropertyAreaListBytes == kPropertyAreaBytes);
constexpr int32_t kContentsBlocks = 4;
constexpr int32_t kContentsBlockBytes = 512;
// Names longer than any list could hold are never measured further.
constexpr size_t kLongestName = 0xFFFF + 1;

uint32_t Low(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t High(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

bool AllZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// A name is required and never empty: an entry with name length 0 would end every walk.
bool NameUsable(const char* name) { return name != nullptr && name[0] != '\0'; }

const uint8_t* NameBytes(const char* name) { return reinterpret_cast<const uint8_t*>(name); }

}  // namespace

// list_ holds the largest list up front, so Capacity can grow to 11264 without reallocating.
PropertyStore::PropertyStore()
    : area_(kPropertyAreaBytes),
      extension_(kPropertyExtensionBytes),
      list_(kPropertyListMaxBytes) {}

PropertyStore::~PropertyStore() {
  area_.Wipe();
  extension_.Wipe();
  list_.Wipe();
  path_.assign(path_.size(), '\0');
  link_.Close();
}

// Closes the link after every request, so no link outlives one step. The stored status is what
// later step calls answer first.
int32_t PropertyStore::Finish(int32_t status) {
  link_.Close();
  status_ = status;
  return status;
}

// status_ is reset first so a reopened store starts clean. An empty path skips RequestPathFits but
// goes on to the existence checks.
int32_t PropertyStore::Open(const char* path, uint32_t offsetLow, uint32_t offsetHigh) {
  status_ = TWL_STATUS_OK;
  if (path == nullptr) return status_ = TWL_STATUS_MISSING_ARGUMENT;
  if (path[0] != '\0' && !RequestPathFits(path, true)) return status_ = TWL_STATUS_MISSING_ARGUMENT;
  path_ = path;
  offsetLow_ = offsetLow;
  offsetHigh_ = offsetHigh;
  isFile_ = FileExists(path);
  if (isFile_) {
    fileSize_ = GetFileSize64(path);
    if (IsCompressedFile(path)) return status_ = TWL_STATUS_COMPRESSED;
  } else {
    // For a device, a link is opened only to confirm the path and is closed again; each request
    // opens its own.
    if (!OpenDriverDevice(link_)) return status_ = link_.status();
    bool present = IsDevicePathPresent(path, link_);
    link_.Close();
    if (!present) return status_ = TWL_STATUS_NOT_FOUND;
    fileSize_ = GetDeviceSize(query_, path);
  }
  list_.Wipe();
  extension_.Wipe();
  return status_;
}

// The size is taken from the path only while it still names the file whose device and inode the
// lock holds. A path replaced after Open fails instead of giving a size from another file.
bool PropertyStore::SizeOfServedFile(const FileIdentity& served) {
  struct stat now {};
  if (stat(path_.c_str(), &now) != 0 || FileIdentity{now.st_dev, now.st_ino} != served) {
    return false;
  }
  fileSize_ = static_cast<uint64_t>(now.st_size);
  return true;
}

size_t PropertyStore::Capacity() const {
  return extensionPresent_ ? kPropertyListMaxBytes : kPropertyAreaListBytes;
}

int32_t PropertyStore::LoadPropertyArea(HeaderLock& lock, HeaderLock::Mode mode) {
  // Both flags are reset each load, so a store used for several requests never carries the
  // extension state over from an earlier one.
  extensionPresent_ = false;
  extensionReadFailed_ = false;
  if (!OpenDriverDevice(link_)) return link_.status();
  // The lock is part of the read: a header that cannot be read whole is not read. It is
  // taken on the file the driver serves for this call's link, which every later request of
  // the call reaches; a change never goes through a link someone else made.
  if (lock.AcquireServed(path_.c_str(), mode, link_) != HeaderLock::Result::kLocked)
    return TWL_STATUS_PROPERTY_READ_FAILED;
  // The extension's place comes from the size of that same file.
  if (isFile_ && !SizeOfServedFile(*lock.identity())) return TWL_STATUS_PROPERTY_READ_FAILED;
  if (!DriverReadFile(path_.c_str(), area_.data(), kPropertyAreaBytes, offsetLow_, offsetHigh_,
                      link_)) {
    return TWL_STATUS_PROPERTY_READ_FAILED;
  }
  int32_t version = 0;
  int32_t cipher = 0;
  crypto::ParseHeaderSignature(area_.data(), &version, &cipher);
  if (version == crypto::HEADER_V2) return TWL_STATUS_VERSION_2;
  if (version != crypto::HEADER_V4 && version != crypto::HEADER_V5 &&
      version != crypto::HEADER_V6) {
    return TWL_STATUS_UNSUPPORTED_HEADER;
  }
  // Version 4, 5 and small version-6 headers load with the 2048-byte list only. For a device,
  // fileSize_ is the size GetDeviceSize gave at Open. A size of 1,000,000 puts the extension at
  // 990,784.
  if (version != crypto::HEADER_V6 || fileSize_ < kSmallestFileWithExtension) return TWL_STATUS_OK;
  extensionOffset_ = fileSize_ - kPropertyExtensionBytes;
  // A file end that reaches back into the container's own header is no extension: writing
  // it would overwrite key slots.
  const uint64_t containerOffset = uint64_t{offsetHigh_} << 32 | offsetLow_;
  // The overflow test comes first, so the sum on the next line cannot wrap.
  if (containerOffset > UINT64_MAX - crypto::kContainerHeaderSize ||
      extensionOffset_ < containerOffset + crypto::kContainerHeaderSize) {
    return TWL_STATUS_OK;
  }
  // A failed extension read still lets readers see the area list. Changes are refused in
  // LoadAreaForChange.
  if (DriverReadSectors(path_.c_str(), extension_.data(), Low(extensionOffset_),
                        High(extensionOffset_), link_)) {
    extensionPresent_ = true;
  } else {
    extension_.Wipe();
    extensionReadFailed_ = true;
  }
  return TWL_STATUS_OK;
}

void PropertyStore::FillWorkList() {
  // Wiping first leaves bytes 2048 onward zero when there is no extension. Capacity is then 2048,
  // so walks never look at them.
  list_.Wipe();
  std::memcpy(list_.data(), area_.data() + kListAreaStart, kPropertyAreaListBytes);
  if (extensionPresent_) {
    std::memcpy(list_.data() + kPropertyAreaListBytes, extension_.data(), kPropertyExtensionBytes);
  }
}

bool PropertyStore::WriteArea() {
  return DriverWriteFile(path_.c_str(), area_.data(), kPropertyAreaBytes, offsetLow_, offsetHigh_,
                         link_);
}

bool PropertyStore::WriteExtension() {
  return DriverWriteSectors(path_.c_str(), extension_.data(), kExtensionSectors,
                            Low(extensionOffset_), High(extensionOffset_), link_);
}

int32_t PropertyStore::WriteBack(bool alwaysWriteExtension) {
  std::memcpy(area_.data() + kListAreaStart, list_.data(), kPropertyAreaListBytes);
  if (!WriteArea()) return TWL_STATUS_PROPERTY_WRITE_FAILED;
  if (!extensionPresent_) return TWL_STATUS_OK;
  const uint8_t* tail = list_.data() + kPropertyAreaListBytes;
  // A list that fits the area leaves the file's end as it is: a new container's last
  // sectors hold random bytes, not list bytes.
  if (!alwaysWriteExtension && AllZero(tail, kPropertyExtensionBytes)) return TWL_STATUS_OK;
  std::memcpy(extension_.data(), tail, kPropertyExtensionBytes);
  return WriteExtension() ? TWL_STATUS_OK : TWL_STATUS_PROPERTY_WRITE_FAILED;
}

// Relies on LoadPropertyArea having just run: extensionPresent_ decides both the copy and
// Capacity.
PropertyWalk PropertyStore::FindInWorkList(const char* name, size_t nameLength) {
  FillWorkList();
  return WalkPropertyList(list_.data(), Capacity(), NameBytes(name), nameLength);
}

// The change methods never call Release, so their lock object lives on through the write. The read
// methods release it right after loading.
int32_t PropertyStore::LoadAreaForChange(HeaderLock& lock) {
  const int32_t status = LoadPropertyArea(lock, HeaderLock::Mode::kExclusive);
  if (status != TWL_STATUS_OK) return status;
  // Without the extension a list would be written back cut at 2048 bytes, and a clear
  // would keep the extension's entries while the area says none.
  return extensionReadFailed_ ? TWL_STATUS_PROPERTY_READ_FAILED : TWL_STATUS_OK;
}

int32_t PropertyStore::GetProperty(const char* name, void* buffer, int32_t* size) {
  if (status_ != TWL_STATUS_OK) return status_;
  if (!NameUsable(name) || size == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  HeaderLock lock;
  int32_t status = LoadPropertyArea(lock, HeaderLock::Mode::kShared);
  lock.Release();
  if (status != TWL_STATUS_OK) return Finish(status);
  const size_t nameLength = strnlen(name, kLongestName);
  const PropertyWalk walk = FindInWorkList(name, nameLength);
  if (!walk.found) return Finish(TWL_STATUS_PROPERTY_ABSENT);
  const size_t valueLength = walk.entry.valueLength;
  const int32_t capacity = *size;
  *size = static_cast<int32_t>(valueLength);
  if (capacity < 0 || static_cast<size_t>(capacity) < valueLength)
    return Finish(TWL_STATUS_BUFFER_TOO_SMALL);
  if (valueLength > 0) {
    if (buffer == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
    std::memcpy(buffer, list_.data() + walk.entry.ValueOffset(), valueLength);
  }
  return Finish(TWL_STATUS_OK);
}

int32_t PropertyStore::SetProperty(const char* name, const void* value, int32_t* size) {
  if (status_ != TWL_STATUS_OK) return status_;
  if (!NameUsable(name) || size == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  // -1 becomes 4294967295 here, which no capacity fits, so it ends as PROPERTY_LIST_FULL.
  const uint64_t valueLength = static_cast<uint32_t>(*size);
  if (valueLength > 0 && value == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  HeaderLock lock;
  if (int32_t status = LoadAreaForChange(lock); status != TWL_STATUS_OK) return Finish(status);
  const size_t nameLength = strnlen(name, kLongestName);
  const PropertyWalk walk = FindInWorkList(name, nameLength);
  const size_t capacity = Capacity();
  // A damaged list is never changed, and its refusal shares the status of a full one.
  if (walk.damaged) return Finish(TWL_STATUS_PROPERTY_LIST_FULL);
  const uint64_t used = UsedLengthAfterSet(walk, nameLength, valueLength);
  if (!UsedLengthFits(used, capacity)) {
    // With capacity 2048 and a new used length of 2050, *size becomes 2050 - 2048 + 1 = 3. The cap
    // keeps a 64-bit result within int32_t.
    const uint64_t over = used - capacity + 1;
    *size = static_cast<int32_t>(std::min<uint64_t>(over, INT32_MAX));
    return Finish(TWL_STATUS_PROPERTY_LIST_FULL);
  }
  SetPropertyInList(list_.data(), capacity, walk, NameBytes(name), nameLength,
                    static_cast<const uint8_t*>(value), static_cast<size_t>(valueLength));
  return Finish(WriteBack(false));
}

int32_t PropertyStore::DeleteProperty(const char* name) {
  if (status_ != TWL_STATUS_OK) return status_;
  if (!NameUsable(name)) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  HeaderLock lock;
  if (int32_t status = LoadAreaForChange(lock); status != TWL_STATUS_OK) return Finish(status);
  const size_t nameLength = strnlen(name, kLongestName);
  const PropertyWalk walk = FindInWorkList(name, nameLength);
  const size_t capacity = Capacity();
  // The found check comes first: an absent name answers PROPERTY_ABSENT even on a damaged list,
  // and a found one on a damaged list answers PROPERTY_LIST_FULL.
  if (!walk.found) return Finish(TWL_STATUS_PROPERTY_ABSENT);
  if (walk.damaged) return Finish(TWL_STATUS_PROPERTY_LIST_FULL);
  DeletePropertyFromList(list_.data(), capacity, walk);
  return Finish(WriteBack(true));
}

// Still loads through LoadAreaForChange, so an unreadable extension refuses the clear instead of
// leaving its entries behind.
int32_t PropertyStore::ClearProperties() {
  if (status_ != TWL_STATUS_OK) return status_;
  HeaderLock lock;
  if (int32_t status = LoadAreaForChange(lock); status != TWL_STATUS_OK) return Finish(status);
  std::memset(area_.data() + kListAreaStart, 0, kPropertyAreaListBytes);
  if (!WriteArea()) return Finish(TWL_STATUS_PROPERTY_WRITE_FAILED);
  if (extensionPresent_) {
    extension_.Wipe();
    if (!WriteExtension()) return Finish(TWL_STATUS_PROPERTY_WRITE_FAILED);
  }
  return Finish(TWL_STATUS_OK);
}

int32_t PropertyStore::GetContentsBlock(void* buffer, int32_t size, int32_t block) {
  if (status_ != TWL_STATUS_OK) return status_;
  // Checks run in this order: block range, then buffer, then size, so a bad block number answers
  // OUT_OF_RANGE whatever the other arguments are.
  if (block < 1 || block > kContentsBlocks) return Finish(TWL_STATUS_OUT_OF_RANGE);
  if (buffer == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  if (size < 1 || size > kContentsBlockBytes) return Finish(TWL_STATUS_BUFFER_TOO_SMALL);
  HeaderLock lock;
  int32_t status = LoadPropertyArea(lock, HeaderLock::Mode::kShared);
  lock.Release();
  if (status != TWL_STATUS_OK) return Finish(status);
  // Block n starts n * 512 bytes into area_, counted from the header's first byte, and is read
  // straight from area_, not from list_.
  std::memcpy(buffer, area_.data() + static_cast<size_t>(block) * kContentsBlockBytes,
              static_cast<size_t>(size));
  return Finish(TWL_STATUS_OK);
}

// Writes back the whole area as it was read under the same exclusive lock, with only the chosen
// block replaced. The extension is neither needed nor written.
int32_t PropertyStore::SetContentsBlock(const void* buffer, int32_t size, int32_t block) {
  if (status_ != TWL_STATUS_OK) return status_;
  if (block < 1 || block > kContentsBlocks) return Finish(TWL_STATUS_OUT_OF_RANGE);
  if (buffer == nullptr) return Finish(TWL_STATUS_MISSING_ARGUMENT);
  if (size < 1 || size > kContentsBlockBytes) return Finish(TWL_STATUS_BUFFER_TOO_SMALL);
  HeaderLock lock;
  int32_t status = LoadPropertyArea(lock, HeaderLock::Mode::kExclusive);
  if (status != TWL_STATUS_OK) return Finish(status);
  std::memcpy(area_.data() + static_cast<size_t>(block) * kContentsBlockBytes, buffer,
              static_cast<size_t>(size));
  return Finish(WriteArea() ? TWL_STATUS_OK : TWL_STATUS_PROPERTY_WRITE_FAILED);
}

}  // namespace vesp::driver
