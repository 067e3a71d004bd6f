// Feeds arbitrary records to the driver's request handling. The first byte picks the
// control code (or, above the known ones, is a raw code with the given length); the rest
// is the record. Files are served by a fake that touches nothing on disk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver_engine/driver/mount_service.h"
#include "driver_engine/driver/request_handler.h"
#include "driver_engine/protocol/driver_protocol.h"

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
    protocol::kIoctlMount,   protocol::kIoctlMountedDrives,   protocol::kIoctlUnmount,
    protocol::kIoctlFile,    protocol::kIoctlVersion,         protocol::kIoctlKillPasswordCache,
    protocol::kIoctlVolumeInfo, protocol::kIoctlSymlink,      protocol::kIoctlProcessorCount,
    protocol::kIoctlSector,  protocol::kIoctlPathCheck};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FakeFiles files;
  static NoMountService mounts;
  static RequestHandler handler("", files, mounts);
  uint8_t selector = data[0];
  std::vector<uint8_t> record(data + 1, data + size);
  uint32_t code;
  if (selector < sizeof kCodes / sizeof kCodes[0]) {
    code = kCodes[selector];
    record.resize(static_cast<size_t>(protocol::RecordSizeOf(code)), 0);
  } else {
    code = 0x70000u + selector * 4u;
    if (record.size() > protocol::kMaxFrameInput) record.resize(protocol::kMaxFrameInput);
  }
  Answer answer = handler.Handle(code, record);
  if (answer.bytesReturned > record.size()) __builtin_trap();
  return 0;
}
