#include "driver_engine/io/container_detection.h"

#include <sys/stat.h>
#include <unistd.h>

#include "crypto_core/format/container_locator.h"
#include "driver_engine/io/driver_io.h"
#include "driver_engine/io/driver_paths.h"
#include "platform/checked_open.h"
#include "platform/unique_fd.h"
#include "platform/whole_io.h"

namespace vesp::driver {
namespace {

constexpr int32_t kStatusNoPath = 90;
constexpr int32_t kStatusNotFound = -99;

// A host file, read through its descriptor.
class DescriptorBytes final : public crypto::ContainerByteReader {
 public:
  explicit DescriptorBytes(int fd) : fd_(fd) {}
  // Through lseek, so that a block device reports its size as a regular file does.
  bool Length(uint64_t* length) override {
    const off_t end = lseek(fd_, 0, SEEK_END);
    if (end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
  }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    const ssize_t n = platform::ReadUpToAt(fd_, offset, buffer, length);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// A device only the driver can see, read one request at a time: all the bytes asked for,
// or none. It has no end to find a trailer at.
class DriverDeviceBytes final : public crypto::ContainerByteReader {
 public:
  DriverDeviceBytes(const char* path, DriverLink& link) : path_(path), link_(link) {}
  bool Length(uint64_t*) override { return false; }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    const bool read =
        DriverReadFile(path_, buffer, static_cast<uint32_t>(length), static_cast<uint32_t>(offset),
                       static_cast<uint32_t>(offset >> 32), link_);
    return read ? length : 0;
  }

 private:
  const char* path_;
  DriverLink& link_;
};

// A search that finds nothing (or has nothing to read) leaves its status in the query.
int32_t Search(DriverQuery& query, crypto::ContainerByteReader* reader, crypto::TrailerStep trailer,
               uint64_t& offset, int32_t& version) {
  crypto::ContainerLocation where;
  if (reader == nullptr || !crypto::LocateContainer(*reader, &where, trailer)) {
    query.status = kStatusNotFound;
    return kStatusNotFound;
  }
  offset = where.start;
  version = where.version;
  return 0;
}

// 0 when detection may go on: the query is still good and the driver there.
int32_t Begin(DriverQuery& query, uint64_t& offset, int32_t& version) {
  version = 0;
  offset = ~0ull;
  if (query.status != 0) return query.status;
  if (!OpenDriverDevice(query.link)) {
    query.status = query.link.status();
    return query.status;
  }
  return 0;
}

bool IsExpected(const DriverQuery& query, const struct stat& info) {
  return !query.expected || FileIdentity{info.st_dev, info.st_ino} == *query.expected;
}

}  // namespace

int32_t DetectContainerType(DriverQuery& query, const char* path, uint64_t& offset,
                            int32_t& version) {
  if (const int32_t status = Begin(query, offset, version); status != 0) return status;
  if (path == nullptr || path[0] == '\0' || !RequestPathFits(path, true)) {
    query.status = kStatusNoPath;
    return kStatusNoPath;
  }
  if (HasDevicePrefix(path)) {
    DriverDeviceBytes device(path, query.link);
    return Search(query, &device, crypto::TrailerStep::kSkip, offset, version);
  }
  struct stat info {};
  const platform::UniqueFd file(platform::OpenContainerFile(path, false, &info));
  if (!file.ok() || !IsExpected(query, info)) {
    return Search(query, nullptr, crypto::TrailerStep::kTake, offset, version);
  }
  DescriptorBytes bytes(file.get());
  return Search(query, &bytes, crypto::TrailerStep::kTake, offset, version);
}

int32_t DetectContainerInFile(DriverQuery& query, int fd, uint64_t& offset, int32_t& version) {
  if (const int32_t status = Begin(query, offset, version); status != 0) return status;
  if (fd < 0) return Search(query, nullptr, crypto::TrailerStep::kTake, offset, version);
  DescriptorBytes bytes(fd);
  return Search(query, &bytes, crypto::TrailerStep::kTake, offset, version);
}

}  // namespace vesp::driver
