#include "driver_engine/link/driver_link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver_engine/link/passed_file.h"
#include "driver_engine/link/supported_marker.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/frame_io.h"
#include "driver_engine/protocol/record_path.h"

namespace vesp::driver {

using namespace protocol;

// This system always passes the version test the marker stands for.
DriverLink::DriverLink() : marker_(kMarkerSupported) {}

DriverLink::~DriverLink() { Close(); }

bool DriverLink::Connect() {
  if (fd_ >= 0) return true;
  std::optional<std::string> path = DriverSocketPath();
  if (!path) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path->size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Only a driver of this user (or one run by root) may see what the engine sends: mount
  // requests carry passwords.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !PeerIsTrusted(fd, true)) {
    close(fd);
    return false;
  }
  std::optional<PeerIdentity> peer = PeerOf(fd);
  driverPid_ = peer ? peer->pid : -1;
  fd_ = fd;
  return true;
}

void DriverLink::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  passed_.clear();
  driverPid_ = -1;
}

bool DriverLink::DeviceIo(uint32_t controlCode, const void* input, uint32_t inputLength,
                          void* output, uint32_t outputLength, uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (fd_ < 0 || inputLength > kMaxFrameInput || (inputLength > 0 && input == nullptr) ||
      (outputLength > 0 && output == nullptr)) {
    return false;
  }
  platform::UniqueFd file;
  std::string filePath;
  if (!FileToPass(controlCode, input, inputLength, file, filePath)) return false;
  RequestHead head{controlCode, inputLength};
  AnswerHead answer{};
  bool exchanged = SendAllPassing(fd_, &head, sizeof head, kEngineAnswerTimeoutMs, file.get()) &&
                   SendAll(fd_, input, inputLength, kEngineAnswerTimeoutMs) &&
                   ReceiveAll(fd_, &answer, sizeof answer, kEngineAnswerTimeoutMs) &&
                   answer.success <= 1 && answer.bytesReturned <= outputLength;
  if (exchanged && answer.bytesReturned > 0) {
    // Received apart first: a failed exchange must not leave half an answer in the
    // caller's record.
    std::vector<uint8_t> bytes(answer.bytesReturned);
    exchanged = ReceiveAll(fd_, bytes.data(), bytes.size(), kEngineAnswerTimeoutMs);
    if (exchanged) std::memcpy(output, bytes.data(), bytes.size());
    explicit_bzero(bytes.data(), bytes.size());
  }
  if (!exchanged) {
    // The stream's place is unknown now; the next use opens the device again.
    Close();
    return false;
  }
  if (bytesReturned != nullptr) *bytesReturned = answer.bytesReturned;
  // A driver that refused the file is offered it again with the next request.
  if (file.ok() && answer.success == 1 && controlCode != kIoctlMount) {
    struct stat info {};
    if (fstat(file.get(), &info) == 0) passed_[std::move(filePath)] = PassedFile{info.st_dev, info.st_ino};
  }
  return answer.success == 1;
}

bool DriverLink::FileToPass(uint32_t controlCode, const void* input, uint32_t inputLength,
                            platform::UniqueFd& file, std::string& path) {
  size_t pathAt = 0;
  if (controlCode == kIoctlFile) {
    pathAt = offsetof(FileRequest, path);
  } else if (controlCode == kIoctlSector) {
    pathAt = offsetof(SectorRequest, path);
  } else if (controlCode == kIoctlFileIdentity) {
    pathAt = offsetof(FileIdentityRecord, path);
  } else if (controlCode == kIoctlMount) {
    pathAt = offsetof(MountRecord, path);
  } else {
    return true;
  }
  if (static_cast<int64_t>(inputLength) != RecordSizeOf(controlCode)) return true;
  uint8_t field[kPathBytes];
  std::memcpy(field, static_cast<const uint8_t*>(input) + pathAt, sizeof field);
  std::optional<std::string> named = DecodeRecordPath(field);
  // \Device names and other backslash names are the driver's own to resolve.
  if (!named || named->empty() || (*named)[0] != '/') return true;
  if (auto it = passed_.find(*named); controlCode != kIoctlMount && it != passed_.end()) {
    // The driver serves the file it was given; a path that leads elsewhere by now, or a
    // write through a link of someone else's, is not sent at all.
    std::optional<PathLeadsTo> now = WherePathLeads(*named);
    if (!now || now->device != it->second.device || now->inode != it->second.inode) return false;
    uint32_t operation = kOperationRead;
    if (controlCode == kIoctlFile || controlCode == kIoctlSector) {
      std::memcpy(&operation, input, sizeof operation);  // both records begin with it
    }
    return operation != kOperationWrite || now->linksTrusted;
  }
  file = OpenFileForDriver(*named);
  if (!file.ok()) return errno == ENOENT;
  path = std::move(*named);
  return true;
}

bool OpenDriverDevice(DriverLink& link) {
  if (link.IsOpen()) {
    link.set_status(0);
    return true;
  }
  if (link.marker() != kMarkerSupported) {
    link.set_status(102);
    return false;
  }
  if (!link.Connect()) {
    link.set_status(17);
    return false;
  }
  uint32_t version = 0;
  uint32_t returned = 0;
  if (!link.Send(kIoctlVersion, version, &returned) || returned != sizeof version) {
    link.Close();
    link.set_status(17);
    return false;
  }
  if (static_cast<int32_t>(version) <= kNewestRefusedVersion) {
    link.Close();
    link.set_status(16);
    return false;
  }
  link.set_status(0);
  return true;
}

}  // namespace vesp::driver
