// PropertyStore: the operation object of the named-property and contents-block exports.
// One lives for one export call. Open names the container; each step reads the property
// area (the header sector and the 2048-byte list area after it) and, for a version-6
// container of at least 15873 bytes, the 9216-byte extension at the end of its file, all
// through the driver, and writes back at most those two.
//
// Properties are stored in the clear: they are the application's own labels, not secrets.
#pragma once

#include <cstdint>
#include <string>

#include "driver_engine/io/container_detection.h"
#include "driver_engine/io/header_lock.h"
#include "driver_engine/link/driver_link.h"
#include "driver_engine/properties/property_list.h"
#include "platform/secure_memory.h"

namespace vesp::driver {

inline constexpr uint32_t kPropertyAreaBytes = 2560;
inline constexpr uint64_t kSmallestFileWithExtension = 15873;

class PropertyStore {
 public:
  PropertyStore();
  ~PropertyStore();
  PropertyStore(const PropertyStore&) = delete;
  PropertyStore& operator=(const PropertyStore&) = delete;

  // False when its buffers could not be had (the export then answers 2).
  bool valid() const { return area_.valid() && extension_.valid() && list_.valid(); }
  int32_t status() const { return status_; }

  // 0, 90 (no path, or one no request can carry), 9 (compressed file), 6 (neither a file
  // nor a device the driver sees) or the link status.
  int32_t Open(const char* path, uint32_t offsetLow, uint32_t offsetHigh);

  int32_t GetProperty(const char* name, void* buffer, int32_t* size);
  int32_t SetProperty(const char* name, const void* value, int32_t* size);
  int32_t DeleteProperty(const char* name);
  int32_t ClearProperties();
  int32_t GetContentsBlock(void* buffer, int32_t size, int32_t block);
  int32_t SetContentsBlock(const void* buffer, int32_t size, int32_t block);

 private:
  int32_t LoadPropertyArea(HeaderLock& lock, HeaderLock::Mode mode);
  // Takes the file size anew from the path, which must still name the served file.
  bool SizeOfServedFile(const FileIdentity& served);
  // The area under an exclusive lock, for a change: refused when the extension could not
  // be read, as a write-back would then lose what it holds.
  int32_t LoadAreaForChange(HeaderLock& lock);
  // Area list bytes, then the extension when present.
  void FillWorkList();
  // The work list filled anew and walked for the name's entry.
  PropertyWalk FindInWorkList(const char* name, size_t nameLength);
  size_t Capacity() const;
  // Set and delete: the list goes back into the area and the extension and both are
  // written; the extension only when it holds list bytes, unless always.
  int32_t WriteBack(bool alwaysWriteExtension);
  bool WriteArea();
  bool WriteExtension();
  int32_t Finish(int32_t status);

  DriverQuery query_;
  DriverLink link_;
  platform::SecretBytes area_;       // 2560 bytes
  platform::SecretBytes extension_;  // 9216 bytes
  bool extensionPresent_ = false;
  bool extensionReadFailed_ = false;
  platform::SecretBytes list_;  // 11264 bytes
  std::string path_;
  int32_t status_ = 0;
  uint32_t offsetLow_ = 0;
  uint32_t offsetHigh_ = 0;
  bool isFile_ = false;  // a host file (else a device the driver sees)
  uint64_t fileSize_ = 0;
  uint64_t extensionOffset_ = 0;
};

}  // namespace vesp::driver
