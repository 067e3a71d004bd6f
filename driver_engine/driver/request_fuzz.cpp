// Feeds arbitrary records to the driver's request handling. The first byte picks the
// control code (or, above the known ones, is a raw code with the given length); the rest
// is the record. Files are served by a fake that touches nothing on disk.
//
// What it reaches: every control code's record checks and answers. File and sector
// records are thousands of bytes long, so their operation, length and path fields lie past
// what a short input fills; for them the input's first bytes set those fields (a path from
// a small table of host paths, mapped device names, links and aliases) and the rest is the
// record from its start, so reads and writes are served through a small device map.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

constexpr const char* kPaths[] = {"/srv/container.twl",
                                  "\\Device\\Harddisk0\\Partition1",
                                  "\\Device\\HarddiskVolume2",
                                  "\\DosDevices\\E:",
                                  "TWLformat1234",
                                  "\\Device\\Missing",
                                  "relative.twl",
                                  "/"};

std::string WriteDeviceMap() {
  char folder[] = "/tmp/request-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) return "";
  const std::string path = std::string(folder) + "/devices";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(
        "device\t\\Device\\Harddisk0\\Partition1\t/srv/part1.img\ttype=0x07\n"
        "device\t\\Device\\HarddiskVolume2\t/srv/volume2.img\tremovable\tspecial\n"
        "link\t\\DosDevices\\E:\t\\Device\\HarddiskVolume2\n"
        "alias\tTWLformat1234\t\\Device\\Harddisk0\\Partition1\n",
        f);
    std::fclose(f);
  }
  return path;
}

// Puts operation, length and path of a file or sector record where the record holds them.
template <typename Request>
void FillFields(std::vector<uint8_t>& record, const uint8_t* control, uint32_t maxLength) {
  Request request;
  std::memcpy(&request, record.data(), sizeof request);
  request.operation = control[0] & 1 ? protocol::kOperationWrite : protocol::kOperationRead;
  request.length = (control[1] | control[2] << 8) % (maxLength + 2);
  if ((control[0] & 2) == 0)
    protocol::EncodeRecordPath(kPaths[(control[0] >> 2) % (sizeof kPaths / sizeof kPaths[0])],
                               request.path);
  std::memcpy(record.data(), &request, sizeof request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FakeFiles files;
  static NoMountService mounts;
  static RequestHandler handler(WriteDeviceMap(), files, mounts);
  uint8_t selector = data[0];
  uint32_t code;
  const bool sized = selector < sizeof kCodes / sizeof kCodes[0];
  const bool fileOrSector = sized && (kCodes[selector] == protocol::kIoctlFile ||
                                      kCodes[selector] == protocol::kIoctlSector);
  uint8_t control[3] = {0, 0, 0};
  size_t from = 1;
  if (fileOrSector) {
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
  } else {
    code = 0x70000u + selector * 4u;
    if (record.size() > protocol::kMaxFrameInput) record.resize(protocol::kMaxFrameInput);
  }
  Answer answer = handler.Handle(code, record);
  if (answer.bytesReturned > record.size()) __builtin_trap();
  return 0;
}
