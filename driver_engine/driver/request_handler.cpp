/*
 * Serves one driver request in place in the caller's record: Handle checks the record's size and
 * whether a passed descriptor is allowed, then sends it by control code to a handler. Each handler
 * copies the record into a typed RecordView, held in a per-thread locked buffer, and works on that
 * copy; the view's destructor writes the copy back over the record bytes and wipes it. File,
 * sector and identity requests turn the record's path into a host path through the device map,
 * read anew for each request, and go through the connection's HostFiles. Mount, unmount, list and
 * drive-view requests go to the MountService.
 */
#include "driver_engine/driver/request_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>
#include <string.h>
#include <cstring>
#include <new>

#include "driver_engine/driver/host_target.h"
#include "driver_engine/driver/pinned_files.h"
#include "driver_engine/protocol/record_path.h"
#include "platform/secure_memory.h"

namespace vesp::driver {

using namespace protocol;

namespace {

constexpr uint32_t kMediaKindFixed = 12;

// The typed copy of a record is made in locked pages of the serving thread's own, left out
// of core dumps like the receive buffer, as records may carry passwords.
constexpr size_t kLargestRecord = sizeof(FileRequest);
// The per-thread scratch is kLargestRecord bytes, so every record type viewed through it must fit
// there.
static_assert(sizeof(MountRecord) <= kLargestRecord && sizeof(SectorRequest) <= kLargestRecord &&
              sizeof(VolumeInfoRecord) <= kLargestRecord &&
              sizeof(SymlinkRecord) <= kLargestRecord &&
              sizeof(PathCheckRecord) <= kLargestRecord &&
              sizeof(UnmountRecord) <= kLargestRecord &&
              sizeof(DriveViewRecord) <= kLargestRecord &&
              sizeof(FileIdentityRecord) <= kLargestRecord);

uint8_t* RecordScratch() {
  // One buffer per serving thread, reused by every request; each handler holds at most one
  // RecordView at a time.
  thread_local platform::SecretBytes scratch(kLargestRecord);
  return scratch.data();
}

// A typed copy of the record bytes, written back when the handler is done; the copy is
// wiped. Only when no locked page can be had does it live in the view itself.
template <typename Record>
class RecordView {
 public:
  // Builds the Record in the scratch (or the fallback) and copies the bytes over it; this relies
  // on Handle having checked the record's size against the control code.
  explicit RecordView(std::vector<uint8_t>& bytes) : bytes_(bytes), value(*new (Storage()) Record) {
    std::memcpy(&value, bytes_.data(), sizeof(Record));
  }
  // The copy back must come before the wipe, or the caller would get zeros instead of the answer.
  ~RecordView() {
    std::memcpy(bytes_.data(), &value, sizeof(Record));
    explicit_bzero(&value, sizeof(Record));
  }
  RecordView(const RecordView&) = delete;
  RecordView& operator=(const RecordView&) = delete;

 private:
  void* Storage() {
    uint8_t* locked = RecordScratch();
    return locked != nullptr ? static_cast<void*>(locked) : static_cast<void*>(fallback_);
  }

  std::vector<uint8_t>& bytes_;
  alignas(Record) uint8_t fallback_[sizeof(Record)];

 public:
  Record& value;
};

Answer Served(size_t size) { return Answer{true, static_cast<uint32_t>(size)}; }

// For example low 0x10 and high 1 give 0x100000010.
uint64_t OffsetOf(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

uint32_t ProcessorCount() {
  // sysconf answers -1 on error, so anything not positive is reported as one processor.
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint32_t>(count) : 1u;
}

// The host file a record's path leads to. A device map entry is the user's own naming of a
// device or image, so the links in it are resolved here, once: later requests are then
// served from the same open file without following any link.
std::optional<std::string> ServedPath(const uint8_t (&recordPath)[kPathBytes],
                                      const DeviceMap& map) {
  std::optional<std::string> path = DecodeRecordPath(recordPath);
  if (!path) return std::nullopt;
  std::optional<HostTarget> target = ResolveHostTarget(*path, map);
  if (!target) return std::nullopt;
  // A path that is not a mapped device is returned as written, links and all.
  if (target->device == nullptr) return std::move(target->hostPath);
  // realpath fails for a mapped host file that does not exist, which fails the request.
  char* resolved = realpath(target->hostPath.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string canonical(resolved);
  free(resolved);
  return canonical;
}

// The shared head of file and sector requests: transfer through the files layer.
// The host path a record names, with the file the engine passed for it adopted first.
std::optional<std::string> AdoptedPath(const uint8_t (&recordPath)[kPathBytes], const DeviceMap& map,
                                       HostFiles& files, platform::UniqueFd passed) {
  std::optional<std::string> hostPath = ServedPath(recordPath, map);
  if (!hostPath) return std::nullopt;
  // Without a passed descriptor the path is served from whatever the files layer already holds or
  // opens for it.
  if (passed.ok() && !files.Adopt(*hostPath, std::move(passed))) return std::nullopt;
  return hostPath;
}

// Shared by file and sector requests; maxLength is the largest length the request type may ask
// for.
template <typename Request>
Answer Transfer(Request& request, uint32_t maxLength, const DeviceMap& map, HostFiles& files,
                platform::UniqueFd passed) {
  if (request.operation != kOperationRead && request.operation != kOperationWrite) return {};
  // A length of zero or above maxLength fails before the path is even decoded.
  if (request.length == 0 || request.length > maxLength) return {};
  std::optional<std::string> hostPath = AdoptedPath(request.path, map, files, std::move(passed));
  if (!hostPath) return {};
  uint64_t offset = OffsetOf(request.offsetLow, request.offsetHigh);
  std::optional<uint32_t> done;
  if (request.operation == kOperationRead) {
    // The whole data buffer is cleared first, so bytes past those read never carry the request's
    // input back in the answer.
    std::memset(request.data, 0, sizeof request.data);
    done = files.Read(*hostPath, offset, request.data, request.length);
  } else {
    done = files.Write(*hostPath, offset, request.data, request.length);
  }
  if (!done) return {};
  // The answer is the whole request, with bytesDone holding the count the files layer reports.
  request.bytesDone = *done;
  return Served(sizeof(Request));
}

}  // namespace

bool RealHostFiles::Exists(const std::string& hostPath) {
  struct stat info {};
  return stat(hostPath.c_str(), &info) == 0;
}

std::optional<uint64_t> RealHostFiles::Size(const std::string& hostPath) {
  return SizeOfHostFile(hostPath);
}

// A transfer without a connection's table would open the path anew for each request, so
// that a file put at the path between two of them would be read or written instead.
std::optional<uint32_t> RealHostFiles::Read(const std::string&, uint64_t, uint8_t*, uint32_t) {
  return std::nullopt;
}

std::optional<uint32_t> RealHostFiles::Write(const std::string&, uint64_t, const uint8_t*,
                                             uint32_t) {
  return std::nullopt;
}

std::unique_ptr<HostFiles> RealHostFiles::ForConnection() {
  return std::make_unique<PinnedHostFiles>();
}

RequestHandler::RequestHandler(std::string deviceMapPath, HostFiles& files, MountService& mounts)
    : deviceMapPath_(std::move(deviceMapPath)), files_(files), mounts_(mounts) {}

DeviceMap RequestHandler::LoadMap() const {
  // With no map path every request sees an empty map.
  return deviceMapPath_.empty() ? DeviceMap() : DeviceMap::Load(deviceMapPath_);
}

Answer RequestHandler::Handle(uint32_t controlCode, std::vector<uint8_t>& record,
                              HostFiles* connectionFiles, platform::UniqueFd passed) {
  // A connection's own files take the place of the shared ones; with RealHostFiles the shared ones
  // fail every transfer.
  HostFiles& files = connectionFiles != nullptr ? *connectionFiles : files_;
  int64_t expected = RecordSizeOf(controlCode);
  // Unknown codes give a negative size and fail here, as does any size mismatch; the record is
  // left as it came.
  if (expected < 0 || record.size() != static_cast<uint64_t>(expected)) return {};
  // Only file, sector, identity and mount requests may bring a descriptor; any other with one
  // fails before it is looked at.
  if (passed.ok() && controlCode != kIoctlFile && controlCode != kIoctlSector &&
      controlCode != kIoctlFileIdentity && controlCode != kIoctlMount) {
    return {};
  }
  switch (controlCode) {
    case kIoctlVersion: {
      uint32_t version = kStandInVersion;
      std::memcpy(record.data(), &version, 4);
      return Served(4);
    }
    case kIoctlProcessorCount: {
      uint32_t count = ProcessorCount();
      std::memcpy(record.data(), &count, 4);
      return Served(4);
    }
    case kIoctlFile:
      return HandleFile(record, files, std::move(passed));
    case kIoctlSector:
      return HandleSector(record, files, std::move(passed));
    case kIoctlFileIdentity:
      return HandleFileIdentity(record, files, std::move(passed));
    case kIoctlPathCheck:
      return HandlePathCheck(record, files);
    case kIoctlVolumeInfo:
      return HandleVolumeInfo(record, files);
    case kIoctlSymlink:
      return HandleSymlink(record);
    case kIoctlMount:
      return HandleMount(record, std::move(passed));
    case kIoctlUnmount:
      return HandleUnmount(record);
    case kIoctlDriveView: {
      RecordView<DriveViewRecord> view(record);
      mounts_.DriveView(view.value);
      // Reported as served whatever DriveView did; the view writes its copy back after this
      // return.
      return Served(record.size());
    }
    case kIoctlMountedDrives:
      mounts_.ListMounted(record.data());
      return Served(record.size());
    case kIoctlKillPasswordCache:
      // Succeeds or fails as the mount service says, returning no bytes.
      return Answer{mounts_.KillPasswordCache(), 0};
    default:
      return {};
  }
}

Answer RequestHandler::HandleFile(std::vector<uint8_t>& record, HostFiles& files,
                                  platform::UniqueFd passed) {
  RecordView<FileRequest> request(record);
  return Transfer(request.value, kMaxFileRequestData, LoadMap(), files, std::move(passed));
}

Answer RequestHandler::HandleSector(std::vector<uint8_t>& record, HostFiles& files,
                                    platform::UniqueFd passed) {
  RecordView<SectorRequest> request(record);
  // A sector request must ask for exactly one sector, so Transfer's own bound is met too.
  if (request.value.length != kSectorBytes) return {};
  return Transfer(request.value, kSectorBytes, LoadMap(), files, std::move(passed));
}

Answer RequestHandler::HandleFileIdentity(std::vector<uint8_t>& record, HostFiles& files,
                                          platform::UniqueFd passed) {
  RecordView<FileIdentityRecord> request(record);
  FileIdentityRecord& asked = request.value;
  // Cleared first, so that a failed lookup leaves zeros in the record rather than the caller's
  // values.
  asked.device = 0;
  asked.inode = 0;
  // The passed descriptor, when there is one, is adopted before the identity is asked for, so the
  // identity is that of the adopted file.
  std::optional<std::string> hostPath = AdoptedPath(asked.path, LoadMap(), files, std::move(passed));
  if (!hostPath) return {};
  std::optional<FileIdentity> identity = files.Identity(*hostPath);
  if (!identity) return {};
  asked.device = static_cast<uint64_t>(identity->device);
  asked.inode = static_cast<uint64_t>(identity->inode);
  return Served(record.size());
}

Answer RequestHandler::HandlePathCheck(std::vector<uint8_t>& record, HostFiles& files) {
  RecordView<PathCheckRecord> check(record);
  std::optional<std::string> path = DecodeRecordPath(check.value.path);
  if (!path) return {};
  std::optional<HostTarget> target = ResolveHostTarget(*path, LoadMap());
  // Exists is asked with the resolved host path as written, without the realpath step that file
  // requests use for mapped devices.
  if (!target || !files.Exists(target->hostPath)) return {};
  return Served(record.size());
}

Answer RequestHandler::HandleVolumeInfo(std::vector<uint8_t>& record, HostFiles& files) {
  RecordView<VolumeInfoRecord> view(record);
  VolumeInfoRecord& info = view.value;
  std::optional<std::string> path = DecodeRecordPath(info.devicePath);
  // Only device names are looked up; plain host paths fail here.
  if (!path || !HasDevicePrefix(*path)) return {};
  DeviceMap map = LoadMap();
  const DeviceEntry* device = map.FindDevice(*path);
  if (device == nullptr) return {};
  // The size comes from the mapped host file; a missing file fails the request.
  std::optional<uint64_t> size = files.Size(device->hostPath);
  if (!size) return {};
  info.size = *size;
  info.partitionType = device->partitionType;
  // A map entry not marked removable is reported as fixed media.
  info.mediaKind = device->removable ? kMediaKindRemovable : kMediaKindFixed;
  info.special = device->special ? 1 : 0;
  return Served(record.size());
}

Answer RequestHandler::HandleSymlink(std::vector<uint8_t>& record) {
  RecordView<SymlinkRecord> view(record);
  SymlinkRecord& link = view.value;
  std::optional<std::string> name = DecodeRecordPath(link.linkName);
  if (!name || name->empty()) return {};
  DeviceMap map = LoadMap();
  std::optional<std::string> target = map.LinkTarget(*name);
  // A link entry is tried first; an alias is used only when no link has the name.
  if (!target) target = map.AliasTarget(*name);
  // Fails when the target does not fit the record's path field.
  if (!target || !EncodeRecordPath(*target, link.target)) return {};
  return Served(record.size());
}

Answer RequestHandler::HandleMount(std::vector<uint8_t>& record, platform::UniqueFd passed) {
  RecordView<MountRecord> view(record);
  MountRecord& mount = view.value;
  if (passed.ok()) {
    // Any outcome of the mount is left to the mount service; the request itself is always answered
    // as served.
    mounts_.MountPassed(mount, std::move(passed));
  } else {
    mounts_.Mount(mount);
  }
  // The answer goes back without the password.
  explicit_bzero(mount.password, sizeof mount.password);
  return Served(record.size());
}

Answer RequestHandler::HandleUnmount(std::vector<uint8_t>& record) {
  RecordView<UnmountRecord> view(record);
  UnmountRecord& unmount = view.value;
  // Indices above 25 are answered in the record as not found without reaching the mount service.
  if (unmount.driveIndex > 25) {
    unmount.status = TWL_STATUS_NOT_FOUND;
    return Served(record.size());
  }
  mounts_.Unmount(unmount);
  return Served(record.size());
}

}  // namespace vesp::driver
