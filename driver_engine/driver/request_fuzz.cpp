// Feeds arbitrary records to the driver's request handling. The first byte picks the
// control code (or, above the known ones, is a raw code with the given length); the rest
// is the record. File and sector requests are served by a fake that touches nothing on
// disk; mount, unmount, list and drive-view requests reach the real mount service.
//
// What it reaches: every control code's record checks and answers. For the known codes
// the input's next three bytes set the fields a short input would not reach or could not
// make valid: operation, length and path of file and sector records (thousands of bytes
// long); the path of volume-info records and both paths of symlink records, so that they
// can succeed; and for mount records the drive index, the password's length, the path and
// the offset, so that the mount service's own checks (drive index, password length, path,
// offset, the container's header) run. Paths come from a table of host files in a private
// folder, mapped device names, links and aliases.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/driver_protocol.h"
#include "driver_engine/protocol/record_path.h"

namespace {

using namespace vesp::driver;

class FakeFiles final : public HostFiles {
 public:
  bool Exists(const std::string& hostPath) override { return hostPath.size() % 2 == 0; }
  std::optional<uint64_t> Size(const std::string& hostPath) override {
    return hostPath.size() * 512;
  }
  std::optional<uint32_t> Read(const std::string&, uint64_t offset, uint8_t* buffer,
                               uint32_t length) override {
    std::memset(buffer, static_cast<int>(offset & 0xFF), length);
    return length;
  }
  std::optional<uint32_t> Write(const std::string&, uint64_t, const uint8_t*,
                                uint32_t length) override {
    return length / 2;
  }
};

constexpr uint32_t kCodes[] = {
    protocol::kIoctlMount,       protocol::kIoctlMountedDrives, protocol::kIoctlUnmount,
    protocol::kIoctlFile,        protocol::kIoctlVersion,       protocol::kIoctlKillPasswordCache,
    protocol::kIoctlVolumeInfo,  protocol::kIoctlSymlink,       protocol::kIoctlProcessorCount,
    protocol::kIoctlSector,      protocol::kIoctlPathCheck,     protocol::kIoctlDriveView,
    protocol::kIoctlFileIdentity};

// Everything on disk lives in one private folder, removed when the run ends: the device
// map, the mount root, and the host files that mount requests name (a header without a
// matching password, junk, a folder). No request can reach a container that opens, so
// no mount ever reaches the kernel.
struct Environment {
  std::string folder;
  std::string deviceMap;
  std::vector<std::string> paths;
};

Environment* g_environment = nullptr;

void RemoveEnvironment() {
  if (g_environment == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_environment->folder, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

Environment& SetUp() {
  static Environment environment;
  char folder[] = "/tmp/request-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) __builtin_trap();
  environment.folder = folder;
  g_environment = &environment;
  atexit(RemoveEnvironment);
  const std::string& f = environment.folder;
  std::string header(16384, '\0');
  header.replace(0, 6, std::string("TWL6\0\x0c", 6));
  WriteText(f + "/header.twl", header);
  WriteText(f + "/junk.twl", std::string(8192, 'j'));
  mkdir((f + "/folder").c_str(), 0700);
  mkdir((f + "/mnt").c_str(), 0700);
  environment.deviceMap = f + "/devices";
  WriteText(environment.deviceMap,
            "device\t\\Device\\Harddisk0\\Partition1\t" + f + "/header.twl\ttype=0x07\n" +
                "device\t\\Device\\HarddiskVolume2\t" + f + "/junk.twl\tremovable\tspecial\n" +
                "link\t\\DosDevices\\E:\t\\Device\\HarddiskVolume2\n" +
                "alias\tTWLformat1234\t\\Device\\Harddisk0\\Partition1\n");
  environment.paths = {f + "/header.twl",
                       "\\Device\\Harddisk0\\Partition1",
                       "\\Device\\HarddiskVolume2",
                       "\\DosDevices\\E:",
                       "TWLformat1234",
                       "\\Device\\Missing",
                       f + "/junk.twl",
                       f + "/folder",
                       f + "/missing.twl",
                       "relative.twl",
                       "\\DosDevices\\Z:",
                       "/"};
  return environment;
}

const std::string& PathOf(uint8_t pick) {
  const std::vector<std::string>& paths = g_environment->paths;
  return paths[pick % paths.size()];
}

// Puts operation, length and path of a file or sector record where the record holds them.
template <typename Request>
void FillFields(std::vector<uint8_t>& record, const uint8_t* control, uint32_t maxLength) {
  Request request;
  std::memcpy(&request, record.data(), sizeof request);
  request.operation = control[0] & 1 ? protocol::kOperationWrite : protocol::kOperationRead;
  request.length = (control[1] | control[2] << 8) % (maxLength + 2);
  if ((control[0] & 2) == 0) protocol::EncodeRecordPath(PathOf(control[0] >> 2), request.path);
  std::memcpy(record.data(), &request, sizeof request);
}

// Mount, volume-info, symlink and drive-view records get their paths, and a mount its
// drive index, password length and offset, from the control bytes, so that their checks
// pass as often as they fail.
void FillRecord(uint32_t code, std::vector<uint8_t>& record, const uint8_t* control) {
  if (code == protocol::kIoctlMount) {
    protocol::MountRecord mount;
    std::memcpy(&mount, record.data(), sizeof mount);
    mount.driveIndex = control[0] % 28;
    const size_t password = control[1] % (sizeof mount.password + 1);
    std::memset(mount.password, 'p', password);
    if (password < sizeof mount.password) mount.password[password] = 0;
    if ((control[2] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[2] >> 1), mount.path);
    static constexpr uint64_t kOffsets[] = {0, 512, 1 << 20, ~0ull};
    const uint64_t offset = kOffsets[(control[0] >> 5) % 4];
    mount.offsetLow = uint32_t(offset);
    mount.offsetHigh = uint32_t(offset >> 32);
    mount.option = control[1] >> 7;
    std::memcpy(record.data(), &mount, sizeof mount);
  } else if (code == protocol::kIoctlVolumeInfo) {
    protocol::VolumeInfoRecord info;
    std::memcpy(&info, record.data(), sizeof info);
    if ((control[0] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[0] >> 1), info.devicePath);
    std::memcpy(record.data(), &info, sizeof info);
  } else if (code == protocol::kIoctlSymlink) {
    protocol::SymlinkRecord link;
    std::memcpy(&link, record.data(), sizeof link);
    if ((control[0] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[0] >> 1), link.linkName);
    if ((control[1] & 1) == 0) protocol::EncodeRecordPath(PathOf(control[1] >> 1), link.target);
    std::memcpy(record.data(), &link, sizeof link);
  } else if (code == protocol::kIoctlUnmount || code == protocol::kIoctlDriveView) {
    // The drive index follows the status in both.
    const uint32_t drive = control[0] % 28;
    std::memcpy(record.data() + 4, &drive, sizeof drive);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Environment& environment = SetUp();
  static FakeFiles files;
  static FuseMountService mounts(environment.deviceMap, environment.folder + "/mnt");
  static RequestHandler handler(environment.deviceMap, files, mounts);
  uint8_t selector = data[0];
  uint32_t code;
  const bool sized = selector < sizeof kCodes / sizeof kCodes[0];
  uint8_t control[3] = {0, 0, 0};
  size_t from = 1;
  if (sized) {
    for (size_t i = 0; i < sizeof control && from < size; ++i) control[i] = data[from++];
  }
  std::vector<uint8_t> record(data + from, data + size);
  if (sized) {
    code = kCodes[selector];
    record.resize(static_cast<size_t>(protocol::RecordSizeOf(code)), 0);
    if (code == protocol::kIoctlFile)
      FillFields<protocol::FileRequest>(record, control, protocol::kMaxFileRequestData);
    else if (code == protocol::kIoctlSector)
      FillFields<protocol::SectorRequest>(record, control, protocol::kSectorBytes);
    else
      FillRecord(code, record, control);
  } else {
    code = 0x70000u + selector * 4u;
    if (record.size() > protocol::kMaxFrameInput) record.resize(protocol::kMaxFrameInput);
  }
  Answer answer = handler.Handle(code, record);
  if (answer.bytesReturned > record.size()) __builtin_trap();
  return 0;
}
