/*
 * Carries one volume creation through a fixed order. SetUpCreation checks and measures the
 * request. PrepareNewVolume builds the geometry, target and a new header, while AddHiddenVolume
 * reads the existing header through the driver, adds a slot and prepares the hidden volume.
 * WriteVolumeLayout writes, flushes and commits. PrepareNewVolume, AddHiddenVolume and
 * WriteVolumeLayout return at once when status_ is nonzero. The work buffer holds BootParameters
 * followed by the header image, and the key and target made by the preparing steps are what the
 * layout writer uses.
 */
#include "driver_engine/create/volume_creator.h"

#include <cstring>
#include <ctime>
#include <new>

#include "crypto_core/format/random_pool.h"
#include "driver_engine/create/fat_geometry.h"
#include "driver_engine/create/fat_layout_writer.h"
#include "driver_engine/create/header_builder.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"
#include "driver_engine/system/system_queries.h"
#include "platform/password_bytes.h"
#include "platform/secure_memory.h"

namespace vesp::creation {
namespace {

constexpr int32_t kStatusPasswordLength = 53;
constexpr int32_t kStatusBadSize = 51;
constexpr int32_t kStatusPartitionSize = 58;
constexpr int32_t kStatusAdminRequired = 80;
constexpr int32_t kStatusMissingArgument = 90;
constexpr int32_t kStatusCipher = 92;
constexpr int32_t kStatusBadOptions = 93;
constexpr int32_t kStatusHeaderUnreadable = 6060;

constexpr uint64_t kMinVolumeBytes = 65536;
constexpr uint64_t kMaxVolumeBytes = uint64_t{1} << 41;
constexpr uint64_t kHiddenMargin = 56320;  // room to spare at both ends of a hidden volume

bool PasswordLengthFits(const char* password) {
  const size_t length = vesp::platform::MeasurePassword(password);
  return length >= 1 && length <= vesp::platform::kMaxPasswordBytes;
}

// The first test keeps a wrapped product from passing: 2^41 bytes allows at most 2^31 KB, and the
// 65536-byte floor needs at least 64 KB.
bool SizeFits(uint64_t sizeKB) {
  // sizeKB x 1024 in 64 bits, as the limits are stated in bytes.
  const uint64_t bytes = sizeKB * 1024;
  return sizeKB <= (kMaxVolumeBytes / 1024) && bytes >= kMinVolumeBytes && bytes <= kMaxVolumeBytes;
}

uint32_t SerialNumberNow() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

uint8_t* VolumeCreator::headerImage() { return workBuffer_.data() + sizeof(BootParameters); }
BootParameters& VolumeCreator::params() {
  return *reinterpret_cast<BootParameters*>(workBuffer_.data());
}

// The request's checks run in the order their statuses take precedence: arguments, then
// what the target is, then where a hidden volume fits, then the sizes.
void VolumeCreator::SetUpCreation(const CreationRequest& r) {
  TakeRequest(r);
  // CheckArguments reads hidden_, which TakeRequest sets, so the order matters.
  status_ = CheckArguments(r);
  if (status_ == 0) status_ = MeasureTarget(r);
  if (status_ == 0)
    status_ = hidden_ ? PlaceHiddenVolume(r) : (SizeFits(sizeKB_) ? 0 : kStatusBadSize);
  if (status_ == 0) status_ = AllocateWorkBuffer();
}

void VolumeCreator::TakeRequest(const CreationRequest& r) {
  status_ = 0;
  version_ = 6;
  password_ = r.password;
  hiddenPassword_ = r.hiddenPassword;
  cipher_ = r.cipher;
  sizeKB_ = r.sizeKB;
  containerOffset_ = r.containerOffset;
  hiddenSizeKB_ = r.hiddenSizeKB;
  quick_ = r.quick;
  expandable_ = r.expandable;
  noFileSystem_ = r.noFileSystem;
  progress_ = r.progress;
  // A size with its top bit set counts as negative here, so it makes no hidden volume.
  hidden_ = static_cast<int64_t>(r.hiddenSizeKB) > 0;
  aliasDefined_ = false;
}

int32_t VolumeCreator::CheckArguments(const CreationRequest& r) {
  if (r.path == nullptr || r.password == nullptr) return kStatusMissingArgument;
  targetPath_ = r.path;
  isDevice_ = driver::HasDevicePrefix(r.path);
  // Only a plain path without a hidden volume counts as a new file; a hidden volume goes into an
  // existing file or device.
  newFile_ = !isDevice_ && !hidden_;
  // The driver gets these paths in its records; one that does not fit is refused
  // rather than cut short.
  if (!newFile_ && !driver::RequestPathFits(r.path, true)) return kStatusMissingArgument;
  if (expandable_ && (isDevice_ || !quick_)) return kStatusBadOptions;
  // A hidden password and a hidden size must come together; either one alone is refused.
  if ((r.hiddenPassword != nullptr) != (r.hiddenSizeKB != 0)) return kStatusBadOptions;
  if (r.hiddenPassword != nullptr && !PasswordLengthFits(r.hiddenPassword)) {
    return kStatusPasswordLength;
  }
  if (!PasswordLengthFits(r.password)) return kStatusPasswordLength;
  // The cipher is checked only for a new volume; a hidden volume takes its version and cipher from
  // the header it is added to.
  if (!hidden_ && cipher_ != TWL_CIPHER_AES256 && cipher_ != TWL_CIPHER_AES256_XTS &&
      cipher_ != TWL_CIPHER_BLOWFISH) {
    return kStatusCipher;
  }
  return 0;
}

// Anything but a new file goes through the driver; a partition gives the volume its size.
int32_t VolumeCreator::MeasureTarget(const CreationRequest& r) {
  if (!newFile_) {
    driverQuery_ = std::make_unique<driver::DriverQuery>();
    if (!driver::OpenDriverDevice(driverQuery_->link)) return driverQuery_->link.status();
  }
  if (!isDevice_) return 0;
  if (driver::IsUserAdmin() != 0) return kStatusAdminRequired;
  if (!hidden_) {
    const uint64_t bytes = driver::GetDeviceSize(*driverQuery_, r.path);
    if (static_cast<int64_t>(bytes) <= 0) return kStatusPartitionSize;
    // The partition's byte count replaces the requested size: for example, 1,000,000,000 bytes
    // gives 976562 KB.
    sizeKB_ = bytes / 1024;
  }
  return 0;
}

int32_t VolumeCreator::PlaceHiddenVolume(const CreationRequest& r) {
  uint64_t outer = 0;
  if (isDevice_) {
    outer = driver::GetDeviceSize(*driverQuery_, r.path);
    if (static_cast<int64_t>(outer) <= 0) return kStatusPartitionSize;
  } else {
    outer = driver::GetFileSize64(r.path);
    if (static_cast<int64_t>(outer) <= 0) return kStatusBadSize;
  }
  // Signed arithmetic: a hidden volume larger than its container gives a negative
  // start, refused like one too close to either end.
  const int64_t outerSize = static_cast<int64_t>(outer - containerOffset_);
  // Example: a 1,048,576-byte file at offset 0 with a 512 KB hidden volume gives 1048576 -
  // 522*1024 = 514048. That lies between 56320 and 992256, so it is accepted.
  const int64_t start =
      static_cast<int64_t>(outer - containerOffset_ - (hiddenSizeKB_ + 10) * 1024);
  if (outerSize <= 0 || start < static_cast<int64_t>(kHiddenMargin) ||
      start > outerSize - static_cast<int64_t>(kHiddenMargin)) {
    return kStatusBadSize;
  }
  hiddenStart_ = static_cast<uint64_t>(start);
  // Forcing quick_ means the hidden volume's data area is never filled, and progress counts only
  // the quick layout's sectors.
  quick_ = true;
  return SizeFits(hiddenSizeKB_) ? 0 : kStatusBadSize;
}

int32_t VolumeCreator::AllocateWorkBuffer() {
  workBuffer_ = platform::SecretBytes(sizeof(BootParameters) + kHeaderBytes);
  if (!workBuffer_.valid()) return kStatusMissingArgument;
  // Placement new starts the BootParameters at the buffer's front; the header image follows it.
  new (workBuffer_.data()) BootParameters();
  return 0;
}

void VolumeCreator::CountProgress() {
  // This reads params(), so ComputeFatGeometry must run first.
  progressTotal_ = quick_ ? QuickLayoutSectorCount(params()) : volumeSectors_;
  progressStep_ = ProgressStepFor(progressTotal_);
}

void VolumeCreator::PrepareNewVolume() {
  if (status_ != 0) return;
  // Example: 64 KB gives 128 - 31 = 97 sectors, or 49664 bytes, while the file itself is still
  // made at 65536 bytes.
  volumeSectors_ = sizeKB_ * 2 - 31;
  volumeBytes_ = volumeSectors_ * 512;
  ComputeFatGeometry(volumeBytes_, noFileSystem_, SerialNumberNow(), params());
  CountProgress();
  // The target is opened before the entropy check and the header build, and a failure here stops
  // before either.
  OpenCreationTarget();
  if (status_ != 0) return;
  if (crypto::CheckRandomPoolFresh() != 0) {
    status_ = kStatusStaleEntropy;
    return;
  }
  // BuildNewHeader fills the header image and key_; WriteVolumeLayout later dereferences key_.
  status_ = BuildNewHeader(headerImage(), cipher_, password_, key_);
}

void VolumeCreator::AddHiddenVolume() {
  if (!hidden_ || status_ != 0) return;
  driver::DriverLink& link = driverQuery_->link;
  // A closed link is reopened; the header read below reports any failure as
  // kStatusHeaderUnreadable.
  if (!link.IsOpen()) driver::OpenDriverDevice(link);
  uint8_t copy[kHeaderBytes];
  platform::ScopedWipe wipeCopy(copy, sizeof copy);
  // The 64-bit container offset goes to the driver as its low and high 32-bit halves.
  if (!driver::DriverReadFile(targetPath_.c_str(), copy, kHeaderBytes,
                              static_cast<uint32_t>(containerOffset_),
                              static_cast<uint32_t>(containerOffset_ >> 32), link)) {
    status_ = kStatusHeaderUnreadable;
    return;
  }
  // The hidden start goes in as sectors: 514048 bytes is sector 1004.
  const HiddenSlotResult slot =
      AddHiddenSlot(copy, password_, hiddenPassword_, hiddenStart_ / 512, key_);
  // Version and cipher are taken even when the slot fails.
  version_ = slot.version;
  cipher_ = slot.cipher;
  if (slot.status != 0) {
    status_ = slot.status;
    return;
  }
  // Only on success does the changed header replace the work buffer's image, before the hidden
  // volume's geometry and target are set up.
  std::memcpy(headerImage(), copy, kHeaderBytes);
  PrepareHiddenVolume();
  if (status_ == 0) WriteVolumeLayout();
}

void VolumeCreator::PrepareHiddenVolume() {
  // Unlike a new volume, no sectors are held back: 512 KB makes 1024 sectors.
  volumeSectors_ = hiddenSizeKB_ * 2;
  volumeBytes_ = volumeSectors_ * 512;
  ComputeFatGeometry(volumeBytes_, noFileSystem_, SerialNumberNow(), params());
  CountProgress();
  OpenCreationTarget();
}

void VolumeCreator::OpenCreationTarget() {
  if (isDevice_) {
    OpenPartitionTarget();
    return;
  }
  if (hidden_) {
    status_ = FileTarget::OpenExisting(targetPath_, target_);
    return;
  }
  // The file is made at the full sizeKB × 1024 bytes; expandable applies only together with quick,
  // which CheckArguments already required.
  status_ =
      FileTarget::CreateContainer(targetPath_, sizeKB_ * 1024, quick_ && expandable_, target_);
}

void VolumeCreator::OpenPartitionTarget() {
  if (driver::DefineFormatAlias(targetPath_.c_str(), aliasName_, openName_) != 0) {
    status_ = TWL_STATUS_REQUEST_FAILED;
    return;
  }
  aliasDefined_ = true;
  const std::string host = driver::HostPathOfDevice(openName_);
  // On any failure after the alias is made, it is removed at once and aliasDefined_ is cleared, so
  // the destructor does not remove it again.
  status_ = host.empty() ? TWL_STATUS_REQUEST_FAILED : FileTarget::OpenPartition(host, target_);
  if (status_ != 0) {
    driver::RemoveFormatAlias(aliasName_);
    aliasDefined_ = false;
  }
}

void VolumeCreator::WriteVolumeLayout() {
  if (status_ != 0) return;
  LayoutPlan plan;
  plan.params = &params();
  plan.headerImage = headerImage();
  plan.containerOffset = containerOffset_;
  plan.hiddenStart = hidden_ ? hiddenStart_ : 0;
  // Only a full new volume fills its data area; a hidden one never does, since PlaceHiddenVolume
  // forced quick_.
  plan.fillDataArea = !quick_ && !hidden_;
  plan.progressTotal = progressTotal_;
  plan.progressStep = progressStep_;
  status_ = creation::WriteVolumeLayout(plan, *key_, *target_, progress_);
  // Success is reported only once everything written is on the disk; only then does a new
  // file take the place of one that was there before.
  if (status_ == 0 && !target_->Flush()) status_ = TWL_STATUS_REQUEST_FAILED;
  if (status_ == 0 && !target_->Commit()) status_ = TWL_STATUS_REQUEST_FAILED;
}

VolumeCreator::~VolumeCreator() {
  driverQuery_.reset();
  workBuffer_.Reset();
  key_.reset();
  target_.reset();
  // The alias is removed last, after the target opened through it has been closed.
  if (aliasDefined_) driver::RemoveFormatAlias(aliasName_);
}

}  // namespace vesp::creation
