// VolumeCreator: one creation of a container file, a whole partition or a hidden volume,
// from the argument checks to the last written sector. Made and released inside one
// export call; its status moves only from 0 to the first failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_engine/create/boot_parameters.h"
#include "driver_engine/create/creation_key.h"
#include "driver_engine/create/file_target.h"
#include "driver_engine/create/progress.h"
#include "driver_engine/include/TWLEngineStatus.h"
#include "driver_engine/io/container_detection.h"
#include "driver_engine/link/driver_link.h"
#include "platform/secure_memory.h"

namespace vesp::creation {

struct CreationRequest {
  const char* path = nullptr;
  const char* password = nullptr;
  const char* hiddenPassword = nullptr;
  int32_t cipher = TWL_CIPHER_AES256;
  uint64_t sizeKB = 0;
  uint64_t containerOffset = 0;
  uint64_t hiddenSizeKB = 0;
  bool quick = false;
  bool expandable = false;
  bool noFileSystem = false;
  ProgressSink progress;
};

class VolumeCreator {
 public:
  VolumeCreator() = default;
  ~VolumeCreator();  // ReleaseCreator
  VolumeCreator(const VolumeCreator&) = delete;
  VolumeCreator& operator=(const VolumeCreator&) = delete;

  void SetUpCreation(const CreationRequest& request);
  void PrepareNewVolume();
  void AddHiddenVolume();
  // The layout writer, then everything made durable.
  void WriteVolumeLayout();

  int32_t status() const { return status_; }
  bool hidden() const { return hidden_; }

 private:
  // The steps of SetUpCreation; each answers 0 or the status that ends the creation.
  void TakeRequest(const CreationRequest& request);
  int32_t CheckArguments(const CreationRequest& request);
  int32_t MeasureTarget(const CreationRequest& request);
  int32_t PlaceHiddenVolume(const CreationRequest& request);
  int32_t AllocateWorkBuffer();
  void OpenCreationTarget();
  void OpenPartitionTarget();
  void PrepareHiddenVolume();
  void CountProgress();
  uint8_t* headerImage();
  BootParameters& params();

  int32_t status_ = 0;
  std::string targetPath_;
  const char* password_ = nullptr;
  const char* hiddenPassword_ = nullptr;
  bool isDevice_ = false;
  bool hidden_ = false;
  bool newFile_ = false;
  bool quick_ = false;
  bool expandable_ = false;
  bool noFileSystem_ = false;
  int32_t version_ = 6;
  int32_t cipher_ = TWL_CIPHER_AES256;
  uint64_t sizeKB_ = 0;
  uint64_t containerOffset_ = 0;
  uint64_t hiddenSizeKB_ = 0;
  uint64_t hiddenStart_ = 0;
  uint64_t volumeSectors_ = 0;
  uint64_t volumeBytes_ = 0;
  uint64_t progressTotal_ = 0;
  int32_t progressStep_ = 1;
  ProgressSink progress_;
  std::unique_ptr<driver::DriverQuery> driverQuery_;  // its link is the creator's DriverLink
  std::unique_ptr<CreationKey> key_;
  platform::SecretBytes workBuffer_;  // BootParameters, then the header image
  std::unique_ptr<FileTarget> target_;
  std::string aliasName_;
  std::string openName_;
  bool aliasDefined_ = false;
};

}  // namespace vesp::creation
