// The driver's answer to one request: checks the record the control code carries, finds
// the file or device it names and serves it. The record is answered in place, as the
// device's buffered requests were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver_engine/driver/mount_service.h"
#include "driver_engine/io/safe_open.h"
#include "driver_engine/protocol/device_map.h"
#include "platform/unique_fd.h"

namespace vesp::driver {

// The file operations behind the requests; tests and the fuzz target put fakes here.
class HostFiles {
 public:
  virtual ~HostFiles() = default;
  virtual bool Exists(const std::string& hostPath) = 0;
  virtual std::optional<uint64_t> Size(const std::string& hostPath) = 0;
  virtual std::optional<uint32_t> Read(const std::string& hostPath, uint64_t offset,
                                       uint8_t* buffer, uint32_t length) = 0;
  virtual std::optional<uint32_t> Write(const std::string& hostPath, uint64_t offset,
                                        const uint8_t* data, uint32_t length) = 0;
  // The device and inode of the file later requests naming the path reach; nullopt when
  // there is none.
  virtual std::optional<FileIdentity> Identity(const std::string& hostPath) {
    (void)hostPath;
    return std::nullopt;
  }
  // Serves the path from now on from file, the descriptor the engine opened (the engine
  // walked the path in its own process, where it means what the caller meant). False when
  // the file is of a kind not served, or the path stands for another file already.
  virtual bool Adopt(const std::string& hostPath, platform::UniqueFd file) {
    (void)hostPath;
    (void)file;
    return false;
  }
  // The files as one connection sees them, or nullptr when every connection shares these.
  virtual std::unique_ptr<HostFiles> ForConnection() { return nullptr; }
};

// The real files of this machine, with the rights of the driver's user. Their bytes are read
// and written only through one connection's own table (ForConnection), which keeps each
// file it names open; these shared ones answer every transfer as failed.
class RealHostFiles : public HostFiles {
 public:
  bool Exists(const std::string& hostPath) override;
  std::optional<uint64_t> Size(const std::string& hostPath) override;
  std::optional<uint32_t> Read(const std::string& hostPath, uint64_t offset, uint8_t* buffer,
                               uint32_t length) override;
  std::optional<uint32_t> Write(const std::string& hostPath, uint64_t offset, const uint8_t* data,
                                uint32_t length) override;
  // Each connection keeps the files it names open (driver/pinned_files.h).
  std::unique_ptr<HostFiles> ForConnection() override;
};

struct Answer {
  bool success = false;
  uint32_t bytesReturned = 0;
};

class RequestHandler {
 public:
  // The device map is read anew for every request that needs it, so that aliases the
  // engine defines take effect at once.
  RequestHandler(std::string deviceMapPath, HostFiles& files, MountService& mounts);

  // record holds the request's input; on return its first bytesReturned bytes are the
  // output. A record whose size does not match the control code fails untouched. The
  // connection's own files, when given, serve its file and sector requests. passed is the
  // descriptor that came with the request: the file a file, sector or identity request
  // names (adopted for its path), or the container of a mount; any other request that
  // brings one fails.
  Answer Handle(uint32_t controlCode, std::vector<uint8_t>& record,
                HostFiles* connectionFiles = nullptr, platform::UniqueFd passed = platform::UniqueFd());

  // The files one connection uses (nullptr: the shared ones).
  std::unique_ptr<HostFiles> FilesForConnection() { return files_.ForConnection(); }

 private:
  DeviceMap LoadMap() const;
  Answer HandleFile(std::vector<uint8_t>& record, HostFiles& files, platform::UniqueFd passed);
  Answer HandleSector(std::vector<uint8_t>& record, HostFiles& files, platform::UniqueFd passed);
  Answer HandleFileIdentity(std::vector<uint8_t>& record, HostFiles& files,
                            platform::UniqueFd passed);
  Answer HandlePathCheck(std::vector<uint8_t>& record, HostFiles& files);
  Answer HandleVolumeInfo(std::vector<uint8_t>& record, HostFiles& files);
  Answer HandleSymlink(std::vector<uint8_t>& record);
  Answer HandleMount(std::vector<uint8_t>& record, platform::UniqueFd passed);
  Answer HandleUnmount(std::vector<uint8_t>& record);

  std::string deviceMapPath_;
  HostFiles& files_;
  MountService& mounts_;
};

}  // namespace vesp::driver
